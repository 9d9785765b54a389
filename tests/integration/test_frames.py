import warnings

import erfa
import numpy as np
import pytest

import eop_tables
from tavrolin.frames import frames as fr
from tavrolin.frames.frames import ENU, GCRF, ITRF, TEME, Frame, _GCRF, _ITRF, _TEME
from tavrolin.time import eop
from tavrolin.time.time import Time

ARCSEC = np.pi / 180.0 / 3600.0
FRAMES = [GCRF, ITRF, TEME]


def _states(n, seed=0, radius=7.0e6, speed=7.5e3):
    rng = np.random.default_rng(seed)
    r = rng.normal(size=(n, 3))
    r *= radius / np.linalg.norm(r, axis=1)[:, None]
    v = rng.normal(size=(n, 3))
    v *= speed / np.linalg.norm(v, axis=1)[:, None]
    return r, v


def _epochs(n, days, start="2024-03-01T00:00:00", seed=0, shuffle=False):
    offsets = np.linspace(0.0, days * 86400e9, n).astype(np.int64)
    if shuffle:
        offsets = np.random.default_rng(seed).permutation(offsets)
    return Time(np.datetime64(start, "ns") + offsets.astype("timedelta64[ns]"))


@pytest.fixture
def registry(monkeypatch):
    """A private copy of the frame registry for tests that add to it."""
    monkeypatch.setattr(Frame, "_registry", dict(Frame._registry))


# ------------------------------------------------------------------ registry


def test_standard_frames_are_registered_instances():
    assert Frame["gcrf"] is GCRF and Frame["ITRF"] is ITRF and Frame["Teme"] is TEME
    assert isinstance(GCRF, _GCRF) and isinstance(ITRF, _ITRF) and isinstance(TEME, _TEME)
    assert all(issubclass(c, Frame) for c in (_GCRF, _ITRF, _TEME, ENU))
    assert Frame.registered() == ("gcrf", "itrf", "teme")


@pytest.mark.parametrize("name, expected", [("gcrf", True), ("TEME", True), ("enu", False), ("", False), (3, False)])
def test_is_frame(name, expected):
    assert Frame.is_frame(name) is expected


def test_unknown_frame_names_itself_and_the_known_ones():
    with pytest.raises(KeyError) as info:
        Frame["j2000"]
    message = str(info.value)
    assert "'j2000'" in message
    for name in ("gcrf", "itrf", "teme"):
        assert repr(name) in message


def test_register_makes_a_frame_addressable(registry):
    site = ENU(0.3, -1.2, 100.0)
    Frame.register("Site", site)
    assert Frame["site"] is site and Frame.is_frame("SITE")
    Frame.register("site", site)  # the same frame again is harmless
    r, v = _states(4)
    t = Time("2024-01-01")
    by_name = ITRF.transform_to("site", t, r, v)
    by_object = ITRF.transform_to(site, t, r, v)
    np.testing.assert_array_equal(by_name[0], by_object[0])


@pytest.mark.parametrize(
    "name, frame, error",
    [("gcrf", ENU(0.0, 0.0), ValueError), ("x", "itrf", TypeError), ("", ENU(0.0, 0.0), TypeError)],
)
def test_register_refuses_clashes_and_non_frames(registry, name, frame, error):
    with pytest.raises(error):
        Frame.register(name, frame)
    assert Frame["gcrf"] is GCRF


# ------------------------------------------------------------------ array contract


@pytest.mark.parametrize("source", FRAMES, ids=lambda f: f.name)
@pytest.mark.parametrize("target", FRAMES, ids=lambda f: f.name)
def test_outputs_are_new_arrays_and_inputs_untouched(source, target):
    r, v = _states(50)
    # Non-contiguous inputs: every other column of wider arrays.
    wide_r = np.repeat(r, 2, axis=1)
    wide_v = np.repeat(v, 2, axis=1)
    r_in, v_in = wide_r[:, ::2], wide_v[:, ::2]
    keep_r, keep_v = wide_r.copy(), wide_v.copy()
    r_out, v_out = source.transform_to(target, _epochs(50, 2.0), r_in, v_in)
    np.testing.assert_array_equal(wide_r, keep_r)
    np.testing.assert_array_equal(wide_v, keep_v)
    for out in (r_out, v_out):
        assert out.shape == (50, 3) and out.dtype == np.float64
        assert out.flags.c_contiguous and out.flags.writeable
        assert not np.shares_memory(out, wide_r) and not np.shares_memory(out, wide_v)
    assert not np.shares_memory(r_out, v_out)
    if source is target:
        np.testing.assert_array_equal(r_out, r)
        np.testing.assert_array_equal(v_out, v)


@pytest.mark.parametrize(
    "shape_r, shape_v, n_time, message",
    [
        ((5, 2), (5, 2), 5, r"shape \(N, 3\)"),
        ((3,), (3,), 1, r"shape \(N, 3\)"),
        ((5, 3), (4, 3), 5, "shape of the positions"),
        ((5, 3), (5, 3), 3, "1 epoch or one per state"),
    ],
)
def test_shape_errors(shape_r, shape_v, n_time, message):
    t = _epochs(n_time, 1.0)
    with pytest.raises(ValueError, match=message):
        GCRF.transform_to(ITRF, t, np.ones(shape_r), np.ones(shape_v))


def test_target_must_be_a_frame():
    with pytest.raises(TypeError, match="Frame or a frame name"):
        GCRF.transform_to(42, Time("2024-01-01"), np.ones((1, 3)), np.ones((1, 3)))
    with pytest.raises(KeyError, match="nowhere"):
        GCRF.transform_to("nowhere", Time("2024-01-01"), np.ones((1, 3)), np.ones((1, 3)))


@pytest.mark.parametrize("target", [ITRF, TEME], ids=lambda f: f.name)
def test_one_epoch_applies_to_every_state(target):
    r, v = _states(20)
    one = GCRF.transform_to(target, Time("2024-05-05T05:05:05"), r, v)
    each = GCRF.transform_to(target, Time(["2024-05-05T05:05:05"] * 20), r, v)
    # One epoch gets the exact series, twenty go through the interpolation
    # grid: they agree to its error (< 1e-11 rad, i.e. < 0.1 mm at 7000 km).
    np.testing.assert_allclose(one[0], each[0], rtol=0, atol=1e-4)
    np.testing.assert_allclose(one[1], each[1], rtol=0, atol=1e-7)


def test_accepts_datetime_like_time_and_empty_arrays():
    r, v = _states(2)
    a = GCRF.transform_to(ITRF, ["2024-01-01", "2024-01-02"], r, v)
    b = GCRF.transform_to(ITRF, Time(["2024-01-01", "2024-01-02"]), r, v)
    np.testing.assert_array_equal(a[0], b[0])
    r0, v0 = GCRF.transform_to(TEME, Time([]), np.empty((0, 3)), np.empty((0, 3)))
    assert r0.shape == (0, 3) and v0.shape == (0, 3)


# ------------------------------------------------------------------ round trips


@pytest.mark.parametrize(
    "source, target", [(GCRF, ITRF), (TEME, ITRF), (GCRF, TEME), (ITRF, ENU(0.7, 2.0, 300.0))],
    ids=["gcrf-itrf", "teme-itrf", "gcrf-teme", "itrf-enu"],
)
@pytest.mark.parametrize("n, days", [(3, 1000.0), (4000, 20.0)], ids=["exact", "interpolated"])
def test_round_trip(source, target, n, days):
    r, v = _states(n, seed=n)
    t = _epochs(n, days, start="1995-07-01", shuffle=True)
    r1, v1 = source.transform_to(target, t, r, v)
    r2, v2 = target.transform_to(source, t, r1, v1)
    np.testing.assert_allclose(r2, r, rtol=0, atol=1e-9 * 7.0e6)
    np.testing.assert_allclose(v2, v, rtol=0, atol=1e-9 * 7.5e3)
    # Rotations keep lengths.
    if not isinstance(target, ENU):
        np.testing.assert_allclose(np.linalg.norm(r1, axis=1), 7.0e6, rtol=1e-14)


# ------------------------------------------------------------------ models against ERFA


@pytest.fixture
def eop_off():
    eop.disable()
    yield
    eop.enable()


def _full_reduction(t, r, v):
    """GCRS -> ITRS by ERFA at every epoch with the interpolated EOP: c2ixys with X + dX,
    Y + dY and s of xys06a, era00 of UT1, pom00 with sp00.  Returns r, v and W."""
    e = eop.values(t)
    tt1, tt2 = t.jd_tt
    x, y, s = erfa.xys06a(tt1, tt2)
    ut2 = tt2 + (e.ut1_utc - t.tai_minus_utc - 32.184) / 86400.0
    c2t = erfa.c2tcio(erfa.c2ixys(x + e.dx, y + e.dy, s), erfa.era00(tt1, ut2), np.eye(3))
    w = erfa.pom00(e.xp, e.yp, erfa.sp00(tt1, tt2))
    r_tirs = np.einsum("nij,nj->ni", c2t, r)
    v_tirs = np.einsum("nij,nj->ni", c2t, v) - np.cross([0.0, 0.0, fr.OMEGA_ERA], r_tirs)
    return np.einsum("nij,nj->ni", w, r_tirs), np.einsum("nij,nj->ni", w, v_tirs), w


@pytest.mark.parametrize(
    "n, days, start, shuffle",
    [
        (5, 70 * 365.25, "1980-01-01", True),
        (3000, 70 * 365.25, "1980-01-01", True),
        (3000, 40.0, "2016-12-20", True),
        (9000, 0.4, "2023-11-20T03:00:00", False),
    ],
    ids=["exact-1980-2050", "interpolated-1980-2050", "interpolated-leap-second", "interpolated-dense-sorted"],
)
def test_gcrf_to_itrf_matches_erfa_full_reduction(n, days, start, shuffle):
    # Under 1 mm at 7000 km and 1e-6 m/s, both ways, through 1980-2050 (past the table's
    # end the nearest row is held, here and in the reference alike).
    t = _epochs(n, days, start=start, shuffle=shuffle)
    r, v = _states(n, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", eop.EopRangeWarning)
        expected_r, expected_v, w = _full_reduction(t, r, v)
        r_out, v_out = GCRF.transform_to(ITRF, t, r, v)
        r_back, v_back = ITRF.transform_to(GCRF, t, expected_r, expected_v)
    assert np.abs(r_out - expected_r).max() < 1e-3
    assert np.abs(v_out - expected_v).max() < 1e-6
    assert np.abs(r_back - r).max() < 1e-3
    assert np.abs(v_back - v).max() < 1e-6
    # The pole really moved the result: by more than a metre at 7000 km.
    assert np.abs(np.einsum("nij,nj->ni", w, r_out) - r_out).max() > 1.0


@pytest.mark.parametrize("n, days", [(5, 3000.0), (3000, 40.0)], ids=["exact", "interpolated"])
def test_gcrf_to_itrf_disabled_is_the_model_without_eop(eop_off, n, days):
    # Reference: full IAU 2006/2000A series at every epoch, ERA with UT1 = UTC, no polar
    # motion, no pole offsets.
    t = _epochs(n, days, start="2023-11-20T03:00:00", shuffle=True)
    r, v = _states(n, seed=1)
    tt1, tt2 = t.jd_tt
    ut1, ut2 = t.jd_utc
    c2t = erfa.c2tcio(erfa.c2ixys(*erfa.xys06a(tt1, tt2)), erfa.era00(ut1, ut2), np.eye(3))
    expected = np.einsum("nij,nj->ni", c2t, r)
    r_out, v_out = GCRF.transform_to(ITRF, t, r, v)
    assert np.abs(r_out - expected).max() < 1e-3
    omega_cross_r = np.cross([0.0, 0.0, fr.OMEGA_ERA], expected)
    expected_v = np.einsum("nij,nj->ni", c2t, v) - omega_cross_r
    assert np.abs(v_out - expected_v).max() < 1e-6


@pytest.mark.parametrize("enabled", [True, False], ids=["eop", "disabled"])
def test_teme_to_itrf_is_gmst82_of_ut1_then_polar_motion(enabled):
    t = _epochs(500, 3650.0, start="2010-01-01", shuffle=True)
    r, v = _states(500, seed=2)
    if not enabled:
        eop.disable()
    try:
        e = eop.values(t)
        tt1, tt2 = t.jd_tt
        ut2 = t.jd_utc[1] + e.ut1_utc / 86400.0
        r_out, v_out = TEME.transform_to(ITRF, t, r, v)
    finally:
        eop.enable()
    gmst = erfa.gmst82(t.jd_utc[0], ut2)
    c, s = np.cos(gmst), np.sin(gmst)
    pef = np.stack([c * r[:, 0] + s * r[:, 1], c * r[:, 1] - s * r[:, 0], r[:, 2]], axis=1)
    v_pef = np.stack([c * v[:, 0] + s * v[:, 1], c * v[:, 1] - s * v[:, 0], v[:, 2]], axis=1)
    v_pef -= np.cross([0.0, 0.0, fr.OMEGA_GMST82], pef)
    w = erfa.pom00(e.xp, e.yp, 0.0)
    assert np.abs(r_out - np.einsum("nij,nj->ni", w, pef)).max() < 1e-6
    assert np.abs(v_out - np.einsum("nij,nj->ni", w, v_pef)).max() < 1e-9


@pytest.mark.parametrize("inertial, omega", [(GCRF, fr.OMEGA_ERA), (TEME, fr.OMEGA_GMST82)], ids=["gcrf", "teme"])
def test_point_at_rest_on_earth_moves_with_earth_rotation(inertial, omega):
    r_fixed = np.array([[4.0e6, 3.0e6, 3.6e6], [6378137.0, 0.0, 0.0], [0.0, 0.0, 6.4e6]])
    at_rest = np.zeros_like(r_fixed)
    t0 = np.datetime64("2024-06-01T12:00:00", "ns")
    r, v = ITRF.transform_to(inertial, Time(t0), r_fixed, at_rest)
    # Its inertial velocity is w x r, with r's distance from the rotation axis, the
    # celestial pole: the terrestrial axis is off it by the polar motion.
    e = eop.values(t0)
    axis = erfa.pom00(e.xp[0], e.yp[0], 0.0)[:, 2]
    rho = np.linalg.norm(np.cross(axis, r_fixed), axis=1)
    speed = np.linalg.norm(v, axis=1)
    np.testing.assert_allclose(speed, omega * rho, rtol=1e-9, atol=1e-12)
    # ... and the time derivative of its inertial position (central difference
    # over +-1 s; precession-nutation drift adds < 1e-4 m/s).
    dt = np.timedelta64(1, "s")
    r_plus, _ = ITRF.transform_to(inertial, Time(t0 + dt), r_fixed, at_rest)
    r_minus, _ = ITRF.transform_to(inertial, Time(t0 - dt), r_fixed, at_rest)
    np.testing.assert_allclose(v, (r_plus - r_minus) / 2.0, rtol=0, atol=1e-4)
    # And the inverse removes w x r again.
    back_r, back_v = inertial.transform_to(ITRF, Time(t0), r, v)
    np.testing.assert_allclose(back_v, 0.0, atol=1e-9)


@pytest.mark.parametrize("target", [ITRF, TEME], ids=lambda f: f.name)
def test_epochs_past_the_table_warn_once_and_convert(target):
    t = Time(["2024-01-01", "2150-01-01", "2150-06-01"])
    r, v = _states(3)
    with pytest.warns(eop.EopRangeWarning, match="2 of 3 epochs") as caught:
        r_out, v_out = GCRF.transform_to(target, t, r, v)
    assert np.isfinite(r_out).all() and np.isfinite(v_out).all()
    assert all(w.filename == __file__ for w in caught)


# ------------------------------------------------------------------ published example

# Vallado, "Fundamentals of Astrodynamics and Applications", 4th ed. (2013),
# Example 3-15: one state at 2004-04-06 07:51:28.386009 UTC in ITRF, GCRF and
# TEME (the TEME/ITRF pair is also the worked example of Vallado, Crawford,
# Hujsak and Kelso, "Revisiting Spacetrack Report #3", AIAA 2006-6753).
# Earth orientation used there: UT1 - UTC = -0.4399619 s, xp = -0.140682",
# yp = 0.333309" (TAI - UTC = 32 s, which the leap-second table also gives).
VALLADO_T = "2004-04-06T07:51:28.386009"
VALLADO_DUT1 = -0.4399619
VALLADO_XP, VALLADO_YP = -0.140682 * ARCSEC, 0.333309 * ARCSEC
VALLADO_R_ITRF = np.array([[-1033.4793830, 7901.2952754, 6380.3565958]]) * 1e3
VALLADO_V_ITRF = np.array([[-3.225636520, -2.872451450, 5.531924446]]) * 1e3
VALLADO_R_GCRF = np.array([[5102.508959, 6123.011403, 6378.136925]]) * 1e3
VALLADO_V_GCRF = np.array([[-4.743220157, 0.790536497, 5.533755727]]) * 1e3
VALLADO_R_TEME = np.array([[5094.18016210, 6127.64465950, 6380.34453270]]) * 1e3
VALLADO_V_TEME = np.array([[-4.746131487, 0.785818041, 5.531931288]]) * 1e3


@pytest.fixture
def vallado_eop(tmp_path):
    """Load a table holding the example's Earth orientation on the days around it."""

    def use(ut1_utc=VALLADO_DUT1, xp=VALLADO_XP, yp=VALLADO_YP):
        path = tmp_path / f"vallado-{ut1_utc}-{xp}-{yp}.all"
        eop.load(eop_tables.constant(path, 53100, ut1_utc=ut1_utc, xp=xp / ARCSEC, yp=yp / ARCSEC, dx=0.0, dy=0.0))

    yield use
    eop.load()


@pytest.mark.parametrize(
    "inertial, r_ref, v_ref, v_tol",
    [
        # GCRF: the example's celestial pole offsets dX, dY (~0.2 mas) are left out of
        # the table here: ~1 cm.
        (GCRF, VALLADO_R_GCRF, VALLADO_V_GCRF, 1e-4),
        # TEME: the example rotates velocities with 7.292115146706979e-5 rad/s
        # (1 - LOD/86400); the GMST 1982 rate used here is larger by 7e-12 rad/s,
        # i.e. ~6e-5 m/s at this radius.
        (TEME, VALLADO_R_TEME, VALLADO_V_TEME, 2e-4),
    ],
    ids=["gcrf", "teme"],
)
def test_vallado_example_with_its_earth_orientation(vallado_eop, inertial, r_ref, v_ref, v_tol):
    vallado_eop()
    t = Time(VALLADO_T)
    r, v = ITRF.transform_to(inertial, t, VALLADO_R_ITRF, VALLADO_V_ITRF)
    np.testing.assert_allclose(r, r_ref, rtol=0, atol=0.03)
    np.testing.assert_allclose(v, v_ref, rtol=0, atol=v_tol)
    r, v = inertial.transform_to(ITRF, t, r_ref, v_ref)
    np.testing.assert_allclose(r, VALLADO_R_ITRF, rtol=0, atol=0.03)
    np.testing.assert_allclose(v, VALLADO_V_ITRF, rtol=0, atol=v_tol)


@pytest.mark.parametrize("inertial, r_ref, v_ref", [(GCRF, VALLADO_R_GCRF, VALLADO_V_GCRF), (TEME, VALLADO_R_TEME, VALLADO_V_TEME)], ids=["gcrf", "teme"])
def test_vallado_example_without_eop(vallado_eop, eop_off, inertial, r_ref, v_ref):
    # Disabled, the frames take UT1 = UTC and no polar motion.  Missing UT1 - UTC
    # turns the Earth by delta = |dUT1| w = 3.2e-5 rad about the pole: the
    # position moves by delta * rho (rho = 7969 km from the axis: 255.7 m) and
    # the velocity by delta * |horizontal part of v + w x r| (0.154 m/s).
    # Polar motion (0.36" = 1.75e-6 rad) adds at most 1.75e-6 * |r| = 17.5 m
    # and 1.75e-6 * |v| = 0.013 m/s on top.
    t = Time(VALLADO_T)
    r, v = ITRF.transform_to(inertial, t, VALLADO_R_ITRF, VALLADO_V_ITRF)
    omega = fr.OMEGA_ERA if inertial is GCRF else fr.OMEGA_GMST82
    delta = abs(VALLADO_DUT1) * omega
    pm = np.hypot(VALLADO_XP, VALLADO_YP)
    rho = np.hypot(*VALLADO_R_ITRF[0, :2])
    v_inertial_h = VALLADO_V_ITRF[0, :2] + omega * np.array([-VALLADO_R_ITRF[0, 1], VALLADO_R_ITRF[0, 0]])
    dr = np.linalg.norm(r - r_ref)
    dv = np.linalg.norm(v - v_ref)
    assert abs(dr - delta * rho) < pm * np.linalg.norm(VALLADO_R_ITRF) + 0.05
    assert abs(dv - delta * np.linalg.norm(v_inertial_h)) < pm * np.linalg.norm(VALLADO_V_ITRF) + 1e-3
    # A table with UT1 - UTC alone leaves only the polar-motion part.
    eop.enable()
    vallado_eop(xp=0.0, yp=0.0)
    r_ut1, _ = ITRF.transform_to(inertial, t, VALLADO_R_ITRF, VALLADO_V_ITRF)
    assert 1.0 < np.linalg.norm(r_ut1 - r_ref) < pm * np.linalg.norm(VALLADO_R_ITRF) + 0.05


# ------------------------------------------------------------------ ENU


def test_enu_axes_and_origin():
    from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84

    lat, lon, alt = 0.6, -1.9, 250.0
    site = ENU(lat, lon, alt)
    origin = WGS84.cartesian_from_geodetic(lat, lon, alt)
    np.testing.assert_allclose(site.origin, origin[0], rtol=0, atol=1e-9)
    t = Time("2024-01-01")
    # One metre along the ellipsoid normal is one metre up; moving north
    # raises latitude; the origin itself is the zero vector.
    up = origin + site.rotation[2]
    north = origin + site.rotation[1]
    r_enu, _ = ITRF.transform_to(site, t, np.vstack([origin, up, north]), np.zeros((3, 3)))
    np.testing.assert_allclose(r_enu, [[0, 0, 0], [0, 0, 1], [0, 1, 0]], atol=1e-8)
    geo = WGS84.geodetic_state_from_state_vector(north, np.zeros((1, 3)))
    assert geo["lat"][0] > lat
    np.testing.assert_allclose(site.rotation @ site.rotation.T, np.eye(3), atol=1e-15)
