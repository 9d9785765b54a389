"""StateVector.to_frame, the attribute hook that reads frame names, and their introspection."""

import copy
import inspect
import pydoc

import numpy as np
import pytest

from doubles import ellipsoid_double, frames_double
from doubles.frames_double import Frame
from tavrolin.coords.state import StateVector

N = 3


@pytest.fixture
def sv():
    r = np.arange(3.0 * N).reshape(N, 3)
    sv = StateVector(list(range(N)), r, -r, "gcrf")
    frames_double.calls.clear()
    return sv


def transform_calls():
    return [call for call in frames_double.calls if call[0] == "transform_to"]


def returning(result):
    frames_double.Frame.transform_hook = lambda *args: result


class TestSameFrame:
    def test_identical_target_takes_the_short_cut(self, sv):
        for target in (sv.frame, "gcrf"):
            s2 = sv.to_frame(target)
            assert s2 is not sv and type(s2) is StateVector
            assert s2.frame is sv.frame
            assert np.shares_memory(s2.r, sv.r) and np.shares_memory(s2.v, sv.v)
        assert transform_calls() == []

    def test_an_equal_but_distinct_frame_is_transformed(self, sv):
        class Equal(frames_double._GCRF):
            def __eq__(self, other):
                return True

            __hash__ = object.__hash__

        twin = Equal("gcrf")
        frames_double.Frame.registry["twin"] = twin
        for target in (twin, "twin"):
            s2 = sv.to_frame(target)
            assert s2.frame is twin
            np.testing.assert_array_equal(s2.r, sv.r + 1.0)  # the double's transformation ran
        assert len(transform_calls()) == 2


def test_transform_to_gets_target_time_r_v_in_this_order(sv):
    s2 = sv.to_frame("itrf")
    [(_, source, target, time, r, v)] = transform_calls()
    assert source is frames_double.GCRF and target is frames_double.ITRF
    assert time is sv.time
    assert np.shares_memory(r, sv.r) and np.shares_memory(v, sv.v)
    assert r.shape == v.shape == (N, 3)
    assert s2.frame is frames_double.ITRF and s2.time is not sv.time
    np.testing.assert_array_equal(s2.v, sv.v + 1.0)


def test_the_lookup_result_is_passed_on_unchecked_and_resolved_again(sv):
    # Frame["alias"] gives a name; to_frame passes it on, and the new StateVector resolves it.
    frames_double.Frame.getitem_hook = lambda key: "itrf" if key == "alias" else Frame.registry[key]
    s2 = sv.to_frame("alias")
    [(_, _, target, *_)] = transform_calls()
    assert target == "itrf"
    assert s2.frame is frames_double.ITRF
    assert [c for c in frames_double.calls if c[0] == "getitem"] == [
        ("getitem", "alias"),
        ("getitem", "itrf"),
    ]


def test_a_frame_subclass_instance_is_used_without_lookup(sv):
    private = frames_double._TEME("private")
    assert sv.to_frame(private).frame is private
    assert ("getitem", private) not in frames_double.calls


class TestUnpacking:
    @pytest.mark.parametrize(
        "make",
        [tuple, list, lambda pair: (x for x in pair), iter],
        ids=["tuple", "list", "generator", "iterator"],
    )
    def test_any_pair(self, sv, make):
        r, v = np.ones((N, 3)), np.full((N, 3), 2.0)
        returning(make((r, v)))
        s2 = sv.to_frame("itrf")
        assert np.shares_memory(s2.r, r) and np.shares_memory(s2.v, v)

    @pytest.mark.parametrize(
        "result, message",
        [
            ((1, 2, 3), "too many values to unpack (expected 2)"),
            ([1, 2, 3, 4], "too many values to unpack (expected 2)"),
            ((x for x in range(3)), "too many values to unpack (expected 2)"),
            ((np.ones((N, 3)),), "need more than 1 value to unpack"),
            ([np.ones((N, 3))], "need more than 1 value to unpack"),
            (iter([np.ones((N, 3))]), "need more than 1 value to unpack"),
            ((), "need more than 0 values to unpack"),
            ([], "need more than 0 values to unpack"),
            (iter(()), "need more than 0 values to unpack"),
        ],
    )
    def test_wrong_count(self, sv, result, message):
        returning(result)
        with pytest.raises(ValueError) as info:
            sv.to_frame("itrf")
        assert str(info.value) == message

    def test_a_tuple_subclass_is_iterated(self, sv):
        class Triple(tuple):
            pass

        returning(Triple((1, 2, 3)))
        with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
            sv.to_frame("itrf")

    def test_the_iterator_must_be_exhausted(self, sv):
        def pair_then_fail():
            yield np.ones((N, 3))
            yield np.ones((N, 3))
            raise OSError("third")

        returning(pair_then_fail())
        with pytest.raises(OSError, match="third"):
            sv.to_frame("itrf")

    @pytest.mark.parametrize("result", [None, 42, object()])
    def test_not_iterable(self, sv, result):
        returning(result)
        with pytest.raises(TypeError):
            sv.to_frame("itrf")

    def test_the_new_state_vector_checks_the_arrays(self, sv):
        returning((np.ones((N + 1, 3)), np.ones((N + 1, 3))))
        with pytest.raises(AssertionError):
            sv.to_frame("itrf")


def test_errors_of_the_frames_module_propagate(sv):
    def fail(*args):
        raise OSError("transform")

    frames_double.Frame.transform_hook = fail
    with pytest.raises(OSError, match="transform"):
        sv.to_frame("itrf")
    with pytest.raises(KeyError):
        sv.to_frame("nosuchframe")  # Frame[...] of the double


@pytest.mark.parametrize(
    "call",
    [
        lambda sv: sv.to_frame(),
        lambda sv: sv.to_frame("itrf", "gcrf"),
        lambda sv: sv.to_frame(target="itrf"),
        lambda sv: sv.to_frame("itrf", frame="itrf"),
        lambda sv: StateVector.to_frame("itrf"),
        lambda sv: StateVector.to_frame(object(), "itrf"),
    ],
)
def test_argument_binding(sv, call):
    with pytest.raises(TypeError):
        call(sv)
    assert transform_calls() == []


def test_keyword_positional_and_attribute_routes_agree(sv):
    results = [sv.to_frame("itrf"), sv.to_frame(frame="itrf"), sv.itrf, sv.__getattr__("itrf")]
    for s2 in results:
        assert s2.frame is frames_double.ITRF
        np.testing.assert_array_equal(s2.r, sv.r + 1.0)
    assert len(transform_calls()) == 4


class TestAttributeHook:
    def test_registered_name(self, sv):
        assert sv.teme.frame is frames_double.TEME
        assert frames_double.calls[:2] == [("is_frame", "teme"), ("getitem", "teme")]

    def test_unregistered_name(self, sv):
        with pytest.raises(ValueError) as info:
            sv.nosuchframe
        assert str(info.value) == "No frame registered with name nosuchframe"
        assert type(info.value) is ValueError

    @pytest.mark.parametrize(
        "probe",
        [
            lambda sv: hasattr(sv, "nosuchframe"),
            lambda sv: getattr(sv, "nosuchframe", None),
            lambda sv: sv.__getattr__("nosuchframe"),
        ],
        ids=["hasattr", "getattr-default", "direct"],
    )
    def test_an_unregistered_name_raises_value_error_everywhere(self, sv, probe):
        with pytest.raises(ValueError, match="^No frame registered with name nosuchframe$"):
            probe(sv)

    def test_the_hook_called_directly_skips_ordinary_lookup(self, sv):
        with pytest.raises(ValueError, match="name r$"):
            sv.__getattr__("r")

    @pytest.mark.parametrize("name", ["r", "v", "time", "frame", "to_frame", "geo"])
    def test_ordinary_attributes_never_reach_the_hook(self, sv, name):
        frames_double.Frame.registry[name] = frames_double.TEME
        getattr(sv, name)
        assert frames_double.calls == []

    def test_coe_raises_without_consulting_the_hook(self, sv):
        with pytest.raises(NotImplementedError):
            sv.coe
        with pytest.raises(NotImplementedError):
            hasattr(sv, "coe")
        assert frames_double.calls == []

    @pytest.mark.parametrize("slots", [False, True], ids=["with-dict", "slots"])
    def test_only_attribute_error_of_ordinary_lookup_falls_through(self, slots):
        class Sub(StateVector):
            if slots:
                __slots__ = ()

            @property
            def itrf(self):
                raise AttributeError("hidden")

            @property
            def teme(self):
                raise OSError("teme property")

        sv = Sub(list(range(N)), np.zeros((N, 3)), np.zeros((N, 3)))
        assert hasattr(sv, "__dict__") is not slots
        assert sv.itrf.frame is frames_double.ITRF
        with pytest.raises(OSError, match="teme property"):
            sv.teme
        assert ("is_frame", "teme") not in frames_double.calls

    def test_instance_attributes_of_a_subclass_come_first(self):
        class Sub(StateVector):
            pass

        sv = Sub(list(range(N)), np.zeros((N, 3)), np.zeros((N, 3)))
        sv.itrf = "mine"
        assert sv.itrf == "mine"
        assert frames_double.calls == []

    def test_class_attributes_of_a_subclass_without_dict_come_first(self):
        class Sub(StateVector):
            __slots__ = ()
            itrf = "class attribute"

            def teme(self):
                return "method"

        sv = Sub(list(range(N)), np.zeros((N, 3)), np.zeros((N, 3)))
        assert sv.itrf == "class attribute" and sv.teme() == "method"
        assert frames_double.calls == []

    def test_the_name_must_be_exactly_str(self, sv):
        class Name(str):
            pass

        with pytest.raises(TypeError) as info:
            getattr(sv, Name("itrf"))
        assert str(info.value) == (
            "Argument 'item' has incorrect type (expected str, got Name)"
        )
        with pytest.raises(TypeError):
            sv.__getattr__(b"itrf")
        assert frames_double.calls == []

    @pytest.mark.parametrize(
        "answer, expected", [(1, True), ("yes", True), (0, False), ([], False), (None, False)]
    )
    def test_is_frame_is_read_by_truth(self, sv, answer, expected):
        frames_double.Frame.is_frame_hook = lambda name: answer
        frames_double.Frame.getitem_hook = lambda name: frames_double.ITRF
        if expected:
            assert sv.anything.frame is frames_double.ITRF
        else:
            with pytest.raises(ValueError, match="name anything$"):
                sv.anything

    def test_is_frame_errors_propagate(self, sv):
        class NoTruth:
            def __bool__(self):
                raise OSError("truth")

        frames_double.Frame.is_frame_hook = lambda name: NoTruth()
        with pytest.raises(OSError, match="truth"):
            sv.itrf

    def test_to_frame_is_looked_up_on_self_before_the_frame(self):
        seen = []

        class Sub(StateVector):
            def to_frame(self, frame):
                seen.append(list(frames_double.calls))
                return ("converted", frame)

        sv = Sub(list(range(N)), np.zeros((N, 3)), np.zeros((N, 3)))
        frames_double.calls.clear()
        assert sv.itrf == ("converted", frames_double.ITRF)
        assert seen == [[("is_frame", "itrf"), ("getitem", "itrf")]]

    def test_a_frame_named_like_nothing_else_is_read_as_an_attribute(self, sv):
        frames_double.Frame.registry["site_7"] = frames_double._TEME("site 7")
        assert sv.site_7.frame is frames_double.Frame.registry["site_7"]


class TestProtocolNames:
    """Names with two leading and two trailing underscores are never frame names."""

    @pytest.mark.parametrize("name", ["__deepcopy__", "__copy__", "__length_hint__", "____"])
    def test_the_ordinary_attribute_error_stands(self, sv, name):
        frames_double.Frame.is_frame_hook = lambda name: True
        assert not hasattr(sv, name)
        with pytest.raises(AttributeError, match=name):
            getattr(sv, name)
        assert frames_double.calls == []

    def test_copies_reach_the_pickling_refusal(self, sv):
        for make_copy in (copy.deepcopy, copy.copy):
            with pytest.raises(TypeError) as info:
                make_copy(sv)
            assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
        assert frames_double.calls == []

    @pytest.mark.parametrize("name", ["__itrf", "itrf__", "_itrf_", "__"])
    def test_other_names_with_underscores_are_asked_about(self, sv, name):
        with pytest.raises(ValueError, match="name " + name + "$"):
            getattr(sv, name)
        assert frames_double.calls == [("is_frame", name)]

    def test_non_protocol_names_still_raise(self, sv):
        with pytest.raises(ValueError):
            hasattr(sv, "nosuchframe")


class TestIntrospection:
    def test_to_frame_signature(self):
        sig = inspect.signature(StateVector.to_frame)
        assert list(sig.parameters) == ["self", "frame"]
        assert sig.parameters["frame"].annotation == "Frame | str"
        assert sig.parameters["frame"].default is inspect.Parameter.empty
        assert sig.return_annotation == "StateVector"
        assert StateVector.to_frame.__annotations__ == {
            "frame": "Frame | str",
            "return": "StateVector",
        }
        assert StateVector.to_frame.__doc__ == (
            "StateVector.to_frame(self, frame: Frame | str) -> StateVector"
        )

    def test_geo_signature_shows_the_default_ellipsoid(self):
        sig = inspect.signature(StateVector.geo)
        assert list(sig.parameters) == ["self", "ellipsoid"]
        assert sig.parameters["ellipsoid"].annotation == "Ellipsoid"
        assert sig.parameters["ellipsoid"].default is ellipsoid_double.WGS84
        assert sig.return_annotation == "Geo"
        assert StateVector.geo.__defaults__ == (ellipsoid_double.WGS84,)
        assert StateVector.geo.__annotations__ == {"ellipsoid": "Ellipsoid", "return": "Geo"}
        assert StateVector.geo.__doc__ == (
            "StateVector.geo(self, Ellipsoid ellipsoid: Ellipsoid = WGS84) -> Geo"
        )

    def test_bound_methods_drop_self(self, sv):
        assert list(inspect.signature(sv.to_frame).parameters) == ["frame"]
        assert list(inspect.signature(sv.geo).parameters) == ["ellipsoid"]

    def test_help_shows_both_methods(self):
        text = pydoc.render_doc(StateVector, renderer=pydoc.plaintext)
        assert "to_frame(self, frame: 'Frame | str') -> 'StateVector'" in text
        assert "geo(self, ellipsoid: 'Ellipsoid' = <ellipsoid WGS84>) -> 'Geo'" in text

    def test_the_methods_are_found_by_name(self):
        assert StateVector.to_frame.__name__ == "to_frame"
        assert StateVector.to_frame.__qualname__ == "StateVector.to_frame"
        assert StateVector.geo.__module__ == "tavrolin.coords.state"
