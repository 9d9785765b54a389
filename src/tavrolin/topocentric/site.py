"""A ground site and the geometry of a satellite seen from it: look angles, range rate.

The models, units and accuracy are those of :mod:`tavrolin.topocentric`; the
look angles and the rate of elevation the pass search reads come from the
native kernel (:mod:`tavrolin.topocentric._look_angles`), the one home of that
geometry.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from tavrolin._caller import public_call
from tavrolin.catalog import Catalog
from tavrolin.coords.state import StateVector
from tavrolin.datamodel.structured import AER_dtype
from tavrolin.frames.frames import ENU, ITRF
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84, Ellipsoid
from tavrolin.time.time import Time
from tavrolin.topocentric._look_angles import fill_look_angles
from tavrolin.topocentric.passes import Float64Array, find_passes

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.sources.tle import ElementSet
    from tavrolin.typing import DatetimeLike

__all__ = ["Site"]

_TWO_PI = 2.0 * math.pi
#: States per group for the range rates, so that the temporaries (the differences to the
#: site) stay small in memory beside the result.
_RATE_GROUP = 1 << 16


class Site:
    """A ground site at geodetic latitude ``lat`` in [-pi/2, pi/2], longitude ``lon``
    in [-2 pi, 2 pi] (rad) and ellipsoidal height ``alt`` (m) on ``ellipsoid``.

    Angles outside those ranges are refused (they are most likely degrees: see
    :meth:`from_degrees`).  ``frame`` is the site's :class:`ENU` frame and
    ``position`` its ITRF position (m, shape (3,)).
    """

    def __init__(
        self,
        lat: float,
        lon: float,
        alt: float = 0.0,
        ellipsoid: Ellipsoid = WGS84,
        name: str | None = None,
    ) -> None:
        lat, lon, alt = float(lat), float(lon), float(alt)
        if not (math.isfinite(lat) and abs(lat) <= math.pi / 2.0):
            raise ValueError(
                f"latitude must be within [-pi/2, pi/2] rad; got {lat}"
                + (" (degrees? use Site.from_degrees)" if math.isfinite(lat) else "")
            )
        if not (math.isfinite(lon) and math.isfinite(alt)):
            raise ValueError(f"longitude and height must be finite; got {lon}, {alt}")
        if not abs(lon) <= _TWO_PI:
            raise ValueError(
                f"longitude must be within [-2 pi, 2 pi] rad; got {lon} (degrees? use Site.from_degrees)"
            )
        if not isinstance(ellipsoid, Ellipsoid):
            raise TypeError(f"expected an Ellipsoid; got {type(ellipsoid).__name__}")
        self.lat, self.lon, self.alt = lat, lon, alt
        self.ellipsoid = ellipsoid
        self.name = name
        self.frame = ENU(lat, lon, alt, ellipsoid, name)
        self.position: Float64Array = self.frame.origin
        self._rotation = np.ascontiguousarray(self.frame.rotation)

    @classmethod
    def from_degrees(
        cls,
        lat_deg: float,
        lon_deg: float,
        alt_m: float = 0.0,
        ellipsoid: Ellipsoid = WGS84,
        name: str | None = None,
    ) -> Site:
        """The site at geodetic latitude ``lat_deg`` in [-90, 90] and longitude
        ``lon_deg`` in [-360, 360] (degrees), ellipsoidal height ``alt_m`` (m)."""
        lat, lon = float(lat_deg), float(lon_deg)
        if not (math.isfinite(lat) and abs(lat) <= 90.0):
            raise ValueError(f"latitude must be within [-90, 90] deg; got {lat}")
        if not (math.isfinite(lon) and abs(lon) <= 360.0):
            raise ValueError(f"longitude must be within [-360, 360] deg; got {lon}")
        # Clipped: radians(90) may round past pi/2.
        lat_rad = min(max(math.radians(lat), -math.pi / 2.0), math.pi / 2.0)
        lon_rad = min(max(math.radians(lon), -_TWO_PI), _TWO_PI)
        return cls(lat_rad, lon_rad, alt_m, ellipsoid, name)

    def __repr__(self) -> str:
        label = f", name={self.name!r}" if self.name is not None else ""
        return (
            f"Site(lat={self.lat!r} ({math.degrees(self.lat):.6f} deg), "
            f"lon={self.lon!r} ({math.degrees(self.lon):.6f} deg), alt={self.alt!r}, "
            f"ellipsoid={self.ellipsoid.name}{label})"
        )

    # ------------------------------------------------------------ geometry

    @public_call
    def look_angles(self, sv: StateVector | Catalog) -> npt.NDArray[np.void]:
        """Azimuth [rad, 0..2 pi from north through east], elevation [rad] and
        range [m] of ``sv`` (any frame) from the site: a new array of
        ``sv.time.size`` ``AER_dtype`` records, or of (S, N) records for a
        :class:`~tavrolin.catalog.Catalog` of S objects at N epochs (converted
        to ITRF once, all objects in one threaded native call).

        ``sv`` in ITRF is read as it is: converted once with
        ``sv.to_frame(ITRF)``, it serves this and :meth:`range_rate` alike."""
        r, _, shape = _earth_fixed(sv)
        out = np.empty(shape, dtype=AER_dtype)
        fill_look_angles(self.position, self._rotation, r, out.reshape(-1))
        return out

    @public_call
    def range_rate(self, sv: StateVector | Catalog) -> Float64Array:
        """Rate of the range from the site to ``sv`` [m/s] (positive when
        receding), one value per epoch, (S, N) of them for a
        :class:`~tavrolin.catalog.Catalog`; NaN where ``sv`` is at the site
        itself.  ``sv`` in ITRF is read as it is (see :meth:`look_angles`)."""
        r, v, shape = _earth_fixed(sv)
        rates = np.empty(r.shape[0])
        for lo in range(0, r.shape[0], _RATE_GROUP):
            hi = min(lo + _RATE_GROUP, r.shape[0])
            rates[lo:hi] = self._range_rate(r[lo:hi], v[lo:hi])
        return rates.reshape(shape)

    def _range_rate(self, r: Float64Array, v: Float64Array) -> Float64Array:
        d = r - self.position
        rate: Float64Array = np.einsum("ij,ij->i", d, v)
        # At the site the direction, and so the rate, is undefined: 0 / 0 gives NaN.
        with np.errstate(invalid="ignore", divide="ignore"):
            rate /= np.sqrt(np.einsum("ij,ij->i", d, d))
        return rate

    def _elevation_and_rise(self, fixed: StateVector) -> tuple[Float64Array, Float64Array, Float64Array]:
        """Elevation [rad], a function with the sign of its rate [m^3/s] and azimuth [rad]
        per epoch of the ITRF states ``fixed``.

        The rate is ``(u' h - u h') / (h^2 + u^2)`` with ``h = hypot(e, n)``; times
        ``h (h^2 + u^2)`` it is ``u' h^2 - u (e e' + n n')``, smooth where the rate
        turns steeply, at a pass near the zenith, so root finding converges fast there
        too.
        """
        aer = np.empty(fixed.time.size, dtype=AER_dtype)
        rise = np.empty(fixed.time.size)
        fill_look_angles(self.position, self._rotation, fixed.r, aer, fixed.v, rise)
        return aer["elevation"], rise, aer["azimuth"]

    # -------------------------------------------------------------- passes

    @public_call
    def passes(
        self,
        source: ElementSet | Callable[[Time], StateVector],
        start: Time | DatetimeLike,
        stop: Time | DatetimeLike,
        min_elevation: float = 0.0,
        step: float | None = None,
    ) -> npt.NDArray[np.void]:
        """The passes over the site between ``start`` and ``stop`` (single UTC
        epochs) with elevation at or above ``min_elevation`` [rad].

        ``source`` is an element set (:func:`tavrolin.sources.tle.read_tles`)
        or a callable that gives a :class:`StateVector` (any frame, with
        velocities) for a :class:`Time`, one state per epoch of that
        ``Time``.  ``step`` [s] is the search grid (see the module docstring for
        its default, its bound and what it guarantees).

        Returns a new array of ``Pass_dtype`` records in time order: ``rise``,
        ``culmination`` and ``set`` (datetime64[ns] UTC), ``max_elevation`` and
        ``max_azimuth`` [rad] at the culmination, ``rise_azimuth`` and
        ``set_azimuth`` [rad]; times are within 0.1 ms of the events of the
        source's states.  Raises a ValueError for a step too coarse for the
        element set's orbit, or one that the search finds too coarse for the
        source.
        """
        return find_passes(self._elevation_and_rise, source, start, stop, min_elevation, step)


def _earth_fixed(sv: StateVector | Catalog) -> tuple[Float64Array, Float64Array, tuple[int, ...]]:
    """ITRF positions [m] and velocities [m/s] of ``sv`` as (M, 3) arrays, converted once,
    and the shape of one value per state: (N,) for a StateVector, (S, N) for a Catalog."""
    if isinstance(sv, Catalog):
        fixed = sv.to_frame(ITRF)
        shape: tuple[int, ...] = fixed.r.shape[:2]
        return fixed.r.reshape(-1, 3), fixed.v.reshape(-1, 3), shape
    if not isinstance(sv, StateVector):
        raise TypeError(f"expected a StateVector; got {type(sv).__name__}")
    itrf = sv.to_frame(ITRF)
    return itrf.r, itrf.v, (itrf.time.size,)
