// COE: the container for classical orbital elements (frame and time only, for now).
#pragma once

#include <Python.h>

#include "state.hpp"

namespace tavrolin::state {

struct COEObject {
    StateObject base;
    // Slots for the six elements; nothing fills them yet.
    PyObject* sma;
    PyObject* ecc;
    PyObject* inc;
    PyObject* raa;
    PyObject* arp;
    PyObject* tra;
};

extern PyTypeObject COE_Type;

int ready_coe_type();

}  // namespace tavrolin::state
