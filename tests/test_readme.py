"""The README's examples run as written, with the real sibling modules, and show what they say."""

import os

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")


def test_readme_examples(python):
    code = f"""
import re
text = open({README!r}).read()
blocks = re.findall(r"```python\\n(.*?)```", text, re.S)
# The cluster example needs a scheduler at its address: its calls are those of the one before.
blocks = [b for b in blocks if "tcp://scheduler" not in b]
assert len(blocks) >= 5, len(blocks)
ns = {{}}
for block in blocks:
    exec(block, ns)
import numpy as np
from tavrolin.frames.frames import ITRF
assert ns["same"].frame is ns["sv"].frame and np.shares_memory(ns["same"].r, ns["sv"].r)
assert ns["itrf"].frame is ITRF
assert ns["sv"].r[0, 0] == 7.1e6
g = ns["g"]
assert g.frame is ITRF and g.lat.shape == (5,)
assert np.isnan(g.lat_dot).all() and np.allclose(g.alt, 400e3)
assert type(ns["s"]).__name__ == "State"
"""
    python(code)
