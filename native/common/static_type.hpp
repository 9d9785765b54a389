// Static type objects without brace-initialising the whole PyTypeObject.
//
// The modules fill each type's slots in its ready function; this gives the starting value:
// every slot empty, one reference (a static type is never deallocated), name and size set.
#pragma once

#include <Python.h>

namespace tavrolin {

[[nodiscard]] inline PyTypeObject static_type(const char* name, Py_ssize_t basicsize) {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = name;
    type.tp_basicsize = basicsize;
    return type;
}

}  // namespace tavrolin
