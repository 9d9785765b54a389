// Geodetic coordinates and their rates from Earth-fixed Cartesian positions and velocities.
//
// Vermeille's closed form with the conventions of the NumPy kernel the tests keep as its reference
// (tests/reference/geodetic_numpy.py: `geodetic_core`, `geodetic_rates`) and the same
// sequence of floating-point operations, so that the two agree to the rounding of cbrt, atan2,
// sin and cos (a few ulp); the build keeps the compiler from fusing multiply-adds. Nothing
// here touches Python.
//
// One point is a chain of some 500 cycles of dependent latency, too long for the processor to
// overlap consecutive points by itself. The kernel therefore works on a block of points at a
// time, one short step of the formula across the whole block before the next: the iterations
// of each step are independent, so they overlap, and they vectorise.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "../../datamodel/records.hpp"
#include "elementary.hpp"

namespace tavrolin::ellipsoid {

// What the kernel needs of an ellipsoid, computed once per call rather than per point.
struct GeodeticConstants {
    GeodeticConstants(double a_, double e2_)
        : e2(e2_),
          e4(e2_ * e2_),
          inv_a2(1.0 / (a_ * a_)),
          z_scale((1.0 - e2_) / (a_ * a_)),
          half_e2(e2_ * 0.5),
          e2_minus_one(e2_ - 1.0),
          meridian_numerator(a_ * (1.0 - e2_)),
          minus_b(-(a_ * std::sqrt(1.0 - e2_))) {}

    double e2;
    double e4;
    double inv_a2;
    double z_scale;
    double half_e2;
    double e2_minus_one;
    double meridian_numerator;  // a (1 - e2): the meridian radius of curvature is this / W^3
    double minus_b;
};

// Points per block: enough independent work to fill the processor, little enough for the
// block's values to stay in L1 cache (some 20 arrays of this length on the stack).
inline constexpr int kBlock = 16;

// Positions and velocities of one block, by coordinate; unused lanes hold any finite values.
struct CartesianBlock {
    double x[kBlock];
    double y[kBlock];
    double z[kBlock];
    double vx[kBlock];
    double vy[kBlock];
    double vz[kBlock];
};

namespace detail {

// The geodetic states of all kBlock lanes of `in`, in one of two builds of the same formula.
//
// kFast takes the formulas of elementary.hpp for atan2 and cbrt, and leaves out the points
// inside the evolute: `ordinary[i]` says whether lane i is done right, and only then. The other
// build takes the library functions and the branches inside the evolute, and does every lane
// right. Only the second calls anything: a call amid the loops makes the compiler keep the
// whole block in memory around it, which measured slower than the arithmetic itself.
template <bool kFast>
[[gnu::always_inline]] inline void geodetic_lanes(const GeodeticConstants& c,
                                                  const CartesianBlock& in,
                                                  records::GeodeticState (&out)[kBlock],
                                                  double (&ordinary)[kBlock]) {
    const double (&x)[kBlock] = in.x;
    const double (&y)[kBlock] = in.y;
    const double (&z)[kBlock] = in.z;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    double rho2[kBlock], p[kBlock], q[kBlock], r[kBlock], r3[kBlock], e4pq[kBlock];
    double test[kBlock], rad2[kBlock], cube[kBlock], root[kBlock], u[kBlock], v[kBlock];
    double uv[kBlock], w[kBlock], k[kBlock], rho[kBlock], d[kBlock], dz[kBlock];
    double x0[kBlock], y0[kBlock], lat[kBlock], lon[kBlock], alt[kBlock], clat[kBlock];
    double slat[kBlock], vr[kBlock], lon_dot[kBlock], alt_dot[kBlock], m_plus_h[kBlock];
    double lat_dot[kBlock];

    for (int i = 0; i < kBlock; ++i) {
        rho2[i] = x[i] * x[i] + y[i] * y[i];
        p[i] = rho2[i] * c.inv_a2;
        q[i] = (z[i] * z[i]) * c.z_scale;
        r[i] = ((p[i] + q[i]) - c.e4) * (1.0 / 6.0);
    }
    for (int i = 0; i < kBlock; ++i) {
        r3[i] = (r[i] * r[i]) * r[i];
        e4pq[i] = (p[i] * q[i]) * c.e4;
        test[i] = r3[i] * 8.0 + e4pq[i];  // > 0 outside the evolute
    }
    for (int i = 0; i < kBlock; ++i) {
        rad2[i] = std::sqrt(e4pq[i]);
        // Outside the evolute the second cube root is rewritten through
        // (rad1 - rad2)(rad1 + rad2) = 8 r^3, which does not cancel. Inside, rad1 is not real
        // and u is replaced below; NaN keeps this formula, which passes it on.
        const double rad1 = std::sqrt(test[i]);
        cube[i] = (rad1 + rad2[i]) * (rad1 + rad2[i]);
    }
    for (int i = 0; i < kBlock; ++i) {
        root[i] = kFast ? elementary::cbrt_formula(cube[i]) : std::cbrt(cube[i]);
    }
    for (int i = 0; i < kBlock; ++i) {
        u[i] = ((r[i] * r[i]) * 2.0) / root[i] + r[i] + root[i] * 0.5;
    }
    if constexpr (!kFast) {
        for (int i = 0; i < kBlock; ++i) {
            if (test[i] <= 0.0) {
                const double t =
                    std::atan2(rad2[i], std::sqrt(-test[i]) + std::sqrt(-8.0 * r3[i])) *
                    (2.0 / 3.0);
                u[i] = ((-4.0 * r[i]) * std::sin(t)) * std::cos(std::numbers::pi / 6.0 + t);
            }
        }
    }
    for (int i = 0; i < kBlock; ++i) {
        v[i] = std::sqrt(u[i] * u[i] + q[i] * c.e4);
        uv[i] = u[i] + v[i];
    }
    for (int i = 0; i < kBlock; ++i) {
        w[i] = ((uv[i] - q[i]) * c.half_e2) / v[i];
    }
    for (int i = 0; i < kBlock; ++i) {
        k[i] = uv[i] / (std::sqrt(w[i] * w[i] + uv[i]) + w[i]);
        rho[i] = std::sqrt(rho2[i]);
    }
    for (int i = 0; i < kBlock; ++i) {
        d[i] = (k[i] * rho[i]) / (k[i] + c.e2);
    }
    for (int i = 0; i < kBlock; ++i) {
        dz[i] = std::sqrt(d[i] * d[i] + z[i] * z[i]);
    }
    for (int i = 0; i < kBlock; ++i) {
        lat[i] = kFast ? elementary::atan2_formula(z[i], d[i]) : std::atan2(z[i], d[i]);
    }
    for (int i = 0; i < kBlock; ++i) {
        alt[i] = ((k[i] + c.e2_minus_one) * dz[i]) / k[i];
        // The unit normal (d, z) / |(d, z)| gives cos and sin of lat without trigonometry.
        clat[i] = d[i] / dz[i];
        slat[i] = z[i] / dz[i];
    }
    if constexpr (!kFast) {
        for (int i = 0; i < kBlock; ++i) {
            if (test[i] <= 0.0 && q[i] == 0.0) {
                // The equatorial disc inside the evolute, solved directly: of the two mirrored
                // nearest points the northern one, the limit from above.
                const double sn = std::sqrt(std::max(c.e4 - p[i], 0.0));
                const double cs = std::sqrt((1.0 - c.e2) * p[i]);
                const double hyp = std::hypot(sn, cs);
                lat[i] = std::atan2(sn, cs);
                clat[i] = cs / hyp;
                slat[i] = sn / hyp;
                alt[i] = c.e2 > 0.0 ? c.minus_b * std::sqrt(1.0 - p[i] / c.e2) : c.minus_b;
            }
        }
    }
    for (int i = 0; i < kBlock; ++i) {
        // Adding +0.0 turns -0.0 into +0.0, so that the polar axis gets longitude 0, not +-pi.
        x0[i] = x[i] + 0.0;
        y0[i] = y[i] + 0.0;
    }
    for (int i = 0; i < kBlock; ++i) {
        lon[i] = kFast ? elementary::atan2_formula(y0[i], x0[i]) : std::atan2(y0[i], x0[i]);
    }
    if constexpr (kFast) {
        // NaN anywhere fails the first test. `&`, not `&&`: no branches, so that it vectorises.
        for (int i = 0; i < kBlock; ++i) {
            const bool outside = test[i] > 0.0;
            const bool root_covered = elementary::cbrt_covers(cube[i]);
            const bool lat_covered = elementary::atan2_covers(z[i], d[i]);
            const bool lon_covered = elementary::atan2_covers(y0[i], x0[i]);
            ordinary[i] = (outside & root_covered & lat_covered & lon_covered) ? 1.0 : 0.0;
        }
    }

    // Rates from the exact Jacobian; on the polar axis the basis of longitude 0. Both sides of
    // each choice are computed and NaN is tested as a != a: loops in that form vectorise.
    for (int i = 0; i < kBlock; ++i) {
        const bool on_axis = rho2[i] == 0.0;
        const double radial = (x[i] * in.vx[i] + y[i] * in.vy[i]) / rho[i];
        const double turning = (x[i] * in.vy[i] - y[i] * in.vx[i]) / rho2[i];
        vr[i] = on_axis ? in.vx[i] : radial;
        // 0 on the axis, but still NaN for a NaN velocity.
        lon_dot[i] = on_axis ? 0.0 * (in.vx[i] + in.vy[i]) : turning;
    }
    for (int i = 0; i < kBlock; ++i) {
        alt_dot[i] = clat[i] * vr[i] + slat[i] * in.vz[i];
        const double w2 = (slat[i] * slat[i]) * (-c.e2) + 1.0;
        m_plus_h[i] = c.meridian_numerator / (std::sqrt(w2) * w2) + alt[i];
    }
    for (int i = 0; i < kBlock; ++i) {
        lat_dot[i] = (clat[i] * in.vz[i] - slat[i] * vr[i]) / m_plus_h[i];
    }
    for (int i = 0; i < kBlock; ++i) {
        // Between them lat_dot and lon_dot see every input (lat_dot misses vy only on the
        // axis, lon_dot always misses vz), so they flag any NaN for all three.
        const bool bad = (lat_dot[i] != lat_dot[i]) | (lon_dot[i] != lon_dot[i]);
        out[i] = {lat[i],
                  lat[i] != lat[i] ? nan : lon[i],  // a NaN z is seen by the latitude only
                  alt[i],
                  bad ? nan : lat_dot[i],
                  bad ? nan : lon_dot[i],
                  bad ? nan : alt_dot[i]};
    }
}

}  // namespace detail

namespace detail {

// out[left_out[j]] for the `count` lanes the fast build left out, by the other build.
[[gnu::noinline, gnu::cold]] inline void redo_lanes(const GeodeticConstants& c,
                                                    const CartesianBlock& in,
                                                    const int (&left_out)[kBlock], int count,
                                                    records::GeodeticState (&out)[kBlock]) {
    CartesianBlock again;
    for (int j = 0; j < kBlock; ++j) {
        const int i = left_out[std::min(j, count - 1)];
        again.x[j] = in.x[i];
        again.y[j] = in.y[i];
        again.z[j] = in.z[i];
        again.vx[j] = in.vx[i];
        again.vy[j] = in.vy[i];
        again.vz[j] = in.vz[i];
    }
    records::GeodeticState redone[kBlock];
    double unused[kBlock];
    geodetic_lanes<false>(c, again, redone, unused);
    for (int j = 0; j < count; ++j) {
        out[left_out[j]] = redone[j];
    }
}

}  // namespace detail

// The geodetic states of all kBlock lanes of `in`: the fast build, then the other one for the
// lanes it leaves out (none, mostly). Always inlined, so that it is compiled for the target
// of its caller.
[[gnu::always_inline]] inline void geodetic_block(const GeodeticConstants& c,
                                                  const CartesianBlock& in,
                                                  records::GeodeticState (&out)[kBlock]) {
    double ordinary[kBlock];
    detail::geodetic_lanes<true>(c, in, out, ordinary);
    int left_out[kBlock];
    int count = 0;
    for (int i = 0; i < kBlock; ++i) {
        left_out[count] = i;
        count += ordinary[i] == 0.0 ? 1 : 0;
    }
    if (count != 0) {
        detail::redo_lanes(c, in, left_out, count, out);
    }
}

}  // namespace tavrolin::ellipsoid
