"""Record dtypes: packed NumPy structured types with the layouts of the native records."""

import numpy as numpy
from numpy import dtype as dtype

# lat, lon: float64
SurfCoord_dtype: numpy.dtype[numpy.void]
# lat, lon, alt: float64
LLA_dtype: numpy.dtype[numpy.void]
# lat, lon, alt, lat_dot, lon_dot, alt_dot: float64
GeodeticState_dtype: numpy.dtype[numpy.void]
# u_east, u_north, u_up: float64 (3,)
ENU_dtype: numpy.dtype[numpy.void]
# azimuth, elevation, range: float64
AER_dtype: numpy.dtype[numpy.void]
# year: uint16; month, day, hour, minute: uint8; second: float64 at offset 6
DTF_dtype: numpy.dtype[numpy.void]

__test__: dict[str, object]
