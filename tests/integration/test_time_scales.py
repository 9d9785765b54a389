"""Time scales, two-part Julian dates and leap seconds, against ERFA called directly."""

import datetime as dt
import pickle
import warnings

import erfa
import numpy as np
import pytest

from tavrolin.time import _kernel, eop
from tavrolin.time.tdb import tdb_minus_tt
from tavrolin.time.time import Time

SCALES = ["utc", "tai", "tt", "gps", "tdb"]
# Around the leap second at the end of 2016, in order.
LEAP = ["2016-12-31T23:59:59.5", "2016-12-31T23:59:60", "2016-12-31T23:59:60.5", "2017-01-01T00:00:00"]
# Leap seconds and the steps of TAI - UTC before 1972 (+0.1 s at the end of 1963-10-31,
# -0.1 s at the end of 1968-01-31, +0.107758 s at the end of 1971), where ERFA's quasi-JD
# stretches or shrinks the day.
STEP_DAYS = [
    "1963-10-31T12:00:00",
    "1963-10-31T23:59:60.05",
    "1968-01-31T23:59:59.85",
    "1971-12-31T23:59:60.1",
    "1972-06-30T23:59:60.999999999",
    "1972-07-01T00:00:00.000000001",
    *LEAP,
]
GPS_MINUS_TAI = -19.0 / 86400.0


def _random_epochs(start, stop, n, seed):
    lo, hi = (np.datetime64(x, "ns").astype(np.int64) for x in (start, stop))
    return np.random.default_rng(seed).integers(lo, hi, n).astype("datetime64[ns]")


def _seconds_between(jd_a, jd_b):
    return ((np.asarray(jd_a[0]) - jd_b[0]) + (np.asarray(jd_a[1]) - jd_b[1])) * 86400.0


def _erfa_scales(texts):
    """Two-part JDs of UTC epochs written as ISO strings, through ERFA alone."""
    dates, clocks = zip(*(text.split("T") for text in texts))
    y, mo, d = np.array([date.split("-") for date in dates], dtype=int).T
    h, mi, sec = np.array([clock.split(":") for clock in clocks], dtype=float).T
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)  # "dubious year" after the table's release
        utc = erfa.dtf2d("UTC", y, mo, d, h.astype(int), mi.astype(int), sec)
        tai = erfa.utctai(*utc)
    tt = erfa.taitt(*tai)
    return {
        "utc": utc,
        "tai": tai,
        "tt": tt,
        "gps": (tai[0], tai[1] + GPS_MINUS_TAI),
        "tdb": erfa.tttdb(*tt, erfa.dtdb(*tt, 0.0, 0.0, 0.0, 0.0)),
    }


def _every_leap_second():
    """A random instant inside each leap second of the table, and the ns either side of it."""
    table = erfa.leap_seconds.get()
    starts = np.array([f"{y:04d}-{m:02d}-01" for y, m in table[["year", "month"]] if y >= 1973], "datetime64[D]")
    days = (starts - np.timedelta64(1, "D")).astype(str)
    fractions = np.random.default_rng(6).integers(0, 1_000_000_000, days.size)
    return [
        text
        for day, f in zip(days, fractions)
        for text in (f"{day}T23:59:59.999999999", f"{day}T23:59:60.{f:09d}", f"{day}T23:59:60.999999999")
    ]


@pytest.fixture(scope="module")
def against_erfa():
    epochs = _random_epochs("1960-01-01", "2262-04-01", 3000, seed=1)
    texts = [*np.datetime_as_string(epochs, unit="ns"), *STEP_DAYS, *_every_leap_second()]
    return Time(texts), _erfa_scales(texts)


@pytest.mark.parametrize("scale", SCALES)
def test_scales_match_erfa(against_erfa, scale):
    t, ref = against_erfa
    ours = t.jd(scale)
    # ERFA keeps the UTC day in jd1 as well: the parts agree, not only their sum.
    np.testing.assert_array_equal(ours[0], ref[scale][0])
    assert np.abs(_seconds_between(ours, ref[scale])).max() < 1e-10
    # And back from ERFA's Julian dates to the same instants.
    back = Time.from_jd(*ref[scale], scale=scale)
    assert np.abs(_seconds_between(back.jd("utc"), t.jd("utc"))).max() < 2e-9
    np.testing.assert_array_equal(back.utc, t.utc)


def test_utc_quasi_jd_differs_from_jd_utc_only_on_days_with_a_step():
    t = Time([*STEP_DAYS, "1972-06-30T12:00", "1963-11-01T00:00", "1968-01-30T23:59:59.85", "2016-12-30T12:00"])
    differs = t.jd("utc")[1] != t.jd_utc[1]
    days = t.utc.astype("datetime64[D]").astype(str)
    assert set(days[differs]) == {"1963-10-31", "1968-01-31", "1971-12-31", "1972-06-30", "2016-12-31"}
    assert not differs[-3:].any()


def test_leap_second_keeps_its_place_in_tai():
    # The same four instants, written in several ways.
    offsets = [s.replace("2016-12-31T23", "2017-01-01T01").replace("2017-01-01T00", "2017-01-01T02") + "+02:00"
               for s in LEAP]
    mixed = [np.datetime64(LEAP[0]), LEAP[1], LEAP[2] + "Z", dt.datetime(2017, 1, 1)]
    for value in (LEAP, np.array(LEAP), offsets, mixed):
        t = Time(value)
        tai = (t.jd("tai")[0] - t.jd("tai")[0][0]) + t.jd("tai")[1]
        np.testing.assert_allclose(np.diff(tai) * 86400.0, [0.5, 0.5, 0.5], rtol=0, atol=1e-9)
        tt = (t.jd_tt[0] - t.jd_tt[0][0]) + t.jd_tt[1]
        np.testing.assert_allclose(np.diff(tt) * 86400.0, [0.5, 0.5, 0.5], rtol=0, atol=1e-9)
        # datetime64 has no second 60: the instant shows as the last ns of its day.
        held = np.datetime64("2016-12-31T23:59:59.999999999", "ns")
        np.testing.assert_array_equal(t.utc[1:3], [held, held])
        assert t.utc[0] < t.utc[1] and t.utc[2] < t.utc[3]
        assert "23:59:60.500000000" in repr(Time(value[2:3]))


@pytest.mark.parametrize("copy", [
    lambda t: pickle.loads(pickle.dumps(t)),
    lambda t: Time(t),
    lambda t: type("Sub", (Time,), {"__slots__": ()})(t),
    lambda t: pickle.loads(pickle.dumps(_Sub(t))),
])
def test_leap_seconds_survive_copies_and_pickling(copy):
    t = Time(LEAP)
    u = copy(t)
    assert isinstance(u, Time) and repr(u) == repr(t)
    np.testing.assert_array_equal(u.jd("tai")[1], t.jd("tai")[1])
    np.testing.assert_array_equal(u.jd("utc")[1], t.jd("utc")[1])


class _Sub(Time):
    __slots__ = ()


def _step_days():
    """Day numbers (since 1970) that end in a step of TAI - UTC up to 1972-01-01, and the steps [s]."""
    days, steps = [], []
    for year in range(1960, 1973):
        for month in range(2 if year == 1960 else 1, 2 if year == 1972 else 13):
            first = np.datetime64(f"{year}-{month:02d}-01", "D")
            last = first - np.timedelta64(1, "D")
            y, m, d = (int(x) for x in str(last).split("-"))
            end = erfa.dat(y, m, d, 0.0) + 2.0 * (erfa.dat(y, m, d, 0.5) - erfa.dat(y, m, d, 0.0))
            step = erfa.dat(year, month, 1, 0.0) - end
            if abs(step) > 1e-9:
                days.append(int(last.astype(np.int64)))
                steps.append(step)
    return np.array(days), np.array(steps)


STEP_DAY_NUMBERS, STEPS = _step_days()


@pytest.mark.parametrize("scale", ["tai", "tt", "gps", "tdb", "ut1"])
def test_round_trips_around_the_steps_before_1972(scale):
    # The midnights after each step and a ns either side, the last label before a negative
    # step's skipped ones, and labels inside the positive steps.
    assert (STEPS < 0).sum() == 2 and (STEPS > 0).sum() == 9
    ends = (STEP_DAY_NUMBERS + 1) * 86_400_000_000_000
    skipped = np.where(STEPS < 0, np.rint(STEPS * 1e9).astype(np.int64), 0)
    labels = [ends, ends + 1, ends - 1 + skipped, ends + 3_600_000_000_000, ends - 43_200_000_000_000]
    t = Time(np.concatenate(labels).astype("datetime64[ns]"))
    inside = [f"{np.datetime64(int(d), 'D')}T23:59:60.{frac}" for d, s in zip(STEP_DAY_NUMBERS, STEPS) if s > 0.06
              for frac in ("0", "05")]
    with warnings.catch_warnings():
        # Before the table: UT1 - UTC of its first row, so that UT1 inside a step repeats the
        # UT1 of the labels after it and has no inverse.
        warnings.simplefilter("ignore", eop.EopRangeWarning)
        for epochs in (t,) if scale == "ut1" else (t, Time(inside)):
            back = Time.from_jd(*epochs.jd(scale), scale=scale)
            assert [back._label(i) for i in range(back.size)] == [epochs._label(i) for i in range(epochs.size)]


@pytest.mark.parametrize("value", [
    "1961-07-31T23:59:59.95",
    "1961-07-31T23:59:59.999999999",
    "1968-01-31T23:59:59.9",
    ["2000-01-01", "1968-01-31T23:59:59.97"],
    np.datetime64("1968-01-31T23:59:59.95"),
    dt.datetime(1961, 7, 31, 23, 59, 59, 990000),
    "1968-02-01T00:59:59.95+01:00",
])
def test_labels_that_utc_skipped_are_refused(value):
    with pytest.raises(ValueError, match="UTC has no epoch 19(61-07|68-01)-31T23:59:59.9"):
        Time(value)


def test_the_labels_around_a_skipped_span_exist():
    t = Time(["1968-01-31T23:59:59.899999999", "1968-02-01T00:00", "1961-07-31T23:59:59.949999999"])
    tai = t.jd("tai")
    # TAI runs on from the last label before the skipped ones to 0h: 1 ns, and the 3 ns by
    # which the day's drift stretches the skipped 0.1 s.
    gap = _seconds_between((tai[0][1:2], tai[1][1:2]), (tai[0][:1], tai[1][:1]))[0]
    assert 1e-9 < gap < 5e-9
    # The TAI instants in between have no label of their own: they give the 0h after.
    middle = Time.from_jd(tai[0][0], tai[1][0] + 2.5e-9 / 86400.0, scale="tai")
    assert middle.utc[0] == t.utc[1]


@pytest.mark.parametrize("start, scales", [
    ("1678-01-02", ["utc"]),  # TAI - UTC exists from 1960 only
    ("1960-01-02", ["tai", "tt", "gps", "tdb"]),
])
def test_round_trips_return_the_same_nanosecond(start, scales):
    epochs = _random_epochs(start, "2262-04-10", 20_000, seed=2)
    t = Time([*epochs.astype(str), *STEP_DAYS[3:]])
    for scale in scales:
        back = Time.from_jd(*t.jd(scale), scale=scale)
        np.testing.assert_array_equal(back.utc, t.utc)
        np.testing.assert_array_equal(back.jd("utc")[1], t.jd("utc")[1])


@pytest.mark.parametrize(
    "split, start, stop, tolerance",
    [
        # Midnight and fraction, as jd() gives them: to the nanosecond.
        (lambda a, b: (a, b), "1700-01-01", "2260-01-01", 0.5e-9),
        # Otherwise half the spacing of floats of jd2's size is lost (the measured
        # maxima: 0.63 us, 10 ns, 1.26 us, 20 us).
        (lambda a, b: (np.full_like(a, 2451545.0), (a - 2451545.0) + b), "1700-01-01", "2260-01-01", 1e-6),
        (lambda a, b: (np.full_like(a, 2451545.0), (a - 2451545.0) + b), "1995-01-01", "2005-01-01", 20e-9),
        (lambda a, b: (np.full_like(a, 2400000.5), (a - 2400000.5) + b), "1700-01-01", "2260-01-01", 2e-6),
        (lambda a, b: (a + b, np.zeros_like(a)), "1700-01-01", "2260-01-01", 25e-6),
    ],
    ids=["midnight", "j2000-centuries", "j2000-near", "mjd", "single-float"],
)
def test_from_jd_loses_only_what_the_split_cannot_hold(split, start, stop, tolerance):
    t = Time(_random_epochs(start, stop, 20_000, seed=3))
    back = Time.from_jd(*split(*t.jd("utc")))
    error = np.abs(back.utc - t.utc).astype(np.int64).max() * 1e-9
    assert error <= tolerance


def test_from_jd_shapes():
    assert Time.from_jd(2451545.0).is_scalar
    assert Time.from_jd(2451545).utc[0] == np.datetime64("2000-01-01T12:00", "ns")
    pair = Time.from_jd(2451544.5, [0.25, 0.5], "tt")
    assert pair.size == 2 and not pair.is_scalar
    assert Time.from_jd([], scale="tdb").size == 0


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("2451545.0",), TypeError, "jd1 must be a real number"),
        ((2451545.0, None), TypeError, "jd2 must be a real number"),
        ((True,), TypeError, "dtype bool"),
        ((2451545.0, 0.0, "TT"), ValueError, "unknown time scale 'TT'; expected one of 'utc'"),
        ((2451545.0, 0.0, None), TypeError, "scale must be a str"),
        ((np.nan,), ValueError, "finite"),
        (([2451545.0, np.inf],), ValueError, "finite"),
        (([[2451545.0]],), ValueError, "1-D"),
        (([2451545.0, 2451546.0], [0.1, 0.2, 0.3]), ValueError, "broadcast"),
        ((2551545.0,), ValueError, "1678-01-01 and 2262-04-11"),
        ((2305447.5,), ValueError, "1678-01-01 and 2262-04-11"),
        ((2547338.5, 0.001, "tt"), ValueError, "1678-01-01 and 2262-04-11"),  # TT of that day, UTC past the end
        ((2436204.5, 0.0, "tai"), ValueError, "1960-01-01"),
    ],
)
def test_from_jd_refuses_bad_input(args, error, message):
    with pytest.raises(error, match=message):
        Time.from_jd(*args)


@pytest.mark.parametrize("scale, error", [("TAI", ValueError), ("ut2", ValueError), (1, TypeError)])
def test_jd_refuses_unknown_scales(scale, error):
    with pytest.raises(error, match="scale"):
        Time(LEAP).jd(scale)


def test_tdb_interpolation_matches_the_series():
    tt1 = np.floor(np.linspace(2333000.5, 2546000.5, 40_001)) + 0.5  # 1675 to 2258
    tt2 = np.random.default_rng(4).uniform(0.0, 1.0, tt1.size)
    interpolated = tdb_minus_tt(tt1, tt2)
    assert np.abs(interpolated - erfa.dtdb(tt1, tt2, 0.0, 0.0, 0.0, 0.0)).max() < 1e-13
    # An epoch's value does not depend on its neighbours in the array.
    for i in (0, 7_777, 40_000):
        assert tdb_minus_tt(tt1[i : i + 1], tt2[i : i + 1])[0] == interpolated[i]


def test_the_half_day_interpolation_is_exact_for_quintics_and_needs_every_node():
    tt1 = np.full(50, 2451545.0)
    tt2 = np.linspace(-3.0, 3.0, 50)
    first = np.empty(50)
    _kernel.node_windows(tt1, tt2, first)
    assert np.array_equal(first, np.floor(tt2 / 0.5) - 2)

    def quintic(x):
        return ((((0.001 * x - 0.01) * x + 0.02) * x - 0.3) * x + 1.0) * x + 2.0

    nodes = np.arange(-10.0, 11.0)
    out = np.empty(50)
    _kernel.interpolate_nodes(nodes, quintic(nodes), tt1, tt2, out)
    np.testing.assert_allclose(out, quintic(tt2 / 0.5), rtol=0, atol=1e-13)
    with pytest.raises(ValueError, match="six half-day nodes of every epoch; epoch 49"):
        _kernel.interpolate_nodes(nodes[:-4], quintic(nodes[:-4]), tt1, tt2, out)


def test_ut1_matches_erfa_fed_the_same_ut1_minus_utc():
    epochs = _random_epochs("1973-01-02", str(eop.source().last_measured), 2000, seed=5)
    t = Time([*epochs.astype(str), *LEAP])
    ut1_utc = eop.values(t).ut1_utc
    ref = erfa.utcut1(*t.jd("utc"), ut1_utc)
    ours = t.jd("ut1")
    np.testing.assert_array_equal(ours[0], ref[0])
    assert np.abs(_seconds_between(ours, ref)).max() < 1e-10
    back = Time.from_jd(*ours, scale="ut1")
    assert np.abs(back.utc - t.utc).astype(np.int64).max() <= 1
    # UT1 runs on through the leap second.
    jd1, jd2 = ours[0][-4:], ours[1][-4:]
    np.testing.assert_allclose(np.diff((jd1 - jd1[0]) + jd2) * 86400.0, [0.5, 0.5, 0.5], rtol=0, atol=1e-6)


def test_ut1_outside_the_table_warns_once_per_call():
    t = Time(["2000-01-01T00:00:00", "2150-01-01T00:00:00"])  # the second past the predictions
    with pytest.warns(eop.EopRangeWarning, match="1 of 2 epochs"):
        ut1 = t.jd("ut1")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        back = Time.from_jd(*ut1, scale="ut1")
    assert [w.category for w in caught] == [eop.EopRangeWarning]
    assert np.abs(back.utc - t.utc).astype(np.int64).max() <= 1  # the held row inverts as well


def test_ut1_follows_the_table_in_use():
    t = Time(LEAP)
    eop.disable()
    try:
        # UT1 = UTC, the leap second counted: UT1 - TAI is -(TAI - UTC) throughout.
        off = _seconds_between(t.jd("ut1"), t.jd("tai"))
    finally:
        eop.enable()
    np.testing.assert_allclose(off, -t.tai_minus_utc, rtol=0, atol=1e-9)
    ut1_utc = eop.values(t).ut1_utc
    np.testing.assert_allclose(_seconds_between(t.jd("ut1"), t.jd("tai")), ut1_utc - t.tai_minus_utc, atol=1e-9)
