"""The installed type stubs: mypy sees every class, property, method and dtype with its type."""

import importlib
import os
import pathlib
import runpy
import subprocess
import sys
import textwrap

import pytest

from support import TESTS_DIR

USAGE = pathlib.Path(TESTS_DIR, "typing", "usage.py")
EXAMPLES = sorted(pathlib.Path(TESTS_DIR).parent.joinpath("examples").glob("*.py"))


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs a mypy module (`mypy`, `mypy.stubtest`) outside the source tree, so that only the
    installed package is seen; the cache is shared by the runs of this module."""
    workdir = tmp_path_factory.mktemp("mypy")
    config = workdir / "mypy.ini"
    # Examples may use optional third-party packages; the package itself must always resolve.
    config.write_text(textwrap.dedent(f"""\
        [mypy]
        cache_dir = {workdir / "cache"}
        ignore_missing_imports = True
        [mypy-tavrolin.*]
        ignore_missing_imports = False
    """))
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}

    def run(module, *args):
        option = "--mypy-config-file" if module == "mypy.stubtest" else "--config-file"
        return subprocess.run(
            [sys.executable, "-m", module, option, str(config), *map(str, args)],
            capture_output=True, text=True, cwd=workdir, env=env, timeout=600,
        )

    run.workdir = workdir
    return run


def test_stubs_and_marker_are_installed():
    package = pathlib.Path(importlib.import_module("tavrolin").__file__).parent
    assert (package / "py.typed").is_file()
    for name in ("tavrolin.coords.state", "tavrolin.datamodel.structured",
                 "tavrolin.mathtools.ellipsoid._geodetic", "tavrolin.topocentric._look_angles",
                 "tavrolin.frames._rotation", "tavrolin.time._kernel"):
        binary = pathlib.Path(importlib.import_module(name).__file__)
        assert binary.suffix == ".so"
        assert binary.with_name(name.rpartition(".")[2] + ".pyi").is_file()


def test_typed_usage_passes_strict_checking(mypy):
    result = mypy("mypy", "--strict", USAGE)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_runs():
    # What the checker accepts also works, with the real sibling modules.
    runpy.run_path(str(USAGE), run_name="__main__")


def test_the_installed_package_passes_checking(mypy):
    result = mypy("mypy", "-p", "tavrolin")
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_pass_checking(mypy):
    if not EXAMPLES:
        pytest.skip("no examples")
    result = mypy("mypy", *EXAMPLES)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_match_the_runtime_modules(mypy):
    result = mypy("mypy.stubtest", "tavrolin.coords.state", "tavrolin.datamodel.structured",
                  "tavrolin.mathtools.ellipsoid._geodetic", "tavrolin.topocentric._look_angles",
                  "tavrolin.frames._rotation", "tavrolin.time._kernel")
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_type_error_fails_the_check(mypy):
    bad = mypy.workdir / "bad.py"
    bad.write_text(textwrap.dedent("""\
        import numpy as np
        from tavrolin.coords.state import Geo, StateVector
        from tavrolin.time.time import Time

        t = Time("2024-01-01")
        sv = StateVector(t, np.zeros((1, 3)), np.zeros((1, 3)))
        sv.r = 1
        StateVector.geo(sv, 3)
        Geo(t, lat=0.0)
        label: str = sv.frame
    """))
    result = mypy("mypy", "--strict", bad)
    assert result.returncode == 1
    errors = [line.partition(": error: ")[::2] for line in result.stdout.splitlines()
              if ": error: " in line]
    assert [(where.rpartition(":")[2], text.rpartition("  ")[2]) for where, text in errors] == [
        ("7", "[misc]"),  # read-only property
        ("7", "[assignment]"),
        ("8", "[arg-type]"),
        ("9", "[call-overload]"),  # lon missing
        ("10", "[assignment]"),
    ], result.stdout
