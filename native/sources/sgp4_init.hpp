// SGP4/SDP4 initialisation: the constants of one element set, computed once.
//
// The model is that of Hoots and Roehrich (Spacetrack Report No. 3, 1980) with the corrections
// of Vallado, Crawford, Hujsak and Kelso ("Revisiting Spacetrack Report #3", AIAA 2006-6753):
// the WGS72 constants the element sets are fitted with, sidereal time from the 1982 formula
// ("improved" operation), the Lyddane choice made on the perturbed inclination, and the
// resonance integrator restarted from the epoch. Orbits of a period of 225 minutes or more
// take the deep-space terms (lunar and solar perturbations, and the 12- and 24-hour
// geopotential resonances).
//
// Every expression keeps the order of operations of the published algorithm, so that the
// constants round as they do there: the propagation's agreement with other implementations
// of the same model (a millimetre) rests on it.
#pragma once

#include <cmath>
#include <cstdint>

namespace tavrolin::sgp4 {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = 2.0 * kPi;
inline constexpr double kX2o3 = 2.0 / 3.0;

// WGS72, as the element sets are fitted with.
inline constexpr double kMu = 398600.8;             // km^3/s^2
inline constexpr double kRadiusEarthKm = 6378.135;  // km
inline constexpr double kJ2 = 0.001082616;
inline constexpr double kJ3 = -0.00000253881;
inline constexpr double kJ4 = -0.00000165597;
inline constexpr double kJ3oJ2 = kJ3 / kJ2;
// Earth radii per minute to the 3/2, and its reciprocal; sqrt is not constexpr before C++26.
inline const double kXke = 60.0 / std::sqrt(kRadiusEarthKm * kRadiusEarthKm * kRadiusEarthKm / kMu);
inline const double kVkmPerSec = kRadiusEarthKm * kXke / 60.0;

// Julian date of 1949 December 31 0h, the origin of the model's epoch in days.
inline constexpr double kJd1950 = 2433281.5;

enum Method : std::uint8_t { kNearEarth = 0, kDeepSpace = 1 };

// The constants of one element set. Near-Earth propagation reads the first group only.
struct Satellite {
    // Epoch as a two-part Julian date (UTC), from which the time since epoch is taken.
    double jd1, jd2;
    std::uint8_t method;
    std::uint8_t isimp;  // 1: perigee below 220 km (or deep space), drag to first order only
    std::uint8_t irez;   // 0 none, 1 one-day, 2 half-day resonance
    // Mean elements at epoch (rad, rad/min), B* (1/earth radii).
    double no, ecco, inclo, nodeo, argpo, mo, bstar;
    // Secular rates and drag coefficients.
    double mdot, argpdot, nodedot, nodecf, cc1, bcc4, bcc5, t2cof, omgcof, eta, xmcof, delmo,
        sinmao, d2, d3, d4, t3cof, t4cof, t5cof;
    // Long- and short-period coefficients of the epoch inclination.
    double aycof, xlcof, con41, x1mth2, x7thm1, sinio, cosio;
    // (xke / no)^(2/3): the semi-major axis (earth radii) before drag.
    double a_no;

    // Deep space: sidereal time at epoch, lunar-solar periodic coefficients.
    double gsto;
    double e3, ee2, peo, pgho, pho, pinco, plo, se2, se3, sgh2, sgh3, sgh4, sh2, sh3, si2, si3, sl2,
        sl3, sl4, xgh2, xgh3, xgh4, xh2, xh3, xi2, xi3, xl2, xl3, xl4, zmol, zmos;
    // Deep space secular rates.
    double dedt, didt, dmdt, dnodt, domdt;
    // Resonance terms.
    double d2201, d2211, d3210, d3222, d4410, d4422, d5220, d5232, d5421, d5433, del1, del2, del3,
        xfact, xlamo;
};

// Greenwich mean sidereal time (rad) of the 1982 formula at the UT1 Julian date `jdut1`.
inline double gstime(double jdut1) {
    const double deg2rad = kPi / 180.0;
    const double tut1 = (jdut1 - 2451545.0) / 36525.0;
    double temp = -6.2e-6 * tut1 * tut1 * tut1 + 0.093104 * tut1 * tut1 +
                  (876600.0 * 3600 + 8640184.812866) * tut1 + 67310.54841;  // s
    temp = std::fmod(temp * deg2rad / 240.0, kTwoPi);
    if (temp < 0.0) {
        temp += kTwoPi;
    }
    return temp;
}

namespace detail {

// Quantities of the lunar-solar set-up that the resonance set-up reads too.
struct LunarSolar {
    double snodm, cnodm, sinim, cosim, sinomm, cosomm, emsq, s1, s2, s3, s4, s5, ss1, ss2, ss3, ss4,
        ss5, sz1, sz3, sz11, sz13, sz21, sz23, sz31, sz33, z1, z3, z11, z13, z21, z23, z31, z33;
};

// The lunar and solar coefficients at the epoch `epoch` (days from 1949 December 31 0h).
inline void lunar_solar(Satellite& s, double epoch, LunarSolar& o) {
    const double zes = 0.01675, zel = 0.05490, c1ss = 2.9864797e-6, c1l = 4.7968065e-7,
                 zsinis = 0.39785416, zcosis = 0.91744867, zcosgs = 0.1945905, zsings = -0.98088458;
    const double nm = s.no;
    const double em = s.ecco;
    o.snodm = std::sin(s.nodeo);
    o.cnodm = std::cos(s.nodeo);
    o.sinomm = std::sin(s.argpo);
    o.cosomm = std::cos(s.argpo);
    o.sinim = std::sin(s.inclo);
    o.cosim = std::cos(s.inclo);
    o.emsq = em * em;
    const double betasq = 1.0 - o.emsq;
    const double rtemsq = std::sqrt(betasq);

    s.peo = s.pinco = s.plo = s.pgho = s.pho = 0.0;
    const double day = epoch + 18261.5;
    const double xnodce = std::fmod(4.5236020 - 9.2422029e-4 * day, kTwoPi);
    const double stem = std::sin(xnodce);
    const double ctem = std::cos(xnodce);
    const double zcosil = 0.91375164 - 0.03568096 * ctem;
    const double zsinil = std::sqrt(1.0 - zcosil * zcosil);
    const double zsinhl = 0.089683511 * stem / zsinil;
    const double zcoshl = std::sqrt(1.0 - zsinhl * zsinhl);
    const double gam = 5.8351514 + 0.0019443680 * day;
    double zx = 0.39785416 * stem / zsinil;
    const double zy = zcoshl * ctem + 0.91744867 * zsinhl * stem;
    zx = std::atan2(zx, zy);
    zx = gam + zx - xnodce;
    const double zcosgl = std::cos(zx);
    const double zsingl = std::sin(zx);

    // The Sun first, then the Moon; the solar values are kept as ss* and sz*.
    double zcosg = zcosgs, zsing = zsings, zcosi = zcosis, zsini = zsinis;
    double zcosh = o.cnodm, zsinh = o.snodm;
    double cc = c1ss;
    const double xnoi = 1.0 / nm;
    double z2 = 0, z12 = 0, z22 = 0, z32 = 0, s6 = 0, s7 = 0;
    double ss6 = 0, ss7 = 0, sz2 = 0, sz12 = 0, sz22 = 0, sz32 = 0;
    for (int lsflg = 1; lsflg <= 2; ++lsflg) {
        const double a1 = zcosg * zcosh + zsing * zcosi * zsinh;
        const double a3 = -zsing * zcosh + zcosg * zcosi * zsinh;
        const double a7 = -zcosg * zsinh + zsing * zcosi * zcosh;
        const double a8 = zsing * zsini;
        const double a9 = zsing * zsinh + zcosg * zcosi * zcosh;
        const double a10 = zcosg * zsini;
        const double a2 = o.cosim * a7 + o.sinim * a8;
        const double a4 = o.cosim * a9 + o.sinim * a10;
        const double a5 = -o.sinim * a7 + o.cosim * a8;
        const double a6 = -o.sinim * a9 + o.cosim * a10;

        const double x1 = a1 * o.cosomm + a2 * o.sinomm;
        const double x2 = a3 * o.cosomm + a4 * o.sinomm;
        const double x3 = -a1 * o.sinomm + a2 * o.cosomm;
        const double x4 = -a3 * o.sinomm + a4 * o.cosomm;
        const double x5 = a5 * o.sinomm;
        const double x6 = a6 * o.sinomm;
        const double x7 = a5 * o.cosomm;
        const double x8 = a6 * o.cosomm;

        o.z31 = 12.0 * x1 * x1 - 3.0 * x3 * x3;
        z32 = 24.0 * x1 * x2 - 6.0 * x3 * x4;
        o.z33 = 12.0 * x2 * x2 - 3.0 * x4 * x4;
        o.z1 = 3.0 * (a1 * a1 + a2 * a2) + o.z31 * o.emsq;
        z2 = 6.0 * (a1 * a3 + a2 * a4) + z32 * o.emsq;
        o.z3 = 3.0 * (a3 * a3 + a4 * a4) + o.z33 * o.emsq;
        o.z11 = -6.0 * a1 * a5 + o.emsq * (-24.0 * x1 * x7 - 6.0 * x3 * x5);
        z12 = -6.0 * (a1 * a6 + a3 * a5) +
              o.emsq * (-24.0 * (x2 * x7 + x1 * x8) - 6.0 * (x3 * x6 + x4 * x5));
        o.z13 = -6.0 * a3 * a6 + o.emsq * (-24.0 * x2 * x8 - 6.0 * x4 * x6);
        o.z21 = 6.0 * a2 * a5 + o.emsq * (24.0 * x1 * x5 - 6.0 * x3 * x7);
        z22 = 6.0 * (a4 * a5 + a2 * a6) +
              o.emsq * (24.0 * (x2 * x5 + x1 * x6) - 6.0 * (x4 * x7 + x3 * x8));
        o.z23 = 6.0 * a4 * a6 + o.emsq * (24.0 * x2 * x6 - 6.0 * x4 * x8);
        o.z1 = o.z1 + o.z1 + betasq * o.z31;
        z2 = z2 + z2 + betasq * z32;
        o.z3 = o.z3 + o.z3 + betasq * o.z33;
        o.s3 = cc * xnoi;
        o.s2 = -0.5 * o.s3 / rtemsq;
        o.s4 = o.s3 * rtemsq;
        o.s1 = -15.0 * em * o.s4;
        o.s5 = x1 * x3 + x2 * x4;
        s6 = x2 * x3 + x1 * x4;
        s7 = x2 * x4 - x1 * x3;

        if (lsflg == 1) {
            o.ss1 = o.s1;
            o.ss2 = o.s2;
            o.ss3 = o.s3;
            o.ss4 = o.s4;
            o.ss5 = o.s5;
            ss6 = s6;
            ss7 = s7;
            o.sz1 = o.z1;
            sz2 = z2;
            o.sz3 = o.z3;
            o.sz11 = o.z11;
            sz12 = z12;
            o.sz13 = o.z13;
            o.sz21 = o.z21;
            sz22 = z22;
            o.sz23 = o.z23;
            o.sz31 = o.z31;
            sz32 = z32;
            o.sz33 = o.z33;
            zcosg = zcosgl;
            zsing = zsingl;
            zcosi = zcosil;
            zsini = zsinil;
            zcosh = zcoshl * o.cnodm + zsinhl * o.snodm;
            zsinh = o.snodm * zcoshl - o.cnodm * zsinhl;
            cc = c1l;
        }
    }

    s.zmol = std::fmod(4.7199672 + 0.22997150 * day - gam, kTwoPi);
    s.zmos = std::fmod(6.2565837 + 0.017201977 * day, kTwoPi);

    s.se2 = 2.0 * o.ss1 * ss6;
    s.se3 = 2.0 * o.ss1 * ss7;
    s.si2 = 2.0 * o.ss2 * sz12;
    s.si3 = 2.0 * o.ss2 * (o.sz13 - o.sz11);
    s.sl2 = -2.0 * o.ss3 * sz2;
    s.sl3 = -2.0 * o.ss3 * (o.sz3 - o.sz1);
    s.sl4 = -2.0 * o.ss3 * (-21.0 - 9.0 * o.emsq) * zes;
    s.sgh2 = 2.0 * o.ss4 * sz32;
    s.sgh3 = 2.0 * o.ss4 * (o.sz33 - o.sz31);
    s.sgh4 = -18.0 * o.ss4 * zes;
    s.sh2 = -2.0 * o.ss2 * sz22;
    s.sh3 = -2.0 * o.ss2 * (o.sz23 - o.sz21);

    s.ee2 = 2.0 * o.s1 * s6;
    s.e3 = 2.0 * o.s1 * s7;
    s.xi2 = 2.0 * o.s2 * z12;
    s.xi3 = 2.0 * o.s2 * (o.z13 - o.z11);
    s.xl2 = -2.0 * o.s3 * z2;
    s.xl3 = -2.0 * o.s3 * (o.z3 - o.z1);
    s.xl4 = -2.0 * o.s3 * (-21.0 - 9.0 * o.emsq) * zel;
    s.xgh2 = 2.0 * o.s4 * z32;
    s.xgh3 = 2.0 * o.s4 * (o.z33 - o.z31);
    s.xgh4 = -18.0 * o.s4 * zel;
    s.xh2 = -2.0 * o.s2 * z22;
    s.xh3 = -2.0 * o.s2 * (o.z23 - o.z21);
}

// The deep-space secular rates and the resonance terms. `eccsq` is e0^2, `xpidot` the rate
// of the longitude of perigee.
inline void resonance(Satellite& s, const LunarSolar& o, double eccsq, double xpidot) {
    const double q22 = 1.7891679e-6, q31 = 2.1460748e-6, q33 = 2.2123015e-7, root22 = 1.7891679e-6,
                 root44 = 7.3636953e-9, root54 = 2.1765803e-9, rptim = 4.37526908801129966e-3,
                 root32 = 3.7393792e-7, root52 = 1.1428639e-7, znl = 1.5835218e-4, zns = 1.19459e-5;
    const double nm = s.no;
    const double em = s.ecco;
    const double inclm = s.inclo;
    s.irez = 0;
    if ((nm < 0.0052359877) && (nm > 0.0034906585)) {
        s.irez = 1;
    }
    if ((nm >= 8.26e-3) && (nm <= 9.24e-3) && (em >= 0.5)) {
        s.irez = 2;
    }

    const double ses = o.ss1 * zns * o.ss5;
    const double sis = o.ss2 * zns * (o.sz11 + o.sz13);
    const double sls = -zns * o.ss3 * (o.sz1 + o.sz3 - 14.0 - 6.0 * o.emsq);
    const double sghs = o.ss4 * zns * (o.sz31 + o.sz33 - 6.0);
    double shs = -zns * o.ss2 * (o.sz21 + o.sz23);
    // Near 0 and 180 degrees of inclination the node rate has no meaning.
    if ((inclm < 5.2359877e-2) || (inclm > kPi - 5.2359877e-2)) {
        shs = 0.0;
    }
    if (o.sinim != 0.0) {
        shs = shs / o.sinim;
    }
    const double sgs = sghs - o.cosim * shs;

    s.dedt = ses + o.s1 * znl * o.s5;
    s.didt = sis + o.s2 * znl * (o.z11 + o.z13);
    s.dmdt = sls - znl * o.s3 * (o.z1 + o.z3 - 14.0 - 6.0 * o.emsq);
    const double sghl = o.s4 * znl * (o.z31 + o.z33 - 6.0);
    double shll = -znl * o.s2 * (o.z21 + o.z23);
    if ((inclm < 5.2359877e-2) || (inclm > kPi - 5.2359877e-2)) {
        shll = 0.0;
    }
    s.domdt = sgs + sghl;
    s.dnodt = shs;
    if (o.sinim != 0.0) {
        s.domdt = s.domdt - o.cosim / o.sinim * shll;
        s.dnodt = s.dnodt + shll / o.sinim;
    }

    s.d2201 = s.d2211 = s.d3210 = s.d3222 = s.d4410 = s.d4422 = s.d5220 = s.d5232 = s.d5421 =
        s.d5433 = s.del1 = s.del2 = s.del3 = s.xfact = s.xlamo = 0.0;
    if (s.irez == 0) {
        return;
    }
    const double theta = std::fmod(s.gsto, kTwoPi);
    const double aonv = std::pow(nm / kXke, kX2o3);
    const double cosim = o.cosim, sinim = o.sinim;
    if (s.irez == 2) {
        // Half-day resonance, with the eccentricity functions of the epoch eccentricity.
        const double cosisq = cosim * cosim;
        const double e = s.ecco;
        const double esq = eccsq;
        const double eoc = e * esq;
        const double g201 = -0.306 - (e - 0.64) * 0.440;
        double g211, g310, g322, g410, g422, g520, g533, g521, g532;
        if (e <= 0.65) {
            g211 = 3.616 - 13.2470 * e + 16.2900 * esq;
            g310 = -19.302 + 117.3900 * e - 228.4190 * esq + 156.5910 * eoc;
            g322 = -18.9068 + 109.7927 * e - 214.6334 * esq + 146.5816 * eoc;
            g410 = -41.122 + 242.6940 * e - 471.0940 * esq + 313.9530 * eoc;
            g422 = -146.407 + 841.8800 * e - 1629.014 * esq + 1083.4350 * eoc;
            g520 = -532.114 + 3017.977 * e - 5740.032 * esq + 3708.2760 * eoc;
        } else {
            g211 = -72.099 + 331.819 * e - 508.738 * esq + 266.724 * eoc;
            g310 = -346.844 + 1582.851 * e - 2415.925 * esq + 1246.113 * eoc;
            g322 = -342.585 + 1554.908 * e - 2366.899 * esq + 1215.972 * eoc;
            g410 = -1052.797 + 4758.686 * e - 7193.992 * esq + 3651.957 * eoc;
            g422 = -3581.690 + 16178.110 * e - 24462.770 * esq + 12422.520 * eoc;
            if (e > 0.715) {
                g520 = -5149.66 + 29936.92 * e - 54087.36 * esq + 31324.56 * eoc;
            } else {
                g520 = 1464.74 - 4664.75 * e + 3763.64 * esq;
            }
        }
        if (e < 0.7) {
            g533 = -919.22770 + 4988.6100 * e - 9064.7700 * esq + 5542.21 * eoc;
            g521 = -822.71072 + 4568.6173 * e - 8491.4146 * esq + 5337.524 * eoc;
            g532 = -853.66600 + 4690.2500 * e - 8624.7700 * esq + 5341.4 * eoc;
        } else {
            g533 = -37995.780 + 161616.52 * e - 229838.20 * esq + 109377.94 * eoc;
            g521 = -51752.104 + 218913.95 * e - 309468.16 * esq + 146349.42 * eoc;
            g532 = -40023.880 + 170470.89 * e - 242699.48 * esq + 115605.82 * eoc;
        }
        const double sini2 = sinim * sinim;
        const double f220 = 0.75 * (1.0 + 2.0 * cosim + cosisq);
        const double f221 = 1.5 * sini2;
        const double f321 = 1.875 * sinim * (1.0 - 2.0 * cosim - 3.0 * cosisq);
        const double f322 = -1.875 * sinim * (1.0 + 2.0 * cosim - 3.0 * cosisq);
        const double f441 = 35.0 * sini2 * f220;
        const double f442 = 39.3750 * sini2 * sini2;
        const double f522 = 9.84375 * sinim *
                            (sini2 * (1.0 - 2.0 * cosim - 5.0 * cosisq) +
                             0.33333333 * (-2.0 + 4.0 * cosim + 6.0 * cosisq));
        const double f523 = sinim * (4.92187512 * sini2 * (-2.0 - 4.0 * cosim + 10.0 * cosisq) +
                                     6.56250012 * (1.0 + 2.0 * cosim - 3.0 * cosisq));
        const double f542 =
            29.53125 * sinim * (2.0 - 8.0 * cosim + cosisq * (-12.0 + 8.0 * cosim + 10.0 * cosisq));
        const double f543 =
            29.53125 * sinim * (-2.0 - 8.0 * cosim + cosisq * (12.0 + 8.0 * cosim - 10.0 * cosisq));
        const double xno2 = nm * nm;
        const double ainv2 = aonv * aonv;
        double temp1 = 3.0 * xno2 * ainv2;
        double temp = temp1 * root22;
        s.d2201 = temp * f220 * g201;
        s.d2211 = temp * f221 * g211;
        temp1 = temp1 * aonv;
        temp = temp1 * root32;
        s.d3210 = temp * f321 * g310;
        s.d3222 = temp * f322 * g322;
        temp1 = temp1 * aonv;
        temp = 2.0 * temp1 * root44;
        s.d4410 = temp * f441 * g410;
        s.d4422 = temp * f442 * g422;
        temp1 = temp1 * aonv;
        temp = temp1 * root52;
        s.d5220 = temp * f522 * g520;
        s.d5232 = temp * f523 * g532;
        temp = 2.0 * temp1 * root54;
        s.d5421 = temp * f542 * g521;
        s.d5433 = temp * f543 * g533;
        s.xlamo = std::fmod(s.mo + s.nodeo + s.nodeo - theta - theta, kTwoPi);
        s.xfact = s.mdot + s.dmdt + 2.0 * (s.nodedot + s.dnodt - rptim) - s.no;
    } else {
        // One-day (synchronous) resonance.
        const double emsq = o.emsq;
        const double g200 = 1.0 + emsq * (-2.5 + 0.8125 * emsq);
        const double g310 = 1.0 + 2.0 * emsq;
        const double g300 = 1.0 + emsq * (-6.0 + 6.60937 * emsq);
        const double f220 = 0.75 * (1.0 + cosim) * (1.0 + cosim);
        const double f311 = 0.9375 * sinim * sinim * (1.0 + 3.0 * cosim) - 0.75 * (1.0 + cosim);
        double f330 = 1.0 + cosim;
        f330 = 1.875 * f330 * f330 * f330;
        double del1 = 3.0 * nm * nm * aonv * aonv;
        s.del2 = 2.0 * del1 * f220 * g200 * q22;
        s.del3 = 3.0 * del1 * f330 * g300 * q33 * aonv;
        s.del1 = del1 * f311 * g310 * q31 * aonv;
        s.xlamo = std::fmod(s.mo + s.nodeo + s.argpo - theta, kTwoPi);
        s.xfact = s.mdot + xpidot - rptim + s.dmdt + s.domdt + s.dnodt - s.no;
    }
}

}  // namespace detail

// Fills `s` from the mean elements: `jd1 + jd2` the epoch (two-part Julian date, UTC),
// `epoch` the same in days from 1949 December 31 0h (the deep-space terms read it), `no_kozai`
// the mean motion (rad/min), `ecco`, and the angles `inclo`, `nodeo`, `argpo`, `mo` (rad),
// `bstar` (1/earth radii).
inline void initialise(Satellite& s, double jd1, double jd2, double epoch, double no_kozai,
                       double ecco, double inclo, double nodeo, double argpo, double mo,
                       double bstar) {
    const double temp4 = 1.5e-12;
    const double ss = 78.0 / kRadiusEarthKm + 1.0;
    const double qzms2ttemp = (120.0 - 78.0) / kRadiusEarthKm;
    const double qzms2t = qzms2ttemp * qzms2ttemp * qzms2ttemp * qzms2ttemp;

    s = Satellite{};
    s.jd1 = jd1;
    s.jd2 = jd2;
    s.ecco = ecco;
    s.inclo = inclo;
    s.nodeo = nodeo;
    s.argpo = argpo;
    s.mo = mo;
    s.bstar = bstar;

    // The mean motion without the first-order J2 part that the element set's "Kozai" value
    // carries.
    const double eccsq = ecco * ecco;
    const double omeosq = 1.0 - eccsq;
    const double rteosq = std::sqrt(omeosq);
    const double cosio = std::cos(inclo);
    const double cosio2 = cosio * cosio;
    const double ak = std::pow(kXke / no_kozai, kX2o3);
    const double d1 = 0.75 * kJ2 * (3.0 * cosio2 - 1.0) / (rteosq * omeosq);
    double del = d1 / (ak * ak);
    const double adel = ak * (1.0 - del * del - del * (1.0 / 3.0 + 134.0 * del * del / 81.0));
    del = d1 / (adel * adel);
    s.no = no_kozai / (1.0 + del);

    const double ao = std::pow(kXke / s.no, kX2o3);
    const double sinio = std::sin(inclo);
    const double po = ao * omeosq;
    const double con42 = 1.0 - 5.0 * cosio2;
    s.con41 = -con42 - cosio2 - cosio2;
    const double posq = po * po;
    const double rp = ao * (1.0 - ecco);
    s.method = kNearEarth;
    s.gsto = gstime(epoch + kJd1950);
    s.sinio = sinio;
    s.cosio = cosio;
    s.a_no = ao;

    s.isimp = 0;
    if (rp < (220.0 / kRadiusEarthKm + 1.0)) {
        s.isimp = 1;
    }
    double sfour = ss;
    double qzms24 = qzms2t;
    const double perige = (rp - 1.0) * kRadiusEarthKm;
    // Below a perigee of 156 km the atmosphere's density function is altered.
    if (perige < 156.0) {
        sfour = perige - 78.0;
        if (perige < 98.0) {
            sfour = 20.0;
        }
        const double qzms24temp = (120.0 - sfour) / kRadiusEarthKm;
        qzms24 = qzms24temp * qzms24temp * qzms24temp * qzms24temp;
        sfour = sfour / kRadiusEarthKm + 1.0;
    }
    const double pinvsq = 1.0 / posq;
    const double tsi = 1.0 / (ao - sfour);
    s.eta = ao * ecco * tsi;
    const double etasq = s.eta * s.eta;
    const double eeta = ecco * s.eta;
    const double psisq = std::fabs(1.0 - etasq);
    const double coef = qzms24 * std::pow(tsi, 4.0);
    const double coef1 = coef / std::pow(psisq, 3.5);
    const double cc2 = coef1 * s.no *
                       (ao * (1.0 + 1.5 * etasq + eeta * (4.0 + etasq)) +
                        0.375 * kJ2 * tsi / psisq * s.con41 * (8.0 + 3.0 * etasq * (8.0 + etasq)));
    s.cc1 = bstar * cc2;
    double cc3 = 0.0;
    if (ecco > 1.0e-4) {
        cc3 = -2.0 * coef * tsi * kJ3oJ2 * s.no * sinio / ecco;
    }
    s.x1mth2 = 1.0 - cosio2;
    const double cc4 =
        2.0 * s.no * coef1 * ao * omeosq *
        (s.eta * (2.0 + 0.5 * etasq) + ecco * (0.5 + 2.0 * etasq) -
         kJ2 * tsi / (ao * psisq) *
             (-3.0 * s.con41 * (1.0 - 2.0 * eeta + etasq * (1.5 - 0.5 * eeta)) +
              0.75 * s.x1mth2 * (2.0 * etasq - eeta * (1.0 + etasq)) * std::cos(2.0 * argpo)));
    const double cc5 = 2.0 * coef1 * ao * omeosq * (1.0 + 2.75 * (etasq + eeta) + eeta * etasq);
    s.bcc4 = bstar * cc4;
    s.bcc5 = bstar * cc5;
    const double cosio4 = cosio2 * cosio2;
    const double temp1 = 1.5 * kJ2 * pinvsq * s.no;
    const double temp2 = 0.5 * temp1 * kJ2 * pinvsq;
    const double temp3 = -0.46875 * kJ4 * pinvsq * pinvsq * s.no;
    s.mdot = s.no + 0.5 * temp1 * rteosq * s.con41 +
             0.0625 * temp2 * rteosq * (13.0 - 78.0 * cosio2 + 137.0 * cosio4);
    s.argpdot = -0.5 * temp1 * con42 + 0.0625 * temp2 * (7.0 - 114.0 * cosio2 + 395.0 * cosio4) +
                temp3 * (3.0 - 36.0 * cosio2 + 49.0 * cosio4);
    const double xhdot1 = -temp1 * cosio;
    s.nodedot =
        xhdot1 + (0.5 * temp2 * (4.0 - 19.0 * cosio2) + 2.0 * temp3 * (3.0 - 7.0 * cosio2)) * cosio;
    const double xpidot = s.argpdot + s.nodedot;
    s.omgcof = bstar * cc3 * std::cos(argpo);
    s.xmcof = 0.0;
    if (ecco > 1.0e-4) {
        s.xmcof = -kX2o3 * coef * bstar / eeta;
    }
    s.nodecf = 3.5 * omeosq * xhdot1 * s.cc1;
    s.t2cof = 1.5 * s.cc1;
    // At 180 degrees of inclination 1 + cos i vanishes.
    if (std::fabs(cosio + 1.0) > 1.5e-12) {
        s.xlcof = -0.25 * kJ3oJ2 * sinio * (3.0 + 5.0 * cosio) / (1.0 + cosio);
    } else {
        s.xlcof = -0.25 * kJ3oJ2 * sinio * (3.0 + 5.0 * cosio) / temp4;
    }
    s.aycof = -0.5 * kJ3oJ2 * sinio;
    const double delmotemp = 1.0 + s.eta * std::cos(mo);
    s.delmo = delmotemp * delmotemp * delmotemp;
    s.sinmao = std::sin(mo);
    s.x7thm1 = 7.0 * cosio2 - 1.0;

    if ((2 * kPi / s.no) >= 225.0) {
        s.method = kDeepSpace;
        s.isimp = 1;
        detail::LunarSolar o;
        detail::lunar_solar(s, epoch, o);
        detail::resonance(s, o, eccsq, xpidot);
    }

    if (s.isimp != 1) {
        const double cc1sq = s.cc1 * s.cc1;
        s.d2 = 4.0 * ao * tsi * cc1sq;
        const double temp = s.d2 * tsi * s.cc1 / 3.0;
        s.d3 = (17.0 * ao + sfour) * temp;
        s.d4 = 0.5 * temp * ao * tsi * (221.0 * ao + 31.0 * sfour) * s.cc1;
        s.t3cof = s.d2 + 2.0 * cc1sq;
        s.t4cof = 0.25 * (3.0 * s.d3 + s.cc1 * (12.0 * s.d2 + 10.0 * cc1sq));
        s.t5cof = 0.2 * (3.0 * s.d4 + 12.0 * s.cc1 * s.d3 + 6.0 * s.d2 * s.d2 +
                         15.0 * cc1sq * (2.0 * s.d2 + cc1sq));
    }
}

}  // namespace tavrolin::sgp4
