"""The NumPy geodetic kernel the native one is checked against.

Vermeille's closed form (J. Geodesy 85 (2011) 105-117) with the conventions the ellipsoid
module documents, written with NumPy in place on scratch rows, one short step of the formula
at a time; the native kernel takes the same sequence of floating-point operations, so the two
agree to the rounding of cbrt, atan2, sin and cos (a few ulp).
"""

from __future__ import annotations

import math

import numpy as np

# Rows per block.  The kernels here run every step in place on scratch
# rows of this length: temporaries of a few hundred kB each would cost a
# fresh page-faulting allocation per operation (glibc returns such blocks
# to the system on free), several times the arithmetic itself.
CHUNK = 8192
#: Scratch rows the kernels need (see :func:`geodetic_core`).
WORK_ROWS = 12


def geodetic_core(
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

    ``work`` is scratch space of shape ``(WORK_ROWS, len(x))``.  Returns
    views into it, ``(cos(lat), sin(lat), x^2 + y^2)``, for the rates.
    Call under ``np.errstate(all="ignore")``: NaN inputs and the
    inside-evolute branch raise floating-point flags on purpose.
    """
    rho2, p, q, r, r3, test, rad2, u, t1, t2, clat, slat = work[:WORK_ROWS]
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


def geodetic_rates(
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


def geodetic_from_cartesian(
    a: float, e2: float, x: np.ndarray, y: np.ndarray, z: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Geodetic latitude, longitude (rad) and height (m) of Cartesian points
    on the ellipsoid of semi-major axis ``a`` and eccentricity squared ``e2``."""
    x, y, z = np.broadcast_arrays(*(np.asarray(c, dtype=np.float64) for c in (x, y, z)))
    shape = x.shape
    x, y, z = (c.reshape(-1) for c in (x, y, z))
    lat, lon, alt = (np.empty(x.shape) for _ in range(3))
    work = np.empty((WORK_ROWS, min(x.size, CHUNK)))
    with np.errstate(all="ignore"):
        for start in range(0, x.size, CHUNK):
            sl = slice(start, min(start + CHUNK, x.size))
            geodetic_core(a, e2, x[sl], y[sl], z[sl], lat[sl], lon[sl], alt[sl], work[:, : sl.stop - start])
    lon[np.isnan(lat)] = np.nan  # lon alone does not see a NaN z
    return lat.reshape(shape), lon.reshape(shape), alt.reshape(shape)
