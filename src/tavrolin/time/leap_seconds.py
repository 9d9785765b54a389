"""TAI - UTC from the leap-second table that pyerfa carries (``erfa.leap_seconds``).

UTC epochs are given here as integer nanosecond counts on the POSIX time line
(every day 86400 s since 1970-01-01), split into day numbers and nanoseconds
into the day where that is convenient.

* From 1972 on, TAI - UTC is the integral number of seconds in force on the
  epoch's UTC day, looked up in the table with one vectorised search.
* From 1960 to 1971, the table's rubber-second drift terms are evaluated by
  ``erfa.dat``.
* Before 1960 UTC has no defined relation to TAI: ``ValueError``.
* After the last entry of the table, its value stays in force.

A *step* is the jump of TAI - UTC at the end of a UTC day, beyond the day's
drift: +1 s at each leap second since 1972, fractions of a second (some of
them negative) before.  A day that ends in a positive step is that much
longer than 86400 s; one that ends in a negative step (1961-07-31, -0.05 s,
and 1968-01-31, -0.1 s) is that much shorter: UTC went from 23:59:59.95 (or
.9) straight to 0h, and the labels between name no instant (:func:`skipped`); ERFA's two-part UTC Julian dates (quasi-JDs) spread
such a day over a fraction 0..1, and :func:`day_steps` gives what is needed
to do the same.  Integral TAI - UTC (1972 on) makes every conversion here
exact in integer ns; before 1972 results are rounded to the nearest ns.
Everything here reads the table at each call, so an update through
``erfa.leap_seconds`` takes effect at once.
"""

from __future__ import annotations

from typing import NamedTuple

import erfa
import numpy as np

from tavrolin._constants import NS_PER_DAY, NS_PER_S

__all__ = [
    "NS_PER_DAY",
    "NS_PER_S",
    "DaySteps",
    "day_steps",
    "skipped",
    "seconds_into_steps",
    "tai_minus_utc",
    "utc_from_tai",
]

# Day numbers (since 1970-01-01) where UTC begins and where the table turns
# to integral steps; earlier days need erfa.dat's drift terms.
_DAY_1960 = -3653
_DAY_1972 = 730


def _table() -> tuple[np.ndarray, np.ndarray]:
    """Day numbers on which each entry of the table takes effect, and its TAI - UTC [s]."""
    table = erfa.leap_seconds.get()
    months = (table["year"].astype(np.int64) - 1970) * 12 + (table["month"] - 1)
    step_days = months.astype("datetime64[M]").astype("datetime64[D]").astype(np.int64)
    return step_days, table["tai_utc"]


def tai_minus_utc(days: np.ndarray, rem_ns: np.ndarray) -> np.ndarray:
    """TAI - UTC [s] for UTC epochs given as day numbers since 1970-01-01 and
    nanoseconds into that day (int64 arrays of one shape)."""
    dat = np.empty(days.shape, dtype=np.float64)
    if not days.size:
        return dat
    dmin, dmax = int(days.min()), int(days.max())
    if dmin < _DAY_1960:
        bad = np.datetime64(dmin, "D")
        raise ValueError(f"TAI - UTC is not defined before 1960-01-01 UTC; got an epoch on {bad}")
    step_days, values = _table()
    integral = step_days >= _DAY_1972
    step_days, values = step_days[integral], values[integral]

    i0 = max(int(np.searchsorted(step_days, max(dmin, _DAY_1972), side="right")) - 1, 0)
    i1 = int(np.searchsorted(step_days, dmax, side="right"))
    if i1 - i0 <= 8:
        # Typical arrays span a few leap seconds at most: a comparison per
        # step beats a binary search per epoch.
        dat.fill(values[i0])
        for k in range(i0 + 1, i1):
            dat[days >= step_days[k]] += values[k] - values[k - 1]
    else:
        dat[...] = values[np.maximum(np.searchsorted(step_days, days, side="right") - 1, 0)]

    if dmin < _DAY_1972:
        early = days < _DAY_1972
        e_days = days[early].astype("datetime64[D]")
        e_months = e_days.astype("datetime64[M]")
        months_since = e_months.astype(np.int64)
        iy = months_since // 12 + 1970
        im = months_since % 12 + 1
        iday = (e_days - e_months.astype("datetime64[D]")).astype(np.int64) + 1
        dat[early] = erfa.dat(iy, im, iday, rem_ns[early] / NS_PER_DAY)
    return dat


class DaySteps(NamedTuple):
    """The UTC days of a span that end in a step of TAI - UTC (arrays, ascending)."""

    days: np.ndarray  #: day numbers since 1970-01-01 (int64)
    step: np.ndarray  #: the step [s], as ERFA's ``utctai`` computes it
    dat_end: np.ndarray  #: TAI - UTC [s] reached at the end of the day, before the step
    rate: np.ndarray  #: the day's drift of TAI - UTC [s per UTC second]; 0 from 1972 on


def day_steps(dmin: int, dmax: int) -> DaySteps:
    """The days in ``[dmin, dmax]`` that end in a step: none for most arrays of epochs.

    As in ERFA, the step is TAI - UTC at the next midnight minus the day's
    start value and drift.
    """
    step_days, _ = _table()
    ends = step_days - 1
    ends = ends[(ends >= max(dmin, _DAY_1960)) & (ends <= dmax)]
    zero = np.zeros_like(ends)
    dat0 = tai_minus_utc(ends, zero)
    drift = 2.0 * (tai_minus_utc(ends, zero + NS_PER_DAY // 2) - dat0)
    dat_end = dat0 + drift
    step = tai_minus_utc(ends + 1, zero) - dat_end
    # Entries that only change the drift rate leave a rounding residue.
    keep = np.rint(step * NS_PER_S) != 0.0
    return DaySteps(ends[keep], step[keep], dat_end[keep], drift[keep] / 86400.0)


def skipped(utc_ns: np.ndarray) -> int | None:
    """Index of the first UTC count (ns on the POSIX time line) that names a
    label UTC skipped at a negative step, or None."""
    if not utc_ns.size or utc_ns.min() >= _DAY_1972 * NS_PER_DAY:
        # Every step from 1972 on is a leap second, which adds labels.
        return None
    days = utc_ns // NS_PER_DAY
    steps = day_steps(int(days.min()), min(int(days.max()), _DAY_1972))
    for day, step in zip(steps.days.tolist(), steps.step.tolist()):
        if step < 0.0:
            end = (day + 1) * NS_PER_DAY
            gap = (utc_ns >= end + round(step * NS_PER_S)) & (utc_ns < end)
            if gap.any():
                return int(np.argmax(gap))
    return None


def seconds_into_steps(days: np.ndarray, leap_ns: np.ndarray) -> np.ndarray:
    """TAI seconds [s] from the end of each day to ``leap_ns`` UTC ns into its step.

    Before 1972 a UTC second inside a step is as long as the day's others
    (its drift goes on), so this is what ERFA's ``utctai`` adds for the
    instant; from 1972 on it is ``leap_ns / 1e9`` exactly.
    """
    steps = day_steps(int(days.min()), int(days.max()))
    rate = steps.rate[np.searchsorted(steps.days, days)]
    return leap_ns / NS_PER_S * (1.0 + rate)


def _dat_ns(utc_ns: np.ndarray) -> np.ndarray:
    days = utc_ns // NS_PER_DAY
    return tai_minus_utc(days, utc_ns - days * NS_PER_DAY) * NS_PER_S


def utc_from_tai(days: np.ndarray, into: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """UTC of TAI epochs given as day numbers since 1970-01-01 on the TAI time
    line (int64) and ns into the day (float64, any value).

    Returns ``(utc_ns, leap_index, leap_ns)``, UTC as integer ns counts
    rounded to the nearest ns.  An epoch inside a leap second has no POSIX
    count of its own: its ``utc_ns`` is the last nanosecond of the UTC day
    (``23:59:59.999999999``), ``leap_index`` lists it and ``leap_ns`` holds
    how far the instant lies beyond that count (1 ns to the length of the
    step).
    """
    start = days * NS_PER_DAY
    # UTC = TAI - (TAI - UTC)(UTC), from UTC = TAI.  The drift (1.5e-8 at
    # most) shrinks the error by that factor in each pass.  Near a step the
    # passes may settle on the wrong side of it; those epochs are solved
    # again below, on the day that holds them.
    utc_ns = start + np.rint(into).astype(np.int64)
    for _ in range(3):
        utc_ns = start + np.rint(into - _dat_ns(utc_ns)).astype(np.int64)
    leap_index = np.empty(0, dtype=np.intp)
    leap_ns = np.empty(0, dtype=np.int64)
    if not days.size:
        return utc_ns, leap_index, leap_ns
    steps = day_steps(int(utc_ns.min() // NS_PER_DAY) - 1, int(utc_ns.max() // NS_PER_DAY))
    for day, step, dat_end, rate in zip(*(a.tolist() for a in steps)):
        # TAI ns past the end of that UTC day, as the day's TAI - UTC runs on.
        past = (days - (day + 1)) * NS_PER_DAY + (into - dat_end * NS_PER_S)
        near = np.flatnonzero(np.abs(past) < NS_PER_DAY // 2)
        if not near.size:
            continue
        past = past[near]
        # TAI ns past the next midnight, where TAI - UTC restarts at dat_end + step.
        after = past - step * NS_PER_S
        dat0, dat12 = tai_minus_utc(np.full(2, day + 1), np.array([0, NS_PER_DAY // 2]))
        next_rate = (dat12 - dat0) / 43200.0
        # Rounded to the ns, as the result is: the TAI of a midnight comes out of the
        # subtractions a fraction of a ns to either side.
        on_next = np.rint(after) >= 0.0
        # A UTC second inside a step lasts as long as the day's others (see seconds_into_steps).
        into_step = np.rint(past / (1.0 + rate)).astype(np.int64)
        inside = ~on_next & (into_step >= 0)
        # Past a negative step, ERFA's day (its labels spread at the day's drift) ends a few
        # ns of TAI before the next one starts: UTC names no instant there but the next 0h.
        skipped = into_step >= round(step * NS_PER_S)
        utc = np.where(
            on_next,
            np.rint(after / (1.0 + next_rate)).astype(np.int64),
            np.where(inside, -1, np.where(skipped & (step < 0.0), 0, into_step)),
        )
        utc += (day + 1) * NS_PER_DAY
        utc_ns[near] = utc
        if inside.any():
            leap_index = np.concatenate([leap_index, near[inside]])
            leap_ns = np.concatenate([leap_ns, into_step[inside] + 1])
    order = np.argsort(leap_index)
    return utc_ns, leap_index[order], leap_ns[order]
