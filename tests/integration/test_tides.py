"""The diurnal and semidiurnal tidal terms of the Earth orientation: the series against the
test values published with the IERS routines and against a NumPy evaluation, and the frames
with the terms against ERFA's full reduction fed independently corrected values."""

import warnings

import erfa
import numpy as np
import pytest

from reference import tidal_terms as reference
from tavrolin.frames import _rotation
from tavrolin.frames import frames as fr
from tavrolin.frames.frames import GCRF, ITRF, TEME
from tavrolin.time import _eop_table, _kernel, eop
from tavrolin.time.time import Time

UAS = reference.UAS
LEO, GEO = 7.0e6, 42.164e6


@pytest.fixture(autouse=True)
def tides_on():
    eop.load()
    eop.enable()
    eop.tides(True)
    yield
    eop.enable()
    eop.tides(True)


def series(tt1, tt2, ut1, ut2, **models):
    out = np.empty((np.size(tt1), 3))
    _kernel.tidal_terms(np.atleast_1d(tt1), np.atleast_1d(tt2), np.atleast_1d(ut1), np.atleast_1d(ut2), out, **models)
    return out


# ------------------------------------------------------------------ the series


@pytest.mark.parametrize(
    "mjd, models, expected, tolerance",
    [
        # Libration in the pole, at one epoch for TT and UT1 alike, as the routine takes it:
        # x, y [uas].
        (54335.0, {"ocean": False}, {1: 24.83144238273364834, 2: -14.09240692041837661}, 1e-5),
        # Libration in UT1 [us].
        (44239.1, {"ocean": False}, {0: 2.441143834386761746}, 1e-6),
        (55227.4, {"ocean": False}, {0: -2.655705844335680244}, 1e-6),
        # Ocean tides: the routine sums the eight main tides' orthoweights, the tables the 71
        # terms they give rounded to 0.01 uas and 0.001 us.
        (47100.0, {"libration": False}, {0: -23.39092370609808214, 1: -162.8386373279636530, 2: 117.7907525842668974}, 0.6),
    ],
    ids=["pole-libration", "ut1-libration-1980", "ut1-libration-2010", "ocean-1987"],
)
def test_the_published_test_values(mjd, models, expected, tolerance):
    got = series(2400000.5, mjd, 2400000.5, mjd, **models)[0] / np.array([1e-6, UAS, UAS])
    for column, value in expected.items():
        assert got[column] == pytest.approx(value, abs=tolerance)


@pytest.mark.parametrize("models", [{}, {"ocean": False}, {"libration": False}], ids=["both", "libration", "ocean"])
def test_the_series_against_numpy(models):
    rng = np.random.default_rng(3)
    tt2 = rng.uniform(-40 * 365.25, 60 * 365.25, 2000)
    tt1 = np.full(tt2.size, 2451545.0)
    ut2 = tt2 - rng.uniform(40.0, 70.0, tt2.size) / 86400.0
    got = series(tt1, tt2, tt1, ut2, **models).T
    want = reference.corrections(tt1, tt2, tt1, ut2, **models)
    assert np.abs(got[0] - want[0]).max() < 1e-12  # s
    assert np.abs(got[1:] - want[1:]).max() < 1e-3 * UAS
    # and not trivially: the terms reach their published size
    assert np.abs(want[0]).max() > 1e-6 and np.abs(want[1:]).max() > 20 * UAS


def test_the_switch_and_what_reports_it():
    assert eop.tides() is True and eop.source().tides is True
    assert eop.tides(False) is False
    assert eop.tides() is False and eop.source().tides is False
    with pytest.raises(TypeError, match="True, False or None"):
        eop.tides("no")
    assert eop.tides() is False


def table_values(t):
    """UT1 - UTC, x_p, y_p, dX, dY of the table alone."""
    eop.tides(False)
    try:
        return eop.values(t)
    finally:
        eop.tides(True)


def corrected(t):
    """The table's values plus the tidal terms computed here (UT1 - UTC, x_p, y_p, dX, dY)."""
    e = table_values(t)
    tt1, tt2 = t.jd_tt
    ut2 = tt2 + (e.ut1_utc - t.tai_minus_utc - 32.184) / 86400.0
    d = reference.corrections(tt1, tt2, tt1, ut2)
    return e.ut1_utc + d[0], e.xp + d[1], e.yp + d[2], e.dx, e.dy


def epochs(n, days, start, seed=0):
    offsets = np.random.default_rng(seed).uniform(0.0, days * 86400e9, n).astype(np.int64)
    return Time(np.datetime64(start, "ns") + offsets.astype("timedelta64[ns]"))


def test_values_add_the_terms_to_the_table():
    t = epochs(500, 3.0, "2021-05-01")
    got = eop.values(t)
    want = corrected(t)
    for g, w, unit in zip(got, want, (1e-9, UAS, UAS, UAS, UAS)):
        assert np.abs(g - w).max() < 1e-3 * unit


# ------------------------------------------------------------------ the frames


def states(n, radius, seed=0):
    rng = np.random.default_rng(seed)
    r = rng.normal(size=(n, 3))
    r *= radius / np.linalg.norm(r, axis=1)[:, None]
    v = rng.normal(size=(n, 3))
    v *= np.sqrt(3.986004418e14 / radius) / np.linalg.norm(v, axis=1)[:, None]
    return r, v


def full_reduction(model, t, r, v, values):
    """ERFA at every epoch with the Earth orientation `values`."""
    ut1_utc, xp, yp, dx, dy = values
    tt1, tt2 = t.jd_tt
    ut2 = tt2 + (ut1_utc - t.tai_minus_utc - 32.184) / 86400.0
    if model is GCRF:
        x, y, s = erfa.xys06a(tt1, tt2)
        c2t = erfa.c2tcio(erfa.c2ixys(x + dx, y + dy, s), erfa.era00(tt1, ut2), np.eye(3))
        w = erfa.pom00(xp, yp, erfa.sp00(tt1, tt2))
        omega = fr.OMEGA_ERA
    else:
        c2t = erfa.rz(erfa.gmst82(tt1, ut2), np.broadcast_to(np.eye(3), (t.size, 3, 3)))
        w = erfa.pom00(xp, yp, np.zeros(t.size))
        omega = fr.OMEGA_GMST82
    r_mid = np.einsum("nij,nj->ni", c2t, r)
    v_mid = np.einsum("nij,nj->ni", c2t, v) - np.cross([0.0, 0.0, omega], r_mid)
    return np.einsum("nij,nj->ni", w, r_mid), np.einsum("nij,nj->ni", w, v_mid)


@pytest.mark.parametrize("model", [GCRF, TEME], ids=["gcrf", "teme"])
@pytest.mark.parametrize(
    "n, days, start",
    [
        (6000, 2.0, "2016-12-31"),  # dense: hourly rows, across a leap second
        (3000, 400.0, "2003-03-01"),  # hourly rows of the days with epochs
        (400, 36 * 365.25, "1990-01-01"),  # sparse: the series at each epoch
    ],
    ids=["dense-leap-second", "days-apart", "sparse-1990-2026"],
)
@pytest.mark.parametrize("radius, tolerance", [(LEO, 1e-3), (GEO, 5e-3)], ids=["leo", "geo"])
def test_frames_with_the_terms_match_erfa_fed_corrected_values(model, n, days, start, radius, tolerance):
    t = epochs(n, days, start, seed=n)
    r, v = states(n, radius, seed=n)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", eop.EopRangeWarning)
        values = corrected(t)
        r_out, v_out = model.transform_to(ITRF, t, r, v)
        r_back, _ = ITRF.transform_to(model, t, r_out, v_out)
        plain = full_reduction(model, t, r, v, table_values(t))[0]
    expected_r, expected_v = full_reduction(model, t, r, v, values)
    assert np.linalg.norm(r_out - expected_r, axis=1).max() < tolerance
    assert np.abs(v_out - expected_v).max() < 1e-6
    assert np.abs(r_back - r).max() < 1e-6
    # The terms matter at this size: without them the same reduction is centimetres off.
    assert np.linalg.norm(plain - expected_r, axis=1).max() > 10 * tolerance


def test_switched_off_the_frames_are_those_of_the_table_alone():
    t = epochs(4000, 1.0, "2024-02-01")
    r, v = states(t.size, LEO)
    eop.tides(False)
    r_out, _ = GCRF.transform_to(ITRF, t, r, v)
    expected, _ = full_reduction(GCRF, t, r, v, table_values(t))
    assert np.linalg.norm(r_out - expected, axis=1).max() < 1e-5


def test_epochs_outside_the_table_are_counted_once_in_either_layout():
    for n, days in ((3, 3000.0), (5000, 2.0)):
        t = epochs(n, days, "2060-01-01")
        r, v = states(n, LEO)
        with pytest.warns(eop.EopRangeWarning, match=f"{n} of {n} epochs"):
            GCRF.transform_to(ITRF, t, r, v)


# ------------------------------------------------------------------ the kernel's rows


def hourly_rows(t):
    tt1, tt2 = t.jd_tt
    span = _rotation.node_range(tt1, tt2)
    rows, counted = eop.kernel_rows(t, fr._utc_days(span), False)
    assert rows.layout == 1 and counted == 0
    return rows


def test_hourly_rows_give_each_epoch_the_same_bits_whatever_the_block_thread_or_order():
    import tavrolin

    t = epochs(50_000, 3.0, "2019-03-03", seed=5)
    r, v = states(t.size, GEO, seed=5)
    before = tavrolin.get_num_threads()
    try:
        tavrolin.set_num_threads(1)
        one = GCRF.transform_to(ITRF, t, r, v)
        tavrolin.set_num_threads(4)
        many = GCRF.transform_to(ITRF, t, r, v)
        order = np.random.default_rng(5).permutation(t.size)
        shuffled = GCRF.transform_to(ITRF, Time(t.utc[order]), r[order], v[order])
    finally:
        tavrolin.set_num_threads(before)
    for a, b in ((one, many), (one, tuple(x[np.argsort(order)] for x in shuffled))):
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("source", [GCRF, TEME])
def test_an_epoch_a_nanosecond_before_midnight_has_the_rows_of_the_day_it_rounds_to(source):
    # Its UTC MJD rounds up to the next day, whose hourly rows were left out (zeros) when no
    # epoch was counted on it: 35 km in low orbit.
    midnight = np.datetime64("2021-05-03T00:00:00", "ns")
    t = Time(np.concatenate([
        midnight - np.arange(20, 0, -1) * np.timedelta64(1, "m") - np.timedelta64(1, "ns"),
        [midnight - np.timedelta64(1, "ns"), midnight - np.timedelta64(1, "us")],
        midnight + np.timedelta64(40, "D") + np.arange(20) * np.timedelta64(1, "m"),
    ]))
    r = np.tile([6.9e6, 1.0e5, 2.0e5], (t.size, 1))
    v = np.tile([0.0, 7.5e3, 1.0e3], (t.size, 1))
    r_out, _ = source.transform_to(ITRF, t, r, v)
    # A microsecond apart, the Earth turns 0.5 mm at this radius.
    assert np.linalg.norm(r_out[20] - r_out[21]) < 1e-2


def test_hourly_rows_keep_the_daily_cubic_of_the_table(monkeypatch):
    # With the terms zero, the kernel's hourly rows must give the table's own interpolation:
    # each hour's cubic comes from the hours of its day only (across midnight the daily cubics
    # differ, by up to 1.6 us in UT1 over 1990-2026).
    monkeypatch.setattr(_eop_table, "tidal_terms", lambda tt, ut1_tai: np.zeros((tt[0].size, 3)))
    t = epochs(20_000, 6.0, "2016-12-29", seed=8)
    assert hourly_rows(t).first == eop.table().mjd0
    r, v = states(t.size, GEO, seed=8)
    got, _ = GCRF.transform_to(ITRF, t, r, v)
    want, _ = full_reduction(GCRF, t, r, v, table_values(t))
    assert np.linalg.norm(got - want, axis=1).max() < 2e-5


@pytest.mark.parametrize(
    "layout, rows, message",
    [
        (3, 96, "unknown Earth orientation layout 3"),
        (1, 95, "needs 96 rows a day"),
        (2, 3, r"1 row or one per epoch \(4\)"),
    ],
    ids=["layout", "hours", "per-epoch"],
)
def test_the_kernel_refuses_rows_it_cannot_read(layout, rows, message):
    t = epochs(4, 1.0, "2024-01-01")
    tt1, tt2 = t.jd_tt
    utc1, utc2 = t.jd_utc
    columns = [np.zeros(rows) for _ in range(5)]
    bad = eop.EopRows(layout, 60310, 41000.0, 61000.0, *columns)
    with pytest.raises(ValueError, match=message):
        _rotation.gcrf_itrf(False, tt1, tt2, utc1, utc2, np.zeros((4, 3)), None, bad, np.zeros((4, 3)),
                            np.zeros((4, 3)), np.empty((4, 3)), np.empty((4, 3)))
