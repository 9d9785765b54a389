// NumPy's C API for the state module.
//
// The table of NumPy's functions is one process-wide symbol of this module; module.cpp defines
// it (and binds it at import), every other file of the module only refers to it.
#pragma once

#define PY_ARRAY_UNIQUE_SYMBOL tavrolin_state_ARRAY_API
#ifndef TAVROLIN_STATE_DEFINES_NUMPY_API
#define NO_IMPORT_ARRAY
#endif

#include <Python.h>
#include <numpy/arrayobject.h>
