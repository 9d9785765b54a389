// class COE(State):
//     def __new__(cls, time: Time, **kwargs):        # the keywords are accepted and ignored
//         self.time = time
//         self.frame = GCRF                          # read from the frames module each time
#include "coe.hpp"

#include "../common/messages.hpp"
#include "../common/ref.hpp"
#include "../common/static_type.hpp"
#include "interned.hpp"
#include "pickling.hpp"
#include "process_values.hpp"

namespace tavrolin::state {

namespace {

COEObject* as_coe(PyObject* self) {
    return reinterpret_cast<COEObject*>(self);
}

// The one `time` argument, positional or keyword; every keyword name must be a string.
PyObject* bind_time(PyObject* args, PyObject* kwargs) {
    // The result is borrowed from `args` or `kwargs`, so it is valid only while the caller holds
    // them.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* keyword_time = nullptr;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "COE() keywords must be strings");
                return nullptr;
            }
            // Other names are passed over without an error, but the loop still runs to the end so
            // that each key gets the string check.
            if (PyUnicode_Compare(key, g_names.time) == 0) {
                keyword_time = value;
            }
        }
    }
    // `COE(t)` and `COE(time=t)` pass; `COE()` and `COE(t, x)` are rejected here, and `COE(t,
    // time=t)` by the next check.
    if (nargs > 1 || (nargs == 0 && keyword_time == nullptr)) {
        PyErr_Format(PyExc_TypeError, "COE() takes exactly 1 positional argument (%zd given)",
                     nargs);
        return nullptr;
    }
    if (nargs == 1 && keyword_time != nullptr) {
        PyErr_SetString(PyExc_TypeError, "COE() got multiple values for keyword argument 'time'");
        return nullptr;
    }
    return nargs == 1 ? PyTuple_GET_ITEM(args, 0) : keyword_time;
}

PyObject* coe_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Allocating with `type` rather than `COE_Type` lets a subclass get instances of its own type.
    // On each early return below, `Ref` releases the unfinished object.
    Ref self = Ref::steal(new_state(type));
    if (!self) {
        return nullptr;
    }
    PyObject* time = bind_time(args, kwargs);  // borrowed
    if (time == nullptr) {
        return nullptr;
    }
    // Instances of subclasses of `Time` pass as well.
    if (!PyObject_TypeCheck(time, reinterpret_cast<PyTypeObject*>(g_values.Time))) {
        raise_argument_type("time", g_values.Time, time);
        return nullptr;
    }
    // `time` is borrowed, so a new reference is made for the field; the frame below already comes
    // as a new reference and is handed over as it is.
    set_field(as_state(self.get())->time, Py_NewRef(time));
    PyObject* frame = PyObject_GetAttr(g_values.frames_module, g_names.GCRF);
    if (frame == nullptr) {
        return nullptr;
    }
    set_field(as_state(self.get())->frame, frame);
    return self.release();
}

// Untracking comes first so that a collection started while the fields are released cannot
// traverse a partly cleared object. The fields shared with the base are left to
// `state_dealloc_base`, which must run last.
void coe_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    COEObject* coe = as_coe(self);
    Py_CLEAR(coe->sma);
    Py_CLEAR(coe->ecc);
    Py_CLEAR(coe->inc);
    Py_CLEAR(coe->raa);
    Py_CLEAR(coe->arp);
    Py_CLEAR(coe->tra);
    state_dealloc_base(self);
}

// `refuse_setstate` is stored as a `PyCFunction` although its flags select the
// fastcall-with-keywords convention; the flags tell CPython which signature to call.
PyMethodDef g_methods[] = {
    {"__reduce__", refuse_reduce, METH_NOARGS, nullptr},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_setstate)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject COE_Type = static_type("tavrolin.coords.state.COE", sizeof(COEObject));

// `tp_base` has to be set before `PyType_Ready`, which inherits slots from it. Because the type
// sets `Py_TPFLAGS_HAVE_GC` itself, CPython does not inherit traverse and clear, so both are
// assigned explicitly.
int ready_coe_type() {
    COE_Type.tp_base = &State_Type;
    COE_Type.tp_dealloc = coe_dealloc;
    COE_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    COE_Type.tp_traverse = state_traverse;
    COE_Type.tp_clear = state_clear;
    COE_Type.tp_methods = g_methods;
    COE_Type.tp_new = coe_tp_new;
    return PyType_Ready(&COE_Type);
}

}  // namespace tavrolin::state
