"""The native SGP4/SDP4 against the sgp4 package (improved mode, WGS72), fed the same elements.

Bounds: positions within 1 mm, velocities within 1e-6 m/s, the same error code at every epoch,
and NaN states exactly where the package gives them (codes 1 to 4).
"""

import csv
import gzip
import pathlib

import numpy as np
import pytest
import sgp4
from sgp4.api import WGS72, Satrec

from support import TESTS_DIR
from tavrolin._threads import set_num_threads
from tavrolin.sources import _sgp4

SGP4_DATA = pathlib.Path(sgp4.__file__).parent
CATALOGUE = pathlib.Path(TESTS_DIR) / "data" / "catalogue-2024-11-01.csv.gz"
R_KM = 1e-6  # 1 mm
V_KMS = 1e-9  # 1e-6 m/s
JD_1950 = 2433281.5


def init(satrecs, epoch=None):
    """Our constants of the package's records (two-part epoch and elements as it holds them)."""
    cols = np.array(
        [
            (s.jdsatepoch, s.jdsatepochF, s.no_kozai, s.ecco, s.inclo, s.nodeo, s.argpo, s.mo, s.bstar)
            for s in satrecs
        ]
    ).T.copy()
    return _sgp4.init(cols[0], cols[1], epoch, *cols[2:])


def native(sats, jd, fr, scale=1.0):
    n_sets = _sgp4.size(sats)
    shape = (n_sets, jd.shape[-1])
    r, v = np.empty(shape + (3,)), np.empty(shape + (3,))
    err = np.empty(shape, np.uint8)
    _sgp4.propagate(sats, jd, fr, r, v, err, scale)
    return err, r, v


def assert_matches(err, r, v, e_ref, r_ref, v_ref):
    np.testing.assert_array_equal(err, e_ref)
    np.testing.assert_array_equal(np.isnan(r), np.isnan(r_ref))
    np.testing.assert_array_equal(np.isnan(v), np.isnan(v_ref))
    ok = ~np.isnan(r_ref)
    assert np.abs(r[ok] - r_ref[ok]).max(initial=0.0) <= R_KM
    assert np.abs(v[ok] - v_ref[ok]).max(initial=0.0) <= V_KMS


def verification_cases():
    """(record, minutes since epoch) for every set of the verification file: the times of the
    published output beside it, and the file's own start/stop/step span (columns past 69),
    which runs on into each error case's failing epochs."""
    published = {}
    current = None
    for line in (SGP4_DATA / "tcppver.out").read_text().splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[1] == "xx":
            current = published.setdefault(int(fields[0]), [])
        elif fields:
            current.append(float(fields[0]))
    lines = [line for line in (SGP4_DATA / "SGP4-VER.TLE").read_text().splitlines() if line[:2] in ("1 ", "2 ")]
    cases = []
    for line1, line2 in zip(lines[0::2], lines[1::2]):
        rec = Satrec.twoline2rv(line1, line2[:69])
        start, stop, step = map(float, line2[69:].split())
        span = np.arange(start, stop + step / 2, step)
        cases.append((rec, np.unique(np.concatenate([span, published.get(rec.satnum, [])]))))
    return cases


CASES = verification_cases()


@pytest.mark.parametrize("rec, minutes", CASES, ids=[f"{i}-{c[0].satnum}" for i, c in enumerate(CASES)])
def test_the_verification_sets(rec, minutes):
    jd = np.full(minutes.shape, rec.jdsatepoch)
    fr = rec.jdsatepochF + minutes / 1440.0
    e_ref, r_ref, v_ref = rec.sgp4_array(jd, fr)
    err, r, v = native(init([rec]), jd, fr)
    assert_matches(err[0], r[0], v[0], e_ref, r_ref, v_ref)


def test_the_verification_file_covers_the_model():
    """Deep-space sets with both resonances and none, and every error code the model has."""
    sats = init([rec for rec, _ in CASES])
    deep = np.frombuffer(_sgp4.deep_space(sats), np.uint8)
    assert 0 < deep.sum() < deep.size
    codes = set()
    for rec, minutes in CASES:
        codes |= set(rec.sgp4_array(np.full(minutes.shape, rec.jdsatepoch), rec.jdsatepochF + minutes / 1440)[0])
    assert codes == {0, 1, 3, 4, 6}  # 2 needs a negative mean motion, which no element set has
    assert {rec.satnum for rec, _ in CASES} >= {8195, 9880, 28626}  # 12-hour, 12-hour, 24-hour


def catalogue():
    """The catalogue's records built with the package's sgp4init, and the epochs (days from
    1949 December 31 0h) given to it."""
    with gzip.open(CATALOGUE, "rt", newline="") as f:
        rows = list(csv.DictReader(f))
    col = {k: np.array([float(r[k]) for r in rows]) for k in rows[0] if k != "EPOCH"}
    epochs = np.array([r["EPOCH"] for r in rows], dtype="datetime64[ns]")
    days = (epochs - np.datetime64("1949-12-31T00:00:00", "ns")).astype(np.float64) / 86400e9
    no = col["MEAN_MOTION"] * (2 * np.pi / 1440.0)
    angles = {k: np.radians(col[k]) for k in ("INCLINATION", "RA_OF_ASC_NODE", "ARG_OF_PERICENTER", "MEAN_ANOMALY")}
    records = []
    for i in range(len(rows)):
        rec = Satrec()
        rec.sgp4init(
            WGS72, "i", int(col["NORAD_CAT_ID"][i]), days[i], col["BSTAR"][i], 0.0, 0.0,
            col["ECCENTRICITY"][i], angles["ARG_OF_PERICENTER"][i], angles["INCLINATION"][i],
            angles["MEAN_ANOMALY"][i], no[i], angles["RA_OF_ASC_NODE"][i],
        )
        records.append(rec)
    return records, days


@pytest.fixture(scope="module")
def catalogue_sets():
    records, days = catalogue()
    return records, init(records, days)


def test_the_catalogue_over_a_week(catalogue_sets):
    """All 26,834 sets of the catalogue on the grid of 7 days at 10-minute steps from its date:
    each set at every 7th epoch of the grid, a different 7th for consecutive sets, so that the
    sets together cover the whole grid (one epoch row per set)."""
    records, sats = catalogue_sets
    grid = np.arange(7 * 144) / 144.0
    stride = 7
    offsets = np.arange(len(records)) % stride
    days = grid[offsets[:, None] + stride * np.arange(grid.size // stride)]
    jd = np.full(days.shape, 2460615.5)
    err, r, v = native(sats, jd, days)
    e_ref = np.empty_like(err)
    r_ref, v_ref = np.empty_like(r), np.empty_like(v)
    for i, rec in enumerate(records):
        e_ref[i], r_ref[i], v_ref[i] = rec.sgp4_array(jd[i], days[i])
    assert set(np.unique(e_ref)) >= {0, 1, 6}
    assert_matches(err, r, v, e_ref, r_ref, v_ref)


def test_results_do_not_depend_on_threads_layout_or_units(catalogue_sets):
    """The same bits for 1, 3 or 16 threads, for shared epochs, for the same epochs given a
    row per set (a broadcast view) or with strides, or a few at a time, and m, m/s exactly
    1000 times km, km/s."""
    records = catalogue_sets[0]
    sats = init(records[::4])
    jd = np.full(150, 2460615.5)
    fr = np.arange(150) / 47.0
    try:
        set_num_threads(1)
        one = native(sats, jd, fr)
        set_num_threads(3)
        three = native(sats, jd, fr)
        set_num_threads(16)
        rows = np.broadcast_to(jd, (_sgp4.size(sats), jd.size))
        per_set = native(sats, rows, np.broadcast_to(fr, rows.shape))
        metres = native(sats, np.repeat(jd, 2)[::2], np.repeat(fr, 3)[::3], 1000.0)
    finally:
        set_num_threads(1)
    for other in (three, per_set):
        for a, b in zip(one, other):
            np.testing.assert_array_equal(a, b)
    # Fewer epochs than lanes put a set in each lane instead: the same bits again.
    for columns in (slice(7, 8), slice(40, 43), slice(140, 147)):
        few = native(sats, jd[columns], fr[columns])
        for a, b in zip(one, few):
            np.testing.assert_array_equal(a[:, columns], b)
    np.testing.assert_array_equal(metres[0], one[0])
    np.testing.assert_array_equal(metres[1], one[1] * 1000.0)
    np.testing.assert_array_equal(metres[2], one[2] * 1000.0)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(sats=object()), TypeError, "expected the element sets returned by init()"),
        (dict(jd1=np.zeros((2, 4))), ValueError, "jd1 and jd2 must have the same shape"),
        (dict(jd1=np.zeros((3, 4)), jd2=np.zeros((3, 4))), ValueError, "a row for each of the 2 sets"),
        (dict(r_out=np.empty((2, 5, 3))), ValueError, r"r_out must be a writable C-contiguous \(2, 4, 3\)"),
        (dict(v_out=np.empty((2, 4, 3), np.float32)), ValueError, "v_out must be"),
        (dict(err_out=np.empty((2, 4), np.int64)), ValueError, r"err_out must be .* uint8"),
        (dict(jd2=np.zeros(4, np.int64)), ValueError, "jd2 must hold native doubles"),
        # An epoch at infinity kept a resonant set's integrator stepping with the GIL released.
        (dict(jd1=np.array([0.0, 0.0, np.inf, 0.0])), ValueError, "must be finite; epoch 2 is not"),
        (dict(jd2=np.array([np.nan, 0.0, 0.0, 0.0])), ValueError, "must be finite; epoch 0 is not"),
        (dict(r_out=np.frombuffer(bytearray(8 * 24 + 1), offset=1).reshape(2, 4, 3)), ValueError, "r_out must be"),
    ],
)
def test_propagate_names_the_bad_argument(change, error, message):
    rec = Satrec.twoline2rv(
        "1 25544U 98067A   18184.80969102  .00001614  00000-0  31745-4 0  9993",
        "2 25544  51.6414 295.8524 0003435 262.6267 204.2868 15.54005638121106",
    )
    args = dict(
        sats=init([rec, rec]), jd1=np.zeros(4), jd2=np.zeros(4), r_out=np.empty((2, 4, 3)),
        v_out=np.empty((2, 4, 3)), err_out=np.empty((2, 4), np.uint8), scale=1.0,
    )
    args.update(change)
    with pytest.raises(error, match=message):
        _sgp4.propagate(**args)


def test_init_names_the_bad_argument():
    ones = np.ones(3)
    with pytest.raises(ValueError, match="ecco must hold the 3 sets of jd1; got 2"):
        _sgp4.init(ones, ones, None, ones, np.ones(2), ones, ones, ones, ones, ones)


@pytest.mark.parametrize(
    "jd1, error, message",
    [
        (np.array([np.nan, 2460615.5, 2460615.5]), ValueError, "the epoch of set 0 is not finite"),
        (np.array([2460615.5, np.inf, 2460615.5]), ValueError, "the epoch of set 1 is not finite"),
    ],
)
def test_init_refuses_epochs_it_cannot_use(jd1, error, message):
    ones = np.broadcast_to(1.0, jd1.shape)
    with pytest.raises(error, match=message):
        _sgp4.init(jd1, ones * 0.0, None, ones, ones * 0.1, ones, ones, ones, ones, ones * 0.0)
