"""The catalogue: reading the shipped OMM catalogue, propagating it, converting it.

Prints, for the public catalogue in examples/ (26,834 objects):

  1. read_omm of the gzip file and of its text;
  2. propagate_catalog into TEME at N epochs, then to_frame("itrf") and to_frame("gcrf"),
     and the tracemalloc peak of propagate_catalog into GCRF against its outputs.

    python benchmarks/bench_catalog.py            # N = 10 for all objects, 1440 for 1000
    python benchmarks/bench_catalog.py --quick    # N = 10 for 5000 objects

Timings are the best of a few rounds.
"""

from __future__ import annotations

import argparse
import gc
import gzip
import math
import pathlib
import time
import tracemalloc

import numpy as np

from tavrolin.catalog import propagate_catalog
from tavrolin.sources.omm import read_omm
from tavrolin.time.time import Time

CATALOGUE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "celestrak-on-orbit-2024-11-01.csv.gz"


def best(func, rounds=3):
    times = []
    for _ in range(rounds):
        gc.collect()
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small case, for CI")
    args = parser.parse_args()

    text = gzip.decompress(CATALOGUE.read_bytes()).decode()
    sets = read_omm(text)
    print(f"read_omm, {len(sets)} objects: gzip file {best(lambda: read_omm(CATALOGUE)):.3f} s, "
          f"text {best(lambda: read_omm(text)):.3f} s")

    cases = [(5000, 10)] if args.quick else [(len(sets), 10), (1000, 1440)]
    start = np.datetime64("2024-11-01T00:00", "ns")
    for count, epochs in cases:
        chosen = sets[:count]
        t = Time(start + np.arange(epochs) * np.timedelta64(60, "s"))
        cat = propagate_catalog(chosen, t)
        cat.to_frame("gcrf")  # the Earth orientation table and the precession-nutation nodes
        propagate = best(lambda: propagate_catalog(chosen, t))
        itrf = best(lambda: cat.to_frame("itrf"))
        gcrf = best(lambda: cat.to_frame("gcrf"))
        tracemalloc.start()
        out = propagate_catalog(chosen, t, "gcrf")
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        outputs = out.r.nbytes + out.v.nbytes + out.error.nbytes
        per = 1e9 / (count * epochs)
        print(f"{count} objects x {epochs} epochs: propagate {propagate:.3f} s, to ITRF {itrf:.4f} s "
              f"({itrf * per:.1f} ns per object-epoch), to GCRF {gcrf:.4f} s ({gcrf * per:.1f} ns); "
              f"peak of propagate_catalog into GCRF {peak / outputs:.3f} x its outputs "
              f"({math.ceil(outputs / 2**20)} MiB)")


if __name__ == "__main__":
    main()
