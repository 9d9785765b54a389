"""Geodetic latitude, longitude, height and their rates from Earth-fixed positions and
velocities: the native kernel of tavrolin.mathtools.ellipsoid."""

from typing import Any, TypeAlias

import numpy as np
from typing_extensions import Buffer

# Any exporter of native doubles; NumPy arrays spelled out, as its stubs do not declare the
# buffer protocol on every Python version.
_Doubles: TypeAlias = Buffer | np.ndarray[Any, Any]

def fill_geodetic_states(a: float, e2: float, r: _Doubles, v: _Doubles, out: _Doubles) -> None: ...
