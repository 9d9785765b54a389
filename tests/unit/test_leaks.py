"""Leaks and lifetimes: every operation, on its success and failure paths, repeated many times
leaves its inputs' reference counts and the traced memory as they were; arrays handed out
keep the caller's array exported exactly as long as they live; a container built from
another's arrays holds the caller's memory directly, however long the chain; cycles through a
container's frame, time or viewed arrays are collected.

The operations are listed once, in leakcheck/cases.py, which the leak-sanitizer script of CI
runs as well.
"""

import gc
import textwrap
import weakref

import numpy as np
import pytest

import tavrolin.coords.state as state
from support import WITH_DOUBLES
from doubles import frames_double
from doubles.time_double import Time
from leakcheck import cases
from leakcheck.steady import assert_steady
from tavrolin.coords.state import COE, Geo, State, StateVector
from tavrolin.datamodel import GeodeticState_dtype

N = cases.N
FIELDS = ("lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot")


@pytest.fixture
def world(monkeypatch, exporter):
    def patch(obj, name, value):
        if value is cases.DELETE:
            monkeypatch.delattr(obj, name)
        else:
            monkeypatch.setattr(obj, name, value)

    cases.quiet_doubles(patch)
    return cases.make_world(patch, exporter)


@pytest.mark.parametrize("case", cases.CASES, ids=lambda case: case.name)
def test_repeated_calls_leave_nothing_behind(case, world):
    op = case.setup(world)
    assert_steady(op, cases.watched(world), case.loops, case.raises, cases.SHARED)


def test_the_steadiness_check_sees_a_lost_reference_and_lost_memory(world):
    kept = []
    with pytest.raises(AssertionError, match="reference counts moved"):
        assert_steady(lambda: kept.append(world.r), cases.watched(world), 5000)
    kept.clear()
    with pytest.raises(AssertionError, match="traced memory grew"):
        assert_steady(lambda: kept.append(np.zeros(1)), {}, 5000)


# ---------------------------------------------------------------- lifetime of exports


@pytest.fixture
def quiet(monkeypatch):
    """The doubles keep no log of their calls (the log would hold the arrays)."""
    cases.quiet_doubles(lambda obj, name, value: monkeypatch.setattr(obj, name, value))


@pytest.fixture(params=["built directly", "through numpy.asarray"])
def accessors(request, monkeypatch):
    """The accessors' two roads: arrays built on the view, or numpy.asarray of the view."""
    if request.param != "built directly":
        monkeypatch.setattr(state, "numpy", cases.rebound_numpy())


def epochs(n=N):
    return Time(np.arange(n, dtype=float))


def assert_resizable_only_after(held, key, holders, shape):
    """`held[key]` (an ndarray that nothing else refers to) cannot be resized while any of the
    `holders` (more keys of `held`) lives, and can once they are all deleted, in order."""
    for name in holders:
        with pytest.raises(ValueError, match="cannot resize"):
            held[key].resize(shape)
        del held[name]
        gc.collect()
    held[key].resize(shape)


@pytest.mark.parametrize(
    "read",
    [lambda sv: sv.r, lambda sv: sv.v, lambda sv: sv.to_frame(sv.frame).v],
    ids=["r", "v", "v of a same-frame copy"],
)
def test_an_array_handed_out_holds_the_export(read, accessors, quiet):
    held = {"rv": np.zeros((N, 3))}
    held["sv"] = StateVector(epochs(), held["rv"], held["rv"])
    held["out"] = read(held["sv"])
    assert_resizable_only_after(held, "rv", ["sv", "out"], (2 * N, 3))


@pytest.mark.parametrize("name", ["lat", "alt_dot"])
def test_a_field_view_holds_the_records(name, accessors):
    held = {"records": np.zeros(N, GeodeticState_dtype)}
    held["geo"] = Geo(epochs(), held["records"])
    held["field"] = getattr(held["geo"], name)
    assert_resizable_only_after(held, "records", ["geo", "field"], 2 * N)


@pytest.mark.parametrize("frame", ["itrf", "gcrf"])
def test_geo_holds_the_ellipsoids_records_and_nothing_of_the_state_vector(frame, accessors, quiet):
    ellipsoid = cases.FixedEllipsoid("e", 1.0)
    held = {"r": np.zeros((N, 3)), "records": np.zeros(N, GeodeticState_dtype)}
    ellipsoid.answer = held["records"]
    held["sv"] = StateVector(epochs(), held["r"], np.zeros((N, 3)), frame)
    held["geo"] = held["sv"].geo(ellipsoid)
    ellipsoid.answer = None
    assert_resizable_only_after(held, "r", ["sv"], (2 * N, 3))
    assert_resizable_only_after(held, "records", ["geo"], 2 * N)


def test_a_failed_geo_gives_the_records_back():
    held = {"records": np.zeros(N, GeodeticState_dtype)}
    with pytest.raises(AssertionError):
        Geo(epochs(N + 1), held["records"])
    with pytest.raises(ValueError, match="dimensions"):
        Geo(epochs(), held["records"].reshape(N, 1))
    held["records"].resize(2 * N)


def test_fields_of_keyword_built_records_outlive_the_geo(accessors):
    values = {field: np.arange(N) + 10.0 * i for i, field in enumerate(FIELDS)}
    g = Geo(epochs(), **values)
    views = {name: getattr(g, name) for name in FIELDS}
    del g
    gc.collect()
    for name, view in views.items():
        np.testing.assert_array_equal(view, values[name])


# ---------------------------------------------------------------- chains of containers

CHAIN = 20_000


@pytest.mark.parametrize(
    "step",
    ["sv.itrf", "StateVector(sv.time, sv.r, sv.v, sv.frame)"],
    ids=["same-frame conversion", "rebuilt from its own arrays"],
)
def test_a_chain_of_containers_holds_flat_memory_and_is_released_flat(step, python):
    # The chain is built and dropped on a thread with a small stack: a release that went one
    # level deeper per link overflows it (and kills the subprocess) long before the end.
    python(
        WITH_DOUBLES
        + textwrap.dedent(
            f"""
        import gc, threading, tracemalloc
        import numpy as np
        from doubles import frames_double
        from doubles.time_double import Time
        from leakcheck import cases
        from tavrolin.coords.state import StateVector

        cases.quiet_doubles(lambda obj, name, value: setattr(obj, name, value))
        threading.stack_size(256 * 1024)
        finished = []

        def run():
            r = np.zeros((5, 3))
            v = np.zeros((5, 6))[:, ::2]
            sv = StateVector(Time(np.arange(5.0)), r, v, frames_double.ITRF)
            tracemalloc.start()
            for _ in range(100):
                sv = {step}
            before = tracemalloc.get_traced_memory()[0]
            for _ in range({CHAIN}):
                sv = {step}
            held = tracemalloc.get_traced_memory()[0] - before
            tracemalloc.stop()
            assert held < 16 * 1024, f"{{held}} bytes held by a chain of {CHAIN}"
            out = sv.v
            assert np.shares_memory(out, v) and out.strides == v.strides
            assert out.dtype == np.float64 and out.flags.writeable
            out[1, 2] = 7.0
            assert v[1, 2] == 7.0
            del sv, out
            gc.collect()
            r.resize((10, 3))  # the export of the caller's array was given back
            finished.append(True)

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        assert finished, "the chain thread failed"
        """
        )
    )


# ---------------------------------------------------------------- cycles


class Tagged(np.ndarray):
    """A caller's array that can refer back to the container viewing it."""


def cyclic_container(kind, monkeypatch):
    """A Python subclass instance of `kind` whose frame is a fresh frame object, and whose
    caller's array (a Tagged array that owns its data, or None) is returned with it."""
    frame = frames_double._ITRF("cyclic")
    t = epochs()
    if kind == "StateVector":
        r = Tagged((N, 3))
        r.fill(0.0)
        return type("Sub", (StateVector,), {})(t, r, r.copy(), frame), r
    if kind == "Geo":
        monkeypatch.setattr(frames_double, "ITRF", frame)
        records = Tagged(N, GeodeticState_dtype)
        records.fill(0)
        return type("Sub", (Geo,), {})(t, records), records
    if kind == "COE":
        monkeypatch.setattr(frames_double, "GCRF", frame)
        return type("Sub", (COE,), {})(t, sma=1.0), None
    container = type("Sub", (State,), {})()
    container.__setstate__((frame, t))
    return container, None


@pytest.mark.parametrize(
    "kind, through",
    [
        ("StateVector", "time"),
        ("StateVector", "array"),
        ("Geo", "array"),
        ("Geo", "frame"),
        ("Geo", "time"),
        ("COE", "frame"),
        ("COE", "time"),
        ("State", "frame"),
        ("State", "time"),
    ],
)
def test_a_cycle_back_to_the_container_is_collected(kind, through, monkeypatch):
    container, array = cyclic_container(kind, monkeypatch)
    assert container.frame.name == "cyclic"
    (array if through == "array" else getattr(container, through)).owner = container
    alive = weakref.ref(container)
    del container
    monkeypatch.undo()
    if through == "array":
        array_alive = weakref.ref(array)
        del array
        gc.collect()
        assert alive() is None and array_alive() is None
        return
    gc.collect()
    assert alive() is None
    if array is not None:
        array.resize((2 * N,) + array.shape[1:])


# ------------------------------------------------ assertions disabled (a fresh interpreter with -O)


# -O is the interpreter's flag: a fresh one.
def test_paths_without_assertions_leave_nothing_behind(python):
    python(
        WITH_DOUBLES
        + textwrap.dedent(
            """
        import numpy as np
        from doubles import frames_double
        from doubles.time_double import Time
        from leakcheck import cases
        from leakcheck.steady import assert_steady
        from tavrolin.coords.state import Geo, StateVector
        from tavrolin.datamodel import GeodeticState_dtype

        assert not __debug__
        cases.quiet_doubles(lambda obj, name, value: setattr(obj, name, value))
        t = Time(np.arange(5.0))
        short = np.zeros((4, 3))
        narrow = np.zeros((5, 2))
        records = np.zeros(4, GeodeticState_dtype)
        empty = StateVector(t, None, None)
        ellipsoid = cases.FixedEllipsoid("e", 1.0)
        ellipsoid.answer = records
        inputs = dict(t=t, short=short, narrow=narrow, records=records, empty=empty,
                      ellipsoid=ellipsoid)
        for op in (
            lambda: StateVector(t, None, None),
            lambda: StateVector(t, short, narrow),
            lambda: (empty.r, empty.v),
            lambda: empty.to_frame(empty.frame),
            lambda: Geo(t, records),
            lambda: StateVector(t, short, short, frames_double.ITRF).geo(ellipsoid),
        ):
            assert_steady(op, inputs, loops=10000, shared=cases.SHARED)
        assert_steady(lambda: empty.itrf, inputs, loops=10000, raises=TypeError)
        """
        ),
        "-O",
    )
