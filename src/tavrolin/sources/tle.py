"""Two-line element sets and SGP4.

:func:`read_tles` reads two-line and three-line element sets (a name line
before lines 1 and 2, with or without the leading ``"0 "``), verifies each
line's checksum and every numeric field in its fixed-column format, and
returns them as :class:`ElementSet` objects.  :func:`propagate` runs SGP4 on
them at the epochs of a :class:`Time` and returns states in TEME.

Reading and propagating need nothing beyond NumPy: the reader takes the mean
elements from the lines itself, and SGP4 is the package's own.  The ``sgp4``
package is needed only for :attr:`ElementSet.satrec`, its record of a set.

Model
-----
SGP4/SDP4 of the native :mod:`tavrolin.sources._sgp4` (Hoots and Roehrich
1980 with the corrections of Vallado et al. 2006, "improved" mode), with the
WGS72 constants the element sets are fitted with, fed each set's mean
elements as :class:`ElementSet` holds them (the values SGP4's own line reader
gives, bit for bit, epoch included).  TLE
epochs and the propagation epochs are UTC.  Each epoch goes to SGP4 as the
two-part Julian date of :attr:`Time.jd_utc` (UTC midnight and the fraction of
the day), so no precision is lost to a single float of days.

Units
-----
Positions in m and velocities in m/s in TEME: exactly ``1000.0`` times
SGP4's km and km/s.

Accuracy
--------
That of SGP4 and of the element set: typically about a kilometre at the
element set's epoch for a low orbit, growing by a few kilometres per day.
Beyond ``NEAR_EARTH_MAX_AGE`` (14 days) from the epoch of a near-Earth set
(period under 225 minutes) or ``DEEP_SPACE_MAX_AGE`` (30 days) of a deep
space one, errors of tens to hundreds of kilometres are usual and
:func:`propagate` issues an :class:`ElementSetAgeWarning` (see its
``max_age``).
The native model agrees with the ``sgp4`` package within 1 mm and 1e-6 m/s.

Errors
------
SGP4 reports a code per epoch (``SGP4_ERRORS``: 1 mean eccentricity out of
range, 2 negative mean motion, 3 perturbed eccentricity out of range, 4
negative semi-latus rectum, 6 decayed).  Decay is final: every epoch beyond
the first decayed one, going away from the element set's epoch on either
side, has code 6 too, as SGP4 itself would only flag the epochs where the
computed radius is below the Earth's.  So has every epoch beyond the set's
decay onset, whether or not a call's epochs hold the decay: the first time,
going away from the epoch, at which the secular mean perigee radius (SGP4's
drag and lunar-solar secular terms) is 25 km inside the Earth, deeper than
SGP4's periodic terms can lift the perigee, so that SGP4 has reported the
decay by then (checked on the 2024-11-01 catalogue: the onset comes 26 min
to 5 days after SGP4's first decayed minute).  Past it, SGP4's drag
polynomial only gives states of an orbit that is not there (it passes its
minimum and grows again).  SGP4's own codes 1 to 4 stand there; sets in 12-
or 24-hour resonance have no onset.  Code 7 marks a state SGP4 returned
as valid that is not finite.  Where a code is non-zero the row of ``r`` and
``v`` is NaN and the code is in the state vector's ``error`` array; nothing
is raised in the middle of a batch.
"""

from __future__ import annotations

import calendar
import math
import os
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal, overload

import numpy as np
import numpy.typing as npt

from tavrolin._caller import public_call, require, warn
from tavrolin._constants import JD_UNIX_EPOCH, MINUTES_PER_DAY, NS_PER_DAY
from tavrolin.coords.state import StateVector
from tavrolin.frames.frames import TEME
from tavrolin.sources import _sgp4 as sgp4_kernel
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    from sgp4.api import Satrec
    from typing_extensions import CapsuleType

    from tavrolin.typing import DatetimeLike

__all__ = [
    "DEEP_SPACE_MAX_AGE",
    "ElementSet",
    "ElementSetAgeWarning",
    "NEAR_EARTH_MAX_AGE",
    "SGP4StateVector",
    "SGP4_ERRORS",
    "read_tles",
    "propagate",
]

SGP4_ERRORS = {
    1: "mean eccentricity is outside the range 0 to 1 (or the mean semi-major axis is below 0.95 Earth radii)",
    2: "mean motion is negative",
    3: "perturbed eccentricity is outside the range 0 to 1",
    4: "semi-latus rectum is negative",
    5: "(not used)",
    6: "the satellite has decayed: its radius fell below the Earth's",
    7: "the state is not finite",
}
_DECAYED = 6
_NOT_FINITE = 7

NEAR_EARTH_MAX_AGE = 14.0
"""Days from its epoch beyond which a near-Earth element set draws an :class:`ElementSetAgeWarning`."""
DEEP_SPACE_MAX_AGE = 30.0
"""Days from its epoch beyond which a deep-space element set (period of 225 min or more) draws one."""

# WGS72, the constants element sets are fitted with.
_MU = 398600.8  # km^3/s^2
_EARTH_RADIUS = 6378.135  # km, equatorial
_J2 = 0.001082616
_KE = 60.0 / math.sqrt(_EARTH_RADIUS**3 / _MU)  # sqrt(mu) in Earth radii^1.5 per minute
_DEEP_SPACE_PERIOD = 225.0  # min

_LINE_LENGTH = 69
_JD_SGP4_EPOCH = 2433281.5  # 1949 December 31 0h UTC, the origin of sgp4init's epoch
_MAX_ALPHA5 = 339_999
# (rev/day) / (rad/min), and the products the derivatives are divided by, as SGP4's readers
# form them (left to right), so the elements come out as theirs do.
_REV_PER_DAY = MINUTES_PER_DAY / (2.0 * math.pi)
_REV_PER_DAY_2 = _REV_PER_DAY * MINUTES_PER_DAY
_REV_PER_DAY_3 = _REV_PER_DAY * MINUTES_PER_DAY * MINUTES_PER_DAY
_DEG = math.pi / 180.0

# Numeric fields of each line: (name, first column, end column in slice terms, pattern, form).
_ANGLE = (r" *[0-9]{1,3}\.[0-9]{4}", "ddd.dddd")
_EXPONENT = (r"[ +-][0-9]{5}[+-][0-9]", "±nnnnn±n")
_FIELDS = {
    "1": (
        ("epoch", 18, 32, r"[0-9]{5}\.[0-9]{8}", "yyddd.dddddddd"),
        ("first derivative of the mean motion", 33, 43, r"[ +-]\.[0-9]{8}", "±.nnnnnnnn"),
        ("second derivative of the mean motion", 44, 52, *_EXPONENT),
        ("drag term B*", 53, 61, *_EXPONENT),
        ("ephemeris type", 62, 63, r"[ 0-9]", "a digit"),
        ("element set number", 64, 68, r" *[0-9]+", "nnnn"),
    ),
    "2": (
        ("inclination", 8, 16, *_ANGLE),
        ("right ascension of the node", 17, 25, *_ANGLE),
        ("eccentricity", 26, 33, r"[0-9]{7}", "nnnnnnn (decimal point assumed)"),
        ("argument of perigee", 34, 42, *_ANGLE),
        ("mean anomaly", 43, 51, *_ANGLE),
        ("mean motion", 52, 63, r" *[0-9]{1,2}\.[0-9]{8}", "dd.dddddddd"),
        ("revolution number", 63, 68, r" *[0-9]+", "nnnnn"),
    ),
}
_PATTERNS = {kind: [re.compile(pattern) for *_, pattern, _ in fields] for kind, fields in _FIELDS.items()}
# Upper bounds of the angles [deg]; the patterns already exclude negatives.
_RANGES = {"inclination": 180.0, "right ascension of the node": 360.0, "argument of perigee": 360.0,
           "mean anomaly": 360.0}
# Alpha-5 catalogue numbers: a letter for the ten-thousands from 10 (A) to 33 (Z), I and O left out.
_ALPHA5 = {letter: 10 + k for k, letter in enumerate("ABCDEFGHJKLMNPQRSTUVWXYZ")}
_CATALOGUE_NUMBER = re.compile(r" *[0-9]+|[A-HJ-NP-Z][0-9]{4}")


class ElementSetAgeWarning(UserWarning):
    """:func:`propagate` was asked for epochs far from an element set's epoch,
    where SGP4's states are of little use."""


@dataclass(frozen=True, eq=False)
class ElementSet:
    """One element set, as read by :func:`read_tles` or
    :func:`tavrolin.sources.omm.read_omm`.

    ``name`` is the name line's text (``None`` for a two-line set),
    ``line1`` and ``line2`` the element lines, ``satnum`` the catalogue
    number (Alpha-5 numbers decoded: ``A0000`` is 100000) and ``epoch`` the
    element set's UTC epoch (``datetime64[ns]``).  A set read from an Orbit
    Mean-elements Message has no lines (None) and carries its international
    designator in ``designator`` (``"1998-067A"``).

    The mean elements, in the units SGP4 takes them (WGS72):

    * ``jd_epoch`` + ``jd_epoch_fraction``: the epoch as a two-part Julian
      date, UTC (midnight of its day, and the fraction of that day);
    * ``mean_motion``: the Kozai mean motion [rad/min];
    * ``eccentricity`` [1];
    * ``inclination``, ``raan`` (right ascension of the ascending node),
      ``argument_of_perigee`` and ``mean_anomaly`` [rad];
    * ``bstar``: the drag term B* [1/earth radii];
    * ``mean_motion_dot`` [rad/min^2] and ``mean_motion_ddot`` [rad/min^3]:
      the derivatives of the mean motion as the set gives them (a two-line
      set's columns hold n-dot/2 and n-ddot/6); SGP4 does not use them.

    :attr:`satrec` builds the ``sgp4`` package's record of the set on
    demand; nothing here needs it.
    """

    name: str | None
    line1: str | None
    line2: str | None
    satnum: int
    epoch: np.datetime64
    jd_epoch: float
    jd_epoch_fraction: float
    mean_motion: float
    eccentricity: float
    inclination: float
    raan: float
    argument_of_perigee: float
    mean_anomaly: float
    bstar: float
    mean_motion_dot: float
    mean_motion_ddot: float
    designator: str | None = None

    @property
    def satrec(self) -> Satrec:
        """A new ``sgp4`` record of the set (``sgp4.api.Satrec``; needs the
        ``sgp4`` package): ``sgp4init`` of the mean elements above (WGS72,
        improved mode), its epoch the exact two-part Julian date.  For a
        set read from lines its elements are those of
        ``Satrec.twoline2rv``; the lines' other fields are not carried."""
        api = require("sgp4.api", "tle")
        record = api.Satrec()
        # The record's catalogue number is a two-line set's five characters at most.
        satnum = self.satnum if self.satnum <= _MAX_ALPHA5 else 0
        days = (self.jd_epoch - _JD_SGP4_EPOCH) + self.jd_epoch_fraction
        record.sgp4init(
            api.WGS72, "i", satnum, days, self.bstar, self.mean_motion_dot, self.mean_motion_ddot,
            self.eccentricity, self.argument_of_perigee, self.inclination, self.mean_anomaly,
            self.mean_motion, self.raan,
        )
        # sgp4init splits its one float of days; the exact split is ours.
        record.jdsatepoch = self.jd_epoch
        record.jdsatepochF = self.jd_epoch_fraction
        if self.designator is not None:
            # 1998-067A -> 98067A, a two-line set's form.
            record.intldesg = self.designator[2:].replace("-", "")[:8]
        return record

    def _label(self) -> str:
        number = f"catalogue number {self.satnum}"
        return f"{self.name!r} ({number})" if self.name else number

    def _mean_elements(self) -> tuple[float, float, float]:
        """(Kozai mean motion [rad/min], eccentricity, inclination [rad]), for a positive mean
        motion."""
        n = self.mean_motion
        if not n > 0.0:
            raise ValueError(
                f"element set {self._label()}: mean motion {n * MINUTES_PER_DAY / (2.0 * math.pi)} rev/day is not positive"
            )
        return n, self.eccentricity, self.inclination

    @property
    def period(self) -> float:
        """Orbital period from the (Kozai) mean motion [s]."""
        n, _, _ = self._mean_elements()
        return 2.0 * math.pi / n * 60.0

    def _brouwer_mean_motion(self) -> tuple[float, float]:
        """(Brouwer mean motion [rad/min], eccentricity)."""
        n, e, i = self._mean_elements()
        return _brouwer_mean_motion(n, e, i), e

    def _is_deep_space(self) -> bool:
        """Whether SGP4 takes the set as deep space (SDP4): a period of 225 min or more.  False
        for a mean motion that is not positive, which SGP4 flags at every epoch."""
        n, e, i = self.mean_motion, self.eccentricity, self.inclination
        return n > 0.0 and 2.0 * math.pi / _brouwer_mean_motion(n, e, i) >= _DEEP_SPACE_PERIOD

    def _semi_major_axis(self) -> tuple[float, float]:
        """(Semi-major axis [km], eccentricity) from the Brouwer mean motion."""
        n, e = self._brouwer_mean_motion()
        return math.pow(_MU / (n / 60.0) ** 2, 1.0 / 3.0), e

    @property
    def perigee_altitude(self) -> float:
        """Altitude of the mean perigee above the WGS72 equatorial radius (6378.135 km) [m].

        The semi-major axis is that of the Brouwer ("un-Kozai'd") mean
        motion as SGP4's initialisation recovers it from the element set's
        mean motion, with WGS72's mu = 398600.8 km^3/s^2; the perigee is
        ``a (1 - e)`` with the mean eccentricity.
        """
        a, e = self._semi_major_axis()
        return (a * (1.0 - e) - _EARTH_RADIUS) * 1000.0

    @property
    def apogee_altitude(self) -> float:
        """Altitude of the mean apogee, ``a (1 + e)``, above the WGS72
        equatorial radius [m]; see :attr:`perigee_altitude`."""
        a, e = self._semi_major_axis()
        return (a * (1.0 + e) - _EARTH_RADIUS) * 1000.0


def _brouwer_mean_motion(n: float, e: float, i: float) -> float:
    """The Brouwer mean motion [rad/min] of a Kozai mean motion ``n`` [rad/min], as SGP4's
    initialisation recovers it (Hoots and Roehrich 1980, Spacetrack Report #3)."""
    k = 0.75 * _J2 * (3.0 * math.cos(i) ** 2 - 1.0) / math.pow(1.0 - e * e, 1.5)
    a1 = math.pow(_KE / n, 2.0 / 3.0)
    d1 = k / (a1 * a1)
    a0 = a1 * (1.0 - d1 / 3.0 - d1 * d1 - 134.0 / 81.0 * d1**3)
    return n / (1.0 + k / (a0 * a0))


class SGP4StateVector(StateVector):
    """A :class:`StateVector` in TEME from SGP4, with SGP4's error code per epoch.

    ``error`` is a read-only ``uint8`` array of ``time.size`` codes: 0 where
    the state is valid, otherwise the code of ``SGP4_ERRORS`` (the rows of
    ``r`` and ``v`` are NaN there).
    """

    error: npt.NDArray[np.uint8]


def checksum(line: str) -> int:
    """The TLE checksum of a line: the sum of its first 68 characters' digits,
    each ``-`` counting 1, modulo 10."""
    total = sum(int(c) for c in line[:68] if c.isdigit()) + line[:68].count("-")
    return total % 10


def _field_error(number: int, field: str, text: str, begin: int, end: int, fault: str) -> ValueError:
    return ValueError(f"line {number}: {field} {text!r} (columns {begin + 1}-{end}) {fault}")


def _check_line(line: str, number: int, kind: str) -> str:
    """The element line ``kind`` ('1' or '2') found at line ``number`` of the text, checked."""
    if not line.startswith(kind + " "):
        raise ValueError(f"line {number}: expected line {kind} of an element set, got {line[:20]!r}")
    if not line.isascii():
        column, char = next((k, c) for k, c in enumerate(line, start=1) if not c.isascii())
        raise ValueError(
            f"line {number}: element line {kind} has a non-ASCII character {char!r} at column {column}"
        )
    if len(line) != _LINE_LENGTH:
        raise ValueError(
            f"line {number}: element line {kind} must have {_LINE_LENGTH} characters, has {len(line)}"
        )
    given = line[68]
    if not given.isdigit():
        raise ValueError(f"line {number}: checksum character {given!r} is not a digit")
    computed = checksum(line)
    if computed != int(given):
        raise ValueError(f"line {number}: checksum is {computed}, the line says {given}")
    for (field, begin, end, _, form), pattern in zip(_FIELDS[kind], _PATTERNS[kind]):
        text = line[begin:end]
        if not pattern.fullmatch(text):
            raise _field_error(number, field, text, begin, end, f"is not a number of the form {form}")
        if field in _RANGES and float(text) > _RANGES[field]:
            raise _field_error(number, field, text, begin, end, f"is beyond {_RANGES[field]:g} deg")
    if kind == "2" and not float(line[52:63]) > 0.0:
        raise _field_error(number, "mean motion", line[52:63], 52, 63, "is not positive")
    return line


def _catalogue_number(line: str, number: int) -> int:
    text = line[2:7]
    if not _CATALOGUE_NUMBER.fullmatch(text):
        raise _field_error(
            number, "catalogue number", text, 2, 7,
            "is neither 5 digits nor Alpha-5 (a capital letter other than I and O, then 4 digits)",
        )
    if text[0] in _ALPHA5:
        return _ALPHA5[text[0]] * 10_000 + int(text[1:])
    return int(text)


def _epoch(line1: str, number: int) -> np.datetime64:
    """The UTC epoch of columns 19-32, ``yyddd.dddddddd`` (years 57-99 are 1957-1999), exact:
    a day's 1e-8 is 864 us, so no rounding happens."""
    text = line1[18:32]
    two_digits = int(text[:2])
    year = 1900 + two_digits if two_digits >= 57 else 2000 + two_digits
    day, fraction = text[2:].split(".")
    start = np.datetime64(f"{year:04d}-01-01", "ns")
    days_in_year = 366 if calendar.isleap(year) else 365
    if not 1 <= int(day) <= days_in_year:
        raise _field_error(
            number, "epoch", text, 18, 32, f"has day of year {day}, not within 1 to {days_in_year} of {year}"
        )
    scale = 10 ** len(fraction)
    ns = (int(day) - 1) * NS_PER_DAY + (int(fraction) * NS_PER_DAY + scale // 2) // scale
    return start + np.timedelta64(ns, "ns")


def _exponent_field(text: str) -> float:
    """A ``±nnnnn±n`` field, ``±.nnnnn`` times 10 to the ``±n``: the mantissa read, then scaled
    (rather than read whole), as SGP4's readers do."""
    return float(text[0].strip() + "." + text[1:6]) * math.pow(10.0, int(text[6:8]))


def _element_set(name: str | None, line1: str, line2: str, number: int) -> ElementSet:
    """``number`` is the text's line number of ``line1``."""
    satnum = _catalogue_number(line1, number)
    if _catalogue_number(line2, number + 1) != satnum:
        raise ValueError(
            f"line {number + 1}: catalogue number {line2[2:7].strip()!r} differs from "
            f"line {number}'s {line1[2:7].strip()!r}"
        )
    epoch = _epoch(line1, number)
    # The columns' decimal digits: the day's fraction to 1e-8 exactly as written, not the
    # nanosecond count of ``epoch``.
    jd_epoch = JD_UNIX_EPOCH + float(int(epoch.astype(np.int64)) // NS_PER_DAY)
    return ElementSet(
        name, line1, line2, satnum, epoch,
        jd_epoch=jd_epoch,
        jd_epoch_fraction=float("0." + line1[24:32]),
        mean_motion=float(line2[52:63]) / _REV_PER_DAY,
        eccentricity=float("0." + line2[26:33]),
        inclination=float(line2[8:16]) * _DEG,
        raan=float(line2[17:25]) * _DEG,
        argument_of_perigee=float(line2[34:42]) * _DEG,
        mean_anomaly=float(line2[43:51]) * _DEG,
        bstar=_exponent_field(line1[53:61]),
        mean_motion_dot=float(line1[33:43]) / _REV_PER_DAY_2,
        mean_motion_ddot=_exponent_field(line1[44:52]) / _REV_PER_DAY_3,
    )


def _decode(data: bytes, path: str | os.PathLike[str]) -> str:
    """The text of a file: UTF-8, a leading byte-order mark dropped."""
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        start = data.rfind(b"\n", 0, exc.start) + 1
        line = data.count(b"\n", 0, exc.start) + 1
        raise ValueError(
            f"{os.fspath(path)}: line {line}: byte {data[exc.start]:#04x} at column {exc.start - start + 1} "
            "is not UTF-8 text (decode the file yourself and pass its text)"
        ) from None


def _text(text_or_path: str | os.PathLike[str]) -> str:
    if not isinstance(text_or_path, (str, os.PathLike)):
        raise TypeError(f"expected the text of element sets or a path; got {type(text_or_path).__name__}")
    if isinstance(text_or_path, str):
        text = text_or_path.removeprefix("\ufeff")
        if "\n" in text or text.lstrip().startswith("1 "):
            return text
    with open(text_or_path, "rb") as f:
        return _decode(f.read(), text_or_path)


def read_tles(text_or_path: str | os.PathLike[str]) -> tuple[ElementSet, ...]:
    """Element sets from text or from a file.

    ``text_or_path`` is a path (an ``os.PathLike``, or a ``str`` that holds
    no line break and does not start with ``"1 "``) or the text itself.
    Files are read as UTF-8 (a leading byte-order mark is skipped, in text
    too); names may hold any character, element lines must be ASCII.  Each
    set is two element lines, optionally preceded by a name line (a leading
    ``"0 "`` is dropped from the name); blank lines are skipped, trailing
    white space is ignored.  Raises ``ValueError`` naming the line number
    (counted from 1) and what is wrong: bytes that are not UTF-8, a bad
    checksum, a wrong length, a missing line 1 or 2, a catalogue number
    that is not 5 digits or Alpha-5 or differs between the two lines, an
    epoch whose day is not within its year, a mean motion that is not
    positive, an angle out of range, or any numeric field not in its column
    format (named with its columns).
    """
    lines = [(i, raw.rstrip()) for i, raw in enumerate(_text(text_or_path).splitlines(), start=1)]
    lines = [(i, line) for i, line in lines if line]
    sets = []
    k = 0
    while k < len(lines):
        number, line = lines[k]
        name = None
        if not line.startswith(("1 ", "2 ")):
            name = line[2:].strip() if line.startswith("0 ") else line.strip()
            k += 1
            if k == len(lines):
                raise ValueError(f"line {number}: name line {name!r} is not followed by an element set")
            number, line = lines[k]
        line1 = _check_line(line, number, "1")
        if k + 1 == len(lines):
            raise ValueError(f"line {number}: element line 1 is not followed by line 2")
        number2, line = lines[k + 1]
        line2 = _check_line(line, number2, "2")
        sets.append(_element_set(name, line1, line2, number))
        k += 2
    return tuple(sets)


def _element_sets(tles: object) -> list[ElementSet]:
    expected = "expected an ElementSet or a sequence of them (a list or tuple; see read_tles)"
    if isinstance(tles, ElementSet):
        return [tles]
    if isinstance(tles, (str, bytes)) or not isinstance(tles, Sequence):
        kind = type(tles)
        package = kind.__module__.partition(".")[0]
        name = kind.__name__ if package == "builtins" else f"{package}.{kind.__name__}"
        raise TypeError(f"{expected}; got {name}")
    for k, item in enumerate(tles):
        if not isinstance(item, ElementSet):
            raise TypeError(f"{expected}; item {k} is {type(item).__name__}")
    if not tles:
        raise ValueError("no element sets given")
    return list(tles)


def _element_columns(sets: Sequence[ElementSet]) -> npt.NDArray[np.float64]:
    """The sets' epochs and mean elements as SGP4's initialisation takes them, a row each:
    two-part Julian epoch, mean motion, eccentricity, the four angles, B*."""
    return np.array(
        [
            (s.jd_epoch, s.jd_epoch_fraction, s.mean_motion, s.eccentricity, s.inclination)
            + (s.raan, s.argument_of_perigee, s.mean_anomaly, s.bstar)
            for s in sets
        ],
        dtype=np.float64,
    ).T.copy()


def _satellites(
    sets: Sequence[ElementSet], columns: npt.NDArray[np.float64] | None = None
) -> CapsuleType:
    """The SGP4 constants of ``sets``, initialised once, as the native kernel's opaque object
    (for ``tavrolin.sources._sgp4.propagate`` and the kernels that propagate by it), from their
    :func:`_element_columns` when the caller has them."""
    if columns is None:
        columns = _element_columns(sets)
    return sgp4_kernel.init(columns[0], columns[1], None, *columns[2:])


def _sgp4(
    sets: Sequence[ElementSet],
    jd: npt.NDArray[np.float64],
    fr: npt.NDArray[np.float64],
    out: tuple[npt.NDArray[np.uint8], npt.NDArray[np.float64], npt.NDArray[np.float64]] | None = None,
    *,
    decay: bool = False,
) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """SGP4 of every set at every epoch: codes ``(sets, epochs)``, r [m] and v [m/s]
    ``(sets, epochs, 3)`` in TEME, exactly 1000.0 times the model's km and km/s, in new
    arrays or in ``out`` (C-contiguous, of those shapes), which the kernel's threads fill
    and so touch first.  The one place the propagator is called.  SGP4's codes as it gives
    them, or with ``decay`` code 6 also beyond each set's decay onset (:func:`_mark_decayed`)."""
    columns = _element_columns(sets)
    sats = _satellites(sets, columns)
    jd = np.ascontiguousarray(jd, dtype=np.float64).reshape(-1)
    fr = np.ascontiguousarray(fr, dtype=np.float64).reshape(-1)
    if out is None:
        shape = (len(sets), jd.size)
        out = (np.empty(shape, dtype=np.uint8), np.empty(shape + (3,)), np.empty(shape + (3,)))
    error, r, v = out
    sgp4_kernel.propagate(sats, jd, fr, r, v, error, 1000.0)
    if decay:
        _mark_decayed(sats, columns[0], columns[1], jd, fr, error)
    return error, r, v


def _mark_decayed(
    sats: CapsuleType,
    jd_epoch: npt.NDArray[np.float64],
    fr_epoch: npt.NDArray[np.float64],
    jd: npt.NDArray[np.float64],
    fr: npt.NDArray[np.float64],
    error: npt.NDArray[np.uint8],
) -> None:
    """Code 6 at every epoch (``jd + fr``, 1-D) that SGP4 gave code 0 at or beyond the onset of
    a set's decay, whether or not the epochs hold the decay itself: the first time, going away
    from the set's epoch, at which its secular mean perigee is 25 km inside the Earth (the
    native ``decay_onsets``), where SGP4 reports decay at each perigee and from which its drag
    polynomial can only give states of an orbit that is not there.  Minutes from the epoch are
    taken as the kernel takes them."""
    if error.size == 0:
        return
    first, last = np.argmin(jd + fr), np.argmax(jd + fr)
    spans = np.empty((len(jd_epoch), 2))
    spans[:, 0] = (jd[first] - jd_epoch) * MINUTES_PER_DAY + (fr[first] - fr_epoch) * MINUTES_PER_DAY
    spans[:, 1] = (jd[last] - jd_epoch) * MINUTES_PER_DAY + (fr[last] - fr_epoch) * MINUTES_PER_DAY
    np.minimum(spans[:, 0], 0.0, out=spans[:, 0])
    np.maximum(spans[:, 1], 0.0, out=spans[:, 1])
    sgp4_kernel.decay_onsets(sats, spans, spans)
    for i in np.flatnonzero(np.isfinite(spans).any(axis=1)):
        since = (jd - jd_epoch[i]) * MINUTES_PER_DAY + (fr - fr_epoch[i]) * MINUTES_PER_DAY
        beyond = (since <= spans[i, 0]) | (since >= spans[i, 1])
        # SGP4's own codes there (an eccentricity out of range...) say more than decay would.
        error[i, beyond & (error[i] == 0)] = _DECAYED


def _decay_is_final(error: npt.NDArray[np.uint8], since: npt.NDArray[np.int64]) -> None:
    """Marks decayed every epoch beyond a set's first decayed epoch on the same side of its
    epoch; ``since`` [ns] is each epoch from the set's epoch, in any order."""
    decayed = error == _DECAYED
    if not decayed.any():
        return
    after = since >= 0
    first_after = np.where(decayed & after, since, np.iinfo(np.int64).max).min(axis=1, keepdims=True)
    first_before = np.where(decayed & ~after, since, np.iinfo(np.int64).min).max(axis=1, keepdims=True)
    error[(since >= first_after) | (since <= first_before)] = _DECAYED


def _ages(sets: Sequence[ElementSet], time: Time) -> npt.NDArray[np.float64]:
    """How far [d] the epochs of ``time`` reach from each set's epoch (0 for no epochs)."""
    if time.size == 0:
        return np.zeros(len(sets))
    utc = time.utc.view(np.int64)
    epochs = np.array([s.epoch for s in sets], dtype="datetime64[ns]").view(np.int64)
    return np.maximum(np.abs(utc.min() - epochs), np.abs(utc.max() - epochs)) / NS_PER_DAY


def _warn_of_old_sets(
    sets: Sequence[ElementSet], time: Time, max_age: float | Literal["auto"] | None
) -> None:
    if max_age is None or time.size == 0:
        return
    age = _ages(sets, time)
    if max_age == "auto":
        limits = np.array([DEEP_SPACE_MAX_AGE if s._is_deep_space() else NEAR_EARTH_MAX_AGE for s in sets])
    else:
        limits = np.full(len(sets), float(max_age))
    old = np.flatnonzero(age > limits).tolist()
    if old:
        k = old[0]
        more = len(old) - 1
        others = f" (and {more} other element set{'s' if more > 1 else ''} of this call)" if more else ""
        warn(ElementSetAgeWarning(
            f"element set {sets[k]._label()} is propagated to {age[k]:.1f} days from its epoch, "
            f"beyond {limits[k]:g} days{others}: SGP4's states are unreliable there; pass "
            "max_age=None to propagate to allow it"
        ))


def _finish(
    sets: Sequence[ElementSet],
    time: Time,
    error: npt.NDArray[np.uint8],
    r_sgp4: npt.NDArray[np.float64],
    v_sgp4: npt.NDArray[np.float64],
    r: npt.NDArray[np.float64],
    v: npt.NDArray[np.float64],
    codes: npt.NDArray[np.uint8],
) -> None:
    """SGP4's codes and m, m/s of ``sets`` made into the states of :func:`propagate`, written
    into ``r`` [m], ``v`` [m/s] (S, N, 3) and ``codes`` (S, N): decay made final, code 7 for
    a state that is not finite, NaN rows where a code is non-zero.  SGP4's arrays may be the
    outputs themselves (a propagator that writes in place)."""
    if r is not r_sgp4:
        np.copyto(r, r_sgp4)
        np.copyto(v, v_sgp4)
    if codes is not error:
        codes[...] = error
    if codes.any():
        epochs = np.array([s.epoch for s in sets], dtype="datetime64[ns]").view(np.int64)
        _decay_is_final(codes, time.utc.view(np.int64)[None, :] - epochs[:, None])
    # A whole-array sum is finite exactly when every value is (short of overflow, which only
    # sends this to the row-by-row look); SGP4's own error rows are NaN and take it too.
    if not (np.isfinite(r.sum()) and np.isfinite(v.sum())):
        codes[(codes == 0) & ~(np.isfinite(r).all(axis=2) & np.isfinite(v).all(axis=2))] = _NOT_FINITE
    bad = codes != 0
    if bad.any():
        r[bad] = np.nan
        v[bad] = np.nan


def _propagate_into(
    sets: Sequence[ElementSet],
    time: Time,
    r: npt.NDArray[np.float64],
    v: npt.NDArray[np.float64],
    error: npt.NDArray[np.uint8],
    group: int | None = None,
) -> None:
    """SGP4 of every set at every epoch of ``time``, as :func:`propagate` gives it, into the
    caller's C-contiguous TEME ``r`` [m], ``v`` [m/s] (S, N, 3) and codes ``error`` (S, N).

    The one path from element sets to states.  The propagator writes into the outputs (its
    threads touch fresh ones first); they are finished in place ``group`` sets at a time
    (all by default), which bounds the finishing's temporaries.
    """
    jd, fr = time.jd_utc
    _sgp4(sets, jd, fr, out=(error, r, v), decay=True)
    count = len(sets)
    step = count if group is None else max(1, group)
    for lo in range(0, count, step):
        part = slice(lo, min(lo + step, count))
        codes, r_part, v_part = error[part], r[part], v[part]
        _finish(sets[part], time, codes, r_part, v_part, r_part, v_part, codes)


def _check_max_age(max_age: object) -> float | Literal["auto"] | None:
    if max_age is None:
        return None
    if isinstance(max_age, str) and max_age == "auto":
        return "auto"
    if isinstance(max_age, bool) or not isinstance(max_age, (int, float, np.integer, np.floating)):
        raise TypeError(f"max_age must be a number of days, 'auto' or None; got {type(max_age).__name__}")
    if not (math.isfinite(max_age) and max_age >= 0.0):
        raise ValueError(f"max_age must be a finite, non-negative number of days; got {max_age}")
    return float(max_age)


@overload
def propagate(
    tles: ElementSet, time: Time | DatetimeLike, *, max_age: float | Literal["auto"] | None = "auto"
) -> SGP4StateVector: ...
@overload
def propagate(
    tles: Sequence[ElementSet], time: Time | DatetimeLike, *, max_age: float | Literal["auto"] | None = "auto"
) -> list[SGP4StateVector]: ...


@public_call
def propagate(
    tles: ElementSet | Sequence[ElementSet],
    time: Time | DatetimeLike,
    *,
    max_age: float | Literal["auto"] | None = "auto",
) -> SGP4StateVector | list[SGP4StateVector]:
    """States from SGP4 at the epochs of ``time`` (UTC).

    ``tles`` is one :class:`ElementSet`, which gives one
    :class:`SGP4StateVector`, or a sequence of them, which gives a list of
    one state vector per set (all computed in a single SGP4 call).  Each
    holds ``time.size`` states in TEME: positions in m, velocities in m/s,
    with the SGP4 error code of each epoch in ``error`` (NaN rows where it
    is non-zero; decay is final, see the module docstring).

    ``max_age`` [d] is how far from a set's epoch the epochs may reach
    before an :class:`ElementSetAgeWarning` is issued (once per call):
    ``"auto"`` is ``NEAR_EARTH_MAX_AGE`` (14) for sets with a period under
    225 min and ``DEEP_SPACE_MAX_AGE`` (30) for the others; ``None`` never
    warns (as does ``warnings.filterwarnings("ignore",
    category=ElementSetAgeWarning)``).
    """
    single = isinstance(tles, ElementSet)
    sets = _element_sets(tles)
    max_age = _check_max_age(max_age)
    time = Time(time)
    jd, fr = time.jd_utc
    error, r, v = _sgp4(sets, jd, fr, decay=True)
    # SGP4's new arrays are the outputs: finished in place.
    _finish(sets, time, error, r, v, r, v, error)
    _warn_of_old_sets(sets, time, max_age)
    out = []
    for i in range(len(sets)):
        sv = SGP4StateVector(time, r[i], v[i], TEME)
        codes = error[i]
        codes.setflags(write=False)
        sv.error = codes
        out.append(sv)
    return out[0] if single else out
