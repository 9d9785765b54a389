"""Earth orientation parameters (EOP) from the IERS Rapid Service table.

Data
----
The table is ``finals2000A.all`` of the IERS Rapid Service/Prediction
Centre (IAU 2000A nutation series), as installed by the package
``astropy-iers-data``: daily rows at 0h UTC from 1973-01-02, measured
values up to one or two weeks before the release and about a year of
predictions after.  It is read from the installed file, never downloaded;
a newer release of ``astropy-iers-data`` brings a newer table, and
:func:`load` reads any other file in the same format.

Per row the quantities kept are UT1 - UTC [s], the pole coordinates
x_p, y_p and the celestial pole offsets dX, dY (w.r.t. IAU 2006/2000A)
[rad].  Where a row holds final (Bulletin B) values beside the rapid
(Bulletin A) ones, the final ones are taken, field by field.  The table
ends at its last row with both UT1 - UTC and polar motion; later rows
(dates without any prediction) are dropped.  dX and dY are predicted for a
shorter span than UT1 and polar motion: past their last value, that value
is held.

Interpolation
-------------
4-point Lagrange (cubic) interpolation in the UTC MJD of the epoch
through the rows j .. j+3, with j the row before the epoch's day (clamped
to the table's ends), the scheme the IERS recommends.  UT1 - UTC is
interpolated as UT1 - TAI, which has no step at leap seconds; the epoch's
TAI - UTC is added afterwards, so a leap second shows as the exact 1 s step
of UTC and not as a wiggle in UT1.

Tidal terms
-----------
On top of the interpolated values come, by default, the diurnal and
semidiurnal corrections of the IERS Conventions (2010), the table's values
being averages over them:

* ocean tides (§8.2, Tables 8.2a/b and 8.3a/b): 71 terms in x_p, y_p and
  UT1, up to 0.94 mas in the pole and 90 us in UT1 over 1990-2026;
* libration in the pole (§5.5.1, Table 5.1a, the 10 quasi-diurnal terms),
  up to 44 uas, and in UT1 (§5.5.3, Table 5.1b, 11 semidiurnal terms),
  up to 3.7 us.

Each term is a sine and cosine of an integer combination of chi = GMST + pi
and the fundamental arguments l, l', F, D, Omega of nutation (Conventions
eq. 5.43, of TT); GMST is the IAU 1982 formula of UT1.  :func:`values`
evaluates the series at each epoch; the frames, for many epochs, evaluate it
at each hour of UTC and interpolate it with the table (see
:mod:`tavrolin.frames.frames`).  :func:`tides` switches the terms off and on,
for comparison with tools that leave them out.

Outside the table
-----------------
Epochs before the first row or after the last one get the nearest row's
values: its UT1 - UTC (not its UT1 - TAI, which would carry the epoch's
distance in TAI - UTC from that row, seconds before 1972), its pole
coordinates and its pole offsets.  Each public call that meets such epochs
issues one :class:`EopRangeWarning`, at the caller's line, naming the
table's span and how many epochs fell outside.  The computation never stops
part way through an array.

Switching off
-------------
:func:`disable` returns the frames to the model without EOP (UT1 = UTC,
no polar motion, no pole offsets); :func:`enable` undoes it.
"""

from __future__ import annotations

import contextlib
import hashlib
import math
import os
import threading
import weakref
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import numpy.typing as npt

from tavrolin._caller import public_call, warn
from tavrolin._constants import JD_MJD_ZERO as _MJD_JD
from tavrolin.time import leap_seconds
from tavrolin.time.time import _DAY_MAX, Time

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.typing import DatetimeLike

__all__ = [
    "EopRangeWarning",
    "EopSource",
    "EopStateError",
    "EopValues",
    "disable",
    "enable",
    "load",
    "source",
    "tides",
    "values",
]

_ARCSEC = np.pi / (180.0 * 3600.0)
_MAS = _ARCSEC / 1000.0
#: MJD of 1970-01-01, the origin of datetime64 day numbers.
_MJD_UNIX_EPOCH = 40587
#: The days a table may cover: UTC (and TAI - UTC) begins on 1960-01-01, and
#: :class:`Time` ends before 2262-04-11.
_MJD_FIRST = 36934
_MJD_LAST = _DAY_MAX - 1 + _MJD_UNIX_EPOCH
#: Rows of the Lagrange window.
_POINTS = 4
# Epochs per block when interpolating: the temporaries stay in cache.
_CHUNK = 8192


_Float64Array = npt.NDArray[np.float64]


class EopRangeWarning(UserWarning):
    """Epochs outside the EOP table: the nearest row's values were used."""


class EopValues(NamedTuple):
    """Interpolated Earth orientation at each epoch (float64 arrays)."""

    ut1_utc: _Float64Array
    """UT1 - UTC [s]."""
    xp: _Float64Array
    """Pole coordinate x_p [rad]."""
    yp: _Float64Array
    """Pole coordinate y_p [rad]."""
    dx: _Float64Array
    """Celestial pole offset dX w.r.t. IAU 2006/2000A [rad]."""
    dy: _Float64Array
    """Celestial pole offset dY w.r.t. IAU 2006/2000A [rad]."""


class EopSource(NamedTuple):
    """Which EOP table is in use (see :func:`source`)."""

    path: str
    """The file read."""
    first: np.datetime64
    """UTC date of the first row."""
    last: np.datetime64
    """UTC date of the last row (usually a prediction)."""
    last_measured: np.datetime64
    """UTC date of the last row whose UT1 - UTC and polar motion are both
    measured (flag ``I``), NaT if there is none."""
    enabled: bool
    """False while :func:`disable` is in force."""
    tides: bool
    """Whether the diurnal and semidiurnal tidal terms are added (:func:`tides`)."""


@dataclass(frozen=True, eq=False)
class EopTable:
    """The rows of an EOP table, one UTC day apart from ``mjd0`` on.

    The arrays are read-only, C-contiguous float64 of equal length >= 4:
    ``ut1_tai`` [s] (UT1 - TAI), ``xp``, ``yp``, ``dx``, ``dy`` [rad].
    ``cubic[k, p, q]`` is the coefficient of ``f**p`` of quantity ``q`` (in
    that order) on day ``k``, ``f = mjd - mjd0 - k`` in [0, 1]: the
    4-point Lagrange polynomial of that day in power form, so that an
    epoch costs a gather and a Horner scheme.  ``first_ut1_utc`` and
    ``last_ut1_utc`` [s] are UT1 - UTC of the first and last rows, held
    before and after the table.
    """

    path: str
    mjd0: int
    ut1_tai: np.ndarray
    xp: np.ndarray
    yp: np.ndarray
    dx: np.ndarray
    dy: np.ndarray
    last_measured_mjd: int | None
    cubic: np.ndarray
    first_ut1_utc: float
    last_ut1_utc: float

    @property
    def size(self) -> int:
        return int(self.ut1_tai.shape[0])

    def span(self) -> str:
        first, last = _date(self.mjd0), _date(self.mjd0 + self.size - 1)
        return f"{first} to {last}"


def _date(mjd: int) -> np.datetime64:
    return np.datetime64(mjd - _MJD_UNIX_EPOCH, "D")


# ---------------------------------------------------------------- reader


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


def _frozen(a: np.ndarray) -> np.ndarray:
    a = np.ascontiguousarray(a, dtype=np.float64)
    a.setflags(write=False)
    return a


def _parse(path: str | os.PathLike[str]) -> EopTable:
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
    if n < _POINTS:
        raise ValueError(
            f"{path}: {n} rows with UT1-UTC and polar motion; an EOP table needs at least {_POINTS}"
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

    # UT1 - TAI from UT1 - UTC with TAI - UTC at each row's 0h UTC.
    days = (mjd[:n] - _MJD_UNIX_EPOCH).astype(np.int64).astype("datetime64[D]")
    ut1_tai = ut1_utc[:n] - Time(days).tai_minus_utc
    rows = np.stack([ut1_tai, xp[:n], yp[:n], _hold_last(dx[:n]), _hold_last(dy[:n])], axis=1)
    return EopTable(
        path=path,
        mjd0=mjd0,
        ut1_tai=_frozen(rows[:, 0]),
        xp=_frozen(rows[:, 1]),
        yp=_frozen(rows[:, 2]),
        dx=_frozen(rows[:, 3]),
        dy=_frozen(rows[:, 4]),
        last_measured_mjd=last_measured,
        cubic=_frozen(_daily_cubics(rows)),
        first_ut1_utc=float(ut1_utc[0]),
        last_ut1_utc=float(ut1_utc[n - 1]),
    )


def _daily_cubics(rows: np.ndarray) -> np.ndarray:
    """Power-form coefficients (n - 1, 4, quantities) of the Lagrange cubic of
    each day (see :class:`EopTable`)."""
    n = rows.shape[0]
    k = np.arange(n - 1)
    j = np.clip(k - 1, 0, n - _POINTS)
    # The window's rows lie at f = j - k + (0, 1, 2, 3); j - k is 0 on the first
    # day, -2 on the last, -1 elsewhere.
    offsets = np.arange(3)
    inverse = np.stack(
        [np.linalg.inv(np.vander(np.arange(_POINTS) - d, _POINTS, increasing=True)) for d in offsets]
    )
    windows = np.lib.stride_tricks.sliding_window_view(rows, _POINTS, axis=0)  # (n - 3, quantities, 4)
    return np.einsum("kpi,kqi->kpq", inverse[k - j], windows[j])


# ---------------------------------------------------------------- the table in use


def _installed_path() -> str:
    import astropy_iers_data

    return str(astropy_iers_data.IERS_A_FILE)


_installed: EopTable | None = None
_loaded: EopTable | None = None
_enabled = True


def _current() -> EopTable:
    global _installed
    if _loaded is not None:
        return _loaded
    if _installed is None:
        _installed = _parse(_installed_path())
    return _installed


def table() -> EopTable | None:
    """The table the frames apply, or None while :func:`disable` is in force."""
    return _current() if _enabled else None


def load(path: str | os.PathLike[str] | None = None) -> None:
    """Use the IERS ``finals2000A``-format table at ``path`` from now on
    (``None``: the installed table again).

    The file is read and checked at once: ``ValueError`` naming the line and
    columns if it is not such a table, ``OSError`` if it cannot be read; the
    table in use is then unchanged.  Does not change :func:`disable`.
    """
    global _loaded
    _loaded = None if path is None else _parse(path)


def disable() -> None:
    """Make the frames ignore EOP: UT1 = UTC, no polar motion, no celestial
    pole offsets (the model of tools without Earth orientation data)."""
    global _enabled
    _enabled = False


def enable() -> None:
    """Make the frames apply EOP again (the default)."""
    global _enabled
    _enabled = True


def source() -> EopSource:
    """Which table is in use: its file, span, last measured date, whether
    EOP are applied at all, and whether with the tidal terms."""
    t = _current()
    measured = np.datetime64("NaT", "D") if t.last_measured_mjd is None else _date(t.last_measured_mjd)
    return EopSource(t.path, _date(t.mjd0), _date(t.mjd0 + t.size - 1), measured, _enabled, _tides)


# ---------------------------------------------------------------- interpolation


def utc_mjd(jd1: np.ndarray, jd2: np.ndarray) -> np.ndarray:
    """UTC MJD from a two-part UTC Julian date, as a new array."""
    m = jd1 - _MJD_JD
    m += jd2
    return m


def interpolate(tab: EopTable, mjd: np.ndarray, out: np.ndarray, tai_minus_utc: np.ndarray) -> int:
    """Write UT1 - TAI [s], x_p, y_p, dX, dY [rad] at the UTC MJDs ``mjd`` into
    the rows of ``out`` (shape (5, len(mjd))); return how many epochs lie
    outside the table.  Those get the nearest row's values, except that its
    UT1 - UTC is held, made UT1 - TAI by the epoch's ``tai_minus_utc`` [s].

    ``mjd`` is overwritten (it becomes the fraction of the day).
    """
    m = mjd.shape[0]
    if m == 0:
        return 0
    last = tab.size - 1
    u = mjd
    u -= tab.mjd0
    lo, hi = float(u.min()), float(u.max())
    outside = 0
    before = after = None
    if lo < 0.0 or hi > last:
        before, after = u < 0.0, u > last
        outside = int(np.count_nonzero(before | after))
        np.clip(u, 0.0, last, out=u)
        lo, hi = min(max(lo, 0.0), last), min(max(hi, 0.0), last)
    k_lo, k_hi = min(math.floor(lo), last - 1), min(math.floor(hi), last - 1)
    f = u
    g: np.ndarray
    if k_lo == k_hi:
        # One day for all: scalar coefficients, broadcast along the epochs.
        f -= k_lo
        g = tab.cubic[k_lo][:, :, None]
    else:
        k = np.floor(u)
        np.minimum(k, last - 1, out=k)
        f -= k
        # One gather of whole coefficient rows, then quantities along rows so
        # that the Horner steps run over contiguous memory.
        rows = np.take(tab.cubic.reshape(last, -1), k.astype(np.intp), axis=0)
        g = np.ascontiguousarray(rows.T).reshape(_POINTS, -1, m)
    np.multiply(g[3], f, out=out)
    for p in (2, 1):
        out += g[p]
        out *= f
    out += g[0]
    if before is not None and after is not None:
        out[0][before] = tab.first_ut1_utc - tai_minus_utc[before]
        out[0][after] = tab.last_ut1_utc - tai_minus_utc[after]
    return outside


def warn_outside(tab: EopTable, outside: int, total: int) -> None:
    """Issue the :class:`EopRangeWarning` for ``outside`` of ``total`` epochs, at
    the caller's line and once per public call."""
    if outside:
        warn(
            EopRangeWarning(
                f"{outside} of {total} epochs lie outside the EOP table ({tab.span()}, {tab.path}); "
                "the values of its nearest row were used"
            )
        )


def interpolated(time: Time) -> tuple[EopValues, int]:
    """:func:`values` without the warning, and how many epochs lie outside the table."""
    tab = table()
    if tab is None:
        return EopValues(*(np.zeros(time.size) for _ in range(5))), 0
    rows, outside = per_epoch(tab, time)
    rows[0] += time.tai_minus_utc
    return EopValues(*rows), outside


@public_call
def values(time: Time | DatetimeLike) -> EopValues:
    """UT1 - UTC [s], x_p, y_p, dX, dY [rad] at each epoch of ``time``, as the
    frames apply them: interpolated from the table in use, with the tidal terms
    unless :func:`tides` is off, or zeros while :func:`disable` is in force.
    Epochs outside the table get the nearest row's values (and the tidal terms
    of their epoch) and one :class:`EopRangeWarning`."""
    time = Time(time)
    out, outside = interpolated(time)
    tab = table()
    if tab is not None:
        warn_outside(tab, outside, time.size)
    return out


# ---------------------------------------------------------------- the state, for other processes
#
# A task graph built in one process may run in others (dask workers), each with its own
# tables and switches. The graph carries a `_Snapshot` of the builder's state, and each task
# runs within `_applied(snapshot)`, which gives this process the same state for the task or
# refuses it. A table is named by its file and recognised by a digest of its parsed values, so
# that the same release read from another installation's path is the same table, and a file
# since changed on disk is told apart. Further switches go into the snapshot as fields, and
# into `_matches` and `_apply` beside `enabled`.


class EopStateError(RuntimeError):
    """This process cannot apply the Earth-orientation state a task was built with."""


@dataclass(frozen=True)
class _Snapshot:
    """The Earth-orientation state of a process: whether EOP are applied and, if so, the
    file of the table, the SHA-256 of its values and whether the tidal terms are added."""

    enabled: bool
    path: str | None = None
    digest: str | None = None
    tides: bool = True


_digests: weakref.WeakKeyDictionary[EopTable, str] = weakref.WeakKeyDictionary()
# Tables read to apply a snapshot, by digest, so that a worker reads each file once.
_applied_tables: dict[str, EopTable] = {}
_state_changes = threading.Condition()
_tasks_in_state = 0
_state_before: tuple[EopTable | None, bool, bool] | None = None


def _digest(tab: EopTable) -> str:
    found = _digests.get(tab)
    if found is None:
        hasher = hashlib.sha256(str(tab.mjd0).encode())
        for values in (tab.ut1_tai, tab.xp, tab.yp, tab.dx, tab.dy):
            hasher.update(np.ascontiguousarray(values, dtype="<f8").tobytes())
        found = _digests[tab] = hasher.hexdigest()
    return found


def _snapshot() -> _Snapshot:
    """The state the frames apply now, to be applied elsewhere with `_applied`."""
    if not _enabled:
        return _Snapshot(False)
    tab = _current()
    return _Snapshot(True, tab.path, _digest(tab), _tides)


def _matches(snapshot: _Snapshot) -> bool:
    if _enabled != snapshot.enabled:
        return False
    return not snapshot.enabled or (_tides == snapshot.tides and _digest(_current()) == snapshot.digest)


def _table_of(snapshot: _Snapshot) -> EopTable:
    assert snapshot.path is not None and snapshot.digest is not None
    for known in (_loaded, _installed, _applied_tables.get(snapshot.digest)):
        if known is not None and _digest(known) == snapshot.digest:
            return known
    try:
        tab = _parse(snapshot.path)
    except OSError as error:
        raise EopStateError(
            f"the task was built with the EOP table {snapshot.path}, which this process "
            f"cannot read ({error.strerror or error}); install the same table here or load "
            "one both can read"
        ) from error
    if _digest(tab) != snapshot.digest:
        raise EopStateError(
            f"the task was built with the EOP table {snapshot.path} (digest "
            f"{snapshot.digest[:12]}), but that file here holds another table (digest "
            f"{_digest(tab)[:12]})"
        )
    if len(_applied_tables) >= 4:
        _applied_tables.clear()
    _applied_tables[snapshot.digest] = tab
    return tab


@contextlib.contextmanager
def _applied(snapshot: _Snapshot) -> Iterator[None]:
    """Within the block, the frames of this process apply the state of `snapshot`
    (`EopStateError` if its table cannot be had here); the state before comes back once no
    task needs it. Tasks of the same state run together; one of another waits for them."""
    global _tasks_in_state, _state_before, _loaded, _enabled, _tides
    with _state_changes:
        while not _matches(snapshot):
            if _tasks_in_state == 0:
                loaded = _table_of(snapshot) if snapshot.enabled else _loaded
                if _state_before is None:
                    _state_before = (_loaded, _enabled, _tides)
                _loaded, _enabled = loaded, snapshot.enabled
                if snapshot.enabled:
                    _tides = snapshot.tides
                break
            _state_changes.wait()
        _tasks_in_state += 1
    try:
        yield
    finally:
        with _state_changes:
            _tasks_in_state -= 1
            if _tasks_in_state == 0:
                if _state_before is not None:
                    _loaded, _enabled, _tides = _state_before
                    _state_before = None
                _state_changes.notify_all()


def per_epoch(tab: EopTable, time: Time) -> tuple[np.ndarray, int]:
    """UT1 - TAI [s], x_p, y_p, dX, dY [rad] (5, N) at each epoch, with the tidal
    terms while they are on, and how many epochs lie outside the table."""
    n = time.size
    jd1, jd2 = time.jd_utc
    dat = time.tai_minus_utc
    rows = np.empty((5, n))
    outside = 0
    for start in range(0, n, _CHUNK):
        sl = slice(start, min(start + _CHUNK, n))
        outside += interpolate(tab, utc_mjd(jd1[sl], jd2[sl]), rows[:, sl], dat[sl])
    if outside and time._leaps is not None:
        # Inside a step of UTC beyond the table, UT1 stays at the UTC count plus the held
        # UT1 - UTC, as the frame kernel has it (it takes TAI - UTC from TT - UTC).
        index, ns = time._leaps
        u = utc_mjd(jd1[index], jd2[index]) - tab.mjd0
        beyond = (u < 0.0) | (u > tab.size - 1)
        into = leap_seconds.seconds_into_steps(time._days()[0][index], ns)
        rows[0][index[beyond]] -= into[beyond]
    if _tides and n:
        tt1, tt2 = time.jd_tt
        rows[:3] += _tidal_terms(tt1, tt2, rows[0]).T
    return rows, outside


# ---------------------------------------------------------------- tidal terms

_tides = True
#: Hours of a day whose values make the hourly layout: 0h to 24h UTC.
_DAY_NODES = 25
LAYOUT_HOURS = 1
LAYOUT_PER_EPOCH = 2


def tides(on: bool | None = None) -> bool:
    """Whether the diurnal and semidiurnal tidal terms (ocean tides and
    libration, IERS Conventions 2010) are added to the table's values; with
    ``on``, switch them on (the default) or off first.  Returns the setting
    in force."""
    global _tides
    if on is not None:
        if not isinstance(on, (bool, np.bool_)):
            raise TypeError(f"tides(on) takes True, False or None; got {type(on).__name__}")
        _tides = bool(on)
    return _tides


def _tidal_terms(tt1: np.ndarray, tt2: np.ndarray, ut1_tai: np.ndarray) -> np.ndarray:
    """The corrections to UT1 [s], x_p, y_p [rad] (N, 3) at TT epochs whose UT1 -
    TAI [s] is ``ut1_tai`` (the series' GMST wants UT1; a millisecond does not
    matter to it)."""
    from tavrolin.frames import _rotation  # imports the frames, which import this module

    ut2 = tt2 + (ut1_tai - 32.184) / 86400.0
    out = np.empty((tt1.shape[0], 3))
    _rotation.tidal_terms(tt1, tt2, tt1, ut2, out)
    return out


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
    tab = table()
    if tab is None or not _tides:
        return tab, 0
    if at_each_epoch:
        rows, outside = per_epoch(tab, time)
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
    instants = _date(lo).astype("datetime64[h]") + hours.astype("timedelta64[h]")
    at = Time(instants)
    jd1, jd2 = at.jd_utc
    values = np.empty((5, hours.size))
    interpolate(tab, utc_mjd(jd1, jd2), values, at.tai_minus_utc)
    tt1, tt2 = at.jd_tt
    values[:3] += _tidal_terms(tt1, tt2, values[0]).T
    # The kernel takes UT1 - TT in days from this layout.
    values[0] -= 32.184
    values[0] /= 86400.0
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
