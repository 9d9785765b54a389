"""Replays the saved inputs of the fuzz harness (tests/fuzz/fuzz_state.py).

tests/fuzz/regressions holds inputs that once found a fault, each named after it, and seed
inputs (seed-*) that reach the main paths of one operation each. The harness raises Finding on
a fault it can see (a SystemError, a bare or message-less exception where the module gives
the other, an array of the wrong kind); memory errors show under the sanitizer build.
"""

import importlib
import pathlib
import sys

import pytest

from support import TESTS_DIR

FUZZ_DIR = pathlib.Path(TESTS_DIR) / "fuzz"
INPUTS = sorted((FUZZ_DIR / "regressions").iterdir())

# What a fault's input must still reach, or it no longer tests the fault.
REACHES = {
    "mro-replaced-during-attribute-lookup.bin": "bases swapped during an attribute lookup",
    # The harness's own fault: its lookup double made the Frame class an endless sequence,
    # which a restored instance dictionary's update exhausted memory on.
    "frame-class-iterated-endlessly-by-a-lookup-hook.bin": "frame lookups past the answered ones",
}


@pytest.fixture(scope="module")
def harness():
    sys.path.insert(0, str(FUZZ_DIR))
    try:
        return importlib.import_module("fuzz_state")
    finally:
        sys.path.remove(str(FUZZ_DIR))


def test_every_saved_input_is_a_seed_or_names_what_it_reaches():
    assert INPUTS
    for path in INPUTS:
        assert path.name.startswith("seed-") or path.name in REACHES, path.name


@pytest.mark.parametrize("path", INPUTS, ids=lambda path: path.name)
def test_saved_input_runs_clean(harness, path):
    outcomes = harness.run_one(path.read_bytes())
    if path.name.startswith("seed-"):
        assert ("ok" in {outcome for _, outcome in outcomes}), outcomes
    else:
        assert REACHES[path.name] in harness.EVENTS
