"""Binds the state module to the sibling doubles, then gives the real siblings back.

The state module binds its siblings once per process and never looks them up again, so the
doubles are installed only for the moment of its first import; the tests here check its
contract against them.
"""

import sys

import pytest

from doubles import ellipsoid_double, frames_double, time_double
from doubles.install import import_state_with_doubles
from support import exporter, python, refuse_the_other_suite  # noqa: F401

if "tavrolin.coords.state" in sys.modules:
    refuse_the_other_suite("unit", "integration")
import_state_with_doubles()


@pytest.fixture(autouse=True)
def _fresh_doubles():
    frames_double.reset()
    ellipsoid_double.calls.clear()
    time_double.Time.calls.clear()
    time_double.Time.size_hook = None
    yield
