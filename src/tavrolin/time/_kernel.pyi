"""The time package's native kernel: Earth orientation at epochs from a daily table (the
frame kernel's own interpolation) and its tidal terms, and series of TT interpolated on
the half-day grid of nodes."""

from typing import Any, Protocol, TypeAlias

import numpy as np
from typing_extensions import Buffer

# Any exporter of native doubles; NumPy arrays spelled out, as its stubs do not declare the
# buffer protocol on every Python version.
_Doubles: TypeAlias = Buffer | np.ndarray[Any, Any]

# The columns of Earth orientation the kernels read, by the day (here and in the frame
# kernel), or by the hour or epoch (the frame kernel's rows).
class _EopColumns(Protocol):
    @property
    def mjd0(self) -> int: ...
    @property
    def ut1_tai(self) -> _Doubles: ...
    @property
    def xp(self) -> _Doubles: ...
    @property
    def yp(self) -> _Doubles: ...
    @property
    def dx(self) -> _Doubles: ...
    @property
    def dy(self) -> _Doubles: ...

class _DailyTable(_EopColumns, Protocol):
    @property
    def first_ut1_utc(self) -> float: ...
    @property
    def last_ut1_utc(self) -> float: ...

NODE_ORDER: int
NODE_STEP_DAYS: float

def earth_orientation(
    table: _DailyTable, tt1: _Doubles, tt2: _Doubles, utc1: _Doubles, utc2: _Doubles, out: _Doubles
) -> int: ...
def tidal_terms(
    tt1: _Doubles,
    tt2: _Doubles,
    ut1: _Doubles,
    ut2: _Doubles,
    out: _Doubles,
    ocean: bool = True,
    libration: bool = True,
) -> None: ...
def node_windows(tt1: _Doubles, tt2: _Doubles, out: _Doubles) -> None: ...
def interpolate_nodes(nodes: _Doubles, values: _Doubles, tt1: _Doubles, tt2: _Doubles, out: _Doubles) -> None: ...
