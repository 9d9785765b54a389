"""Initialisation of the state module: namespace, bound values, and how imports fail."""

import sys

import numpy as np
import pytest

import tavrolin.coords.state as state
import tavrolin.datamodel
from support import WITH_DOUBLES
from doubles import ellipsoid_double, frames_double

CLASSES = ["State", "StateVector", "COE", "Geo"]


def test_namespace():
    standard = {"__name__", "__doc__", "__file__", "__loader__", "__package__", "__spec__", "__builtins__"}
    bound = {"numpy", "GeodeticState_dtype", "DatetimeLike", "__pyx_unpickle_State"}
    assert set(vars(state)) == standard | bound | set(CLASSES)
    assert state.numpy is np
    assert state.GeodeticState_dtype is tavrolin.datamodel.GeodeticState_dtype
    unpickle = state.__pyx_unpickle_State
    assert (unpickle.__name__, unpickle.__qualname__, unpickle.__module__) == (
        "__pyx_unpickle_State", "__pyx_unpickle_State", "tavrolin.coords.state")


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_the_fixed_layout(name):
    cls = getattr(state, name)
    assert cls.__module__ == "tavrolin.coords.state"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    assert cls.__init__ is object.__init__
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    assert cls.__eq__ is object.__eq__ and cls.__hash__ is object.__hash__
    if name != "State":
        assert cls.__base__ is state.State


def test_defaults_captured_at_import():
    assert state.StateVector.geo.__defaults__ == (ellipsoid_double.WGS84,)
    assert state.StateVector.geo.__defaults__[0] is ellipsoid_double.WGS84
    assert state.StateVector.to_frame.__defaults__ is None
    assert state.StateVector.to_frame.__annotations__ == {"frame": "Frame | str", "return": "StateVector"}
    assert state.StateVector.geo.__annotations__ == {"ellipsoid": "Ellipsoid", "return": "Geo"}
    assert state.StateVector.to_frame.__doc__ == "StateVector.to_frame(self, frame: Frame | str) -> StateVector"
    assert state.StateVector.geo.__doc__ == (
        "StateVector.geo(self, Ellipsoid ellipsoid: Ellipsoid = WGS84) -> Geo")


def test_reimport_returns_the_same_module_and_classes():
    classes = [getattr(state, n) for n in CLASSES]
    del sys.modules["tavrolin.coords.state"]
    try:
        import tavrolin.coords.state as again
    finally:
        sys.modules["tavrolin.coords.state"] = state
    assert again is state
    assert [getattr(again, n) for n in CLASSES] == classes


def test_sibling_classes_are_not_looked_up_again():
    saved = frames_double.Frame, frames_double.GCRF
    try:
        frames_double.Frame = type("Other", (), {})
        frames_double.GCRF = None
        sv = state.StateVector([0.0, 1.0], np.zeros((2, 3)), np.zeros((2, 3)))
    finally:
        frames_double.Frame, frames_double.GCRF = saved
    assert sv.frame is frames_double.GCRF


def _failing_import(setup, exception, message=None):
    check = f"str(e) == {message!r}" if message else "True"
    return f"""
import sys, types
{setup}
try:
    import tavrolin.coords.state
except {exception} as e:
    assert type(e) is {exception}, repr(e)
    assert {check}, repr(str(e))
else:
    raise AssertionError("import succeeded")
assert "tavrolin.coords.state" not in sys.modules
"""


FAILURES = {
    "numpy missing": (
        'sys.modules["numpy"] = None',
        "ImportError",
        "numpy.core.multiarray failed to import",
    ),
    "typing missing": ('sys.modules["tavrolin.typing"] = None', "ModuleNotFoundError", None),
    "time module missing": ('sys.modules["tavrolin.time.time"] = None', "ModuleNotFoundError", None),
    "Time not a class": (
        'm = types.ModuleType("tavrolin.time.time"); m.Time = 42; sys.modules[m.__name__] = m',
        "TypeError",
        "tavrolin.time.time.Time is not a type object",
    ),
    "Frame missing": (
        'import tavrolin.frames.frames as f; del f.Frame',
        "AttributeError",
        None,
    ),
    "WGS84 missing": (
        'import tavrolin.mathtools.ellipsoid.ellipsoid as e; del e.WGS84',
        "AttributeError",
        None,
    ),
    "dtype missing": (
        # the ellipsoid module needs the dtype itself, so it is loaded first
        'import tavrolin.mathtools.ellipsoid.ellipsoid, tavrolin.datamodel as d; '
        'del d.GeodeticState_dtype',
        "ImportError",
        "cannot import name GeodeticState_dtype",
    ),
    "DatetimeLike missing": (
        'import tavrolin.typing as t; del t.DatetimeLike',
        "ImportError",
        "cannot import name DatetimeLike",
    ),
}


# These import the module in a fresh interpreter each: it is initialised once per process.
@pytest.mark.parametrize("case", FAILURES)
def test_import_failures(python, case):
    python(_failing_import(*FAILURES[case]))


def test_numpy_failure_message_keeps_the_cause(python):
    python(
        """
        import sys
        sys.modules["numpy"] = None
        try:
            import tavrolin.coords.state
        except ImportError as e:
            assert str(e).startswith("numpy.core.multiarray failed to import")
            assert isinstance(e.__cause__, ModuleNotFoundError)
        """
    )


def test_failed_import_can_be_retried(python):
    python(
        """
        import sys
        sys.modules["tavrolin.typing"] = None
        try:
            import tavrolin.coords.state
        except ModuleNotFoundError:
            pass
        del sys.modules["tavrolin.typing"]
        import tavrolin.coords.state as state
        assert state.StateVector.__module__ == "tavrolin.coords.state"
        """
    )


def test_second_interpreter_is_refused(python):
    python(
        """
        import _xxsubinterpreters as interpreters
        import tavrolin.coords.state
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import tavrolin.coords.state")
        except interpreters.RunFailedError as e:
            assert ("Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.") in str(e), e
        else:
            raise AssertionError("imported in a second interpreter")
        """
    )


def test_executing_another_module_object_is_refused(python):
    python(
        """
        import importlib.util
        spec = importlib.util.find_spec("tavrolin.coords.state")
        a = spec.loader.create_module(spec)
        b = spec.loader.create_module(spec)
        assert a is not b
        spec.loader.exec_module(a)
        spec.loader.exec_module(a)
        try:
            spec.loader.exec_module(b)
        except RuntimeError as e:
            assert str(e) == ("Module 'state' has already been imported. "
                              "Re-initialisation is not supported."), e
        else:
            raise AssertionError("second module object executed")
        """
    )


def test_module_attributes_copied_from_spec(python):
    python(
        """
        import importlib.util
        import tavrolin.coords.state as state
        spec = importlib.util.find_spec("tavrolin.coords.state")
        assert state.__file__ == spec.origin
        assert state.__package__ == "tavrolin.coords"
        assert state.__loader__ is state.__spec__.loader
        assert not hasattr(state, "__path__")
        import builtins
        assert state.__builtins__ is builtins
        """
    )


# -O is the interpreter's flag: a fresh one with and without it.
def test_assertions_follow_the_optimisation_flag(python):
    code = WITH_DOUBLES + """
import numpy as np
import tavrolin.coords.state as state
sv = state.StateVector(np.arange(5.0), np.zeros((4, 3)), np.zeros((5, 2)))
print(sv.r.shape, sv.v.shape)
"""
    assert python(code, "-O").stdout.split() == ["(4,", "3)", "(5,", "2)"]
    failed = python(code, check=False)
    assert failed.returncode != 0 and "AssertionError" in failed.stderr
