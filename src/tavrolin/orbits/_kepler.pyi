"""Kepler's equation, Keplerian elements and two-body motion over arrays: the native kernels
of tavrolin.orbits."""

from typing import Any, TypeAlias

import numpy as np
from typing_extensions import Buffer

# Any exporter of native doubles; NumPy arrays spelled out, as its stubs do not declare the
# buffer protocol on every Python version.
_Doubles: TypeAlias = Buffer | np.ndarray[Any, Any]

def solve_kepler(M: _Doubles, e: _Doubles, out: _Doubles, conic: int = 0) -> int: ...
def mean_anomaly(E: _Doubles, e: _Doubles, out: _Doubles, conic: int = 0) -> int: ...
def fill_keplerian(mu: float, r: _Doubles, v: _Doubles, out: _Doubles) -> None: ...
def fill_states(mu: float, records: _Doubles, r: _Doubles, v: _Doubles) -> None: ...
def propagate(mu: float, r0: _Doubles, v0: _Doubles, dt: _Doubles, r: _Doubles, v: _Doubles) -> None: ...
