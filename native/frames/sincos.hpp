// sin and cos of one angle together, within 1.5 ulp, in arithmetic that vectorises.
//
// The library's sin and cos are calls, which keep a loop from vectorising and cost more than the
// rest of a frame rotation per epoch. Here the angle is reduced by multiples of pi/2 in three
// parts (Cody and Waite), and the reduced angle, within pi/4, goes through the Taylor series of
// both, long enough that their remainders stay below a tenth of an ulp; the rest is the rounding
// of the reduction and of the sums (1.44 ulp at worst against 120-bit values, over 10^4 angles of
// [-0.5, 6.5] and 10^4 within 1e-5 of zero). Covers |x| <= 2^20, ample for the angles of a frame
// rotation (a turn, or the arcseconds of polar motion); NaN gives NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace tavrolin::frames {

inline constexpr double kSinCosLimit = 0x1p20;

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

}  // namespace tavrolin::frames
