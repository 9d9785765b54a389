// Pickling: State pickles through the module-level reconstructor `__pyx_unpickle_State`; the
// three containers, whose arrays are views on other objects' memory, refuse.
#pragma once

#include <Python.h>

namespace tavrolin::state {

// The layout tag State.__reduce__ writes.
inline constexpr long long kStateChecksum = 31198931;

PyObject* state_reduce(PyObject* self, PyObject* unused);
PyObject* state_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

// `__reduce__` and `__setstate__` of StateVector, Geo and COE.
PyObject* refuse_reduce(PyObject* self, PyObject* unused);
PyObject* refuse_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);

// A new function object `__pyx_unpickle_State` whose `__module__` is `module_name`.
PyObject* new_unpickle_function(PyObject* module_name);

}  // namespace tavrolin::state
