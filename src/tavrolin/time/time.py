"""UTC epochs and the time scales derived from them.

:class:`Time` holds UTC epochs as ``datetime64[ns]`` counts on the POSIX
time line (every day has 86400 s; a leap second itself, ``23:59:60``, cannot
be represented).  TT is derived from the leap-second table that pyerfa
carries (``erfa.leap_seconds``): ``TT = UTC + (TAI - UTC) + 32.184 s``.

* From 1972 on, TAI - UTC is the integral number of seconds in force on the
  epoch's UTC day, looked up in the table with one vectorised search.
* From 1960 to 1971, the table's rubber-second drift terms are evaluated by
  ``erfa.dat``.
* Before 1960 UTC has no defined relation to TAI: asking for TT of such an
  epoch raises ``ValueError``.
* After the last leap second in the table, its value stays in force.  Call
  ``erfa.leap_seconds.update()`` (or ``.set()``) to extend the table.

The representable range is that of ``datetime64[ns]``: 1678-01-01 to
2262-04-11.
"""

from __future__ import annotations

import datetime as _dt
import operator
import re
from typing import TYPE_CHECKING, Any

import erfa
import numpy as np

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.typing import DatetimeLike

__all__ = ["Time"]

_NS_PER_DAY = 86_400_000_000_000
_NS_PER_S = 1_000_000_000
#: Julian date of the POSIX epoch 1970-01-01T00:00:00.
_JD_UNIX_EPOCH = 2440587.5
_TT_MINUS_TAI = 32.184

_MIN = np.datetime64("1678-01-01T00:00:00", "s")
_MAX = np.datetime64("2262-04-11T00:00:00", "s")
_MIN_STR = "1678-01-01"
_MAX_STR = "2262-04-11"
_RANGE_MSG = "epochs must lie between 1678-01-01 and 2262-04-11 (the range of datetime64[ns])"

# numpy >= 2 has fast string ufuncs; np.char is the older, slower spelling.
_str = getattr(np, "strings", np.char)

# Day numbers (since 1970-01-01) where UTC begins and where the leap-second
# table turns to integral steps; earlier days need erfa.dat's drift terms.
_DAY_1960 = -3653
_DAY_1972 = 730

_EXPECTED = (
    "expected an ISO-8601 string, a datetime.datetime, a numpy.datetime64, "
    "a 1-D sequence or array of those, or a Time"
)

# A UTC offset at the end of an ISO-8601 string: +hh, +hhmm or +hh:mm.
_OFFSET_RE = re.compile(r"^(.*[T ]\d\d(?::?\d\d(?::?\d\d(?:[.,]\d*)?)?)?)([+-])(\d\d)(?::?(\d\d))?$")


def _strip_offsets(strings: np.ndarray) -> tuple[np.ndarray, np.ndarray | None]:
    """Remove ``Z`` and numeric UTC offsets; return the offsets in ns.

    numpy would parse offsets itself, but it warns and has deprecated it.
    Offsets other than ``Z`` are rare, so those strings alone take a Python
    path.
    """
    if (_str.endswith(strings, "Z") | _str.endswith(strings, "z")).any():
        strings = _str.rstrip(strings, "Zz")
    # A sign after the date part ("YYYY-MM-DD" is 10 characters) is an offset.
    flagged = (_str.find(strings, "+", 10) >= 0) | (_str.rfind(strings, "-") >= 10)
    if not flagged.any():
        return strings, None
    strings = strings.astype(object)
    offsets = np.zeros(strings.shape, dtype=np.int64)
    for i in np.flatnonzero(flagged):
        m = _OFFSET_RE.match(strings[i])
        if m is None:
            raise ValueError(f"could not parse {strings[i]!r} as an ISO-8601 UTC epoch")
        hours, mins = int(m.group(3)), int(m.group(4) or 0)
        if hours > 23 or mins > 59:
            raise ValueError(f"could not parse {strings[i]!r} as an ISO-8601 UTC epoch: bad UTC offset")
        minutes = hours * 60 + mins
        sign = 1 if m.group(2) == "+" else -1
        strings[i] = m.group(1)
        offsets[i] = sign * minutes * 60 * _NS_PER_S
    return strings.astype(str), offsets


def _parse_strings(strings: np.ndarray) -> np.ndarray:
    strings, offsets = _strip_offsets(np.asarray(strings, dtype=str))
    try:
        out = strings.astype("datetime64[ns]")
    except ValueError as exc:
        raise ValueError(f"could not parse as an ISO-8601 UTC epoch: {exc}") from None
    # numpy wraps out-of-range years around silently when parsing straight to
    # ns.  ISO dates with four-digit years sort like the instants they name,
    # and signed or longer years fall outside by the same comparison.
    if strings.size and ((strings < _MIN_STR).any() or (strings >= _MAX_STR).any()):
        raise ValueError(_RANGE_MSG)
    if offsets is not None:
        # Local time minus its offset is UTC.
        out = out - offsets.astype("timedelta64[ns]")
    return out


def _from_datetime(d: _dt.datetime) -> np.datetime64:
    if d.tzinfo is not None and d.tzinfo.utcoffset(d) is not None:
        d = d.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    else:
        d = d.replace(tzinfo=None)
    return np.datetime64(d, "us")


def _from_object(item: object) -> np.datetime64:
    if isinstance(item, _dt.datetime):
        return _from_datetime(item)
    if isinstance(item, np.datetime64):
        return np.datetime64(item)
    if isinstance(item, str):
        return np.datetime64(_parse_strings(np.asarray([item]))[0], "ns")
    raise TypeError(f"{_EXPECTED}; got an element of type {type(item).__name__}")


def _check_datetime64(arr: np.ndarray) -> np.ndarray:
    if np.isnat(arr).any():
        raise ValueError("epochs must be valid instants; got NaT")
    unit, _ = np.datetime_data(arr.dtype)
    # Coarser units would wrap around silently when cast to ns.
    if unit in ("Y", "M", "W", "D", "h", "m", "s", "ms", "us"):
        _check_range(arr)
    # Always a copy: the result is made read-only and must not alias the caller's array.
    return arr.astype("datetime64[ns]")


def _check_range(arr: np.ndarray) -> None:
    if arr.size and ((arr < _MIN).any() or (arr >= _MAX).any()):
        raise ValueError(_RANGE_MSG)


def _to_utc_ns(value: object) -> tuple[np.ndarray, bool]:
    """Return ``(datetime64[ns] 1-D array, is_scalar)``."""
    if isinstance(value, str):
        return _parse_strings(np.asarray([value])), True
    if isinstance(value, _dt.datetime):
        return _check_datetime64(np.asarray([_from_datetime(value)])), True
    if isinstance(value, np.datetime64):
        return _check_datetime64(np.asarray([value])), True
    if isinstance(value, (bytes, int, float, complex, _dt.date, _dt.timedelta)) or value is None:
        # datetime.date without a time of day is ambiguous as an instant.
        raise TypeError(f"{_EXPECTED}; got {type(value).__name__}")

    try:
        arr = np.asarray(value)
    except (ValueError, TypeError) as exc:
        raise TypeError(f"{_EXPECTED}; got {type(value).__name__} ({exc})") from None
    scalar = arr.ndim == 0
    if arr.ndim > 1:
        raise ValueError(f"{_EXPECTED}; got an array of shape {arr.shape}")
    arr = arr.reshape(-1)
    kind = arr.dtype.kind
    if kind == "M":
        return _check_datetime64(arr), scalar
    if kind == "U":
        if isinstance(value, (list, tuple)) and not all(isinstance(item, str) for item in value):
            # numpy turned the non-strings of a mixed list into text.
            bad = next(item for item in value if not isinstance(item, str))
            raise TypeError(f"{_EXPECTED}; got an element of type {type(bad).__name__}")
        return _parse_strings(arr), scalar
    if kind == "O":
        if arr.size and all(isinstance(item, str) for item in arr):
            return _parse_strings(arr.astype(str)), scalar
        # Let numpy pick the finest unit among the items, then range-check
        # before the cast to ns.
        converted = np.array([_from_object(item) for item in arr])
        return _check_datetime64(converted), scalar
    if arr.size == 0:
        return np.empty(0, dtype="datetime64[ns]"), False
    raise TypeError(f"{_EXPECTED}; got an array of dtype {arr.dtype}")


def _tai_minus_utc(days: np.ndarray, rem_ns: np.ndarray) -> np.ndarray:
    """TAI - UTC in seconds for epochs given as UTC day numbers since 1970-01-01
    and nanoseconds into that day (see the module docstring)."""
    dat = np.empty(days.shape, dtype=np.float64)
    if not days.size:
        return dat
    dmin, dmax = int(days.min()), int(days.max())
    if dmin < _DAY_1960:
        bad = np.datetime64(dmin, "D")
        raise ValueError(f"TAI - UTC is not defined before 1960-01-01 UTC; got an epoch on {bad}")
    table = erfa.leap_seconds.get()
    months = (table["year"].astype(np.int64) - 1970) * 12 + (table["month"] - 1)
    step_days = months.astype("datetime64[M]").astype("datetime64[D]").astype(np.int64)
    integral = step_days >= _DAY_1972
    step_days, values = step_days[integral], table["tai_utc"][integral]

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
        dat[early] = erfa.dat(iy, im, iday, rem_ns[early] / _NS_PER_DAY)
    return dat


def _readonly(a: np.ndarray) -> np.ndarray:
    a.setflags(write=False)
    return a


class Time:
    """One or more UTC epochs.

    ``Time(value)`` accepts

    * a :class:`Time` (its arrays and cached results are shared, nothing is
      recomputed),
    * an ISO-8601 string (``"2004-04-06T07:51:28.386009"``; a space may
      separate date and time; ``Z`` and ``+hh:mm`` offsets are converted to
      UTC; digits past nanoseconds are dropped),
    * a :class:`numpy.datetime64` (taken as UTC),
    * a :class:`datetime.datetime` (naive means UTC; aware ones are
      converted to UTC),

    or a 1-D sequence or array of any of these.  Anything else raises
    ``TypeError`` (wrong kind) or ``ValueError`` (right kind, bad value).

    Instances are immutable; the arrays they hand out are read-only.
    """

    __slots__ = ("_utc", "_scalar", "_cache", "_size")
    _utc: np.ndarray
    _scalar: bool
    # Results derived from the epochs, shared with copies made by Time(t).
    _cache: dict[str, Any]
    _size: int

    def __new__(cls, value: DatetimeLike | Time) -> Time:
        # Every state container wraps its time again, Time(t); a Time of exactly this class is
        # immutable, so it serves as its own copy and the wrapping costs one call.
        if type(value) is cls:
            return value
        self = object.__new__(cls)
        if isinstance(value, Time):
            self._utc = value._utc
            self._scalar = value._scalar
            self._cache = value._cache
            self._size = value._size
            return self
        utc, scalar = _to_utc_ns(value)
        self._utc = _readonly(utc)
        self._scalar = scalar
        self._cache = {}
        self._size = int(utc.shape[0])
        return self

    def __reduce__(self) -> tuple[type[Time], tuple[np.ndarray | np.datetime64]]:
        return type(self), (self._utc[0] if self._scalar else self._utc,)

    if TYPE_CHECKING:

        @property
        def size(self) -> int:
            """Number of epochs (1 for a scalar)."""

    else:
        # Read at every container construction, so served by a C-level getter.
        size = property(operator.attrgetter("_size"), doc="Number of epochs (1 for a scalar).")

    @property
    def is_scalar(self) -> bool:
        """True when built from a single epoch rather than a sequence."""
        return bool(self._scalar)

    @property
    def utc(self) -> np.ndarray:
        """UTC epochs as a read-only 1-D ``datetime64[ns]`` array."""
        return self._utc

    def _days(self) -> tuple[np.ndarray, np.ndarray]:
        cached: tuple[np.ndarray, np.ndarray] | None = self._cache.get("days")
        if cached is None:
            ns = self._utc.view(np.int64)
            days = ns // _NS_PER_DAY
            rem = days * _NS_PER_DAY
            np.subtract(ns, rem, out=rem)
            cached = (days, rem)
            self._cache["days"] = cached
        return cached

    @property
    def jd_utc(self) -> tuple[np.ndarray, np.ndarray]:
        """Two-part Julian date of UTC, ``(jd1, jd2)``.

        ``jd1`` is the Julian date of the epoch's UTC midnight and ``jd2``
        the fraction of that 86400 s day, so ``jd1 + jd2`` keeps sub-
        microsecond resolution.  Outside leap-second days this equals
        ERFA's quasi-JD for UTC (on such a day ERFA stretches the fraction
        over 86401 s; ERFA's conversions from UTC are then not to be fed
        with these values).
        """
        cached: tuple[np.ndarray, np.ndarray] | None = self._cache.get("jd_utc")
        if cached is None:
            days, rem = self._days()
            jd1 = days.astype(np.float64)
            jd1 += _JD_UNIX_EPOCH
            jd2 = rem.astype(np.float64)
            jd2 /= _NS_PER_DAY
            cached = (_readonly(jd1), _readonly(jd2))
            self._cache["jd_utc"] = cached
        return cached

    @property
    def tai_minus_utc(self) -> np.ndarray:
        """TAI - UTC in seconds for each epoch, from the leap-second table."""
        cached: np.ndarray | None = self._cache.get("dat")
        if cached is None:
            cached = _readonly(_tai_minus_utc(*self._days()))
            self._cache["dat"] = cached
        return cached

    @property
    def jd_tt(self) -> tuple[np.ndarray, np.ndarray]:
        """Two-part Julian date of TT, ``(jd1, jd2)``; ``jd1`` as in :attr:`jd_utc`."""
        cached: tuple[np.ndarray, np.ndarray] | None = self._cache.get("jd_tt")
        if cached is None:
            jd1, jd2 = self.jd_utc
            tt2 = self.tai_minus_utc + _TT_MINUS_TAI
            tt2 /= 86400.0
            tt2 += jd2
            cached = (jd1, _readonly(tt2))
            self._cache["jd_tt"] = cached
        return cached

    def __repr__(self) -> str:
        if self._scalar:
            return f"Time('{self._utc[0]}')"
        if self.size <= 4:
            inner = ", ".join(f"'{t}'" for t in self._utc)
        else:
            inner = f"'{self._utc[0]}', ..., '{self._utc[-1]}'"
        return f"Time([{inner}], size={self.size})"
