"""State containers: a frame and the epochs of a Time, with Cartesian or geodetic data."""

from collections.abc import Callable
from typing import Any, NoReturn, Self, overload

import numpy as numpy
import numpy.typing as npt
from typing_extensions import disjoint_base

from tavrolin.datamodel import GeodeticState_dtype as GeodeticState_dtype
from tavrolin.frames.frames import Frame
from tavrolin.mathtools.ellipsoid.ellipsoid import Ellipsoid
from tavrolin.time.time import Time
from tavrolin.typing import DatetimeLike as DatetimeLike

_Float64Array = npt.NDArray[numpy.float64]
_Values = npt.ArrayLike

# As __reduce__ writes it: (frame, time); (frame, time, attribute dict); or, when a slot of a
# subclass holds a value, (frame, time, attribute dict or None, slot values by name).
_StateTuple = (
    tuple[Frame | None, Time | None]
    | tuple[Frame | None, Time | None, dict[str, Any]]
    | tuple[Frame | None, Time | None, dict[str, Any] | None, dict[str, Any]]
)
_Reconstructor = Callable[[type[State], int, _StateTuple | None], State]

# Each class has a native layout of its own, so no class can also derive from another base
# that has one.
@disjoint_base
class State:
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    @property
    def frame(self) -> Frame | None: ...
    @property
    def time(self) -> Time | None: ...
    def __reduce__(
        self,
    ) -> (
        tuple[_Reconstructor, tuple[type[Self], int, _StateTuple]]
        | tuple[_Reconstructor, tuple[type[Self], int, None], _StateTuple]
    ): ...
    # Also callable with the keyword `__pyx_state`, which type checkers take as positional-only.
    def __setstate__(self, __pyx_state: _StateTuple | None, /) -> None: ...

@disjoint_base
class StateVector(State):
    def __new__(
        cls,
        time: DatetimeLike,
        r: _Float64Array,
        v: _Float64Array,
        frame: Frame | str = ...,
    ) -> Self: ...
    @property
    def time(self) -> Time: ...
    @property
    def r(self) -> _Float64Array:
        """StateVector.r: ndarray[double]"""
    @property
    def v(self) -> _Float64Array:
        """StateVector.v: ndarray[double]"""
    @property
    def coe(self) -> npt.NDArray[Any]:
        """StateVector.coe: ndarray"""
    def to_frame(self, frame: Frame | str) -> StateVector:
        """StateVector.to_frame(self, frame: Frame | str) -> StateVector"""
    def geo(self, ellipsoid: Ellipsoid = ...) -> Geo:
        """StateVector.geo(self, Ellipsoid ellipsoid: Ellipsoid = WGS84) -> Geo"""
    # A registered frame name reads as the state in that frame: `sv.itrf`.
    def __getattr__(self, name: str) -> StateVector: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object, /) -> NoReturn: ...

@disjoint_base
class COE(State):
    def __new__(cls, time: Time, **kwargs: object) -> Self: ...
    @property
    def frame(self) -> Frame: ...
    @property
    def time(self) -> Time: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object, /) -> NoReturn: ...

@disjoint_base
class Geo(State):
    @overload
    def __new__(
        cls, time: Time, geostate: npt.NDArray[numpy.void], /, **kwargs: object
    ) -> Self: ...
    @overload
    def __new__(
        cls,
        time: Time,
        *,
        lat: _Values,
        lon: _Values,
        alt: _Values = ...,
        lat_dot: _Values = ...,
        lon_dot: _Values = ...,
        alt_dot: _Values = ...,
        **kwargs: object,
    ) -> Self: ...
    @property
    def frame(self) -> Frame: ...
    @property
    def time(self) -> Time: ...
    @property
    def lon(self) -> _Float64Array:
        """Geo.lon: ndarray[double]"""
    @property
    def lat(self) -> _Float64Array:
        """Geo.lat: ndarray[double]"""
    @property
    def alt(self) -> _Float64Array:
        """Geo.alt: ndarray[double]"""
    @property
    def lon_dot(self) -> _Float64Array:
        """Geo.lon_dot: ndarray[double]"""
    @property
    def lat_dot(self) -> _Float64Array:
        """Geo.lat_dot: ndarray[double]"""
    @property
    def alt_dot(self) -> _Float64Array:
        """Geo.alt_dot: ndarray[double]"""
    @property
    def sv(self) -> StateVector:
        """Geo.sv: StateVector"""
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object, /) -> NoReturn: ...

def __pyx_unpickle_State(
    __pyx_type: type[State], __pyx_checksum: int, __pyx_state: _StateTuple | None
) -> State: ...
