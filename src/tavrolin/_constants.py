"""Constants the package shares: units of time, Julian-date origins and the Earth's
gravitational parameter.

Every day here has 86400 s (leap seconds are the time scales' business, see
:mod:`tavrolin.time.leap_seconds`); Julian dates are in days.  This module imports
nothing, so any layer may import it.
"""

from __future__ import annotations

__all__ = [
    "GM_EARTH",
    "JD_J2000",
    "JD_MJD_ZERO",
    "JD_UNIX_EPOCH",
    "MINUTES_PER_DAY",
    "NS_PER_DAY",
    "NS_PER_S",
    "SECONDS_PER_DAY",
]

#: Nanoseconds in a second and in a day of 86400 s (ints, exact).
NS_PER_S = 1_000_000_000
NS_PER_DAY = 86_400 * NS_PER_S
#: Seconds and minutes in a day of 86400 s.
SECONDS_PER_DAY = 86400.0
MINUTES_PER_DAY = 1440.0

#: Julian date of 1970-01-01T00:00 (the origin of datetime64 and of Unix time).
JD_UNIX_EPOCH = 2440587.5
#: Julian date of MJD 0 (1858-11-17T00:00): ``MJD = JD - JD_MJD_ZERO``.
JD_MJD_ZERO = 2400000.5
#: Julian date of the epoch J2000.0 (2000-01-01T12:00, in the scale at hand: TT for the IAU models).
JD_J2000 = 2451545.0

#: The Earth's gravitational parameter [m^3/s^2] (WGS84, with the atmosphere: IERS 2010's value).
GM_EARTH = 3.986004418e14
