// SGP4/SDP4 propagation of one element set (sgp4_init.hpp) to times since its epoch.
//
// The lanes run kLanes epochs of one set at a time in arithmetic without library calls (sin
// and cos of frames/sincos.hpp, an arc tangent and exact angle remainders of their own, the
// Kepler iteration as masked steps until every lane has stopped where the published loop
// stops, no branch on a lane's value), which the compiler turns into vector code: the states
// agree with the published arithmetic's to some 1e-12 of their size. Near-Earth and
// deep-space sets have lanes of their own; a deep-space set's resonance integrator steps
// lane by lane in the published arithmetic, carrying its state from one epoch to the next
// exactly as a restart from the epoch would compute it. published_state is the published
// arithmetic itself, library calls included, for the states the lanes hand back.
//
// The error codes are those of the published model: 1 mean eccentricity out of [-0.001, 1),
// 2 negative mean motion, 3 perturbed eccentricity out of [0, 1], 4 negative semi-latus
// rectum, 6 orbit below the Earth's surface (a state is still given). Where the code is 1 to
// 4 the state is NaN.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "../frames/sincos.hpp"
#include "sgp4_init.hpp"

namespace tavrolin::sgp4 {

inline constexpr int kLanes = 8;

// The states of kLanes epochs (km, km/s). Codes and flags are as wide as a double, so that
// the lanes' loops handle a single vector width.
struct LaneStates {
    double r[3][kLanes];
    double v[3][kLanes];
    std::int64_t error[kLanes];
    // Lanes to be done again in the published arithmetic (published_state): where the drag
    // polynomial has blown the orbit up (a decayed set's artefact: tempa^2 of 2 or more, a
    // radius past twice the epoch's semi-major axis, or a speed past 1.5 earth radii per
    // time unit, 11.9 km/s, above escape speed anywhere), the state is so ill-conditioned
    // that the lanes' few-ulp sines alone move it by centimetres.
    std::int64_t redo[kLanes];
};

namespace lanes {

using frames::sincos_formula;

// 2 pi as a sum of three doubles, the first two short enough that q times them is exact for
// |q| < 2^20.
inline constexpr double kTwoPiHi = 0x1.921fb544p+2, kTwoPiMid = 0x1.0b4611a6p-32,
                        kTwoPiLo = 0x1.3198a2e037073p-67;
inline constexpr double kInvTwoPi = 0x1.45f306dc9c883p-3;

// fmod(x, kTwoPi), exactly as the library computes it (the remainder is always a double), in
// arithmetic that vectorises: the product n kTwoPi is formed exactly as a sum of two doubles
// (Dekker), and x less its high part is exact for n >= 1 (Sterbenz). The angles of a decayed
// orbit's polynomial in time reach 10^8 rad, where a rounded reduction would move the state.
[[gnu::always_inline]] inline double fmod_turns(double x) {
    constexpr double split = 134217729.0;  // 2^27 + 1
    // kTwoPi in two halves of 26 bits.
    constexpr double y_hi = 6.2831852436065674, y_lo = kTwoPi - y_hi;
    const double ax = std::fabs(x);
    const double n = std::trunc(ax * kInvTwoPi);
    const double c = split * n;
    const double n_hi = c - (c - n);
    const double n_lo = n - n_hi;
    const double p = n * kTwoPi;
    const double p_err = ((n_hi * y_hi - p) + n_hi * y_lo + n_lo * y_hi) + n_lo * y_lo;
    double r = (ax - p) - p_err;
    // The quotient may round to the next integer either way; the remainder is then off by
    // one turn, and adding or taking that turn back is again exact (the result is a double).
    r = r < 0.0 ? r + kTwoPi : r;
    r = r >= kTwoPi ? r - kTwoPi : r;
    return std::copysign(r, x);
}

// x within half a turn of zero, for sincos_formula, whose range is limited.
[[gnu::always_inline]] inline double wrap(double x) {
    const double q = std::nearbyint(x * kInvTwoPi);
    return ((x - q * kTwoPiHi) - q * kTwoPiMid) - q * kTwoPiLo;
}

// A constant of lane l: one value for every lane, or one value per lane.
[[gnu::always_inline]] inline double at(double value, int) {
    return value;
}
[[gnu::always_inline]] inline double at(const double (&values)[kLanes], int l) {
    return values[l];
}

[[gnu::always_inline]] inline double pick(bool c, double a, double b) {
    return c ? a : b;
}

// atan2(y, x) within a few ulp, in arithmetic that vectorises: the ratio of the smaller to the
// larger magnitude, within tan(pi/8) of zero after a shift by pi/4, through the arc tangent's
// series (its remainder below 1e-17 there), then back to the quadrant.
[[gnu::always_inline]] inline double atan2(double y, double x) {
    constexpr double pi_4 = kPi / 4.0, pi_2 = kPi / 2.0, tan_pi_8 = 0.41421356237309503;
    const double ax = std::fabs(x), ay = std::fabs(y);
    const bool swap = ay > ax;
    const double num = swap ? ax : ay;
    const double den = swap ? ay : ax;
    const double q = den == 0.0 ? 0.0 : num / den;
    const bool shift = q > tan_pi_8;
    const double z = shift ? (q - 1.0) / (q + 1.0) : q;
    const double w = z * z;
    // atan z = z + z w P(w), P(w) = sum of (-1)^k w^(k-1) / (2k + 1) for k = 1..20.
    double p = 1.0 / 41.0;
#pragma GCC unroll 20
    for (int k = 19; k >= 1; --k) {
        p = (k % 2 == 1 ? -1.0 : 1.0) / (2 * k + 1) + w * p;
    }
    double a = (shift ? pi_4 : 0.0) + (z + z * (w * p));
    a = swap ? pi_2 - a : a;
    a = x < 0.0 ? kPi - a : a;
    return std::copysign(a, y);
}

}  // namespace lanes

// The elements of kLanes epochs after the secular and long-period terms, with the
// coefficients of their inclination, as the common stages read them.
struct LaneElements {
    double am[kLanes], nm[kLanes], ep[kLanes], argpp[kLanes], nodep[kLanes], mp[kLanes];
    double xincp[kLanes], sinip[kLanes], cosip[kLanes], aycof[kLanes], xlcof[kLanes];
    double con41[kLanes], x1mth2[kLanes], x7thm1[kLanes];
    std::int64_t code[kLanes];
};

// The constants the near-Earth lanes read: a Satellite (one set for every lane), or
// SetPerLane, the same fields with a value for each lane (a set of its own in each).
// clang-format off
#define TAVROLIN_SGP4_LANE_FIELDS(X)                                                         \
    X(a_no) X(argpdot) X(argpo) X(aycof) X(bcc4) X(bcc5) X(cc1) X(con41) X(cosio) X(d2)     \
    X(d3) X(d4) X(delmo) X(ecco) X(eta) X(inclo) X(mdot) X(mo) X(no) X(nodecf) X(nodedot)   \
    X(nodeo) X(omgcof) X(sinio) X(sinmao) X(t2cof) X(t3cof) X(t4cof) X(t5cof) X(x1mth2)     \
    X(x7thm1) X(xlcof) X(xmcof)
// clang-format on

struct SetPerLane {
#define TAVROLIN_SGP4_FIELD(name) double name[kLanes];
    TAVROLIN_SGP4_LANE_FIELDS(TAVROLIN_SGP4_FIELD)
#undef TAVROLIN_SGP4_FIELD

    // The constants of sets[0..kLanes).
    void gather(const Satellite* const* sets) {
        for (int l = 0; l < kLanes; ++l) {
#define TAVROLIN_SGP4_FIELD(name) name[l] = sets[l]->name;
            TAVROLIN_SGP4_LANE_FIELDS(TAVROLIN_SGP4_FIELD)
#undef TAVROLIN_SGP4_FIELD
        }
    }
};

// Secular terms of the near-Earth sets `k` (a Satellite or SetPerLane) at the kLanes times `t`
// (minutes since epoch).
template <bool kSimple, class Sets>
[[gnu::always_inline]] inline void near_earth_secular(const Sets& k, const double* t,
                                                      LaneElements& el, LaneStates& out) {
    using lanes::fmod_turns;
    using lanes::sincos_formula;
    using lanes::wrap;
    constexpr int W = kLanes;
    double* am = el.am;
    double* nm = el.nm;
    double* em = el.ep;
    double* argpm = el.argpp;
    double* nodem = el.nodep;
    double* mm = el.mp;
    std::int64_t* code = el.code;
    for (int l = 0; l < W; ++l) {
        const double tt = t[l];
        const double xmdf = lanes::at(k.mo, l) + lanes::at(k.mdot, l) * tt;
        const double argpdf = lanes::at(k.argpo, l) + lanes::at(k.argpdot, l) * tt;
        const double nodedf = lanes::at(k.nodeo, l) + lanes::at(k.nodedot, l) * tt;
        double argp = argpdf;
        double m = xmdf;
        const double t2 = tt * tt;
        nodem[l] = nodedf + lanes::at(k.nodecf, l) * t2;
        double tempa = 1.0 - lanes::at(k.cc1, l) * tt;
        double tempe = lanes::at(k.bcc4, l) * tt;
        double templ = lanes::at(k.t2cof, l) * t2;
        if constexpr (!kSimple) {
            const double delomg = lanes::at(k.omgcof, l) * tt;
            const double delmtemp = 1.0 + lanes::at(k.eta, l) * sincos_formula(wrap(xmdf)).cos;
            const double delm =
                lanes::at(k.xmcof, l) * (delmtemp * delmtemp * delmtemp - lanes::at(k.delmo, l));
            const double temp = delomg + delm;
            m = xmdf + temp;
            argp = argpdf - temp;
            const double t3 = t2 * tt;
            const double t4 = t3 * tt;
            tempa =
                tempa - lanes::at(k.d2, l) * t2 - lanes::at(k.d3, l) * t3 - lanes::at(k.d4, l) * t4;
            tempe = tempe +
                    lanes::at(k.bcc5, l) * (sincos_formula(wrap(m)).sin - lanes::at(k.sinmao, l));
            templ = templ + lanes::at(k.t3cof, l) * t3 +
                    t4 * (lanes::at(k.t4cof, l) + tt * lanes::at(k.t5cof, l));
        }
        const double a = lanes::at(k.a_no, l) * tempa * tempa;
        out.redo[l] = !(tempa * tempa < 2.0) ? 1 : 0;
        am[l] = a;
        nm[l] = kXke / (a * std::sqrt(a));
        double e = lanes::at(k.ecco, l) - tempe;
        const bool bad_e = (e >= 1.0) || (e < -0.001);
        e = lanes::pick(e < 1.0e-6, 1.0e-6, e);
        em[l] = e;
        m = m + lanes::at(k.no, l) * templ;
        double xlm = m + argp + nodem[l];
        nodem[l] = fmod_turns(nodem[l]);
        argp = fmod_turns(argp);
        xlm = fmod_turns(xlm);
        mm[l] = fmod_turns(xlm - argp - nodem[l]);
        argpm[l] = argp;
        code[l] = lanes::at(k.no, l) <= 0.0 ? 2 : (bad_e ? 1 : 0);
    }
    for (int l = 0; l < W; ++l) {
        el.xincp[l] = lanes::at(k.inclo, l);
        el.sinip[l] = lanes::at(k.sinio, l);
        el.cosip[l] = lanes::at(k.cosio, l);
        el.aycof[l] = lanes::at(k.aycof, l);
        el.xlcof[l] = lanes::at(k.xlcof, l);
        el.con41[l] = lanes::at(k.con41, l);
        el.x1mth2[l] = lanes::at(k.x1mth2, l);
        el.x7thm1[l] = lanes::at(k.x7thm1, l);
    }
}

// Kepler's equation and the short-period terms: the states of the lanes' elements.
template <class Sets>
[[gnu::always_inline]] inline void lanes_state(const Sets& k, const LaneElements& el,
                                               LaneStates& out) {
    using lanes::fmod_turns;
    using lanes::sincos_formula;
    constexpr int W = kLanes;
    const double* am = el.am;
    const double* nm = el.nm;
    const double* em = el.ep;
    const double* argpm = el.argpp;
    const double* nodem = el.nodep;
    const double* mm = el.mp;
    const std::int64_t* code = el.code;
    // Long-period periodics, then Kepler's equation for the eccentric longitude.
    double axnl[W], aynl[W], u[W], eo1[W], sineo1[W], coseo1[W];
    std::int64_t active[W];
    for (int l = 0; l < W; ++l) {
        const double ep = em[l];
        const frames::SinCos ca = sincos_formula(argpm[l]);
        axnl[l] = ep * ca.cos;
        const double temp = 1.0 / (am[l] * (1.0 - ep * ep));
        aynl[l] = ep * ca.sin + temp * el.aycof[l];
        const double xl = mm[l] + argpm[l] + nodem[l] + temp * el.xlcof[l] * axnl[l];
        u[l] = fmod_turns(xl - nodem[l]);
        eo1[l] = u[l];
        active[l] = 1;
        sineo1[l] = 0.0;
        coseo1[l] = 0.0;
    }
    for (int k = 0; k < 10; ++k) {
        std::int64_t any = 0;
        for (int l = 0; l < W; ++l) {
            const frames::SinCos ce = sincos_formula(eo1[l]);
            double tem5 = 1.0 - ce.cos * axnl[l] - ce.sin * aynl[l];
            tem5 = (u[l] - aynl[l] * ce.cos + axnl[l] * ce.sin - eo1[l]) / tem5;
            tem5 = std::fabs(tem5) >= 0.95 ? (tem5 > 0.0 ? 0.95 : -0.95) : tem5;
            const bool on = active[l] != 0;
            sineo1[l] = on ? ce.sin : sineo1[l];
            coseo1[l] = on ? ce.cos : coseo1[l];
            eo1[l] = on ? eo1[l] + tem5 : eo1[l];
            const std::int64_t next = (on && std::fabs(tem5) >= 1.0e-12) ? 1 : 0;
            active[l] = next;
            any |= next;
        }
        if (any == 0) {
            break;
        }
    }

    // Short-period periodics and the state.
    for (int l = 0; l < W; ++l) {
        const double a = am[l];
        const double ax = axnl[l], ay = aynl[l];
        const double ecose = ax * coseo1[l] + ay * sineo1[l];
        const double esine = ax * sineo1[l] - ay * coseo1[l];
        const double el2 = ax * ax + ay * ay;
        const double pl = a * (1.0 - el2);
        const double rl = a * (1.0 - ecose);
        const double rdotl = std::sqrt(a) * esine / rl;
        const double rvdotl = std::sqrt(pl) / rl;
        const double betal = std::sqrt(1.0 - el2);
        double temp = esine / (1.0 + betal);
        const double sinu = a / rl * (sineo1[l] - ay - ax * temp);
        const double cosu = a / rl * (coseo1[l] - ax + ay * temp);
        const double sin2u = (cosu + cosu) * sinu;
        const double cos2u = 1.0 - 2.0 * sinu * sinu;
        temp = 1.0 / pl;
        const double temp1 = 0.5 * kJ2 * temp;
        const double temp2 = temp1 * temp;
        const double con41 = el.con41[l], x1mth2 = el.x1mth2[l];
        const double cosip = el.cosip[l], sinip = el.sinip[l];
        const double mrt = rl * (1.0 - 1.5 * temp2 * betal * con41) + 0.5 * temp1 * x1mth2 * cos2u;
        // The argument of latitude is atan2(sinu, cosu) less a small correction: its sine and
        // cosine follow from those of the two parts, without the arc tangent.
        const double du = 0.25 * temp2 * el.x7thm1[l] * sin2u;
        const double xnode = nodem[l] + 1.5 * temp2 * cosip * sin2u;
        const double xinc = el.xincp[l] + 1.5 * temp2 * cosip * sinip * cos2u;
        const double mvt = rdotl - nm[l] * temp1 * x1mth2 * sin2u / kXke;
        const double rvdot = rvdotl + nm[l] * temp1 * (x1mth2 * cos2u + 1.5 * con41) / kXke;

        const double h = std::sqrt(sinu * sinu + cosu * cosu);
        const double s0 = sinu / h, c0 = cosu / h;
        const frames::SinCos cd = sincos_formula(du);
        const double sinsu = s0 * cd.cos - c0 * cd.sin;
        const double cossu = c0 * cd.cos + s0 * cd.sin;
        const frames::SinCos cn = sincos_formula(xnode);
        const frames::SinCos ci = sincos_formula(xinc);
        const double snod = cn.sin, cnod = cn.cos, sini = ci.sin, cosi = ci.cos;
        const double xmx = -snod * cosi;
        const double xmy = cnod * cosi;
        const double ux = xmx * sinsu + cnod * cossu;
        const double uy = xmy * sinsu + snod * cossu;
        const double uz = sini * sinsu;
        const double vx = xmx * cossu - cnod * sinsu;
        const double vy = xmy * cossu - snod * sinsu;
        const double vz = sini * cossu;

        const bool blown_up =
            !(mrt < 2.0 * lanes::at(k.a_no, l)) || !(mvt * mvt + rvdot * rvdot < 2.25);
        out.redo[l] = blown_up ? 1 : out.redo[l];
        std::int64_t c = code[l];
        c = c != 0 ? c : (pl < 0.0 ? 4 : (mrt < 1.0 ? 6 : 0));
        out.error[l] = c;
        const bool none = c != 0 && c != 6;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        out.r[0][l] = none ? nan : (mrt * ux) * kRadiusEarthKm;
        out.r[1][l] = none ? nan : (mrt * uy) * kRadiusEarthKm;
        out.r[2][l] = none ? nan : (mrt * uz) * kRadiusEarthKm;
        out.v[0][l] = none ? nan : (mvt * ux + rvdot * vx) * kVkmPerSec;
        out.v[1][l] = none ? nan : (mvt * uy + rvdot * vy) * kVkmPerSec;
        out.v[2][l] = none ? nan : (mvt * uz + rvdot * vz) * kVkmPerSec;
    }
}

// States at the kLanes times `t` (minutes since epoch) of the near-Earth set `s`.
template <bool kSimple>
[[gnu::always_inline]] inline void near_earth_lanes(const Satellite& s, const double* t,
                                                    LaneStates& out) {
    LaneElements el;
    near_earth_secular<kSimple>(s, t, el, out);
    lanes_state(s, el, out);
}

// States of the near-Earth sets `sets[l]` at the times `t[l]`, a set of its own in each lane:
// for calls with fewer epochs than lanes. Each lane's arithmetic is that of near_earth_lanes,
// so a state comes out the same either way.
template <bool kSimple>
[[gnu::always_inline]] inline void near_earth_lanes(const SetPerLane& sets, const double* t,
                                                    LaneStates& out) {
    LaneElements el;
    near_earth_secular<kSimple>(sets, t, el, out);
    lanes_state(sets, el, out);
}

// The resonance integrator's state: the last step reached (minutes since epoch) and the
// mean longitude and motion there. Steps of 720 minutes from the epoch, towards the time.
// The rates at that step are kept too: the epochs of a series mostly share a step.
struct Resonance {
    double atime = 0.0;
    double xli = 0.0;
    double xni = 0.0;
    bool have_rates = false;  // xndt, xldot, xnddt are those of the step
    double xndt = 0.0, xldot = 0.0, xnddt = 0.0;
};

namespace deep {

// Lunar-solar periodics at `t` (published arithmetic) applied to the elements.
inline void periodics(const Satellite& s, double t, double& ep, double& inclp, double& nodep,
                      double& argpp, double& mp) {
    const double zns = 1.19459e-5, zes = 0.01675, znl = 1.5835218e-4, zel = 0.05490;
    double zm = s.zmos + zns * t;
    double zf = zm + 2.0 * zes * std::sin(zm);
    double sinzf = std::sin(zf);
    double f2 = 0.5 * sinzf * sinzf - 0.25;
    double f3 = -0.5 * sinzf * std::cos(zf);
    const double ses = s.se2 * f2 + s.se3 * f3;
    const double sis = s.si2 * f2 + s.si3 * f3;
    const double sls = s.sl2 * f2 + s.sl3 * f3 + s.sl4 * sinzf;
    const double sghs = s.sgh2 * f2 + s.sgh3 * f3 + s.sgh4 * sinzf;
    const double shs = s.sh2 * f2 + s.sh3 * f3;
    zm = s.zmol + znl * t;
    zf = zm + 2.0 * zel * std::sin(zm);
    sinzf = std::sin(zf);
    f2 = 0.5 * sinzf * sinzf - 0.25;
    f3 = -0.5 * sinzf * std::cos(zf);
    const double sel = s.ee2 * f2 + s.e3 * f3;
    const double sil = s.xi2 * f2 + s.xi3 * f3;
    const double sll = s.xl2 * f2 + s.xl3 * f3 + s.xl4 * sinzf;
    const double sghl = s.xgh2 * f2 + s.xgh3 * f3 + s.xgh4 * sinzf;
    const double shll = s.xh2 * f2 + s.xh3 * f3;
    double pe = ses + sel;
    double pinc = sis + sil;
    double pl = sls + sll;
    double pgh = sghs + sghl;
    double ph = shs + shll;

    pe = pe - s.peo;
    pinc = pinc - s.pinco;
    pl = pl - s.plo;
    pgh = pgh - s.pgho;
    ph = ph - s.pho;
    inclp = inclp + pinc;
    ep = ep + pe;
    const double sinip = std::sin(inclp);
    const double cosip = std::cos(inclp);
    // Lyddane's form below 0.2 rad of the perturbed inclination, where 1/sin i is large.
    if (inclp >= 0.2) {
        ph = ph / sinip;
        pgh = pgh - cosip * ph;
        argpp = argpp + pgh;
        nodep = nodep + ph;
        mp = mp + pl;
    } else {
        const double sinop = std::sin(nodep);
        const double cosop = std::cos(nodep);
        double alfdp = sinip * sinop;
        double betdp = sinip * cosop;
        const double dalf = ph * cosop + pinc * cosip * sinop;
        const double dbet = -ph * sinop + pinc * cosip * cosop;
        alfdp = alfdp + dalf;
        betdp = betdp + dbet;
        nodep = std::fmod(nodep, kTwoPi);
        double xls = mp + argpp + cosip * nodep;
        const double dls = pl + pgh - pinc * nodep * sinip;
        xls = xls + dls;
        const double xnoh = nodep;
        nodep = std::atan2(alfdp, betdp);
        if (std::fabs(xnoh - nodep) > kPi) {
            if (nodep < xnoh) {
                nodep = nodep + kTwoPi;
            } else {
                nodep = nodep - kTwoPi;
            }
        }
        mp = mp + pl;
        argpp = xls - mp - cosip * nodep;
    }
}

// Deep-space secular and resonance terms at `t`: updates em, inclm, argpm, nodem, mm, nm.
inline void secular(const Satellite& s, double t, Resonance& res, double& em, double& argpm,
                    double& inclm, double& mm, double& nodem, double& nm) {
    const double fasx2 = 0.13130908, fasx4 = 2.8843198, fasx6 = 0.37448087, g22 = 5.7686396,
                 g32 = 0.95240898, g44 = 1.8014998, g52 = 1.0508330, g54 = 4.4108898,
                 rptim = 4.37526908801129966e-3, stepp = 720.0, stepn = -720.0, step2 = 259200.0;
    em = em + s.dedt * t;
    inclm = inclm + s.didt * t;
    argpm = argpm + s.domdt * t;
    nodem = nodem + s.dnodt * t;
    mm = mm + s.dmdt * t;
    if (s.irez == 0) {
        return;
    }
    const double theta = std::fmod(s.gsto + t * rptim, kTwoPi);
    // Stepping on from the state reached for an earlier time repeats the steps a restart
    // from the epoch would take; towards the epoch, or across it, the state restarts.
    if ((res.atime == 0.0) || (t * res.atime <= 0.0) || (std::fabs(t) < std::fabs(res.atime))) {
        // At the epoch already, the rates kept are those of the epoch.
        res.have_rates = res.have_rates && res.atime == 0.0;
        res.atime = 0.0;
        res.xni = s.no;
        res.xli = s.xlamo;
    }
    const double delt = t > 0.0 ? stepp : stepn;
    double xndt, xldot, xnddt, ft;
    for (;;) {
        if (res.have_rates) {
            xndt = res.xndt;
            xldot = res.xldot;
            xnddt = res.xnddt;
        } else if (s.irez != 2) {
            xndt = s.del1 * std::sin(res.xli - fasx2) + s.del2 * std::sin(2.0 * (res.xli - fasx4)) +
                   s.del3 * std::sin(3.0 * (res.xli - fasx6));
            xldot = res.xni + s.xfact;
            xnddt = s.del1 * std::cos(res.xli - fasx2) +
                    2.0 * s.del2 * std::cos(2.0 * (res.xli - fasx4)) +
                    3.0 * s.del3 * std::cos(3.0 * (res.xli - fasx6));
            xnddt = xnddt * xldot;
        } else {
            const double xomi = s.argpo + s.argpdot * res.atime;
            const double x2omi = xomi + xomi;
            const double x2li = res.xli + res.xli;
            const double xli = res.xli;
            xndt = s.d2201 * std::sin(x2omi + xli - g22) + s.d2211 * std::sin(xli - g22) +
                   s.d3210 * std::sin(xomi + xli - g32) + s.d3222 * std::sin(-xomi + xli - g32) +
                   s.d4410 * std::sin(x2omi + x2li - g44) + s.d4422 * std::sin(x2li - g44) +
                   s.d5220 * std::sin(xomi + xli - g52) + s.d5232 * std::sin(-xomi + xli - g52) +
                   s.d5421 * std::sin(xomi + x2li - g54) + s.d5433 * std::sin(-xomi + x2li - g54);
            xldot = res.xni + s.xfact;
            xnddt = s.d2201 * std::cos(x2omi + xli - g22) + s.d2211 * std::cos(xli - g22) +
                    s.d3210 * std::cos(xomi + xli - g32) + s.d3222 * std::cos(-xomi + xli - g32) +
                    s.d5220 * std::cos(xomi + xli - g52) + s.d5232 * std::cos(-xomi + xli - g52) +
                    2.0 * (s.d4410 * std::cos(x2omi + x2li - g44) + s.d4422 * std::cos(x2li - g44) +
                           s.d5421 * std::cos(xomi + x2li - g54) +
                           s.d5433 * std::cos(-xomi + x2li - g54));
            xnddt = xnddt * xldot;
        }
        if (std::fabs(t - res.atime) >= stepp) {
            res.xli = res.xli + xldot * delt + xndt * step2;
            res.xni = res.xni + xndt * delt + xnddt * step2;
            res.atime = res.atime + delt;
            res.have_rates = false;
        } else {
            res.xndt = xndt;
            res.xldot = xldot;
            res.xnddt = xnddt;
            res.have_rates = true;
            ft = t - res.atime;
            break;
        }
    }
    nm = res.xni + xndt * ft + xnddt * ft * ft * 0.5;
    const double xl = res.xli + xldot * ft + xndt * ft * ft * 0.5;
    if (s.irez != 1) {
        mm = xl - 2.0 * nodem + 2.0 * theta;
    } else {
        mm = xl - nodem - argpm + theta;
    }
    const double dndt = nm - s.no;
    nm = s.no + dndt;
}

}  // namespace deep

// States at the kLanes times `t` (minutes since epoch) of the deep-space set `s`, the times
// in order for the resonance integrator `res` to step on from one to the next. The integrator
// runs lane by lane in the published arithmetic; everything else as the near-Earth lanes.
[[gnu::always_inline]] inline void deep_space_lanes(const Satellite& s, const double* t,
                                                    Resonance& res, LaneStates& out) {
    using lanes::fmod_turns;
    using lanes::sincos_formula;
    using lanes::wrap;
    constexpr int W = kLanes;
    constexpr double zns = 1.19459e-5, zes = 0.01675, znl = 1.5835218e-4, zel = 0.05490;
    double tempa[W], tempe[W], templ[W], em[W], inclm[W], argpm[W], nodem[W], mm[W], nm[W];
    for (int l = 0; l < W; ++l) {
        const double tt = t[l];
        const double t2 = tt * tt;
        mm[l] = s.mo + s.mdot * tt;
        argpm[l] = s.argpo + s.argpdot * tt;
        nodem[l] = (s.nodeo + s.nodedot * tt) + s.nodecf * t2;
        tempa[l] = 1.0 - s.cc1 * tt;
        tempe[l] = s.bcc4 * tt;
        templ[l] = s.t2cof * t2;
        em[l] = s.ecco;
        inclm[l] = s.inclo;
        nm[l] = s.no;
        deep::secular(s, tt, res, em[l], argpm[l], inclm[l], mm[l], nodem[l], nm[l]);
    }
    LaneElements el;
    for (int l = 0; l < W; ++l) {
        const double tt = t[l];
        std::int64_t code = nm[l] <= 0.0 ? 2 : 0;
        // (xke / n)^(2/3) by Newton's steps on y^3 = (xke / n)^2 from the epoch's value: n
        // moves by parts in a thousand at most, so three steps leave an ulp or two.
        double a0 = s.a_no;
        if (s.irez != 0) {
            const double x = kXke / nm[l];
            const double x2 = x * x;
            a0 = (2.0 * a0 + x2 / (a0 * a0)) / 3.0;
            a0 = (2.0 * a0 + x2 / (a0 * a0)) / 3.0;
            a0 = (2.0 * a0 + x2 / (a0 * a0)) / 3.0;
        }
        const double am = a0 * tempa[l] * tempa[l];
        out.redo[l] = !(tempa[l] * tempa[l] < 2.0) ? 1 : 0;
        el.am[l] = am;
        el.nm[l] = kXke / (am * std::sqrt(am));
        double e = em[l] - tempe[l];
        code = code != 0 ? code : ((e >= 1.0) || (e < -0.001) ? 1 : 0);
        e = lanes::pick(e < 1.0e-6, 1.0e-6, e);
        double m = mm[l] + s.no * templ[l];
        double xlm = m + argpm[l] + nodem[l];
        const double nodef = fmod_turns(nodem[l]);
        const double argpf = fmod_turns(argpm[l]);
        xlm = fmod_turns(xlm);
        m = fmod_turns(xlm - argpf - nodef);

        // Lunar-solar periodics.
        double zm = wrap(s.zmos + zns * tt);
        double zf = zm + 2.0 * zes * sincos_formula(zm).sin;
        frames::SinCos cz = sincos_formula(zf);
        double sinzf = cz.sin;
        double f2 = 0.5 * sinzf * sinzf - 0.25;
        double f3 = -0.5 * sinzf * cz.cos;
        const double ses = s.se2 * f2 + s.se3 * f3;
        const double sis = s.si2 * f2 + s.si3 * f3;
        const double sls = s.sl2 * f2 + s.sl3 * f3 + s.sl4 * sinzf;
        const double sghs = s.sgh2 * f2 + s.sgh3 * f3 + s.sgh4 * sinzf;
        const double shs = s.sh2 * f2 + s.sh3 * f3;
        zm = wrap(s.zmol + znl * tt);
        zf = zm + 2.0 * zel * sincos_formula(zm).sin;
        cz = sincos_formula(zf);
        sinzf = cz.sin;
        f2 = 0.5 * sinzf * sinzf - 0.25;
        f3 = -0.5 * sinzf * cz.cos;
        const double sel = s.ee2 * f2 + s.e3 * f3;
        const double sil = s.xi2 * f2 + s.xi3 * f3;
        const double sll = s.xl2 * f2 + s.xl3 * f3 + s.xl4 * sinzf;
        const double sghl = s.xgh2 * f2 + s.xgh3 * f3 + s.xgh4 * sinzf;
        const double shll = s.xh2 * f2 + s.xh3 * f3;
        const double pe = (ses + sel) - s.peo;
        const double pinc = (sis + sil) - s.pinco;
        const double pl = (sls + sll) - s.plo;
        const double pgh = (sghs + sghl) - s.pgho;
        const double ph = (shs + shll) - s.pho;
        double inclp = inclm[l] + pinc;
        const double ep = e + pe;
        const frames::SinCos ci = sincos_formula(wrap(inclp));
        const double sinip = ci.sin, cosip = ci.cos;
        // Both forms, then the one the perturbed inclination asks for.
        const double ph_a = ph / sinip;
        const double argp_a = argpf + (pgh - cosip * ph_a);
        const double node_a = nodef + ph_a;
        const frames::SinCos co = sincos_formula(nodef);
        const double alfdp = sinip * co.sin + (ph * co.cos + pinc * cosip * co.sin);
        const double betdp = sinip * co.cos + (-ph * co.sin + pinc * cosip * co.cos);
        const double xls = (m + argpf + cosip * nodef) + (pl + pgh - pinc * nodef * sinip);
        double node_b = lanes::atan2(alfdp, betdp);
        const bool far = std::fabs(nodef - node_b) > kPi;
        node_b = far ? (node_b < nodef ? node_b + kTwoPi : node_b - kTwoPi) : node_b;
        const double mp = m + pl;
        const double argp_b = xls - mp - cosip * node_b;
        const bool direct = inclp >= 0.2;
        double argpp = direct ? argp_a : argp_b;
        double nodep = direct ? node_a : node_b;
        const bool flip = inclp < 0.0;
        inclp = flip ? -inclp : inclp;
        nodep = flip ? nodep + kPi : nodep;
        argpp = flip ? argpp - kPi : argpp;
        code = code != 0 ? code : ((ep < 0.0) || (ep > 1.0) ? 3 : 0);

        const frames::SinCos cp = sincos_formula(wrap(inclp));
        const double sinp = cp.sin, cosp = cp.cos;
        const double lcof = -0.25 * kJ3oJ2 * sinp * (3.0 + 5.0 * cosp);
        const double cosisq = cosp * cosp;
        el.ep[l] = ep;
        el.argpp[l] = fmod_turns(argpp);
        el.nodep[l] = fmod_turns(nodep);
        el.mp[l] = fmod_turns(mp);
        el.xincp[l] = inclp;
        el.sinip[l] = sinp;
        el.cosip[l] = cosp;
        el.aycof[l] = -0.5 * kJ3oJ2 * sinp;
        el.xlcof[l] = std::fabs(cosp + 1.0) > 1.5e-12 ? lcof / (1.0 + cosp) : lcof / 1.5e-12;
        el.con41[l] = 3.0 * cosisq - 1.0;
        el.x1mth2[l] = 1.0 - cosisq;
        el.x7thm1[l] = 7.0 * cosisq - 1.0;
        el.code[l] = code;
    }
    lanes_state(s, el, out);
}

// The state at `t` (minutes since epoch) of the set `s` in the published arithmetic, library
// calls included; returns the error code. `res` carries the resonance integrator of a
// deep-space set from the previous call for the same set (a default one at first).
template <bool kDeep>
std::uint8_t published_state(const Satellite& s, double t, Resonance& res, double r[3],
                             double v[3]) {
    const double temp4 = 1.5e-12;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int k = 0; k < 3; ++k) {
        r[k] = nan;
        v[k] = nan;
    }
    const double xmdf = s.mo + s.mdot * t;
    const double argpdf = s.argpo + s.argpdot * t;
    const double nodedf = s.nodeo + s.nodedot * t;
    double argpm = argpdf;
    double mm = xmdf;
    const double t2 = t * t;
    double nodem = nodedf + s.nodecf * t2;
    double tempa = 1.0 - s.cc1 * t;
    double tempe = s.bcc4 * t;
    double templ = s.t2cof * t2;
    if (s.isimp != 1) {
        const double delomg = s.omgcof * t;
        const double delmtemp = 1.0 + s.eta * std::cos(xmdf);
        const double delm = s.xmcof * (delmtemp * delmtemp * delmtemp - s.delmo);
        const double temp = delomg + delm;
        mm = xmdf + temp;
        argpm = argpdf - temp;
        const double t3 = t2 * t;
        const double t4 = t3 * t;
        tempa = tempa - s.d2 * t2 - s.d3 * t3 - s.d4 * t4;
        tempe = tempe + s.bcc5 * (std::sin(mm) - s.sinmao);
        templ = templ + s.t3cof * t3 + t4 * (s.t4cof + t * s.t5cof);
    }

    double nm = s.no;
    double em = s.ecco;
    double inclm = s.inclo;
    if constexpr (kDeep) {
        deep::secular(s, t, res, em, argpm, inclm, mm, nodem, nm);
    }
    if (nm <= 0.0) {
        return 2;
    }
    const double am = std::pow((kXke / nm), kX2o3) * tempa * tempa;
    nm = kXke / std::pow(am, 1.5);
    em = em - tempe;
    if ((em >= 1.0) || (em < -0.001)) {
        return 1;
    }
    if (em < 1.0e-6) {
        em = 1.0e-6;
    }
    mm = mm + s.no * templ;
    double xlm = mm + argpm + nodem;
    nodem = std::fmod(nodem, kTwoPi);
    argpm = std::fmod(argpm, kTwoPi);
    xlm = std::fmod(xlm, kTwoPi);
    mm = std::fmod(xlm - argpm - nodem, kTwoPi);

    double ep = em;
    double xincp = inclm;
    double argpp = argpm;
    double nodep = nodem;
    double mp = mm;
    double sinip = std::sin(inclm);
    double cosip = std::cos(inclm);
    double aycof = s.aycof;
    double xlcof = s.xlcof;
    if constexpr (kDeep) {
        deep::periodics(s, t, ep, xincp, nodep, argpp, mp);
        if (xincp < 0.0) {
            xincp = -xincp;
            nodep = nodep + kPi;
            argpp = argpp - kPi;
        }
        if ((ep < 0.0) || (ep > 1.0)) {
            return 3;
        }
        sinip = std::sin(xincp);
        cosip = std::cos(xincp);
        aycof = -0.5 * kJ3oJ2 * sinip;
        if (std::fabs(cosip + 1.0) > 1.5e-12) {
            xlcof = -0.25 * kJ3oJ2 * sinip * (3.0 + 5.0 * cosip) / (1.0 + cosip);
        } else {
            xlcof = -0.25 * kJ3oJ2 * sinip * (3.0 + 5.0 * cosip) / temp4;
        }
    }
    const double axnl = ep * std::cos(argpp);
    double temp = 1.0 / (am * (1.0 - ep * ep));
    const double aynl = ep * std::sin(argpp) + temp * aycof;
    const double xl = mp + argpp + nodep + temp * xlcof * axnl;

    const double u = std::fmod(xl - nodep, kTwoPi);
    double eo1 = u;
    double tem5 = 9999.9;
    double sineo1 = 0.0, coseo1 = 0.0;
    for (int ktr = 1; std::fabs(tem5) >= 1.0e-12 && ktr <= 10; ++ktr) {
        sineo1 = std::sin(eo1);
        coseo1 = std::cos(eo1);
        tem5 = 1.0 - coseo1 * axnl - sineo1 * aynl;
        tem5 = (u - aynl * coseo1 + axnl * sineo1 - eo1) / tem5;
        if (std::fabs(tem5) >= 0.95) {
            tem5 = tem5 > 0.0 ? 0.95 : -0.95;
        }
        eo1 = eo1 + tem5;
    }

    const double ecose = axnl * coseo1 + aynl * sineo1;
    const double esine = axnl * sineo1 - aynl * coseo1;
    const double el2 = axnl * axnl + aynl * aynl;
    const double pl = am * (1.0 - el2);
    if (pl < 0.0) {
        return 4;
    }
    const double rl = am * (1.0 - ecose);
    const double rdotl = std::sqrt(am) * esine / rl;
    const double rvdotl = std::sqrt(pl) / rl;
    const double betal = std::sqrt(1.0 - el2);
    temp = esine / (1.0 + betal);
    const double sinu = am / rl * (sineo1 - aynl - axnl * temp);
    const double cosu = am / rl * (coseo1 - axnl + aynl * temp);
    double su = std::atan2(sinu, cosu);
    const double sin2u = (cosu + cosu) * sinu;
    const double cos2u = 1.0 - 2.0 * sinu * sinu;
    temp = 1.0 / pl;
    const double temp1 = 0.5 * kJ2 * temp;
    const double temp2 = temp1 * temp;

    double con41 = s.con41, x1mth2 = s.x1mth2, x7thm1 = s.x7thm1;
    if constexpr (kDeep) {
        const double cosisq = cosip * cosip;
        con41 = 3.0 * cosisq - 1.0;
        x1mth2 = 1.0 - cosisq;
        x7thm1 = 7.0 * cosisq - 1.0;
    }
    const double mrt = rl * (1.0 - 1.5 * temp2 * betal * con41) + 0.5 * temp1 * x1mth2 * cos2u;
    su = su - 0.25 * temp2 * x7thm1 * sin2u;
    const double xnode = nodep + 1.5 * temp2 * cosip * sin2u;
    const double xinc = xincp + 1.5 * temp2 * cosip * sinip * cos2u;
    const double mvt = rdotl - nm * temp1 * x1mth2 * sin2u / kXke;
    const double rvdot = rvdotl + nm * temp1 * (x1mth2 * cos2u + 1.5 * con41) / kXke;

    const double sinsu = std::sin(su);
    const double cossu = std::cos(su);
    const double snod = std::sin(xnode);
    const double cnod = std::cos(xnode);
    const double sini = std::sin(xinc);
    const double cosi = std::cos(xinc);
    const double xmx = -snod * cosi;
    const double xmy = cnod * cosi;
    const double ux = xmx * sinsu + cnod * cossu;
    const double uy = xmy * sinsu + snod * cossu;
    const double uz = sini * sinsu;
    const double vx = xmx * cossu - cnod * sinsu;
    const double vy = xmy * cossu - snod * sinsu;
    const double vz = sini * cossu;
    r[0] = (mrt * ux) * kRadiusEarthKm;
    r[1] = (mrt * uy) * kRadiusEarthKm;
    r[2] = (mrt * uz) * kRadiusEarthKm;
    v[0] = (mvt * ux + rvdot * vx) * kVkmPerSec;
    v[1] = (mvt * uy + rvdot * vy) * kVkmPerSec;
    v[2] = (mvt * uz + rvdot * vz) * kVkmPerSec;
    return mrt < 1.0 ? 6 : 0;
}

}  // namespace tavrolin::sgp4
