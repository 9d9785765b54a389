"""COE: a Time, the frames module's GCRF of the moment, and keywords it does not use."""

import functools
import gc
import sys

import pytest

from doubles import frames_double
from doubles.time_double import Time, TimeSubclass
from tavrolin.coords.state import COE

TIME_NAME = "doubles.time_double.Time"


@pytest.fixture
def t():
    return Time([0.0, 1.0, 2.0])


@pytest.mark.parametrize(
    "make",
    [lambda t: COE(t), lambda t: COE(time=t), lambda t: COE(t, sma=7000.0, ecc=0.1),
     lambda t: COE(sma=7000.0, time=t, anything=None)],
    ids=["positional", "keyword", "extra-keywords", "keyword-among-extras"],
)
def test_construction(make, t):
    coe = make(t)
    assert type(coe) is COE
    assert coe.time is t
    assert coe.frame is frames_double.GCRF
    assert gc.get_referents(coe) == [coe.frame, t]


def test_time_subclass_and_python_subclass():
    class Sub(COE):
        def __init__(self, time, **kwargs):
            self.kwargs = kwargs

    t = TimeSubclass([0.0])
    sub = Sub(t, sma=1.0)
    assert type(sub) is Sub and sub.time is t and sub.frame is frames_double.GCRF
    assert sub.kwargs == {"sma": 1.0}


def test_exposes_no_element_slots():
    assert [name for name in vars(COE) if not name.startswith("__")] == []


@pytest.mark.parametrize(
    "args, kwargs, match",
    [
        ((), {}, r"\(0 given\)"),
        ((), {"sma": 1.0}, r"\(0 given\)"),
        (("t", "t"), {}, r"\(2 given\)"),
        (("t", "t", "t"), {"time": "t"}, r"\(3 given\)"),
        (("t",), {"time": "t"}, "multiple values for keyword argument 'time'"),
    ],
    ids=["none", "only-extras", "two", "three", "twice"],
)
def test_argument_binding(args, kwargs, match, t):
    def fill(value):
        return t if value == "t" else value

    with pytest.raises(TypeError, match=match):
        COE(*map(fill, args), **{k: fill(v) for k, v in kwargs.items()})


@pytest.mark.parametrize("value, name", [(None, "NoneType"), (5, "int"), ("2020-01-01", "str"),
                                         (frames_double.GCRF, "_GCRF")])
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_time_must_be_a_time(value, name, by_keyword):
    with pytest.raises(TypeError) as excinfo:
        COE(time=value) if by_keyword else COE(value)
    assert str(excinfo.value) == (
        f"Argument 'time' has incorrect type (expected {TIME_NAME}, got {name})")


def test_keyword_names_must_be_strings(t):
    # The interpreter hands a partial's keyword dict to the constructor unchecked.
    for base in (functools.partial(COE, t), functools.partial(COE, time=t)):
        base.keywords[1] = 2
        with pytest.raises(TypeError, match="keywords must be strings"):
            base()


def test_frame_is_read_from_the_frames_module_at_each_construction(t, monkeypatch):
    first = COE(t)
    assert COE(t).frame is first.frame is frames_double.GCRF
    replacement = frames_double._GCRF("replacement")
    monkeypatch.setattr(frames_double, "GCRF", replacement)
    assert COE(t).frame is replacement
    assert first.frame is not replacement  # earlier objects keep theirs


def test_missing_gcrf_fails_without_leaking(t, monkeypatch):
    monkeypatch.delattr(frames_double, "GCRF")
    before = sys.getrefcount(t)
    with pytest.raises(AttributeError, match="GCRF"):
        COE(t)
    assert sys.getrefcount(t) == before
