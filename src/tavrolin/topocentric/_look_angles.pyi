"""Azimuth, elevation and range of Earth-fixed positions from a site: the native kernel of
tavrolin.topocentric."""

from typing_extensions import Buffer

def fill_look_angles(origin: Buffer, rotation: Buffer, r: Buffer, out: Buffer) -> None: ...
