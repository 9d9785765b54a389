"""A catalogue: many objects at the same epochs, in (S, N, 3) arrays.

:class:`Catalog` holds the states of S objects at the N epochs of one
:class:`~tavrolin.time.time.Time` in one frame: ``r`` and ``v`` as
C-contiguous float64 arrays of shape (S, N, 3) in m and m/s, with the
catalogue numbers (``ids``), names and SGP4 error codes (``error``, (S, N)
``uint8``) of the objects.  ``cat[i]`` and ``cat.by_id(number)`` are
single objects as state vectors over the catalogue's own memory.
:func:`propagate_catalog` fills one from element sets.

Models
------
Propagation is SGP4 as :func:`tavrolin.sources.tle.propagate` runs it,
in TEME; conversions to GCRF and ITRF are those of
:mod:`tavrolin.frames.frames` (same kernel, same inputs), so object ``i``
of a catalogue equals the single-object propagation and conversion bit for
bit.  Geodetic records are those of
:meth:`~tavrolin.mathtools.ellipsoid.ellipsoid.Ellipsoid.geodetic_state_from_state_vector`.

Memory
------
Only the outputs are allocated at the size of the catalogue: 48 bytes per
object and epoch for ``r`` and ``v`` plus 1 byte of error code, 48 bytes
per object and epoch for the records of :meth:`Catalog.geo`.  SGP4 writes
straight into the outputs, frame conversions too (in place after
propagation, both legs of GCRF <-> TEME in them); :meth:`Catalog.geo` goes
through scratch arrays of at most 1/128 of the catalogue (peak about 1.5 %
over the outputs, measured with ``tracemalloc``).
:func:`propagate_catalog` and :meth:`Catalog.to_frame` take ``out=``
arrays to write instead, so that a loop over blocks of epochs allocates
its outputs once.

How a conversion runs
---------------------
The frame kernel is handed the Julian dates, precession-nutation and Earth
orientation table of the N epochs prepared once and all (S, N, 3) states in
one call.  It computes the Earth's orientation (precession-nutation, Earth
orientation with its tidal terms, the rotation angle, polar motion) once
per block of 32 epochs and applies it to those epochs of every object; the
pool's threads take runs of objects at a block, so any thread count gives
the same numbers, those of each object converted alone.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Literal, overload

import numpy as np
import numpy.typing as npt

from tavrolin._caller import public_call
from tavrolin._outputs import check_output, check_state_outputs
from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.frames import _rotation
from tavrolin.frames.frames import GCRF, ITRF, TEME, Frame, _cip_table, _earth_orientation
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84, Ellipsoid
from tavrolin.sources.tle import ElementSet, SGP4StateVector, _check_max_age, _propagate_into, _warn_of_old_sets
from tavrolin.time import eop
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.typing import DatetimeLike

__all__ = ["Catalog", "propagate_catalog"]


# Scratch arrays (the temporaries of finishing SGP4's states, the ITRF states behind geodetic
# records) are for groups of objects, at most 1/_SCRATCH_SHARE of the catalogue.
_SCRATCH_SHARE = 128

# ---------------------------------------------------------------- propagation


def _propagate_teme(
    sets: list[ElementSet],
    time: Time,
    r: np.ndarray,
    v: np.ndarray,
    error: npt.NDArray[np.uint8],
) -> None:
    """SGP4 of every set at every epoch, as :func:`~tavrolin.sources.tle.propagate` gives it,
    into the TEME positions (m) and velocities (m/s) ``r``, ``v`` (S, N, 3) and the codes
    ``error`` (S, N).

    The propagator writes straight into them, on the kernel's threads, which so touch the
    fresh outputs first; they are finished in groups of objects small against them.
    """
    count, epochs = len(sets), time.size
    group = max(1, min(count // _SCRATCH_SHARE, count * epochs // (2 * _SCRATCH_SHARE)))
    _propagate_into(sets, time, r, v, error, group)


def _outputs(
    out: object, count: int, epochs: int, inputs: tuple[tuple[str, np.ndarray], ...] = (), codes: bool = False
) -> tuple[np.ndarray, np.ndarray, npt.NDArray[np.uint8] | None]:
    """The arrays of ``out`` (a Catalog, or ``(r, v)`` / ``(r, v, error)`` arrays) checked for
    S objects at N epochs; ``error`` only with ``codes``, None where ``out`` has none."""
    shape = (count, epochs, 3)
    error: object = None
    if isinstance(out, Catalog):
        r, v = out.r, out.v
        if codes:
            error = out.error
        names = ("out.r", "out.v")
    elif isinstance(out, tuple) and len(out) in ((2, 3) if codes else (2,)):
        r, v = out[0], out[1]
        error = out[2] if len(out) == 3 else None
        names = ("out[0]", "out[1]")
    else:
        kinds = "a Catalog, (r, v) or (r, v, error) arrays" if codes else "a Catalog or (r, v) arrays"
        raise TypeError(f"out must be {kinds}; got {type(out).__name__}")
    r, v = check_state_outputs(r, v, shape, inputs, names)
    if error is not None:
        label = "out.error" if isinstance(out, Catalog) else "out[2]"
        error = check_output(error, label, (count, epochs), np.uint8)
        if np.shares_memory(error, r) or np.shares_memory(error, v):
            raise ValueError(f"{label} shares memory with the positions or velocities")
    return r, v, error  # type: ignore[return-value]


# ---------------------------------------------------------------- frames


class _Conversion:
    """Takes the (S, N, 3) states of a catalogue from ``source`` to ``target`` at the epochs
    of ``time``.

    Between GCRF, ITRF and TEME it calls the catalogue form of the frame kernel with the
    inputs :meth:`Frame.transform_to` would build for one object (Julian dates,
    precession-nutation, the Earth orientation table, prepared once): the kernel computes the
    Earth's orientation once per epoch for all objects and gives every object the very
    numbers of its own conversion.  For other frames it calls ``transform_to`` object by
    object.
    """

    def __init__(self, source: Frame, target: Frame, time: Time) -> None:
        self.source, self.target, self.time = source, target, time
        self.outside = 0
        # Each step is the kernel of a frame to ITRF, or back with the flag.
        steps = [(frame, inverse) for frame, inverse in ((source, False), (target, True)) if frame is not ITRF]
        self.steps: list[tuple[Frame, bool]] | None = None
        if source is target:
            self.steps = []
        elif all(frame in (GCRF, TEME) for frame, _ in steps):
            self.steps = steps
        if not self.steps:
            return
        self.table = eop.table()
        tt1, tt2 = time.jd_tt
        utc1, utc2 = time.jd_utc
        self.series = (tt1, tt2, utc1, utc2)
        celestial = any(frame is GCRF for frame, _ in steps)
        # As the frames choose them: precession-nutation and the Earth orientation with its
        # tidal terms by nodes or hours for dense epochs, per epoch for sparse ones.
        span = _rotation.node_range(tt1, tt2) if celestial or (eop.tides() and self.table is not None) else None
        if celestial:
            self.cip, self.cip_first = _cip_table(tt1, tt2, span)
        self.orientation, self.counted = _earth_orientation(time, tt1, tt2, span)

    def _step(self, frame: Frame, inverse: bool, r: np.ndarray, v: np.ndarray, r_out: np.ndarray,
              v_out: np.ndarray) -> None:
        if frame is GCRF:
            outside = _rotation.gcrf_itrf_catalog(inverse, *self.series, self.cip, self.cip_first, self.orientation,
                                                  r, v, r_out, v_out)
        else:
            outside = _rotation.teme_itrf_catalog(inverse, *self.series, self.orientation, r, v, r_out, v_out)
        self.outside = max(self.outside, outside)

    def groups(self, count: int) -> list[slice]:
        """Objects in groups whose scratch of a conversion's results stays at most
        1/_SCRATCH_SHARE of the catalogue, in order."""
        size = max(1, count // _SCRATCH_SHARE)
        return [slice(lo, min(lo + size, count)) for lo in range(0, count, size)]

    def __call__(self, r: np.ndarray, v: np.ndarray, r_out: np.ndarray, v_out: np.ndarray) -> None:
        """Writes into ``r_out``, ``v_out`` (K, N, 3) the states ``r``, ``v`` (K, N, 3) of K
        objects in the target frame; the outputs may be the inputs themselves."""
        if self.steps is None:
            for i in range(r.shape[0]):
                r_new, v_new = self.source.transform_to(self.target, self.time, r[i], v[i])
                r_out[i] = r_new
                v_out[i] = v_new
        elif not self.steps:
            if r_out is not r:
                r_out[...] = r
                v_out[...] = v
        else:
            # The kernel writes over its inputs safely: the second leg runs in the output.
            (first, first_inverse), *rest = self.steps
            self._step(first, first_inverse, r, v, r_out, v_out)
            for frame, inverse in rest:
                self._step(frame, inverse, r_out, v_out, r_out, v_out)

    def run(self, r: np.ndarray, v: np.ndarray, r_out: np.ndarray, v_out: np.ndarray) -> None:
        """The whole catalogue's states (S, N, 3) into the outputs (which may be the inputs),
        then the Earth orientation warning once."""
        if self.steps is None:
            for group in self.groups(r.shape[0]):
                self(r[group], v[group], r_out[group], v_out[group])
        else:
            self(r, v, r_out, v_out)
        self.warn_outside()

    def warn_outside(self) -> None:
        """The Earth orientation warning of one object's conversion, once for all of them
        (they share the epochs, so they share the count)."""
        if self.steps and self.table is not None:
            eop.warn_outside(self.table, self.outside + self.counted, self.time.size)


def _frame(frame: Frame | str) -> Frame:
    if isinstance(frame, Frame):
        return frame
    if isinstance(frame, str):
        return Frame[frame]
    raise TypeError(f"frame must be a Frame or a frame name; got {type(frame).__name__}")


# ---------------------------------------------------------------- the container


class Catalog:
    """S objects at the same N epochs, in one frame.

    ``Catalog(time, r, v, frame, ids, names=None, error=None)``: ``r`` (m)
    and ``v`` (m/s) of shape (S, N, 3) with N the epochs of ``time`` (taken
    without copy when they are C-contiguous float64), ``frame`` a
    :class:`~tavrolin.frames.frames.Frame` or its name, ``ids`` the S
    catalogue numbers, ``names`` S names (None each where not given),
    ``error`` the (S, N) SGP4 codes (0 where the state is valid; zeros
    where not given).

    ``len(cat)`` is S; ``cat[i]`` (an ``int``, negative from the end) is
    object ``i`` as an :class:`~tavrolin.sources.tle.SGP4StateVector`
    whose ``r``, ``v`` and ``error`` are views of the catalogue's arrays,
    ``cat[a:b]`` a catalogue of those objects over the same memory;
    :meth:`by_id` finds one by catalogue number (:meth:`index_of` its
    index).  ``cat.itrf``,
    ``cat.gcrf``, ``cat.teme`` (any registered frame's name) are
    :meth:`to_frame` of that frame.
    """

    __slots__ = ("_time", "_r", "_v", "_frame", "_ids", "_names", "_error", "_index")

    def __init__(
        self,
        time: Time | DatetimeLike,
        r: npt.ArrayLike,
        v: npt.ArrayLike,
        frame: Frame | str,
        ids: npt.ArrayLike,
        names: Iterable[str | None] | None = None,
        error: npt.ArrayLike | None = None,
    ) -> None:
        time = Time(time)
        r = np.ascontiguousarray(r, dtype=np.float64)
        v = np.ascontiguousarray(v, dtype=np.float64)
        if r.ndim != 3 or r.shape[1:] != (time.size, 3):
            raise ValueError(f"positions must have shape (S, {time.size}, 3) for the {time.size} epochs; got {r.shape}")
        if v.shape != r.shape:
            raise ValueError(f"velocities must have the shape of the positions {r.shape}; got {v.shape}")
        count = r.shape[0]
        ids = np.asarray(ids)
        if ids.shape != (count,) or not (ids.dtype.kind in "iu" or ids.size == 0):
            raise ValueError(f"ids must be {count} integer catalogue numbers; got {ids.dtype} of shape {ids.shape}")
        ids = np.array(ids, dtype=np.int64)  # a copy of its own, so that it can be read-only
        ids.setflags(write=False)
        names = (None,) * count if names is None else tuple(names)
        if len(names) != count:
            raise ValueError(f"names must be {count}, one per object; got {len(names)}")
        if error is None:
            error = np.zeros((count, time.size), dtype=np.uint8)
        error = np.asarray(error)
        if error.shape != (count, time.size) or error.dtype != np.uint8:
            raise ValueError(
                f"error must be uint8 codes of shape {(count, time.size)}; got {error.dtype} of shape {error.shape}"
            )
        self._time = time
        self._r, self._v = r, v
        self._frame = _frame(frame)
        self._ids = ids
        self._names = names
        self._error = error
        self._index: dict[int, int] | None = None

    # -- the data

    @property
    def time(self) -> Time:
        """The N epochs (UTC)."""
        return self._time

    @property
    def r(self) -> np.ndarray:
        """Positions (m), (S, N, 3)."""
        return self._r

    @property
    def v(self) -> np.ndarray:
        """Velocities (m/s), (S, N, 3)."""
        return self._v

    @property
    def frame(self) -> Frame:
        """The frame of ``r`` and ``v``."""
        return self._frame

    @property
    def ids(self) -> npt.NDArray[np.int64]:
        """The S catalogue numbers (read-only ``int64``)."""
        return self._ids

    @property
    def names(self) -> tuple[str | None, ...]:
        """The S names (None where not known)."""
        return self._names

    @property
    def error(self) -> npt.NDArray[np.uint8]:
        """SGP4's codes, (S, N) ``uint8``: 0 where the state is valid; ``r`` and ``v`` are
        NaN where it is not."""
        return self._error

    def __len__(self) -> int:
        return int(self._r.shape[0])

    def __repr__(self) -> str:
        return f"<Catalog of {len(self)} objects at {self._time.size} epochs in {self._frame.name}>"

    # -- single objects

    @overload
    def __getitem__(self, i: int) -> SGP4StateVector: ...
    @overload
    def __getitem__(self, i: slice) -> Catalog: ...

    def __getitem__(self, i: int | slice) -> SGP4StateVector | Catalog:
        if isinstance(i, slice):
            # A view when the slice's step is 1; other steps copy the states.
            return Catalog(self._time, self._r[i], self._v[i], self._frame, self._ids[i], self._names[i],
                           self._error[i])
        if not isinstance(i, int | np.integer) or isinstance(i, bool):
            raise TypeError(f"catalogue indices are integers; got {type(i).__name__} (by_id finds a number)")
        count = len(self)
        if not -count <= i < count:
            raise IndexError(f"object {i} is outside the catalogue of {count}")
        i = int(i) % count
        sv = SGP4StateVector(self._time, self._r[i], self._v[i], self._frame)
        codes = self._error[i]
        codes.setflags(write=False)
        sv.error = codes
        return sv

    def index_of(self, number: int) -> int:
        """The index of the first object with catalogue number ``number``; KeyError naming
        it if there is none."""
        if self._index is None:
            index: dict[int, int] = {}
            for i, n in enumerate(self._ids.tolist()):
                index.setdefault(n, i)
            self._index = index
        try:
            return self._index[int(number)]
        except (KeyError, TypeError, ValueError):
            raise KeyError(f"no object with catalogue number {number!r} in the catalogue") from None

    def by_id(self, number: int) -> SGP4StateVector:
        """The object with catalogue number ``number`` (the first, if several), as
        ``cat[i]`` gives it; KeyError naming the number if there is none."""
        return self[self.index_of(number)]

    # -- conversions

    @public_call
    def to_frame(self, frame: Frame | str, out: Catalog | tuple[np.ndarray, np.ndarray] | None = None) -> Catalog:
        """The catalogue in ``frame`` (a Frame or its name), sharing ``ids``, ``names`` and
        ``error``.

        Without ``out``, new (S, N, 3) arrays (the same frame gives a catalogue over the
        same arrays).  ``out`` (a Catalog, or ``(r, v)`` arrays, C-contiguous float64 of
        this catalogue's shape) receives the states instead, and the catalogue returned is
        over its arrays: a loop over blocks of time then allocates no output twice.  ``out``
        may be this catalogue itself (converted in place), but no other overlap.
        """
        target = _frame(frame)
        if out is None:
            if target is self._frame:
                return Catalog(self._time, self._r, self._v, target, self._ids, self._names, self._error)
            r_out = np.empty_like(self._r)
            v_out = np.empty_like(self._v)
        else:
            inputs = (("positions", self._r), ("velocities", self._v))
            r_out, v_out, _ = _outputs(out, len(self), self._time.size, inputs)
        _Conversion(self._frame, target, self._time).run(self._r, self._v, r_out, v_out)
        return Catalog(self._time, r_out, v_out, target, self._ids, self._names, self._error)

    def __getattr__(self, name: str) -> Catalog:
        if not name.startswith("_") and Frame.is_frame(name):
            return self.to_frame(name)
        raise AttributeError(f"'Catalog' object has no attribute {name!r}")

    @public_call
    def geo(self, ellipsoid: Ellipsoid = WGS84) -> np.ndarray:
        """Geodetic latitude, longitude, height and their rates on ``ellipsoid``: a new
        (S, N) array of ``GeodeticState_dtype`` records (rad, m, rad/s, m/s), from the
        states in ITRF."""
        if not isinstance(ellipsoid, Ellipsoid):
            raise TypeError(f"ellipsoid must be an Ellipsoid; got {type(ellipsoid).__name__}")
        count, epochs = self._r.shape[:2]
        if self._frame is ITRF:
            records = ellipsoid.geodetic_state_from_state_vector(
                self._r.reshape(-1, 3), self._v.reshape(-1, 3)
            )
            return records.reshape(count, epochs)
        out = np.empty((count, epochs), dtype=GeodeticState_dtype)
        convert = _Conversion(self._frame, ITRF, self._time)
        for group in convert.groups(count):
            k = group.stop - group.start
            r_fixed, v_fixed = np.empty((k, epochs, 3)), np.empty((k, epochs, 3))
            convert(self._r[group], self._v[group], r_fixed, v_fixed)
            records = ellipsoid.geodetic_state_from_state_vector(r_fixed.reshape(-1, 3), v_fixed.reshape(-1, 3))
            out[group] = records.reshape(k, epochs)
        convert.warn_outside()
        return out


@public_call
def propagate_catalog(
    sets: Iterable[ElementSet],
    time: Time | DatetimeLike,
    frame: Frame | str = "teme",
    *,
    max_age: float | Literal["auto"] | None = "auto",
    out: Catalog | tuple[np.ndarray, ...] | None = None,
) -> Catalog:
    """Every element set propagated by SGP4 to the epochs of ``time`` (UTC), in ``frame``
    (``"teme"``, ``"gcrf"``, ``"itrf"``, or any registered frame or Frame).

    Returns a :class:`Catalog` of the sets in order: ``ids`` their catalogue numbers,
    ``names`` their names, ``error`` SGP4's codes (NaN states where non-zero; decay final,
    code 7 for a state that is not finite, as :func:`~tavrolin.sources.tle.propagate`
    gives them), with the age warning of ``max_age`` (days, ``"auto"`` or None) as there.
    Only the catalogue's arrays are allocated at its size: the states are converted in
    place, group by group of objects.

    ``out`` (a Catalog, or ``(r, v)`` or ``(r, v, error)`` arrays: (S, N, 3) float64 and
    (S, N) uint8, C-contiguous) receives the states and codes instead of new arrays, and
    the catalogue returned is over them.
    """
    sets = list(sets)
    if not sets:
        raise ValueError("no element sets given")
    for k, s in enumerate(sets):
        if not isinstance(s, ElementSet):
            raise TypeError(f"item {k} is a {type(s).__name__}, not an ElementSet (see read_tles, read_omm)")
    target = _frame(frame)
    time = Time(time)
    max_age = _check_max_age(max_age)
    count, epochs = len(sets), time.size
    if out is None:
        r, v = np.empty((count, epochs, 3)), np.empty((count, epochs, 3))
        error = np.empty((count, epochs), dtype=np.uint8)
    else:
        r, v, given = _outputs(out, count, epochs, codes=True)
        error = np.empty((count, epochs), dtype=np.uint8) if given is None else given
    _propagate_teme(sets, time, r, v, error)
    if target is not TEME:
        _Conversion(TEME, target, time).run(r, v, r, v)
    _warn_of_old_sets(sets, time, max_age)
    ids = np.fromiter((s.satnum for s in sets), dtype=np.int64, count=count)
    return Catalog(time, r, v, target, ids, [s.name for s in sets], error)
