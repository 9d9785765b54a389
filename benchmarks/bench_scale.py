"""Conversions at scale: one core, every core, and a cluster of processes.

Prints each figure as a ratio to a baseline timed in the same run, with its target:

  1. sv.itrf from GCRF at 10^6 epochs on one thread, against NumPy's Earth rotation angle
     and rotation of r and v, and against a NumPy copy of the same bytes;
  2. sv.geo() from ITRF and sv.itrf from GCRF at 10^7 epochs on 8 threads, against the same
     on one thread and against the same bytes copied by 8 Python threads (NumPy copies
     release the GIL);
  3. tavrolin.dask on a LocalCluster of 4 worker processes (one thread each): 10^8 epochs
     generated block by block on the workers, converted from GCRF to geodetic and reduced to
     the highest latitude; the throughput per worker against the same blocks generated and
     converted in this process on one thread, and each worker's peak memory against a block;
  4. the tracemalloc peak of sv.itrf at 10^7 epochs against the size of its outputs.

    python benchmarks/bench_scale.py            # the sizes above
    python benchmarks/bench_scale.py --quick    # 10^5 / 10^6 epochs, 2 workers: for CI

Needs the `dask` extra for part 3. Timings are the best of a few rounds, the operation and its
baseline alternating, so a burst of load on a shared machine hits both alike.
"""

from __future__ import annotations

import argparse
import gc
import logging
import math
import os
import subprocess
import sys
import threading
import time
import tracemalloc

import erfa
import numpy as np

import tavrolin
from bench_conversions import epochs, leo_states
from tavrolin.coords.state import StateVector
from tavrolin.frames.frames import GCRF, ITRF
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84
from tavrolin.time.time import Time

THREADS = 8


def seconds(func):
    gc.collect()
    start = time.perf_counter()
    func()
    return time.perf_counter() - start


def alternate(funcs, rounds):
    """Best time of each of `funcs`, timed in turn, round after round."""
    best = [math.inf] * len(funcs)
    for _ in range(rounds):
        for i, func in enumerate(funcs):
            best[i] = min(best[i], seconds(func))
    return best


def verdict(name, value, baseline, limit, at_least=False):
    ratio = value / baseline
    met = ratio >= limit if at_least else ratio <= limit
    sign = ">=" if at_least else "<="
    print(f"  {name:58s} ratio {ratio:6.2f}  target {sign} {limit:<4g} {'met' if met else 'MISSED'}")
    return met


def line(name, secs, n):
    print(f"  {name:58s} {secs * 1e3:9.1f} ms  {secs / n * 1e9:7.2f} ns/epoch")


def copy_same_bytes(r, v, threads):
    """New copies of r and v (the bytes a conversion reads and writes), by `threads` Python
    threads each copying a contiguous slice."""
    out_r, out_v = np.empty_like(r), np.empty_like(v)
    n = len(r)
    bounds = [n * i // threads for i in range(threads + 1)]

    def part(i):
        sl = slice(bounds[i], bounds[i + 1])
        np.copyto(out_r[sl], r[sl])
        np.copyto(out_v[sl], v[sl])

    if threads == 1:
        part(0)
    else:
        workers = [threading.Thread(target=part, args=(i,)) for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    return out_r, out_v


def era_rotation(t, r, v):
    """NumPy's Earth rotation angle and the rotation about the pole of r and v: the least a
    celestial-to-terrestrial conversion does."""
    ut1, ut2 = t.jd_utc
    theta = erfa.era00(ut1, ut2)
    c, s = np.cos(theta), np.sin(theta)
    r_out = np.stack([c * r[:, 0] + s * r[:, 1], c * r[:, 1] - s * r[:, 0], r[:, 2]], axis=1)
    v_out = np.stack([c * v[:, 0] + s * v[:, 1], c * v[:, 1] - s * v[:, 0], v[:, 2]], axis=1)
    return r_out, v_out


def with_threads(count, func):
    def run():
        tavrolin.set_num_threads(count)
        return func()

    return run


def bench_one_core(n, rounds):
    print(f"-- sv.itrf from GCRF, N = {n}, one thread")
    r, v = leo_states(n)
    t = Time(epochs(n))
    sv = StateVector(t, r, v, GCRF)
    tavrolin.set_num_threads(1)
    sv.itrf  # nodes and the Time's derived epochs are cached: time the steady state
    ours, rotation, copy = alternate(
        [lambda: sv.itrf, lambda: era_rotation(t, r, v), lambda: copy_same_bytes(r, v, 1)], rounds
    )
    line("tavrolin sv.itrf", ours, n)
    line("NumPy ERA + rotation of r and v", rotation, n)
    line("NumPy copy of r and v", copy, n)
    return [
        verdict("sv.itrf / NumPy ERA + rotation", ours, rotation, 0.35),
        verdict("sv.itrf / NumPy copy", ours, copy, 4.0),
    ]


def bench_every_core(n, rounds):
    print(f"-- N = {n}: {THREADS} threads against one ({len(os.sched_getaffinity(0))} CPUs here)")
    r, v = leo_states(min(n, 10**6))
    r, v = np.resize(r, (n, 3)), np.resize(v, (n, 3))
    t = Time(epochs(n))
    fixed = StateVector(t, r, v, ITRF)
    celestial = StateVector(t, r, v, GCRF)
    celestial.itrf
    results = []
    copy_1, copy_n = alternate([lambda: copy_same_bytes(r, v, 1), lambda: copy_same_bytes(r, v, THREADS)], rounds)
    line("NumPy copy of r and v, 1 thread", copy_1, n)
    line(f"NumPy copy of r and v, {THREADS} Python threads", copy_n, n)
    for name, func in (("sv.geo() from ITRF", fixed.geo), ("sv.itrf from GCRF", lambda: celestial.itrf)):
        one, many = alternate([with_threads(1, func), with_threads(THREADS, func)], rounds)
        line(f"{name}, 1 thread", one, n)
        line(f"{name}, {THREADS} threads", many, n)
        results.append(verdict(f"{name}: 1 thread / {THREADS} threads", one, many, 6.0, at_least=True))
        results.append(verdict(f"{name}, {THREADS} threads / copy on {THREADS} threads", many, copy_n, 2.0))
    tavrolin.set_num_threads(1)
    return results


# -- the cluster: states generated on the workers from the block index

T0 = np.datetime64("2026-06-01T00:00:00", "ns")
OBJECTS = 30_000  # a catalogue at 1 s steps: epoch k is object k % OBJECTS at k // OBJECTS s
MU = 3.986004418e14


def generated_time(k):
    return T0 + (k // OBJECTS).astype("timedelta64[s]")


def generated_states(k):
    """Circular orbits of 6800-7780 km of all inclinations: positions (m) and velocities (m/s)
    in GCRF, (len(k), 6)."""
    obj = k % OBJECTS
    a = 6.8e6 + (obj % 50) * 2e4
    phase = (k // OBJECTS) * np.sqrt(MU / a**3) + obj * 0.1
    inc, node = 0.1 + (obj % 97) * 0.03, obj * 0.37
    cu, su, ci, si, co, so = np.cos(phase), np.sin(phase), np.cos(inc), np.sin(inc), np.cos(node), np.sin(node)
    speed = np.sqrt(MU / a)
    out = np.empty((len(k), 6))
    out[:, 0], out[:, 1], out[:, 2] = a * (co * cu - so * ci * su), a * (so * cu + co * ci * su), a * si * su
    out[:, 3] = speed * (-co * su - so * ci * cu)
    out[:, 4] = speed * (-so * su + co * ci * cu)
    out[:, 5] = speed * si * cu
    return out


def in_memory_block(k):
    """The highest latitude of one generated block, converted in this process."""
    states = generated_states(k)
    t = Time(generated_time(k))
    r, v = GCRF.transform_to(ITRF, t, states[:, :3], states[:, 3:])
    return WGS84.geodetic_state_from_state_vector(r, v)["lat"].max()


def highest_latitude(n, block):
    """The highest geodetic latitude of `n` generated epochs, as a lazy dask scalar."""
    import dask.array as da

    import tavrolin.dask as tdask

    k = da.arange(n, chunks=block, dtype=np.int64)
    t = k.map_blocks(generated_time, dtype="datetime64[ns]", meta=np.empty(0, "datetime64[ns]"))
    states = k.map_blocks(generated_states, new_axis=1, chunks=(k.chunks[0], (6,)), meta=np.empty((0, 6)))
    return tdask.geo(t, states[:, :3], states[:, 3:], "gcrf")["lat"].max()


def start_sampling(dask_worker):
    """Samples this worker's resident memory every 5 ms from now on. (getrusage's peak will
    not do: Linux carries it over exec from the parent, here a process holding 10^7 epochs.)"""
    state = {"peak": current_rss(), "running": True}

    def sample():
        while state["running"]:
            state["peak"] = max(state["peak"], current_rss())
            time.sleep(0.005)

    dask_worker.rss_sampling = state
    threading.Thread(target=sample, daemon=True).start()


def stop_sampling(dask_worker):
    """The peak resident memory since start_sampling (bytes)."""
    state = dask_worker.rss_sampling
    state["running"] = False
    return state["peak"]


def current_rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# Distributed starts workers with MALLOC_TRIM_THRESHOLD_=65536, which also turns off glibc's
# adaptive mmap threshold: every array above 128 KiB is then a fresh mapping, page-faulted in
# and unmapped again, block after block. Thresholds above a block's arrays keep that memory in
# the worker's heap for the next block.
WORKER_ENVIRONMENTS = (
    ("distributed's default worker malloc", {"MALLOC_TRIM_THRESHOLD_": "65536"}),
    ("malloc thresholds of 256 MiB", {"MALLOC_TRIM_THRESHOLD_": str(2**28), "MALLOC_MMAP_THRESHOLD_": str(2**28)}),
)


def in_memory_seconds_per_epoch(block, count=16):
    """Seconds per epoch of generating, converting and reducing `count` consecutive blocks in
    this process on one thread, after one to warm up."""
    tavrolin.set_num_threads(1)
    in_memory_block(np.arange(block, dtype=np.int64))
    total = seconds(lambda: [in_memory_block(np.arange(i * block, (i + 1) * block)) for i in range(count)])
    return total / (count * block)


def in_memory_baseline(block, environ):
    """in_memory_seconds_per_epoch in a fresh process with a worker's environment: the malloc
    settings change the cost of a block's allocations as much as anything dask does."""
    code = f"import bench_scale; print(bench_scale.in_memory_seconds_per_epoch({block}))"
    result = subprocess.run(
        [sys.executable, "-c", code], env={**os.environ, **environ, "TAVROLIN_NUM_THREADS": "1"},
        cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True, text=True, check=True,
    )
    return float(result.stdout)


def bench_cluster(n, block, workers):
    print(f"-- tavrolin.dask on a LocalCluster of {workers} worker processes, N = {n}, blocks of {block}")
    try:
        import dask
        from distributed import Client, LocalCluster
    except ImportError:
        print("  dask or distributed not installed (pip install '.[dask]')")
        return []
    results = []
    for label, environ in WORKER_ENVIRONMENTS:
        own = in_memory_baseline(block, environ)
        # One thread per worker for the kernels too, as for BLAS (distributed sets OMP_NUM_THREADS).
        environ = {"TAVROLIN_NUM_THREADS": "1", **environ}
        config = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in environ.items()}
        with dask.config.set(config), LocalCluster(
            n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=":0",
            silence_logs=logging.CRITICAL,  # workers' heartbeats racing the shutdown
        ) as cluster, Client(cluster) as client:
            highest_latitude(2 * workers * block, block).compute()  # warm: imports, caches
            idle = client.run(current_rss)
            highest = highest_latitude(n, block)
            client.run(start_sampling)
            start = time.perf_counter()
            value = highest.compute()
            wall = time.perf_counter() - start
            peaks = client.run(stop_sampling)
        print(f"  {label}:")
        line("  in memory, one thread, a fresh process of the same malloc", own * block, block)
        line(f"  {workers} workers over all blocks, wall x workers", wall * workers, n)
        print(f"    highest latitude {math.degrees(value):.4f} deg")
        block_bytes = block * (8 + 48 + 48 + 48)  # time, states, ITRF states, records
        growth = [(peaks[a] - idle[a]) / 2**20 for a in sorted(peaks)]
        print(f"    peak RSS above the idle worker: {', '.join(f'{g:.0f}' for g in growth)} MiB; "
              f"a block's arrays {block_bytes / 2**20:.1f} MiB: at most {max(growth) * 2**20 / block_bytes:.1f} blocks")
        results.append(verdict("    throughput per worker / in memory on one thread", own, wall * workers / n, 0.7, at_least=True))
    return results


def bench_memory(n):
    print(f"-- memory of sv.itrf from GCRF, N = {n}")
    r, v = leo_states(min(n, 10**6))
    r, v = np.resize(r, (n, 3)), np.resize(v, (n, 3))
    sv = StateVector(Time(epochs(n)), r, v, GCRF)
    sv.itrf  # fills the Time's caches of derived epochs; measure the next call
    tracemalloc.start()
    base, _ = tracemalloc.get_traced_memory()
    out = sv.itrf
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    outputs = out.r.nbytes + out.v.nbytes
    print(f"  peak {peak - base} bytes, kept {current - base} bytes; outputs {outputs} bytes")
    return [verdict("tracemalloc peak / outputs", peak - base, outputs, 1.05)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    rounds = 2 if args.quick else 5
    results = bench_one_core(10**5 if args.quick else 10**6, rounds)
    results += bench_every_core(10**6 if args.quick else 10**7, rounds)
    if args.quick:
        results += bench_cluster(10**6, 50_000, 2)
    else:
        results += bench_cluster(10**8, 250_000, 4)
    results += bench_memory(10**6 if args.quick else 10**7)
    print("all targets met" if all(results) else "some targets missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
