"""Decay is final whatever a call's epochs: states beyond a decay the call does not hold are
decayed too, and the onset never comes before SGP4 itself reports the decay."""

import pathlib

import numpy as np
import pytest

from support import TESTS_DIR
from tavrolin.sources import _sgp4, tle
from tavrolin.sources.omm import read_omm
from tavrolin.time.time import Time

CATALOGUE = pathlib.Path(TESTS_DIR).parent / "examples" / "celestrak-on-orbit-2024-11-01.csv.gz"
DAYS = 60


def init(sets):
    cols = np.array(
        [
            (s.jd_epoch, s.jd_epoch_fraction, s.mean_motion, s.eccentricity, s.inclination)
            + (s.raan, s.argument_of_perigee, s.mean_anomaly, s.bstar)
            for s in sets
        ]
    ).T.copy()
    return _sgp4.init(cols[0], cols[1], None, *cols[2:]), cols


def raw_codes(sats, jd, fr):
    shape = (_sgp4.size(sats), jd.shape[-1])
    err = np.empty(shape, np.uint8)
    _sgp4.propagate(sats, jd, fr, np.empty(shape + (3,)), np.empty(shape + (3,)), err, 1.0)
    return err


@pytest.fixture(scope="module")
def catalogue():
    sets = read_omm(CATALOGUE)
    sats, cols = init(sets)
    spans = np.tile([-DAYS * 1440.0, DAYS * 1440.0], (len(sets), 1))
    onsets = np.empty_like(spans)
    _sgp4.decay_onsets(sats, spans, onsets)
    return sets, cols, onsets


@pytest.mark.parametrize("side", [0, 1], ids=["before the epoch", "after the epoch"])
def test_the_onset_never_precedes_sgp4s_own_report(catalogue, side):
    sets, cols, onsets = catalogue
    found = np.flatnonzero(np.isfinite(onsets[:, side]))
    assert found.size > 100  # the catalogue's low objects decay within two months
    sats, _ = init([sets[i] for i in found])
    onset = onsets[found, side]
    # Each set's last day before its onset, minute by minute (a row of epochs per set), and its
    # whole way from the epoch every ten minutes: SGP4 must have reported an error on one.
    direction = 1.0 if side == 1 else -1.0
    steps = np.arange(1440, 0, -1)
    minutes = onset[:, None] - direction * steps[None, :]
    jd = np.repeat(cols[0][found, None], minutes.shape[1], axis=1)
    fr = cols[1][found, None] + minutes / 1440.0
    near = (raw_codes(sats, jd, fr) != 0).any(axis=1)
    whole = np.arange(0.0, DAYS * 1440.0, 10.0) * direction
    far = np.zeros(found.size, bool)
    for lo in range(0, found.size, 64):
        part = slice(lo, lo + 64)
        # Epochs at or past the onset are moved to the epoch, where every code is 0.
        minutes = np.where(np.abs(whole)[None, :] < np.abs(onset[part, None]), whole[None, :], 0.0)
        jd = np.repeat(cols[0][found[part], None], whole.size, axis=1)
        fr = cols[1][found[part], None] + minutes / 1440.0
        far[part] = (raw_codes(init([sets[i] for i in found[part]])[0], jd, fr) != 0).any(axis=1)
    reported = near | far
    assert reported.all(), [sets[i].catalog_number for i in found[~reported]]


def test_epochs_beyond_a_decay_the_call_does_not_hold_are_decayed(catalogue):
    sets, cols, _ = catalogue
    start = np.datetime64("2024-11-01T00:00", "ns")
    dense = Time(start + np.arange(0, DAYS * 1440, 10).astype("timedelta64[m]"))
    # The sets SGP4 reports decayed (raw, every ten minutes) within the first fifty days.
    sats, _ = init(sets)
    jd, fr = dense.jd_utc
    raw = raw_codes(sats, jd[: 50 * 144], fr[: 50 * 144])
    decaying = np.flatnonzero((raw == 6).any(axis=1))
    assert decaying.size > 50
    chosen = [sets[i] for i in decaying[::4]]

    def codes(time):
        shape = (len(chosen), time.size)
        r, v, err = np.empty(shape + (3,)), np.empty(shape + (3,)), np.empty(shape, np.uint8)
        tle._propagate_into(chosen, time, r, v, err)
        return err

    # The last two days, alone in a call of their own, hourly: none of their epochs holds a
    # decay, and SGP4 alone gives many of them code 0 (an apogee above the ground, or a drag
    # polynomial past its minimum).
    sparse = Time(start + np.arange((DAYS - 2) * 24, DAYS * 24).astype("timedelta64[h]"))
    sparse_codes = codes(sparse)
    dense_codes = codes(dense)
    at = np.searchsorted(dense.utc, sparse.utc)
    assert (dense_codes[:, at] != 0).all()
    assert (sparse_codes != 0).all()
    raw = raw_codes(init(chosen)[0], *sparse.jd_utc)
    assert (raw == 0).sum() > 300  # states of orbits that are not there, without the onset
    assert (sparse_codes[raw == 0] == 6).all()


def test_the_onset_does_not_depend_on_the_span(catalogue):
    sets, _, onsets = catalogue
    found = np.flatnonzero(np.isfinite(onsets[:, 1]))
    sats, _ = init([sets[i] for i in found])
    # Spans ending anywhere past each onset find the same onset.
    spans = np.stack([np.zeros(found.size), onsets[found, 1] + np.linspace(0.5, 9000.0, found.size)], 1)
    again = np.empty_like(spans)
    _sgp4.decay_onsets(sats, spans, again)
    np.testing.assert_array_equal(again[:, 1], onsets[found, 1])
    np.testing.assert_array_equal(again[:, 0], -np.inf)
    # A span that ends short of it finds none.
    spans[:, 1] = onsets[found, 1] - 11.0
    _sgp4.decay_onsets(sats, spans, again)
    assert np.isposinf(again[:, 1]).all()


@pytest.mark.parametrize(
    "spans, message",
    [
        (np.zeros((2, 2)), r"spans must be a C-contiguous \(1, 2\) array of doubles"),
        (np.zeros((1, 2), np.float32), r"spans must be a C-contiguous \(1, 2\) array of doubles"),
        (np.array([[0.0, np.inf]]), "the span of set 0 must be finite"),
        (np.array([[np.nan, 0.0]]), "the span of set 0 must be finite"),
    ],
)
def test_decay_onsets_names_the_bad_argument(catalogue, spans, message):
    sets, _, _ = catalogue
    sats, _ = init(sets[:1])
    with pytest.raises(ValueError, match=message):
        _sgp4.decay_onsets(sats, spans, np.empty((1, 2)))
