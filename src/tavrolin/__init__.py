"""tavrolin: space flight dynamics on arrays of epochs.

The native kernels split large inputs across threads: see
:func:`set_num_threads`.

Layers
------
From the bottom; a module imports from its own layer and those below it only:

1. Shared helpers: :mod:`tavrolin._constants` (units of time, Julian-date
   origins, GM), :mod:`tavrolin._caller` (warnings at the caller's line,
   optional imports), :mod:`tavrolin._outputs` (checks of caller-given output
   arrays), :mod:`tavrolin._threads` (the kernels' thread count) and
   :mod:`tavrolin.typing`.  They import nothing of the package (the typing module
   names ``Time`` for type checkers only).
2. Time: :mod:`tavrolin.time` (``Time`` and its scales, leap seconds, TDB,
   Earth orientation), over its own native kernel, whose Earth orientation
   interpolation and half-day TT interpolation the frames' kernel shares at
   the source level.
3. Frames and ellipsoid: :mod:`tavrolin.frames` (GCRF, TEME, ITRF, ENU and the
   rotations between them) and :mod:`tavrolin.mathtools.ellipsoid` (geodetic
   coordinates), each over its own native kernel; the ellipsoid fills the
   record dtypes of :mod:`tavrolin.datamodel`.
4. The native containers: :mod:`tavrolin.coords.state` (``StateVector``,
   ``Geo``, ``COE``) and :mod:`tavrolin.datamodel.structured` (the record
   dtypes shared with native code).  The state module binds to ``Time``,
   ``Frame`` and ``Ellipsoid`` of the layers below when it is imported.
5. Sources: :mod:`tavrolin.sources` (two-line and OMM element sets, SGP4).
6. Applications: :mod:`tavrolin.catalog` (many objects at the same epochs),
   :mod:`tavrolin.topocentric` (ground sites, look angles, passes),
   :mod:`tavrolin.orbits` (elements, Kepler's equation, two-body and J2
   motion) and :mod:`tavrolin.conjunctions` (close approaches); each may use
   the catalogue, none of the others.
7. :mod:`tavrolin.dask`: the adaptors that run the layers below on dask arrays,
   block by block.
"""

from tavrolin._threads import get_num_threads, set_num_threads

__all__ = ["get_num_threads", "set_num_threads"]

__version__ = "0.1.0"
