"""sv.geo() end to end, with the real sibling modules: a known Earth-fixed state, and a GCRF
state against ERFA's reduction and geodetic conversion."""

import erfa
import numpy as np

from tavrolin.coords.state import StateVector
from tavrolin.frames.frames import ITRF
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84
from tavrolin.time import eop
from tavrolin.time.time import Time


def test_a_known_earth_fixed_state():
    # The position and velocity come from geodetic values by the textbook formulas in this
    # test (the velocity as a central difference along a linear geodetic motion), so the
    # ellipsoid module's own inverse is not used.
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

    def at(dt):
        return cartesian(*(geodetic[:, :3] + dt * geodetic[:, 3:]).T)

    h = 0.1  # s: round-off and truncation both near 1e-8 m/s
    r = cartesian(*geodetic[:, :3].T)
    v = (at(h) - at(-h)) / (2 * h)
    t = Time(np.array(["2024-03-20T12:00", "2024-03-20T12:01", "2024-03-20T12:02"], dtype="datetime64[ns]"))
    sv = StateVector(t, r, v, "itrf")
    g = sv.geo()

    class Keeping(type(WGS84)):
        def geodetic_state_from_state_vector(self, r, v):
            self.given = (r, v)
            self.returned = super().geodetic_state_from_state_vector(r, v)
            return self.returned

    keeping = Keeping("WGS84", WGS84.a, WGS84.f)
    lat = sv.geo(keeping).lat
    assert np.shares_memory(keeping.given[0], r) and np.shares_memory(keeping.given[1], v)
    assert np.shares_memory(lat, keeping.returned)
    assert g.frame is ITRF and g.time is sv.time and StateVector.geo.__defaults__[0] is WGS84
    got = np.array([getattr(g, n) for n in ("lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot")])
    expected = geodetic.T
    np.testing.assert_allclose(got[:2], expected[:2], rtol=0, atol=1e-12)  # rad
    np.testing.assert_allclose(got[2], expected[2], rtol=0, atol=1e-6)  # m
    np.testing.assert_allclose(got[3:5], expected[3:5], rtol=1e-6, atol=1e-12)  # rad/s
    np.testing.assert_allclose(got[5], expected[5], rtol=1e-6, atol=1e-6)  # m/s


def test_from_gcrf_against_erfa():
    # The Earth-fixed position by ERFA directly (IAU 2006/2000A with the celestial pole
    # offsets, UT1 and polar motion of the EOP in use), then ERFA's own geodetic conversion.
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
    expected = np.array(expected).T
    np.testing.assert_allclose([g.lat, g.lon], expected[:2], rtol=0, atol=1e-9)  # ~6 mm
    np.testing.assert_allclose(g.alt, expected[2], rtol=0, atol=0.01)
