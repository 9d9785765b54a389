"""Pickling and copying: a State travels through __pyx_unpickle_State, the containers refuse.

A pickle stream is outside input, so the crafted streams at the end of this file name every
class and state a hostile or corrupt stream could, and check that loading one either builds a
complete object or raises.
"""

import builtins
import copy
import json
import os
import pickle
import struct

import numpy as np
import pytest

import tavrolin.coords.state as state_module
from support import WITH_DOUBLES, run_python
from doubles import frames_double
from doubles.frames_double import GCRF, ITRF
from doubles.time_double import Time, TimeSubclass
from tavrolin.coords.state import COE, Geo, State, StateVector

unpickle = state_module.__pyx_unpickle_State
CHECKSUM = 31198931
ACCEPTED = (31198931, 237755861, 256791884)
MISMATCH = "Incompatible checksums (0x%x vs (0x1dc0ed3, 0xe2bddd5, 0xf4e554c) = (frame, time))"
REFUSAL = "no default __reduce__ due to non-trivial __cinit__"
FRAME_NAME = "doubles.frames_double.Frame"
TIME_NAME = "doubles.time_double.Time"


# Module level, so that pickle finds them by name (also in the crafted-stream subprocess).
class Tagged(State):
    pass


class Slotted(State):
    __slots__ = ()


class WithSlots(State):
    __slots__ = ("payload", "unset")


class WithSlotsAndDict(WithSlots):  # inherits the slots and has an attribute dictionary
    pass


class SubStateVector(StateVector):
    pass


class SubGeo(Geo):
    pass


class SubCOE(COE):
    pass


class Unrelated:
    pass


@pytest.fixture
def t():
    return Time([0.0, 1.0])


def restored(frame, time):
    s = unpickle(State, CHECKSUM, None)
    s.__setstate__((frame, time))
    return s


# --- __reduce__ ---


def test_reduce_of_an_empty_state_carries_the_state_in_the_call():
    assert State().__reduce__() == (unpickle, (State, CHECKSUM, (None, None)))
    assert Slotted().__reduce__() == (unpickle, (Slotted, CHECKSUM, (None, None)))


@pytest.mark.parametrize("fields", ["frame", "time", "both"])
def test_reduce_with_fields_defers_the_state(fields, t):
    frame = GCRF if fields != "time" else None
    time = t if fields != "frame" else None
    s = restored(frame, time)
    reduced = s.__reduce__()
    assert reduced == (unpickle, (State, CHECKSUM, None), (frame, time))
    assert reduced[2][0] is frame and reduced[2][1] is time


def test_reduce_of_a_subclass_carries_its_dict_itself():
    s = Tagged()
    s.a = 1
    reduced = s.__reduce__()
    assert reduced == (unpickle, (Tagged, CHECKSUM, None), (None, None, {"a": 1}))
    assert reduced[2][2] is s.__dict__
    # An instance without attributes still has a dictionary, so its state is deferred too.
    assert Tagged().__reduce__() == (unpickle, (Tagged, CHECKSUM, None), (None, None, {}))


def test_reduce_carries_the_slots_that_hold_a_value_after_the_dict(t):
    s = WithSlots()
    assert s.__reduce__() == (unpickle, (WithSlots, CHECKSUM, (None, None)))
    s.payload = [1]
    assert s.__reduce__() == (
        unpickle,
        (WithSlots, CHECKSUM, None),
        (None, None, None, {"payload": [1]}),
    )
    d = WithSlotsAndDict()
    d.__setstate__((GCRF, t))
    d.unset, d.a = 2, 3
    reduced = d.__reduce__()
    assert reduced == (unpickle, (WithSlotsAndDict, CHECKSUM, None), (GCRF, t, {"a": 3}, {"unset": 2}))
    assert reduced[2][2] is d.__dict__


def test_reduce_dict_lookup():
    class NoneDict(State):
        __dict__ = None

    class FailingDict(State):
        @property
        def __dict__(self):
            raise RuntimeError("boom")

    assert NoneDict().__reduce__() == (unpickle, (NoneDict, CHECKSUM, (None, None)))
    with pytest.raises(RuntimeError, match="boom"):
        FailingDict().__reduce__()


def test_reduce_looks_the_reconstructor_up_when_it_runs(monkeypatch):
    sentinel = object()
    monkeypatch.setattr(state_module, "__pyx_unpickle_State", sentinel)
    assert State().__reduce__()[0] is sentinel
    monkeypatch.delattr(state_module, "__pyx_unpickle_State")
    with pytest.raises(NameError, match="__pyx_unpickle_State"):
        State().__reduce__()
    monkeypatch.setattr(builtins, "__pyx_unpickle_State", sentinel, raising=False)
    assert State().__reduce__()[0] is sentinel


def test_reduce_takes_no_arguments():
    with pytest.raises(TypeError):
        State().__reduce__(2)


# --- __setstate__ ---


def test_setstate_by_position_or_keyword(t):
    s = State()
    assert s.__setstate__((GCRF, t)) is None
    assert s.frame is GCRF and s.time is t
    s.__setstate__(__pyx_state=(None, None))
    assert s.frame is None and s.time is None


def test_setstate_accepts_subclasses_of_frame_and_time():
    t = TimeSubclass([0.0])
    s = restored(ITRF, t)
    assert s.frame is ITRF and s.time is t


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (((None, None), 1), {}), ((), {"state": (None, None)}),
     (((None, None),), {"__pyx_state": (None, None)})],
    ids=["none", "two", "wrong-keyword", "twice"],
)
def test_setstate_argument_binding(args, kwargs):
    with pytest.raises(TypeError, match="__setstate__"):
        State().__setstate__(*args, **kwargs)


class TupleSub(tuple):
    pass


@pytest.mark.parametrize(
    "state, message",
    [
        (None, "'NoneType' object is not subscriptable"),
        ([None, None], "Expected tuple, got list"),
        (TupleSub((None, None)), "Expected tuple, got TupleSub"),
        ({"frame": None}, "Expected tuple, got dict"),
        (("x", None), f"Cannot convert str to {FRAME_NAME}"),
        ((Time([0.0]), None), f"Cannot convert Time to {FRAME_NAME}"),
        ((None, 5), f"Cannot convert int to {TIME_NAME}"),
        ((None, GCRF), f"Cannot convert _GCRF to {TIME_NAME}"),
    ],
)
def test_setstate_rejects(state, message, t):
    s = restored(ITRF, t)
    with pytest.raises(TypeError) as excinfo:
        s.__setstate__(state)
    assert str(excinfo.value) == message
    if message.endswith(TIME_NAME):
        assert s.frame is state[0]  # item 0 was applied before item 1 failed
    else:
        assert s.frame is ITRF
    assert s.time is t


def test_setstate_updates_a_subclass_dict(t):
    s = Tagged()
    s.kept = "yes"
    s.a = 0
    s.__setstate__((GCRF, t, {"a": 1, "b": 2}, "ignored"))
    assert vars(s) == {"kept": "yes", "a": 1, "b": 2}
    assert s.frame is GCRF and s.time is t


@pytest.mark.parametrize("cls", [State, Slotted])
def test_setstate_ignores_the_dict_without_an_instance_dict(cls, t):
    s = cls()
    s.__setstate__((GCRF, t, {"a": 1}))
    assert s.frame is GCRF and s.time is t
    assert not hasattr(s, "a")


@pytest.mark.parametrize(
    "cls, state, expected",
    [
        (WithSlots, (None, None, None, {"payload": 1}), {"payload": 1}),
        (WithSlotsAndDict, (None, None, {"a": 2}, {"payload": 1}), {"payload": 1, "a": 2}),
        # Any other fourth item is ignored, as every item after the third always was.
        (WithSlotsAndDict, (None, None, {"a": 2}, ["payload"]), {"a": 2}),
    ],
)
def test_setstate_sets_the_slot_values(cls, state, expected):
    s = cls()
    s.__setstate__(state)
    assert {name: getattr(s, name) for name in ("payload", "a") if hasattr(s, name)} == expected


def test_setstate_slot_values_meet_the_attribute_rules():
    with pytest.raises(AttributeError):
        WithSlots().__setstate__((None, None, None, {"elsewhere": 1}))
    with pytest.raises(TypeError, match="must be string"):
        WithSlots().__setstate__((None, None, None, {1: 1}))


def test_setstate_failing_update_leaves_the_fields_replaced(t):
    s = Tagged()
    with pytest.raises(TypeError, match="not iterable"):
        s.__setstate__((GCRF, t, 5))
    assert s.frame is GCRF and s.time is t


# --- __pyx_unpickle_State ---


@pytest.mark.parametrize("checksum", ACCEPTED)
def test_unpickle_accepts_each_checksum(checksum, t):
    s = unpickle(State, checksum, (None, None))
    assert type(s) is State and s.frame is None and s.time is None
    s = unpickle(State, checksum, (GCRF, t))
    assert s.frame is GCRF and s.time is t


class Index:
    def __index__(self):
        return CHECKSUM


def test_unpickle_converts_the_checksum_by_index():
    assert type(unpickle(State, Index(), None)) is State


@pytest.mark.parametrize("checksum", [0, -1, 31198932, True, 2**63 - 1, -(2**63)])
def test_unpickle_mismatched_checksum(checksum):
    with pytest.raises(pickle.PickleError) as excinfo:
        unpickle(State, checksum, None)
    assert excinfo.type is pickle.PickleError
    assert str(excinfo.value) == MISMATCH % checksum


def test_pickle_error_is_looked_up_when_raised(monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(pickle, "PickleError", Replacement)
    with pytest.raises(Replacement, match="Incompatible checksums"):
        unpickle(State, 0, None)


@pytest.mark.parametrize(
    "checksum, exception",
    [(2**63, OverflowError), (-(2**63) - 1, OverflowError), (2**100, OverflowError),
     (31198931.0, TypeError), ("31198931", TypeError), (None, TypeError)],
)
def test_unpickle_checksum_without_a_64_bit_integer(checksum, exception):
    with pytest.raises(exception):
        unpickle(State, checksum, None)


def test_checksum_is_checked_before_the_class_and_the_state():
    with pytest.raises(pickle.PickleError):
        unpickle(StateVector, 0, [])


@pytest.mark.parametrize("state, name", [([None, None], "list"), (TupleSub(), "TupleSub"),
                                         ({}, "dict"), (0, "int")])
def test_unpickle_state_must_be_an_exact_tuple(state, name):
    with pytest.raises(TypeError) as excinfo:
        unpickle(State, CHECKSUM, state)
    assert str(excinfo.value) == f"Expected tuple, got {name}"


# Classes that State.__new__ cannot build are among the crafted streams below.
def test_unpickle_builds_the_exact_class_without_its_new_or_init(t):
    class Hooked(State):
        def __new__(cls, *args):
            raise AssertionError("__new__ ran")

        def __init__(self, *args):
            raise AssertionError("__init__ ran")

    s = unpickle(Hooked, CHECKSUM, (GCRF, t, {"a": 1}))
    assert type(s) is Hooked
    assert s.frame is GCRF and s.time is t and s.a == 1


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((State, CHECKSUM), {}), ((State, CHECKSUM, None, None), {}),
     ((State, CHECKSUM, None), {"extra": 1}), ((State, CHECKSUM), {"__pyx_checksum": CHECKSUM}),
     ((State, CHECKSUM), {"state": None})],
    ids=["none", "two", "four", "unexpected", "twice", "misnamed"],
)
def test_unpickle_argument_binding(args, kwargs):
    with pytest.raises(TypeError, match="__pyx_unpickle_State"):
        unpickle(*args, **kwargs)


def test_unpickle_by_keywords():
    s = unpickle(__pyx_state=None, __pyx_checksum=CHECKSUM, __pyx_type=Tagged)
    assert type(s) is Tagged


# --- pickle and copy ---


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_of_a_state(protocol, t):
    data = pickle.dumps(State(), protocol)
    assert b"tavrolin.coords.state" in data and b"__pyx_unpickle_State" in data
    empty = pickle.loads(data)
    assert type(empty) is State and empty.frame is None and empty.time is None

    loaded = pickle.loads(pickle.dumps(restored(GCRF, t), protocol))
    assert type(loaded) is State
    assert type(loaded.frame) is type(GCRF) and loaded.frame.name == "gcrf"
    np.testing.assert_array_equal(loaded.time.values, t.values)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_of_a_subclass(protocol, t):
    s = unpickle(Tagged, CHECKSUM, (GCRF, t))
    s.a = 1
    s.items = [1, 2]
    loaded = pickle.loads(pickle.dumps(s, protocol))
    assert type(loaded) is Tagged
    assert vars(loaded) == {"a": 1, "items": [1, 2]}
    assert loaded.frame.name == "gcrf" and loaded.time.values.tolist() == [0.0, 1.0]


@pytest.mark.parametrize("cls", [WithSlots, WithSlotsAndDict])
@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, *(lambda o, p=p: pickle.loads(pickle.dumps(o, p)) for p in (0, 2, 5))],
    ids=["copy", "deepcopy", "pickle-0", "pickle-2", "pickle-5"],
)
@pytest.mark.parametrize("with_fields", [False, True], ids=["empty", "frame and time"])
def test_slot_values_survive_pickling_and_copying(cls, duplicate, with_fields, t):
    s = cls()
    if with_fields:
        s.__setstate__((GCRF, t))
    s.payload = [1, 2]
    if cls is WithSlotsAndDict:
        s.a = "x"
    other = duplicate(s)
    assert type(other) is cls and other.payload == [1, 2]
    assert not hasattr(other, "unset")
    assert getattr(other, "__dict__", None) == getattr(s, "__dict__", None)
    assert (other.frame is None) is not with_fields and (other.time is None) is not with_fields


# The streams `pickle` wrote for a plain State before slot values were carried.
STREAMS = {
    0: b"ctavrolin.coords.state\n__pyx_unpickle_State\np0\n(ctavrolin.coords.state\nState\np1\n"
    b"I31198931\n(NNtp2\ntp3\nRp4\n.",
    5: b"\x80\x05\x95a\x00\x00\x00\x00\x00\x00\x00\x8c\x15tavrolin.coords.state\x94\x8c\x14"
    b"__pyx_unpickle_State\x94\x93\x94\x8c\x15tavrolin.coords.state\x94\x8c\x05State\x94\x93"
    b"\x94J\xd3\x0e\xdc\x01NN\x86\x94\x87\x94R\x94.",
}


@pytest.mark.parametrize("protocol", STREAMS)
def test_streams_of_classes_without_slot_values_are_unchanged(protocol):
    assert pickle.dumps(State(), protocol) == STREAMS[protocol]
    assert type(pickle.loads(STREAMS[protocol])) is State


def test_copy_is_shallow_and_deepcopy_deep(t):
    s = unpickle(Tagged, CHECKSUM, (GCRF, t))
    s.items = [1]
    shallow = copy.copy(s)
    assert type(shallow) is Tagged and shallow is not s
    assert shallow.frame is GCRF and shallow.time is t and shallow.items is s.items
    assert shallow.__dict__ is not s.__dict__

    deep = copy.deepcopy(s)
    assert type(deep) is Tagged
    assert deep.frame is not GCRF and deep.frame.name == "gcrf"
    assert deep.time is not t and deep.time.values.tolist() == [0.0, 1.0]
    assert deep.items == [1] and deep.items is not s.items

    assert type(copy.copy(State())) is State and copy.deepcopy(State()).frame is None


# --- the containers refuse ---


@pytest.fixture(params=[StateVector, Geo, COE, SubStateVector, SubGeo, SubCOE],
                ids=lambda c: c.__name__)
def container(request, t):
    cls = request.param
    if issubclass(cls, StateVector):
        return cls(t, np.zeros((2, 3)), np.zeros((2, 3)))
    if issubclass(cls, Geo):
        return cls(t, lat=0.0, lon=0.0)
    return cls(t)


REFUSING = {
    **{f"dumps-{p}": (lambda o, p=p: pickle.dumps(o, p)) for p in (0, 2, pickle.HIGHEST_PROTOCOL)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "reduce": lambda o: o.__reduce__(),
    "reduce_ex": lambda o: o.__reduce_ex__(4),
    "setstate": lambda o: o.__setstate__((None, None)),
    "setstate-none": lambda o: o.__setstate__(None),
    "setstate-keyword": lambda o: o.__setstate__(__pyx_state=(None, None)),
}


@pytest.mark.parametrize("operation", REFUSING.values(), ids=REFUSING.keys())
def test_containers_refuse(container, operation):
    frame, time = container.frame, container.time
    with pytest.raises(TypeError) as excinfo:
        operation(container)
    assert str(excinfo.value) == REFUSAL
    assert container.frame is frame and container.time is time


@pytest.mark.parametrize(
    "call",
    [lambda o: o.__setstate__(), lambda o: o.__setstate__(1, 2), lambda o: o.__setstate__(x=1),
     lambda o: o.__reduce__(1)],
    ids=["setstate-none", "setstate-two", "setstate-keyword", "reduce-argument"],
)
def test_container_hooks_bind_their_arguments_first(container, call):
    with pytest.raises(TypeError) as excinfo:
        call(container)
    assert str(excinfo.value) != REFUSAL


# --- crafted streams ---
#
# A tiny assembler for protocol-4 streams: plain values, globals (dotted names allowed), and the
# REDUCE, NEWOBJ / NEWOBJ_EX and BUILD opcodes, so that a stream can call whatever it likes with
# whatever it likes.

STATE_MODULE = "tavrolin.coords.state"
HERE = __name__


class Global:
    def __init__(self, module, name):
        self.module, self.name = module, name


class Call:
    def __init__(self, func, args):
        self.func, self.args = func, args


class New:
    def __init__(self, cls, args, kwargs=None):
        self.cls, self.args, self.kwargs = cls, args, kwargs


class Build:
    def __init__(self, obj, state):
        self.obj, self.state = obj, state


def _emit(node):
    if node is None:
        return pickle.NONE
    if isinstance(node, bool):
        return pickle.NEWTRUE if node else pickle.NEWFALSE
    if isinstance(node, int):
        encoded = pickle.encode_long(node)
        return pickle.LONG1 + bytes([len(encoded)]) + encoded
    if isinstance(node, float):
        return pickle.BINFLOAT + struct.pack(">d", node)
    if isinstance(node, str):
        encoded = node.encode()
        return pickle.BINUNICODE + struct.pack("<I", len(encoded)) + encoded
    if isinstance(node, tuple):
        return pickle.MARK + b"".join(map(_emit, node)) + pickle.TUPLE
    if isinstance(node, list):
        return pickle.EMPTY_LIST + pickle.MARK + b"".join(map(_emit, node)) + pickle.APPENDS
    if isinstance(node, dict):
        items = b"".join(_emit(k) + _emit(v) for k, v in node.items())
        return pickle.EMPTY_DICT + pickle.MARK + items + pickle.SETITEMS
    if isinstance(node, Global):
        return _emit(node.module) + _emit(node.name) + pickle.STACK_GLOBAL
    if isinstance(node, Call):
        return _emit(node.func) + _emit(node.args) + pickle.REDUCE
    if isinstance(node, New):
        if node.kwargs is None:
            return _emit(node.cls) + _emit(node.args) + pickle.NEWOBJ
        return _emit(node.cls) + _emit(node.args) + _emit(node.kwargs) + pickle.NEWOBJ_EX
    if isinstance(node, Build):
        return _emit(node.obj) + _emit(node.state) + pickle.BUILD
    raise TypeError(f"cannot emit {node!r}")


def assemble(node):
    return pickle.PROTO + bytes([4]) + _emit(node) + pickle.STOP


UNPICKLE = Global(STATE_MODULE, "__pyx_unpickle_State")
STATE = Global(STATE_MODULE, "State")
SV, GEO, COE_ = (Global(STATE_MODULE, n) for n in ("StateVector", "Geo", "COE"))
SUB_SV, SUB_GEO, SUB_COE = (Global(HERE, n) for n in ("SubStateVector", "SubGeo", "SubCOE"))
TIME = Call(Global("doubles.time_double", "Time"), ([0.0, 1.0],))
ZEROS = Global("numpy", "zeros")
ARRAY = Call(ZEROS, ((2, 3),))
RECORDS = Call(ZEROS, (2, Global("tavrolin.datamodel", "GeodeticState_dtype")))
FRAME = Global("doubles.frames_double", "GCRF")
OBJECT = Global("builtins", "object")


UNSAFE = "TypeError: is not safe"  # the interpreter's check of `__new__` against the layout
REFUSED = f"TypeError: {REFUSAL}"
NOT_SUBTYPE = "TypeError: is not a subtype of tavrolin.coords.state.State"


def _refused_containers():
    cases = {}
    for cls in (SV, GEO, COE_, SUB_SV, SUB_GEO, SUB_COE):
        cases[f"unpickle {cls.name}"] = (Call(UNPICKLE, (cls, CHECKSUM, (FRAME, TIME))), UNSAFE)
        cases[f"unpickle {cls.name} then build"] = (
            Build(Call(UNPICKLE, (cls, CHECKSUM, None)), (FRAME, TIME)), UNSAFE)
        cases[f"State.__new__({cls.name})"] = (Call(Global(STATE_MODULE, "State.__new__"), (cls,)),
                                               UNSAFE)
        cases[f"object.__new__({cls.name})"] = (Call(Global("builtins", "object.__new__"), (cls,)),
                                                UNSAFE)
        cases[f"copyreg._reconstructor({cls.name}, State)"] = (
            Call(Global("copyreg", "_reconstructor"), (cls, STATE, None)), UNSAFE)
    return cases


CRAFTED = {
    # What pickle itself writes, and what it may be turned into.
    "empty State": (Call(UNPICKLE, (STATE, CHECKSUM, (None, None))), "State"),
    "State then build": (Build(Call(UNPICKLE, (STATE, CHECKSUM, None)), (FRAME, TIME)), "State"),
    "subclass with dict": (
        Build(Call(UNPICKLE, (Global(HERE, "Tagged"), CHECKSUM, None)), (None, TIME, {"a": 1})),
        "Tagged"),
    "State.__new__(Tagged)": (
        Call(Global(STATE_MODULE, "State.__new__"), (Global(HERE, "Tagged"),)), "Tagged"),
    "object.__new__(State)": (Call(Global("builtins", "object.__new__"), (STATE,)), UNSAFE),
    # The containers by every route that skips their constructor.
    **_refused_containers(),
    # ... and by their constructor, which builds them completely or not at all.
    "StateVector(t, r, v)": (Call(SV, (TIME, ARRAY, ARRAY)), "StateVector"),
    "StateVector then build": (Build(Call(SV, (TIME, ARRAY, ARRAY)), (None, None)), REFUSED),
    "NEWOBJ SubStateVector(t, r, v)": (New(SUB_SV, (TIME, ARRAY, ARRAY)), "SubStateVector"),
    "NEWOBJ SubStateVector then build": (Build(New(SUB_SV, (TIME, ARRAY, ARRAY)), {"x": 1}),
                                         REFUSED),
    "NEWOBJ StateVector()": (New(SV, ()), "TypeError"),
    "copyreg._reconstructor(SubStateVector, StateVector)": (
        Call(Global("copyreg", "_reconstructor"), (SUB_SV, SV, (TIME, ARRAY, ARRAY))), "TypeError"),
    "Geo(t, records)": (Call(GEO, (TIME, RECORDS)), "Geo"),
    "NEWOBJ Geo(t)": (New(GEO, (TIME,)), "NotImplementedError"),
    "NEWOBJ_EX SubGeo(time=t, lat, lon)": (New(SUB_GEO, (), {"time": TIME, "lat": 0.5, "lon": 1.0}),
                                           "SubGeo"),
    "NEWOBJ_EX COE(time=t)": (New(COE_, (), {"time": TIME}), "COE"),
    "NEWOBJ SubCOE()": (New(SUB_COE, ()), "TypeError"),
    "a State turned into a StateVector subclass": (
        Call(Global("builtins", "setattr"),
             (Call(UNPICKLE, (Global(HERE, "Tagged"), CHECKSUM, None)), "__class__", SUB_SV)),
        "TypeError: object layout differs"),
    # Other classes and non-classes.
    "unpickle int": (Call(UNPICKLE, (Global("builtins", "int"), CHECKSUM, None)), NOT_SUBTYPE),
    "unpickle object": (Call(UNPICKLE, (OBJECT, CHECKSUM, None)), NOT_SUBTYPE),
    "unpickle unrelated class": (Call(UNPICKLE, (Global(HERE, "Unrelated"), CHECKSUM, None)),
                                 NOT_SUBTYPE),
    "unpickle a function": (Call(UNPICKLE, (Global("builtins", "len"), CHECKSUM, None)),
                            "TypeError"),
    "unpickle None": (Call(UNPICKLE, (None, CHECKSUM, None)), "TypeError"),
    # Checksums.
    "checksum 0": (Call(UNPICKLE, (STATE, 0, None)), "PickleError"),
    "checksum 0 on StateVector": (Call(UNPICKLE, (SV, 0, None)), "PickleError"),
    "checksum -1": (Call(UNPICKLE, (STATE, -1, (None, None))), "PickleError"),
    "checksum 2**64": (Call(UNPICKLE, (STATE, 2**64, None)), "OverflowError"),
    "checksum float": (Call(UNPICKLE, (STATE, 31198931.0, None)), "TypeError"),
    "checksum str": (Call(UNPICKLE, (STATE, "31198931", None)), "TypeError"),
    "second checksum": (Call(UNPICKLE, (STATE, 237755861, (FRAME, TIME))), "State"),
    "third checksum": (Call(UNPICKLE, (STATE, 256791884, (FRAME, None))), "State"),
    # States.
    "empty state tuple": (Call(UNPICKLE, (STATE, CHECKSUM, ())), "ValueError"),
    "one-item state tuple": (Call(UNPICKLE, (STATE, CHECKSUM, (FRAME,))), "ValueError"),
    "build with empty tuple": (Build(Call(UNPICKLE, (STATE, CHECKSUM, None)), ()), "ValueError"),
    "build with one item": (Build(Call(UNPICKLE, (STATE, CHECKSUM, None)), (None,)), "ValueError"),
    "build with a dict": (Build(Call(UNPICKLE, (STATE, CHECKSUM, None)), {"frame": None}),
                          "TypeError"),
    "state list": (Call(UNPICKLE, (STATE, CHECKSUM, [None, None])),
                   "TypeError: Expected tuple, got list"),
    "frame a class": (Call(UNPICKLE, (STATE, CHECKSUM, (Global("doubles.frames_double", "Frame"),
                                                         None))),
                      f"TypeError: Cannot convert _FrameMeta to {FRAME_NAME}"),
    "time an int": (Call(UNPICKLE, (STATE, CHECKSUM, (None, 5))),
                    f"TypeError: Cannot convert int to {TIME_NAME}"),
    "time a frame": (Call(UNPICKLE, (STATE, CHECKSUM, (FRAME, FRAME))),
                     f"TypeError: Cannot convert _GCRF to {TIME_NAME}"),
    "long state tuple": (Call(UNPICKLE, (Global(HERE, "Tagged"), CHECKSUM,
                                         (None, TIME, {"a": 1}, "x", None))), "Tagged"),
    "dict update with a non-mapping": (
        Call(UNPICKLE, (Global(HERE, "Tagged"), CHECKSUM, (None, None, 5))), "TypeError"),
}


def _complete(obj):
    """Touches everything a container's construction builds; raises if anything is missing."""
    from doubles.frames_double import Frame

    if isinstance(obj, (StateVector, Geo, COE)):
        assert isinstance(obj.time, Time) and isinstance(obj.frame, Frame)
    if isinstance(obj, StateVector):
        assert obj.r.shape == obj.v.shape == (obj.time.size, 3)
        assert float(obj.r.sum() + obj.v.sum()) == 0.0
    if isinstance(obj, Geo):
        for field in ("lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot"):
            assert getattr(obj, field).shape == (obj.time.size,)
    if type(obj) is State or isinstance(obj, Tagged):
        assert obj.frame is None or isinstance(obj.frame, Frame)
        assert obj.time is None or isinstance(obj.time, Time)


def report_crafted(names):
    """Run in a subprocess: one JSON line per case, written before the next case is loaded."""
    for name in names:
        try:
            obj = pickle.loads(assemble(CRAFTED[name][0]))
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}"
        else:
            try:
                _complete(obj)
                outcome = type(obj).__name__
            except Exception as e:
                outcome = f"incomplete {type(obj).__name__}: {type(e).__name__} {e}"
        print(json.dumps([name, outcome]), flush=True)


@pytest.fixture(scope="module")
def crafted_outcomes():
    """Loads every crafted stream in a subprocess; a case that kills the interpreter is recorded
    as a crash and the rest go on in a new one."""

    outcomes = {}
    remaining = list(CRAFTED)
    while remaining:
        code = (WITH_DOUBLES + f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
                f"import {HERE}; {HERE}.report_crafted({remaining!r})")
        result = run_python(code, check=False)
        outcomes.update(json.loads(line) for line in result.stdout.splitlines())
        remaining = [name for name in remaining if name not in outcomes]
        if remaining:
            outcomes[remaining.pop(0)] = (
                f"crash (exit {result.returncode}): {result.stderr[-2000:]}")
    return outcomes


@pytest.mark.parametrize("name", CRAFTED)
def test_crafted_stream(name, crafted_outcomes):
    outcome = crafted_outcomes[name]
    # An expected exception is its type name, optionally with a part of its message.
    expected_type, _, expected_text = CRAFTED[name][1].partition(": ")
    got_type, _, got_text = outcome.partition(": ")
    assert got_type == expected_type and expected_text in got_text, outcome


def test_crafted_assembler_writes_what_pickle_reads(t):
    # The assembler itself, so that a refused stream is refused for its content.
    assert pickle.loads(assemble((None, True, -5, 2**70, 1.5, "é", [1], {"k": ()}))) == (
        None, True, -5, 2**70, 1.5, "é", [1], {"k": ()})
    s = pickle.loads(assemble(Build(Call(UNPICKLE, (STATE, CHECKSUM, None)), (FRAME, TIME))))
    assert s.frame is frames_double.GCRF and s.time.values.tolist() == [0.0, 1.0]
