// The slots of a kernel module: functions only, no state of its own.
//
// Such a module keeps nothing between calls, so any number of interpreters may each load it:
//
//     module = types.ModuleType(name, doc)
//     for function in functions:
//         setattr(module, function.__name__, function)
#pragma once

#include <Python.h>

#include "thread_exit.hpp"

namespace tavrolin {

template <PyMethodDef* Functions>
int add_kernel_functions(PyObject* module) {
    if (watch_for_exit() < 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, Functions);
}

// For PyModuleDef::m_slots of a module whose functions are the table `Functions`.
template <PyMethodDef* Functions>
inline PyModuleDef_Slot kernel_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(add_kernel_functions<Functions>)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

}  // namespace tavrolin
