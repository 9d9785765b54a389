"""What the state module accepts as record and matrix buffers, decided from the format string.

NumPy exports only the format of an array's own dtype, and `Geo` takes nothing but an ndarray
whose dtype equals GeodeticState_dtype, so odd formats cannot reach the reader through plain
arrays. A small native ndarray subclass (tests/native_helpers/exporter.c) exports its memory
with any format, itemsize, shape, strides and read-only flag, which takes every case through
the real construction paths.
"""

import struct

import numpy as np
import pytest

from doubles.time_double import Time
from tavrolin.coords.state import Geo, StateVector
from tavrolin.datamodel import GeodeticState_dtype

N = 4
FIELDS = ("lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot")
CANONICAL = "T{d:lat:d:lon:d:alt:d:lat_dot:d:lon_dot:d:alt_dot:}"
# The same names with byte-order markers: not what NumPy exports, read through NumPy.
MARKED = "T{<d:lat:=d:lon:@d:alt:^d:lat_dot:d:lon_dot:d:alt_dot:}"


@pytest.fixture(scope="session")
def exporting(exporter):
    """exporting(array, format, itemsize=..., shape=..., strides=..., readonly=False) views
    `array` as an ndarray whose buffer export says what the arguments say (the array's own
    itemsize, shape and strides unless given)."""

    class Exporting(exporter.ExportingArray):
        pass

    def make(array, format, itemsize=None, shape=None, strides=None, readonly=False):
        view = array.view(Exporting)
        encoded = format.encode() if isinstance(format, str) else format
        view.export = (
            encoded,
            array.itemsize if itemsize is None else itemsize,
            array.shape if shape is None else shape,
            array.strides if strides is None else strides,
            readonly,
        )
        return view

    return make


@pytest.fixture
def records():
    a = np.zeros(N, GeodeticState_dtype)
    for i, name in enumerate(FIELDS):
        a[name] = np.arange(N) + 10.0 * i
    return a


def test_the_helper_exports_what_it_is_told(exporting, records):
    # Guards the other tests: a helper that ignored `export` would make them pass vacuously.
    mv = memoryview(exporting(records, "T{6d}", strides=(48,)))
    assert (mv.format, mv.itemsize, mv.shape, mv.strides, mv.readonly) == (
        "T{6d}",
        48,
        (N,),
        (48,),
        False,
    )
    # A writable request of a read-only export fails (the interpreter turns that into TypeError).
    struct.pack_into("B", exporting(records, CANONICAL), 0, 0)
    with pytest.raises(TypeError):
        struct.pack_into("B", exporting(records, CANONICAL, readonly=True), 0, 0)
    mv = memoryview(exporting(records, CANONICAL, readonly=True))
    assert mv.readonly


# Six native doubles per 48-byte item, however the format spells them.
ACCEPTED = [
    CANONICAL,
    "T{d:a:d:b:d:c:d:d:d:e:d:f:}",  # names are not compared
    "T{dddddd}",
    "6d",
    "T{6d}",
    "T{(6)d:a:}",
    "T{(2,3)d:a:}",
    "(3, 2)d",
    "2T{3d}",
    "T{T{d:x:d:y:d:z:}:p:(3)d:q:}",
    MARKED,
    "<T{6d}",
    "T{d:a: d:b: 4d}",
    "T{d::5d}",  # empty name
    "T{d:a b:d:{:d:}:d:T{:d:\u00e9:d:(:}",  # names NumPy exports verbatim
    "T{T{T{T{6d}}}}",
]


def _outcome(read):
    try:
        return read()
    except Exception as error:  # noqa: BLE001 - the kind of failure is what is compared
        return type(error)


@pytest.mark.parametrize("format", ACCEPTED)
def test_six_native_doubles_are_accepted_whatever_the_spelling(exporting, records, format):
    g = Geo(Time(range(N)), exporting(records, format))
    # A field is numpy.asarray(view)[name], so it follows the exported names, in place.
    reference = np.asarray(memoryview(exporting(records, format)))
    for name in FIELDS:
        got, expected = _outcome(lambda: getattr(g, name)), _outcome(lambda: reference[name])
        if isinstance(expected, type):
            assert got is expected
        else:
            np.testing.assert_array_equal(got, expected)
            assert np.shares_memory(got, records)


def test_a_write_through_a_field_reaches_the_callers_records(exporting, records):
    g = Geo(Time(range(N)), exporting(records, MARKED))
    g.alt_dot[1] = -5.0
    assert records["alt_dot"][1] == -5.0


# Not six native doubles, or not a format at all. A refusal must be the reader's own.
REFUSED = [
    # other byte orders, also in a single field
    "T{>d:lat:d:lon:d:alt:d:lat_dot:d:lon_dot:d:alt_dot:}",
    "T{d:lat:d:lon:d:alt:>d:lat_dot:@d:lon_dot:d:alt_dot:}",
    "!6d",
    ">6d",
    # other items
    "T{5d}",
    "T{7d}",
    "T{(12)f:a:}",
    "T{5d8x}",
    "T{d:a:xxxxxxxxd:b:d:c:d:d:d:e:}",
    "T{6d:a:B}",
    "T{6q}",
    "d",
    "T{d:x:}",
    "T{}",
    "0d",
    # malformed
    "T{d:a:",
    "T{d:a",
    "T{6d",
    "T{6d}}",
    "T{6d}:",
    "6d:a",
    "}",
    "T",
    "T{",
    "(3d",
    "(3,d",
    "(2,3",
    "()d",
    "(",
    "(,)d",
    ":a:6d",
    "6",
    "<",
    "",
    # counts that overflow, alone or multiplied
    "99999999999d",
    "999999999999999999999999999999d",
    "(99999999999)d",
    "(4294967296,4294967296)d",
    "T{(65536,65536)d}",
    "65536T{65536T{6d}}",
    # nesting and length beyond any record
    "T{" * 40 + "6d" + "}" * 40,
    "T{" * 100000,
    "(" * 100000,
    "T{d:" + "a" * 100000,
]


@pytest.mark.parametrize("format", REFUSED, ids=lambda f: repr(f[:40]))
def test_everything_else_is_refused(exporting, records, format):
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        Geo(Time(range(N)), exporting(records, format))


def test_a_null_format_is_refused(exporting, records):
    # A null format means unsigned bytes.
    with pytest.raises(ValueError, match="got format 'B'"):
        Geo(Time(range(N)), exporting(records, None))


@pytest.mark.parametrize("itemsize", [8, 40, 56, 96])
def test_the_item_must_be_48_bytes(exporting, records, itemsize):
    n = (N * 48) // max(itemsize, 48)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        Geo(Time(range(N)), exporting(records, "T{6d}", itemsize=itemsize, shape=(n,)))


@pytest.mark.parametrize(
    "shape, strides", [((), ()), ((2, 2), (96, 48)), ((N, 1), (48, 48))], ids=["0-D", "2-D", "Nx1"]
)
def test_the_exported_buffer_must_be_one_dimensional(exporting, records, shape, strides):
    with pytest.raises(ValueError, match="dimensions"):
        Geo(Time(range(N)), exporting(records, CANONICAL, shape=shape, strides=strides))


@pytest.mark.parametrize("format", [CANONICAL, MARKED])
@pytest.mark.parametrize(
    "select, strides",
    [
        (lambda a: a[::-1], (-48,)),
        (lambda a: a[::2], (96,)),
        (lambda a: np.lib.stride_tricks.as_strided(a[1:], (N,), (0,)), (0,)),
    ],
    ids=["reversed", "every-second", "zero-stride"],
)
def test_any_stride(exporting, records, format, select, strides):
    part = select(records)
    g = Geo(Time(range(part.shape[0])), exporting(part, format))
    for name in FIELDS:
        got = getattr(g, name)
        np.testing.assert_array_equal(got, part[name])
        assert got.strides == strides and np.shares_memory(got, records)


def test_a_read_only_export_is_refused_with_the_exporters_error(exporting, records):
    # The record view asks for a writable buffer; the exporter refuses that request.
    with pytest.raises(BufferError, match="read-only"):
        Geo(Time(range(N)), exporting(records, CANONICAL, readonly=True))


class TestMatrixBuffers:
    """StateVector views (N, 3) buffers of plain native doubles, any exporter."""

    @pytest.fixture
    def matrix(self):
        return np.arange(3.0 * N).reshape(N, 3)

    @pytest.mark.parametrize("format", ["d", "<d", "=d", "@d", "^d"])
    def test_plain_native_doubles(self, exporting, matrix, format):
        r = exporting(matrix, format)
        sv = StateVector(list(range(N)), r, r)
        np.testing.assert_array_equal(sv.r, matrix)
        assert np.shares_memory(sv.r, matrix)

    @pytest.mark.parametrize(
        "format, itemsize",
        [
            (">d", 8),
            ("!d", 8),
            ("T{d:x:}", 8),  # a record of one double is not a double
            ("T{d}", 8),
            ("(1)d", 8),
            ("f", 8),
            ("q", 8),
            ("Q", 8),
            ("d", 4),
            ("<d", 16),
            ("dd", 8),
            ("d:x:", 8),
            ("", 8),
            (None, 8),
            ("T{d:a", 8),
            ("(" * 100000, 8),
        ],
    )
    def test_anything_else(self, exporting, matrix, format, itemsize):
        r = exporting(matrix, format, itemsize=itemsize)
        with pytest.raises(ValueError, match="Buffer dtype mismatch"):
            StateVector(list(range(N)), r, np.zeros((N, 3)))


@pytest.mark.parametrize(
    "dtype",
    [
        [(n, ">f8") for n in FIELDS],
        [(n, ">f8" if n == "lat_dot" else "<f8") for n in FIELDS],
        {"names": ["a", "b"], "formats": ["f8", "f8"], "offsets": [0, 16], "itemsize": 48},
        [("a", "f4", (12,))],
        [("a", "u1"), ("b", "f8")],
        [("a", "i8", (6,))],
        [("a", "c16", (3,))],
    ],
    ids=["big-endian", "one-big-endian", "padded", "float32", "aligned-mixed", "int64", "complex"],
)
def test_formats_numpy_exports_for_other_layouts_are_refused(exporting, records, dtype):
    dtype = np.dtype(dtype)
    format = memoryview(np.zeros(1, dtype)).format
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        Geo(Time(range(N)), exporting(records, format, itemsize=dtype.itemsize))


@pytest.mark.parametrize(
    "dtype",
    [
        [(n, "f8") for n in FIELDS],
        np.dtype([(n, "f8") for n in FIELDS], align=True),
        [("a", "f8", (6,))],
        [("a", "f8", (2, 3))],
        [("p", [("x", "f8"), ("y", "f8"), ("z", "f8")]), ("q", "f8", (3,))],
        [(n, "f8") for n in ("a b", "{", "}", "T{", "\u00e9", "(")],
    ],
    ids=["plain", "aligned", "sub-array", "2-D sub-array", "nested", "odd-names"],
)
def test_formats_numpy_exports_for_six_doubles_are_accepted(exporting, records, dtype):
    format = memoryview(np.zeros(1, np.dtype(dtype))).format
    g = Geo(Time(range(N)), exporting(records, format))
    assert g.time.size == N


def test_records_at_an_odd_address(records):
    # NumPy marks the doubles of such an array "=d", which is not the format of an aligned one.
    raw = bytearray(records.nbytes + 1)
    odd = np.frombuffer(raw, GeodeticState_dtype, offset=1)
    odd[:] = records
    assert memoryview(odd).format != memoryview(records).format
    g = Geo(Time(range(N)), odd)
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(g, name), records[name])
    g.lon[3] = 0.5
    assert odd["lon"][3] == 0.5


def test_a_matrix_at_an_odd_address():
    raw = bytearray(8 * 3 * N + 1)
    r = np.frombuffer(raw, np.float64, offset=1).reshape(N, 3)
    r[:] = np.arange(3.0 * N).reshape(N, 3)
    sv = StateVector(list(range(N)), r, r)
    np.testing.assert_array_equal(sv.r, r)
    assert np.shares_memory(sv.v, r)
