"""Typed use of the native modules: checked by mypy --strict, and run with the real siblings."""

import pickle
from typing import assert_type

import numpy as np
import numpy.typing as npt

import tavrolin
from tavrolin.coords.state import COE, Geo, State, StateVector, __pyx_unpickle_State
from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.datamodel.structured import (
    AER_dtype,
    DTF_dtype,
    ENU_dtype,
    LLA_dtype,
    SurfCoord_dtype,
)
from tavrolin.frames.frames import GCRF, ITRF, Frame
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS72, Ellipsoid
from tavrolin.time import eop
from tavrolin.time.time import Time

Float64Array = npt.NDArray[np.float64]


def state_vectors(t: Time) -> Geo:
    r: Float64Array = np.array([[7000e3, 0.0, 0.0], [0.0, 7000e3, 0.0]])
    v: Float64Array = np.array([[0.0, 7.5e3, 0.0], [-7.5e3, 0.0, 0.0]])
    sv = StateVector(t, r, v)
    named = StateVector(["2024-01-01T00:00:00", "2024-01-01T00:01:00"], r, v, "gcrf")
    assert_type(sv, StateVector)
    assert_type(sv.r, Float64Array)
    assert_type(sv.time, Time)
    assert_type(sv.frame, Frame | None)
    positions: Float64Array = sv.r
    velocities: Float64Array = sv.v
    assert positions.shape == velocities.shape == (2, 3)
    epochs: int = sv.time.size
    assert epochs == 2

    fixed = sv.to_frame("itrf")
    assert_type(fixed, StateVector)
    assert_type(sv.to_frame(ITRF), StateVector)
    by_name: StateVector = named.itrf  # a registered frame name reads as the converted state
    assert np.allclose(by_name.r, fixed.r)
    try:
        sv.coe
    except NotImplementedError:
        pass

    ellipsoid: Ellipsoid = WGS72
    assert_type(sv.geo(), Geo)
    return sv.geo(ellipsoid)


def geodetic(t: Time, geo: Geo) -> None:
    fields: list[Float64Array] = [geo.lat, geo.lon, geo.alt, geo.lat_dot, geo.lon_dot, geo.alt_dot]
    assert all(field.shape == (2,) for field in fields)
    assert_type(geo.frame, Frame)
    assert_type(geo.time, Time)
    try:
        back: StateVector = geo.sv
    except NotImplementedError:
        pass

    records = np.zeros(2, dtype=GeodeticState_dtype)
    records["lat"] = 0.5
    on_records = Geo(t, records)
    from_fields = Geo(t, lat=0.5, lon=[0.1, 0.2], alt=100.0, ignored="anything")
    assert_type(on_records, Geo)
    assert float(on_records.lat[0]) == float(from_fields.lat[1]) == 0.5


def others(t: Time) -> None:
    coe = COE(t, sma=7000e3, ecc=0.01)
    assert_type(coe.frame, Frame)
    assert coe.frame is GCRF and coe.time is t

    state = State()
    frame: Frame | None = state.frame
    time: Time | None = state.time
    assert frame is None and time is None
    copy = pickle.loads(pickle.dumps(__pyx_unpickle_State(State, 31198931, (GCRF, t))))
    assert isinstance(copy, State)
    restored = __pyx_unpickle_State(State, 31198931, None)
    restored.__setstate__((None, t))
    assert_type(restored, State)


def dtypes() -> None:
    all_dtypes: list[np.dtype[np.void]] = [
        SurfCoord_dtype,
        LLA_dtype,
        GeodeticState_dtype,
        ENU_dtype,
        AER_dtype,
        DTF_dtype,
    ]
    assert [d.itemsize for d in all_dtypes] == [16, 24, 48, 72, 24, 14]
    dates: npt.NDArray[np.void] = np.zeros(3, dtype=DTF_dtype)
    dates["second"] = 1.5
    assert dates.dtype == DTF_dtype


def earth_orientation(t: Time) -> None:
    values = eop.values(t)
    assert_type(values, eop.EopValues)
    ut1_utc: Float64Array = values.ut1_utc
    assert ut1_utc.shape == values.xp.shape == (2,)
    source = eop.source()
    assert_type(source, eop.EopSource)
    assert source.enabled and source.first < source.last_measured <= source.last
    eop.disable()
    assert not eop.values("2024-01-01T00:00:00").ut1_utc.any()
    eop.enable()
    eop.load(source.path)
    eop.load()
    warning: type[UserWarning] = eop.EopRangeWarning
    assert issubclass(warning, UserWarning)


def threads() -> None:
    previous = tavrolin.get_num_threads()
    assert_type(previous, int)
    tavrolin.set_num_threads(2)
    assert tavrolin.get_num_threads() == 2
    tavrolin.set_num_threads(previous)


def main() -> None:
    threads()
    t = Time(["2024-01-01T00:00:00", "2024-01-01T00:01:00"])
    geodetic(t, state_vectors(t))
    others(t)
    dtypes()
    earth_orientation(t)


if __name__ == "__main__":
    main()
