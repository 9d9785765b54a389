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
    """The base of the containers: a frame and the epochs of a `Time`, both read-only.

    A plain `State()` holds neither (both None). `State` and its Python subclasses pickle and
    copy, with their attributes and `__slots__` values; the containers derived from it view
    memory they do not own and refuse to. Every container has a fixed layout (no instance
    `__dict__`, no weak references; Python subclasses get both), builds everything in
    `__new__` (a subclass's `__init__` receives the same arguments) and compares by identity.
    """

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
    """Positions and velocities at N epochs: zero-copy (N, 3) float64 views of your arrays.

    `StateVector(time, r, v, frame=GCRF)`: `time` is anything `Time(...)` accepts; `r` [m] and
    `v` [m/s] are two-dimensional native float64 buffers with N rows and 3 columns, writable,
    of any strides (C order, Fortran order, slices; `ctypes` arrays too). The container holds
    a buffer export of each, so the arrays stay alive (and cannot be resized) while it lives,
    and it sees your writes. A single epoch stores `r.reshape(1, 3)`, so a flat 3-vector
    works. `frame` is a registered frame name (`"itrf"`) or a frame object, stored as given.
    Shape checks are assertions: they run under plain `python`, not under `python -O`.

    `sv.to_frame(frame)` and `sv.<frame name>` (`sv.itrf`) give a new `StateVector` through
    the source frame's `transform_to`; `sv.geo()` gives geodetic coordinates with their rates.
    A `StateVector` refuses to pickle or copy: its arrays are views on memory it does not own.
    """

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
        """Positions [m], (N, 3) float64: a new view of the array given at construction at
        each access, never a copy."""
    @property
    def v(self) -> _Float64Array:
        """Velocities [m/s], (N, 3) float64: a new view of the array given at construction at
        each access, never a copy."""
    @property
    def coe(self) -> npt.NDArray[Any]:
        """Declared; raises NotImplementedError (see `tavrolin.orbits.elements.keplerian`)."""
    def to_frame(self, frame: Frame | str) -> StateVector:
        """The same epochs in `frame` (a registered name or a frame object): a new
        `StateVector` from the source frame's `transform_to(target, time, r, v)`; `self` is
        never modified. The same frame object gives a container sharing this one's arrays.
        An unknown name raises `KeyError` listing the registered names."""
    def geo(self, ellipsoid: Ellipsoid = ...) -> Geo:
        """Geodetic coordinates and their rates on `ellipsoid` (WGS84 by default): converts to
        ITRF (`self.itrf`), asks the ellipsoid for one `GeodeticState_dtype` record per epoch
        (lat, lon [rad], alt [m], lat_dot, lon_dot [rad/s], alt_dot [m/s]) and wraps them in a
        `Geo` in ITRF with this container's `time`."""
    # A registered frame name reads as the state in that frame: `sv.itrf`.
    def __getattr__(self, name: str) -> StateVector: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object, /) -> NoReturn: ...

@disjoint_base
class COE(State):
    """The container for classical orbital elements at the epochs of a `Time`.

    `COE(time)`: frame GCRF; its element slots are not filled yet (the elements themselves
    are records of `tavrolin.orbits.elements`). Refuses to pickle or copy, as `StateVector`.
    """

    def __new__(cls, time: Time, **kwargs: object) -> Self: ...
    @property
    def frame(self) -> Frame: ...
    @property
    def time(self) -> Time: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object, /) -> NoReturn: ...

@disjoint_base
class Geo(State):
    """Geodetic coordinates and their rates at N epochs, in ITRF: a view of
    `GeodeticState_dtype` records.

    `Geo(time, records)` views the records in place (any stride, `records[::2]` included);
    `Geo(time, lat=..., lon=..., alt=..., lat_dot=..., lon_dot=..., alt_dot=...)` builds new
    records from values broadcast to `time.size`, the fields not given NaN (`lat` and `lon` are
    required). `time` must be a `Time`. The field properties are float64 (N,) views: writing
    `g.lat[0] = 0.5` changes the record. Units: rad, rad, m; rad/s, rad/s, m/s. Refuses to
    pickle or copy, as `StateVector`.
    """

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
        """Geodetic longitude [rad], float64 (N,): a view of the records' field."""
    @property
    def lat(self) -> _Float64Array:
        """Geodetic latitude [rad], float64 (N,): a view of the records' field."""
    @property
    def alt(self) -> _Float64Array:
        """Height above the ellipsoid [m], float64 (N,): a view of the records' field."""
    @property
    def lon_dot(self) -> _Float64Array:
        """Rate of the longitude [rad/s], float64 (N,): a view of the records' field."""
    @property
    def lat_dot(self) -> _Float64Array:
        """Rate of the latitude [rad/s], float64 (N,): a view of the records' field."""
    @property
    def alt_dot(self) -> _Float64Array:
        """Rate of the height [m/s], float64 (N,): a view of the records' field."""
    @property
    def sv(self) -> StateVector:
        """Declared; raises NotImplementedError."""
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object, /) -> NoReturn: ...

def __pyx_unpickle_State(
    __pyx_type: type[State], __pyx_checksum: int, __pyx_state: _StateTuple | None
) -> State: ...
