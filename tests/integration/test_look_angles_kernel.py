"""The native look-angle kernel against NumPy's atan2 and sqrt on the same rotated vectors."""

import math
import os
import sys

import numpy as np
import pytest

import tavrolin
from tavrolin._look_angles import fill_look_angles
from tavrolin.datamodel.structured import AER_dtype
from tavrolin.frames.frames import ENU

SITE = ENU(0.61, -2.2, 120.0)


def numpy_look_angles(origin, rotation, r):
    e, n, u = ((r - origin) @ rotation.T).T
    h = np.hypot(e, n)
    return np.arctan2(e, n) % (2.0 * math.pi), np.arctan2(u, h), np.hypot(h, u)


def kernel(r, origin=SITE.origin, rotation=SITE.rotation):
    out = np.empty(len(r), dtype=AER_dtype)
    fill_look_angles(np.ascontiguousarray(origin), np.ascontiguousarray(rotation), r, out)
    return out


def test_every_direction_agrees_with_numpy():
    rng = np.random.default_rng(5)
    d = rng.normal(size=(10_003, 3)) * rng.choice([1e3, 1e6, 4e7], size=(10_003, 1))
    r = SITE.origin + d
    out = kernel(r)
    az, el, rng_ = numpy_look_angles(SITE.origin, SITE.rotation, r)
    assert out["azimuth"].min() >= 0.0 and out["azimuth"].max() < 2.0 * math.pi
    # Azimuth is as well defined as the horizontal direction: weighted by cos(elevation).
    d_az = (out["azimuth"] - az + math.pi) % (2.0 * math.pi) - math.pi
    assert np.abs(d_az * np.cos(el)).max() < 4e-16 * 2.0 * math.pi
    np.testing.assert_allclose(out["elevation"], el, rtol=0, atol=4e-16 * math.pi)
    np.testing.assert_allclose(out["range"], rng_, rtol=1e-15)  # two roundings of sqrt


def test_strided_positions_and_records():
    r = np.asfortranarray(SITE.origin + np.random.default_rng(1).normal(size=(37, 3)) * 1e6)
    records = np.zeros(74, dtype=AER_dtype)
    fill_look_angles(SITE.origin, np.ascontiguousarray(SITE.rotation), r, records[::2])
    expected = kernel(np.ascontiguousarray(r))
    assert records[::2].tobytes() == expected.tobytes()
    assert not records[1::2].tobytes().strip(b"\0")


def test_the_site_itself_zenith_nadir_and_nan():
    east, north, up = SITE.rotation
    r = SITE.origin + np.array([[0.0, 0.0, 0.0], 5e5 * up, -5e5 * up, [np.nan, 0.0, 0.0]])
    out = kernel(r)
    assert out["azimuth"][0] == 0.0  # atan2(0, 0)
    np.testing.assert_allclose(out["elevation"][1:3], [math.pi / 2, -math.pi / 2], rtol=0, atol=1e-15)
    assert out["range"][0] == 0.0 and out["elevation"][0] == 0.0
    assert np.isnan(out[3].tolist()).all()


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.zeros(2), SITE.rotation, np.zeros((1, 3)), np.empty(1, AER_dtype)), "origin must be 3"),
        ((SITE.origin, np.zeros((3, 2)), np.zeros((1, 3)), np.empty(1, AER_dtype)), "rotation must be 9"),
        ((SITE.origin, np.asfortranarray(SITE.rotation), np.zeros((1, 3)), np.empty(1, AER_dtype)),
         "not C-contiguous"),
        ((SITE.origin, SITE.rotation, np.zeros((1, 2)), np.empty(1, AER_dtype)), "positions must be a strided"),
        ((SITE.origin, SITE.rotation, np.zeros((1, 3), np.float32), np.empty(1, AER_dtype)), "Buffer dtype"),
        ((SITE.origin, SITE.rotation, np.zeros((2, 3)), np.empty(1, AER_dtype)), "out must be a writable 1-D"),
        ((SITE.origin, SITE.rotation, np.zeros((1, 3)), np.empty(1, "f8")), "records of 24 bytes"),
    ],
)
def test_arguments_are_checked(args, message):
    with pytest.raises((ValueError, BufferError), match=message):
        fill_look_angles(*args)


def test_no_reference_or_export_is_left_behind():
    """Inputs' reference counts are unchanged after many calls, on the success path and on
    each failure path, and every array can be resized afterwards (no buffer export held)."""
    origin, rotation = SITE.origin.copy(), SITE.rotation.copy()  # resized below
    r, out, short = np.zeros((4, 3)), np.empty(4, AER_dtype), np.empty(3, AER_dtype)
    calls = [
        ((origin, rotation, r, out), None),
        ((origin[:2], rotation, r, out), ValueError),
        ((origin, rotation, r, short), ValueError),
        ((origin, rotation, r[:, :2], out), ValueError),
    ]
    for args, error in calls:
        before = [sys.getrefcount(a) for a in args]
        for _ in range(2000):
            try:
                fill_look_angles(*args)
            except ValueError:
                assert error is ValueError
        assert [sys.getrefcount(a) for a in args] == before
    for a in (origin, rotation, r, out, short):
        a.resize(0, refcheck=False)


@pytest.fixture
def threads():
    """Sets the thread count for one test and puts the previous one back."""
    previous = tavrolin.get_num_threads()
    yield tavrolin.set_num_threads
    tavrolin.set_num_threads(previous)


@pytest.mark.parametrize("count", [2, 3, 8])
@pytest.mark.parametrize("n", [4095, 4096, 100_003])
def test_results_are_bit_identical_for_any_thread_count(threads, count, n):
    # Directions of every kind, with the zero, zenith and NaN lanes of the slow path among them.
    rng = np.random.default_rng(11)
    d = rng.normal(size=(n, 3)) * rng.choice([1e3, 1e6, 4e7], size=(n, 1))
    d[rng.choice(n, 40, replace=False)] = [0.0, 0.0, 0.0]
    d[rng.choice(n, 40, replace=False)] = 3e5 * SITE.rotation[2]  # up
    d[rng.choice(n, 40, replace=False)] = [np.nan, 0.0, 0.0]
    r = np.asfortranarray(SITE.origin + d)
    threads(1)
    alone = kernel(r)
    threads(count)
    assert kernel(r).tobytes() == alone.tobytes()


# Inputs and output of stride 0: as many epochs as the test wants (seconds of work on one
# thread) in no memory.
LONG_CALL = """
import os, signal, threading, time
import numpy as np
import tavrolin
from tavrolin._look_angles import fill_look_angles
from tavrolin.datamodel.structured import AER_dtype
from tavrolin.frames.frames import ENU

SITE = ENU(0.61, -2.2, 120.0)

def call(n, threads):
    tavrolin.set_num_threads(threads)
    r = np.broadcast_to(SITE.origin + np.array([1e6, -2e6, 3e5]), (n, 3))
    out = np.lib.stride_tricks.as_strided(np.zeros(1, AER_dtype), (n,), (0,), writeable=True)
    fill_look_angles(SITE.origin, np.ascontiguousarray(SITE.rotation), r, out)
    return out[:1].copy()

def workers():
    return len(os.listdir("/proc/self/task"))
"""


# SIGINT goes to the whole process, whose pool threads are counted: a fresh one.
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="no per-thread /proc here")
@pytest.mark.parametrize("count", [1, 4])
def test_ctrl_c_interrupts_a_long_call_promptly(python, count):
    result = python(
        LONG_CALL
        + f"""
before = workers()
call(1_000_000, {count})
print(workers() - before)  # the pool's threads, started for a large call and kept
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    call(4_000_000_000, {count})
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - start - 0.3)
else:
    print("finished", time.perf_counter() - start)
# Healthy after: the next call runs to the end with the result of one thread.
small = call(100_000, {count})
tavrolin.set_num_threads(1)
print(small.tobytes() == call(100_000, 1).tobytes())
"""
    )
    started, outcome, late, same = result.stdout.split()[:4]
    assert int(started) == count - 1, result.stdout
    assert outcome == "interrupted", result.stdout
    assert float(late) < 0.25, result.stdout
    assert same == "True"
