"""Azimuth, elevation and range of Earth-fixed positions from a site, and the sign of the
elevation's rate: the native kernel of tavrolin.topocentric."""

from typing import Any, TypeAlias

import numpy as np
from typing_extensions import Buffer

# Any exporter of native doubles; NumPy arrays spelled out, as its stubs do not declare the
# buffer protocol on every Python version.
_Doubles: TypeAlias = Buffer | np.ndarray[Any, Any]

def fill_look_angles(
    origin: _Doubles,
    rotation: _Doubles,
    r: _Doubles,
    out: _Doubles,
    v: _Doubles | None = None,
    rise: _Doubles | None = None,
) -> None: ...
