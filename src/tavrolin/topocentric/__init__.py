"""Ground sites: look angles, range rate and passes of a satellite.

A :class:`Site` is a point given by geodetic latitude, longitude (rad) and
ellipsoidal height (m) on an ellipsoid (WGS84 by default); :meth:`Site.from_degrees`
takes the angles in degrees.  Its local frame is east-north-up along the
ellipsoid normal (the :class:`ENU` frame of :mod:`tavrolin.frames.frames`).

Look angles
-----------
:meth:`Site.look_angles` takes a :class:`StateVector` in any frame, converts
it to ITRF (``sv.to_frame(ITRF)``: with the Earth-orientation model of the
frames module; a state already in ITRF is read as it is, so one conversion can
serve both methods) and returns one ``AER_dtype`` record per epoch:

* ``azimuth`` [rad] in [0, 2 pi), from north through east;
* ``elevation`` [rad] in [-pi/2, pi/2], above the plane normal to the
  ellipsoid normal (geodetic horizon);
* ``range`` [m], the straight-line distance from the site.

:meth:`Site.range_rate` [m/s] is the rate of that distance, the ITRF velocity
projected on the line of sight (positive when receding); NaN at the site itself.

The look angles are computed natively (``tavrolin.topocentric._look_angles``, without
the interpreter lock, on up to :func:`tavrolin.get_num_threads` threads for
many epochs, with the same result for any count; Ctrl-C interrupts it).  They
are the geometric ones at the epoch itself:

* no atmospheric refraction (near the horizon it lifts the apparent
  elevation by up to ~0.6 deg);
* no light time (the 1-9 ms a signal takes from a LEO: 10-65 m of motion,
  some 5 arcsec of apparent direction);
* no aberration by the site's velocity (at most ~0.46 km/s: 0.3 arcsec).

Azimuth is undefined at the zenith and the nadir: at the site itself
``atan2(0, 0)`` gives 0, just above it rounding decides.

Passes
------
:meth:`Site.passes` finds the intervals during which the elevation is at or
above ``min_elevation``.  The elevation and the sign of its rate (analytic,
from the velocity) are sampled on a grid of ``step`` seconds (by default
1/100 of the orbital period for an element set, 56 s for the ISS, and 60 s
for a callable source).  Every sign change of the elevation rate between two
grid points is refined to an extremum of elevation (a maximum, or a minimum
between two samples above ``min_elevation``); with the extrema
inserted among the samples, every sign change of ``elevation -
min_elevation`` is refined to a rise or a set.  All brackets are refined at
once by regula falsi (Illinois variant), each step one vectorised
evaluation, down to a bracket of 0.1 ms.  Because the extrema are refined,
a pass whose time above ``min_elevation`` is shorter than the step is still
found, as long as the elevation has at most one extremum between two grid
points.

The elevation of a near-circular orbit has two extrema an orbit (a culmination
and a lowest point, some half a period apart), fewer than one per period/3; for
an element set ``step`` may be at most ``period / 6 * (1 - e)**1.5`` (a margin
of 2 on that, shrunk for an eccentric orbit by how much faster it passes its
perigee), and a coarser one is refused; for a callable the same bound is taken
from the osculating orbits of its states on the grid (the shortest period and
the largest eccentricity among them).  For any source, a grid that shows two
extrema in one interval (the elevation moving against the sign of its rate at
both ends, or a culmination that is a grid sample no refined maximum stands
next to) raises a ValueError naming the epoch rather than report a maximum the
refinement did not find.

Each pass has its culmination time, elevation and azimuth (``culmination``,
``max_elevation``, ``max_azimuth``) from the refined maximum, and the azimuths
at rise and set from the refined crossings: no propagation beyond the search.

A pass already under way at ``start`` has ``rise`` NaT (and ``rise_azimuth``
NaN); one still under way at ``stop`` has ``set`` NaT (and ``set_azimuth``
NaN).  The culmination is the highest point inside the window, which for
such a pass can be ``start`` or ``stop`` itself.  Epochs at which the source
gives NaN (SGP4 errors such as a decayed orbit) count as below the horizon.

The site and its geometry are in :mod:`tavrolin.topocentric.site`, the search
in :mod:`tavrolin.topocentric.passes`; the search reads the elevation and the
sign of its rate from the same native kernel as the look angles.
"""

from tavrolin.topocentric.passes import Pass_dtype
from tavrolin.topocentric.site import Site

__all__ = ["Site", "Pass_dtype"]
