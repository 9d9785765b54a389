"""Frame and geodetic conversion of dask arrays, one native call per block.

Thin adaptors: each block of epochs goes through the same functions as an
in-memory call (``Frame.transform_to``, then
``Ellipsoid.geodetic_state_from_state_vector``), so results are
bit-identical to converting the whole arrays at once, on a laptop's threads
or on a cluster of processes, for blocks of more than a dozen epochs: the
frames module evaluates precession-nutation exactly, instead of
interpolating it, for a call with no more epochs than the interpolation
nodes they need (a difference below 1e-11 rad).  Nothing is computed when
the graph is built: the outputs' dtype, chunks and meta are declared.

Inputs are chunked along the epochs only: ``time`` a 1-D ``datetime64``
dask array (UTC), ``r`` (m) and ``v`` (m/s) ``(N, 3)`` float64 dask arrays
whose row chunks are those of ``time`` (a chunked column axis is merged).
Models, units and accuracy are those of the in-memory functions (see
``tavrolin.frames.frames`` and ``tavrolin.mathtools.ellipsoid.ellipsoid``).
Registered frames and the module's ellipsoids pickle by reference, so a
worker process uses its own copy of the same module object.

The graph carries the Earth-orientation state it was built with (whether
EOP are applied, and the table: its file and a digest of its values), and
each block runs with that state: a worker reads the same file if its own
table differs, and the block fails with ``tavrolin.time.eop.EopStateError``
if the file is missing there or holds another table.  Each block's kernels
run on one thread unless ``num_threads`` says otherwise, since dask already
runs blocks on threads of its own.

Needs the ``dask`` extra (``dask[array]`` and ``distributed``).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import replace
from typing import TYPE_CHECKING, NamedTuple

import numpy as np

from tavrolin import _threads
from tavrolin._caller import require
from tavrolin.catalog import Catalog
from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.frames.frames import ITRF, Frame
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84, Ellipsoid
from tavrolin.sources.tle import ElementSet
from tavrolin.time import eop
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    import dask
    import dask.array as da

    from tavrolin.typing import DatetimeLike
else:
    dask = require("dask", "dask")
    da = require("dask.array", "dask")

__all__ = ["geo", "screen", "to_frame"]

_VECTORS = np.empty((0, 3))


def _frame(frame: Frame | str, what: str) -> Frame:
    if isinstance(frame, str):
        return Frame[frame]
    if not isinstance(frame, Frame):
        raise TypeError(f"{what} must be a Frame or a frame name; got {type(frame).__name__}")
    return frame


def _inputs(time: da.Array, r: da.Array, v: da.Array) -> tuple[da.Array, da.Array, da.Array]:
    for name, a in (("time", time), ("r", r), ("v", v)):
        if not isinstance(a, da.Array):
            raise TypeError(f"{name} must be a dask array; got {type(a).__name__}")
    if time.ndim != 1 or time.dtype.kind != "M":
        raise ValueError(f"time must be a 1-D datetime64 array; got {time.ndim}-D {time.dtype}")
    for name, a in (("r", r), ("v", v)):
        if a.shape != (time.shape[0], 3) or a.dtype != np.float64:
            raise ValueError(
                f"{name} must be float64 of shape ({time.shape[0]}, 3) like the epochs; "
                f"got {a.dtype} {a.shape}"
            )
        if a.chunks[0] != time.chunks[0]:
            raise ValueError(f"{name} must be chunked along the epochs like time: {time.chunks[0]}; got {a.chunks[0]}")
    return time.astype("datetime64[ns]"), r.rechunk({1: 3}), v.rechunk({1: 3})


def _kernel_threads(num_threads: int | None) -> int:
    return 1 if num_threads is None else _threads._checked(num_threads)


def _convert_block(
    t: np.ndarray,
    r: np.ndarray,
    v: np.ndarray,
    source: Frame,
    target: Frame,
    eop_state: eop._Snapshot,
    num_threads: int,
) -> tuple[np.ndarray, np.ndarray]:
    with eop._applied(eop_state), _threads.scoped(num_threads):
        return source.transform_to(target, Time(t), r, v)


def _geo_block(
    t: np.ndarray,
    r: np.ndarray,
    v: np.ndarray,
    frame: Frame,
    ellipsoid: Ellipsoid,
    eop_state: eop._Snapshot,
    num_threads: int,
) -> np.ndarray:
    with eop._applied(eop_state), _threads.scoped(num_threads):
        if frame is not ITRF:
            r, v = frame.transform_to(ITRF, Time(t), r, v)
        return ellipsoid.geodetic_state_from_state_vector(r, v)


def to_frame(
    time: da.Array,
    r: da.Array,
    v: da.Array,
    source: Frame | str,
    target: Frame | str,
    *,
    num_threads: int | None = None,
) -> tuple[da.Array, da.Array]:
    """Positions (m) and velocities (m/s) in ``source`` expressed in ``target``.

    Returns two lazy ``(N, 3)`` float64 dask arrays chunked like ``r``;
    each block is one ``source.transform_to(target, ...)`` call, with the
    EOP state of this process now, on ``num_threads`` kernel threads
    (default 1).
    """
    source, target = _frame(source, "source"), _frame(target, "target")
    threads = _kernel_threads(num_threads)
    time, r, v = _inputs(time, r, v)
    r_out, v_out = da.apply_gufunc(
        _convert_block,
        "(),(k),(k)->(k),(k)",
        time,
        r,
        v,
        meta=(_VECTORS, _VECTORS),
        source=source,
        target=target,
        eop_state=eop._snapshot(),
        num_threads=threads,
    )
    return r_out, v_out


def geo(
    time: da.Array,
    r: da.Array,
    v: da.Array,
    frame: Frame | str = "gcrf",
    ellipsoid: Ellipsoid = WGS84,
    *,
    num_threads: int | None = None,
) -> da.Array:
    """Geodetic states of positions (m) and velocities (m/s) given in ``frame``.

    Returns a lazy 1-D dask array of ``GeodeticState_dtype`` records (lat,
    lon, alt, lat_dot, lon_dot, alt_dot in rad, rad, m, rad/s, rad/s, m/s)
    chunked like ``time``: each block is what ``sv.geo(ellipsoid)`` gives
    for a ``StateVector`` of that block, with the EOP state of this process
    now, on ``num_threads`` kernel threads (default 1).
    """
    frame = _frame(frame, "frame")
    if not isinstance(ellipsoid, Ellipsoid):
        raise TypeError(f"ellipsoid must be an Ellipsoid; got {type(ellipsoid).__name__}")
    threads = _kernel_threads(num_threads)
    time, r, v = _inputs(time, r, v)
    records: da.Array = da.apply_gufunc(
        _geo_block,
        "(),(k),(k)->()",
        time,
        r,
        v,
        meta=np.empty(0, dtype=GeodeticState_dtype),
        frame=frame,
        ellipsoid=ellipsoid,
        eop_state=eop._snapshot(),
        num_threads=threads,
    )
    return records


# ---------------------------------------------------------------- conjunction screening


class _Elements(NamedTuple):
    """The SGP4 inputs of an element set's record, which pickles where the record does not."""

    jdsatepoch: float
    jdsatepochF: float
    no_kozai: float
    ecco: float
    inclo: float
    nodeo: float
    argpo: float
    mo: float
    bstar: float


def _portable(s: ElementSet) -> ElementSet:
    rec = s.satrec
    if rec is None:
        return s
    fields = _Elements(*(float(getattr(rec, name)) for name in _Elements._fields))
    return replace(s, satrec=fields)


def _screen_intervals(sets: list[ElementSet], start: int, stop: int, threshold: float,
                      primary: np.ndarray | None, lo: int, hi: int) -> tuple[np.ndarray, ...]:
    from tavrolin import conjunctions

    prepared = (conjunctions._Sets(sets), start, stop, threshold, primary)
    return conjunctions._screen(prepared, range(lo, hi))


def screen(
    sources: Sequence[ElementSet],
    start: DatetimeLike,
    stop: DatetimeLike,
    threshold: float = 5000.0,
    *,
    primaries: Iterable[int] | None = None,
    slices: int = 16,
) -> np.ndarray:
    """:func:`tavrolin.conjunctions.screen` with the window's coarse steps split into
    ``slices`` tasks run by dask's current scheduler (a ``distributed`` client's workers where
    one is active); the same arguments and exactly the same result.

    Each coarse step is searched by one task, and each candidate refined there on its own
    grid over the whole window, so a minimum at a slice border is found from both sides
    and merged as the in-memory call merges it: no overlap of slices is needed.
    """
    from tavrolin import conjunctions

    if isinstance(slices, bool) or not isinstance(slices, (int, np.integer)) or slices < 1:
        raise ValueError(f"slices must be a positive integer; got {slices!r}")
    if isinstance(sources, Catalog):
        raise TypeError("tavrolin.dask.screen takes element sets; screen a Catalog in memory")
    prepared = conjunctions._prepare(sources, start, stop, threshold, primaries)
    source, t0, t1, threshold, primary = prepared
    assert isinstance(source, conjunctions._Sets)
    steps = source.grid(t0, t1).size - 1
    bounds = np.unique(np.linspace(0, steps, min(int(slices), steps) + 1).astype(int))
    sets = dask.delayed([_portable(s) for s in source.sets], pure=True)
    tasks = [
        dask.delayed(_screen_intervals, pure=True)(sets, t0, t1, threshold, primary, int(lo), int(hi))
        for lo, hi in zip(bounds[:-1], bounds[1:])
    ]
    parts = dask.compute(*tasks)
    i, j, tca, miss = (np.concatenate(column) for column in zip(*parts))
    return conjunctions._finish(prepared, i, j, tca, miss)
