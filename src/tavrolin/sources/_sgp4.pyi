"""SGP4/SDP4 over arrays of element sets and epochs: the native kernel of
tavrolin.sources.tle."""

from typing import Any, TypeAlias

import numpy as np
from typing_extensions import Buffer, CapsuleType

# Any exporter of native doubles; NumPy arrays spelled out, as its stubs do not declare the
# buffer protocol on every Python version.
_Doubles: TypeAlias = Buffer | np.ndarray[Any, Any]

def init(
    jd1: _Doubles,
    jd2: _Doubles,
    epoch: _Doubles | None,
    no_kozai: _Doubles,
    ecco: _Doubles,
    inclo: _Doubles,
    nodeo: _Doubles,
    argpo: _Doubles,
    mo: _Doubles,
    bstar: _Doubles,
) -> CapsuleType: ...
def size(sats: CapsuleType, /) -> int: ...
def deep_space(sats: CapsuleType, /) -> bytes: ...
def propagate(
    sats: CapsuleType,
    jd1: _Doubles,
    jd2: _Doubles,
    r_out: _Doubles,
    v_out: _Doubles,
    err_out: Buffer | np.ndarray[Any, Any],
    scale: float,
) -> None: ...
def decay_onsets(sats: CapsuleType, spans: _Doubles, out: _Doubles) -> None: ...
