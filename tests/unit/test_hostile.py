"""Siblings and arguments that misbehave.

A `size` that raises, is not an integer or changes between reads; a `transform_to` whose
arrays are of the wrong shape, dtype or writability, that writes into what it was given or
converts the same state again; a `reshape` that returns odd objects; ndarray subclasses whose
`dtype` or `shape` raise; comparisons that raise; `Frame[key]` giving a non-frame; `is_frame`
giving something without a truth value; an attribute name whose comparison rebuilds the
class's MRO; a buffer exporter whose exports differ from one request to the next.

Each case ends in a Python exception or the documented result, and a few hundred repetitions
leave the reference counts of everything involved unchanged.
"""

import gc
import sys

import numpy as np
import pytest

from doubles import ellipsoid_double, frames_double
from doubles.frames_double import Frame
from doubles.time_double import Time
from tavrolin.coords.state import Geo, StateVector
from tavrolin.datamodel import GeodeticState_dtype

N = 4
LOOPS = 300


class HookError(Exception):
    pass


class RaisingEq:
    def __eq__(self, other):
        raise HookError("eq")

    __hash__ = None


class RaisingBool:
    def __bool__(self):
        raise HookError("bool")


def raising(*args):
    raise HookError("hook")


def outcome(action):
    """The value of `action()`, or the exception it raised (a Python exception is the only
    other way out)."""
    try:
        return action()
    except Exception as error:
        return error


def settled_refcounts(objects):
    # The doubles' call records hold what they were called with.
    Time.calls.clear()
    frames_double.calls.clear()
    ellipsoid_double.calls.clear()
    gc.collect()
    return [sys.getrefcount(obj) for obj in objects]


def check(action, expected, *objects):
    """Runs `action` until the reference counts of `objects` can be compared, asserts that each
    run gives an instance of `expected` (an exception class or a result type) and that the
    counts did not move, and returns the last result."""
    # One result is alive at each count.
    result = outcome(action)
    assert isinstance(result, expected), result
    before = settled_refcounts(objects)
    for _ in range(LOOPS):
        result = outcome(action)
        assert isinstance(result, expected), result
    after = settled_refcounts(objects)
    assert after == before
    return result


def vectors(n=N):
    r = np.arange(3.0 * n).reshape(n, 3)
    return r, r + 100.0


def sizes(*values):
    """A size hook giving `values` in turn (the last one from then on)."""
    readings = list(values)

    def hook(time):
        value = readings.pop(0) if len(readings) > 1 else readings[0]
        if isinstance(value, BaseException):
            raise type(value)(*value.args)  # a fresh one: a reraised instance keeps its frames
        return value

    return hook


class TestTimeSize:
    @pytest.mark.parametrize(
        "size, expected",
        [
            (HookError("size"), HookError),
            (float(N), StateVector),
            (np.int64(N), StateVector),
            (str(N), AssertionError),
            (RaisingEq(), HookError),
            (1.0, ValueError),  # one epoch: reshape of (N, 3) to (1, 3)
            (np.array([N, N]), ValueError),  # no truth value for the comparison
        ],
        ids=["raises", "float", "numpy-int", "str", "eq-raises", "float-one", "array"],
    )
    def test_state_vector(self, size, expected):
        Time.size_hook = lambda t: (raising() if isinstance(size, HookError) else size)
        r, v = vectors()
        t = Time(range(N))
        check(lambda: StateVector(t, r, v), expected, r, v, t, size)

    @pytest.mark.parametrize(
        "readings, expected",
        [((N, N + 1), AssertionError), ((N + 1, N), StateVector), ((N, N), StateVector),
         ((N, HookError("size")), HookError), ((1, N), StateVector)],
        # Only the second reading is compared with the rows; the first decides one epoch or
        # more.
        ids=["second-differs", "first-differs", "steady", "second-raises", "one-then-more"],
    )
    def test_state_vector_size_changes_between_reads(self, readings, expected):
        r, v = vectors()

        def build():
            Time.size_hook = sizes(*readings)
            if readings[0] == 1:
                return StateVector(range(N), r[0], v[0])
            return StateVector(range(N), r, v)

        sv = check(build, expected, r, v)
        if readings[0] == 1:
            # The single-epoch decision is made on the first reading alone.
            assert sv.r.shape == (1, 3)

    @pytest.mark.parametrize(
        "readings, expected",
        [((float(N),), TypeError), (("4",), TypeError), ((HookError("size"),), HookError),
         ((N, N + 1), ValueError), ((N, 1), Geo), ((-1,), ValueError)],
        ids=["float", "str", "raises", "grows", "shrinks-to-one", "negative"],
    )
    def test_geo_keywords(self, readings, expected):
        lat = np.linspace(0.0, 1.0, N)
        t = Time(range(N))

        def build():
            Time.size_hook = sizes(*readings)
            return Geo(t, lat=lat, lon=0.5)

        geo = check(build, expected, lat, t)
        if isinstance(geo, Geo):
            # A default built for one epoch broadcasts to all records.
            assert np.isnan(geo.alt).all() and geo.alt.shape == (N,)

    @pytest.mark.parametrize("size", [RaisingEq(), HookError("size"), np.array([N, N])])
    def test_geo_records_count_check(self, size):
        Time.size_hook = lambda t: (raising() if isinstance(size, HookError) else size)
        records = np.zeros(N, GeodeticState_dtype)
        t = Time(range(N))
        expected = ValueError if isinstance(size, np.ndarray) else HookError
        check(lambda: Geo(t, records), expected, records, t)


class TestTransformTo:
    @pytest.fixture
    def sv(self):
        return StateVector(range(N), *vectors())

    @pytest.mark.parametrize(
        "make, expected",
        [
            (lambda r, v: (np.zeros((N, 2)), np.array(v)), AssertionError),
            (lambda r, v: (np.zeros((N + 1, 3)), np.zeros((N + 1, 3))), AssertionError),
            (lambda r, v: (np.zeros((N, 3), np.float32), np.array(v)), ValueError),
            (lambda r, v: (np.zeros((N, 3), ">f8"), np.array(v)), ValueError),
            (lambda r, v: (np.array(r), np.broadcast_to(v[:1], (N, 3))), ValueError),
            (lambda r, v: (np.zeros(3 * N), np.array(v)), ValueError),
            (lambda r, v: (np.zeros((N, 3, 1)), np.array(v)), ValueError),
            (lambda r, v: (r.tolist(), np.array(v)), TypeError),
            (lambda r, v: (None, None), AssertionError),
            (lambda r, v: (np.array(r), np.array(v), np.array(v)), ValueError),
            (lambda r, v: iter([np.array(r)]), ValueError),
            (lambda r, v: (x for x in [np.array(r), raising()]), HookError),
            (lambda r, v: 5, TypeError),
        ],
        ids=["columns", "rows", "float32", "big-endian", "read-only", "1-D", "3-D", "list",
             "none", "three", "one", "generator-raises", "not-iterable"],
    )
    def test_bad_results(self, sv, make, expected):
        Frame.transform_hook = lambda source, target, time, r, v: make(r, v)
        r, v = np.array(sv.r), np.array(sv.v)
        check(lambda: sv.to_frame("itrf"), expected, sv, sv.time, sv.frame, frames_double.ITRF)
        # The source is untouched by the failures.
        np.testing.assert_array_equal(sv.r, r)
        np.testing.assert_array_equal(sv.v, v)

    def test_writing_into_its_inputs_shows_in_the_source(self, sv):
        # The arrays handed to transform_to view the state's own memory; returning them makes
        # a state on the same data.
        def hook(source, target, time, r, v):
            r += 1.0
            v *= -1.0
            return r, v

        Frame.transform_hook = hook
        r0, v0 = np.array(sv.r), np.array(sv.v)
        out = sv.to_frame("itrf")
        assert out.frame is frames_double.ITRF and sv.frame is frames_double.GCRF
        assert np.shares_memory(out.r, sv.r) and np.shares_memory(out.v, sv.v)
        np.testing.assert_array_equal(sv.r, r0 + 1.0)
        np.testing.assert_array_equal(sv.v, -v0)
        check(lambda: sv.to_frame("itrf"), StateVector, sv, sv.time, frames_double.ITRF)

    def test_converting_again_from_inside_the_transformation(self, sv):
        # Re-entry: each level converts the same state once more before answering.
        depth = []

        def hook(source, target, time, r, v):
            depth.append(None)
            if len(depth) < 5:
                inner = sv.to_frame("itrf")
                return inner.r + 1.0, inner.v
            return np.array(r), np.array(v)

        Frame.transform_hook = hook

        def convert():
            depth.clear()
            return sv.to_frame("itrf")

        out = check(convert, StateVector, sv, sv.time, frames_double.ITRF)
        np.testing.assert_array_equal(out.r, sv.r + 4.0)
        np.testing.assert_array_equal(out.v, sv.v)

    def test_unbounded_re_entry_ends_in_recursion_error(self, sv):
        Frame.transform_hook = lambda source, target, time, r, v: sv.geo()
        error = outcome(sv.geo)
        assert isinstance(error, RecursionError), error

    def test_mutating_the_registry_during_the_transformation(self, sv):
        # The target frame is held for the whole conversion, even when the frames module
        # forgets it meanwhile.
        def hook(source, target, time, r, v):
            Frame.registry.pop("extra", None)
            return np.array(r), np.array(v)

        Frame.transform_hook = hook

        def convert():
            Frame.registry["extra"] = Frame("extra")
            return sv.to_frame("extra")

        out = check(convert, StateVector, sv, sv.time)
        assert out.frame.name == "extra" and "extra" not in Frame.registry


class TestReshape:
    """With one epoch the stored arrays are whatever `reshape(1, 3)` returns."""

    class Odd:
        def __init__(self, result):
            self.result = result

        def reshape(self, *shape):
            if isinstance(self.result, Exception):
                raise type(self.result)(*self.result.args)
            return self.result

    @pytest.mark.parametrize(
        "result, expected",
        [
            ([[0.0, 1.0, 2.0]], TypeError),
            (np.zeros((1, 1, 3)), ValueError),
            (np.zeros((1, 3), np.float32), ValueError),
            (HookError("reshape"), HookError),
            (np.zeros((2, 2)), StateVector),  # no shape check for one epoch
        ],
        ids=["list", "3-D", "float32", "raises", "2x2"],
    )
    def test_odd_results(self, result, expected):
        odd = self.Odd(result)
        v = np.arange(3.0)
        check(lambda: StateVector([0.0], odd, v), expected, odd, v, result)

    def test_read_only_result(self):
        frozen = np.zeros((1, 3))
        frozen.setflags(write=False)
        odd = self.Odd(frozen)
        check(lambda: StateVector([0.0], odd, odd), ValueError, odd, frozen)

    def test_none_leaves_an_empty_slot(self):
        odd = self.Odd(None)
        v = np.arange(3.0)
        sv = check(lambda: StateVector([0.0], odd, v), StateVector, odd, v)
        assert sv.r is None and sv.v.shape == (1, 3)
        # Conversions hand the empty slot on as None.
        given = []

        def hook(source, target, time, r, v):
            given.append(r)
            return np.ones((1, 3)), np.array(v)

        Frame.transform_hook = hook
        out = check(lambda: sv.to_frame("itrf"), StateVector, sv, odd, v)
        assert out.r.shape == (1, 3) and set(given) == {None}
        assert check(lambda: sv.geo(), Geo, sv, odd, v).lat.shape == (1,)

    def test_failing_buffer_export(self, exporter):
        class Broken(exporter.ExportingArray):
            @property
            def export(self):
                raise HookError("export")

        broken = np.zeros((1, 3)).view(Broken)
        odd = self.Odd(broken)
        check(lambda: StateVector([0.0], odd, odd), HookError, odd, broken)


class RaisingDtype(np.ndarray):
    @property
    def dtype(self):
        raise HookError("dtype")


class RaisingShape(np.ndarray):
    @property
    def shape(self):
        raise HookError("shape")


class DtypeWithRaisingEq(np.ndarray):
    @property
    def dtype(self):
        return RaisingEq()


class DtypeEqualWithoutTruth(np.ndarray):
    class Answer:
        def __eq__(self, other):
            return RaisingBool()

        __hash__ = None

    @property
    def dtype(self):
        return self.Answer()


class ShapeOfNoLength(np.ndarray):
    @property
    def shape(self):
        return 7


class TestGeoArraySubclasses:
    @pytest.mark.parametrize(
        "cls, expected",
        [
            (RaisingDtype, HookError),
            (RaisingShape, HookError),
            (DtypeWithRaisingEq, HookError),
            (DtypeEqualWithoutTruth, HookError),
            (ShapeOfNoLength, TypeError),
        ],
        ids=lambda value: getattr(value, "__name__", ""),
    )
    def test_subclass(self, cls, expected):
        records = np.zeros(N, GeodeticState_dtype).view(cls)
        t = Time(range(N))
        check(lambda: Geo(t, records), expected, records, t)

    def test_non_array_whose_dtype_raises_other_than_attribute_error(self):
        # Only AttributeError is absorbed when the message reads the dtype of a non-array.
        class Claims:
            @property
            def dtype(self):
                raise HookError("dtype")

        claims = Claims()
        t = Time(range(N))
        check(lambda: Geo(t, claims), HookError, claims, t)

    def test_non_array_whose_dtype_repr_raises(self):
        class Unprintable:
            def __repr__(self):
                raise HookError("repr")

        class Claims:
            dtype = Unprintable()

        claims = Claims()
        t = Time(range(N))
        check(lambda: Geo(t, claims), HookError, claims, t, Claims.dtype)


class TestFrameRegistry:
    @pytest.mark.parametrize("result", [5, "gcrf", Time([0.0]), frames_double.GCRF.__class__])
    def test_lookup_giving_a_non_frame(self, result):
        Frame.getitem_hook = lambda key: result
        r, v = vectors()
        error = check(lambda: StateVector(range(N), r, v, "x"), TypeError, r, v, result)
        assert str(error) == (
            f"Cannot convert {type(result).__name__} to doubles.frames_double.Frame")

    def test_to_frame_passes_an_unchecked_target_then_refuses_it(self):
        sv = StateVector(range(N), *vectors())
        odd = object()
        Frame.getitem_hook = lambda key: odd
        targets = set()

        def hook(source, target, time, r, v):
            targets.add(id(target))
            return np.array(r), np.array(v)

        Frame.transform_hook = hook
        check(lambda: sv.to_frame("x"), TypeError, sv, odd, sv.frame)
        assert targets == {id(odd)}

    @pytest.mark.parametrize(
        "result, expected",
        [(RaisingBool(), HookError), (np.array([True, False]), ValueError),
         (HookError("is_frame"), HookError)],
        ids=["bool-raises", "array", "raises"],
    )
    def test_is_frame_without_a_truth_value(self, result, expected):
        def hook(name):
            if isinstance(result, HookError):
                raise HookError(*result.args)
            return result

        Frame.is_frame_hook = hook
        sv = StateVector(range(N), *vectors())
        check(lambda: sv.itrf, expected, sv, result)
        check(lambda: hasattr(sv, "itrf"), expected, sv, result)
        check(lambda: sv.geo(), expected, sv, result)

    def test_attribute_name_whose_comparison_rebuilds_the_mro(self):
        # A name hashing like a class attribute is compared with it during the lookup; this
        # comparison assigns __bases__, which replaces the MRO tuple the lookup walks. An MRO
        # of 20 classes or more is freed at once (not kept for reuse), so the sanitizer build
        # sees a read of the old one.
        def deep(name):
            base = StateVector
            for level in range(18):
                base = type(f"{name}{level}", (base,), {"__slots__": ()})
            return base

        Base, Other = deep("Base"), deep("Other")

        class Slots(Base):
            __slots__ = ()

        class Rebasing(str):
            def __hash__(self):
                return hash("r")

            def __eq__(self, other):
                Slots.__bases__ = (Other,) if Slots.__bases__ == (Base,) else (Base,)
                return False

        sv = Slots(range(N), *vectors())
        name = Rebasing("zz")
        check(lambda: getattr(sv, name), TypeError, sv, name, Base, Other)
        check(lambda: getattr(sv, Rebasing("itrf")), TypeError, sv, Base, Other)


class TestExporterRequests:
    """An exporter whose buffer description changes from one request to the next."""

    @pytest.fixture
    def changing(self, exporter):
        class Changing(exporter.ExportingArray):
            @property
            def export(self):
                layouts = self.__dict__["layouts"]
                layout = layouts[self.__dict__["requests"] % len(layouts)]
                self.__dict__["requests"] += 1
                return layout

        def make(array, *layouts):
            view = array.view(Changing)
            view.__dict__.update(layouts=layouts, requests=0)
            return view

        return make

    @staticmethod
    def matrix(rows, columns=3, readonly=False, format=b"d"):
        return (format, 8, (rows, columns), (8 * columns, 8), readonly)

    @pytest.mark.parametrize(
        "second, expected",
        [
            (matrix(N, 2), AssertionError),
            (matrix(N - 1), AssertionError),
            (matrix(N, readonly=True), BufferError),
            (matrix(N, format=b"f"), ValueError),
            ((b"d", 8, (N * 3,), (8,), False), ValueError),
        ],
        ids=["columns", "rows", "read-only", "format", "1-D"],
    )
    def test_r_and_v_from_one_exporter(self, changing, second, expected):
        data = np.arange(3.0 * N).reshape(N, 3)
        both = changing(data, self.matrix(N), second)
        check(lambda: StateVector(range(N), both, both), expected, both, data)

    def test_a_container_keeps_the_export_it_got(self, changing):
        data = np.arange(3.0 * N).reshape(N, 3)
        both = changing(data, self.matrix(N), self.matrix(N), self.matrix(2, 2), self.matrix(1))
        sv = StateVector(range(N), both, both)
        # Later requests see other descriptions; the container's arrays do not.
        assert memoryview(both).shape == (2, 2)
        assert memoryview(both).shape == (1, 3)
        assert sv.r.shape == (N, 3) and sv.v.shape == (N, 3)
        np.testing.assert_array_equal(sv.r, data)

    def test_records_exported_differently_from_the_arrays_own_shape(self, changing):
        # Geo compares the array's own `shape` with the epochs, then views what the buffer says.
        records = np.zeros(N, GeodeticState_dtype)
        records["lat"] = np.arange(N)
        canonical = b"T{d:lat:d:lon:d:alt:d:lat_dot:d:lon_dot:d:alt_dot:}"
        fewer = changing(records, (canonical, 48, (N - 1,), (48,), False))
        t = Time(range(N))
        geo = check(lambda: Geo(t, fewer), Geo, fewer, records, t)
        np.testing.assert_array_equal(geo.lat, np.arange(N - 1))
        two_d = changing(records, (canonical, 48, (2, 2), (96, 48), False))
        check(lambda: Geo(t, two_d), ValueError, two_d, records, t)
