"""Earth orientation tables made up for the tests, as the frame kernel reads them (in memory).

A cubic in the day number is reproduced exactly by 4-point Lagrange interpolation, so a test
can compute the values the kernel must interpolate from the cubic itself.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from tavrolin.time.time import Time

ARCSEC = np.pi / 180.0 / 3600.0
COLUMNS = ("ut1_tai", "xp", "yp", "dx", "dy")


class Table(NamedTuple):
    mjd0: int
    ut1_tai: np.ndarray
    xp: np.ndarray
    yp: np.ndarray
    dx: np.ndarray
    dy: np.ndarray
    first_ut1_utc: float
    last_ut1_utc: float


def table(mjd0: int, ut1_tai: np.ndarray, xp: np.ndarray, yp: np.ndarray, dx: np.ndarray, dy: np.ndarray) -> Table:
    """The rows, with UT1 - UTC of the end rows (held outside the table) from their TAI - UTC."""
    ends = np.array([mjd0, mjd0 + ut1_tai.size - 1]) - 40587
    dat = Time(ends.astype("datetime64[D]").astype("datetime64[ns]")).tai_minus_utc
    return Table(mjd0, ut1_tai, xp, yp, dx, dy, float(ut1_tai[0] + dat[0]), float(ut1_tai[-1] + dat[1]))


class Cubics:
    """UT1 - TAI (s) and xp, yp, dX, dY (rad) as cubics in days from `mjd0`, of realistic size."""

    def __init__(self, mjd0: int, rows: int, seed: int) -> None:
        rng = np.random.default_rng(seed)
        self.mjd0, self.rows = mjd0, rows
        scale = np.array([1.0, 0.5 * ARCSEC, 0.5 * ARCSEC, 0.3e-3 * ARCSEC, 0.3e-3 * ARCSEC])
        offset = np.array([rng.uniform(-36.0, -10.0), 0.0, 0.0, 0.0, 0.0])
        # Coefficients of 1, x, x^2, x^3 in x = days / rows, so each stays within ~scale.
        self.coef = rng.uniform(-1.0, 1.0, size=(5, 4)) * scale[:, None]
        self.coef[:, 0] += offset

    def at(self, days: np.ndarray) -> np.ndarray:
        """The five columns at `days` from mjd0 (held at the table's ends), shape (5, N)."""
        x = np.clip(days, 0.0, self.rows - 1) / self.rows
        return self.coef[:, 0, None] + x * (self.coef[:, 1, None] + x * (self.coef[:, 2, None] + x * self.coef[:, 3, None]))

    def table(self) -> Table:
        values = self.at(np.arange(self.rows, dtype=np.float64))
        return table(self.mjd0, *(np.ascontiguousarray(c) for c in values))


def constant(mjd0: int, ut1_tai: float, xp: float = 0.0, yp: float = 0.0) -> Table:
    """Four rows of the same values from `mjd0`."""
    rows = [np.full(4, value) for value in (ut1_tai, xp, yp, 0.0, 0.0)]
    return table(mjd0, *rows)
