"""The state module with the real sibling modules, imported in this process."""

import sys

import pytest

from support import exporter, python, refuse_the_other_suite, skyfield_ts  # noqa: F401

if "doubles.install" in sys.modules:
    refuse_the_other_suite("integration", "unit")
import tavrolin.coords.state  # noqa: E402,F401  (bound here, before any test can bind it)


@pytest.fixture
def restored_eop():
    """The Earth-orientation module, set back to the installed table, enabled with tides,
    after the test."""
    from tavrolin.time import eop

    yield eop
    eop.load()
    eop.enable()
    eop.tides(True)
