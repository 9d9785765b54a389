"""Reference frames and the transformations between them.

Frames
------
``GCRF``
    Geocentric celestial reference frame.
``ITRF``
    International terrestrial reference frame (Earth-fixed).
``TEME``
    True equator, mean equinox: the frame of SGP4 ephemerides.
:class:`ENU`
    Local east-north-up frame at a site on an ellipsoid; create one per site.

Models
------
Earth orientation parameters (EOP: UT1 - UTC, polar motion x_p, y_p,
celestial pole offsets dX, dY) come from :mod:`tavrolin.time.eop`,
interpolated per epoch; ``eop.disable()`` switches them off (see
"Without EOP" below).  TT comes from the leap-second table (see
:mod:`tavrolin.time.time`); UT1 = TT - 32.184 s + (UT1 - TAI).

GCRF <-> ITRF
    IAU 2006/2000A precession-nutation in its CIO-based form: CIP X, Y and
    CIO locator s from ``erfa.xys06a``, plus dX, dY (the matrix of
    ``erfa.c2ixys``); Earth rotation angle of UT1 (IAU 2000, the formula of
    ``erfa.era00``); polar motion ``W = erfa.pom00(x_p, y_p, s')`` with the
    TIO locator s' = -47 uas * t (t in Julian centuries of TT since J2000,
    ``erfa.sp00``).  ``r_itrf = W R3(ERA) C r_gcrf``.
TEME <-> ITRF
    Greenwich mean sidereal time, IAU 1982 (the formula of
    ``erfa.gmst82``), of UT1, then polar motion ``pom00(x_p, y_p, 0)``: the
    standard TEME -> PEF -> ITRF chain.
GCRF <-> TEME
    Composed through ITRF.

Velocities include the Earth-rotation term: ``v_fixed = W (R v - w x R r)``,
with ``w`` along the pole and of the rate of the angle in use (ERA for
GCRF, GMST 1982 for TEME); the inverses add it back before rotating.  The
slow drift of precession-nutation and of polar motion is left out of the
velocities (below 1e-4 m/s at 7000 km).

Accuracy
--------
Against ERFA's full reduction fed the same interpolated EOP (``c2ixys``,
``era00``, ``pom00`` with ``sp00``) the frames agree within 0.01 mm and
1e-8 m/s at 7000 km, 1980-2050 (measured 7.6e-6 m and 8e-9 m/s: the
precession-nutation interpolation).  Against the IERS model itself the
budget is

* precession-nutation interpolation (below): < 1e-11 rad, < 0.1 mm;
* EOP interpolation: 4-point Lagrange in the daily table, plus the
  diurnal and semidiurnal ocean-tide and libration terms of the IERS
  Conventions (see :mod:`tavrolin.time.eop`; ``eop.tides(False)`` leaves
  them out, up to 5 cm at 7000 km and 31 cm at GEO).  For many epochs the
  kernel reads the table's cubic plus the terms at every hour of UTC of the
  days with epochs and interpolates them within each day (4-point
  Lagrange): within 0.05 mm at 7000 km and 0.3 mm at GEO of the terms
  evaluated at each epoch, which is what it does for sparse epochs;
* s': exact to its model (its neglected part is below 1 uas, 0.03 mm);
* the EOP themselves: measured values to ~0.1 mas and ~20 us; predictions
  degrade to ~10 ms in UT1 (~5 m) and a few mas (~10 cm) a year out.

Without EOP
-----------
While ``eop.disable()`` is in force the frames take UT1 = UTC, no polar
motion and no pole offsets, and against the full reduction they err by

* UT1 = UTC: |UT1 - UTC| < 0.9 s, i.e. up to 6.6e-5 rad of Earth rotation:
  up to ~450 m along-track at 7000 km from the axis (~400 m for a typical
  LEO) and ~0.5 m/s in Earth-fixed velocity.  This is the dominant term.
* no polar motion: up to ~0.6 arcsec (3e-6 rad), i.e. ~10-20 m at LEO
  radius.
* no dX, dY: below 1 mas, i.e. ~3 cm at 7000 km.

Interpolated precession-nutation
--------------------------------
A full IAU 2000A nutation series costs ~0.1 ms per epoch, so for large
arrays X, Y and s + XY/2 are evaluated exactly on a grid of TT nodes every
half day (aligned on J2000, so a result does not depend on the other
epochs in the call) and interpolated with 6-point Lagrange polynomials.
The interpolation error is below 1e-11 rad (measured ~2e-12 rad, i.e. <
0.02 mm at 7000 km), well inside the 1 mm (1.4e-10 rad) budget.  Only the
nodes around the requested epochs are evaluated, and they are cached
between calls.  When there are no more epochs than nodes needed, the
series is evaluated at each epoch instead.

How a conversion runs
---------------------
This module prepares what the kernel needs once per call (the node values,
or the series per epoch) and makes one native call, which interpolates,
computes the Earth rotation angle or GMST of each epoch and applies the
rotation with the Earth-rotation term in one pass over the data, by blocks
of 32 epochs, without the GIL and without any temporary of the size of the
input: only the two (N, 3) outputs are allocated.  The Earth orientation
is interpolated there too, from the rows of :func:`tavrolin.time.eop.table`,
by the scheme of :mod:`tavrolin.time.eop`; the kernel's sine and cosine are
its own (within 1.5 ulp), and for the pole's small angles their series.
With the tidal terms (the default) it reads instead, for each hour of UTC of
the days with epochs, the cubic of that hour in power form (UT1 - TT in days,
so no division per epoch), or, where precession-nutation is evaluated per
epoch, the corrected values of each epoch: the terms cost no more per epoch
than the daily table alone, and the hourly rows some 25 series evaluations a
day (~1 us each) per call.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, ClassVar, SupportsIndex

import erfa
import numpy as np

from tavrolin._caller import public_call
from tavrolin._constants import JD_J2000 as _J2000
from tavrolin._outputs import check_state_outputs
from tavrolin.frames import _rotation
from tavrolin.time import eop
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.mathtools.ellipsoid.ellipsoid import Ellipsoid
    from tavrolin.typing import DatetimeLike

__all__ = ["Frame", "GCRF", "ITRF", "TEME", "ENU"]

#: Rate of the Earth rotation angle, rad per second of UT1.
OMEGA_ERA: float = _rotation.OMEGA_ERA
#: Rate of GMST 1982 at J2000, rad per second of UT1 (its secular change,
#: ~6e-11 per century, is negligible here).
OMEGA_GMST82: float = _rotation.OMEGA_GMST82

_NODE_STEP_DAYS: float = _rotation.NODE_STEP_DAYS
_ORDER = 6
# Nodes used for u in [k, k+1): k-2 .. k+3.
_FIRST = -(_ORDER // 2 - 1)
_NODE_CACHE: dict[int, tuple[float, float, float]] = {}
_NODE_CACHE_MAX = 1 << 16  # ~90 years of nodes, a few MB


# ---------------------------------------------------------------- model set-up


def _as_states(r: object, v: object, n_time: int) -> tuple[np.ndarray, np.ndarray]:
    r = np.asarray(r, dtype=np.float64)
    v = np.asarray(v, dtype=np.float64)
    if r.ndim != 2 or r.shape[1] != 3:
        raise ValueError(f"positions must have shape (N, 3); got {r.shape}")
    if v.shape != r.shape:
        raise ValueError(f"velocities must have the shape of the positions {r.shape}; got {v.shape}")
    if n_time not in (1, r.shape[0]):
        raise ValueError(f"time must hold 1 epoch or one per state ({r.shape[0]}); got {n_time}")
    return r, v


def _node_values(nodes: np.ndarray) -> np.ndarray:
    """X, Y and s + XY/2 (rad) at the given node indices, shape (len(nodes), 3)."""
    out = np.empty((nodes.size, 3))
    missing = []
    for i, k in enumerate(nodes.tolist()):
        hit = _NODE_CACHE.get(k)
        if hit is None:
            missing.append(i)
        else:
            out[i] = hit
    if missing:
        idx = np.asarray(missing)
        k = nodes[idx]
        # Node epochs are exact in two parts: J2000 plus a multiple of the step.
        x, y, s = erfa.xys06a(np.full(k.shape, _J2000), k * _NODE_STEP_DAYS)
        s += 0.5 * x * y
        out[idx, 0], out[idx, 1], out[idx, 2] = x, y, s
        if len(_NODE_CACHE) + idx.size > _NODE_CACHE_MAX:
            _NODE_CACHE.clear()
        _NODE_CACHE.update(zip(k.tolist(), zip(x.tolist(), y.tolist(), s.tolist())))
    return out


def _cip_nodes(
    tt1: np.ndarray, tt2: np.ndarray, span_of_epochs: tuple[int, int] | None
) -> tuple[np.ndarray, int, int] | None:
    """The precession-nutation nodes the epochs need, the index of the first node of their
    span and the span's length; None where the series at each epoch takes fewer evaluations.
    The Earth orientation's tidal terms follow the same choice, so that a result depends on
    the other epochs of the call in one way only."""
    if span_of_epochs is None:
        return None
    kmin, kmax = span_of_epochs
    intervals = kmax - kmin + 1
    span = intervals + _ORDER - 1
    first = kmin + _FIRST
    if tt1.size <= span:
        # Few epochs, or spread widely: count the nodes they need.
        k = np.floor((tt1 - _J2000 + tt2) / _NODE_STEP_DAYS).astype(np.intp) - kmin
        present = np.zeros(intervals, dtype=bool)
        present[k] = True
        needed = np.zeros(span, dtype=bool)
        for j in range(_ORDER):
            needed[j : j + intervals] |= present
        if tt1.size <= np.count_nonzero(needed):
            return None
        return np.flatnonzero(needed) + first, first, span
    return np.arange(first, first + span), first, span


def _cip_table(
    tt1: np.ndarray, tt2: np.ndarray, span_of_epochs: tuple[int, int] | None | bool = True
) -> tuple[np.ndarray, int | None]:
    """Precession-nutation for the kernel: node values and the index of the first node, or
    X, Y, s (rad) of each epoch and None where that takes fewer series evaluations.
    ``span_of_epochs``: ``_rotation.node_range(tt1, tt2)`` if known."""
    if span_of_epochs is True:
        span_of_epochs = _rotation.node_range(tt1, tt2)
    if span_of_epochs is None or span_of_epochs is False:
        return np.empty((0, 3)), None
    plan = _cip_nodes(tt1, tt2, span_of_epochs)
    if plan is None:
        return np.stack(erfa.xys06a(tt1, tt2), axis=1), None
    nodes, first, span = plan
    values = np.zeros((span, 3))
    values[nodes - first] = _node_values(nodes)
    return values, first


def _utc_days(span_of_epochs: tuple[int, int] | None) -> tuple[int, int]:
    """UTC days (MJD) that hold every epoch of the node intervals ``span_of_epochs``, with a
    day to spare at most on either side (TT - UTC is below 70 s)."""
    if span_of_epochs is None:
        return 0, 0
    lo, hi = span_of_epochs
    start = _J2000 - 2400000.5 + lo * _NODE_STEP_DAYS - 70.0 / 86400.0
    end = _J2000 - 2400000.5 + (hi + 1) * _NODE_STEP_DAYS
    return math.floor(start), math.floor(end)


def _earth_orientation(
    time: Time, tt1: np.ndarray, tt2: np.ndarray, span_of_epochs: tuple[int, int] | None
) -> tuple[eop.EopTable | eop.EopRows | None, int]:
    """The Earth orientation argument of the kernel and the epochs outside the table it does
    not count."""
    table = eop.table()
    if table is None or not eop.tides() or span_of_epochs is None:
        return table, 0
    per_epoch = _cip_nodes(tt1, tt2, span_of_epochs) is None
    return eop.kernel_rows(time, _utc_days(span_of_epochs), per_epoch)


def _celestial_terrestrial(
    time: Time, r: np.ndarray, v: np.ndarray, *, inverse: bool, out: tuple[np.ndarray, np.ndarray] | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """GCRS -> ITRS, or ITRS -> GCRS with ``inverse``, with the EOP in use: one pass of the
    native kernel."""
    tt1, tt2 = time.jd_tt
    utc1, utc2 = time.jd_utc
    span_of_epochs = _rotation.node_range(tt1, tt2)
    cip, first = _cip_table(tt1, tt2, span_of_epochs)
    rows, counted = _earth_orientation(time, tt1, tt2, span_of_epochs)
    r_out, v_out = (np.empty((r.shape[0], 3)), np.empty((r.shape[0], 3))) if out is None else out
    outside = _rotation.gcrf_itrf(inverse, tt1, tt2, utc1, utc2, cip, first, rows, r, v, r_out, v_out)
    _warn_outside(eop.table(), outside + counted, time.size)
    return r_out, v_out


def _teme_terrestrial(
    time: Time, r: np.ndarray, v: np.ndarray, *, inverse: bool, out: tuple[np.ndarray, np.ndarray] | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """TEME -> ITRF by GMST 1982 of UT1 and polar motion (TEME -> PEF -> ITRF), or back with
    ``inverse``; with the EOP in use: one pass of the native kernel."""
    tt1, tt2 = time.jd_tt
    utc1, utc2 = time.jd_utc
    span_of_epochs = _rotation.node_range(tt1, tt2) if eop.tides() and eop.table() is not None else None
    rows, counted = _earth_orientation(time, tt1, tt2, span_of_epochs)
    r_out, v_out = (np.empty((r.shape[0], 3)), np.empty((r.shape[0], 3))) if out is None else out
    outside = _rotation.teme_itrf(inverse, tt1, tt2, utc1, utc2, rows, r, v, r_out, v_out)
    _warn_outside(eop.table(), outside + counted, time.size)
    return r_out, v_out


def _warn_outside(table: eop.EopTable | None, outside: int, total: int) -> None:
    if table is not None and outside:
        # At the first line outside the package: the user's call of transform_to, or of the
        # state container whose native conversion calls it.
        eop.warn_outside(table, outside, total)


# ---------------------------------------------------------------- frames


class _FrameMeta(type):
    def __getitem__(cls, name: str) -> Frame:
        # Every container construction with a frame name comes through here: an exact
        # registered name is one dict lookup, anything else takes the careful path.
        if name.__class__ is str:
            frame = Frame._registry.get(name)
            if frame is not None:
                return frame
        return Frame._lookup(name)


class Frame(metaclass=_FrameMeta):
    """A reference frame.

    Registered frames are looked up by case-insensitive name with
    ``Frame["itrf"]``; :meth:`register` adds more.

    Every frame connects to ITRF: a subclass implements :meth:`_to_itrf`
    and :meth:`_from_itrf`, and :meth:`transform_to` composes them.
    """

    _registry: ClassVar[dict[str, Frame]] = {}

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return f"<{type(self).__name__.lstrip('_')} frame {self.name!r}>"

    # -- registry

    @classmethod
    def register(cls, name: str, frame: Frame) -> None:
        """Make ``frame`` available as ``Frame[name]`` (names are case-insensitive).

        Raises ``ValueError`` if the name is already taken by another frame.
        """
        if not isinstance(name, str) or not name:
            raise TypeError(f"frame name must be a non-empty str; got {name!r}")
        if not isinstance(frame, Frame):
            raise TypeError(f"expected a Frame instance; got {type(frame).__name__}")
        key = name.lower()
        existing = Frame._registry.get(key)
        if existing is not None and existing is not frame:
            raise ValueError(f"a frame named {key!r} is already registered: {existing!r}")
        Frame._registry[key] = frame

    @staticmethod
    def is_frame(name: object) -> bool:
        """True if ``name`` is the name of a registered frame."""
        if name.__class__ is str and name in Frame._registry:
            return True
        return isinstance(name, str) and name.lower() in Frame._registry

    @classmethod
    def registered(cls) -> tuple[str, ...]:
        """Names of the registered frames, sorted."""
        return tuple(sorted(Frame._registry))

    def __reduce_ex__(self, protocol: SupportsIndex) -> str | tuple[object, ...]:
        # A registered frame pickles as its registry entry, so that unpickling, in this
        # process or another, gives the registered object itself rather than a copy.
        import operator

        for key, frame in Frame._registry.items():
            if frame is self:
                return operator.getitem, (Frame, key)
        return super().__reduce_ex__(protocol)

    @staticmethod
    def _lookup(name: str) -> Frame:
        if isinstance(name, str):
            frame = Frame._registry.get(name.lower())
            if frame is not None:
                return frame
        known = ", ".join(repr(k) for k in sorted(Frame._registry))
        raise KeyError(f"unknown frame {name!r}; registered frames: {known}")

    # -- transformations

    @public_call
    def transform_to(
        self,
        target: Frame | str,
        time: Time | DatetimeLike,
        r: np.ndarray,
        v: np.ndarray,
        out: tuple[np.ndarray, np.ndarray] | None = None,
    ) -> tuple[np.ndarray, np.ndarray]:
        """Express positions ``r`` and velocities ``v`` (N, 3) in ``target``.

        ``time`` holds one epoch per state, or a single epoch for all.
        Returns new, writable, C-contiguous float64 (N, 3) arrays; the inputs
        are left untouched.  ``out`` (two C-contiguous, writeable float64
        (N, 3) arrays) receives the states instead and is returned: between
        GCRF, TEME and ITRF the kernel writes straight into it, so a loop
        over blocks of epochs allocates nothing.  ``out`` may be ``(r, v)``
        themselves (converted in place), but no other overlap.
        """
        if isinstance(target, str):
            target = Frame._lookup(target)
        elif not isinstance(target, Frame):
            raise TypeError(f"target must be a Frame or a frame name; got {type(target).__name__}")
        time = Time(time)
        r, v = _as_states(r, v, time.size)
        if out is not None:
            return self._transform_into(target, time, r, v, out)
        if target is self:
            return np.array(r, order="C"), np.array(v, order="C")
        if self is ITRF:
            return target._from_itrf(time, r, v)
        if target is ITRF:
            return self._to_itrf(time, r, v)
        r_f, v_f = self._to_itrf(time, r, v)
        return target._from_itrf(time, r_f, v_f)

    def _transform_into(
        self, target: Frame, time: Time, r: np.ndarray, v: np.ndarray, out: object
    ) -> tuple[np.ndarray, np.ndarray]:
        if not (isinstance(out, tuple) and len(out) == 2):
            raise TypeError(f"out must be a tuple of two arrays (r, v); got {type(out).__name__}")
        r_out, v_out = check_state_outputs(
            out[0], out[1], r.shape, (("positions", r), ("velocities", v)), ("out[0]", "out[1]")
        )
        steps = [(frame, inverse) for frame, inverse in ((self, False), (target, True)) if frame is not ITRF]
        if target is self or not steps:
            np.copyto(r_out, r)
            np.copyto(v_out, v)
        elif all(frame in (GCRF, TEME) for frame, _ in steps):
            # The kernel reads each block of states before it writes that block, so a step may
            # write over its own inputs: the second works in place on the first's results.
            for frame, inverse in steps:
                kernel = _celestial_terrestrial if frame is GCRF else _teme_terrestrial
                kernel(time, r, v, inverse=inverse, out=(r_out, v_out))
                r, v = r_out, v_out
        else:
            r_new, v_new = self.transform_to(target, time, r, v)
            np.copyto(r_out, r_new)
            np.copyto(v_out, v_new)
        return r_out, v_out

    def _to_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Return new ITRF arrays; subclasses must not modify ``r`` or ``v``."""
        raise NotImplementedError(f"{type(self).__name__} cannot be converted to ITRF")

    def _from_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Return new arrays in this frame from ITRF ones."""
        raise NotImplementedError(f"ITRF cannot be converted to {type(self).__name__}")


class _GCRF(Frame):
    """Geocentric celestial reference frame (see the module docstring for the model)."""

    def _to_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return _celestial_terrestrial(time, r, v, inverse=False)

    def _from_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return _celestial_terrestrial(time, r, v, inverse=True)


class _ITRF(Frame):
    """International terrestrial reference frame, the hub of all conversions."""

    def _to_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return np.array(r, order="C"), np.array(v, order="C")

    def _from_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return np.array(r, order="C"), np.array(v, order="C")


class _TEME(Frame):
    """True equator, mean equinox frame of SGP4 (GMST 1982 to ITRF)."""

    def _to_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return _teme_terrestrial(time, r, v, inverse=False)

    def _from_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return _teme_terrestrial(time, r, v, inverse=True)


class ENU(Frame):
    """Local east-north-up frame with origin at a geodetic site.

    ``ENU(lat, lon, alt=0.0, ellipsoid=WGS84)``: geodetic latitude and
    longitude (rad) and ellipsoidal height (m) of the origin.  The axes
    point east, north and along the ellipsoid normal; the frame is fixed to
    the Earth, so velocities are those relative to ITRF.  Not registered by
    default: ``Frame.register("my_site", ENU(...))`` makes it addressable
    by name.
    """

    def __init__(
        self,
        lat: float,
        lon: float,
        alt: float = 0.0,
        ellipsoid: Ellipsoid | None = None,
        name: str | None = None,
    ) -> None:
        from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84

        ellipsoid = WGS84 if ellipsoid is None else ellipsoid
        self.lat, self.lon, self.alt = float(lat), float(lon), float(alt)
        self.ellipsoid = ellipsoid
        super().__init__(name or f"ENU({self.lat!r}, {self.lon!r}, {self.alt!r})")
        sl, cl = math.sin(self.lat), math.cos(self.lat)
        so, co = math.sin(self.lon), math.cos(self.lon)
        #: Rows are the east, north and up unit vectors in ITRF.
        self.rotation = np.array([[-so, co, 0.0], [-sl * co, -sl * so, cl], [cl * co, cl * so, sl]])
        self.rotation.setflags(write=False)
        #: ITRF position of the origin (m).
        self.origin = ellipsoid.cartesian_from_geodetic(self.lat, self.lon, self.alt)[0]
        self.origin.setflags(write=False)

    def _to_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return r @ self.rotation + self.origin, v @ self.rotation

    def _from_itrf(self, time: Time, r: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return (r - self.origin) @ self.rotation.T, v @ self.rotation.T


GCRF = _GCRF("GCRF")
ITRF = _ITRF("ITRF")
TEME = _TEME("TEME")
for _frame in (GCRF, ITRF, TEME):
    Frame.register(_frame.name, _frame)
del _frame
