"""Fuzz harness for the state module.

Each input drives a few operations of the module (every constructor, method, property, the
pickling hooks and `__pyx_unpickle_State`) with arguments drawn from the input bytes: plain
objects, containers, arrays of any dtype and layout, buffers exported with any format,
itemsize, shape, strides and read-only flag, and sibling doubles whose size, lookup,
registration test, transformation and geodetic conversion misbehave as the input says.

A call may only end in a value or a Python exception. Besides crashes and sanitizer reports,
these are findings, raised out of the harness as `Finding`:
- a SystemError (a native function returned a value with an error set, or neither);
- an exception without a message where the module always gives one, or an AssertionError or
  NotImplementedError (raised bare by the module) that carries one;
- an exception the interpreter had to swallow ("Exception ignored in ...");
- a StateVector whose arrays are not float64 (N, 3) pairs, or a keyword-built Geo whose fields
  are not float64 arrays of N values.

The inputs are decoded without atheris, so the suite replays saved inputs with `run_one`
(tests/unit/test_fuzz_regressions.py). Fuzzing:

    python tests/fuzz/fuzz_state.py [libFuzzer options] [corpus directories]
"""

import copy
import gc
import os
import pickle
import sys
import tempfile
import time as time_module
import warnings

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

import numpy as np  # noqa: E402

from doubles import ellipsoid_double, frames_double, time_double  # noqa: E402
from doubles.install import import_state_with_doubles  # noqa: E402
from native_helpers import load_exporter  # noqa: E402
from native_helpers.buffer_request import FLAGS, describe, read_through_memoryview  # noqa: E402

state = import_state_with_doubles()
from tavrolin.datamodel import GeodeticState_dtype  # noqa: E402

Frame = frames_double.Frame
Time = time_double.Time
Ellipsoid = ellipsoid_double.Ellipsoid
State, StateVector, Geo, COE = state.State, state.StateVector, state.Geo, state.COE
unpickle = state.__pyx_unpickle_State


class Finding(BaseException):
    """A fault of the module; a BaseException, so that no `except Exception` hides it."""


class HookError(Exception):
    """What the misbehaving doubles raise."""

    def __init__(self, *args):
        super().__init__(*(args or ("hook",)))


class Draw:
    """Values read off the input bytes; past the end every read gives 0."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def below(self, n):
        """An integer in [0, n)."""
        if n <= 1:
            return 0
        value = 0
        for _ in range(((n - 1).bit_length() + 7) // 8):
            value = value << 8 | self.byte()
        return value % n

    def flag(self):
        return self.byte() & 1 == 1

    def pick(self, options):
        return options[self.below(len(options))]

    def raw(self, limit):
        count = self.below(limit + 1)
        chunk = self.data[self.pos : self.pos + count]
        self.pos += len(chunk)
        return bytes(chunk)


# Objects that misbehave on every protocol a caller or the module may use.
class Hostile:
    def __eq__(self, other):
        raise HookError()

    __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __eq__

    def __hash__(self):
        raise HookError()

    def __bool__(self):
        raise HookError()

    def __index__(self):
        raise HookError()

    __int__ = __float__ = __len__ = __iter__ = __index__

    def __getattr__(self, name):
        raise HookError()


class EqualsOne:
    """Compares equal to everything; its truth is given."""

    def __init__(self, truth):
        self.truth = truth

    def __eq__(self, other):
        return EqualsOne(self.truth)

    def __bool__(self):
        return self.truth

    __hash__ = None


class WithReshape:
    """An argument whose only protocol is a `reshape` returning what it was told."""

    def __init__(self, result):
        self.result = result

    def reshape(self, *shape):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def _deep_slots_base(name):
    """A subclass of StateVector without an instance dict, 18 levels down: an MRO of 20 or more
    classes is a tuple the interpreter frees at once instead of keeping it for reuse, so the
    sanitizer sees a read of a replaced MRO."""
    base = StateVector
    for level in range(18):
        base = type(f"{name}{level}", (base,), {"__slots__": (), "__module__": __name__})
    return base


DEEP_BASE = _deep_slots_base("Deep")
OTHER_DEEP_BASE = _deep_slots_base("OtherDeep")


class SlotsVector(DEEP_BASE):
    __slots__ = ()


class RebasingName(str):
    """An attribute name whose hash is that of a real attribute of the class, and whose
    comparison with it swaps the bases of SlotsVector (so the type's MRO tuple is replaced)."""

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        EVENTS.append("bases swapped during an attribute lookup")
        SlotsVector.__bases__ = (
            (OTHER_DEEP_BASE,) if SlotsVector.__bases__ == (DEEP_BASE,) else (DEEP_BASE,)
        )
        return False


class StateWithDict(State):
    pass


class GeoSubclass(Geo):
    pass


class RecordsWithHostileDtype(np.ndarray):
    @property
    def dtype(self):
        raise HookError()


class RecordsWithHostileShape(np.ndarray):
    @property
    def shape(self):
        raise HookError()


class LyingDtype(np.ndarray):
    """Claims the record dtype whatever its memory holds."""

    @property
    def dtype(self):
        return GeodeticState_dtype


class FrameSubclass(Frame):
    pass


class CustomEllipsoid(Ellipsoid):
    result = None

    def geodetic_state_from_state_vector(self, r, v):
        result = type(self).result
        if result is None:
            return super().geodetic_state_from_state_vector(r, v)
        if isinstance(result, BaseException):
            raise result
        return result


FRAME_NAMES = ["gcrf", "itrf", "teme", "r", "v", "to_frame", "coe", "sv", "frame", "time",
               "__deepcopy__", "__dict__", "", "\udc80", "no such frame", "lat", "geo"]
CHECKSUMS = [31198931, 237755861, 256791884, 0, -1, 2**63 - 1, 2**63, -(2**63) - 1, 2**64]
FIELDS = ("lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot")
KEYWORDS = ["time", "r", "v", "frame", "ellipsoid", "__pyx_state", "__pyx_type",
            "__pyx_checksum", "__pyx_unpickle_State", "x", *FIELDS]
ITEMSIZES = [8, 48, 0, 1, 4, 7, 9, 16, 24, 40, 47, 49, 96, -8]
TYPE_CODES = list("dfgeilqBbxs?PcZ") + ["Zd", "T{", "}"]
# How many frame lookups a misbehaving registry answers in one input.
LOOKUPS_ANSWERED = 64


class Generator:
    """Builds arguments and sibling behaviour from a Draw."""

    def __init__(self, draw, exporting):
        self.d = draw
        self.exporting = exporting
        self.pool = []  # containers made in this input, reused as arguments

    # --- numbers of epochs and times

    def count(self):
        return self.d.pick([0, 1, 2, 3, 3, 4, 5])

    def time(self):
        n = self.count()
        if self.d.below(4) == 0:
            return time_double.TimeSubclass(list(range(n)))
        return Time(list(range(n)))

    def size_value(self):
        d = self.d
        kind = d.below(9)
        if kind == 0:
            return self.count()
        if kind == 1:
            return float(self.count())
        if kind == 2:
            return np.int64(self.count())
        if kind == 3:
            return str(self.count())
        if kind == 4:
            return Hostile()
        if kind == 5:
            return EqualsOne(d.flag())
        if kind == 6:
            return d.pick([None, -1, 2**40, 2**63, True, 1.5])
        if kind == 7:
            return np.array([self.count()])
        raise HookError()

    # --- formats

    def format_item(self, depth):
        d = self.d
        text = ""
        if d.below(5) == 0:
            text += "(" + ",".join(str(d.below(4)) for _ in range(1 + d.below(3))) + ")"
        if d.below(3) == 0:
            text += d.pick("@=<>^! ")
        if d.below(4) == 0:
            text += str(d.pick([0, 1, 2, 3, 6, 12, 16777216, 99999999999]))
        if depth < 3 and d.below(4) == 0:
            text += "T{" + self.format_sequence(depth + 1) + "}"
        elif d.below(3) == 0:
            text += d.pick(TYPE_CODES)
        else:
            text += "d"
        if d.below(3) == 0:
            text += ":" + d.pick(list(FIELDS) + ["", "x", "lat:lon", "T{d}"]) + ":"
        return text

    def format_sequence(self, depth):
        return "".join(self.format_item(depth) for _ in range(self.d.below(7)))

    def format(self):
        d = self.d
        kind = d.below(8)
        if kind == 0:
            return None
        if kind == 1:
            return d.raw(24)
        if kind == 2:
            return d.pick([b"d", b"<d", b"=d", b"@d", b"^d", b">d", b"B", b"dd", b"d\0x",
                           b"T{d:lat:d:lon:d:alt:d:lat_dot:d:lon_dot:d:alt_dot:}",
                           b"T{6d}", b"6d", b"T{(6)d}", b"T{d:lat:d:lon:d:alt:d:lat_dot:d:"])
        text = self.format_sequence(0)
        if kind == 3 and text:
            # A grammatical format cut short or with one byte changed.
            cut = d.below(len(text))
            text = text[:cut] + (chr(d.byte()) if d.flag() else "")
        return text.encode("utf-8", "surrogatepass")

    # --- buffers

    def layout(self):
        """(format, itemsize, shape, strides, readonly)."""
        d = self.d
        itemsize = d.pick(ITEMSIZES)
        ndim = d.pick([2, 1, 0, 3, 2, 1])
        shape = tuple(d.pick([0, 1, 2, 3, 3, 4, 5, -1] if d.below(16) == 0
                             else [0, 1, 2, 3, 3, 4, 5]) for _ in range(ndim))
        strides = []
        step = max(itemsize, 1)
        for extent in reversed(shape):
            strides.insert(0, d.pick([step, step, -step, 0, 8, -8, 48, 1, 3 * step]))
            step *= max(extent, 1)
        return (self.format(), itemsize, shape, tuple(strides), d.below(5) == 0)

    @staticmethod
    def reach(layout):
        """The lowest and highest byte offsets (exclusive) the layout touches, from its
        data pointer."""
        _, itemsize, shape, strides, _ = layout
        if any(extent <= 0 for extent in shape):
            return 0, 0
        low = high = 0
        for extent, stride in zip(shape, strides):
            span = (extent - 1) * stride
            low += min(span, 0)
            high += max(span, 0)
        return low, high + max(itemsize, 0)

    def exported(self):
        """An ndarray whose buffer export is described by the input, and lies inside its
        memory; some change what they export from one request to the next."""
        d = self.d
        layouts = [self.layout() for _ in range(1 + (d.below(4) == 0) * (1 + d.below(3)))]
        reaches = [self.reach(layout) for layout in layouts]
        low = min(r[0] for r in reaches)
        high = max(r[1] for r in reaches)
        # A whole number of records, so that the backing views as doubles and as records.
        backing = np.zeros((1024 + high - low) // 48 * 48 + 48, np.uint8)
        backing.view(np.float64)[:] = np.arange(backing.size // 8) * 0.5
        start = -low + d.below(64)
        dtype = d.pick([np.uint8, np.float64, GeodeticState_dtype, GeodeticState_dtype])
        itemsize = np.dtype(dtype).itemsize
        length = (backing.size - start) // itemsize * itemsize
        base = backing[start : start + length].view(dtype)
        if base.size >= 6 and d.below(3) == 0:
            base = base[: base.size // 3 * 3].reshape(-1, 3)
        elif base.size and d.below(6) == 0:
            base = base[:1].reshape(())
        array = self.exporting(base, layouts, d.pick(["self", "self", "raise", "none"]))
        if d.below(6) == 0:
            array.setflags(write=False)
        return array

    def ndarray(self):
        d = self.d
        n = self.count()
        dtype = d.pick([np.float64, np.float64, np.float32, np.int64, GeodeticState_dtype,
                        object, ">f8", np.complex128, np.uint8])
        shape = d.pick([(n, 3), (n, 3), (n,), (3,), (), (n, 3, 1), (3, n), (n * 3,), (n, 6)])
        array = np.zeros(shape, dtype)
        if array.dtype == np.float64:
            array[...] = np.arange(array.size).reshape(shape)
        layout = d.below(6)
        if layout == 1:
            array = np.asfortranarray(array)
        elif layout == 2 and array.ndim:
            array = np.concatenate([array, array])[::-2]
        elif layout == 3:
            array = np.broadcast_to(array, array.shape)
        elif layout == 4 and array.ndim == 2:
            array = np.zeros((array.shape[0], 6), array.dtype)[:, ::2]
        if d.below(6) == 0 and array.flags.writeable:
            array.setflags(write=False)
        return array

    def records(self, n=None):
        d = self.d
        n = self.count() if n is None else n
        kind = d.below(10)
        if kind == 0:
            return np.zeros(2 * n, GeodeticState_dtype)[::2]
        if kind == 1:
            return np.zeros(n, GeodeticState_dtype).view(d.pick(
                [RecordsWithHostileDtype, RecordsWithHostileShape]))
        if kind == 2:
            return np.zeros((n, 6)).view(LyingDtype)
        if kind == 3:
            return np.zeros(n * 48, np.uint8).view(LyingDtype)
        if kind == 4:
            return self.exported()
        if kind == 5:
            return np.zeros((n, 2), GeodeticState_dtype)
        records = np.zeros(n, GeodeticState_dtype)
        for i, name in enumerate(FIELDS):
            records[name] = np.arange(n) + 10.0 * i
        if kind == 6:
            records.setflags(write=False)
        return records

    # --- any object

    def frame(self):
        return self.d.pick([frames_double.GCRF, frames_double.ITRF, frames_double.TEME,
                            Frame("extra"), FrameSubclass("sub")])

    def container(self):
        d = self.d
        if self.pool and d.flag():
            return d.pick(self.pool)
        n = self.count()
        kind = d.below(5)
        if kind == 0:
            return State()
        if kind == 1:
            return Geo(Time(list(range(n))), self.records(n) if d.flag() else np.zeros(
                n, GeodeticState_dtype))
        if kind == 2:
            return COE(Time([0.0]))
        cls = d.pick([StateVector, SlotsVector])
        r = np.arange(3.0 * n).reshape(n, 3) if n != 1 else np.arange(3.0)
        return cls(list(range(n)), r, r * 2, self.frame())

    def value(self, depth=0):
        d = self.d
        kind = d.below(27 if depth < 2 else 15)
        if kind == 0:
            return None
        if kind == 1:
            return d.pick([0, 1, 3, -1, True, 2**63, 2**64, -(2**63) - 1, 31198931])
        if kind == 2:
            return d.pick([0.0, 1.0, 3.0, -0.0, float("nan"), float("inf"), 1e308])
        if kind == 3:
            return d.pick(FRAME_NAMES)
        if kind == 4:
            return d.raw(8).decode("latin-1")
        if kind == 5:
            return self.time()
        if kind == 6:
            return self.frame()
        if kind == 7:
            return d.pick([ellipsoid_double.WGS84, CustomEllipsoid("custom", 1.0)])
        if kind == 8:
            return self.ndarray()
        if kind == 9:
            return self.exported()
        if kind == 10:
            return self.records()
        if kind == 11:
            return Hostile()
        if kind == 12:
            return d.pick([State, StateVector, Geo, COE, StateWithDict, GeoSubclass, Time,
                           Frame, int, SlotsVector, type])
        if kind == 13:
            return d.pick([np.int64(1), np.float64(3.0), np.bool_(True), b"d", bytearray(3)])
        if kind == 14:
            target = d.pick(["r", "v", "to_frame", "geo", "coe", "frame"])
            name = RebasingName(d.pick(["zz", "itrf", target]))
            name.target = target
            return name
        if kind == 15:
            return [self.value(depth + 1) for _ in range(d.below(4))]
        if kind == 16:
            return tuple(self.value(depth + 1) for _ in range(d.below(5)))
        if kind == 17:
            return {d.pick(KEYWORDS): self.value(depth + 1) for _ in range(d.below(3))}
        if kind == 18:
            return WithReshape(self.value(depth + 1) if d.below(5) else HookError())
        if kind == 19:
            return (item for item in [self.value(depth + 1) for _ in range(d.below(4))])
        if kind == 20:
            return EqualsOne(d.flag())
        if kind == 21:
            return np.arange(9.0).reshape(3, 3)
        return self.container()

    # --- sibling behaviour

    def transform_result(self, r, v):
        d = self.d
        kind = d.below(10)
        if kind == 0:
            return np.array(r) + 1.0, np.array(v) + 1.0
        if kind == 1:
            # Writes into the state's own memory, and lets other threads run.
            r[...] = -1.0
            v[...] = -2.0
            time_module.sleep(0)
            return r, v
        if kind == 2:
            return [np.array(r), np.array(v)]
        if kind == 3:
            return iter([np.array(r), np.array(v)] + [r] * d.below(2))
        if kind == 4:
            return tuple(self.value(1) for _ in range(d.below(4)))
        if kind == 5:
            bad = np.array(r, d.pick([np.float32, np.int64, ">f8"]))
            return bad, np.array(v)
        if kind == 6:
            frozen = np.array(r)
            frozen.setflags(write=False)
            return frozen, np.array(v)
        if kind == 7:
            return np.array(r).T.copy(), np.array(v)[:, :2]
        if kind == 8:
            raise HookError()
        return self.value(1)

    def install_hooks(self):
        d = self.d
        hooks = d.byte() if d.flag() else 0
        if hooks & 1:
            values = [self.size_value() for _ in range(1 + d.below(3))]
            calls = [0]

            def size_hook(time):
                calls[0] += 1
                value = values[calls[0] % len(values)]
                if isinstance(value, BaseException):
                    raise value
                return value

            time_double.Time.size_hook = size_hook
        if hooks & 2:
            Frame.transform_hook = lambda source, target, time, r, v: self.transform_result(r, v)
        if hooks & 4:
            result = self.value(1) if d.below(4) else HookError()
            answered = [0]

            def getitem_hook(key):
                # A lookup that answers every key makes the Frame class an endless sequence
                # (iterating it asks for Frame[0], Frame[1], ... until an IndexError), which
                # anything that takes an iterable would exhaust memory on. Past the lookups an
                # input can make on purpose, it fails as the registry does on an unknown name.
                answered[0] += 1
                if answered[0] > LOOKUPS_ANSWERED:
                    EVENTS.append("frame lookups past the answered ones")
                    raise KeyError(key)
                if isinstance(result, BaseException):
                    raise result
                return result

            Frame.getitem_hook = getitem_hook
        if hooks & 8:
            result = d.pick([True, False, 0, 1, "", "x", None, Hostile(), np.bool_(True),
                             np.array([True, False]), HookError()])

            def is_frame_hook(name):
                if isinstance(result, BaseException):
                    raise result
                return result

            Frame.is_frame_hook = is_frame_hook
        if hooks & 16:
            CustomEllipsoid.result = d.pick(
                [self.records(), self.value(1), HookError(), np.zeros(3), None])
        if hooks & 32:
            # A frame object that refers back to a container: a cycle through `frame`.
            holder = Frame("cycle")
            frames_double.Frame.registry["cycle"] = holder
            try:
                holder.back = StateVector([0.0, 1.0], np.zeros((2, 3)), np.zeros((2, 3)), holder)
            except Exception as error:
                check_exception(error)


def check_exception(error):
    if isinstance(error, SystemError):
        raise Finding(f"SystemError: {error!r}") from error
    if isinstance(error, HookError):
        return
    if isinstance(error, (AssertionError, NotImplementedError)):
        if error.args:
            raise Finding(f"{type(error).__name__} with a message: {error!r}") from error
        return
    try:
        text = str(error)
    except Exception:
        return
    if not text:
        raise Finding(f"{type(error).__name__} without a message") from error


# Buffer requests made of each StateVector's view objects: simple, shaped, strided, formatted
# and each contiguity.
VIEW_REQUESTS = [0, FLAGS["ND"], FLAGS["STRIDES"], FLAGS["STRIDES"] | FLAGS["FORMAT"],
                 FLAGS["C_CONTIGUOUS"], FLAGS["F_CONTIGUOUS"], FLAGS["ANY_CONTIGUOUS"],
                 FLAGS["INDIRECT"] | FLAGS["WRITABLE"]]


def check_view_export(array):
    """Every request the view behind `array` answers reads, through a memoryview, the bytes
    of the array in C order."""
    view = array.base
    if type(view).__name__ != "_ArrayView" or array.size == 0:
        return
    expected = array.tobytes()
    for flags in VIEW_REQUESTS:
        if describe(view, flags) == "BufferError":
            continue
        if read_through_memoryview(view, flags) != expected:
            raise Finding(f"view export for flags {flags:#x} reads other bytes")


def check_state_vector(sv):
    # A single epoch stores whatever `reshape` returned (None leaves the slot empty); other
    # sizes are checked against the epochs.
    r, v = sv.r, sv.v
    for array in (r, v):
        if array is None:
            continue
        if not isinstance(array, np.ndarray) or array.dtype != np.float64 or array.ndim != 2:
            raise Finding(f"StateVector array {array!r}")
        check_view_export(array)
    if time_double.Time.size_hook is None and sv.time.size != 1:
        n = sv.time.size
        if r is None or v is None or r.shape != (n, 3) or v.shape != (n, 3):
            raise Finding(f"StateVector of {n} epochs with arrays {r!r} and {v!r}")


def check_keyword_geo(geo, n):
    for name in FIELDS:
        field = getattr(geo, name)
        if field.dtype != np.float64 or field.shape != (n,):
            raise Finding(f"Geo.{name} of dtype {field.dtype} and shape {field.shape}")


def reducible(target):
    """`target`, with an array as a plain ndarray: NumPy's own reduction of the hostile array
    subclasses here ends in a SystemError (a `shape` property that raises), NumPy's fault and
    not this module's."""
    return target.view(np.ndarray) if isinstance(target, np.ndarray) else target


class Operations:
    def __init__(self, gen):
        self.gen = gen
        self.d = gen.d

    def arguments(self, count_limit=5):
        d = self.d
        args = [self.gen.value() for _ in range(d.below(count_limit + 1))]
        kwargs = {d.pick(KEYWORDS): self.gen.value() for _ in range(d.below(3))}
        return args, kwargs

    def keep(self, result):
        if isinstance(result, State) and len(self.gen.pool) < 8:
            self.gen.pool.append(result)
        return result

    def build_state(self):
        args, kwargs = self.arguments()
        self.keep(self.d.pick([State, StateWithDict])(*args, **kwargs))

    def build_state_vector(self):
        d, gen = self.d, self.gen
        n = gen.count()
        args = [list(range(n)) if d.below(4) else gen.value()]
        for _ in range(2):
            choice = d.below(6)
            if choice < 3:
                args.append(np.arange(3.0 * n).reshape(n, 3))
            elif choice == 3:
                args.append(gen.exported())
            elif choice == 4:
                args.append(gen.ndarray())
            else:
                args.append(gen.value())
        choice = d.below(4)
        if choice == 1:
            args.append(gen.frame())
        elif choice == 2:
            args.append(d.pick(FRAME_NAMES))
        elif choice == 3:
            args.append(gen.value())
        extra, kwargs = self.arguments(1)
        if d.below(4) == 3:
            args = args[: d.below(len(args) + 1)] + extra
        else:
            kwargs = {}
        sv = self.keep(d.pick([StateVector, SlotsVector])(*args, **kwargs))
        check_state_vector(sv)

    def build_geo(self):
        d, gen = self.d, self.gen
        time = gen.time() if d.below(5) else gen.value()
        n = time.values.size if isinstance(time, Time) and d.below(4) else None
        cls = d.pick([Geo, GeoSubclass])
        kind = d.below(3)
        if kind == 0:
            kwargs = self.arguments(0)[1] if d.below(4) == 0 else {}
            self.keep(cls(time, gen.records(n), **kwargs))
        elif kind == 1:
            kwargs = {name: gen.value() if d.below(4) == 0 else d.pick([0.5, np.arange(
                gen.count()) * 1.0, [1.0]]) for name in FIELDS if d.below(3)}
            kwargs.update(self.arguments(0)[1])
            geo = self.keep(cls(time, **kwargs))
            if time_double.Time.size_hook is None and isinstance(time, Time):
                check_keyword_geo(geo, time.size)
        else:
            args, kwargs = self.arguments()
            self.keep(cls(time, *args, **kwargs))

    def build_coe(self):
        args, kwargs = self.arguments(2)
        if self.d.flag():
            args = [self.gen.time()] + args[:1]
        self.keep(COE(*args, **kwargs))

    def unpickle(self):
        d, gen = self.d, self.gen
        cls = d.pick([State, StateWithDict, StateVector, Geo, COE, int, Time]) if d.below(
            5) else gen.value()
        checksum = d.pick(CHECKSUMS) if d.below(5) else gen.value()
        if d.below(4):
            fields = [gen.frame() if d.flag() else None, gen.time() if d.flag() else None]
            fields = (fields + [gen.value() for _ in range(3)])[: d.below(5)]
            if d.below(6) == 0:
                fields[: d.below(3)] = [gen.value() for _ in range(d.below(3))]
            fields = tuple(fields)
        else:
            fields = gen.value()
        if d.flag():
            result = unpickle(cls, checksum, fields)
        else:
            result = unpickle(__pyx_type=cls, __pyx_checksum=checksum, __pyx_state=fields)
        self.keep(result)
        if type(result) is State and d.flag():
            copy.deepcopy(pickle.loads(pickle.dumps(State())))

    def call_method(self):
        d, gen = self.d, self.gen
        target = gen.container() if d.below(4) else gen.value()
        op = d.below(14)
        if op == 0:
            frame = gen.value() if d.flag() else d.pick(FRAME_NAMES)
            self.keep(target.to_frame(frame) if d.flag() else target.to_frame(frame=frame))
        elif op == 1:
            name = gen.value() if d.below(4) == 0 else d.pick(FRAME_NAMES)
            self.keep(getattr(target, name))
        elif op == 2:
            self.keep(target.__getattr__(gen.value() if d.flag() else d.pick(FRAME_NAMES)))
        elif op == 3:
            kind = d.below(4)
            if kind == 0:
                self.keep(target.geo())
            elif kind == 1:
                self.keep(target.geo(gen.value()))
            elif kind == 2:
                self.keep(target.geo(ellipsoid=gen.value()))
            else:
                self.keep(target.geo(CustomEllipsoid("custom", 1.0)))
        elif op == 4:
            reducible(target).__reduce__()
        elif op == 5:
            reducible(target).__reduce_ex__(d.below(6))
        elif op == 6:
            if d.flag():
                target.__setstate__(gen.value())
            else:
                target.__setstate__(__pyx_state=gen.value())
        elif op == 7:
            name = d.pick(["r", "v", "coe", "frame", "time", "sv", *FIELDS])
            getattr(target, name)
        elif op == 8:
            d.pick([copy.copy, copy.deepcopy, pickle.dumps])(reducible(target))
        elif op == 9:
            args, kwargs = self.arguments(2)
            method = d.pick([StateVector.to_frame, StateVector.geo, StateVector.__getattr__,
                             State.__setstate__, State.__reduce__, StateVector.__reduce__,
                             Geo.__setstate__, COE.__setstate__])
            method(target, *args, **kwargs)
        elif op == 10:
            setattr(gen.container(), d.pick(["r", "frame", "time", "lat", "x"]), gen.value())
        elif op == 11:
            delattr(gen.container(), d.pick(["r", "frame", "time", "lat", "x"]))
        elif op == 12:
            # The accessors' short-cut depends on the module's `numpy` and numpy's `asarray`.
            saved = state.numpy
            state.numpy = d.pick([np, None, Hostile(), type(sys)("numpy")])
            try:
                getattr(target, d.pick(["r", "v", "lat", "alt_dot"]))
            finally:
                state.numpy = saved
        else:
            gc.collect(0)


OPERATIONS = ["build_state", "build_state_vector", "build_geo", "build_coe", "unpickle",
              "call_method", "call_method", "call_method"]

_exporting = None
_unraisable = []
# Notable paths the last input reached, for the replay test to confirm that a saved input
# still gets where it once found a fault.
EVENTS = []


def _exporting_factory():
    """make(base, layouts, reshape) views `base` as an ndarray whose successive buffer
    exports take their descriptions from `layouts` in turn; its `reshape` returns itself
    ("self"), raises ("raise") or returns None ("none")."""
    global _exporting
    if _exporting is None:
        # The loaded module stays mapped after its file is gone.
        with tempfile.TemporaryDirectory(prefix="fuzz-exporter-") as directory:
            exporter = load_exporter(directory)

        class Exporting(exporter.ExportingArray):
            @property
            def export(self):
                layouts = self.__dict__["layouts"]
                count = self.__dict__["requests"]
                self.__dict__["requests"] = count + 1
                return layouts[count % len(layouts)]

            def reshape(self, *shape, **kwargs):
                mode = self.__dict__.get("reshape_mode")
                if mode == "self":
                    return self
                if mode == "raise":
                    raise HookError()
                return None

        def make(base, layouts, reshape):
            array = base.view(Exporting)
            array.__dict__.update(layouts=layouts, requests=0, reshape_mode=reshape)
            return array

        _exporting = make
    return _exporting


def _record_unraisable(unraisable):
    _unraisable.append(f"{unraisable.exc_type.__name__}: {unraisable.exc_value!r} in "
                       f"{unraisable.object!r}")


def run_one(data):
    """Runs the operations that `data` describes and returns their outcomes, pairs of the
    operation's name and "ok" or the name of the exception it raised; raises Finding on a
    fault. EVENTS then lists the notable paths the input reached."""
    EVENTS.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _run(data)


def _run(data):
    outcomes = []
    draw = Draw(data)
    gen = Generator(draw, _exporting_factory())
    frames_double.reset()
    time_double.Time.size_hook = None
    time_double.Time.calls.clear()
    ellipsoid_double.calls.clear()
    CustomEllipsoid.result = None
    previous_hook = sys.unraisablehook
    sys.unraisablehook = _record_unraisable
    try:
        try:
            gen.install_hooks()
        except Exception as error:
            check_exception(error)
        operations = Operations(gen)
        for _ in range(1 + draw.below(4)):
            name = draw.pick(OPERATIONS)
            try:
                getattr(operations, name)()
                outcomes.append((name, "ok"))
            except Exception as error:
                outcomes.append((name, type(error).__name__))
                check_exception(error)
        # The cycles an input made are young; a full collection would cost most of the time.
        del gen, operations
        gc.collect(0)
    finally:
        frames_double.reset()
        time_double.Time.size_hook = None
        CustomEllipsoid.result = None
        if SlotsVector.__bases__ != (DEEP_BASE,):
            SlotsVector.__bases__ = (DEEP_BASE,)
        sys.unraisablehook = previous_hook
    if _unraisable:
        found = list(_unraisable)
        _unraisable.clear()
        raise Finding("exceptions the interpreter could not raise: " + "; ".join(found))
    return outcomes


def _python_functions(namespace, seen):
    """The functions defined in `namespace` (a module's or a class's dict), nested classes,
    methods and properties included."""
    for value in list(namespace.values()):
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if isinstance(value, property):
            yield from (f for f in (value.fget, value.fset, value.fdel) if f is not None)
        elif isinstance(value, type) and value not in seen and value.__module__ in MODULES:
            seen.add(value)
            yield from _python_functions(vars(value), seen)
        elif callable(value) and getattr(value, "__module__", None) in MODULES and hasattr(
                value, "__code__"):
            yield value


MODULES = {__name__, frames_double.__name__, time_double.__name__, ellipsoid_double.__name__}


def _fuzz_one(data):
    run_one(data)  # libFuzzer reads no meaning into the outcomes


def main():
    import atheris

    # With FUZZ_PYTHON_COVERAGE=1, branch coverage of the harness and the doubles guides the
    # fuzzer beside that of the native code. It costs nine tenths of the speed, so it is off
    # by default. NumPy stays uninstrumented: that alone takes minutes at start.
    from atheris.instrument_bytecode import patch_code

    if os.environ.get("FUZZ_PYTHON_COVERAGE") == "1":
        seen = set()
        for module in (sys.modules[__name__], frames_double, time_double, ellipsoid_double):
            for function in _python_functions(vars(module), seen):
                function.__code__ = patch_code(function.__code__, trace_dataflow=False)
    atheris.Setup(sys.argv, _fuzz_one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
