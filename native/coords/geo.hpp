// Geo: one GeodeticState record per epoch, in the Earth-fixed frame.
#pragma once

#include <Python.h>

#include "state.hpp"

namespace tavrolin::state {

struct GeoObject {
    StateObject base;
    PyObject* geostate;  // ArrayView of the records
};

extern PyTypeObject Geo_Type;

int ready_geo_type();

}  // namespace tavrolin::state
