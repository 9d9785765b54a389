import datetime as dt
import re

import erfa
import numpy as np
import pytest

from tavrolin.time.time import Time

NS = "datetime64[ns]"
EPOCH = np.datetime64("2004-04-06T07:51:28.386009", "ns")


def _erfa_jd(scale_from_utc, epochs):
    """Two-part JD of UTC epochs through ERFA's calendar and scale functions."""
    out1, out2 = [], []
    for t in epochs.astype("datetime64[us]").astype(object):
        sec = t.second + t.microsecond * 1e-6
        jd = erfa.dtf2d("UTC", t.year, t.month, t.day, t.hour, t.minute, sec)
        if scale_from_utc:
            jd = erfa.taitt(*erfa.utctai(*jd))
        out1.append(jd[0])
        out2.append(jd[1])
    return np.array(out1), np.array(out2)


def _seconds_between(jd_a, jd_b):
    return ((jd_a[0] - jd_b[0]) + (jd_a[1] - jd_b[1])) * 86400.0


@pytest.mark.parametrize(
    "value",
    [
        "2004-04-06T07:51:28.386009",
        "2004-04-06 07:51:28.386009",
        "2004-04-06T07:51:28.386009Z",
        "2004-04-06T09:51:28.386009+02:00",
        "2004-04-06T02:21:28.386009-0530",
        EPOCH,
        EPOCH.astype("datetime64[us]"),
        dt.datetime(2004, 4, 6, 7, 51, 28, 386009),
        dt.datetime(2004, 4, 6, 7, 51, 28, 386009, tzinfo=dt.timezone.utc),
        dt.datetime(2004, 4, 6, 3, 51, 28, 386009, tzinfo=dt.timezone(dt.timedelta(hours=-4))),
        np.array(EPOCH),
    ],
    ids=lambda v: type(v).__name__ + ":" + str(v),
)
def test_scalar_inputs_give_one_utc_epoch(value):
    t = Time(value)
    assert t.size == 1 and type(t.size) is int
    assert t.is_scalar
    assert t.utc.dtype == np.dtype(NS)
    assert t.utc.shape == (1,)
    assert t.utc[0] == EPOCH


def test_date_only_string_is_midnight():
    assert Time("2004-04-06").utc[0] == np.datetime64("2004-04-06T00:00:00", "ns")


@pytest.mark.parametrize(
    "make",
    [
        lambda e: [str(x) for x in e],
        lambda e: np.array([str(x) for x in e]),
        lambda e: tuple(e.astype("datetime64[us]").astype(object)),
        lambda e: list(e),
        lambda e: e,
        lambda e: e.astype("datetime64[us]"),
        # Mixed kinds in one sequence, one of them time-zone aware.
        lambda e: [str(e[0]), e[1], e[2].astype("datetime64[us]").astype(object).replace(tzinfo=dt.timezone.utc)],
    ],
    ids=["str-list", "str-array", "datetime-tuple", "datetime64-list", "datetime64-array", "us-array", "mixed"],
)
def test_sequences_give_arrays(make):
    epochs = EPOCH + np.array([0, 1, 86_400_000_000], dtype="timedelta64[us]")
    t = Time(make(epochs))
    assert t.size == 3 and type(t.size) is int
    assert not t.is_scalar
    np.testing.assert_array_equal(t.utc, epochs.astype(NS))


def test_sequence_of_one_is_not_scalar_and_empty_is_allowed():
    assert not Time([EPOCH]).is_scalar
    empty = Time([])
    assert empty.size == 0
    assert empty.jd_tt[0].shape == (0,)


def test_nanoseconds_survive_string_parsing():
    t = Time(["2020-01-01T00:00:00.123456789"])
    assert t.utc[0] - np.datetime64("2020-01-01", "ns") == np.timedelta64(123456789, "ns")


def test_copy_from_time_shares_arrays_and_cached_results():
    t = Time(np.array([EPOCH, EPOCH + np.timedelta64(1, "s")]))
    copy = Time(t)
    assert copy.utc is t.utc
    assert copy.is_scalar == t.is_scalar
    tt = copy.jd_tt
    assert t.jd_tt[1] is tt[1]  # computed once, seen by both


def test_arrays_handed_out_are_read_only():
    t = Time(["2020-01-01", "2021-01-01"])
    for arr in (t.utc, *t.jd_utc, *t.jd_tt, t.tai_minus_utc):
        with pytest.raises(ValueError):
            arr[0] = arr[1]


def test_input_array_is_not_aliased():
    epochs = np.array([EPOCH, EPOCH], dtype=NS)
    t = Time(epochs)
    epochs[0] = np.datetime64("1999-01-01", "ns")
    assert t.utc[0] == EPOCH


def test_julian_dates_match_erfa():
    epochs = np.array(
        ["1961-03-04T05:06:07.5", "1968-02-01T12:00", "1985-07-01T00:00:00.25", EPOCH, "2024-12-31T23:59:59.999"],
        dtype=NS,
    )
    t = Time(epochs)
    assert np.abs(_seconds_between(t.jd_utc, _erfa_jd(False, epochs))).max() < 1e-6
    assert np.abs(_seconds_between(t.jd_tt, _erfa_jd(True, epochs))).max() < 1e-6
    # The split keeps the day in jd1, so jd2 alone carries the time of day.
    assert np.all(t.jd_utc[1] >= 0.0) and np.all(t.jd_utc[1] < 1.0)


@pytest.mark.parametrize(
    "utc, tt_minus_utc",
    [
        ("2016-12-31T23:59:59", 68.184),
        ("2016-12-31T23:59:59.999999999", 68.184),
        ("2017-01-01T00:00:00", 69.184),
        ("1971-12-31T23:59:59", None),  # drifting UTC: from erfa.dat
        ("1972-01-01T00:00:00", 42.184),
        ("1972-06-30T23:59:59", 42.184),
        ("1972-07-01T00:00:00", 43.184),
        ("2100-01-01T00:00:00", 69.184),  # beyond the table: its last value
    ],
)
def test_tt_minus_utc_follows_the_leap_second_table(utc, tt_minus_utc):
    if tt_minus_utc is None:
        tt_minus_utc = erfa.dat(1971, 12, 31, 86399 / 86400) + 32.184
    t = Time(utc)
    assert _seconds_between(t.jd_tt, t.jd_utc)[0] == pytest.approx(tt_minus_utc, abs=1e-6)


def test_leap_second_step_inside_one_array():
    t = Time(np.datetime64("2016-12-31T23:59:58", "ns") + np.arange(4) * np.timedelta64(1, "s"))
    np.testing.assert_allclose(t.tai_minus_utc, [36.0, 36.0, 37.0, 37.0])
    # TT runs on through the leap second: 23:59:59 -> 00:00:00 is 2 s of TT.
    tt = (t.jd_tt[0] - t.jd_tt[0][0]) + t.jd_tt[1]
    np.testing.assert_allclose(np.diff(tt) * 86400.0, [1.0, 2.0, 1.0], atol=1e-6)


def test_array_over_many_leap_seconds_matches_erfa_dat():
    epochs = np.datetime64("1960-01-01", "ns") + np.linspace(0, 60 * 365.25 * 86400e9, 2001).astype(
        "timedelta64[ns]"
    )
    t = Time(epochs)
    days = epochs.astype("datetime64[D]")
    cal = days.astype(object)
    frac = (epochs - days).astype(np.int64) / 86400e9
    expected = erfa.dat([d.year for d in cal], [d.month for d in cal], [d.day for d in cal], frac)
    np.testing.assert_allclose(t.tai_minus_utc, expected, rtol=0, atol=1e-9)


def test_tt_before_1960_is_refused():
    t = Time(["1959-12-31T23:59:59", "2000-01-01"])
    with pytest.raises(ValueError, match="1960"):
        t.jd_tt
    assert t.jd_utc[0].shape == (2,)  # UTC itself is fine


@pytest.mark.parametrize(
    "value, error, message",
    [
        (1.5, TypeError, "expected an ISO-8601 string"),
        (None, TypeError, "got NoneType"),
        (b"2020-01-01", TypeError, "expected an ISO-8601 string"),
        (dt.date(2020, 1, 1), TypeError, "got date"),
        ([1.0, 2.0], TypeError, "dtype float64"),
        (["2020-01-01", 5], TypeError, "element of type int"),
        ([["2020-01-01"]], ValueError, r"shape \(1, 1\)"),
        ("yesterday", ValueError, "ISO-8601"),
        ("2016-12-30T23:59:60", ValueError, "no leap second at the end of 2016-12-30"),
        ("2016-12-31T23:58:60", ValueError, "can only be 23:59:60 UTC"),
        ("2020-01-01T00:00+25", ValueError, "ISO-8601"),
        (np.datetime64("NaT"), ValueError, "NaT"),
        ("3000-01-01", ValueError, "1678-01-01 and 2262-04-11"),
        (["2000-01-01", "1600-01-01T00:00:00.5"], ValueError, "2262-04-11"),
        (np.datetime64("3000-01-01"), ValueError, "2262-04-11"),
        ([dt.datetime(1500, 1, 1)], ValueError, "2262-04-11"),
    ],
)
def test_bad_inputs_say_what_was_expected(value, error, message):
    with pytest.raises(error, match=message):
        Time(value)


@pytest.mark.parametrize(
    "value, message",
    [
        ("NaT", "'NaT' as an ISO-8601 UTC epoch: NaT"),
        ("", "'' as an ISO-8601 UTC epoch: the string is empty"),
        ("now", "'now' as an ISO-8601 UTC epoch: give the instant itself"),
        (["2020-01-01", "today"], "'today' as an ISO-8601 UTC epoch: give the instant itself"),
        (np.array(["2020-01-01", "nat"], dtype=object), "'nat' as an ISO-8601 UTC epoch: NaT"),
    ],
)
def test_strings_numpy_reads_as_no_date_are_refused_as_such(value, message):
    with pytest.raises(ValueError, match=message):
        Time(value)


def test_an_empty_object_array_is_empty_as_an_empty_list_is():
    for value in (np.array([], dtype=object), []):
        t = Time(value)
        assert t.size == 0 and t.utc.dtype == np.dtype("datetime64[ns]") and not t.is_scalar


@pytest.mark.parametrize(
    "text, utc",
    [
        ("2262-04-10T23:59:59+23:59", "2262-04-10T00:00:59"),
        ("2262-04-11T05:00:00+06:00", "2262-04-10T23:00:00"),
        ("2262-04-11T23:50:00.123456789+23:59", "2262-04-10T23:51:00.123456789"),
        ("1677-12-31T20:00:00-05:00", "1678-01-01T01:00:00"),
        ("1678-01-01T00:00:00-00:01", "1678-01-01T00:01:00"),
    ],
)
def test_utc_offsets_may_bring_a_local_time_inside_the_range(text, utc):
    assert Time(text).utc[0] == np.datetime64(utc, "ns")


@pytest.mark.parametrize(
    "text",
    ["2262-04-10T23:59:59-23:59", "2262-04-10T23:59:59-05:00", "1678-01-01T00:00:00+23:59", "1678-01-01T00:00:00+00:01"],
)
def test_utc_offsets_that_take_an_epoch_outside_the_range_are_refused(text):
    with pytest.raises(ValueError, match=f"1678-01-01 and 2262-04-11.*{re.escape(repr(text))}"):
        Time(["2000-01-01", text])


def test_repr_shows_epochs():
    assert "2004-04-06T07:51:28.386009" in repr(Time(EPOCH))
    assert "size=10" in repr(Time(EPOCH + np.arange(10) * np.timedelta64(1, "s")))


def test_large_array_matches_small_arrays():
    # 10^6 epochs over two leap seconds, against the same epochs a few at a time.
    base = np.datetime64("2015-06-01", "ns")
    epochs = base + (np.arange(1_000_000) * 79_000_000_000).astype("timedelta64[ns]")
    t = Time(epochs)
    pick = np.r_[0:3, 123_456:123_459, 999_997:1_000_000]
    small = Time(epochs[pick])
    np.testing.assert_array_equal(t.jd_tt[0][pick], small.jd_tt[0])
    np.testing.assert_array_equal(t.jd_tt[1][pick], small.jd_tt[1])
    assert set(np.unique(t.tai_minus_utc)) == {35.0, 36.0, 37.0}
