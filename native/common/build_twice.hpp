// TAVROLIN_BUILD_TWICE: the attribute of the kernels' loops over all points.
//
// Where the compiler can pick a build at load time, the loop is built twice: for any x86-64
// and for AVX2, whose wider vectors run the kernel's steps four lanes at a time instead of two
// (a third faster for the geodetic kernel). Both builds round alike as long as the target
// compiles with -ffp-contract=off: no fused multiply-adds in either. TAVROLIN_CLONES(targets...)
// is the same for other lists of targets (the Kepler and SGP4 loops add AVX-512).
//
// clang cannot build a function template several times this way, so its builds (the fuzzing
// ones) take the baseline only; so do the sanitizer builds (TAVROLIN_BASELINE_ONLY, set by
// CMake), where each copy would be the same source instrumented again: what they check is the
// code's memory accesses and arithmetic, which every copy shares.
#pragma once

#if defined(__x86_64__) && defined(__has_attribute) && !defined(__clang__) && \
    !defined(TAVROLIN_BASELINE_ONLY)
#if __has_attribute(target_clones)
#define TAVROLIN_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
#endif
#ifndef TAVROLIN_CLONES
#define TAVROLIN_CLONES(...)
#endif

#define TAVROLIN_BUILD_TWICE TAVROLIN_CLONES("avx2", "default")
