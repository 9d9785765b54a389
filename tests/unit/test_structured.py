import numpy as np
import pytest

import tavrolin.datamodel
import tavrolin.datamodel.structured as structured

DTYPES = ["SurfCoord_dtype", "LLA_dtype", "GeodeticState_dtype", "ENU_dtype", "AER_dtype", "DTF_dtype"]

LAYOUTS = {
    "SurfCoord_dtype": (16, [("lat", "f8", 0), ("lon", "f8", 8)]),
    "LLA_dtype": (24, [("lat", "f8", 0), ("lon", "f8", 8), ("alt", "f8", 16)]),
    "GeodeticState_dtype": (
        48,
        [("lat", "f8", 0), ("lon", "f8", 8), ("alt", "f8", 16),
         ("lat_dot", "f8", 24), ("lon_dot", "f8", 32), ("alt_dot", "f8", 40)],
    ),
    "ENU_dtype": (72, [("u_east", "(3,)f8", 0), ("u_north", "(3,)f8", 24), ("u_up", "(3,)f8", 48)]),
    "AER_dtype": (24, [("azimuth", "f8", 0), ("elevation", "f8", 8), ("range", "f8", 16)]),
    "DTF_dtype": (
        14,
        [("year", "u2", 0), ("month", "u1", 2), ("day", "u1", 3), ("hour", "u1", 4),
         ("minute", "u1", 5), ("second", "f8", 6)],
    ),
}


@pytest.mark.parametrize("name", DTYPES)
def test_layout_is_packed_and_native(name):
    dtype = getattr(structured, name)
    itemsize, fields = LAYOUTS[name]
    assert dtype.itemsize == itemsize
    assert not dtype.isalignedstruct
    assert dtype.names == tuple(f for f, _, _ in fields)
    for field, kind, offset in fields:
        field_dtype, field_offset = dtype.fields[field]
        assert field_offset == offset
        assert field_dtype == np.dtype(kind)
        assert field_dtype.base.isnative


def test_geodetic_state_equals_a_dtype_built_from_the_same_list():
    names = ["lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot"]
    assert structured.GeodeticState_dtype == np.dtype([(n, np.float64) for n in names])


def test_namespace_holds_exactly_the_dtypes_and_bindings():
    standard = {"__name__", "__doc__", "__file__", "__loader__", "__package__", "__spec__", "__builtins__"}
    assert set(vars(structured)) == standard | set(DTYPES) | {"numpy", "dtype", "__test__"}
    assert structured.numpy is np
    assert structured.dtype is np.dtype
    assert structured.__test__ == {}


def test_package_reexports_the_same_objects():
    for name in DTYPES:
        assert getattr(tavrolin.datamodel, name) is getattr(structured, name)


# These import the module in a fresh interpreter each: it is initialised once per process.
def test_one_module_object_per_process(python):
    python(
        """
        import sys
        import tavrolin.datamodel.structured as first
        dtypes = [first.GeodeticState_dtype, first.DTF_dtype]
        del sys.modules["tavrolin.datamodel.structured"]
        import tavrolin.datamodel.structured as second
        assert second is first
        assert [second.GeodeticState_dtype, second.DTF_dtype] == dtypes
        assert second.GeodeticState_dtype is dtypes[0]
        """
    )


def test_executing_another_module_object_is_refused(python):
    python(
        """
        import glob, importlib.util, os
        # The package imports the module in its __init__, so locate the file without it.
        package = os.path.dirname(importlib.util.find_spec("tavrolin").origin)
        path, = glob.glob(os.path.join(package, "datamodel", "structured.*.so"))
        spec = importlib.util.spec_from_file_location("tavrolin.datamodel.structured", path)
        a = spec.loader.create_module(spec)
        b = spec.loader.create_module(spec)
        assert a is not b
        spec.loader.exec_module(a)
        spec.loader.exec_module(a)  # the same object again: nothing happens
        try:
            spec.loader.exec_module(b)
        except RuntimeError as e:
            assert str(e) == ("Module 'structured' has already been imported. "
                              "Re-initialisation is not supported."), e
        else:
            raise AssertionError("second module object executed")
        """
    )


def test_missing_numpy_fails_then_a_later_import_succeeds(python):
    python(
        """
        import sys
        sys.modules["numpy"] = None          # numpy cannot be imported
        try:
            import tavrolin.datamodel.structured
        except ModuleNotFoundError as e:
            assert "numpy" in str(e)
        else:
            raise AssertionError("imported without numpy")
        assert "tavrolin.datamodel.structured" not in sys.modules
        del sys.modules["numpy"]             # numpy is there again
        import tavrolin.datamodel.structured as s
        assert s.GeodeticState_dtype.itemsize == 48
        """
    )


def test_numpy_without_dtype_gives_import_error(python):
    python(
        """
        import sys, types
        fake = types.ModuleType("numpy")
        sys.modules["numpy"] = fake
        try:
            import tavrolin.datamodel.structured
        except ImportError as e:
            assert str(e) == "cannot import name dtype", e
        else:
            raise AssertionError("imported without numpy.dtype")
        """
    )


def test_second_interpreter_is_refused(python):
    python(
        """
        import _xxsubinterpreters as interpreters
        import tavrolin.datamodel.structured
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import tavrolin.datamodel.structured")
        except interpreters.RunFailedError as e:
            assert ("Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.") in str(e), e
        else:
            raise AssertionError("imported in a second interpreter")
        """
    )
