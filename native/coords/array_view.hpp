// Typed windows on buffers that callers' arrays export.
//
// Ownership and lifetime: a container holds each of its array slots as a reference to an
// ArrayView object, which owns one buffer export of the caller's array (and through it a
// reference to that array). The accessors hand `numpy.asarray(view)` to Python; the arrays
// made that way keep the ArrayView alive, so they stay valid after the container is gone, and
// the caller's array can be resized once the container and every such array are released.
//
// An array that comes from another container (its base, through NumPy views and memoryviews,
// is an ArrayView) is not held through that chain: the new view copies the array's layout,
// gives its export back and holds the ArrayView that owns the caller's export instead, its
// root. Roots hold exports, every other view holds a root, so a loop such as
// `sv = StateVector(sv.time, sv.r, sv.v)` keeps one root alive however long it runs, and
// releasing any view releases at most one more. The layout is always the view's own copy,
// which also gives buffers exported without strides (C-contiguous by the protocol) strides of
// their own.
//
// The views take part in garbage collection: a caller's array that refers back to the
// container viewing it (an ndarray subclass with an attribute) forms a cycle the collector
// sees. A view has no clear step: arrays that are garbage themselves may still read its
// memory until they are gone, so the cycle is broken at the container or the caller's array.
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

// The most dimensions a view has: (N, 3) matrices and one-dimensional record arrays.
inline constexpr int kMaxViewDims = 2;

struct ArrayViewObject {
    PyObject ob_base;
    // The export of the caller's array, held by a root; empty in any other view.
    BufferView view;
    // The root that holds the export this view's memory belongs to (owned), or null in a root.
    PyObject* root;
    // The format when it is not the root's: a bytes copy (owned), or null.
    PyObject* format_copy;
    // What the view describes (obj is null): memory, item format, shape and strides, the last
    // two in `shape` and `strides` below.
    Py_buffer layout;
    Py_ssize_t shape[kMaxViewDims];
    Py_ssize_t strides[kMaxViewDims];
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
// An empty slot (a container the garbage collector has cleared) gives None.
PyObject* slot_field(PyObject* slot, PyObject* name, Py_ssize_t offset);

}  // namespace tavrolin::state
