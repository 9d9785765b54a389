/*
 * Wraps a native function in a callable that Python introspection can read. `new_bound_function`
 * ties a `MethodSpec` to its defaults and annotations, and attribute access on an instance binds
 * the object through the descriptor slot. A call arrives at `bound_function_vectorcall`, which
 * checks the first argument against the owner type before passing the rest to `spec->impl`. The
 * getters answer from the spec and the stored objects, and the signature is built with `inspect`
 * on first request and then kept. `ready_bound_function_type` must succeed before a function
 * object is created, because it fills in the type's slots.
 */
#include "bound_function.hpp"

#include <cstddef>

#include "../common/ref.hpp"
#include "../common/static_type.hpp"

namespace tavrolin::state {

namespace {

// The spec is borrowed, so it must outlive the function object; the five `PyObject*` fields are
// owned. Only `signature` may be null once construction is done.
struct BoundFunctionObject {
    PyObject ob_base;
    // CPython reads this pointer from the instance, at the offset given in `tp_vectorcall_offset`.
    vectorcallfunc vectorcall;
    const MethodSpec* spec;
    PyObject* qualname;     // "Owner.name"
    PyObject* module;       // the owner's module name
    PyObject* defaults;     // tuple or None
    PyObject* annotations;  // dict
    PyObject* signature;    // built on first use, or null
};

BoundFunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<BoundFunctionObject*>(self);
}

PyTypeObject BoundFunction_Type =
    static_type("tavrolin.coords.state._method", sizeof(BoundFunctionObject));

PyObject* bound_function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) {
    const MethodSpec* spec = as_function(callable)->spec;
    // `nargsf` may carry the `PY_VECTORCALL_ARGUMENTS_OFFSET` flag bit, so the count has to be
    // extracted with the macro.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %s.%s() needs an argument",
                     spec->owner->tp_name, spec->name);
        return nullptr;
    }
    // A call through the class, such as `Owner.m(x)`, can pass any object as `x`. Instances of
    // subclasses are accepted too.
    if (!PyObject_TypeCheck(args[0], spec->owner)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%s' for '%s' objects doesn't apply to a '%.100s' object",
                     spec->name, spec->owner->tp_name, Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    // Keyword values follow the positional ones, and dropping the instance keeps that true. For
    // `obj.m(1, k=2)` the array is {obj, 1, 2} with `nargs` 2; the implementation sees {1, 2} with
    // `nargs` 1, so the value of `k` is still at `args[nargs]`.
    return spec->impl(args[0], args + 1, nargs - 1, kwnames);
}

// Lookup on the class passes no instance and yields the function itself; lookup on an instance
// yields a bound method that puts `obj` first in the arguments.
PyObject* bound_function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// `PyObject_Free` pairs with the `PyObject_New` in `new_bound_function`. `Py_CLEAR` accepts the
// null `signature` of a function that was never inspected.
void bound_function_dealloc(PyObject* self) {
    BoundFunctionObject* f = as_function(self);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    PyObject_Free(self);
}

PyObject* get_name(PyObject* self, void*) {
    return PyUnicode_FromString(as_function(self)->spec->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->qualname);
}
PyObject* get_module(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->module);
}
PyObject* get_doc(PyObject* self, void*) {
    return PyUnicode_FromString(as_function(self)->spec->doc);
}
PyObject* get_defaults(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->defaults);
}
// `build_signature` gives every parameter the positional-or-keyword kind, so there are no
// keyword-only defaults to report.
PyObject* get_kwdefaults(PyObject*, void*) {
    Py_RETURN_NONE;
}
// Hands out the stored dict itself: a change made to it shows in later reads, but in
// `__signature__` only if that has not been built yet.
PyObject* get_annotations(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->annotations);
}

// inspect.Signature of (self, <parameters>) with the annotations and defaults this function
// shows, so that help() and inspect.signature read like those of a Python function.
PyObject* build_signature(BoundFunctionObject* f) {
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return nullptr;
    }
    Ref parameter_class = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature_class = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!parameter_class || !signature_class) {
        return nullptr;
    }
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter_class.get(), "POSITIONAL_OR_KEYWORD"));
    Ref empty = Ref::steal(PyObject_GetAttrString(parameter_class.get(), "empty"));
    const Py_ssize_t count = f->spec->parameter_count;
    Ref parameters = Ref::steal(PyList_New(0));
    if (!kind || !empty || !parameters) {
        return nullptr;
    }
    const Py_ssize_t ndefaults = PyTuple_Check(f->defaults) ? PyTuple_GET_SIZE(f->defaults) : 0;
    // Index -1 stands for `self`, which `spec->parameters` does not list.
    for (Py_ssize_t i = -1; i < count; ++i) {
        const char* name = i < 0 ? "self" : f->spec->parameters[i];
        Ref key = Ref::steal(PyUnicode_FromString(name));
        Ref kwargs = Ref::steal(PyDict_New());
        Ref args = key ? Ref::steal(PyTuple_Pack(2, key.get(), kind.get())) : Ref();
        if (!args || !kwargs) {
            return nullptr;
        }
        // Null without an exception means the parameter has no annotation, which leaves the
        // keyword out; null with an exception is a real failure.
        PyObject* annotation = PyDict_GetItemWithError(f->annotations, key.get());  // borrowed
        if (annotation == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        if (annotation != nullptr &&
            PyDict_SetItemString(kwargs.get(), "annotation", annotation) < 0) {
            return nullptr;
        }
        // Defaults belong to the last parameters, as in Python. With `count` 3 and `ndefaults` 1,
        // `i` = 2 gives index 0 and takes the default, while `i` = 1 gives -1 and has none.
        const Py_ssize_t default_index = i - (count - ndefaults);
        if (i >= 0 && default_index >= 0 &&
            PyDict_SetItemString(kwargs.get(), "default",
                                 PyTuple_GET_ITEM(f->defaults, default_index)) < 0) {
            return nullptr;
        }
        Ref parameter = Ref::steal(PyObject_Call(parameter_class.get(), args.get(), kwargs.get()));
        if (!parameter || PyList_Append(parameters.get(), parameter.get()) < 0) {
            return nullptr;
        }
    }
    Ref kwargs = Ref::steal(PyDict_New());
    Ref args = Ref::steal(PyTuple_Pack(1, parameters.get()));
    if (!kwargs || !args) {
        return nullptr;
    }
    // `return` is a Python keyword, so this entry cannot collide with a parameter's name.
    PyObject* returns = PyDict_GetItemString(f->annotations, "return");  // borrowed
    if (returns != nullptr &&
        PyDict_SetItemString(kwargs.get(), "return_annotation", returns) < 0) {
        return nullptr;
    }
    return PyObject_Call(signature_class.get(), args.get(), kwargs.get());
}

PyObject* get_signature(PyObject* self, void*) {
    BoundFunctionObject* f = as_function(self);
    if (f->signature == nullptr) {
        // Building runs Python code, during which another thread may build and store one;
        // the first stored stays, so every reader gets the same object.
        Ref built = Ref::steal(build_signature(f));
        if (!built) {
            return nullptr;
        }
        if (f->signature == nullptr) {
            f->signature = built.release();
        }
    }
    return Py_NewRef(f->signature);
}

// The null setters make these attributes read-only from Python.
PyGetSetDef g_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* bound_function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U>", as_function(self)->qualname);
}

}  // namespace

int ready_bound_function_type() {
    BoundFunction_Type.tp_dealloc = bound_function_dealloc;
    BoundFunction_Type.tp_vectorcall_offset = offsetof(BoundFunctionObject, vectorcall);
    // Calls that come with a tuple and dict are converted and sent to the same vectorcall pointer,
    // so both routes share the type check.
    BoundFunction_Type.tp_call = PyVectorcall_Call;
    BoundFunction_Type.tp_repr = bound_function_repr;
    BoundFunction_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                  Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    BoundFunction_Type.tp_descr_get = bound_function_descr_get;
    BoundFunction_Type.tp_getset = g_getset;
    return PyType_Ready(&BoundFunction_Type);
}

// For an owner whose `tp_name` is `a.b.C` and a spec named `m`, the qualified name is `C.m` and
// the module `a.b`. Returns null with an exception set on failure.
PyObject* new_bound_function(const MethodSpec* spec, PyObject* defaults, PyObject* annotations) {
    Ref owner_name = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(spec->owner), "__qualname__"));
    Ref module =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(spec->owner), "__module__"));
    if (!owner_name || !module) {
        return nullptr;
    }
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.%s", owner_name.get(), spec->name));
    if (!qualname) {
        return nullptr;
    }
    // `PyObject_New` leaves the fields below uninitialised. Everything that can fail is done
    // before it, so deallocation never meets a half-filled object.
    BoundFunctionObject* f = PyObject_New(BoundFunctionObject, &BoundFunction_Type);
    if (f == nullptr) {
        return nullptr;
    }
    f->vectorcall = bound_function_vectorcall;
    f->spec = spec;
    f->qualname = qualname.release();
    f->module = module.release();
    f->defaults = Py_NewRef(defaults != nullptr ? defaults : Py_None);
    f->annotations = Py_NewRef(annotations);
    f->signature = nullptr;
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace tavrolin::state
