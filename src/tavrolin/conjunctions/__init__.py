"""Conjunction screening: every close approach of every pair of objects in a window.

:func:`screen` takes element sets (two-line or OMM) and a window
``(start, stop)`` (UTC) and returns each conjunction as a record of
:data:`Conjunction_dtype`.

What counts
-----------
A conjunction is an interior local minimum, at an epoch strictly inside
``(start, stop)``, of the distance between two objects, below
``threshold``, where both propagate without an SGP4 error.  Two objects
that fly together give one conjunction per minimum of their distance.

Units: ``miss_distance`` and ``relative_position`` in m,
``relative_speed`` in m/s, ``tca`` ``datetime64[ns]`` UTC.  The relative
position is that of object 2 from object 1 in object 1's radial /
along-track / cross-track frame (radial along ``r1``, cross-track along
``r1 x v1``, along-track completing the right-handed triad), from the
TEME states of SGP4 at the time of closest approach.

Method
------
Element sets are screened by a native kernel (``_screening``) on the
project's thread pool, with SGP4's constants initialised once per call:

1. Coarse samples.  Every object is propagated at ``start + k h`` (``h`` =
   ``STEP``, 60 s) and at ``stop``, in blocks of 64 steps, so memory holds
   65 samples of the catalogue (some 44 MB for 27,000 objects) whatever
   the window.  An object with
   an SGP4 error (a decay, code 6, or any other) at a sample is out from
   there to the end of the window, and out wherever it is beyond its decay
   onset (the first time its secular mean perigee is 25 km inside the
   Earth): decay is final, as in ``propagate``.
2. Per interval ``[t_k, t_k+1]``, a spatial grid.  Each object's chord (the
   straight segment between its two sampled positions) is boxed and the box
   widened by ``threshold / 2 + a_i h^2 / 8`` (``a_i`` the object's
   acceleration bound, below); each box is put into every cubic cell it
   touches (cells as large as the largest box: at most 8); within a cell the
   boxes are swept along x, and a pair whose boxes overlap is kept in the
   one cell that holds the low corner of their intersection.
3. The exact test: a pair is a candidate for the interval when the closest
   approach of its two chords, moved together in time (the relative
   position interpolated linearly), is within ``threshold + e_ij``, the
   pair's own margin (below).
4. Refinement on positions, per interval: each object of a candidate pair
   is propagated once on a grid over the interval (12 spacings of 5 s, one
   point beyond each end) for all its pairs; each discrete local minimum of
   a pair's distance inside the interval is zoomed in on (15 points over
   the two spacings around it, the spacing divided by 7 each time, down to
   0.3 ms), and a parabola through the last three squared distances gives
   the time at which the distance is evaluated once more; the smaller of
   the two evaluations is kept.  Velocities of SGP4 are used only for the
   reported relative speed and frame, never to find the minimum.  Minima
   found from both intervals around a sample are merged (per pair, less
   than a spacing apart, the smaller distance kept).

A :class:`~tavrolin.catalog.Catalog` is screened in NumPy on its own
epochs as the samples, with the margin ``m_i = 1.25 (mu / rho_i^2) h^2 / 8``
per object (the sum of accelerations below, with room for all of SGP4's
terms), boxes widened by ``threshold / 2 + m_i``, candidates within
``threshold + m_i + m_j``, refined on the cubic Hermite interpolant of its
states with 81 zoom points a level, the spacing divided by 40 each time.

Why no minimum is missed
------------------------
Let ``x(t)`` be the relative position of a pair and ``L(t)`` its linear
interpolant over ``[t_k, t_k + h]``, ``y = x - L``.  If ``|x''| <= A`` on
the interval, then for every unit vector ``u`` the function ``u . y``
vanishes at both ends and has a second derivative of at most ``A``, so
``|y(t)| <= A (t - t_k)(t_k + h - t) / 2 <= A h^2 / 8``.  A minimum
``|x(t*)| < threshold`` therefore puts the chords' closest approach within
``threshold + A h^2 / 8`` and the pair among the candidates of that
interval, and the grid does not lose it: at ``t*`` each object's chord
point lies in its box, and the two are within ``threshold + A h^2 / 8``
of each other, which the two widenings cover as long as
``A <= a_i + a_j``.

Each object's acceleration is ``g(r) + p``: ``g`` point-mass gravity
(``mu`` of WGS72, which SGP4 uses), ``p`` all the rest of SGP4's motion
(``J2``, some 2e-3 of ``g`` in low orbit, higher zonals, lunar-solar terms,
drag, the short-period terms), taken to be ``|p| <= eps |g|`` with ``eps``
= 0.05.  Second differences of SGP4's positions 2 s and 10 s apart, at
every minute of a day, for every object of the shipped catalogue
(decaying and deep-space ones included) give at most 0.026 (an orbit of
eccentricity 0.71 at its 6550 km perigee; objects beyond the Moon's
distance 0.019, decaying low ones 0.010): ``eps`` leaves about twice that.

* The object's least reachable radius ``rho_i``: its chord's least distance
  from the Earth's centre less the most its path can leave the chord,
  ``(1 + eps) mu / 6300 km^2 h^2 / 8``, and never below 6300 km (SGP4
  reports decay below the Earth's radius).  Then
  ``a_i = (1 + eps) mu / rho_i^2``, and ``A0 = a_i + a_j`` bounds ``|x''|``.
* The pair's bound.  ``x'' = g(r_j) - g(r_i) + p_j - p_i``.  The gradient of
  ``g`` has norm ``2 mu / |r|^3``, so ``|g(r_j) - g(r_i)| <= c1 |x|`` with
  ``c1 = 2 mu / rho^3``, ``rho`` the least radius on the segment from
  ``r_i`` to ``r_j``; since ``|(1 - s) r_i + s r_j|^2 = (1 - s)|r_i|^2 +
  s |r_j|^2 - s (1 - s) |x|^2``, ``rho^2 >= R^2 - D^2 / 4`` with
  ``R = min(rho_i, rho_j)`` and ``D >= |x|``.  With ``M`` the larger of
  ``|L|`` at the two ends (``|L|`` is convex) and ``Y = max |y|``,
  ``|x| <= M + Y <= M + A0 h^2 / 8 = D``, and
  ``|x''| <= c1 (M + Y) + c0``, ``c0 = eps (mu / rho_i^2 + mu / rho_j^2)``.
  So ``Y <= (c1 (M + Y) + c0) h^2 / 8``, that is
  ``Y <= (c1 M + c0) (h^2 / 8) / (1 - c1 h^2 / 8)``, and the pair's margin
  ``e_ij`` is the smaller of this and ``A0 h^2 / 8``.  At ``h`` = 60 s in
  low orbit it is some 0.4 km for objects flying together and 1 to 1.5 km
  for a crossing at 15 km/s, against 8 km from ``A0`` alone.

The refinement assumes what relative motion allows: that the distance of
a pair has at most one local minimum within any two grid spacings (10 s;
the distance of objects flying together varies over an orbital period,
and a crossing lasts a fraction of a second), and that it is unimodal
over the zoom brackets.

An interval where either object has an SGP4 error at one of its two
samples (or before, in the window) is not searched for that object:
minima within a step of the onset of an error (a decay inside the
window) may be missed.

What the argument takes as given: ``|p| <= eps |g|`` is measured on the
shipped catalogue at a day's samples, not shown for SGP4's polynomials,
whose drag terms grow with the time from the epoch (a set far from its
epoch, or an object whose model has decayed before the window, which SGP4
may report without an error, is outside it); SGP4's positions are taken to
be twice differentiable, which they are not where a deep-space set's
perturbed inclination crosses 0.2 rad (its periodics switch form there,
and the position jumps, by some 0.7 km for a geostationary object of the
catalogue; a minimum at such a jump may be missed or misplaced); the
6300 km floor of ``rho`` is checked at the samples only; and for a
:class:`~tavrolin.catalog.Catalog` the minima are those of the cubic
Hermite interpolant of its states.

Accuracy
--------
Time of closest approach to 1 ms (0.3 ms grid, then the parabola) and
distance to well under 1 m of the minimum of SGP4's positions; where a
pair flies together and the minimum is flat for seconds, the time is only
as good as the flatness allows but the distance is found to about 1 mm.

Cost
----
The grid and the sweep of step 2 take most of the time (some 20 ms of one
thread per interval for the 26,834 objects of the shipped catalogue);
SGP4, for the samples and the refinement together, under a tenth: objects
flying together, candidates in every interval, are propagated once per
interval on their shared grids.  The step is where the two balance:
steps of 30, 40, 60, 90 and 120 s took 3.7, 3.4, 2.6, 3.5 and 4.3 s of
one thread for two hours of the catalogue (shorter steps pay the grid
for more intervals, longer ones for larger boxes and more candidates).
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING

import numpy as np

from tavrolin._caller import public_call
from tavrolin._constants import GM_EARTH as _MU
from tavrolin._constants import NS_PER_S as _NS
from tavrolin.catalog import Catalog
from tavrolin.conjunctions import _screening
from tavrolin.frames.frames import GCRF, TEME
from tavrolin.sources.tle import ElementSet, _satellites, _warn_of_old_sets
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    from typing_extensions import CapsuleType

    from tavrolin.typing import DatetimeLike

__all__ = ["BLOCK", "Conjunction_dtype", "STEP", "screen"]

Conjunction_dtype = np.dtype(
    [
        ("id1", np.int64),
        ("id2", np.int64),
        ("tca", "datetime64[ns]"),
        ("miss_distance", np.float64),
        ("relative_speed", np.float64),
        ("relative_position", np.float64, (3,)),
    ]
)
"""One conjunction: catalogue numbers, time of closest approach (UTC), miss distance [m],
relative speed [m/s], relative position [m] of object 2 in object 1's radial / along-track /
cross-track frame."""

STEP = 60.0
"""Seconds between coarse samples of element sets."""
BLOCK = 32
"""Coarse steps of a catalogue's epochs taken at once (the native kernel takes 64)."""

_LOWEST = 6.3e6  # m, below every radius SGP4 gives without a decay code
_SAFETY = 1.25
_GRID = 5.0  # s, spacing of the first refinement grid
_ZOOM = 81  # points per zoom level
_FINEST = 5e-4  # s
_PENDING = 8_000  # candidates gathered before they are refined together (checked after a block)

# ---------------------------------------------------------------- geometry


def _chord_distance(p0: np.ndarray, p1: np.ndarray, q0: np.ndarray | None = None,
                    q1: np.ndarray | None = None) -> np.ndarray:
    """Least distance from the origin of the segment from ``p0`` to ``p1`` ((..., 3) m), or,
    given ``q0`` and ``q1``, of the relative segment ``q - p`` moved together in time."""
    x0, x1 = (p0, p1) if q0 is None or q1 is None else (q0 - p0, q1 - p1)
    d = x1 - x0
    dd = np.einsum("...i,...i->...", d, d)
    s = np.clip(-np.einsum("...i,...i->...", x0, d) / np.where(dd > 0.0, dd, 1.0), 0.0, 1.0)
    closest = x0 + s[..., None] * d
    return np.sqrt(np.einsum("...i,...i->...", closest, closest))


def _margins(p0: np.ndarray, p1: np.ndarray, h: float) -> np.ndarray:
    """``A_i h^2 / 8`` [m] per object of chords ``p0 -> p1`` ((S, 3) m) over ``h`` s."""
    gross = _SAFETY * _MU / _LOWEST**2 * h * h / 8.0
    rho = np.maximum(_chord_distance(p0, p1) - gross, _LOWEST)
    return _SAFETY * _MU / rho**2 * h * h / 8.0


_BITS = 20
_BIAS = 1 << (_BITS - 1)
_CELL_SHARE = 1.0  # cell edge over the largest box's edge: at most 8 cells per box


def _grid_pairs(lo: np.ndarray, hi: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Indices ``(a, b)``, ``a < b``, of every pair of the boxes ``[lo, hi]`` ((M, 3) m) that
    overlap.

    Each box goes into every cell it touches; a pair that overlaps shares the cell holding
    the low corner of the boxes' intersection, and is taken there only, so each is found
    once.
    """
    count = lo.shape[0]
    if count < 2:
        return np.empty(0, np.intp), np.empty(0, np.intp)
    size = float((hi - lo).max()) * _CELL_SHARE + 1.0
    first = np.clip(np.floor(lo / size).astype(np.int64) + _BIAS, 0, (1 << _BITS) - 1)
    last = np.clip(np.floor(hi / size).astype(np.int64) + _BIAS, 0, (1 << _BITS) - 1)
    spans = last - first + 1
    copies = spans.prod(axis=1)
    box = np.repeat(np.arange(count), copies)
    k = np.arange(box.size) - np.repeat(np.cumsum(copies) - copies, copies)
    sy, sz = spans[box, 1], spans[box, 2]
    cell = first[box] + np.stack([k // (sy * sz), (k // sz) % sy, k % sz], axis=1)
    key = (cell[:, 0] << (2 * _BITS)) | (cell[:, 1] << _BITS) | cell[:, 2]
    order = np.argsort(key, kind="stable")
    key, box = key[order], box[order]
    bounds = np.flatnonzero(np.diff(key)) + 1
    ends = np.repeat(np.append(bounds, key.size), np.diff(np.concatenate([[0], bounds, [key.size]])))
    rows, cols = _expand(np.arange(key.size) + 1, ends)
    a, b = box[rows], box[cols]
    overlap = np.all((lo[a] <= hi[b]) & (lo[b] <= hi[a]), axis=1)
    rows, a, b = rows[overlap], a[overlap], b[overlap]
    corner = np.clip(np.floor(np.maximum(lo[a], lo[b]) / size).astype(np.int64) + _BIAS, 0, (1 << _BITS) - 1)
    own = ((corner[:, 0] << (2 * _BITS)) | (corner[:, 1] << _BITS) | corner[:, 2]) == key[rows]
    a, b = a[own], b[own]
    return np.minimum(a, b), np.maximum(a, b)


def _expand(begin: np.ndarray, end: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """For each row ``i`` the pairs ``(i, j)`` with ``begin[i] <= j < end[i]``."""
    counts = np.maximum(end - begin, 0)
    total = int(counts.sum())
    rows = np.repeat(np.arange(begin.size), counts)
    starts = np.cumsum(counts) - counts
    cols = begin[rows] + (np.arange(total) - starts[rows])
    return rows, cols


# ---------------------------------------------------------------- the search


class _Sets:
    """Element sets: screened by the native kernel, states at the times of closest approach
    by the same SGP4 arithmetic."""

    def __init__(self, sets: list[ElementSet]) -> None:
        self.sets = sets
        self.ids = np.fromiter((s.satnum for s in sets), dtype=np.int64, count=len(sets))
        self.step = STEP
        self._satellites: CapsuleType | None = None

    @property
    def satellites(self) -> CapsuleType:
        """The sets' SGP4 constants, initialised on first use."""
        if self._satellites is None:
            self._satellites = _satellites(self.sets)
        return self._satellites

    def grid(self, start: int, stop: int) -> np.ndarray:
        """The coarse sample times (ns) of the window: every ``STEP`` from ``start``, and
        ``stop``."""
        return _grid_times(start, stop)

    def minima(self, start: int, stop: int, threshold: float, primary: np.ndarray | None,
               intervals: range) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """The local minima (pair indices, times ns, distances m) the kernel finds in the
        coarse intervals ``intervals`` of the window's grid."""
        samples = self.grid(start, stop) - start
        jd1, jd2 = _julian(start)
        flags = None if primary is None else primary.astype(np.uint8)
        found = np.frombuffer(
            _screening.screen(self.satellites, jd1, jd2, samples, intervals.start, intervals.stop, threshold, flags),
            dtype=_MINIMUM,
        )
        return found["i"], found["j"], found["t"] + start, found["d"]

    def states(self, objects: np.ndarray, times: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """TEME positions [m] and velocities [m/s] (K, 3) of ``objects[k]`` at ``times[k]``
        (ns UTC), NaN where SGP4 reports an error."""
        r = np.empty((objects.size, 3))
        v = np.empty((objects.size, 3))
        if objects.size:
            origin = int(times.min())
            jd1, jd2 = _julian(origin)
            _screening.states(self.satellites, jd1, jd2, np.ascontiguousarray(objects, np.int64),
                              np.ascontiguousarray(times - origin, np.int64), r, v)
        return r, v


_MINIMUM = np.dtype([("i", np.int64), ("j", np.int64), ("t", np.int64), ("d", np.float64)])


def _julian(ns: int) -> tuple[float, float]:
    """Two-part Julian date (UTC) of ``ns`` since 1970 UTC."""
    jd1, jd2 = Time(np.array([ns], dtype="datetime64[ns]")).jd_utc
    return float(jd1[0]), float(jd2[0])


class _States:
    """A catalogue's states: its own epochs as the coarse samples, the cubic Hermite
    interpolant of its positions and velocities between them for the refinement."""

    def __init__(self, cat: Catalog) -> None:
        if cat.frame not in (TEME, GCRF):
            cat = cat.to_frame("gcrf")  # the radial / along-track / cross-track frame needs inertial velocities
        self.cat = cat
        self.ids = np.asarray(cat.ids)
        self.epochs = cat.time.utc.view(np.int64).ravel()
        if self.epochs.size < 2 or not (np.diff(self.epochs) > 0).all():
            raise ValueError("a catalogue to screen needs at least two epochs, in increasing order")
        self.step = 0.0

    def grid(self, start: int, stop: int) -> np.ndarray:
        """The catalogue's epochs that cover ``[start, stop]``."""
        epochs = self.epochs
        if start < epochs[0] or stop > epochs[-1]:
            raise ValueError("start and stop must lie within the catalogue's epochs "
                             f"{epochs[0].astype('datetime64[ns]')} to {epochs[-1].astype('datetime64[ns]')}")
        lo = int(np.searchsorted(epochs, start, "right")) - 1
        hi = int(np.searchsorted(epochs, stop, "left"))
        grid = epochs[lo:hi + 1]
        self.step = float(np.diff(grid).max()) / _NS
        return grid

    def samples(self, times: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        index = np.searchsorted(self.epochs, times)
        return self.cat.r[:, index], self.cat.error[:, index] == 0

    def states(self, objects: np.ndarray, times: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        epochs = self.epochs
        k = np.clip(np.searchsorted(epochs, times, "right") - 1, 0, epochs.size - 2)
        h = ((epochs[k + 1] - epochs[k]) / _NS)[:, None]
        s = ((times - epochs[k]) / _NS)[:, None] / h
        r, v = self.cat.r, self.cat.v
        p0, p1, v0, v1 = r[objects, k], r[objects, k + 1], v[objects, k] * h, v[objects, k + 1] * h
        s2, s3 = s * s, s * s * s
        position = ((2 * s3 - 3 * s2 + 1) * p0 + (s3 - 2 * s2 + s) * v0 + (-2 * s3 + 3 * s2) * p1
                    + (s3 - s2) * v1)
        velocity = ((6 * s2 - 6 * s) * p0 + (3 * s2 - 4 * s + 1) * v0 + (-6 * s2 + 6 * s) * p1
                    + (3 * s2 - 2 * s) * v1) / h
        bad = (self.cat.error[objects, k] != 0) | (self.cat.error[objects, k + 1] != 0)
        position[bad] = np.nan
        velocity[bad] = np.nan
        return position, velocity


_Source = _Sets | _States


def _distance(source: _States, i: np.ndarray, j: np.ndarray, times: np.ndarray) -> np.ndarray:
    """Distances [m] of pairs ``(i, j)`` (K,) at ``times`` (K, G), inf where either
    object has an SGP4 error."""
    shape = times.shape
    objects = np.concatenate([np.broadcast_to(i[:, None], shape).ravel(), np.broadcast_to(j[:, None], shape).ravel()])
    r, _ = source.states(objects, np.concatenate([times.ravel(), times.ravel()]))
    n = times.size
    d = np.linalg.norm(r[n:] - r[:n], axis=1).reshape(shape)
    return np.where(np.isfinite(d), d, np.inf)


def _refine(source: _States, i: np.ndarray, j: np.ndarray, t0: np.ndarray, t1: np.ndarray,
            start: int, stop: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The local minima of the distance of pairs ``(i, j)`` in their intervals ``[t0, t1]``
    (ns): pair indices, times (ns) and distances (m)."""
    if i.size == 0:
        return i, j, np.empty(0, np.int64), np.empty(0)
    length = (t1 - t0).astype(np.float64) / _NS
    points = int(math.ceil(source.step / _GRID))
    spacing = length / points
    offsets = np.arange(-1, points + 2)
    grid = t0[:, None] + np.rint(offsets[None, :] * spacing[:, None] * _NS).astype(np.int64)
    grid = np.clip(grid, start, stop)
    d = _distance(source, i, j, grid)
    inner = d[:, 1:-1]
    is_min = (inner <= d[:, :-2]) & (inner < d[:, 2:]) & np.isfinite(inner)
    rows, cols = np.nonzero(is_min)
    i, j = i[rows], j[rows]
    centre = grid[rows, cols + 1]
    width = spacing[rows]  # half-width of the bracket, s
    half = _ZOOM // 2
    steps = np.arange(-half, half + 1)
    # The levels of each candidate depend on its own interval only, so that its result does
    # not depend on the others refined with it.
    first = width / half
    levels = np.maximum(1, np.ceil(np.log(first / _FINEST) / np.log(half) - 1e-9).astype(int) + 1)
    h = first.copy()
    best_d = inner[rows, cols]
    around = np.empty((i.size, 3))
    for level in range(int(levels.max()) if i.size else 0):
        go = np.flatnonzero(levels > level)
        times = np.clip(centre[go, None] + np.rint(steps[None, :] * h[go, None] * _NS).astype(np.int64),
                        start, stop)
        d = _distance(source, i[go], j[go], times)
        k = np.clip(np.argmin(d, axis=1), 1, _ZOOM - 2)
        rows_go = np.arange(go.size)
        centre[go] = times[rows_go, k]
        best_d[go] = d[rows_go, k]
        around[go] = np.stack([d[rows_go, k - 1], d[rows_go, k], d[rows_go, k + 1]], axis=1)
        h[go[levels[go] > level + 1]] /= half
    # A parabola through the squared distances about the best point.
    y0, y1, y2 = (around[:, 0] ** 2, around[:, 1] ** 2, around[:, 2] ** 2)
    curvature = y0 - 2.0 * y1 + y2
    shift = np.where(curvature > 0.0, 0.5 * (y0 - y2) / np.where(curvature > 0.0, curvature, 1.0), 0.0)
    shift = np.clip(shift, -1.0, 1.0)
    fitted = np.clip(centre + np.rint(shift * h * _NS).astype(np.int64), start, stop)
    d_fit = _distance(source, i, j, fitted[:, None])[:, 0]
    better = d_fit < best_d
    tca = np.where(better, fitted, centre)
    miss = np.where(better, d_fit, best_d)
    return i, j, tca, miss


def _merge(i: np.ndarray, j: np.ndarray, tca: np.ndarray, miss: np.ndarray) -> np.ndarray:
    """Indices of the minima to keep: of those of a pair less than a grid spacing apart (one
    minimum found from both intervals around a sample), the one of least distance."""
    if i.size == 0:
        return np.empty(0, np.intp)
    order = np.lexsort((miss, tca, j, i))
    i, j, tca = i[order], j[order], tca[order]
    new = np.ones(order.size, bool)
    new[1:] = (i[1:] != i[:-1]) | (j[1:] != j[:-1]) | (tca[1:] - tca[:-1] > int(_GRID * _NS))
    group = np.cumsum(new) - 1
    # The least distance of each group first, then the first of each group.
    by_distance = np.lexsort((miss[order], group))
    heads = np.ones(group.size, bool)
    heads[1:] = group[by_distance][1:] != group[by_distance][:-1]
    best = by_distance[heads]
    return order[best]


def _grid_times(start: int, stop: int) -> np.ndarray:
    step = int(STEP * _NS)
    count = (stop - start + step - 1) // step
    return np.append(start + np.arange(count, dtype=np.int64) * step, stop)


def _candidates(source: _States, start: int, stop: int, threshold: float, primary: np.ndarray | None,
                intervals: range) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Refined minima (pair indices, times ns, distances m) of the coarse intervals
    ``intervals`` of the window's grid."""
    times = source.grid(start, stop)
    found: list[tuple[np.ndarray, ...]] = []
    ci: list[np.ndarray] = []
    cj: list[np.ndarray] = []
    ct0: list[np.ndarray] = []
    ct1: list[np.ndarray] = []

    def refine() -> None:
        if ci:
            found.append(_refine(source, np.concatenate(ci), np.concatenate(cj), np.concatenate(ct0),
                                 np.concatenate(ct1), start, stop))
        for pending in (ci, cj, ct0, ct1):
            pending.clear()

    for lo in range(intervals.start, intervals.stop, BLOCK):
        hi = min(lo + BLOCK, intervals.stop)
        block_times = times[lo:hi + 1]
        r, valid = source.samples(block_times)
        for k in range(hi - lo):
            p0, p1 = r[:, k], r[:, k + 1]
            ok = np.flatnonzero(valid[:, k] & valid[:, k + 1])
            if primary is not None and not primary[ok].any():
                continue
            h = (block_times[k + 1] - block_times[k]) / _NS
            m = _margins(p0[ok], p1[ok], h)
            widen = (threshold / 2.0 + m)[:, None]
            box_lo = np.minimum(p0[ok], p1[ok]) - widen
            box_hi = np.maximum(p0[ok], p1[ok]) + widen
            a, b = _grid_pairs(box_lo, box_hi)
            if primary is not None:
                keep = primary[ok[a]] | primary[ok[b]]
                a, b = a[keep], b[keep]
            near = _chord_distance(p0[ok[a]], p1[ok[a]], p0[ok[b]], p1[ok[b]]) <= threshold + m[a] + m[b]
            a, b = ok[a[near]], ok[b[near]]
            a, b = np.minimum(a, b), np.maximum(a, b)
            ci.append(a)
            cj.append(b)
            ct0.append(np.full(a.size, block_times[k]))
            ct1.append(np.full(a.size, block_times[k + 1]))
        # Candidates wait for others, so that each object is propagated for many at once.
        if sum(c.size for c in ci) >= _PENDING:
            refine()
    refine()
    if not found:
        return np.empty(0, np.intp), np.empty(0, np.intp), np.empty(0, np.int64), np.empty(0)
    i, j, tca, miss = (np.concatenate(parts) for parts in zip(*found))
    return i, j, tca, miss


def _records(source: _Source, i: np.ndarray, j: np.ndarray, tca: np.ndarray, miss: np.ndarray,
             primary: np.ndarray | None) -> np.ndarray:
    """The conjunctions as records, object 1 the primary (or the lower number), by time."""
    ids = source.ids
    if primary is not None:
        swap = ~primary[i] | (primary[j] & (ids[j] < ids[i]))
    else:
        swap = ids[j] < ids[i]
    i, j = np.where(swap, j, i), np.where(swap, i, j)
    r, v = source.states(np.concatenate([i, j]), np.concatenate([tca, tca]))
    n = i.size
    r1, v1, dr, dv = r[:n], v[:n], r[n:] - r[:n], v[n:] - v[:n]
    radial = r1 / np.linalg.norm(r1, axis=1, keepdims=True)
    normal = np.cross(r1, v1)
    cross = normal / np.linalg.norm(normal, axis=1, keepdims=True)
    along = np.cross(cross, radial)
    out = np.empty(n, Conjunction_dtype)
    out["id1"], out["id2"] = ids[i], ids[j]
    out["tca"] = tca.astype("datetime64[ns]")
    out["miss_distance"] = miss
    out["relative_speed"] = np.linalg.norm(dv, axis=1)
    out["relative_position"] = np.stack([np.einsum("ij,ij->i", dr, e) for e in (radial, along, cross)], axis=1)
    return out[np.lexsort((out["id2"], out["id1"], out["tca"]))]


# ---------------------------------------------------------------- the public call


def _instant(value: DatetimeLike, name: str) -> int:
    t = Time(value)
    if t.size != 1:
        raise ValueError(f"{name} must be one epoch; got {t.size}")
    return int(t.utc.view(np.int64).ravel()[0])


def _prepare(sources: object, start: DatetimeLike, stop: DatetimeLike, threshold: float,
             primaries: Iterable[int] | None) -> tuple[_Source, int, int, float, np.ndarray | None]:
    source: _Source
    if isinstance(sources, Catalog):
        source = _States(sources)
    elif isinstance(sources, (ElementSet, str, bytes)) or not isinstance(sources, Sequence):
        raise TypeError(f"sources must be a sequence of element sets (see read_tles, read_omm) or a Catalog; "
                        f"got {type(sources).__name__}")
    else:
        sets = list(sources)
        for k, s in enumerate(sets):
            if not isinstance(s, ElementSet):
                raise TypeError(f"sources: item {k} is a {type(s).__name__}, not an ElementSet")
        if not sets:
            raise ValueError("sources: no element sets given")
        source = _Sets(sets)
    t0, t1 = _instant(start, "start"), _instant(stop, "stop")
    if isinstance(source, _Sets):
        _warn_of_old_sets(source.sets, Time(np.array([t0, t1], dtype="datetime64[ns]")), "auto")
    if not t1 > t0:
        raise ValueError("stop must be after start")
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float, np.integer, np.floating)):
        raise TypeError(f"threshold must be a number of metres; got {type(threshold).__name__}")
    threshold = float(threshold)
    if not (math.isfinite(threshold) and threshold > 0.0):
        raise ValueError(f"threshold must be a positive, finite distance in m; got {threshold}")
    source.grid(t0, t1)  # a catalogue's epochs must cover the window
    primary = None
    if primaries is not None:
        wanted = np.asarray(list(primaries))
        if wanted.size and wanted.dtype.kind not in "iu":
            raise TypeError(f"primaries must be catalogue numbers (integers); got {wanted.dtype}")
        missing = np.setdiff1d(wanted, source.ids)
        if missing.size:
            raise ValueError(f"primaries: no object with catalogue number {int(missing[0])} among the sources")
        primary = np.isin(source.ids, wanted)
    return source, t0, t1, threshold, primary


def _screen(prepared: tuple[_Source, int, int, float, np.ndarray | None], intervals: range | None = None
            ) -> tuple[np.ndarray, ...]:
    source, t0, t1, threshold, primary = prepared
    if intervals is None:
        intervals = range(source.grid(t0, t1).size - 1)
    if isinstance(source, _Sets):
        i, j, tca, miss = source.minima(t0, t1, threshold, primary, intervals)
    else:
        i, j, tca, miss = _candidates(source, t0, t1, threshold, primary, intervals)
    keep = (miss < threshold) & (tca > t0) & (tca < t1)
    return i[keep], j[keep], tca[keep], miss[keep]


def _finish(prepared: tuple[_Source, int, int, float, np.ndarray | None], i: np.ndarray, j: np.ndarray,
            tca: np.ndarray, miss: np.ndarray) -> np.ndarray:
    keep = _merge(i, j, tca, miss)
    return _records(prepared[0], i[keep], j[keep], tca[keep], miss[keep], prepared[4])


@public_call
def screen(
    sources: Sequence[ElementSet] | Catalog,
    start: DatetimeLike,
    stop: DatetimeLike,
    threshold: float = 5000.0,
    *,
    primaries: Iterable[int] | None = None,
) -> np.ndarray:
    """Every conjunction of ``sources`` (element sets, from ``read_tles`` or ``read_omm``)
    strictly between ``start`` and ``stop`` (UTC) closer than ``threshold`` [m].

    ``sources`` may also be a :class:`~tavrolin.catalog.Catalog` whose epochs cover the
    window: its epochs are then the coarse samples, and the refinement runs on the cubic
    Hermite interpolant of its positions and velocities (accurate to what that interpolant
    is, metres at 20 s between epochs in low orbit), not on SGP4.

    Returns an array of :data:`Conjunction_dtype` sorted by time of closest approach:
    ``id1 < id2`` the catalogue numbers; with ``primaries`` (catalogue numbers among the
    sources) only pairs involving one of them, ``id1`` the primary.  See the module
    docstring for what counts, the method and why no minimum is missed; memory holds
    ``BLOCK`` coarse steps of the objects, not the window.
    """
    prepared = _prepare(sources, start, stop, threshold, primaries)
    return _finish(prepared, *_screen(prepared))

