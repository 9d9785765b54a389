"""Conjunction screening against a brute force written here: the `sgp4` package at every second
for every object, every local minimum of every pair refined on the distance of its positions."""

import pathlib
import warnings

import distributed
import numpy as np
import pytest
from sgp4.api import SatrecArray

from support import TESTS_DIR
from tavrolin.catalog import propagate_catalog
from tavrolin.conjunctions import screen
from tavrolin.dask import screen as dask_screen
from tavrolin.sources.omm import read_omm
from tavrolin.sources.tle import ElementSetAgeWarning

CATALOGUE = str(pathlib.Path(TESTS_DIR).parent / "examples" / "celestrak-on-orbit-2024-11-01.csv.gz")
START = np.datetime64("2024-11-01T00:00", "ns")
HOURS = 2
THRESHOLD = 10_000.0

# The ISS with its visitors and cubesats, the debris of a break-up of 2024 and a launch of 2024:
# objects that crowd, in low orbits where motion is fastest and the margins largest.
STOP = START + np.timedelta64(HOURS, "h")


def picked_sets():
    everything = read_omm(CATALOGUE)
    debris = [s for s in everything if (s.designator or "").startswith("2024-140")]
    others = [s for s in everything if (s.designator or "").startswith(("1998-067", "2024-191"))]
    return debris + others


@pytest.fixture(scope="module")
def screened():
    # Some of the objects' element sets are over two weeks old on the day.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ElementSetAgeWarning)
        sets = picked_sets()
        full = screen(sets, START, STOP, THRESHOLD)
        # Objects in some of the conjunctions, both of one pair among them, and one in none.
        primaries = sorted({int(full[0]["id2"]), int(full[2]["id1"]), int(full[2]["id2"]), 25544})
        some = screen(sets, START, STOP, THRESHOLD, primaries=primaries)
        cat = propagate_catalog(sets, START + np.arange(HOURS * 360 + 1) * np.timedelta64(10, "s"))
        sampled = screen(cat, START, STOP, THRESHOLD)
        with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                      dashboard_address=":0") as cluster, distributed.Client(cluster):
            spread = dask_screen(sets, START, STOP, THRESHOLD, slices=5)
            spread_some = dask_screen(sets, START, STOP, THRESHOLD, primaries=primaries, slices=3)
    return dict(full=full, some=some, primaries=np.array(primaries), spread=spread,
                spread_some=spread_some, sampled=sampled)


def brute_force(satrecs, ids, threshold):
    """Every local minimum below ``threshold`` of the distance of every pair over the window:
    SGP4 at 1 s steps, pairs that come within 500 km on a 60 s grid (15 km/s for 30 s is 450 km)
    kept, each discrete minimum of the 1 s series refined by golden section on the distance of
    SGP4 positions to 1e-5 s."""
    seconds = np.arange(0, HOURS * 3600 + 1, 1.0)
    jd0 = 2460615.5  # 2024-11-01T00:00 UTC
    batch = SatrecArray(satrecs)
    e, r, _ = batch.sgp4(np.full(seconds.size, jd0), seconds / 86400.0)
    r = np.where((e == 0)[..., None], r * 1000.0, np.nan)
    coarse = r[:, ::60]
    n = len(satrecs)
    i, j = np.triu_indices(n, 1)
    near = np.zeros(i.size, bool)
    for lo in range(0, i.size, 20000):
        d = np.linalg.norm(coarse[i[lo:lo + 20000]] - coarse[j[lo:lo + 20000]], axis=2)
        near[lo:lo + 20000] = np.nanmin(d, axis=1) < 500e3
    i, j = i[near], j[near]
    rows, cols = [], []
    for lo in range(0, i.size, 500):
        d = np.linalg.norm(r[i[lo:lo + 500]] - r[j[lo:lo + 500]], axis=2)
        inner = d[:, 1:-1]
        row, col = np.nonzero((inner < d[:, :-2]) & (inner <= d[:, 2:]) & (inner < threshold + 1000.0))
        rows.append(row + lo)
        cols.append(col)
    rows, cols = np.concatenate(rows), np.concatenate(cols)

    def distance(a, b, t):
        ea, ra, _ = satrecs[a].sgp4(jd0, t / 86400.0)
        eb, rb, _ = satrecs[b].sgp4(jd0, t / 86400.0)
        return np.inf if ea or eb else 1000.0 * float(np.linalg.norm(np.subtract(ra, rb)))

    found = []
    golden = (np.sqrt(5.0) - 1.0) / 2.0
    for row, col in zip(rows.tolist(), cols.tolist()):
        a, b = int(i[row]), int(j[row])
        lo, hi = seconds[col], seconds[col + 2]
        x1, x2 = hi - golden * (hi - lo), lo + golden * (hi - lo)
        f1, f2 = distance(a, b, x1), distance(a, b, x2)
        while hi - lo > 1e-5:
            if f1 < f2:
                hi, x2, f2 = x2, x1, f1
                x1 = hi - golden * (hi - lo)
                f1 = distance(a, b, x1)
            else:
                lo, x1, f1 = x1, x2, f2
                x2 = lo + golden * (hi - lo)
                f2 = distance(a, b, x2)
        t = (lo + hi) / 2.0
        dist = distance(a, b, t)
        if dist < threshold and 0.0 < t < seconds[-1]:
            first, second = sorted((int(ids[a]), int(ids[b])))
            found.append((first, second, t, dist))
    return found


@pytest.fixture(scope="module")
def reference():
    sets = picked_sets()
    return brute_force([s.satrec for s in sets], np.array([s.satnum for s in sets]), THRESHOLD)


def seconds_of(tca):
    return (tca - START) / np.timedelta64(1, "s")


def test_finds_every_minimum_of_the_brute_force_and_nothing_else(screened, reference):
    full = screened["full"]
    assert len(reference) >= 10  # the picked objects do crowd
    assert (full["id1"] < full["id2"]).all()
    assert (np.diff(full["tca"].view(np.int64)) >= 0).all()
    got = {(int(c["id1"]), int(c["id2"])): [] for c in full}
    for c in full:
        got[(int(c["id1"]), int(c["id2"]))].append((seconds_of(c["tca"]), float(c["miss_distance"])))
    matched = 0
    for first, second, t, dist in reference:
        candidates = got.get((first, second), [])
        best = min(candidates, key=lambda x: abs(x[0] - t), default=None)
        assert best is not None and abs(best[0] - t) < 1.0, (first, second, t, dist)
        assert abs(best[1] - dist) < 1.0, (first, second, t, dist, best)
        # Where the minimum is flat (slow relative motion) the distance decides, to 1 mm.
        assert abs(best[0] - t) < 1e-3 or abs(best[1] - dist) < 1e-3, (first, second, t, dist, best)
        matched += 1
    # Nothing the brute force lacks.
    assert len(full) == matched == len(reference)


def test_relative_state_at_closest_approach(screened):
    full = screened["full"]
    rel = full["relative_position"]
    np.testing.assert_allclose(np.linalg.norm(rel, axis=1), full["miss_distance"], rtol=1e-9)
    assert (full["relative_speed"] > 0).all()


def test_primaries_give_the_subset_of_the_full_screening(screened):
    full, some, primaries = screened["full"], screened["some"], set(screened["primaries"].tolist())
    assert len(some) > 0
    assert set(some["id1"].tolist()) <= primaries
    expected = sorted(
        (min(a, b) if (a in primaries and b in primaries) else (a if a in primaries else b),
         b if a in primaries and (b not in primaries or a < b) else a, str(t))
        for a, b, t in zip(full["id1"].tolist(), full["id2"].tolist(), full["tca"])
        if a in primaries or b in primaries
    )
    assert sorted((int(a), int(b), str(t)) for a, b, t in zip(some["id1"], some["id2"], some["tca"])) == expected


def test_dask_on_processes_gives_exactly_the_in_memory_result(screened):
    assert screened["spread"].tobytes() == screened["full"].tobytes()
    assert screened["spread_some"].tobytes() == screened["some"].tobytes()


def test_a_catalogue_is_screened_on_the_interpolant_of_its_states(screened):
    """States every 10 s: the same conjunctions, within what the cubic Hermite interpolant of
    SGP4's states at 10 s moves them (metres, tens of milliseconds; not SGP4 itself)."""
    full, sampled = screened["full"], screened["sampled"]
    assert sampled[["id1", "id2"]].tolist() == full[["id1", "id2"]].tolist()
    np.testing.assert_allclose(sampled["miss_distance"], full["miss_distance"], atol=5.0)
    slow = full["relative_speed"] < 50.0
    dt = np.abs((sampled["tca"] - full["tca"]) / np.timedelta64(1, "s"))
    assert (dt[~slow] < 0.05).all()


@pytest.mark.parametrize(
    "change, error, words",
    [
        ({"threshold": -1.0}, ValueError, "threshold must be a positive"),
        ({"threshold": float("nan")}, ValueError, "threshold must be a positive"),
        ({"threshold": "5 km"}, TypeError, "threshold must be a number"),
        ({"stop": "2024-11-01T00:00"}, ValueError, "stop must be after start"),
        ({"primaries": [99999]}, ValueError, "catalogue number 99999"),
        ({"sources": "ISS"}, TypeError, "sources must be a sequence"),
        ({"sources": []}, ValueError, "no element sets"),
        ({"sources": [1, 2]}, TypeError, "item 0 is a int"),
    ],
)
def test_bad_arguments_are_named(change, error, words):
    from tavrolin.conjunctions import screen
    from tavrolin.sources.omm import read_omm

    args = {"sources": read_omm(CATALOGUE)[:2], "start": "2024-11-01T00:00", "stop": "2024-11-01T01:00",
            "threshold": 5000.0, "primaries": None}
    args.update(change)
    with pytest.raises(error, match=words):
        screen(args.pop("sources"), args.pop("start"), args.pop("stop"), args.pop("threshold"), **args)
