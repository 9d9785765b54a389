"""Anomalies, Kepler's equation, and two-body and J2 propagation on arrays.

Anomalies
---------
All functions take and return angles in radians, broadcast their
arguments like NumPy, and return float64 arrays (a float for scalars).

* elliptic orbits (``0 <= e < 1``): :func:`mean_to_eccentric`,
  :func:`eccentric_to_mean`, :func:`eccentric_to_true`,
  :func:`true_to_eccentric`;
* hyperbolic orbits (``e > 1``): :func:`mean_to_hyperbolic`,
  :func:`hyperbolic_to_mean`, :func:`hyperbolic_to_true`,
  :func:`true_to_hyperbolic`;
* either, chosen per element by ``e``: :func:`true_to_mean`,
  :func:`mean_to_true` (``e == 1``: Barker's ``M = D + D^3 / 3`` with
  ``D = tan(nu / 2)``).

Elliptic anomalies keep the turn of their argument: ``mean_to_eccentric(M
+ 2 pi k, e) == mean_to_eccentric(M, e) + 2 pi k`` up to rounding.
Hyperbolic true anomalies lie within the asymptotes, ``|nu| < acos(-1/e)``;
outside them :func:`true_to_hyperbolic` gives NaN.

Kepler's equation is solved natively (``tavrolin.orbits._kepler``, without
the interpreter lock, on threads for large arrays; results do not depend on
the thread count). Elliptic: Markley's starter (Celest. Mech. 63, 101,
1995) and one fifth-order correction, with the residual written as
``(1 - e) E + e (E - sin E)`` so that no digit is lost near periapsis as
``e -> 1``; within 2 ulp of the exact root (mpmath) over all of ``M`` and
``0 <= e < 1``, at some 12 ns a solve on one thread. Hyperbolic: a bounded
start and Newton's steps to convergence, likewise within 2 ulp.

Propagation
-----------
:func:`propagate` moves states on two-body orbits (universal variables,
valid for ellipses, parabolas and hyperbolas alike); :func:`j2_propagate`
adds the secular drift of node, periapsis and mean anomaly from the Earth's
J2. Both return a :class:`StateVector` in the frame of ``sv``, whose states
are mapped to the epochs of ``time`` as follows:

* one state and N epochs: the state propagated to each epoch;
* N states and N epochs: state k to epoch k;
* N states and one epoch: every state to that epoch (the result's time
  repeats it N times).

Time differences are taken in TAI (uniform seconds, leap seconds counted).
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from tavrolin._constants import SECONDS_PER_DAY
from tavrolin._outputs import check_output
from tavrolin.orbits._kepler import mean_anomaly, solve_kepler
from tavrolin.orbits._kepler import propagate as _propagate_kernel
from tavrolin.orbits.elements import (
    MU_EARTH,
    Keplerian_dtype,
    _check_mu,
    _inertial_vectors,
    keplerian_from_vectors,
    state_from_keplerian,
)

__all__ = [
    "J2_EARTH",
    "R_EARTH",
    "mean_to_eccentric",
    "eccentric_to_mean",
    "eccentric_to_true",
    "true_to_eccentric",
    "mean_to_hyperbolic",
    "hyperbolic_to_mean",
    "hyperbolic_to_true",
    "true_to_hyperbolic",
    "true_to_mean",
    "mean_to_true",
    "propagate",
    "j2_propagate",
]

#: The Earth's J2, from EGM96's normalised C20 = -4.84165371736e-4 (J2 = -sqrt(5) C20).
J2_EARTH = 1.08262668355e-3
#: The reference radius of EGM96 [m], with which J2_EARTH goes.
R_EARTH = 6378136.3

_TWO_PI = 2.0 * math.pi

Float64Array = npt.NDArray[np.float64]
_Angles = float | Float64Array


def _result(values: Float64Array, shape: tuple[int, ...]) -> _Angles:
    values = values.reshape(shape)
    return float(values) if not shape else values


# The kernels' conic argument: ellipses only, hyperbolas only.
_ELLIPSE, _HYPERBOLA = 1, 2


def _eccentricities(e: npt.ArrayLike, elliptic: bool, function: str) -> Float64Array:
    ee = np.asarray(e, dtype=np.float64)
    bad = ~((ee >= 0.0) & (ee < 1.0)) if elliptic else ~(ee > 1.0)
    if bad.any():
        wanted = "0 <= e < 1" if elliptic else "e > 1"
        raise ValueError(f"{function}() needs {wanted}; got e = {float(ee[bad].ravel()[0])!r}")
    return ee


def _native(
    kernel: Any,
    x: npt.ArrayLike,
    e: npt.ArrayLike,
    conic: int,
    function: str,
    out: Float64Array | None = None,
) -> _Angles:
    xb, eb = np.broadcast_arrays(np.asarray(x, dtype=np.float64), np.asarray(e, dtype=np.float64))
    if out is None:
        result = np.empty(xb.shape)
    else:
        # The threads of the kernel would race on memory an input shares with out, unless the
        # input is out itself (each element is read before it is written).
        result = check_output(out, "out", xb.shape, inputs=(("anomalies", xb), ("eccentricities", eb)))
    # The kernel checks the eccentricities as it goes: no pass over them here.
    if kernel(xb.reshape(-1), eb.reshape(-1), result.reshape(-1), conic):
        _eccentricities(eb, conic == _ELLIPSE, function)
    return result if out is not None else _result(result, xb.shape)


def mean_to_eccentric(
    M: npt.ArrayLike, e: npt.ArrayLike, out: Float64Array | None = None
) -> _Angles:
    """Eccentric anomaly E [rad] of mean anomaly ``M`` [rad] on an ellipse
    of eccentricity ``0 <= e < 1``: the root of ``M = E - e sin E`` in the
    turn of ``M``.

    ``out``, a C-contiguous float64 array of the broadcast shape, receives
    the result (and is returned) instead of a new array: for large arrays
    solved again and again, that saves the first writes to fresh memory,
    which cost some 5 % of the solve on one thread and more on many."""
    return _native(solve_kepler, M, e, _ELLIPSE, "mean_to_eccentric", out)


def eccentric_to_mean(E: npt.ArrayLike, e: npt.ArrayLike) -> _Angles:
    """Mean anomaly ``E - e sin E`` [rad] of eccentric anomaly ``E`` [rad]
    (``0 <= e < 1``), without the loss of digits near periapsis."""
    return _native(mean_anomaly, E, e, _ELLIPSE, "eccentric_to_mean")


def mean_to_hyperbolic(
    M: npt.ArrayLike, e: npt.ArrayLike, out: Float64Array | None = None
) -> _Angles:
    """Hyperbolic anomaly H of mean anomaly ``M`` [rad] on a hyperbola of
    eccentricity ``e > 1``: the root of ``M = e sinh H - H``; ``out`` as for
    :func:`mean_to_eccentric`."""
    return _native(solve_kepler, M, e, _HYPERBOLA, "mean_to_hyperbolic", out)


def hyperbolic_to_mean(H: npt.ArrayLike, e: npt.ArrayLike) -> _Angles:
    """Mean anomaly ``e sinh H - H`` [rad] of hyperbolic anomaly ``H``
    (``e > 1``)."""
    return _native(mean_anomaly, H, e, _HYPERBOLA, "hyperbolic_to_mean")


def _turns(x: Float64Array) -> tuple[Float64Array, Float64Array]:
    turns = np.round(x / _TWO_PI)
    return x - turns * _TWO_PI, turns * _TWO_PI


def eccentric_to_true(E: npt.ArrayLike, e: npt.ArrayLike) -> _Angles:
    """True anomaly [rad] of eccentric anomaly ``E`` [rad] (``0 <= e < 1``),
    in the turn of ``E``."""
    ee = _eccentricities(e, True, "eccentric_to_true")
    xb, eb = np.broadcast_arrays(np.asarray(E, dtype=np.float64), ee)
    reduced, offset = _turns(xb)
    half = 0.5 * reduced
    nu = 2.0 * np.arctan2(np.sqrt(1.0 + eb) * np.sin(half), np.sqrt(1.0 - eb) * np.cos(half))
    return _result(nu + offset, xb.shape)


def true_to_eccentric(nu: npt.ArrayLike, e: npt.ArrayLike) -> _Angles:
    """Eccentric anomaly [rad] of true anomaly ``nu`` [rad] (``0 <= e < 1``),
    in the turn of ``nu``."""
    ee = _eccentricities(e, True, "true_to_eccentric")
    xb, eb = np.broadcast_arrays(np.asarray(nu, dtype=np.float64), ee)
    reduced, offset = _turns(xb)
    half = 0.5 * reduced
    E = 2.0 * np.arctan2(np.sqrt(1.0 - eb) * np.sin(half), np.sqrt(1.0 + eb) * np.cos(half))
    return _result(E + offset, xb.shape)


def hyperbolic_to_true(H: npt.ArrayLike, e: npt.ArrayLike) -> _Angles:
    """True anomaly [rad] of hyperbolic anomaly ``H`` (``e > 1``), within
    the asymptotes."""
    ee = _eccentricities(e, False, "hyperbolic_to_true")
    xb, eb = np.broadcast_arrays(np.asarray(H, dtype=np.float64), ee)
    nu = 2.0 * np.arctan(np.sqrt((eb + 1.0) / (eb - 1.0)) * np.tanh(0.5 * xb))
    return _result(nu, xb.shape)


def true_to_hyperbolic(nu: npt.ArrayLike, e: npt.ArrayLike) -> _Angles:
    """Hyperbolic anomaly of true anomaly ``nu`` [rad] (``e > 1``); NaN
    outside the asymptotes, ``|nu| >= acos(-1/e)``."""
    ee = _eccentricities(e, False, "true_to_hyperbolic")
    xb, eb = np.broadcast_arrays(np.asarray(nu, dtype=np.float64), ee)
    with np.errstate(invalid="ignore", divide="ignore"):
        t = np.sqrt((eb - 1.0) / (eb + 1.0)) * np.tan(0.5 * xb)
        H = 2.0 * np.arctanh(t)
    H = np.where(np.abs(t) < 1.0, H, np.nan)
    return _result(H, xb.shape)


def true_to_mean(nu: npt.ArrayLike, e: npt.ArrayLike) -> _Angles:
    """Mean anomaly [rad] of true anomaly ``nu`` [rad], elliptic, parabolic
    (Barker's) or hyperbolic by each ``e >= 0``."""
    xb, eb = np.broadcast_arrays(np.asarray(nu, dtype=np.float64), np.asarray(e, dtype=np.float64))
    if (eb < 0.0).any() or np.isnan(eb).any():
        raise ValueError("true_to_mean() needs e >= 0")
    out = np.full(xb.shape, np.nan)
    closed, open_ = eb < 1.0, eb > 1.0
    out[closed] = eccentric_to_mean(true_to_eccentric(xb[closed], eb[closed]), eb[closed])
    out[open_] = hyperbolic_to_mean(true_to_hyperbolic(xb[open_], eb[open_]), eb[open_])
    parabolic = eb == 1.0
    d = np.tan(0.5 * xb[parabolic])
    out[parabolic] = d + d**3 / 3.0
    return _result(out, xb.shape)


def mean_to_true(M: npt.ArrayLike, e: npt.ArrayLike) -> _Angles:
    """True anomaly [rad] of mean anomaly ``M`` [rad], elliptic, parabolic
    (Barker's) or hyperbolic by each ``e >= 0``."""
    xb, eb = np.broadcast_arrays(np.asarray(M, dtype=np.float64), np.asarray(e, dtype=np.float64))
    if (eb < 0.0).any() or np.isnan(eb).any():
        raise ValueError("mean_to_true() needs e >= 0")
    out = np.full(xb.shape, np.nan)
    closed, open_ = eb < 1.0, eb > 1.0
    out[closed] = eccentric_to_true(mean_to_eccentric(xb[closed], eb[closed]), eb[closed])
    out[open_] = hyperbolic_to_true(mean_to_hyperbolic(xb[open_], eb[open_]), eb[open_])
    parabolic = eb == 1.0
    # D^3 + 3 D - 3 M = 0: D = t - 1/t, t = cbrt(3M/2 + sqrt(9M^2/4 + 1))
    m = xb[parabolic]
    t = np.cbrt(1.5 * m + np.sqrt(2.25 * m * m + 1.0))
    out[parabolic] = 2.0 * np.arctan(t - 1.0 / t)
    return _result(out, xb.shape)


# ---------------------------------------------------------------- propagation


def _epochs(sv: Any, time: Any, function: str) -> tuple[Any, Float64Array, Float64Array, Float64Array]:
    """The output Time, and the initial positions, velocities and time steps [s] of each
    output state, after the mapping of the module docstring."""
    from tavrolin.time.time import Time

    r0, v0 = _inertial_vectors(sv, function)
    target = Time(time)
    n, m = len(r0), target.size
    if n != m and n != 1 and m != 1:
        raise ValueError(
            f"{function}() maps one state to many epochs, many states to one epoch, or N states "
            f"to N epochs; got {n} states and {m} epochs"
        )
    size = max(n, m)
    if m == 1 and n > 1:
        target = Time(np.repeat(target.utc, n))
    start1, start2 = sv.time.jd("tai")
    end1, end2 = target.jd("tai")
    dt = (np.asarray(end1) - np.asarray(start1)) * SECONDS_PER_DAY
    dt += (np.asarray(end2) - np.asarray(start2)) * SECONDS_PER_DAY
    dt = np.ascontiguousarray(np.broadcast_to(dt, (size,)))
    return (
        target,
        np.broadcast_to(r0, (size, 3)),
        np.broadcast_to(v0, (size, 3)),
        dt,
    )


def propagate(sv: Any, time: Any, mu: float = MU_EARTH) -> Any:
    """Two-body states of ``sv`` (a :class:`StateVector` in GCRF or TEME) at
    the epochs of ``time``, under gravitational parameter ``mu``
    [m^3/s^2]: a new :class:`StateVector` in the frame of ``sv`` (see the
    module docstring for how states map to epochs).

    Universal variables (Laguerre's iteration of Conway, 1986) for every
    conic; for ellipses the time step is first reduced to within half a
    period, so that many revolutions cost no accuracy beyond that of the
    period itself. Energy and angular momentum are kept to 1e-13 relative
    over a hundred orbits (1e-15 for moderate eccentricities). States whose anomaly cannot be found (a hyperbolic arc so long
    that sinh overflows, non-finite input) come out NaN.
    """
    from tavrolin.coords.state import StateVector

    mu = _check_mu(mu)
    target, r0, v0, dt = _epochs(sv, time, "propagate")
    r = np.empty((dt.size, 3))
    v = np.empty((dt.size, 3))
    _propagate_kernel(mu, r0, v0, dt, r, v)
    return StateVector(target, r, v, sv.frame)


def j2_propagate(
    sv: Any,
    time: Any,
    mu: float = MU_EARTH,
    j2: float = J2_EARTH,
    radius: float = R_EARTH,
) -> Any:
    """States of ``sv`` (a :class:`StateVector` in GCRF or TEME) at the
    epochs of ``time`` under the secular drift of the Earth's J2, for
    mission analysis: a new :class:`StateVector` in the frame of ``sv``
    (states map to epochs as in the module docstring).

    Model: the osculating elements of each state are taken as mean
    elements, and node, argument of periapsis and mean anomaly drift at the
    first-order secular rates (Brouwer 1959; Vallado, 4th ed., eq. 9-41):

        n      = sqrt(mu / a^3),  P = j2 (radius / p)^2
        raan'  = -1.5 n P cos i
        argp'  = 0.75 n P (4 - 5 sin^2 i)
        M'     = n (1 + 0.75 P sqrt(1 - e^2) (3 cos^2 i - 1))

    with ``a``, ``e``, ``i`` held fixed. Limits: no short-period or
    long-period terms (the osculating state of a LEO departs from the mean
    orbit by some 10 km, J2 (R/a)^2 of a), no higher zonals, drag, third
    bodies; the ``xy`` plane of the frame stands for the Earth's equator (in
    GCRF and TEME within a fraction of a degree, precession aside). Only
    ellipses: ``ValueError`` for a state with ``e >= 1``. ``j2`` is
    dimensionless, ``radius`` in m, ``mu`` in m^3/s^2.
    """
    from tavrolin.coords.state import StateVector

    mu = _check_mu(mu)
    target, r0, v0, dt = _epochs(sv, time, "j2_propagate")
    elements = keplerian_from_vectors(np.ascontiguousarray(r0), np.ascontiguousarray(v0), mu)
    a, e, inc, p = elements["a"], elements["e"], elements["i"], elements["p"]
    if not (e < 1.0).all():
        raise ValueError("j2_propagate() needs elliptic orbits (e < 1)")
    n = np.sqrt(mu / (a * a * a))
    factor = float(j2) * (float(radius) / p) ** 2
    cos_i = np.cos(inc)
    sin2 = 1.0 - cos_i * cos_i
    raan_rate = -1.5 * n * factor * cos_i
    argp_rate = 0.75 * n * factor * (4.0 - 5.0 * sin2)
    mean_rate = n * (1.0 + 0.75 * factor * np.sqrt((1.0 - e) * (1.0 + e)) * (3.0 * cos_i**2 - 1.0))
    out = np.empty(dt.size, dtype=Keplerian_dtype)
    out["a"] = a
    out["e"] = e
    out["i"] = inc
    out["p"] = p
    out["raan"] = elements["raan"] + raan_rate * dt
    argp = elements["argp"] + argp_rate * dt
    out["argp"] = argp
    mean = np.remainder(elements["M"] + mean_rate * dt, _TWO_PI)
    out["M"] = mean
    out["nu"] = eccentric_to_true(mean_to_eccentric(mean, e), e)
    r, v = state_from_keplerian(out, mu)
    return StateVector(target, r, v, sv.frame)
