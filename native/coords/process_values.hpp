// The values the state module binds once at import and keeps for the life of the process.
//
// They are plain pointers, never released: a C++ static destructor would run after the
// interpreter has gone. A failed import that is tried again replaces them.
#pragma once

#include <Python.h>

namespace tavrolin::state {

struct ProcessValues {
    PyObject* module = nullptr;  // this module (borrowed from the module singleton)
    PyObject* module_dict = nullptr;

    // Sibling classes.
    PyObject* Time = nullptr;
    PyObject* Ellipsoid = nullptr;
    PyObject* Frame = nullptr;
    PyObject* GCRF_class = nullptr;
    PyObject* ITRF_class = nullptr;
    PyObject* TEME_class = nullptr;
    PyObject* ENU = nullptr;

    // Sibling modules whose exported objects are read at each use.
    PyObject* frames_module = nullptr;
    PyObject* ellipsoid_module = nullptr;

    // Sibling objects as bound at import.
    PyObject* WGS84 = nullptr;
    PyObject* WGS72 = nullptr;
    PyObject* GRS80 = nullptr;
    PyObject* GCRF = nullptr;
    PyObject* ITRF = nullptr;
    PyObject* TEME = nullptr;

    // The defaults captured at import.
    PyObject* default_frame = nullptr;
    PyObject* default_ellipsoid = nullptr;

    // `State.__new__`, through which unpickling creates instances.
    PyObject* state_new = nullptr;

    // numpy as bound at import: the accessors build arrays directly while the module's name
    // `numpy` and that module's `asarray` are still these.
    PyObject* numpy_module = nullptr;
    PyObject* numpy_dict = nullptr;
    PyObject* numpy_asarray = nullptr;

    // The integers 1 and 3, for the single-epoch test and its reshape.
    PyObject* one = nullptr;
    PyObject* three = nullptr;
};

inline ProcessValues g_values;

// Replaces a process-wide value with a new reference (the old one, if any, is released).
inline void set_value(PyObject*& slot, PyObject* new_reference) {
    Py_XSETREF(slot, new_reference);
}

}  // namespace tavrolin::state

#include "../common/ref.hpp"

namespace tavrolin::state {

// A name of this module's namespace, looked up now as Python code of the module would: the
// module's globals, then the builtins, else NameError.
[[nodiscard]] inline Ref module_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(g_values.module_dict, name);  // borrowed
    if (value != nullptr) {
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);  // borrowed
    if (value != nullptr) {
        return Ref::borrow(value);
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return {};
}

}  // namespace tavrolin::state
