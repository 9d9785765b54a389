"""Element sets read from text, and SGP4 states in TEME against the sgp4 package itself."""

import dataclasses
import inspect
import math
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest
import sgp4
from sgp4.api import Satrec, SatrecArray
from sgp4.io import compute_checksum

from support import TESTS_DIR
from tavrolin.catalog import propagate_catalog
from tavrolin.frames.frames import TEME
from tavrolin.sources import _sgp4
from tavrolin.sources.omm import read_omm
from tavrolin.sources.tle import ElementSet, ElementSetAgeWarning, checksum, propagate, read_tles
from tavrolin.topocentric import Site

EXAMPLES = pathlib.Path(TESTS_DIR).parent / "examples"
SGP4_DATA = pathlib.Path(sgp4.__file__).parent

ISS = (
    "ISS (ZARYA)\n"
    "1 25544U 98067A   18184.80969102  .00001614  00000-0  31745-4 0  9993\n"
    "2 25544  51.6414 295.8524 0003435 262.6267 204.2868 15.54005638121106\n"
)
ISS_LINES = ISS.splitlines()


VERIFICATION_SATNUMS = (5, 4632, 6251, 8195, 9880, 28872, 29238)


def verification_sets():
    """Element sets of the SGP4 verification file (Vallado et al. 2006), cut to the 69 columns
    of the element lines (the file appends the propagation span).  The file also holds sets
    edited to provoke errors, with stale checksums; those are left out."""
    lines = (SGP4_DATA / "SGP4-VER.TLE").read_text().splitlines()
    kept = [
        line[:69]
        for line in lines
        if line.startswith(("1 ", "2 ")) and int(line[2:7]) in VERIFICATION_SATNUMS
    ]
    return "\n".join(kept) + "\n"


# ---------------------------------------------------------------- reading


@pytest.mark.parametrize(
    "text, name",
    [
        (ISS, "ISS (ZARYA)"),
        ("0 ISS (ZARYA)\n" + "\n".join(ISS_LINES[1:]), "ISS (ZARYA)"),
        ("\n".join(ISS_LINES[1:]), None),
        ("\r\n".join(line + "   " for line in ISS_LINES) + "\r\n\n", "ISS (ZARYA)"),
    ],
    ids=["three-line", "leading-zero-name", "two-line", "crlf-trailing-blanks"],
)
def test_reads_an_element_set(text, name):
    (es,) = read_tles(text)
    assert isinstance(es, ElementSet)
    assert es.name == name
    assert (es.line1, es.line2) == tuple(ISS_LINES[1:])
    assert es.satnum == 25544
    # 2018, day 184.80969102: 3 July, 19:25:57.304128 UTC (8 decimals of a day, ~1 us)
    assert abs(es.epoch - np.datetime64("2018-07-03T19:25:57.304128", "ns")) <= np.timedelta64(1, "us")
    assert es.mean_motion == Satrec.twoline2rv(*ISS_LINES[1:]).no_kozai
    assert es.period == pytest.approx(86400.0 / 15.54005638, rel=1e-3)


def test_reads_a_file_by_path_and_by_name(tmp_path):
    path = tmp_path / "sets.tle"
    path.write_text(ISS + verification_sets())
    by_path, by_str = read_tles(path), read_tles(str(path))
    assert len(by_path) == len(by_str) == 1 + verification_sets().count("\n1 ") + 1
    assert [e.satnum for e in by_path] == [e.satnum for e in by_str]
    assert by_path[0].name == "ISS (ZARYA)" and by_path[1].name is None


def test_the_example_element_set_is_valid():
    (es,) = read_tles(EXAMPLES / "iss.tle")
    assert es.satnum == 25544 and es.name


def test_checksum_is_that_of_sgp4_io():
    lines = (SGP4_DATA / "SGP4-VER.TLE").read_text().splitlines()
    lines = [line[:69] for line in lines if line.startswith(("1 ", "2 "))]
    assert len(lines) > 60 and any("-" in line[:68] for line in lines)
    assert [checksum(line) for line in lines] == [compute_checksum(line) for line in lines]


def _replace(line, column, char):
    return line[:column] + char + line[column + 1 :]


L0, L1, L2 = ISS_LINES


@pytest.mark.parametrize(
    "text, message",
    [
        (f"{L0}\n{L1}\n{_replace(L2, 68, '7')}\n", "line 3: checksum is 6, the line says 7"),
        (f"{L0}\n{_replace(L1, 20, '9')}\n{L2}\n", "line 2: checksum is 1, the line says 3"),
        (f"{L0}\n{L1[:60]}\n{L2}\n", "line 2: element line 1 must have 69 characters, has 60"),
        (f"{L0}\n{L1}\n{L1}\n", "line 3: expected line 2 of an element set"),
        (f"{L0}\n{L2}\n{L1}\n", "line 2: expected line 1 of an element set"),
        (f"{L0}\n{L1}\n", "line 2: element line 1 is not followed by line 2"),
        (f"{L0}\n{L1}\n{L2}\nNEXT\n", "line 4: name line 'NEXT' is not followed by an element set"),
        (f"{L0}\n{L1}\n{_replace(_replace(L2, 6, '5'), 68, '7')}\n", "line 3: catalogue number '25545' differs"),
        (f"{L0}\n{L1[:68]}x\n{L2}\n", "line 2: checksum character 'x' is not a digit"),
        ("\n" + ISS + ISS.replace("51.6414", "51.64X4"), "line 7: checksum"),
    ],
    ids=["checksum-2", "checksum-1", "short", "two-line-1s", "swapped", "no-line-2", "dangling-name",
         "catalogue-numbers", "checksum-char", "second-set"],
)
def test_errors_name_the_line_and_the_fault(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        read_tles(text)


def _with(line, begin, text, lines=ISS_LINES):
    """The element set's lines with ``text`` from column ``begin`` (0-based) of ``lines[line]``,
    its checksum mended."""
    lines = list(lines)
    bad = lines[line][:begin] + text + lines[line][begin + len(text) :]
    lines[line] = bad[:68] + str(compute_checksum(bad))
    return "\n".join(lines)


@pytest.mark.parametrize(
    "line, begin, text, message",
    [
        (2, 8, " 5x.6414", "line 3: inclination ' 5x.6414' (columns 9-16) is not a number of the form ddd.dddd"),
        (2, 8, "     nan", "line 3: inclination '     nan' (columns 9-16) is not a number"),
        (2, 8, "     inf", "line 3: inclination '     inf' (columns 9-16) is not a number"),
        (2, 8, "     1e5", "line 3: inclination '     1e5' (columns 9-16) is not a number"),
        (2, 8, "181.0000", "line 3: inclination '181.0000' (columns 9-16) is beyond 180 deg"),
        (2, 17, "360.0001", "line 3: right ascension of the node '360.0001' (columns 18-25) is beyond 360 deg"),
        (2, 26, "    nan", "line 3: eccentricity '    nan' (columns 27-33) is not a number of the form nnnnnnn"),
        (2, 26, "-003435", "line 3: eccentricity '-003435' (columns 27-33) is not a number"),
        (2, 43, "204.28x8", "line 3: mean anomaly '204.28x8' (columns 44-51) is not a number"),
        (2, 52, "15.5400x638", "line 3: mean motion '15.5400x638' (columns 53-63) is not a number"),
        (2, 52, "        nan", "line 3: mean motion '        nan' (columns 53-63) is not a number"),
        (2, 52, " 0.00000000", "line 3: mean motion ' 0.00000000' (columns 53-63) is not positive"),
        (2, 52, "-1.00000000", "line 3: mean motion '-1.00000000' (columns 53-63) is not a number"),
        (2, 63, "12x10", "line 3: revolution number '12x10' (columns 64-68) is not a number"),
        (1, 18, "18184.8x969102", "line 2: epoch '18184.8x969102' (columns 19-32) is not a number"),
        (1, 18, "           nan", "line 2: epoch '           nan' (columns 19-32) is not a number"),
        (1, 18, "18000.80969102", "line 2: epoch '18000.80969102' (columns 19-32) has day of year 000, "
                                  "not within 1 to 365 of 2018"),
        (1, 18, "18999.80969102", "has day of year 999, not within 1 to 365 of 2018"),
        (1, 18, "18366.00000000", "has day of year 366, not within 1 to 365 of 2018"),
        (1, 33, "       nan", "line 2: first derivative of the mean motion '       nan' (columns 34-43) "
                              "is not a number of the form ±.nnnnnnnn"),
        (1, 33, " 0.0001614", "line 2: first derivative of the mean motion ' 0.0001614' (columns 34-43)"),
        (1, 44, "     inf", "line 2: second derivative of the mean motion '     inf' (columns 45-52) "
                            "is not a number of the form ±nnnnn±n"),
        (1, 53, "     nan", "line 2: drag term B* '     nan' (columns 54-61) is not a number of the form "
                            "±nnnnn±n"),
        (1, 53, " 3.745-4", "line 2: drag term B* ' 3.745-4' (columns 54-61) is not a number"),
        (1, 64, " 99x", "line 2: element set number ' 99x' (columns 65-68) is not a number"),
        (1, 2, "!@#$%", "line 2: catalogue number '!@#$%' (columns 3-7) is neither 5 digits nor Alpha-5"),
        (1, 2, "-1234", "line 2: catalogue number '-1234' (columns 3-7) is neither"),
        (1, 2, "I0001", "line 2: catalogue number 'I0001' (columns 3-7) is neither"),
        (1, 2, "O0001", "line 2: catalogue number 'O0001' (columns 3-7) is neither"),
        (1, 2, "a0001", "line 2: catalogue number 'a0001' (columns 3-7) is neither"),
    ],
)
def test_fields_out_of_their_column_format_are_refused(line, begin, text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        read_tles(_with(line, begin, text))


def _catalogue_number(text):
    return _with(2, 2, text, _with(1, 2, text).splitlines())


@pytest.mark.parametrize(
    "text, satnum",
    [("00005", 5), ("    5", 5), ("A0000", 100000), ("H9999", 179999), ("J0001", 180001),
     ("P0000", 230000), ("Z9999", 339999)],
)
def test_catalogue_numbers_with_alpha5(text, satnum):
    (es,) = read_tles(_catalogue_number(text))
    assert es.satnum == satnum == es.satrec.satnum


@pytest.mark.parametrize(
    "text, epoch",
    [
        ("16366.50000000", "2016-12-31T12:00:00"),
        ("18365.99999999", "2018-12-31T23:59:59.999136"),
        ("57001.00000000", "1957-01-01T00:00:00"),
        ("56001.00000001", "2056-01-01T00:00:00.000864"),
    ],
)
def test_epochs_to_the_ends_of_their_year(text, epoch):
    (es,) = read_tles(_with(1, 18, text))
    assert es.epoch == np.datetime64(epoch, "ns")


@pytest.mark.parametrize(
    "content, result",
    [
        (b"\xef\xbb\xbf" + ISS.encode(), "ISS (ZARYA)"),
        ("\u00c9TOILE \u2605\n".encode() + ISS.encode().partition(b"\n")[2], "\u00c9TOILE \u2605"),
        (ISS.replace("ISS", "\u00c9TOILE", 1).encode("latin-1"),
         "line 1: byte 0xc9 at column 1 is not UTF-8 text"),
        (b"\n" + ISS.encode().replace(b"ZARYA", b"ZARYA \xff"),
         "line 2: byte 0xff at column 12 is not UTF-8 text"),
        (ISS.replace("51.6414", "5\uff11.6414").encode(),
         "line 3: element line 2 has a non-ASCII character '\uff11' at column 11"),
    ],
    ids=["byte-order-mark", "utf-8-name", "latin-1-name", "bad-byte-later", "fullwidth-digit"],
)
def test_file_encodings(tmp_path, content, result):
    path = tmp_path / "sets.tle"
    path.write_bytes(content)
    if result.startswith("line "):
        with pytest.raises(ValueError, match=re.escape(result)):
            read_tles(path)
    else:
        (es,) = read_tles(path)
        assert es.name == result and es.satnum == 25544


def test_text_with_a_byte_order_mark():
    for text in ("\ufeff" + ISS, "\ufeff" + "\n".join(ISS_LINES[1:])):
        (es,) = read_tles(text)
        assert es.name in ("ISS (ZARYA)", None) and es.satnum == 25544


def test_not_text_nor_path():
    with pytest.raises(TypeError, match="text of element sets or a path"):
        read_tles(b"1 25544U")  # type: ignore[arg-type]


ELEMENTS = {"jd_epoch": "jdsatepoch", "jd_epoch_fraction": "jdsatepochF", "mean_motion": "no_kozai",
            "eccentricity": "ecco", "inclination": "inclo", "raan": "nodeo", "argument_of_perigee": "argpo",
            "mean_anomaly": "mo", "bstar": "bstar", "mean_motion_dot": "ndot", "mean_motion_ddot": "nddot"}


def _verification_file_sets():
    """Every set of the verification file, checksums mended (its error cases have stale ones)."""
    lines = [line[:69] for line in (SGP4_DATA / "SGP4-VER.TLE").read_text().splitlines()
             if line.startswith(("1 ", "2 "))]
    return "\n".join(line[:68] + str(compute_checksum(line)) for line in lines) + "\n"


def _catalogue_as_lines():
    """The shipped catalogue, written as two-line sets by the sgp4 package's exporter."""
    import gzip

    from sgp4 import exporter, omm

    with gzip.open(EXAMPLES / "celestrak-on-orbit-2024-11-01.csv.gz", "rt") as f:
        records = []
        for fields in omm.parse_csv(f):
            record = Satrec()
            omm.initialize(record, fields)
            records.append(record)
    return "".join("{}\n{}\n".format(*exporter.export_tle(record)) for record in records)


@pytest.mark.parametrize(
    "text, count", [(_verification_file_sets, 33), (_catalogue_as_lines, 26834)], ids=["verification", "catalogue"]
)
def test_elements_are_those_of_sgp4s_line_reader_bit_for_bit(text, count):
    sets = read_tles(text())
    assert len(sets) == count
    records = [Satrec.twoline2rv(es.line1, es.line2) for es in sets]
    for ours, theirs in ELEMENTS.items():
        assert [getattr(es, ours) for es in sets] == [getattr(r, theirs) for r in records], ours
    # The record built on demand is the same one.
    built = sets[0].satrec
    names = list(ELEMENTS.values())
    assert [getattr(built, name) for name in names] == [getattr(records[0], name) for name in names]


def test_perigee_and_apogee_altitudes_are_those_of_sgp4_initialisation():
    """Against the sgp4 package's altp and alta (Earth radii of 6378.135 km) of the same sets,
    near-Earth and deep-space."""
    sets = read_tles(ISS + verification_sets())
    records = [Satrec.twoline2rv(es.line1, es.line2) for es in sets]
    for es, record in zip(sets, records):
        assert es.perigee_altitude == pytest.approx(record.altp * 6378135.0, rel=0, abs=1e-5)
        assert es.apogee_altitude == pytest.approx(record.alta * 6378135.0, rel=0, abs=1e-5)
    iss = sets[0]
    assert 390e3 < iss.perigee_altitude < iss.apogee_altitude < 420e3
    assert {record.method for record in records} == {"n", "d"}


@pytest.mark.parametrize("attribute", ["period", "perigee_altitude", "apogee_altitude"])
def test_a_mean_motion_of_zero_is_named(attribute):
    (iss,) = read_tles(ISS)
    es = dataclasses.replace(iss, name="STILL", mean_motion=0.0)
    message = "element set 'STILL' (catalogue number 25544): mean motion 0.0 rev/day is not positive"
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(es, attribute)


_OMM_ISS = (
    "OBJECT_NAME,OBJECT_ID,EPOCH,MEAN_MOTION,ECCENTRICITY,INCLINATION,RA_OF_ASC_NODE,ARG_OF_PERICENTER,"
    "MEAN_ANOMALY,NORAD_CAT_ID,BSTAR,MEAN_MOTION_DOT,MEAN_MOTION_DDOT\n"
    "ISS (ZARYA),1998-067A,2018-07-03T19:25:57.304128,15.54005638,.0003435,51.6414,295.8524,262.6267,"
    "204.2868,25544,.31745E-4,.00001614,0\n"
)
def _propagated_without_sgp4(without, monkeypatch):
    if without:  # as if not installed
        for name in [name for name in sys.modules if name.partition(".")[0] == "sgp4"]:
            monkeypatch.setitem(sys.modules, name, None)
    sets = read_tles(ISS + verification_sets()) + read_omm(_OMM_ISS)
    t = sets[0].epoch + np.arange(0, 1440, 97) * np.timedelta64(60, "s")
    states = propagate(sets, t, max_age=None)
    catalog = propagate_catalog(sets, t, "itrf")
    try:
        sets[0].satrec
        message = ""
    except ImportError as exc:
        message = str(exc)
    return dict(r=np.stack([sv.r for sv in states]), v=np.stack([sv.v for sv in states]),
                error=np.stack([sv.error for sv in states]), catalog_r=catalog.r, catalog_v=catalog.v,
                catalog_error=catalog.error, period=[s.period for s in sets],
                perigee=[s.perigee_altitude for s in sets], message=message)


@pytest.mark.filterwarnings("ignore::tavrolin.sources.tle.ElementSetAgeWarning")  # sets of other years
def test_reading_and_propagating_without_sgp4(monkeypatch):
    """sgp4 is a test reference only: element sets read from lines and from an OMM propagate,
    alone and as a catalogue, to the same bits without it; only the record on demand needs it."""
    present = _propagated_without_sgp4(False, monkeypatch)
    absent = _propagated_without_sgp4(True, monkeypatch)
    assert str(present["message"]) == "" and 'pip install "tavrolin[tle]"' in str(absent["message"])
    assert (present["error"] == 0).any() and (present["catalog_error"] == 0).any()
    for key in ("r", "v", "error", "catalog_r", "catalog_v", "catalog_error", "period", "perigee"):
        np.testing.assert_array_equal(absent[key], present[key], err_msg=key)


# ------------------------------------------------------------- propagation


@pytest.mark.filterwarnings("ignore::tavrolin.sources.tle.ElementSetAgeWarning")  # sets of other years
def test_propagate_is_sgp4_in_metres():
    """TEME states in m and m/s are the native SGP4's km and km/s times exactly 1000, and
    within 1 mm and 1e-6 m/s of the sgp4 package's, for one element set and for several at
    once, at epochs spread over a day given as UTC datetime64 (ns)."""
    sets = read_tles(ISS + verification_sets())
    t = np.datetime64("2018-07-03T12:00:00", "ns") + np.arange(0, 86400 * 10**9, 37_123_456_789)
    one = propagate(sets[0], t)
    many = propagate(sets, t)
    assert one.frame is TEME and all(sv.frame is TEME for sv in many)
    assert isinstance(many, list) and len(many) == len(sets)
    res = dict(t=t, r=one.r, v=one.v, error=one.error,
               rs=np.stack([sv.r for sv in many]), vs=np.stack([sv.v for sv in many]),
               errors=np.stack([sv.error for sv in many]))
    ns = res["t"].astype(np.int64)
    jd = (ns // 86_400_000_000_000).astype(float) + 2440587.5
    fr = (ns % 86_400_000_000_000).astype(float) / 86_400_000_000_000
    records = [Satrec.twoline2rv(s.line1, s.line2) for s in sets]
    e, r, v = SatrecArray(records).sgp4(jd, fr)
    ok = e == 0
    assert ok[0].all() and not ok.all()
    np.testing.assert_array_equal(res["errors"], e)
    np.testing.assert_array_equal(res["error"], e[0])
    np.testing.assert_array_equal(res["r"], res["rs"][0])
    np.testing.assert_allclose(res["rs"][ok], r[ok] * 1000.0, rtol=0, atol=1e-3)
    np.testing.assert_allclose(res["vs"][ok], v[ok] * 1000.0, rtol=0, atol=1e-6)
    assert np.isnan(res["rs"][~ok]).all() and np.isnan(res["vs"][~ok]).all()
    cols = np.array(
        [(s.jdsatepoch, s.jdsatepochF, s.no_kozai, s.ecco, s.inclo, s.nodeo, s.argpo, s.mo, s.bstar)
         for s in records]
    ).T.copy()
    km, kms = np.empty(r.shape), np.empty(v.shape)
    _sgp4.propagate(_sgp4.init(cols[0], cols[1], None, *cols[2:]), jd, fr, km, kms, np.empty(e.shape, np.uint8), 1.0)
    np.testing.assert_array_equal(res["rs"][ok], km[ok] * 1000.0)
    np.testing.assert_array_equal(res["vs"][ok], kms[ok] * 1000.0)


def tcppver_rows(satnum):
    """(tsince [min], r [km], v [km/s]) of one satellite in the published verification output."""
    rows, current = [], None
    for line in (SGP4_DATA / "tcppver.out").read_text().splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[1] == "xx":
            current = int(fields[0])
        elif current == satnum and fields:
            rows.append([float(x) for x in fields[:7]])
    return np.array(rows)


def test_the_published_verification_case():
    """Satellite 00005 of Vallado et al. (2006), 'Revisiting Spacetrack Report #3', over its
    4320-minute span: within the printed digits (1e-8 km, 1e-9 km/s) plus time rounding."""
    expected = tcppver_rows(5)
    assert expected.shape == (13, 7)
    (es,) = [s for s in read_tles(verification_sets()) if s.satnum == 5]
    sv = propagate(es, es.epoch + (expected[:, 0] * 60e9).astype("timedelta64[ns]"))
    assert not sv.error.any()
    # The element set's epoch, rounded to the nanosecond, moves the state by < 1e-5 m.
    np.testing.assert_allclose(sv.r, expected[:, 1:4] * 1000.0, rtol=0, atol=2e-5)
    np.testing.assert_allclose(sv.v, expected[:, 4:7] * 1000.0, rtol=0, atol=2e-6)


@pytest.mark.filterwarnings("ignore::tavrolin.sources.tle.ElementSetAgeWarning")  # sets of other years
def test_sgp4_errors_give_nan_rows_and_a_code_per_epoch():
    """Satellite 28872 of the verification file decays 50-55 minutes after its epoch (code 6);
    its states before that stay valid, as do another satellite's in the same call."""
    sets = read_tles(verification_sets())
    decaying = [s for s in sets if s.satnum == 28872][0]
    t = decaying.epoch + np.arange(0, 61, 5) * np.timedelta64(60, "s")
    sv, other = propagate([decaying, sets[0]], t)
    np.testing.assert_array_equal(sv.error, [0] * 11 + [6, 6])
    assert np.isnan(sv.r[11:]).all() and np.isnan(sv.v[11:]).all()
    assert np.isfinite(sv.r[:11]).all() and np.isfinite(sv.v[:11]).all()
    assert not other.error.any() and np.isfinite(other.r).all()
    with pytest.raises(ValueError):
        sv.error[0] = 1


def test_propagate_arguments():
    (es,) = read_tles(ISS)
    single = propagate(es, "2018-07-04T00:00:00")
    messages = []
    for bad, kwargs in [([], {}), ([es, "x"], {}), ("x", {}), ((s for s in [es]), {}),
                        (np.array([es, es], dtype=object), {}), (es, {"max_age": "1"}),
                        (es, {"max_age": -1.0}), (es, {"max_age": float("nan")})]:
        try:
            propagate(bad, single.time, **kwargs)
        except (TypeError, ValueError) as exc:
            messages.append(f"{type(exc).__name__}: {exc}")
    assert single.r.shape == (1, 3)
    expected = "TypeError: expected an ElementSet or a sequence of them (a list or tuple; see read_tles)"
    assert messages == [
        "ValueError: no element sets given",
        f"{expected}; item 1 is str",
        f"{expected}; got str",
        f"{expected}; got generator",
        f"{expected}; got numpy.ndarray",
        "TypeError: max_age must be a number of days, 'auto' or None; got str",
        "ValueError: max_age must be a finite, non-negative number of days; got -1.0",
        "ValueError: max_age must be a finite, non-negative number of days; got nan",
    ]


DECAYING = (
    "1 28872U 05037B   05333.02012661  .25992681  00000-0  24476-3 0  1534\n"
    "2 28872  96.4736 157.9986 0303955 244.0492 110.6523 16.46015938 10708\n"
)


def test_decay_is_final_on_both_sides_of_the_epoch():
    """SGP4 flags decay only while the computed radius is below the Earth's; every later epoch
    (earlier, before the set's epoch) stays decayed, whatever the order of the epochs, and a
    pass search over Toulouse finds nothing after the decay."""
    (es,) = read_tles(DECAYING)
    minutes = np.arange(-1440, 1441)
    order = np.random.default_rng(7).permutation(minutes.size)
    t = es.epoch + minutes * np.timedelta64(60, "s")
    sv = propagate(es, t)
    shuffled = propagate(es, t[order])
    toulouse = Site(math.radians(43.6045), math.radians(1.4440), 150.0)
    passes = toulouse.passes(es, es.epoch, es.epoch + np.timedelta64(1, "D"))
    res = dict(t=t, r=sv.r, v=sv.v, error=sv.error, shuffled=shuffled.error, rise=passes["rise"])
    error = res["error"]
    raw, _, _ = Satrec.twoline2rv(es.line1, es.line2).sgp4_array(*_jd(res["t"]))
    after, before = minutes >= 0, minutes < 0
    # The fault as SGP4 has it: valid states again after the first decay, on either side.
    first_after = np.argmax(raw[after] == 6)
    first_before = np.argmax(raw[before][::-1] == 6)
    assert (raw[after][first_after:] == 0).any() and (raw[before][::-1][first_before:] == 0).any()

    assert res["t"][after][first_after] == np.datetime64("2005-11-29T01:20:58.939104", "ns")
    np.testing.assert_array_equal(error[after], np.where(np.arange(after.sum()) < first_after, raw[after], 6))
    np.testing.assert_array_equal(
        error[before][::-1], np.where(np.arange(before.sum()) < first_before, raw[before][::-1], 6)
    )
    np.testing.assert_array_equal(res["shuffled"], error[order])
    valid = error == 0
    assert np.isfinite(res["r"][valid]).all() and np.isnan(res["r"][~valid]).all()
    assert np.isnan(res["v"][~valid]).all()
    assert (res["rise"] < res["t"][after][first_after]).all()


def _jd(t):
    ns = t.astype(np.int64)
    return (ns // 86_400_000_000_000).astype(float) + 2440587.5, (ns % 86_400_000_000_000) / 86_400_000_000_000


def test_sets_built_around_read_tles_checks():
    """A NaN drag term: SGP4 gives NaN states with code 0; they come out with code 7.  A mean
    motion of zero in the same batch (and far from its epoch) gives codes, not an exception."""
    (es,) = read_tles(ISS)
    nan_drag = dataclasses.replace(es, bstar=float("nan"))
    raw, _, _ = nan_drag.satrec.sgp4(es.jd_epoch, es.jd_epoch_fraction + 0.01)
    still = dataclasses.replace(es, mean_motion=0.0, eccentricity=0.001, inclination=0.9)
    sets = [nan_drag, es, still]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = es.epoch + np.array([0, 600, 20 * 86400]) * np.timedelta64(1, "s")
        bad, good, stopped = propagate(sets, t)
    assert len(caught) == 1
    assert raw == 0
    np.testing.assert_array_equal(bad.error, [7, 7, 7])
    assert np.isnan(bad.r).all() and not good.error.any()
    assert stopped.error.all() and np.isnan(stopped.r).all()


def test_element_sets_far_from_their_epoch_warn_once_per_call():
    """Beyond 14 days of a near-Earth set's epoch and 30 of a deep-space one (8195, a Molniya
    orbit), one ElementSetAgeWarning per call at the caller's line; max_age moves or removes
    the limit."""
    iss, *others = read_tles(ISS + verification_sets())
    molniya = [s for s in others if s.satnum == 8195][0]
    day = np.timedelta64(1, "D")
    cases = [
        (iss, [13, -13], {}),
        (iss, [0, 15], {}),
        (iss, [-15], {}),
        ([iss, iss, iss], [0, 20], {}),
        (iss, [100], {"max_age": None}),
        (iss, [20], {"max_age": 30}),
        (iss, [6], {"max_age": 5}),
        (molniya, [-25, 25], {}),
        (molniya, [31], {}),
    ]
    lines = []
    for sets, days, kwargs in cases:
        epoch = sets[0].epoch if isinstance(sets, list) else sets.epoch
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call_line = inspect.currentframe().f_lineno + 1
            propagate(sets, epoch + np.array(days) * day, **kwargs)
        assert all(w.filename == __file__ for w in caught)
        lines.append([(w.category is ElementSetAgeWarning, w.lineno, str(w.message)) for w in caught])
    near = "element set 'ISS (ZARYA)' (catalogue number 25544) is propagated to"
    expected = [
        [],
        [(True, call_line, f"{near} 15.0 days from its epoch, beyond 14 days")],
        [(True, call_line, f"{near} 15.0 days from its epoch, beyond 14 days")],
        [(True, call_line, f"{near} 20.0 days from its epoch, beyond 14 days (and 2 other element sets "
                           "of this call)")],
        [],
        [],
        [(True, call_line, f"{near} 6.0 days from its epoch, beyond 5 days")],
        [],
        [(True, call_line, "element set catalogue number 8195 is propagated to 31.0 days from its epoch, "
                           "beyond 30 days")],
    ]
    assert len(lines) == len(expected)
    for got, want in zip(lines, expected):
        assert [(c, n) for c, n, _ in got] == [(c, n) for c, n, _ in want]
        for (_, _, message), (_, _, start) in zip(got, want):
            assert message.startswith(start) and "max_age=None" in message
