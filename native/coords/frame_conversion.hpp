// Frame conversion of a StateVector: `to_frame`, and attribute access by frame name.
#pragma once

#include <Python.h>

namespace tavrolin::state {

// `StateVector.__getattr__(name)`: the frame hook on its own, also callable directly.
PyObject* frame_attribute_hook(PyObject* self, PyObject* name);

// The type's attribute lookup: ordinary lookup, then the frame hook on AttributeError.
PyObject* frame_attribute_lookup(PyObject* self, PyObject* name);

// Installs `StateVector.to_frame`.
int install_to_frame();

}  // namespace tavrolin::state
