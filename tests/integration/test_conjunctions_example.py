"""examples/conjunctions.py runs on a reduced catalogue, prints a table that the screening's own
records confirm, and draws."""

import os
import subprocess
import sys
import warnings

import numpy as np

from support import TESTS_DIR
from tavrolin.conjunctions import screen
from tavrolin.sources.omm import read_omm
from tavrolin.sources.tle import ElementSetAgeWarning

EXAMPLE = os.path.join(os.path.dirname(TESTS_DIR), "examples", "conjunctions.py")


def test_prints_the_closest_approaches_and_draws(tmp_path):
    png = tmp_path / "c.png"
    result = subprocess.run(
        [sys.executable, EXAMPLE, "--objects", "3000", "--hours", "2", "--output", str(png)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("3000 objects") and "conjunctions under 5000 m" in lines[0]
    first = lines.index(next(line for line in lines if line.startswith("object 1"))) + 1
    rows = []
    for line in lines[first:]:
        if not line.strip():
            break
        rows.append(line)
    assert len(rows) == 10
    misses = [float(row[-25:].split()[0]) for row in rows]
    assert misses == sorted(misses)
    # The same ten from the screening itself.
    sets = read_omm(os.path.join(os.path.dirname(EXAMPLE), "celestrak-on-orbit-2024-11-01.csv.gz"))[:3000]
    with warnings.catch_warnings():
        # Some of the catalogue's element sets are over two weeks old on the day.
        warnings.simplefilter("ignore", ElementSetAgeWarning)
        found = screen(sets, "2024-11-01T00:00", "2024-11-01T02:00", 5000.0)
    expected = np.sort(found, order="miss_distance")[:10]
    np.testing.assert_allclose(misses, expected["miss_distance"], atol=0.051)
    for row, c in zip(rows, expected):
        assert f" {int(c['id1']):>7} " in row and f" {int(c['id2']):>7} " in row
        assert str(c["tca"].astype("datetime64[ms]")) in row
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
