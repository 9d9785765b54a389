"""examples/ground_track.py runs, prints a table and passes that skyfield confirms, and draws."""

import importlib.util
import math
import os
import subprocess
import sys

import erfa
import numpy as np
import pytest
from skyfield.api import EarthSatellite, wgs84
from skyfield.framelib import itrs

from support import TESTS_DIR

EXAMPLE = os.path.join(os.path.dirname(TESTS_DIR), "examples", "ground_track.py")


def run_example(cwd, *args, env=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        [sys.executable, EXAMPLE, *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=full_env,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def table(stdout):
    lines = stdout.splitlines()
    assert lines[0].startswith("time (UTC)")
    rows = []
    for line in lines[1:]:
        if not line.strip():
            break
        epoch, *values = line.split()
        rows.append((np.datetime64(epoch, "ns"), [float(x) for x in values]))
    return rows


def printed_passes(stdout):
    lines = stdout.splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("rise (UTC)")) + 1
    rows = []
    for line in lines[first:]:
        if not line.strip():
            break
        rise, culmination, set_, *values = line.split()
        day = rise[:11]
        times = [np.datetime64(t, "ns") for t in (rise, day + culmination, day + set_)]
        rows.append((times, [float(x) for x in values]))
    return rows


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("ground_track", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def stdout(tmp_path_factory):
    return run_example(tmp_path_factory.mktemp("example"))


def skyfield_satellite(example, ts):
    iss = example.element_set()
    return EarthSatellite(iss.line1, iss.line2, iss.name, ts)


def skyfield_time(ts, epochs):
    seconds = (np.asarray(epochs) - np.datetime64("2018-07-04", "ns")) / np.timedelta64(1, "s")
    return ts.utc(2018, 7, 4, 0, 0, seconds)


def test_the_table_agrees_with_skyfield(example, stdout, skyfield_ts):
    """Every row: skyfield's SGP4 state from the same element set, in its ITRS with the same
    Earth orientation, made geodetic on WGS84 by ERFA; the rates as central differences along
    skyfield's Earth-fixed velocity over +-1 s."""
    rows = table(stdout)
    assert len(rows) == 25  # every hour of the day, both ends
    assert rows[0][0] == example.START and rows[-1][0] == example.START + np.timedelta64(1, "D")
    epochs = np.array([epoch for epoch, _ in rows])
    printed = np.array([values for _, values in rows])

    sat = skyfield_satellite(example, skyfield_ts)
    r, v = sat.at(skyfield_time(skyfield_ts, epochs)).frame_xyz_and_velocity(itrs)
    r, v = r.m.T, v.m_per_s.T

    def geodetic(xyz):
        lon, lat, alt = erfa.gc2gd(1, xyz)  # 1: WGS84
        return np.stack([np.degrees(lat), np.degrees(lon), alt])

    now = geodetic(r)
    rates = (geodetic(r + v) - geodetic(r - v)) / 2.0
    # Within rounding to the printed digits.
    np.testing.assert_allclose(printed[:, 0:2], now[:2].T, rtol=0, atol=0.6e-4)
    np.testing.assert_allclose(printed[:, 2], now[2] / 1e3, rtol=0, atol=0.6e-3)
    np.testing.assert_allclose(printed[:, 3:5], rates[:2].T, rtol=0, atol=0.6e-6)
    np.testing.assert_allclose(printed[:, 5], rates[2], rtol=0, atol=0.6e-3)


def test_the_passes_agree_with_skyfield(example, stdout, skyfield_ts):
    """skyfield's find_events on the same element set and site: the same passes, each time
    within the rounding to the printed second; maximum elevation and azimuths within the
    printed digits."""
    rows = printed_passes(stdout)
    sat = skyfield_satellite(example, skyfield_ts)
    station = example.STATION
    topos = wgs84.latlon(math.degrees(station.lat), math.degrees(station.lon), station.alt)
    start = example.START
    t0, t1 = skyfield_time(skyfield_ts, [start, start + np.timedelta64(1, "D")])
    times, kinds = sat.find_events(topos, t0, t1, altitude_degrees=0.0)
    assert (kinds.reshape(-1, 3) == [0, 1, 2]).all()
    assert len(rows) == kinds.size // 3 >= 4
    expected = ((times.tt - t0.tt) * 86400.0).reshape(-1, 3)
    got = np.array([[(t - start) / np.timedelta64(1, "s") for t in row] for row, _ in rows])
    np.testing.assert_allclose(got, expected, rtol=0, atol=0.6)  # printed to the second

    at = skyfield_time(skyfield_ts, start + (expected.ravel() * 1e9).astype("timedelta64[ns]"))
    az = (sat - topos).at(at).altaz()[1].degrees.reshape(-1, 3)
    # The highest elevation skyfield gives within 2 s of its culmination, at 1 ms steps (its
    # culmination is good to a fraction of a second, and a pass near the zenith peaks sharply).
    near = (expected[:, 1:2] + np.arange(-2.0, 2.0, 1e-3)).ravel()
    alt = (sat - topos).at(skyfield_time(skyfield_ts, start + (near * 1e9).astype("timedelta64[ns]")))
    highest = alt.altaz()[0].degrees.reshape(len(rows), -1).max(axis=1)
    values = np.array([v for _, v in rows])
    np.testing.assert_allclose(values[:, 0], highest, rtol=0, atol=0.006)
    # Azimuth moves fastest at rise and set of a low pass: 1 s of slack is < 0.1 deg.
    np.testing.assert_allclose(values[:, 1:], az[:, [0, 2]], rtol=0, atol=0.1)


def test_every_option(tmp_path):
    rows = table(run_example(tmp_path, "--every", "360", "--output", str(tmp_path / "x.png")))
    assert [str(epoch)[11:16] for epoch, _ in rows] == ["00:00", "06:00", "12:00", "18:00", "00:00"]


@pytest.mark.skipif(
    importlib.util.find_spec("matplotlib") is None, reason="matplotlib is not installed"
)
def test_draws_the_png(tmp_path):
    out = run_example(tmp_path)
    png = tmp_path / "ground_track.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "ground track and sky plot written to ground_track.png" in out
    elsewhere = tmp_path / "sub" / "track.png"
    elsewhere.parent.mkdir()
    run_example(tmp_path, "--output", str(elsewhere))
    assert elsewhere.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_without_matplotlib_the_table_still_prints(tmp_path):
    blocker = tmp_path / "blocked"
    (blocker / "matplotlib").mkdir(parents=True)
    (blocker / "matplotlib" / "__init__.py").write_text("raise ImportError('blocked')\n")
    path = os.pathsep.join(filter(None, [str(blocker), os.environ.get("PYTHONPATH")]))
    out = run_example(tmp_path, env={"PYTHONPATH": path})
    assert len(table(out)) == 25
    assert 'pip install ".[demo]"' in out
    assert not (tmp_path / "ground_track.png").exists()
