// When a set's mean perigee first falls inside the Earth: the decay that SGP4 reports only at
// the epochs where its radius happens to be below the Earth's.
//
// After a decay, SGP4's drag polynomial a = a0 (1 - C1 t - D2 t^2 - D3 t^3 - D4 t^4)^2 passes
// its minimum and grows again, so that epochs well past the decay get states with code 0: an
// orbit that is not there. A call that holds the decay sees it and marks what follows; a call
// whose epochs all lie beyond it needs the onset itself. The onset here is the first time,
// going away from the epoch, at which the secular mean perigee radius a (1 - e) drops below
// kOnsetRadius: a, e from the drag and lunar-solar secular terms SGP4 applies before the
// periodic ones (e = e0 + de/dt t - B* C4 t), stepped from the epoch and bisected where it
// crosses. A dip below the surface shorter than kOnsetStep may not be seen.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "sgp4_init.hpp"

namespace tavrolin::sgp4 {

inline constexpr double kOnsetStep = 10.0;  // minutes
// The onset's mean perigee radius (earth radii): 0.004 (25 km) below the surface, more than
// SGP4's long-period (J3, some 7 km) and short-period (J2, some 12 km) terms can lift the
// osculating perigee by, so that at the onset SGP4 itself reports decay at each perigee.
inline constexpr double kOnsetRadius = 1.0 - 0.004;

// The secular mean perigee radius (earth radii) t minutes from the epoch.
inline double mean_perigee_radius(const Satellite& s, double t) {
    double tempa = 1.0 - s.cc1 * t;
    if (s.isimp != 1) {
        tempa -= (s.d2 + (s.d3 + s.d4 * t) * t) * t * t;
    }
    double e = s.ecco - s.bcc4 * t;
    if (s.method == kDeepSpace) {
        e += s.dedt * t;
    }
    return s.a_no * tempa * tempa * (1.0 - std::max(e, 1.0e-6));
}

// Whether the mean perigee may fall below the surface within `reach` minutes of the epoch, on
// either side: false when bounds of the drag polynomial and of e over that span keep it above.
inline bool may_decay_within(const Satellite& s, double reach) {
    const double T = reach;
    double tempa = 1.0 - std::fabs(s.cc1) * T;
    if (s.isimp != 1) {
        tempa -= (std::fabs(s.d2) + (std::fabs(s.d3) + std::fabs(s.d4) * T) * T) * T * T;
    }
    double e = std::fabs(s.ecco) + std::fabs(s.bcc4) * T;
    if (s.method == kDeepSpace) {
        e += std::fabs(s.dedt) * T;
    }
    return !(tempa > 0.0 && s.a_no * tempa * tempa * (1.0 - e) >= kOnsetRadius);
}

// A bound on |d/dt mean_perigee_radius| over |t| <= T, from the magnitudes of the
// polynomials' coefficients.
inline double perigee_rate_bound(const Satellite& s, double T) {
    const bool full = s.isimp != 1;
    const double c1 = std::fabs(s.cc1), d2 = full ? std::fabs(s.d2) : 0.0,
                 d3 = full ? std::fabs(s.d3) : 0.0, d4 = full ? std::fabs(s.d4) : 0.0;
    const double a = 1.0 + (c1 + (d2 + (d3 + d4 * T) * T) * T) * T;
    const double da = c1 + (2.0 * d2 + (3.0 * d3 + 4.0 * d4 * T) * T) * T;
    const double g = std::fabs(s.bcc4) + (s.method == kDeepSpace ? std::fabs(s.dedt) : 0.0);
    return s.a_no * (2.0 * a * da * (1.0 + std::fabs(s.ecco) + g * T) + a * a * g);
}

// The first minute, after the epoch (sign 1) or before it (sign -1), at which the mean perigee
// radius is below kOnsetRadius, looked for up to the step that passes `far` minutes from it;
// +-inf where there is none. Steps are kOnsetStep minutes, or longer where the rate bound
// shows the radius cannot reach the surface within them; they depend only on the set, so a
// call finds the same onset whatever its epochs. A set below the surface at its epoch, or
// whose mean motion the resonance integrator changes (12- and 24-hour orbits, far from any
// drag), has none here: SGP4's own codes stand for it.
inline double decay_onset(const Satellite& s, double far, double sign) {
    const double none = sign * std::numeric_limits<double>::infinity();
    if (!(far > 0.0) || s.irez != 0 || !(mean_perigee_radius(s, 0.0) >= kOnsetRadius) ||
        !may_decay_within(s, far)) {
        return none;
    }
    double t = 0.0;  // minutes from the epoch, away from it
    double gap = mean_perigee_radius(s, 0.0) - kOnsetRadius;
    while (t < far) {
        double h = kOnsetStep;
        while (h < 1.0e12 && perigee_rate_bound(s, t + 2.0 * h) * 2.0 * h <= gap) {
            h *= 2.0;
        }
        const double next = t + h;
        const double radius = mean_perigee_radius(s, sign * next);
        if (radius >= kOnsetRadius) {
            t = next;
            gap = radius - kOnsetRadius;
            continue;
        }
        double lo = t, hi = next;
        for (int i = 0; i < 64; ++i) {
            const double mid = 0.5 * (lo + hi);
            if (mid == lo || mid == hi) {
                break;
            }
            (mean_perigee_radius(s, sign * mid) >= kOnsetRadius ? lo : hi) = mid;
        }
        return sign * hi;
    }
    return none;
}

}  // namespace tavrolin::sgp4
