"""StateVector construction and the r, v views."""

import ctypes
import gc
import weakref

import numpy as np
import pytest

from doubles import frames_double
from doubles.time_double import Time
from tavrolin.coords.state import StateVector

N = 5


@pytest.fixture
def rv():
    r = np.arange(3.0 * N).reshape(N, 3)
    return r, r * 10.0


def epochs(n=N):
    return list(range(n))


def test_arrays_are_views_of_the_callers_data(rv):
    r, v = rv
    sv = StateVector(epochs(), r, v)
    for got, given in ((sv.r, r), (sv.v, v)):
        assert got.shape == (N, 3) and got.dtype == np.float64 and got.flags.writeable
        assert np.shares_memory(got, given)
        assert got is not given
    r[0, 0] = 7.0
    assert sv.r[0, 0] == 7.0
    sv.v[1, 2] = -1.0
    assert v[1, 2] == -1.0
    assert sv.r is not sv.r  # a new array object per access


@pytest.mark.parametrize(
    "make",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.hstack([a, a])[:, ::2],
        lambda a: np.vstack([a, a])[::2],
    ],
    ids=["fortran", "column-sliced", "row-sliced"],
)
def test_any_strides_without_copy(make, rv):
    r = make(rv[0].copy())
    sv = StateVector(epochs(), r, r)
    assert np.shares_memory(sv.r, r)
    assert sv.r.strides == r.strides
    np.testing.assert_array_equal(sv.r, r)


def test_buffers_without_strides_are_viewed_in_place():
    # ctypes exports its arrays without strides: C-contiguous, by the buffer protocol.
    r = (ctypes.c_double * 3 * N)()
    v = (ctypes.c_double * 3 * N)()
    v[4][0] = 3.0
    sv = StateVector(epochs(), r, v)
    assert sv.r.shape == (N, 3) and sv.r.strides == (24, 8)
    assert sv.r.dtype == np.float64 and sv.r.flags.writeable
    assert sv.v[4, 0] == 3.0
    sv.r[1, 2] = 7.0
    assert r[1][2] == 7.0


@pytest.mark.parametrize(
    "r, message",
    [
        ((ctypes.c_float * 3 * N)(), "dtype mismatch"),
        ((ctypes.c_double * (3 * N))(), "wrong number of dimensions"),
    ],
    ids=["float32", "1-D"],
)
def test_buffers_without_strides_meet_the_same_requirements(r, message):
    with pytest.raises(ValueError, match=message):
        StateVector(epochs(), r, r)


@pytest.mark.parametrize("shape", [(3,), (1, 3), (3, 1)])
def test_single_epoch_is_reshaped_to_a_row(shape):
    r = np.arange(3.0).reshape(shape)
    sv = StateVector([0.0], r, r.copy())
    assert sv.r.shape == (1, 3) and sv.v.shape == (1, 3)
    np.testing.assert_array_equal(sv.r[0], [0.0, 1.0, 2.0])


def test_single_epoch_takes_any_object_with_reshape():
    class Reshapable:
        def __init__(self):
            self.data = np.arange(3.0)

        def reshape(self, *shape):
            return self.data.reshape(*shape)

    obj = Reshapable()
    sv = StateVector([0.0], obj, obj)
    assert np.shares_memory(sv.r, obj.data)


@pytest.mark.parametrize(
    "r, exception",
    [
        (np.zeros(4), ValueError),          # reshape(1, 3) impossible
        ([1.0, 2.0, 3.0], AttributeError),  # no reshape, though a buffer or a sequence
        ((ctypes.c_double * 3)(), AttributeError),
        (memoryview(np.zeros(3)), AttributeError),
        (np.zeros(3, np.float32), ValueError),
    ],
)
def test_single_epoch_failures(r, exception):
    match = "has no attribute 'reshape'" if exception is AttributeError else None
    with pytest.raises(exception, match=match):
        StateVector([0.0], r, np.zeros(3))


def _read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "r, exception",
    [
        (np.zeros((N, 3), np.float32), ValueError),
        (np.zeros((N, 3), ">f8"), ValueError),
        (np.zeros(3 * N), ValueError),
        (np.zeros((N, 3, 1)), ValueError),
        ([[0.0] * 3] * N, TypeError),
        (_read_only(np.zeros((N, 3))), ValueError),
        (np.zeros((N, 3), complex), ValueError),
        (np.zeros((N, 3), dtype=[("x", "f8")]), ValueError),
    ],
    ids=["float32", "big-endian", "1-D", "3-D", "list", "read-only", "complex", "record"],
)
def test_buffer_requirements(r, exception):
    with pytest.raises(exception):
        StateVector(epochs(), r, np.zeros((N, 3)))
    with pytest.raises(exception):
        StateVector(epochs(), np.zeros((N, 3)), r)


@pytest.mark.parametrize(
    "r_shape, v_shape", [((4, 3), (5, 3)), ((5, 3), (5, 2)), ((4, 3), (4, 3)), ((5, 4), (5, 4))]
)
def test_shape_checks(r_shape, v_shape):
    with pytest.raises(AssertionError) as info:
        StateVector(epochs(), np.zeros(r_shape), np.zeros(v_shape))
    assert str(info.value) == ""


def test_none_arrays_fail_the_shape_check():
    with pytest.raises(AssertionError):
        StateVector(epochs(), None, np.zeros((N, 3)))


def test_row_count_compared_with_a_second_reading_of_size():
    sizes = iter([N, N + 1])  # the second reading disagrees with the arrays
    Time.size_hook = lambda t: next(sizes)
    with pytest.raises(AssertionError):
        StateVector(epochs(), np.zeros((N, 3)), np.zeros((N, 3)))


@pytest.mark.parametrize("size", [1, 1.0, np.int64(1), True])
def test_single_epoch_is_decided_by_equality_with_one(size):
    Time.size_hook = lambda t: size
    sv = StateVector([0.0, 1.0], np.arange(3.0), np.arange(3.0))
    assert sv.r.shape == (1, 3)


def test_size_errors_propagate():
    def broken(t):
        raise OSError("size")

    Time.size_hook = broken
    with pytest.raises(OSError, match="size"):
        StateVector(epochs(), np.zeros((N, 3)), np.zeros((N, 3)))


def test_time_is_wrapped_by_the_time_class(rv):
    t = Time(epochs())
    Time.calls.clear()
    sv = StateVector(t, *rv)
    assert Time.calls == [t]
    assert isinstance(sv.time, Time) and sv.time is not t


class TestFrameArgument:
    def test_default_is_the_frame_bound_at_import(self, rv):
        assert StateVector(epochs(), *rv).frame is frames_double.GCRF

    def test_frame_instance_is_stored_unchanged(self, rv):
        frame = frames_double._TEME("private")
        sv = StateVector(epochs(), *rv, frame)
        assert sv.frame is frame
        assert ("getitem", frame) not in frames_double.calls

    def test_name_is_resolved_by_subscript(self, rv):
        sv = StateVector(epochs(), *rv, frame="itrf")
        assert sv.frame is frames_double.ITRF
        assert frames_double.calls == [("getitem", "itrf")]

    def test_lookup_may_give_none(self, rv):
        frames_double.Frame.getitem_hook = lambda key: None
        assert StateVector(epochs(), *rv, 42).frame is None

    def test_lookup_giving_a_non_frame_is_refused(self, rv):
        frames_double.Frame.getitem_hook = lambda key: "not a frame"
        with pytest.raises(TypeError) as info:
            StateVector(epochs(), *rv, "x")
        assert str(info.value) == "Cannot convert str to doubles.frames_double.Frame"

    def test_lookup_errors_propagate(self, rv):
        with pytest.raises(KeyError):
            StateVector(epochs(), *rv, "nosuchframe")


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1, 2), {}),
        ((1, 2, 3, 4, 5), {}),
        ((1, 2, 3), {"time": 1}),
        ((1, 2, 3), {"bogus": 1}),
    ],
)
def test_argument_binding_errors(args, kwargs):
    Time.calls.clear()
    with pytest.raises(TypeError):
        StateVector(*args, **kwargs)
    assert Time.calls == []  # nothing ran before binding


def test_keywords_in_any_mix(rv):
    sv = StateVector(v=rv[1], frame="teme", r=rv[0], time=epochs())
    assert sv.frame is frames_double.TEME
    assert np.shares_memory(sv.v, rv[1])


@pytest.mark.parametrize("name", ["r", "v", "coe", "frame", "time"])
def test_properties_are_read_only(rv, name):
    sv = StateVector(epochs(), *rv)
    with pytest.raises(AttributeError):
        setattr(sv, name, None)


def test_property_docstrings():
    assert StateVector.r.__doc__ == "StateVector.r: ndarray[double]"
    assert StateVector.v.__doc__ == "StateVector.v: ndarray[double]"
    assert StateVector.coe.__doc__ == "StateVector.coe: ndarray"


def test_subclass_construction_takes_the_same_arguments(rv):
    class Sub(StateVector):
        def __init__(self, *args, **kwargs):
            self.extra = len(args)

    sv = Sub(epochs(), *rv, "itrf")
    assert type(sv) is Sub and sv.extra == 4 and sv.frame is frames_double.ITRF


class TestLifetime:
    def test_view_outlives_the_container(self):
        r = np.arange(3.0 * N).reshape(N, 3)
        expected = r.copy()
        view = StateVector(epochs(), r, r.copy()).r
        del r
        gc.collect()
        np.testing.assert_array_equal(view, expected)

    def test_export_is_given_back_on_release(self, rv):
        # A memoryview refuses release() while a buffer it exported is still held.
        mv = memoryview(bytearray(8 * 3 * N)).cast("d", (N, 3))
        sv = StateVector(epochs(), mv, mv)
        with pytest.raises(BufferError):
            mv.release()
        del sv
        mv.release()

    def test_array_can_be_resized_after_release(self, rv):
        r = np.zeros((N, 3))
        sv = StateVector(epochs(), r, rv[1])
        with pytest.raises(ValueError):
            r.resize((2 * N, 3))
        del sv
        r.resize((2 * N, 3))

    def test_failed_construction_leaves_no_export(self):
        mv = memoryview(bytearray(8 * 3 * N)).cast("d", (N, 3))
        with pytest.raises(AssertionError):
            StateVector(epochs(), mv, np.zeros((N + 1, 3)))
        mv.release()

    def test_cycle_through_the_frame_is_collected(self, rv):
        class Sub(StateVector):
            pass

        frame = frames_double._ITRF("cyclic")
        sv = Sub(epochs(), *rv, frame)
        frame.owner = sv
        alive = weakref.ref(sv)
        del sv, frame
        gc.collect()
        assert alive() is None


def test_single_epoch_honours_a_subclass_reshape():
    class Rows(np.ndarray):
        calls = 0

        def reshape(self, *shape):
            Rows.calls += 1
            return np.asarray(self).reshape(*shape)

    r = np.arange(3.0).view(Rows)
    sv = StateVector([0.0], r, r)
    assert Rows.calls == 2 and np.shares_memory(sv.r, r)


@pytest.mark.parametrize("make", [lambda: np.arange(3.0), lambda: np.arange(6.0).reshape(2, 3)[:1],
                                  lambda: np.arange(6.0)[::2]], ids=["flat", "row", "strided"])
def test_single_epoch_row_matches_numpy_reshape(make):
    r = make()
    expected = r.reshape(1, 3)
    got = StateVector([0.0], r, r).r
    assert got.shape == expected.shape and got.strides == expected.strides
    assert np.shares_memory(got, r) == np.shares_memory(expected, r)
