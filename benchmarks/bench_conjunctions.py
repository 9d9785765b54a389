"""Conjunction screening of the shipped catalogue at 5 km.

For each window (one day, seven days) prints: the time of `screen` with all threads and with
one, the count of conjunctions, the time of `propagate_catalog` of the same objects on a 60 s
grid over the same window and the ratio of the two, and the tracemalloc peak of `screen`.

    python benchmarks/bench_conjunctions.py                        # 26,834 objects, 1 and 7 days
    python benchmarks/bench_conjunctions.py --objects 5000 --days 1
    python benchmarks/bench_conjunctions.py --quick                # 2000 objects, 2 hours

Needs the `tle` extra (sgp4, for the element sets' records).  Each figure is one run.
"""

from __future__ import annotations

import argparse
import pathlib
import time
import tracemalloc
import warnings

import numpy as np

import tavrolin
from tavrolin.catalog import propagate_catalog
from tavrolin.conjunctions import screen
from tavrolin.sources.omm import read_omm
from tavrolin.sources.tle import ElementSetAgeWarning
from tavrolin.time.time import Time

CATALOGUE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "celestrak-on-orbit-2024-11-01.csv.gz"
START = np.datetime64("2024-11-01T00:00", "ns")


def timed(func):
    began = time.perf_counter()
    out = func()
    return time.perf_counter() - began, out


def main() -> None:
    # The catalogue's older sets are screened as they are; their age is not what is measured.
    warnings.simplefilter("ignore", ElementSetAgeWarning)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2000 objects over 2 hours, for CI")
    parser.add_argument("--objects", type=int, default=None, help="the first N objects only")
    parser.add_argument("--days", type=float, nargs="*", default=None, help="windows [d] (1 and 7)")
    parser.add_argument("--no-memory", action="store_true", help="skip the tracemalloc runs")
    parser.add_argument("--no-single", action="store_true", help="skip the one-thread runs")
    args = parser.parse_args()
    sets = read_omm(CATALOGUE)
    count = 2000 if args.quick and args.objects is None else args.objects
    sets = sets[:count]
    days = [2.0 / 24.0] if args.quick and args.days is None else (args.days or [1.0, 7.0])
    threads = tavrolin.get_num_threads()
    print(f"{len(sets)} objects, threshold 5 km, {threads} threads")
    for d in days:
        stop = START + np.timedelta64(int(round(d * 86400e9)), "ns")
        label = f"{d:g} d"
        took, found = timed(lambda: screen(sets, START, stop, 5000.0))
        grid = Time(START + np.arange(int(d * 1440) + 1) * np.timedelta64(60, "s"))
        prop, _ = timed(lambda: propagate_catalog(sets, grid))
        print(f"{label}: screen {took:.2f} s ({found.size} conjunctions); propagate_catalog at 60 s "
              f"{prop:.2f} s; ratio {took / prop:.1f}")
        if not args.no_single:
            tavrolin.set_num_threads(1)
            try:
                one, _ = timed(lambda: screen(sets, START, stop, 5000.0))
            finally:
                tavrolin.set_num_threads(threads)
            print(f"{label}: screen on one thread {one:.2f} s, on {threads} {took:.2f} s")
        if not args.no_memory:
            tracemalloc.start()
            screen(sets, START, stop, 5000.0)
            _, peak = tracemalloc.get_traced_memory()
            tracemalloc.stop()
            print(f"{label}: tracemalloc peak of screen {peak / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
