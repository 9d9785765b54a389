"""examples/catalogue.py runs on part of the shipped catalogue, counts every object in one
orbit class, and draws."""

import os
import subprocess
import sys

import pytest

from support import TESTS_DIR

EXAMPLE = os.path.join(os.path.dirname(TESTS_DIR), "examples", "catalogue.py")
CLASSES = ("LEO", "MEO", "GEO", "HEO", "decayed")


def test_a_reduced_run_counts_every_object_once_and_draws(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "catalogue.png"
    result = subprocess.run(
        [sys.executable, EXAMPLE, "--objects", "400", "--step", "180", "--output", str(png)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert any(line.startswith("propagate a day") and line.endswith(" s") for line in lines)
    assert "400 objects at 9 epochs (3,600 states)" in lines
    counts = {line.split()[0]: int(line.split()[1]) for line in lines if line.split()[:1] and line.split()[0] in CLASSES}
    assert set(counts) == set(CLASSES) and sum(counts.values()) == 400
    # The first objects of the catalogue are the old ones, mostly low and none decaying in a day.
    assert counts["LEO"] > counts["MEO"] > 0 and counts["GEO"] > 0 and counts["decayed"] == 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and png.stat().st_size > 50_000


def test_bad_options_are_refused(tmp_path):
    result = subprocess.run([sys.executable, EXAMPLE, "--step", "0"], capture_output=True, text=True,
                            cwd=tmp_path, timeout=60)
    assert result.returncode == 2 and "--step and --objects must be at least 1" in result.stderr
