"""Keplerian and equinoctial elements of position and velocity arrays: round trips over every
orbit class, the textbook formulas in extended precision (mpmath), and the conventions where
angles are undefined."""

import math

import mpmath
import numpy as np
import pytest

import tavrolin
from tavrolin.orbits import _kepler
from tavrolin.orbits.elements import (
    MU_EARTH,
    Equinoctial_dtype,
    Keplerian_dtype,
    equinoctial_from_vectors,
    keplerian_from_vectors,
    state_from_equinoctial,
    state_from_keplerian,
)

TWO_PI = 2.0 * math.pi
PER_CLASS = 170_000  # six classes: some 10^6 states


def _states(p, e, i, raan, argp, nu, mu=MU_EARTH):
    """States from elements by the perifocal frame and three rotations, written here apart
    from the kernel's own formulas."""
    radius = p / (1.0 + e * np.cos(nu))
    perifocal_r = np.stack([radius * np.cos(nu), radius * np.sin(nu), np.zeros_like(nu)], -1)
    speed = np.sqrt(mu / p)
    perifocal_v = np.stack([-speed * np.sin(nu), speed * (e + np.cos(nu)), np.zeros_like(nu)], -1)

    def rz(angle):
        c, s = np.cos(angle), np.sin(angle)
        z, o = np.zeros_like(angle), np.ones_like(angle)
        return np.stack([np.stack([c, -s, z], -1), np.stack([s, c, z], -1),
                         np.stack([z, z, o], -1)], -2)

    def rx(angle):
        c, s = np.cos(angle), np.sin(angle)
        z, o = np.zeros_like(angle), np.ones_like(angle)
        return np.stack([np.stack([o, z, z], -1), np.stack([z, c, -s], -1),
                         np.stack([z, s, c], -1)], -2)

    rotation = rz(raan) @ rx(i) @ rz(argp)
    return (np.einsum("nij,nj->ni", rotation, perifocal_r),
            np.einsum("nij,nj->ni", rotation, perifocal_v))


def _orbit_class(name, rng, n):
    u = lambda lo, hi: rng.uniform(lo, hi, n)  # noqa: E731
    log = lambda lo, hi: 10.0 ** rng.uniform(lo, hi, n)  # noqa: E731
    p = u(6.6e6, 5e7)
    e = u(0.0, 0.95)
    i = u(0.0, math.pi)
    if name == "near-circular":
        e = log(-12, -4)
    elif name == "near-equatorial":
        tilt = log(-12, -4)
        i = np.where(rng.uniform(size=n) < 0.5, tilt, math.pi - tilt)
    elif name == "near-parabolic":
        e = 1.0 + np.where(rng.uniform(size=n) < 0.5, -1.0, 1.0) * log(-12, -4)
    elif name == "strongly hyperbolic":
        e = log(0.5, 3)
    limit = np.where(e > 1.0, 0.98 * np.arccos(-1.0 / np.maximum(e, 1.0)), math.pi)
    if name == "near-parabolic":
        limit = np.minimum(limit, 2.5)  # within 20 p of the focus
    nu = rng.uniform(-1.0, 1.0, n) * limit
    return _states(p, e, i, u(0, TWO_PI), u(0, TWO_PI), nu)


CLASSES = ["elliptic", "near-circular", "near-equatorial", "near-parabolic",
           "strongly hyperbolic", "mixed"]


@pytest.fixture(scope="module")
def states():
    rng = np.random.default_rng(2024)
    out = {}
    for name in CLASSES[:-1]:
        out[name] = _orbit_class(name, rng, PER_CLASS)
    r = rng.normal(size=(PER_CLASS, 3)) * 1e7
    # Velocities of the order of the local circular speed: every conic, none near-radial.
    v = np.cross(r, rng.normal(size=(PER_CLASS, 3)))
    v *= (np.sqrt(MU_EARTH / np.linalg.norm(r, axis=1)) * rng.uniform(0.3, 1.8, PER_CLASS)
          / np.linalg.norm(v, axis=1))[:, None]
    out["mixed"] = (r, v)
    return out


def _relative(a, b):
    return np.linalg.norm(a - b, axis=-1) / np.linalg.norm(b, axis=-1)


@pytest.mark.parametrize("name", CLASSES)
def test_keplerian_round_trip_within_1e_12(states, name):
    r, v = states[name]
    elements = keplerian_from_vectors(r, v)
    r2, v2 = state_from_keplerian(elements)
    assert _relative(r2, r).max() < 1e-12
    assert _relative(v2, v).max() < 1e-12


@pytest.mark.parametrize("name", CLASSES)
def test_equinoctial_round_trip(states, name):
    r, v = states[name]
    # Retrograde equatorial orbits are the elements' one singularity: h, k grow as 1/(pi - i).
    h = np.cross(r, v)
    keep = h[:, 2] / np.linalg.norm(h, axis=1) > -0.999
    r, v = r[keep], v[keep]
    r2, v2 = state_from_equinoctial(equinoctial_from_vectors(r, v))
    assert _relative(r2, r).max() < 1e-12
    assert _relative(v2, v).max() < 1e-12


def _textbook(r, v, mu):
    """The elements by the textbook route (acos with quadrant checks, energy for a), at
    30 digits."""
    with mpmath.workdps(30):
        r = mpmath.matrix([mpmath.mpf(x) for x in r])
        v = mpmath.matrix([mpmath.mpf(x) for x in v])
        mu = mpmath.mpf(mu)

        def cross(a, b):
            return mpmath.matrix([a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                  a[0] * b[1] - a[1] * b[0]])

        def dot(a, b):
            return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]

        rn, vn2 = mpmath.sqrt(dot(r, r)), dot(v, v)
        h = cross(r, v)
        hn = mpmath.sqrt(dot(h, h))
        node = mpmath.matrix([-h[1], h[0], 0])
        nn = mpmath.sqrt(dot(node, node))
        ev = ((vn2 - mu / rn) * r - dot(r, v) * v) / mu
        e = mpmath.sqrt(dot(ev, ev))
        a = -mu / (2 * (vn2 / 2 - mu / rn))
        inc = mpmath.acos(h[2] / hn)
        raan = mpmath.atan2(node[1], node[0]) % (2 * mpmath.pi)
        argp = mpmath.acos(dot(node, ev) / (nn * e))
        if ev[2] < 0:
            argp = 2 * mpmath.pi - argp
        nu = mpmath.acos(dot(ev, r) / (e * rn))
        if dot(r, v) < 0:
            nu = 2 * mpmath.pi - nu
        if e < 1:
            E = 2 * mpmath.atan(mpmath.sqrt((1 - e) / (1 + e)) * mpmath.tan(nu / 2))
            M = (E - e * mpmath.sin(E)) % (2 * mpmath.pi)
        else:
            nu = nu - 2 * mpmath.pi if nu > mpmath.pi else nu
            H = 2 * mpmath.atanh(mpmath.sqrt((e - 1) / (e + 1)) * mpmath.tan(nu / 2))
            M = e * mpmath.sinh(H) - H
        return [float(x) for x in (a, e, inc, raan, argp, nu, hn * hn / mu, M)]


def test_elements_against_the_textbook_formulas_in_extended_precision():
    rng = np.random.default_rng(5)
    r, v = _orbit_class("elliptic", rng, 150)
    rh, vh = _orbit_class("strongly hyperbolic", rng, 100)
    r, v = np.concatenate([r, rh]), np.concatenate([v, vh])
    ours = keplerian_from_vectors(r, v)
    exact = np.array([_textbook(a, b, MU_EARTH) for a, b in zip(r, v)])
    for k, name in enumerate(Keplerian_dtype.names):
        if name in ("a", "p", "e"):
            np.testing.assert_allclose(ours[name], exact[:, k], rtol=1e-13, atol=1e-15,
                                       err_msg=name)
        if name == "M":
            hyperbolic = exact[:, 1] > 1.0
            np.testing.assert_allclose(ours[name][hyperbolic], exact[hyperbolic, k], rtol=1e-12,
                                       atol=1e-12, err_msg=name)
        if name in ("i", "raan", "argp", "nu", "M"):
            # Angles near 0 and 2 pi are one angle. Periapsis is known to the rounding of the
            # eccentricity vector (1e-16) divided by e.
            rows = exact[:, 1] < 1.0 if name == "M" else slice(None)
            diff = np.remainder(ours[name][rows] - exact[rows, k] + math.pi, TWO_PI) - math.pi
            small_e = name in ("argp", "nu", "M")
            bound = 1e-13 * (np.maximum(1.0, 1.0 / exact[rows, 1]) if small_e else 1.0)
            assert (np.abs(diff) <= bound).all(), (name, np.abs(diff / bound).max())


R, V = 7.0e6, math.sqrt(MU_EARTH / 7.0e6)


@pytest.mark.parametrize(
    "r, v, expected",
    [
        # Equatorial prograde ellipse, periapsis at 60 deg from x: raan = 0, argp = 60 deg.
        ((R * 0.5, R * math.sqrt(3) / 2, 0.0),
         (-1.1 * V * math.sqrt(3) / 2, 1.1 * V * 0.5, 0.0),
         {"raan": 0.0, "argp": math.pi / 3, "nu": 0.0}),
        # Retrograde equatorial circle at +y: raan = argp = 0, nu = 270 deg in the direction
        # of motion.
        ((0.0, R, 0.0), (V, 0.0, 0.0), {"i": math.pi, "raan": 0.0, "argp": 0.0,
                                        "nu": 1.5 * math.pi}),
        # Prograde equatorial circle at -x: nu is the true longitude, 180 deg.
        ((-R, 0.0, 0.0), (0.0, -V, 0.0), {"i": 0.0, "raan": 0.0, "argp": 0.0, "nu": math.pi}),
        # Circle inclined 30 deg, ascending node on y (raan 90 deg), 90 deg past the node:
        # argp = 0 and nu is the argument of latitude.
        ((-R * math.cos(math.pi / 6), 0.0, R * math.sin(math.pi / 6)),
         (0.0, -V, 0.0), {"i": math.pi / 6, "raan": math.pi / 2, "argp": 0.0,
                          "nu": math.pi / 2}),
    ],
)
def test_conventions_where_angles_are_undefined(r, v, expected):
    elements = keplerian_from_vectors(r, v)
    for name, value in expected.items():
        assert elements[name] == pytest.approx(value, abs=1e-12), name
    r2, v2 = state_from_keplerian(elements)
    np.testing.assert_allclose(r2, r, rtol=0, atol=1e-12 * R)
    np.testing.assert_allclose(v2, v, rtol=0, atol=1e-12 * V)


def test_exact_circles_and_equators_take_the_conventions_from_elements():
    # Elements of exactly circular and equatorial orbits, through states and back.
    n = 1000
    rng = np.random.default_rng(3)
    records = np.zeros(n, dtype=Keplerian_dtype)
    records["p"] = rng.uniform(7e6, 4e7, n)
    records["a"] = records["p"]
    records["i"] = np.where(np.arange(n) % 2 == 0, 0.0, rng.uniform(0.1, 3.0, n))
    records["raan"] = rng.uniform(0, TWO_PI, n)
    records["nu"] = rng.uniform(0, TWO_PI, n)
    r, v = state_from_keplerian(records)
    back = keplerian_from_vectors(r, v)
    assert (back["argp"] == 0.0).all() and (back["e"] < 1e-13).all()
    assert (back["raan"][0::2] == 0.0).all()
    longitude = records["raan"][0::2] + records["nu"][0::2]
    diff = np.remainder(back["nu"][0::2] - longitude + math.pi, TWO_PI) - math.pi
    np.testing.assert_allclose(diff, 0.0, atol=1e-12)


def test_semi_latus_rectum_stands_for_a_where_it_is_nan():
    records = np.zeros(2, dtype=Keplerian_dtype)
    records["a"], records["e"], records["nu"] = 1e7, 0.3, 1.0
    records["p"] = [np.nan, 1e7 * (1 - 0.09)]
    r, v = state_from_keplerian(records)
    np.testing.assert_array_equal(r[0], r[1])
    np.testing.assert_array_equal(v[0], v[1])


def test_shapes_and_foreign_records():
    r = np.full((2, 3, 3), 7e6) * np.eye(3)[None]
    v = np.roll(r, 1, axis=-1) * 1e-3
    elements = keplerian_from_vectors(r, v)
    assert elements.shape == (2, 3)
    r2, v2 = state_from_keplerian(elements)
    assert r2.shape == v2.shape == (2, 3, 3)
    # Records with the fields in another layout are read by name.
    other = np.dtype([(name, np.float64) for name in reversed(Keplerian_dtype.names)])
    swapped = np.empty(elements.shape, dtype=other)
    for name in Keplerian_dtype.names:
        swapped[name] = elements[name]
    np.testing.assert_array_equal(state_from_keplerian(swapped)[0], r2)
    equinoctial = equinoctial_from_vectors(r, v)
    assert equinoctial.dtype == Equinoctial_dtype and equinoctial.shape == (2, 3)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: keplerian_from_vectors(np.ones((3, 2)), np.ones((3, 2))), ValueError, "shape"),
        (lambda: keplerian_from_vectors(np.ones((3, 3)), np.ones((2, 3))), ValueError, "shape"),
        (lambda: keplerian_from_vectors(np.ones(3), np.ones(3), mu=-1.0), ValueError, "mu"),
        (lambda: state_from_keplerian(np.zeros(2, dtype=[("a", float)])), TypeError, "missing"),
        (lambda: state_from_equinoctial(np.zeros(1, dtype=Equinoctial_dtype), mu=0.0),
         ValueError, "mu"),
    ],
)
def test_bad_inputs_are_refused(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.fixture
def threads():
    before = tavrolin.get_num_threads()
    yield tavrolin.set_num_threads
    tavrolin.set_num_threads(before)


def test_kernels_are_bit_identical_for_any_thread_count(states, threads):
    r, v = states["mixed"]
    results = []
    for count in (1, 4, 7):
        threads(count)
        elements = np.empty(len(r), dtype=Keplerian_dtype)
        _kepler.fill_keplerian(MU_EARTH, r, v, elements)
        r2, v2 = np.empty_like(r), np.empty_like(v)
        _kepler.fill_states(MU_EARTH, elements, r2, v2)
        results.append((elements.tobytes(), r2, v2))
    for other in results[1:]:
        assert other[0] == results[0][0]
        assert np.array_equal(other[1], results[0][1]) and np.array_equal(other[2], results[0][2])
