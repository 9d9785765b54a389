"""Small EOP tables in the IERS finals2000A format, written for tests."""

import numpy as np

ARCSEC = np.pi / 180.0 / 3600.0
WIDTH = 187


def put(line, first, last, text):
    """Write `text` right-aligned into the 1-based, inclusive columns first..last."""
    width = last - first + 1
    assert len(text) <= width
    line[first - 1 : last] = list(text.rjust(width))


def row(mjd, xp=0.1, yp=0.3, ut1_utc=-0.2, dx=0.1, dy=-0.1, flag="I", final=None):
    """One line: pole in arcsec, UT1 - UTC in s, dX, dY in mas; `final` a dict of
    Bulletin B values with the same keys."""
    line = [" "] * WIDTH
    put(line, 8, 15, f"{mjd:.2f}")
    if xp is not None:
        put(line, 17, 17, flag)
        put(line, 19, 27, f"{xp:.6f}")
        put(line, 38, 46, f"{yp:.6f}")
    if ut1_utc is not None:
        put(line, 58, 58, flag)
        put(line, 59, 68, f"{ut1_utc:.7f}")
    if dx is not None:
        put(line, 96, 96, flag)
        put(line, 98, 106, f"{dx:.3f}")
        put(line, 117, 125, f"{dy:.3f}")
    for key, (first, last, fmt) in {
        "xp": (135, 144, "{:.6f}"),
        "yp": (145, 154, "{:.6f}"),
        "ut1_utc": (155, 165, "{:.7f}"),
        "dx": (166, 175, "{:.3f}"),
        "dy": (176, 185, "{:.3f}"),
    }.items():
        if final and key in final:
            put(line, first, last, fmt.format(final[key]))
    return "".join(line)


def write(path, lines):
    path.write_text("\n".join(lines) + "\n")
    return path


def constant(path, mjd0, days=6, **values):
    """A table of `days` rows from `mjd0` with the same values in every row."""
    return write(path, [row(mjd0 + i, **values) for i in range(days)])
