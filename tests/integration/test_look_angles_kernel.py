"""The native look-angle kernel against NumPy's atan2 and sqrt on the same rotated vectors."""

import math
import os
import sys

import numpy as np
import pytest

import tavrolin
from tavrolin.datamodel.structured import AER_dtype
from tavrolin.frames.frames import ENU
from tavrolin.topocentric._look_angles import fill_look_angles

SITE = ENU(0.61, -2.2, 120.0)


def numpy_look_angles(origin, rotation, r):
    e, n, u = ((r - origin) @ rotation.T).T
    h = np.hypot(e, n)
    return np.arctan2(e, n) % (2.0 * math.pi), np.arctan2(u, h), np.hypot(h, u)


def kernel(r, origin=SITE.origin, rotation=SITE.rotation):
    out = np.empty(len(r), dtype=AER_dtype)
    fill_look_angles(np.ascontiguousarray(origin), np.ascontiguousarray(rotation), r, out)
    return out


def kernel_with_rates(r, v):
    out, rise = np.empty(len(r), dtype=AER_dtype), np.empty(len(r))
    fill_look_angles(SITE.origin, np.ascontiguousarray(SITE.rotation), r, out, v, rise)
    return out, rise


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


def test_the_rate_of_elevation_is_that_of_a_central_difference():
    # rise / (h (h^2 + u^2)) is d(elevation)/dt; the difference over +-0.1 ms is good to
    # ~1e-7 relative here, and its rounding (1e-12 rad/s) is far below the rates.
    rng = np.random.default_rng(3)
    n = 5000
    r = SITE.origin + rng.normal(size=(n, 3)) * rng.choice([2e5, 2e6, 4e7], size=(n, 1))
    v = rng.normal(size=(n, 3)) * 5e3
    out, rise = kernel_with_rates(r, v)
    dt = 1e-4
    rate = (kernel(r + v * dt)["elevation"] - kernel(r - v * dt)["elevation"]) / (2.0 * dt)
    h = out["range"] * np.cos(out["elevation"])
    np.testing.assert_allclose(rise / (h * out["range"] ** 2), rate, rtol=1e-6, atol=1e-11)
    # The look angles do not change when the rates are asked for.
    assert out.tobytes() == kernel(r).tobytes()


def test_strided_velocities_and_rates():
    rng = np.random.default_rng(2)
    r = SITE.origin + rng.normal(size=(37, 3)) * 1e6
    v = np.asfortranarray(rng.normal(size=(37, 3)) * 7e3)
    out, rise = np.empty(37, AER_dtype), np.zeros(74)
    fill_look_angles(SITE.origin, np.ascontiguousarray(SITE.rotation), r, out, v=v, rise=rise[1::2])
    assert rise[1::2].tobytes() == kernel_with_rates(r, np.ascontiguousarray(v))[1].tobytes()
    assert not rise[::2].any()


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


@pytest.mark.parametrize(
    "v, rise, error, message",
    [
        (np.zeros((2, 3)), None, TypeError, "v and rise together"),
        (None, np.zeros(2), TypeError, "v and rise together"),
        (np.zeros((3, 3)), np.zeros(2), ValueError, "v and rise must have 2 rows"),
        (np.zeros((2, 3)), np.zeros(3), ValueError, "v and rise must have 2 rows"),
        (np.zeros((2, 2)), np.zeros(2), ValueError, "velocities must be a strided"),
        (np.zeros((2, 3)), np.zeros(2, np.float32), ValueError, "Buffer dtype"),
        (np.zeros((2, 3)), np.broadcast_to(0.0, (2,)), ValueError, "read-only"),
    ],
)
def test_velocities_and_rates_are_checked(v, rise, error, message):
    # A read-only `rise` (a broadcast view) is refused by the buffer request itself.
    args = (SITE.origin, np.ascontiguousarray(SITE.rotation), np.zeros((2, 3)), np.empty(2, AER_dtype))
    with pytest.raises((error, BufferError), match=message):
        fill_look_angles(*args, v=v, rise=rise)


def test_no_reference_or_export_is_left_behind():
    """Inputs' reference counts are unchanged after many calls, on the success path and on
    each failure path, and every array can be resized afterwards (no buffer export held)."""
    origin, rotation = SITE.origin.copy(), SITE.rotation.copy()  # resized below
    r, out, short = np.zeros((4, 3)), np.empty(4, AER_dtype), np.empty(3, AER_dtype)
    v, rise = np.ones((4, 3)), np.empty(4)
    calls = [
        ((origin, rotation, r, out), None),
        ((origin[:2], rotation, r, out), ValueError),
        ((origin, rotation, r, short), ValueError),
        ((origin, rotation, r[:, :2], out), ValueError),
        ((origin, rotation, r, out, v, rise), None),
        ((origin, rotation, r, out, v, rise[:3]), ValueError),
    ]
    for args, error in calls:
        before = [sys.getrefcount(a) for a in args]
        for _ in range(2000):
            try:
                fill_look_angles(*args)
            except ValueError:
                assert error is ValueError
        assert [sys.getrefcount(a) for a in args] == before
    for a in (origin, rotation, r, out, short, v, rise):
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
    v = rng.normal(size=(n, 3)) * 7e3
    threads(1)
    alone = kernel_with_rates(r, v)
    threads(count)
    split = kernel_with_rates(r, v)
    assert split[0].tobytes() == alone[0].tobytes() and split[1].tobytes() == alone[1].tobytes()


# Inputs and output of stride 0: as many epochs as the test wants (seconds of work on one
# thread) in no memory.
LONG_CALL = """
import os, signal, threading, time
import numpy as np
import tavrolin
from tavrolin.topocentric._look_angles import fill_look_angles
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
