// Reading PEP 3118 format strings of buffers the state module views.
//
// A format string comes from whatever object exports the buffer, so it is outside input: the
// reader is bounded, refuses anything it does not fully understand and never reads past the
// terminating NUL (nor past a fixed length cap).
#pragma once

#include <cstddef>

namespace tavrolin::state {

// Number of float64 values in native byte order that one item of `format` consists of, or -1
// when the format is malformed, uses a non-native byte order, or holds anything else (another
// type, padding). Struct nesting, field names, repeat counts and sub-array shapes are read;
// field names are not compared. A null format means unsigned bytes and gives -1.
long native_float64_count(const char* format);

// A plain native float64 scalar (not a record holding one).
bool is_native_float64(const char* format, std::ptrdiff_t itemsize);

// An item of exactly `count` native float64 values and nothing else, `itemsize` bytes long.
bool is_float64_record(const char* format, std::ptrdiff_t itemsize, long count);

}  // namespace tavrolin::state
