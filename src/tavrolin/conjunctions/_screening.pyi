"""Conjunction screening of SGP4 element sets: the native kernel of tavrolin.conjunctions."""

from typing import Any, TypeAlias

import numpy as np
from typing_extensions import Buffer, CapsuleType

_Array: TypeAlias = Buffer | np.ndarray[Any, Any]

def screen(
    sats: CapsuleType,
    jd1: float,
    jd2: float,
    samples: _Array,
    first: int,
    last: int,
    threshold: float,
    primary: _Array | None,
) -> bytes: ...
def states(
    sats: CapsuleType,
    jd1: float,
    jd2: float,
    objects: _Array,
    times: _Array,
    r_out: _Array,
    v_out: _Array,
) -> None: ...
