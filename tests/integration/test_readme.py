"""The README's examples run as written, with the real sibling modules, and show what they say;
its test command tests the wheel it builds."""

import os
import re
import subprocess
import sys

import numpy as np

from support import ROOT
from tavrolin.frames.frames import ITRF

README = os.path.join(ROOT, "README.md")


def test_readme_examples():
    with open(README) as f:
        text = f.read()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    # The cluster example needs a scheduler at its address: its calls are those of the one before.
    blocks = [b for b in blocks if "tcp://scheduler" not in b]
    assert len(blocks) >= 5, len(blocks)
    ns = {}
    for block in blocks:
        exec(block, ns)
    assert ns["same"].frame is ns["sv"].frame and np.shares_memory(ns["same"].r, ns["sv"].r)
    assert ns["itrf"].frame is ITRF
    assert ns["sv"].r[0, 0] == 7.1e6
    g = ns["g"]
    assert g.frame is ITRF and g.lat.shape == (5,)
    assert np.isnan(g.lat_dot).all() and np.allclose(g.alt, 400e3)
    assert type(ns["s"]).__name__ == "State"


# A stand-in project named tavrolin, built by a backend of its own with no requirements, so
# that the README's test command can run on it quickly: its "suite" (a pytest.py that
# `python -m pytest` finds first) checks that the installed tavrolin is the build it carries.
BACKEND = '''
import io, os, tarfile, zipfile

NAME, VERSION = "tavrolin", os.environ.get("STAND_IN_VERSION", "0.1.0")
FILES = ["pyproject.toml", "backend.py", "pytest.py", "src/tavrolin/__init__.py"]
METADATA = f"Metadata-Version: 2.1\\nName: {NAME}\\nVersion: {VERSION}\\nProvides-Extra: test\\n"


def build_sdist(sdist_directory, config_settings=None):
    name = f"{NAME}-{VERSION}"
    with tarfile.open(os.path.join(sdist_directory, name + ".tar.gz"), "w:gz") as sdist:
        for path in FILES:
            sdist.add(path, f"{name}/{path}")
        info = tarfile.TarInfo(f"{name}/PKG-INFO")
        info.size = len(METADATA)
        sdist.addfile(info, io.BytesIO(METADATA.encode()))
    return name + ".tar.gz"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = f"{NAME}-{VERSION}-py3-none-any.whl"
    info = f"{NAME}-{VERSION}.dist-info"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w") as wheel:
        wheel.write("src/tavrolin/__init__.py", "tavrolin/__init__.py")
        wheel.writestr(f"{info}/METADATA", METADATA)
        wheel.writestr(
            f"{info}/WHEEL", "Wheel-Version: 1.0\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n"
        )
        wheel.writestr(f"{info}/RECORD", "")
    return name
'''


def stand_in_project(directory, build):
    (directory / "src" / "tavrolin").mkdir(parents=True)
    (directory / "src" / "tavrolin" / "__init__.py").write_text(f"BUILD = {build!r}\n")
    (directory / "backend.py").write_text(BACKEND)
    (directory / "pyproject.toml").write_text(
        '[build-system]\nrequires = []\nbuild-backend = "backend"\nbackend-path = ["."]\n'
    )
    (directory / "pytest.py").write_text(
        f"import tavrolin\nassert tavrolin.BUILD == {build!r}, tavrolin.BUILD\n"
        f"print('tested', {build!r})\n"
    )


def test_readme_test_command_tests_the_wheel_it_builds(tmp_path):
    with open(README) as f:
        command = next(line.strip() for line in f if "-m build" in line)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    # Nothing here is native: the sanitizer stage's runtime stays out of pip and the build.
    sanitizer = ("LD_PRELOAD", "ASAN_", "UBSAN_", "LSAN_", "PYTHONPATH")
    env = {k: v for k, v in os.environ.items() if not k.startswith(sanitizer)}
    env.update(PATH=f"{venv / 'bin'}{os.pathsep}{env['PATH']}", VIRTUAL_ENV=str(venv))

    # The same version already installed from an older build, and a wheel of another version
    # left in dist/.
    old = tmp_path / "old"
    stand_in_project(old, "old build")
    pip = [venv / "bin" / "python", "-m", "pip"]
    subprocess.run([*pip, "install", "-q", old], check=True, env=env)
    project = tmp_path / "project"
    stand_in_project(project, "this build")
    (project / "dist").mkdir()
    subprocess.run(
        [sys.executable, "-c", "import backend; backend.build_wheel('dist')"],
        check=True,
        cwd=project,
        env={**env, "STAND_IN_VERSION": "0.0.9"},
    )

    result = subprocess.run(
        ["bash", "-c", command], cwd=project, env=env, capture_output=True, text=True, timeout=600
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "tested this build" in result.stdout
