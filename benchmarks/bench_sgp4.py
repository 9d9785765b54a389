"""The native SGP4 against the sgp4 package's SatrecArray, and against itself on more threads.

The element sets are the test catalogue's (26,834 sets of 2024-11-01, 15% of them deep space),
built with the package's sgp4init and given to both alike; the epochs are 1,440 minutes from
the catalogue's date. Each figure is the best of a few rounds, the contenders timed alternately
in the same run, so that load on a shared machine hits both alike:

  * one thread: nanoseconds per propagation (one set at one epoch) of SatrecArray.sgp4 and of
    ours, both allocating their outputs as a caller would, and ours into outputs reused from
    call to call; the ratio SatrecArray / ours (target >= 15);
  * k threads: our speed-up over one thread (target >= 0.8 k).

    python benchmarks/bench_sgp4.py            # full run
    python benchmarks/bench_sgp4.py --quick    # every 10th set, 144 epochs, for CI
"""

from __future__ import annotations

import argparse
import csv
import gzip
import os
import pathlib
import time

import numpy as np
from sgp4.api import WGS72, Satrec, SatrecArray

from tavrolin._threads import set_num_threads
from tavrolin.sources import _sgp4

CATALOGUE = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "catalogue-2024-11-01.csv.gz"


def catalogue(step):
    with gzip.open(CATALOGUE, "rt", newline="") as f:
        rows = list(csv.DictReader(f))[::step]
    col = {k: np.array([float(r[k]) for r in rows]) for k in rows[0] if k != "EPOCH"}
    epochs = np.array([r["EPOCH"] for r in rows], dtype="datetime64[ns]")
    days = (epochs - np.datetime64("1949-12-31T00:00:00", "ns")).astype(np.float64) / 86400e9
    deg = {k: np.radians(col[k]) for k in ("INCLINATION", "RA_OF_ASC_NODE", "ARG_OF_PERICENTER", "MEAN_ANOMALY")}
    no = col["MEAN_MOTION"] * (2 * np.pi / 1440.0)
    records = []
    for i in range(len(rows)):
        rec = Satrec()
        rec.sgp4init(
            WGS72, "i", i, days[i], col["BSTAR"][i], 0.0, 0.0, col["ECCENTRICITY"][i],
            deg["ARG_OF_PERICENTER"][i], deg["INCLINATION"][i], deg["MEAN_ANOMALY"][i], no[i],
            deg["RA_OF_ASC_NODE"][i],
        )
        records.append(rec)
    cols = np.array(
        [(s.jdsatepoch, s.jdsatepochF, s.no_kozai, s.ecco, s.inclo, s.nodeo, s.argpo, s.mo, s.bstar) for s in records]
    ).T.copy()
    return records, _sgp4.init(cols[0], cols[1], days, *cols[2:])


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small run, for CI")
    args = parser.parse_args()
    step, n_epochs, rounds = (10, 144, 2) if args.quick else (1, 1440, 3)
    records, sats = catalogue(step)
    n_sets = len(records)
    deep = np.frombuffer(_sgp4.deep_space(sats), np.uint8).sum()
    jd = np.full(n_epochs, 2460615.5)
    fr = np.arange(n_epochs) / 1440.0
    shape = (n_sets, n_epochs)
    r, v, err = np.empty(shape + (3,)), np.empty(shape + (3,)), np.empty(shape, np.uint8)
    array = SatrecArray(records)

    def ours_reused():
        _sgp4.propagate(sats, jd, fr, r, v, err, 1.0)

    def ours_fresh():
        _sgp4.propagate(sats, jd, fr, np.empty(shape + (3,)), np.empty(shape + (3,)), np.empty(shape, np.uint8), 1.0)

    props = n_sets * n_epochs
    print(f"{n_sets} element sets ({deep} deep space) x {n_epochs} epochs = {props} propagations")
    set_num_threads(1)
    ours_reused()  # first touch of the reused outputs
    base = fresh = reused = float("inf")
    for _ in range(rounds):
        base = min(base, best(lambda: array.sgp4(jd, fr), 1))
        fresh = min(fresh, best(ours_fresh, 1))
        reused = min(reused, best(ours_reused, 1))
    ns = lambda seconds: seconds / props * 1e9  # noqa: E731
    ratio = base / fresh
    print(f"one thread: SatrecArray {ns(base):7.1f} ns  ours {ns(fresh):6.1f} ns (outputs reused "
          f"{ns(reused):6.1f} ns)  ratio {ratio:5.1f} ({base / reused:5.1f})  target >= 15  "
          f"{'met' if ratio >= 15 else 'MISSED'}")
    cpus = len(os.sched_getaffinity(0))
    for k in (2, 4, 8, 16):
        if k > cpus:
            break
        set_num_threads(k)
        multi = best(ours_reused, rounds)
        speedup = reused / multi
        print(f"{k:2d} threads: ours {ns(multi):6.1f} ns  speed-up {speedup:5.1f}  target >= {0.8 * k:4.1f}  "
              f"{'met' if speedup >= 0.8 * k else 'MISSED'}")
    set_num_threads(1)


if __name__ == "__main__":
    main()
