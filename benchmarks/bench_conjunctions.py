"""Conjunction screening of the shipped catalogue at 5 km.

For each window (one day, seven days) prints: the time of `screen` with all threads and with
one, the count of conjunctions, the time of `propagate_catalog` of the same objects on a 60 s
grid over the same window and threads and the ratio of the two, and the tracemalloc peak of
`screen` beside the size of one coarse step of the objects' positions.

    python benchmarks/bench_conjunctions.py                        # 26,834 objects, 1 and 7 days
    python benchmarks/bench_conjunctions.py --objects 5000 --days 1
    python benchmarks/bench_conjunctions.py --quick                # 2000 objects, 2 hours
    python benchmarks/bench_conjunctions.py --no-single-week       # no one-thread run past a day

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


def resident_peak_since_reset():
    """Growth [B] of the process's resident-set high-water mark since reset_resident_peak(),
    or None where Linux's /proc does not offer it; it sees the native kernel's memory, which
    tracemalloc does not."""
    try:
        with open("/proc/self/status") as status:
            fields = dict(line.split(":", 1) for line in status)
        return (int(fields["VmHWM"].split()[0]) - _baseline[0]) * 1024
    except (OSError, KeyError, ValueError, IndexError):
        return None


_baseline = [0]


def reset_resident_peak():
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        with open("/proc/self/status") as status:
            fields = dict(line.split(":", 1) for line in status)
        _baseline[0] = int(fields["VmRSS"].split()[0])
    except (OSError, KeyError, ValueError):
        _baseline[0] = -1


def propagate_by_days(sets, days):
    """Time [s] of propagate_catalog over `days` on a 60 s grid, a day at a time (a week's
    states at once would be some 13 GB for the whole catalogue): the same work."""
    total = 0.0
    done = 0.0
    while done < days - 1e-9:
        part = min(1.0, days - done)
        first = START + np.timedelta64(int(round(done * 86400)), "s")
        count = int(round(part * 1440)) + (1 if done + part >= days - 1e-9 else 0)
        grid = Time(first + np.arange(count) * np.timedelta64(60, "s"))
        took, out = timed(lambda: propagate_catalog(sets, grid))
        del out
        total += took
        done += part
    return total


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
    parser.add_argument("--no-single-week", action="store_true",
                        help="skip the one-thread runs of windows longer than a day")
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
        prop = propagate_by_days(sets, d)
        print(f"{label}: screen {took:.2f} s ({found.size} conjunctions); propagate_catalog at 60 s "
              f"{prop:.2f} s (a day at a time); ratio {took / prop:.1f}")
        if args.no_single or (args.no_single_week and d > 1.0):
            print(f"{label}: screen on one thread skipped")
        else:
            tavrolin.set_num_threads(1)
            try:
                one, _ = timed(lambda: screen(sets, START, stop, 5000.0))
            finally:
                tavrolin.set_num_threads(threads)
            print(f"{label}: screen on one thread {one:.2f} s, on {threads} {took:.2f} s")
        if not args.no_memory:
            reset_resident_peak()
            tracemalloc.start()
            screen(sets, START, stop, 5000.0)
            _, peak = tracemalloc.get_traced_memory()
            tracemalloc.stop()
            resident = resident_peak_since_reset()
            step = len(sets) * 3 * 8
            extra = "" if resident is None else f", resident peak growth {resident / 1e6:.1f} MB"
            print(f"{label}: tracemalloc peak of screen {peak / 1e6:.1f} MB{extra} "
                  f"(one step of the objects' positions is {step / 1e6:.2f} MB)")


if __name__ == "__main__":
    main()
