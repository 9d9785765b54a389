"""Operations with the real frames, time and ellipsoid modules leave their inputs' reference
counts and the traced memory as they were (tests/unit/test_leaks.py has every operation with
the doubles)."""

import numpy as np

from leakcheck.steady import assert_steady
from tavrolin.coords.state import COE, Geo, StateVector
from tavrolin.frames.frames import TEME
from tavrolin.mathtools.ellipsoid.ellipsoid import GRS80
from tavrolin.time.time import Time


def test_real_siblings_leave_nothing_behind():
    # A transformation with the real frames takes milliseconds: fewer calls, and a slack that
    # one lost block per call still exceeds.
    t = Time(np.datetime64("2026-03-20T12:00:00") + np.arange(3) * np.timedelta64(60, "s"))
    r = np.array([[6778137.0, 0, 0], [6777000.0, 450000.0, 0], [6775000.0, 900000.0, 0]])
    v = np.array([[0, 7668.6, 0], [-510.0, 7650.0, 0], [-1020.0, 7600.0, 0]])
    sv = StateVector(t, r, v)
    g = sv.geo()
    inputs = dict(t=t, r=r, v=v, sv=sv, g=g, teme=TEME, grs80=GRS80)
    for op in (lambda: sv.itrf, lambda: sv.to_frame(TEME), lambda: sv.geo(GRS80)):
        assert_steady(op, inputs, loops=300, slack=4096)
    for op, raises in (
        (lambda: StateVector(t, r, v, "itrf"), None),
        (lambda: (g.lat, g.lon, g.alt, g.lat_dot, g.lon_dot, g.alt_dot), None),
        (lambda: Geo(t, lat=0.1, lon=0.2), None),
        (lambda: COE(t), None),
        (lambda: sv.to_frame("nowhere"), KeyError),
        (lambda: StateVector("not a time", r, v), ValueError),
    ):
        assert_steady(op, inputs, loops=3000, raises=raises)
