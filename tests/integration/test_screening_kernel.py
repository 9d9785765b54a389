"""The native screening kernel: the acceleration bound it takes checked on SGP4 itself, decay
kept final across its blocks, results independent of the thread count, and its argument
errors."""

import dataclasses
import pathlib

import numpy as np
import pytest

from support import TESTS_DIR

CATALOGUE = str(pathlib.Path(TESTS_DIR).parent / "examples" / "celestrak-on-orbit-2024-11-01.csv.gz")
START = np.datetime64("2024-11-01T00:00", "ns")
MU = 3.986008e14  # m^3/s^2, SGP4's WGS72 value, as the kernel's bound
SHARE = 0.05  # the kernel's bound on SGP4's non-Keplerian acceleration over point-mass gravity


@pytest.fixture(scope="module")
def catalogue():
    from tavrolin.sources.omm import read_omm

    return {s.satnum: s for s in read_omm(CATALOGUE)}


def sgp4_at(sets, times):
    from tavrolin.sources.tle import _sgp4
    from tavrolin.time.time import Time

    jd, fr = Time(times).jd_utc
    return _sgp4(sets, jd, fr)


@pytest.mark.parametrize(
    "satnum, kind",
    [
        (25544, "low orbit"),
        (55876, "low orbit, decaying (B* 0.068)"),
        (10970, "eccentricity 0.71, perigee at 6550 km: the largest share in the catalogue"),
        (39459, "deep space, beyond the Moon's distance"),
        (28252, "geostationary"),
    ],
)
def test_non_keplerian_acceleration_stays_within_the_share_the_bound_takes(catalogue, satnum, kind):
    """Second differences of SGP4's positions (2 s apart, each minute of a day) less point-mass
    gravity, over point-mass gravity at the same radius: at most the share the margins take."""
    s = catalogue[satnum]
    centres = START + (np.arange(1441) * 60e9).astype("timedelta64[ns]")
    times = (centres[:, None] + (np.array([-2, 0, 2]) * 1e9).astype("timedelta64[ns]")).ravel()
    error, r, _ = sgp4_at([s], times)
    ok = (error[0].reshape(-1, 3) == 0).all(axis=1)
    r = r[0].reshape(-1, 3, 3)[ok]
    a = (r[:, 2] - 2.0 * r[:, 1] + r[:, 0]) / 4.0
    radius = np.linalg.norm(r[:, 1], axis=1)
    gravity = -MU * r[:, 1] / radius[:, None] ** 3
    share = np.linalg.norm(a - gravity, axis=1) / (MU / radius**2)
    assert ok.sum() > 1000
    assert share.max() < SHARE, kind


def test_an_object_is_out_from_its_first_sgp4_error_to_the_end_of_the_window(catalogue):
    """30343 drops below the Earth's radius (code 6) 45 minutes into the window, in the first
    block of coarse steps, and SGP4 gives it states again from 43 to 68 minutes later, in the
    second; a twin in a plane 2e-4 rad apart comes within 0.8 km of it in that stretch, which
    is not reported."""
    from tavrolin.conjunctions import screen

    s = catalogue[30343]
    twin = dataclasses.replace(s, satnum=99999, inclination=s.inclination + 2e-4)
    start = START + np.timedelta64(1660, "m")
    stop = start + np.timedelta64(140, "m")
    seconds = start + (np.arange(140 * 60 + 1) * 1e9).astype("timedelta64[ns]")
    error, r, _ = sgp4_at([s, twin], seconds)
    ok = (error == 0).all(axis=0)
    first_error = seconds[np.argmax(~ok)]
    d = np.where(ok, np.linalg.norm(r[1] - r[0], axis=1), np.inf)
    minima = np.flatnonzero((d[1:-1] < d[:-2]) & (d[1:-1] < d[2:]) & (d[1:-1] < 10e3)) + 1
    assert (seconds[minima] > first_error + np.timedelta64(40, "m")).any()  # SGP4 is back
    found = screen([s, twin], start, stop, 10e3)
    assert found.size >= 1
    assert (found["tca"] < first_error).all()


@pytest.mark.filterwarnings("ignore::tavrolin.sources.tle.ElementSetAgeWarning")  # some debris sets are old
def test_the_result_does_not_depend_on_the_thread_count(catalogue):
    import tavrolin
    from tavrolin.conjunctions import screen

    sets = [s for s in catalogue.values() if (s.designator or "").startswith(("2024-140", "1998-067"))]
    results = []
    for threads in (1, 3, 16):
        with tavrolin._threads.scoped(threads):
            results.append(screen(sets, START, START + np.timedelta64(90, "m"), 10e3).tobytes())
    assert len(results[0]) > 0
    assert results[1] == results[0] and results[2] == results[0]


@pytest.mark.parametrize(
    "change, error, words",
    [
        ({"sats": object()}, TypeError, "element sets returned by init"),
        ({"samples": np.array([0, 60, 30], np.int64)}, ValueError, "samples must increase"),
        ({"samples": np.array([5, 60], np.int64)}, ValueError, "the first 0"),
        ({"samples": np.array([0.0, 60.0])}, ValueError, "samples must be a C-contiguous 1-D array of int64"),
        ({"samples": np.array([0, 700 * 10**9], np.int64)}, ValueError, "at most 600 s apart"),
        ({"last": 3}, ValueError, "0 <= first <= last <= 2"),
        ({"primary": np.zeros(3, np.uint8)}, ValueError, "primary must be a C-contiguous 1-D array of 2 uint8"),
        ({"threshold": 0.0}, ValueError, "threshold must be a positive"),
        ({"jd1": float("nan")}, ValueError, "jd1 and jd2 must be finite"),
    ],
)
def test_kernel_arguments_are_checked(catalogue, change, error, words):
    from tavrolin.conjunctions import _screening
    from tavrolin.sources.tle import _satellites

    args = {"sats": _satellites([catalogue[25544], catalogue[28252]]), "jd1": 2460615.5, "jd2": 0.0,
            "samples": np.array([0, 60, 120], np.int64) * 10**9, "first": 0, "last": 2, "threshold": 5e3,
            "primary": None}
    args.update(change)
    with pytest.raises(error, match=words):
        _screening.screen(**args)
