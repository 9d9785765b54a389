// tavrolin.datamodel.structured: the record dtypes the package shares with native code.
//
// What the module does, as Python:
//
//     import numpy
//     from numpy import dtype
//     SurfCoord_dtype = dtype([("lat", numpy.double), ("lon", numpy.double)])
//     ...                                   # one dtype per table in record_layouts.hpp
//     __test__ = {}
//
// The dtypes are built from lists (not dicts) without `align`, so they are packed; records.hpp
// holds the native record types with the same layouts.
#include <Python.h>

#include "../common/imports.hpp"
#include "../common/module_init.hpp"
#include "../common/ref.hpp"
#include "record_layouts.hpp"
#include "records.hpp"

namespace {

using tavrolin::Ref;
namespace records = tavrolin::records;

tavrolin::ModuleSingleton g_singleton{"structured", "tavrolin.datamodel.structured"};

const char* numpy_scalar_name(records::Scalar scalar) {
    switch (scalar) {
        case records::Scalar::float64:
            return "double";
        case records::Scalar::uint16:
            return "uint16";
        case records::Scalar::uint8:
            return "uint8";
    }
    return "double";
}

// `dtype([(name, numpy.<scalar>[, (3,)]), ...])`, the scalar types read from numpy now.
Ref build_dtype(PyObject* numpy, PyObject* dtype, const records::RecordLayout& layout) {
    Ref fields = Ref::steal(PyList_New(0));
    if (!fields) {
        return {};
    }
    for (std::size_t i = 0; i < layout.field_count; ++i) {
        const records::FieldLayout& field = layout.fields[i];
        Ref scalar = Ref::steal(PyObject_GetAttrString(numpy, numpy_scalar_name(field.scalar)));
        if (!scalar) {
            return {};
        }
        Ref item = field.count == 1
                       ? Ref::steal(Py_BuildValue("(sO)", field.name, scalar.get()))
                       : Ref::steal(Py_BuildValue("(sO(n))", field.name, scalar.get(),
                                                  static_cast<Py_ssize_t>(field.count)));
        if (!item || PyList_Append(fields.get(), item.get()) < 0) {
            return {};
        }
    }
    return Ref::steal(PyObject_CallOneArg(dtype, fields.get()));
}

int exec_body(PyObject* module) {
    Ref numpy = tavrolin::import_module("numpy");
    if (!numpy || PyModule_AddObjectRef(module, "numpy", numpy.get()) < 0) {
        return -1;
    }
    Ref dtype = tavrolin::import_from(numpy.get(), "dtype");
    if (!dtype || PyModule_AddObjectRef(module, "dtype", dtype.get()) < 0) {
        return -1;
    }
    for (const records::RecordLayout& layout : records::kRecordLayouts) {
        Ref built = build_dtype(numpy.get(), dtype.get(), layout);
        if (!built || PyModule_AddObjectRef(module, layout.dtype_name, built.get()) < 0) {
            return -1;
        }
    }
    Ref test = Ref::steal(PyDict_New());
    if (!test) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "__test__", test.get());
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    return tavrolin::create_module(g_singleton, spec);
}

int exec(PyObject* module) {
    return tavrolin::exec_module(g_singleton, module, exec_body);
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "structured",
    "NumPy record dtypes shared with the package's native code, byte for byte.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_structured() {
    return PyModuleDef_Init(&g_definition);
}
