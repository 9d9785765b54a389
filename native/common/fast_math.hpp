// Elementary functions in plain arithmetic that vectorises, for the kernels' loops over lanes.
//
// The library's sin, cos, atan2 and cbrt are calls, which keep a loop from vectorising and cost
// more than the rest of a kernel's step per element; these are a few divisions and polynomials.
//
// sincos_formula (frame rotations, orbits, SGP4): sin and cos of one angle together, within
// 1.5 ulp. The angle is reduced by multiples of pi/2 in three parts (Cody and Waite), and the
// reduced angle, within pi/4, goes through the Taylor series of both, long enough that their
// remainders stay below a tenth of an ulp; the rest is the rounding of the reduction and of the
// sums (1.44 ulp at worst against 120-bit values, over 10^4 angles of [-0.5, 6.5] and 10^4
// within 1e-5 of zero). Covers |x| <= 2^20, ample for the angles of a frame rotation (a turn, or
// the arcseconds of polar motion); NaN gives NaN.
//
// atan2_formula and cbrt_formula (geodetic conversion, look angles): within two ulp of the exact
// values. Each comes with the test of the arguments it covers: zeros, subnormals, huge values,
// infinities and NaN are left to the caller, which takes the library for them.
//
// Every kernel builds with -ffp-contract=off, so that these round alike in each of its
// builds (AVX-512, AVX2, baseline) and results do not depend on the CPU.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace tavrolin::fast_math {

struct SinCos {
    double sin;
    double cos;
};

[[gnu::always_inline]] inline SinCos sincos_formula(double x) {
    constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
    // pi/2 as the sum of three doubles, the first two of 33 significant bits: q times either is
    // exact for |q| < 2^20.
    constexpr double pi_2_hi = 0x1.921fb544p+0, pi_2_mid = 0x1.0b4611a6p-34,
                     pi_2_lo = 0x1.3198a2e037073p-69;
    // Adding 1.5 2^52 rounds to an integer, which then sits in the low bits of the significand.
    constexpr double shifter = 0x1.8p52;
    const double shifted = x * two_over_pi + shifter;
    const double q = shifted - shifter;
    const std::uint64_t quadrant = std::bit_cast<std::uint64_t>(shifted);
    const double r = ((x - q * pi_2_hi) - q * pi_2_mid) - q * pi_2_lo;
    const double w = r * r;
    // 1/n! with alternating signs, rounded.
    constexpr double s3 = -0x1.5555555555555p-3, s5 = 0x1.1111111111111p-7,
                     s7 = -0x1.a01a01a01a01ap-13, s9 = 0x1.71de3a556c734p-19,
                     s11 = -0x1.ae64567f544e4p-26, s13 = 0x1.6124613a86d09p-33,
                     s15 = -0x1.ae7f3e733b81fp-41, s17 = 0x1.952c77030ad4ap-49;
    constexpr double c4 = 0x1.5555555555555p-5, c6 = -0x1.6c16c16c16c17p-10,
                     c8 = 0x1.a01a01a01a01ap-16, c10 = -0x1.27e4fb7789f5cp-22,
                     c12 = 0x1.1eed8eff8d898p-29, c14 = -0x1.93974a8c07c9dp-37,
                     c16 = 0x1.ae7f3e733b81fp-45;
    const double w2 = w * w;
    const double w4 = w2 * w2;
    // Estrin's scheme: shorter chains than Horner's.
    const double sin_tail =
        ((s3 + s5 * w) + w2 * (s7 + s9 * w)) + w4 * ((s11 + s13 * w) + w2 * (s15 + s17 * w));
    const double cos_tail =
        ((c4 + c6 * w) + w2 * (c8 + c10 * w)) + w4 * ((c12 + c14 * w) + w2 * c16);
    const double sin_r = r + r * (w * sin_tail);
    const double cos_r = (1.0 - 0.5 * w) + w2 * cos_tail;
    // Quadrant q: (sin, cos) = (s, c), (c, -s), (-s, -c), (-c, s). Bits, not branches.
    const bool swap = (quadrant & 1u) != 0;
    const std::uint64_t sin_sign = (quadrant & 2u) << 62;
    const std::uint64_t cos_sign = ((quadrant + 1u) & 2u) << 62;
    const double s = swap ? cos_r : sin_r;
    const double c = swap ? sin_r : cos_r;
    return {std::bit_cast<double>(std::bit_cast<std::uint64_t>(s) ^ sin_sign),
            std::bit_cast<double>(std::bit_cast<std::uint64_t>(c) ^ cos_sign)};
}

// Whether atan2_formula(y, x) is atan2(y, x); the margins keep its reduction finite and
// normal.
inline bool atan2_covers(double y, double x) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    return (ax + ay <= 0x1p900) & (std::max(ax, ay) >= 0x1p-900);
}

// atan2(y, x) in [-pi, pi] where atan2_covers(y, x), some value elsewhere.
inline double atan2_formula(double y, double x) {
    // Fitted to atan(s) = s + s w P(w), w = s^2, on |s| <= 1/2 (Chebyshev interpolation at
    // 60 digits, then rounded): within 2e-17 of atan(s) relative.
    constexpr double c0 = -0x1.5555555555554p-2, c1 = 0x1.9999999998dc4p-3,
                     c2 = -0x1.2492492404b84p-3, c3 = 0x1.c71c7173ea3c7p-4,
                     c4 = -0x1.745d0a97a103cp-4, c5 = 0x1.3b128bd13ad4dp-4,
                     c6 = -0x1.110022ea1642ap-4, c7 = 0x1.e095394500e78p-5,
                     c8 = -0x1.a6804c1919632p-5, c9 = 0x1.5ee719af5549cp-5,
                     c10 = -0x1.da589e23a9097p-6, c11 = 0x1.6d6a59d433d83p-7;
    // pi/4 as a double and the double nearest the rest; q pi/4 for q = 0..4 is exact in
    // the first (its last three bits are zero).
    constexpr double pi_4_hi = 0x1.921fb54442d18p-1, pi_4_lo = 0x1.1a62633145c07p-55;
    // With t = num / den in [0, 1]: atan(t) = atan(s), s = t, for t <= 1/2, else
    // pi/4 + atan(s), s = (num - den) / (num + den), where num - den is exact; either way
    // |s| <= 1/2.
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const double num = std::min(ax, ay);
    const double den = std::max(ax, ay);
    const bool reduced = num > 0.5 * den;
    const double s = (reduced ? num - den : num) / (reduced ? num + den : den);
    // Estrin's scheme: shorter chains than Horner's, the same accuracy here.
    const double w = s * s;
    const double w2 = w * w;
    const double w4 = w2 * w2;
    const double low = (c0 + c1 * w) + w2 * (c2 + c3 * w);
    const double mid = (c4 + c5 * w) + w2 * (c6 + c7 * w);
    const double high = (c8 + c9 * w) + w2 * (c10 + c11 * w);
    const double atan_s = s + s * (w * (low + w4 * (mid + w4 * high)));
    // atan2(|y|, |x|) is q pi/4 + sign atan(s): pi/2 - atan(t) if |y| > |x|, and pi minus
    // that if x < 0. Selects, not branches: the octants of random points defeat prediction.
    const double k = reduced ? 1.0 : 0.0;
    const bool swap = ay > ax;
    const double q_right = swap ? 2.0 - k : k;
    const double sign_right = swap ? -1.0 : 1.0;
    const bool left = x < 0.0;
    const double q = left ? 4.0 - q_right : q_right;
    const double sign = left ? -sign_right : sign_right;
    return std::copysign(q * pi_4_hi + (q * pi_4_lo + sign * atan_s), y);
}

// Whether cbrt_formula(x) is cbrt(x): positive normal x not near the ends of the range.
inline bool cbrt_covers(double x) {
    return (x >= 0x1p-1000) & (x <= 0x1p1000);
}

// cbrt(x) where cbrt_covers(x), some value elsewhere.
inline double cbrt_formula(double x) {
    // z ~ x^(-1/3) from the high word of x (within 3.5 %), then two steps of fourth order in
    // e = 1 - x z^3, z <- z (1 + e/3 + 2e^2/9 + 14e^3/81): 3.5 % -> 2e-5 -> rounding. The
    // third of the high word is taken in floating point (exact conversions through 2^52),
    // where it vectorises; its rounding only moves the guess.
    const std::uint64_t high_word = std::bit_cast<std::uint64_t>(x) >> 32;
    const double h = std::bit_cast<double>(high_word | 0x4330000000000000u) - 0x1p52;
    const std::uint64_t third =
        std::bit_cast<std::uint64_t>(h * (1.0 / 3.0) + 0x1p52) & 0xffffffffu;
    double z = std::bit_cast<double>((0x553ef0feu - third) << 32);
    for (int step = 0; step < 2; ++step) {
        const double e = 1.0 - x * ((z * z) * z);
        z = z + z * (e * (1.0 / 3.0 + e * (2.0 / 9.0 + e * (14.0 / 81.0))));
    }
    // x z^2 is within a few ulp of the root; one Newton step on y^3 = x, with z^2 for 1/y^2,
    // brings it within one.
    const double zz = z * z;
    const double root = x * zz;
    return root - ((root * root) * root - x) * (zz * (1.0 / 3.0));
}

}  // namespace tavrolin::fast_math
