// TAVROLIN_BUILD_TWICE: the attribute of the kernels' loops over all points.
//
// Where the compiler can pick a build at load time, the loop is built twice: for any x86-64
// and for AVX2, whose wider vectors run the kernel's steps four lanes at a time instead of two
// (a third faster for the geodetic kernel). Both builds round alike as long as the target
// compiles with -ffp-contract=off: no fused multiply-adds in either. clang cannot build a
// function template twice this way, so its builds (the fuzzing ones) take the baseline only.
#pragma once

#if defined(__x86_64__) && defined(__has_attribute) && !defined(__clang__)
#if __has_attribute(target_clones)
#define TAVROLIN_BUILD_TWICE __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef TAVROLIN_BUILD_TWICE
#define TAVROLIN_BUILD_TWICE
#endif
