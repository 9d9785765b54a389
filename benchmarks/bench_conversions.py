"""Conversions at scale: sv.geo() and sv.itrf on 10^6 epochs, side by side with other libraries.

    python benchmarks/bench_conversions.py            # N = 10^6 (and 10^7 for the memory check)
    python benchmarks/bench_conversions.py --quick    # N = 10^5, no comparison libraries needed

Needs the `bench` extra for the comparisons (pyproj, pymap3d, astropy); a missing one is
reported and skipped. Each timing is the best of a few runs.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
import tracemalloc
import warnings

import erfa
import numpy as np

import tavrolin
from tavrolin.coords.state import StateVector
from tavrolin.frames.frames import GCRF, ITRF
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84
from tavrolin.time import eop
from tavrolin.time.time import Time


def best_seconds(func, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def leo_states(n, seed=7):
    """Positions 6500-7500 km from the centre in all directions, velocities ~7.5 km/s."""
    rng = np.random.default_rng(seed)
    direction = rng.normal(size=(n, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    r = direction * rng.uniform(6.5e6, 7.5e6, size=(n, 1))
    v = np.cross(direction, rng.normal(size=(n, 3)))
    v *= 7.5e3 / np.linalg.norm(v, axis=1)[:, None]
    return r, v


def epochs(n, start="2020-06-01T00:00:00"):
    return np.datetime64(start, "ns") + (np.arange(n) * 86400 // max(n, 1)).astype("timedelta64[s]")


def line(name, seconds, n, reference=None):
    extra = f"  ({seconds / reference:5.2f} x ours)" if reference else ""
    print(f"  {name:48s} {seconds * 1e3:9.1f} ms  {seconds / n * 1e9:7.1f} ns/epoch{extra}")


def bench_geo(n, repeat, compare):
    print(f"-- sv.geo() from ITRF, N = {n}")
    r, v = leo_states(n)
    sv = StateVector(Time(epochs(n)), r, v, ITRF)
    ours = best_seconds(sv.geo, repeat)
    line("tavrolin sv.geo() (with rates)", ours, n)
    g = sv.geo()
    x, y, z = (np.ascontiguousarray(r[:, i]) for i in range(3))
    if not compare:
        return True
    reference = reference_geodetic(x, y, z)
    ok = True
    if reference is None:
        print("    (no extended precision here: agreement taken over all points)")
    else:
        dlat, dh = off_reference(g.lat, g.alt, reference)
        within = np.all(dlat <= 1e-9) and np.all(dh <= 1e-4)
        print(f"    tavrolin off a high-precision reference by at most lat {dlat.max():.1e} rad, "
              f"alt {dh.max():.1e} m ({'within' if within else 'OUTSIDE'} 1e-9 rad, 1e-4 m)")
        ok &= bool(within)
    try:
        from pyproj import Transformer

        to_geodetic = Transformer.from_crs("EPSG:4978", "EPSG:4979")
        seconds = best_seconds(lambda: to_geodetic.transform(x, y, z, radians=True), repeat)
        line("pyproj geocentric -> geodetic (no rates)", seconds, n, None)
        print(f"    ours is {seconds / ours:5.2f} x faster")
        lat, lon, h = to_geodetic.transform(x, y, z, radians=True)
        ok &= report_agreement("pyproj", g, lat, lon, h, reference)
        ok &= seconds > ours
    except ImportError:
        print("  pyproj not installed (pip install '.[bench]')")
    try:
        import pymap3d

        seconds = best_seconds(lambda: pymap3d.ecef2geodetic(x, y, z, deg=False), repeat)
        line("pymap3d.ecef2geodetic (no rates)", seconds, n, None)
        print(f"    ours is {seconds / ours:5.2f} x faster")
        lat, lon, h = pymap3d.ecef2geodetic(x, y, z, deg=False)
        ok &= report_agreement("pymap3d", g, lat, lon, h, reference)
        ok &= seconds > ours
    except ImportError:
        print("  pymap3d not installed (pip install '.[bench]')")
    return ok


def reference_geodetic(x, y, z, ellipsoid=WGS84):
    """Geodetic latitude and height on `ellipsoid`, independent of every library compared.

    Newton's method in extended precision on f(lat) = rho sin(lat) - z cos(lat)
    - e^2 N(lat) sin(lat) cos(lat), the condition that the normal at the foot point passes
    through (rho, z), from the geocentric latitude of (rho (1 - e^2), z); four steps take points
    well outside the evolute, as here, to the rounding of long double (64-bit significand):
    within 1e-19 rad and 1e-12 m of a 30-digit computation at these radii. None where long
    double is no wider than double.
    """
    if np.finfo(np.longdouble).nmant < 63:
        return None
    ld = np.longdouble
    a, e2 = ld(ellipsoid.a), ld(ellipsoid.e2)
    x, y, z = (np.asarray(c, dtype=ld) for c in (x, y, z))
    rho = np.sqrt(x * x + y * y)
    lat = np.arctan2(z, rho * (1 - e2))
    for _ in range(4):
        s, c = np.sin(lat), np.cos(lat)
        w2 = 1 - e2 * s * s
        n = a / np.sqrt(w2)
        f = rho * s - z * c - e2 * n * s * c
        df = rho * c + z * s - e2 * n * ((c * c - s * s) + e2 * (s * c) ** 2 / w2)
        lat = lat - f / df
    s, c = np.sin(lat), np.cos(lat)
    return lat, rho * c + z * s - a * np.sqrt(1 - e2 * s * s)


def off_reference(lat, h, reference):
    ref_lat, ref_h = reference
    return (np.abs((np.asarray(lat, dtype=np.longdouble) - ref_lat).astype(float)),
            np.abs((np.asarray(h, dtype=np.longdouble) - ref_h).astype(float)))


def report_agreement(name, g, lat, lon, h, reference):
    """Agreement of ours with another library to 1e-9 rad and 1e-4 m.

    With a reference, first how far the library is off it and at how many points beyond
    1e-9 rad or 1e-4 m; then the agreement, taken where the library is itself within half of
    those of the reference, so that its own error cannot use up the margin.
    """
    dlon = np.max(np.abs(np.angle(np.exp(1j * (g.lon - lon)))))
    usable = np.ones(len(lat), dtype=bool)
    where = ""
    if reference is not None:
        their_lat, their_h = off_reference(lat, h, reference)
        beyond = (their_lat > 1e-9) | (their_h > 1e-4)
        print(f"    {name} off the reference by at most lat {their_lat.max():.1e} rad, alt "
              f"{their_h.max():.1e} m; beyond 1e-9 rad or 1e-4 m at {beyond.sum()} of {len(lat)} "
              "points")
        usable = (their_lat <= 0.5e-9) & (their_h <= 0.5e-4)
        where = f" where it is within 0.5e-9 rad, 0.5e-4 m of the reference ({usable.sum()} points)"
    dlat = np.abs(g.lat - lat)[usable].max(initial=0.0)
    dh = np.abs(g.alt - h)[usable].max(initial=0.0)
    ok = dlat <= 1e-9 and dlon <= 1e-9 and dh <= 1e-4
    print(f"    agreement with {name}{where}: lat {dlat:.1e} rad, lon {dlon:.1e} rad, "
          f"alt {dh:.1e} m ({'within' if ok else 'OUTSIDE'} 1e-9 rad, 1e-4 m)")
    return ok


def best_alternating(first, second, repeat):
    """Best seconds of each of two functions, timed in alternation."""
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for i, func in enumerate((first, second)):
            best[i] = min(best[i], best_seconds(func, 1))
    return best


def bench_itrf(n, repeat, compare):
    print(f"-- sv.itrf from GCRF, N = {n}, one thread, EOP with the tidal terms (eop.tides() = {eop.tides()})")
    tavrolin.set_num_threads(1)
    r, v = leo_states(n)
    t = Time(epochs(n))
    sv = StateVector(t, r, v, GCRF)
    sv.itrf  # the precession-nutation grid nodes are cached between calls; time the steady state

    def without_eop():
        eop.disable()
        try:
            return sv.itrf
        finally:
            eop.enable()

    ours, no_eop = best_alternating(lambda: sv.itrf, without_eop, repeat)
    line("tavrolin sv.itrf (positions and velocities)", ours, n)
    line("the same with eop.disable()", no_eop, n)
    eop_ratio = ours / no_eop
    met = eop_ratio <= 1.2
    print(f"    ratio {eop_ratio:5.2f}  target <= 1.2  {'met' if met else 'MISSED'}")

    ut1, ut2 = t.jd_utc  # the rotation alone, without Earth orientation data

    def era_and_rotation():
        theta = erfa.era00(ut1, ut2)
        c, s = np.cos(theta), np.sin(theta)
        return np.stack([c * r[:, 0] + s * r[:, 1], c * r[:, 1] - s * r[:, 0], r[:, 2]], axis=1)

    floor = best_seconds(era_and_rotation, repeat)
    line("Earth rotation angle + one 3x3 rotation per epoch", floor, n)
    ratio = ours / floor
    met &= ratio <= 3.0
    print(f"    ratio {ratio:5.2f}  target <= 3.0  {'met' if ratio <= 3.0 else 'MISSED'}")
    if compare:
        try:
            compare_astropy(sv, ours, repeat)
        except ImportError:
            print("  astropy not installed (pip install '.[bench]')")
    return met


def bench_sparse(n, repeat):
    """Epochs spread thinly over 1990-2026: each costs one precession-nutation series
    evaluation, and the tidal terms are evaluated at each epoch."""
    print(f"-- sv.itrf from GCRF, N = {n} epochs spread over 1990-2026, one thread")
    tavrolin.set_num_threads(1)
    rng = np.random.default_rng(11)
    offsets = np.sort(rng.uniform(0.0, 36 * 365.25 * 86400, n)).astype("timedelta64[s]")
    t = Time(np.datetime64("1990-01-01T00:00:00", "ns") + offsets)
    r, v = leo_states(n)
    sv = StateVector(t, r, v, GCRF)
    tt1, tt2 = t.jd_tt
    ours, xys = best_alternating(lambda: sv.itrf, lambda: erfa.xys06a(tt1, tt2), repeat)
    line("tavrolin sv.itrf", ours, n)
    line("pyerfa xys06a at each epoch", xys, n)
    ratio = ours / xys
    met = ratio <= 1.5
    print(f"    ratio {ratio:5.2f}  target <= 1.5  {'met' if met else 'MISSED'}")
    return met


def compare_astropy(sv, ours, repeat):
    """astropy's GCRS -> ITRS fed the same finals2000A.all: speed, and the position
    difference split into its causes by ERFA's reduction evaluated per epoch."""
    import astropy.units as u
    import astropy_iers_data
    from astropy.coordinates import GCRS, ITRS, CartesianDifferential, CartesianRepresentation
    from astropy.time import Time as AstropyTime
    from astropy.utils import iers

    iers.conf.auto_download = False
    iers.earth_orientation_table.set(iers.IERS_A.open(astropy_iers_data.IERS_A_FILE))
    n = sv.time.size
    # astropy's full reduction is slow: time it on the first 10^5 epochs and scale.
    m = min(n, 10**5)
    t = Time(sv.time.utc[:m])
    at = AstropyTime(t.utc, scale="utc")
    rs, vs = sv.r[:m], sv.v[:m]

    def astropy_itrs():
        rep = CartesianRepresentation(rs.T * u.m, differentials=CartesianDifferential(vs.T * u.m / u.s))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return GCRS(rep, obstime=at).transform_to(ITRS(obstime=at))

    seconds = best_seconds(astropy_itrs, max(1, repeat // 2)) * (n / m)
    line(f"astropy GCRS -> ITRS, same IERS table (timed on {m}, scaled)", seconds, n, None)
    print(f"    ours is {seconds / ours:5.2f} x faster")
    theirs = astropy_itrs().cartesian.xyz.to_value(u.m).T
    ours_r = StateVector(t, rs, vs, GCRF).itrf.r
    e = eop.values(t)
    table = iers.earth_orientation_table.get()
    xp, yp = (a.to_value(u.rad) for a in table.pm_xy(at))
    their_dut1 = at.delta_ut1_utc

    def erfa_itrf(dut1, xp, yp, dx, dy):
        tt1, tt2 = t.jd_tt
        x, y, s = erfa.xys06a(tt1, tt2)
        ut = tt2 + (dut1 - t.tai_minus_utc - 32.184) / 86400.0
        c2t = erfa.c2tcio(erfa.c2ixys(x + dx, y + dy, s), erfa.era00(tt1, ut), erfa.pom00(xp, yp, erfa.sp00(tt1, tt2)))
        return np.einsum("nij,nj->ni", c2t, rs)

    def size(a, b):
        d = np.linalg.norm(a - b, axis=1)
        return f"median {np.median(d) * 100:.2f} cm, max {d.max() * 100:.2f} cm"

    no_offsets = erfa_itrf(e.ut1_utc, e.xp, e.yp, 0.0, 0.0)
    their_eop = erfa_itrf(their_dut1, xp, yp, 0.0, 0.0)
    print(f"    position difference to astropy: {size(ours_r, theirs)}, of which")
    print(f"      dX, dY (astropy leaves them out):              {size(ours_r, no_offsets)}")
    print(f"      EOP interpolation (its linear, our cubic):      {size(no_offsets, their_eop)}"
          f" (UT1 - UTC up to {np.abs(their_dut1 - e.ut1_utc).max() * 1e6:.1f} us, pole up to "
          f"{max(np.abs(xp - e.xp).max(), np.abs(yp - e.yp).max()) / 4.8481368e-9:.3f} mas)")
    print(f"      the rest (astropy's reduction against ERFA's): {size(their_eop, theirs)}")


def bench_memory(n):
    print(f"-- memory, N = {n}")
    r, v = leo_states(min(n, 10**6))
    if n > r.shape[0]:
        r = np.resize(r, (n, 3))
        v = np.resize(v, (n, 3))
    t = Time(epochs(n))
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    sv = StateVector(t, r, v, ITRF)
    after = tracemalloc.take_snapshot()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    print(f"  StateVector construction: {grown} bytes traced (the arrays are {r.nbytes + v.nbytes} bytes)")
    sv.geo()  # the first call fills the Time's caches of derived epochs; measure the next
    tracemalloc.reset_peak()
    base, _ = tracemalloc.get_traced_memory()
    g = sv.geo()
    current, peak = tracemalloc.get_traced_memory()
    expected = n * 48
    print(f"  sv.geo() from ITRF: peak {peak - base} bytes, kept {current - base} bytes; "
          f"result records {expected} bytes")
    sv_g = StateVector(t, r, v, GCRF)
    sv_g.geo()
    tracemalloc.reset_peak()
    base, _ = tracemalloc.get_traced_memory()
    g2 = sv_g.geo()
    current, peak = tracemalloc.get_traced_memory()
    print(f"  sv.geo() from GCRF: peak {peak - base} bytes, kept {current - base} bytes; "
          f"result records {expected} bytes + frames output {2 * 24 * n} bytes")
    tracemalloc.stop()
    del g, g2
    return grown < 4096


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    n = 10**5 if args.quick else 10**6
    repeat = 2 if args.quick else 5
    results = [
        bench_geo(n, repeat, compare=not args.quick),
        bench_itrf(n, repeat, compare=not args.quick),
        bench_sparse(200 if args.quick else 2000, repeat),
        bench_memory(10**5 if args.quick else 10**7),
    ]
    print("all targets met" if all(results) else "some targets missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
