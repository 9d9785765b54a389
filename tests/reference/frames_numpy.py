"""The NumPy path of the frame rotations, kept as the reference of the native kernel.

The same models and the same sequence of floating-point operations as the kernel
(tavrolin.frames._rotation), by blocks of whole-array NumPy steps: X, Y and s + XY/2 of the
IAU 2006/2000A series at nodes every half day of TT, interpolated by 6-point Lagrange
polynomials (in power form here); ERA and GMST 1982 by the formulas of erfa.era00 and
erfa.gmst82; the Earth orientation in use (tavrolin.time.eop) interpolated per epoch, the pole's
sines and cosines by their series. The two agree to the rounding of sin, cos and the
interpolation (a few ulp of the rotation).
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Sequence

import erfa
import numpy as np

from tavrolin.frames.frames import _FIRST, _NODE_STEP_DAYS, _ORDER, OMEGA_ERA, OMEGA_GMST82, _node_values
from tavrolin.time import eop
from tavrolin.time.time import Time

_J2000 = 2451545.0
_SECONDS_PER_DAY = 86400.0
_TT_MINUS_TAI = 32.184
#: Rate of the TIO locator s', rad per Julian century of TT (``erfa.sp00``).
_SP_RATE = -47e-6 * math.pi / (180.0 * 3600.0)
# Row p of this matrix gives the coefficient of f**p of the interpolating
# polynomial from the values at nodes _FIRST .. _FIRST+_ORDER-1.
_POWER_FROM_VALUES = np.linalg.inv(
    np.vander(np.arange(_FIRST, _FIRST + _ORDER, dtype=np.float64), _ORDER, increasing=True)
)
# Rows per block: the chain of elementwise operations then works in cache.
_CHUNK = 8192


def _blocks(n: int) -> Iterator[slice]:
    for start in range(0, n, _CHUNK):
        yield slice(start, min(start + _CHUNK, n))


class _CipSeries:
    """CIP X, Y and CIO locator s (IAU 2006/2000A) at a set of TT epochs.

    Either exact at every epoch or, when cheaper, interpolated from the node
    grid (see the module docstring): X and Y by quintic polynomials per node
    interval, s through ``s + XY/2``, which is smooth enough (its nutation
    terms are tiny) for linear interpolation to stay below 1e-12 rad.

    Gathering per-epoch coefficients costs more than the polynomials
    themselves, so densely sampled sorted epochs are split at node
    boundaries and each piece is evaluated with scalar coefficients.
    """

    def __init__(self, tt1: np.ndarray, tt2: np.ndarray, tio_locator: bool = False) -> None:
        """``tio_locator``: give ``s - s'`` in place of ``s``, so that the angle
        ``ERA - s`` of the matrix becomes ``ERA - s + s'`` (see :class:`_Orientation`)."""
        n = tt1.size
        self._n = n
        self._exact = None
        if n == 0:
            self._exact = (np.empty(0), np.empty(0), np.empty(0))
            return
        u = tt1 - _J2000
        u += tt2
        u /= _NODE_STEP_DAYS
        k = np.floor(u)
        kmin, kmax = int(k.min()), int(k.max())
        intervals = kmax - kmin + 1
        span = intervals + _ORDER - 1
        if n <= span:
            # Few epochs, or spread widely: count the nodes they need.
            present = np.zeros(span, dtype=bool)
            present[(k - kmin).astype(np.intp)] = True
            needed = np.zeros(span, dtype=bool)
            for j in range(_ORDER):
                needed[j : j + intervals] |= present[:intervals]
            if n <= np.count_nonzero(needed):
                x, y, s = erfa.xys06a(tt1, tt2)
                if tio_locator:
                    s -= _SP_RATE / 36525.0 * ((tt1 - _J2000) + tt2)
                self._exact = (x, y, s)
                return
            nodes = np.flatnonzero(needed) + (kmin + _FIRST)
        else:
            nodes = np.arange(kmin + _FIRST, kmin + _FIRST + span)
        values = np.zeros((span, 3))
        values[nodes - (kmin + _FIRST)] = _node_values(nodes)
        if tio_locator:
            # s' is linear in TT: its node values interpolate it exactly.
            days = np.arange(kmin + _FIRST, kmin + _FIRST + span) * _NODE_STEP_DAYS
            values[:, 2] -= _SP_RATE / 36525.0 * days
        windows = np.lib.stride_tricks.sliding_window_view(values, _ORDER, axis=0)
        # (intervals, 3, _ORDER) @ (_ORDER, _ORDER).T: power coefficients per interval.
        coef = windows @ _POWER_FROM_VALUES.T
        self._cx = [np.ascontiguousarray(coef[:, 0, p]) for p in range(_ORDER)]
        self._cy = [np.ascontiguousarray(coef[:, 1, p]) for p in range(_ORDER)]
        self._cs = [np.ascontiguousarray(coef[:, 2, p]) for p in range(_ORDER)]
        self._u, self._kmin, self._kmax = u, kmin, kmax
        # Pieces much shorter than a block would cost more in loop overhead
        # than the gathers they avoid.
        self._split = n >= 4096 * intervals and bool(np.all(u[1:] >= u[:-1]))

    def blocks(self) -> Iterator[tuple[slice, int]]:
        """Yield ``(slice, interval)`` covering all epochs; ``interval`` is
        the node interval (relative to the first) holding the whole slice,
        or -1 when the slice spans several."""
        n = self._n
        if self._exact is not None or not self._split:
            for sl in _blocks(n):
                yield sl, -1
            return
        edges = np.searchsorted(self._u, np.arange(self._kmin + 1, self._kmax + 1), side="left")
        starts = [0, *edges.tolist()]
        stops = [*edges.tolist(), n]
        for i, (lo, hi) in enumerate(zip(starts, stops)):
            for a in range(lo, hi, _CHUNK):
                yield slice(a, min(a + _CHUNK, hi)), i

    def evaluate(self, sl: slice, interval: int, x: np.ndarray, y: np.ndarray, s: np.ndarray, work: Scratch) -> None:
        """Write X, Y, s of the epochs ``sl`` into ``x``, ``y``, ``s``."""
        if self._exact is not None:
            ex, ey, es = self._exact
            x[...], y[...], s[...] = ex[sl], ey[sl], es[sl]
            return
        f, t = work.f, work.t1
        u = self._u[sl]
        if interval >= 0:
            np.subtract(u, self._kmin + interval, out=f)
            for coefs, acc in ((self._cx, x), (self._cy, y), (self._cs, s)):
                np.multiply(f, coefs[-1][interval], out=acc)
                for c in coefs[-2:0:-1]:
                    acc += c[interval]
                    acc *= f
                acc += coefs[0][interval]
        else:
            np.floor(u, out=t)
            np.subtract(u, t, out=f)
            t -= self._kmin
            idx = work.idx
            idx[...] = t
            for coefs, acc in ((self._cx, x), (self._cy, y), (self._cs, s)):
                np.take(coefs[-1], idx, out=acc)
                for c in coefs[-2::-1]:
                    acc *= f
                    np.take(c, idx, out=t)
                    acc += t
        np.multiply(x, y, out=t)
        t *= 0.5
        s -= t


class Scratch:
    """Named rows of one preallocated block, reused for every block of a call.

    Every step of the kernels writes into these: fresh temporaries of a
    block's size would each cost a page-faulting allocation (glibc hands
    blocks that large back to the system on free), several times the
    arithmetic itself.
    """

    ROWS = (
        "x", "y", "s", "theta", "c", "sn", "z", "t1", "t2", "t3", "t4", "f",
        "m00", "m01", "m02", "m10", "m11", "m12",
    )  # fmt: skip

    x: np.ndarray
    y: np.ndarray
    s: np.ndarray
    theta: np.ndarray
    c: np.ndarray
    sn: np.ndarray
    z: np.ndarray
    t1: np.ndarray
    t2: np.ndarray
    t3: np.ndarray
    t4: np.ndarray
    f: np.ndarray
    m00: np.ndarray
    m01: np.ndarray
    m02: np.ndarray
    m10: np.ndarray
    m11: np.ndarray
    m12: np.ndarray
    idx: np.ndarray
    #: Groups of rows as 2-D views: interpolated EOP (UT1 - TAI, x_p, y_p,
    #: dX, dY), the polar-motion matrix (see _pole_matrix), and two
    #: vectors in components (positions, velocities) between rotations.
    GROUPS = (("eop", 5), ("pole", 8), ("q", 6))
    eop: np.ndarray
    pole: np.ndarray
    q: np.ndarray

    def __init__(self, size: int) -> None:
        rows = len(self.ROWS) + sum(k for _, k in self.GROUPS)
        self._buf = np.empty((rows, size))
        self._idx = np.empty(size, dtype=np.intp)
        self.resize(size)

    def resize(self, size: int) -> None:
        for i, name in enumerate(self.ROWS):
            setattr(self, name, self._buf[i, :size])
        i = len(self.ROWS)
        for name, k in self.GROUPS:
            setattr(self, name, self._buf[i : i + k, :size])
            i += k
        self.idx = self._idx[:size]


def _era(ut1: np.ndarray, ut2: np.ndarray, out: np.ndarray, tmp: np.ndarray) -> np.ndarray:
    """Earth rotation angle (IAU 2000) from a two-part UT1 Julian date, into ``out``.

    The formula of ``erfa.era00``, in place: the ufunc's per-element
    overhead made it a fifth of a GCRF -> ITRF conversion.
    """
    np.subtract(ut1, _J2000, out=out)
    out += ut2
    out *= 0.00273781191135448
    out += ut2
    np.floor(ut1, out=tmp)
    np.subtract(ut1, tmp, out=tmp)
    out += tmp
    out += 0.7790572732640
    np.floor(out, out=tmp)
    out -= tmp
    out *= 2.0 * math.pi
    return out


def _gmst82(ut1: np.ndarray, ut2: np.ndarray, out: np.ndarray, tmp: np.ndarray) -> np.ndarray:
    """Greenwich mean sidereal time (IAU 1982) from a two-part UT1 Julian
    date, into ``out``: the formula of ``erfa.gmst82``, in place."""
    t = tmp
    np.subtract(ut1, _J2000, out=t)
    t += ut2
    t /= 36525.0
    np.multiply(t, -6.2e-6, out=out)
    out += 0.093104
    out *= t
    out += 8640184.812866
    out *= t
    out += 24110.54841 - _SECONDS_PER_DAY / 2.0
    out /= _SECONDS_PER_DAY
    out += ut2
    np.floor(ut1, out=t)
    np.subtract(ut1, t, out=t)
    out += t
    np.floor(out, out=t)
    out -= t
    out *= 2.0 * math.pi
    return out


def _c2t_matrix(w: Scratch) -> list[np.ndarray]:
    """Elements (row-major) of GCRS -> TIRS, ``R3(ERA - s) P(X, Y)``, where
    ``P`` is the CIP-based rotation that ``erfa.c2ixys`` builds.

    Reads ``w.x``, ``w.y``, ``w.s`` and the ERA in ``w.theta``.
    """
    X, Y = w.x, w.y
    w.theta -= w.s
    np.cos(w.theta, out=w.c)
    np.sin(w.theta, out=w.sn)
    c, sn = w.c, w.sn
    Z, a, ax, axy, t = w.z, w.t1, w.t2, w.t3, w.t4
    np.multiply(X, X, out=Z)
    np.multiply(Y, Y, out=t)
    Z += t
    np.subtract(1.0, Z, out=Z)
    np.sqrt(Z, out=Z)
    np.add(Z, 1.0, out=a)
    np.reciprocal(a, out=a)
    np.multiply(a, X, out=ax)
    np.multiply(ax, Y, out=axy)
    p00 = ax
    p00 *= X
    np.subtract(1.0, p00, out=p00)
    p11 = a
    p11 *= Y
    p11 *= Y
    np.subtract(1.0, p11, out=p11)
    # Rows 0 and 1 are c P0 + sn P1 and c P1 - sn P0, with
    # P0 = (p00, -axy, -X) and P1 = (-axy, p11, -Y); row 2 is (X, Y, Z).
    np.multiply(c, p00, out=w.m00)
    np.multiply(sn, axy, out=t)
    w.m00 -= t
    np.multiply(sn, p11, out=w.m01)
    np.multiply(c, axy, out=t)
    w.m01 -= t
    np.multiply(c, X, out=w.m02)
    np.multiply(sn, Y, out=t)
    w.m02 += t
    np.negative(w.m02, out=w.m02)
    np.multiply(sn, p00, out=w.m10)
    np.multiply(c, axy, out=t)
    w.m10 += t
    np.negative(w.m10, out=w.m10)
    np.multiply(c, p11, out=w.m11)
    np.multiply(sn, axy, out=t)
    w.m11 += t
    np.multiply(sn, X, out=w.m12)
    np.multiply(c, Y, out=t)
    w.m12 -= t
    return [w.m00, w.m01, w.m02, w.m10, w.m11, w.m12, X, Y, Z]


# Three component arrays: a tuple of them, or the rows of a (3, n) array.
_Components = Sequence[np.ndarray] | np.ndarray


def _apply(m: list[np.ndarray], q: _Components, out: _Components, t: np.ndarray, transpose: bool) -> None:
    """``out = M q`` (or ``M^T q``) for per-row 3x3 matrices given by elements;
    ``q`` and ``out`` hold three component arrays each (``block.T`` of an
    (n, 3) block)."""
    qx, qy, qz = q
    for i in range(3):
        col = out[i]
        e0, e1, e2 = (m[i], m[3 + i], m[6 + i]) if transpose else m[3 * i : 3 * i + 3]
        np.multiply(e0, qx, out=col)
        np.multiply(e1, qy, out=t)
        col += t
        np.multiply(e2, qz, out=t)
        col += t


def _columns(a: np.ndarray, sl: slice) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    return a[sl, 0], a[sl, 1], a[sl, 2]


def _interpolate_eop(
    table: eop.EopTable, utc1: np.ndarray, utc2: np.ndarray, out: np.ndarray, tai_minus_utc: np.ndarray
) -> int:
    """UT1 - TAI [s], x_p, y_p, dX, dY [rad] into the rows of ``out`` at the UTC epochs: 4-point
    Lagrange through the rows j .. j + 3 around each, with j the row before its day (clamped to
    the table's ends), and outside the table the nearest row, of UT1 its UT1 - UTC made UT1 -
    TAI by ``tai_minus_utc`` [s]. Returns how many epochs lie outside."""
    last = float(table.size - 1)
    u = ((utc1 - 2400000.5) + utc2) - table.mjd0
    before, after = u < 0.0, u > last
    at = np.minimum(last, np.maximum(0.0, u))
    start = np.minimum(last - 3.0, np.maximum(0.0, np.floor(at) - 1.0))
    f = at - start
    f1, f2, f3 = f - 1.0, f - 2.0, f - 3.0
    w = (((f1 * f2) * f3) * (-1.0 / 6.0), ((f * f2) * f3) * 0.5, ((f * f1) * f3) * -0.5,
         ((f * f1) * f2) * (1.0 / 6.0))
    j = start.astype(np.intp)
    for row, column in zip(out, (table.ut1_tai, table.xp, table.yp, table.dx, table.dy)):
        row[:] = ((w[0] * column[j] + w[1] * column[j + 1]) + w[2] * column[j + 2]) + w[3] * column[j + 3]
    out[0][before] = table.first_ut1_utc - tai_minus_utc[before]
    out[0][after] = table.last_ut1_utc - tai_minus_utc[after]
    return int(np.count_nonzero(before | after))


class _Orientation:
    """Earth orientation for the epochs of one conversion, block by block.

    ``rows(tsl, w)`` interpolates UT1 - TAI, x_p, y_p, dX, dY into ``w.eop``
    and builds the polar-motion matrix ``W = R1(-y_p) R2(-x_p)`` into
    ``w.pole``; the third factor of ``erfa.pom00``, ``R3(s')``, commutes with
    the Earth rotation and is added to its angle instead (through the CIO
    locator, see :class:`_CipSeries`).  The count of epochs outside the
    table is kept for one warning at the end.
    """

    def __init__(self, table: eop.EopTable, time: Time) -> None:
        self.table = table
        self.utc1, self.utc2 = time.jd_utc
        self.tt1, self.tt2 = time.jd_tt
        self.outside = 0

    def rows(self, tsl: slice, w: Scratch) -> None:
        e = w.eop
        utc2, tt2 = self.utc2[tsl], self.tt2[tsl]
        # TAI - UTC of each epoch from its TT and UTC, which share their first part.
        tai_minus_utc = (tt2 - utc2) * _SECONDS_PER_DAY - _TT_MINUS_TAI
        self.outside += _interpolate_eop(self.table, self.utc1[tsl], utc2, e, tai_minus_utc)
        _pole_matrix(e[1], e[2], w)

    def ut1(self, tsl: slice, w: Scratch) -> tuple[np.ndarray, np.ndarray]:
        """Two-part UT1 Julian date of the block, from TT and UT1 - TAI (in ``w.t2``)."""
        ut2 = w.t2
        np.subtract(w.eop[0], _TT_MINUS_TAI, out=ut2)
        ut2 /= _SECONDS_PER_DAY
        ut2 += self.tt2[tsl]
        return self.tt1[tsl], ut2

    def warn(self, total: int) -> None:
        eop.warn_outside(self.table, self.outside, total)


def _pole_matrix(xp: np.ndarray, yp: np.ndarray, w: Scratch) -> None:
    """The elements of ``R1(-y_p) R2(-x_p)`` that differ, into ``w.pole``:
    ``cx, sx, cy, sy, sy sx, sy cx, cy sx, cy cx`` (``cx = cos x_p`` ...); the
    matrix is ``[[cx, 0, sx], [sy sx, cy, -sy cx], [-cy sx, sy, cy cx]]``.

    Sines and cosines by their series to the fourth order: exact to rounding
    for angles below 1e-4 rad (the pole stays within 1e-5 rad).
    """
    p = w.pole
    for angle, c, s in ((xp, p[0], p[1]), (yp, p[2], p[3])):
        np.multiply(angle, angle, out=c)
        np.multiply(c, -1.0 / 6.0, out=s)
        s += 1.0
        s *= angle
        c *= -0.5
        c += 1.0
    for i, (a, b) in enumerate(((3, 1), (3, 0), (2, 1), (2, 0))):
        np.multiply(p[a], p[b], out=p[4 + i])


# Terms (element of w.pole, component of q, sign) of each component of W q
# and of W^T q.
_POLE_TERMS = {
    False: (((0, 0, 1), (1, 2, 1)), ((4, 0, 1), (2, 1, 1), (5, 2, -1)), ((7, 2, 1), (3, 1, 1), (6, 0, -1))),
    True: (((0, 0, 1), (4, 1, 1), (6, 2, -1)), ((2, 1, 1), (3, 2, 1)), ((7, 2, 1), (1, 0, 1), (5, 1, -1))),
}


def _apply_pole(p: np.ndarray, q: _Components, out: _Components, t: np.ndarray, transpose: bool) -> None:
    """``out = W q`` (or ``W^T q``) with the polar-motion elements ``p`` of
    :func:`_pole_matrix`; ``q`` and ``out`` as in :func:`_apply`."""
    for col, ((e, k, _), *rest) in zip(out, _POLE_TERMS[transpose]):
        np.multiply(p[e], q[k], out=col)
        for e, k, sign in rest:
            np.multiply(p[e], q[k], out=t)
            if sign > 0:
                col += t
            else:
                col -= t


def celestial_terrestrial(time: Time, r: np.ndarray, v: np.ndarray, *, inverse: bool) -> tuple[np.ndarray, np.ndarray]:
    """GCRS -> ITRS, or ITRS -> GCRS with ``inverse``, with the EOP in use."""
    n = r.shape[0]
    table = eop.table()
    orient = None if table is None else _Orientation(table, time)
    tt1, tt2 = time.jd_tt
    ut1, ut2 = time.jd_utc
    cip = _CipSeries(tt1, tt2, tio_locator=orient is not None)
    r_out = np.empty((n, 3))
    v_out = np.empty((n, 3))
    scalar_time = time.size == 1
    blocks: Iterator[tuple[slice, int]]
    if scalar_time:
        blocks = ((sl, 0) for sl in _blocks(n))
    else:
        blocks = cip.blocks()
    work = Scratch(min(n, _CHUNK))
    # A single epoch's matrix is computed once and broadcast over the blocks.
    params = Scratch(1) if scalar_time else work
    m = None
    pole: np.ndarray | None = None
    for sl, interval in blocks:
        work.resize(sl.stop - sl.start)
        if m is None or not scalar_time:
            tsl = slice(0, 1) if scalar_time else sl
            cip.evaluate(tsl, interval, params.x, params.y, params.s, params)
            if orient is None:
                _era(ut1[tsl], ut2[tsl], params.theta, params.t1)
            else:
                orient.rows(tsl, params)
                params.x += params.eop[3]
                params.y += params.eop[4]
                _era(*orient.ut1(tsl, params), params.theta, params.t1)
                pole = params.pole
            m = _c2t_matrix(params)
        # The matrix leaves t1..t4 free.
        t, wx, wy = work.t1, work.t2, work.t3
        ro, vo = r_out[sl], v_out[sl]
        rq: _Components = _columns(r, sl)
        vq: _Components = _columns(v, sl)
        if inverse:
            if pole is not None:
                rq, vq = work.q[0:3], work.q[3:6]
                _apply_pole(pole, _columns(r, sl), rq, t, transpose=True)
                _apply_pole(pole, _columns(v, sl), vq, t, transpose=True)
            _apply(m, rq, ro.T, t, transpose=True)
            # Add the Earth's rotation back before leaving the rotating frame.
            np.multiply(rq[1], -OMEGA_ERA, out=wx)
            wx += vq[0]
            np.multiply(rq[0], OMEGA_ERA, out=wy)
            wy += vq[1]
            _apply(m, (wx, wy, vq[2]), vo.T, t, transpose=True)
        else:
            rt, vt = (ro.T, vo.T) if pole is None else (work.q[0:3], work.q[3:6])
            _apply(m, rq, rt, t, transpose=False)
            _apply(m, vq, vt, t, transpose=False)
            # Remove the Earth's rotation, w x r with w = (0, 0, OMEGA_ERA).
            np.multiply(rt[1], OMEGA_ERA, out=t)
            vt[0] += t
            np.multiply(rt[0], OMEGA_ERA, out=t)
            vt[1] -= t
            if pole is not None:
                _apply_pole(pole, rt, ro.T, t, transpose=False)
                _apply_pole(pole, vt, vo.T, t, transpose=False)
    if orient is not None:
        orient.warn(time.size)
    return r_out, v_out


def teme_terrestrial(time: Time, r: np.ndarray, v: np.ndarray, *, inverse: bool) -> tuple[np.ndarray, np.ndarray]:
    """TEME -> ITRF by GMST 1982 of UT1 and polar motion (TEME -> PEF -> ITRF),
    or back with ``inverse``; with the EOP in use."""
    n = r.shape[0]
    table = eop.table()
    orient = None if table is None else _Orientation(table, time)
    ut1, ut2 = time.jd_utc
    scalar_time = time.size == 1
    sign = -1.0 if inverse else 1.0
    r_out = np.empty((n, 3))
    v_out = np.empty((n, 3))
    work = Scratch(min(n, _CHUNK))
    params = Scratch(1) if scalar_time else work
    have = False
    pole: np.ndarray | None = None
    for sl in _blocks(n):
        work.resize(sl.stop - sl.start)
        if not have or not scalar_time:
            tsl = slice(0, 1) if scalar_time else sl
            if orient is None:
                _gmst82(ut1[tsl], ut2[tsl], params.theta, params.t1)
            else:
                orient.rows(tsl, params)
                _gmst82(*orient.ut1(tsl, params), params.theta, params.t1)
                pole = params.pole
            c, s = params.c, params.sn
            np.cos(params.theta, out=c)
            np.sin(params.theta, out=s)
            s *= sign
            have = True
        t, wx, wy = work.t1, work.t2, work.t3
        rq: _Components = _columns(r, sl)
        vq: _Components = _columns(v, sl)
        if inverse and pole is not None:
            rq, vq = work.q[0:3], work.q[3:6]
            _apply_pole(pole, _columns(r, sl), rq, t, transpose=True)
            _apply_pole(pole, _columns(v, sl), vq, t, transpose=True)
        rx, ry = rq[0], rq[1]
        vx, vy = vq[0], vq[1]
        if inverse:
            np.multiply(ry, -OMEGA_GMST82, out=wx)
            wx += vx
            np.multiply(rx, OMEGA_GMST82, out=wy)
            wy += vy
            vx, vy = wx, wy
        ro, vo = r_out[sl], v_out[sl]
        forward_pole = pole is not None and not inverse
        rt, vt = (work.q[0:3], work.q[3:6]) if forward_pole else (ro.T, vo.T)
        # R3(angle): (c x + s y, c y - s x).
        for (qx, qy), out in (((rx, ry), rt), ((vx, vy), vt)):
            np.multiply(c, qx, out=out[0])
            np.multiply(s, qy, out=t)
            out[0] += t
            np.multiply(c, qy, out=out[1])
            np.multiply(s, qx, out=t)
            out[1] -= t
        rt[2][...] = rq[2]
        vt[2][...] = vq[2]
        if not inverse:
            np.multiply(rt[1], OMEGA_GMST82, out=t)
            vt[0] += t
            np.multiply(rt[0], OMEGA_GMST82, out=t)
            vt[1] -= t
        if pole is not None and not inverse:
            _apply_pole(pole, rt, ro.T, t, transpose=False)
            _apply_pole(pole, vt, vo.T, t, transpose=False)
    if orient is not None:
        orient.warn(time.size)
    return r_out, v_out
