// Owner of one buffer export (PEP 3118).
//
// A BufferView holds a `Py_buffer` acquired from an exporting object for longer than one call:
// while it is held the exporter stays alive (the buffer keeps a reference to it) and cannot
// resize its memory. The destructor gives the export back, so a view stored in a struct is
// released exactly once whatever path the struct is torn down by, except by the unwind of a
// thread the interpreter is ending, which leaves it held (see thread_exit.hpp).
#pragma once

#include <Python.h>

#include "thread_exit.hpp"

namespace tavrolin {

class BufferView {
  public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    BufferView(BufferView&&) = delete;
    BufferView& operator=(BufferView&&) = delete;
    ~BufferView() {
        if (held_ && !python_unusable()) {
            release();
        }
    }

    // Requests a buffer from `exporter` with the given PyBUF_* flags; on failure the exporter's
    // exception is set, nothing is held and -1 is returned.
    int acquire(PyObject* exporter, int flags) noexcept {
        release();
        if (PyObject_GetBuffer(exporter, &buffer_, flags) < 0) {
            return -1;
        }
        held_ = true;
        return 0;
    }

    void release() noexcept {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&buffer_);
        }
    }

    [[nodiscard]] bool held() const noexcept { return held_; }
    [[nodiscard]] const Py_buffer& buffer() const noexcept { return buffer_; }
    [[nodiscard]] char* data() const noexcept { return static_cast<char*>(buffer_.buf); }
    [[nodiscard]] int ndim() const noexcept { return held_ ? buffer_.ndim : 0; }
    // Extent of dimension `dim`; an empty view, or a dimension it lacks, has extent 0.
    [[nodiscard]] Py_ssize_t extent(int dim) const noexcept {
        return (held_ && dim < buffer_.ndim && buffer_.shape != nullptr) ? buffer_.shape[dim] : 0;
    }
    // The exporting object (borrowed), or null for an empty view.
    [[nodiscard]] PyObject* exporter() const noexcept { return held_ ? buffer_.obj : nullptr; }

  private:
    Py_buffer buffer_{};
    bool held_ = false;
};

}  // namespace tavrolin
