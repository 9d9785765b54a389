// atan2 and cbrt for the geodetic kernel, within two ulp of the exact values.
//
// The library versions cost several times the rest of the kernel per point, and a call in a
// loop keeps the loop from vectorising; these are plain arithmetic (a division or a few and a
// polynomial) that vectorises. Each comes with the test of the arguments it covers: zeros,
// subnormals, huge values, infinities and NaN are left to the caller, which takes the library
// for them.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace tavrolin::ellipsoid::elementary {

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

}  // namespace tavrolin::ellipsoid::elementary
