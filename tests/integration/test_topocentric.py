"""Look angles, range rate and passes from a ground site, against skyfield fed the same
element set, site and Earth-orientation table, and against geometry that has one answer."""

import dataclasses
import math
import pathlib
import re
import warnings

import numpy as np
import pytest
from skyfield.api import EarthSatellite, wgs84

from support import TESTS_DIR
from tavrolin.coords.state import StateVector
from tavrolin.frames.frames import ITRF
from tavrolin.mathtools.ellipsoid.ellipsoid import GRS80, WGS84
from tavrolin.sources.tle import propagate, read_tles
from tavrolin.time.time import Time
from tavrolin.topocentric import Pass_dtype, Site

ARCSEC = math.pi / 180.0 / 3600.0
ISS_FILE = pathlib.Path(TESTS_DIR).parent / "examples" / "iss.tle"
(ISS,) = read_tles(ISS_FILE)
DAY = np.datetime64("2018-07-04T00:00:00", "ns")
# (lat, lon [deg], height [m]): mid-latitude north, south of the equator west of Greenwich,
# next to the equator.
SITES = [(43.6, 1.44, 150.0), (-33.9, -70.7, 520.0), (1.3521, 103.8198, 15.0)]
LOOK_STEP = 20  # s, over one day


@pytest.fixture(scope="module")
def ours():
    """Everything this package computes for the tests."""
    (es,) = read_tles(ISS_FILE)
    day = DAY
    t = day + np.arange(0, 86400, LOOK_STEP) * np.timedelta64(1, "s")
    sv = propagate(es, t)
    res = {}
    for k, (lat, lon, h) in enumerate(SITES):
        site = Site.from_degrees(lat, lon, h)
        aer = site.look_angles(sv)
        for f in aer.dtype.names:
            res[f"{f}{k}"] = aer[f]
        res[f"range_rate{k}"] = site.range_rate(sv)
        res[f"passes{k}"] = site.passes(es, day, day + np.timedelta64(2, "D"))
        res[f"passes_10deg{k}"] = site.passes(es, day, day + np.timedelta64(2, "D"),
                                              min_elevation=math.radians(10.0))
    site = Site(math.radians(SITES[0][0]), math.radians(SITES[0][1]), SITES[0][2])

    # The same states in other frames give the same look angles.
    for name in ("gcrf", "itrf"):
        res[f"aer_{name}"] = site.look_angles(sv.to_frame(name))
    res["aer_teme"] = site.look_angles(sv)

    # Passes cut by the window, found with a coarse grid, and from a callable source.
    full = res["passes0"]
    mid_first, mid_last = full["culmination"][0], full["culmination"][-1]
    res["cut"] = site.passes(es, mid_first, mid_last)
    res["coarse"] = site.passes(es, day, day + np.timedelta64(2, "D"), step=300.0)
    res["coarsest"] = site.passes(es, day, day + np.timedelta64(2, "D"), step=es.period / 6.01)
    res["callable"] = site.passes(lambda time: propagate(es, time).to_frame("gcrf"),
                                  day, day + np.timedelta64(2, "D"))
    res["none"] = site.passes(es, day, day + np.timedelta64(2, "D"),
                              min_elevation=math.radians(89.99))

    # Hand-made ITRF states around a site on GRS80: up, north, east, west, below.
    geo = Site(0.7, -2.1, 300.0, ellipsoid=GRS80)
    east, north, up = geo.frame.rotation
    d = 1.0e6
    los = np.array([up, north, east, -east, (north - up) / math.sqrt(2.0), (east + up)])
    r = geo.position + d * los
    v = np.array([up, up, np.zeros(3), np.zeros(3), np.zeros(3), np.zeros(3)]) * 7.0e3
    hand = StateVector(Time(day + np.arange(6) * np.timedelta64(1, "s")), r, v, ITRF)
    res["hand"] = geo.look_angles(hand)
    res["hand_rate"] = geo.range_rate(hand)
    # At the site itself: no direction, so no rate, and no warning (they are errors here).
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        at_site = StateVector(Time(day), geo.position[None].copy(),
                              np.array([[1.0, 2.0, 3.0]]), ITRF)
        res["at_site_rate"] = geo.range_rate(at_site)
        res["at_site_aer"] = geo.look_angles(at_site)

    messages = []
    for call in (
        lambda: site.passes(es, day, day),
        lambda: site.passes(es, day, day - np.timedelta64(1, "s")),
        lambda: site.passes(es, [day, day], day + np.timedelta64(1, "D")),
        lambda: site.passes(es, day, day + np.timedelta64(1, "D"), step=0.0),
        lambda: site.passes(es, day, day + np.timedelta64(1, "D"), min_elevation=2.0),
        lambda: site.passes("ISS", day, day + np.timedelta64(1, "D")),
        lambda: site.look_angles(np.zeros((3, 3))),
        lambda: site.range_rate(None),
    ):
        try:
            call()
        except (TypeError, ValueError) as exc:
            messages.append(f"{type(exc).__name__}: {exc}")
        else:
            messages.append("no error")
    res["messages"] = messages

    def with_mean_motion(no_kozai):
        return dataclasses.replace(es, mean_motion=no_kozai)

    def circling(period=500.0):
        # An object circling the site in its north-up plane, 2000 km away at 25 km/s, faster
        # than escape (no osculating period): its elevation turns twice a period.
        east, north, up = site.frame.rotation
        def states(time):
            seconds = (time.utc - day) / np.timedelta64(1, "s")
            phase = 2.0 * math.pi * seconds[:, None] / period
            r = site.position + 2.0e6 * (np.cos(phase) * north + np.sin(phase) * up)
            v = 2.0e6 * 2.0 * math.pi / period * (-np.sin(phase) * north + np.cos(phase) * up)
            return StateVector(time, r, v, ITRF)
        return states

    window = (day, day + np.timedelta64(1, "D"))
    calls = {
        "fewer states": lambda: site.passes(lambda t: propagate(es, Time(t.utc[:-1])), *window),
        "one state": lambda: site.passes(lambda t: propagate(es, Time(t.utc[:1])), *window),
        "not states": lambda: site.passes(lambda t: propagate(es, t).r, *window),
        "mean motion 0": lambda: site.passes(with_mean_motion(0.0), *window),
        "negative mean motion": lambda: site.passes(with_mean_motion(-0.0113), *window),
        "min_elevation text": lambda: site.passes(es, *window, min_elevation="0.1"),
        "step text": lambda: site.passes(es, *window, step="60"),
        "step 3600": lambda: site.passes(es, *window, step=3600.0),
        "step 86400": lambda: site.passes(es, *window, step=86400.0),
        "callable step 3600": lambda: site.passes(lambda t: propagate(es, t), *window, step=3600.0),
        "unbound": lambda: site.passes(circling(), *window, step=450.0),
    }
    for key, call in calls.items():
        try:
            call()
        except (TypeError, ValueError) as exc:
            res[f"error {key}"] = f"{type(exc).__name__}: {exc}"
        else:
            res[f"error {key}"] = "no error"
    # The object circling fast is seen right with a step that follows it.
    res["unbound passes"] = site.passes(circling(), day + np.timedelta64(300, "s"),
                                        day + np.timedelta64(1800, "s"), step=25.0)
    return res


def skyfield_times(ts, epochs):
    seconds = (epochs - DAY) / np.timedelta64(1, "s")
    return ts.utc(2018, 7, 4, 0, 0, seconds)


@pytest.mark.parametrize("k", range(len(SITES)))
def test_look_angles_and_range_rate_match_skyfield(ours, skyfield_ts, k):
    lat, lon, h = SITES[k]
    sat = EarthSatellite(ISS.line1, ISS.line2, ISS.name, skyfield_ts)
    topos = wgs84.latlon(lat, lon, h)
    epochs = DAY + np.arange(0, 86400, LOOK_STEP) * np.timedelta64(1, "s")
    seen = (sat - topos).at(skyfield_times(skyfield_ts, epochs))
    alt, az, distance = seen.altaz()
    rate = seen.frame_latlon_and_rates(topos)[5].km_per_s * 1000.0

    # Above -5 deg, and away from the zenith, where azimuth turns fast and then is undefined.
    use = (alt.degrees > -5.0) & (alt.degrees < 85.0)
    assert use.sum() > 150  # the ISS is in view some 150-300 times a day at 20 s steps
    d_el = (ours[f"elevation{k}"] - alt.radians)[use]
    d_az = (ours[f"azimuth{k}"] - az.radians + math.pi) % (2.0 * math.pi) - math.pi
    assert np.abs(d_el).max() < 1.0 * ARCSEC
    assert np.abs(d_az[use]).max() < 1.0 * ARCSEC
    assert np.abs(ours[f"range{k}"] - distance.m)[use].max() < 1.0
    assert np.abs(ours[f"range_rate{k}"] - rate)[use].max() < 1e-2
    assert (ours[f"azimuth{k}"] >= 0.0).all() and (ours[f"azimuth{k}"] < 2.0 * math.pi).all()


@pytest.mark.parametrize("k", range(len(SITES)))
@pytest.mark.parametrize("min_deg", [0.0, 10.0])
def test_passes_match_skyfield_find_events(ours, skyfield_ts, k, min_deg):
    lat, lon, h = SITES[k]
    sat = EarthSatellite(ISS.line1, ISS.line2, ISS.name, skyfield_ts)
    topos = wgs84.latlon(lat, lon, h)
    t0 = skyfield_times(skyfield_ts, np.array([DAY]))[0]
    t1 = skyfield_ts.tt_jd(t0.tt + 2.0)
    times, kinds = sat.find_events(topos, t0, t1, altitude_degrees=min_deg)
    seconds = (times.tt - t0.tt) * 86400.0
    # Both windows open and close outside passes, so events come in rise, culminate, set order.
    assert kinds.size % 3 == 0 and (kinds.reshape(-1, 3) == [0, 1, 2]).all()
    expected = seconds.reshape(-1, 3)

    passes = ours[f"passes{k}" if min_deg == 0.0 else f"passes_10deg{k}"]
    assert passes.dtype == Pass_dtype
    assert len(passes) == len(expected) > 3
    got = np.stack([(passes[f] - DAY) / np.timedelta64(1, "s") for f in ("rise", "culmination", "set")], 1)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1.0)

    # Maximum elevation and the azimuths at rise and set, from skyfield at our times.
    at = skyfield_times(skyfield_ts, DAY + (got * 1e9).astype("timedelta64[ns]").ravel())
    alt, az, _ = (sat - topos).at(at).altaz()
    alt, az = alt.radians.reshape(-1, 3), az.radians.reshape(-1, 3)
    np.testing.assert_allclose(passes["max_elevation"], alt[:, 1], rtol=0, atol=1.0 * ARCSEC)
    np.testing.assert_allclose(alt[:, [0, 2]], math.radians(min_deg), rtol=0, atol=1.0 * ARCSEC)
    for ours_az, theirs in ((passes["rise_azimuth"], az[:, 0]), (passes["set_azimuth"], az[:, 2])):
        assert np.abs((ours_az - theirs + math.pi) % (2.0 * math.pi) - math.pi).max() < 1.0 * ARCSEC
    # At the culmination azimuth is as well defined as the horizontal direction (a pass near
    # the zenith has one that turns fast): weighted by cos(elevation).
    d_az = (passes["max_azimuth"] - az[:, 1] + math.pi) % (2.0 * math.pi) - math.pi
    assert np.abs(d_az * np.cos(alt[:, 1])).max() < 1.0 * ARCSEC


def test_look_angles_do_not_depend_on_the_frame_of_the_states(ours):
    for name in ("gcrf", "itrf"):
        other = ours[f"aer_{name}"]
        for field, tol in (("azimuth", 1e-9), ("elevation", 1e-9), ("range", 1e-5)):
            np.testing.assert_allclose(other[field], ours["aer_teme"][field], rtol=0, atol=tol)


def test_look_angles_of_states_placed_by_hand(ours):
    """Up, north, east, west, 45 deg below north and 45 deg up in the east, 1000 km away from
    a site on GRS80; the first two move straight up: range rate 7 km/s overhead, 0 at the
    northern horizon."""
    hand = ours["hand"]
    s2 = math.sqrt(2.0)
    np.testing.assert_allclose(hand["elevation"], [math.pi / 2, 0, 0, 0, -math.pi / 4, math.pi / 4],
                               rtol=0, atol=1e-12)
    np.testing.assert_allclose(hand["azimuth"][1:], [0.0, math.pi / 2, 3 * math.pi / 2, 0.0, math.pi / 2],
                               rtol=0, atol=1e-12)
    np.testing.assert_allclose(hand["range"], [1e6] * 5 + [1e6 * s2], rtol=1e-14)
    np.testing.assert_allclose(ours["hand_rate"], [7.0e3, 0, 0, 0, 0, 0], rtol=0, atol=1e-8)


def test_a_window_that_cuts_passes(ours):
    """From the first culmination to the last one: the first pass has no rise, the last no
    set, and the ones between are those of the full window."""
    full, cut = ours["passes0"], ours["cut"]
    assert len(cut) == len(full)
    assert np.isnat(cut["rise"][0]) and np.isnan(cut["rise_azimuth"][0])
    assert np.isnat(cut["set"][-1]) and np.isnan(cut["set_azimuth"][-1])
    assert cut["culmination"][0] == full["culmination"][0]  # the window's first instant
    assert cut["culmination"][-1] == full["culmination"][-1]
    assert abs(cut["set"][0] - full["set"][0]) < np.timedelta64(1, "ms")
    assert abs(cut["rise"][-1] - full["rise"][-1]) < np.timedelta64(1, "ms")
    inner = slice(1, -1)
    for field in ("rise", "culmination", "set"):
        assert (abs(cut[field][inner] - full[field][inner]) < np.timedelta64(1, "ms")).all()


@pytest.mark.parametrize("key", ["coarse", "coarsest", "callable"])
def test_the_same_passes_from_a_coarse_grid_and_from_a_callable(ours, key):
    """A 300 s grid, longer than the ISS's shortest pass of the two days, finds every pass,
    and so does the coarsest grid allowed; a callable giving the same states in GCRF finds
    the same passes."""
    full, other = ours["passes0"], ours[key]
    assert (full["set"] - full["rise"]).min() < np.timedelta64(300, "s")
    assert len(other) == len(full)
    for field in ("rise", "culmination", "set"):
        assert (abs(other[field] - full[field]) < np.timedelta64(100, "us")).all()
    np.testing.assert_allclose(other["max_elevation"], full["max_elevation"], rtol=0, atol=1e-8)
    # Culminations 100 us apart, at up to 0.02 rad/s across the sky: azimuth weighted by
    # cos(elevation), as it turns fast near the zenith.
    d_az = (other["max_azimuth"] - full["max_azimuth"] + math.pi) % (2.0 * math.pi) - math.pi
    assert np.abs(d_az * np.cos(full["max_elevation"])).max() < 4e-6


@pytest.mark.parametrize(
    "key, message",
    [
        ("fewer states", r"ValueError: the source returned 1440 states for a Time of 1441 epochs; "
                         r"it must give one state per epoch"),
        ("one state", r"ValueError: the source returned 1 state for a Time of 1441 epochs"),
        ("not states", r"TypeError: the source returned a ndarray, not a StateVector"),
        ("mean motion 0", r"ValueError: element set of ISS \(ZARYA\): mean motion must be positive "
                          r"to find passes; got 0.0 rev/day"),
        ("negative mean motion", r"ValueError: element set of ISS \(ZARYA\): mean motion must be "
                                 r"positive to find passes; got -2.589"),
        ("min_elevation text", r"TypeError: min_elevation must be a real number of radians; got str '0.1'"),
        ("step text", r"TypeError: step must be a real number of seconds; got str '60'"),
        ("step 3600", r"ValueError: step=3600 s is too coarse for the orbit of ISS \(ZARYA\) "
                      r"\(period 5560 s, eccentricity 0.000344\): the search needs at most 926 s"),
        ("step 86400", r"ValueError: step=86400 s is too coarse for the orbit of ISS"),
        ("callable step 3600", r"ValueError: step=3600 s is too coarse for the orbits of this source's "
                               r"states: the search needs at most 9\d\d s"),
        ("unbound", r"ValueError: step=450 s is too coarse for this source: the elevation turns more "
                    r"than once between 2018-07-04T00:\d\d:\d\d.000000000 and 2018-07-04T00:\d\d:\d\d"),
    ],
)
def test_errors_of_the_source_and_the_search(ours, key, message):
    assert re.match(message, str(ours[f"error {key}"])), ours[f"error {key}"]


def test_passes_of_an_object_faster_than_an_orbit(ours):
    """Circling the site in its north-up plane every 500 s, 2000 km away: in view for the first
    half of each turn, through the zenith a quarter turn in."""
    found = ours["unbound passes"]
    seconds = [(found[f] - DAY) / np.timedelta64(1, "s") for f in ("rise", "culmination", "set")]
    turns = np.array([500.0, 1000.0, 1500.0])
    for got, expected in zip(seconds, (turns, turns + 125.0, turns + 250.0)):
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-3)
    np.testing.assert_allclose(found["max_elevation"], math.pi / 2.0, rtol=0, atol=1e-9)


def test_range_rate_at_the_site_is_nan_without_warning(ours):
    assert np.isnan(ours["at_site_rate"]).all() and ours["at_site_rate"].shape == (1,)
    assert ours["at_site_aer"]["range"][0] == 0.0


def test_no_pass_reaches_the_zenith(ours):
    assert ours["none"].dtype == Pass_dtype and len(ours["none"]) == 0


def test_errors(ours):
    assert list(ours["messages"]) == [
        "ValueError: stop (2018-07-04T00:00:00.000000000) must come after start (2018-07-04T00:00:00.000000000)",
        "ValueError: stop (2018-07-03T23:59:59.000000000) must come after start (2018-07-04T00:00:00.000000000)",
        "ValueError: start and stop must be single epochs",
        "ValueError: step must be a positive number of seconds; got 0.0",
        "ValueError: min_elevation must be within [-pi/2, pi/2] rad; got 2.0",
        "TypeError: expected an ElementSet or a callable Time -> StateVector; got str",
        "TypeError: expected a StateVector; got ndarray",
        "TypeError: expected a StateVector; got NoneType",
    ]


def test_site():
    site = Site(0.5, -1.0, 250.0, ellipsoid=GRS80, name="station")
    np.testing.assert_array_equal(site.position, GRS80.cartesian_from_geodetic(0.5, -1.0, 250.0)[0])
    assert site.frame.name == "station" and site.ellipsoid is GRS80
    assert Site(0.5, -1.0).ellipsoid is WGS84 and Site(0.5, -1.0).alt == 0.0
    assert repr(site) == (
        "Site(lat=0.5 (28.647890 deg), lon=-1.0 (-57.295780 deg), alt=250.0, ellipsoid=GRS80, name='station')"
    )


def test_site_from_degrees():
    site = Site.from_degrees(43.6, -1.44, 150.0, ellipsoid=GRS80, name="station")
    same = Site(math.radians(43.6), math.radians(-1.44), 150.0, GRS80, "station")
    assert (site.lat, site.lon, site.alt, site.name) == (same.lat, same.lon, same.alt, same.name)
    assert site.ellipsoid is GRS80 and Site.from_degrees(0.0, 0.0).ellipsoid is WGS84
    np.testing.assert_array_equal(site.position, same.position)
    # The ends of the ranges, where radians() may round past pi/2.
    assert Site.from_degrees(-90.0, 360.0).lat == -math.pi / 2.0


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1.6, 0.0), ValueError, "latitude must be within"),
        ((math.nan, 0.0), ValueError, "latitude must be within"),
        ((0.5, math.inf), ValueError, "longitude and height must be finite"),
        ((0.5, 0.0, math.nan), ValueError, "longitude and height must be finite"),
        ((0.5, 0.0, 0.0, "WGS84"), TypeError, "expected an Ellipsoid; got str"),
        # Degrees given for radians.
        ((1.3521, 103.8198), ValueError, r"longitude must be within \[-2 pi, 2 pi\] rad; got 103.8198 "
                                         r"\(degrees\? use Site.from_degrees\)"),
        ((0.5, -400.0), ValueError, "longitude must be within .* got -400.0 .*from_degrees"),
        ((45.0, 0.5), ValueError, r"latitude must be within .* got 45.0 \(degrees\? use Site.from_degrees"),
    ],
)
def test_site_refuses(args, error, message):
    with pytest.raises(error, match=message):
        Site(*args)


@pytest.mark.parametrize(
    "args, message",
    [
        ((90.5, 0.0), r"latitude must be within \[-90, 90\] deg; got 90.5"),
        ((math.nan, 0.0), "latitude must be within"),
        ((0.0, -361.0), r"longitude must be within \[-360, 360\] deg; got -361.0"),
        ((0.0, 0.0, math.inf), "longitude and height must be finite"),
    ],
)
def test_site_from_degrees_refuses(args, message):
    with pytest.raises(ValueError, match=message):
        Site.from_degrees(*args)


# The package imported without sgp4: a fresh interpreter.
def test_a_callable_source_needs_no_sgp4(python):
    # A circular orbit in GCRF, 500 km up at 51.6 deg: no element set, no sgp4 (made unimportable).
    result = python(
        """
        import math, sys
        sys.modules["sgp4"] = None
        import numpy as np
        from tavrolin.coords.state import StateVector
        from tavrolin.topocentric import Site
        try:
            import sgp4
        except ImportError:
            print("no sgp4")
        day = np.datetime64("2018-07-04T00:00:00", "ns")
        radius, gm, tilt = 6878137.0, 3.986004418e14, math.radians(51.6)
        rate = math.sqrt(gm / radius**3)

        def states(time):
            phase = rate * (time.utc - day) / np.timedelta64(1, "s")
            c, s = np.cos(phase), np.sin(phase)
            r = radius * np.stack([c, s * math.cos(tilt), s * math.sin(tilt)], 1)
            v = radius * rate * np.stack([-s, c * math.cos(tilt), c * math.sin(tilt)], 1)
            return StateVector(time, r, v, "gcrf")

        found = Site.from_degrees(43.6, 1.44).passes(states, day, day + np.timedelta64(1, "D"))
        print(len(found), found["max_elevation"].max() > 0.0)
        """
    )
    assert result.stdout.split("\n")[0] == "no sgp4"
    count, positive = result.stdout.split("\n")[1].split()
    assert int(count) >= 3 and positive == "True", result.stdout
