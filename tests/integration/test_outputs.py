"""Outputs the caller hands in: the same bits as fresh results, nothing allocated twice, and
clear errors for arrays that cannot take the result."""

import tracemalloc

import numpy as np
import pytest

from test_catalog import catalogue_sets, small
from tavrolin.catalog import propagate_catalog
from tavrolin.frames.frames import GCRF, ITRF, TEME
from tavrolin.time.time import Time

# What a call computes afresh whatever the outputs: the Earth orientation rows (with the tidal
# terms) and precession-nutation nodes of the epochs' span, some tens of kB, and what NumPy
# allocates building them (more in older NumPy: some 130 kB in 1.23); the thread count moves
# it by a few kB.
FIXED = 192 * 1024


def same(a, b):
    return np.array_equal(a, b, equal_nan=True)


def test_outputs_given_are_filled_with_the_fresh_results_and_nothing_more_is_allocated():
    sets = catalogue_sets()
    start = np.datetime64("2024-11-01T00:00", "ns")
    blocks = [Time(start + (k * 300 + np.arange(300)) * np.timedelta64(1, "m")) for k in range(2)]
    for t in blocks:
        t.jd_tt, t.jd_utc
    propagate_catalog(sets[:3], blocks[0], "gcrf").geo()  # loads the Earth orientation table

    for frame in ("teme", "itrf", "gcrf"):
        out = propagate_catalog(sets, blocks[0], frame)
        fresh = propagate_catalog(sets, blocks[1], frame)
        tracemalloc.start()
        got = propagate_catalog(sets, blocks[1], frame, out=out)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert got.r is out.r and got.v is out.v and got.error is out.error and got.time is blocks[1]
        assert same(got.r, fresh.r) and same(got.v, fresh.v) and np.array_equal(got.error, fresh.error)
        # SGP4's own arrays of a group of objects are all a call allocates.
        assert peak < 0.03 * (out.r.nbytes + out.v.nbytes) + FIXED, (frame, peak)
        arrays = (np.empty_like(out.r), np.empty_like(out.v))
        assert propagate_catalog(sets, blocks[1], frame, out=arrays).r is arrays[0]
        assert same(arrays[0], fresh.r)

        # Frame conversions of the catalogue into a reused catalogue, and in place.
        for target in ("teme", "itrf", "gcrf"):
            want = fresh.to_frame(target)
            into = propagate_catalog(sets, blocks[0], frame)
            fresh.to_frame(target, out=into)
            tracemalloc.start()
            conv = fresh.to_frame(target, out=into)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            assert conv.r is into.r and conv.frame.name.lower() == target
            assert same(conv.r, want.r) and same(conv.v, want.v), (frame, target)
            assert peak < 0.03 * (into.r.nbytes + into.v.nbytes) + FIXED, (frame, target, peak)
            copy = fresh.to_frame(frame)
            copy = type(copy)(copy.time, copy.r.copy(), copy.v.copy(), copy.frame, copy.ids, copy.names, copy.error)
            inplace = copy.to_frame(target, out=copy)
            assert inplace.r is copy.r and same(inplace.r, want.r) and same(inplace.v, want.v), (frame, target)

    # One object's states through transform_to into reused arrays and in place, one and two steps.
    dense = Time(start + np.arange(20_000) * np.timedelta64(1, "s"))
    one = propagate_catalog(sets[:1], dense)[0]
    r, v = np.empty_like(one.r), np.empty_like(one.v)
    for source, target in ((TEME, ITRF), (ITRF, GCRF), (GCRF, TEME), (TEME, GCRF), (ITRF, ITRF)):
        r_in, v_in = TEME.transform_to(source, one.time, one.r, one.v)
        want = source.transform_to(target, one.time, r_in, v_in)
        source.transform_to(target, one.time, r_in, v_in, out=(r, v))
        tracemalloc.start()
        got = source.transform_to(target, one.time, r_in, v_in, out=(r, v))
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert got[0] is r and got[1] is v and same(r, want[0]) and same(v, want[1]), (source, target)
        # The Earth orientation rows and precession-nutation nodes of the epochs' span are all
        # that is computed afresh.
        assert peak < 0.06 * (r.nbytes + v.nbytes) + FIXED, (source, target, peak)
        source.transform_to(target, one.time, r_in, v_in, out=(r_in, v_in))
        assert same(r_in, want[0]) and same(v_in, want[1]), (source, target)


STATES = np.zeros((4, 3))


@pytest.mark.parametrize(
    "out, error, message",
    [
        ([np.empty((4, 3)), np.empty((4, 3))], TypeError, "out must be a tuple of two arrays"),
        ((np.empty((4, 3)), "v"), TypeError, r"out\[1\] must be a NumPy array"),
        ((np.empty((5, 3)), np.empty((4, 3))), ValueError, r"out\[0\] must have shape \(4, 3\)"),
        ((np.empty((4, 3), np.float32), np.empty((4, 3))), ValueError, r"out\[0\] must be float64"),
        ((np.empty((3, 4)).T, np.empty((4, 3))), ValueError, r"out\[0\] must be C-contiguous"),
        ((np.empty((4, 3)), np.broadcast_to(np.empty(3), (4, 3))), ValueError, r"out\[1\] must be C-contiguous"),
        ((STATES, STATES), ValueError, "must not share memory"),
    ],
)
def test_transform_outputs_are_checked(out, error, message):
    with pytest.raises(error, match=message):
        TEME.transform_to(GCRF, "2024-11-01", np.ones((4, 3)), np.ones((4, 3)), out=out)


def test_transform_outputs_refuse_partial_overlap_and_read_only():
    states = np.ones((5, 3))
    frozen = np.empty((4, 3))
    frozen.setflags(write=False)
    with pytest.raises(ValueError, match=r"out\[0\] overlaps the positions without being them"):
        TEME.transform_to(GCRF, "2024-11-01", states[:4], np.ones((4, 3)), out=(states[1:], np.empty((4, 3))))
    with pytest.raises(ValueError, match=r"out\[1\] must be writeable"):
        TEME.transform_to(GCRF, "2024-11-01", states[:4], np.ones((4, 3)), out=(np.empty((4, 3)), frozen))


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda c: np.empty((3, 4, 3)), TypeError, r"out must be a Catalog or \(r, v\) arrays"),
        (lambda c: (c.r, c.v, c.error), TypeError, r"out must be a Catalog or \(r, v\) arrays"),
        (lambda c: small(count=2), ValueError, r"out.r must have shape \(3, 4, 3\)"),
        (lambda c: (np.empty((3, 4, 3)), np.empty((3, 4, 3), np.float32)), ValueError, r"out\[1\] must be float64"),
    ],
)
def test_catalogue_outputs_are_checked(make, error, message):
    cat = small()
    with pytest.raises(error, match=message):
        cat.to_frame("teme", out=make(cat))


def test_codes_may_not_share_the_states_memory():
    from tavrolin.sources.tle import read_tles

    (iss,) = read_tles(
        "1 25544U 98067A   18184.80969102  .00001614  00000-0  31745-4 0  9993\n"
        "2 25544  51.6414 295.8524 0003435 262.6267 204.2868 15.54005638121106\n"
    )
    r, v = np.empty((1, 4, 3)), np.empty((1, 4, 3))
    codes = r.reshape(-1).view(np.uint8)[:4].reshape(1, 4)
    time = np.datetime64("2018-07-04T00:00", "ns") + np.arange(4) * np.timedelta64(1, "m")
    with pytest.raises(ValueError, match=r"out\[2\] shares memory with the positions"):
        propagate_catalog([iss], time, out=(r, v, codes))
