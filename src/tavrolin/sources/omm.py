"""Orbit Mean-elements Messages: SGP4 element sets in KVN, XML, JSON and CSV.

:func:`read_omm` reads Orbit Mean-elements Messages (OMM) of mean elements
for SGP4 and returns them as the :class:`~tavrolin.sources.tle.ElementSet`
objects that :func:`~tavrolin.sources.tle.read_tles` gives, ready for
:func:`~tavrolin.sources.tle.propagate`.  The format is told from the
content:

* KVN, the standard's ``KEYWORD = value [unit]`` lines, one or more
  messages each opened by ``CCSDS_OMM_VERS``;
* XML, one ``<omm>`` or an ``<ndm>`` of several, with or without
  namespaces;
* JSON, an array of objects (or one object) keyed by the OMM keywords,
  with numbers as numbers or, as some catalogue services serve them,
  every value a string;
* CSV with a header line of OMM keywords, quoted or not.

Gzip-compressed files and bytes are read directly.

Fields and units
----------------
Read: ``EPOCH`` (UTC, ``YYYY-MM-DDThh:mm:ss.ffffff`` or the day-of-year
form ``YYYY-DDDThh:mm:ss``, an optional ``Z``), ``MEAN_MOTION`` (rev/day),
``ECCENTRICITY``, ``INCLINATION``, ``RA_OF_ASC_NODE``,
``ARG_OF_PERICENTER``, ``MEAN_ANOMALY`` (deg), ``BSTAR`` (1/earth radii),
``MEAN_MOTION_DOT`` (rev/day**2) and ``MEAN_MOTION_DDOT`` (rev/day**3), as
in a two-line set; ``NORAD_CAT_ID`` (the catalogue number, up to 9 digits);
``OBJECT_NAME`` and ``OBJECT_ID`` (the international designator), where
given.  Other keywords are ignored.

Checked where given: ``MEAN_ELEMENT_THEORY`` (required in KVN and XML) is
SGP4's (``SGP4``, ``SGP/SGP4``, ``SDP4`` or ``SGP4/SDP4``),
``EPHEMERIS_TYPE`` is 0, 2 (SGP4) or 3 (SDP4), ``TIME_SYSTEM`` is ``UTC``,
``REF_FRAME`` is ``TEME``, ``CENTER_NAME`` is ``EARTH``, and units given in
KVN brackets or XML ``units`` attributes are those above.

The elements are held (:class:`~tavrolin.sources.tle.ElementSet`) and reach
SGP4 (WGS72, improved mode, as for two-line sets) in radians and radians per
minute; the epoch as the two-part Julian date of its nanosecond count, so a
set gives bit-identical states in
every format, and those of its two-line set within what the epochs'
rounding moves the object: a catalogue gives the two-line epoch to the
microsecond, 8 mm of low-orbit motion at most.

Errors
------
``ValueError`` naming the record (``KVN line 12``, ``XML line 30``,
``JSON record 3``, ``CSV line 7``) and the field: a missing keyword or
value, a value that is not a number or not an epoch, an angle outside
[0, 180] (inclination) or [0, 360] degrees, an eccentricity outside [0, 1),
a mean motion of zero or less, a catalogue number that is not a whole
number from 0 to 999999999, a theory, ephemeris type, time system, frame,
centre or unit that is not SGP4's.
"""

from __future__ import annotations

import csv
import gzip
import io
import json
import math
import os
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any
from xml.parsers import expat

import numpy as np

from tavrolin._constants import JD_UNIX_EPOCH, NS_PER_DAY, NS_PER_S
from tavrolin.sources.tle import _REV_PER_DAY, _REV_PER_DAY_2, _REV_PER_DAY_3, ElementSet

__all__ = ["read_omm"]

_ANGLES = {
    "INCLINATION": 180.0,
    "RA_OF_ASC_NODE": 360.0,
    "ARG_OF_PERICENTER": 360.0,
    "MEAN_ANOMALY": 360.0,
}
_NUMBERS = (
    "MEAN_MOTION",
    "ECCENTRICITY",
    *_ANGLES,
    "BSTAR",
    "MEAN_MOTION_DOT",
    "MEAN_MOTION_DDOT",
)
_UNITS = {
    "MEAN_MOTION": "rev/day",
    **{name: "deg" for name in _ANGLES},
    "BSTAR": "1/er",
    "MEAN_MOTION_DOT": "rev/day**2",
    "MEAN_MOTION_DDOT": "rev/day**3",
}
_THEORIES = ("SGP4", "SGP/SGP4", "SDP4", "SGP4/SDP4")
# 0 as distributed, 2 SGP4, 3 SDP4 (its deep-space branch).
_EPHEMERIS_TYPES = (0, 2, 3)
_FIXED = {"TIME_SYSTEM": "UTC", "REF_FRAME": "TEME", "CENTER_NAME": "EARTH"}
_MAX_CATALOGUE_NUMBER = 999_999_999

_DEG = math.pi / 180.0

_EPOCH_CALENDAR = re.compile(r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d*))?Z?")
_EPOCH_CHARACTERS = re.compile(r"[0-9T:.\-]*")
_EPOCH_DAY_OF_YEAR = re.compile(r"(\d{4})-(\d{3})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d*))?Z?")


@dataclass
class _Records:
    """The values of ``count`` records as read from a message, before any conversion.

    ``columns`` maps each keyword to one value per record (``None`` or ``""`` where the
    record lacks it): strings as read, or JSON's numbers.  ``units`` holds the units the
    source states, as ``(record, keyword, unit)``.  ``where(i, keyword)`` names the record
    (and the line of the keyword where the format has lines) for messages.
    """

    kind: str
    count: int
    columns: Mapping[str, Sequence[Any]]
    where: Callable[[int, str], str]
    units: list[tuple[int, str, str]]
    # KVN and XML require the theory; the catalogue dialects do not carry it.
    theory_required: bool


# ---------------------------------------------------------------- text in


def _raw(text_or_path: str | bytes | os.PathLike[str]) -> str:
    """The text of ``text_or_path``, decompressed and decoded."""
    if isinstance(text_or_path, bytes | bytearray | memoryview):
        data = bytes(text_or_path)
    elif isinstance(text_or_path, os.PathLike) or (
        isinstance(text_or_path, str) and not _is_text(text_or_path)
    ):
        with open(text_or_path, "rb") as f:
            data = f.read()
    elif isinstance(text_or_path, str):
        return text_or_path
    else:
        raise TypeError(
            f"expected the text of an OMM, its bytes or a path; got {type(text_or_path).__name__}"
        )
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise ValueError(f"an OMM must be UTF-8 text: {exc}") from None


def _is_text(value: str) -> bool:
    return "\n" in value or value.lstrip()[:1] in ("<", "{", "[")


def _records(text: str) -> _Records:
    text = text.removeprefix("\ufeff")
    body = text.lstrip(" \t\r\n")
    first = body[:1]
    if first == "<":
        return _xml_records(text)
    if first in ("[", "{"):
        return _json_records(text)
    head = body.partition("\n")[0]
    if re.match(r"(CCSDS_OMM_VERS|COMMENT)\b|[A-Z][A-Z0-9_]*\s*=", head):
        return _kvn_records(text)
    if "," in head:
        return _csv_records(text)
    if not body:
        raise ValueError("no OMM in the text: it is empty")
    two_line = re.search(r"^1 [ 0-9A-Z]{5}", body[:1000], re.M) is not None
    hint = "; two-line element sets are read by read_tles" if two_line else ""
    raise ValueError(f"not an OMM in KVN, XML, JSON or CSV: the text starts with {head[:40]!r}{hint}")


# ---------------------------------------------------------------- KVN


_KVN_SKIPPED = frozenset(
    ("META_START", "META_STOP", "DATA_START", "DATA_STOP", "COVARIANCE_START", "COVARIANCE_STOP")
)
_KVN_UNIT = re.compile(r"(.*?)\s*\[([^\]]*)\]\s*$")


def _kvn_records(text: str) -> _Records:
    records: list[dict[str, tuple[str, int]]] = []
    starts: list[int] = []
    units: list[tuple[int, str, str]] = []
    current: dict[str, tuple[str, int]] | None = None
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip()
        if not line or line.startswith("COMMENT") or line in _KVN_SKIPPED:
            continue
        key, sep, value = line.partition("=")
        key = key.strip()
        if not sep or not key:
            raise ValueError(f"KVN line {number}: expected 'KEYWORD = value', got {line[:40]!r}")
        value = value.strip()
        if key == "CCSDS_OMM_VERS" or current is None:
            current = {}
            records.append(current)
            starts.append(number)
        if key in current:
            raise ValueError(
                f"KVN line {number}: {key} given twice in one message (first at line {current[key][1]})"
            )
        unit = _KVN_UNIT.fullmatch(value)
        if unit is not None:
            value = unit.group(1)
            units.append((len(records) - 1, key, unit.group(2)))
        current[key] = (value, number)
    return _keyed_records("KVN", records, starts, units)


def _keyed_records(
    kind: str,
    records: list[dict[str, tuple[str, int]]],
    starts: list[int],
    units: list[tuple[int, str, str]],
) -> _Records:
    """Records of KVN or XML, where each value carries its line number."""
    keys = {key for record in records for key in record}
    columns = {key: [record.get(key, ("", 0))[0] for record in records] for key in keys}

    def where(i: int, key: str) -> str:
        found = records[i].get(key)
        if found is not None:
            return f"{kind} line {found[1]}"
        return f"{kind} message {i + 1} (line {starts[i]})"

    return _Records(kind, len(records), columns, where, units, theory_required=True)


# ---------------------------------------------------------------- XML


def _xml_records(text: str) -> _Records:
    parser = expat.ParserCreate()
    records: list[dict[str, tuple[str, int]]] = []
    starts: list[int] = []
    units: list[tuple[int, str, str]] = []
    depth_of_omm: list[int] = []
    path: list[str] = []
    chunks: list[str] = []
    field_line = 0

    def start(tag: str, attributes: dict[str, str]) -> None:
        nonlocal field_line
        name = tag.rpartition(":")[2]
        path.append(name)
        chunks.clear()
        field_line = parser.CurrentLineNumber
        if name.lower() == "omm":
            records.append({})
            starts.append(field_line)
            depth_of_omm.append(len(path))
        elif depth_of_omm and "units" in attributes:
            units.append((len(records) - 1, name, attributes["units"]))

    def end(tag: str) -> None:
        name = path.pop()
        if depth_of_omm and len(path) + 1 == depth_of_omm[-1]:
            depth_of_omm.pop()
        elif depth_of_omm and name.isupper() and name not in ("COMMENT", "USER_DEFINED"):
            record = records[-1]
            if name in record:
                raise ValueError(
                    f"XML line {field_line}: {name} given twice in one message "
                    f"(first at line {record[name][1]})"
                )
            record[name] = ("".join(chunks).strip(), field_line)
        chunks.clear()

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = chunks.append
    try:
        parser.Parse(text, True)
    except expat.ExpatError as exc:
        raise ValueError(f"XML line {exc.lineno}: not well-formed: {expat.ErrorString(exc.code)}") from None
    if not records:
        raise ValueError("XML: no <omm> element in the document")
    return _keyed_records("XML", records, starts, units)


# ---------------------------------------------------------------- JSON


def _json_records(text: str) -> _Records:
    try:
        document = json.loads(text)
    except json.JSONDecodeError as exc:
        raise ValueError(f"JSON line {exc.lineno}: not valid JSON: {exc.msg}") from None
    items = [document] if isinstance(document, dict) else document
    if not isinstance(items, list):
        raise ValueError(f"JSON: expected an array of OMM objects, got {type(document).__name__}")
    for i, item in enumerate(items):
        if not isinstance(item, dict):
            raise ValueError(f"JSON record {i + 1}: expected an object, got {type(item).__name__}")
    keys = {key for item in items for key in item}
    columns = {key: [item.get(key) for item in items] for key in keys}
    return _Records(
        "JSON", len(items), columns, lambda i, key: f"JSON record {i + 1}", [], theory_required=False
    )


# ---------------------------------------------------------------- CSV


def _csv_records(text: str) -> _Records:
    head, _, body = text.partition("\n")
    header = [name.strip().strip('"').strip() for name in head.strip().split(",")]
    width = len(header)
    if '"' in text:
        # Quoted fields may hold commas and line breaks: the csv module knows them.
        reader = csv.reader(io.StringIO(text))
        next(reader)
        rows: list[list[str]] = []
        row_lines: list[int] = []
        for row in reader:
            if row:
                row_lines.append(reader.line_num)
                rows.append(row)
        lines: Sequence[int] = row_lines
        for row, line in zip(rows, lines):
            if len(row) != width:
                raise ValueError(f"CSV line {line}: {len(row)} fields, the header has {width}")
        flat = np.array([value for row in rows for value in row], dtype=object)
        count = len(rows)
    else:
        # The common case, without quotes: one split of the whole text, then columns as
        # strided views of one array of strings.
        body = body.replace("\r", "")
        if re.search(r"\n[ \t]*\n|^[ \t]*\n", body.rstrip()) is None:
            body = body.rstrip()
            count = body.count("\n") + 1 if body else 0
            lines = range(2, count + 2)
        else:
            numbered = [(i, line) for i, line in enumerate(body.split("\n"), start=2) if line.strip()]
            lines = [i for i, _ in numbered]
            body = "\n".join(line for _, line in numbered)
            count = len(numbered)
        values = body.replace("\n", ",").split(",") if count else []
        if len(values) != count * width:
            for line, text_row in zip(lines, body.split("\n")):
                fields = text_row.count(",") + 1
                if fields != width:
                    raise ValueError(f"CSV line {line}: {fields} fields, the header has {width}")
        flat = np.array(values, dtype=object)
    table = flat.reshape(count, width)
    # Object arrays of strings index and iterate as the sequences the conversions take.
    columns: dict[str, Sequence[Any]] = {name: table[:, k] for k, name in enumerate(header)}  # type: ignore[misc]
    return _Records("CSV", count, columns, lambda i, key: f"CSV line {lines[i]}", [], theory_required=False)


# ---------------------------------------------------------------- conversion


def _missing(value: object) -> bool:
    return value is None or (isinstance(value, str) and not value.strip())


def _column(records: _Records, key: str) -> Sequence[Any]:
    column = records.columns.get(key)
    if column is None:
        raise ValueError(f"{records.where(0, key)}: missing {key}")
    return column


def _floats(records: _Records, key: str) -> np.ndarray:
    column = _column(records, key)
    try:
        values = np.array(column, dtype=np.float64)
        if np.isfinite(values).all():
            return values
    except (ValueError, TypeError):
        pass
    for i, value in enumerate(column):
        if _missing(value):
            raise ValueError(f"{records.where(i, key)}: missing {key}")
        try:
            number = float(value)
        except (ValueError, TypeError):
            raise ValueError(f"{records.where(i, key)}: {key} {value!r} is not a number") from None
        if not math.isfinite(number):
            raise ValueError(f"{records.where(i, key)}: {key} {value!r} is not a finite number")
    raise AssertionError("unreachable: a value failed to convert but none is wrong")


def _catalogue_numbers(records: _Records) -> np.ndarray:
    key = "NORAD_CAT_ID"
    column = _column(records, key)
    try:
        # Only digits make a catalogue number: NumPy would truncate a float.
        if {type(value) for value in column} <= {int, str}:
            numbers = np.array(column, dtype=np.int64)
            if ((numbers >= 0) & (numbers <= _MAX_CATALOGUE_NUMBER)).all():
                return numbers
    except (ValueError, TypeError, OverflowError):
        pass
    for i, value in enumerate(column):
        if _missing(value):
            raise ValueError(f"{records.where(i, key)}: missing {key}")
        text = str(value).strip()
        if not text.isdigit() or int(text) > _MAX_CATALOGUE_NUMBER:
            raise ValueError(
                f"{records.where(i, key)}: {key} {value!r} is not a catalogue number "
                f"(a whole number from 0 to {_MAX_CATALOGUE_NUMBER})"
            )
    raise AssertionError("unreachable: a catalogue number failed to convert but none is wrong")


def _epoch_ns(text: str) -> int | None:
    """Nanoseconds since 1970 of one OMM epoch, or None if it is not one."""
    text = text.strip()
    calendar = _EPOCH_CALENDAR.fullmatch(text)
    if calendar is not None:
        year, month, day, hour, minute, second, fraction = calendar.groups()
        try:
            date = np.datetime64(f"{year}-{month}-{day}", "D")
        except ValueError:
            return None
    else:
        ordinal = _EPOCH_DAY_OF_YEAR.fullmatch(text)
        if ordinal is None:
            return None
        year, day_of_year, hour, minute, second, fraction = ordinal.groups()
        days_in_year = 366 if (int(year) % 4 == 0 and int(year) % 100 != 0) or int(year) % 400 == 0 else 365
        if not 1 <= int(day_of_year) <= days_in_year:
            return None
        date = np.datetime64(year, "D") + np.timedelta64(int(day_of_year) - 1, "D")
    if int(hour) > 23 or int(minute) > 59 or int(second) > 60:
        return None
    seconds = (int(hour) * 60 + int(minute)) * 60 + int(second)
    nanoseconds = int((fraction or "").ljust(9, "0")[:9])
    return int(date.astype(np.int64)) * NS_PER_DAY + seconds * NS_PER_S + nanoseconds


def _epochs(records: _Records) -> np.ndarray:
    """UTC epochs as int64 nanoseconds since 1970."""
    key = "EPOCH"
    column = _column(records, key)
    strings = np.array(column, dtype=object)
    try:
        # The calendar form throughout, as the catalogues serve it: NumPy parses it whole,
        # once the characters show nothing but that form (no offsets, no NaT).
        stripped = [s[:-1] if s[-1:] == "Z" else s for s in strings]
        if _EPOCH_CHARACTERS.fullmatch("".join(stripped)):
            array = np.array(stripped, dtype=str)
            if (np.char.str_len(array) >= 19).all():
                return array.astype("datetime64[ns]").astype(np.int64)
    except (ValueError, TypeError):
        pass
    out = np.empty(records.count, dtype=np.int64)
    for i, value in enumerate(strings):
        if _missing(value):
            raise ValueError(f"{records.where(i, key)}: missing {key}")
        ns = _epoch_ns(value) if isinstance(value, str) else None
        if ns is None:
            raise ValueError(
                f"{records.where(i, key)}: {key} {value!r} is not an epoch "
                "(YYYY-MM-DDThh:mm:ss[.f] or YYYY-DDDThh:mm:ss[.f], UTC)"
            )
        out[i] = ns
    return out


def _strings(records: _Records, key: str) -> list[str | None]:
    column = records.columns.get(key)
    if column is None:
        return [None] * records.count
    values = column.tolist() if isinstance(column, np.ndarray) else list(column)
    if all(type(value) is str for value in values):
        return [str.strip(value) or None for value in values]
    return [None if _missing(value) else str(value).strip() for value in values]


def _check_range(records: _Records, key: str, values: np.ndarray, bad: np.ndarray, what: str) -> None:
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"{records.where(i, key)}: {key} {float(values[i])!r} {what}")


def _first_bad(records: _Records, key: str, allowed: Sequence[str], required: bool) -> int | None:
    """The first record whose ``key`` is not among ``allowed`` (upper case), or None."""
    column = records.columns.get(key)
    if column is None:
        return 0 if required and records.count else None
    # Over the distinct values first: a catalogue holds a handful of them.
    distinct = set(column.tolist() if isinstance(column, np.ndarray) else column)
    if all(
        str(value).strip().upper() in allowed or (not required and _missing(value)) for value in distinct
    ):
        return None
    for i, value in enumerate(column):
        if (required or not _missing(value)) and str(value).strip().upper() not in allowed:
            return i
    return None


def _check_choice(records: _Records, key: str, allowed: Sequence[str], required: bool) -> None:
    i = _first_bad(records, key, allowed, required)
    if i is None:
        return
    column = records.columns.get(key)
    if column is None or _missing(column[i]):
        raise ValueError(f"{records.where(i, key)}: missing {key}")
    expected = ", ".join(repr(a) for a in allowed)
    raise ValueError(f"{records.where(i, key)}: {key} {column[i]!r} is not SGP4's; expected {expected}")


def _check_metadata(records: _Records) -> None:
    _check_choice(records, "MEAN_ELEMENT_THEORY", _THEORIES, records.theory_required)
    for key, value in _FIXED.items():
        _check_choice(records, key, (value,), required=False)
    _check_choice(records, "EPHEMERIS_TYPE", tuple(str(t) for t in _EPHEMERIS_TYPES), required=False)
    for i, key, unit in records.units:
        expected = _UNITS.get(key)
        if expected is not None and unit.replace(" ", "").lower() != expected:
            raise ValueError(f"{records.where(i, key)}: {key} in [{unit}]; expected [{_UNITS[key]}]")


def _element_sets(records: _Records) -> tuple[ElementSet, ...]:
    if records.count == 0:
        return ()
    _check_metadata(records)
    values = {key: _floats(records, key) for key in _NUMBERS}
    n = values["MEAN_MOTION"]
    e = values["ECCENTRICITY"]
    _check_range(records, "MEAN_MOTION", n, ~(n > 0.0), "must be positive (rev/day)")
    _check_range(records, "ECCENTRICITY", e, ~((e >= 0.0) & (e < 1.0)), "is outside [0, 1)")
    for key, top in _ANGLES.items():
        a = values[key]
        _check_range(records, key, a, ~((a >= 0.0) & (a <= top)), f"is outside [0, {top:g}] degrees")
    numbers = _catalogue_numbers(records)
    epochs = _epochs(records)

    # SGP4's units: radians and minutes; the epoch as a two-part Julian date, exact to the ns.
    no_kozai = n / _REV_PER_DAY
    ndot = values["MEAN_MOTION_DOT"] / _REV_PER_DAY_2
    nddot = values["MEAN_MOTION_DDOT"] / _REV_PER_DAY_3
    inclination, node, perigee, anomaly = (values[key] * _DEG for key in _ANGLES)
    days, ns_of_day = np.divmod(epochs, NS_PER_DAY)
    jd = JD_UNIX_EPOCH + days.astype(np.float64)
    jd_fraction = ns_of_day.astype(np.float64) / float(NS_PER_DAY)

    names = _strings(records, "OBJECT_NAME")
    designators = _strings(records, "OBJECT_ID")
    # Each set's fields after (name, line1, line2), in the order of ElementSet's.
    fields = zip(
        numbers.tolist(),
        list(epochs.view("datetime64[ns]")),
        jd.tolist(),
        jd_fraction.tolist(),
        no_kozai.tolist(),
        e.tolist(),
        inclination.tolist(),
        node.tolist(),
        perigee.tolist(),
        anomaly.tolist(),
        values["BSTAR"].tolist(),
        ndot.tolist(),
        nddot.tolist(),
        designators,
    )
    return tuple(ElementSet(name, None, None, *row) for name, row in zip(names, fields))


def read_omm(text_or_path: str | bytes | os.PathLike[str]) -> tuple[ElementSet, ...]:
    """Element sets from Orbit Mean-elements Messages (KVN, XML, JSON or CSV).

    ``text_or_path`` is the text itself (a ``str`` holding a line break or
    starting with ``<``, ``{`` or ``[``), its bytes, or a path (an
    ``os.PathLike`` or any other ``str``); bytes and files may be
    gzip-compressed.  The format is told from the content (see the module
    docstring for the fields and their units).  Returns one
    :class:`~tavrolin.sources.tle.ElementSet` per message, record or row, in
    order: ``satnum`` the catalogue number, ``name`` and ``designator`` from
    ``OBJECT_NAME`` and ``OBJECT_ID`` (None where absent), ``epoch`` UTC
    (``datetime64[ns]``), ``line1`` and ``line2`` None, and the mean
    elements in SGP4's units.  Raises ``ValueError`` naming the
    record and the field for anything SGP4 cannot take.
    """
    return _element_sets(_records(_raw(text_or_path)))
