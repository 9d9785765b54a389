// How far a pair's relative position can leave the chord between two samples h seconds apart
// (see the no-miss argument of tavrolin.conjunctions): each object's least reachable radius,
// a bound on its acceleration, and the pair's bound on |x - L| from its relative acceleration.
#pragma once

#include <algorithm>
#include <cmath>

namespace tavrolin::screening {

inline constexpr double kMu = 3.986008e14;  // m^3/s^2, SGP4's WGS72 value
// Below every radius SGP4 gives without a decay code (the Earth's radius, 6378 km).
inline constexpr double kLowest = 6.3e6;  // m
// The non-Keplerian part of SGP4's acceleration, as a share of point-mass gravity at the same
// radius: J2 alone is some 2e-3 of it in low orbit; the largest share found by finite
// differences over the shipped catalogue is 0.026 (an orbit of eccentricity 0.71 at perigee).
inline constexpr double kShare = 0.05;

// Least distance [m] from the origin of the segment a + s (b - a), 0 <= s <= 1.
inline double segment_radius(const double* a, const double* b) {
    double d[3], dd = 0.0, ad = 0.0;
    for (int c = 0; c < 3; ++c) {
        d[c] = b[c] - a[c];
        dd += d[c] * d[c];
        ad += a[c] * d[c];
    }
    const double s = dd > 0.0 ? std::clamp(-ad / dd, 0.0, 1.0) : 0.0;
    double q = 0.0;
    for (int c = 0; c < 3; ++c) {
        const double x = a[c] + s * d[c];
        q += x * x;
    }
    return std::sqrt(q);
}

// Least distance [m] of the relative chord (q0 - p0) -> (q1 - p1), moved together in time.
inline double chord_distance(const double* p0, const double* p1, const double* q0,
                             const double* q1) {
    const double a[3] = {q0[0] - p0[0], q0[1] - p0[1], q0[2] - p0[2]};
    const double b[3] = {q1[0] - p1[0], q1[1] - p1[1], q1[2] - p1[2]};
    return segment_radius(a, b);
}

// One object over an interval: its least reachable radius rho [m] and the bound on its own
// acceleration (1 + kShare) mu / rho^2 [m/s^2].
struct Reach {
    double rho;
    double acceleration;
};

inline Reach reach(const double* p0, const double* p1, double h) {
    // Its own path leaves its chord by at most (1 + kShare) mu / kLowest^2 h^2 / 8.
    const double gross = (1.0 + kShare) * kMu / (kLowest * kLowest) * h * h / 8.0;
    const double rho = std::max(segment_radius(p0, p1) - gross, kLowest);
    return {rho, (1.0 + kShare) * kMu / (rho * rho)};
}

// The bound [m] on |x - L| over the interval of a pair whose relative chord reaches at most
// `reach_max` [m] from the origin (the larger of its two ends' lengths).
inline double pair_margin(const Reach& i, const Reach& j, double reach_max, double h) {
    const double q = h * h / 8.0;
    // The sum of the two accelerations: needs nothing of the pair.
    const double crude = (i.acceleration + j.acceleration) * q;
    // Both objects at radius >= r and at most d apart: every point of the segment between
    // them is at radius >= sqrt(r^2 - d^2 / 4), where the gradient of point-mass gravity has
    // norm at most 2 mu / radius^3.
    const double r = std::min(i.rho, j.rho);
    const double d = reach_max + crude;
    const double least2 = r * r - 0.25 * d * d;
    if (!(least2 > 0.0)) {
        return crude;
    }
    const double least = std::sqrt(least2);
    const double c1 = 2.0 * kMu / (least * least * least);
    const double c0 = kShare * kMu * (1.0 / (i.rho * i.rho) + 1.0 / (j.rho * j.rho));
    const double k = c1 * q;
    if (!(k < 0.5)) {
        return crude;
    }
    return std::min(crude, (c1 * reach_max + c0) * q / (1.0 - k));
}

}  // namespace tavrolin::screening
