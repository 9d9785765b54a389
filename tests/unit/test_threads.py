"""Many threads building, converting and reading containers that share their inputs.

The frames module's transformation lets the other threads run in the middle of a conversion
(a large NumPy product releases the interpreter lock, and so does `time.sleep(0)`), and the
interpreter is told to switch threads far more often than usual. Every result is compared with
the one computed on a single thread beforehand.
"""

import json
import pickle
import sys
import threading
import time

import numpy as np
import pytest

import support
from doubles import ellipsoid_double, frames_double
from doubles.frames_double import Frame
from doubles.time_double import Time
from tavrolin.coords.state import COE, Geo, State, StateVector
from tavrolin.datamodel import GeodeticState_dtype

THREADS = 12
SECONDS = 2.0
N = 16
FIELDS = ("lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot")


class Discard(list):
    def append(self, item):
        pass


@pytest.fixture
def busy_interpreter(monkeypatch):
    # The doubles' call records would grow without bound.
    monkeypatch.setattr(frames_double, "calls", Discard())
    monkeypatch.setattr(Time, "calls", Discard())
    monkeypatch.setattr(ellipsoid_double, "calls", Discard())
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(previous)


_BLOCK = np.ones((200, 200))


def releasing_transform(source, target, time_, r, v):
    _BLOCK @ _BLOCK  # BLAS runs without the interpreter lock
    time.sleep(0)
    return np.asarray(r) * 2.0 + 1.0, np.asarray(v) * -3.0


def run_threads(work):
    """Runs `work(index)` on THREADS threads until SECONDS have passed; returns the number of
    rounds each thread completed."""
    deadline = time.monotonic() + SECONDS
    start = threading.Barrier(THREADS)
    errors, rounds = [], [0] * THREADS

    def loop(index):
        try:
            start.wait()
            while time.monotonic() < deadline:
                work(index)
                rounds[index] += 1
        except BaseException as error:  # reported below, with the thread's traceback
            errors.append(error)

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    if errors:
        raise errors[0]
    return rounds


def test_shared_inputs_converted_on_many_threads(busy_interpreter):
    Frame.transform_hook = releasing_transform
    t = Time(np.arange(N) * 60.0)
    r = np.arange(3.0 * N).reshape(N, 3) + 7000e3
    v = np.arange(3.0 * N).reshape(N, 3) * 0.5 + 1.0
    records = np.zeros(N, GeodeticState_dtype)
    for i, name in enumerate(FIELDS):
        records[name] = np.arange(N) * 0.01 + i
    shared = StateVector(t, r, v)

    # Single-threaded reference.
    expected_itrf = (r * 2.0 + 1.0, v * -3.0)
    expected_geo = {name: getattr(StateVector(t, r, v).geo(), name) for name in FIELDS}
    r_before, v_before = r.copy(), v.copy()

    def work(index):
        own = StateVector(t, r, v, "gcrf")
        for sv in (shared, own):
            assert np.shares_memory(sv.r, r) and np.shares_memory(sv.v, v)
            for converted in (sv.itrf, sv.to_frame("itrf"), sv.to_frame(frames_double.ITRF)):
                assert converted.frame is frames_double.ITRF
                np.testing.assert_array_equal(converted.r, expected_itrf[0])
                np.testing.assert_array_equal(converted.v, expected_itrf[1])
            same = sv.to_frame(sv.frame)
            assert same.frame is sv.frame and np.shares_memory(same.r, r)
            geo = sv.geo()
            assert geo.time is sv.time and geo.frame is frames_double.ITRF
            for name in FIELDS:
                np.testing.assert_array_equal(getattr(geo, name), expected_geo[name])
        viewing = Geo(t, records)
        filled = Geo(t, lat=records["lat"], lon=records["lon"], alt=records["alt"])
        for name in FIELDS:
            np.testing.assert_array_equal(getattr(viewing, name), records[name])
        np.testing.assert_array_equal(filled.lat, records["lat"])
        assert np.isnan(filled.alt_dot).all()
        assert COE(t).time is t
        state = pickle.loads(pickle.dumps(State()))
        assert state.frame is None and state.time is None

    rounds = run_threads(work)
    assert min(rounds) > 0, rounds
    # Nothing wrote into the shared inputs.
    np.testing.assert_array_equal(r, r_before)
    np.testing.assert_array_equal(v, v_before)


def test_writes_through_views_on_other_threads(busy_interpreter):
    # Each thread owns one row of a shared array and writes it only through the containers'
    # views; the rows of the others must not be disturbed.
    r = np.zeros((THREADS, 3))
    v = np.zeros((THREADS, 3))
    t = Time(np.arange(THREADS))
    shared = StateVector(t, r, v)

    def work(index):
        sv = StateVector(t, r, v) if index % 2 else shared
        row = sv.r[index]
        row += 1.0
        sv.v[index] = sv.r[index]
        time.sleep(0)

    rounds = run_threads(work)
    np.testing.assert_array_equal(r[:, 0], rounds)
    np.testing.assert_array_equal(v, r)


def test_first_signature_reads_on_many_threads(python):
    # A method's signature is built on first use, by Python code; threads asking at once must
    # all get the one that is kept. A fresh process, for a first use.
    result = python(
        support.WITH_DOUBLES
        + """
import json, sys, threading
sys.setswitchinterval(1e-6)
from tavrolin.coords.state import StateVector

seen = {"to_frame": [], "geo": []}
start = threading.Barrier(16)

def read():
    start.wait()
    for name, found in seen.items():
        found.append(getattr(StateVector, name).__signature__)

threads = [threading.Thread(target=read) for _ in range(16)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps({name: [len({id(s) for s in found}),
                         all(s is getattr(StateVector, name).__signature__ for s in found)]
                  for name, found in seen.items()}))
"""
    )
    assert json.loads(result.stdout) == {"to_frame": [1, True], "geo": [1, True]}
