"""A Frame registry that records its calls; `transform_to` does what a test asks.

`calls` lists ("getitem", key), ("is_frame", name) and ("transform_to", source, target, time,
r, v) in call order. `Frame.getitem_hook` and `Frame.is_frame_hook` replace the lookup and the
registration test; `Frame.transform_hook(source, target, time, r, v)` replaces the
transformation, which by default returns new arrays of r + 1 and v + 1 (so a test can see that
it ran).
"""

import numpy as np

calls = []


class _FrameMeta(type):
    def __getitem__(cls, key):
        calls.append(("getitem", key))
        if cls.getitem_hook is not None:
            return cls.getitem_hook(key)
        return cls.registry[key]


class Frame(metaclass=_FrameMeta):
    registry = {}
    getitem_hook = None
    is_frame_hook = None
    transform_hook = None

    def __init__(self, name):
        self.name = name

    @classmethod
    def is_frame(cls, name):
        calls.append(("is_frame", name))
        if cls.is_frame_hook is not None:
            return cls.is_frame_hook(name)
        return name in cls.registry

    def transform_to(self, target, time, r, v):
        calls.append(("transform_to", self, target, time, r, v))
        if type(self).transform_hook is not None:
            return type(self).transform_hook(self, target, time, r, v)
        return np.array(r) + 1.0, np.array(v) + 1.0

    def __repr__(self):
        return f"<frame {self.name}>"


class _GCRF(Frame):
    pass


class _ITRF(Frame):
    pass


class _TEME(Frame):
    pass


class ENU(Frame):
    pass


GCRF = _GCRF("gcrf")
ITRF = _ITRF("itrf")
TEME = _TEME("teme")


def reset():
    """Back to the three standard frames and no hooks."""
    calls.clear()
    Frame.registry.clear()
    Frame.registry.update(gcrf=GCRF, itrf=ITRF, teme=TEME)
    Frame.getitem_hook = None
    Frame.is_frame_hook = None
    Frame.transform_hook = None


reset()
