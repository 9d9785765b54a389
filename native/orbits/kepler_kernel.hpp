// Kepler's equation: eccentric anomaly E from mean anomaly M, M = E - e sin E (0 <= e < 1), and
// hyperbolic anomaly H from M = e sinh H - H (e > 1); and the mean anomaly from either.
//
// Elliptic: M is reduced to [-pi, pi] (pi in three parts, exact for |M| < 2^20 turns), the
// starter is Markley's cubic (Celest. Mech. 63, 101, 1995: within about 1e-4 over all of M and
// e), then one fifth-order correction of his; its residual and derivative are written
// (1 - e) E + e (E - sin E) and (1 - e) + e (1 - cos E), series for |E| < 1, so that near
// periapsis with e near 1 none of their digits are lost. Within 2 ulp of the exact root over a
// dense grid of M and e up to 1 - 1e-12 (the tests). The result is E in the turn of M: E - M
// is within [-e, e]. Branch-free, so that blocks of lanes vectorise.
//
// Hyperbolic: the starter is the smaller of the cubic's root (sinh H - H taken as H^3/6, a
// bound from above) and ln(2 |M| / e + 1.8), then Newton steps until they stop mattering
// (convex residual: once above the root they descend to it), with the same care near H = 0.
#pragma once

#include <cmath>

#include "functions.hpp"

namespace tavrolin::orbits {

// Residual and derivative of the elliptic equation at E >= 0, for m >= 0.
struct EllipticResidual {
    double f0, f1, sin_e, cos_e;
};

[[gnu::always_inline]] inline EllipticResidual elliptic_residual(double E, double e, double m) {
    const auto sc = sincos_formula(E);
    const double one_minus_e = 1.0 - e;
    const bool small = E < 1.0;
    // E - e sin E = (1 - e) E + e (E - sin E); 1 - e cos E = (1 - e) + e (1 - cos E).
    const double deficit = small ? x_minus_sin(E) : E - sc.sin;
    const double f0 = small ? (one_minus_e * E + e * deficit) - m : (E - e * sc.sin) - m;
    const double f1 = one_minus_e + e * (small ? one_minus_cos_small(E) : 1.0 - sc.cos);
    return {f0, f1, sc.sin, sc.cos};
}

// x within [0, pi]; std::fmin and std::fmax, with their NaN rules, keep a loop from vectorising.
[[gnu::always_inline]] inline double clamp_half_turn(double x) {
    return x > 0.0 ? (x < kPi ? x : kPi) : 0.0;
}

// E for m = |M| in [0, pi] and 0 <= e < 1.
[[gnu::always_inline]] inline double solve_elliptic_reduced(double m, double e) {
    constexpr double pi2 = kPi * kPi;
    const double one_minus_e = 1.0 - e;
    // Markley's starter: the root of a cubic that matches E - e sin E near 0 and at pi.
    constexpr double inv_pi2_6 = 1.0 / (pi2 - 6.0);
    const double alpha = (3.0 * pi2 + 1.6 * kPi * (kPi - m) / (1.0 + e)) * inv_pi2_6;
    const double d = 3.0 * one_minus_e + alpha * e;
    const double q = 2.0 * alpha * d * one_minus_e - m * m;
    const double r = 3.0 * alpha * d * (d - 1.0 + e) * m + m * m * m;
    const double cubic = q * q * q + r * r;
    const double disc = cubic > 0.0 ? cubic : 0.0;
    const double cube = cbrt_formula(std::fabs(r) + std::sqrt(disc));
    const double w = cube * cube;
    const double denominator = w * w + w * q + q * q;
    const double E = denominator > 0.0 ? (2.0 * r * w + m * denominator) / (denominator * d) : m;
    // Markley's fifth-order correction.
    const EllipticResidual s = elliptic_residual(E, e, m);
    const double f2 = e * s.sin_e;
    const double f3 = e * s.cos_e;
    const double d3 = -s.f0 * s.f1 / (s.f1 * s.f1 - 0.5 * s.f0 * f2);  // Halley's
    const double d4 = -s.f0 / (s.f1 + 0.5 * d3 * f2 + d3 * d3 * f3 / 6.0);
    const double d5 =
        -s.f0 / (s.f1 + 0.5 * d4 * f2 + d4 * d4 * f3 / 6.0 - d4 * d4 * d4 * f2 / 24.0);
    return clamp_half_turn(E + d5);
}

// M reduced to [-pi, pi] and the turns taken off: M = reduced + 2 pi turns.
struct ReducedAngle {
    double reduced, turns;
};

[[gnu::always_inline]] inline ReducedAngle reduce_angle(double M) {
    constexpr double inv_two_pi = 0x1.45f306dc9c883p-3;
    // 2 pi as three doubles, the first two of 33 significant bits: their products with a turn
    // count below 2^20 are exact.
    constexpr double hi = 0x1.921fb544p+2, mid = 0x1.0b4611a6p-32, lo = 0x1.3198a2e037073p-67;
    const double turns = round_formula(M * inv_two_pi);
    const double reduced = ((M - turns * hi) - turns * mid) - turns * lo;
    return {reduced, turns};
}

// E of the elliptic equation for any M and 0 <= e < 1.
[[gnu::always_inline]] inline double solve_elliptic(double M, double e) {
    const ReducedAngle a = reduce_angle(M);
    const double E = solve_elliptic_reduced(std::fabs(a.reduced), e);
    const double signed_e = std::copysign(E, a.reduced);
    // Back to the turn of M; for |M| <= pi this adds exactly zero.
    constexpr double hi = 0x1.921fb544p+2, mid = 0x1.0b4611a6p-32;
    return a.turns == 0.0 ? signed_e : (a.turns * hi + (a.turns * mid + signed_e));
}

// M = E - e sin E, without losing digits near periapsis.
[[gnu::always_inline]] inline double elliptic_mean(double E, double e) {
    const ReducedAngle a = reduce_angle(E);
    const double x = std::fabs(a.reduced);
    const double deficit = x < 1.0 ? x_minus_sin(x) : x - sincos_formula(x).sin;
    const double m = std::copysign((1.0 - e) * x + e * deficit, a.reduced);
    constexpr double hi = 0x1.921fb544p+2, mid = 0x1.0b4611a6p-32;
    return a.turns == 0.0 ? m : (a.turns * hi + (a.turns * mid + m));
}

// Residual and derivative of the hyperbolic equation at H >= 0, for m >= 0.
inline void hyperbolic_residual(double H, double e, double m, double& f0, double& f1) {
    const double e_minus_one = e - 1.0;
    if (H < 1.0) {
        // e sinh H - H = (e - 1) H + e (sinh H - H); e cosh H - 1 = (e - 1) + e (cosh H - 1).
        f0 = (e_minus_one * H + e * sinh_minus_x(H)) - m;
    } else {
        f0 = (e * std::sinh(H) - H) - m;
    }
    f1 = e_minus_one + e * cosh_minus_one(H);
}

// H of the hyperbolic equation for any M and e > 1.
inline double solve_hyperbolic(double M, double e) {
    const double m = std::fabs(M);
    if (!(m < INFINITY) || !(e > 1.0)) {
        return m == INFINITY && e > 1.0 ? M : NAN;
    }
    // (e - 1) H + e H^3 / 6 = m: H^3 + p H - q = 0, one real root t - p / (3 t).
    const double p = 6.0 * (e - 1.0) / e;
    const double q = 6.0 * m / e;
    const double t = std::cbrt(0.5 * q + std::sqrt(0.25 * q * q + p * p * p / 27.0));
    const double cubic = t > 0.0 ? t - p / (3.0 * t) : 0.0;
    double H = std::fmin(cubic, std::log(2.0 * m / e + 1.8));
    for (int k = 0; k < 200; ++k) {
        double f0 = 0.0;
        double f1 = 0.0;
        hyperbolic_residual(H, e, m, f0, f1);
        const double step = f0 / f1;
        const double next = std::fmax(H - step, 0.0);
        if (!(std::fabs(next - H) > 0x1p-52 * next)) {
            // One more step from the converged value costs little and settles the last bit.
            hyperbolic_residual(next, e, m, f0, f1);
            H = std::fmax(next - f0 / f1, 0.0);
            break;
        }
        H = next;
    }
    return std::copysign(H, M);
}

// M = e sinh H - H, without losing digits near periapsis.
inline double hyperbolic_mean(double H, double e) {
    const double x = std::fabs(H);
    const double m = x < 1.0 ? (e - 1.0) * x + e * sinh_minus_x(x) : e * std::sinh(x) - x;
    return std::copysign(m, H);
}

}  // namespace tavrolin::orbits
