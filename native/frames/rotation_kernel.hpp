// The rotation between a celestial or quasi-inertial frame and ITRF, epoch by epoch.
//
// GCRF <-> ITRF: r_itrf = W R3(ERA - s) P(X, Y) r_gcrf, with P the CIP-based matrix that
// erfa.c2ixys builds (R3(s) aside), X, Y and s interpolated from nodes of the IAU 2006/2000A
// series, ERA the formula of erfa.era00, W = erfa.pom00(xp, yp, s'). TEME <-> ITRF:
// r_itrf = W R3(GMST82) r_teme, W without s'. Velocities take the Earth-rotation term in the
// frame before polar motion: v = W (R v - w x R r). Earth orientation (UT1 - TAI, xp, yp, dX,
// dY) comes from the rows of a daily table (interpolated as native/time/eop_interpolation.hpp
// has it), or is left out altogether.
//
// The formulas follow the NumPy reference step by step, so that the two agree to the rounding
// of sin and cos and of the interpolation weights; the build keeps the compiler from fusing
// multiply-adds, so an epoch's result is the same whichever block it falls in. Work goes by
// blocks of epochs, each step across the whole block before the next, so that it vectorises.
// Nothing here touches Python.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "../common/double_buffers.hpp"
#include "../time/eop_interpolation.hpp"
#include "../time/half_day_nodes.hpp"
#include "sincos.hpp"

namespace tavrolin::frames {

using eop::kSecondsPerDay;
using eop::kTtMinusTai;
using nodes::kJ2000;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Rates of the Earth rotation angle and of GMST 1982 at J2000, rad per second of UT1.
inline constexpr double kOmegaEra = 2.0 * std::numbers::pi * 1.00273781191135448 / kSecondsPerDay;
inline constexpr double kOmegaGmst82 = 2.0 * std::numbers::pi * 1.002737909350795 / kSecondsPerDay;
// Precession-nutation nodes: the half-day grid of TT, 6-point Lagrange (half_day_nodes.hpp).
inline constexpr double kNodeStepDays = nodes::kStepDays;
inline constexpr int kNodeOrder = nodes::kOrder;
// The nodes for an epoch in node interval [k, k + 1): k - 2 .. k + 3.
inline constexpr int kNodeFirst = nodes::kFirst;

inline constexpr int kBlock = 32;
// Every step below is forced inline into the one loop that the build compiles per target CPU:
// a step left out of line would be built for the baseline CPU only.
using Lanes = double[kBlock];

// A 1-D series of doubles; a stride of 0 repeats one value for every epoch.
struct Series {
    const char* data;
    Py_ssize_t stride;
    [[nodiscard]] double at(Py_ssize_t i) const { return load_double(data, i * stride); }
};

// (N, 3) doubles with any strides.
struct Vectors {
    const char* data;
    Py_ssize_t row;
    Py_ssize_t col;
};

struct OutVectors {
    char* data;
    Py_ssize_t row;
    Py_ssize_t col;
};

// Earth orientation tables and their daily interpolation, shared with the time package.
using eop::EopLayout;
using eop::EopTable;
using eop::kDayIntervals;

// X, Y, s + XY/2 (rad) at consecutive nodes from index `first`, three per row; or, with
// `per_epoch`, X, Y, s of each epoch.
struct CipTable {
    const double* values;
    Py_ssize_t first;
    Py_ssize_t rows;
    bool per_epoch;
};

struct Inputs {
    Series tt1, tt2, utc1, utc2;  // two-part Julian dates, TT and UTC
    Py_ssize_t epochs;            // 1 (broadcast to all states) or the number of states
    const EopTable* eop;          // null: UT1 = UTC, no polar motion, no dX, dY
    const CipTable* cip;          // null for TEME
    Vectors r, v;
    OutVectors r_out, v_out;
};

// Node interval of a TT epoch, as the interpolation takes it.
[[gnu::always_inline]] inline double node_coordinate(double tt1, double tt2) {
    return nodes::coordinate(tt1, tt2);
}

// The least and greatest node coordinate of epochs [begin, end), lane-wise so that it
// vectorises.
[[gnu::always_inline]] inline void node_coordinate_bounds(const Series& tt1, const Series& tt2,
                                                          Py_ssize_t begin, Py_ssize_t end,
                                                          double& low, double& high) {
    Lanes lo, hi;
    std::fill(std::begin(lo), std::end(lo), node_coordinate(tt1.at(begin), tt2.at(begin)));
    std::fill(std::begin(hi), std::end(hi), lo[0]);
    for (Py_ssize_t start = begin; start < end; start += kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            const Py_ssize_t e = std::min<Py_ssize_t>(start + i, end - 1);
            const double u = node_coordinate(tt1.at(e), tt2.at(e));
            lo[i] = u < lo[i] ? u : lo[i];
            hi[i] = u > hi[i] ? u : hi[i];
        }
    }
    low = *std::min_element(std::begin(lo), std::end(lo));
    high = *std::max_element(std::begin(hi), std::end(hi));
}

using eop::all_equal;

// ---------------------------------------------------------------- per-epoch models

// The Earth rotation angle (rad, in [0, 2 pi)) from UT1 (two parts).
[[gnu::always_inline]] inline double earth_rotation_angle(double ut1, double ut2) {
    double a = ((ut1 - kJ2000) + ut2) * 0.00273781191135448 + ut2;
    a = (a + (ut1 - std::floor(ut1))) + 0.7790572732640;
    return (a - std::floor(a)) * kTwoPi;
}

// Greenwich mean sidereal time, IAU 1982 (rad, in [0, 2 pi)), from UT1 (two parts).
[[gnu::always_inline]] inline void gmst82(const Lanes& ut1, const Lanes& ut2, Lanes& out) {
    for (int i = 0; i < kBlock; ++i) {
        const double t = ((ut1[i] - kJ2000) + ut2[i]) / 36525.0;
        double g = ((t * -6.2e-6 + 0.093104) * t + 8640184.812866) * t +
                   (24110.54841 - kSecondsPerDay / 2.0);
        g = (g / kSecondsPerDay + ut2[i]) + (ut1[i] - std::floor(ut1[i]));
        out[i] = (g - std::floor(g)) * kTwoPi;
    }
}

// UT1 - TAI (s), xp, yp, dX, dY (rad) of each lane, in the table's order of columns.
struct EopLanes {
    Lanes column[eop::kColumns];
};
using eop::EopColumn;
using enum eop::EopColumn;

// The values at each lane's UTC epoch from rows laid out by hours (EopLayout::kHours): per hour
// of UTC from `mjd0` on, the power form c0 + c1 f + c2 f^2 + c3 f^3 in the fraction f of the
// hour, four rows a column; the first column is (UT1 - TAI - 32.184 s) in days, the part of
// UT1 after TT's, which spares the kernel a division per epoch. Returns how many of the first
// `count` lanes are outside the daily table the rows come from.
template <int kColumns>
[[gnu::always_inline]] inline int interpolate_hours(const EopTable& t, const Lanes& utc1,
                                                    const Lanes& utc2, int count, EopLanes& out) {
    const double last = static_cast<double>(t.rows / 4 - 1);
    const double first_day = t.first, last_day = t.last, mjd0 = t.mjd0;
    Lanes hour, frac, beyond;
    for (int i = 0; i < kBlock; ++i) {
        const double m = (utc1[i] - 2400000.5) + utc2[i];
        beyond[i] = (m >= first_day && m <= last_day) ? 0.0 : 1.0;
        const double h = (m - mjd0) * kDayIntervals;
        // The caller's rows cover every epoch; the clamp only keeps a stray one in bounds.
        // (NaN takes row 0: the constant goes first in max.)
        const double k = std::min(last, std::max(0.0, std::floor(h)));
        frac[i] = h - k;
        hour[i] = k;
    }
    int outside = 0;
    if (!all_equal(beyond) || beyond[0] != 0.0) {
        for (int i = 0; i < count; ++i) {
            outside += beyond[i] != 0.0;
        }
    }
    const double* columns[5] = {t.ut1_tai, t.xp, t.yp, t.dx, t.dy};
    if (all_equal(hour)) {
        // Dense epochs share their hour across a block: one load for all lanes.
        const auto k = 4 * static_cast<Py_ssize_t>(hour[0]);
        for (int c = 0; c < kColumns; ++c) {
            const double* p = columns[c] + k;
            const double c0 = p[0], c1 = p[1], c2 = p[2], c3 = p[3];
            for (int i = 0; i < kBlock; ++i) {
                const double f = frac[i];
                out.column[c][i] = ((c3 * f + c2) * f + c1) * f + c0;
            }
        }
        return outside;
    }
    for (int c = 0; c < kColumns; ++c) {
        for (int i = 0; i < kBlock; ++i) {
            const double* p = columns[c] + 4 * static_cast<Py_ssize_t>(hour[i]);
            const double f = frac[i];
            out.column[c][i] = ((p[3] * f + p[2]) * f + p[1]) * f + p[0];
        }
    }
    return outside;
}

// The Earth orientation of each lane by the table's layout; returns how many of the first
// `count` lanes are outside the table (per-epoch rows were counted by whoever made them).
template <int kColumns>
[[gnu::always_inline]] inline int earth_orientation(const EopTable& t, const Lanes& tt1,
                                                    const Lanes& tt2, const Lanes& utc1,
                                                    const Lanes& utc2,
                                                    const Py_ssize_t (&epoch)[kBlock], int count,
                                                    EopLanes& out) {
    if (t.layout == EopLayout::kHours) {
        return interpolate_hours<kColumns>(t, utc1, utc2, count, out);
    }
    if (t.layout == EopLayout::kPerEpoch) {
        const double* columns[5] = {t.ut1_tai, t.xp, t.yp, t.dx, t.dy};
        for (int c = 0; c < kColumns; ++c) {
            for (int i = 0; i < kBlock; ++i) {
                out.column[c][i] = columns[c][t.rows == 1 ? 0 : epoch[i]];
            }
        }
        return 0;
    }
    return eop::interpolate_daily<kColumns>(t, tt1, tt2, utc1, utc2, count, out.column);
}

struct CipLanes {
    Lanes x, y, s;
};

// CIP X, Y and CIO locator s (rad) of each lane's TT epoch.
[[gnu::always_inline]] inline void interpolate_cip(const CipTable& t, const Lanes& tt1,
                                                   const Lanes& tt2,
                                                   const Py_ssize_t (&epoch)[kBlock],
                                                   CipLanes& out) {
    if (t.per_epoch) {
        for (int i = 0; i < kBlock; ++i) {
            const double* p = t.values + 3 * epoch[i];
            out.x[i] = p[0];
            out.y[i] = p[1];
            out.s[i] = p[2];
        }
        return;
    }
    Lanes start;
    Lanes weight[kNodeOrder];
    for (int i = 0; i < kBlock; ++i) {
        const double u = node_coordinate(tt1[i], tt2[i]);
        const double k = std::floor(u);
        const double f = u - k;
        // The caller's table covers every epoch; the clamp only keeps a stray one in bounds.
        const double first = k + (kNodeFirst - static_cast<double>(t.first));
        start[i] = std::min(static_cast<double>(t.rows - kNodeOrder), std::max(0.0, first));
        double w[kNodeOrder];
        nodes::weights(f, w);
        for (int j = 0; j < kNodeOrder; ++j) {
            weight[j][i] = w[j];
        }
    }
    // Dense epochs share their nodes across a block: one load for all lanes instead of one per
    // lane, the same arithmetic either way.
    const bool shared = all_equal(start);
    // Row indices per lane only where the lanes differ.
    Py_ssize_t row[kBlock];
    row[0] = static_cast<Py_ssize_t>(start[0]);
    if (!shared) {
        for (int i = 1; i < kBlock; ++i) {
            row[i] = static_cast<Py_ssize_t>(start[i]);
        }
    }
    double* results[3] = {out.x, out.y, out.s};
    auto lane_weights = [&weight](int i, double (&w)[kNodeOrder]) {
        for (int j = 0; j < kNodeOrder; ++j) {
            w[j] = weight[j][i];
        }
    };
    for (int c = 0; c < 3; ++c) {
        if (shared) {
            const double* p = t.values + 3 * row[0] + c;
            const double p0 = p[0], p1 = p[3], p2 = p[6], p3 = p[9], p4 = p[12], p5 = p[15];
            for (int i = 0; i < kBlock; ++i) {
                double w[kNodeOrder];
                lane_weights(i, w);
                results[c][i] = nodes::combine(w, p0, p1, p2, p3, p4, p5);
            }
            continue;
        }
        for (int i = 0; i < kBlock; ++i) {
            const double* p = t.values + 3 * row[i] + c;
            double w[kNodeOrder];
            lane_weights(i, w);
            results[c][i] = nodes::combine(w, p[0], p[3], p[6], p[9], p[12], p[15]);
        }
    }
    for (int i = 0; i < kBlock; ++i) {
        out.s[i] -= 0.5 * (out.x[i] * out.y[i]);
    }
}

// ---------------------------------------------------------------- rotations

// Per lane, M (row-major) from the celestial or TEME frame to the frame before polar motion,
// and, when there is Earth orientation, polar motion W (see polar_motion).
struct Rotation {
    Lanes m[9];
    // The pole xp, yp (rad); `series` when all lanes are below kSmallAngle, and the apply step
    // builds W from them on the fly; otherwise W's elements per lane.
    Lanes pole[2];
    bool series;
    Lanes w[8];
};

// M = R3(theta - s) P(X, Y), the product of erfa.c2ixys's matrix and R3(ERA).
[[gnu::always_inline]] inline void celestial_matrix(const CipLanes& cip, const Lanes& era,
                                                    Rotation& out) {
    for (int i = 0; i < kBlock; ++i) {
        const double x = cip.x[i];
        const double y = cip.y[i];
        const SinCos sc = sincos_formula(era[i] - cip.s[i]);
        const double c = sc.cos, sn = sc.sin;
        const double z = std::sqrt(1.0 - (x * x + y * y));
        const double a = 1.0 / (z + 1.0);
        const double ax = a * x;
        const double axy = ax * y;
        const double p00 = 1.0 - ax * x;
        const double p11 = 1.0 - (a * y) * y;
        // Rows 0 and 1 are c P0 + sn P1 and c P1 - sn P0, with P0 = (p00, -axy, -X) and
        // P1 = (-axy, p11, -Y); row 2 is (X, Y, Z).
        out.m[0][i] = c * p00 - sn * axy;
        out.m[1][i] = sn * p11 - c * axy;
        out.m[2][i] = -(c * x + sn * y);
        out.m[3][i] = -(sn * p00 + c * axy);
        out.m[4][i] = c * p11 + sn * axy;
        out.m[5][i] = sn * x - c * y;
        out.m[6][i] = x;
        out.m[7][i] = y;
        out.m[8][i] = z;
    }
}

// M = R3(theta): only the 2 x 2 block is kept, in m[0], m[1], m[3], m[4].
[[gnu::always_inline]] inline void equinox_matrix(const Lanes& theta, Rotation& out) {
    for (int i = 0; i < kBlock; ++i) {
        const SinCos sc = sincos_formula(theta[i]);
        out.m[0][i] = sc.cos;
        out.m[1][i] = sc.sin;
        out.m[3][i] = -sc.sin;
        out.m[4][i] = sc.cos;
    }
}

// Below this (rad) sin x = x (1 - x^2/6) and cos x = 1 - x^2/2 to rounding; the pole stays
// within 1e-5 rad of the axis.
inline constexpr double kSmallAngle = 1e-4;

// W = Rx(-yp) Ry(-xp), erfa.pom00 without its R3(s'), which commutes with the Earth rotation
// and goes into its angle instead: W = [[cx, 0, sx], [sy sx, cy, -sy cx], [-cy sx, sy, cy cx]],
// kept as cx, sx, cy, sy, sy sx, sy cx, cy sx, cy cx.
struct Polar {
    double cx, sx, cy, sy, sysx, sycx, cysx, cycx;
};

[[gnu::always_inline]] inline Polar polar_elements(const SinCos& x, const SinCos& y) {
    return {x.cos, x.sin, y.cos, y.sin, y.sin * x.sin, y.sin * x.cos, y.cos * x.sin, y.cos * x.cos};
}

// Sine and cosine to second order, exact to rounding below kSmallAngle.
[[gnu::always_inline]] inline SinCos small_angle(double a) {
    const double a2 = a * a;
    return {(a2 * (-1.0 / 6.0) + 1.0) * a, a2 * -0.5 + 1.0};
}

// W of lane i: with `kSeries` (the whole block small) from the series, in registers;
// otherwise as stored by polar_motion. The same values either way for a lane whose angles are
// small.
template <bool kSeries>
[[gnu::always_inline]] inline Polar polar_of(const Rotation& rot, int i) {
    if constexpr (kSeries) {
        return polar_elements(small_angle(rot.pole[0][i]), small_angle(rot.pole[1][i]));
    } else {
        const Lanes(&w)[8] = rot.w;
        return {w[0][i], w[1][i], w[2][i], w[3][i], w[4][i], w[5][i], w[6][i], w[7][i]};
    }
}

// Keeps the pole of each lane, and W's elements only when some lane is past the series' bound.
[[gnu::always_inline]] inline void polar_motion(const Lanes& xp, const Lanes& yp, Rotation& out) {
    int large = 0;
    for (int i = 0; i < kBlock; ++i) {
        out.pole[0][i] = xp[i];
        out.pole[1][i] = yp[i];
        large |= static_cast<int>(!(std::fabs(xp[i]) < kSmallAngle)) |
                 static_cast<int>(!(std::fabs(yp[i]) < kSmallAngle));
    }
    out.series = large == 0;
    if (out.series) {
        return;
    }
    // Each lane takes the series exactly when its own angle is small, whichever block it is
    // in; the formula of sincos.hpp serves the others.
    auto either = [](double a) {
        return std::fabs(a) < kSmallAngle ? small_angle(a) : sincos_formula(a);
    };
    for (int i = 0; i < kBlock; ++i) {
        const Polar w = polar_elements(either(xp[i]), either(yp[i]));
        const double elements[8] = {w.cx, w.sx, w.cy, w.sy, w.sysx, w.sycx, w.cysx, w.cycx};
        for (int k = 0; k < 8; ++k) {
            out.w[k][i] = elements[k];
        }
    }
}

// s' (rad), the TIO locator of erfa.sp00, from TT.
[[gnu::always_inline]] inline double tio_locator(double tt1, double tt2) {
    constexpr double rate = -47e-6 * std::numbers::pi / (180.0 * 3600.0) / 36525.0;  // rad/day
    return ((tt1 - kJ2000) + tt2) * rate;
}

struct Triple {
    Lanes x, y, z;
};

struct Vector {
    double x, y, z;
};

// m q, or m^T q, for lane i of the per-lane matrices m.
template <bool kTranspose>
[[gnu::always_inline]] inline Vector multiply(const Lanes (&m)[9], int i, const Vector& q) {
    constexpr int r1 = kTranspose ? 1 : 3, r2 = kTranspose ? 2 : 6;
    constexpr int c1 = kTranspose ? 3 : 1, c2 = kTranspose ? 6 : 2;
    return {(m[0][i] * q.x + m[c1][i] * q.y) + m[c2][i] * q.z,
            (m[r1][i] * q.x + m[r1 + c1][i] * q.y) + m[r1 + c2][i] * q.z,
            (m[r2][i] * q.x + m[r2 + c1][i] * q.y) + m[r2 + c2][i] * q.z};
}

// The 2 x 2 block of m (or its transpose) on x and y; z passes through.
template <bool kTranspose>
[[gnu::always_inline]] inline Vector multiply_equinox(const Lanes (&m)[9], int i, const Vector& q) {
    const double c = m[0][i];
    const double s = kTranspose ? -m[1][i] : m[1][i];
    return {c * q.x + s * q.y, c * q.y - s * q.x, q.z};
}

// W q, or W^T q.
template <bool kTranspose>
[[gnu::always_inline]] inline Vector multiply_polar(const Polar& w, const Vector& q) {
    const double cx = w.cx, sx = w.sx, cy = w.cy, sy = w.sy;
    const double sysx = w.sysx, sycx = w.sycx, cysx = w.cysx, cycx = w.cycx;
    if constexpr (kTranspose) {
        return {(cx * q.x + sysx * q.y) - cysx * q.z, cy * q.y + sy * q.z,
                (cycx * q.z + sx * q.x) - sycx * q.y};
    } else {
        return {cx * q.x + sx * q.z, (sysx * q.x + cy * q.y) - sycx * q.z,
                (cycx * q.z + sy * q.y) - cysx * q.x};
    }
}

// ---------------------------------------------------------------- the pass over all epochs

// The second part of UT1 whose first is TT's: UT1 from TT through UT1 - TAI (s), which has no
// step at a leap second. A division, not a product with 1/86400: a last-bit change of ut2 can
// move the ERA by an ulp of its unreduced value, some 2e-14 rad.
[[gnu::always_inline]] inline double ut1_part(double tt2, double ut1_tai) {
    return tt2 + (ut1_tai - kTtMinusTai) / kSecondsPerDay;
}

enum class Model { kCelestial, kTeme };

// The rotation of the epochs of lanes `epoch` into `rot`; returns the number of the first
// `count` lanes outside the Earth orientation table.
template <Model kModel, bool kPolar, bool kDense>
[[gnu::always_inline]] inline int rotation_block(const Inputs& in,
                                                 const Py_ssize_t (&epoch)[kBlock], int count,
                                                 Rotation& rot) {
    Lanes tt1, tt2, ut1, ut2, angle;
    for (int i = 0; i < kBlock; ++i) {
        tt1[i] = load_double(in.tt1.data, epoch[i] * (kDense ? 8 : in.tt1.stride));
        tt2[i] = load_double(in.tt2.data, epoch[i] * (kDense ? 8 : in.tt2.stride));
        ut1[i] = load_double(in.utc1.data, epoch[i] * (kDense ? 8 : in.utc1.stride));
        ut2[i] = load_double(in.utc2.data, epoch[i] * (kDense ? 8 : in.utc2.stride));
    }
    int outside = 0;
    EopLanes eop;
    if constexpr (kPolar) {
        // TEME has no celestial pole offsets: UT1 - TAI and the pole only.
        outside = earth_orientation<kModel == Model::kCelestial ? 5 : 3>(*in.eop, tt1, tt2, ut1,
                                                                         ut2, epoch, count, eop);
        polar_motion(eop.column[kXp], eop.column[kYp], rot);
    }
    if constexpr (kModel == Model::kCelestial) {
        CipLanes cip;
        interpolate_cip(*in.cip, tt1, tt2, epoch, cip);
        if constexpr (kPolar) {
            // One pass from the interpolated values to the angle.
            auto pass = [&]<bool kDays>() {
                for (int i = 0; i < kBlock; ++i) {
                    cip.x[i] += eop.column[kDx][i];
                    cip.y[i] += eop.column[kDy][i];
                    // R3(s') of polar motion joins the Earth rotation: the angle is ERA - s + s'.
                    cip.s[i] -= tio_locator(tt1[i], tt2[i]);
                    const double ut = eop.column[kUt1Tai][i];
                    angle[i] =
                        earth_rotation_angle(tt1[i], kDays ? tt2[i] + ut : ut1_part(tt2[i], ut));
                }
            };
            if (in.eop->layout == EopLayout::kHours) {
                pass.template operator()<true>();
            } else {
                pass.template operator()<false>();
            }
        } else {
            for (int i = 0; i < kBlock; ++i) {
                angle[i] = earth_rotation_angle(ut1[i], ut2[i]);
            }
        }
        celestial_matrix(cip, angle, rot);
    } else {
        if constexpr (kPolar) {
            const bool days = in.eop->layout == EopLayout::kHours;
            for (int i = 0; i < kBlock; ++i) {
                ut1[i] = tt1[i];
            }
            if (days) {
                for (int i = 0; i < kBlock; ++i) {
                    ut2[i] = tt2[i] + eop.column[kUt1Tai][i];
                }
            } else {
                for (int i = 0; i < kBlock; ++i) {
                    ut2[i] = ut1_part(tt2[i], eop.column[kUt1Tai][i]);
                }
            }
        }
        gmst82(ut1, ut2, angle);
        equinox_matrix(angle, rot);
    }
    return outside;
}

// Rotates the states of lanes `state` by `rot`, forward (to ITRF) or back.
template <Model kModel, bool kInverse, bool kPolar, bool kDense>
[[gnu::always_inline]] inline void apply_block(const Inputs& in, const Py_ssize_t (&state)[kBlock],
                                               int count, const Rotation& rot) {
    constexpr double omega = kModel == Model::kCelestial ? kOmegaEra : kOmegaGmst82;
    // Rows of three doubles one after the other are the common case, with strides the compiler
    // knows.
    const Py_ssize_t r_row = kDense ? 24 : in.r.row, r_col = kDense ? 8 : in.r.col;
    const Py_ssize_t v_row = kDense ? 24 : in.v.row, v_col = kDense ? 8 : in.v.col;
    Triple r, v;
    for (int i = 0; i < kBlock; ++i) {
        const char* rp = in.r.data + state[i] * r_row;
        const char* vp = in.v.data + state[i] * v_row;
        r.x[i] = load_double(rp, 0);
        r.y[i] = load_double(rp, r_col);
        r.z[i] = load_double(rp, 2 * r_col);
        v.x[i] = load_double(vp, 0);
        v.y[i] = load_double(vp, v_col);
        v.z[i] = load_double(vp, 2 * v_col);
    }
    // M, or its transpose, of the model.
    auto rotate = [&rot]<bool kTranspose>(int i, const Vector& q) {
        if constexpr (kModel == Model::kCelestial) {
            return multiply<kTranspose>(rot.m, i, q);
        } else {
            return multiply_equinox<kTranspose>(rot.m, i, q);
        }
    };
    // One loop from the inputs to the outputs: the steps in between stay in registers.
    Triple ro, vo;
    auto states = [&]<bool kSeries>() {
        for (int i = 0; i < kBlock; ++i) {
            Vector rs{r.x[i], r.y[i], r.z[i]};
            Vector vs{v.x[i], v.y[i], v.z[i]};
            Vector rf, vf;
            if constexpr (kInverse) {
                if constexpr (kPolar) {
                    const Polar w = polar_of<kSeries>(rot, i);
                    rs = multiply_polar<true>(w, rs);
                    vs = multiply_polar<true>(w, vs);
                }
                // Add the Earth's rotation back before leaving the rotating frame.
                const Vector q{rs.y * -omega + vs.x, rs.x * omega + vs.y, vs.z};
                rf = rotate.template operator()<true>(i, rs);
                vf = rotate.template operator()<true>(i, q);
            } else {
                rf = rotate.template operator()<false>(i, rs);
                vf = rotate.template operator()<false>(i, vs);
                // Remove the Earth's rotation, w x r with w = (0, 0, omega).
                vf.x = vf.x + rf.y * omega;
                vf.y = vf.y - rf.x * omega;
                if constexpr (kPolar) {
                    const Polar w = polar_of<kSeries>(rot, i);
                    rf = multiply_polar<false>(w, rf);
                    vf = multiply_polar<false>(w, vf);
                }
            }
            ro.x[i] = rf.x;
            ro.y[i] = rf.y;
            ro.z[i] = rf.z;
            vo.x[i] = vf.x;
            vo.y[i] = vf.y;
            vo.z[i] = vf.z;
        }
    };
    if (!kPolar || rot.series) {
        states.template operator()<true>();
    } else {
        states.template operator()<false>();
    }
    const Py_ssize_t ro_row = kDense ? 24 : in.r_out.row, ro_col = kDense ? 8 : in.r_out.col;
    const Py_ssize_t vo_row = kDense ? 24 : in.v_out.row, vo_col = kDense ? 8 : in.v_out.col;
    auto store = [&](int i) {
        char* rp = in.r_out.data + state[i] * ro_row;
        char* vp = in.v_out.data + state[i] * vo_row;
        store_double(rp, 0, ro.x[i]);
        store_double(rp, ro_col, ro.y[i]);
        store_double(rp, 2 * ro_col, ro.z[i]);
        store_double(vp, 0, vo.x[i]);
        store_double(vp, vo_col, vo.y[i]);
        store_double(vp, 2 * vo_col, vo.z[i]);
    };
    // A loop of known length for whole blocks, so that it vectorises.
    if (count == kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            store(i);
        }
    } else {
        for (int i = 0; i < count; ++i) {
            store(i);
        }
    }
}

// States [begin, end) of `in`; returns the number of their epochs outside the Earth orientation
// table (a single epoch for every state counts once). A single epoch's rotation is computed once
// and serves every block. With `kDense`, every time series is contiguous (or one epoch) and the
// state arrays are rows of three contiguous doubles.
template <Model kModel, bool kInverse, bool kPolar, bool kDense>
[[gnu::always_inline]] inline Py_ssize_t rotate_range(const Inputs& in, Py_ssize_t begin,
                                                      Py_ssize_t end) {
    Rotation rot;
    Py_ssize_t outside = 0;
    const bool one_epoch = in.epochs == 1;
    if (one_epoch && begin < end) {
        Py_ssize_t zero[kBlock] = {};
        const int first_outside = rotation_block<kModel, kPolar, kDense>(in, zero, 1, rot);
        // One epoch is counted once, by the range that holds the first state.
        outside = begin == 0 ? first_outside : 0;
    }
    for (Py_ssize_t start = begin; start < end; start += kBlock) {
        const int count = static_cast<int>(std::min<Py_ssize_t>(kBlock, end - start));
        Py_ssize_t index[kBlock];
        for (int i = 0; i < kBlock; ++i) {
            // The lanes past the end repeat the last state: finite work, never stored.
            index[i] = start + std::min(i, count - 1);
        }
        if (!one_epoch) {
            outside += rotation_block<kModel, kPolar, kDense>(in, index, count, rot);
        }
        apply_block<kModel, kInverse, kPolar, kDense>(in, index, count, rot);
    }
    return outside;
}

// Byte offsets from one object's states to the next's, in a catalogue of objects at the same
// epochs.
struct ObjectStrides {
    Py_ssize_t r, v, r_out, v_out;
};

// Blocks of epochs that a catalogue's unit of work spans: an object's states of a unit lie in
// one run of memory long enough for the prefetcher, and the rotations of the unit stay in the
// first-level cache meanwhile.
inline constexpr int kTileBlocks = 8;

// Units [begin, end) of a catalogue: `objects` objects with the states of `in` (one a row, for
// the epochs of `in`) each, apart by `step`. Unit u is the tile u / objects of kTileBlocks
// blocks of epochs of object u % objects, so that a range holds whole runs of objects at one
// tile: the tile's rotations are computed once per range and serve all of them, and each object
// sees the very lanes, and so the very numbers, of its conversion alone. Returns the number of
// epochs outside the Earth orientation table, counted by the range holding a tile's first object.
template <Model kModel, bool kInverse, bool kPolar, bool kDense>
[[gnu::always_inline]] inline Py_ssize_t rotate_catalog_range(const Inputs& in, Py_ssize_t states,
                                                              Py_ssize_t objects,
                                                              const ObjectStrides& step,
                                                              Py_ssize_t begin, Py_ssize_t end) {
    Rotation rot[kTileBlocks];
    Py_ssize_t outside = 0;
    const bool one_epoch = in.epochs == 1;
    if (one_epoch && begin < end) {
        Py_ssize_t zero[kBlock] = {};
        const int first_outside = rotation_block<kModel, kPolar, kDense>(in, zero, 1, rot[0]);
        outside = begin == 0 ? first_outside : 0;
        std::fill(std::begin(rot) + 1, std::end(rot), rot[0]);
    }
    constexpr Py_ssize_t kTile = kTileBlocks * kBlock;
    for (Py_ssize_t unit = begin; unit < end;) {
        const Py_ssize_t tile = unit / objects * kTile;
        const Py_ssize_t first = unit % objects;
        const Py_ssize_t last = std::min(objects, first + (end - unit));
        const int blocks = static_cast<int>(
            std::min<Py_ssize_t>(kTileBlocks, (states - tile + kBlock - 1) / kBlock));
        int count[kTileBlocks];
        Py_ssize_t index[kTileBlocks][kBlock];
        for (int b = 0; b < blocks; ++b) {
            const Py_ssize_t start = tile + b * kBlock;
            count[b] = static_cast<int>(std::min<Py_ssize_t>(kBlock, states - start));
            for (int i = 0; i < kBlock; ++i) {
                // The lanes past the end repeat the last state: finite work, never stored.
                index[b][i] = start + std::min(i, count[b] - 1);
            }
            if (!one_epoch) {
                const int block_outside =
                    rotation_block<kModel, kPolar, kDense>(in, index[b], count[b], rot[b]);
                outside += first == 0 ? block_outside : 0;
            }
        }
        for (Py_ssize_t o = first; o < last; ++o) {
            Inputs object = in;
            object.r.data += o * step.r;
            object.v.data += o * step.v;
            object.r_out.data += o * step.r_out;
            object.v_out.data += o * step.v_out;
            for (int b = 0; b < blocks; ++b) {
                apply_block<kModel, kInverse, kPolar, kDense>(object, index[b], count[b], rot[b]);
            }
        }
        unit += last - first;
    }
    return outside;
}

}  // namespace tavrolin::frames
