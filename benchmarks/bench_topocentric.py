"""Look angles and passes from a ground site, side by side with skyfield and pymap3d.

    python benchmarks/bench_topocentric.py            # 10^6 look angles, a week of passes
    python benchmarks/bench_topocentric.py --quick    # 10^5 look angles, a day of passes

The satellite is the ISS of examples/iss.tle, the site Toulouse. Each figure is the best of a
few runs; every ratio is of two timings of the same run. skyfield (the `test` or `bench`
extra) is given the same Earth-orientation table as this package (astropy-iers-data's
finals2000A.all); pymap3d (`bench`) gets the same Earth-fixed positions. A library that is not
installed is reported and skipped.
"""

from __future__ import annotations

import argparse
import math
import pathlib
import sys

import numpy as np
from bench_conversions import best_seconds  # this script's folder is on the path

from tavrolin.sources.tle import ElementSet, propagate, read_tles
from tavrolin.time.time import Time
from tavrolin.topocentric import Site

ELEMENT_SET = pathlib.Path(__file__).parent.parent / "examples" / "iss.tle"
START = np.datetime64("2018-07-04T00:00:00", "ns")
LAT, LON, ALT = 43.6045, 1.4440, 150.0  # deg, deg, m
ARCSEC = math.pi / 180.0 / 3600.0


def line(name, seconds, n, unit="epoch"):
    print(f"  {name:52s} {seconds * 1e3:9.1f} ms  {seconds / n * 1e9:9.1f} ns/{unit}")


def ratio(theirs, ours):
    print(f"    ours is {theirs / ours:6.2f} x faster")


def skyfield_setup(iss: ElementSet):
    """skyfield's satellite, site and timescale on the table this package reads; None when
    skyfield is not installed."""
    try:
        import astropy_iers_data
        from skyfield.api import EarthSatellite, wgs84
        from skyfield.data import iers
        from skyfield.timelib import Timescale
    except ImportError:
        print("  skyfield not installed (pip install '.[bench]')")
        return None
    with open(astropy_iers_data.IERS_A_FILE, "rb") as f:
        finals = iers.parse_x_y_dut1_from_finals_all(f)
    daily_tt, daily_delta_t, leap_dates, leap_offsets = iers.build_timescale_arrays(
        finals["utc_mjd"], finals["dut1"]
    )
    ts = Timescale((daily_tt, daily_delta_t), leap_dates, leap_offsets)
    iers.install_polar_motion_table(ts, finals)
    return EarthSatellite(iss.line1, iss.line2, iss.name, ts), wgs84.latlon(LAT, LON, ALT), ts


def skyfield_times(ts, epochs):
    seconds = (epochs - START) / np.timedelta64(1, "s")
    return ts.utc(2018, 7, 4, 0, 0, seconds)


def angle_difference(a, b):
    return np.abs((a - b + math.pi) % (2.0 * math.pi) - math.pi)


def bench_look_angles(iss, site, sky, n, repeat):
    print(f"-- look angles, N = {n} (one day of the ISS)")
    epochs = START + (np.arange(n) * (86400 * 10**9 // n)).astype("timedelta64[ns]")
    t = Time(epochs)
    teme = propagate(iss, t)
    ours = best_seconds(lambda: site.look_angles(teme), repeat)
    line("tavrolin site.look_angles(sv), sv in TEME", ours, n)
    whole = best_seconds(lambda: site.look_angles(propagate(iss, t)), repeat)
    line("tavrolin propagate + look_angles (from the TLE)", whole, n)
    aer = site.look_angles(teme)

    if sky is not None:
        sat, topos, ts = sky
        st = skyfield_times(ts, epochs)
        seconds = best_seconds(lambda: (sat - topos).at(st).altaz(), repeat)
        line("skyfield (sat - topos).at(t).altaz() (from the TLE)", seconds, n)
        ratio(seconds, whole)
        alt, az, distance = (sat - topos).at(st).altaz()
        use = (alt.degrees > -5.0) & (alt.degrees < 85.0)
        d_el = np.abs(aer["elevation"] - alt.radians)[use].max() / ARCSEC
        d_az = angle_difference(aer["azimuth"], az.radians)[use].max() / ARCSEC
        d_r = np.abs(aer["range"] - distance.m)[use].max()
        print(f"    agreement above -5 deg ({use.sum()} epochs): elevation {d_el:.3f}\", "
              f"azimuth {d_az:.3f}\", range {d_r:.4f} m")

    fixed = teme.to_frame("itrf")
    x, y, z = (np.ascontiguousarray(fixed.r[:, i]) for i in range(3))
    ours_fixed = best_seconds(lambda: site.look_angles(fixed), repeat)
    line("tavrolin site.look_angles(sv), sv in ITRF", ours_fixed, n)
    try:
        import pymap3d
    except ImportError:
        print("  pymap3d not installed (pip install '.[bench]')")
        return
    lat0, lon0 = math.radians(LAT), math.radians(LON)
    seconds = best_seconds(lambda: pymap3d.ecef2aer(x, y, z, lat0, lon0, ALT, deg=False), repeat)
    line("pymap3d.ecef2aer (the same ITRF positions)", seconds, n)
    ratio(seconds, ours_fixed)
    az, el, rng = pymap3d.ecef2aer(x, y, z, lat0, lon0, ALT, deg=False)
    mine = site.look_angles(fixed)
    print(f"    agreement: elevation {np.abs(mine['elevation'] - el).max() / ARCSEC:.1e}\", "
          f"azimuth {angle_difference(mine['azimuth'], az).max() / ARCSEC:.1e}\", "
          f"range {np.abs(mine['range'] - rng).max():.1e} m")


def bench_passes(iss, site, sky, days, repeat):
    print(f"-- passes over {days} day(s) (ISS over Toulouse, elevation above 0 deg)")
    stop = START + np.timedelta64(days, "D")
    ours = best_seconds(lambda: site.passes(iss, START, stop), repeat)
    passes = site.passes(iss, START, stop)
    cut = int((np.isnat(passes["rise"]) | np.isnat(passes["set"])).sum())
    line(f"tavrolin site.passes ({len(passes)} passes, {cut} cut by the window)", ours,
         len(passes), "pass")
    if sky is None:
        return
    sat, topos, ts = sky
    t0, t1 = skyfield_times(ts, np.array([START, stop]))
    seconds = best_seconds(lambda: sat.find_events(topos, t0, t1, altitude_degrees=0.0), repeat)
    times, kinds = sat.find_events(topos, t0, t1, altitude_degrees=0.0)
    line(f"skyfield find_events ({kinds.size} events)", seconds, max(kinds.size // 3, 1), "pass")
    ratio(seconds, ours)
    # Whole passes only: a window can open or close during one.
    first, last = np.flatnonzero(kinds == 0), np.flatnonzero(kinds == 2)
    whole = slice(first[0], last[-1] + 1) if first.size and last.size else slice(0, 0)
    times, kinds = times[whole], kinds[whole]
    complete = passes[~np.isnat(passes["rise"]) & ~np.isnat(passes["set"])]
    if kinds.size == 3 * len(complete) and (kinds.reshape(-1, 3) == [0, 1, 2]).all():
        theirs = ((times.tt - t0.tt) * 86400.0).reshape(-1, 3)
        fields = ("rise", "culmination", "set")
        mine = np.stack([(complete[f] - START) / np.timedelta64(1, "s") for f in fields], 1)
        diff = np.abs(mine - theirs).max(axis=0)
        print(f"    {len(complete)} whole passes in both; largest difference to skyfield: "
              f"rise {diff[0]:.3f} s, culmination {diff[1]:.3f} s, set {diff[2]:.3f} s")
    else:
        print(f"    the two disagree: {len(complete)} whole passes here, {kinds.size / 3:.1f} in skyfield")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="10^5 look angles, one day of passes")
    args = parser.parse_args(argv)
    n, days, repeat = (10**5, 1, 2) if args.quick else (10**6, 7, 5)

    (iss,) = read_tles(ELEMENT_SET)
    site = Site(math.radians(LAT), math.radians(LON), ALT, name="Toulouse")
    sky = skyfield_setup(iss)
    bench_look_angles(iss, site, sky, n, repeat)
    bench_passes(iss, site, sky, days, repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
