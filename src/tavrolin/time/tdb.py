"""TDB - TT at the geocentre.

Model: the Fairhead & Bretagnon series as ERFA's ``dtdb`` evaluates it, for
an observer at the geocentre (``elong = u = v = 0``, so the topocentric
terms of up to 2 microseconds vanish).  The series is good to 3 ns over
1950-2050 against time ephemerides integrated numerically (DE405).

It costs about 8 µs a call, so it is evaluated at the nodes of the half-day
grid of TT (anchored at J2000.0 TT) and interpolated by 6-point Lagrange:
the scheme, and the native code, by which the frames interpolate
precession-nutation (:mod:`tavrolin.time._kernel`).  Against ``erfa.dtdb``
evaluated per epoch the interpolation errs by below 1e-13 s (tested from
1675 to 2258).  The nodes an epoch uses depend on that epoch alone, so its
result does not depend on the other epochs of its array.  Epochs closer than
half a day share nodes; epochs days apart cost up to six evaluations each.
"""

from __future__ import annotations

import erfa
import numpy as np

from tavrolin._constants import JD_J2000 as _J2000
from tavrolin.time import _kernel

__all__ = ["tdb_minus_tt"]


def tdb_minus_tt(tt1: np.ndarray, tt2: np.ndarray) -> np.ndarray:
    """TDB - TT [s] at TT given as a two-part Julian date [d] (float64 arrays of one shape)."""
    out = np.zeros(tt1.shape)
    if not tt1.size:
        return out
    tt1, tt2 = np.ravel(tt1), np.ravel(tt2)
    first = np.empty(tt1.shape)
    _kernel.node_windows(tt1, tt2, first)
    # Every node of every window, evaluated once.
    needed = np.unique(np.unique(first)[:, None] + np.arange(_kernel.NODE_ORDER))
    values = erfa.dtdb(_J2000, needed * _kernel.NODE_STEP_DAYS, 0.0, 0.0, 0.0, 0.0)
    _kernel.interpolate_nodes(needed, values, tt1, tt2, out.reshape(-1))
    return out
