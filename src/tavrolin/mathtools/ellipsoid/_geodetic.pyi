"""Geodetic latitude, longitude, height and their rates from Earth-fixed positions and
velocities: the native kernel of tavrolin.mathtools.ellipsoid."""

from typing_extensions import Buffer

def fill_geodetic_states(a: float, e2: float, r: Buffer, v: Buffer, out: Buffer) -> None: ...
