// class StateVector(State):
//     def __new__(cls, time, r, v, frame=GCRF):
//         self.frame = frame if isinstance(frame, Frame) else Frame[frame]   # Frame or None
//         self.time = Time(time)
//         if self.time.size == 1:
//             self._r = r.reshape(1, 3); self._v = v.reshape(1, 3)
//         else:
//             self._r = r; self._v = v                    # 2-D writable float64 views
//             assert self._r.shape[0] == self._v.shape[0] == self.time.size
//             assert self._r.shape[1] == self._v.shape[1] == 3
//     r = property(lambda self: numpy.asarray(self._r))
//     v = property(lambda self: numpy.asarray(self._v))
//     coe = property(...)                                 # raises NotImplementedError
//
// Frame conversion (to_frame, the attribute hook) is in frame_conversion.cpp, geo in
// geodetic_conversion.cpp.
#include "state_vector.hpp"

#include "../common/arguments.hpp"
#include "../common/messages.hpp"
#include "../common/ref.hpp"
#include "../common/static_type.hpp"
#include "array_view.hpp"
#include "assertions.hpp"
#include "frame_conversion.hpp"
#include "interned.hpp"
#include "numpy_api.hpp"
#include "pickling.hpp"
#include "process_values.hpp"

namespace tavrolin::state {

namespace {

int raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    return -1;
}

// `value == other` by Python equality, then truth: 1, 0, or -1 with an exception.
int python_equals(PyObject* value, PyObject* other) {
    Ref result = Ref::steal(PyObject_RichCompare(value, other, Py_EQ));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

int python_equals(Py_ssize_t value, PyObject* other) {
    Ref number = Ref::steal(PyLong_FromSsize_t(value));
    return number ? python_equals(number.get(), other) : -1;
}

// `array.reshape(1, 3)`.
Ref reshape_row(PyObject* array) {
    if (PyArray_CheckExact(array)) {
        PyArrayObject* a = reinterpret_cast<PyArrayObject*>(array);
        if (PyArray_NDIM(a) == 2 && PyArray_DIM(a, 0) == 1 && PyArray_DIM(a, 1) == 3) {
            // Already a row: the reshape would be a view with this very buffer (memory, shape,
            // strides, format), so the row itself is viewed.
            return Ref::borrow(array);
        }
        // ndarray is immutable and its instances have no attribute dictionary, so `reshape`
        // is ndarray.reshape: the same C function, without the method call's argument parsing.
        npy_intp dims[] = {1, 3};
        PyArray_Dims shape = {dims, 2};
        return Ref::steal(
            PyArray_Newshape(reinterpret_cast<PyArrayObject*>(array), &shape, NPY_CORDER));
    }
    PyObject* call[] = {array, g_values.one, g_values.three};
    return Ref::steal(PyObject_VectorcallMethod(g_names.reshape, call,
                                                3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `source.reshape(1, 3)`, where a slot stands for the array its accessor would return.
Ref single_row(PyObject* source, ArraySource kind) {
    if (kind == ArraySource::objects) {
        return reshape_row(source);
    }
    // A stored single-epoch view is already a (1, 3) row; read through the accessor's own
    // array type it reshapes to itself, so the slot is viewed again directly.
    if (source != nullptr && slot_extent(source, 0) == 1 && slot_extent(source, 1) == 3) {
        const int original = asarray_is_original();
        if (original < 0) {
            return {};
        }
        if (original) {
            return Ref::borrow(source);
        }
    }
    Ref array = Ref::steal(slot_as_array(source));
    return array ? reshape_row(array.get()) : Ref();
}

int store_arrays(StateVectorObject* self, PyObject* r, PyObject* v, ArraySource kind) {
    Ref size = Ref::steal(PyObject_GetAttr(self->base.time, g_names.size));
    if (!size) {
        return -1;
    }
    const int single = python_equals(size.get(), g_values.one);
    if (single < 0) {
        return -1;
    }
    Ref slot;
    if (single) {
        Ref row = single_row(r, kind);
        if (!row || view_matrix(row.get(), slot) < 0) {
            return -1;
        }
        self->r = slot.release();
        row = single_row(v, kind);
        if (!row || view_matrix(row.get(), slot) < 0) {
            return -1;
        }
        self->v = slot.release();
        return 0;
    }
    // An empty slot stands for the None its accessor returns.
    if (kind == ArraySource::slots) {
        r = r != nullptr ? r : Py_None;
        v = v != nullptr ? v : Py_None;
    }
    if (view_matrix(r, slot) < 0) {
        return -1;
    }
    self->r = slot.release();
    if (view_matrix(v, slot) < 0) {
        return -1;
    }
    self->v = slot.release();
    if (!assertions_enabled()) {
        return 0;
    }
    const Py_ssize_t rows = slot_extent(self->r, 0);
    if (rows != slot_extent(self->v, 0)) {
        return raise_assertion();
    }
    size = Ref::steal(PyObject_GetAttr(self->base.time, g_names.size));
    if (!size) {
        return -1;
    }
    const int rows_match = python_equals(rows, size.get());
    if (rows_match <= 0) {
        return rows_match < 0 ? -1 : raise_assertion();
    }
    const Py_ssize_t columns = slot_extent(self->v, 1);
    if (slot_extent(self->r, 1) != columns || columns != 3) {
        return raise_assertion();
    }
    return 0;
}

const char* const kParameterNames[] = {"time", "r", "v", "frame"};
const Parameters kParameters{"StateVector", kParameterNames, 4, 3};

PyObject* state_vector_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* bound[4];
    if (bind_arguments(kParameters, args, kwargs, bound) < 0) {
        return nullptr;
    }
    return construct_state_vector(type, bound[0], bound[1], bound[2],
                                  bound[3] != nullptr ? bound[3] : g_values.default_frame,
                                  ArraySource::objects);
}

void state_vector_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    StateVectorObject* sv = as_state_vector(self);
    Py_CLEAR(sv->r);
    Py_CLEAR(sv->v);
    Py_CLEAR(sv->cov);
    state_dealloc_base(self);
}

// The collector sees the views, and through them the arrays they view, besides frame and time.
int state_vector_traverse(PyObject* self, visitproc visit, void* arg) {
    StateVectorObject* sv = as_state_vector(self);
    Py_VISIT(sv->r);
    Py_VISIT(sv->v);
    Py_VISIT(sv->cov);
    return state_traverse(self, visit, arg);
}

int state_vector_clear(PyObject* self) {
    StateVectorObject* sv = as_state_vector(self);
    Py_CLEAR(sv->r);
    Py_CLEAR(sv->v);
    Py_CLEAR(sv->cov);
    return state_clear(self);
}

PyObject* state_vector_coe(PyObject*, void*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyGetSetDef g_getset[] = {
    {"r", state_vector_r, nullptr, "StateVector.r: ndarray[double]", nullptr},
    {"v", state_vector_v, nullptr, "StateVector.v: ndarray[double]", nullptr},
    {"coe", state_vector_coe, nullptr, "StateVector.coe: ndarray", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"__getattr__", frame_attribute_hook, METH_O, nullptr},
    {"__reduce__", refuse_reduce, METH_NOARGS, nullptr},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_setstate)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject StateVector_Type =
    static_type("tavrolin.coords.state.StateVector", sizeof(StateVectorObject));

PyObject* resolve_frame(PyObject* frame, bool check) {
    if (PyObject_TypeCheck(frame, reinterpret_cast<PyTypeObject*>(g_values.Frame))) {
        return Py_NewRef(frame);
    }
    Ref resolved = Ref::steal(PyObject_GetItem(g_values.Frame, frame));
    if (resolved && check && resolved.get() != Py_None &&
        !PyObject_TypeCheck(resolved.get(), reinterpret_cast<PyTypeObject*>(g_values.Frame))) {
        raise_cannot_convert(resolved.get(), g_values.Frame);
        return nullptr;
    }
    return resolved.release();
}

PyObject* construct_state_vector(PyTypeObject* type, PyObject* time, PyObject* r, PyObject* v,
                                 PyObject* frame, ArraySource kind) {
    Ref self = Ref::steal(new_state(type));
    if (!self) {
        return nullptr;
    }
    StateVectorObject* sv = as_state_vector(self.get());
    PyObject* resolved = resolve_frame(frame, true);
    if (resolved == nullptr) {
        return nullptr;
    }
    set_field(sv->base.frame, resolved);
    PyObject* wrapped = PyObject_CallOneArg(g_values.Time, time);
    if (wrapped == nullptr) {
        return nullptr;
    }
    set_field(sv->base.time, wrapped);
    if (store_arrays(sv, r, v, kind) < 0) {
        return nullptr;
    }
    return self.release();
}

PyObject* state_vector_r(PyObject* self, void*) {
    return slot_as_array(as_state_vector(self)->r);
}
PyObject* state_vector_v(PyObject* self, void*) {
    return slot_as_array(as_state_vector(self)->v);
}

int ready_state_vector_type() {
    StateVector_Type.tp_base = &State_Type;
    StateVector_Type.tp_dealloc = state_vector_dealloc;
    StateVector_Type.tp_getattro = frame_attribute_lookup;
    StateVector_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    StateVector_Type.tp_traverse = state_vector_traverse;
    StateVector_Type.tp_clear = state_vector_clear;
    StateVector_Type.tp_methods = g_methods;
    StateVector_Type.tp_getset = g_getset;
    StateVector_Type.tp_new = state_vector_tp_new;
    return PyType_Ready(&StateVector_Type);
}

}  // namespace tavrolin::state
