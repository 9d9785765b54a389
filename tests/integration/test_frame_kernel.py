"""The native frame kernel (tavrolin.frames._rotation) against ERFA per epoch, against the NumPy
reference path to a few ulp, and on the buffers it may be given."""

import sys

import erfa
import numpy as np
import pytest

from reference import orientation_tables
from reference import frames_numpy as numpy_path
import tavrolin
from tavrolin.frames import _rotation
from tavrolin.frames import frames as fr
from tavrolin.time import eop
from tavrolin.time.time import Time

ULP = np.finfo(np.float64).eps
RADIUS, SPEED = 7.0e6, 7.5e3


def states(n, seed=0):
    rng = np.random.default_rng(seed)
    r = rng.normal(size=(n, 3))
    r *= RADIUS / np.linalg.norm(r, axis=1)[:, None]
    v = rng.normal(size=(n, 3))
    v *= SPEED / np.linalg.norm(v, axis=1)[:, None]
    return r, v


def epochs(n, days, start, shuffle=False, seed=0):
    offsets = np.linspace(0.0, days * 86400e9, n).astype(np.int64)
    if shuffle:
        offsets = np.random.default_rng(seed).permutation(offsets)
    return Time(np.datetime64(start, "ns") + offsets.astype("timedelta64[ns]"))


def utc_mjd(t):
    jd1, jd2 = t.jd_utc
    return (jd1 - 2400000.5) + jd2


def run(model, t, r, v, inverse=False, eop=None, cip=None, out=None):
    """The kernel on `t`, `r`, `v` with the frames module's node set-up; returns the outputs
    and the number of epochs outside `eop`."""
    tt1, tt2 = t.jd_tt
    utc1, utc2 = t.jd_utc
    r_out, v_out = out if out is not None else (np.empty(r.shape), np.empty(r.shape))
    if model == "gcrf":
        table, first = cip if cip is not None else fr._cip_table(tt1, tt2)
        outside = _rotation.gcrf_itrf(inverse, tt1, tt2, utc1, utc2, table, first, eop, r, v, r_out, v_out)
    else:
        outside = _rotation.teme_itrf(inverse, tt1, tt2, utc1, utc2, eop, r, v, r_out, v_out)
    return r_out, v_out, outside


def erfa_to_itrf(model, t, r, v, values):
    """ITRF states from ERFA called per epoch with the Earth orientation `values` (5, N)."""
    ut1_tai, xp, yp, dx, dy = values
    tt1, tt2 = t.jd_tt
    ut1, ut2 = tt1, tt2 + (ut1_tai - 32.184) / 86400.0
    if model == "gcrf":
        x, y, s = erfa.xys06a(tt1, tt2)
        rotation = erfa.c2tcio(erfa.c2ixys(x + dx, y + dy, s), erfa.era00(ut1, ut2), np.eye(3))
        polar = erfa.pom00(xp, yp, erfa.sp00(tt1, tt2))
        omega = fr.OMEGA_ERA
    else:
        rotation = erfa.rz(erfa.gmst82(ut1, ut2), np.broadcast_to(np.eye(3), (t.size, 3, 3)))
        polar = erfa.pom00(xp, yp, np.zeros(t.size))
        omega = fr.OMEGA_GMST82
    r_mid = np.einsum("nij,nj->ni", rotation, r)
    v_mid = np.einsum("nij,nj->ni", rotation, v) - np.cross([0.0, 0.0, omega], r_mid)
    return np.einsum("nij,nj->ni", polar, r_mid), np.einsum("nij,nj->ni", polar, v_mid)


# ------------------------------------------------------------------ against ERFA


@pytest.mark.parametrize("model", ["gcrf", "teme"])
@pytest.mark.parametrize(
    "start, n, days",
    [("1980-01-03", 4000, 30.0), ("2016-12-29", 6000, 6.0), ("2049-12-01", 3, 25.0)],
    ids=["1980-interpolated", "2016-leap-second", "2050-per-epoch"],
)
def test_matches_erfa_per_epoch_with_earth_orientation(model, start, n, days):
    t = epochs(n, days, start, shuffle=True, seed=n)
    r, v = states(n, seed=n)
    m = utc_mjd(t)
    # The table starts two days after the first epoch and ends five before the last: the
    # epochs beyond either end take the end rows.
    mjd0 = int(np.floor(m.min())) + 2
    cubics = orientation_tables.Cubics(mjd0, rows=max(4, int(days) - 5), seed=n)
    r_out, v_out, outside = run(model, t, r, v, eop=cubics.table())
    expected_r, expected_v = erfa_to_itrf(model, t, r, v, cubics.at(m - mjd0))
    assert outside == np.count_nonzero((m < mjd0) | (m > mjd0 + cubics.rows - 1)) > 0
    assert np.abs(r_out - expected_r).max() < 1e-3
    assert np.abs(v_out - expected_v).max() < 1e-6


@pytest.mark.parametrize("model", ["gcrf", "teme"])
@pytest.mark.parametrize("inverse", [False, True], ids=["to-itrf", "from-itrf"])
def test_outside_the_table_the_end_rows_ut1_minus_utc_is_held(model, inverse):
    # Before 1972 TAI - UTC of the epochs differs from the first row's by seconds; after the
    # table, the same holds once a leap second is added to the table of pyerfa.
    t = Time(["1962-03-01T06:00", "1965-06-01T12:00", "1971-12-31T23:59:60.05", "2100-01-01"])
    r, v = states(t.size, seed=5)
    table = eop.table()
    held = np.where(np.arange(t.size) < 3, 0, table.size - 1)
    # UT1 - UTC of the file's first row, as the reader test checks it.
    assert table.first_ut1_utc == pytest.approx(0.8075, abs=5e-4)
    ut1_utc = np.where(held == 0, table.first_ut1_utc, table.last_ut1_utc)
    # UT1 is the UTC count plus the held UT1 - UTC, inside the step at the end of 1971 too.
    (tt1, tt2), (utc1, utc2) = t.jd_tt, t.jd_utc
    ut1_tai = ut1_utc - ((tt1 - utc1) + (tt2 - utc2)) * 86400.0 + 32.184
    assert ut1_tai[2] == pytest.approx(ut1_utc[2] - t.tai_minus_utc[2] - 0.05, abs=1e-6)
    values = np.stack([ut1_tai, table.xp[held], table.yp[held], table.dx[held], table.dy[held]])
    if model == "teme":
        values[3:] = 0.0
    expected_r, expected_v = erfa_to_itrf(model, t, r, v, values)
    if inverse:
        got_r, got_v, outside = run(model, t, expected_r, expected_v, inverse=True, eop=table)
        expected_r, expected_v = r, v
    else:
        got_r, got_v, outside = run(model, t, r, v, eop=table)
    assert outside == t.size
    assert np.abs(got_r - expected_r).max() < 1e-3
    assert np.abs(got_v - expected_v).max() < 1e-6
    # The NumPy path agrees (the kernel was handed the table itself, without the tidal terms).
    was = eop.tides(False)
    try:
        held_values = eop.interpolated(t)[0]
    finally:
        eop.tides(was)
    np.testing.assert_allclose(held_values.ut1_utc - t.tai_minus_utc, ut1_tai, rtol=0, atol=1e-9)


@pytest.mark.parametrize("model", ["gcrf", "teme"])
def test_one_epoch_within_the_table_is_not_outside(model):
    t = Time("2024-05-05T05:05:05")
    r, v = states(7)
    table = orientation_tables.constant(int(np.floor(utc_mjd(t)[0])) - 1, -37.0 + 0.1)
    assert run(model, t, r, v, eop=table)[2] == 0
    assert run(model, t, r, v, eop=table._replace(mjd0=table.mjd0 + 2))[2] == 1


# ------------------------------------------------------------------ against the NumPy path


@pytest.mark.parametrize("model", ["gcrf", "teme"])
@pytest.mark.parametrize("inverse", [False, True], ids=["to-itrf", "from-itrf"])
@pytest.mark.parametrize("with_eop", [True, False], ids=["eop", "no-eop"])
@pytest.mark.parametrize(
    "n, days, shuffle",
    [(1, 0.0, False), (5, 900.0, True), (3000, 40.0, True), (9000, 0.4, False)],
    ids=["one-epoch", "per-epoch-series", "interpolated-scattered", "interpolated-dense"],
)
def test_matches_the_numpy_path_to_a_few_ulp(model, inverse, with_eop, n, days, shuffle):
    t = epochs(n, days, "2023-11-20T03:00:00", shuffle=shuffle)
    r, v = states(n, seed=3)
    reference = numpy_path.celestial_terrestrial if model == "gcrf" else numpy_path.teme_terrestrial
    if with_eop:
        r_ref, v_ref = reference(t, r, v, inverse=inverse)
    else:
        eop.disable()
        try:
            r_ref, v_ref = reference(t, r, v, inverse=inverse)
        finally:
            eop.enable()
    r_out, v_out, _ = run(model, t, r, v, inverse=inverse, eop=eop.table() if with_eop else None)
    assert np.abs(r_out - r_ref).max() <= 8 * ULP * RADIUS
    assert np.abs(v_out - v_ref).max() <= 8 * ULP * SPEED


@pytest.mark.parametrize("model", ["gcrf", "teme"])
@pytest.mark.parametrize("with_eop", [False, True], ids=["no-eop", "eop"])
def test_inverse_undoes_the_rotation(model, with_eop):
    t = epochs(500, 20.0, "2031-03-03", shuffle=True)
    r, v = states(500, seed=4)
    eop = orientation_tables.Cubics(int(np.floor(utc_mjd(t).min())), rows=21, seed=4).table() if with_eop else None
    r1, v1, _ = run(model, t, r, v, eop=eop)
    r2, v2, _ = run(model, t, r1, v1, inverse=True, eop=eop)
    np.testing.assert_allclose(r2, r, rtol=0, atol=8 * ULP * RADIUS)
    np.testing.assert_allclose(v2, v, rtol=0, atol=8 * ULP * SPEED)


# ------------------------------------------------------------------ buffers and blocks


@pytest.fixture
def eop_case():
    """Epochs over ten days, states, and a table covering them."""
    t = epochs(101, 10.0, "2022-02-02", shuffle=True, seed=5)
    r, v = states(101, seed=5)
    table = orientation_tables.Cubics(int(np.floor(utc_mjd(t).min())), rows=12, seed=5).table()
    return t, r, v, table


@pytest.mark.parametrize("model", ["gcrf", "teme"])
def test_an_epoch_does_not_depend_on_the_block_it_falls_in(model, eop_case):
    t, r, v, table = eop_case
    tt1, tt2 = t.jd_tt
    cip = fr._cip_table(tt1, tt2)
    whole = run(model, t, r, v, eop=table, cip=cip)
    for start in (1, 7, 17):
        part = run(model, Time(t.utc[start:]), r[start:], v[start:], eop=table, cip=cip)
        np.testing.assert_array_equal(part[0], whole[0][start:])
        np.testing.assert_array_equal(part[1], whole[1][start:])


@pytest.mark.parametrize("model", ["gcrf", "teme"])
@pytest.mark.parametrize("inverse", [False, True], ids=["to-itrf", "from-itrf"])
def test_a_pole_past_the_small_angle_bound_in_part_of_a_block(model, inverse):
    # The pole runs linearly through +-1e-4 rad, where the kernel leaves the series for sine
    # and cosine: dense epochs put lanes of either kind into the same block.
    t = epochs(3000, 6.0, "2022-02-02")
    r, v = states(3000, seed=11)
    m = utc_mjd(t)
    mjd0 = int(np.floor(m.min())) - 1
    pole = (np.arange(10.0) - 4.0) * 5e-5
    table = orientation_tables.table(mjd0, np.full(10, -37.0), pole, -0.7 * pole, np.zeros(10), np.zeros(10))
    x = (m - mjd0 - 4.0) * 5e-5
    values = np.stack([np.full(t.size, -37.0), x, -0.7 * x, np.zeros(t.size), np.zeros(t.size)])
    assert (np.abs(x) < 1e-4).any() and (np.abs(x) > 1e-4).any()
    r_itrf, v_itrf = erfa_to_itrf(model, t, r, v, values)
    if inverse:
        got_r, got_v, _ = run(model, t, r_itrf, v_itrf, inverse=True, eop=table)
        expected_r, expected_v = r, v
    else:
        got_r, got_v, _ = run(model, t, r, v, eop=table)
        expected_r, expected_v = r_itrf, v_itrf
    assert np.abs(got_r - expected_r).max() < 1e-3
    assert np.abs(got_v - expected_v).max() < 1e-6
    tt1, tt2 = t.jd_tt
    cip = fr._cip_table(tt1, tt2)
    whole = run(model, t, r, v, inverse=inverse, eop=table, cip=cip)
    for start in (1, 13):
        part = run(model, Time(t.utc[start:]), r[start:], v[start:], inverse=inverse, eop=table, cip=cip)
        np.testing.assert_array_equal(part[0], whole[0][start:])
        np.testing.assert_array_equal(part[1], whole[1][start:])


@pytest.mark.parametrize("model", ["gcrf", "teme"])
def test_one_epoch_serves_every_state_as_its_repetition_would(model, eop_case):
    _, r, v, table = eop_case
    one = Time([eop_case[0].utc[0]])
    many = Time(np.repeat(one.utc, len(r)))
    cip = (np.stack(erfa.xys06a(*one.jd_tt), axis=1), None)
    cip_many = (np.repeat(cip[0], len(r), axis=0), None)
    single = run(model, one, r, v, eop=table, cip=cip)
    repeated = run(model, many, r, v, eop=table, cip=cip_many)
    np.testing.assert_array_equal(single[0], repeated[0])
    np.testing.assert_array_equal(single[1], repeated[1])


def _strided(a):
    wide = np.zeros((a.shape[0], 7))
    wide[:, 1:7:2] = a
    return wide[:, 1:7:2]


def _unaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(np.float64).reshape(a.shape)
    view[...] = a
    return view


@pytest.mark.parametrize("layout", [_strided, np.asfortranarray, _unaligned, lambda a: a[::-1][::-1]],
                         ids=["column-stride", "fortran", "unaligned", "negative-stride-view"])
@pytest.mark.parametrize("model", ["gcrf", "teme"])
def test_any_layout_of_inputs_and_outputs_gives_the_same_bits(layout, model, eop_case):
    t, r, v, table = eop_case
    expected = run(model, t, r, v, eop=table)
    out = (layout(np.zeros(r.shape)), layout(np.zeros(r.shape)))
    got = run(model, t, layout(r), layout(v), eop=table, out=out)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


@pytest.mark.parametrize("model", ["gcrf", "teme"])
def test_no_states(model):
    empty = np.empty((0, 3))
    r_out, v_out, outside = run(model, Time([]), empty, empty, eop=orientation_tables.constant(60000, -37.0))
    assert r_out.shape == (0, 3) and outside == 0
    assert _rotation.node_range(np.empty(0), np.empty(0)) is None


# ------------------------------------------------------------------ errors


def _read_only(a):
    a.setflags(write=False)
    return a


def _bad_eop(**changes):
    return orientation_tables.constant(60000, -37.0)._replace(**changes)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(utc2=np.zeros(3)), ValueError, "utc2 must have the 4 epochs"),
        (dict(r=np.zeros((4, 2))), ValueError, r"positions must be a strided buffer of shape \(N, 3\)"),
        (dict(v_out=np.zeros((5, 3))), ValueError, "v_out must have the 4 rows"),
        (dict(r_out=np.zeros((4, 3)).view(np.int64)), ValueError, "dtype mismatch"),
        (dict(r_out=_read_only(np.empty((4, 3)))), ValueError, "read-only"),
        (dict(tt1=np.zeros(2), tt2=np.zeros(2), utc1=np.zeros(2), utc2=np.zeros(2), cip=np.zeros((2, 3))), ValueError,
         r"1 epoch or one per state \(4\)"),
        (dict(eop=_bad_eop(xp=np.zeros(5))), ValueError, "xp has 5 rows, ut1_tai 4"),
        (dict(eop=_bad_eop(ut1_tai=np.zeros(3), xp=np.zeros(3), yp=np.zeros(3), dx=np.zeros(3), dy=np.zeros(3))),
         ValueError, "at least 4 rows"),
        (dict(eop=object()), AttributeError, "ut1_tai"),
        (dict(cip=np.zeros((3, 3))), ValueError, "cip must hold a row per epoch"),
        (dict(cip=np.zeros((5, 3)), cip_first=0), ValueError, "at least 6 nodes"),
    ],
    ids=["time-lengths", "state-shape", "output-rows", "output-dtype", "output-read-only", "epoch-count",
         "eop-columns", "eop-rows", "eop-object", "cip-rows", "cip-nodes"],
)
def test_refuses_what_it_cannot_read(change, error, message):
    t = epochs(4, 1.0, "2024-01-01")
    tt1, tt2 = t.jd_tt
    utc1, utc2 = t.jd_utc
    arguments = dict(inverse=False, tt1=tt1, tt2=tt2, utc1=utc1, utc2=utc2, cip=np.zeros((4, 3)), cip_first=None,
                     eop=None, r=np.zeros((4, 3)), v=np.zeros((4, 3)), r_out=np.empty((4, 3)), v_out=np.empty((4, 3)))
    arguments.update(change)
    with pytest.raises(error, match=message):
        _rotation.gcrf_itrf(**arguments)



@pytest.mark.parametrize("fail", [None, "eop-rows", "states"], ids=["success", "bad-table", "bad-states"])
def test_leaves_no_reference_or_buffer_export_behind(fail):
    t = epochs(4, 1.0, "2024-01-01")
    tt1, tt2 = (np.array(a) for a in t.jd_tt)
    utc1, utc2 = (np.array(a) for a in t.jd_utc)
    cip, first = fr._cip_table(tt1, tt2)
    table = orientation_tables.constant(60310, -37.0)
    if fail == "eop-rows":
        table = table._replace(dy=np.zeros(5))
    r = np.zeros((4, 3))
    v = np.zeros((4, 3)) if fail != "states" else np.zeros((3, 3))
    r_out, v_out = np.empty((4, 3)), np.empty((4, 3))
    watched = [tt1, tt2, utc1, utc2, cip, table, *table[1:], r, v, r_out, v_out]
    before = [sys.getrefcount(a) for a in watched]
    for _ in range(200):
        try:
            _rotation.gcrf_itrf(False, tt1, tt2, utc1, utc2, cip, first, table, r, v, r_out, v_out)
        except ValueError:
            assert fail is not None
    assert [sys.getrefcount(a) for a in watched] == before
    # No export is left: every array can still change its size.
    for a in (tt1, tt2, utc1, utc2, cip, r, v, r_out, v_out, *table[1:6]):
        a.resize(0, refcheck=False)


@pytest.fixture
def threads():
    """Sets the thread count for a test; the setting before it comes back after."""
    before = tavrolin.get_num_threads()
    yield tavrolin.set_num_threads
    tavrolin.set_num_threads(before)


@pytest.mark.parametrize("model", ["gcrf", "teme"])
@pytest.mark.parametrize("inverse", [False, True], ids=["to-itrf", "from-itrf"])
def test_the_same_bits_and_count_for_any_thread_count(threads, model, inverse):
    # Long enough to be split; a table ending inside the epochs, so that the count of those
    # outside adds up across threads.
    n = 200_003
    t = epochs(n, 6.0, "2019-03-03", shuffle=True)
    r, v = states(n, seed=9)
    table = orientation_tables.Cubics(int(np.floor(utc_mjd(t).min())), rows=5, seed=9).table()
    cip = fr._cip_table(*t.jd_tt)
    results = []
    for count in (1, 2, 3, 8):
        threads(count)
        results.append(run(model, t, r, v, inverse=inverse, eop=table, cip=cip))
    for r_out, v_out, outside in results[1:]:
        np.testing.assert_array_equal(r_out, results[0][0])
        np.testing.assert_array_equal(v_out, results[0][1])
        assert outside == results[0][2] > 0


def test_one_epoch_outside_counts_once_on_many_threads(threads):
    threads(4)
    t = Time("2024-05-05T05:05:05")
    r, v = states(100_000)
    table = orientation_tables.constant(int(np.floor(utc_mjd(t)[0])) + 3, -37.0)
    assert run("gcrf", t, r, v, eop=table)[2] == 1
