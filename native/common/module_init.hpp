// The module-initialisation steps of the two extension modules with state of their own,
// tavrolin.coords.state and tavrolin.datamodel.structured (the kernel modules have none:
// kernel_module.hpp).
//
// Both keep process-wide values (sibling classes, dtypes, the module object itself), so
// each may live in one interpreter only and is initialised once per process:
//
//   create:  the first creation records the interpreter; another interpreter is refused; a
//            module object the process already holds is handed out again, otherwise a new
//            one is made from the spec.
//   exec:    executing the held module again succeeds at once and any other object is
//            refused; then `__builtins__`, the version warning and the `sys.modules` entry;
//            then the module's own body. A failed body forgets the module object, so that a
//            later import starts over (the recorded interpreter stays).
#pragma once

#include <Python.h>

#include <cstdint>

#include "ref.hpp"
#include "thread_exit.hpp"

namespace tavrolin {

struct ModuleSingleton {
    const char* short_name;  // the name in the module definition, e.g. "state"
    const char* full_name;   // the dotted import name, e.g. "tavrolin.coords.state"
    int64_t interpreter_id = -1;
    PyObject* module = nullptr;  // held from the start of exec; never released after success
};

namespace detail {

// Copies `spec.<attr>` to `module.<target>`; None is copied only when `allow_none`.
inline int copy_spec_attribute(PyObject* spec, PyObject* module, const char* attr,
                               const char* target, bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    if (value.get() == Py_None && !allow_none) {
        return 0;
    }
    return PyObject_SetAttrString(module, target, value.get());
}

inline int exec_setting(const ModuleSingleton& singleton, PyObject* module) {
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    if (builtins == nullptr || PyObject_SetAttrString(module, "__builtins__", builtins) < 0) {
        return -1;
    }
    const int runtime_major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (runtime_major != PY_MAJOR_VERSION || runtime_minor != PY_MINOR_VERSION) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime "
                             "version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, singleton.full_name,
                             "does not match", runtime_major, runtime_minor) < 0) {
            return -1;
        }
    }
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    Ref key = Ref::steal(PyUnicode_FromString(singleton.full_name));
    if (!key) {
        return -1;
    }
    const int present = PyDict_Contains(modules, key.get());
    if (present < 0) {
        return -1;
    }
    return present ? 0 : PyDict_SetItem(modules, key.get(), module);
}

}  // namespace detail

inline PyObject* create_module(ModuleSingleton& singleton, PyObject* spec) {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) {
        return nullptr;
    }
    if (singleton.interpreter_id == -1) {
        singleton.interpreter_id = current;
    } else if (singleton.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (singleton.module != nullptr) {
        return Py_NewRef(singleton.module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module ||
        detail::copy_spec_attribute(spec, module.get(), "loader", "__loader__", true) < 0 ||
        detail::copy_spec_attribute(spec, module.get(), "origin", "__file__", true) < 0 ||
        detail::copy_spec_attribute(spec, module.get(), "parent", "__package__", true) < 0 ||
        detail::copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__",
                                    false) < 0) {
        return nullptr;
    }
    return module.release();
}

// Runs the shared exec steps, then `body`, with the one-module-per-process guard.
inline int exec_module(ModuleSingleton& singleton, PyObject* module, int (*body)(PyObject*)) {
    if (singleton.module != nullptr) {
        if (singleton.module == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     singleton.short_name);
        return -1;
    }
    singleton.module = Py_NewRef(module);
    if (detail::exec_setting(singleton, module) < 0 || watch_for_exit() < 0 || body(module) < 0) {
        Py_CLEAR(singleton.module);
        return -1;
    }
    return 0;
}

}  // namespace tavrolin
