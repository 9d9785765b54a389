// Import helpers with the semantics of the Python statements they stand for.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tavrolin {

// `import <name>`: the module itself (not its top-level package), through `__import__`.
[[nodiscard]] inline Ref import_module(const char* name) {
    return Ref::steal(PyImport_ImportModule(name));
}

// `from <module> import <name>`: an attribute of the module, else the submodule of that name
// already in `sys.modules`, else ImportError "cannot import name <name>".
[[nodiscard]] inline Ref import_from(PyObject* module, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%s", module_name.get(), name));
        if (!full) {
            return {};
        }
        Ref submodule = Ref::steal(PyImport_GetModule(full.get()));
        if (submodule || PyErr_Occurred()) {
            return submodule;
        }
    }
    PyErr_Clear();
    Ref name_object = Ref::steal(PyUnicode_FromString(name));
    if (name_object) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name_object.get());
    }
    return {};
}

// A class that another module must provide: the attribute, which must be a type.
[[nodiscard]] inline Ref import_class(PyObject* module, const char* module_name,
                                      const char* class_name) {
    Ref value = Ref::steal(PyObject_GetAttrString(module, class_name));
    if (value && !PyType_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name,
                     class_name);
        return {};
    }
    return value;
}

}  // namespace tavrolin
