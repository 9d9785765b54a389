"""Ground sites: look angles, range rate and passes of a satellite.

A :class:`Site` is a point given by geodetic latitude, longitude (rad) and
ellipsoidal height (m) on an ellipsoid (WGS84 by default).  Its local frame
is east-north-up along the ellipsoid normal (the :class:`ENU` frame of
:mod:`tavrolin.frames.frames`).

Look angles
-----------
:meth:`Site.look_angles` takes a :class:`StateVector` in any frame, converts
it to ITRF (``sv.to_frame(ITRF)``: with the Earth-orientation model of the
frames module) and returns one ``AER_dtype`` record per epoch:

* ``azimuth`` [rad] in [0, 2 pi), from north through east;
* ``elevation`` [rad] in [-pi/2, pi/2], above the plane normal to the
  ellipsoid normal (geodetic horizon);
* ``range`` [m], the straight-line distance from the site.

:meth:`Site.range_rate` [m/s] is the rate of that distance, the ITRF velocity
projected on the line of sight (positive when receding).

The look angles of many epochs are computed natively (``tavrolin._look_angles``,
without the interpreter lock).  These are geometric look angles at the epoch itself: no atmospheric
refraction, no light time (the ~3 ms a LEO signal takes shifts the satellite
by ~20 m along-track) and no aberration (the site's ~0.5 km/s of Earth
rotation tilts the apparent direction by up to ~0.3 arcmin).  Azimuth is
undefined at the zenith and at the nadir, where ``atan2(0, 0)`` gives 0.

Passes
------
:meth:`Site.passes` finds the intervals during which the elevation is at or
above ``min_elevation``.  The elevation and its rate (analytic, from the
velocity) are sampled on a grid of ``step`` seconds (by default 1/100 of
the orbital period for an element set, 56 s for the ISS, and 60 s for a
callable source).  Every sign change of the elevation rate between two
grid points is refined by bisection to an extremum of elevation; with the
extrema inserted among the samples, every sign change of ``elevation -
min_elevation`` is refined by bisection to a rise or a set.  All brackets
are refined at once, each bisection step one vectorised evaluation, down to
a bracket of 0.1 ms.  Because the extrema are refined, a pass whose time above
``min_elevation`` is shorter than the step is still found, as long as the
elevation has at most one extremum between two grid points.

A pass already under way at ``start`` has ``rise`` NaT (and ``rise_azimuth``
NaN); one still under way at ``stop`` has ``set`` NaT (and ``set_azimuth``
NaN).  The culmination is the highest point inside the window, which for
such a pass can be ``start`` or ``stop`` itself.  Epochs at which the source
gives NaN (SGP4 errors such as a decayed orbit) count as below the horizon.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from tavrolin._look_angles import fill_look_angles
from tavrolin.coords.state import StateVector
from tavrolin.datamodel.structured import AER_dtype
from tavrolin.frames.frames import ENU, ITRF
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84, Ellipsoid
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.sources.tle import ElementSet
    from tavrolin.typing import DatetimeLike

__all__ = ["Site", "Pass_dtype"]

#: One pass: rise, culmination and set (UTC), maximum elevation and the
#: azimuths at rise and set (rad).
Pass_dtype = np.dtype(
    [
        ("rise", "datetime64[ns]"),
        ("culmination", "datetime64[ns]"),
        ("set", "datetime64[ns]"),
        ("max_elevation", np.float64),
        ("rise_azimuth", np.float64),
        ("set_azimuth", np.float64),
    ]
)

_TWO_PI = 2.0 * math.pi
#: Width of the bracket at which the bisections stop (s).
_TOLERANCE = 1e-4
_DEFAULT_STEP = 60.0  # s, for a callable source
_STEPS_PER_PERIOD = 100
_MAX_STEP = 600.0  # s

Float64Array = npt.NDArray[np.float64]


class Site:
    """A ground site at geodetic latitude ``lat``, longitude ``lon`` (rad) and
    ellipsoidal height ``alt`` (m) on ``ellipsoid``.

    ``frame`` is the site's :class:`ENU` frame and ``position`` its ITRF
    position (m, shape (3,)).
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
            raise ValueError(f"latitude must be within [-pi/2, pi/2] rad; got {lat}")
        if not (math.isfinite(lon) and math.isfinite(alt)):
            raise ValueError(f"longitude and height must be finite; got {lon}, {alt}")
        if not isinstance(ellipsoid, Ellipsoid):
            raise TypeError(f"expected an Ellipsoid; got {type(ellipsoid).__name__}")
        self.lat, self.lon, self.alt = lat, lon, alt
        self.ellipsoid = ellipsoid
        self.name = name
        self.frame = ENU(lat, lon, alt, ellipsoid, name)
        self.position: Float64Array = self.frame.origin
        self._rotation = np.ascontiguousarray(self.frame.rotation)

    def __repr__(self) -> str:
        label = f", name={self.name!r}" if self.name is not None else ""
        return (
            f"Site(lat={self.lat!r}, lon={self.lon!r}, alt={self.alt!r}, "
            f"ellipsoid={self.ellipsoid.name}{label})"
        )

    # ------------------------------------------------------------ geometry

    def _topocentric(self, sv: StateVector) -> tuple[Float64Array, StateVector]:
        """The line of sight in ENU (N, 3) [m] and the ITRF state."""
        if not isinstance(sv, StateVector):
            raise TypeError(f"expected a StateVector; got {type(sv).__name__}")
        fixed = sv.to_frame(ITRF)
        d = fixed.r - self.position
        return d @ self.frame.rotation.T, fixed

    def look_angles(self, sv: StateVector) -> npt.NDArray[np.void]:
        """Azimuth [rad, 0..2 pi from north through east], elevation [rad] and
        range [m] of ``sv`` (any frame) from the site: a new array of
        ``sv.time.size`` ``AER_dtype`` records."""
        if not isinstance(sv, StateVector):
            raise TypeError(f"expected a StateVector; got {type(sv).__name__}")
        out = np.empty(sv.time.size, dtype=AER_dtype)
        fill_look_angles(self.position, self._rotation, sv.to_frame(ITRF).r, out)
        return out

    def range_rate(self, sv: StateVector) -> Float64Array:
        """Rate of the range from the site to ``sv`` [m/s] (positive when
        receding), one value per epoch."""
        if not isinstance(sv, StateVector):
            raise TypeError(f"expected a StateVector; got {type(sv).__name__}")
        fixed = sv.to_frame(ITRF)
        d = fixed.r - self.position
        rate: Float64Array = np.einsum("ij,ij->i", d, fixed.v)
        rate /= np.sqrt(np.einsum("ij,ij->i", d, d))
        return rate

    def _elevation_and_rate(self, sv: StateVector) -> tuple[Float64Array, Float64Array, Float64Array]:
        """Elevation [rad], its rate [rad/s] and azimuth [rad] per epoch."""
        enu, fixed = self._topocentric(sv)
        venu = fixed.v @ self.frame.rotation.T
        e, n, u = enu.T
        ve, vn, vu = venu.T
        h = np.hypot(e, n)
        elevation = np.arctan2(u, h)
        h_dot = (e * ve + n * vn) / h
        rate = (vu * h - u * h_dot) / (h * h + u * u)
        azimuth = np.arctan2(e, n)
        azimuth[azimuth < 0.0] += _TWO_PI
        return elevation, rate, azimuth

    # -------------------------------------------------------------- passes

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
        velocities) for a :class:`Time`.  ``step`` [s] is the search grid
        (see the module docstring for its default and what it guarantees).
        Returns a new array of ``Pass_dtype`` records in time order; times
        are within 0.1 ms of the events of the source's states.
        """
        states, default_step = _state_function(source)
        t0, span = _window(start, stop)
        step = default_step if step is None else float(step)
        if not (math.isfinite(step) and step > 0.0):
            raise ValueError(f"step must be a positive number of seconds; got {step}")
        if not (-math.pi / 2.0 <= min_elevation <= math.pi / 2.0):
            raise ValueError(f"min_elevation must be within [-pi/2, pi/2] rad; got {min_elevation}")

        def evaluate(seconds: Float64Array) -> tuple[Float64Array, Float64Array, Float64Array]:
            return self._elevation_and_rate(states(Time(_epochs(t0, seconds))))

        grid = np.linspace(0.0, span, max(2, math.ceil(span / step) + 1))
        elevation, rate, _ = evaluate(grid)

        # Extrema of elevation: sign changes of its rate between grid points.
        rising = rate > 0.0
        turns = np.flatnonzero((rising[:-1] != rising[1:]) & ~np.isnan(rate[:-1]) & ~np.isnan(rate[1:]))
        turn_times = _bisect(lambda s: evaluate(s)[1] > 0.0, grid[turns], grid[turns + 1], rising[turns])
        turn_elevations = evaluate(turn_times)[0] if turn_times.size else turn_times

        samples = np.concatenate([grid, turn_times])
        order = np.argsort(samples, kind="stable")
        samples = samples[order]
        heights = np.concatenate([elevation, turn_elevations])[order]
        above = heights >= min_elevation  # NaN counts as below

        # Rises and sets: sign changes of elevation - min_elevation between samples.
        cross = np.flatnonzero(above[:-1] != above[1:])
        cross_times = _bisect(
            lambda s: evaluate(s)[0] >= min_elevation, samples[cross], samples[cross + 1], above[cross]
        )

        starts = np.flatnonzero(above & np.concatenate([[True], ~above[:-1]]))
        ends = np.flatnonzero(above & np.concatenate([~above[1:], [True]]))
        n = starts.size
        out = np.empty(n, dtype=Pass_dtype)
        if n == 0:
            return out
        # Each crossing sits between samples j and j + 1: a rise where a run starts at
        # j + 1, a set where one ends at j.
        crossing_at = dict(zip(cross.tolist(), cross_times.tolist()))
        rise = np.array([crossing_at.get(j - 1, np.nan) for j in starts.tolist()])
        set_ = np.array([crossing_at.get(j, np.nan) for j in ends.tolist()])
        run = np.cumsum(np.isin(np.arange(samples.size), starts)) - 1
        inside = np.flatnonzero(above)
        by_height = inside[np.lexsort((heights[inside], run[inside]))]
        last_of_run = np.flatnonzero(np.diff(run[by_height], append=n))
        peak = by_height[last_of_run]

        events = np.concatenate([rise, set_])
        known = ~np.isnan(events)
        azimuth = np.full(events.size, np.nan)
        if known.any():
            azimuth[known] = evaluate(events[known])[2]
        out["rise"] = _epochs(t0, rise)
        out["culmination"] = _epochs(t0, samples[peak])
        out["set"] = _epochs(t0, set_)
        out["max_elevation"] = heights[peak]
        out["rise_azimuth"] = azimuth[:n]
        out["set_azimuth"] = azimuth[n:]
        return out


# ---------------------------------------------------------------- helpers


def _state_function(
    source: ElementSet | Callable[[Time], StateVector],
) -> tuple[Callable[[Time], StateVector], float]:
    from tavrolin.sources.tle import ElementSet, propagate

    if isinstance(source, ElementSet):
        element_set = source

        def states(time: Time) -> StateVector:
            return propagate(element_set, time)

        return states, min(element_set.period / _STEPS_PER_PERIOD, _MAX_STEP)
    if callable(source):
        return source, _DEFAULT_STEP
    raise TypeError(f"expected an ElementSet or a callable Time -> StateVector; got {type(source).__name__}")


def _window(start: Time | DatetimeLike, stop: Time | DatetimeLike) -> tuple[np.datetime64, float]:
    """The first epoch and the span [s] of the search window."""
    first, last = Time(start), Time(stop)
    if first.size != 1 or last.size != 1:
        raise ValueError("start and stop must be single epochs")
    t0, t1 = first.utc[0], last.utc[0]
    span = float((t1 - t0) / np.timedelta64(1, "ns")) / 1e9
    if not span > 0.0:
        raise ValueError(f"stop ({t1}) must come after start ({t0})")
    return t0, span


def _epochs(t0: np.datetime64, seconds: Float64Array) -> npt.NDArray[np.datetime64]:
    """``t0`` plus ``seconds`` as datetime64[ns]; NaN gives NaT."""
    ns = np.round(seconds * 1e9)
    bad = np.isnan(ns)
    ticks = np.where(bad, 0.0, ns).astype(np.int64).astype("timedelta64[ns]")
    out = t0 + ticks
    out[bad] = np.datetime64("NaT")
    return out


def _bisect(
    side: Callable[[Float64Array], npt.NDArray[np.bool_]],
    a: Float64Array,
    b: Float64Array,
    side_of_a: npt.NDArray[np.bool_],
) -> Float64Array:
    """Where the boolean ``side`` changes within each bracket ``[a, b]`` [s],
    all brackets at once: ``side(a)`` is ``side_of_a`` and ``side(b)`` the
    opposite.  Halves every bracket until it is narrower than 0.1 ms and
    returns the midpoints."""
    a, b = a.copy(), b.copy()
    if a.size == 0:
        return a
    steps = max(0, math.ceil(math.log2(float(np.max(b - a)) / _TOLERANCE)))
    for _ in range(steps):
        mid = 0.5 * (a + b)
        same = side(mid) == side_of_a
        a = np.where(same, mid, a)
        b = np.where(same, b, mid)
    return 0.5 * (a + b)
