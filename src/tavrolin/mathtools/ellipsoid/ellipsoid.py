"""Reference ellipsoids and exact Cartesian <-> geodetic conversion.

Geodetic coordinates from Earth-fixed Cartesian ones use the closed form of
H. Vermeille, "An analytical method to transform geocentric into geodetic
coordinates", J. Geodesy 85 (2011) 105-117: no iteration, exact to
round-off everywhere (checked against a 60-digit reference: < 1e-13 rad and
< 1e-8 m, about an ulp of the height, up to GEO, and relative 3e-16 in height
far beyond), including inside the evolute near the centre.

:meth:`Ellipsoid.geodetic_state_from_state_vector` runs it natively
(``tavrolin.mathtools.ellipsoid._geodetic``, without the GIL and without
temporaries, on several threads for large inputs: see
``tavrolin.set_num_threads``).

Conventions where the coordinates degenerate:

* longitude is ``atan2(y, x)`` in (-pi, pi], and 0 on the polar axis;
* on the polar axis latitude is +-pi/2;
* inside the evolute (within ~43 km of the centre) several surface normals
  pass through a point; the one to the nearest surface point is used.  In
  the equatorial plane there the two nearest points mirror each other, and
  the northern one is taken: the centre itself maps to latitude +pi/2,
  longitude 0, height -b;
* NaN in any coordinate gives NaN in every output, without warnings.

Rates come from the exact Jacobian, v = (M+h) lat_dot e_north +
(N+h) cos(lat) lon_dot e_east + alt_dot e_up, M and N the meridian and
prime-vertical radii of curvature, so

    lat_dot = (e_north . v) / (M + h)
    lon_dot = (x vy - y vx) / (x^2 + y^2)
    alt_dot = e_up . v

On the polar axis lon_dot is 0 and e_north, e_up are those of longitude 0.
On the evolute itself (M + h = 0, a curve within ~43 km of the centre)
lat_dot is infinite.
"""

from __future__ import annotations

import math
from typing import SupportsIndex

import numpy as np

from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.mathtools.ellipsoid._geodetic import fill_geodetic_states

__all__ = ["Ellipsoid", "WGS84", "WGS72", "GRS80"]


def _as_vectors(r: object, what: str) -> np.ndarray:
    r = np.asarray(r, dtype=np.float64)
    if r.ndim != 2 or r.shape[1] != 3:
        raise ValueError(f"{what} must have shape (N, 3); got {r.shape}")
    return r


class Ellipsoid:
    """An oblate ellipsoid of revolution from its defining constants.

    ``Ellipsoid(name, a, f)`` with ``a`` the semi-major axis (m) and ``f``
    the flattening (0 for a sphere); :meth:`from_inverse_flattening` takes
    ``1/f`` as most datums publish it.
    """

    def __init__(self, name: str, a: float, f: float) -> None:
        a, f = float(a), float(f)
        if not (math.isfinite(a) and a > 0.0):
            raise ValueError(f"semi-major axis must be a positive finite length in m; got {a}")
        if not (0.0 <= f < 1.0):
            raise ValueError(f"flattening must be in [0, 1); got {f}")
        self.name = name
        #: Semi-major axis (m).
        self.a = a
        #: Flattening.
        self.f = f
        #: Semi-minor axis (m).
        self.b = a * (1.0 - f)
        #: First eccentricity squared, f (2 - f).
        self.e2 = f * (2.0 - f)

    @classmethod
    def from_inverse_flattening(cls, name: str, a: float, inv_f: float) -> Ellipsoid:
        """Ellipsoid from ``a`` (m) and the inverse flattening ``1/f`` (> 1)."""
        inv_f = float(inv_f)
        if not inv_f > 1.0:
            raise ValueError(f"inverse flattening must be > 1; got {inv_f}")
        return cls(name, a, 1.0 / inv_f)

    def __repr__(self) -> str:
        return f"Ellipsoid({self.name!r}, a={self.a!r}, f={self.f!r})"

    def __reduce_ex__(self, protocol: SupportsIndex) -> str | tuple[object, ...]:
        # The module's own ellipsoids pickle by name, so that unpickling, in this process or
        # another, gives the module's object itself; others pickle by value.
        if globals().get(self.name) is self:
            return self.name
        return super().__reduce_ex__(protocol)

    def cartesian_from_geodetic(self, lat: object, lon: object, alt: object = 0.0) -> np.ndarray:
        """Earth-fixed positions (N, 3) in m from geodetic latitude,
        longitude (rad) and height (m), each a scalar or 1-D array."""
        lat, lon, alt = np.broadcast_arrays(
            *(np.atleast_1d(np.asarray(c, dtype=np.float64)) for c in (lat, lon, alt))
        )
        if lat.ndim != 1:
            raise ValueError(f"expected scalars or 1-D arrays; got shape {lat.shape}")
        sl, cl = np.sin(lat), np.cos(lat)
        n = self.a / np.sqrt(1.0 - self.e2 * sl * sl)
        out = np.empty((lat.shape[0], 3))
        nh_c = (n + alt) * cl
        out[:, 0] = nh_c * np.cos(lon)
        out[:, 1] = nh_c * np.sin(lon)
        out[:, 2] = (n * (1.0 - self.e2) + alt) * sl
        return out

    def geodetic_state_from_state_vector(self, r: object, v: object) -> np.ndarray:
        """Geodetic latitude, longitude, height and their rates.

        ``r`` (m) and ``v`` (m/s) are Earth-fixed (N, 3) positions and
        velocities.  Returns a new 1-D array of N ``GeodeticState_dtype``
        records (lat, lon, alt, lat_dot, lon_dot, alt_dot in rad, m, rad/s,
        m/s); the conventions at the poles, the centre and for NaN are in
        the module docstring.
        """
        r = _as_vectors(r, "positions")
        v = _as_vectors(v, "velocities")
        if v.shape != r.shape:
            raise ValueError(f"velocities must have the shape of the positions {r.shape}; got {v.shape}")
        out = np.empty(r.shape[0], dtype=GeodeticState_dtype)
        fill_geodetic_states(self.a, self.e2, r, v, out)
        return out

    def state_vector_from_geodetic_state(self, states: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Inverse of :meth:`geodetic_state_from_state_vector`: Earth-fixed
        positions (m) and velocities (m/s), new (N, 3) arrays."""
        lat, lon, alt = states["lat"], states["lon"], states["alt"]
        r = self.cartesian_from_geodetic(lat, lon, alt)
        sl, cl = np.sin(lat), np.cos(lat)
        so, co = np.sin(lon), np.cos(lon)
        w2 = 1.0 - self.e2 * sl * sl
        n = self.a / np.sqrt(w2)
        m = n * (1.0 - self.e2) / w2
        north = (m + alt) * states["lat_dot"]
        east = (n + alt) * cl * states["lon_dot"]
        up = states["alt_dot"]
        v = np.empty_like(r)
        v[:, 0] = -so * east - sl * co * north + cl * co * up
        v[:, 1] = co * east - sl * so * north + cl * so * up
        v[:, 2] = cl * north + sl * up
        return r, v


WGS84 = Ellipsoid.from_inverse_flattening("WGS84", 6378137.0, 298.257223563)
WGS72 = Ellipsoid.from_inverse_flattening("WGS72", 6378135.0, 298.26)
GRS80 = Ellipsoid.from_inverse_flattening("GRS80", 6378137.0, 298.257222101)
