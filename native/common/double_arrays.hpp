// (N, 3) arrays of native doubles as the kernels take them: any strides, any alignment.
//
// What the kernel modules share: the check that a buffer holds native doubles in the shape of
// N vectors, the unaligned load of one element, and the attribute that builds a loop twice
// (any x86-64 and AVX2) where the compiler can choose between them at load time.
#pragma once

#include <Python.h>

#include <cstring>
#include <string_view>

#include "buffer_view.hpp"

namespace tavrolin::arrays {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "'<d' is taken for a native double, as on a little-endian host");

inline bool is_native_double(const Py_buffer& b) {
    if (b.format == nullptr || b.itemsize != sizeof(double)) {
        return false;
    }
    // An exporter's format need not be short; three characters decide.
    const std::string_view f(b.format, strnlen(b.format, 3));
    return f == "d" || f == "<d" || f == "=d" || f == "@d" || f == "^d";
}

// Acquires `obj` as (N, 3) native doubles; `what` names the argument in messages.
inline int acquire_vectors(PyObject* obj, const char* what, BufferView& view) {
    if (view.acquire(obj, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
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
    if (b.ndim != 2 || b.shape == nullptr || b.strides == nullptr || b.suboffsets != nullptr ||
        b.shape[1] != 3) {
        PyErr_Format(PyExc_ValueError, "%s must be a strided buffer of shape (N, 3)", what);
        return -1;
    }
    return 0;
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

inline double load(const char* base, Py_ssize_t offset) {
    // Buffers may be unaligned (a field of a packed record, a slice of bytes).
    double value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

}  // namespace tavrolin::arrays

// Where the compiler can pick a build at load time, a loop is built twice: for any x86-64 and
// for AVX2, whose wider vectors run a kernel's steps four lanes at a time instead of two. Both
// builds round alike: the kernels are compiled without fused multiply-adds.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define TAVROLIN_BUILD_TWICE __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef TAVROLIN_BUILD_TWICE
#define TAVROLIN_BUILD_TWICE
#endif
