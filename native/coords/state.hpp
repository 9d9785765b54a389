// The State base class: a frame and a Time, the part every container shares.
#pragma once

#include <Python.h>

namespace tavrolin::state {

struct StateObject {
    PyObject ob_base;
    PyObject* frame;  // a Frame or None; owned
    PyObject* time;   // a Time or None; owned
};

extern PyTypeObject State_Type;

// Makes the type ready (its pickling hooks are in its method table).
int ready_state_type();

// The base creation every container starts from: an instance of `type` with both fields None.
PyObject* new_state(PyTypeObject* type);

// Slot functions the subclasses chain to.
int state_traverse(PyObject* self, visitproc visit, void* arg);
int state_clear(PyObject* self);
// Releases `frame` and `time`, then the object itself; the subclasses release their own
// views first.
void state_dealloc_base(PyObject* self);

// Replaces a field with a new reference.
inline void set_field(PyObject*& field, PyObject* new_reference) {
    Py_XSETREF(field, new_reference);
}

inline StateObject* as_state(PyObject* self) {
    return reinterpret_cast<StateObject*>(self);
}

}  // namespace tavrolin::state
