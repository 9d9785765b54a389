// Typed windows on buffers that callers' arrays export.
//
// Ownership and lifetime: a container holds each of its array slots as a reference to an
// ArrayView object, which owns one buffer export of the caller's array (and through it a
// reference to that array). The accessors hand `numpy.asarray(view)` to Python; the arrays
// made that way keep the ArrayView alive, so they stay valid after the container is gone, and
// the caller's array can be resized once the container and every such array are released.
#pragma once

#include <Python.h>

#include "../common/buffer_view.hpp"
#include "../common/ref.hpp"

namespace tavrolin::state {

struct ArrayViewObject {
    PyObject_HEAD BufferView view;
};

extern PyTypeObject ArrayView_Type;

int ready_array_view_type();

// A writable two-dimensional native float64 view of `obj`; None gives an empty slot.
int view_matrix(PyObject* obj, Ref& slot);
// A writable one-dimensional view of 48-byte records of six native float64 values.
int view_geodetic_records(PyObject* obj, Ref& slot);

// Extent of dimension `dim` of a slot; an empty slot has extent 0 in every dimension.
Py_ssize_t slot_extent(PyObject* slot, int dim);

// `numpy.asarray(slot)`, through the module-level name `numpy`; an empty slot gives None.
PyObject* slot_as_array(PyObject* slot);

}  // namespace tavrolin::state
