// Error messages that name classes.
//
// A class is named by its full name, `module.qualname`, so that a message reads the same
// whether the class is native (where `tp_name` already holds the dotted name) or written in
// Python (where `tp_name` is the bare name). The type of a *given* object is named by its
// `tp_name`, as the interpreter's own messages do.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tavrolin {

// `module.qualname` of a class, or the bare qualname for builtins.
[[nodiscard]] inline Ref full_name(PyObject* type) {
    Ref qualname = Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
    if (!qualname) {
        return {};
    }
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) {
        PyErr_Clear();
        return qualname;
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) {
        return qualname;
    }
    return Ref::steal(PyUnicode_FromFormat("%U.%S", module.get(), qualname.get()));
}

// TypeError "Argument '<name>' has incorrect type (expected <class>, got <type of obj>)".
inline void raise_argument_type(const char* argument, PyObject* expected, PyObject* obj) {
    Ref expected_name = full_name(expected);
    if (!expected_name) {
        return;
    }
    const char* expected_text = PyUnicode_AsUTF8(expected_name.get());
    if (expected_text == nullptr) {
        return;
    }
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argument,
                 expected_text, Py_TYPE(obj)->tp_name);
}

// TypeError "Cannot convert <type of obj> to <class>".
inline void raise_cannot_convert(PyObject* obj, PyObject* target) {
    Ref target_name = full_name(target);
    if (!target_name) {
        return;
    }
    const char* target_text = PyUnicode_AsUTF8(target_name.get());
    if (target_text == nullptr) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                 target_text);
}

}  // namespace tavrolin
