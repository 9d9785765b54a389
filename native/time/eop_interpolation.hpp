// Earth orientation from a daily table at UTC epochs: the one interpolation of the package,
// shared by the frame kernel (native/frames) and the time package's module (eop_module.cpp).
//
// 4-point Lagrange through the rows j .. j + 3 around the epoch's day (clamped to the table's
// ends), in the UTC MJD. UT1 - TAI is interpolated, not UT1 - UTC, so that a leap second is no
// wiggle; outside the table the nearest row's values are held, and of UT1 its UT1 - UTC, made
// UT1 - TAI again by the epoch's own TAI - UTC (from its TT and UTC, so that an epoch inside a
// leap second gets the count of UTC plus the held UT1 - UTC). Lane-wise over blocks of epochs,
// so that it vectorises; the build keeps the compiler from fusing multiply-adds, so a value does
// not depend on the block it falls in, on the target CPU, or on which module computes it.
// Nothing here touches Python.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cmath>

namespace tavrolin::eop {

inline constexpr double kSecondsPerDay = 86400.0;
inline constexpr double kTtMinusTai = 32.184;  // s
inline constexpr double kMjdZero = 2400000.5;  // JD of MJD 0

// How the rows of an Earth orientation table lie: one a day, as the IERS publishes them; four
// per hour of UTC, the cubic of the hour in power form (the daily interpolation with the tidal
// terms); or one row per epoch (one for all with a single row).
enum class EopLayout { kDaily, kHours, kPerEpoch };
inline constexpr int kDayIntervals = 24;

// Earth orientation rows from UTC MJD `mjd0`, `rows` >= 4 of each (daily), or as `layout` says.
struct EopTable {
    double mjd0;
    Py_ssize_t rows;
    const double* ut1_tai;  // s
    const double* xp;       // rad
    const double* yp;
    const double* dx;
    const double* dy;
    // With kDaily, UT1 - UTC (s) of the first row, held before the table, and of the last.
    double first_ut1_utc = 0.0, last_ut1_utc = 0.0;
    EopLayout layout = EopLayout::kDaily;
    // With kHours, the UTC MJDs of the first and last row of the daily table behind the rows,
    // for the count of epochs outside it.
    double first = 0.0, last = 0.0;
};

// The columns of a table and of the values at an epoch, in this order.
enum EopColumn { kUt1Tai, kXp, kYp, kDx, kDy };
inline constexpr int kColumns = 5;

// Whether every lane holds lane 0's value (an integer reduction, which vectorises).
template <int kLanes>
[[gnu::always_inline]] inline bool all_equal(const double (&a)[kLanes]) {
    int differ = 0;
    for (int i = 1; i < kLanes; ++i) {
        differ |= static_cast<int>(a[i] != a[0]);
    }
    return differ == 0;
}

// The daily table's values at each lane's UTC epoch for the first `kUsed` columns (UT1 - TAI
// in s, xp, yp, dX, dY in rad), from two-part Julian dates of TT and UTC. Returns how many of
// the first `count` lanes lie outside the table.
template <int kUsed, int kLanes>
[[gnu::always_inline]] inline int interpolate_daily(const EopTable& t, const double (&tt1)[kLanes],
                                                    const double (&tt2)[kLanes],
                                                    const double (&utc1)[kLanes],
                                                    const double (&utc2)[kLanes], int count,
                                                    double (&out)[kColumns][kLanes]) {
    const double last = static_cast<double>(t.rows - 1);
    const double mjd0 = t.mjd0;
    double start[kLanes], at[kLanes], beyond[kLanes];
    for (int i = 0; i < kLanes; ++i) {
        const double u = ((utc1[i] - kMjdZero) + utc2[i]) - mjd0;
        // -1 before the table, +1 after it (and for NaN), 0 inside.
        beyond[i] = (u >= 0.0 && u <= last) ? 0.0 : (u < 0.0 ? -1.0 : 1.0);
        // At either end the clamp lands on a node, where the weights are exactly 0 and 1.
        // (NaN takes row 0: the constant goes first in max.)
        const double uc = std::min(last, std::max(0.0, u));
        at[i] = uc;
        start[i] = std::min(last - 3.0, std::max(0.0, std::floor(uc) - 1.0));
    }
    int outside = 0;
    const bool any_beyond = !all_equal(beyond) || beyond[0] != 0.0;
    if (any_beyond) {
        for (int i = 0; i < count; ++i) {
            outside += beyond[i] != 0.0;
        }
    }
    const double* columns[kColumns] = {t.ut1_tai, t.xp, t.yp, t.dx, t.dy};
    // The weights of rows j .. j + 3 at each lane, and the sum over the rows of each column:
    // one pass, with the weights in registers.
    auto weights = [&](int i, double (&w)[4]) {
        const double f = at[i] - start[i];
        const double f1 = f - 1.0, f2 = f - 2.0, f3 = f - 3.0;
        w[0] = ((f1 * f2) * f3) * (-1.0 / 6.0);
        w[1] = ((f * f2) * f3) * 0.5;
        w[2] = ((f * f1) * f3) * -0.5;
        w[3] = ((f * f1) * f2) * (1.0 / 6.0);
    };
    auto sum = [](const double (&w)[4], double p0, double p1, double p2, double p3) {
        return ((w[0] * p0 + w[1] * p1) + w[2] * p2) + w[3] * p3;
    };
    if (all_equal(start)) {
        // Dense epochs share their rows across a block: one load for all lanes.
        const auto j = static_cast<Py_ssize_t>(start[0]);
        double p[kColumns][4];
        for (int c = 0; c < kUsed; ++c) {
            for (int k = 0; k < 4; ++k) {
                p[c][k] = columns[c][j + k];
            }
        }
        for (int i = 0; i < kLanes; ++i) {
            double w[4];
            weights(i, w);
            for (int c = 0; c < kUsed; ++c) {
                out[c][i] = sum(w, p[c][0], p[c][1], p[c][2], p[c][3]);
            }
        }
    } else {
        for (int i = 0; i < kLanes; ++i) {
            double w[4];
            weights(i, w);
            const auto j = static_cast<Py_ssize_t>(start[i]);
            for (int c = 0; c < kUsed; ++c) {
                const double* p = columns[c] + j;
                out[c][i] = sum(w, p[0], p[1], p[2], p[3]);
            }
        }
    }
    if (any_beyond) {
        for (int i = 0; i < kLanes; ++i) {
            if (beyond[i] != 0.0) {
                const double tai_utc =
                    ((tt1[i] - utc1[i]) + (tt2[i] - utc2[i])) * kSecondsPerDay - kTtMinusTai;
                const double held = beyond[i] < 0.0 ? t.first_ut1_utc : t.last_ut1_utc;
                out[kUt1Tai][i] = held - tai_utc;
            }
        }
    }
    return outside;
}

}  // namespace tavrolin::eop
