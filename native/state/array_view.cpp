/*
 * Holds a caller's buffer of doubles in a small Python object and turns that object back into
 * arrays on request. The view_ functions check dimensions and item layout before they fill a slot,
 * and slot_as_array and slot_field read the slot later. Those two build the array directly through
 * the NumPy C API while numpy.asarray is still the function bound at import, and otherwise call
 * whatever the names now refer to. A directly built array has the view as its base, which keeps
 * the view alive as long as the array. ready_array_view_type has to succeed before the first view
 * is created.
 */
#include "array_view.hpp"

#include <cstdint>
#include <cstring>
#include <new>

#include "../common/compat.hpp"
#include "../common/static_type.hpp"

#include "interned.hpp"
#include "numpy_api.hpp"
#include "process_values.hpp"
#include "record_format.hpp"

namespace tavrolin::state {

namespace {

// PyObject_New runs no C++ constructors, so the BufferView is constructed in place and the flag is
// set by hand.
ArrayViewObject* new_array_view() {
    ArrayViewObject* self = PyObject_New(ArrayViewObject, &ArrayView_Type);
    if (self != nullptr) {
        new (&self->view) BufferView();
        self->canonical_records = false;
    }
    return self;
}

// PyObject_Free only returns the memory, so the C++ member must be destroyed explicitly first.
void array_view_dealloc(PyObject* self) {
    reinterpret_cast<ArrayViewObject*>(self)->view.~BufferView();
    PyObject_Free(self);
}

// Re-exports the held buffer, honouring what the consumer can take.
int array_view_getbuffer(PyObject* self, Py_buffer* out, int flags) {
    const BufferView& view = reinterpret_cast<ArrayViewObject*>(self)->view;
    if (!view.held()) {
        PyErr_SetString(PyExc_BufferError, "the view holds no buffer");
        return -1;
    }
    const Py_buffer& source = view.buffer();
    const bool c_contiguous = PyBuffer_IsContiguous(&source, 'C');
    // These request flags are masks of several bits that include the strides bits. Comparing
    // against the whole mask keeps a plain strides request from being taken for a contiguity
    // request.
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_contiguous) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is not C-contiguous");
        return -1;
    }
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS &&
        !PyBuffer_IsContiguous(&source, 'F')) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is not Fortran-contiguous");
        return -1;
    }
    if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS &&
        !PyBuffer_IsContiguous(&source, 'A')) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is not contiguous");
        return -1;
    }
    // A consumer that takes no strides will assume packed C order. Doubles of shape (4, 3) with
    // strides (24, 8) pass, while strides (8, 32) are refused.
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_contiguous) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is strided");
        return -1;
    }
    out->buf = source.buf;
    // The reference keeps this object alive until the consumer releases the export, since shape,
    // strides and format below are borrowed from the held buffer.
    out->obj = Py_NewRef(self);
    out->len = source.len;
    out->itemsize = source.itemsize;
    // The buffer was acquired with PyBUF_RECORDS, which demands write access, so the export can be
    // writable too.
    out->readonly = 0;
    out->ndim = source.ndim;
    out->format = (flags & PyBUF_FORMAT) ? source.format : nullptr;
    out->shape = (flags & PyBUF_ND) == PyBUF_ND ? source.shape : nullptr;
    out->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? source.strides : nullptr;
    // Nothing is lost here, because view_float64_items rejects buffers that have suboffsets.
    out->suboffsets = nullptr;
    out->internal = nullptr;
    return 0;
}

// No release hook is needed: an export allocates nothing, and PyBuffer_Release itself drops the
// reference to the view.
PyBufferProcs g_buffer_procs = {array_view_getbuffer, nullptr};

// Acquires a writable, strided, formatted view of `obj` with `ndim` dimensions whose items are
// `count` native doubles (0: a plain double, not a record of one); `kind` names the item type
// in the mismatch message.
int view_float64_items(PyObject* obj, int ndim, long count, const char* kind, Ref& slot) {
    // The local Ref owns the view through the checks, so an early return discards it and leaves
    // the slot as it was.
    Ref view = Ref::steal(reinterpret_cast<PyObject*>(new_array_view()));
    if (!view) {
        return -1;
    }
    BufferView& buffer = reinterpret_cast<ArrayViewObject*>(view.get())->view;
    if (buffer.acquire(obj, PyBUF_RECORDS) < 0) {
        return -1;
    }
    const Py_buffer& b = buffer.buffer();
    if (b.ndim != ndim) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", ndim, b.ndim);
        return -1;
    }
    if (b.shape == nullptr || b.strides == nullptr || b.suboffsets != nullptr) {
        PyErr_SetString(PyExc_ValueError, "Buffer has no shape and strides to view");
        return -1;
    }
    const bool accepted = count == 0 ? is_native_float64(b.format, b.itemsize)
                                     : is_float64_record(b.format, b.itemsize, count);
    if (!accepted) {
        PyErr_Format(
            PyExc_ValueError,
            "Buffer dtype mismatch, expected '%s' but got format '%.100s' with itemsize %zd", kind,
            b.format != nullptr ? b.format : "B", b.itemsize);
        return -1;
    }
    slot = std::move(view);
    return 0;
}

}  // namespace

PyTypeObject ArrayView_Type =
    static_type("tavrolin.coords.state._ArrayView", sizeof(ArrayViewObject));

// The slots must be filled before PyType_Ready. Disallowing instantiation stops Python code from
// creating a view by calling the type, which would bypass new_array_view and its construction of
// the BufferView.
int ready_array_view_type() {
    ArrayView_Type.tp_dealloc = array_view_dealloc;
    ArrayView_Type.tp_as_buffer = &g_buffer_procs;
    ArrayView_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    return PyType_Ready(&ArrayView_Type);
}

// None succeeds and leaves the slot null, which slot_as_array turns back into None.
int view_matrix(PyObject* obj, Ref& slot) {
    if (obj == Py_None) {
        slot.reset();
        return 0;
    }
    return view_float64_items(obj, 2, 0, "double", slot);
}

int view_geodetic_records(PyObject* obj, Ref& slot) {
    if (view_float64_items(obj, 1, 6, "GeodeticState", slot) < 0) {
        return -1;
    }
    // What NumPy exports for GeodeticState_dtype: the field names and order are those the
    // fast field access assumes.
    static constexpr char kCanonical[] = "T{d:lat:d:lon:d:alt:d:lat_dot:d:lon_dot:d:alt_dot:}";
    ArrayViewObject* view = reinterpret_cast<ArrayViewObject*>(slot.get());
    const char* format = view->view.buffer().format;
    // sizeof counts the terminating null, so the whole string must match, not just a prefix.
    // Records spelled differently are still accepted, but slot_field then reads them through
    // asarray.
    view->canonical_records = std::strncmp(format, kCanonical, sizeof kCanonical) == 0;
    return 0;
}

Py_ssize_t slot_extent(PyObject* slot, int dim) {
    return slot == nullptr ? 0 : reinterpret_cast<ArrayViewObject*>(slot)->view.extent(dim);
}

namespace {

// 1 when `numpy.asarray` would still reach the function bound at import, 0 when either name
// has been rebound, -1 on error.
int look_up_asarray() {
    // A null result means either a missing key or an error, which PyErr_Occurred tells apart; a
    // missing name counts as rebound. This name is checked first because numpy_dict matters only
    // while it still refers to the original module.
    PyObject* numpy = PyDict_GetItemWithError(g_values.module_dict, g_names.numpy);  // borrowed
    if (numpy != g_values.numpy_module) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyObject* asarray = PyDict_GetItemWithError(g_values.numpy_dict, g_names.asarray);  // borrowed
    if (asarray != g_values.numpy_asarray) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return 1;
}

// The answer of look_up_asarray, kept while neither dict has changed since it was found.
struct AsarrayAnswer {
    std::uint64_t module_version = 0;
    std::uint64_t numpy_version = 0;
    // Only 0 and 1 are ever stored, so -1 marks an empty cache.
    int original = -1;
};

AsarrayAnswer g_asarray_answer;

int asarray_answer() {
    // Both versions are read before the lookup. If a dict changes during it, the stored version is
    // already outdated and the next call looks again.
    const auto module_version = dict_version(g_values.module_dict);
    const auto numpy_version = dict_version(g_values.numpy_dict);
    if (!module_version || !numpy_version) {
        return look_up_asarray();
    }
    AsarrayAnswer& answer = g_asarray_answer;
    if (answer.original >= 0 && answer.module_version == *module_version &&
        answer.numpy_version == *numpy_version) {
        return answer.original;
    }
    const int original = look_up_asarray();
    // Errors are not cached, so the next call retries.
    if (original >= 0) {
        answer = {*module_version, *numpy_version, original};
    }
    return original;
}

// Resolves both names at call time, so a replacement for either one is honoured.
PyObject* call_asarray(PyObject* slot) {
    Ref numpy = module_global(g_names.numpy);
    if (!numpy) {
        return nullptr;
    }
    Ref asarray = Ref::steal(PyObject_GetAttr(numpy.get(), g_names.asarray));
    if (!asarray) {
        return nullptr;
    }
    return PyObject_CallOneArg(asarray.get(), slot);
}

// A float64 array over the view's memory at `offset`, with the view's shape and strides, whose
// base is the view.
PyObject* float64_array(PyObject* slot, Py_ssize_t offset) {
    // The offset moves only the start, while the strides still step over whole items. With 48-byte
    // records and offset 8, the elements lie at bytes 8, 56, 104 and so on.
    const Py_buffer& b = reinterpret_cast<ArrayViewObject*>(slot)->view.buffer();
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);  // new reference
    if (descr == nullptr) {
        return nullptr;
    }
    // Steals the descriptor, also on failure.
    Ref array = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, b.ndim, b.shape, b.strides,
                                                static_cast<char*>(b.buf) + offset,
                                                NPY_ARRAY_WRITEABLE, nullptr));
    if (!array) {
        return nullptr;
    }
    // Steals the base, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), Py_NewRef(slot)) < 0) {
        return nullptr;
    }
    return array.release();
}

}  // namespace

int asarray_is_original() {
    return asarray_answer();
}

PyObject* slot_as_array(PyObject* slot) {
    if (slot == nullptr) {
        Py_RETURN_NONE;
    }
    const int original = asarray_is_original();
    // Must come before the test below, where -1 would count as true.
    if (original < 0) {
        return nullptr;
    }
    // Only plain float64 views are built directly; records go through numpy for their dtype.
    if (original && !reinterpret_cast<ArrayViewObject*>(slot)->canonical_records &&
        reinterpret_cast<ArrayViewObject*>(slot)->view.buffer().itemsize == 8) {
        return float64_array(slot, 0);
    }
    return call_asarray(slot);
}

// The slot must hold a view. The direct path uses only the offset and the asarray path only the
// name, so callers must pass a matching pair, such as lon with 8 or lat_dot with 24.
PyObject* slot_field(PyObject* slot, PyObject* name, Py_ssize_t offset) {
    const int original = asarray_is_original();
    if (original < 0) {
        return nullptr;
    }
    if (original && reinterpret_cast<ArrayViewObject*>(slot)->canonical_records) {
        return float64_array(slot, offset);
    }
    Ref records = Ref::steal(call_asarray(slot));
    if (!records) {
        return nullptr;
    }
    // Selecting by name means that records with other field names cannot silently yield the wrong
    // column.
    return PyObject_GetItem(records.get(), name);
}

}  // namespace tavrolin::state
