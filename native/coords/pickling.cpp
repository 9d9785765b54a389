// Pickling of State objects, as Python:
//
//     def __reduce__(self):
//         state = (self.frame, self.time)
//         d = getattr(self, "__dict__", None)
//         slots = {name: getattr(self, name) for name in copyreg._slotnames(type(self))
//                  if hasattr(self, name)}
//         if slots:
//             return __pyx_unpickle_State, (type(self), 31198931, None), state + (d, slots)
//         if d is not None:
//             return __pyx_unpickle_State, (type(self), 31198931, None), state + (d,)
//         if self.frame is not None or self.time is not None:
//             return __pyx_unpickle_State, (type(self), 31198931, None), state
//         return __pyx_unpickle_State, (type(self), 31198931, state)
//
//     def __pyx_unpickle_State(__pyx_type, __pyx_checksum, __pyx_state):
//         if __pyx_checksum not in (0x1dc0ed3, 0xe2bddd5, 0xf4e554c): raise PickleError(...)
//         result = State.__new__(__pyx_type)
//         if __pyx_state is not None: apply the state tuple to result
//         return result
//
// Slot values travel as the standard library's object reduction carries them, a dict by slot
// name after the attribute dictionary (None when the instance has none); the fourth item is
// there only when a slot holds a value, so streams of classes without slots are what they
// were, and a reader that knows only three items ignores it. A fourth item that is not a dict
// is ignored, as every item after the third used to be.
//
// A stream is outside input: whatever class it names goes through `State.__new__`, whose
// interpreter check refuses StateVector, Geo and COE (their views would never be built), and a
// state tuple is checked for length before any item is read.
#include "pickling.hpp"

#include "../common/arguments.hpp"
#include "../common/messages.hpp"
#include "../common/ref.hpp"
#include "interned.hpp"
#include "process_values.hpp"
#include "state.hpp"

namespace tavrolin::state {

namespace {

constexpr long long kAcceptedChecksums[] = {31198931, 237755861, 256791884};

// The instance's attribute dictionary, or an empty Ref with no error when it has none.
int instance_dict(PyObject* self, Ref& dict) {
    dict = Ref::steal(PyObject_GetAttr(self, g_names.dict));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
    }
    return 0;
}

// The names of the slots the instance's class and its bases declare, as the standard library
// finds them (`copyreg._slotnames`, which keeps its answer on the class as `__slotnames__`);
// an empty Ref with no error when there are none. Only classes written in Python declare
// slots.
int slot_names(PyObject* self, Ref& names) {
    PyTypeObject* type = Py_TYPE(self);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return 0;
    }
    names = Ref::borrow(PyDict_GetItemWithError(type->tp_dict, g_names.slotnames));
    if (!names) {
        if (PyErr_Occurred()) {
            return -1;
        }
        Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
        names = copyreg ? Ref::steal(PyObject_CallMethod(copyreg.get(), "_slotnames", "O", type))
                        : Ref();
        if (!names) {
            return -1;
        }
    }
    if (names.get() == Py_None) {
        names.reset();
        return 0;
    }
    if (!PyList_Check(names.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__slotnames__ should be a list or None, not %.200s",
                     type->tp_name, Py_TYPE(names.get())->tp_name);
        return -1;
    }
    return 0;
}

// The values of the instance's slots that hold one, by name; an empty Ref with no error when
// none does.
int slot_values(PyObject* self, Ref& values) {
    Ref names;
    if (slot_names(self, names) < 0) {
        return -1;
    }
    if (!names || PyList_GET_SIZE(names.get()) == 0) {
        return 0;
    }
    Ref found = Ref::steal(PyDict_New());
    if (!found) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), i));
        Ref value = Ref::steal(PyObject_GetAttr(self, name.get()));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();  // an empty slot
            continue;
        }
        if (PyDict_SetItem(found.get(), name.get(), value.get()) < 0) {
            return -1;
        }
    }
    if (PyDict_GET_SIZE(found.get()) > 0) {
        values = std::move(found);
    }
    return 0;
}

// Sets each slot of `values` (a dict by slot name) on the instance.
int apply_slots(PyObject* self, PyObject* values) {
    // The items are held across each assignment, which may run code that changes the dict.
    Ref items = Ref::steal(PyDict_Items(values));
    if (!items) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);  // borrowed, a (name, value) pair
        if (PyObject_SetAttr(self, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0) {
            return -1;
        }
    }
    return 0;
}

// Applies (frame, time[, dict[, slots]]) to a State.
int apply_state(PyObject* self, PyObject* state) {
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return -1;
    }
    const Py_ssize_t length = PyTuple_GET_SIZE(state);
    if (length < 2) {
        PyErr_Format(PyExc_ValueError,
                     "a State is restored from a tuple (frame, time[, dict]), got %zd item%s",
                     length, length == 1 ? "" : "s");
        return -1;
    }
    PyObject* frame = PyTuple_GET_ITEM(state, 0);  // borrowed
    if (frame != Py_None &&
        !PyObject_TypeCheck(frame, reinterpret_cast<PyTypeObject*>(g_values.Frame))) {
        raise_cannot_convert(frame, g_values.Frame);
        return -1;
    }
    set_field(as_state(self)->frame, Py_NewRef(frame));
    PyObject* time = PyTuple_GET_ITEM(state, 1);  // borrowed
    if (time != Py_None &&
        !PyObject_TypeCheck(time, reinterpret_cast<PyTypeObject*>(g_values.Time))) {
        raise_cannot_convert(time, g_values.Time);
        return -1;
    }
    set_field(as_state(self)->time, Py_NewRef(time));
    // Slot values come as a dict after the dictionary, which is None for an instance without
    // one; any other fourth item, and every later one, is ignored.
    PyObject* slots = length > 3 && PyDict_Check(PyTuple_GET_ITEM(state, 3))
                          ? PyTuple_GET_ITEM(state, 3)
                          : nullptr;                                       // borrowed
    PyObject* fields = length > 2 ? PyTuple_GET_ITEM(state, 2) : nullptr;  // borrowed
    if (fields != nullptr && !(slots != nullptr && fields == Py_None)) {
        Ref dict;
        if (instance_dict(self, dict) < 0) {
            return -1;
        }
        if (dict) {
            Ref result = Ref::steal(PyObject_CallMethodOneArg(dict.get(), g_names.update, fields));
            if (!result) {
                return -1;
            }
        }
    }
    if (slots != nullptr) {
        return apply_slots(self, slots);
    }
    return 0;
}

int require_state_tuple(PyObject* state) {
    if (state != Py_None && !PyTuple_CheckExact(state)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
        return -1;
    }
    return 0;
}

const char* const kSetstateNames[] = {"__pyx_state"};

PyObject* unpickle_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};
    static const Parameters params{"__pyx_unpickle_State", names, 3, 3};
    PyObject* bound[3];
    if (bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    PyObject* type = bound[0];
    PyObject* state = bound[2];
    const long long checksum = PyLong_AsLongLong(bound[1]);
    if (checksum == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    bool accepted = false;
    for (long long value : kAcceptedChecksums) {
        accepted = accepted || value == checksum;
    }
    if (!accepted) {
        Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
        Ref pickle_error =
            pickle ? Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError")) : Ref();
        if (!pickle_error) {
            return nullptr;
        }
        Ref format = Ref::steal(PyUnicode_FromString(
            "Incompatible checksums (0x%x vs (0x1dc0ed3, 0xe2bddd5, 0xf4e554c) = (frame, time))"));
        Ref value = Ref::steal(PyLong_FromLongLong(checksum));
        if (!format || !value) {
            return nullptr;
        }
        Ref message = Ref::steal(PyUnicode_Format(format.get(), value.get()));
        if (message) {
            PyErr_SetObject(pickle_error.get(), message.get());
        }
        return nullptr;
    }
    Ref result = Ref::steal(PyObject_CallOneArg(g_values.state_new, type));
    if (!result) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(result.get(), &State_Type)) {
        // A `__new__` that hands back something else cannot be given a State's fields.
        raise_cannot_convert(result.get(), reinterpret_cast<PyObject*>(&State_Type));
        return nullptr;
    }
    if (state != Py_None) {
        if (require_state_tuple(state) < 0 || apply_state(result.get(), state) < 0) {
            return nullptr;
        }
    }
    return result.release();
}

PyMethodDef g_unpickle_def = {
    "__pyx_unpickle_State",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpickle_state)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
};

}  // namespace

PyObject* state_reduce(PyObject* self, PyObject*) {
    StateObject* state = as_state(self);
    Ref fields = Ref::steal(PyTuple_Pack(2, state->frame, state->time));
    Ref dict;
    Ref slots;
    if (!fields || instance_dict(self, dict) < 0 || slot_values(self, slots) < 0) {
        return nullptr;
    }
    const bool has_dict = dict && dict.get() != Py_None;
    Ref reconstructor = module_global(g_names.unpickle);
    if (!reconstructor) {
        return nullptr;
    }
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (!has_dict && !slots && state->frame == Py_None && state->time == Py_None) {
        return Py_BuildValue("(O(OLO))", reconstructor.get(), cls, kStateChecksum, fields.get());
    }
    if (slots) {
        fields = Ref::steal(PyTuple_Pack(4, state->frame, state->time,
                                         has_dict ? dict.get() : Py_None, slots.get()));
    } else if (has_dict) {
        fields = Ref::steal(PyTuple_Pack(3, state->frame, state->time, dict.get()));
    }
    if (!fields) {
        return nullptr;
    }
    return Py_BuildValue("(O(OLO)O)", reconstructor.get(), cls, kStateChecksum, Py_None,
                         fields.get());
}

PyObject* state_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    static const Parameters params{"__setstate__", kSetstateNames, 1, 1};
    PyObject* state = nullptr;
    if (bind_arguments(params, args, nargs, kwnames, &state) < 0 ||
        require_state_tuple(state) < 0 || apply_state(self, state) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* refuse_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

PyObject* refuse_setstate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Parameters params{"__setstate__", kSetstateNames, 1, 1};
    PyObject* state = nullptr;
    if (bind_arguments(params, args, nargs, kwnames, &state) < 0) {
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

PyObject* new_unpickle_function(PyObject* module_name) {
    return PyCFunction_NewEx(&g_unpickle_def, nullptr, module_name);
}

}  // namespace tavrolin::state
