"""A pickled State with the real sibling modules: its frame and time come back as theirs."""

import copy
import pickle

import numpy as np
import pytest

from tavrolin.coords.state import State, __pyx_unpickle_State
from tavrolin.frames.frames import GCRF
from tavrolin.time.time import Time


def test_round_trip_with_the_real_siblings():
    t = Time(["2024-01-01T00:00:00", "2024-01-02T00:00:00"])
    s = __pyx_unpickle_State(State, 31198931, (GCRF, t))
    for other in (pickle.loads(pickle.dumps(s)), copy.deepcopy(s)):
        assert type(other) is State and type(other.frame) is type(GCRF)
        assert other.frame.name == GCRF.name
        assert np.array_equal(other.time.utc, t.utc)
    with pytest.raises(TypeError) as info:
        __pyx_unpickle_State(State, 31198931, ("gcrf", t))
    assert str(info.value) == "Cannot convert str to tavrolin.frames.frames.Frame"
