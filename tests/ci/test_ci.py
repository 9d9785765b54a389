"""The CI scripts in .ci/: the interpreter they accept, where the fuzz stage installs, the
formatter pin and the warnings users' builds treat as errors.

The scripts run with stand-in tools (interpreters, clang, apt-get) on the PATH, from copies in
a temporary directory, so that nothing is built or installed.
"""

import os
import re
import shutil
import stat
import subprocess
import tomllib

import pytest

from support import ROOT
BASH = shutil.which("bash")


def tool(directory, name, script):
    """Writes an executable shell script `name` into `directory`."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def fake_python(directory, name, version):
    """An interpreter that reports `version` and, asked for its executable, its own path."""
    script = f'case "$2" in *version_info*) echo {version};; *) echo "$0";; esac'
    return tool(directory, name, script)


def run(args, path, cwd, env=None):
    return subprocess.run(
        [BASH, *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        env={"PATH": path, "HOME": str(cwd), **(env or {})},
        timeout=120,
    )


@pytest.fixture
def ci_copy(tmp_path):
    """A copy of .ci/ in an otherwise empty directory."""
    shutil.copytree(os.path.join(ROOT, ".ci"), tmp_path / "clone" / ".ci")
    return tmp_path / "clone"


@pytest.mark.parametrize(
    "interpreters, found",
    [
        ({"python3": "3.12"}, "python3 is 3.12"),
        ({"python3.11": "3.10", "python3": "3.13"}, "python3.11 is 3.10; python3 is 3.13"),
        ({}, "neither python3.11 nor python3 is on the PATH"),
    ],
)
def test_ci_refuses_python_other_than_3_11(ci_copy, tmp_path, interpreters, found):
    bin_dir = tmp_path / "bin"
    for name, version in interpreters.items():
        fake_python(bin_dir, name, version)
    os.makedirs(bin_dir, exist_ok=True)
    for name in ("bash", "dirname"):
        os.symlink(shutil.which(name), bin_dir / name)
    result = run([".ci/run"], str(bin_dir), ci_copy)
    assert result.returncode != 0
    expected = f"CI needs Python 3.11 (python3.11, or python3 being 3.11): {found}"
    assert result.stderr.strip().splitlines()[-1] == expected
    assert not any(ci_copy.glob(".venv*"))


@pytest.mark.parametrize(
    "interpreters, chosen",
    [
        ({"python3.11": "3.11", "python3": "3.12"}, "python3.11"),
        ({"python3": "3.11"}, "python3"),
        ({"python3.11": "3.11", "python3": "3.11"}, "python3.11"),
    ],
)
def test_ci_python_choice(tmp_path, interpreters, chosen):
    for name, version in interpreters.items():
        fake_python(tmp_path, name, version)
    result = run([os.path.join(ROOT, ".ci", "python.sh")], str(tmp_path), tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(tmp_path / chosen)


@pytest.fixture
def fuzz_machine(tmp_path):
    """A machine whose clang has no libFuzzer runtime and whose apt-get cannot install one;
    every interpreter call is logged to calls.log."""
    log = tmp_path / "calls.log"
    bin_dir = tmp_path / "bin"
    runtime_dir = tmp_path / "clang-resources"
    os.makedirs(runtime_dir / "lib" / "linux")
    clang = f"""case "$1" in
-print-resource-dir) echo {runtime_dir};;
--print-runtime-dir) echo {runtime_dir}/lib/linux;;
-dumpversion) echo 14.0.6;;
*) exit 1;;
esac"""
    tool(bin_dir, "clang", clang)
    tool(bin_dir, "clang++", clang)
    tool(bin_dir, "apt-get", "echo 'E: Unable to locate package clang'; exit 100")
    tool(bin_dir, "python", f'echo "PATH python $*" >> {log}')
    tool(tmp_path / "venv" / "bin", "python", f'echo "venv python $*" >> {log}')
    (tmp_path / "venv" / "pyvenv.cfg").write_text("home = /nowhere\n")
    log.write_text("")
    return tmp_path


@pytest.mark.parametrize(
    "args, env, status, message, installs",
    [
        ([], {}, 2, "fuzz: give a virtual environment to build into", None),
        (["venv"], {}, 1, "fuzz: FAILED: clang with libFuzzer's runtime", None),
        (["venv"], {"FUZZ_ALLOW_GCC": "1"}, 0, None, "venv python"),
    ],
)
def test_fuzz_stage_installs_only_into_its_venv(fuzz_machine, args, env, status, message, installs):
    path = f"{fuzz_machine / 'bin'}:{os.environ['PATH']}"
    env = {"FUZZ_SECONDS": "1", **env}
    result = run([os.path.join(ROOT, ".ci", "fuzz.sh"), *args], path, fuzz_machine, env)
    assert result.returncode == status, result.stdout + result.stderr
    if message:
        assert result.stderr.strip().splitlines()[-1].startswith(message)
    installs_seen = [
        line.split(" -m pip install")[0]
        for line in (fuzz_machine / "calls.log").read_text().splitlines()
        if " -m pip install" in line
    ]
    assert installs_seen == ([installs] * 2 if installs else [])


def test_users_builds_do_not_treat_warnings_as_errors():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        skbuild = tomllib.load(f)["tool"]["scikit-build"]
    defines = skbuild.get("cmake", {}).get("define", {})
    assert str(defines.get("TAVROLIN_WERROR", "OFF")).upper() in ("OFF", "FALSE", "0")
    assert "-Werror" not in " ".join(skbuild.get("cmake", {}).get("args", []))


def test_formatter_pinned_to_one_version():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        dev = tomllib.load(f)["project"]["optional-dependencies"]["dev"]
    with open(os.path.join(ROOT, ".ci", "run")) as f:
        ci = re.findall(r"clang-format[=<>~!]=?[^\"' ]*", f.read())
    assert [r for r in dev if r.startswith("clang-format")] == ci
    assert len(ci) == 1 and re.fullmatch(r"clang-format==\d+\.\d+\.\d+", ci[0])
