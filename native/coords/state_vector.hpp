// StateVector: positions and velocities at N epochs, as views on the caller's (N, 3) arrays.
#pragma once

#include <Python.h>

#include "state.hpp"

namespace tavrolin::state {

struct StateVectorObject {
    StateObject base;
    PyObject* r;    // ArrayView of the positions, or null
    PyObject* v;    // ArrayView of the velocities, or null
    PyObject* cov;  // never set: no operation fills a covariance
};

extern PyTypeObject StateVector_Type;

int ready_state_vector_type();

inline StateVectorObject* as_state_vector(PyObject* self) {
    return reinterpret_cast<StateVectorObject*>(self);
}

// A frame argument: a Frame is used as is, anything else is looked up as `Frame[frame]`. With
// `check`, the result must be a Frame or None.
PyObject* resolve_frame(PyObject* frame, bool check);

// Where construction takes the positions and velocities from: the objects a caller passed, or
// the slots of an existing StateVector, each standing for the array its accessor returns
// (`StateVector(sv.time, sv.r, sv.v, sv.frame)` without making those arrays first).
enum class ArraySource { objects, slots };

// `type(time, r, v, frame)` after argument binding: frame resolution, `Time(time)`, then the
// arrays with their shape checks.
PyObject* construct_state_vector(PyTypeObject* type, PyObject* time, PyObject* r, PyObject* v,
                                 PyObject* frame, ArraySource kind);

// `sv.r` and `sv.v`: fresh arrays viewing the stored data.
PyObject* state_vector_r(PyObject* self, void* unused = nullptr);
PyObject* state_vector_v(PyObject* self, void* unused = nullptr);

}  // namespace tavrolin::state
