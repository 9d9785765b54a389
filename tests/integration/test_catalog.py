"""The catalogue container: each object is its own single-object propagation and conversion,
bit for bit, over the catalogue's memory, and nothing but the outputs is allocated."""

import functools
import math
import pathlib
import tracemalloc
import warnings

import numpy as np
import pytest

from support import TESTS_DIR
from tavrolin import _threads
from tavrolin.catalog import Catalog, _Conversion, propagate_catalog
from tavrolin.frames.frames import ENU, ITRF, TEME, Frame
from tavrolin.sources.omm import read_omm
from tavrolin.sources.tle import propagate
from tavrolin.time.eop import EopRangeWarning
from tavrolin.time.time import Time
from tavrolin.topocentric import Site

CATALOGUE = str(pathlib.Path(TESTS_DIR).parent / "examples" / "celestrak-on-orbit-2024-11-01.csv.gz")

# The first 297 objects of the catalogue (low, deep-space and eccentric orbits among them)
# and three made to fail: a low orbit with a huge drag term decays within the day (SGP4 code
# 6 from some epoch on), one object appears twice.
HEADER = "OBJECT_NAME,OBJECT_ID,EPOCH,MEAN_MOTION,ECCENTRICITY,INCLINATION,RA_OF_ASC_NODE,ARG_OF_PERICENTER,MEAN_ANOMALY,EPHEMERIS_TYPE,CLASSIFICATION_TYPE,NORAD_CAT_ID,ELEMENT_SET_NO,REV_AT_EPOCH,BSTAR,MEAN_MOTION_DOT,MEAN_MOTION_DDOT"
DECAYING = "DOOMED,2024-999A,2024-11-01T00:00:00,16.2,.001,51.6,10,20,30,0,U,123456789,999,1,.9,.05,0"


@functools.cache
def _sets():
    sets = read_omm(CATALOGUE)[:297] + read_omm(HEADER + "\n" + DECAYING + "\n")
    return tuple(sets + sets[5:6] + sets[200:201])


def catalogue_sets():
    """The 300 element sets above, as a new list."""
    return list(_sets())


def test_objects_are_their_own_propagation_and_conversion():
    sets = catalogue_sets()
    start = np.datetime64("2024-11-01T00:00", "ns")
    times = {
        "day": start + np.arange(50) * np.timedelta64(30, "m"),
        "three": start + np.array([0, 7, 3000]) * np.timedelta64(1, "m"),  # GCRF's per-epoch series
        "one": "2024-11-01T06:00",
    }
    decayed, checked = 0, 0
    for label, time in times.items():
        for frame in ("teme", "gcrf", "itrf"):
            cat = propagate_catalog(sets, time, frame)
            assert len(cat) == len(sets) and cat.r.shape == (len(sets), cat.time.size, 3)
            assert cat.frame.name.lower() == frame and cat.ids.tolist() == [s.satnum for s in sets]
            assert cat.names == tuple(s.name for s in sets)
            for i, s in enumerate(sets):
                one = propagate(s, time)
                sv = one.to_frame(frame)
                got = cat[i]
                assert np.array_equal(got.r, sv.r, equal_nan=True), (label, frame, i)
                assert np.array_equal(got.v, sv.v, equal_nan=True), (label, frame, i)
                assert np.array_equal(got.error, one.error) and got.frame is sv.frame
                assert np.shares_memory(got.r, cat.r) and np.shares_memory(got.error, cat.error)
                checked += 1
            bad = cat.error != 0
            assert np.isnan(cat.r[bad]).all() and np.isnan(cat.v[bad]).all()
            assert not np.isnan(cat.r[~bad]).any()
            decayed += int(bad[297].sum())
            # The first object with a number, as the catalogue holds it twice.
            assert np.array_equal(cat.by_id(sets[5].satnum).r, cat.r[5])
            assert np.shares_memory(cat.by_id(123456789).r, cat.r[297])
            geo = cat.geo()
            assert geo.shape == cat.error.shape
            for i in (0, 150, 297, len(sets) - 1):
                g = cat[i].geo()
                for field in ("lat", "lon", "alt", "lat_dot", "lon_dot", "alt_dot"):
                    assert np.array_equal(geo[i][field], getattr(g, field), equal_nan=True), (label, frame, i, field)
    assert decayed > 0 and checked == 9 * len(sets)
    assert checked == 9 * 300


def test_conversions_round_trip_and_match_transform_to():
    sets = catalogue_sets()
    time = np.datetime64("2024-11-01T00:00", "ns") + np.arange(20) * np.timedelta64(7, "m")
    cat = propagate_catalog(sets, time)
    fine = cat.error == 0
    assert cat.teme.r is cat.r and np.shares_memory(cat.to_frame(TEME).v, cat.v)
    assert np.array_equal(cat.itrf.r, cat.to_frame("ITRF").r, equal_nan=True)
    back = cat.gcrf.itrf.teme
    site = ENU(math.radians(43.6), math.radians(1.44), 150.0)
    enu = cat.to_frame(site)
    i = 42
    r_enu, v_enu = TEME.transform_to(site, cat.time, cat.r[i], cat.v[i])
    assert np.array_equal(enu.r[i], r_enu) and np.array_equal(enu.v[i], v_enu)
    # A rotation there and back: round-off of a few ulp of 4e7 m.
    assert np.abs(back.r - cat.r)[fine].max() < 1e-7 * 1e2 and np.abs(back.v - cat.v)[fine].max() < 1e-9 * 1e2
    assert np.abs(cat.gcrf.itrf.r - cat.itrf.r)[fine].max() < 1e-5


def test_only_the_outputs_are_allocated():
    sets = catalogue_sets()
    time = Time(np.datetime64("2024-11-01T00:00", "ns") + np.arange(400) * np.timedelta64(1, "m"))
    time.jd_tt, time.jd_utc
    propagate_catalog(sets[:3], time, "gcrf").geo()  # loads the Earth orientation table
    for frame in ("teme", "itrf", "gcrf"):
        tracemalloc.start()
        cat = propagate_catalog(sets, time, frame)
        outputs = cat.r.nbytes + cat.v.nbytes + cat.error.nbytes
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        geo = cat.geo()
        geo_peak = tracemalloc.get_traced_memory()[1] - before
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        other = cat.to_frame("teme" if frame != "teme" else "itrf")
        frame_peak = tracemalloc.get_traced_memory()[1] - before
        tracemalloc.stop()
        assert peak < 1.03 * outputs, (frame, peak / outputs)
        assert geo_peak < 1.05 * geo.nbytes, (frame, geo_peak / geo.nbytes)
        assert frame_peak < 1.03 * (other.r.nbytes + other.v.nbytes), (frame, frame_peak / outputs)


def test_one_earth_orientation_warning_at_the_callers_line():
    sets = catalogue_sets()
    time = np.datetime64("2045-01-01T00:00", "ns") + np.arange(5) * np.timedelta64(1, "h")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        propagate_catalog(sets[:300], time, "gcrf")
    ours = [w for w in caught if issubclass(w.category, EopRangeWarning)]
    assert len(ours) == 1, [str(w.message) for w in caught]
    assert ours[0].filename == __file__, ours[0].filename
    assert str(ours[0].message).startswith("5 of 5 epochs"), str(ours[0].message)


# ---------------------------------------------------------------- the container itself


def small(count=3, epochs=4, **changes):
    time = np.datetime64("2024-11-01T00:00", "ns") + np.arange(epochs) * np.timedelta64(1, "m")
    r = np.arange(count * epochs * 3, dtype=float).reshape(count, epochs, 3)
    args = {"time": time, "r": r, "v": -r, "frame": "itrf", "ids": [5, 11, 5][:count], "names": None, "error": None}
    args.update(changes)
    return Catalog(**args)


def test_the_container_holds_what_it_is_given():
    r = np.ones((3, 4, 3))
    cat = small(r=r, v=r, frame=ITRF, names=["A", None, "C"])
    assert np.shares_memory(cat.r, r) and cat.frame is ITRF and len(cat) == 3
    assert cat.ids.dtype == np.int64 and not cat.ids.flags.writeable
    assert cat.names == ("A", None, "C") and cat.error.shape == (3, 4) and not cat.error.any()
    assert cat.index_of(5) == 0 and cat.index_of(11) == 1
    part = cat[1:]
    assert len(part) == 2 and np.shares_memory(part.r, r) and part.names == (None, "C")
    assert part.ids.tolist() == [11, 5] and part.index_of(5) == 1
    assert small(frame="teme").frame is TEME and "3 objects at 4 epochs" in repr(cat)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c: c.by_id(25544), KeyError, "no object with catalogue number 25544"),
        (lambda c: c.index_of("ISS"), KeyError, "catalogue number 'ISS'"),
        (lambda c: c[3], IndexError, "object 3 is outside the catalogue of 3"),
        (lambda c: c[1.0], TypeError, "catalogue indices are integers"),
        (lambda c: c.geo(None), TypeError, "ellipsoid must be an Ellipsoid"),
        (lambda c: c.to_frame("nowhere"), KeyError, "unknown frame 'nowhere'"),
        (lambda c: c.nowhere, AttributeError, "no attribute 'nowhere'"),
    ],
)
def test_lookup_errors_name_what_is_missing(call, error, message):
    with pytest.raises(error, match=message):
        call(small())


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"r": np.zeros((3, 5, 3))}, r"positions must have shape \(S, 4, 3\)"),
        ({"v": np.zeros((2, 4, 3))}, "velocities must have the shape of the positions"),
        ({"ids": [1, 2]}, "ids must be 3 integer catalogue numbers"),
        ({"ids": [1.0, 2.0, 3.0]}, "ids must be 3 integer catalogue numbers"),
        ({"names": ["a"]}, "names must be 3"),
        ({"error": np.zeros((3, 4))}, "error must be uint8 codes of shape"),
    ],
)
def test_construction_checks_the_shapes(changes, message):
    with pytest.raises(ValueError, match=message):
        small(**changes)


def test_look_angles_and_range_rate_of_a_catalogue_are_those_of_each_object():
    sets = catalogue_sets()
    site = Site.from_degrees(43.6, 1.44, 150.0)
    time = np.datetime64("2024-11-01T00:00", "ns") + np.arange(50) * np.timedelta64(30, "m")
    checked = 0
    for frame in ("teme", "gcrf", "itrf"):
        cat = propagate_catalog(sets, time, frame)
        aer, rate = site.look_angles(cat), site.range_rate(cat)
        assert aer.shape == rate.shape == cat.error.shape and aer.dtype == site.look_angles(cat[0]).dtype
        for i in range(len(cat)):
            one = site.look_angles(cat[i])
            for field in ("azimuth", "elevation", "range"):
                assert np.array_equal(aer[i][field], one[field], equal_nan=True), (frame, i, field)
            assert np.array_equal(rate[i], site.range_rate(cat[i]), equal_nan=True), (frame, i)
            checked += 1
        assert np.isnan(aer["range"][cat.error != 0]).all()
    assert checked == 3 * 300


# ---------------------------------------------------------------- the catalogue form of the kernel


def test_each_object_converts_as_alone_for_any_thread_count_and_layout(restored_eop):
    rng = np.random.default_rng(7)
    count = 150
    start = np.datetime64("2024-11-01T00:00", "ns")
    times = {
        "dense": start + np.arange(100) * np.timedelta64(1, "m"),  # three blocks and a part
        "sparse": start + np.array([0, 7, 3000, 500000]) * np.timedelta64(1, "m"),
        "one": start,
    }
    pairs = [("gcrf", "itrf"), ("itrf", "gcrf"), ("teme", "itrf"), ("itrf", "teme"), ("gcrf", "teme")]
    checked = 0
    for label, when in times.items():
        time = Time(when)
        n = time.size
        r = rng.normal(size=(count, n, 3)) * 7e6
        v = rng.normal(size=(count, n, 3)) * 7e3
        r[3, 0] = np.nan  # a NaN state stays its own
        for table, tides in ((True, True), (True, False), (False, True)):
            restored_eop.enable() if table else restored_eop.disable()
            restored_eop.tides(tides)
            for source, target in pairs:
                cat = Catalog(time, r, v, source, np.arange(count)).to_frame(target)
                a, b = Frame[source], Frame[target]
                for i in range(count):
                    r1, v1 = a.transform_to(b, time, r[i], v[i])
                    assert np.array_equal(cat.r[i], r1, equal_nan=True), (label, table, tides, source, target, i)
                    assert np.array_equal(cat.v[i], v1, equal_nan=True), (label, table, tides, source, target, i)
                    checked += 1
                # Strided states (objects the inner axis), any thread count, and in place.
                rt = np.ascontiguousarray(r.transpose(1, 0, 2)).transpose(1, 0, 2)
                vt = np.ascontiguousarray(v.transpose(1, 0, 2)).transpose(1, 0, 2)
                for threads in (1, 5, 16):
                    r_out, v_out = np.full_like(rt, 1.0), np.full_like(vt, 1.0)  # the inputs' strides
                    with _threads.scoped(threads):
                        _Conversion(a, b, time)(rt, vt, r_out, v_out)
                    assert np.array_equal(r_out, cat.r, equal_nan=True) and np.array_equal(v_out, cat.v, equal_nan=True)
                r_in, v_in = r.copy(), v.copy()
                _Conversion(a, b, time)(r_in, v_in, r_in, v_in)
                assert np.array_equal(r_in, cat.r, equal_nan=True) and np.array_equal(v_in, cat.v, equal_nan=True)
    assert checked == 3 * 3 * 5 * 150


def test_decay_is_final_and_old_sets_are_warned_of_as_propagate_does():
    # SGP4 reports this object decayed five hours in, then code 1 (eccentricity) at the epochs
    # after: decay is final all the same.
    from tavrolin.sources.tle import ElementSetAgeWarning

    header = ("OBJECT_NAME,OBJECT_ID,EPOCH,MEAN_MOTION,ECCENTRICITY,INCLINATION,RA_OF_ASC_NODE,ARG_OF_PERICENTER,"
              "MEAN_ANOMALY,EPHEMERIS_TYPE,CLASSIFICATION_TYPE,NORAD_CAT_ID,ELEMENT_SET_NO,REV_AT_EPOCH,BSTAR,"
              "MEAN_MOTION_DOT,MEAN_MOTION_DDOT")
    doomed = read_omm(header + "\nDOOMED,2024-999A,2024-11-01T00:00:00,16.2,.0001,51.6,10,20,30,0,U,99999,999,1,.1,0,0\n")
    time = np.datetime64("2024-11-01T00:00", "ns") + np.arange(48) * np.timedelta64(30, "m")
    cat = propagate_catalog(doomed, time)
    assert not cat.error[0, :10].any() and (cat.error[0, 10:] == 6).all()
    assert np.isnan(cat.r[0, 10:]).all() and not np.isnan(cat.r[0, :10]).any()
    with pytest.warns(ElementSetAgeWarning, match="propagated to 20.0 days from its epoch"):
        propagate_catalog(doomed, np.datetime64("2024-11-21T00:00", "ns"))


@pytest.mark.parametrize("frame", ["itrf", "gcrf"])
def test_a_last_smaller_group_of_sparse_epochs_converts_as_the_others(frame):
    # Sparse epochs take the Earth orientation per epoch, repeated for a group of objects.
    sets = catalogue_sets()
    time = np.datetime64("2024-11-01T00:00", "ns") + np.array([0, 7, 3000]) * np.timedelta64(1, "m")
    whole = propagate_catalog(sets, time, frame)
    part = propagate_catalog(sets[:299], time, frame)
    assert np.array_equal(part.r, whole.r[:299], equal_nan=True)
    assert np.array_equal(part.v, whole.v[:299], equal_nan=True)


@pytest.mark.parametrize(
    "shapes, message",
    [
        (((2, 4, 3), (2, 4, 3), (2, 3, 3), (2, 4, 3)), r"r_out must have the shape \(2, 4, 3\)"),
        (((2, 4, 3), (2, 4, 3), (2, 4, 3), (2, 4)), r"v_out must be a strided buffer of shape \(S, N, 3\)"),
        (((2, 5, 3), (2, 5, 3), (2, 5, 3), (2, 5, 3)), "time must hold 1 epoch or one per state"),
    ],
)
def test_the_catalogue_kernel_checks_its_states(shapes, message):
    from tavrolin.frames import _rotation

    time = np.linspace(0.0, 0.01, 4)
    r, v, r_out, v_out = (np.zeros(s) for s in shapes)
    with pytest.raises(ValueError, match=message):
        _rotation.teme_itrf_catalog(False, time + 2460615.5, time, time + 2460615.5, time, None, r, v, r_out, v_out)
