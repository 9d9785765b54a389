// Whether the interpreter runs `assert` statements: the state module checks its own invariants
// exactly when Python code would (not under -O).
#pragma once

#include <Python.h>

namespace tavrolin::state {

inline bool assertions_enabled() {
    return Py_OptimizeFlag == 0;
}

}  // namespace tavrolin::state
