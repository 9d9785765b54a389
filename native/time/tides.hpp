// The diurnal and semidiurnal corrections of the IERS Conventions (2010) to the Earth orientation
// of a daily table: ocean tides in x_p, y_p and UT1 (§8.2, Tables 8.2a, 8.2b, 8.3a, 8.3b: 71
// terms), libration in the pole (§5.5.1, Table 5.1a: the 10 quasi-diurnal terms) and in UT1
// (§5.5.3, Table 5.1b: 11 semidiurnal terms).
//
// Every term is a sine and a cosine of a combination of chi = GMST + pi and the fundamental
// arguments l, l', F, D, Omega of nutation (Conventions eq. 5.43, of TT); GMST is the IAU 1982
// formula of UT1, as in the frame kernel (whose sine and cosine serve here too). The libration
// terms share their arguments with ocean terms, so each argument's sine and cosine serve both.
// Coefficients in uas and us, as published.
#pragma once

#include <cmath>
#include <numbers>

#include "../frames/sincos.hpp"

namespace tavrolin::eop::tides {

using frames::SinCos;
using frames::sincos_formula;

inline constexpr int kArguments = 6;  // chi, l, l', F, D, Omega

struct OceanTerm {
    int n[kArguments];
    double x_sin, x_cos, y_sin, y_cos, ut1_sin, ut1_cos;  // uas, uas, us
};

// Tables 8.2a/b (x_p, y_p) and 8.3a/b (UT1), diurnal then semidiurnal.
inline constexpr OceanTerm kOcean[] = {
    {{1, -1, 0, -2, -2, -2}, -0.05, 0.94, -0.94, -0.05, 0.396, -0.078},
    {{1, -2, 0, -2, 0, -1}, 0.06, 0.64, -0.64, 0.06, 0.195, -0.059},
    {{1, -2, 0, -2, 0, -2}, 0.30, 3.42, -3.42, 0.30, 1.034, -0.314},
    {{1, 0, 0, -2, -2, -1}, 0.08, 0.78, -0.78, 0.08, 0.224, -0.073},
    {{1, 0, 0, -2, -2, -2}, 0.46, 4.15, -4.15, 0.45, 1.187, -0.387},
    {{1, -1, 0, -2, 0, -1}, 1.19, 4.96, -4.96, 1.19, 0.966, -0.474},
    {{1, -1, 0, -2, 0, -2}, 6.24, 26.31, -26.31, 6.23, 5.118, -2.499},
    {{1, 1, 0, -2, -2, -1}, 0.24, 0.94, -0.94, 0.24, 0.172, -0.090},
    {{1, 1, 0, -2, -2, -2}, 1.28, 4.99, -4.99, 1.28, 0.911, -0.475},
    {{1, 0, 0, -2, 0, 0}, -0.28, -0.77, 0.77, -0.28, -0.093, 0.070},
    {{1, 0, 0, -2, 0, -1}, 9.22, 25.06, -25.06, 9.22, 3.025, -2.280},
    {{1, 0, 0, -2, 0, -2}, 48.82, 132.91, -132.90, 48.82, 16.020, -12.069},
    {{1, -2, 0, 0, 0, 0}, -0.32, -0.86, 0.86, -0.32, -0.103, 0.078},
    {{1, 0, 0, 0, -2, 0}, -0.66, -1.72, 1.72, -0.66, -0.194, 0.154},
    {{1, -1, 0, -2, 2, -2}, -0.42, -0.92, 0.92, -0.42, -0.083, 0.074},
    {{1, 1, 0, -2, 0, -1}, -0.30, -0.64, 0.64, -0.30, -0.057, 0.050},
    {{1, 1, 0, -2, 0, -2}, -1.61, -3.46, 3.46, -1.61, -0.308, 0.271},
    {{1, -1, 0, 0, 0, 0}, -4.48, -9.61, 9.61, -4.48, -0.856, 0.751},
    {{1, -1, 0, 0, 0, -1}, -0.90, -1.93, 1.93, -0.90, -0.172, 0.151},
    {{1, 1, 0, 0, -2, 0}, -0.86, -1.81, 1.81, -0.86, -0.161, 0.137},
    {{1, 0, -1, -2, 2, -2}, 1.54, 3.03, -3.03, 1.54, 0.315, -0.189},
    {{1, 0, 0, -2, 2, -1}, -0.29, -0.58, 0.58, -0.29, -0.062, 0.035},
    {{1, 0, 0, -2, 2, -2}, 26.13, 51.25, -51.25, 26.13, 5.512, -3.095},
    {{1, 0, 1, -2, 2, -2}, -0.22, -0.42, 0.42, -0.22, -0.047, 0.025},
    {{1, 0, -1, 0, 0, 0}, -0.61, -1.20, 1.20, -0.61, -0.134, 0.070},
    {{1, 0, 0, 0, 0, 1}, 1.54, 3.00, -3.00, 1.54, 0.348, -0.171},
    {{1, 0, 0, 0, 0, 0}, -77.48, -151.74, 151.74, -77.48, -17.620, 8.548},
    {{1, 0, 0, 0, 0, -1}, -10.52, -20.56, 20.56, -10.52, -2.392, 1.159},
    {{1, 0, 0, 0, 0, -2}, 0.23, 0.44, -0.44, 0.23, 0.052, -0.025},
    {{1, 0, 1, 0, 0, 0}, -0.61, -1.19, 1.19, -0.61, -0.144, 0.065},
    {{1, 0, 0, 2, -2, 2}, -1.09, -2.11, 2.11, -1.09, -0.267, 0.111},
    {{1, -1, 0, 0, 2, 0}, -0.69, -1.43, 1.43, -0.69, -0.288, 0.043},
    {{1, 1, 0, 0, 0, 0}, -3.46, -7.28, 7.28, -3.46, -1.610, 0.187},
    {{1, 1, 0, 0, 0, -1}, -0.69, -1.44, 1.44, -0.69, -0.320, 0.037},
    {{1, 0, 0, 0, 2, 0}, -0.37, -1.06, 1.06, -0.37, -0.407, -0.005},
    {{1, 2, 0, 0, 0, 0}, -0.17, -0.51, 0.51, -0.17, -0.213, -0.005},
    {{1, 0, 0, 2, 0, 2}, -1.10, -3.42, 3.42, -1.09, -1.436, -0.037},
    {{1, 0, 0, 2, 0, 1}, -0.70, -2.19, 2.19, -0.70, -0.921, -0.023},
    {{1, 0, 0, 2, 0, 0}, -0.15, -0.46, 0.46, -0.15, -0.193, -0.005},
    {{1, 1, 0, 2, 0, 2}, -0.03, -0.59, 0.59, -0.03, -0.396, -0.024},
    {{1, 1, 0, 2, 0, 1}, -0.02, -0.38, 0.38, -0.02, -0.253, -0.015},
    {{2, -3, 0, -2, 0, -2}, -0.49, -0.04, 0.63, 0.24, -0.089, -0.011},
    {{2, -1, 0, -2, -2, -2}, -1.33, -0.17, 1.53, 0.68, -0.224, -0.032},
    {{2, -2, 0, -2, 0, -2}, -6.08, -1.61, 3.13, 3.35, -0.637, -0.177},
    {{2, 0, 0, -2, -2, -2}, -7.59, -2.05, 3.44, 4.23, -0.745, -0.222},
    {{2, 0, 1, -2, -2, -2}, -0.52, -0.14, 0.22, 0.29, -0.049, -0.015},
    {{2, -1, -1, -2, 0, -2}, 0.47, 0.11, -0.10, -0.27, 0.033, 0.013},
    {{2, -1, 0, -2, 0, -1}, 2.12, 0.49, -0.41, -1.23, 0.141, 0.058},
    {{2, -1, 0, -2, 0, -2}, -56.87, -12.93, 11.15, 32.88, -3.795, -1.556},
    {{2, -1, 1, -2, 0, -2}, -0.54, -0.12, 0.10, 0.31, -0.035, -0.015},
    {{2, 1, 0, -2, -2, -2}, -11.01, -2.40, 1.89, 6.41, -0.698, -0.298},
    {{2, 1, 1, -2, -2, -2}, -0.51, -0.11, 0.08, 0.30, -0.032, -0.014},
    {{2, -2, 0, -2, 2, -2}, 0.98, 0.11, -0.11, -0.58, 0.050, 0.022},
    {{2, 0, -1, -2, 0, -2}, 1.13, 0.11, -0.13, -0.67, 0.056, 0.025},
    {{2, 0, 0, -2, 0, -1}, 12.32, 1.00, -1.41, -7.31, 0.605, 0.266},
    {{2, 0, 0, -2, 0, -2}, -330.15, -26.96, 37.58, 195.92, -16.195, -7.140},
    {{2, 0, 1, -2, 0, -2}, -1.01, -0.07, 0.11, 0.60, -0.049, -0.021},
    {{2, -1, 0, -2, 2, -2}, 2.47, -0.28, -0.44, -1.48, 0.111, 0.034},
    {{2, 1, 0, -2, 0, -2}, 9.40, -1.44, -1.88, -5.65, 0.425, 0.117},
    {{2, -1, 0, 0, 0, 0}, -2.35, 0.37, 0.47, 1.41, -0.106, -0.029},
    {{2, -1, 0, 0, 0, -1}, -1.04, 0.17, 0.21, 0.62, -0.047, -0.013},
    {{2, 0, -1, -2, 2, -2}, -8.51, 3.50, 3.29, 5.11, -0.437, -0.019},
    {{2, 0, 0, -2, 2, -2}, -144.13, 63.56, 59.23, 86.56, -7.547, -0.159},
    {{2, 0, 1, -2, 2, -2}, 1.19, -0.56, -0.52, -0.72, 0.064, 0.000},
    {{2, 0, 0, 0, 0, 1}, 0.49, -0.25, -0.23, -0.29, 0.027, -0.001},
    {{2, 0, 0, 0, 0, 0}, -38.48, 19.14, 17.72, 23.11, -2.104, 0.041},
    {{2, 0, 0, 0, 0, -1}, -11.44, 5.75, 5.32, 6.87, -0.627, 0.015},
    {{2, 0, 0, 0, 0, -2}, -1.24, 0.63, 0.58, 0.75, -0.068, 0.002},
    {{2, 1, 0, 0, 0, 0}, -1.77, 1.79, 1.71, 1.04, -0.146, 0.037},
    {{2, 1, 0, 0, 0, -1}, -0.77, 0.78, 0.75, 0.45, -0.064, 0.017},
    {{2, 0, 0, 2, 0, 2}, -0.33, 0.62, 0.65, 0.19, -0.049, 0.018},
};
inline constexpr int kOceanTerms = sizeof(kOcean) / sizeof(kOcean[0]);
static_assert(kOceanTerms == 71);

struct PoleLibration {
    int n[kArguments];
    double x_sin, x_cos, y_sin, y_cos;  // uas
};

// Table 5.1a, the quasi-diurnal terms (the long-period ones and the secular drift are part of
// the table's values already).
inline constexpr PoleLibration kPoleLibration[] = {
    {{1, -1, 0, -2, 0, -1}, -0.4, 0.3, -0.3, -0.4},  {{1, -1, 0, -2, 0, -2}, -2.3, 1.3, -1.3, -2.3},
    {{1, 1, 0, -2, -2, -2}, -0.4, 0.3, -0.3, -0.4},  {{1, 0, 0, -2, 0, -1}, -2.1, 1.2, -1.2, -2.1},
    {{1, 0, 0, -2, 0, -2}, -11.4, 6.5, -6.5, -11.4}, {{1, -1, 0, 0, 0, 0}, 0.8, -0.5, 0.5, 0.8},
    {{1, 0, 0, -2, 2, -2}, -4.8, 2.7, -2.7, -4.8},   {{1, 0, 0, 0, 0, 0}, 14.3, -8.2, 8.2, 14.3},
    {{1, 0, 0, 0, 0, -1}, 1.9, -1.1, 1.1, 1.9},      {{1, 1, 0, 0, 0, 0}, 0.8, -0.4, 0.4, 0.8},
};

struct Ut1Libration {
    int n[kArguments];
    double ut1_sin, ut1_cos;  // us
};

// Table 5.1b, UT1 (the LOD columns are its derivative).
inline constexpr Ut1Libration kUt1Libration[] = {
    {{2, -2, 0, -2, 0, -2}, 0.05, -0.03}, {{2, 0, 0, -2, -2, -2}, 0.06, -0.03},
    {{2, -1, 0, -2, 0, -2}, 0.35, -0.20}, {{2, 1, 0, -2, -2, -2}, 0.07, -0.04},
    {{2, 0, 0, -2, 0, -1}, -0.07, 0.04},  {{2, 0, 0, -2, 0, -2}, 1.75, -1.01},
    {{2, 1, 0, -2, 0, -2}, -0.05, 0.03},  {{2, 0, -1, -2, 2, -2}, 0.04, -0.03},
    {{2, 0, 0, -2, 2, -2}, 0.76, -0.44},  {{2, 0, 0, 0, 0, 0}, 0.21, -0.12},
    {{2, 0, 0, 0, 0, -1}, 0.06, -0.04},
};

// The ocean term with the multipliers `n`, or -1.
constexpr int ocean_term(const int (&n)[kArguments]) {
    for (int j = 0; j < kOceanTerms; ++j) {
        bool same = true;
        for (int k = 0; k < kArguments; ++k) {
            same = same && kOcean[j].n[k] == n[k];
        }
        if (same) {
            return j;
        }
    }
    return -1;
}

constexpr bool librations_share_ocean_arguments() {
    for (const auto& term : kPoleLibration) {
        if (ocean_term(term.n) < 0) {
            return false;
        }
    }
    for (const auto& term : kUt1Libration) {
        if (ocean_term(term.n) < 0) {
            return false;
        }
    }
    return true;
}
static_assert(librations_share_ocean_arguments());

// Coefficients of sin and cos of each ocean argument, for the models chosen, in rad and s.
struct Coefficients {
    double x_sin[kOceanTerms], x_cos[kOceanTerms], y_sin[kOceanTerms], y_cos[kOceanTerms];
    double ut1_sin[kOceanTerms], ut1_cos[kOceanTerms];
};

inline constexpr double kMicroArcsecond = std::numbers::pi / (180.0 * 3600.0 * 1e6);

constexpr Coefficients coefficients(bool ocean, bool libration) {
    Coefficients c{};
    if (ocean) {
        for (int j = 0; j < kOceanTerms; ++j) {
            c.x_sin[j] = kOcean[j].x_sin;
            c.x_cos[j] = kOcean[j].x_cos;
            c.y_sin[j] = kOcean[j].y_sin;
            c.y_cos[j] = kOcean[j].y_cos;
            c.ut1_sin[j] = kOcean[j].ut1_sin;
            c.ut1_cos[j] = kOcean[j].ut1_cos;
        }
    }
    if (libration) {
        for (const auto& term : kPoleLibration) {
            const int j = ocean_term(term.n);
            c.x_sin[j] += term.x_sin;
            c.x_cos[j] += term.x_cos;
            c.y_sin[j] += term.y_sin;
            c.y_cos[j] += term.y_cos;
        }
        for (const auto& term : kUt1Libration) {
            const int j = ocean_term(term.n);
            c.ut1_sin[j] += term.ut1_sin;
            c.ut1_cos[j] += term.ut1_cos;
        }
    }
    for (int j = 0; j < kOceanTerms; ++j) {
        c.x_sin[j] *= kMicroArcsecond;
        c.x_cos[j] *= kMicroArcsecond;
        c.y_sin[j] *= kMicroArcsecond;
        c.y_cos[j] *= kMicroArcsecond;
        c.ut1_sin[j] *= 1e-6;
        c.ut1_cos[j] *= 1e-6;
    }
    return c;
}

inline constexpr Coefficients kBoth = coefficients(true, true);
inline constexpr Coefficients kOceanOnly = coefficients(true, false);
inline constexpr Coefficients kLibrationOnly = coefficients(false, true);
inline constexpr Coefficients kNone = coefficients(false, false);

// A polynomial in t (Julian centuries) of arcseconds, reduced to a turn, in rad.
inline double arcseconds(double t, double c0, double c1, double c2, double c3, double c4) {
    constexpr double turn = 1296000.0;
    const double a = std::fmod(c0 + t * (c1 + t * (c2 + t * (c3 + t * c4))), turn);
    return a * (std::numbers::pi / 648000.0);
}

// chi = GMST + pi (rad) of UT1 (two-part Julian date), GMST by the IAU 1982 formula.
inline double chi(double ut1, double ut2) {
    const double t = ((ut1 - 2451545.0) + ut2) / 36525.0;
    double g = ((t * -6.2e-6 + 0.093104) * t + 8640184.812866) * t + (24110.54841 - 43200.0);
    g = (g / 86400.0 + ut2) + (ut1 - std::floor(ut1));
    return (g - std::floor(g)) * (2.0 * std::numbers::pi) + std::numbers::pi;
}

// Julian centuries of TT since J2000 (two-part Julian date).
inline double centuries(double tt1, double tt2) {
    return ((tt1 - 2451545.0) + tt2) / 36525.0;
}

struct Corrections {
    double ut1;  // s
    double xp;   // rad
    double yp;   // rad
};

// The corrections at TT `t` (Julian centuries since J2000) with chi = GMST + pi (rad).
inline Corrections evaluate(const Coefficients& c, double t, double chi) {
    const double argument[kArguments] = {
        chi,
        arcseconds(t, 485868.249036, 1717915923.2178, 31.8792, 0.051635, -0.00024470),
        arcseconds(t, 1287104.79305, 129596581.0481, -0.5532, 0.000136, -0.00001149),
        arcseconds(t, 335779.526232, 1739527262.8478, -12.7512, -0.001037, 0.00000417),
        arcseconds(t, 1072260.70369, 1602961601.2090, -6.3706, 0.006593, -0.00003169),
        arcseconds(t, 450160.398036, -6962890.5431, 7.4722, 0.007702, -0.00005939),
    };
    double ut1 = 0.0, xp = 0.0, yp = 0.0;
    // Across the terms, so that it vectorises.
    for (int j = 0; j < kOceanTerms; ++j) {
        const int* n = kOcean[j].n;
        double angle = 0.0;
        for (int k = 0; k < kArguments; ++k) {
            angle += n[k] * argument[k];
        }
        const SinCos sc = sincos_formula(angle);
        xp += c.x_sin[j] * sc.sin + c.x_cos[j] * sc.cos;
        yp += c.y_sin[j] * sc.sin + c.y_cos[j] * sc.cos;
        ut1 += c.ut1_sin[j] * sc.sin + c.ut1_cos[j] * sc.cos;
    }
    return {ut1, xp, yp};
}

}  // namespace tavrolin::eop::tides
