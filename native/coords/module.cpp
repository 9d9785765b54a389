// tavrolin.coords.state: array-valued state containers.
//
// What initialisation does, as Python (each step only if the earlier ones succeeded):
//
//     <bind NumPy's C API>
//     class State: ...; class StateVector(State): ...; class COE(State): ...; class Geo(State): ...
//     from tavrolin.time.time import Time
//     from tavrolin.mathtools.ellipsoid.ellipsoid import Ellipsoid
//     from tavrolin.frames.frames import Frame, _GCRF, _ITRF, _TEME, ENU
//     from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84, WGS72, GRS80
//     from tavrolin.frames.frames import GCRF, ITRF, TEME
//     import numpy
//     from tavrolin.datamodel import GeodeticState_dtype
//     from tavrolin.typing import DatetimeLike
//     StateVector.to_frame = <function>              # default frame: GCRF as of now
//     StateVector.geo = <function, default WGS84>    # default ellipsoid: WGS84 as of now
//     def __pyx_unpickle_State(__pyx_type, __pyx_checksum, __pyx_state): ...
//
// The sibling classes and objects are process-wide values: they are bound here once and no
// later call looks a sibling module up by name.
#define TAVROLIN_STATE_DEFINES_NUMPY_API
#include "numpy_api.hpp"

#include "../common/imports.hpp"
#include "../common/module_init.hpp"
#include "../common/ref.hpp"
#include "array_view.hpp"
#include "bound_function.hpp"
#include "coe.hpp"
#include "frame_conversion.hpp"
#include "geo.hpp"
#include "geodetic_conversion.hpp"
#include "interned.hpp"
#include "pickling.hpp"
#include "process_values.hpp"
#include "state.hpp"
#include "state_vector.hpp"

namespace tavrolin::state {

int intern_names() {
    struct Entry {
        PyObject** slot;
        const char* text;
    };
    const Entry entries[] = {
        {&g_names.size, "size"},
        {&g_names.reshape, "reshape"},
        {&g_names.numpy, "numpy"},
        {&g_names.asarray, "asarray"},
        {&g_names.zeros, "zeros"},
        {&g_names.full, "full"},
        {&g_names.nan, "nan"},
        {&g_names.shape, "shape"},
        {&g_names.dtype, "dtype"},
        {&g_names.GeodeticState_dtype, "GeodeticState_dtype"},
        {&g_names.is_frame, "is_frame"},
        {&g_names.to_frame, "to_frame"},
        {&g_names.transform_to, "transform_to"},
        {&g_names.itrf, "itrf"},
        {&g_names.geodetic_state_from_state_vector, "geodetic_state_from_state_vector"},
        {&g_names.GCRF, "GCRF"},
        {&g_names.ITRF, "ITRF"},
        {&g_names.dict, "__dict__"},
        {&g_names.update, "update"},
        {&g_names.slotnames, "__slotnames__"},
        {&g_names.unpickle, "__pyx_unpickle_State"},
        {&g_names.time, "time"},
        {&g_names.lat, "lat"},
        {&g_names.lon, "lon"},
        {&g_names.alt, "alt"},
        {&g_names.lat_dot, "lat_dot"},
        {&g_names.lon_dot, "lon_dot"},
        {&g_names.alt_dot, "alt_dot"},
    };
    for (const Entry& entry : entries) {
        if (*entry.slot == nullptr) {
            *entry.slot = PyUnicode_InternFromString(entry.text);
            if (*entry.slot == nullptr) {
                return -1;
            }
        }
    }
    return 0;
}

namespace {

tavrolin::ModuleSingleton g_singleton{"state", "tavrolin.coords.state"};

// NumPy's own import procedure, with the error it raises turned into the ImportError this
// module documents (the original stays attached as the cause).
int bind_numpy_api() {
    if (_import_array() == 0) {
        return 0;
    }
    PyArray_API = nullptr;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    if (value != nullptr) {
        PyObject* new_type = nullptr;
        PyObject* new_value = nullptr;
        PyObject* new_traceback = nullptr;
        PyErr_Fetch(&new_type, &new_value, &new_traceback);
        PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
        PyException_SetCause(new_value, Py_NewRef(value));
        PyException_SetContext(new_value, value);  // steals
        PyErr_Restore(new_type, new_value, new_traceback);
    }
    return -1;
}

int add_type(PyObject* module, const char* name, PyTypeObject* type) {
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

int ready_classes(PyObject* module) {
    if (ready_array_view_type() < 0 || ready_bound_function_type() < 0) {
        return -1;
    }
    if (ready_state_type() < 0 || add_type(module, "State", &State_Type) < 0) {
        return -1;
    }
    if (ready_state_vector_type() < 0 || add_type(module, "StateVector", &StateVector_Type) < 0) {
        return -1;
    }
    if (ready_coe_type() < 0 || add_type(module, "COE", &COE_Type) < 0) {
        return -1;
    }
    if (ready_geo_type() < 0 || add_type(module, "Geo", &Geo_Type) < 0) {
        return -1;
    }
    PyObject* state_new =
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&State_Type), "__new__");
    if (state_new == nullptr) {
        return -1;
    }
    set_value(g_values.state_new, state_new);
    return 0;
}

// Binds `module.<name>` (a class) into `slot`.
int bind_class(PyObject* module, const char* module_name, const char* name, PyObject*& slot) {
    Ref value = import_class(module, module_name, name);
    if (!value) {
        return -1;
    }
    set_value(slot, value.release());
    return 0;
}

int bind_object(PyObject* module, const char* name, PyObject*& slot) {
    PyObject* value = PyObject_GetAttrString(module, name);
    if (value == nullptr) {
        return -1;
    }
    set_value(slot, value);
    return 0;
}

int bind_siblings() {
    constexpr const char* kTime = "tavrolin.time.time";
    constexpr const char* kEllipsoid = "tavrolin.mathtools.ellipsoid.ellipsoid";
    constexpr const char* kFrames = "tavrolin.frames.frames";
    Ref time_module = import_module(kTime);
    if (!time_module || bind_class(time_module.get(), kTime, "Time", g_values.Time) < 0) {
        return -1;
    }
    Ref ellipsoid_module = import_module(kEllipsoid);
    if (!ellipsoid_module ||
        bind_class(ellipsoid_module.get(), kEllipsoid, "Ellipsoid", g_values.Ellipsoid) < 0) {
        return -1;
    }
    Ref frames_module = import_module(kFrames);
    if (!frames_module || bind_class(frames_module.get(), kFrames, "Frame", g_values.Frame) < 0 ||
        bind_class(frames_module.get(), kFrames, "_GCRF", g_values.GCRF_class) < 0 ||
        bind_class(frames_module.get(), kFrames, "_ITRF", g_values.ITRF_class) < 0 ||
        bind_class(frames_module.get(), kFrames, "_TEME", g_values.TEME_class) < 0 ||
        bind_class(frames_module.get(), kFrames, "ENU", g_values.ENU) < 0) {
        return -1;
    }
    if (bind_object(ellipsoid_module.get(), "WGS84", g_values.WGS84) < 0 ||
        bind_object(ellipsoid_module.get(), "WGS72", g_values.WGS72) < 0 ||
        bind_object(ellipsoid_module.get(), "GRS80", g_values.GRS80) < 0 ||
        bind_object(frames_module.get(), "GCRF", g_values.GCRF) < 0 ||
        bind_object(frames_module.get(), "ITRF", g_values.ITRF) < 0 ||
        bind_object(frames_module.get(), "TEME", g_values.TEME) < 0) {
        return -1;
    }
    set_value(g_values.frames_module, frames_module.release());
    set_value(g_values.ellipsoid_module, ellipsoid_module.release());
    return 0;
}

// `from <module_name> import <name>`, bound in this module's namespace.
int bind_from_import(PyObject* module, const char* module_name, const char* name) {
    Ref source = import_module(module_name);
    Ref value = source ? import_from(source.get(), name) : Ref();
    return value ? PyModule_AddObjectRef(module, name, value.get()) : -1;
}

int exec_body(PyObject* module) {
    g_values.module = module;
    set_value(g_values.module_dict, Py_NewRef(PyModule_GetDict(module)));
    if (intern_names() < 0) {
        return -1;
    }
    if (g_values.one == nullptr) {
        set_value(g_values.one, PyLong_FromLong(1));
        set_value(g_values.three, PyLong_FromLong(3));
        if (g_values.one == nullptr || g_values.three == nullptr) {
            return -1;
        }
    }
    // 1. NumPy's C API.
    if (bind_numpy_api() < 0) {
        return -1;
    }
    // 2. The four classes, each bound as soon as it is ready.
    if (ready_classes(module) < 0) {
        return -1;
    }
    // 3, 4. Sibling classes, then sibling objects.
    if (bind_siblings() < 0) {
        return -1;
    }
    // 5 to 7.
    Ref numpy = import_module("numpy");
    if (!numpy || PyModule_AddObjectRef(module, "numpy", numpy.get()) < 0) {
        return -1;
    }
    PyObject* asarray = PyObject_GetAttr(numpy.get(), g_names.asarray);
    if (asarray == nullptr) {
        return -1;
    }
    set_value(g_values.numpy_asarray, asarray);
    set_value(g_values.numpy_dict, Py_NewRef(PyModule_GetDict(numpy.get())));
    set_value(g_values.numpy_module, numpy.release());
    if (bind_from_import(module, "tavrolin.datamodel", "GeodeticState_dtype") < 0 ||
        bind_from_import(module, "tavrolin.typing", "DatetimeLike") < 0) {
        return -1;
    }
    // 8. The default frame, as the frames module holds it now, and to_frame.
    if (bind_object(g_values.frames_module, "GCRF", g_values.default_frame) < 0 ||
        install_to_frame() < 0) {
        return -1;
    }
    // 9. The default ellipsoid, and geo.
    if (bind_object(g_values.ellipsoid_module, "WGS84", g_values.default_ellipsoid) < 0 ||
        install_geo() < 0) {
        return -1;
    }
    // 10. The pickle reconstructor.
    Ref module_name = Ref::steal(PyUnicode_FromString(g_singleton.full_name));
    Ref unpickle = module_name ? Ref::steal(new_unpickle_function(module_name.get())) : Ref();
    if (!unpickle || PyModule_AddObjectRef(module, "__pyx_unpickle_State", unpickle.get()) < 0) {
        return -1;
    }
    return 0;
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
    "state",
    "Array-valued state containers: State, StateVector, Geo and COE.\n\n"
    "A StateVector holds positions and velocities at N epochs as zero-copy (N, 3) float64 views\n"
    "of the caller's arrays, converts itself to any registered frame (sv.to_frame(\"itrf\") or\n"
    "sv.itrf) and to geodetic coordinates with their rates (sv.geo()).",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tavrolin::state

PyMODINIT_FUNC PyInit_state() {
    return PyModuleDef_Init(&tavrolin::state::g_definition);
}
