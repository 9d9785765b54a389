"""A minimal Time: epochs as a float array, `size` their count.

`Time.size_hook`, when set, replaces what `size` returns (tests of hostile sizes).
"""

import numpy as np


class Time:
    size_hook = None
    calls = []

    def __init__(self, value):
        Time.calls.append(value)
        if isinstance(value, Time):
            self.values = value.values
        else:
            self.values = np.atleast_1d(np.asarray(value, dtype=float))

    @property
    def size(self):
        if Time.size_hook is not None:
            return Time.size_hook(self)
        return int(self.values.size)

    def __repr__(self):
        return f"Time({self.values!r})"


class TimeSubclass(Time):
    pass
