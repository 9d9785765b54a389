"""Rotations between GCRF or TEME and ITRF, epoch by epoch: the native kernel of
tavrolin.frames."""

from typing import Any, Protocol, TypeAlias

import numpy as np
from typing_extensions import Buffer

from tavrolin.time._kernel import _DailyTable, _EopColumns

# Any exporter of native doubles; NumPy arrays spelled out, as its stubs do not declare the
# buffer protocol on every Python version.
_Doubles: TypeAlias = Buffer | np.ndarray[Any, Any]

# A daily table (no `layout`) ...
_EopTable: TypeAlias = _DailyTable

# ... or rows by the hour (`layout` 1, the table's first and last UTC MJD) or per epoch (2).
class _EopRows(_EopColumns, Protocol):
    @property
    def layout(self) -> int: ...
    @property
    def first(self) -> float: ...
    @property
    def last(self) -> float: ...

_Eop: TypeAlias = _EopTable | _EopRows

NODE_STEP_DAYS: float
NODE_ORDER: int
NODE_FIRST: int
OMEGA_ERA: float
OMEGA_GMST82: float

def gcrf_itrf(
    inverse: bool,
    tt1: _Doubles,
    tt2: _Doubles,
    utc1: _Doubles,
    utc2: _Doubles,
    cip: _Doubles,
    cip_first: int | None,
    eop: _Eop | None,
    r: _Doubles,
    v: _Doubles,
    r_out: _Doubles,
    v_out: _Doubles,
) -> int: ...
def teme_itrf(
    inverse: bool,
    tt1: _Doubles,
    tt2: _Doubles,
    utc1: _Doubles,
    utc2: _Doubles,
    eop: _Eop | None,
    r: _Doubles,
    v: _Doubles,
    r_out: _Doubles,
    v_out: _Doubles,
) -> int: ...
def gcrf_itrf_catalog(
    inverse: bool,
    tt1: _Doubles,
    tt2: _Doubles,
    utc1: _Doubles,
    utc2: _Doubles,
    cip: _Doubles,
    cip_first: int | None,
    eop: _Eop | None,
    r: _Doubles,
    v: _Doubles,
    r_out: _Doubles,
    v_out: _Doubles,
) -> int: ...
def teme_itrf_catalog(
    inverse: bool,
    tt1: _Doubles,
    tt2: _Doubles,
    utc1: _Doubles,
    utc2: _Doubles,
    eop: _Eop | None,
    r: _Doubles,
    v: _Doubles,
    r_out: _Doubles,
    v_out: _Doubles,
) -> int: ...
def node_range(tt1: _Doubles, tt2: _Doubles) -> tuple[int, int] | None: ...
