"""The r, v and field accessors give exactly what numpy.asarray of the stored view gives, and
go through whatever the module's name `numpy` (and its `asarray`) is bound to now."""

import gc
import types

import numpy as np
import pytest

import tavrolin.coords.state as state
from doubles.time_double import Time
from tavrolin.coords.state import Geo, StateVector
from tavrolin.datamodel import GeodeticState_dtype

N = 4
FIELDS = ["lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot"]


def matrices():
    base = np.arange(6.0 * N * 2).reshape(2 * N, 6)
    return {
        "c-order": base[:N, :3].copy(),
        "fortran": np.asfortranarray(base[:N, :3]),
        "sliced": base[::2, ::2],
    }


@pytest.fixture
def recording_numpy(monkeypatch):
    calls = []

    def asarray(obj, *args, **kwargs):
        calls.append(obj)
        return np.asarray(obj, *args, **kwargs)

    fake = types.SimpleNamespace(asarray=asarray)
    monkeypatch.setattr(state, "numpy", fake)
    return calls


def same_array(fast, slow):
    assert type(fast) is type(slow) is np.ndarray
    assert fast.dtype == slow.dtype and fast.shape == slow.shape and fast.strides == slow.strides
    assert fast.flags == slow.flags
    assert fast.__array_interface__["data"] == slow.__array_interface__["data"]


@pytest.mark.parametrize("layout", list(matrices()))
def test_r_and_v_match_numpy_asarray(layout, recording_numpy, monkeypatch):
    a = matrices()[layout]
    sv = StateVector(Time(np.arange(N)), a, a)
    slow = sv.r
    assert len(recording_numpy) == 1  # went through the rebound name
    monkeypatch.setattr(state, "numpy", np)
    fast = sv.r
    same_array(fast, slow)
    same_array(sv.v, slow)


def test_rebinding_numpy_asarray_is_honoured(monkeypatch):
    sv = StateVector(Time(np.arange(N)), np.zeros((N, 3)), np.zeros((N, 3)))
    seen = []
    monkeypatch.setattr(np, "asarray", lambda obj: seen.append(obj) or "from asarray")
    assert sv.r == "from asarray"
    assert len(seen) == 1
    monkeypatch.undo()
    assert isinstance(sv.r, np.ndarray)


@pytest.mark.parametrize("step", [1, 2])
def test_fields_match_numpy_asarray(step, recording_numpy, monkeypatch):
    records = np.zeros(N * step, GeodeticState_dtype)
    for i, name in enumerate(FIELDS):
        records[name] = np.arange(N * step) + 10 * i
    g = Geo(Time(np.arange(N)), records[::step])
    slow = {name: getattr(g, name) for name in FIELDS}
    assert len(recording_numpy) == len(FIELDS)
    monkeypatch.setattr(state, "numpy", np)
    for name in FIELDS:
        fast = getattr(g, name)
        same_array(fast, slow[name])
        np.testing.assert_array_equal(fast, records[::step][name])


def test_fast_view_keeps_the_data_alive():
    records = np.zeros(N, GeodeticState_dtype)
    records["alt"] = 5.0
    alt = Geo(Time(np.arange(N)), records).alt
    del records
    gc.collect()
    np.testing.assert_array_equal(alt, 5.0)


def test_missing_numpy_name_raises_name_error(monkeypatch):
    sv = StateVector(Time(np.arange(N)), np.zeros((N, 3)), np.zeros((N, 3)))
    monkeypatch.delattr(state, "numpy")
    with pytest.raises(NameError, match="numpy"):
        sv.r


@pytest.mark.parametrize("n", [1, N])
def test_same_frame_conversion_reads_the_arrays_as_the_accessors_give_them(n, recording_numpy, monkeypatch):
    r = np.arange(3.0 * n).reshape(n, 3)
    sv = StateVector(Time(np.arange(n)), r, r * 2)
    converted = sv.to_frame(sv.frame)
    assert len(recording_numpy) == 2  # self.r and self.v, through the rebound name
    monkeypatch.setattr(state, "numpy", np)
    direct = sv.to_frame(sv.frame)
    for other in (converted, direct):
        assert other.r.shape == (n, 3) and np.shares_memory(other.r, r)
        np.testing.assert_array_equal(other.v, r * 2)
