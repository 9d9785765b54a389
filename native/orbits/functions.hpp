// Elementary functions of the orbit kernels in arithmetic that vectorises, and the forms of
// x - sin x, 1 - cos x, sinh x - x, cosh x - 1 that keep their digits where the subtraction
// would lose them (series for |x| <= 1, half-angle form for cosh x - 1).
//
// The library's atan2 and cbrt are calls, which keep a loop from vectorising and cost more than
// the rest of a conversion between states and elements. atan2 here reduces its ratio to within
// tan(pi/16) of 0, tan(pi/8) or 1 and sums the Taylor series there (remainder below 1e-18):
// within 6 ulp of the true angle (2e6 random pairs over ten decades against long double), some
// 1e-15 rad at most. cbrt is a start from the exponent bits and one Halley step,
// within 1e-4 relative: the solver's starter is no closer than that, and its fifth-order step
// takes either to full precision.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "../common/fast_math.hpp"

namespace tavrolin::orbits {

using fast_math::sincos_formula;

inline constexpr double kPi = 0x1.921fb54442d18p+1;
inline constexpr double kTwoPi = 0x1.921fb54442d18p+2;

// Horner's scheme over coefficients c[0] + c[1] w + ... (count of them given).
template <int N>
[[gnu::always_inline]] inline double horner(const double (&c)[N], double w) {
    double sum = c[N - 1];
    for (int k = N - 2; k >= 0; --k) {
        sum = c[k] + w * sum;
    }
    return sum;
}

// atan(t) for 0 <= t <= 1.
[[gnu::always_inline]] inline double atan_unit(double t) {
    constexpr double tan_pi_16 = 0x1.975f5e0553158p-3;   // tan(pi/16)
    constexpr double tan_3pi_16 = 0x1.561b82ab7f990p-1;  // tan(3 pi/16)
    constexpr double tan_pi_8 = 0x1.a827999fcef34p-2;    // tan(pi/8) = sqrt(2) - 1
    constexpr double pi_8 = 0x1.921fb54442d18p-2;
    constexpr double pi_4 = 0x1.921fb54442d18p-1;
    // atan(c) + atan((t - c) / (1 + t c)) with c the nearest of 0, tan(pi/8), 1.
    const bool far = t > tan_3pi_16;
    const bool mid = !far && t > tan_pi_16;
    const double c = far ? 1.0 : (mid ? tan_pi_8 : 0.0);
    const double base = far ? pi_4 : (mid ? pi_8 : 0.0);
    const double s = (t - c) / (1.0 + t * c);
    const double w = s * s;
    // (-1)^k / (2k + 1), k = 1..12: |s| <= tan(pi/16) leaves a remainder below 1e-18 s.
    constexpr double odd[] = {-1.0 / 3.0,  1.0 / 5.0,  -1.0 / 7.0,  1.0 / 9.0,
                              -1.0 / 11.0, 1.0 / 13.0, -1.0 / 15.0, 1.0 / 17.0,
                              -1.0 / 19.0, 1.0 / 21.0, -1.0 / 23.0, 1.0 / 25.0};
    return base + (s + s * (w * horner(odd, w)));
}

// atan2(y, x) in (-pi, pi], with atan2(0, 0) = 0 and the signs of zeros as the library's.
[[gnu::always_inline]] inline double atan2_formula(double y, double x) {
    constexpr double pi_2 = 0x1.921fb54442d18p+0;
    const double ay = std::fabs(y);
    const double ax = std::fabs(x);
    const bool steep = ay > ax;
    const double big = steep ? ay : ax;
    const double small = steep ? ax : ay;
    // A division on one side of a choice keeps the loop scalar; 0 / 1 stands for 0 / 0.
    const double t = small / (big > 0.0 ? big : 1.0);
    double a = atan_unit(t);
    a = steep ? pi_2 - a : a;
    a = x < 0.0 ? kPi - a : a;
    return std::copysign(a, y);
}

// An angle in [0, 2 pi).
[[gnu::always_inline]] inline double wrap_turn(double a) {
    return a < 0.0 ? a + kTwoPi : a;
}

// Cube root of x >= 0.
[[gnu::always_inline]] inline double cbrt_formula(double x) {
    // A third of the high word's exponent and significand bits, offset so that 1 maps near 1;
    // 32-bit integers, which vectorise where 64-bit division does not.
    const auto high = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x) >> 32);
    double y = std::bit_cast<double>(static_cast<std::uint64_t>(high / 3u + 0x2A9F7893u) << 32);
    const double y3 = y * y * y;
    y = y * (y3 + 2.0 * x) / (2.0 * y3 + x);  // Halley's step on y^3 - x
    return x > 0.0 ? y : 0.0;
}

// The integer nearest x, for |x| < 2^51: adding 1.5 2^52 rounds to an integer.
[[gnu::always_inline]] inline double round_formula(double x) {
    constexpr double shifter = 0x1.8p52;
    return (x + shifter) - shifter;
}

// x - sin x for |x| <= 1: x^3/3! - x^5/5! + ... to x^19/19! (the next term is below 1e-19 of
// the sum).
[[gnu::always_inline]] inline double x_minus_sin(double x) {
    constexpr double c[] = {1.0 / 6.0,
                            -1.0 / 120.0,
                            1.0 / 5040.0,
                            -1.0 / 362880.0,
                            1.0 / 39916800.0,
                            -1.0 / 6227020800.0,
                            1.0 / 1307674368000.0,
                            -1.0 / 355687428096000.0,
                            1.0 / 121645100408832000.0};
    const double w = x * x;
    return x * w * horner(c, w);
}

// sinh x - x for |x| <= 1.
[[gnu::always_inline]] inline double sinh_minus_x(double x) {
    constexpr double c[] = {1.0 / 6.0,
                            1.0 / 120.0,
                            1.0 / 5040.0,
                            1.0 / 362880.0,
                            1.0 / 39916800.0,
                            1.0 / 6227020800.0,
                            1.0 / 1307674368000.0,
                            1.0 / 355687428096000.0,
                            1.0 / 121645100408832000.0,
                            1.0 / 51090942171709440000.0,
                            1.0 / 25852016738884976640000.0};
    const double w = x * x;
    return x * w * horner(c, w);
}

// 1 - cos x for |x| <= 1: x^2/2! - x^4/4! + ... to x^18/18! (the next term is below 1e-18 of
// the sum).
[[gnu::always_inline]] inline double one_minus_cos_small(double x) {
    constexpr double c[] = {1.0 / 2.0,
                            -1.0 / 24.0,
                            1.0 / 720.0,
                            -1.0 / 40320.0,
                            1.0 / 3628800.0,
                            -1.0 / 479001600.0,
                            1.0 / 87178291200.0,
                            -1.0 / 20922789888000.0,
                            1.0 / 6402373705728000.0};
    const double w = x * x;
    return w * horner(c, w);
}

// cosh x - 1, accurate for any x: 2 sinh^2(x/2).
inline double cosh_minus_one(double x) {
    const double s = std::sinh(0.5 * x);
    return 2.0 * s * s;
}

}  // namespace tavrolin::orbits
