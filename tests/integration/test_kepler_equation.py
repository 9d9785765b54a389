"""Kepler's equation and the anomalies, against roots and formulas in extended precision
(mpmath)."""

import math

import mpmath
import numpy as np
import pytest

import tavrolin
from tavrolin.orbits import _kepler
from tavrolin.orbits.kepler import (
    eccentric_to_mean,
    eccentric_to_true,
    hyperbolic_to_mean,
    hyperbolic_to_true,
    mean_to_eccentric,
    mean_to_hyperbolic,
    mean_to_true,
    true_to_eccentric,
    true_to_hyperbolic,
    true_to_mean,
)

ULP_LIMIT = 4.0


def _root(M, e, start, hyperbolic):
    """The root of Kepler's equation at 40 digits, by Newton's steps from `start` (the
    residual is monotonic, so the root is unique and the steps converge quadratically)."""
    M, e, x = mpmath.mpf(M), mpmath.mpf(e), mpmath.mpf(start)
    for _ in range(6):
        if hyperbolic:
            x -= (e * mpmath.sinh(x) - x - M) / (e * mpmath.cosh(x) - 1)
        else:
            x -= (x - e * mpmath.sin(x) - M) / (1 - e * mpmath.cos(x))
    return x


def _ulps(ours, M, e, hyperbolic):
    errors = []
    with mpmath.workdps(40):
        for m, ecc, x in zip(M, e, ours):
            exact = _root(m, ecc, x, hyperbolic)
            errors.append(float(abs(mpmath.mpf(x) - exact)) / np.spacing(abs(float(exact))))
    return np.array(errors)


def _grid(values, eccentricities):
    M, e = np.meshgrid(values, eccentricities)
    return M.ravel(), e.ravel()


def test_elliptic_within_a_few_ulp_over_m_and_e():
    rng = np.random.default_rng(7)
    # Uniform over the half turn, and down to 1e-12 rad from periapsis; e uniform, and up to
    # within 1e-12 of 1, where the equation loses its digits near periapsis.
    M = np.concatenate([rng.uniform(0.0, math.pi, 40), 10.0 ** rng.uniform(-12, 0, 40), [math.pi]])
    e = np.concatenate([[0.0], rng.uniform(0.0, 1.0, 30), 1.0 - 10.0 ** rng.uniform(-12, -0.3, 40)])
    M, e = _grid(M, e)
    E = mean_to_eccentric(M, e)
    errors = _ulps(E, M, e, hyperbolic=False)
    worst = int(errors.argmax())
    assert errors.max() <= ULP_LIMIT, (M[worst], e[worst], errors[worst])


def test_hyperbolic_within_a_few_ulp():
    rng = np.random.default_rng(8)
    M = np.concatenate([rng.uniform(0.0, 100.0, 25), 10.0 ** rng.uniform(-12, 0, 25), [1e6]])
    e = np.concatenate([1.0 + 10.0 ** rng.uniform(-12, 0, 25), 1.0 + 10.0 ** rng.uniform(0, 4, 15)])
    M, e = _grid(M, e)
    H = mean_to_hyperbolic(M, e)
    errors = _ulps(H, M, e, hyperbolic=True)
    worst = int(errors.argmax())
    assert errors.max() <= ULP_LIMIT, (M[worst], e[worst], errors[worst])


@pytest.mark.parametrize("e", [0.0, 0.3, 0.999999])
def test_sign_and_turn_of_the_mean_anomaly_are_kept(e):
    M = np.linspace(0.01, math.pi, 50)
    E = mean_to_eccentric(M, e)
    np.testing.assert_array_equal(mean_to_eccentric(-M, e), -E)
    for turns in (-3, 1, 1000):
        shifted = mean_to_eccentric(M + turns * 2.0 * math.pi, e)
        np.testing.assert_allclose(shifted - turns * 2.0 * math.pi, E, rtol=0, atol=1e-11)
    assert np.array_equal(mean_to_hyperbolic(-M, 1.5 + e), -mean_to_hyperbolic(M, 1.5 + e))


def test_mean_anomaly_keeps_its_digits_near_periapsis():
    E = np.array([1e-9, 1e-5, 0.3, 0.9, 2.0])
    e = 1.0 - 1e-10
    with mpmath.workdps(40):
        exact = [mpmath.mpf(x) - mpmath.mpf(e) * mpmath.sin(mpmath.mpf(x)) for x in E]
        exact_h = [mpmath.mpf(2 - e) * mpmath.sinh(mpmath.mpf(x)) - mpmath.mpf(x) for x in E]
    np.testing.assert_allclose(eccentric_to_mean(E, e), np.array(exact, dtype=float), rtol=4e-16)
    np.testing.assert_allclose(
        hyperbolic_to_mean(E, 2 - e), np.array(exact_h, dtype=float), rtol=4e-16
    )


def test_anomaly_conversions_against_their_definitions():
    rng = np.random.default_rng(9)
    E = rng.uniform(-math.pi, math.pi, 200)
    e = rng.uniform(0.0, 0.99, 200)
    nu = eccentric_to_true(E, e)
    with mpmath.workdps(30):
        exact = [
            mpmath.atan2(mpmath.sqrt(1 - mpmath.mpf(k) ** 2) * mpmath.sin(x), mpmath.cos(x) - k)
            for x, k in zip(E, e)
        ]
    np.testing.assert_allclose(nu, np.array(exact, dtype=float), rtol=0, atol=1e-14)
    np.testing.assert_allclose(true_to_eccentric(nu, e), E, rtol=0, atol=1e-14)
    H = rng.uniform(-20.0, 20.0, 200)
    eh = 1.0 + rng.uniform(1e-3, 10.0, 200)
    nu_h = hyperbolic_to_true(H, eh)
    with mpmath.workdps(30):
        exact_h = [
            mpmath.atan2(mpmath.sqrt(mpmath.mpf(k) ** 2 - 1) * mpmath.sinh(x), k - mpmath.cosh(x))
            for x, k in zip(H, eh)
        ]
    np.testing.assert_allclose(nu_h, np.array(exact_h, dtype=float), rtol=0, atol=1e-13)
    np.testing.assert_allclose(true_to_hyperbolic(nu_h[np.abs(H) < 15], eh[np.abs(H) < 15]),
                               H[np.abs(H) < 15], rtol=1e-10)


def test_true_and_mean_anomaly_for_every_conic():
    nu = np.array([-2.0, -0.5, 0.0, 0.4, 1.5, 2.5])
    for e in (0.0, 0.5, 1.0, 1.5):
        nus = nu[np.abs(nu) < math.acos(-1.0 / e)] if e > 1 else nu
        back = mean_to_true(true_to_mean(nus, e), e)
        np.testing.assert_allclose(np.remainder(back - nus + math.pi, 2 * math.pi) - math.pi,
                                   0.0, atol=1e-13)
    # Barker's equation at a value with one answer: nu = 90 deg, D = 1, M = 4/3.
    assert true_to_mean(math.pi / 2, 1.0) == pytest.approx(4.0 / 3.0, rel=1e-15)
    assert math.isnan(true_to_hyperbolic(3.0, 1.5))  # beyond the asymptote


@pytest.mark.parametrize(
    "function, e",
    [(mean_to_eccentric, 1.0), (mean_to_eccentric, -0.1), (mean_to_hyperbolic, 1.0),
     (eccentric_to_true, np.nan), (true_to_mean, -1.0)],
)
def test_eccentricity_outside_the_conic_is_refused(function, e):
    with pytest.raises(ValueError, match="e"):
        function(0.5, e)


def test_non_finite_mean_anomaly_gives_nan():
    E = mean_to_eccentric([np.nan, np.inf, 1.0], 0.5)
    assert np.isnan(E[:2]).all() and np.isfinite(E[2])
    assert np.isnan(mean_to_hyperbolic(np.nan, 2.0))


@pytest.fixture
def threads():
    before = tavrolin.get_num_threads()
    yield tavrolin.set_num_threads
    tavrolin.set_num_threads(before)


def test_solver_is_bit_identical_for_any_thread_count(threads):
    rng = np.random.default_rng(10)
    n = 300_001
    M = rng.uniform(-50.0, 50.0, n)
    e = np.where(rng.uniform(size=n) < 0.8, rng.uniform(0.0, 1.0, n), 1.0 + rng.exponential(size=n))
    results = []
    for count in (1, 3, 8):
        threads(count)
        out = np.empty(n)
        _kepler.solve_kepler(M, e, out)
        results.append(out)
    assert all(np.array_equal(results[0], other) for other in results[1:])


def test_solution_into_a_given_array():
    M = np.linspace(-3.0, 3.0, 12).reshape(3, 4)
    out = np.empty((3, 4))
    assert mean_to_eccentric(M, 0.4, out=out) is out
    np.testing.assert_array_equal(out, mean_to_eccentric(M, 0.4))
    np.testing.assert_array_equal(mean_to_hyperbolic(M, 1.4, out=out), mean_to_hyperbolic(M, 1.4))
    for bad in (np.empty((4, 3)), np.empty((3, 4), dtype=np.float32), np.empty((4, 3)).T):
        with pytest.raises(ValueError, match="out"):
            mean_to_eccentric(M, 0.4, out=bad)
    # In place is fine; shifted over the input, the threads would race.
    inplace = M.copy()
    np.testing.assert_array_equal(mean_to_eccentric(inplace, 0.4, out=inplace), mean_to_eccentric(M, 0.4))
    a = np.linspace(-3.0, 3.0, 13)
    with pytest.raises(ValueError, match="out overlaps the anomalies"):
        mean_to_eccentric(a[:-1], 0.4, out=a[1:])


def test_kernels_keep_reference_counts_on_success_and_failure():
    import sys

    M, e, out = np.linspace(0.0, 3.0, 100), np.full(100, 0.5), np.empty(100)
    short = np.empty(99)
    before = [sys.getrefcount(x) for x in (M, e, out, short)]
    for _ in range(1000):
        _kepler.solve_kepler(M, e, out, 1)
        _kepler.mean_anomaly(M, e, out)
        with pytest.raises(ValueError):
            _kepler.solve_kepler(M, e, short)
        with pytest.raises(ValueError):
            _kepler.solve_kepler(M, e, out, 7)
    assert [sys.getrefcount(x) for x in (M, e, out, short)] == before
