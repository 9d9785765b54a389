// class State:
//     frame: Frame | None      (read-only)
//     time:  Time | None       (read-only)
//     def __new__(cls, *args, **kwargs): both fields None, arguments ignored
//     __reduce__, __setstate__: see pickling.cpp
#include "state.hpp"

#include "../common/static_type.hpp"
#include "pickling.hpp"

namespace tavrolin::state {

namespace {

// Implements the base object whose two owned references, frame and time, start as None.
// StateVector allocates through new_state and ends its own traverse, clear and dealloc functions
// in the ones here. Both fields stay non-null until deallocation, which the getters rely on.
PyObject* state_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    return new_state(type);
}

void state_tp_dealloc(PyObject* self) {
    // Untracking comes first: releasing the fields can run other code, and a collection started
    // there must not traverse a half-released object.
    PyObject_GC_UnTrack(self);
    state_dealloc_base(self);
}

PyObject* get_frame(PyObject* self, void*) {
    return Py_NewRef(as_state(self)->frame);
}
PyObject* get_time(PyObject* self, void*) {
    return Py_NewRef(as_state(self)->time);
}

PyGetSetDef g_getset[] = {
    {"frame", get_frame, nullptr, nullptr, nullptr},
    {"time", get_time, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(state_reduce), METH_NOARGS, nullptr},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(state_setstate)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject State_Type = static_type("tavrolin.coords.state.State", sizeof(StateObject));

PyObject* new_state(PyTypeObject* type) {
    // tp_alloc zeroes the whole instance of `type`, so a subclass's extra fields, such as
    // StateVector's r, v and cov, start null.
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) {
        as_state(self)->frame = Py_NewRef(Py_None);
        as_state(self)->time = Py_NewRef(Py_None);
    }
    return self;
}

int state_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_state(self)->frame);
    Py_VISIT(as_state(self)->time);
    return 0;
}

int state_clear(PyObject* self) {
    // Storing None breaks a reference cycle as well as null would, and get_frame can still take a
    // reference afterwards.
    set_field(as_state(self)->frame, Py_NewRef(Py_None));
    set_field(as_state(self)->time, Py_NewRef(Py_None));
    return 0;
}

// Callers untrack the object first; this function does not.
void state_dealloc_base(PyObject* self) {
    Py_CLEAR(as_state(self)->frame);
    Py_CLEAR(as_state(self)->time);
    Py_TYPE(self)->tp_free(self);
}

int ready_state_type() {
    State_Type.tp_dealloc = state_tp_dealloc;
    State_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    State_Type.tp_traverse = state_traverse;
    State_Type.tp_clear = state_clear;
    State_Type.tp_methods = g_methods;
    State_Type.tp_getset = g_getset;
    State_Type.tp_new = state_tp_new;
    // PyType_Ready builds the type's dictionary from these slots, so they are assigned before it.
    return PyType_Ready(&State_Type);
}

}  // namespace tavrolin::state
