"""The catalogue: reading the shipped OMM catalogue, propagating it, converting it.

Prints, for the public catalogue in examples/ (26,834 objects):

  1. read_omm of the gzip file and of its text, and the share of building the sgp4 records
     and ElementSet objects (timed alone on the parsed columns);
  2. propagate_catalog into TEME at N epochs, then to_frame("itrf") and to_frame("gcrf"),
     and the tracemalloc peak of propagate_catalog into GCRF against its outputs;
  3. to_frame("itrf") of a catalogue at 1440 epochs (the Earth's orientation once per epoch
     for all objects) against converting one object alone (sv.itrf) times the objects.

    python benchmarks/bench_catalog.py            # N = 10 for all objects, 1440 for 1000;
                                                  # all objects x 1440 for the third figure
    python benchmarks/bench_catalog.py --quick    # N = 10 for 5000 objects; 2000 x 1440

Needs the `tle` extra (sgp4). Timings are the best of a few rounds.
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

from tavrolin import _threads
from tavrolin.catalog import _Conversion, propagate_catalog
from tavrolin.frames import _rotation
from tavrolin.frames.frames import ITRF, TEME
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

    count = 2000 if args.quick else len(sets)
    epochs = 1440
    t = Time(start + np.arange(epochs) * np.timedelta64(60, "s"))
    cat = propagate_catalog(sets[:count], t)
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
