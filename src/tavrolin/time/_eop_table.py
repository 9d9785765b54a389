"""The Earth orientation table in use and its interpolation, below :class:`Time`.

This module holds the parsed daily table (:class:`EopTable`, UT1 - UTC made
UT1 - TAI with the leap-second table), the process-wide state (the table in
use, :func:`disable`/:func:`enable`, the tidal terms' switch, and the
snapshot of that state that tasks carry to other processes) and the
interpolation at epochs given as two-part Julian dates of UTC and TT.  The
interpolation is the frame kernel's own, in native code
(:mod:`tavrolin.time._kernel`): for an epoch both give the same bits.  See
:mod:`tavrolin.time.eop` for the models, the data and the rules outside the
table; that module is the public face of this one.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import threading
import weakref
from collections.abc import Iterator
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from tavrolin._caller import warn
from tavrolin._constants import SECONDS_PER_DAY
from tavrolin.time import _eop_reader, _kernel, leap_seconds

__all__ = [
    "EopRangeWarning",
    "EopSource",
    "EopStateError",
    "EopTable",
    "EopValues",
    "at_epochs",
    "disable",
    "enable",
    "interpolate",
    "load",
    "per_epoch",
    "source",
    "table",
    "tidal_terms",
    "tides",
    "warn_outside",
]

_MJD_UNIX_EPOCH = 40587
_TT_MINUS_TAI = 32.184

_Float64Array = npt.NDArray[np.float64]
#: A two-part Julian date [d], ``(jd1, jd2)``.
_JulianDate = tuple[np.ndarray, np.ndarray]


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
    ``first_ut1_utc`` and ``last_ut1_utc`` [s] are UT1 - UTC of the first and
    last rows, held before and after the table.
    """

    path: str
    mjd0: int
    ut1_tai: np.ndarray
    xp: np.ndarray
    yp: np.ndarray
    dx: np.ndarray
    dy: np.ndarray
    last_measured_mjd: int | None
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


def _frozen(a: np.ndarray) -> np.ndarray:
    a = np.array(a, dtype=np.float64, order="C")
    a.setflags(write=False)
    return a


def _parse(path: str | os.PathLike[str]) -> EopTable:
    """The table in the ``finals2000A`` file at ``path`` (see :mod:`tavrolin.time._eop_reader`)."""
    rows = _eop_reader.parse(path)
    # UT1 - TAI from UT1 - UTC with TAI - UTC at each row's 0h UTC.
    days = np.arange(rows.ut1_utc.size, dtype=np.int64) + (rows.mjd0 - _MJD_UNIX_EPOCH)
    ut1_tai = rows.ut1_utc - leap_seconds.tai_minus_utc(days, np.zeros_like(days))
    return EopTable(
        path=rows.path,
        mjd0=rows.mjd0,
        ut1_tai=_frozen(ut1_tai),
        xp=_frozen(rows.xp),
        yp=_frozen(rows.yp),
        dx=_frozen(rows.dx),
        dy=_frozen(rows.dy),
        last_measured_mjd=rows.last_measured_mjd,
        first_ut1_utc=float(rows.ut1_utc[0]),
        last_ut1_utc=float(rows.ut1_utc[-1]),
    )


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


# ---------------------------------------------------------------- interpolation


def interpolate(tab: EopTable, tt: _JulianDate, utc: _JulianDate) -> tuple[np.ndarray, int]:
    """UT1 - TAI [s], x_p, y_p, dX, dY [rad] (5, N) of the table at the epochs given by their
    two-part TT and UTC Julian dates [d], without the tidal terms, and how many epochs lie
    outside the table.  Those get the nearest row's values, except that its UT1 - UTC is held,
    made UT1 - TAI by the epoch's TAI - UTC (from its TT and UTC)."""
    rows = np.empty((5, tt[0].shape[0]))
    outside = _kernel.earth_orientation(tab, tt[0], tt[1], utc[0], utc[1], rows)
    return rows, outside


def tidal_terms(tt: _JulianDate, ut1_tai: np.ndarray) -> np.ndarray:
    """The corrections to UT1 [s], x_p, y_p [rad] (N, 3) at TT epochs whose UT1 -
    TAI [s] is ``ut1_tai`` (the series' GMST wants UT1; a millisecond does not
    matter to it)."""
    tt1, tt2 = tt
    ut2 = tt2 + (ut1_tai - _TT_MINUS_TAI) / SECONDS_PER_DAY
    out = np.empty((tt1.shape[0], 3))
    _kernel.tidal_terms(tt1, tt2, tt1, ut2, out)
    return out


def per_epoch(tab: EopTable, tt: _JulianDate, utc: _JulianDate) -> tuple[np.ndarray, int]:
    """UT1 - TAI [s], x_p, y_p, dX, dY [rad] (5, N) at each epoch, with the tidal
    terms while they are on, and how many epochs lie outside the table."""
    rows, outside = interpolate(tab, tt, utc)
    if _tides and rows.shape[1]:
        rows[:3] += tidal_terms(tt, rows[0]).T
    return rows, outside


def at_epochs(tt: _JulianDate, utc: _JulianDate, tai_minus_utc: np.ndarray) -> tuple[EopValues, int]:
    """The Earth orientation the frames apply at the epochs given by their two-part TT and UTC
    Julian dates [d] and TAI - UTC [s] (zeros while :func:`disable` is in force), and how many
    epochs lie outside the table; no warning."""
    tab = table()
    if tab is None:
        return EopValues(*(np.zeros(tai_minus_utc.shape[0]) for _ in range(5))), 0
    rows, outside = per_epoch(tab, tt, utc)
    rows[0] += tai_minus_utc
    return EopValues(*rows), outside


# ---------------------------------------------------------------- tidal terms

_tides = True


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


