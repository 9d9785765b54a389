// What native code may do on a thread the interpreter is ending.
//
// At exit the interpreter ends every daemon thread that asks for the GIL back (in
// PyEval_RestoreThread: ours, NumPy's, its own) with pthread_exit. Its forced unwind runs the
// destructors of the C++ frames on that thread's stack, without the GIL and while the main
// thread tears the interpreter down: a reference released then can free an object under the
// finalizer's feet. So Ref and BufferView ask `python_unusable()` in their destructors and leave
// their references alone when it says so (a leak the end of the process makes moot).
//
// Where native code itself takes the GIL back it goes through `restore_thread`, which marks the
// thread before the unwind leaves the call; an unwind begun in code of others (a NumPy loop in a
// Python call the state module made) is recognised by the interpreter finalizing while this
// thread does not hold the GIL, which only the finalizing thread does from then on. The unwind
// is how the thread ends, so whoever catches `abi::__forced_unwind` must rethrow it.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include "compat.hpp"

namespace tavrolin {

namespace thread_exit_detail {
inline bool& exiting() noexcept {
    static thread_local bool flag = false;
    return flag;
}
}  // namespace thread_exit_detail

// True on a thread being ended by the interpreter: no Python object may be touched.
inline bool python_unusable() noexcept {
    if (!interpreter_finalizing()) {
        return thread_exit_detail::exiting();
    }
    return thread_exit_detail::exiting() || !holds_gil_while_finalizing();
}

// PyEval_RestoreThread, marking this thread first if the interpreter ends it there.
inline void restore_thread(PyThreadState* thread) {
    try {
        PyEval_RestoreThread(thread);
    } catch (abi::__forced_unwind&) {
        thread_exit_detail::exiting() = true;
        throw;
    }
}

}  // namespace tavrolin
