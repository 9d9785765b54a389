"""The catalogue: reading the shipped OMM catalogue, propagating it, converting it.

Prints, for the public catalogue in examples/ (26,834 objects):

  1. read_omm of the gzip file and of its text;
  2. propagate_catalog into TEME at N epochs, then to_frame("itrf") and to_frame("gcrf"),
     and the tracemalloc peak of propagate_catalog into GCRF against its outputs;
  3. ratios measured in one run: propagate_catalog into ITRF then geo() over SGP4 alone into
     TEME (target at most 2), and the tracemalloc peak of propagate_catalog into ITRF over its
     outputs (target at most 1.05);
  4. the scaling from 1 to 8 threads of Catalog.to_frame("itrf") (1000 objects x 10^4 epochs)
     and of one object's TEME -> ITRF at 10^7 epochs (sv.itrf into fresh arrays,
     transform_to(..., out=) into reused ones), into fresh and into reused outputs.
  5. to_frame("itrf") of a catalogue at 1440 epochs (the Earth's orientation once per epoch
     for all objects) against converting one object alone (sv.itrf) times the objects.

    python benchmarks/bench_catalog.py            # N = 10 for all objects, 1440 for 1000;
                                                  # all objects x 1440 for the fifth figure
    python benchmarks/bench_catalog.py --quick    # N = 10 for 5000 objects, 10^6 epochs in 4,
                                                  # 2000 x 1440 in 5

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

import tavrolin
from tavrolin import _threads
from tavrolin.catalog import _Conversion, propagate_catalog
from tavrolin.frames import _rotation
from tavrolin.frames.frames import ITRF, TEME
from tavrolin.sources.tle import propagate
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
        cat = propagate_catalog(chosen, t, max_age=None)
        cat.to_frame("gcrf")  # the Earth orientation table and the precession-nutation nodes
        propagate = best(lambda: propagate_catalog(chosen, t, max_age=None))
        itrf = best(lambda: cat.to_frame("itrf"))
        gcrf = best(lambda: cat.to_frame("gcrf"))
        tracemalloc.start()
        out = propagate_catalog(chosen, t, "gcrf", max_age=None)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        outputs = out.r.nbytes + out.v.nbytes + out.error.nbytes
        per = 1e9 / (count * epochs)
        print(f"{count} objects x {epochs} epochs: propagate {propagate:.3f} s, to ITRF {itrf:.4f} s "
              f"({itrf * per:.1f} ns per object-epoch), to GCRF {gcrf:.4f} s ({gcrf * per:.1f} ns); "
              f"peak of propagate_catalog into GCRF {peak / outputs:.3f} x its outputs "
              f"({math.ceil(outputs / 2**20)} MiB)")

    ratios(sets, 2000 if args.quick else len(sets), 60)
    if args.quick:
        scaling(sets, 100, 10_000, 10**6)
    else:
        scaling(sets, 1000, 10_000, 10**7)
    orientation_once(sets, 2000 if args.quick else len(sets))


def ratios(sets, count: int, epochs: int) -> None:
    """Section 3: SGP4 and conversion against SGP4 alone, and the memory peak into ITRF."""
    chosen = sets[:count]
    t = Time(np.datetime64("2024-11-01T00:00", "ns") + np.arange(epochs) * np.timedelta64(60, "s"))
    propagate_catalog(chosen[:3], t, "itrf").geo()  # the Earth orientation table
    teme = best(lambda: propagate_catalog(chosen, t, max_age=None))
    geo = best(lambda: propagate_catalog(chosen, t, "itrf", max_age=None).geo())
    tracemalloc.start()
    out = propagate_catalog(chosen, t, "itrf", max_age=None)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    outputs = out.r.nbytes + out.v.nbytes + out.error.nbytes
    print(f"{count} objects x {epochs} epochs: propagate_catalog into ITRF then geo() over SGP4 alone into "
          f"TEME {geo / teme:.2f} x (target <= 2; {geo:.3f} s against {teme:.3f} s); peak of "
          f"propagate_catalog into ITRF {peak / outputs:.3f} x its outputs (target <= 1.05)")


def scaling(sets, objects: int, epochs: int, single: int) -> None:
    """Section 4: 1 -> 8 threads, into fresh and into reused outputs."""
    start = np.datetime64("2024-11-01T00:00", "ns")
    t = Time(start + np.arange(epochs) * np.timedelta64(8, "s"))
    cat = propagate_catalog(sets[:objects], t, max_age=None)
    into = cat.to_frame("itrf")
    t_one = Time(start + np.arange(single) * np.timedelta64(10, "ms"))
    sv = propagate(sets[0], t_one, max_age=None)
    sv.itrf  # noqa: B018 - the Earth orientation table
    r, v = np.empty_like(sv.r), np.empty_like(sv.v)
    runs = {
        f"Catalog.to_frame, {objects} x {epochs}, fresh": lambda: cat.to_frame("itrf"),
        f"Catalog.to_frame, {objects} x {epochs}, reused": lambda: cat.to_frame("itrf", out=into),
        f"sv.itrf, {single} epochs, fresh": lambda: sv.itrf,
        f"transform_to, {single} epochs, reused": lambda: TEME.transform_to(ITRF, t_one, sv.r, sv.v, out=(r, v)),
    }
    before = tavrolin.get_num_threads()
    try:
        for label, run in runs.items():
            timed = {}
            for threads in (1, 8):
                tavrolin.set_num_threads(threads)
                timed[threads] = best(run)
            print(f"{label}: 1 thread {timed[1]:.3f} s, 8 threads {timed[8]:.3f} s, "
                  f"scaling {timed[1] / timed[8]:.2f} x")
    finally:
        tavrolin.set_num_threads(before)

def orientation_once(sets, count: int) -> None:
    """Section 5: the catalogue's conversion against one object's, times the objects."""
    start = np.datetime64("2024-11-01T00:00", "ns")
    epochs = 1440
    t = Time(start + np.arange(epochs) * np.timedelta64(60, "s"))
    cat = propagate_catalog(sets[:count], t, max_age=None)
    cat.to_frame("itrf")
    whole = best(lambda: cat.to_frame("itrf"))
    # One object alone, as many times as there are objects: the Earth's orientation computed
    # again for each of them, with a call's preparation each time.
    single = min(best(lambda: cat[i].itrf, rounds=5) for i in range(0, count, count // 5))
    alone = single * count
    # The kernel's work alone, on one thread and a group of objects small enough for the cache:
    # the catalogue form against the plain kernel with the epochs repeated per object (the
    # Earth's orientation computed per object-epoch).
    group = 32
    convert = _Conversion(TEME, ITRF, t)
    series = [np.tile(s, group) for s in convert.series]
    r_in, v_in = cat.r[:group], cat.v[:group]
    r_out, v_out = np.empty_like(r_in), np.empty_like(v_in)
    with _threads.scoped(1):
        in_group = best(lambda: convert(r_in, v_in, r_out, v_out), rounds=7)
        tiled = best(lambda: _rotation.teme_itrf(False, *series, convert.orientation, r_in.reshape(-1, 3),
                                                 v_in.reshape(-1, 3), r_out.reshape(-1, 3), v_out.reshape(-1, 3)),
                     rounds=7)
    per = 1e9 / (count * epochs)
    group_per = 1e9 / (group * epochs)
    print(f"to_frame('itrf') of {count} objects x {epochs} epochs: {whole:.3f} s ({whole * per:.2f} ns per "
          f"object-epoch); one object's sv.itrf x {count}: {alone:.2f} s ({alone * per:.1f} ns), "
          f"{alone / whole:.0f} x the catalogue's")
    print(f"  the kernel on one thread, {group} objects: {in_group * group_per:.2f} ns per object-epoch "
          f"against {tiled * group_per:.2f} ns with the epochs repeated per object ({tiled / in_group:.1f} x)")


if __name__ == "__main__":
    main()
