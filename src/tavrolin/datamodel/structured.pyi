"""Record dtypes: packed NumPy structured types with the layouts of the native records.

All are packed, native byte order, and match the records of the C++ core byte for byte.
"""

import numpy as numpy
from numpy import dtype as dtype

SurfCoord_dtype: numpy.dtype[numpy.void]
"""A point on a surface: lat, lon [rad], float64; 16 bytes."""
LLA_dtype: numpy.dtype[numpy.void]
"""Latitude, longitude [rad] and height [m], float64; 24 bytes."""
GeodeticState_dtype: numpy.dtype[numpy.void]
"""Geodetic coordinates and their rates: lat, lon [rad], alt [m], lat_dot, lon_dot [rad/s],
alt_dot [m/s], float64; 48 bytes. The records of `Geo` and `StateVector.geo()`."""
ENU_dtype: numpy.dtype[numpy.void]
"""A local east-north-up frame: u_east, u_north, u_up, each 3 float64; 72 bytes."""
AER_dtype: numpy.dtype[numpy.void]
"""Look angles: azimuth, elevation [rad] and range [m], float64; 24 bytes."""
DTF_dtype: numpy.dtype[numpy.void]
"""A calendar date and time: year uint16; month, day, hour, minute uint8; second float64 at
offset 6; 14 bytes, unpadded."""

__test__: dict[str, object]
