// The constants of S element sets as `tavrolin.sources._sgp4.init` returns them in a capsule:
// shared with the kernels that propagate the same sets themselves (conjunction screening).
#pragma once

#include <Python.h>

#include <vector>

#include "sgp4_init.hpp"

namespace tavrolin::sgp4 {

inline constexpr const char* kSatellitesCapsule = "tavrolin.sources._sgp4.Satellites";

// The constants of S sets, near-Earth ones listed first in `order`.
struct Satellites {
    std::vector<Satellite> sets;
    std::vector<Py_ssize_t> order;
    Py_ssize_t near_earth = 0;  // the first this many of `order`
};

// The sets of a capsule from init(), or nullptr with a TypeError set.
inline Satellites* satellites_of(PyObject* obj) {
    if (!PyCapsule_IsValid(obj, kSatellitesCapsule)) {
        PyErr_Format(PyExc_TypeError, "expected the element sets returned by init(); got %.100s",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return static_cast<Satellites*>(PyCapsule_GetPointer(obj, kSatellitesCapsule));
}

}  // namespace tavrolin::sgp4
