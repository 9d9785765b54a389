"""Every public operation of the state module, on its success and its failure paths, as calls
that can be repeated at will.

The leak tests (tests/unit/test_leaks.py) repeat each call many times and watch reference counts
and traced memory; the leak-sanitizer script (exercise.py here) makes each call a few times
and lets LeakSanitizer look for lost blocks. Both need the state module bound to the sibling
doubles (tests/doubles) before this module is imported.

A case's setup receives a World and returns the call. Everything a call touches lives on the
World (setups add their own odd inputs there), so watching the reference counts of the World's
values watches every input. Setups that change a double or the module go through
`world.patch`, which the runner undoes after the case.
"""

import copy
import ctypes
import pickle
import types
from dataclasses import dataclass

import numpy as np

import tavrolin.coords.state as state
from doubles import ellipsoid_double, frames_double
from doubles.time_double import Time
from native_helpers.buffer_request import REQUESTS, describe
from tavrolin.coords.state import COE, Geo, State, StateVector
from tavrolin.datamodel import GeodeticState_dtype

N = 5
# Loop counts for the leak tests: the module's hot paths run 10^5 times; calls that spend most
# of their time in the Python-level doubles, in NumPy's format parsing or in pickle run fewer
# times, which still shows a single lost reference or block per call many times over.
HOT = 100_000
WARM = 5_000
SLOW = 1_000

CHECKSUM = 31198931
# Given to `World.patch` as the value: the attribute is deleted for the case.
DELETE = object()


@dataclass(frozen=True)
class Case:
    name: str
    setup: object
    raises: type | tuple | None
    loops: int


CASES: list[Case] = []


def case(name, raises=None, loops=WARM):
    def register(setup):
        CASES.append(Case(name, setup, raises, loops))
        return setup

    return register


class Discard(list):
    """A call log that keeps nothing, so that repeated calls hold no references."""

    def append(self, item):
        pass


class World(types.SimpleNamespace):
    """The inputs of the calls; `patch(obj, name, value)` sets (or, given DELETE, deletes) an
    attribute for one case."""


class StateWithDict(State):
    pass


class StateWithSlots(State):
    __slots__ = ("payload", "unset")


class FixedEllipsoid(ellipsoid_double.Ellipsoid):
    """Answers with records chosen in advance (the sphere arithmetic of the double is not what
    is under test)."""

    answer = None

    def geodetic_state_from_state_vector(self, r, v):
        return self.answer


class RaisingEllipsoid(ellipsoid_double.Ellipsoid):
    def geodetic_state_from_state_vector(self, r, v):
        raise RuntimeError("ellipsoid")


class EarthFixedIsNone(StateVector):
    itrf = None


class EarthFixedIsNotAState(StateVector):
    itrf = 5


class Untruthful:
    def __bool__(self):
        raise RuntimeError("truth")


class UnequalSize(int):
    def __eq__(self, other):
        raise RuntimeError("eq")

    __hash__ = int.__hash__


def raising(*args, **kwargs):
    raise RuntimeError("hook")


def quiet_doubles(patch):
    """Stops the doubles from recording their calls."""
    patch(frames_double, "calls", Discard())
    patch(ellipsoid_double, "calls", Discard())
    patch(Time, "calls", Discard())


def make_world(patch, exporter):
    """The inputs; `exporter` is the compiled test helper of tests/native_helpers."""
    w = World(patch=patch)
    w.Exporting = type("Exporting", (exporter.ExportingArray,), {})
    w.t = Time(np.arange(N, dtype=float))
    w.t1 = Time([0.0])
    w.t2n = Time(np.arange(2 * N, dtype=float))
    w.r = np.arange(3.0 * N).reshape(N, 3)
    w.v = w.r * 10.0
    w.sv = StateVector(w.t, w.r, w.v)
    w.sv_itrf = StateVector(w.t, w.r, w.v, frames_double.ITRF)
    w.records = np.zeros(N, GeodeticState_dtype)
    w.records_2n = np.zeros(2 * N, GeodeticState_dtype)
    w.geo = Geo(w.t, w.records)
    w.coe = COE(w.t)
    # The containers' own views, the bases of the arrays the accessors build: a reference
    # lost on one of them would keep the caller's array exported for ever.
    w.sv_r_view, w.sv_v_view, w.geo_view = w.sv.r.base, w.sv.v.base, w.geo.lat.base
    w.fixed = FixedEllipsoid("fixed", 1.0)
    w.fixed.answer = w.records
    w.lat = np.linspace(-1.0, 1.0, N)
    w.state = State()
    w.state.__setstate__((frames_double.ITRF, w.t))
    w.with_dict = StateWithDict()
    w.with_dict.a = 1
    w.with_slots = StateWithSlots()
    w.with_slots.__setstate__((frames_double.ITRF, w.t))
    w.with_slots.payload = [1]
    # Odd arguments that are objects of their own (not shared small integers or interned
    # strings), so that a reference lost on them shows.
    w.scalar = float("0.25")
    w.other = object()
    w.word = "".join(["nor", "th"])
    return w


def exported(w, array, format, itemsize=None, shape=None, readonly=False):
    """`array` as an ndarray whose buffer export has the given format; with `shape`, the export
    is a run of contiguous items of `itemsize` bytes."""
    view = array.view(w.Exporting)
    view.export = (
        format.encode() if isinstance(format, str) else format,
        array.itemsize if itemsize is None else itemsize,
        array.shape if shape is None else shape,
        array.strides if shape is None else (itemsize,) * len(shape),
        readonly,
    )
    return view


def watched(w):
    """The World's values by name, the inputs whose reference counts must not move."""
    return {name: value for name, value in vars(w).items() if name != "patch"}


# Objects that many code paths take references to: their counts must not drift with the loop.
SHARED = {
    "None": None,
    "True": True,
    "False": False,
    "0": 0,
    "1": 1,
    "3": 3,
    "()": (),
    "float64 dtype": np.dtype(np.float64),
    "GeodeticState_dtype": GeodeticState_dtype,
    "numpy": np,
    "numpy.asarray": np.asarray,
    "GCRF": frames_double.GCRF,
    "ITRF": frames_double.ITRF,
    "WGS84": ellipsoid_double.WGS84,
    "Frame": frames_double.Frame,
    "Time": Time,
    "__pyx_unpickle_State": state.__pyx_unpickle_State,
    "PickleError": pickle.PickleError,
}


def rebound_numpy():
    """What the module's name `numpy` may be rebound to: the accessors then call its asarray
    instead of building arrays directly."""
    return types.SimpleNamespace(asarray=np.asarray, zeros=np.zeros, full=np.full, nan=np.nan)


def slow_accessors(w):
    w.patch(state, "numpy", rebound_numpy())


# ---------------------------------------------------------------- State, StateVector


@case("State()", loops=HOT)
def _(w):
    return lambda: State(1, key=2)


@case("StateVector positional", loops=HOT)
def _(w):
    return lambda: StateVector(w.t, w.r, w.v)


@case("StateVector keywords and a frame name")
def _(w):
    return lambda: StateVector(frame="itrf", v=w.v, r=w.r, time=w.t)


@case("StateVector frame object", loops=HOT)
def _(w):
    w.frame = frames_double.TEME
    return lambda: StateVector(w.t, w.r, w.v, w.frame)


@case("StateVector frame resolving to None")
def _(w):
    w.patch(frames_double.Frame, "getitem_hook", lambda key: None)
    return lambda: StateVector(w.t, w.r, w.v, "nothing")


@case("StateVector over ctypes arrays (no strides)", loops=HOT)
def _(w):
    w.c_r, w.c_v = (ctypes.c_double * 3 * N)(), (ctypes.c_double * 3 * N)()
    return lambda: StateVector(w.t, w.c_r, w.c_v).r


@case("StateVector from another container's arrays", loops=HOT)
def _(w):
    w.sv_r, w.sv_v = w.sv.r, w.sv.v
    return lambda: StateVector(w.t, w.sv_r, w.sv_v).v


@case("StateVector from a container's records read as doubles")
def _(w):
    # A view of the Geo's memory with a format of its own, not the records'.
    w.as_doubles = np.asarray(w.geo_view).view(np.float64).reshape(N, 6)[:, :3]
    return lambda: StateVector(w.t, w.as_doubles, w.as_doubles).r


@case("view objects answer every buffer request", loops=SLOW)
def _(w):
    return lambda: [describe(view, flags) for view in (w.sv_r_view, w.geo_view) for flags in REQUESTS]


@case("StateVector single epoch, flat rows")
def _(w):
    w.r3, w.v3 = np.arange(3.0), np.ones(3)
    return lambda: StateVector(w.t1, w.r3, w.v3)


@case("StateVector single epoch, reshape copies")
def _(w):
    w.column = np.zeros((3, 3))[:, 0]
    return lambda: StateVector(w.t1, w.column, w.column)


@case("StateVector None arrays", raises=AssertionError)
def _(w):
    return lambda: StateVector(w.t, None, None)


@case("StateVector missing argument", raises=TypeError)
def _(w):
    return lambda: StateVector(w.t, w.r)


@case("StateVector too many arguments", raises=TypeError)
def _(w):
    return lambda: StateVector(w.t, w.r, w.v, "itrf", 5)


@case("StateVector unknown keyword", raises=TypeError)
def _(w):
    return lambda: StateVector(w.t, w.r, w.v, colour=w.scalar)


@case("StateVector duplicate argument", raises=TypeError)
def _(w):
    return lambda: StateVector(w.t, w.r, w.v, time=w.t)


@case("StateVector unregistered frame", raises=KeyError)
def _(w):
    return lambda: StateVector(w.t, w.r, w.v, "nowhere")


@case("StateVector frame lookup gives a non-frame", raises=TypeError)
def _(w):
    w.patch(frames_double.Frame, "getitem_hook", lambda key: w.other)
    return lambda: StateVector(w.t, w.r, w.v, "odd")


@case("StateVector Time() fails", raises=ValueError)
def _(w):
    return lambda: StateVector("not a time", w.r, w.v)


@case("StateVector size raises", raises=RuntimeError)
def _(w):
    w.patch(Time, "size_hook", raising)
    return lambda: StateVector(w.t, w.r, w.v)


@case("StateVector size compares with an error", raises=RuntimeError)
def _(w):
    w.patch(Time, "size_hook", lambda t: UnequalSize(N))
    return lambda: StateVector(w.t, w.r, w.v)


@case("StateVector single epoch without reshape", raises=AttributeError)
def _(w):
    w.plain = [1.0, 2.0, 3.0]
    return lambda: StateVector(w.t1, w.plain, w.plain)


@case("StateVector single epoch, reshape fails", raises=ValueError)
def _(w):
    w.four = np.zeros(4)
    return lambda: StateVector(w.t1, w.four, w.four)


@case("StateVector single epoch, second row fails", raises=ValueError)
def _(w):
    w.r3, w.four = np.zeros(3), np.zeros(4)
    return lambda: StateVector(w.t1, w.r3, w.four)


@case("StateVector float32", raises=ValueError)
def _(w):
    w.single = w.r.astype(np.float32)
    return lambda: StateVector(w.t, w.single, w.v)


@case("StateVector big-endian", raises=ValueError)
def _(w):
    w.swapped = w.r.astype(">f8")
    return lambda: StateVector(w.t, w.r, w.swapped)


@case("StateVector record matrix", raises=ValueError)
def _(w):
    w.structured = np.zeros((N, 3), dtype=[("x", "f8")])
    return lambda: StateVector(w.t, w.structured, w.v)


@case("StateVector memoryview of another type", raises=ValueError)
def _(w):
    w.longs = memoryview(bytearray(8 * 3 * N)).cast("q", (N, 3))
    return lambda: StateVector(w.t, w.longs, w.v)


@case("StateVector one-dimensional", raises=ValueError)
def _(w):
    w.flat = np.zeros(3 * N)
    return lambda: StateVector(w.t, w.flat, w.v)


@case("StateVector list of lists", raises=TypeError)
def _(w):
    w.nested = w.r.tolist()
    return lambda: StateVector(w.t, w.nested, w.v)


@case("StateVector read-only", raises=ValueError)
def _(w):
    w.frozen = w.r.copy()
    w.frozen.flags.writeable = False
    return lambda: StateVector(w.t, w.frozen, w.v)


@case("StateVector velocities refused after positions", raises=ValueError)
def _(w):
    w.single = w.v.astype(np.float32)
    return lambda: StateVector(w.t, w.r, w.single)


@case("StateVector row counts differ", raises=AssertionError)
def _(w):
    w.short = np.zeros((N - 1, 3))
    return lambda: StateVector(w.t, w.r, w.short)


@case("StateVector rows differ from the size", raises=AssertionError)
def _(w):
    w.short = np.zeros((N - 1, 3))
    return lambda: StateVector(w.t, w.short, w.short)


@case("StateVector two columns", raises=AssertionError)
def _(w):
    w.narrow = np.zeros((N, 2))
    return lambda: StateVector(w.t, w.narrow, w.narrow)


@case("r", loops=HOT)
def _(w):
    return lambda: w.sv.r


@case("v", loops=HOT)
def _(w):
    return lambda: w.sv.v


@case("frame and time", loops=HOT)
def _(w):
    return lambda: (w.sv.frame, w.sv.time)


@case("r through a rebound numpy")
def _(w):
    slow_accessors(w)
    return lambda: w.sv.r


@case("r with numpy missing", raises=NameError)
def _(w):
    w.patch(state, "numpy", DELETE)
    return lambda: w.sv.r


@case("coe", raises=NotImplementedError, loops=HOT)
def _(w):
    return lambda: w.sv.coe


@case("assigning r", raises=AttributeError)
def _(w):
    return lambda: setattr(w.sv, "r", w.v)


# ---------------------------------------------------------------- frame conversion


@case("to_frame, same frame", loops=HOT)
def _(w):
    return lambda: w.sv.to_frame(w.sv.frame)


@case("to_frame by name")
def _(w):
    return lambda: w.sv.to_frame("itrf")


@case("to_frame by keyword")
def _(w):
    w.frame = frames_double.ITRF
    return lambda: w.sv.to_frame(frame=w.frame)


@case("to_frame, transform gives a list")
def _(w):
    w.patch(frames_double.Frame, "transform_hook", lambda s, target, t, r, v: [w.r, w.v])
    return lambda: w.sv.to_frame("itrf")


@case("to_frame, transform gives a generator")
def _(w):
    w.patch(frames_double.Frame, "transform_hook", lambda s, target, t, r, v: (a for a in (r, v)))
    return lambda: w.sv.to_frame("itrf")


@case("attribute hook")
def _(w):
    return lambda: w.sv.itrf


@case("__getattr__ called directly")
def _(w):
    return lambda: w.sv.__getattr__("teme")


@case("to_frame without argument", raises=TypeError)
def _(w):
    return lambda: w.sv.to_frame()


@case("to_frame two arguments", raises=TypeError)
def _(w):
    return lambda: w.sv.to_frame("itrf", "teme")


@case("to_frame unexpected keyword", raises=TypeError)
def _(w):
    return lambda: w.sv.to_frame(target="itrf")


@case("to_frame on a non-StateVector", raises=TypeError)
def _(w):
    return lambda: StateVector.to_frame(w.state, "itrf")


@case("to_frame unregistered", raises=KeyError)
def _(w):
    return lambda: w.sv.to_frame("nowhere")


@case("to_frame, transform raises", raises=RuntimeError)
def _(w):
    w.patch(frames_double.Frame, "transform_hook", raising)
    return lambda: w.sv.to_frame("itrf")


@case("to_frame, transform gives three", raises=ValueError)
def _(w):
    w.patch(frames_double.Frame, "transform_hook", lambda s, target, t, r, v: (r, v, r))
    return lambda: w.sv.to_frame("itrf")


@case("to_frame, transform gives one", raises=ValueError)
def _(w):
    w.patch(frames_double.Frame, "transform_hook", lambda s, target, t, r, v: [r])
    return lambda: w.sv.to_frame("itrf")


@case("to_frame, generator of three", raises=ValueError)
def _(w):
    w.patch(frames_double.Frame, "transform_hook", lambda s, target, t, r, v: iter((r, v, r)))
    return lambda: w.sv.to_frame("itrf")


@case("to_frame, generator of one", raises=ValueError)
def _(w):
    w.patch(frames_double.Frame, "transform_hook", lambda s, target, t, r, v: iter((r,)))
    return lambda: w.sv.to_frame("itrf")


@case("to_frame, iteration fails after one item", raises=RuntimeError)
def _(w):
    def items(s, target, t, r, v):
        yield r
        raise RuntimeError("iteration")

    w.patch(frames_double.Frame, "transform_hook", items)
    return lambda: w.sv.to_frame("itrf")


@case("to_frame, transform gives no iterable", raises=TypeError)
def _(w):
    w.patch(frames_double.Frame, "transform_hook", lambda s, target, t, r, v: w.other)
    return lambda: w.sv.to_frame("itrf")


@case("to_frame, transform gives the wrong shape", raises=AssertionError)
def _(w):
    w.short = np.zeros((N - 1, 3))
    w.patch(frames_double.Frame, "transform_hook", lambda s, target, t, r, v: (w.short, w.short))
    return lambda: w.sv.to_frame("itrf")


@case("attribute hook, unregistered name", raises=ValueError)
def _(w):
    return lambda: w.sv.nowhere


@case("attribute hook, not a str", raises=TypeError)
def _(w):
    return lambda: w.sv.__getattr__(w.scalar)


@case("attribute hook, protocol name", raises=AttributeError)
def _(w):
    return lambda: w.sv.__nothing__


@case("attribute hook, is_frame raises", raises=RuntimeError)
def _(w):
    w.patch(frames_double.Frame, "is_frame_hook", raising)
    return lambda: w.sv.itrf


@case("attribute hook, is_frame without truth", raises=RuntimeError)
def _(w):
    w.patch(frames_double.Frame, "is_frame_hook", lambda name: Untruthful())
    return lambda: w.sv.itrf


@case("attribute hook, Frame[name] fails", raises=RuntimeError)
def _(w):
    w.patch(frames_double.Frame, "getitem_hook", raising)
    return lambda: w.sv.itrf


# ---------------------------------------------------------------- geodetic conversion


@case("geo through the default ellipsoid", loops=SLOW)
def _(w):
    return lambda: w.sv.geo()


@case("geo of an Earth-fixed state")
def _(w):
    return lambda: w.sv_itrf.geo(w.fixed)


@case("geo by keyword, through a transform")
def _(w):
    return lambda: w.sv.geo(ellipsoid=w.fixed)


@case("geo None", raises=TypeError)
def _(w):
    return lambda: w.sv.geo(None)


@case("geo two arguments", raises=TypeError)
def _(w):
    return lambda: w.sv.geo(w.fixed, w.fixed)


@case("geo unexpected keyword", raises=TypeError)
def _(w):
    return lambda: w.sv.geo(shape=w.fixed)


@case("geo, Earth-fixed state is None", raises=AttributeError)
def _(w):
    w.odd = EarthFixedIsNone(w.t, w.r, w.v)
    return lambda: w.odd.geo(w.fixed)


@case("geo, Earth-fixed state is not a state", raises=TypeError)
def _(w):
    w.odd = EarthFixedIsNotAState(w.t, w.r, w.v)
    return lambda: w.odd.geo(w.fixed)


@case("geo, no Earth-fixed frame", raises=ValueError)
def _(w):
    w.patch(frames_double.Frame, "is_frame_hook", lambda name: False)
    return lambda: w.sv.geo(w.fixed)


@case("geo, ellipsoid raises", raises=RuntimeError)
def _(w):
    w.raising = RaisingEllipsoid("raising", 1.0)
    return lambda: w.sv_itrf.geo(w.raising)


@case("geo, ellipsoid gives a list", raises=TypeError, loops=SLOW)
def _(w):
    w.listing = FixedEllipsoid("listing", 1.0)
    w.listing.answer = [1.0, 2.0]
    return lambda: w.sv_itrf.geo(w.listing)


@case("geo, ellipsoid gives the wrong count", raises=AssertionError)
def _(w):
    w.short_answer = FixedEllipsoid("short", 1.0)
    w.short_answer.answer = w.records[:-1]
    return lambda: w.sv_itrf.geo(w.short_answer)


# ---------------------------------------------------------------- Geo


@case("Geo on records", loops=HOT)
def _(w):
    return lambda: Geo(w.t, w.records)


@case("Geo on every second record")
def _(w):
    w.every_second = w.records_2n[::2]
    return lambda: Geo(w.t, w.every_second)


@case("Geo on records ignores keywords")
def _(w):
    return lambda: Geo(w.t, w.records, lat=w.lat)


@case("Geo from scalars")
def _(w):
    return lambda: Geo(w.t, lat=w.scalar, lon=w.scalar)


@case("Geo from six arrays and an extra keyword")
def _(w):
    return lambda: Geo(
        time=w.t, lat=w.lat, lon=w.lat, alt=w.lat, lat_dot=w.lat, lon_dot=w.lat, alt_dot=w.lat, x=1
    )


@case("Geo without time", raises=TypeError)
def _(w):
    return lambda: Geo(lat=w.lat, lon=w.lat)


@case("Geo time twice", raises=TypeError)
def _(w):
    return lambda: Geo(w.t, w.records, time=w.t)


@case("Geo time None", raises=TypeError)
def _(w):
    return lambda: Geo(None, w.records)


@case("Geo ITRF missing", raises=AttributeError)
def _(w):
    w.patch(frames_double, "ITRF", DELETE)
    return lambda: Geo(w.t, w.records)


@case("Geo two arrays", raises=ValueError)
def _(w):
    return lambda: Geo(w.t, w.records, w.records)


@case("Geo list", raises=TypeError, loops=SLOW)
def _(w):
    w.pair = [1, 2]
    return lambda: Geo(w.t, w.pair)


@case("Geo float64 array", raises=TypeError, loops=SLOW)
def _(w):
    w.floats = np.zeros(N)
    return lambda: Geo(w.t, w.floats)


@case("Geo other record dtype", raises=TypeError, loops=SLOW)
def _(w):
    w.odd_dtype = np.zeros(N, dtype=[("lat", "f8")])
    return lambda: Geo(w.t, w.odd_dtype)


@case("Geo zero-dimensional", raises=ValueError)
def _(w):
    w.scalar_record = np.zeros((), GeodeticState_dtype)
    return lambda: Geo(w.t, w.scalar_record)


@case("Geo two-dimensional", raises=ValueError)
def _(w):
    w.square = np.zeros((N, 2), GeodeticState_dtype)
    return lambda: Geo(w.t, w.square)


@case("Geo read-only", raises=ValueError)
def _(w):
    w.frozen_records = np.zeros(N, GeodeticState_dtype)
    w.frozen_records.flags.writeable = False
    return lambda: Geo(w.t, w.frozen_records)


@case("Geo wrong count", raises=AssertionError)
def _(w):
    w.short_records = w.records[:-1]
    return lambda: Geo(w.t, w.short_records)


@case("Geo size raises", raises=RuntimeError)
def _(w):
    w.patch(Time, "size_hook", raising)
    return lambda: Geo(w.t, w.records)


@case("Geo keywords without lon", raises=KeyError)
def _(w):
    return lambda: Geo(w.t, lat=w.lat)


@case("Geo keywords without lat", raises=KeyError)
def _(w):
    return lambda: Geo(w.t, lon=w.lat)


@case("Geo keyword not a number", raises=ValueError)
def _(w):
    return lambda: Geo(w.t, lat=w.word, lon=w.scalar)


@case("Geo keyword of the wrong length", raises=ValueError, loops=SLOW)
def _(w):
    w.long_lat = np.zeros(N + 1)
    return lambda: Geo(w.t, lat=w.scalar, lon=w.scalar, alt_dot=w.long_lat)


@case("Geo keywords, size raises", raises=RuntimeError)
def _(w):
    w.patch(Time, "size_hook", raising)
    return lambda: Geo(w.t, lat=w.scalar, lon=w.scalar)


@case("Geo(time) alone", raises=NotImplementedError)
def _(w):
    return lambda: Geo(w.t)


@case("Geo fields", loops=HOT)
def _(w):
    g = w.geo
    return lambda: (g.lon, g.lat, g.alt, g.lon_dot, g.lat_dot, g.alt_dot)


@case("Geo field through a rebound numpy", loops=SLOW)
def _(w):
    slow_accessors(w)
    return lambda: w.geo.alt_dot


@case("Geo.sv", raises=NotImplementedError)
def _(w):
    return lambda: w.geo.sv


# ---------------------------------------------------------------- buffer formats

CANONICAL = "T{d:lat:d:lon:d:alt:d:lat_dot:d:lon_dot:d:alt_dot:}"
REFUSED_RECORD_FORMATS = [
    ">6d",
    "T{d:lat:d:lon:d:alt:>d:lat_dot:d:lon_dot:d:alt_dot:}",
    "T{5d}",
    "T{6q}",
    "T{6d",
    "T{6d}}",
    "(2,3",
    "99999999999d",
    "T{(65536,65536)d}",
    "T{" * 40 + "6d" + "}" * 40,
    "T{d:" + "a" * 5000,
    None,
]


@case("Geo on exported records, canonical and marked formats", loops=SLOW)
def _(w):
    w.canonical = exported(w, w.records, CANONICAL)
    w.marked = exported(w, w.records, "T{<d:lat:=d:lon:@d:alt:^d:lat_dot:d:lon_dot:d:alt_dot:}")
    return lambda: (Geo(w.t, w.canonical).lat, Geo(w.t, w.marked).lon_dot)


@case("Geo on exported records, refused formats", loops=SLOW)
def _(w):
    w.refused = [exported(w, w.records, format) for format in REFUSED_RECORD_FORMATS]
    w.refused.append(exported(w, w.records, "T{6d}", itemsize=96, shape=(N // 2,)))

    def call():
        for records in w.refused:
            try:
                Geo(w.t, records)
            except ValueError:
                continue
            raise AssertionError(f"accepted {records.export}")

    return call


@case("Geo on a read-only export", raises=BufferError)
def _(w):
    w.read_only = exported(w, w.records, CANONICAL, readonly=True)
    return lambda: Geo(w.t, w.read_only)


@case("StateVector on exported matrices")
def _(w):
    w.little, w.plain = exported(w, w.r, "<d"), exported(w, w.v, "=d")
    return lambda: StateVector(w.t, w.little, w.plain).r


@case("StateVector on refused matrix formats", loops=SLOW)
def _(w):
    w.refused = [exported(w, w.r, format) for format in ("f", ">d", "T{d:x:}", "2d", "q", None)]

    def call():
        for r in w.refused:
            try:
                StateVector(w.t, w.v, r)
            except ValueError:
                continue
            raise AssertionError(f"accepted {r.export}")

    return call


# ---------------------------------------------------------------- COE


@case("COE", loops=HOT)
def _(w):
    return lambda: COE(w.t)


@case("COE by keyword with elements")
def _(w):
    return lambda: COE(time=w.t, sma=w.scalar, ecc=w.other)


@case("COE without time", raises=TypeError)
def _(w):
    return lambda: COE()


@case("COE two times", raises=TypeError)
def _(w):
    return lambda: COE(w.t, w.t)


@case("COE time twice", raises=TypeError)
def _(w):
    return lambda: COE(w.t, time=w.t)


@case("COE time None", raises=TypeError)
def _(w):
    return lambda: COE(None)


@case("COE GCRF missing", raises=AttributeError)
def _(w):
    w.patch(frames_double, "GCRF", DELETE)
    return lambda: COE(w.t)


# ---------------------------------------------------------------- pickling


@case("State reduce, empty", loops=HOT)
def _(w):
    w.empty = State()
    return lambda: w.empty.__reduce__()


@case("State reduce with fields and a dict")
def _(w):
    return lambda: (w.state.__reduce__(), w.with_dict.__reduce__())


@case("State setstate")
def _(w):
    w.fields = (frames_double.GCRF, w.t)
    w.target = State()
    return lambda: w.target.__setstate__(w.fields)


@case("State pickle round trip", loops=SLOW)
def _(w):
    return lambda: pickle.loads(pickle.dumps(w.state))


@case("State subclass copy and deep copy", loops=SLOW)
def _(w):
    return lambda: (copy.copy(w.with_dict), copy.deepcopy(w.with_dict))


@case("State subclass with slots: pickle, copy and deep copy", loops=SLOW)
def _(w):
    return lambda: (
        pickle.loads(pickle.dumps(w.with_slots)),
        copy.copy(w.with_slots),
        copy.deepcopy(w.with_slots),
    )


@case("setstate with slot values", loops=HOT)
def _(w):
    w.fields = (None, w.t, None, {"payload": w.other})
    w.target = StateWithSlots()
    return lambda: w.target.__setstate__(w.fields)


@case("setstate with a slot value of no slot", raises=AttributeError)
def _(w):
    w.fields = (None, None, None, {"elsewhere": w.other})
    w.target = StateWithSlots()
    return lambda: w.target.__setstate__(w.fields)


@case("unpickle", loops=HOT)
def _(w):
    w.fields = (None, w.t)
    return lambda: state.__pyx_unpickle_State(State, CHECKSUM, w.fields)


@case("unpickle other checksums, dict item")
def _(w):
    w.fields = (None, None, {"b": 2})
    return lambda: (
        state.__pyx_unpickle_State(StateWithDict, 237755861, w.fields),
        state.__pyx_unpickle_State(State, 256791884, None),
    )


@case("unpickle by keyword")
def _(w):
    return lambda: state.__pyx_unpickle_State(
        __pyx_state=None, __pyx_checksum=CHECKSUM, __pyx_type=State
    )


@case("unpickle bad checksum", raises=pickle.PickleError)
def _(w):
    return lambda: state.__pyx_unpickle_State(State, 0, None)


@case("unpickle checksum not an integer", raises=TypeError)
def _(w):
    return lambda: state.__pyx_unpickle_State(State, w.word, None)


@case("unpickle checksum out of range", raises=OverflowError)
def _(w):
    w.huge = 2**70
    return lambda: state.__pyx_unpickle_State(State, w.huge, None)


@case("unpickle wrong argument count", raises=TypeError)
def _(w):
    return lambda: state.__pyx_unpickle_State(State, CHECKSUM)


@case("unpickle not a class", raises=TypeError)
def _(w):
    return lambda: state.__pyx_unpickle_State(5, CHECKSUM, None)


@case("unpickle a container class", raises=TypeError)
def _(w):
    return lambda: state.__pyx_unpickle_State(StateVector, CHECKSUM, None)


@case("unpickle a state list", raises=TypeError)
def _(w):
    w.listed = [None, None]
    return lambda: state.__pyx_unpickle_State(State, CHECKSUM, w.listed)


@case("unpickle a short state", raises=ValueError)
def _(w):
    w.short_state = (None,)
    return lambda: state.__pyx_unpickle_State(State, CHECKSUM, w.short_state)


@case("unpickle a frame that is not a Frame", raises=TypeError)
def _(w):
    w.bad_frame = (w.other, None)
    return lambda: state.__pyx_unpickle_State(State, CHECKSUM, w.bad_frame)


@case("unpickle a time that is not a Time", raises=TypeError)
def _(w):
    w.bad_time = (frames_double.GCRF, w.other)
    return lambda: state.__pyx_unpickle_State(State, CHECKSUM, w.bad_time)


@case("unpickle a dict item that does not update", raises=TypeError)
def _(w):
    w.bad_dict = (None, w.t, w.scalar)
    return lambda: state.__pyx_unpickle_State(StateWithDict, CHECKSUM, w.bad_dict)


@case("setstate None", raises=TypeError)
def _(w):
    return lambda: State().__setstate__(None)


@case("setstate tuple subclass", raises=TypeError)
def _(w):
    w.named = type("Pair", (tuple,), {})((None, None))
    return lambda: State().__setstate__(w.named)


@case("containers refuse reduce", raises=TypeError)
def _(w):
    return lambda: w.sv.__reduce__()


@case("containers refuse setstate", raises=TypeError)
def _(w):
    return lambda: w.geo.__setstate__(w.records)


@case("containers refuse setstate without argument", raises=TypeError)
def _(w):
    return lambda: w.geo.__setstate__()


@case("pickle a container", raises=TypeError)
def _(w):
    return lambda: pickle.dumps(w.geo)


@case("copy a container", raises=TypeError)
def _(w):
    return lambda: copy.copy(w.coe)


@case("deep-copy a container", raises=TypeError)
def _(w):
    return lambda: copy.deepcopy(w.sv)
