"""StateVector.geo and coe, against the sibling doubles (tests/integration/test_geodetic_states.py
has them end to end with the real siblings)."""


import numpy as np
import pytest

from doubles import ellipsoid_double, frames_double
from tavrolin.coords.state import Geo, StateVector
from tavrolin.datamodel import GeodeticState_dtype

N = 3
WGS84 = ellipsoid_double.WGS84


@pytest.fixture
def rv():
    r = np.array([[7e6, 0.0, 0.0], [0.0, 7e6, 1e6], [1e6, 2e6, 6e6]])
    return r, np.full((N, 3), 5.0)


@pytest.fixture
def sv(rv):
    return StateVector(list(range(N)), *rv)


class RecordingEllipsoid(ellipsoid_double.Ellipsoid):
    """Keeps what its conversion returned."""

    def geodetic_state_from_state_vector(self, r, v):
        self.returned = super().geodetic_state_from_state_vector(r, v)
        return self.returned


def transform_calls():
    return [c for c in frames_double.calls if c[0] == "transform_to"]


class TestArgument:
    @pytest.mark.parametrize("bad", [None, "WGS84", object()])
    def test_checked_before_anything_else(self, sv, bad):
        with pytest.raises(TypeError) as info:
            sv.geo(bad)
        assert str(info.value) == (
            "Argument 'ellipsoid' has incorrect type (expected doubles.ellipsoid_double.Ellipsoid,"
            " got " + type(bad).__name__ + ")"
        )
        assert frames_double.calls == [] and ellipsoid_double.calls == []

    def test_default_and_explicit_wgs84_agree(self, sv):
        records = [sv.geo(), sv.geo(WGS84), sv.geo(ellipsoid=WGS84)]
        assert [c[0] for c in ellipsoid_double.calls] == [WGS84] * 3
        for g in records[1:]:
            for name in GeodeticState_dtype.names:
                np.testing.assert_array_equal(getattr(g, name), getattr(records[0], name))

    def test_another_ellipsoid_is_used(self, sv):
        g72, g84 = sv.geo(ellipsoid_double.WGS72), sv.geo()
        np.testing.assert_allclose(g84.alt - g72.alt, -2.0)

    @pytest.mark.parametrize(
        "call",
        [
            lambda sv: sv.geo(WGS84, WGS84),
            lambda sv: sv.geo(WGS84, ellipsoid=WGS84),
            lambda sv: sv.geo(shape=WGS84),
            lambda sv: StateVector.geo(WGS84),
        ],
    )
    def test_binding(self, sv, call):
        with pytest.raises(TypeError):
            call(sv)
        assert frames_double.calls == []


class TestConversion:
    def test_goes_through_itrf_and_keeps_the_callers_time(self, sv):
        g = sv.geo()
        [(_, source, target, time, r, v)] = transform_calls()
        assert source is frames_double.GCRF and target is frames_double.ITRF
        assert type(g) is Geo and g.frame is frames_double.ITRF
        assert g.time is sv.time  # not the Time wrapped again for the Earth-fixed state
        [(ellipsoid, er, ev)] = ellipsoid_double.calls
        assert ellipsoid is WGS84
        # The double's transformation adds 1: the ellipsoid got its output, position first.
        np.testing.assert_array_equal(er, sv.r + 1.0)
        np.testing.assert_array_equal(ev, sv.v + 1.0)

    def test_a_state_in_itrf_is_not_transformed(self, rv):
        sv = StateVector(list(range(N)), *rv, frames_double.ITRF)
        frames_double.calls.clear()
        g = sv.geo()
        assert transform_calls() == []
        [(_, er, ev)] = ellipsoid_double.calls
        assert np.shares_memory(er, sv.r) and np.shares_memory(ev, sv.v)
        np.testing.assert_allclose(g.alt, np.linalg.norm(rv[0], axis=1) - WGS84.radius)

    def test_nothing_is_cached(self, sv):
        sv.geo()
        sv.geo()
        assert len(transform_calls()) == 2 and len(ellipsoid_double.calls) == 2

    def test_no_array_data_is_copied_on_the_way_to_lat(self, sv):
        outputs = []

        def transform(source, target, time, r, v):
            outputs.append((np.array(r) * 2.0, np.array(v) * 2.0))
            return outputs[-1]

        frames_double.Frame.transform_hook = transform
        ellipsoid = RecordingEllipsoid("recording", 6378137.0)
        g = sv.geo(ellipsoid)
        [(_, er, ev)] = ellipsoid_double.calls
        # transform_to's arrays reach the ellipsoid, and its records reach the fields, in place.
        assert np.shares_memory(er, outputs[0][0]) and np.shares_memory(ev, outputs[0][1])
        for name in GeodeticState_dtype.names:
            assert np.shares_memory(getattr(g, name), ellipsoid.returned)
        g.lat[0] = 9.0
        assert ellipsoid.returned["lat"][0] == 9.0

    def test_an_overriding_ellipsoid_subclass_is_honoured(self, sv):
        records = np.zeros(N, GeodeticState_dtype)
        records["lon"] = 0.25

        class Flat(ellipsoid_double.Ellipsoid):
            def geodetic_state_from_state_vector(self, r, v):
                return records

        g = sv.geo(Flat("flat", 1.0))
        np.testing.assert_array_equal(g.lon, np.full(N, 0.25))
        assert np.shares_memory(g.lon, records) and ellipsoid_double.calls == []

    def test_the_method_is_looked_up_on_the_object(self, sv):
        ellipsoid = ellipsoid_double.Ellipsoid("patched", 1.0)
        seen = []
        ellipsoid.geodetic_state_from_state_vector = lambda r, v: seen.append(r) or np.zeros(
            N, GeodeticState_dtype
        )
        sv.geo(ellipsoid)
        assert len(seen) == 1 and ellipsoid_double.calls == []

    @pytest.mark.parametrize(
        "result, exception",
        [
            (np.zeros(N), TypeError),
            (np.zeros(N + 1, GeodeticState_dtype), AssertionError),
            (None, TypeError),
        ],
    )
    def test_the_records_go_through_geo_checks(self, sv, result, exception):
        ellipsoid = ellipsoid_double.Ellipsoid("bad", 1.0)
        ellipsoid.geodetic_state_from_state_vector = lambda r, v: result
        with pytest.raises(exception):
            sv.geo(ellipsoid)

    def test_errors_propagate(self, sv):
        ellipsoid = ellipsoid_double.Ellipsoid("failing", 1.0)

        def fail(r, v):
            raise OSError("ellipsoid")

        ellipsoid.geodetic_state_from_state_vector = fail
        with pytest.raises(OSError, match="ellipsoid"):
            sv.geo(ellipsoid)

    def test_no_itrf_registered(self, sv):
        del frames_double.Frame.registry["itrf"]
        with pytest.raises(ValueError) as info:
            sv.geo()
        assert str(info.value) == "No frame registered with name itrf"
        assert ellipsoid_double.calls == []


class TestEarthFixedAttribute:
    """`itrf` is read by ordinary attribute lookup, so a subclass can supply it."""

    def make(self, rv, itrf):
        class Sub(StateVector):
            pass

        Sub.itrf = property(lambda self: itrf(self))
        return Sub(list(range(N)), *rv)

    def test_a_state_vector_subclass_is_accepted(self, rv):
        class Fixed(StateVector):
            pass

        fixed = Fixed(list(range(N)), rv[0] * 2, rv[1], frames_double.ITRF)
        sv = self.make(rv, lambda self: fixed)
        sv.geo()
        [(_, er, _)] = ellipsoid_double.calls
        assert np.shares_memory(er, fixed.r)

    @pytest.mark.parametrize(
        "value, type_name", [(42, "int"), ("itrf", "str"), (np.zeros((N, 3)), "numpy.ndarray")]
    )
    def test_anything_else_is_refused(self, rv, value, type_name):
        sv = self.make(rv, lambda self: value)
        with pytest.raises(TypeError) as info:
            sv.geo()
        assert str(info.value) == (
            "Cannot convert " + type_name + " to tavrolin.coords.state.StateVector"
        )
        assert ellipsoid_double.calls == []

    def test_none_fails_when_its_positions_are_read(self, rv):
        sv = self.make(rv, lambda self: None)
        with pytest.raises(AttributeError):
            sv.geo()
        assert ellipsoid_double.calls == []

    def test_an_overridden_to_frame_is_used(self, rv):
        class Sub(StateVector):
            def to_frame(self, frame):
                return "not converted"

        with pytest.raises(TypeError, match="^Cannot convert str to "):
            Sub(list(range(N)), *rv).geo()


def test_coe_is_not_provided(sv):
    for probe in (lambda: sv.coe, lambda: hasattr(sv, "coe")):
        with pytest.raises(NotImplementedError) as info:
            probe()
        assert str(info.value) == ""
    assert frames_double.calls == []
