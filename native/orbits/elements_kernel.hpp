// Keplerian elements from a position and velocity, and back.
//
// From the state: h = r x v, node n = z x h, eccentricity vector e = v x h / mu - r / |r|,
// p = h^2 / mu, a = p / ((1 - e)(1 + e)). The inclination is atan2(|n|, h_z), accurate near 0
// and pi. The node line is n / |n|, or the x axis where the orbit is equatorial
// (|n| < kEquatorial |h|: raan = 0); in the plane, m = h x n / |h| completes it, and both the
// argument of latitude u and of periapsis are measured from the node line in the direction
// of motion. Circular orbits (e < kCircular) have argp = 0 and nu = u; both at once, nu is the
// true longitude. The thresholds sit far above the rounding of the vectors of such orbits
// (some 1e-16) and far below where the conventions change a state (by e |r| or i |r|).
// Mean anomaly: elliptic from E = atan2(sqrt(1 - e^2) sin nu, e + cos nu), hyperbolic (done
// apart, with the library's functions) from H = asinh(sqrt(e^2 - 1) sin nu / (1 + e cos nu));
// NaN for e = 1 exactly.
//
// Back: r = p / (1 + e cos nu) along u = argp + nu, v = sqrt(mu / p) times the usual
// combination of u and argp; p is taken as a (1 - e)(1 + e) where it is NaN.
#pragma once

#include <cmath>

#include "functions.hpp"
#include "kepler_kernel.hpp"

namespace tavrolin::orbits {

inline constexpr double kCircular = 1e-13;
inline constexpr double kEquatorial = 1e-13;

// The record of Keplerian_dtype.
struct Elements {
    double a, e, i, raan, argp, nu, p, M;
};
static_assert(sizeof(Elements) == 64);

[[gnu::always_inline]] inline Elements elements_from_state(double mu, const double r[3],
                                                           const double v[3]) {
    const double hx = r[1] * v[2] - r[2] * v[1];
    const double hy = r[2] * v[0] - r[0] * v[2];
    const double hz = r[0] * v[1] - r[1] * v[0];
    const double h2 = hx * hx + hy * hy + hz * hz;
    const double h = std::sqrt(h2);
    const double rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    // e = v x h / mu - r / |r|
    const double ex = (v[1] * hz - v[2] * hy) / mu - r[0] / rn;
    const double ey = (v[2] * hx - v[0] * hz) / mu - r[1] / rn;
    const double ez = (v[0] * hy - v[1] * hx) / mu - r[2] / rn;
    const double e = std::sqrt(ex * ex + ey * ey + ez * ez);
    const double n = std::sqrt(hx * hx + hy * hy);
    const double inclination = atan2_formula(n, hz);
    const bool equatorial = !(n >= kEquatorial * h);
    // Node line: n / |n| = (-hy, hx, 0) / |n|, or the x axis.
    const double nx = equatorial ? 1.0 : -hy / n;
    const double ny = equatorial ? 0.0 : hx / n;
    // m = h x n / |h|
    const double ux = hx / h, uy = hy / h, uz = hz / h;
    const double mx = -uz * ny;
    const double my = uz * nx;
    const double mz = ux * ny - uy * nx;
    const double raan = equatorial ? 0.0 : wrap_turn(atan2_formula(ny, nx));
    const double u = atan2_formula(r[0] * mx + r[1] * my + r[2] * mz, r[0] * nx + r[1] * ny);
    const bool circular = !(e >= kCircular);
    const double argp_raw = atan2_formula(ex * mx + ey * my + ez * mz, ex * nx + ey * ny);
    const double argp = circular ? 0.0 : wrap_turn(argp_raw);
    double nu = u - (circular ? 0.0 : argp_raw);
    nu = nu > kPi ? nu - kTwoPi : (nu <= -kPi ? nu + kTwoPi : nu);  // (-pi, pi]
    const double p = h2 / mu;
    const double a = p / ((1.0 - e) * (1.0 + e));
    // Elliptic mean anomaly; the hyperbolic ones are put in afterwards.
    const auto sc = sincos_formula(nu);
    const double closed = (1.0 - e) * (1.0 + e);
    const double root = std::sqrt(closed > 0.0 ? closed : 0.0);
    const double E = atan2_formula(root * sc.sin, e + sc.cos);
    const double M = wrap_turn(elliptic_mean(E, e < 1.0 ? e : 0.0));
    return {a, e, inclination, raan, argp, e < 1.0 ? wrap_turn(nu) : nu, p, M};
}

// The mean anomaly of a hyperbolic (e > 1) or parabolic orbit, whose nu is in (-pi, pi].
inline double open_mean(double e, double nu) {
    if (!(e > 1.0)) {
        return NAN;
    }
    const double s = std::sqrt((e - 1.0) * (e + 1.0)) * std::sin(nu) / (1.0 + e * std::cos(nu));
    return hyperbolic_mean(std::asinh(s), e);
}

[[gnu::always_inline]] inline void state_from_elements(double mu, const Elements& el, double r[3],
                                                       double v[3]) {
    const double e = el.e;
    const double p = std::isnan(el.p) ? el.a * ((1.0 - e) * (1.0 + e)) : el.p;
    const auto o = sincos_formula(el.raan);
    const auto in = sincos_formula(el.i);
    const auto w = sincos_formula(el.argp);
    const auto nu = sincos_formula(el.nu);
    const auto u = sincos_formula(el.argp + el.nu);
    const double radius = p / (1.0 + e * nu.cos);
    const double speed = std::sqrt(mu / p);
    // Unit vectors along u and 90 degrees ahead of it, in the inertial frame.
    const double px = o.cos * u.cos - o.sin * u.sin * in.cos;
    const double py = o.sin * u.cos + o.cos * u.sin * in.cos;
    const double pz = u.sin * in.sin;
    r[0] = radius * px;
    r[1] = radius * py;
    r[2] = radius * pz;
    const double su = u.sin + e * w.sin;
    const double cu = u.cos + e * w.cos;
    v[0] = -speed * (o.cos * su + o.sin * cu * in.cos);
    v[1] = -speed * (o.sin * su - o.cos * cu * in.cos);
    v[2] = speed * cu * in.sin;
}

}  // namespace tavrolin::orbits
