"""Imports the state module bound to the doubles, then restores the real sibling entries."""

import sys

from doubles import ellipsoid_double, frames_double, time_double

DOUBLES = {
    "tavrolin.time.time": time_double,
    "tavrolin.frames.frames": frames_double,
    "tavrolin.mathtools.ellipsoid.ellipsoid": ellipsoid_double,
}


def import_state_with_doubles():
    saved = {name: sys.modules.get(name) for name in DOUBLES}
    sys.modules.update(DOUBLES)
    try:
        import tavrolin.coords.state as state
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module
    return state
