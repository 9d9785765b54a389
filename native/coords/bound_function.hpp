// A native method that looks like a Python function to introspection.
//
// A method descriptor carries neither `__defaults__` nor `__annotations__`, and
// `inspect.signature` cannot read its parameters. This callable type binds to instances like a
// function (`tp_descr_get`, and the method-descriptor flag so `obj.m(...)` makes no bound
// method), is called by vectorcall, and carries `__defaults__`, `__annotations__`, a docstring
// and a `__signature__` built from its parameter names.
#pragma once

#include <Python.h>

namespace tavrolin::state {

// The implementation receives the instance (already type-checked) and the remaining arguments.
using MethodImpl = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

struct MethodSpec {
    const char* name;
    const char* doc;
    PyTypeObject* owner;            // instances must be of this type
    const char* const* parameters;  // names after `self`
    Py_ssize_t parameter_count;
    MethodImpl impl;
};

int ready_bound_function_type();

// A new function object; `defaults` (a tuple or null for None) and `annotations` (a dict) are
// borrowed and kept.
PyObject* new_bound_function(const MethodSpec* spec, PyObject* defaults, PyObject* annotations);

}  // namespace tavrolin::state
