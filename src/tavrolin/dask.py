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

Catalogues
----------
:func:`propagate_catalog` builds SGP4 states of many element sets as
``(S, N, 3)`` dask arrays chunked over objects and epochs, one in-memory
:func:`tavrolin.catalog.propagate_catalog` call per block, and the same
bytes as one call over everything: a decay found in one block of epochs
makes the later blocks of that object decayed too, through a per-object
reduction in the graph.  :func:`to_frame` and :func:`geo` take such
``(S, N, 3)`` arrays as well (``r`` and ``v`` chunked along the epochs like
``time``), each block going through :class:`~tavrolin.catalog.Catalog`.

Needs the ``dask`` extra (``dask[array]`` and ``distributed``).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Literal

import numpy as np

from tavrolin import _threads
from tavrolin._caller import require
from tavrolin.catalog import Catalog
from tavrolin.catalog import propagate_catalog as _propagate_catalog
from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.frames.frames import ITRF, Frame
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84, Ellipsoid
from tavrolin.sources.tle import _DECAYED, ElementSet, _check_max_age, _warn_of_old_sets
from tavrolin.time import eop
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    import dask
    import dask.array as da

    from tavrolin.typing import DatetimeLike
else:
    dask = require("dask", "dask")
    da = require("dask.array", "dask")

__all__ = ["geo", "propagate_catalog", "screen", "to_frame"]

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
    epochs = time.shape[0]
    for name, a in (("r", r), ("v", v)):
        if a.dtype != np.float64 or a.shape[-2:] != (epochs, 3) or a.ndim not in (2, 3):
            raise ValueError(
                f"{name} must be float64 of shape ({epochs}, 3) or (S, {epochs}, 3) like the epochs; "
                f"got {a.dtype} {a.shape}"
            )
        if a.chunks[-2] != time.chunks[0]:
            raise ValueError(
                f"{name} must be chunked along the epochs like time: {time.chunks[0]}; got {a.chunks[-2]}"
            )
    if v.shape != r.shape:
        raise ValueError(f"v must have the shape of r {r.shape}; got {v.shape}")
    if r.ndim == 3:
        v = v.rechunk({0: r.chunks[0]})
    return time.astype("datetime64[ns]"), r.rechunk({r.ndim - 1: 3}), v.rechunk({v.ndim - 1: 3})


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


def _catalogue(t: np.ndarray, r: np.ndarray, v: np.ndarray, frame: Frame) -> Catalog:
    return Catalog(Time(t), r, v, frame, np.zeros(r.shape[0], dtype=np.int64))


def _convert_catalogue_block(
    t: np.ndarray,
    r: np.ndarray,
    v: np.ndarray,
    source: Frame,
    target: Frame,
    eop_state: eop._Snapshot,
    num_threads: int,
) -> np.ndarray:
    """Positions and velocities side by side, (S, N, 6): dask's blocks have one output."""
    with eop._applied(eop_state), _threads.scoped(num_threads):
        out = np.empty(r.shape[:2] + (6,))
        cat = _catalogue(t, r, v, source).to_frame(target)
        out[..., :3] = cat.r
        out[..., 3:] = cat.v
        return out


def _geo_catalogue_block(
    t: np.ndarray,
    r: np.ndarray,
    v: np.ndarray,
    frame: Frame,
    ellipsoid: Ellipsoid,
    eop_state: eop._Snapshot,
    num_threads: int,
) -> np.ndarray:
    with eop._applied(eop_state), _threads.scoped(num_threads):
        return _catalogue(t, r, v, frame).geo(ellipsoid)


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
    (default 1).  For ``(S, N, 3)`` states of a catalogue, two ``(S, N, 3)``
    arrays, each block one ``Catalog.to_frame`` call.
    """
    source, target = _frame(source, "source"), _frame(target, "target")
    threads = _kernel_threads(num_threads)
    time, r, v = _inputs(time, r, v)
    if r.ndim == 3:
        both = da.blockwise(
            _convert_catalogue_block, "snk", time, "n", r, "snk", v, "snk",
            adjust_chunks={"k": 6}, dtype=np.float64, meta=np.empty((0, 0, 0)),
            source=source, target=target, eop_state=eop._snapshot(), num_threads=threads,
        )
        return both[..., :3], both[..., 3:]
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
    now, on ``num_threads`` kernel threads (default 1).  For ``(S, N, 3)``
    states of a catalogue, an ``(S, N)`` array of what ``Catalog.geo`` gives.
    """
    frame = _frame(frame, "frame")
    if not isinstance(ellipsoid, Ellipsoid):
        raise TypeError(f"ellipsoid must be an Ellipsoid; got {type(ellipsoid).__name__}")
    threads = _kernel_threads(num_threads)
    time, r, v = _inputs(time, r, v)
    if r.ndim == 3:
        grid: da.Array = da.blockwise(
            _geo_catalogue_block, "sn", time, "n", r, "snk", v, "snk", concatenate=True,
            dtype=GeodeticState_dtype, meta=np.empty((0, 0), dtype=GeodeticState_dtype),
            frame=frame, ellipsoid=ellipsoid, eop_state=eop._snapshot(), num_threads=threads,
        )
        return grid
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


# ---------------------------------------------------------------- catalogues

# The seven values of a state in a block: r, v, then the SGP4 code (exact in a double).
_FIELDS = 7
_LATEST = np.iinfo(np.int64).max
_EARLIEST = np.iinfo(np.int64).min


def _propagate_block(
    sets: np.ndarray, t: np.ndarray, frame: Frame, eop_state: eop._Snapshot, num_threads: int
) -> np.ndarray:
    with eop._applied(eop_state), _threads.scoped(num_threads):
        cat = _propagate_catalog(list(sets), Time(t), frame, max_age=None)
        out = np.empty(cat.r.shape[:2] + (_FIELDS,))
        out[..., :3] = cat.r
        out[..., 3:6] = cat.v
        out[..., 6] = cat.error
        return out


def _since(t: np.ndarray, epochs: np.ndarray) -> np.ndarray:
    """Each epoch from each set's epoch [ns], (S, N)."""
    return t.view(np.int64)[None, :] - epochs[:, None]


def _first_decay(states: np.ndarray, t: np.ndarray, epochs: np.ndarray, after: bool) -> np.ndarray:
    """Per object of a block, (S, 1): the nearest decayed epoch after (or before) the set's
    epoch [ns from it], or the far end of time where there is none."""
    since = _since(t, epochs)
    decayed = states[..., 6] == _DECAYED
    if after:
        return np.where(decayed & (since >= 0), since, _LATEST).min(axis=1, keepdims=True)
    return np.where(decayed & (since < 0), since, _EARLIEST).max(axis=1, keepdims=True)


def _final_decay(
    states: np.ndarray, t: np.ndarray, epochs: np.ndarray, first_after: np.ndarray, first_before: np.ndarray
) -> np.ndarray:
    """The block with every epoch beyond its object's first decay decayed, as one call over
    all epochs makes it."""
    since = _since(t, epochs)
    beyond = (since >= first_after[:, None]) | (since <= first_before[:, None])
    if not beyond.any():
        return states
    out = states.copy()
    out[beyond, 6] = _DECAYED
    out[beyond, :6] = np.nan
    return out


def propagate_catalog(
    sets: Iterable[ElementSet],
    time: Time | DatetimeLike | da.Array,
    frame: Frame | str = "teme",
    *,
    chunks: tuple[int, int] = (1024, 4096),
    max_age: float | Literal["auto"] | None = "auto",
    num_threads: int | None = None,
) -> tuple[da.Array, da.Array, da.Array]:
    """SGP4 of every element set at the epochs of ``time`` (UTC) in ``frame``, lazily.

    Returns ``r`` (m) and ``v`` (m/s), ``(S, N, 3)`` float64, and ``error``,
    ``(S, N)`` uint8, dask arrays of what
    :func:`tavrolin.catalog.propagate_catalog` gives (the same bytes),
    chunked by ``chunks`` = (objects, epochs) per block, or along the epochs
    as ``time`` is when it is a dask array.  Each block is one in-memory
    call, with the EOP state of this process now, on ``num_threads`` kernel
    threads (default 1).  The age warning of ``max_age`` is issued here,
    when the graph is built (computing the range of a lazy ``time``).
    """
    sets = list(sets)
    if not sets:
        raise ValueError("no element sets given")
    for k, item in enumerate(sets):
        if not isinstance(item, ElementSet):
            raise TypeError(f"item {k} is a {type(item).__name__}, not an ElementSet (see read_tles, read_omm)")
    target = _frame(frame, "frame")
    threads = _kernel_threads(num_threads)
    max_age = _check_max_age(max_age)
    objects, epochs_per_block = chunks
    for name, size in (("objects", objects), ("epochs", epochs_per_block)):
        if isinstance(size, bool) or not isinstance(size, (int, np.integer)) or size < 1:
            raise ValueError(f"chunks must be two positive whole numbers (objects, epochs); got {name} {size!r}")
    if isinstance(time, da.Array):
        if time.ndim != 1 or time.dtype.kind != "M":
            raise ValueError(f"time must be a 1-D datetime64 array; got {time.ndim}-D {time.dtype}")
        t = time.astype("datetime64[ns]")
        _warn_of_old_sets(sets, Time(np.array(da.compute(t.min(), t.max()))), max_age)
    else:
        whole = Time(time)
        _warn_of_old_sets(sets, whole, max_age)
        t = da.from_array(whole.utc.astype("datetime64[ns]").reshape(-1), chunks=int(epochs_per_block))
    held = np.empty(len(sets), dtype=object)
    held[:] = sets
    lazy_sets = da.from_array(held, chunks=int(objects))
    epochs = np.array([s.epoch for s in sets], dtype="datetime64[ns]").view(np.int64)
    lazy_epochs = da.from_array(epochs, chunks=int(objects))
    states = da.blockwise(
        _propagate_block, "snk", lazy_sets, "s", t, "n",
        new_axes={"k": _FIELDS}, dtype=np.float64, meta=np.empty((0, 0, 0)),
        frame=target, eop_state=eop._snapshot(), num_threads=threads,
    )
    bounds = []
    for after in (True, False):
        per_block = da.blockwise(
            _first_decay, "sn", states, "snk", t, "n", lazy_epochs, "s",
            adjust_chunks={"n": 1}, concatenate=True, dtype=np.int64, meta=np.empty((0, 0), dtype=np.int64),
            after=after,
        )
        bounds.append(per_block.min(axis=1) if after else per_block.max(axis=1))
    final = da.blockwise(
        _final_decay, "snk", states, "snk", t, "n", lazy_epochs, "s", bounds[0], "s", bounds[1], "s",
        dtype=np.float64, meta=np.empty((0, 0, 0)),
    )
    return final[..., :3], final[..., 3:6], final[..., 6].astype(np.uint8)


# ---------------------------------------------------------------- conjunction screening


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
    sets = dask.delayed(list(source.sets), pure=True)
    tasks = [
        dask.delayed(_screen_intervals, pure=True)(sets, t0, t1, threshold, primary, int(lo), int(hi))
        for lo, hi in zip(bounds[:-1], bounds[1:])
    ]
    parts = dask.compute(*tasks)
    i, j, tca, miss = (np.concatenate(column) for column in zip(*parts))
    return conjunctions._finish(prepared, i, j, tca, miss)
