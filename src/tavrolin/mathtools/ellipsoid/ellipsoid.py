"""Reference ellipsoids and exact Cartesian <-> geodetic conversion.

Geodetic coordinates from Earth-fixed Cartesian ones use the closed form of
H. Vermeille, "An analytical method to transform geocentric into geodetic
coordinates", J. Geodesy 85 (2011) 105-117: no iteration, exact to
round-off everywhere (checked against a 60-digit reference: < 1e-13 rad and
< 1e-8 m, about an ulp of the height, up to GEO, and relative 3e-16 in height
far beyond), including inside the evolute near the centre.

:meth:`Ellipsoid.geodetic_state_from_state_vector` runs it natively
(``tavrolin.mathtools.ellipsoid._geodetic``, without the GIL and without
temporaries); the NumPy kernel below serves plain arrays of positions and is
what the native one is checked against: the two agree to a few ulp, with the
same conventions.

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

import numpy as np

from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.mathtools.ellipsoid._geodetic import fill_geodetic_states

__all__ = ["Ellipsoid", "WGS84", "WGS72", "GRS80"]

# Rows per block.  The NumPy kernels below run every step in place on scratch
# rows of this length: temporaries of a few hundred kB each would cost a
# fresh page-faulting allocation per operation (glibc returns such blocks
# to the system on free), several times the arithmetic itself.
_CHUNK = 8192
#: Scratch rows the kernels need (see :func:`_geodetic_core`).
_WORK_ROWS = 12


def _geodetic_core(
    a: float,
    e2: float,
    x: np.ndarray,
    y: np.ndarray,
    z: np.ndarray,
    lat: np.ndarray,
    lon: np.ndarray,
    alt: np.ndarray,
    work: np.ndarray,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Vermeille's transform, writing into ``lat``, ``lon``, ``alt``.

    ``work`` is scratch space of shape ``(_WORK_ROWS, len(x))``.  Returns
    views into it, ``(cos(lat), sin(lat), x^2 + y^2)``, for the rates.
    Call under ``np.errstate(all="ignore")``: NaN inputs and the
    inside-evolute branch raise floating-point flags on purpose.
    """
    rho2, p, q, r, r3, test, rad2, u, t1, t2, clat, slat = work[:_WORK_ROWS]
    e4 = e2 * e2
    np.multiply(x, x, out=rho2)
    np.multiply(y, y, out=t1)
    rho2 += t1
    np.multiply(rho2, 1.0 / (a * a), out=p)
    np.multiply(z, z, out=q)
    q *= (1.0 - e2) / (a * a)
    np.add(p, q, out=r)
    r -= e4
    r *= 1.0 / 6.0
    np.multiply(r, r, out=r3)
    r3 *= r
    np.multiply(p, q, out=rad2)
    rad2 *= e4  # e^4 p q for now
    np.multiply(r3, 8.0, out=test)
    test += rad2  # > 0 outside the evolute
    np.sqrt(rad2, out=rad2)

    # Outside the evolute: u = r + cbrt((rad1+rad2)^2)/2 + cbrt((rad1-rad2)^2)/2
    # with rad1 = sqrt(test); the second root is rewritten through
    # (rad1-rad2)(rad1+rad2) = 8 r^3 to avoid cancellation.
    np.sqrt(test, out=t1)
    t1 += rad2
    t1 *= t1
    np.cbrt(t1, out=t1)
    np.multiply(r, r, out=u)
    u *= 2.0
    u /= t1
    u += r
    t1 *= 0.5
    u += t1

    inside = test <= 0.0
    if inside.any():
        ri = r[inside]
        t = np.arctan2(rad2[inside], np.sqrt(-test[inside]) + np.sqrt(-8.0 * r3[inside]))
        t *= 2.0 / 3.0
        u[inside] = -4.0 * ri * np.sin(t) * np.cos(math.pi / 6.0 + t)
        disc = inside & (q == 0.0)
    else:
        disc = None

    v = t1
    np.multiply(u, u, out=v)
    np.multiply(q, e4, out=t2)
    v += t2
    np.sqrt(v, out=v)
    uv = u
    uv += v  # u is not needed on its own from here
    w = t2
    np.subtract(uv, q, out=w)
    w *= e2 * 0.5
    w /= v
    k = r3
    np.multiply(w, w, out=k)
    k += uv
    np.sqrt(k, out=k)
    k += w
    np.divide(uv, k, out=k)
    rho = r
    np.sqrt(rho2, out=rho)
    d = clat
    np.multiply(k, rho, out=d)
    np.add(k, e2, out=t1)
    d /= t1
    dz = t2
    np.multiply(d, d, out=dz)
    np.multiply(z, z, out=t1)
    dz += t1
    np.sqrt(dz, out=dz)
    np.arctan2(z, d, out=lat)
    np.add(k, e2 - 1.0, out=alt)
    alt *= dz
    alt /= k
    # Unit normal (d, z) / |(d, z)|: cos and sin of lat without trigonometry.
    clat /= dz
    np.divide(z, dz, out=slat)

    if disc is not None and disc.any():
        # The equatorial disc inside the evolute: solved directly (see the
        # module docstring for the choice of the northern solution).
        pd = p[disc]
        sn = np.sqrt(np.maximum(e4 - pd, 0.0))
        cs = np.sqrt((1.0 - e2) * pd)
        hyp = np.hypot(sn, cs)
        lat[disc] = np.arctan2(sn, cs)
        clat[disc] = cs / hyp
        slat[disc] = sn / hyp
        b = a * math.sqrt(1.0 - e2)
        alt[disc] = -b * np.sqrt(1.0 - pd / e2) if e2 > 0.0 else -b

    # + 0.0 turns -0.0 into +0.0, so the polar axis gets longitude 0.
    np.add(x, 0.0, out=t1)
    np.add(y, 0.0, out=t2)
    np.arctan2(t2, t1, out=lon)
    return clat, slat, rho2


def _geodetic_rates(
    a: float,
    e2: float,
    x: np.ndarray,
    y: np.ndarray,
    vx: np.ndarray,
    vy: np.ndarray,
    vz: np.ndarray,
    clat: np.ndarray,
    slat: np.ndarray,
    alt: np.ndarray,
    rho2: np.ndarray,
    lat_dot: np.ndarray,
    lon_dot: np.ndarray,
    alt_dot: np.ndarray,
    work: np.ndarray,
) -> None:
    """Time derivatives of geodetic coordinates (see the module docstring).

    ``work`` needs 3 scratch rows not holding any of the other arguments.
    """
    vr, m, t = work[:3]
    on_axis = rho2 == 0.0
    # Horizontal radial speed (x vx + y vy) / rho; on the axis, that along
    # longitude 0.
    np.multiply(x, vx, out=vr)
    np.multiply(y, vy, out=t)
    vr += t
    np.sqrt(rho2, out=t)
    vr /= t
    np.multiply(x, vy, out=lon_dot)
    np.multiply(y, vx, out=t)
    lon_dot -= t
    lon_dot /= rho2
    if on_axis.any():
        np.copyto(vr, vx, where=on_axis)
        # 0 on the axis, still NaN for a NaN velocity.
        lon_dot[on_axis] = 0.0 * (vx[on_axis] + vy[on_axis])
    # alt_dot = e_up . v, e_up = (clat cos lon, clat sin lon, slat).
    np.multiply(clat, vr, out=alt_dot)
    np.multiply(slat, vz, out=t)
    alt_dot += t
    # M + h, M = a (1 - e2) / W^3 with W^2 = 1 - e2 sin^2(lat).
    np.multiply(slat, slat, out=t)
    t *= -e2
    t += 1.0
    np.sqrt(t, out=m)
    m *= t
    np.divide(a * (1.0 - e2), m, out=m)
    m += alt
    # e_north . v = clat vz - slat vr.
    np.multiply(clat, vz, out=lat_dot)
    np.multiply(slat, vr, out=t)
    lat_dot -= t
    lat_dot /= m
    # Between them lat_dot and lon_dot see every input (lat_dot misses vy
    # only on the axis, lon_dot always misses vz), so they flag any NaN.
    bad = np.isnan(lat_dot)
    bad |= np.isnan(lon_dot)
    if bad.any():
        lat_dot[bad] = np.nan
        lon_dot[bad] = np.nan
        alt_dot[bad] = np.nan


def _geodetic_from_cartesian(
    a: float, e2: float, x: np.ndarray, y: np.ndarray, z: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Geodetic latitude, longitude (rad) and height (m) of Cartesian points
    on the ellipsoid of semi-major axis ``a`` and eccentricity squared ``e2``."""
    x, y, z = np.broadcast_arrays(*(np.asarray(c, dtype=np.float64) for c in (x, y, z)))
    shape = x.shape
    x, y, z = (c.reshape(-1) for c in (x, y, z))
    lat, lon, alt = (np.empty(x.shape) for _ in range(3))
    work = np.empty((_WORK_ROWS, min(x.size, _CHUNK)))
    with np.errstate(all="ignore"):
        for start in range(0, x.size, _CHUNK):
            sl = slice(start, min(start + _CHUNK, x.size))
            _geodetic_core(a, e2, x[sl], y[sl], z[sl], lat[sl], lon[sl], alt[sl], work[:, : sl.stop - start])
    lon[np.isnan(lat)] = np.nan  # lon alone does not see a NaN z
    return lat.reshape(shape), lon.reshape(shape), alt.reshape(shape)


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
