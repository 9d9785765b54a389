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

}  // namespace tavrolin
