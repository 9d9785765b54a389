"""The reader of IERS ``finals2000A`` tables: fixed columns to daily rows.

The format is that of the IERS Rapid Service/Prediction Centre's
``finals2000A.all`` (IAU 2000A nutation series): one line a UTC day at 0h,
Bulletin A (rapid) values in columns 1-125 and Bulletin B (final) values in
columns 135-185.  Per row the quantities kept are UT1 - UTC [s], the pole
coordinates x_p, y_p and the celestial pole offsets dX, dY (w.r.t. IAU
2006/2000A) [rad].  Where a row holds final values beside the rapid ones,
the final ones are taken, field by field.  The rows end at the last one with
both UT1 - UTC and polar motion; past the last dX, dY, that value is held.

Pure parsing: no state, no time scales.  A file that is not such a table
gives a ``ValueError`` naming its line and columns.
"""

from __future__ import annotations

import os
from typing import NamedTuple

import numpy as np

__all__ = ["MIN_ROWS", "Rows", "parse"]

_ARCSEC = np.pi / (180.0 * 3600.0)
_MAS = _ARCSEC / 1000.0
#: MJD of 1970-01-01, the origin of datetime64 day numbers.
_MJD_UNIX_EPOCH = 40587
#: The days a table may cover: UTC (and TAI - UTC) begins on 1960-01-01, and a
#: Time (datetime64[ns]) ends before 2262-04-11.
_MJD_FIRST = 36934
_MJD_LAST = int(np.datetime64("2262-04-10", "D").astype(np.int64)) + _MJD_UNIX_EPOCH
#: Rows the interpolation needs at the least (its window).
MIN_ROWS = 4


class Rows(NamedTuple):
    """The daily rows of a table from UTC MJD ``mjd0`` on (float64 arrays of
    equal length >= :data:`MIN_ROWS`)."""

    path: str
    mjd0: int
    ut1_utc: np.ndarray
    """UT1 - UTC [s]."""
    xp: np.ndarray
    """Pole coordinate x_p [rad]."""
    yp: np.ndarray
    """Pole coordinate y_p [rad]."""
    dx: np.ndarray
    """Celestial pole offset dX [rad], the last value held past the end of its column."""
    dy: np.ndarray
    """Celestial pole offset dY [rad], likewise."""
    last_measured_mjd: int | None
    """MJD of the last row whose UT1 - UTC and polar motion are both measured (flag ``I``)."""


def _date(mjd: int) -> np.datetime64:
    return np.datetime64(mjd - _MJD_UNIX_EPOCH, "D")


class _Field(NamedTuple):
    name: str
    first: int  # 1-based columns, inclusive, as in the format's description
    last: int
    scale: float


_MJD = _Field("MJD", 8, 15, 1.0)
_PM_X_A = _Field("Bulletin A PM-x", 19, 27, _ARCSEC)
_PM_Y_A = _Field("Bulletin A PM-y", 38, 46, _ARCSEC)
_UT1_A = _Field("Bulletin A UT1-UTC", 59, 68, 1.0)
_DX_A = _Field("Bulletin A dX", 98, 106, _MAS)
_DY_A = _Field("Bulletin A dY", 117, 125, _MAS)
_PM_X_B = _Field("Bulletin B PM-x", 135, 144, _ARCSEC)
_PM_Y_B = _Field("Bulletin B PM-y", 145, 154, _ARCSEC)
_UT1_B = _Field("Bulletin B UT1-UTC", 155, 165, 1.0)
_DX_B = _Field("Bulletin B dX", 166, 175, _MAS)
_DY_B = _Field("Bulletin B dY", 176, 185, _MAS)
_PM_FLAG = 17
_UT1_FLAG = 58
_SPACE = ord(" ")
#: Columns of a row; past them a line may only hold spaces.
_WIDTH = _DY_B.last


class _Lines:
    """The file's non-blank lines as a 2-D byte array of the format's width,
    padded with spaces."""

    def __init__(self, path: str, data: bytes) -> None:
        self.path = path
        raw = data.splitlines()
        keep = [i for i, line in enumerate(raw) if line.strip()]
        if not keep:
            raise ValueError(f"{path}: no data lines; expected an IERS finals2000A table")
        lines = [raw[i] for i in keep]
        #: 1-based line number in the file of each row.
        self.lineno = np.asarray(keep, dtype=np.int64) + 1
        self.length = np.fromiter((len(line) for line in lines), dtype=np.int64, count=len(lines))
        # Checked before the rows become one array of the longest line's width: a single
        # stray line of a megabyte would otherwise cost (lines x megabyte).
        for row in np.flatnonzero(self.length > _WIDTH).tolist():
            extra = lines[row][_WIDTH:]
            if extra.strip():
                column = _WIDTH + 1 + len(extra) - len(extra.lstrip())
                raise ValueError(
                    f"{self.where(row, column)}: text past column {_WIDTH}, the end of a "
                    f"finals2000A row (the line is {len(lines[row])} characters long)"
                )
            lines[row] = lines[row][:_WIDTH]
        buf = np.array(lines, dtype=f"S{_WIDTH}").view(np.uint8).reshape(len(lines), _WIDTH)
        buf[buf == 0] = _SPACE
        self.buf = buf

    def where(self, row: int, first: int, last: int | None = None) -> str:
        cols = f"column {first}" if last is None else f"columns {first}-{last}"
        return f"{self.path}, line {int(self.lineno[row])}, {cols}"

    def field(self, f: _Field) -> np.ndarray:
        """The field's values in its unit times ``f.scale``; NaN where blank."""
        cols = self.buf[:, f.first - 1 : f.last]
        blank = np.all(cols == _SPACE, axis=1)
        cut = ~blank & (self.length < f.last)
        if cut.any():
            row = int(np.argmax(cut))
            raise ValueError(
                f"{self.where(row, f.first, f.last)}: the line is truncated (it ends at column "
                f"{int(self.length[row])}, inside {f.name})"
            )
        out = np.full(cols.shape[0], np.nan)
        present = np.flatnonzero(~blank)
        text = np.ascontiguousarray(cols[present]).view(f"S{f.last - f.first + 1}").ravel()
        try:
            numbers = text.astype(np.float64)
        except ValueError:
            numbers = None
        if numbers is None or not np.isfinite(numbers).all():
            for i, item in zip(present.tolist(), text.tolist()):
                try:
                    ok = np.isfinite(float(item))
                except ValueError:
                    ok = False
                if not ok:
                    raise ValueError(
                        f"{self.where(i, f.first, f.last)}: {f.name} {item.decode(errors='replace').strip()!r} "
                        "is not a number"
                    ) from None
        out[present] = numbers
        if f.scale != 1.0:
            out *= f.scale
        return out

    def flag(self, column: int) -> np.ndarray:
        return self.buf[:, column - 1]


def _final_over_rapid(rapid: np.ndarray, final: np.ndarray) -> np.ndarray:
    return np.where(np.isnan(final), rapid, final)


def _hold_last(a: np.ndarray) -> np.ndarray:
    """Fill NaNs with the nearest earlier value (the first value before it)."""
    have = ~np.isnan(a)
    if not have.any():
        return np.zeros_like(a)
    idx = np.where(have, np.arange(a.size), 0)
    np.maximum.accumulate(idx, out=idx)
    idx[: int(np.argmax(have))] = int(np.argmax(have))
    return a[idx]



def parse(path: str | os.PathLike[str]) -> Rows:
    """Read an IERS ``finals2000A`` table; ``ValueError`` naming the line and
    columns for a file that is not one."""
    path = os.fspath(path)
    with open(path, "rb") as fh:
        lines = _Lines(path, fh.read())
    mjd = lines.field(_MJD)
    missing = np.isnan(mjd)
    if missing.any():
        row = int(np.argmax(missing))
        raise ValueError(f"{lines.where(row, _MJD.first, _MJD.last)}: MJD is missing")
    fractional = mjd != np.floor(mjd)
    if fractional.any():
        row = int(np.argmax(fractional))
        raise ValueError(f"{lines.where(row, _MJD.first, _MJD.last)}: MJD {mjd[row]} is not at 0h UTC")
    for row in (0, mjd.size - 1):
        if not _MJD_FIRST <= mjd[row] <= _MJD_LAST:
            limit = (
                "before 1960-01-01, where UTC and TAI - UTC begin"
                if mjd[row] < _MJD_FIRST
                else f"after {_date(_MJD_LAST)}, the last day a Time can hold"
            )
            day = f" ({_date(int(mjd[row]))})" if abs(mjd[row]) < 1e8 else ""
            raise ValueError(f"{lines.where(row, _MJD.first, _MJD.last)}: MJD {mjd[row]:.2f}{day} is {limit}")
    step = np.diff(mjd) != 1.0
    if step.any():
        row = int(np.argmax(step)) + 1
        raise ValueError(
            f"{lines.where(row, _MJD.first, _MJD.last)}: MJD {mjd[row]:.2f} does not follow "
            f"{mjd[row - 1]:.2f}; rows must be one day apart"
        )

    xp = _final_over_rapid(lines.field(_PM_X_A), lines.field(_PM_X_B))
    yp = _final_over_rapid(lines.field(_PM_Y_A), lines.field(_PM_Y_B))
    ut1_utc = _final_over_rapid(lines.field(_UT1_A), lines.field(_UT1_B))
    dx = _final_over_rapid(lines.field(_DX_A), lines.field(_DX_B))
    dy = _final_over_rapid(lines.field(_DY_A), lines.field(_DY_B))

    # The table ends at the last row with UT1 - UTC and polar motion; a hole
    # before that is an error, not an end.
    complete = ~(np.isnan(xp) | np.isnan(yp) | np.isnan(ut1_utc))
    n = int(np.argmin(complete)) if not complete.all() else complete.size
    if complete[n:].any():
        row = n
        field = next(f for f, a in ((_UT1_A, ut1_utc), (_PM_X_A, xp), (_PM_Y_A, yp)) if np.isnan(a[row]))
        raise ValueError(
            f"{lines.where(row, field.first, field.last)}: {field.name} is blank, but later rows have "
            "values"
        )
    if n < MIN_ROWS:
        raise ValueError(
            f"{path}: {n} rows with UT1-UTC and polar motion; an EOP table needs at least {MIN_ROWS}"
        )
    for column in (_PM_FLAG, _UT1_FLAG):
        flags = lines.flag(column)[:n]
        bad = (flags != ord("I")) & (flags != ord("P"))
        if bad.any():
            row = int(np.argmax(bad))
            raise ValueError(
                f"{lines.where(row, column)}: flag {chr(flags[row])!r} is neither 'I' (measured) nor "
                "'P' (predicted)"
            )
    measured = (lines.flag(_PM_FLAG)[:n] == ord("I")) & (lines.flag(_UT1_FLAG)[:n] == ord("I"))
    mjd0 = int(mjd[0])
    last_measured = mjd0 + int(np.flatnonzero(measured)[-1]) if measured.any() else None

    return Rows(
        path,
        mjd0,
        ut1_utc[:n],
        xp[:n],
        yp[:n],
        _hold_last(dx[:n]),
        _hold_last(dy[:n]),
        last_measured,
    )
