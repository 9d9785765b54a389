// The loop every kernel module runs its work in: the pool's static split of [0, n)
// (parallel.hpp), without the interpreter lock, with the caller's floating-point flags kept.
//
//     flags = fenv.get_flags()
//     for begin, end in slices(n):       # on up to tavrolin.get_num_threads() threads
//         body(begin, end)
//     fenv.set_flags(flags)
//
// and, inside a body, the blocks of kBlock lanes the kernels' vectorised steps run across:
//
//     for start in range(begin, end, kBlock):
//         count = min(kBlock, end - start)
//         lanes = [start + min(i, count - 1) for i in range(kBlock)]  # the last one repeated
#pragma once

#include <Python.h>

#include <algorithm>
#include <cfenv>
#include <cstddef>

#include "parallel.hpp"

namespace tavrolin {

// Puts the calling thread's floating-point exception flags back when it goes. NaN inputs, and
// the choices whose both sides a kernel computes so that its loops vectorise, raise flags on
// purpose; whoever reads the flags after a call sees only their own. The pool's threads keep
// theirs: nobody reads them.
class KeepFloatingPointFlags {
  public:
    KeepFloatingPointFlags() { std::fegetexceptflag(&flags_, FE_ALL_EXCEPT); }
    ~KeepFloatingPointFlags() { std::fesetexceptflag(&flags_, FE_ALL_EXCEPT); }
    KeepFloatingPointFlags(const KeepFloatingPointFlags&) = delete;
    KeepFloatingPointFlags& operator=(const KeepFloatingPointFlags&) = delete;

  private:
    std::fexcept_t flags_;
};

// Runs body(begin, end) over slices [begin, end) covering [0, n), on the pool when n reaches
// min_parallel (see parallel_for), with the caller's floating-point flags kept. kBlock is the
// kernel's group of elements: slice boundaries are multiples of it, so that each element is
// computed with the same neighbours in any split and the result does not depend on the thread
// count. Called with the GIL held; `body` runs without it, must touch no Python object and must
// not throw. Returns 0, or -1 with a Python exception set (KeyboardInterrupt) when interrupted.
template <std::size_t kBlock, class Body>
int run_kernel(Py_ssize_t n, std::size_t min_parallel, Body&& body) {
    static_assert(kBlock > 0 && parallel_detail::kAlign % kBlock == 0,
                  "slice boundaries must fall on the kernel's blocks");
    const KeepFloatingPointFlags keep;
    return parallel_for(static_cast<std::size_t>(n), min_parallel,
                        [&body](std::size_t begin, std::size_t end) {
                            body(static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end));
                        });
}

// The number of real lanes of the block at `start` of a slice ending at `end`.
template <int kBlock>
[[gnu::always_inline]] inline int block_count(Py_ssize_t start, Py_ssize_t end) {
    return static_cast<int>(std::min<Py_ssize_t>(kBlock, end - start));
}

// The element lane `lane` of a block of `count` real lanes at `start` reads: the lanes past the
// end repeat the last element, finite work whose results are never stored.
[[gnu::always_inline]] inline Py_ssize_t block_element(Py_ssize_t start, int lane, int count) {
    return start + std::min(lane, count - 1);
}

}  // namespace tavrolin
