"""Earth orientation parameters (EOP) from the IERS Rapid Service table.

Data
----
The table is ``finals2000A.all`` of the IERS Rapid Service/Prediction
Centre (IAU 2000A nutation series), as installed by the package
``astropy-iers-data``: daily rows at 0h UTC from 1973-01-02, measured
values up to one or two weeks before the release and about a year of
predictions after.  It is read from the installed file, never downloaded;
a newer release of ``astropy-iers-data`` brings a newer table, and
:func:`load` reads any other file in the same format.

Per row the quantities kept are UT1 - UTC [s], the pole coordinates
x_p, y_p and the celestial pole offsets dX, dY (w.r.t. IAU 2006/2000A)
[rad].  Where a row holds final (Bulletin B) values beside the rapid
(Bulletin A) ones, the final ones are taken, field by field.  The table
ends at its last row with both UT1 - UTC and polar motion; later rows
(dates without any prediction) are dropped.  dX and dY are predicted for a
shorter span than UT1 and polar motion: past their last value, that value
is held.

Interpolation
-------------
4-point Lagrange (cubic) interpolation in the UTC MJD of the epoch
through the rows j .. j+3, with j the row before the epoch's day (clamped
to the table's ends), the scheme the IERS recommends.  UT1 - UTC is
interpolated as UT1 - TAI, which has no step at leap seconds; the epoch's
TAI - UTC is added afterwards, so a leap second shows as the exact 1 s step
of UTC and not as a wiggle in UT1.

Tidal terms
-----------
On top of the interpolated values come, by default, the diurnal and
semidiurnal corrections of the IERS Conventions (2010), the table's values
being averages over them:

* ocean tides (§8.2, Tables 8.2a/b and 8.3a/b): 71 terms in x_p, y_p and
  UT1, up to 0.94 mas in the pole and 90 us in UT1 over 1990-2026;
* libration in the pole (§5.5.1, Table 5.1a, the 10 quasi-diurnal terms),
  up to 44 uas, and in UT1 (§5.5.3, Table 5.1b, 11 semidiurnal terms),
  up to 3.7 us.

Each term is a sine and cosine of an integer combination of chi = GMST + pi
and the fundamental arguments l, l', F, D, Omega of nutation (Conventions
eq. 5.43, of TT); GMST is the IAU 1982 formula of UT1.  :func:`values`
evaluates the series at each epoch; the frames, for many epochs, evaluate it
at each hour of UTC and interpolate it with the table (see
:mod:`tavrolin.frames.frames`).  :func:`tides` switches the terms off and on,
for comparison with tools that leave them out.

Outside the table
-----------------
Epochs before the first row or after the last one get the nearest row's
values: its UT1 - UTC (not its UT1 - TAI, which would carry the epoch's
distance in TAI - UTC from that row, seconds before 1972), its pole
coordinates and its pole offsets.  Each public call that meets such epochs
issues one :class:`EopRangeWarning`, at the caller's line, naming the
table's span and how many epochs fell outside.  The computation never stops
part way through an array.

Interpolation in code
---------------------
One interpolator serves the package: the frame kernel's, in native code
(``native/time/eop_interpolation.hpp``), which :func:`values` and the UT1
scale of :class:`~tavrolin.time.time.Time` call through
:mod:`tavrolin.time._kernel`, so that an epoch's values are the same bits the
frames apply.  The reader of the file format is
:mod:`tavrolin.time._eop_reader`; the table in use and the switches below
live in :mod:`tavrolin.time._eop_table`.

Switching off
-------------
:func:`disable` returns the frames to the model without EOP (UT1 = UTC,
no polar motion, no pole offsets); :func:`enable` undoes it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from tavrolin._caller import public_call
from tavrolin.time import _eop_table

# The frames, the task graphs and the tests reach these here too.
from tavrolin.time._eop_rows import LAYOUT_HOURS as LAYOUT_HOURS
from tavrolin.time._eop_rows import LAYOUT_PER_EPOCH as LAYOUT_PER_EPOCH
from tavrolin.time._eop_rows import EopRows as EopRows
from tavrolin.time._eop_rows import kernel_rows as kernel_rows
from tavrolin.time._eop_table import EopRangeWarning as EopRangeWarning
from tavrolin.time._eop_table import EopSource as EopSource
from tavrolin.time._eop_table import EopStateError as EopStateError
from tavrolin.time._eop_table import EopTable as EopTable
from tavrolin.time._eop_table import EopValues as EopValues
from tavrolin.time._eop_table import _applied as _applied
from tavrolin.time._eop_table import _snapshot as _snapshot
from tavrolin.time._eop_table import _Snapshot as _Snapshot
from tavrolin.time._eop_table import disable as disable
from tavrolin.time._eop_table import enable as enable
from tavrolin.time._eop_table import load as load
from tavrolin.time._eop_table import source as source
from tavrolin.time._eop_table import table as table
from tavrolin.time._eop_table import tides as tides
from tavrolin.time._eop_table import warn_outside as warn_outside
from tavrolin.time.time import Time

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.typing import DatetimeLike

__all__ = [
    "EopRangeWarning",
    "EopSource",
    "EopStateError",
    "EopValues",
    "disable",
    "enable",
    "load",
    "source",
    "tides",
    "values",
]


def interpolated(time: Time) -> tuple[EopValues, int]:
    """:func:`values` without the warning, and how many epochs lie outside the table."""
    return _eop_table.at_epochs(time.jd_tt, time.jd_utc, time.tai_minus_utc)


@public_call
def values(time: Time | DatetimeLike) -> EopValues:
    """UT1 - UTC [s], x_p, y_p, dX, dY [rad] at each epoch of ``time``, as the
    frames apply them: interpolated from the table in use, with the tidal terms
    unless :func:`tides` is off, or zeros while :func:`disable` is in force.
    Epochs outside the table get the nearest row's values (and the tidal terms
    of their epoch) and one :class:`EopRangeWarning`."""
    time = Time(time)
    out, outside = interpolated(time)
    tab = table()
    if tab is not None:
        warn_outside(tab, outside, time.size)
    return out
