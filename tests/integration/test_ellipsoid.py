import math

import mpmath
import numpy as np
import pytest

from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.mathtools.ellipsoid.ellipsoid import GRS80, WGS72, WGS84, Ellipsoid

from reference.geodetic_numpy import geodetic_from_cartesian

B_WGS84 = 6356752.314245179
ZERO_V = np.zeros((1, 3))


def _geodetic(ell, r, v=None):
    r = np.asarray(r, dtype=float)
    v = np.zeros_like(r) if v is None else v
    with np.errstate(all="raise"):
        return ell.geodetic_state_from_state_vector(r, v)


def _reference(a, f, rho, z, digits=50):
    """Geodetic latitude and height of the nearest point of the meridian
    ellipse, to ``digits`` digits.

    The nearest point (a^2 rho / (t + a^2), b^2 z / (t + b^2)) has the root
    t > -b^2 of F(t) = (a rho / (t + a^2))^2 + (b z / (t + b^2))^2 - 1, which
    decreases monotonically there (z != 0), so bisection cannot go astray.
    """
    with mpmath.workdps(digits + 10):
        a, f = mpmath.mpf(a), mpmath.mpf(f)
        b = a * (1 - f)
        rho, z = mpmath.mpf(rho), mpmath.mpf(z)
        sign = 1 if z >= 0 else -1
        z = abs(z)
        if rho == 0:
            return sign * mpmath.pi / 2, z - b

        def excess(t):
            return (a * rho / (t + a * a)) ** 2 + (b * z / (t + b * b)) ** 2 - 1

        lo, hi = -b * b + b * z, max(a * rho, b * z)
        while excess(hi) > 0:
            hi *= 2
        while hi - lo > mpmath.mpf(10) ** (-digits) * (abs(lo) + 1):
            mid = (lo + hi) / 2
            lo, hi = (mid, hi) if excess(mid) > 0 else (lo, mid)
        t = (lo + hi) / 2
        x0, z0 = a * a * rho / (t + a * a), b * b * z / (t + b * b)
        dist = mpmath.sqrt((rho - x0) ** 2 + (z - z0) ** 2)
        return sign * mpmath.atan2(a * a * z0, b * b * x0), (dist if t > 0 else -dist)


# ------------------------------------------------------------------ constants


@pytest.mark.parametrize(
    "ell, a, inv_f, b, e2",
    [
        # Semi-minor axes and e^2 as published with the datums (WGS84: NIMA
        # TR8350.2, 3rd ed., table 3.3; GRS80: Moritz, Geodetic Reference
        # System 1980, Bull. Geod. 54).
        (WGS84, 6378137.0, 298.257223563, 6356752.3142, 0.00669437999014),
        (GRS80, 6378137.0, 298.257222101, 6356752.3141, 0.00669438002290),
        (WGS72, 6378135.0, 298.26, None, None),
    ],
    ids=lambda x: getattr(x, "name", None),
)
def test_defining_and_derived_constants(ell, a, inv_f, b, e2):
    assert ell.a == a
    assert ell.f == pytest.approx(1.0 / inv_f, rel=1e-15)
    assert ell.b == pytest.approx(a * (1.0 - 1.0 / inv_f), rel=1e-15)
    if b is not None:
        assert ell.b == pytest.approx(b, abs=1e-4)
        assert ell.e2 == pytest.approx(e2, abs=1e-14)


@pytest.mark.parametrize(
    "args, message",
    [((0.0, 0.003), "semi-major"), ((-1.0, 0.003), "semi-major"), ((math.inf, 0.0), "semi-major"),
     ((6.4e6, 1.0), "flattening"), ((6.4e6, -0.1), "flattening"), ((6.4e6, math.nan), "flattening")],
)
def test_constructor_refuses_bad_constants(args, message):
    with pytest.raises(ValueError, match=message):
        Ellipsoid("bad", *args)


def test_inverse_flattening_must_exceed_one():
    with pytest.raises(ValueError, match="inverse flattening"):
        Ellipsoid.from_inverse_flattening("bad", 6.4e6, 0.5)


# ------------------------------------------------------------------ positions


def test_output_records():
    r = np.array([[7.0e6, 0.0, 0.0], [0.0, 7.0e6, 1.0e5]])
    v = np.ones((2, 3))
    out = WGS84.geodetic_state_from_state_vector(r, v)
    assert out.dtype == GeodeticState_dtype and out.dtype.itemsize == 48
    assert out.shape == (2,) and out.flags.writeable
    assert out.dtype.names == ("lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot")
    np.testing.assert_array_equal(r, [[7.0e6, 0.0, 0.0], [0.0, 7.0e6, 1.0e5]])  # untouched
    assert WGS84.geodetic_state_from_state_vector(np.empty((0, 3)), np.empty((0, 3))).shape == (0,)


@pytest.mark.parametrize("ell", [WGS84, WGS72, GRS80, Ellipsoid("sphere", 6371e3, 0.0)], ids=lambda e: e.name)
def test_round_trip_over_a_grid(ell):
    lat = np.radians([-90.0, -89.999999, -60.0, -1e-9, 0.0, 1e-9, 30.0, 45.0, 89.9, 90.0])
    lon = np.radians([-180.0, -90.0, 0.0, 1e-7, 45.0, 179.999, 180.0])
    alt = np.array([-1.0e5, -1.0e3, -1.0, 0.0, 1e-3, 400e3, 35786e3, 1e9])
    grid = np.meshgrid(lat, lon, alt, indexing="ij")
    lat, lon, alt = (g.ravel() for g in grid)
    r = ell.cartesian_from_geodetic(lat, lon, alt)
    out = _geodetic(ell, r)
    np.testing.assert_allclose(out["lat"], lat, rtol=0, atol=1e-12)
    np.testing.assert_allclose(out["alt"], alt, rtol=1e-15, atol=1e-6)
    # Longitude only off the poles, and modulo the 2 pi of the antimeridian.
    off_pole = np.cos(lat) > 1e-9
    dlon = np.angle(np.exp(1j * (out["lon"] - lon)))
    assert np.abs(dlon[off_pole]).max() < 1e-12


def test_matches_a_high_precision_reference_everywhere():
    # Shells from deep inside the evolute (~43 km) to far beyond GEO, plus
    # points near its cusps, where closed forms tend to lose digits.
    a, f = WGS84.a, WGS84.f
    rng = np.random.default_rng(11)
    dirs = rng.normal(size=(60, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    radii = np.repeat([2e3, 3e4, 4.4e4, 1e6, 6.3e6, 6.37e6, 6.4e6, 7e6, 4.2e7, 1e9], 6)
    pts = dirs * radii[:, None]
    cusp_eq = a * WGS84.e2  # equatorial cusp of the evolute
    cusp_pole = WGS84.b * WGS84.e2 / (1 - WGS84.e2)  # polar cusp
    special = [
        [cusp_eq * (1 - 1e-7), 0.0, 1e-3], [cusp_eq * (1 + 1e-7), 0.0, 1e-3], [cusp_eq, 0.0, 1.0],
        [1e-3, 0.0, cusp_pole * (1 - 1e-7)], [1e-3, 0.0, cusp_pole * (1 + 1e-7)],
        [1e-9, 0.0, B_WGS84], [a, 0.0, 1e-9], [3e4, 0.0, -1e-6], [1e4, 2e4, 3e4],
    ]
    pts = np.vstack([pts, special])
    out = _geodetic(WGS84, pts)
    for (x, y, z), got in zip(pts, out):
        lat, h = _reference(a, f, math.hypot(x, y), z)
        assert abs(got["lat"] - float(lat)) < 1e-12, (x, y, z)
        assert abs(got["alt"] - float(h)) < max(1e-6, 1e-15 * abs(float(h))), (x, y, z)


@pytest.mark.parametrize(
    "r, lat, lon, alt",
    [
        ([0.0, 0.0, 0.0], math.pi / 2, 0.0, -B_WGS84),  # the centre: nearest point is the north pole
        ([0.0, 0.0, 7e6], math.pi / 2, 0.0, 7e6 - B_WGS84),
        ([-0.0, -0.0, -7e6], -math.pi / 2, 0.0, 7e6 - B_WGS84),
        ([0.0, 0.0, 1e3], math.pi / 2, 0.0, 1e3 - B_WGS84),  # inside the evolute, on the axis
        ([6378137.0, 0.0, 0.0], 0.0, 0.0, 0.0),
        ([-6378137.0, 0.0, 0.0], 0.0, math.pi, 0.0),
        ([0.0, -7e6, 0.0], 0.0, -math.pi / 2, 7e6 - 6378137.0),
    ],
)
def test_degenerate_points(r, lat, lon, alt):
    out = _geodetic(WGS84, [r])[0]
    assert out["lat"] == pytest.approx(lat, abs=1e-15)
    assert out["lon"] == pytest.approx(lon, abs=1e-15)
    assert out["alt"] == pytest.approx(alt, abs=1e-8)
    assert np.all(np.isfinite(out.tolist()))


def test_equatorial_disc_inside_the_evolute_is_continuous():
    # In z = 0 within a e^2 of the axis two surface points are nearest; the
    # northern one is taken, the limit of z -> 0+.
    rho = np.array([0.0, 1e3, 2e4, 4e4, 42e3])
    on = _geodetic(WGS84, np.stack([rho, 0 * rho, 0 * rho], axis=1))
    above = _geodetic(WGS84, np.stack([rho, 0 * rho, 0 * rho + 1e-9], axis=1))
    assert np.all(on["lat"] > 0)
    np.testing.assert_allclose(on["lat"], above["lat"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(on["alt"], above["alt"], rtol=0, atol=1e-6)


def test_nan_propagates_without_warnings():
    # Including NaNs that some outputs would not see: z for lon, vz for
    # lon_dot, vy for lat_dot on the polar axis.
    r = np.array(
        [[np.nan, 1e6, 1e6], [7e6, np.nan, 0.0], [7e6, 0.0, np.nan], [7e6, 1.0, 2.0], [7e6, 1.0, 2.0], [0.0, 0.0, 7e6]]
    )
    v = np.array([[1.0, 1.0, 1.0]] * 3 + [[np.nan, 1.0, 1.0], [1.0, 1.0, np.nan], [1.0, np.nan, 1.0]])
    out = _geodetic(WGS84, r, v)
    for row in out[:3]:
        assert np.all(np.isnan(row.tolist()))
    for row in out[3:]:  # NaN velocity: position fine, rates NaN
        assert np.all(np.isfinite([row["lat"], row["lon"], row["alt"]]))
        assert np.all(np.isnan([row["lat_dot"], row["lon_dot"], row["alt_dot"]]))


def test_large_arrays_match_small_ones():
    # The conversion works in blocks; block edges must not show.
    rng = np.random.default_rng(3)
    r = rng.normal(size=(40_000, 3)) * 7e6
    v = rng.normal(size=(40_000, 3)) * 7e3
    big = _geodetic(WGS84, r, v)
    for lo in (0, 16_383, 16_384, 39_999):
        small = _geodetic(WGS84, r[lo : lo + 1], v[lo : lo + 1])
        assert big[lo].tolist() == small[0].tolist()


def test_plain_array_kernel_agrees_with_the_method():
    r = np.array([[4e6, 3e6, 4.5e6], [1.0, 0.0, -6.4e6], [0.0, 0.0, 0.0]])
    lat, lon, alt = geodetic_from_cartesian(WGS84.a, WGS84.e2, r[:, 0], r[:, 1], r[:, 2])
    out = _geodetic(WGS84, r)
    # The method runs the native kernel; NumPy's elementary functions may round differently
    # from the kernel's by an ulp or two, depending on the NumPy build.
    np.testing.assert_array_max_ulp(lat, out["lat"], maxulp=4)
    np.testing.assert_array_max_ulp(lon, out["lon"], maxulp=4)
    np.testing.assert_allclose(alt, out["alt"], rtol=0, atol=1e-8)


def test_published_example():
    # Vallado, "Fundamentals of Astrodynamics and Applications", 4th ed.,
    # Example 3-3: r = (6524.834, 6862.875, 6448.296) km gives geodetic
    # latitude 34.352496 deg, longitude 46.4464 deg, height 5085.22 km on the
    # ellipsoid a = 6378.1363 km, e = 0.081819221456.  The book iterates to a
    # tolerance near its last printed digit, hence 2e-6 deg; heights to 10 m.
    ell = Ellipsoid("example 3-3", 6378136.3, 1.0 - math.sqrt(1.0 - 0.081819221456**2))
    out = _geodetic(ell, [[6524.834e3, 6862.875e3, 6448.296e3]])[0]
    assert math.degrees(out["lat"]) == pytest.approx(34.352496, abs=2e-6)
    assert math.degrees(out["lon"]) == pytest.approx(46.4464, abs=1e-4)
    assert out["alt"] == pytest.approx(5085.22e3, abs=10.0)


# ------------------------------------------------------------------ rates

TRAJECTORIES = [
    ([4.0e6, 3.0e6, 4.5e6], [1.0e3, -2.0e3, 5.0e2]),  # LEO-ish, north
    ([-2.0e6, 5.5e6, -3.0e6], [-6.0e3, -1.0e3, 3.0e3]),  # south, west
    ([4.2e7, 1.0e6, 1.0e5], [-70.0, 3.07e3, 10.0]),  # GEO
    ([6378137.0, 0.0, 0.0], [0.0, 0.0, 7.9e3]),  # over the equator
    ([1.0e3, 2.0e3, 6.5e6], [3.0, -4.0, 1.0]),  # 2 km from the axis, slow
    ([3.0e6, 2.0e6, 1.0e6], [1.0e3, 2.0e3, -3.0e3]),  # below the surface
    ([2.0e4, 1.0e4, 5.0e3], [1.0, 2.0, -1.0]),  # inside the evolute
]


@pytest.mark.parametrize("r0, v0", TRAJECTORIES)
def test_rates_are_derivatives_along_a_straight_line(r0, v0):
    r0, v0 = np.array([r0]), np.array([v0])
    state = _geodetic(WGS84, r0, v0)[0]
    # Steps of 1e-4 of the distance to the axis (or the centre) keep the
    # truncation error of the central difference near 1e-8.
    step = 1e-4 * min(np.linalg.norm(r0), np.hypot(r0[0, 0], r0[0, 1]))
    dt = step / np.linalg.norm(v0)
    plus = _geodetic(WGS84, r0 + v0 * dt)[0]
    minus = _geodetic(WGS84, r0 - v0 * dt)[0]
    for name in ("lat", "lon", "alt"):
        fd = (plus[name] - minus[name]) / (2 * dt)
        assert state[name + "_dot"] == pytest.approx(fd, rel=1e-6, abs=1e-13), name


def test_rates_on_the_polar_axis():
    # Longitude is 0 there, so its east/north/up basis is used and lon_dot is 0.
    out = _geodetic(WGS84, [[0.0, 0.0, 7e6], [0.0, 0.0, -7e6]], np.array([[10.0, 20.0, 30.0]] * 2))
    m_plus_h = WGS84.a**2 / WGS84.b + (7e6 - B_WGS84)  # meridian radius at the pole is a^2/b
    np.testing.assert_allclose(out["lon_dot"], 0.0)
    np.testing.assert_allclose(out["lat_dot"], [-10.0 / m_plus_h, 10.0 / m_plus_h], rtol=1e-12)
    np.testing.assert_allclose(out["alt_dot"], [30.0, -30.0], rtol=1e-12)


def test_state_vector_round_trip():
    rng = np.random.default_rng(5)
    r = rng.normal(size=(500, 3)) * 7e6
    v = rng.normal(size=(500, 3)) * 7e3
    r2, v2 = WGS84.state_vector_from_geodetic_state(_geodetic(WGS84, r, v))
    np.testing.assert_allclose(r2, r, rtol=0, atol=1e-7)
    np.testing.assert_allclose(v2, v, rtol=1e-10, atol=1e-9)


@pytest.mark.parametrize("shape_r, shape_v", [((4, 2), (4, 2)), ((3,), (3,)), ((4, 3), (5, 3))])
def test_shape_errors(shape_r, shape_v):
    with pytest.raises(ValueError, match="shape"):
        WGS84.geodetic_state_from_state_vector(np.ones(shape_r), np.ones(shape_v))
