// The half-day grid of TT and its 6-point Lagrange interpolation: the one scheme by which the
// package interpolates slow series of TT (precession-nutation in the frame kernel, TDB - TT in
// the time package) from values computed exactly at the nodes.
//
// Nodes lie at TT J2000 plus multiples of half a day, so that an epoch's nodes depend on that
// epoch alone; an epoch in node interval [k, k + 1) takes the nodes k - 2 .. k + 3. Nothing here
// touches Python.
#pragma once

namespace tavrolin::nodes {

inline constexpr double kJ2000 = 2451545.0;
inline constexpr double kStepDays = 0.5;
inline constexpr int kOrder = 6;
// The first node of an epoch's window, from its node interval.
inline constexpr int kFirst = -(kOrder / 2 - 1);

// Node coordinate of a TT epoch (two-part Julian date): its floor is the node interval.
[[gnu::always_inline]] inline double coordinate(double tt1, double tt2) {
    return ((tt1 - kJ2000) + tt2) / kStepDays;
}

// The Lagrange weights at `f` in [0, 1) of the nodes kFirst .. kFirst + 5 around the interval:
// products of the other five (f - j), over the same products at the node itself.
[[gnu::always_inline]] inline void weights(double f, double (&w)[kOrder]) {
    const double d[kOrder] = {f + 2.0, f + 1.0, f, f - 1.0, f - 2.0, f - 3.0};
    const double left1 = d[0], left2 = left1 * d[1], left3 = left2 * d[2], left4 = left3 * d[3],
                 left5 = left4 * d[4];
    const double right4 = d[5], right3 = d[4] * right4, right2 = d[3] * right3,
                 right1 = d[2] * right2, right0 = d[1] * right1;
    w[0] = right0 * (-1.0 / 120.0);
    w[1] = (left1 * right1) * (1.0 / 24.0);
    w[2] = (left2 * right2) * (-1.0 / 12.0);
    w[3] = (left3 * right3) * (1.0 / 12.0);
    w[4] = (left4 * right4) * (-1.0 / 24.0);
    w[5] = left5 * (1.0 / 120.0);
}

// The sum of the weights times the values at the six nodes, in one order for every caller.
[[gnu::always_inline]] inline double combine(const double (&w)[kOrder], double p0, double p1,
                                             double p2, double p3, double p4, double p5) {
    return ((((w[0] * p0 + w[1] * p1) + w[2] * p2) + w[3] * p3) + w[4] * p4) + w[5] * p5;
}

}  // namespace tavrolin::nodes
