// What depends on the interpreter version, in one place.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace tavrolin {

// A number that changes whenever the dict is modified, where the interpreter keeps one; lets a
// hot path skip re-reading a dict that has not changed. Without it, callers look up each time.
inline std::optional<std::uint64_t> dict_version(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return std::nullopt;
#endif
}

// An attribute of a type along its MRO, borrowed, or null without an exception: the
// interpreter's cached lookup, which generic attribute access itself uses.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    return _PyType_Lookup(type, name);
}

// Whether the interpreter has begun to finalize: from then on it ends any other thread that
// asks for the GIL.
inline bool interpreter_finalizing() noexcept {
    return _Py_IsFinalizing() != 0;
}

// While finalizing, whether this thread holds the GIL, that is, is the finalizing thread.
// Compares pointers only: another thread's state may have been freed already.
inline bool holds_gil_while_finalizing() noexcept {
    PyThreadState* own = PyGILState_GetThisThreadState();
    return own != nullptr && own == _PyThreadState_UncheckedGet();
}

}  // namespace tavrolin
