"""Two-body propagation in universal variables against a Taylor-series integration in
extended precision (mpmath's odefun), its constants of motion over a hundred orbits, and the
StateVector functions (two-body, J2) with the real sibling modules."""

import math

import mpmath
import numpy as np
import pytest

import tavrolin
from tavrolin.coords.state import StateVector
from tavrolin.orbits import _kepler
from tavrolin.orbits.elements import (MU_EARTH, equinoctial, equinoctial_from_vectors, keplerian,
                                      keplerian_from_vectors)
from tavrolin.orbits.kepler import j2_propagate, propagate

MU = 1.0  # units in which the orbits below have periods of a few seconds


def _propagate(r0, v0, dt, mu=MU):
    dt = np.atleast_1d(np.asarray(dt, dtype=float))
    r0 = np.broadcast_to(np.asarray(r0, dtype=float), (dt.size, 3))
    v0 = np.broadcast_to(np.asarray(v0, dtype=float), (dt.size, 3))
    r, v = np.empty((dt.size, 3)), np.empty((dt.size, 3))
    _kepler.propagate(mu, r0, v0, dt, r, v)
    return r, v


def _integrated(r0, v0, times):
    """The states at `times` by mpmath's Taylor-series integrator at 22 digits."""
    with mpmath.workdps(22):

        def field(_, y):
            x, y_, z = y[:3]
            r3 = (x * x + y_ * y_ + z * z) ** mpmath.mpf(1.5)
            return [y[3], y[4], y[5], -MU * x / r3, -MU * y_ / r3, -MU * z / r3]

        solution = mpmath.odefun(field, 0, [mpmath.mpf(c) for c in (*r0, *v0)])
        return np.array([[float(c) for c in solution(mpmath.mpf(t))] for t in times])


# Initial states at periapsis (radius 1 - e or so) and the times to compare at.
ORBITS = {
    "inclined ellipse e=0.7": ([0.3, 0.0, 0.0], [0.0, 2.3, 0.8], [0.7, 3.1, 9.5]),
    "hyperbola e=1.9": ([1.0, 0.0, 0.0], [0.0, 1.2, 1.2], [0.5, 2.0, 6.0]),
    "near-parabola": ([1.0, 0.0, 0.0], [0.0, 0.0, math.sqrt(2.0) * (1 - 1e-9)], [0.4, 3.0]),
}


@pytest.mark.parametrize("name", ORBITS)
def test_against_an_extended_precision_integration(name):
    r0, v0, times = ORBITS[name]
    expected = _integrated(r0, v0, times)
    r, v = _propagate(r0, v0, times)
    np.testing.assert_allclose(
        np.linalg.norm(r - expected[:, :3], axis=1) / np.linalg.norm(expected[:, :3], axis=1),
        0.0, atol=1e-13)
    np.testing.assert_allclose(
        np.linalg.norm(v - expected[:, 3:], axis=1) / np.linalg.norm(expected[:, 3:], axis=1),
        0.0, atol=1e-13)
    # Backwards from the end state to the start.
    rb, vb = _propagate(r[-1], v[-1], -times[-1])
    np.testing.assert_allclose(rb[0], r0, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "r0, v0",
    [
        ([1.0, 0.0, 0.0], [0.0, 1.0, 1e-13]),  # circular, equatorial
        ([0.5, 0.2, 0.1], [-0.3, 1.5, 0.4]),  # ellipse e ~ 0.4
        ([0.02, 0.0, 0.0], [0.0, 9.99, 0.3]),  # ellipse e ~ 0.997
    ],
)
def test_energy_and_angular_momentum_kept_over_a_hundred_orbits(r0, v0):
    r0, v0 = np.array(r0), np.array(v0)
    energy0 = 0.5 * v0 @ v0 - MU / np.linalg.norm(r0)
    a = -MU / (2.0 * energy0)
    period = 2.0 * math.pi * math.sqrt(a**3 / MU)
    times = np.linspace(0.0, 100.0 * period, 100_001)
    r, v = _propagate(r0, v0, times)
    energy = 0.5 * np.einsum("ij,ij->i", v, v) - MU / np.linalg.norm(r, axis=1)
    h = np.cross(r, v)
    h0 = np.cross(r0, v0)
    assert np.abs(energy / energy0 - 1.0).max() < 1e-13
    assert (np.linalg.norm(h - h0, axis=1) / np.linalg.norm(h0)).max() < 1e-13
    # After whole periods the state comes back to itself.
    np.testing.assert_allclose(r[-1], r0, rtol=0, atol=1e-11 * np.linalg.norm(r0) * 100)


def test_zero_step_gives_the_state_and_failures_give_nan():
    r, v = _propagate([1.0, 2.0, 3.0], [0.1, -0.2, 0.3], [0.0])
    np.testing.assert_array_equal(r[0], [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(v[0], [0.1, -0.2, 0.3])
    r, _ = _propagate([np.nan, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0])
    assert np.isnan(r).all()


@pytest.fixture
def threads():
    before = tavrolin.get_num_threads()
    yield tavrolin.set_num_threads
    tavrolin.set_num_threads(before)


def test_bit_identical_for_any_thread_count(threads):
    rng = np.random.default_rng(4)
    n = 50_000
    r0 = rng.normal(size=(n, 3))
    v0 = rng.normal(size=(n, 3))
    dt = rng.uniform(-20.0, 20.0, n)
    results = []
    for count in (1, 5):
        threads(count)
        r, v = np.empty((n, 3)), np.empty((n, 3))
        _kepler.propagate(MU, r0, v0, dt, r, v)
        results.append((r, v))
    assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(*results))


# ------------------------------------------------------------ StateVector functions


@pytest.fixture(scope="module")
def ours():
    res = {}
    t0 = np.datetime64("2016-12-31T23:50:00", "ns")
    r0 = np.array([[7.0e6, 0.0, 0.0], [0.0, 8.0e6, 1.0e6]])
    v0 = np.array([[0.0, 5.5e3, 5.0e3], [-7.0e3, 0.0, 1.0e3]])
    sv = StateVector(np.array([t0, t0]), r0, v0, "gcrf")
    one = StateVector(t0, r0[:1], v0[:1], "teme")

    # One state to many epochs, over the leap second at the end of 2016.
    steps = np.array([0, 600, 1200], dtype="timedelta64[s]")
    out = propagate(one, t0 + steps)
    res["one_r"], res["one_frame"] = out.r, out.frame.name
    res["one_utc"] = out.time.utc.astype("int64")
    # N states to N epochs, and N states to one epoch.
    res["pair_r"] = propagate(sv, t0 + steps[1:]).r
    res["to_one_r"] = propagate(sv, t0 + steps[2]).r
    res["to_one_n"] = propagate(sv, t0 + steps[2]).time.size
    res["kernel_dt"] = np.array([0.0, 601.0, 1201.0])  # the leap second counted
    r, v = np.empty((3, 3)), np.empty((3, 3))
    _kepler.propagate(MU_EARTH, np.repeat(r0[:1], 3, 0), np.repeat(v0[:1], 3, 0),
                      res["kernel_dt"], r, v)
    res["kernel_r"] = r

    res["elements"] = keplerian(sv)
    res["elements_direct"] = keplerian_from_vectors(r0, v0)
    res["mee"] = equinoctial(one)
    res["mee_direct"] = equinoctial_from_vectors(r0[:1], v0[:1])

    errors = []
    for call in (lambda: keplerian(sv.to_frame("itrf")),
                 lambda: equinoctial(sv.to_frame("itrf")),
                 lambda: propagate(sv.to_frame("itrf"), t0),
                 lambda: propagate(sv, t0 + np.arange(3) * np.timedelta64(1, "s")),
                 lambda: j2_propagate(StateVector(t0, np.array([[7e6, 0, 0]]),
                                                  np.array([[0, 11e3, 0]]), "gcrf"), t0)):
        try:
            call()
            errors.append("no error")
        except ValueError as exc:
            errors.append(str(exc))
    res["errors"] = np.array(errors)

    # J2: a sun-synchronous orbit at 800 km, and the critical inclination.
    day = np.timedelta64(86400, "s")
    a = 6378137.0 + 800e3
    inc = math.radians(98.6)
    speed = math.sqrt(MU_EARTH / a)
    sso = StateVector(t0, np.array([[a, 0, 0]]),
                      np.array([[0, speed * math.cos(inc), speed * math.sin(inc)]]), "gcrf")
    res["sso"] = keplerian(j2_propagate(sso, t0 + np.arange(2) * day))
    rp = 6378137.0 + 1000e3
    e = 0.7
    crit = math.acos(math.sqrt(1 / 5))
    vp = math.sqrt(MU_EARTH * (1 + e) / rp)
    molniya = StateVector(t0, np.array([[rp, 0, 0]]),
                          np.array([[0, vp * math.cos(crit), vp * math.sin(crit)]]), "gcrf")
    res["molniya"] = keplerian(j2_propagate(molniya, t0 + np.arange(2) * 10 * day))
    res["j2_zero"] = j2_propagate(molniya, t0 + 3 * day, j2=0.0).r
    res["two_body"] = propagate(molniya, t0 + 3 * day).r
    return res


def test_states_map_to_epochs(ours):
    np.testing.assert_allclose(ours["one_r"], ours["kernel_r"], rtol=1e-15)
    assert ours["one_frame"] == "TEME"
    assert ours["one_utc"].size == 3
    assert ours["pair_r"].shape == (2, 3) and ours["to_one_r"].shape == (2, 3)
    assert ours["to_one_n"] == 2
    np.testing.assert_allclose(ours["to_one_r"][0], ours["kernel_r"][2], rtol=1e-15)
    np.testing.assert_allclose(ours["pair_r"][0], ours["kernel_r"][1], rtol=1e-15)


def test_elements_of_a_state_vector(ours):
    np.testing.assert_array_equal(ours["elements"], ours["elements_direct"])
    np.testing.assert_array_equal(ours["mee"], ours["mee_direct"])


@pytest.mark.parametrize(
    "index, match",
    [(0, "inertial"), (1, "inertial"), (2, "inertial"), (3, "2 states and 3 epochs"),
     (4, "elliptic")],
)
def test_refusals(ours, index, match):
    assert match in ours["errors"][index]


def test_j2_drift_against_published_figures(ours):
    # A sun-synchronous orbit turns its node eastwards by 360 deg a tropical year.
    sso = ours["sso"]
    drift = math.degrees(sso["raan"][1] - sso["raan"][0])
    assert drift == pytest.approx(360.0 / 365.2422, rel=0.02)
    # At the critical inclination the perigee stands still.
    molniya = ours["molniya"]
    assert abs(molniya["argp"][1] - molniya["argp"][0]) < 1e-9
    assert molniya["raan"][1] != molniya["raan"][0]
    np.testing.assert_allclose(ours["j2_zero"], ours["two_body"], rtol=1e-9)
