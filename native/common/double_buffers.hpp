// Buffers of native doubles as the kernels read them: (N, 3) vectors or 1-D series, any strides,
// possibly unaligned; and the 1-D record buffers they fill.
#pragma once

#include <Python.h>

#include <cstring>
#include <string_view>

#include "buffer_view.hpp"

namespace tavrolin {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "'<d' is taken for a native double, as on a little-endian host");

// A struct-module format for one double in native byte order.
inline bool is_native_double_format(std::string_view f) {
    return f == "d" || f == "<d" || f == "=d" || f == "@d" || f == "^d";
}

inline bool is_native_double(const Py_buffer& b) {
    if (b.format == nullptr || b.itemsize != sizeof(double)) {
        return false;
    }
    // An exporter's format need not be short; three characters decide.
    return is_native_double_format(std::string_view(b.format, strnlen(b.format, 3)));
}

// Acquires `obj` as native doubles of `ndim` dimensions (1, or 2 with 3 columns), with the
// extra PyBUF_* `flags` (e.g. PyBUF_WRITABLE); `what` names the argument in messages.
inline int acquire_doubles(PyObject* obj, const char* what, int ndim, int flags, BufferView& view) {
    if (view.acquire(obj, PyBUF_STRIDES | PyBUF_FORMAT | flags) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    if (!is_native_double(b)) {
        PyErr_Format(PyExc_ValueError,
                     "%s: Buffer dtype mismatch, expected 'double' but got format '%.100s' with "
                     "itemsize %zd",
                     what, b.format != nullptr ? b.format : "B", b.itemsize);
        return -1;
    }
    if (b.ndim != ndim || b.shape == nullptr || b.strides == nullptr || b.suboffsets != nullptr ||
        (ndim == 2 && b.shape[1] != 3)) {
        PyErr_Format(PyExc_ValueError, "%s must be a strided buffer of shape %s", what,
                     ndim == 2 ? "(N, 3)" : "(N,)");
        return -1;
    }
    return 0;
}

// Acquires `obj` as (N, 3) native doubles with any strides.
inline int acquire_vectors(PyObject* obj, const char* what, BufferView& view) {
    return acquire_doubles(obj, what, 2, 0, view);
}

// Acquires `obj` as a writable 1-D buffer of `n` records of `size` bytes.
inline int acquire_records(PyObject* obj, Py_ssize_t n, Py_ssize_t size, BufferView& view) {
    if (view.acquire(obj, PyBUF_WRITABLE | PyBUF_STRIDES) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    if (b.ndim != 1 || b.shape == nullptr || b.strides == nullptr || b.suboffsets != nullptr ||
        b.itemsize != size || b.shape[0] != n) {
        PyErr_Format(PyExc_ValueError,
                     "out must be a writable 1-D buffer of %zd records of %zd bytes", n, size);
        return -1;
    }
    return 0;
}

inline double load_double(const char* base, Py_ssize_t offset) {
    // Buffers may be unaligned (a field of a packed record, a slice of bytes).
    double value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

inline void store_double(char* base, Py_ssize_t offset, double value) {
    std::memcpy(base + offset, &value, sizeof value);
}

}  // namespace tavrolin
