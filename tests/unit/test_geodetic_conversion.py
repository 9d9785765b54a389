"""StateVector.geo and coe, against the sibling doubles and end to end with the real siblings."""

import json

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


class TestWithTheRealSiblings:
    """End to end: sv.geo() in a process where the state module binds the real siblings."""

    def test_a_known_earth_fixed_state(self, python):
        # The position and velocity come from geodetic values by the textbook formulas in
        # this test (the velocity as a central difference along a linear geodetic motion),
        # so the ellipsoid module's own inverse is not used.
        result = python(
            """
            import json
            import numpy as np
            from tavrolin.coords.state import StateVector, Geo
            from tavrolin.frames.frames import ITRF
            from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84
            from tavrolin.time.time import Time

            a, f = 6378137.0, 1 / 298.257223563
            e2 = f * (2 - f)
            geodetic = np.array([
                # lat, lon, alt (rad, rad, m), lat_dot, lon_dot, alt_dot (rad/s, rad/s, m/s)
                [0.7, -2.1, 420e3, 1.1e-3, -2.0e-4, 35.0],
                [-1.2, 3.0, 35786e3, -1.0e-6, 7.29e-5, -1.0],
                [0.0, 0.0, 0.0, 0.0, 0.0, 0.0],
            ])

            def cartesian(lat, lon, alt):
                n = a / np.sqrt(1 - e2 * np.sin(lat) ** 2)
                return np.stack([
                    (n + alt) * np.cos(lat) * np.cos(lon),
                    (n + alt) * np.cos(lat) * np.sin(lon),
                    (n * (1 - e2) + alt) * np.sin(lat),
                ], axis=-1)

            h = 0.1  # s: round-off and truncation both near 1e-8 m/s
            at = lambda dt: cartesian(*(geodetic[:, :3] + dt * geodetic[:, 3:]).T)
            r = cartesian(*geodetic[:, :3].T)
            v = (at(h) - at(-h)) / (2 * h)
            t = Time(np.array(["2024-03-20T12:00", "2024-03-20T12:01", "2024-03-20T12:02"],
                              dtype="datetime64[ns]"))
            sv = StateVector(t, r, v, "itrf")
            g = sv.geo()

            class Keeping(type(WGS84)):
                def geodetic_state_from_state_vector(self, r, v):
                    self.given = (r, v)
                    self.returned = super().geodetic_state_from_state_vector(r, v)
                    return self.returned

            keeping = Keeping("WGS84", WGS84.a, WGS84.f)
            lat = sv.geo(keeping).lat
            print(json.dumps({
                "in_place": [
                    bool(np.shares_memory(keeping.given[0], r)),
                    bool(np.shares_memory(keeping.given[1], v)),
                    bool(np.shares_memory(lat, keeping.returned)),
                ],
                "frame_is_itrf": g.frame is ITRF,
                "time_kept": g.time is sv.time,
                "default": StateVector.geo.__defaults__[0] is WGS84,
                "got": [getattr(g, n).tolist() for n in
                        ("lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot")],
                "expected": geodetic.T.tolist(),
            }))
            """
        )
        out = json.loads(result.stdout)
        assert out["frame_is_itrf"] and out["time_kept"] and out["default"]
        assert out["in_place"] == [True, True, True]
        got, expected = np.array(out["got"]), np.array(out["expected"])
        np.testing.assert_allclose(got[:2], expected[:2], rtol=0, atol=1e-12)  # rad
        np.testing.assert_allclose(got[2], expected[2], rtol=0, atol=1e-6)  # m
        np.testing.assert_allclose(got[3:5], expected[3:5], rtol=1e-6, atol=1e-12)  # rad/s
        np.testing.assert_allclose(got[5], expected[5], rtol=1e-6, atol=1e-6)  # m/s

    def test_from_gcrf_against_erfa(self, python):
        # The Earth-fixed position by ERFA directly (IAU 2006/2000A with the celestial pole
        # offsets, UT1 and polar motion of the EOP in use), then ERFA's own geodetic conversion.
        result = python(
            """
            import json
            import erfa
            import numpy as np
            from tavrolin.coords.state import StateVector
            from tavrolin.time import eop
            from tavrolin.time.time import Time

            epochs = np.array(["2024-01-01T00:00", "2024-07-01T06:30"], dtype="datetime64[ns]")
            r = np.array([[6778137.0, 0.0, 0.0], [-3000e3, 4000e3, 4500e3]])
            v = np.array([[0.0, 4785.0, 6036.0], [-5000.0, -3000.0, 2000.0]])
            t = Time(epochs)
            g = StateVector(t, r, v).geo()

            e = eop.values(t)
            expected = []
            for i, (epoch, position) in enumerate(zip(epochs, r)):
                y, mo, d = (int(x) for x in str(epoch)[:10].split("-"))
                hh, mm = int(str(epoch)[11:13]), int(str(epoch)[14:16])
                u1, u2 = erfa.dtf2d("UTC", y, mo, d, hh, mm, 0.0)
                t1, t2 = erfa.taitt(*erfa.utctai(u1, u2))
                b1, b2 = erfa.utcut1(u1, u2, e.ut1_utc[i])
                x, y, s = erfa.xys06a(t1, t2)
                c2t = erfa.c2tcio(erfa.c2ixys(x + e.dx[i], y + e.dy[i], s), erfa.era00(b1, b2),
                                  erfa.pom00(e.xp[i], e.yp[i], erfa.sp00(t1, t2)))
                lon, lat, alt = erfa.gc2gd(1, c2t @ position)
                expected.append([float(lat), float(lon), float(alt)])
            print(json.dumps({"got": [g.lat.tolist(), g.lon.tolist(), g.alt.tolist()],
                              "expected": np.array(expected).T.tolist()}))
            """
        )
        out = json.loads(result.stdout)
        got, expected = np.array(out["got"]), np.array(out["expected"])
        np.testing.assert_allclose(got[:2], expected[:2], rtol=0, atol=1e-9)  # ~6 mm
        np.testing.assert_allclose(got[2], expected[2], rtol=0, atol=0.01)
