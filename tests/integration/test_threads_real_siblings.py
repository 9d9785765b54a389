"""Many threads converting containers with the real frames, time and ellipsoid modules, whose
NumPy and ERFA work may release the interpreter lock in the middle of a conversion; the
interpreter switches threads far more often than usual. Every result is compared with the one
computed on a single thread beforehand."""

import sys
import threading
import time

import numpy as np
import pytest

from tavrolin.coords.state import StateVector
from tavrolin.time.time import Time

THREADS = 12
SECONDS = 2.0


@pytest.fixture
def busy_interpreter():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(previous)


def test_real_siblings_on_many_threads(busy_interpreter):
    n = 500
    epochs = np.datetime64("2024-03-20T12:00", "ns") + np.arange(n) * np.timedelta64(60, "s")
    t = Time(epochs)
    angle = np.arange(n) * 1e-3
    r = np.stack([7000e3 * np.cos(angle), 7000e3 * np.sin(angle), 1000e3 * np.ones(n)], axis=1)
    v = np.stack([-7.5e3 * np.sin(angle), 7.5e3 * np.cos(angle), np.zeros(n)], axis=1)
    shared = StateVector(t, r, v)
    itrf = shared.itrf
    expected = [np.array(itrf.r), np.array(itrf.v), shared.geo().lat.copy()]
    deadline = time.monotonic() + SECONDS
    start = threading.Barrier(THREADS)
    rounds, bad, errors = [0] * THREADS, [], []

    def loop(index):
        try:
            start.wait()
            while time.monotonic() < deadline:
                sv = shared if index % 2 else StateVector(t, r, v)
                fixed = sv.itrf
                if not (np.array_equal(fixed.r, expected[0]) and np.array_equal(fixed.v, expected[1])
                        and np.array_equal(sv.geo().lat, expected[2])):
                    bad.append(index)
                rounds[index] += 1
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    assert bad == [] and min(rounds) > 0, (rounds, bad)
