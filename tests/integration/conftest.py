"""The state module with the real sibling modules, imported in this process."""

import sys

from support import exporter, python, refuse_the_other_suite, skyfield_ts  # noqa: F401

if "doubles.install" in sys.modules:
    refuse_the_other_suite("integration", "unit")
import tavrolin.coords.state  # noqa: E402,F401  (bound here, before any test can bind it)
