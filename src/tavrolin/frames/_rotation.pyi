"""Rotations between GCRF or TEME and ITRF, epoch by epoch: the native kernel of
tavrolin.frames."""

from typing import Protocol

from typing_extensions import Buffer

class _EopTable(Protocol):
    @property
    def mjd0(self) -> int: ...
    @property
    def ut1_tai(self) -> Buffer: ...
    @property
    def xp(self) -> Buffer: ...
    @property
    def yp(self) -> Buffer: ...
    @property
    def dx(self) -> Buffer: ...
    @property
    def dy(self) -> Buffer: ...

NODE_STEP_DAYS: float
OMEGA_ERA: float
OMEGA_GMST82: float

def gcrf_itrf(
    inverse: bool,
    tt1: Buffer,
    tt2: Buffer,
    utc1: Buffer,
    utc2: Buffer,
    cip: Buffer,
    cip_first: int | None,
    eop: _EopTable | None,
    r: Buffer,
    v: Buffer,
    r_out: Buffer,
    v_out: Buffer,
) -> int: ...
def teme_itrf(
    inverse: bool,
    tt1: Buffer,
    tt2: Buffer,
    utc1: Buffer,
    utc2: Buffer,
    eop: _EopTable | None,
    r: Buffer,
    v: Buffer,
    r_out: Buffer,
    v_out: Buffer,
) -> int: ...
def node_range(tt1: Buffer, tt2: Buffer) -> tuple[int, int] | None: ...
