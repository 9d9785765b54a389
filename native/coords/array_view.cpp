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

ArrayViewObject* as_view(PyObject* self) {
    return reinterpret_cast<ArrayViewObject*>(self);
}

// An untracked view with nothing held; the caller tracks it once its fields are set.
ArrayViewObject* new_array_view() {
    ArrayViewObject* self = PyObject_GC_New(ArrayViewObject, &ArrayView_Type);
    if (self != nullptr) {
        new (&self->view) BufferView();
        self->root = nullptr;
        self->format_copy = nullptr;
        self->layout = Py_buffer{};
        self->canonical_records = false;
    }
    return self;
}

void array_view_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    ArrayViewObject* view = as_view(self);
    view->view.~BufferView();
    // A root holds no root, so this releases at most one more view: no recursion.
    Py_CLEAR(view->root);
    Py_CLEAR(view->format_copy);
    PyObject_GC_Del(self);
}

int array_view_traverse(PyObject* self, visitproc visit, void* arg) {
    ArrayViewObject* view = as_view(self);
    PyObject* exporter = view->view.exporter();  // owned by the held export
    Py_VISIT(exporter);
    Py_VISIT(view->root);
    return 0;
}

// Re-exports the viewed memory as CPython's memoryview re-exports its own: the request's
// contiguity is checked, strides are left out only for C-contiguous memory, and a request
// without PyBUF_ND gets one dimension and no shape (and may not ask for the format).
int array_view_getbuffer(PyObject* self, Py_buffer* out, int flags) {
    const ArrayViewObject* view = as_view(self);
    const Py_buffer& layout = view->layout;
    if (view->root == nullptr && !view->view.held()) {
        PyErr_SetString(PyExc_BufferError, "the view holds no buffer");
        return -1;
    }
    const bool c_contiguous = PyBuffer_IsContiguous(&layout, 'C');
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_contiguous) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is not C-contiguous");
        return -1;
    }
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS &&
        !PyBuffer_IsContiguous(&layout, 'F')) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is not Fortran-contiguous");
        return -1;
    }
    if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS &&
        !PyBuffer_IsContiguous(&layout, 'A')) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is not contiguous");
        return -1;
    }
    const bool strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
    if (!strides && !c_contiguous) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is strided");
        return -1;
    }
    const bool shape = (flags & PyBUF_ND) == PyBUF_ND;
    if (!shape && (flags & PyBUF_FORMAT)) {
        PyErr_SetString(PyExc_BufferError,
                        "the viewed buffer cannot be given as unsigned bytes with a format");
        return -1;
    }
    out->buf = layout.buf;
    out->obj = Py_NewRef(self);
    out->len = layout.len;
    out->itemsize = layout.itemsize;
    out->readonly = 0;
    out->ndim = shape ? layout.ndim : 1;
    out->format = (flags & PyBUF_FORMAT) ? layout.format : nullptr;
    out->shape = shape ? const_cast<Py_ssize_t*>(view->shape) : nullptr;
    out->strides = strides ? const_cast<Py_ssize_t*>(view->strides) : nullptr;
    out->suboffsets = nullptr;
    out->internal = nullptr;
    return 0;
}

PyBufferProcs g_buffer_procs = {array_view_getbuffer, nullptr};

// The addresses of the lowest and one past the highest byte an n-dimensional layout reaches.
// An exporter's description is outside input, so the arithmetic is checked: a layout whose
// reach does not fit an address is `valid == false`.
struct Extent {
    std::uintptr_t low;
    std::uintptr_t high;
    bool empty;
    bool valid;
};

Extent extent_of(const Py_buffer& layout) {
    const auto start = reinterpret_cast<std::uintptr_t>(layout.buf);
    Py_ssize_t low = 0;
    Py_ssize_t high = layout.itemsize;
    for (int i = 0; i < layout.ndim; ++i) {
        if (layout.shape[i] <= 0) {
            return {start, start, true, true};
        }
        Py_ssize_t reach = 0;
        if (__builtin_mul_overflow(layout.shape[i] - 1, layout.strides[i], &reach) ||
            __builtin_add_overflow(reach < 0 ? low : high, reach, reach < 0 ? &low : &high)) {
            return {0, 0, false, false};
        }
    }
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    if (__builtin_add_overflow(start, low, &first) || __builtin_add_overflow(start, high, &last)) {
        return {0, 0, false, false};
    }
    return {first, last, false, true};
}

// The root whose memory `exporter`'s buffer `layout` lies in, when `exporter` is an ArrayView
// or reaches one through NumPy bases and memoryviews (borrowed); null otherwise.
PyObject* root_behind(PyObject* exporter, const Py_buffer& layout) {
    // NumPy points a view's base at the first object that owns the data, so a chain of arrays
    // and memoryviews is short; the bound only guards against a pathological one.
    constexpr int kMaxLinks = 16;
    PyObject* link = exporter;
    for (int i = 0; i < kMaxLinks && link != nullptr; ++i) {
        if (Py_IS_TYPE(link, &ArrayView_Type)) {
            PyObject* root = as_view(link)->root != nullptr ? as_view(link)->root : link;
            const Extent inner = extent_of(layout);
            const Extent outer = extent_of(as_view(root)->layout);
            const bool inside = inner.valid && outer.valid &&
                                (inner.empty || (!outer.empty && inner.low >= outer.low &&
                                                 inner.high <= outer.high));
            return inside ? root : nullptr;
        }
        if (PyArray_Check(link)) {
            link = PyArray_BASE(reinterpret_cast<PyArrayObject*>(link));
        } else if (PyMemoryView_Check(link)) {
            link = PyMemoryView_GET_BASE(link);
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

// Copies the held export's description into the view's own layout, with C-contiguous strides
// where the exporter gave none and the one extent of a one-dimensional export without shape.
int copy_layout(ArrayViewObject* view, const Py_buffer& b) {
    if (b.suboffsets != nullptr) {
        PyErr_SetString(PyExc_ValueError, "Buffer is indirect (has suboffsets)");
        return -1;
    }
    if (b.shape == nullptr && b.ndim != 1) {
        PyErr_SetString(PyExc_ValueError, "Buffer has no shape to view");
        return -1;
    }
    Py_buffer& layout = view->layout;
    layout.buf = b.buf;
    layout.len = b.len;
    layout.itemsize = b.itemsize;
    layout.ndim = b.ndim;
    layout.format = b.format;
    layout.readonly = 0;
    for (int i = 0; i < b.ndim; ++i) {
        view->shape[i] = b.shape != nullptr ? b.shape[i] : b.len / b.itemsize;
    }
    Py_ssize_t step = b.itemsize;
    for (int i = b.ndim - 1; i >= 0; --i) {
        view->strides[i] = b.strides != nullptr ? b.strides[i] : step;
        if (b.strides == nullptr && i > 0 && __builtin_mul_overflow(step, b.shape[i], &step)) {
            PyErr_SetString(PyExc_ValueError, "Buffer shape is too large to view");
            return -1;
        }
    }
    layout.shape = view->shape;
    layout.strides = view->strides;
    return 0;
}

// Gives the held export back and holds `root` instead; the format stays valid as the root's
// own or as a copy.
int adopt_root(ArrayViewObject* view, PyObject* root) {
    char* format = view->layout.format;
    char* root_format = as_view(root)->layout.format;
    if (format != nullptr && (root_format == nullptr || std::strcmp(format, root_format) != 0)) {
        view->format_copy = PyBytes_FromString(format);
        if (view->format_copy == nullptr) {
            return -1;
        }
        format = PyBytes_AS_STRING(view->format_copy);
    } else {
        format = root_format;
    }
    view->layout.format = format;
    view->root = Py_NewRef(root);
    view->view.release();
    return 0;
}

// Acquires a writable, strided, formatted view of `obj` with `ndim` dimensions whose items are
// `count` native doubles (0: a plain double, not a record of one); `kind` names the item type
// in the mismatch message.
int view_float64_items(PyObject* obj, int ndim, long count, const char* kind, Ref& slot) {
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(new_array_view()));
    if (!owner) {
        return -1;
    }
    ArrayViewObject* view = as_view(owner.get());
    if (view->view.acquire(obj, PyBUF_RECORDS) < 0) {
        return -1;
    }
    const Py_buffer& b = view->view.buffer();
    if (b.ndim != ndim) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", ndim, b.ndim);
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
    // After the format check: the items are then doubles or records of them, never empty.
    if (copy_layout(view, b) < 0) {
        return -1;
    }
    PyObject* root = root_behind(b.obj, view->layout);  // borrowed
    if (root != nullptr && adopt_root(view, root) < 0) {
        return -1;
    }
    PyObject_GC_Track(owner.get());
    slot = std::move(owner);
    return 0;
}

// A new view of what `source`, a matrix view, views, with its layout and its root. A matrix
// view answers the request view_float64_items makes with the layout it was made from, already
// checked, so the request is skipped: this is the same-frame conversion's hot path.
int clone_matrix(PyObject* source, Ref& slot) {
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(new_array_view()));
    if (!owner) {
        return -1;
    }
    ArrayViewObject* view = as_view(owner.get());
    const ArrayViewObject* from = as_view(source);
    view->layout = from->layout;
    for (int i = 0; i < kMaxViewDims; ++i) {
        view->shape[i] = from->shape[i];
        view->strides[i] = from->strides[i];
    }
    view->layout.shape = view->shape;
    view->layout.strides = view->strides;
    view->root = Py_NewRef(from->root != nullptr ? from->root : source);
    // The format lies in the root's export or in the source's copy; both are held from here.
    view->format_copy = Py_XNewRef(from->format_copy);
    PyObject_GC_Track(owner.get());
    slot = std::move(owner);
    return 0;
}

}  // namespace

PyTypeObject ArrayView_Type =
    static_type("tavrolin.coords.state._ArrayView", sizeof(ArrayViewObject));

int ready_array_view_type() {
    ArrayView_Type.tp_dealloc = array_view_dealloc;
    ArrayView_Type.tp_traverse = array_view_traverse;
    ArrayView_Type.tp_as_buffer = &g_buffer_procs;
    ArrayView_Type.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC;
    return PyType_Ready(&ArrayView_Type);
}

int view_matrix(PyObject* obj, Ref& slot) {
    if (obj == Py_None) {
        slot.reset();
        return 0;
    }
    // Only matrices are made two-dimensional; record views have one dimension.
    if (Py_IS_TYPE(obj, &ArrayView_Type) && as_view(obj)->layout.ndim == 2) {
        return clone_matrix(obj, slot);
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
    ArrayViewObject* view = as_view(slot.get());
    const char* format = view->layout.format;
    view->canonical_records = std::strncmp(format, kCanonical, sizeof kCanonical) == 0;
    return 0;
}

Py_ssize_t slot_extent(PyObject* slot, int dim) {
    if (slot == nullptr) {
        return 0;
    }
    const Py_buffer& layout = as_view(slot)->layout;
    return dim < layout.ndim ? layout.shape[dim] : 0;
}

namespace {

// 1 when `numpy.asarray` would still reach the function bound at import, 0 when either name
// has been rebound, -1 on error.
int look_up_asarray() {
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
    int original = -1;
};

AsarrayAnswer g_asarray_answer;

int asarray_answer() {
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
    if (original >= 0) {
        answer = {*module_version, *numpy_version, original};
    }
    return original;
}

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
    const Py_buffer& b = as_view(slot)->layout;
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
    if (original < 0) {
        return nullptr;
    }
    // Only plain float64 views are built directly; records go through numpy for their dtype.
    if (original && !as_view(slot)->canonical_records && as_view(slot)->layout.itemsize == 8) {
        return float64_array(slot, 0);
    }
    return call_asarray(slot);
}

PyObject* slot_field(PyObject* slot, PyObject* name, Py_ssize_t offset) {
    if (slot == nullptr) {
        Py_RETURN_NONE;
    }
    const int original = asarray_is_original();
    if (original < 0) {
        return nullptr;
    }
    if (original && as_view(slot)->canonical_records) {
        return float64_array(slot, offset);
    }
    Ref records = Ref::steal(call_asarray(slot));
    if (!records) {
        return nullptr;
    }
    return PyObject_GetItem(records.get(), name);
}

}  // namespace tavrolin::state
