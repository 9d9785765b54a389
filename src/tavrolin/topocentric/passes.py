"""The search for passes over a site: grid, refinement of extrema and crossings.

What it finds and guarantees is described in :mod:`tavrolin.topocentric`;
:meth:`tavrolin.topocentric.Site.passes` is the public entry.
"""

from __future__ import annotations

import math
import numbers
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from tavrolin._constants import GM_EARTH, MINUTES_PER_DAY, NS_PER_S
from tavrolin.coords.state import StateVector
from tavrolin.frames.frames import ITRF
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.sources.tle import ElementSet
    from tavrolin.typing import DatetimeLike

__all__ = ["Pass_dtype", "find_passes"]

#: One pass: rise, culmination and set (UTC), maximum elevation and the
#: azimuths at rise and set and at the culmination (rad).
Pass_dtype = np.dtype(
    [
        ("rise", "datetime64[ns]"),
        ("culmination", "datetime64[ns]"),
        ("set", "datetime64[ns]"),
        ("max_elevation", np.float64),
        ("rise_azimuth", np.float64),
        ("set_azimuth", np.float64),
        ("max_azimuth", np.float64),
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
#: Coarsest step for an element set, as a fraction of the period of a circular orbit.
_COARSEST_STEP_PER_PERIOD = 1.0 / 6.0
#: The Earth's rotation rate [rad/s] (WGS84), for the periods of a callable's states.
_EARTH_ROTATION_RATE = 7.292115e-5
#: Elevation change [rad] against the sign of its rate at both ends of a grid interval that
#: rounding cannot make: some ulps of an angle near 1.
_AGAINST_THE_RATE = 1e-12


Float64Array = npt.NDArray[np.float64]
#: Elevation [rad], a function with the sign of its rate and azimuth [rad] per epoch of ITRF states.
ElevationAndRise = Callable[[StateVector], tuple[Float64Array, Float64Array, Float64Array]]


def find_passes(
    elevation_and_rise: ElevationAndRise,
    source: ElementSet | Callable[[Time], StateVector],
    start: Time | DatetimeLike,
    stop: Time | DatetimeLike,
    min_elevation: float,
    step: float | None,
) -> npt.NDArray[np.void]:
    """The passes of ``source`` between ``start`` and ``stop`` for a site whose
    elevation, sign of its rate and azimuth are ``elevation_and_rise`` of ITRF
    states: new ``Pass_dtype`` records (see :meth:`tavrolin.topocentric.Site.passes`)."""
    source_states, default_step, coarsest, orbit = _state_function(source)
    t0, span = _window(start, stop)
    min_elevation = _real(min_elevation, "min_elevation", "of radians")
    step = default_step if step is None else _real(step, "step", "of seconds")
    if not (math.isfinite(step) and step > 0.0):
        raise ValueError(f"step must be a positive number of seconds; got {step}")
    if not (-math.pi / 2.0 <= min_elevation <= math.pi / 2.0):
        raise ValueError(f"min_elevation must be within [-pi/2, pi/2] rad; got {min_elevation}")

    def refuse_a_coarser_step(limit: float, what: str) -> None:
        if step > limit:
            raise ValueError(
                f"step={step:g} s is too coarse for {what}: the search needs at most "
                f"{math.floor(limit)} s to see every extremum of elevation"
            )

    refuse_a_coarser_step(coarsest, orbit)

    def earth_fixed_states(seconds: Float64Array) -> StateVector:
        time = Time(_epochs(t0, seconds))
        sv = source_states(time)
        if not isinstance(sv, StateVector):
            raise TypeError(f"the source returned a {type(sv).__name__}, not a StateVector")
        if sv.time.size != time.size:
            got = sv.time.size
            raise ValueError(
                f"the source returned {got} state{'s' if got != 1 else ''} for a Time of "
                f"{time.size} epochs; it must give one state per epoch"
            )
        return sv.to_frame(ITRF)

    def evaluate(seconds: Float64Array) -> tuple[Float64Array, Float64Array, Float64Array]:
        return elevation_and_rise(earth_fixed_states(seconds))

    grid = np.linspace(0.0, span, max(2, math.ceil(span / step) + 1))
    grid_states = earth_fixed_states(grid)
    if coarsest == math.inf:
        # A callable's orbit is known from its states only: their osculating orbits.
        refuse_a_coarser_step(_coarsest_step(grid_states.r, grid_states.v), "the orbits of this source's states")
    elevation, rise_sign, grid_azimuths = elevation_and_rise(grid_states)
    height = elevation - min_elevation
    grid_above = height >= 0.0  # NaN counts as below

    def too_coarse(first: int, last: int) -> ValueError:
        a, b = _epochs(t0, grid[[first, last]])
        return ValueError(
            f"step={step:g} s is too coarse for this source: the elevation turns more than "
            f"once between {a} and {b}; give a smaller step"
        )

    # Rising (or setting) at both ends of an interval, yet lower (higher) at its end: the
    # elevation turned twice in between, and a pass may hide there.
    change = np.diff(elevation)
    up, down = rise_sign > 0.0, rise_sign < 0.0
    against = np.flatnonzero(
        (up[:-1] & up[1:] & (change < -_AGAINST_THE_RATE))
        | (down[:-1] & down[1:] & (change > _AGAINST_THE_RATE))
    )
    if against.size:
        raise too_coarse(int(against[0]), int(against[0]) + 1)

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
    root_elevations, _, root_azimuths = evaluate(roots) if roots.size else (roots, roots, roots)

    samples = np.concatenate([grid, turn_times])
    order = np.argsort(samples, kind="stable")
    samples = samples[order]
    heights = np.concatenate([elevation, root_elevations[:k]])[order]
    azimuths = np.concatenate([grid_azimuths, root_azimuths[:k]])[order]
    from_grid = order < grid.size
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
    cross_azimuths = np.where(known, np.append(root_azimuths[k:], np.nan)[candidate], np.nan)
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
    # A culmination is a refined maximum, or a grid sample next to one (within the
    # refinement's tolerance of it), or an end of the window; a grid sample anywhere else
    # means the grid stepped over a maximum it did not see.
    last = samples.size - 1
    inner = peak[(peak > 0) & (peak < last)]
    unseen = inner[from_grid[inner] & from_grid[inner - 1] & from_grid[inner + 1]]
    if unseen.size:
        g = int(np.searchsorted(grid, samples[unseen[0]]))
        raise too_coarse(g - 1, g + 1)

    rise, set_ = cross_times[rise_at], cross_times[set_at]
    out["rise_azimuth"] = cross_azimuths[rise_at]
    out["set_azimuth"] = cross_azimuths[set_at]
    out["rise"] = _epochs(t0, rise)
    out["culmination"] = _epochs(t0, samples[peak])
    out["set"] = _epochs(t0, set_)
    out["max_elevation"] = heights[peak]
    out["max_azimuth"] = azimuths[peak]
    return out


def _state_function(
    source: ElementSet | Callable[[Time], StateVector],
) -> tuple[Callable[[Time], StateVector], float, float, str]:
    """The states of ``source``, its default step and coarsest step [s], and what the
    coarsest step is for (an orbit's description)."""
    # An element set exists only once the module that makes it is imported; a callable needs
    # neither that module nor sgp4.
    tle = sys.modules.get("tavrolin.sources.tle")
    if tle is not None and isinstance(source, tle.ElementSet):
        return _element_set_states(source, tle.propagate)
    if callable(source):
        return source, _DEFAULT_STEP, math.inf, "this source"
    raise TypeError(f"expected an ElementSet or a callable Time -> StateVector; got {type(source).__name__}")


def _element_set_states(
    element_set: ElementSet, propagate: Callable[[ElementSet, Time], StateVector]
) -> tuple[Callable[[Time], StateVector], float, float, str]:
    label = element_set.name.strip() if element_set.name else f"satellite {element_set.satnum}"
    mean_motion = element_set.mean_motion  # rad/min
    eccentricity = element_set.eccentricity
    if not (math.isfinite(mean_motion) and mean_motion > 0.0):
        revs_per_day = mean_motion * MINUTES_PER_DAY / _TWO_PI
        raise ValueError(
            f"element set of {label}: mean motion must be positive to find passes; got {revs_per_day} rev/day"
        )
    if not 0.0 <= eccentricity < 1.0:
        raise ValueError(f"element set of {label}: eccentricity must be within [0, 1); got {eccentricity}")
    period = element_set.period

    def states(time: Time) -> StateVector:
        return propagate(element_set, time)

    # Near perigee an eccentric orbit moves faster than a circular one of the same period by
    # some (1 - e)^-1.5: the time between extrema of elevation shrinks by as much.
    coarsest = period * _COARSEST_STEP_PER_PERIOD * (1.0 - eccentricity) ** 1.5
    default = min(period / _STEPS_PER_PERIOD, _MAX_STEP, coarsest / 2.0)
    orbit = f"the orbit of {label} (period {period:.0f} s, eccentricity {eccentricity:.3g})"
    return states, default, coarsest, orbit


def _coarsest_step(r: Float64Array, v: Float64Array) -> float:
    """The coarsest step [s] for the osculating orbits of ITRF states ``r`` [m], ``v``
    [m/s]: the smallest of the bounds an element set of each of them would have; infinite
    when none is a bound orbit.

    The velocity is made inertial by adding the Earth's rotation about the ITRF z axis
    (polar motion and precession change the period by far less than the margin of the
    bound)."""
    v_inertial = v + np.cross([0.0, 0.0, _EARTH_ROTATION_RATE], r)
    # A state at the centre gives inf and NaN, which the test below drops with the NaN ones.
    with np.errstate(divide="ignore", invalid="ignore"):
        distance = np.sqrt(np.einsum("ij,ij->i", r, r))
        energy = 0.5 * np.einsum("ij,ij->i", v_inertial, v_inertial) - GM_EARTH / distance
        momentum = np.cross(r, v_inertial)
        eccentricity = np.linalg.norm(np.cross(v_inertial, momentum) / GM_EARTH - r / distance[:, None], axis=1)
    bound = (energy < 0.0) & (eccentricity < 1.0)
    if not bound.any():
        return math.inf
    semi_major_axis = -GM_EARTH / (2.0 * energy[bound])
    period = _TWO_PI * np.sqrt(semi_major_axis**3 / GM_EARTH)
    steps = period * _COARSEST_STEP_PER_PERIOD * (1.0 - eccentricity[bound]) ** 1.5
    return float(steps.min())


def _real(value: object, what: str, unit: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a real number {unit}; got {type(value).__name__} {value!r}")
    return float(value)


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
    span = float((t1 - t0) / np.timedelta64(1, "ns")) / NS_PER_S
    if not span > 0.0:
        raise ValueError(f"stop ({t1}) must come after start ({t0})")
    return t0, span


def _epochs(t0: np.datetime64, seconds: Float64Array) -> npt.NDArray[np.datetime64]:
    """``t0`` plus ``seconds`` as datetime64[ns]; NaN gives NaT."""
    ns = np.round(seconds * NS_PER_S)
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
