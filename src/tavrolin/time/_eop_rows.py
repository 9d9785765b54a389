"""Earth orientation as the frame kernel reads it, with the tidal terms.

Without the tidal terms the kernel interpolates the daily table itself.  With
them it reads rows made here: for many epochs, for each hour of UTC of the
days with epochs, the cubic of that hour in power form through the table's
interpolation plus the terms at the hours around it; for few epochs, the
corrected values of each epoch (see :mod:`tavrolin.frames.frames`).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from tavrolin._constants import JD_MJD_ZERO as _MJD_JD
from tavrolin._constants import SECONDS_PER_DAY
from tavrolin.time import _eop_table
from tavrolin.time._eop_table import EopTable
from tavrolin.time.time import Time

__all__ = ["LAYOUT_HOURS", "LAYOUT_PER_EPOCH", "EopRows", "kernel_rows"]

_MJD_UNIX_EPOCH = 40587
#: Rows of the Lagrange window.
_POINTS = 4
#: Hours of a day whose values make the hourly layout: 0h to 24h UTC.
_DAY_NODES = 25
LAYOUT_HOURS = 1
LAYOUT_PER_EPOCH = 2


@dataclass(frozen=True, eq=False)
class EopRows:
    """Earth orientation as the frame kernel reads it, with the tidal terms.

    ``layout`` 1 (hourly): from UTC MJD ``mjd0`` on, for each hour of UTC the
    four power-form coefficients in the fraction of the hour of the cubic
    through the table's interpolation plus the tidal terms at the hours
    around it (within its day); ``first``, ``last`` are the UTC MJDs of the
    table's first and last row; the first column is UT1 - TT in days
    rather than UT1 - TAI in s.  ``layout`` 2 (per epoch): one row per epoch.
    Columns as in :class:`EopTable`.
    """

    layout: int
    mjd0: int
    first: float
    last: float
    ut1_tai: np.ndarray
    xp: np.ndarray
    yp: np.ndarray
    dx: np.ndarray
    dy: np.ndarray


def kernel_rows(
    time: Time, days: tuple[int, int], at_each_epoch: bool
) -> tuple[EopTable | EopRows | None, int]:
    """What the frame kernel takes for the Earth orientation at the epochs of ``time``, whose
    UTC days (MJD) lie in ``days`` (inclusive, a day more on either side does no harm), and
    the number of epochs outside the table that the kernel does not count itself.

    Without the tidal terms: the table.  With them: per-epoch rows with ``at_each_epoch``,
    otherwise hourly rows for the days of the epochs (the same for a day whatever the other
    epochs)."""
    tab = _eop_table.table()
    if tab is None or not _eop_table.tides():
        return tab, 0
    if at_each_epoch:
        rows, outside = _eop_table.per_epoch(tab, time.jd_tt, time.jd_utc)
        return EopRows(LAYOUT_PER_EPOCH, 0, 0.0, 0.0, *np.ascontiguousarray(rows)), outside
    n = time.size
    lo, hi = days
    span = hi - lo + 1
    if n <= span * _DAY_NODES:
        present = np.zeros(span, dtype=bool)
        jd1, jd2 = time.jd_utc
        present[np.clip((jd1 - _MJD_JD).astype(np.int64) - lo, 0, span - 1)] = True
        # The kernel takes an epoch's hour from the MJD (jd1 - MJD_JD) + jd2, which rounds the
        # last fraction of a microsecond of a day up to the next: that day's rows are read too.
        kernel_day = np.floor((jd1 - _MJD_JD) + jd2).astype(np.int64)
        present[np.clip(kernel_day - lo, 0, span - 1)] = True
        wanted = np.flatnonzero(present)
    else:
        wanted = np.arange(span)
    # Every hour of the days wanted, as UTC instants; the others stay zero, never read.
    hours = (wanted[:, None] * 24 + np.arange(_DAY_NODES)).ravel()
    instants = np.datetime64(lo - _MJD_UNIX_EPOCH, "D").astype("datetime64[h]") + hours.astype("timedelta64[h]")
    at = Time(instants)
    values, _ = _eop_table.interpolate(tab, at.jd_tt, at.jd_utc)
    values[:3] += _eop_table.tidal_terms(at.jd_tt, values[0]).T
    # The kernel takes UT1 - TT in days from this layout.
    values[0] -= 32.184
    values[0] /= SECONDS_PER_DAY
    rows = np.zeros((5, span, 24 * _POINTS))
    rows[:, wanted] = _hourly_cubics(values.reshape(5, wanted.size, _DAY_NODES)).reshape(5, wanted.size, -1)
    first, last = float(tab.mjd0), float(tab.mjd0 + tab.size - 1)
    return EopRows(LAYOUT_HOURS, lo, first, last, *rows.reshape(5, -1)), 0


def _hourly_cubics(values: np.ndarray) -> np.ndarray:
    """Power-form coefficients (quantities, days, 24, 4) in the fraction of the hour of the
    4-point Lagrange cubic of each hour through the rows at 0h .. 24h of its day ``values``
    (quantities, days, 25): hours j - 1 .. j + 2 around hour j, shifted to stay in the day, so
    that a day's cubic in the daily table is reproduced as it is."""
    hour = np.arange(24)
    start = np.clip(hour - 1, 0, _DAY_NODES - _POINTS)
    inverse = np.stack(
        [np.linalg.inv(np.vander(np.arange(_POINTS) - d, _POINTS, increasing=True)) for d in range(3)]
    )
    windows = values[:, :, start[:, None] + np.arange(_POINTS)]  # (quantities, days, 24, 4)
    return np.einsum("kpi,qdki->qdkp", inverse[hour - start], windows)
