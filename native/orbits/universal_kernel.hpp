// Two-body motion over a time dt in universal variables, for every conic.
//
// With alpha = 2 / r0 - v0^2 / mu (1 / a), sigma0 = r0 . v0 / sqrt(mu) and z = alpha chi^2, the
// universal anomaly chi solves
//     sqrt(mu) dt = sigma0 chi^2 C(z) + (1 - alpha r0) chi^3 S(z) + r0 chi
// with the Stumpff functions C(z) = (1 - cos sqrt z) / z, S(z) = (sqrt z - sin sqrt z) / z^1.5
// (series near z = 0, hyperbolic forms for z < 0). It is found by the Laguerre iteration
// (Conway, Celest. Mech. 39, 199, 1986), robust for every conic, started from the solution of
// the conic's own Kepler equation (so that a step or two suffice), and the state follows from the
// Lagrange coefficients f, g, f', g' (Bate, Mueller and White, ch. 4). For an ellipse dt is first
// reduced to within half a period of zero, so that chi stays within a turn however many orbits are
// flown. g and g' are taken from their own expressions, g = (r0 chi (1 - z S) + sigma0 chi^2 C) /
// sqrt(mu) rather than dt minus a nearly equal number, g' = (sigma0 chi (1 - z S) + r0 (1 - z C))
// / r rather than 1 minus one.
#pragma once

#include <cmath>

#include "functions.hpp"
#include "kepler_kernel.hpp"

namespace tavrolin::orbits {

// C(z), S(z), and 1 - z C = cos sqrt z, 1 - z S = sin sqrt z / sqrt z, the last two from
// their own expressions where z C or z S comes near 1.
struct Stumpff {
    double c, s, one_minus_zc, one_minus_zs;
};

inline Stumpff stumpff(double z) {
    if (std::fabs(z) < 1.0) {
        // C = sum (-z)^k / (2k + 2)!, S = sum (-z)^k / (2k + 3)!
        constexpr double cc[] = {1.0 / 2.0,
                                 -1.0 / 24.0,
                                 1.0 / 720.0,
                                 -1.0 / 40320.0,
                                 1.0 / 3628800.0,
                                 -1.0 / 479001600.0,
                                 1.0 / 87178291200.0,
                                 -1.0 / 20922789888000.0,
                                 1.0 / 6402373705728000.0,
                                 -1.0 / 2432902008176640000.0};
        constexpr double sc[] = {1.0 / 6.0,
                                 -1.0 / 120.0,
                                 1.0 / 5040.0,
                                 -1.0 / 362880.0,
                                 1.0 / 39916800.0,
                                 -1.0 / 6227020800.0,
                                 1.0 / 1307674368000.0,
                                 -1.0 / 355687428096000.0,
                                 1.0 / 121645100408832000.0,
                                 -1.0 / 51090942171709440000.0};
        const double c = horner(cc, z);
        const double s = horner(sc, z);
        return {c, s, 1.0 - z * c, 1.0 - z * s};
    }
    if (z > 0.0) {
        const double x = std::sqrt(z);
        const double half = std::sin(0.5 * x);
        const double sine = std::sin(x);
        return {2.0 * half * half / z, (x - sine) / (z * x), std::cos(x), sine / x};
    }
    const double x = std::sqrt(-z);
    const double half = std::sinh(0.5 * x);
    const double sine = std::sinh(x);
    return {-2.0 * half * half / z, (sine - x) / (-z * x), std::cosh(x), sine / x};
}

// A start for chi, from Kepler's equation of the conic: with e cos E0 = 1 - alpha r0 (beta),
// e sin E0 = sigma0 sqrt(alpha), the anomaly after tau = sqrt(mu) dt solves
// E - e sin E = E0 - e sin E0 + alpha^1.5 tau, and chi = (E - E0) / sqrt(alpha); likewise
// with e sinh H - H for a hyperbola. Where that fails (an orbit so near the parabola that the
// eccentricity rounds to the wrong side of 1), the first-order tau / r0.
inline double start(double alpha, double beta, double sigma0, double rn0, double tau) {
    const double root_alpha = std::sqrt(std::fabs(alpha));
    const double ecos = beta;
    const double esin = sigma0 * root_alpha;
    double chi = NAN;
    if (alpha > 0.0) {
        const double e = std::sqrt(ecos * ecos + esin * esin);
        const double e0 = std::atan2(esin, ecos);
        if (e < 1.0) {
            const double M = (e0 - esin) + alpha * root_alpha * tau;
            chi = (solve_elliptic(M, e) - e0) / root_alpha;
        }
    } else if (alpha < 0.0) {
        const double e = std::sqrt((ecos - esin) * (ecos + esin));
        if (e > 1.0) {
            const double h0 = std::asinh(esin / e);
            const double M = (esin - h0) + -alpha * root_alpha * tau;
            chi = (solve_hyperbolic(M, e) - h0) / root_alpha;
        }
    }
    return std::isfinite(chi) ? chi : tau / rn0;
}

// r, v after dt from r0, v0 under gravitational parameter mu; NaN where the iteration fails
// (non-finite input, or a hyperbolic arc whose anomaly overflows).
inline void propagate_universal(double mu, const double r0[3], const double v0[3], double dt,
                                double r[3], double v[3]) {
    const double rn0 = std::sqrt(r0[0] * r0[0] + r0[1] * r0[1] + r0[2] * r0[2]);
    const double vv0 = v0[0] * v0[0] + v0[1] * v0[1] + v0[2] * v0[2];
    const double root_mu = std::sqrt(mu);
    const double sigma0 = (r0[0] * v0[0] + r0[1] * v0[1] + r0[2] * v0[2]) / root_mu;
    const double alpha = 2.0 / rn0 - vv0 / mu;
    if (alpha > 0.0) {
        const double period = kTwoPi / (root_mu * alpha * std::sqrt(alpha));
        dt -= period * std::nearbyint(dt / period);
    }
    const double tau = root_mu * dt;
    const double beta = 1.0 - alpha * rn0;
    double chi = start(alpha, beta, sigma0, rn0, tau);
    constexpr double n = 5.0;  // Laguerre's degree
    bool converged = dt == 0.0;
    double previous = INFINITY;
    for (int k = 0; k < 100 && !converged; ++k) {
        const Stumpff st = stumpff(alpha * chi * chi);
        const double F =
            sigma0 * chi * chi * st.c + beta * chi * chi * chi * st.s + rn0 * chi - tau;
        const double dF = chi * chi * st.c + sigma0 * chi * st.one_minus_zs + rn0 * st.one_minus_zc;
        const double ddF = sigma0 * st.one_minus_zc + beta * chi * st.one_minus_zs;
        const double root =
            std::sqrt(std::fabs((n - 1.0) * (n - 1.0) * dF * dF - n * (n - 1.0) * F * ddF));
        const double step = n * F / (dF + std::copysign(root, dF));
        if (!std::isfinite(step)) {
            break;
        }
        chi -= step;
        // Done when the step is at the last bits, or has stopped shrinking while small: the
        // residual is then rounding noise, of a few ulp of the largest of its terms.
        const double size = std::fabs(step);
        converged = size <= 0x1p-50 * std::fabs(chi) ||
                    (size >= 0.5 * previous && size <= 1e-9 * std::fabs(chi));
        previous = size;
    }
    if (dt == 0.0) {
        chi = 0.0;
    }
    const double z = alpha * chi * chi;
    const Stumpff st = stumpff(z);
    const double chi2 = chi * chi;
    const double f = 1.0 - chi2 * st.c / rn0;
    const double g = (rn0 * chi * st.one_minus_zs + sigma0 * chi2 * st.c) / root_mu;
    for (int j = 0; j < 3; ++j) {
        r[j] = f * r0[j] + g * v0[j];
    }
    const double rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    const double df = -root_mu * chi * st.one_minus_zs / (rn * rn0);
    // 1 - chi^2 C / r, with r - chi^2 C written out: near apoapsis of an eccentric orbit the
    // two are close, and g' multiplies the largest terms of f g' - f' g = 1.
    const double dg = (sigma0 * chi * st.one_minus_zs + rn0 * st.one_minus_zc) / rn;
    for (int j = 0; j < 3; ++j) {
        v[j] = df * r0[j] + dg * v0[j];
    }
    if (!converged) {
        for (int j = 0; j < 3; ++j) {
            r[j] = v[j] = NAN;
        }
    }
}

}  // namespace tavrolin::orbits
