import math
import pathlib
import tracemalloc
import warnings

import astropy_iers_data
import numpy as np
import pytest

import eop_tables
from support import TESTS_DIR
from eop_tables import ARCSEC, row
from tavrolin.frames.frames import GCRF, TEME
from tavrolin.sources.tle import propagate, read_tles
from tavrolin.time import _eop_table, _kernel, eop
from tavrolin.time.time import Time
from tavrolin.topocentric import Site

MAS = ARCSEC / 1000.0
INSTALLED = astropy_iers_data.IERS_A_FILE
ISS_FILE = pathlib.Path(TESTS_DIR).parent / "examples" / "iss.tle"


@pytest.fixture(autouse=True)
def installed_table():
    """Every test starts and ends with the installed table, EOP enabled; the tests here look
    at the table's own values, so without the tidal terms (tests/integration/test_tides.py has those)."""
    eop.load()
    eop.enable()
    eop.tides(False)
    yield
    eop.load()
    eop.enable()
    eop.tides(True)


def at_midnight(mjd):
    days = (np.asarray(mjd) - 40587).astype(np.int64).astype("datetime64[D]")
    return Time(days.astype("datetime64[ns]"))


def installed_rows(first, last):
    """Rows of the installed file for MJD first..last, parsed by hand: {mjd: values}."""

    def final_or_rapid(rapid, final):
        return float(final) if final.strip() else float(rapid) if rapid.strip() else np.nan

    out = {}
    with open(INSTALLED) as fh:
        for line in fh:
            mjd = int(float(line[7:15]))
            if first <= mjd <= last:
                out[mjd] = (
                    final_or_rapid(line[58:68], line[154:165]),
                    final_or_rapid(line[18:27], line[134:144]) * ARCSEC,
                    final_or_rapid(line[37:46], line[144:154]) * ARCSEC,
                    final_or_rapid(line[97:106], line[165:175]) * MAS,
                    final_or_rapid(line[116:125], line[175:185]) * MAS,
                )
    return out


# ------------------------------------------------------------------ the installed table


def test_source_names_the_installed_table_and_its_span():
    src = eop.source()
    assert src.path == INSTALLED and src.enabled
    assert src.first == np.datetime64("1973-01-02")
    # About a year of predictions after the last measured day.
    assert 300 <= (src.last - src.last_measured).astype(int) <= 400
    # The last measured row is one with both flags 'I'.
    mjd = int((src.last_measured - np.datetime64("1970-01-01")).astype(int)) + 40587
    with open(INSTALLED) as fh:
        lines = {int(float(line[7:15])): line for line in fh}
    assert lines[mjd][16] == "I" and lines[mjd][57] == "I"
    assert lines[mjd + 1][57] == "P"


@pytest.mark.parametrize("first", [44000, 51544, 57750, 61300], ids=["1979", "2000", "2016", "2026"])
def test_values_at_the_rows_are_the_table_final_over_rapid(first):
    rows = installed_rows(first, first + 4)
    v = eop.values(at_midnight(sorted(rows)))
    expected = np.array([rows[m] for m in sorted(rows)]).T
    np.testing.assert_allclose(v.ut1_utc, expected[0], rtol=0, atol=1e-12)
    np.testing.assert_allclose(np.array(v[1:]), expected[1:], rtol=0, atol=1e-18)


def test_values_between_rows_are_the_cubic_through_the_four_around():
    # An independent cubic (least squares through four points is the interpolant) on
    # UT1 - TAI, at epochs inside one day interval.
    first = 52000
    rows = installed_rows(first - 1, first + 2)
    mjds = np.array(sorted(rows), dtype=float)
    tai_utc = 32.0  # 2001
    frac = np.array([0.0, 0.125, 0.5, 0.9, 0.999])
    t = Time(np.datetime64("2001-04-01", "ns") + (frac * 86400e9).astype("timedelta64[ns]"))
    assert float(t.jd_utc[0][0]) - 2400000.5 == first
    v = eop.values(t)
    for i, name in enumerate(eop.EopValues._fields):
        ys = np.array([rows[m][i] for m in sorted(rows)])
        if name == "ut1_utc":
            ys = ys - tai_utc
        coef = np.polyfit(mjds - first, ys, 3)
        expected = np.polyval(coef, frac)
        got = v[i] - tai_utc if name == "ut1_utc" else v[i]
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12 * max(1.0, np.abs(ys).max()))


def test_a_leap_second_is_a_step_of_utc_not_of_ut1():
    # 2016-12-31T23:59:60 UTC: UT1 - UTC steps by exactly +1 s at midnight, UT1 - TAI is
    # smooth across it (no wiggle in the rows either side of the step).
    seconds = np.arange(-3 * 86400, 3 * 86400 + 1, 3600, dtype=np.int64)
    t = Time(np.datetime64("2017-01-01T00:00:00", "ns") + (seconds * 10**9).astype("timedelta64[ns]"))
    v = eop.values(t)
    ut1_tai = v.ut1_utc - t.tai_minus_utc
    midnight = int(np.flatnonzero(seconds == 0)[0])
    step = v.ut1_utc[midnight] - v.ut1_utc[midnight - 1]
    drift = v.ut1_utc[midnight - 1] - v.ut1_utc[midnight - 2]
    assert abs(step - 1.0 - drift) < 1e-6
    # Hourly second differences of a smooth UT1 - TAI: LOD changes by microseconds a day.
    assert np.abs(np.diff(ut1_tai, 2)).max() < 1e-6
    assert abs(np.diff(ut1_tai)[midnight - 1] - drift) < 1e-6


def test_values_of_a_scalar_and_of_datetime_likes():
    v = eop.values("2024-03-20T12:00:00")
    assert all(a.shape == (1,) and a.dtype == np.float64 for a in v)
    assert -0.02 < v.ut1_utc[0] < 0.0 and 0.0 < v.yp[0] < 2e-6
    empty = eop.values(Time([]))
    assert all(a.shape == (0,) for a in empty)


# ------------------------------------------------------------------ outside the table


@pytest.mark.parametrize(
    "epochs, first_row, held",
    [
        (["1965-06-01", "1972-12-31T18:00"], True, 2),
        (["2024-01-01", "2200-01-01", "2100-01-01"], False, 2),
    ],
    ids=["before", "after"],
)
def test_outside_the_table_holds_the_nearest_row_and_warns_once(epochs, first_row, held):
    tab = eop.table()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        v = eop.values(epochs)
    assert len(caught) == 1 and caught[0].category is eop.EopRangeWarning
    assert issubclass(eop.EopRangeWarning, UserWarning)
    message = str(caught[0].message)
    assert f"{held} of {len(epochs)} epochs" in message
    assert "1973-01-02 to " in message and str(eop.source().last) in message
    k = 0 if first_row else tab.size - 1
    outside = slice(None) if first_row else slice(1, None)
    np.testing.assert_allclose(v.xp[outside], tab.xp[k], rtol=1e-14)
    np.testing.assert_allclose(v.dy[outside], tab.dy[k], rtol=1e-14)
    # UT1 - UTC of the row is held, not its UT1 - TAI: before 1972, TAI - UTC of the epochs
    # differs from the row's by seconds. It is taken, as the frames take it, from the epoch's
    # TT and UTC Julian dates, to their rounding (an ulp of a day's fraction, 1e-11 s).
    mjd = tab.mjd0 + k
    np.testing.assert_allclose(v.ut1_utc[outside], installed_rows(mjd, mjd)[mjd][0], rtol=0, atol=2e-11)
    if not first_row:
        assert v.ut1_utc[0] != v.ut1_utc[1]


# ------------------------------------------------------------------ the frames' values


def rotated(model, t, orientation):
    """GCRF or TEME states of `t` taken to ITRF by the frame kernel with `orientation`: the
    daily table, or rows of values per epoch."""
    from tavrolin.frames import _rotation
    from tavrolin.frames import frames as fr

    rng = np.random.default_rng(3)
    r, v = rng.normal(size=(t.size, 3)) * 7e6, rng.normal(size=(t.size, 3)) * 7e3
    tt1, tt2 = t.jd_tt
    utc1, utc2 = t.jd_utc
    r_out, v_out = np.empty(r.shape), np.empty(r.shape)
    if model == "gcrf":
        cip, first = fr._cip_table(tt1, tt2)
        outside = _rotation.gcrf_itrf(False, tt1, tt2, utc1, utc2, cip, first, orientation, r, v, r_out, v_out)
    else:
        outside = _rotation.teme_itrf(False, tt1, tt2, utc1, utc2, orientation, r, v, r_out, v_out)
    return r_out, v_out, outside


class LargeTable:
    """A daily table of values so large that an ulp of any of them, interpolated, shows in the
    rotated states (the pole's angles near a radian, UT1 - TAI near a day)."""

    def __init__(self, mjd0, days, seed=5):
        rng = np.random.default_rng(seed)
        self.mjd0 = mjd0
        self.ut1_tai = rng.uniform(0.9e5, 1.1e5, days)
        self.xp, self.yp = rng.uniform(0.5, 1.5, (2, days))
        self.dx, self.dy = rng.uniform(0.2, 0.4, (2, days))
        self.first_ut1_utc, self.last_ut1_utc = 1.0e5, 0.95e5


def test_the_frames_apply_the_same_bits_as_the_time_package():
    # Dense epochs (one window for a block of the kernel) across a leap second, epochs scattered
    # over decades, before and after the table; enough for several threads.
    start = np.datetime64("2016-12-31T23:00", "ns")
    dense = start + np.arange(20_000) * np.timedelta64(250, "ms")
    scattered = np.random.default_rng(1).integers(6e17, 2.2e18, 2_000).astype("datetime64[ns]")
    t = Time(np.concatenate([dense.astype(str), scattered.astype(str), ["2016-12-31T23:59:60.25"]]))
    tab = LargeTable(57000, 3000)
    rows, outside = _eop_table.interpolate(tab, t.jd_tt, t.jd_utc)
    assert outside > 1000
    per_epoch = eop.EopRows(eop.LAYOUT_PER_EPOCH, 0, 0.0, 0.0, *rows)
    for model in ("gcrf", "teme"):
        r_table, v_table, counted = rotated(model, t, tab)
        r_rows, v_rows, _ = rotated(model, t, per_epoch)
        assert counted == outside
        assert np.array_equal(r_table, r_rows) and np.array_equal(v_table, v_rows), model


@pytest.mark.parametrize(
    "table, error, message",
    [
        (None, TypeError, "daily Earth orientation table, not None"),
        (eop.EopRows(eop.LAYOUT_PER_EPOCH, 0, 0.0, 0.0, *np.zeros((5, 4))), ValueError, "daily rows"),
    ],
)
def test_the_time_kernel_takes_daily_tables_only(table, error, message):
    t = Time(["2020-01-01"])
    with pytest.raises(error, match=message):
        _kernel.earth_orientation(table, *t.jd_tt, *t.jd_utc, np.empty((5, 1)))


# ------------------------------------------------------------------ where the warning points

R, V = np.array([[7.0e6, 0.0, 0.0]]), np.array([[0.0, 7.5e3, 0.0]])
BEFORE = Time("1965-06-01T12:00")

CALLS = {
    "values": lambda: eop.values(["1965-06-01", "1966-06-01", "2000-01-01"]),
    "jd-ut1": lambda: BEFORE.jd("ut1"),
    "from-jd-ut1": lambda: Time.from_jd(2438912.5, 0.25, scale="ut1"),
    "gcrf-to-teme": lambda: GCRF.transform_to(TEME, BEFORE, R, V),
    "teme-to-gcrf": lambda: TEME.transform_to("gcrf", BEFORE, R, V),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_the_range_warning_comes_once_per_call_at_the_callers_line(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    assert [w.category for w in caught] == [eop.EopRangeWarning]
    assert (caught[0].filename, caught[0].lineno) == (__file__, call.__code__.co_firstlineno)


def test_the_range_warning_of_sites_and_state_conversions_points_at_the_caller(tmp_path):
    # A table of 2023 makes every epoch of 2018 outside it.
    eop.load(eop_tables.constant(tmp_path / "finals.all", 60000))
    (es,) = read_tles(ISS_FILE)
    day = np.datetime64("2018-07-04T00:00:00", "ns")
    sv = propagate(es, day + np.arange(0, 600, 60) * np.timedelta64(1, "s"))
    site = Site(math.radians(43.6), math.radians(1.44), 150.0)
    calls = {
        "look_angles": lambda: site.look_angles(sv),
        "range_rate": lambda: site.range_rate(sv),
        "passes": lambda: site.passes(es, day, day + np.timedelta64(1, "D")),
        "to_frame": lambda: sv.to_frame("gcrf"),
    }
    for name, call in calls.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        lines = [w.lineno for w in caught if w.category is eop.EopRangeWarning and w.filename == __file__]
        assert len(caught) == 1 and lines == [call.__code__.co_firstlineno], name


# ------------------------------------------------------------------ load and the reader


def test_load_uses_another_table_and_load_none_restores(tmp_path):
    path = eop_tables.constant(tmp_path / "finals.all", 60000, xp=0.25, yp=0.5, ut1_utc=0.125, dx=0.5, dy=-0.25)
    eop.load(path)
    src = eop.source()
    assert src.path == str(path) and src.first == np.datetime64("2023-02-25") and src.last_measured == src.last
    v = eop.values(["2023-02-26T06:00", "2023-02-28T23:00"])
    np.testing.assert_allclose(v.ut1_utc, 0.125, rtol=0, atol=1e-12)
    np.testing.assert_allclose(np.array(v[1:]).T, [[0.25 * ARCSEC, 0.5 * ARCSEC, 0.5 * MAS, -0.25 * MAS]] * 2, rtol=1e-14)
    eop.load()
    assert eop.source().path == INSTALLED


def test_final_values_win_field_by_field(tmp_path):
    final = {"xp": 0.2, "ut1_utc": -0.3, "dy": 0.7}
    path = eop_tables.write(tmp_path / "f.all", [row(60000 + i, final=final) for i in range(4)])
    eop.load(path)
    v = eop.values("2023-02-26")
    assert v.xp[0] == pytest.approx(0.2 * ARCSEC, rel=1e-14)  # final
    assert v.yp[0] == pytest.approx(0.3 * ARCSEC, rel=1e-14)  # rapid: no final value
    assert v.ut1_utc[0] == pytest.approx(-0.3, abs=1e-12)
    assert v.dx[0] == pytest.approx(0.1 * MAS, rel=1e-14)
    assert v.dy[0] == pytest.approx(0.7 * MAS, rel=1e-14)


def test_the_table_ends_at_the_last_row_with_ut1_and_polar_motion(tmp_path):
    lines = [row(60000 + i, flag="I" if i < 3 else "P", dx=0.1 * i) for i in range(5)]
    lines += [row(60005, dx=None, flag="P"), row(60006, dx=None, flag="P")]  # no celestial pole offsets: held
    lines += [row(60007 + i, xp=None, ut1_utc=None, dx=None) for i in range(3)]  # dates only
    eop.load(eop_tables.write(tmp_path / "f.all", lines))
    src = eop.source()
    assert src.last == np.datetime64("2023-03-03") and src.last_measured == np.datetime64("2023-02-27")
    assert eop.table().size == 7
    np.testing.assert_allclose(eop.values("2023-03-03").dx, 0.4 * MAS, rtol=1e-14)


def _with(lines, i, first, last, text):
    line = list(lines[i].ljust(eop_tables.WIDTH))
    line[first - 1 : last] = list(text.rjust(last - first + 1))
    lines[i] = "".join(line)
    return lines


GOOD = [row(60000 + i) for i in range(6)]


@pytest.mark.parametrize(
    "lines, where, what",
    [
        ([*GOOD[:3], GOOD[3][:63], *GOOD[4:]], "line 4, columns 59-68", "truncated"),
        (_with(list(GOOD), 2, 59, 68, "0.12x4"), "line 3, columns 59-68", "Bulletin A UT1-UTC '0.12x4' is not a number"),
        (_with(list(GOOD), 1, 38, 46, "nan"), "line 2, columns 38-46", "Bulletin A PM-y 'nan' is not a number"),
        (_with(list(GOOD), 4, 166, 175, "--"), "line 5, columns 166-175", "Bulletin B dX"),
        ([*GOOD[:2], *GOOD[3:]], "line 3, columns 8-15", "60003.00 does not follow 60001.00"),
        (_with(list(GOOD), 0, 8, 15, "60000.50"), "line 1, columns 8-15", "not at 0h UTC"),
        (_with(list(GOOD), 2, 59, 68, ""), "line 3, columns 59-68", "blank, but later rows have values"),
        (_with(list(GOOD), 3, 17, 17, "X"), "line 4, column 17", "neither 'I'"),
        (["hello", "world"], "line 1, columns 8-15", "MJD is missing"),
        (GOOD[:3], "3 rows", "at least 4"),
        ([row(36930 + i) for i in range(6)], "line 1, columns 8-15", "MJD 36930.00 (1959-12-28) is before 1960-01-01"),
        # The MJD field holds one decimal only from 2132 on.
        ([_with([row(0)], 0, 8, 15, f"{147_334 + i:.1f}")[0] for i in range(6)], "line 6, columns 8-15",
         "MJD 147339.00 (2262-04-12) is after 2262-04-10"),
        ([*GOOD[:4], GOOD[4] + "  # 0.3", GOOD[5]], "line 5, column 190", "text past column 185"),
    ],
    ids=[
        "truncated", "not-a-number", "nan", "bulletin-b", "gap", "fraction", "hole", "flag", "not-iers", "short",
        "before-1960", "after-2262", "text-past-the-row",
    ],
)
def test_the_reader_names_line_and_column(tmp_path, lines, where, what):
    path = eop_tables.write(tmp_path / "bad.all", lines)
    before = eop.source()
    with pytest.raises(ValueError) as info:
        eop.load(path)
    message = str(info.value)
    assert str(path) in message and where in message and what in message
    assert eop.source() == before


def test_a_long_stray_line_costs_time_and_memory_of_the_file_only(tmp_path):
    # Rows as one array of the longest line's width would take 300 rows x 1 MB.
    lines = [row(60000 + i) for i in range(300)]
    lines[150] = lines[150] + "x" * 1_000_000
    path = eop_tables.write(tmp_path / "long.all", lines)
    size = path.stat().st_size
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="line 151, column 188: text past column 185"):
            eop.load(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 * size


def test_the_reader_skips_blank_lines_and_counts_them(tmp_path):
    lines = [GOOD[0], "", GOOD[1], "   ", *GOOD[2:]]
    eop.load(eop_tables.write(tmp_path / "f.all", lines))
    assert eop.table().size == 6
    bad = _with(list(lines), 4, 59, 68, "x")
    with pytest.raises(ValueError, match="line 5, columns 59-68"):
        eop.load(eop_tables.write(tmp_path / "g.all", bad))


def test_load_of_a_missing_file_keeps_the_table(tmp_path):
    with pytest.raises(OSError):
        eop.load(tmp_path / "nowhere.all")
    assert eop.source().path == INSTALLED


# ------------------------------------------------------------------ disable / enable


def test_disable_gives_zeros_and_enable_restores():
    t = Time(["2020-01-01", "2021-06-01T12:00"])
    on = eop.values(t)
    eop.disable()
    assert eop.table() is None and not eop.source().enabled
    assert all(np.array_equal(a, np.zeros(2)) for a in eop.values(t))
    eop.enable()
    again = eop.values(t)
    assert all(np.array_equal(a, b) for a, b in zip(on, again))
    assert np.all(np.abs(on.ut1_utc) > 0.05)


# First use: a fresh interpreter.
def test_the_table_is_parsed_on_first_use_not_at_import(python):
    python(
        """
        from tavrolin.coords.state import StateVector
        from tavrolin.frames import frames
        from tavrolin.time import _eop_table, eop
        assert _eop_table._installed is None
        eop.source()
        assert _eop_table._installed is not None
        """
    )


def test_the_table_is_parsed_once_and_read_only():
    tab = eop.table()
    assert eop.table() is tab
    for a in (tab.ut1_tai, tab.xp, tab.yp, tab.dx, tab.dy):
        assert a.dtype == np.float64 and a.flags.c_contiguous and not a.flags.writeable and a.size == tab.size
    with pytest.raises(AttributeError):
        tab.mjd0 = 0
