"""The view object behind the accessors' arrays (`sv.r.base`, `g.lat.base`) re-exports the
memory it views the way CPython's memoryview re-exports a buffer: for every request a consumer
can make, it answers what a memoryview of the same memory answers, and a memoryview built on
that answer reads the same bytes."""

import ctypes

import numpy as np
import pytest

from doubles.time_double import Time
from native_helpers.buffer_request import REQUESTS, describe, read_through_memoryview
from tavrolin.coords.state import Geo, StateVector
from tavrolin.datamodel import GeodeticState_dtype

N = 5


def matrix(make):
    """A view object over the (N, 3) array `make` gives, with that array."""
    r = make()
    return StateVector(Time(np.arange(N, dtype=float)), r, r).r.base, r


def chained():
    """The view of a StateVector built from another one's arrays."""
    r = np.arange(3.0 * N).reshape(N, 3)
    first = StateVector(Time(np.arange(N, dtype=float)), r, r)
    return StateVector(first.time, first.r, first.v).r.base, r


def records():
    rec = np.zeros(2 * N, GeodeticState_dtype)[::2]
    rec["lat"] = np.arange(N)
    return Geo(Time(np.arange(N, dtype=float)), rec).lat.base, rec


LAYOUTS = {
    "C order": lambda: matrix(lambda: np.arange(3.0 * N).reshape(N, 3)),
    "Fortran order": lambda: matrix(lambda: np.asfortranarray(np.arange(3.0 * N).reshape(N, 3))),
    "column slice": lambda: matrix(lambda: np.arange(6.0 * N).reshape(N, 6)[:, ::2]),
    "ctypes, no strides": lambda: matrix(lambda: (ctypes.c_double * 3 * N)(*[(1.0, 2.0, 3.0)] * N)),
    "from another container": chained,
    "strided records": records,
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_every_request_is_answered_as_a_memoryview_answers_it(layout):
    view, array = layout()
    reference = memoryview(array)
    differences = {
        hex(flags): (describe(view, flags), describe(reference, flags))
        for flags in REQUESTS
        if describe(view, flags) != describe(reference, flags)
    }
    assert differences == {}
    answered = [flags for flags in REQUESTS if describe(view, flags) != "BufferError"]
    assert answered
    for flags in answered:
        assert read_through_memoryview(view, flags) == read_through_memoryview(reference, flags)
