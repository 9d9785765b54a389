"""Two-line element sets and SGP4.

:func:`read_tles` reads two-line and three-line element sets (a name line
before lines 1 and 2, with or without the leading ``"0 "``), verifies each
line's checksum and returns them as :class:`ElementSet` objects.
:func:`propagate` runs SGP4 on them at the epochs of a :class:`Time` and
returns states in TEME.

Model
-----
SGP4/SDP4 of the native :mod:`tavrolin.sources._sgp4` (Hoots and Roehrich
1980 with the corrections of Vallado et al. 2006, "improved" mode), with the
WGS72 constants the element sets are fitted with; the ``sgp4`` package reads
the lines into its records, whose elements the native model takes.  TLE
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
The native model agrees with the ``sgp4`` package within 1 mm and 1e-6 m/s.

Errors
------
SGP4 reports a code per epoch (``SGP4_ERRORS``: 1 mean eccentricity out of
range, 2 negative mean motion, 3 perturbed eccentricity out of range, 4
negative semi-latus rectum, 6 decayed).  Where a code is non-zero the row of
``r`` and ``v`` is NaN and the code is in the state vector's ``error``
array; nothing is raised in the middle of a batch.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, overload

import numpy as np
import numpy.typing as npt
from sgp4.api import SGP4_ERRORS, Satrec

from tavrolin.coords.state import StateVector
from tavrolin.frames.frames import TEME
from tavrolin.sources import _sgp4
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.typing import DatetimeLike

__all__ = ["ElementSet", "SGP4StateVector", "SGP4_ERRORS", "read_tles", "propagate"]

_LINE_LENGTH = 69
# Numeric fields, as (name, first column, end column) in Python slice terms.
_FIELDS = {
    "1": (("epoch", 18, 32),),
    "2": (
        ("inclination", 8, 16),
        ("right ascension of the node", 17, 25),
        ("eccentricity", 26, 33),
        ("argument of perigee", 34, 42),
        ("mean anomaly", 43, 51),
        ("mean motion", 52, 63),
    ),
}
_NS_PER_DAY = 86_400_000_000_000
_JD_UNIX_EPOCH = 2440587.5


@dataclass(frozen=True, eq=False)
class ElementSet:
    """One element set as read by :func:`read_tles`.

    ``name`` is the name line's text (``None`` for a two-line set),
    ``line1`` and ``line2`` the element lines, ``satnum`` the catalogue
    number, ``epoch`` the element set's UTC epoch (``datetime64[ns]``,
    rounded to the nanosecond) and ``satrec`` the ``sgp4`` satellite record
    built from the lines.
    """

    name: str | None
    line1: str
    line2: str
    satnum: int
    epoch: np.datetime64
    satrec: Satrec

    @property
    def period(self) -> float:
        """Orbital period from the mean motion (s)."""
        return 2.0 * np.pi / float(self.satrec.no_kozai) * 60.0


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


def _check_line(line: str, number: int, kind: str) -> str:
    """The element line ``kind`` ('1' or '2') found at line ``number`` of the text, checked."""
    if not line.startswith(kind + " "):
        raise ValueError(f"line {number}: expected line {kind} of an element set, got {line[:20]!r}")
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
    # sgp4 reads a field it cannot parse as zero without a word, so check the ones it needs.
    for field, begin, end in _FIELDS[kind]:
        try:
            float(line[begin:end])
        except ValueError:
            raise ValueError(
                f"line {number}: {field} {line[begin:end]!r} (columns {begin + 1}-{end}) is not a number"
            ) from None
    return line


def _epoch(satrec: Satrec) -> np.datetime64:
    days = np.int64(round(satrec.jdsatepoch - _JD_UNIX_EPOCH))
    ns = days * _NS_PER_DAY + np.int64(round(satrec.jdsatepochF * _NS_PER_DAY))
    return np.datetime64(int(ns), "ns")


def _element_set(name: str | None, line1: str, line2: str, number: int) -> ElementSet:
    """``number`` is the text's line number of ``line1``."""
    if line1[2:7] != line2[2:7]:
        raise ValueError(
            f"line {number + 1}: catalogue number {line2[2:7].strip()!r} differs from "
            f"line {number}'s {line1[2:7].strip()!r}"
        )
    try:
        satrec = Satrec.twoline2rv(line1, line2)
    except ValueError as exc:
        raise ValueError(f"lines {number}-{number + 1}: not a valid element set: {exc}") from None
    return ElementSet(name, line1, line2, int(satrec.satnum), _epoch(satrec), satrec)


def _text(text_or_path: str | os.PathLike[str]) -> str:
    if isinstance(text_or_path, os.PathLike):
        with open(text_or_path, encoding="ascii") as f:
            return f.read()
    if not isinstance(text_or_path, str):
        raise TypeError(f"expected the text of element sets or a path; got {type(text_or_path).__name__}")
    if "\n" in text_or_path or text_or_path.lstrip().startswith("1 "):
        return text_or_path
    with open(text_or_path, encoding="ascii") as f:
        return f.read()


def read_tles(text_or_path: str | os.PathLike[str]) -> tuple[ElementSet, ...]:
    """Element sets from text or from a file.

    ``text_or_path`` is a path (an ``os.PathLike``, or a ``str`` that holds
    no line break and does not start with ``"1 "``) or the text itself.
    Each set is two element lines, optionally preceded by a name line (a
    leading ``"0 "`` is dropped from the name); blank lines are skipped,
    trailing white space is ignored.  Raises ``ValueError`` naming the line
    number (counted from 1) and what is wrong: a bad checksum, a wrong
    length, a missing line 1 or 2, catalogue numbers that differ between
    the two lines, or fields ``sgp4`` cannot read.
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


def _sgp4_states(
    sets: Sequence[ElementSet], jd: npt.ArrayLike, fr: npt.ArrayLike
) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """SGP4 error codes (S, N) and TEME states (S, N, 3) in m and m/s of the S ``sets`` at
    the N two-part Julian dates (UTC) ``jd + fr``, from the native SGP4 (km and km/s times
    exactly 1000.0)."""
    jd = np.ascontiguousarray(jd, dtype=np.float64).reshape(-1)
    fr = np.ascontiguousarray(fr, dtype=np.float64).reshape(-1)
    records = [s.satrec for s in sets]
    columns = np.array(
        [
            (rec.jdsatepoch, rec.jdsatepochF, rec.no_kozai, rec.ecco)
            + (rec.inclo, rec.nodeo, rec.argpo, rec.mo, rec.bstar)
            for rec in records
        ],
        dtype=np.float64,
    ).T.copy()
    sats = _sgp4.init(columns[0], columns[1], None, *columns[2:])
    shape = (len(records), jd.size)
    r = np.empty(shape + (3,))
    v = np.empty(shape + (3,))
    error = np.empty(shape, dtype=np.uint8)
    _sgp4.propagate(sats, jd, fr, r, v, error, 1000.0)
    return error, r, v


@overload
def propagate(tles: ElementSet, time: Time | DatetimeLike) -> SGP4StateVector: ...
@overload
def propagate(tles: Sequence[ElementSet], time: Time | DatetimeLike) -> list[SGP4StateVector]: ...


def propagate(
    tles: ElementSet | Sequence[ElementSet], time: Time | DatetimeLike
) -> SGP4StateVector | list[SGP4StateVector]:
    """States from SGP4 at the epochs of ``time`` (UTC).

    ``tles`` is one :class:`ElementSet`, which gives one
    :class:`SGP4StateVector`, or a sequence of them, which gives a list of
    one state vector per set (all computed in a single SGP4 call).  Each
    holds ``time.size`` states in TEME: positions in m, velocities in m/s,
    with the SGP4 error code of each epoch in ``error`` (NaN rows where it
    is non-zero).
    """
    single = isinstance(tles, ElementSet)
    sets: Sequence[ElementSet] = [tles] if isinstance(tles, ElementSet) else tles
    if not all(isinstance(s, ElementSet) for s in sets):
        raise TypeError("expected an ElementSet or a sequence of them (see read_tles)")
    if not sets:
        raise ValueError("no element sets given")
    time = Time(time)
    jd, fr = time.jd_utc
    error, r, v = _sgp4_states(sets, jd, fr)
    bad = error != 0
    if bad.any():
        r[bad] = np.nan
        v[bad] = np.nan
    out = []
    for i in range(len(sets)):
        sv = SGP4StateVector(time, r[i], v[i], TEME)
        codes = error[i]
        codes.setflags(write=False)
        sv.error = codes
        out.append(sv)
    return out[0] if single else out
