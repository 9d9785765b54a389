"""Ground track of a satellite on a low Earth orbit over one day.

A circular two-body orbit (420 km, inclined 51.6 degrees) is propagated at one-minute steps
for a day, the 1441 states go into one StateVector in GCRF, and `sv.geo()` turns them into
geodetic latitude, longitude and altitude with their rates on WGS84, with the IERS Earth
orientation of that day (without it, `tavrolin.time.eop.disable()`, the track moves by up to
11 m, mostly from polar motion). The script prints every hour of it as a table and draws the
ground track as a PNG:

    python examples/ground_track.py                  # writes ground_track.png here
    python examples/ground_track.py --output track.png --every 30

Drawing needs matplotlib (`pip install ".[demo]"`); without it the table still prints.
"""

import argparse
import sys

import numpy as np

from tavrolin.coords.state import StateVector
from tavrolin.time.time import Time

MU_EARTH = 3.986004418e14  # m^3/s^2
EQUATORIAL_RADIUS = 6378137.0  # m

START = np.datetime64("2024-03-20T00:00:00", "ns")
STEPS = 24 * 60  # one day of minutes; the track has STEPS + 1 epochs, both ends included

ALTITUDE = 420e3  # m
INCLINATION = np.radians(51.6)
RAAN = np.radians(30.0)  # right ascension of the ascending node
ARGUMENT_OF_LATITUDE = 0.0  # at START: the satellite crosses the equator northwards


def circular_orbit(epochs):
    """GCRF positions (m) and velocities (m/s), each (N, 3), on the example's orbit at the
    given datetime64 epochs (two-body motion, no perturbations)."""
    a = EQUATORIAL_RADIUS + ALTITUDE
    mean_motion = np.sqrt(MU_EARTH / a**3)
    seconds = (epochs - START) / np.timedelta64(1, "s")
    u = ARGUMENT_OF_LATITUDE + mean_motion * seconds
    # In the orbital plane: x towards the ascending node, y 90 degrees ahead of it.
    in_plane = np.stack([np.cos(u), np.sin(u), np.zeros_like(u)], axis=1)
    along = np.stack([-np.sin(u), np.cos(u), np.zeros_like(u)], axis=1)
    ci, si = np.cos(INCLINATION), np.sin(INCLINATION)
    co, so = np.cos(RAAN), np.sin(RAAN)
    to_inertial = np.array(
        [
            [co, -so * ci, so * si],
            [so, co * ci, -co * si],
            [0.0, si, ci],
        ]
    )
    r = a * in_plane @ to_inertial.T
    v = a * mean_motion * along @ to_inertial.T
    return r, v


def ground_track(epochs):
    """The geodetic state of every epoch, as a Geo."""
    r, v = circular_orbit(epochs)
    sv = StateVector(Time(epochs), r, v, "gcrf")
    return sv.geo()


HEADER = (
    f"{'time (UTC)':<19}  {'lat [deg]':>9}  {'lon [deg]':>10}  {'alt [km]':>8}"
    f"  {'lat rate [deg/s]':>16}  {'lon rate [deg/s]':>16}  {'alt rate [m/s]':>14}"
)


def format_row(epoch, lat, lon, alt, lat_dot, lon_dot, alt_dot):
    """One table row from SI values (rad, m, rad/s, m/s)."""
    return (
        f"{str(epoch.astype('datetime64[s]')):<19}  {np.degrees(lat):9.4f}  "
        f"{np.degrees(lon):10.4f}  {alt / 1e3:8.3f}  {np.degrees(lat_dot):16.6f}  "
        f"{np.degrees(lon_dot):16.6f}  {alt_dot:14.3f}"
    )


def print_table(epochs, g, every):
    columns = (g.lat, g.lon, g.alt, g.lat_dot, g.lon_dot, g.alt_dot)
    print(HEADER)
    for i in range(0, epochs.size, every):
        print(format_row(epochs[i], *(c[i] for c in columns)))


def draw(epochs, g, path):
    """Writes the ground track to `path`; False when matplotlib is not installed."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    lat, lon = np.degrees(g.lat), np.degrees(g.lon)
    # Break the line where the track leaves one side of the map and comes in on the other.
    breaks = np.flatnonzero(np.abs(np.diff(lon)) > 180.0) + 1
    fig, ax = plt.subplots(figsize=(10, 5.4), layout="constrained")
    for part_lon, part_lat in zip(np.split(lon, breaks), np.split(lat, breaks)):
        ax.plot(part_lon, part_lat, color="tab:blue", linewidth=1.2)
    ax.plot(lon[0], lat[0], "o", color="tab:green", label=f"start {epochs[0]!s:.19}")
    ax.plot(lon[-1], lat[-1], "s", color="tab:red", label=f"end {epochs[-1]!s:.19}")
    ax.set(
        xlim=(-180, 180),
        ylim=(-90, 90),
        xticks=range(-180, 181, 30),
        yticks=range(-90, 91, 30),
        xlabel="geodetic longitude [deg]",
        ylabel="geodetic latitude [deg]",
        title=(
            f"Ground track over one day: circular orbit, {ALTITUDE / 1e3:.0f} km, "
            f"inclination {np.degrees(INCLINATION):.1f} deg"
        ),
        aspect="equal",
    )
    ax.grid(True, linewidth=0.5, alpha=0.5)
    ax.legend(loc="lower left", fontsize="small")
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--output", default="ground_track.png", help="where to write the PNG (%(default)s)"
    )
    parser.add_argument(
        "--every", type=int, default=60, help="print every N-th minute (%(default)s)"
    )
    args = parser.parse_args(argv)
    if args.every < 1:
        parser.error("--every must be at least 1")

    epochs = START + np.arange(STEPS + 1) * np.timedelta64(1, "m")
    g = ground_track(epochs)
    print_table(epochs, g, args.every)
    if draw(epochs, g, args.output):
        print(f"\nground track written to {args.output}")
    else:
        print(
            '\nmatplotlib is not installed, so no picture was drawn; pip install ".[demo]"'
            " (from the project's directory) or pip install matplotlib, then run this again."
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
