// What native code may do on a thread the interpreter is ending.
//
// At exit the interpreter ends every daemon thread that asks for the GIL back (in
// PyEval_RestoreThread: ours, NumPy's, its own) with pthread_exit. Its forced unwind runs the
// destructors of the C++ frames on that thread's stack, without the GIL and while the main
// thread tears the interpreter down: a reference released then can free an object under the
// finalizer's feet. So Ref and BufferView ask `python_unusable()` in their destructors and leave
// their references alone when it says so (a leak the end of the process makes moot). Whoever
// catches `abi::__forced_unwind` on the way (the pool's caller, to let its workers finish) must
// rethrow it: the unwind is how the thread ends.
//
// A thread is ended so only once the interpreter finalizes, and from then on only the
// finalizing thread holds the GIL. The destructors run on every path, so the common case costs
// one load: a flag an atexit callback sets (exit callbacks run before the interpreter starts
// to finalize and to end threads), each module its own, since each is a shared object of its
// own; only then are the interpreter's state and the GIL looked at.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <atomic>

#include "compat.hpp"

namespace tavrolin {

namespace thread_exit_detail {

inline std::atomic<bool> exit_begun{false};

inline PyObject* note_exit(PyObject*, PyObject*) {
    exit_begun.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

inline PyMethodDef note_exit_method = {
    "_note_exit", note_exit, METH_NOARGS,
    "Tells the native code of this module that the interpreter is about to finalize."};

}  // namespace thread_exit_detail

// True on a thread being ended by the interpreter: no Python object may be touched.
inline bool python_unusable() noexcept {
    return thread_exit_detail::exit_begun.load(std::memory_order_acquire) &&
           interpreter_finalizing() && !holds_gil_while_finalizing();
}

// An exec step of every module: registers the callback that tells python_unusable() to look
// closer. 0, or -1 with an exception set.
inline int watch_for_exit() {
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (atexit == nullptr) {
        return -1;
    }
    PyObject* callback = PyCFunction_New(&thread_exit_detail::note_exit_method, nullptr);
    PyObject* result =
        callback != nullptr ? PyObject_CallMethod(atexit, "register", "O", callback) : nullptr;
    Py_XDECREF(result);
    Py_XDECREF(callback);
    Py_DECREF(atexit);
    return result != nullptr ? 0 : -1;
}

}  // namespace tavrolin
