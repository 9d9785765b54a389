// Attribute and keyword names the state module uses on its hot paths, interned once.
#pragma once

#include <Python.h>

namespace tavrolin::state {

struct InternedNames {
    PyObject* size = nullptr;
    PyObject* reshape = nullptr;
    PyObject* numpy = nullptr;
    PyObject* asarray = nullptr;
    PyObject* zeros = nullptr;
    PyObject* full = nullptr;
    PyObject* nan = nullptr;
    PyObject* shape = nullptr;
    PyObject* dtype = nullptr;
    PyObject* GeodeticState_dtype = nullptr;
    PyObject* is_frame = nullptr;
    PyObject* to_frame = nullptr;
    PyObject* transform_to = nullptr;
    PyObject* itrf = nullptr;
    PyObject* geodetic_state_from_state_vector = nullptr;
    PyObject* GCRF = nullptr;
    PyObject* ITRF = nullptr;
    PyObject* dict = nullptr;
    PyObject* update = nullptr;
    PyObject* slotnames = nullptr;
    PyObject* unpickle = nullptr;
    PyObject* time = nullptr;
    PyObject* lat = nullptr;
    PyObject* lon = nullptr;
    PyObject* alt = nullptr;
    PyObject* lat_dot = nullptr;
    PyObject* lon_dot = nullptr;
    PyObject* alt_dot = nullptr;
};

inline InternedNames g_names;

// Fills g_names; -1 with an exception set on failure.
int intern_names();

}  // namespace tavrolin::state
