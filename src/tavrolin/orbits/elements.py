"""Keplerian and modified equinoctial elements from states, and states from them.

Keplerian elements
------------------
:func:`keplerian` (a :class:`StateVector` in GCRF or TEME) and
:func:`keplerian_from_vectors` (positions [m] and velocities [m/s]) return
records of :data:`Keplerian_dtype`:

* ``a`` [m]: semi-major axis, ``p / (1 - e^2)``; negative for hyperbolic
  orbits, infinite for an exactly parabolic one;
* ``e``: eccentricity;
* ``i`` [rad]: inclination in [0, pi];
* ``raan`` [rad]: right ascension of the ascending node, in [0, 2 pi);
* ``argp`` [rad]: argument of periapsis, in [0, 2 pi);
* ``nu`` [rad]: true anomaly, in [0, 2 pi) for ellipses and in (-pi, pi)
  for hyperbolas and parabolas (negative before periapsis);
* ``p`` [m]: semi-latus rectum ``h^2 / mu``, finite for every conic;
* ``M`` [rad]: mean anomaly, ``E - e sin E`` in [0, 2 pi) for ellipses,
  ``e sinh H - H`` (of the sign of ``nu``) for hyperbolas, NaN for ``e == 1``.

Angles are measured in the frame of the state: the reference plane is its
x-y plane and the reference direction its x axis.

Where an angle is undefined the conventions are:

* equatorial orbits (``sin i < 1e-13``, prograde or retrograde): ``raan =
  0``, and the node line is the x axis; ``argp`` is then the longitude of
  periapsis, measured from x in the direction of motion;
* circular orbits (``e < 1e-13``): ``argp = 0`` and ``nu`` is the argument
  of latitude, measured from the node line;
* both: ``raan = argp = 0`` and ``nu`` is the true longitude, from x in the
  direction of motion.

The thresholds lie far above the rounding of such orbits' vectors (some
1e-16) and far below what the conventions change in the state they give
back (at most ``2e-13`` of its size).

:func:`state_from_keplerian` gives ``r`` [m] and ``v`` [m/s] back from
``p``, ``e``, ``i``, ``raan``, ``argp`` and ``nu`` (``a`` and ``M`` are not
read; where ``p`` is NaN it is taken as ``a (1 - e^2)``).

Both directions run natively, on threads for large arrays
(``tavrolin.set_num_threads``; results do not depend on the thread count).
A state taken to elements and back agrees with itself to ``1e-12`` of its
size for every conic, near-circular, near-equatorial and near-parabolic
orbits included. Near-rectilinear states (angular momentum tiny beside
``|r| |v|``) lose digits in proportion: their elements are ill-conditioned.

Modified equinoctial elements
-----------------------------
:func:`equinoctial` and :func:`equinoctial_from_vectors` return records of
:data:`Equinoctial_dtype` (Walker, Ireland and Owens, Celest. Mech. 36,
409, 1985):

* ``p`` [m]: semi-latus rectum;
* ``f``, ``g``: ``e cos(argp + raan)``, ``e sin(argp + raan)``;
* ``h``, ``k``: ``tan(i/2) cos raan``, ``tan(i/2) sin raan``;
* ``L`` [rad]: true longitude ``raan + argp + nu``, in [0, 2 pi).

They are regular for circular and equatorial orbits alike; the one orbit
they cannot describe is the retrograde equatorial one (``i = pi``: ``h`` and
``k`` are infinite). :func:`state_from_equinoctial` gives the state back.
These run in NumPy.

Constants
---------
:data:`MU_EARTH` = 3.986004418e14 m^3/s^2, the Earth's gravitational
parameter (atmosphere included) of the IERS Conventions (2010), Table 1.1,
the value of WGS 84 as well.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from tavrolin._constants import GM_EARTH
from tavrolin.orbits._kepler import fill_keplerian, fill_states

__all__ = [
    "MU_EARTH",
    "Keplerian_dtype",
    "Equinoctial_dtype",
    "keplerian",
    "keplerian_from_vectors",
    "state_from_keplerian",
    "equinoctial",
    "equinoctial_from_vectors",
    "state_from_equinoctial",
]

#: The Earth's gravitational parameter GM [m^3/s^2] (IERS Conventions 2010, WGS 84).
MU_EARTH = GM_EARTH

#: Keplerian elements: a [m], e, i, raan, argp, nu [rad], p [m], M [rad].
Keplerian_dtype = np.dtype(
    [(name, np.float64) for name in ("a", "e", "i", "raan", "argp", "nu", "p", "M")]
)

#: Modified equinoctial elements: p [m], f, g, h, k, L [rad].
Equinoctial_dtype = np.dtype([(name, np.float64) for name in ("p", "f", "g", "h", "k", "L")])

_TWO_PI = 2.0 * math.pi

Float64Array = npt.NDArray[np.float64]


def _check_mu(mu: float) -> float:
    mu = float(mu)
    if not (math.isfinite(mu) and mu > 0.0):
        raise ValueError(f"mu must be a positive finite number [m^3/s^2]; got {mu}")
    return mu


def _vectors(values: object, what: str) -> Float64Array:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 0 or array.shape[-1] != 3:
        raise ValueError(f"{what} must have shape (..., 3); got {array.shape}")
    return array


def _vector_pair(r: object, v: object) -> tuple[Float64Array, Float64Array]:
    rr = _vectors(r, "r")
    vv = _vectors(v, "v")
    if rr.shape != vv.shape:
        raise ValueError(f"r and v must have one shape; got {rr.shape} and {vv.shape}")
    return rr, vv


def _inertial_vectors(sv: Any, function: str) -> tuple[Float64Array, Float64Array]:
    """The positions and velocities of ``sv``, refused unless its frame is inertial."""
    from tavrolin.coords.state import StateVector
    from tavrolin.frames.frames import GCRF, TEME

    if not isinstance(sv, StateVector):
        raise TypeError(f"{function}() expects a StateVector; got {type(sv).__name__}")
    frame = sv.frame
    if frame is not GCRF and frame is not TEME:
        name = getattr(frame, "name", frame)
        raise ValueError(
            f"{function}() needs a state in an inertial frame (GCRF or TEME); got one in "
            f"{name}: convert it first, e.g. sv.to_frame('gcrf')"
        )
    return sv.r, sv.v


def keplerian(sv: Any, mu: float = MU_EARTH) -> npt.NDArray[np.void]:
    """Keplerian elements of the states of ``sv`` (a :class:`StateVector` in
    GCRF or TEME) under gravitational parameter ``mu`` [m^3/s^2]: a new
    array of ``len(sv.time)`` :data:`Keplerian_dtype` records (see the
    module docstring for units and conventions).

    Raises ``ValueError`` for a state in a frame that is not inertial.
    """
    r, v = _inertial_vectors(sv, "keplerian")
    return keplerian_from_vectors(r, v, mu)


def keplerian_from_vectors(r: npt.ArrayLike, v: npt.ArrayLike, mu: float = MU_EARTH) -> npt.NDArray[np.void]:
    """Keplerian elements of positions ``r`` [m] and velocities ``v`` [m/s]
    (arrays of shape (..., 3), in an inertial frame) under gravitational
    parameter ``mu`` [m^3/s^2]: :data:`Keplerian_dtype` records of shape
    (...)."""
    mu = _check_mu(mu)
    rr, vv = _vector_pair(r, v)
    shape = rr.shape[:-1]
    out = np.empty(math.prod(shape), dtype=Keplerian_dtype)
    fill_keplerian(mu, rr.reshape(-1, 3), vv.reshape(-1, 3), out)
    return out.reshape(shape)


def _records(records: object, dtype: np.dtype[Any], what: str) -> npt.NDArray[np.void]:
    array = np.asarray(records)
    if array.dtype != dtype:
        names = array.dtype.names or ()
        missing = [name for name in dtype.names or () if name not in names]
        if missing:
            raise TypeError(f"expected {what} records; missing fields {missing}")
        converted = np.empty(array.shape, dtype=dtype)
        for name in dtype.names or ():
            converted[name] = array[name]
        array = converted
    # Not np.ascontiguousarray, which makes a 0-d record 1-d.
    return array if array.flags.c_contiguous else array.copy()


def state_from_keplerian(
    records: npt.ArrayLike, mu: float = MU_EARTH
) -> tuple[Float64Array, Float64Array]:
    """Positions [m] and velocities [m/s], arrays of shape (..., 3), of
    :data:`Keplerian_dtype` records of shape (...) under gravitational
    parameter ``mu`` [m^3/s^2].

    Reads ``p``, ``e``, ``i``, ``raan``, ``argp`` and ``nu``; where ``p`` is
    NaN, ``a (1 - e^2)`` stands for it. Records of another dtype with these
    fields are accepted.
    """
    mu = _check_mu(mu)
    array = _records(records, Keplerian_dtype, "Keplerian_dtype")
    shape = array.shape
    flat = array.reshape(-1)
    r = np.empty((flat.size, 3))
    v = np.empty((flat.size, 3))
    fill_states(mu, flat, r, v)
    return r.reshape(shape + (3,)), v.reshape(shape + (3,))


# ---------------------------------------------------------------- equinoctial


def equinoctial(sv: Any, mu: float = MU_EARTH) -> npt.NDArray[np.void]:
    """Modified equinoctial elements of the states of ``sv`` (a
    :class:`StateVector` in GCRF or TEME) under gravitational parameter
    ``mu`` [m^3/s^2]: a new array of :data:`Equinoctial_dtype` records.

    Raises ``ValueError`` for a state in a frame that is not inertial.
    """
    r, v = _inertial_vectors(sv, "equinoctial")
    return equinoctial_from_vectors(r, v, mu)


def _equinoctial_basis(h: Float64Array, k: Float64Array) -> tuple[Float64Array, Float64Array]:
    """The unit vectors f (towards the point of longitude 0) and g (90 degrees ahead) of
    the equinoctial frame, each of shape (..., 3)."""
    s2 = 1.0 + h * h + k * k
    f = np.stack([1.0 - k * k + h * h, 2.0 * h * k, -2.0 * k], axis=-1) / s2[..., None]
    g = np.stack([2.0 * h * k, 1.0 + k * k - h * h, 2.0 * h], axis=-1) / s2[..., None]
    return f, g


def equinoctial_from_vectors(
    r: npt.ArrayLike, v: npt.ArrayLike, mu: float = MU_EARTH
) -> npt.NDArray[np.void]:
    """Modified equinoctial elements of positions ``r`` [m] and velocities
    ``v`` [m/s] (shape (..., 3), inertial) under ``mu`` [m^3/s^2]:
    :data:`Equinoctial_dtype` records of shape (...).

    Retrograde equatorial states (``i = pi``) give infinite ``h``, ``k``.
    """
    mu = _check_mu(mu)
    rr, vv = _vector_pair(r, v)
    hv = np.cross(rr, vv)
    hn = np.linalg.norm(hv, axis=-1)
    unit = hv / hn[..., None]
    with np.errstate(divide="ignore", invalid="ignore"):
        # tan(i/2) (sin raan, -cos raan) = (h_x, h_y) / (|h| + h_z)
        denominator = 1.0 + unit[..., 2]
        k = unit[..., 0] / denominator
        h = -unit[..., 1] / denominator
    fhat, ghat = _equinoctial_basis(h, k)
    rn = np.linalg.norm(rr, axis=-1)
    ecc = np.cross(vv, hv) / mu - rr / rn[..., None]
    out = np.empty(rr.shape[:-1], dtype=Equinoctial_dtype)
    out["p"] = hn * hn / mu
    out["f"] = np.einsum("...j,...j->...", ecc, fhat)
    out["g"] = np.einsum("...j,...j->...", ecc, ghat)
    out["h"] = h
    out["k"] = k
    longitude = np.arctan2(
        np.einsum("...j,...j->...", rr, ghat), np.einsum("...j,...j->...", rr, fhat)
    )
    out["L"] = np.where(longitude < 0.0, longitude + _TWO_PI, longitude)
    return out


def state_from_equinoctial(
    records: npt.ArrayLike, mu: float = MU_EARTH
) -> tuple[Float64Array, Float64Array]:
    """Positions [m] and velocities [m/s], shape (..., 3), of
    :data:`Equinoctial_dtype` records of shape (...) under ``mu``
    [m^3/s^2]."""
    mu = _check_mu(mu)
    array = _records(records, Equinoctial_dtype, "Equinoctial_dtype")
    p, f, g, h, k, L = (array[name] for name in ("p", "f", "g", "h", "k", "L"))
    fhat, ghat = _equinoctial_basis(h, k)
    cos_l, sin_l = np.cos(L), np.sin(L)
    radius = p / (1.0 + f * cos_l + g * sin_l)
    speed = np.sqrt(mu / p)
    r = (radius * cos_l)[..., None] * fhat + (radius * sin_l)[..., None] * ghat
    v = (-speed * (g + sin_l))[..., None] * fhat + (speed * (f + cos_l))[..., None] * ghat
    return r, v
