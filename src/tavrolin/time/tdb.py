"""TDB - TT at the geocentre.

Model: the Fairhead & Bretagnon series as ERFA's ``dtdb`` evaluates it, for
an observer at the geocentre (``elong = u = v = 0``, so the topocentric
terms of up to 2 microseconds vanish).  The series is good to 3 ns over
1950-2050 against time ephemerides integrated numerically (DE405).

It costs about 8 µs a call, so it is evaluated at the nodes of a fixed
half-day grid of TT (anchored at J2000.0 TT) and interpolated by 6-point
Lagrange.  Against ``erfa.dtdb`` evaluated per epoch the interpolation errs
by below 1e-13 s (tested from 1675 to 2258).  The nodes an epoch uses
depend on that epoch alone, so its result does not depend on the other
epochs of its array.  Epochs closer than half a day share nodes; epochs
days apart cost up to six evaluations each.
"""

from __future__ import annotations

import erfa
import numpy as np

from tavrolin._constants import JD_J2000 as _J2000

__all__ = ["tdb_minus_tt"]

_STEP_DAYS = 0.5
_OFFSETS = np.arange(-2, 4)
# Denominators of the Lagrange basis polynomials on the nodes -2..3.
_DENOMINATORS = np.array([float(np.prod([j - m for m in _OFFSETS if m != j])) for j in _OFFSETS])


def tdb_minus_tt(tt1: np.ndarray, tt2: np.ndarray) -> np.ndarray:
    """TDB - TT [s] at TT given as a two-part Julian date [d] (float64 arrays of one shape)."""
    out = np.zeros(tt1.shape)
    if not tt1.size:
        return out
    u = (tt1 - _J2000) + tt2
    u /= _STEP_DAYS
    k = np.floor(u)
    p = u - k
    first = k.astype(np.int64) + _OFFSETS[0]
    nodes, at = np.unique(first, return_inverse=True)
    # Every node of every window, evaluated once.
    needed = np.unique(nodes[:, None] + np.arange(_OFFSETS.size))
    values = erfa.dtdb(_J2000, needed * _STEP_DAYS, 0.0, 0.0, 0.0, 0.0)
    window = np.searchsorted(needed, nodes)[at]
    for i, j in enumerate(_OFFSETS):
        weight = np.ones_like(p)
        for m in _OFFSETS:
            if m != j:
                weight *= p - m
        weight *= values[window + i] / _DENOMINATORS[i]
        out += weight
    return out
