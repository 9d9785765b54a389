"""Time scales at scale: Time.jd and Time.from_jd on 10^6 epochs, against ERFA's own loops.

    python benchmarks/bench_time_scales.py            # N = 10^6
    python benchmarks/bench_time_scales.py --quick    # N = 10^5

ERFA (pyerfa) is a dependency, so its side always runs; astropy's Time (the `bench` extra) is
timed too where installed. Each timing is the best of a few runs on a fresh Time, so no cached
result is counted; the agreement with ERFA is printed beside.
"""

from __future__ import annotations

import argparse
import warnings

import erfa
import numpy as np
from bench_conversions import best_seconds

from tavrolin.time.time import Time


def line(name, seconds, n, ours=None):
    ratio = f"  ({seconds / ours:6.1f} x ours)" if ours else ""
    print(f"  {name:46s} {seconds * 1e3:9.1f} ms  {seconds / n * 1e9:7.1f} ns/epoch{ratio}")


def off_by_ns(a, b):
    return np.abs(((a[0] - b[0]) + (a[1] - b[1])) * 86400e9).max()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="N = 10^5")
    args = parser.parse_args()
    n = 10**5 if args.quick else 10**6
    repeat = 3
    # Two years of epochs around the leap second of 2016, with nanoseconds.
    epochs = np.datetime64("2016-01-01", "ns") + np.arange(n) * (63_072_000_000_000_000 // n)
    utc = Time(epochs).jd("utc")

    print(f"-- UTC -> TT, N = {n}")
    ours = ours_tt = best_seconds(lambda: Time(epochs).jd("tt"), repeat)
    line("tavrolin Time(epochs).jd('tt')", ours, n)
    line("erfa.utctai + erfa.taitt", best_seconds(lambda: erfa.taitt(*erfa.utctai(*utc)), repeat), n, ours)
    print(f"    agreement with ERFA: {off_by_ns(Time(epochs).jd('tt'), erfa.taitt(*erfa.utctai(*utc))):.3f} ns")

    print(f"-- UTC -> TDB (geocentre), N = {n}")
    ours = ours_tdb = best_seconds(lambda: Time(epochs).jd("tdb"), repeat)
    line("tavrolin Time(epochs).jd('tdb')", ours, n)
    tt = erfa.taitt(*erfa.utctai(*utc))

    def erfa_tdb():
        return erfa.tttdb(*tt, erfa.dtdb(*tt, 0.0, 0.0, 0.0, 0.0))

    line("erfa.dtdb + erfa.tttdb (from TT)", best_seconds(erfa_tdb, 1), n, ours)
    print(f"    agreement with ERFA: {off_by_ns(Time(epochs).jd('tdb'), erfa_tdb()):.3f} ns")

    print(f"-- TT -> UTC, N = {n}")
    ours = best_seconds(lambda: Time.from_jd(*tt, scale="tt"), repeat)
    line("tavrolin Time.from_jd(tt1, tt2, scale='tt')", ours, n)
    line("erfa.tttai + erfa.taiutc", best_seconds(lambda: erfa.taiutc(*erfa.tttai(*tt)), repeat), n, ours)
    back = Time.from_jd(*tt, scale="tt").jd("utc")
    print(f"    agreement with ERFA: {off_by_ns(back, erfa.taiutc(*erfa.tttai(*tt))):.3f} ns")

    try:
        from astropy.time import Time as AstropyTime
    except ImportError:
        print("  (astropy not installed: its Time is not timed)")
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # astropy's notes on leap-second table expiry
        print(f"-- astropy Time, N = {n}")
        line("astropy Time(jd1, jd2, scale='utc').tt", best_seconds(
            lambda: AstropyTime(*utc, format="jd", scale="utc").tt.jd2, 1), n, ours_tt)
        line("astropy Time(jd1, jd2, scale='utc').tdb", best_seconds(
            lambda: AstropyTime(*utc, format="jd", scale="utc").tdb.jd2, 1), n, ours_tdb)


if __name__ == "__main__":
    main()
