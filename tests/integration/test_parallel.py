"""The native kernels' threads: the setting, determinism, interruption, fork and concurrency.

The geodetic kernel is the one threaded kernel driven here; the pool it runs on is shared by
every native kernel, so these properties hold for all of them.
"""

import os
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest

import tavrolin
from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.mathtools.ellipsoid._geodetic import fill_geodetic_states
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84

from test_geodetic_kernel import HARD_CASES


@pytest.fixture
def threads():
    """Sets the thread count for one test and puts the previous one back."""
    previous = tavrolin.get_num_threads()
    yield tavrolin.set_num_threads
    tavrolin.set_num_threads(previous)


def states(r, v):
    out = np.empty(len(r), dtype=GeodeticState_dtype)
    with np.errstate(all="ignore"):
        fill_geodetic_states(WGS84.a, WGS84.e2, r, v, out)
    return out


@pytest.fixture(scope="module")
def mixed_points():
    """Ordinary points with every hard case (the kernel's slow lanes) scattered among them."""
    rng = np.random.default_rng(5)
    n = 300_007
    r = rng.normal(size=(n, 3)) * rng.uniform(1e3, 5e7, size=(n, 1))
    v = rng.normal(size=(n, 3)) * 7e3
    rows = rng.choice(n, size=(50, len(HARD_CASES)), replace=False)
    for k, (hard_r, hard_v) in enumerate(HARD_CASES.values()):
        r[rows[:, k]], v[rows[:, k]] = hard_r, hard_v
    return r, v


class TestSetting:
    def test_set_and_get(self, threads):
        threads(3)
        assert tavrolin.get_num_threads() == 3

    @pytest.mark.parametrize("value", [np.int64(4), np.uint8(4), 4])
    def test_any_integer_type_is_taken(self, threads, value):
        threads(value)
        assert tavrolin.get_num_threads() == 4 and type(tavrolin.get_num_threads()) is int

    @pytest.mark.parametrize(
        "value, error",
        [
            (0, ValueError),
            (-2, ValueError),
            (1025, ValueError),
            (2**63, ValueError),
            (2.0, TypeError),
            (np.float64(2.0), TypeError),
            ("2", TypeError),
            (True, TypeError),
            (np.bool_(True), TypeError),
            (None, TypeError),
        ],
    )
    def test_invalid_counts_are_refused_and_change_nothing(self, threads, value, error):
        threads(2)
        with pytest.raises(error, match="number of threads"):
            tavrolin.set_num_threads(value)
        assert tavrolin.get_num_threads() == 2

    @pytest.mark.parametrize(
        "text, expected, warns",
        [
            ("5", 5, False),
            (" 2 ", 2, False),
            ("1024", 1024, False),
            ("", "cpus", False),
            ("0", "cpus", True),
            ("many", "cpus", True),
            ("1025", "cpus", True),
            ("99999999999999999999", "cpus", True),
        ],
    )
    # The variable is read when the package is imported: a fresh interpreter each.
    def test_environment_variable(self, python, text, expected, warns):
        result = python(
            """
            import os, warnings
            warnings.simplefilter("always")
            with warnings.catch_warnings(record=True) as caught:
                import tavrolin
            print(tavrolin.get_num_threads(), len(os.sched_getaffinity(0)))
            print("|".join(str(w.message) for w in caught))
            """,
            env={"TAVROLIN_NUM_THREADS": text},
        )
        counts, messages = result.stdout.split("\n")[:2]
        count, cpus = counts.split()
        assert int(count) == (int(cpus) if expected == "cpus" else expected)
        assert ("TAVROLIN_NUM_THREADS" in messages) == warns

    # The default is taken when the package is imported: a fresh interpreter.
    @pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity here")
    def test_default_is_the_affinity_not_the_machine(self, python):
        result = python(
            """
            import os
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
            import tavrolin
            print(tavrolin.get_num_threads())
            """,
            env={"TAVROLIN_NUM_THREADS": ""},
        )
        assert result.stdout.strip() == "1"


@pytest.mark.parametrize("count", [2, 3, 7, 16])
@pytest.mark.parametrize("n", [4095, 4096, 70_001, 300_007])
def test_results_are_bit_identical_for_any_thread_count(threads, mixed_points, count, n):
    r, v = (a[:n] for a in mixed_points)
    threads(1)
    alone = states(r, v)
    threads(count)
    split = states(r, v)
    assert split.tobytes() == alone.tobytes()


def test_strided_inputs_split_like_contiguous_ones(threads, mixed_points):
    r, v = mixed_points
    r_f, v_t = np.asfortranarray(r), np.ascontiguousarray(v.T).T
    threads(1)
    alone = states(r, v)
    threads(5)
    assert states(r_f, v_t).tobytes() == alone.tobytes()


def test_concurrent_calls_from_python_threads_give_the_same_results(threads, mixed_points):
    # One call has the pool; the others run on their own threads meanwhile.
    r, v = mixed_points
    threads(1)
    expected = states(r, v).tobytes()
    threads(4)
    results = [None] * 6
    errors = []

    def convert(i):
        try:
            results[i] = [states(r, v).tobytes() for _ in range(3)]
        except BaseException as exc:  # reported below
            errors.append(exc)

    workers = [threading.Thread(target=convert, args=(i,)) for i in range(len(results))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors
    assert all(got == expected for each in results for got in each)


# Points inside the evolute take the kernel's slow path (~0.15 us each on one core): enough
# work for several seconds, from inputs of stride 0.
LONG_CALL = """
import os, signal, threading, time
import numpy as np
import tavrolin
from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.mathtools.ellipsoid._geodetic import fill_geodetic_states
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84

def call(n, threads):
    tavrolin.set_num_threads(threads)
    r = np.broadcast_to(np.array([2e4, 1e4, 5e3]), (n, 3))
    v = np.broadcast_to(np.array([1.0, 2.0, 3.0]), (n, 3))
    out = np.empty(n, dtype=GeodeticState_dtype)
    with np.errstate(all="ignore"):
        fill_geodetic_states(WGS84.a, WGS84.e2, r, v, out)
    return out
"""


# SIGINT goes to the whole process: a fresh one.
@pytest.mark.parametrize("count", [1, 4])
def test_ctrl_c_interrupts_a_long_call_promptly(python, count):
    result = python(
        LONG_CALL
        + f"""
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    call(40_000_000, {count})
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - start - 0.3)
else:
    print("finished", time.perf_counter() - start)
# Healthy after: the pool runs the next call to the end, with the right result.
small = call(100_000, {count})
tavrolin.set_num_threads(1)
print(small.tobytes() == call(100_000, 1).tobytes())
"""
    )
    outcome, late = result.stdout.split()[:2]
    assert outcome == "interrupted", result.stdout
    assert float(late) < 0.25, result.stdout
    assert result.stdout.split()[2] == "True"


# The pool's threads are counted from none: a fresh process.
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="no per-thread /proc here")
def test_large_calls_start_the_pool_and_small_ones_do_not(python):
    result = python(
        LONG_CALL
        + """
def threads():
    return len(os.listdir("/proc/self/task"))
start = threads()
call(300_000, 1)
one = threads()
call(1_000, 4)
small = threads()
call(300_000, 4)
four = threads()
call(300_000, 3)
print(one - start, small - start, four - start, threads() - start)
"""
    )
    # Workers are started once, kept, and only as many as asked for.
    assert result.stdout.split() == ["0", "0", "3", "3"]


# The pool's threads are counted from none: a fresh process.
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="no per-thread /proc here")
def test_a_scoped_count_holds_for_its_thread_alone(python):
    result = python(
        LONG_CALL
        + """
from tavrolin._threads import scoped

def threads():
    return len(os.listdir("/proc/self/task"))
tavrolin.set_num_threads(4)
start = threads()
seen = []
with scoped(1):
    call_threads = tavrolin.get_num_threads()
    other = threading.Thread(target=lambda: seen.append(tavrolin.get_num_threads()))
    other.start()
    other.join()
    r = np.broadcast_to(np.array([2e4, 1e4, 5e3]), (300_000, 3))
    out = np.empty(len(r), dtype=GeodeticState_dtype)
    with np.errstate(all="ignore"):
        fill_geodetic_states(WGS84.a, WGS84.e2, r, r, out)
    inside = threads() - start
print(call_threads, seen[0], inside, tavrolin.get_num_threads())
"""
    )
    # One thread inside the block (no worker started), the process's count elsewhere and after.
    assert result.stdout.split() == ["1", "4", "0", "4"]


# Forking a pytest process with its threads is unsafe: a fresh process forks.
@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_forked_child_runs_threaded_calls(python):
    # The parent's workers do not exist in the child: it must not wait for them.
    result = python(
        LONG_CALL
        + """
import warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
expected = call(200_000, 4).tobytes()
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a hung child fails the test rather than stalling it
    os._exit(0 if call(200_000, 4).tobytes() == expected else 3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""
    )
    assert result.stdout.strip() == "0"


# Daemon threads inside conversions when the main thread ends: the interpreter ends each one as
# it takes the GIL back, in our kernels' pool, in NumPy, or in the interpreter, while the frames
# of the state module's calls are on its stack; a long call keeps pool workers running to the end.
EXIT_WITH_DAEMON_THREADS = """
import threading, time
import numpy as np
from tavrolin.coords.state import StateVector
from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.mathtools.ellipsoid._geodetic import fill_geodetic_states
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84
from tavrolin.time.time import Time
from tavrolin.topocentric import Site

n = 200_000
t = Time(np.datetime64("2024-03-20T12:00", "ns") + np.arange(n) * np.timedelta64(1, "s"))
angle = np.arange(n) * 1e-3
r = np.stack([7e6 * np.cos(angle), 7e6 * np.sin(angle), np.full(n, 1e6)], axis=1)
v = np.stack([-7.5e3 * np.sin(angle), 7.5e3 * np.cos(angle), np.zeros(n)], axis=1)
sv = StateVector(t, r, v)
site = Site(0.7, -1.2)
slow_r = np.broadcast_to(np.array([2e4, 1e4, 5e3]), (40_000_000, 3))
slow_out = np.empty(len(slow_r), dtype=GeodeticState_dtype)

def slow():
    with np.errstate(all="ignore"):
        fill_geodetic_states(WGS84.a, WGS84.e2, slow_r, slow_r, slow_out)

def loop(work):
    while True:
        work()

for work in (sv.geo, sv.geo, sv.geo, lambda: site.look_angles(sv), slow):
    threading.Thread(target=loop, args=(work,), daemon=True).start()
time.sleep(0.4)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_exit_with_daemon_threads_in_calls_is_clean(threads):
    runs = 20
    env = dict(os.environ, TAVROLIN_NUM_THREADS=str(threads))
    codes = []
    for batch in range(0, runs, 5):
        children = [
            subprocess.Popen(
                [sys.executable, "-c", EXIT_WITH_DAEMON_THREADS],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                env=env,
                cwd=tempfile.gettempdir(),
            )
            for _ in range(batch, min(runs, batch + 5))
        ]
        try:
            for child in children:
                out, err = child.communicate(timeout=120)
                codes.append((child.returncode, out.strip(), err[-300:]))
        finally:
            for child in children:
                child.kill()  # after a hang; a no-op for those that ended
                child.wait()
    assert all(code == (0, "exiting", "") for code in codes), codes
