// Frame conversion, as Python:
//
//     def to_frame(self, frame: "Frame | str") -> "StateVector":
//         target = frame if isinstance(frame, Frame) else Frame[frame]
//         if target is self.frame:
//             return StateVector(self.time, self.r, self.v, self.frame)
//         r, v = self.frame.transform_to(target, self.time, self.r, self.v)
//         return StateVector(self.time, r, v, target)
//
//     def __getattr__(self, item: str):                  # after ordinary lookup failed
//         if Frame.is_frame(item):
//             return self.to_frame(Frame[item])
//         raise ValueError("No frame registered with name " + item)
//
// Names that begin and end with two underscores are the interpreter's protocol names and
// never frame names: for them the ordinary AttributeError stands (so `copy.deepcopy`, which
// asks for `__deepcopy__`, gets to the pickling refusal) and the frames module is not asked.
#include "frame_conversion.hpp"

#include "../common/arguments.hpp"
#include "../common/compat.hpp"
#include "../common/messages.hpp"
#include "../common/ref.hpp"
#include "array_view.hpp"
#include "bound_function.hpp"
#include "interned.hpp"
#include "process_values.hpp"
#include "state_vector.hpp"

namespace tavrolin::state {

namespace {

bool is_protocol_name(PyObject* name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    return length >= 4 && PyUnicode_READ_CHAR(name, 0) == '_' &&
           PyUnicode_READ_CHAR(name, 1) == '_' && PyUnicode_READ_CHAR(name, length - 1) == '_' &&
           PyUnicode_READ_CHAR(name, length - 2) == '_';
}

// Ordinary attribute lookup on an instance without an attribute dictionary: the attribute
// found along the type's MRO, bound through its descriptor. Null without an exception when
// there is none. The interpreter's own type lookup is used: it caches misses as well as hits,
// and a miss is the usual way to reach a frame.
PyObject* lookup_in_type(PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    Ref type_ref = Ref::borrow(reinterpret_cast<PyObject*>(type));
    Ref attribute = Ref::borrow(type_lookup(type, name));
    if (!attribute) {
        return nullptr;
    }
    descrgetfunc get = Py_TYPE(attribute.get())->tp_descr_get;
    if (get == nullptr) {
        return attribute.release();
    }
    return get(attribute.get(), self, type_ref.get());
}

// This module's own `StateVector.to_frame`, as installed at import.
PyObject* g_to_frame_function = nullptr;

// StateVector(time, r, v, frame), through the full constructor.
PyObject* new_state_vector(PyObject* time, PyObject* r, PyObject* v, PyObject* frame) {
    return construct_state_vector(&StateVector_Type, time, r, v, frame, ArraySource::objects);
}

// Unpacks exactly two items from what `transform_to` returned.
int unpack_pair(PyObject* result, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(result);
        if (size == 2) {
            first = Ref::borrow(PySequence_Fast_GET_ITEM(result, 0));
            second = Ref::borrow(PySequence_Fast_GET_ITEM(result, 1));
            return 0;
        }
        if (size > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                         Py_ssize_t{2});
        } else {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size,
                         size == 1 ? "" : "s");
        }
        return -1;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(result));
    if (!iterator) {
        return -1;
    }
    Ref* items[] = {&first, &second};
    for (Py_ssize_t index = 0; index < 2; ++index) {
        *items[index] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*items[index]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", index,
                             index == 1 ? "" : "s");
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* to_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"frame"};
    static const Parameters params{"to_frame", names, 1, 1};
    PyObject* frame = nullptr;
    if (bind_arguments(params, args, nargs, kwnames, &frame) < 0) {
        return nullptr;
    }
    Ref target = Ref::steal(resolve_frame(frame, false));
    if (!target) {
        return nullptr;
    }
    StateObject* state = as_state(self);
    // The fields are held for the whole call: the accessors and the transformation run Python
    // code, which must not be able to pull them from under us.
    Ref time = Ref::borrow(state->time);
    Ref source = Ref::borrow(state->frame);
    if (target.get() == source.get()) {
        const int original = asarray_is_original();
        if (original < 0) {
            return nullptr;
        }
        if (original) {
            // The constructor reads the stored views as the accessors would present them,
            // without making the two arrays first.
            StateVectorObject* sv = as_state_vector(self);
            Ref r_slot = Ref::borrow(sv->r);
            Ref v_slot = Ref::borrow(sv->v);
            return construct_state_vector(&StateVector_Type, time.get(), r_slot.get(), v_slot.get(),
                                          source.get(), ArraySource::slots);
        }
        Ref r = Ref::steal(state_vector_r(self));
        Ref v = r ? Ref::steal(state_vector_v(self)) : Ref();
        if (!v) {
            return nullptr;
        }
        return new_state_vector(time.get(), r.get(), v.get(), source.get());
    }
    Ref transform = Ref::steal(PyObject_GetAttr(source.get(), g_names.transform_to));
    if (!transform) {
        return nullptr;
    }
    Ref r = Ref::steal(state_vector_r(self));
    Ref v = r ? Ref::steal(state_vector_v(self)) : Ref();
    if (!v) {
        return nullptr;
    }
    PyObject* call[] = {target.get(), time.get(), r.get(), v.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(transform.get(), call, 4, nullptr));
    if (!result) {
        return nullptr;
    }
    Ref new_r;
    Ref new_v;
    if (unpack_pair(result.get(), new_r, new_v) < 0) {
        return nullptr;
    }
    return new_state_vector(time.get(), new_r.get(), new_v.get(), target.get());
}

const char* const kToFrameParameters[] = {"frame"};
const MethodSpec kToFrameSpec{
    "to_frame",
    "StateVector.to_frame(self, frame: Frame | str) -> StateVector",
    &StateVector_Type,
    kToFrameParameters,
    1,
    to_frame,
};

}  // namespace

PyObject* frame_attribute_hook(PyObject* self, PyObject* name) {
    if (!PyUnicode_CheckExact(name)) {
        raise_argument_type("item", reinterpret_cast<PyObject*>(&PyUnicode_Type), name);
        return nullptr;
    }
    if (is_protocol_name(name)) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                     Py_TYPE(self)->tp_name, name);
        return nullptr;
    }
    PyObject* call[] = {g_values.Frame, name};
    Ref registered = Ref::steal(PyObject_VectorcallMethod(
        g_names.is_frame, call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!registered) {
        return nullptr;
    }
    const int truth = PyObject_IsTrue(registered.get());
    if (truth < 0) {
        return nullptr;
    }
    if (!truth) {
        PyErr_Format(PyExc_ValueError, "No frame registered with name %U", name);
        return nullptr;
    }
    // As written, `self.to_frame(Frame[item])`: the method is looked up before the frame.
    // Where that lookup can only find this module's own to_frame (no instance dictionary, the
    // type's attribute is ours), it is called directly instead of through a bound method.
    PyTypeObject* type = Py_TYPE(self);
    const bool own_method = type->tp_dictoffset == 0 &&
                            type->tp_getattro == frame_attribute_lookup &&
                            type_lookup(type, g_names.to_frame) == g_to_frame_function;
    Ref method;
    if (!own_method) {
        method = Ref::steal(PyObject_GetAttr(self, g_names.to_frame));
        if (!method) {
            return nullptr;
        }
    }
    Ref target = Ref::steal(PyObject_GetItem(g_values.Frame, name));
    if (!target) {
        return nullptr;
    }
    if (own_method) {
        PyObject* args[] = {target.get()};
        return to_frame(self, args, 1, nullptr);
    }
    return PyObject_CallOneArg(method.get(), target.get());
}

PyObject* frame_attribute_lookup(PyObject* self, PyObject* name) {
    PyObject* found = nullptr;
    if (Py_TYPE(self)->tp_dictoffset == 0) {
        // No instance dictionary: ordinary lookup is the type's attributes alone, and a miss,
        // the usual way to reach a frame (`sv.itrf`), need not build an AttributeError.
        found = lookup_in_type(self, name);
        if (found == nullptr && !PyErr_Occurred()) {
            if (PyUnicode_CheckExact(name) && is_protocol_name(name)) {
                return PyObject_GenericGetAttr(self, name);  // for its AttributeError
            }
            return frame_attribute_hook(self, name);
        }
    } else {
        found = PyObject_GenericGetAttr(self, name);
    }
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return found;
    }
    if (PyUnicode_CheckExact(name) && is_protocol_name(name)) {
        return nullptr;  // the ordinary AttributeError stands
    }
    PyErr_Clear();
    return frame_attribute_hook(self, name);
}

int install_to_frame() {
    Ref annotations =
        Ref::steal(Py_BuildValue("{s:s,s:s}", "frame", "Frame | str", "return", "StateVector"));
    if (!annotations) {
        return -1;
    }
    Ref function = Ref::steal(new_bound_function(&kToFrameSpec, nullptr, annotations.get()));
    if (!function ||
        PyDict_SetItemString(StateVector_Type.tp_dict, "to_frame", function.get()) < 0) {
        return -1;
    }
    Py_XSETREF(g_to_frame_function, function.release());
    PyType_Modified(&StateVector_Type);
    return 0;
}

}  // namespace tavrolin::state
