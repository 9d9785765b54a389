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

The look angles are computed natively (``tavrolin._look_angles``, without
the interpreter lock).  They are the geometric ones at the epoch itself:

* no atmospheric refraction (near the horizon it lifts the apparent
  elevation by up to ~0.6 deg);
* no light time (the 1-9 ms a signal takes from a LEO: 10-65 m of motion,
  some 5 arcsec of apparent direction);
* no aberration by the site's velocity (at most ~0.46 km/s: 0.3 arcsec).

Azimuth is undefined at the zenith and the nadir: at the site itself
``atan2(0, 0)`` gives 0, just above it rounding decides.

Passes
------
:meth:`Site.passes` finds the intervals during which the elevation is at or
above ``min_elevation``.  The elevation and the sign of its rate (analytic,
from the velocity) are sampled on a grid of ``step`` seconds (by default
1/100 of the orbital period for an element set, 56 s for the ISS, and 60 s
for a callable source).  Every sign change of the elevation rate between two
grid points is refined to an extremum of elevation (a maximum, or a minimum
between two samples above ``min_elevation``); with the extrema
inserted among the samples, every sign change of ``elevation -
min_elevation`` is refined to a rise or a set.  All brackets are refined at
once by regula falsi (Illinois variant), each step one vectorised
evaluation, down to a bracket of 0.1 ms.  Because the extrema are refined,
a pass whose time above ``min_elevation`` is shorter than the step is still
found, as long as the elevation has at most one extremum between two grid
points.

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

from tavrolin._caller import public_call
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
#: Width of the bracket at which root finding stops (s).
_TOLERANCE = 1e-4
#: Steps of the root finder before it gives up on a bracket (never reached for smooth sources).
_MAX_STEPS = 100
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

    @public_call
    def look_angles(self, sv: StateVector) -> npt.NDArray[np.void]:
        """Azimuth [rad, 0..2 pi from north through east], elevation [rad] and
        range [m] of ``sv`` (any frame) from the site: a new array of
        ``sv.time.size`` ``AER_dtype`` records."""
        fixed = _earth_fixed(sv)
        out = np.empty(fixed.time.size, dtype=AER_dtype)
        fill_look_angles(self.position, self._rotation, fixed.r, out)
        return out

    @public_call
    def range_rate(self, sv: StateVector) -> Float64Array:
        """Rate of the range from the site to ``sv`` [m/s] (positive when
        receding), one value per epoch."""
        fixed = _earth_fixed(sv)
        d = fixed.r - self.position
        rate: Float64Array = np.einsum("ij,ij->i", d, fixed.v)
        rate /= np.sqrt(np.einsum("ij,ij->i", d, d))
        return rate

    def _elevation_and_rise(self, sv: StateVector) -> tuple[Float64Array, Float64Array, Float64Array]:
        """Elevation [rad], a function with the sign of its rate [m^3/s] and azimuth [rad]
        per epoch.

        The rate is ``(u' h - u h') / (h^2 + u^2)`` with ``h = hypot(e, n)``; times
        ``h (h^2 + u^2)`` it is ``u' h^2 - u (e e' + n n')``, smooth where the rate
        turns steeply, at a pass near the zenith, so root finding converges fast there
        too.
        """
        fixed = _earth_fixed(sv)
        e, n, u = ((fixed.r - self.position) @ self._rotation.T).T
        ve, vn, vu = (fixed.v @ self._rotation.T).T
        h2 = e * e + n * n
        elevation = np.arctan2(u, np.sqrt(h2))
        rise = vu * h2 - u * (e * ve + n * vn)
        azimuth = np.arctan2(e, n)
        azimuth[azimuth < 0.0] += _TWO_PI
        return elevation, rise, azimuth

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
            return self._elevation_and_rise(states(Time(_epochs(t0, seconds))))

        grid = np.linspace(0.0, span, max(2, math.ceil(span / step) + 1))
        elevation, rise_sign, _ = evaluate(grid)
        height = elevation - min_elevation
        grid_above = height >= 0.0  # NaN counts as below

        # Extrema of elevation, where its rate changes sign between grid points: every maximum
        # (a culmination, or a pass the grid steps over), and the minima between two points
        # above min_elevation (a dip that may split a pass); a minimum elsewhere changes nothing.
        rising = rise_sign > 0.0
        turn = (rising[:-1] != rising[1:]) & ~np.isnan(rise_sign[:-1]) & ~np.isnan(rise_sign[1:])
        turns = np.flatnonzero(turn & (rising[:-1] | (grid_above[:-1] & grid_above[1:])))
        # The crossings the grid shows: sign changes of elevation - min_elevation.
        seen = np.flatnonzero(grid_above[:-1] != grid_above[1:])
        k = turns.size

        def rise_or_height(seconds: Float64Array, brackets: npt.NDArray[np.intp]) -> Float64Array:
            el, r, _ = evaluate(seconds)
            return np.where(brackets < k, r, el - min_elevation)

        # Both kinds refined together: one evaluation per step for all of them.
        left = np.concatenate([turns, seen])
        roots = _refine(
            rise_or_height,
            grid[left],
            grid[left + 1],
            np.concatenate([rise_sign[turns], height[seen]]),
            np.concatenate([rise_sign[turns + 1], height[seen + 1]]),
        )
        turn_times, seen_times = roots[:k], roots[k:]
        turn_elevations, _, seen_azimuths = evaluate(roots) if roots.size else (roots, roots, roots)

        samples = np.concatenate([grid, turn_times])
        order = np.argsort(samples, kind="stable")
        samples = samples[order]
        heights = np.concatenate([elevation, turn_elevations[:k]])[order]
        above = heights >= min_elevation

        # Rises and sets: sign changes of elevation - min_elevation between the samples. Each
        # lies in a grid interval whose crossing is refined already, or is new: next to a
        # maximum the grid stepped over.
        cross = np.flatnonzero(above[:-1] != above[1:])
        # A NaN after the last entry serves the searches that find no entry.
        seen_times = np.append(seen_times, np.nan)
        candidate = np.searchsorted(seen_times[:-1], samples[cross])
        cross_times = seen_times[candidate]
        known = (cross_times >= samples[cross]) & (cross_times <= samples[cross + 1])
        cross_times[~known] = np.nan
        cross_azimuths = np.where(known, np.append(seen_azimuths[k:], np.nan)[candidate], np.nan)
        new = np.flatnonzero(~known)
        if new.size:
            j = cross[new]
            hs = heights - min_elevation
            cross_times[new] = _refine(
                lambda s, _: evaluate(s)[0] - min_elevation, samples[j], samples[j + 1], hs[j], hs[j + 1]
            )
            cross_azimuths[new] = evaluate(cross_times[new])[2]

        starts = np.flatnonzero(above & np.concatenate([[True], ~above[:-1]]))
        ends = np.flatnonzero(above & np.concatenate([~above[1:], [True]]))
        n = starts.size
        out = np.empty(n, dtype=Pass_dtype)
        if n == 0:
            return out
        # Each crossing sits between samples j and j + 1: a rise where a run starts at
        # j + 1, a set where one ends at j.
        # Index -1 (a pass cut by the window) reads the NaN appended after the last crossing.
        rise_at = _crossing_index(cross, starts - 1)
        set_at = _crossing_index(cross, ends)
        cross_times = np.append(cross_times, np.nan)
        cross_azimuths = np.append(cross_azimuths, np.nan)
        run = np.cumsum(np.isin(np.arange(samples.size), starts)) - 1
        inside = np.flatnonzero(above)
        by_height = inside[np.lexsort((heights[inside], run[inside]))]
        last_of_run = np.flatnonzero(np.diff(run[by_height], append=n))
        peak = by_height[last_of_run]

        rise, set_ = cross_times[rise_at], cross_times[set_at]
        out["rise_azimuth"] = cross_azimuths[rise_at]
        out["set_azimuth"] = cross_azimuths[set_at]
        out["rise"] = _epochs(t0, rise)
        out["culmination"] = _epochs(t0, samples[peak])
        out["set"] = _epochs(t0, set_)
        out["max_elevation"] = heights[peak]
        return out


# ---------------------------------------------------------------- helpers


def _earth_fixed(sv: StateVector) -> StateVector:
    if not isinstance(sv, StateVector):
        raise TypeError(f"expected a StateVector; got {type(sv).__name__}")
    return sv.to_frame(ITRF)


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


def _crossing_index(cross: npt.NDArray[np.intp], j: npt.NDArray[np.intp]) -> npt.NDArray[np.intp]:
    """Where in ``cross`` (sorted sample indices) each ``j`` is, or -1."""
    i = np.minimum(np.searchsorted(cross, j), max(cross.size - 1, 0))
    if cross.size == 0:
        return np.full(j.shape, -1, dtype=np.intp)
    return np.where(cross[i] == j, i, -1)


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


def _refine(
    f: Callable[[Float64Array, npt.NDArray[np.intp]], Float64Array],
    a: Float64Array,
    b: Float64Array,
    fa: Float64Array,
    fb: Float64Array,
) -> Float64Array:
    """Roots of ``f`` in the brackets ``[a, b]`` [s], all at once, where ``f(a)`` and
    ``f(b)`` (given, ``fa`` and ``fb``) lie on opposite sides of 0 (NaN counts as below).
    ``f(t, i)`` gives the values at the points ``t`` in the brackets numbered ``i``.

    The Illinois variant of regula falsi: each step evaluates ``f`` once at the
    secant's zero of every open bracket and keeps the part that holds the sign
    change, halving the value kept at an end that stayed twice in a row, which makes
    both ends converge superlinearly (some 7 steps for the 60 s brackets here, where
    bisection takes 20).  A bracket closes when narrower than the tolerance (its
    midpoint is the result), or at a new point where ``f`` is exactly 0 or NaN (that
    point is the result)."""
    a, b = a.copy(), b.copy()
    fa = np.where(np.isnan(fa), -1.0, fa)
    fb = np.where(np.isnan(fb), -1.0, fb)
    root = 0.5 * (a + b)
    # -1: b was replaced last, +1: a was, 0: neither yet.
    last = np.zeros(a.shape, dtype=np.int8)
    open_ = np.flatnonzero(b - a >= _TOLERANCE)
    for _ in range(_MAX_STEPS):
        if open_.size == 0:
            break
        ai, bi, fai, fbi = a[open_], b[open_], fa[open_], fb[open_]
        c = (ai * fbi - bi * fai) / (fbi - fai)
        width = bi - ai
        # Keep the point off the ends, where a flat function would park it.
        c = np.clip(np.where(np.isfinite(c), c, 0.5 * (ai + bi)), ai + 0.01 * width, bi - 0.01 * width)
        fc = f(c, open_)
        done = (fc == 0.0) | np.isnan(fc)
        root[open_[done]] = c[done]
        replace_b = (fc > 0.0) == (fbi > 0.0)
        li = last[open_]
        b[open_] = np.where(replace_b, c, bi)
        fb[open_] = np.where(replace_b, fc, np.where(li == 1, 0.5 * fbi, fbi))
        a[open_] = np.where(replace_b, ai, c)
        fa[open_] = np.where(replace_b, np.where(li == -1, 0.5 * fai, fai), fc)
        last[open_] = np.where(replace_b, -1, 1)
        narrow = (b[open_] - a[open_] < _TOLERANCE) & ~done
        root[open_[narrow]] = 0.5 * (a[open_[narrow]] + b[open_[narrow]])
        open_ = open_[~(done | narrow)]
    return root
