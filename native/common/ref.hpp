// Owning reference to a Python object.
//
// Every owned reference in the native core lives in a Ref, so that an early return on an error
// path releases what was acquired so far. Borrowed references stay raw `PyObject*`. A Ref is
// made only by `steal` (take over a new reference, as returned by most C-API calls) or `borrow`
// (add a reference to a borrowed pointer); `release()` hands the reference back where an API
// steals it.
//
// A Ref destroyed by the unwind of a thread the interpreter is ending keeps its reference (see
// thread_exit.hpp).
#pragma once

#include <Python.h>

#include <utility>

#include "thread_exit.hpp"

namespace tavrolin {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() {
        if (ptr_ != nullptr && !python_unusable()) {
            Py_DECREF(ptr_);
        }
    }

    // Takes over a new reference; a null pointer (a failed call) gives an empty Ref.
    [[nodiscard]] static Ref steal(PyObject* ptr) noexcept { return Ref(ptr); }
    // Adds a reference to a borrowed pointer, which may be null.
    [[nodiscard]] static Ref borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    [[nodiscard]] PyObject* get() const noexcept { return ptr_; }
    // Gives up ownership without releasing: for APIs that steal a reference and for returning
    // a new reference to the interpreter.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    // A new reference for the caller; the Ref keeps its own.
    [[nodiscard]] PyObject* new_ref() const noexcept {
        Py_XINCREF(ptr_);
        return ptr_;
    }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void reset() noexcept { Py_CLEAR(ptr_); }

  private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace tavrolin
