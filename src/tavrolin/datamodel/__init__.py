"""Record dtypes shared by the package's Python and native code."""

from tavrolin.datamodel.structured import (
    AER_dtype,
    DTF_dtype,
    ENU_dtype,
    GeodeticState_dtype,
    LLA_dtype,
    SurfCoord_dtype,
)

__all__ = [
    "AER_dtype",
    "DTF_dtype",
    "ENU_dtype",
    "GeodeticState_dtype",
    "LLA_dtype",
    "SurfCoord_dtype",
]
