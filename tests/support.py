"""What both suites share: the tests folder, a fresh interpreter, and session fixtures.

The unit suite (tests/unit) binds the state module to the sibling doubles; the integration
suite (tests/integration) imports it with the real siblings. The state module binds its
siblings once per process, so the two run in separate pytest processes, and only code whose
point is a fresh process (import-time behaviour, signals, interpreter exit) uses `run_python`.
"""

import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

from native_helpers import load_exporter

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS_DIR)

# Prefix for subprocess code that wants the doubles too.
WITH_DOUBLES = f"""
import sys
sys.path.insert(0, {TESTS_DIR!r})
from doubles.install import import_state_with_doubles
import_state_with_doubles()
"""


def run_python(code, *flags, env=None, check=True):
    """Runs `code` in a fresh interpreter (with the real sibling modules, unless the code
    starts with WITH_DOUBLES)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=tempfile.gettempdir(),
        timeout=300,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
        )
    return result


def refuse_the_other_suite(this, other):
    """Stops a pytest process that collected both suites: the state module is already bound
    to the siblings the other suite wants."""
    raise pytest.UsageError(
        f"tests/{this} and tests/{other} bind the state module to different siblings: run them"
        f" in separate pytest processes (python -m pytest tests/unit && python -m pytest"
        f" tests/integration)"
    )


@pytest.fixture(scope="session")
def skyfield_ts():
    """A skyfield timescale on astropy-iers-data's finals2000A.all: UT1 - UTC and polar motion
    from the table this package reads, so that skyfield's Earth orientation is ours."""
    import astropy_iers_data
    from skyfield.data import iers
    from skyfield.timelib import Timescale

    with open(astropy_iers_data.IERS_A_FILE, "rb") as f:
        finals = iers.parse_x_y_dut1_from_finals_all(f)
    daily_tt, daily_delta_t, leap_dates, leap_offsets = iers.build_timescale_arrays(
        finals["utc_mjd"], finals["dut1"]
    )
    ts = Timescale((daily_tt, daily_delta_t), leap_dates, leap_offsets)
    iers.install_polar_motion_table(ts, finals)
    return ts


@pytest.fixture
def python():
    return run_python


@pytest.fixture(scope="session")
def exporter(tmp_path_factory):
    """The compiled buffer exporter of tests/native_helpers/exporter.c: an ndarray subclass
    whose buffer export says what its attribute `export` says."""
    return load_exporter(tmp_path_factory.mktemp("exporter"))
