"""UTC epochs and the time scales derived from them.

:class:`Time` holds UTC epochs as ``datetime64[ns]`` counts on the POSIX
time line (every day has 86400 s).  A leap second (``23:59:60.x``, accepted
in ISO strings where the leap-second table has one) has no such count: it
is held as the last nanosecond of its day, ``23:59:59.999999999``, in
:attr:`Time.utc` and :attr:`Time.jd_utc`, and its place inside the leap
second is kept beside, so that every other scale names the instant exactly.

Scales (:meth:`Time.jd`, :meth:`Time.from_jd`; two-part Julian dates in days):

* ``"utc"``: ERFA's quasi-JD: the fraction spreads each UTC day over 0..1,
  a day that ends in a leap second being 86401 s long.  Equal to
  :attr:`Time.jd_utc` on every other day.
* ``"tai"``: ``UTC + (TAI - UTC)`` from the leap-second table that pyerfa
  carries (``erfa.leap_seconds``, see :mod:`tavrolin.time.leap_seconds`);
  TAI - UTC is undefined before 1960: ``ValueError``.
* ``"tt"``: ``TAI + 32.184 s``.
* ``"gps"``: ``TAI - 19 s`` (also before 1980-01-06, where GPS time did not
  run yet).
* ``"tdb"``: ``TT + (TDB - TT)``, the Fairhead & Bretagnon series at the
  geocentre (:mod:`tavrolin.time.tdb`).
* ``"ut1"``: ``UTC + (UT1 - UTC)``, interpolated in the Earth orientation
  table in use (:mod:`tavrolin.time.eop`).

Precision: ``jd1`` is the UTC day's midnight, a half-integral Julian date
(exact), and ``jd2`` the rest, computed from the integer nanosecond count
with at most three roundings of ~1e-16 d (< 30 ps) for the UTC, TAI, TT and
GPS scales, plus < 1e-13 s of interpolation for TDB, from 1678 to 2262.
:meth:`Time.from_jd` splits its arguments without loss and rounds to the
nearest ns; a round trip through any scale returns the same nanosecond
(UT1 and TDB to 1 ns; their inverse is iterated).

The representable range is that of ``datetime64[ns]``: 1678-01-01 to
2262-04-11.
"""

from __future__ import annotations

import datetime as _dt
import operator
import re
from typing import TYPE_CHECKING, Any, Literal, get_args

import numpy as np

from tavrolin._caller import public_call
from tavrolin._constants import JD_UNIX_EPOCH as _JD_UNIX_EPOCH
from tavrolin.time import _eop_table, leap_seconds
from tavrolin.time.leap_seconds import NS_PER_DAY as _NS_PER_DAY
from tavrolin.time.leap_seconds import NS_PER_S as _NS_PER_S
from tavrolin.time.tdb import tdb_minus_tt

if TYPE_CHECKING:  # pragma: no cover
    from typing import Self

    import numpy.typing as npt

    from tavrolin.typing import DatetimeLike

__all__ = ["Time", "TimeScale"]

#: The names :meth:`Time.jd` and :meth:`Time.from_jd` take.
TimeScale = Literal["utc", "tai", "tt", "ut1", "gps", "tdb"]
_SCALES: tuple[str, ...] = get_args(TimeScale)
_SCALE_LIST = ", ".join(map(repr, _SCALES))
_TT_MINUS_TAI = 32.184
_GPS_MINUS_TAI = -19.0

_MIN = np.datetime64("1678-01-01T00:00:00", "s")
_MAX = np.datetime64("2262-04-11T00:00:00", "s")
_MIN_STR = "1678-01-01"
_MAX_STR = "2262-04-11"
_RANGE_MSG = "epochs must lie between 1678-01-01 and 2262-04-11 (the range of datetime64[ns])"

# numpy >= 2 has fast string ufuncs; np.char is the older, slower spelling.
_str = getattr(np, "strings", np.char)

_EXPECTED = (
    "expected an ISO-8601 string, a datetime.datetime, a numpy.datetime64, "
    "a 1-D sequence or array of those, or a Time"
)

# A UTC offset at the end of an ISO-8601 string: +hh, +hhmm or +hh:mm.
_OFFSET_RE = re.compile(r"^(.*[T ]\d\d(?::?\d\d(?::?\d\d(?:[.,]\d*)?)?)?)([+-])(\d\d)(?::?(\d\d))?$")


def _strip_offsets(strings: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Remove ``Z`` and numeric UTC offsets; return the strings, the indices of
    those that had a numeric offset and their offsets in ns.

    numpy would parse offsets itself, but it warns and has deprecated it.
    Offsets other than ``Z`` are rare, so those strings alone take a Python
    path.
    """
    if (_str.endswith(strings, "Z") | _str.endswith(strings, "z")).any():
        strings = _str.rstrip(strings, "Zz")
    # A sign after the date part ("YYYY-MM-DD" is 10 characters) is an offset.
    flagged = np.flatnonzero((_str.find(strings, "+", 10) >= 0) | (_str.rfind(strings, "-") >= 10))
    offsets = np.zeros(flagged.shape, dtype=np.int64)
    if not flagged.size:
        return strings, flagged, offsets
    strings = strings.astype(object)
    for k, i in enumerate(flagged.tolist()):
        m = _OFFSET_RE.match(strings[i])
        if m is None:
            raise ValueError(f"could not parse {strings[i]!r} as an ISO-8601 UTC epoch")
        hours, mins = int(m.group(3)), int(m.group(4) or 0)
        if hours > 23 or mins > 59:
            raise ValueError(f"could not parse {strings[i]!r} as an ISO-8601 UTC epoch: bad UTC offset")
        minutes = hours * 60 + mins
        sign = 1 if m.group(2) == "+" else -1
        strings[i] = m.group(1)
        offsets[k] = sign * minutes * 60 * _NS_PER_S
    return strings.astype(str), flagged, offsets


# Local times near the ends of the range, which an offset may bring inside, are parsed four
# years inwards (the same calendar: 1461 days, one leap day either way) so that numpy does not
# wrap them around; the shift is taken off exactly afterwards.
_LOCAL_MIN_STR = "1677-12-31"
_LOCAL_MAX_STR = "2262-04-12"
_SHIFT_NS = 1461 * _NS_PER_DAY


def _apply_offsets(out: np.ndarray, raw: np.ndarray, flagged: np.ndarray, offsets: np.ndarray, shift: np.ndarray) -> None:
    """Take each offset (and four-year shift) off its local time, in exact integers, and check
    the UTC instant against the range."""
    ns = out.view(np.int64)
    for i, offset, years in zip(flagged.tolist(), offsets.tolist(), shift.tolist()):
        utc = int(ns[i]) + years * _SHIFT_NS - offset
        if not _NS_MIN <= utc < _NS_MAX:
            raise ValueError(f"{_RANGE_MSG}; got {str(raw[i])!r}, which is outside as UTC")
        ns[i] = utc


def _check_text(strings: np.ndarray, raw: np.ndarray) -> None:
    """Refuse strings that numpy reads as something other than a date (``"NaT"``, ``""``,
    ``"now"``, ``"today"``): an ISO date starts with its year's digits or sign."""
    if not strings.size:
        return
    first = np.ascontiguousarray(strings).view(np.uint32).reshape(strings.size, -1)[:, 0]
    date = ((first >= ord("0")) & (first <= ord("9"))) | (first == ord("+")) | (first == ord("-"))
    if date.all():
        return
    text = str(raw[int(np.argmin(date))])
    word = text.strip().lower()
    if not word:
        reason = "the string is empty"
    elif word == "nat":
        reason = "NaT (not a time) is no instant"
    elif word in ("now", "today"):
        reason = "give the instant itself, e.g. datetime.datetime.now(datetime.timezone.utc)"
    else:
        reason = "expected a date YYYY-MM-DD, optionally with a time of day"
    raise ValueError(f"could not parse {text!r} as an ISO-8601 UTC epoch: {reason}")


# Where an epoch sits inside a leap second: indices into its array (ascending)
# and ns past the POSIX count held for it (1 ns up to the length of the step).
_Leaps = tuple[np.ndarray, np.ndarray]


def _second_60(strings: np.ndarray) -> np.ndarray:
    """Indices of the strings ``YYYY-MM-DDThh:mm:60...``, read as code points
    (a tenth of numpy's parsing time, on any numpy)."""
    width = strings.dtype.itemsize // 4
    if width < 19 or not strings.size:
        return np.empty(0, dtype=np.intp)
    chars = np.ascontiguousarray(strings).view(np.uint32).reshape(strings.size, width)
    named = np.flatnonzero(chars[:, 17] == ord("6"))
    return named[(chars[named, 16] == ord(":")) & (chars[named, 18] == ord("0"))]


def _parse_strings(strings: np.ndarray) -> tuple[np.ndarray, _Leaps | None]:
    raw = np.asarray(strings, dtype=str).reshape(-1)
    strings, flagged, offsets = _strip_offsets(raw)
    _check_text(strings, raw)
    # numpy knows no leap seconds: strings that name one are parsed as second
    # 59 and moved afterwards.
    named = _second_60(strings)
    if named.size or flagged.size:
        strings = strings.copy()
    for i in named.tolist():
        s = str(strings[i])
        strings[i] = s[:17] + "59" + s[19:]
    # numpy wraps out-of-range years around silently when parsing straight to
    # ns.  ISO dates with four-digit years sort like the instants they name,
    # and signed or longer years fall outside by the same comparison.  A local
    # time with an offset is checked as UTC, once the offset is taken off.
    outside = (strings < _MIN_STR) | (strings >= _MAX_STR)
    shift = np.zeros(flagged.shape, dtype=np.int64)
    if flagged.size:
        local = strings[flagged]
        shift = (local >= _MAX_STR).astype(np.int64) - (local < _MIN_STR)
        outside[flagged] = (local < _LOCAL_MIN_STR) | (local >= _LOCAL_MAX_STR)
        for i, years in zip(flagged.tolist(), shift.tolist()):
            if years:
                s = str(strings[i])
                strings[i] = f"{int(s[:4]) - 4 * years:04d}{s[4:]}"
    if outside.any():
        raise ValueError(f"{_RANGE_MSG}; got {str(raw[int(np.argmax(outside))])!r}")
    try:
        out = strings.astype("datetime64[ns]")
    except ValueError as exc:
        raise ValueError(f"could not parse as an ISO-8601 UTC epoch: {exc}") from None
    if flagged.size:
        _apply_offsets(out, raw, flagged, offsets, shift)
    if not named.size:
        return out, None
    return out, _place_leap_seconds(out.view(np.int64), named, raw)


def _place_leap_seconds(ns: np.ndarray, named: np.ndarray, raw: np.ndarray) -> _Leaps:
    """Check the epochs ``ns[named]``, parsed as second 59, against the
    leap-second table and move them to the last ns of their day."""
    at59 = ns[named]
    days = at59 // _NS_PER_DAY
    into = at59 - days * _NS_PER_DAY - 86_399 * _NS_PER_S
    steps = leap_seconds.day_steps(int(days.min()), int(days.max()))
    k = np.minimum(np.searchsorted(steps.days, days), max(steps.days.size - 1, 0))
    length = np.zeros(days.shape)
    if steps.days.size:
        length = np.where(steps.days[k] == days, steps.step[k] * _NS_PER_S, 0.0)
    bad = np.flatnonzero((into < 0) | (into >= length))
    if bad.size:
        i = bad[0]
        text = str(raw[named[i]])
        if into[i] < 0:
            raise ValueError(f"could not parse {text!r}: a leap second can only be 23:59:60 UTC")
        day = np.datetime64(int(days[i]), "D")
        raise ValueError(
            f"could not parse {text!r}: the leap-second table (erfa.leap_seconds) has no leap second "
            f"at the end of {day} UTC"
        )
    ns[named] = (days + 1) * _NS_PER_DAY - 1
    return named, into + 1


def _from_datetime(d: _dt.datetime) -> np.datetime64:
    if d.tzinfo is not None and d.tzinfo.utcoffset(d) is not None:
        d = d.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    else:
        d = d.replace(tzinfo=None)
    return np.datetime64(d, "us")


def _from_objects(items: np.ndarray) -> tuple[np.ndarray, _Leaps | None]:
    """A mixed object array, item by item."""
    converted = []
    leap_at, leap_ns = [], []
    for i, item in enumerate(items):
        if isinstance(item, _dt.datetime):
            converted.append(_from_datetime(item))
        elif isinstance(item, np.datetime64):
            converted.append(np.datetime64(item))
        elif isinstance(item, str):
            parsed, leaps = _parse_strings(np.asarray([item]))
            converted.append(parsed[0])
            if leaps is not None:
                leap_at.append(i)
                leap_ns.append(int(leaps[1][0]))
        else:
            raise TypeError(f"{_EXPECTED}; got an element of type {type(item).__name__}")
    # Let numpy pick the finest unit among the items, then range-check
    # before the cast to ns.
    out = _check_datetime64(np.array(converted))
    if not leap_at:
        return out, None
    return out, (np.array(leap_at, dtype=np.intp), np.array(leap_ns, dtype=np.int64))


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


def _to_utc_ns(value: object) -> tuple[np.ndarray, _Leaps | None, bool]:
    """Return ``(datetime64[ns] 1-D array, leap seconds or None, is_scalar)``."""
    if isinstance(value, str):
        return *_parse_strings(np.asarray([value])), True
    if isinstance(value, _dt.datetime):
        return _check_datetime64(np.asarray([_from_datetime(value)])), None, True
    if isinstance(value, np.datetime64):
        return _check_datetime64(np.asarray([value])), None, True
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
        return _check_datetime64(arr), None, scalar
    if kind == "U":
        if isinstance(value, (list, tuple)) and not all(isinstance(item, str) for item in value):
            # numpy turned the non-strings of a mixed list into text.
            bad = next(item for item in value if not isinstance(item, str))
            raise TypeError(f"{_EXPECTED}; got an element of type {type(bad).__name__}")
        return *_parse_strings(arr), scalar
    if kind == "O":
        if not arr.size:
            return np.empty(0, dtype="datetime64[ns]"), None, scalar
        if all(isinstance(item, str) for item in arr):
            return *_parse_strings(arr.astype(str)), scalar
        return *_from_objects(arr), scalar
    if arr.size == 0:
        return np.empty(0, dtype="datetime64[ns]"), None, False
    raise TypeError(f"{_EXPECTED}; got an array of dtype {arr.dtype}")


def _readonly(a: np.ndarray) -> np.ndarray:
    a.setflags(write=False)
    return a


_DAY_MIN = int(_MIN.astype("datetime64[D]").astype(np.int64))
_DAY_MAX = int(_MAX.astype("datetime64[D]").astype(np.int64))
_NS_MIN = int(_MIN.astype("datetime64[ns]").astype(np.int64))
_NS_MAX = int(_MAX.astype("datetime64[ns]").astype(np.int64))
_DAY_JD0 = 2440587  # floor(JD - 0.5) at 1970-01-01T00:00


def _in_range(utc_ns: np.ndarray) -> np.ndarray:
    if utc_ns.size and (utc_ns.min() < _NS_MIN or utc_ns.max() >= _NS_MAX):
        raise ValueError(_RANGE_MSG)
    return utc_ns


def _check_scale(scale: object) -> None:
    if not isinstance(scale, str):
        raise TypeError(f"scale must be a str, one of {_SCALE_LIST}; got {type(scale).__name__}")
    if scale not in _SCALES:
        raise ValueError(f"unknown time scale {scale!r}; expected one of {_SCALE_LIST}")


def _jd_arrays(jd1: object, jd2: object) -> tuple[np.ndarray, np.ndarray, bool]:
    """The two parts as float64 1-D arrays of one shape, and whether both were scalars."""
    parts = []
    for name, value in (("jd1", jd1), ("jd2", jd2)):
        a = np.asarray(value)
        if a.dtype.kind not in "iuf":
            raise TypeError(f"{name} must be a real number or a 1-D array of them [d]; got dtype {a.dtype}")
        parts.append(a.astype(np.float64, copy=False))
    scalar = parts[0].ndim == 0 and parts[1].ndim == 0
    try:
        a1, a2 = np.broadcast_arrays(np.atleast_1d(parts[0]), np.atleast_1d(parts[1]))
    except ValueError:
        shapes = f"{parts[0].shape} and {parts[1].shape}"
        raise ValueError(f"jd1 and jd2 must broadcast to one shape; got {shapes}") from None
    if a1.ndim > 1:
        raise ValueError(f"Julian dates must be scalars or 1-D; got shape {a1.shape}")
    if not (np.isfinite(a1).all() and np.isfinite(a2).all()):
        raise ValueError("Julian dates must be finite")
    return a1, a2, scalar


def _split_jd(jd1: np.ndarray, jd2: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Day numbers since 1970-01-01 (int64) and the fraction of the day in [0, 1)
    of a two-part Julian date, however it is apportioned.  Subtracting 0.5 and
    the floors is exact, so only the sum of the two fractions rounds."""
    a = jd1 - 0.5
    whole_a = np.floor(a)
    whole_b = np.floor(jd2)
    frac = a - whole_a
    frac += jd2 - whole_b
    days = whole_a + whole_b
    carry = frac >= 1.0
    days += carry
    frac -= carry
    days -= _DAY_JD0
    # Scales other than UTC may run up to a minute ahead of it at the upper bound.
    if days.size and (days.min() < _DAY_MIN or days.max() > _DAY_MAX):
        raise ValueError(_RANGE_MSG)
    return days.astype(np.int64), frac


def _utc_from_quasi_jd(days: np.ndarray, frac: np.ndarray) -> tuple[np.ndarray, _Leaps | None]:
    """UTC ns counts of ERFA's quasi-JD, given as day numbers and day fractions."""
    ns = days * _NS_PER_DAY
    ns += np.rint(frac * _NS_PER_DAY).astype(np.int64)
    if not days.size:
        return ns, None
    leap_at, leap_ns = [], []
    steps = leap_seconds.day_steps(int(days.min()), int(days.max()))
    for day, step in zip(steps.days.tolist(), steps.step.tolist()):
        on = np.flatnonzero(days == day)
        if not on.size:
            continue
        # That day's fraction spans 86400 s + its step.
        length = _NS_PER_DAY + round(step * _NS_PER_S)
        into = np.rint(frac[on] * length).astype(np.int64)
        ns[on] = day * _NS_PER_DAY + np.minimum(into, _NS_PER_DAY)
        inside = (into >= _NS_PER_DAY) & (into < length)
        if inside.any():
            ns[on[inside]] -= 1
            leap_at.append(on[inside])
            leap_ns.append(into[inside] - _NS_PER_DAY + 1)
    if not leap_at:
        return ns, None
    index = np.concatenate(leap_at)
    order = np.argsort(index)
    return ns, (index[order], np.concatenate(leap_ns)[order])


def _restore(
    cls: type[Time], utc: np.ndarray, scalar: bool, leap_index: np.ndarray, leap_ns: np.ndarray
) -> Time:
    """Unpickles a :class:`Time` with leap seconds."""
    return cls._make(np.array(utc, dtype="datetime64[ns]"), scalar, (leap_index, leap_ns))


class Time:
    """One or more UTC epochs.

    ``Time(value)`` accepts

    * a :class:`Time` (its arrays and cached results are shared, nothing is
      recomputed),
    * an ISO-8601 string (``"2004-04-06T07:51:28.386009"``; a space may
      separate date and time; ``Z`` and ``+hh:mm`` offsets are converted to
      UTC; digits past nanoseconds are dropped; ``23:59:60.x`` where the
      leap-second table has a leap second at the end of that UTC day),
    * a :class:`numpy.datetime64` (taken as UTC),
    * a :class:`datetime.datetime` (naive means UTC; aware ones are
      converted to UTC),

    or a 1-D sequence or array of any of these.  Anything else raises
    ``TypeError`` (wrong kind) or ``ValueError`` (right kind, bad value).
    :meth:`from_jd` builds epochs from two-part Julian dates of any scale.

    Instances are immutable; the arrays they hand out are read-only.
    """

    __slots__ = ("_utc", "_scalar", "_cache", "_size", "_leaps")
    _utc: np.ndarray
    _scalar: bool
    # Results derived from the epochs, shared with copies made by Time(t).
    _cache: dict[str, Any]
    _size: int
    # None for the usual array without an epoch inside a leap second.
    _leaps: _Leaps | None

    def __new__(cls, value: DatetimeLike | Time) -> Time:
        # Every state container wraps its time again, Time(t); a Time of exactly this class is
        # immutable, so it serves as its own copy and the wrapping costs one call.
        if type(value) is cls:
            return value
        if isinstance(value, Time):
            self = object.__new__(cls)
            self._utc = value._utc
            self._scalar = value._scalar
            self._cache = value._cache
            self._size = value._size
            self._leaps = value._leaps
            return self
        utc, leaps, scalar = _to_utc_ns(value)
        gap = leap_seconds.skipped(utc.view(np.int64))
        if gap is not None:
            raise ValueError(
                f"UTC has no epoch {np.datetime_as_string(utc[gap])}: it skipped the last part of "
                "that day when TAI - UTC fell (see tavrolin.time.leap_seconds)"
            )
        return cls._make(utc, scalar, leaps)

    @classmethod
    def _make(cls, utc_ns: np.ndarray, scalar: bool, leaps: _Leaps | None) -> Self:
        """A new instance on UTC ns counts (int64 or datetime64[ns], taken over, within range)."""
        self = object.__new__(cls)
        _readonly(utc_ns)  # also the array under the view
        self._utc = utc_ns if utc_ns.dtype.kind == "M" else _readonly(utc_ns.view("datetime64[ns]"))
        self._scalar = scalar
        self._cache = {}
        self._size = int(utc_ns.shape[0])
        self._leaps = None if leaps is None else (_readonly(leaps[0]), _readonly(leaps[1]))
        return self

    @classmethod
    @public_call
    def from_jd(cls, jd1: npt.ArrayLike, jd2: npt.ArrayLike = 0.0, scale: TimeScale = "utc") -> Self:
        """Epochs from two-part Julian dates ``jd1 + jd2`` [d] in ``scale``.

        The parts may be apportioned in any way (``(2451545.0, 0.25)``,
        ``(2451545.25, 0.0)``, MJD style ``(2400000.5, 51544.75)``); they are
        split without loss and the instant rounded to the nearest ns.  Scalars
        give a scalar :class:`Time`, 1-D arrays (broadcast together) an array.
        ``"utc"`` reads ERFA's quasi-JD: on a day that ends in a leap second
        the fraction spans 86401 s, and its last second gives leap-second
        epochs.  ``"tdb"`` takes TDB - TT at the TDB given (the difference
        errs by < 1 ps); ``"ut1"`` iterates on the Earth orientation table in
        use (:mod:`tavrolin.time.eop`) and warns as it does outside the table.
        Raises ``TypeError`` for non-numbers, ``ValueError`` for an unknown
        scale, non-finite values, epochs outside 1678-2262, or TAI - UTC
        needed before 1960.
        """
        _check_scale(scale)
        a1, a2, scalar = _jd_arrays(jd1, jd2)
        days, frac = _split_jd(a1, a2)
        if scale == "utc":
            utc_ns, leaps = _utc_from_quasi_jd(days, frac)
            return cls._make(_in_range(utc_ns), scalar, leaps)
        # TAI as days and ns into the day, rounded once, by utc_from_tai.
        into = np.multiply(frac, _NS_PER_DAY, dtype=np.float64)
        if scale == "tt":
            into -= _TT_MINUS_TAI * _NS_PER_S
        elif scale == "gps":
            into -= _GPS_MINUS_TAI * _NS_PER_S
        elif scale == "tdb":
            into -= (tdb_minus_tt(a1, a2) + _TT_MINUS_TAI) * _NS_PER_S
        elif scale == "ut1":
            into = cls._tai_of_ut1(days, into)
        utc_ns, leap_index, leap_ns = leap_seconds.utc_from_tai(days, into)
        return cls._make(_in_range(utc_ns), scalar, (leap_index, leap_ns) if leap_index.size else None)

    @classmethod
    def _tai_of_ut1(cls, days: np.ndarray, into: np.ndarray) -> np.ndarray:
        """TAI of UT1 given as day numbers and ns into the day, as ns into the
        same days: TAI = UT1 - (UT1 - TAI)(TAI), with UT1 - TAI slow (< 5e-8 s/s;
        continuous inside the table), first evaluated at the UT1 epochs taken as UTC."""
        guess = days * _NS_PER_DAY
        guess += np.rint(into).astype(np.int64)
        epochs = cls._make(_in_range(guess), False, None)
        # Two passes before the final one: near a step of UTC the first may land on its wrong
        # side (UT1 - TAI steps with TAI - UTC where UT1 - UTC is held outside the table).
        # The final evaluation alone warns for epochs outside the table.
        for _ in range(2):
            ut1_tai = epochs._ut1_minus_utc(warn=False) - epochs.tai_minus_utc
            tai = into - ut1_tai * _NS_PER_S
            epochs = cls._make(_in_range(leap_seconds.utc_from_tai(days, tai)[0]), False, None)
        ut1_tai = epochs._ut1_minus_utc(warn=True) - epochs.tai_minus_utc
        return into - ut1_tai * _NS_PER_S

    def _ut1_minus_utc(self, *, warn: bool) -> np.ndarray:
        """UT1 - UTC [s] at each epoch from the Earth orientation table in use (zeros while it
        is disabled); with ``warn``, the warning for epochs outside the table."""
        values, outside = _eop_table.at_epochs(self.jd_tt, self.jd_utc, self.tai_minus_utc)
        tab = _eop_table.table()
        if warn and tab is not None:
            _eop_table.warn_outside(tab, outside, self.size)
        return np.array(values.ut1_utc)

    def __reduce__(self) -> tuple[Any, ...]:
        value = self._utc[0] if self._scalar else self._utc
        if self._leaps is None:
            return type(self), (value,)
        return _restore, (type(self), self._utc, self._scalar, *self._leaps)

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
        """UTC epochs as a read-only 1-D ``datetime64[ns]`` array; an epoch
        inside a leap second shows as ``23:59:59.999999999`` of its day."""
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
        """Two-part Julian date [d] of :attr:`utc`, ``(jd1, jd2)``.

        ``jd1`` is the Julian date of the epoch's UTC midnight and ``jd2``
        the fraction of that 86400 s day, so ``jd1 + jd2`` keeps sub-
        nanosecond resolution.  Outside days that end in a leap second this
        equals ERFA's quasi-JD for UTC, ``jd("utc")``, which is what ERFA's
        conversions from UTC expect.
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
        """TAI - UTC [s] in force on each epoch's UTC day, from the leap-second
        table (inside a leap second: the value before it)."""
        cached: np.ndarray | None = self._cache.get("dat")
        if cached is None:
            cached = _readonly(leap_seconds.tai_minus_utc(*self._days()))
            self._cache["dat"] = cached
        return cached

    def _ahead_of_utc(self, seconds: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """``jd_utc`` advanced by ``seconds`` (a new array, consumed) and by the
        time spent inside a leap second; ``jd1`` stays the UTC midnight."""
        jd1, jd2 = self.jd_utc
        if self._leaps is not None:
            index, ns = self._leaps
            seconds[index] += leap_seconds.seconds_into_steps(self._days()[0][index], ns)
        seconds /= 86400.0
        seconds += jd2
        return jd1, _readonly(seconds)

    @property
    def jd_tt(self) -> tuple[np.ndarray, np.ndarray]:
        """Two-part Julian date of TT [d], ``(jd1, jd2)``; ``jd1`` as in :attr:`jd_utc`."""
        cached: tuple[np.ndarray, np.ndarray] | None = self._cache.get("jd_tt")
        if cached is None:
            cached = self._ahead_of_utc(self.tai_minus_utc + _TT_MINUS_TAI)
            self._cache["jd_tt"] = cached
        return cached

    @public_call
    def jd(self, scale: TimeScale) -> tuple[np.ndarray, np.ndarray]:
        """Two-part Julian date ``(jd1, jd2)`` [d] in ``scale``: ``"utc"``,
        ``"tai"``, ``"tt"``, ``"ut1"``, ``"gps"`` or ``"tdb"`` (see the module
        docstring for the definitions and the precision).

        ``jd1`` is the epoch's UTC midnight (exact) and ``jd2`` the rest, as
        ERFA's scale conversions split them.  ``"utc"`` is ERFA's quasi-JD;
        ``"tt"`` is :attr:`jd_tt`.  Results are cached, except UT1, which is
        interpolated in the Earth orientation table in use at each call.
        """
        _check_scale(scale)
        if scale == "tt":
            return self.jd_tt
        if scale == "ut1":
            return self._ahead_of_utc(self._ut1_minus_utc(warn=True))
        key = "jd:" + scale
        cached: tuple[np.ndarray, np.ndarray] | None = self._cache.get(key)
        if cached is None:
            if scale == "utc":
                cached = self._quasi_jd_utc()
            elif scale == "tdb":
                tt1, tt2 = self.jd_tt
                tdb2 = tdb_minus_tt(tt1, tt2)
                tdb2 /= 86400.0
                tdb2 += tt2
                cached = (tt1, _readonly(tdb2))
            else:
                offset = 0.0 if scale == "tai" else _GPS_MINUS_TAI
                cached = self._ahead_of_utc(self.tai_minus_utc + offset)
            self._cache[key] = cached
        return cached

    def _quasi_jd_utc(self) -> tuple[np.ndarray, np.ndarray]:
        jd1, jd2 = self.jd_utc
        if not self.size:
            return jd1, jd2
        days, rem = self._days()
        steps = leap_seconds.day_steps(int(days.min()), int(days.max()))
        if not steps.days.size:
            return jd1, jd2
        quasi = jd2.copy()
        into = rem
        if self._leaps is not None:
            into = rem.copy()
            into[self._leaps[0]] += self._leaps[1]
        for day, step in zip(steps.days.tolist(), steps.step.tolist()):
            on = days == day
            quasi[on] = into[on] / (_NS_PER_DAY + round(step * _NS_PER_S))
        return jd1, _readonly(quasi)

    def _label(self, i: int) -> str:
        text = str(self._utc[i])
        if self._leaps is not None:
            index, ns = self._leaps
            k = int(np.searchsorted(index, i))
            if k < index.size and index[k] == i:
                text = f"{text[:17]}60.{int(ns[k]) - 1:09d}"
        return text

    def __repr__(self) -> str:
        if self._scalar:
            return f"Time('{self._label(0)}')"
        if self.size <= 4:
            inner = ", ".join(f"'{self._label(i)}'" for i in range(self.size))
        else:
            inner = f"'{self._label(0)}', ..., '{self._label(self.size - 1)}'"
        return f"Time([{inner}], size={self.size})"
