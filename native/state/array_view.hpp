// Typed windows on buffers that callers' arrays export.
//
// Ownership and lifetime: a container holds each of its array slots as a reference to an
// ArrayView object, which owns one buffer export of the caller's array (and through it a
// reference to that array). The accessors hand `numpy.asarray(view)` to Python; the arrays
// made that way keep the ArrayView alive, so they stay valid after the container is gone, and
// the caller's array can be resized once the container and every such array are released.
//
// The accessors are on every user's hot path, and `numpy.asarray` on a buffer goes through a
// memoryview and a format parse each time. While the module's name `numpy` and that module's
// `asarray` are still the ones bound at import, the accessors build the same array directly
// (dtype, shape, strides, writability and memory as `numpy.asarray` gives; the ArrayView is its
// base); a rebinding of either name sends them back through the call.
#pragma once

#include <Python.h>

#include "../common/buffer_view.hpp"
#include "../common/ref.hpp"

namespace tavrolin::state {

struct ArrayViewObject {
    PyObject ob_base;
    BufferView view;
    // The records' format is the one NumPy exports for GeodeticState_dtype, so each field
    // lies where that dtype puts it.
    bool canonical_records;
};

extern PyTypeObject ArrayView_Type;

int ready_array_view_type();

// A writable two-dimensional native float64 view of `obj`; None gives an empty slot.
int view_matrix(PyObject* obj, Ref& slot);
// A writable one-dimensional view of 48-byte records of six native float64 values.
int view_geodetic_records(PyObject* obj, Ref& slot);

// Extent of dimension `dim` of a slot; an empty slot has extent 0 in every dimension.
Py_ssize_t slot_extent(PyObject* slot, int dim);

// 1 when `numpy.asarray`, as this module's globals reach it, is still the function bound at
// import, 0 when the name `numpy` or that module's `asarray` has been rebound, -1 on error.
int asarray_is_original();

// `numpy.asarray(slot)`, through the module-level name `numpy`; an empty slot gives None.
PyObject* slot_as_array(PyObject* slot);

// `numpy.asarray(slot)[name]` for a record slot; `offset` is where the field lies in a record.
PyObject* slot_field(PyObject* slot, PyObject* name, Py_ssize_t offset);

}  // namespace tavrolin::state
