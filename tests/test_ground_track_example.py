"""examples/ground_track.py runs, prints a table whose first row ERFA confirms, and draws."""

import importlib.util
import os
import subprocess
import sys

import erfa
import numpy as np
import pytest

from conftest import TESTS_DIR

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
        rows.append((epoch, [float(x) for x in values]))
    return rows


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("ground_track", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def geodetic_by_erfa(example, epoch):
    """Latitude, longitude (rad) and height (m) of the example's satellite at `epoch`, from
    its GCRF position through ERFA alone (IAU 2006/2000A with UT1, polar motion and pole
    offsets of the EOP in use)."""
    from tavrolin.time import eop

    (position,), _ = example.circular_orbit(np.array([epoch]))
    e = eop.values(epoch)
    seconds = (epoch - np.datetime64(str(epoch)[:10], "ns")) / np.timedelta64(1, "s")
    y, mo, d = (int(x) for x in str(epoch)[:10].split("-"))
    u1, u2 = erfa.dtf2d("UTC", y, mo, d, 0, 0, 0.0)
    u2 += seconds / 86400.0
    t1, t2 = erfa.taitt(*erfa.utctai(u1, u2))
    b1, b2 = erfa.utcut1(u1, u2, e.ut1_utc[0])
    x, y, s = erfa.xys06a(t1, t2)
    c2t = erfa.c2tcio(
        erfa.c2ixys(x + e.dx[0], y + e.dy[0], s), erfa.era00(b1, b2), erfa.pom00(e.xp[0], e.yp[0], erfa.sp00(t1, t2))
    )
    lon, lat, alt = erfa.gc2gd(1, c2t @ position)
    return np.array([lat, lon, alt], dtype=float)


def test_the_first_row_agrees_with_erfa(example, tmp_path):
    rows = table(run_example(tmp_path))
    assert len(rows) == 25  # every hour of the day, both ends
    assert rows[0][0] == "2024-03-20T00:00:00" and rows[-1][0] == "2024-03-21T00:00:00"

    start, h = example.START, np.timedelta64(1, "s")
    now = geodetic_by_erfa(example, start)
    rates = (geodetic_by_erfa(example, start + h) - geodetic_by_erfa(example, start - h)) / 2.0
    lat, lon, alt = np.degrees(now[0]), np.degrees(now[1]), now[2] / 1e3
    lat_dot, lon_dot, alt_dot = np.degrees(rates[0]), np.degrees(rates[1]), rates[2]
    printed = rows[0][1]
    # Within rounding to the printed digits, plus 1e-4 m/s for the frame model's velocity.
    np.testing.assert_allclose(printed[:2], [lat, lon], rtol=0, atol=0.6e-4)
    np.testing.assert_allclose(printed[2], alt, rtol=0, atol=0.6e-3)
    np.testing.assert_allclose(printed[3:5], [lat_dot, lon_dot], rtol=0, atol=0.6e-6)
    np.testing.assert_allclose(printed[5], alt_dot, rtol=0, atol=0.6e-3)


def test_every_option(tmp_path):
    rows = table(run_example(tmp_path, "--every", "360", "--output", str(tmp_path / "x.png")))
    assert [epoch[11:16] for epoch, _ in rows] == ["00:00", "06:00", "12:00", "18:00", "00:00"]


@pytest.mark.skipif(
    importlib.util.find_spec("matplotlib") is None, reason="matplotlib is not installed"
)
def test_draws_the_png(tmp_path):
    out = run_example(tmp_path)
    png = tmp_path / "ground_track.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "ground track written to ground_track.png" in out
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
