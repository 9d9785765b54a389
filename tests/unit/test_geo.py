"""Geo: construction from records or from field keywords, and the field views."""

import numpy as np
import pytest

import support
from doubles import frames_double
from doubles.time_double import Time, TimeSubclass
from tavrolin.coords import state
from tavrolin.coords.state import Geo
from tavrolin.datamodel import GeodeticState_dtype

N = 4
FIELDS = ("lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot")  # declaration order
OPTIONAL = ("alt", "lon_dot", "lat_dot", "alt_dot")


@pytest.fixture
def t():
    return Time(range(N))


@pytest.fixture
def records():
    a = np.zeros(N, GeodeticState_dtype)
    for i, name in enumerate(GeodeticState_dtype.names):
        a[name] = np.arange(N) + 10.0 * i
    return a


def _read_only(a):
    a.flags.writeable = False
    return a


class TestRecordPath:
    def test_views_the_callers_records(self, t, records):
        g = Geo(t, records)
        assert g.time is t and g.frame is frames_double.ITRF
        for name in FIELDS:
            np.testing.assert_array_equal(getattr(g, name), records[name])
        records["alt"][2] = -1.0
        assert g.alt[2] == -1.0

    def test_frame_is_read_at_each_construction(self, t, records, monkeypatch):
        other = frames_double._ITRF("replacement")
        monkeypatch.setattr(frames_double, "ITRF", other)
        assert Geo(t, records).frame is other

    def test_every_second_record(self, t):
        big = np.zeros(2 * N, GeodeticState_dtype)
        big["lat"] = np.arange(2 * N)
        g = Geo(t, big[1::2])
        np.testing.assert_array_equal(g.lat, [1.0, 3.0, 5.0, 7.0])
        assert g.lat.strides == (96,)
        g.lat[0] = 42.0
        assert big["lat"][1] == 42.0 and big["lat"][0] == 0.0

    @pytest.mark.parametrize(
        "make",
        [
            lambda a: a.view(np.recarray),
            lambda a: a.view(np.dtype([(n, "f8") for n in GeodeticState_dtype.names], align=True)),
        ],
        ids=["recarray", "aligned-equal-dtype"],
    )
    def test_subclasses_and_equal_dtypes_count(self, t, records, make):
        arg = make(records)
        g = Geo(t, arg)
        np.testing.assert_array_equal(g.lon, records["lon"])
        assert np.shares_memory(g.lon, records)

    def test_keywords_beside_records_are_ignored(self, t, records):
        g = Geo(t, records, lat=99.0, bogus=1)
        np.testing.assert_array_equal(g.lat, records["lat"])

    def test_a_time_subclass_is_accepted(self, records):
        t = TimeSubclass(range(N))
        assert Geo(t, records).time is t

    def test_holds_the_records_until_released(self, t):
        records = np.zeros(N, GeodeticState_dtype)
        g = Geo(t, records)
        with pytest.raises(ValueError):
            records.resize(2 * N)  # exported buffer still held
        del g
        records.resize(2 * N)


class TestRecordPathRefusals:
    @pytest.mark.parametrize(
        "arg, type_name, dtype_repr",
        [
            ([1, 2], "list", "None"),
            (np.zeros(N), "ndarray", "dtype('float64')"),
            (np.zeros((N, 6)), "ndarray", "dtype('float64')"),
            (np.zeros(N, [(n, ">f8") for n in GeodeticState_dtype.names]), "ndarray", None),
            (np.zeros(N, [(n, "f8") for n in "abcdef"]), "ndarray", None),
            (np.zeros(N, [("lat", "f8")]), "ndarray", None),
            (memoryview(np.zeros(N, GeodeticState_dtype)), "memoryview", None),
            ("records", "str", "None"),
        ],
        ids=["list", "float64", "float64-2D", "big-endian", "other-names", "one-field",
             "memoryview", "str"],
    )
    def test_not_an_ndarray_of_the_record_dtype(self, t, arg, type_name, dtype_repr):
        with pytest.raises(TypeError) as info:
            Geo(t, arg)
        if dtype_repr is None:
            dtype_repr = repr(getattr(arg, "dtype", None))
        assert str(info.value) == (
            "The positional argument after 'time' must be a numpy.ndarray with dtype "
            + repr(GeodeticState_dtype)
            + "; got "
            + type_name
            + " with dtype "
            + dtype_repr
            + " instead."
        )

    def test_the_dtype_of_a_non_array_is_read_for_the_message_only(self, t):
        class Impostor:
            dtype = GeodeticState_dtype  # equal dtype, but not an ndarray

        with pytest.raises(TypeError, match="got Impostor with dtype dtype\\(\\[\\('lat'"):
            Geo(t, Impostor())

    def test_only_attribute_error_from_dtype_is_absorbed(self, t):
        class Hostile:
            @property
            def dtype(self):
                raise OSError("dtype")

        with pytest.raises(OSError, match="dtype"):
            Geo(t, Hostile())

    @pytest.mark.parametrize("length", [N - 1, N + 1, 0])
    def test_record_count_must_match(self, t, length):
        with pytest.raises(AssertionError) as info:
            Geo(t, np.zeros(length, GeodeticState_dtype))
        assert str(info.value) == ""

    def test_record_count_is_compared_by_python_equality(self, records):
        Time.size_hook = lambda t: float(N)
        assert Geo(Time(range(N)), records).lat.shape == (N,)

    # -O is the interpreter's flag: a fresh one.
    def test_record_count_is_not_checked_under_python_O(self, python):
        result = python(
            support.WITH_DOUBLES
            + """
import numpy as np
from doubles.time_double import Time
from tavrolin.coords.state import Geo
from tavrolin.datamodel import GeodeticState_dtype
g = Geo(Time(range(3)), np.zeros(5, GeodeticState_dtype))
print(g.lat.shape, g.time.size)
""",
            "-O",
        )
        assert result.stdout.split() == ["(5,)", "3"]

    def test_read_only_records(self, t, records):
        with pytest.raises(ValueError):
            Geo(t, _read_only(records))

    def test_zero_dimensional_records(self, t):
        # There is no first extent to compare with the time's size.
        Time.size_hook = lambda t: pytest.fail("size read for a 0-D array")
        with pytest.raises(ValueError, match="dimensions"):
            Geo(Time(0), np.zeros((), GeodeticState_dtype))

    @pytest.mark.parametrize("shape", [(N, 2), (N, 1), (N, 0)])
    def test_two_dimensional_records(self, t, shape):
        with pytest.raises(ValueError, match="dimensions"):
            Geo(t, np.zeros(shape, GeodeticState_dtype))

    def test_a_longer_2d_array_fails_the_count_assertion_first(self, t):
        with pytest.raises(AssertionError):
            Geo(t, np.zeros((N + 1, 2), GeodeticState_dtype))


class TestKeywordPath:
    def test_scalars_fill_every_record_and_missing_fields_are_nan(self, t):
        g = Geo(t, lat=0.1, lon=0.2)
        assert g.time is t and g.frame is frames_double.ITRF
        np.testing.assert_array_equal(g.lat, np.full(N, 0.1))
        np.testing.assert_array_equal(g.lon, np.full(N, 0.2))
        for name in OPTIONAL:
            got = getattr(g, name)
            assert got.shape == (N,) and np.isnan(got).all()

    def test_arrays_fill_element_by_element_and_one_value_broadcasts(self, t):
        values = {name: np.arange(N) + 10.0 * i for i, name in enumerate(FIELDS)}
        values["lat"] = np.array([0.5])
        g = Geo(t, **values)
        np.testing.assert_array_equal(g.lat, np.full(N, 0.5))
        for name in FIELDS[2:] + ("lon",):
            np.testing.assert_array_equal(getattr(g, name), values[name])

    def test_values_are_converted_to_float64(self, t):
        g = Geo(t, lat=[1, 2, 3, 4], lon=np.float32(0.5), alt=True)
        assert g.lat.dtype == np.float64
        np.testing.assert_array_equal(g.lat, [1.0, 2.0, 3.0, 4.0])
        np.testing.assert_array_equal(g.alt, np.ones(N))

    def test_other_keywords_are_ignored(self, t):
        g = Geo(t, lat=1.0, lon=2.0, height=3.0, sv=4)
        assert np.isnan(g.alt).all()

    def test_time_by_keyword(self, t):
        assert Geo(time=t, lat=1.0, lon=2.0).time is t

    @pytest.mark.parametrize(
        "kwargs, key",
        [
            ({"lat": 1.0}, "lon"),
            ({"height": 1.0}, "lon"),
            ({"alt": 1.0, "lat_dot": 2.0}, "lon"),
            ({"lon": 1.0}, "lat"),
            ({"lon": 1.0, "alt": 2.0}, "lat"),
        ],
    )
    def test_lon_then_lat_are_required(self, t, kwargs, key):
        with pytest.raises(KeyError) as info:
            Geo(t, **kwargs)
        assert info.value.args == (key,)

    @pytest.mark.parametrize(
        "kwargs, exception",
        [
            ({"lat": np.zeros(N + 1), "lon": 0.0}, ValueError),
            ({"lat": 0.0, "lon": np.zeros((2, N))}, ValueError),
            ({"lat": 0.0, "lon": 0.0, "alt": np.zeros(N - 1)}, ValueError),
            ({"lat": "north", "lon": 0.0}, ValueError),
            ({"lat": 0.0, "lon": 0.0, "alt_dot": object()}, TypeError),
        ],
    )
    def test_numpy_errors_propagate(self, t, kwargs, exception):
        with pytest.raises(exception):
            Geo(t, **kwargs)

    def test_no_epochs(self):
        g = Geo(Time([]), lat=0.1, lon=0.2, alt=3.0)
        for name in FIELDS:
            got = getattr(g, name)
            assert got.shape == (0,) and got.dtype == np.float64

    def test_goes_through_the_module_level_numpy(self, t, monkeypatch):
        calls = []

        class RecordingNumpy:
            def __getattr__(self, name):
                return getattr(np, name)

            def zeros(self, *args, **kwargs):
                calls.append(("zeros", args, kwargs))
                return np.zeros(*args, **kwargs)

            def full(self, *args, **kwargs):
                calls.append(("full", args, kwargs))
                return np.full(*args, **kwargs)

        monkeypatch.setattr(state, "numpy", RecordingNumpy())
        g = Geo(t, lat=1.0, lon=2.0, alt=3.0, lon_dot=4.0, lat_dot=5.0, alt_dot=6.0)
        assert calls[0] == ("zeros", (), {"shape": N, "dtype": GeodeticState_dtype})
        # The NaN defaults are built whether or not the field is given.
        assert len(calls) == 5
        assert all(c[0] == "full" and c[1][0] == N and np.isnan(c[1][1]) for c in calls[1:])
        np.testing.assert_array_equal(g.alt_dot, np.full(N, 6.0))


class TestChecksAndTheirOrder:
    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((), {}),
            ((), {"lat": 1.0, "lon": 2.0}),
            (("t",), {"time": "t"}),
        ],
        ids=["nothing", "no-time", "time-twice"],
    )
    def test_binding_of_time(self, t, args, kwargs):
        args = tuple(t if a == "t" else a for a in args)
        kwargs = {k: t if v == "t" else v for k, v in kwargs.items()}
        with pytest.raises(TypeError):
            Geo(*args, **kwargs)

    @pytest.mark.parametrize(
        "time, type_name",
        [(None, "NoneType"), (3, "int"), ([0.0, 1.0], "list"), (np.zeros(N), "numpy.ndarray")],
    )
    def test_time_must_be_a_time(self, time, type_name, records):
        with pytest.raises(TypeError) as info:
            Geo(time, lat=0.1, lon=0.2)
        assert str(info.value) == (
            "Argument 'time' has incorrect type (expected doubles.time_double.Time, got "
            + type_name
            + ")"
        )
        with pytest.raises(TypeError, match="Argument 'time'"):
            Geo(time, records, records)  # before the count of positional arguments

    @pytest.mark.parametrize("extra", [2, 3])
    def test_at_most_one_positional_after_time(self, t, records, extra):
        with pytest.raises(ValueError) as info:
            Geo(t, *([records] * extra))
        assert str(info.value) == (
            f"Geo expects at most one positional argument after 'time', but {extra} were given."
        )

    def test_the_message_names_the_subclass(self, t):
        class MyGeo(Geo):
            pass

        with pytest.raises(ValueError, match="^MyGeo expects at most one positional argument"):
            MyGeo(t, [1], [2])  # the count comes before any look at the arguments

    def test_time_alone(self, t):
        for call in (lambda: Geo(t), lambda: Geo(time=t)):
            with pytest.raises(NotImplementedError) as info:
                call()
            assert str(info.value) == ""


class TestFieldViews:
    def test_shape_stride_and_memory(self, t, records):
        g = Geo(t, records)
        for name in FIELDS:
            got = getattr(g, name)
            assert got.dtype == np.float64 and got.shape == (N,) and got.strides == (48,)
            assert got.flags.writeable
            assert np.shares_memory(got, records)

    def test_a_new_array_per_access_over_the_same_memory(self, t):
        g = Geo(t, lat=0.0, lon=0.0)
        first, second = g.lat, g.lat
        assert first is not second and np.shares_memory(first, second)
        first[0] = 7.0
        assert g.lat[0] == 7.0

    @pytest.mark.parametrize("name", FIELDS)
    def test_each_field_reads_and_writes_its_own_column(self, t, records, name):
        g = Geo(t, records)
        getattr(g, name)[1] = -3.0
        assert records[name][1] == -3.0
        others = [n for n in FIELDS if n != name]
        assert all(records[n][1] != -3.0 for n in others)

    def test_stored_values_come_back_unchanged(self, t, records):
        records["lat"] = [np.nan, np.inf, -0.0, 1e308]
        g = Geo(t, records)
        np.testing.assert_array_equal(g.lat, records["lat"])
        assert np.signbit(g.lat[2])

    def test_views_outlive_the_geo(self, t):
        lat = Geo(t, lat=np.arange(N, dtype=float), lon=0.0).lat
        np.testing.assert_array_equal(lat, np.arange(N))

    @pytest.mark.parametrize("name", FIELDS + ("sv",))
    def test_properties_are_read_only(self, t, name):
        g = Geo(t, lat=0.0, lon=0.0)
        with pytest.raises(AttributeError):
            setattr(g, name, np.zeros(N))
        with pytest.raises(AttributeError):
            delattr(g, name)

    def test_sv_is_not_provided(self, t):
        g = Geo(t, lat=0.0, lon=0.0)
        for probe in (lambda: g.sv, lambda: hasattr(g, "sv")):
            with pytest.raises(NotImplementedError) as info:
                probe()
            assert str(info.value) == ""

    def test_docstrings(self):
        for name in FIELDS:
            assert getattr(Geo, name).__doc__ == f"Geo.{name}: ndarray[double]"
        assert Geo.sv.__doc__ == "Geo.sv: StateVector"

    def test_fields_follow_a_rebound_module_numpy(self, t, records, monkeypatch):
        # The fields are numpy.asarray(records)[name] through the module's name `numpy`.
        seen = []

        class RecordingNumpy:
            def __getattr__(self, name):
                return getattr(np, name)

            def asarray(self, obj):
                seen.append(obj)
                return np.asarray(obj)

        g = Geo(t, records)
        monkeypatch.setattr(state, "numpy", RecordingNumpy())
        np.testing.assert_array_equal(g.alt, records["alt"])
        assert len(seen) == 1


def test_subclass_init_gets_the_same_arguments(t, records):
    class MyGeo(Geo):
        def __init__(self, time, *args, **kwargs):
            self.seen = (time, args, kwargs)

    g = MyGeo(t, records, lat=1.0)
    assert g.seen == (t, (records,), {"lat": 1.0})
    assert type(g) is MyGeo and g.time is t
