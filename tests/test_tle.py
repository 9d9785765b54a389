"""Element sets read from text, and SGP4 states in TEME against the sgp4 package itself."""

import pathlib
import re

import numpy as np
import pytest
import sgp4
from sgp4.api import Satrec, SatrecArray
from sgp4.io import compute_checksum

from conftest import TESTS_DIR, run_with_real_siblings
from tavrolin.sources import _sgp4
from tavrolin.sources.tle import ElementSet, checksum, read_tles

EXAMPLES = pathlib.Path(TESTS_DIR).parent / "examples"
SGP4_DATA = pathlib.Path(sgp4.__file__).parent

ISS = (
    "ISS (ZARYA)\n"
    "1 25544U 98067A   18184.80969102  .00001614  00000-0  31745-4 0  9993\n"
    "2 25544  51.6414 295.8524 0003435 262.6267 204.2868 15.54005638121106\n"
)
ISS_LINES = ISS.splitlines()


def real_siblings(code, tmp_path):
    return run_with_real_siblings(code, tmp_path / "out.npz")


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
    assert es.satrec.satnum == 25544 and es.satrec.no_kozai == Satrec.twoline2rv(*ISS_LINES[1:]).no_kozai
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


@pytest.mark.parametrize(
    "line, column, message",
    [
        (2, 10, "line 3: inclination ' 5x.6414' (columns 9-16) is not a number"),
        (2, 60, "line 3: mean motion '15.54005x38' (columns 53-63) is not a number"),
        (1, 25, "line 2: epoch '18184.8x969102' (columns 19-32) is not a number"),
    ],
)
def test_fields_sgp4_would_read_as_zero_are_refused(line, column, message):
    lines = list(ISS_LINES)
    bad = _replace(lines[line], column, "x")
    lines[line] = bad[:68] + str(compute_checksum(bad))
    with pytest.raises(ValueError, match=re.escape(message)):
        read_tles("\n".join(lines))


def test_not_text_nor_path():
    with pytest.raises(TypeError, match="text of element sets or a path"):
        read_tles(b"1 25544U")  # type: ignore[arg-type]


# ------------------------------------------------------------- propagation


def test_propagate_is_sgp4_in_metres(tmp_path):
    """TEME states in m and m/s are the native SGP4's km and km/s times exactly 1000, and
    within 1 mm and 1e-6 m/s of the sgp4 package's, for one element set and for several at
    once, at epochs spread over a day given as UTC datetime64 (ns)."""
    res = real_siblings(
        f"""
        import numpy as np
        from tavrolin.frames.frames import TEME
        from tavrolin.sources.tle import propagate, read_tles
        sets = read_tles({(ISS + verification_sets())!r})
        t = np.datetime64("2018-07-03T12:00:00", "ns") + np.arange(0, 86400 * 10**9, 37_123_456_789)
        one = propagate(sets[0], t)
        many = propagate(sets, t)
        assert one.frame is TEME and all(sv.frame is TEME for sv in many)
        assert isinstance(many, list) and len(many) == len(sets)
        np.savez(OUT, t=t, r=one.r, v=one.v, error=one.error,
                 rs=np.stack([sv.r for sv in many]), vs=np.stack([sv.v for sv in many]),
                 errors=np.stack([sv.error for sv in many]))
        """,
        tmp_path,
    )
    sets = read_tles(ISS + verification_sets())
    ns = res["t"].astype(np.int64)
    jd = (ns // 86_400_000_000_000).astype(float) + 2440587.5
    fr = (ns % 86_400_000_000_000).astype(float) / 86_400_000_000_000
    e, r, v = SatrecArray([s.satrec for s in sets]).sgp4(jd, fr)
    ok = e == 0
    assert ok[0].all() and not ok.all()
    np.testing.assert_array_equal(res["errors"], e)
    np.testing.assert_array_equal(res["error"], e[0])
    np.testing.assert_array_equal(res["r"], res["rs"][0])
    np.testing.assert_allclose(res["rs"][ok], r[ok] * 1000.0, rtol=0, atol=1e-3)
    np.testing.assert_allclose(res["vs"][ok], v[ok] * 1000.0, rtol=0, atol=1e-6)
    assert np.isnan(res["rs"][~ok]).all() and np.isnan(res["vs"][~ok]).all()
    cols = np.array(
        [(s.satrec.jdsatepoch, s.satrec.jdsatepochF, s.satrec.no_kozai, s.satrec.ecco, s.satrec.inclo,
          s.satrec.nodeo, s.satrec.argpo, s.satrec.mo, s.satrec.bstar) for s in sets]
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


def test_the_published_verification_case(tmp_path):
    """Satellite 00005 of Vallado et al. (2006), 'Revisiting Spacetrack Report #3', over its
    4320-minute span: within the printed digits (1e-8 km, 1e-9 km/s) plus time rounding."""
    expected = tcppver_rows(5)
    assert expected.shape == (13, 7)
    res = real_siblings(
        f"""
        import numpy as np
        from tavrolin.sources.tle import propagate, read_tles
        (es,) = [s for s in read_tles({verification_sets()!r}) if s.satnum == 5]
        minutes = np.array({expected[:, 0].tolist()!r})
        sv = propagate(es, es.epoch + (minutes * 60e9).astype("timedelta64[ns]"))
        np.savez(OUT, r=sv.r, v=sv.v, error=sv.error)
        """,
        tmp_path,
    )
    assert not res["error"].any()
    # The element set's epoch, rounded to the nanosecond, moves the state by < 1e-5 m.
    np.testing.assert_allclose(res["r"], expected[:, 1:4] * 1000.0, rtol=0, atol=2e-5)
    np.testing.assert_allclose(res["v"], expected[:, 4:7] * 1000.0, rtol=0, atol=2e-6)


def test_sgp4_errors_give_nan_rows_and_a_code_per_epoch(tmp_path):
    """Satellite 28872 of the verification file decays 50-55 minutes after its epoch (code 6);
    its states before that stay valid, as do another satellite's in the same call."""
    res = real_siblings(
        f"""
        import numpy as np
        from tavrolin.sources.tle import propagate, read_tles
        sets = read_tles({verification_sets()!r})
        decaying = [s for s in sets if s.satnum == 28872][0]
        t = decaying.epoch + np.arange(0, 61, 5) * np.timedelta64(60, "s")
        sv, other = propagate([decaying, sets[0]], t)
        try:
            sv.error[0] = 1
        except ValueError:
            writable = False
        else:
            writable = True
        np.savez(OUT, r=sv.r, v=sv.v, error=sv.error, other=other.r, other_error=other.error,
                 writable=writable)
        """,
        tmp_path,
    )
    error = res["error"]
    np.testing.assert_array_equal(error, [0] * 11 + [6, 6])
    assert np.isnan(res["r"][11:]).all() and np.isnan(res["v"][11:]).all()
    assert np.isfinite(res["r"][:11]).all() and np.isfinite(res["v"][:11]).all()
    assert not res["other_error"].any() and np.isfinite(res["other"]).all()
    assert not res["writable"]


def test_propagate_arguments(tmp_path):
    res = real_siblings(
        f"""
        import numpy as np
        from tavrolin.sources.tle import propagate, read_tles
        (es,) = read_tles({ISS!r})
        single = propagate(es, "2018-07-04T00:00:00")
        messages = []
        for bad in ([], [es, "x"], "x"):
            try:
                propagate(bad, single.time)
            except (TypeError, ValueError) as exc:
                messages.append(f"{{type(exc).__name__}}: {{exc}}")
        np.savez(OUT, shape=single.r.shape, messages=messages)
        """,
        tmp_path,
    )
    assert tuple(res["shape"]) == (1, 3)
    assert list(res["messages"]) == [
        "ValueError: no element sets given",
        "TypeError: expected an ElementSet or a sequence of them (see read_tles)",
        "TypeError: expected an ElementSet or a sequence of them (see read_tles)",
    ]
