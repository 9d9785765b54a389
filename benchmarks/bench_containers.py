"""Container operations against the NumPy/Python baselines they should cost about as much as.

Prints nanoseconds per operation and the ratio to its baseline, timed in the same run. The
operation and its baseline are timed alternately, round after round, and each keeps its best
round, so a burst of load on a shared machine hits both alike.

    python benchmarks/bench_containers.py            # full run
    python benchmarks/bench_containers.py --quick    # a few rounds, for CI
"""

from __future__ import annotations

import argparse
import sys
import timeit

import numpy as np

from tavrolin.coords.state import Geo, StateVector
from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.frames.frames import GCRF, Frame, _GCRF
from tavrolin.time.time import Time


class _PassThrough(_GCRF):
    """A source frame whose transformation hands its inputs back: measures the container's own
    cost of a conversion, not the model's."""

    def transform_to(self, target, time, r, v):
        return r, v


def best_ns(stmt, namespace, number, rounds):
    timer = timeit.Timer(stmt, globals=namespace)
    return [timer.timeit(number) / number * 1e9 for _ in range(rounds)]


def compare(name, stmt, baseline, namespace, target, number, rounds):
    op_times, base_times = [], []
    for _ in range(rounds):
        op_times += best_ns(stmt, namespace, number, 1)
        base_times += best_ns(baseline, namespace, number, 1)
    op, base = min(op_times), min(base_times)
    ratio = op / base
    verdict = "met" if ratio <= target else "MISSED"
    print(f"{name:44s} {op:9.1f} ns  baseline {base:9.1f} ns  ratio {ratio:5.2f}  "
          f"target <= {target:.1f}  {verdict}")
    return ratio <= target


def scenario(n):
    epochs = np.datetime64("2026-01-01T00:00:00", "ns") + np.arange(n) * np.timedelta64(60, "s")
    if n == 1:
        epochs = epochs[0]
    t = Time(epochs)
    r = np.random.default_rng(1).normal(size=(n, 3)) * 7e6
    v = np.random.default_rng(2).normal(size=(n, 3)) * 7e3
    sv = StateVector(t, r, v, GCRF)
    records = np.zeros(n, dtype=GeodeticState_dtype)
    g = Geo(t, records)
    passing = StateVector(t, r, v, _PassThrough("pass-through"))
    return dict(
        np=np, Time=Time, StateVector=StateVector, Geo=Geo, Frame=Frame, GCRF=GCRF,
        GeodeticState_dtype=GeodeticState_dtype, t=t, r=r, v=v, a=r, sv=sv, g=g,
        records=records, rec=records, passing=passing,
    )


def by_hand_conversion(sv, Frame=Frame, StateVector=StateVector):
    if Frame.is_frame("itrf"):
        target = Frame["itrf"]
        r, v = sv.frame.transform_to(target, sv.time, sv.r, sv.v)
        return StateVector(sv.time, r, v, target)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few rounds; figures only")
    args = parser.parse_args(argv)
    number, rounds = (2000, 3) if args.quick else (5000, 60)

    all_met = True
    for n in (1, 1000):
        ns = scenario(n)
        ns["by_hand_conversion"] = by_hand_conversion
        print(f"-- N = {n}")
        cases = [
            ("sv.r", "sv.r", "a[:]", 1.1),
            ("sv.v", "sv.v", "a[:]", 1.1),
            ("g.lat", "g.lat", 'rec["lat"]', 1.0),
            ("g.alt_dot", "g.alt_dot", 'rec["alt_dot"]', 1.0),
            ("StateVector(t, r, v, frame_obj)", "StateVector(t, r, v, GCRF)",
             "Time(t); memoryview(r); memoryview(v)", 1.2),
            ("Geo(t, records)", "Geo(t, records)",
             "isinstance(records, np.ndarray); records.dtype == GeodeticState_dtype; "
             "memoryview(records)", 1.2),
            ("sv.to_frame(sv.frame)", "sv.to_frame(sv.frame)", "StateVector(t, r, v, GCRF)", 1.2),
            ("sv.itrf (pass-through transform_to)", "passing.itrf", "by_hand_conversion(passing)", 0.8),
        ]
        for name, stmt, baseline, target in cases:
            all_met &= compare(name, stmt, baseline, ns, target, number, rounds)
    print("all targets met" if all_met else "some targets missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
