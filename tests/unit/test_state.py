import gc
import weakref

import numpy as np
import pytest

from doubles.time_double import Time
from tavrolin.coords.state import COE, Geo, State, StateVector


def test_fields_start_as_none_and_arguments_are_ignored():
    for s in (State(), State(1, 2, key=3)):
        assert s.frame is None and s.time is None


@pytest.mark.parametrize("field", ["frame", "time"])
def test_fields_are_read_only(field):
    s = State()
    with pytest.raises(AttributeError):
        setattr(s, field, 1)
    with pytest.raises(AttributeError):
        delattr(s, field)
    assert getattr(s, field) is None


@pytest.fixture(params=["State", "StateVector", "COE", "Geo"])
def instance(request):
    t = Time([0.0, 1.0])
    return {
        "State": lambda: State(),
        "StateVector": lambda: StateVector(t, np.zeros((2, 3)), np.zeros((2, 3))),
        "COE": lambda: COE(t),
        "Geo": lambda: Geo(t, lat=0.0, lon=0.0),
    }[request.param]()


def test_no_instance_dict_and_no_weak_references(instance):
    with pytest.raises(AttributeError):
        instance.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)


def test_python_subclass_gets_dict_and_weakrefs():
    class Sub(State):
        pass

    s = Sub()
    s.anything = 1
    assert weakref.ref(s)() is s
    assert s.frame is None


def test_subclass_init_receives_the_construction_arguments():
    seen = []

    class Sub(State):
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))

    Sub(1, k=2)
    assert seen == [((1,), {"k": 2})]


def test_collector_visits_frame_and_time():
    s = State()
    assert gc.get_referents(s) == [None, None]
    assert gc.is_tracked(s)
