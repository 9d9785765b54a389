"""A day of conjunctions in the public catalogue: every approach closer than 5 km.

The catalogue shipped beside this script (`celestrak-on-orbit-2024-11-01.csv.gz`, 26,834
objects in OMM fields) is screened over 2024-11-01 with `tavrolin.conjunctions.screen`. The
script prints how long that took and how many conjunctions it found, the ten closest
approaches as a table (names, catalogue numbers, time of closest approach, miss distance in m,
relative speed in km/s), and draws one PNG: the distribution of miss distances and relative
speeds of all the conjunctions, and the geometry of the closest approach (the relative
position of object 2 in object 1's radial / along-track / cross-track frame over the seconds
around it).

    python examples/conjunctions.py                     # the whole catalogue, one day
    python examples/conjunctions.py --objects 2000 --hours 2 --output small.png

`--objects N` screens the first N objects only and `--hours H` a shorter window. It needs sgp4
for the element sets' records (`pip install ".[tle]"`); drawing needs matplotlib
(`pip install ".[demo]"`); without it the table still prints.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np

from tavrolin.conjunctions import screen
from tavrolin.sources.omm import read_omm
from tavrolin.sources.tle import ElementSet, propagate
from tavrolin.time.time import Time

CATALOGUE = pathlib.Path(__file__).with_name("celestrak-on-orbit-2024-11-01.csv.gz")
START = np.datetime64("2024-11-01T00:00:00", "ns")
THRESHOLD = 5000.0  # m

HEADER = (
    f"{'object 1':<24} {'number':>7}  {'object 2':<24} {'number':>7}  {'TCA (UTC)':<23}"
    f"  {'miss [m]':>9}  {'speed [km/s]':>12}"
)


def format_row(name1: str, id1: int, name2: str, id2: int, tca: np.datetime64, miss: float,
               speed: float) -> str:
    return (
        f"{name1[:24]:<24} {id1:>7}  {name2[:24]:<24} {id2:>7}  {str(tca.astype('datetime64[ms]')):<23}"
        f"  {miss:9.1f}  {speed / 1e3:12.3f}"
    )


def draw(found: np.ndarray, sets: dict[int, ElementSet], path: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(13, 4.8))
    ax1 = fig.add_subplot(1, 3, 1)
    ax1.hist(found["miss_distance"] / 1e3, bins=25, color="tab:blue")
    ax1.set_xlabel("miss distance [km]")
    ax1.set_ylabel("conjunctions")
    ax1.set_title(f"{found.size} conjunctions under {THRESHOLD / 1e3:g} km")
    ax2 = fig.add_subplot(1, 3, 2)
    ax2.hist(found["relative_speed"] / 1e3, bins=25, color="tab:orange")
    ax2.set_xlabel("relative speed [km/s]")
    ax2.set_title("relative speeds")
    ax3 = fig.add_subplot(1, 3, 3, projection="3d")
    closest = found[np.argmin(found["miss_distance"])]
    one, two = sets[int(closest["id1"])], sets[int(closest["id2"])]
    speed = float(closest["relative_speed"])
    # The seconds in which object 2 moves 20 km with respect to object 1, around the TCA.
    span = max(20e3 / max(speed, 1.0), 2.0)
    offsets = np.linspace(-span / 2, span / 2, 201)
    epochs = closest["tca"] + (offsets * 1e9).astype("timedelta64[ns]")
    a, b = propagate([one, two], Time(epochs), max_age=None)
    radial = a.r / np.linalg.norm(a.r, axis=1, keepdims=True)
    cross = np.cross(a.r, a.v)
    cross /= np.linalg.norm(cross, axis=1, keepdims=True)
    along = np.cross(cross, radial)
    dr = b.r - a.r
    rel = np.stack([np.einsum("ij,ij->i", dr, e) for e in (radial, along, cross)], axis=1) / 1e3
    ax3.plot(rel[:, 1], rel[:, 2], rel[:, 0], color="tab:red", label=f"{two.name} from {one.name}")
    ax3.scatter([0], [0], [0], color="k", s=20)
    tca = np.asarray(closest["relative_position"]) / 1e3
    ax3.scatter([tca[1]], [tca[2]], [tca[0]], color="tab:red", s=30)
    reach = float(np.abs(rel).max())
    ax3.set_xlim(-reach, reach)
    ax3.set_ylim(-reach, reach)
    ax3.set_zlim(-reach, reach)
    ax3.set_xlabel("along-track [km]")
    ax3.set_ylabel("cross-track [km]")
    ax3.set_zlabel("radial [km]")
    ax3.set_title(
        f"closest: {closest['miss_distance']:.0f} m at {speed / 1e3:.2f} km/s\n"
        f"{str(closest['tca'].astype('datetime64[s]'))} UTC, ±{span / 2:.1f} s",
        fontsize=9,
    )
    ax3.legend(fontsize=7, loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--objects", type=int, default=None, help="screen the first N objects only")
    parser.add_argument("--hours", type=float, default=24.0, help="length of the window [h]")
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path("conjunctions.png"))
    args = parser.parse_args(argv)
    sets = read_omm(CATALOGUE)[: args.objects]
    stop = START + np.timedelta64(int(round(args.hours * 3600e9)), "ns")
    began = time.perf_counter()
    found = screen(sets, START, stop, THRESHOLD)
    took = time.perf_counter() - began
    print(f"{len(sets)} objects from {START.astype('datetime64[s]')} to {stop.astype('datetime64[s]')} UTC: "
          f"{found.size} conjunctions under {THRESHOLD:g} m, screened in {took:.1f} s")
    print()
    by_number = {s.satnum: s for s in sets}
    print(HEADER)
    for c in found[np.argsort(found["miss_distance"], kind="stable")[:10]]:
        one, two = by_number[int(c["id1"])], by_number[int(c["id2"])]
        print(format_row(one.name or "", one.satnum, two.name or "", two.satnum, c["tca"],
                         float(c["miss_distance"]), float(c["relative_speed"])))
    print()
    if found.size == 0:
        return 0
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print('matplotlib is not installed: no picture (pip install ".[demo]")')
        return 0
    draw(found, by_number, args.output)
    print(f"miss distances, relative speeds and the closest approach written to {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
