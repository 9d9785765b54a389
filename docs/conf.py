"""Sphinx configuration: pages in Markdown (MyST), the API from the installed package's
docstrings, and for the native modules from their stubs (_ext/stubdoc.py)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

project = "tavrolin"
author = "the tavrolin developers"
copyright = "the tavrolin developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "stubdoc",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_generated"]

html_theme = "furo"
html_title = "tavrolin"

# Single backquotes in the docstrings and stubs mark code (reST would make them italics).
default_role = "code"
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True}

# ISS_LINES and ISS_OMM are the ISS's element set as the element sets' page reads it, for
# the pages whose examples start from it.
doctest_global_setup = r"""
import numpy as np

ISS_LINES = (
    "ISS (ZARYA)\n"
    "1 25544U 98067A   18184.80969102  .00001614  00000-0  31745-4 0  9993\n"
    "2 25544  51.6414 295.8524 0003435 262.6267 204.2868 15.54005638121106\n"
)
ISS_OMM = "\n".join([
    "CCSDS_OMM_VERS = 2.0", "CREATION_DATE = 2018-07-04T00:00:00", "ORIGINATOR = EXAMPLE",
    "OBJECT_NAME = ISS (ZARYA)", "OBJECT_ID = 1998-067A", "CENTER_NAME = EARTH",
    "REF_FRAME = TEME", "TIME_SYSTEM = UTC", "MEAN_ELEMENT_THEORY = SGP4",
    "EPOCH = 2018-07-03T19:25:57.304128", "MEAN_MOTION = 15.54005638 [rev/day]",
    "ECCENTRICITY = .0003435", "INCLINATION = 51.6414 [deg]", "RA_OF_ASC_NODE = 295.8524 [deg]",
    "ARG_OF_PERICENTER = 262.6267 [deg]", "MEAN_ANOMALY = 204.2868 [deg]", "EPHEMERIS_TYPE = 0",
    "CLASSIFICATION_TYPE = U", "NORAD_CAT_ID = 25544", "ELEMENT_SET_NO = 999",
    "REV_AT_EPOCH = 12110", "BSTAR = .31745E-4 [1/ER]",
    "MEAN_MOTION_DOT = .00001614 [rev/day**2]", "MEAN_MOTION_DDOT = 0 [rev/day**3]", "",
])
"""
doctest_default_flags = (
    __import__("doctest").ELLIPSIS | __import__("doctest").NORMALIZE_WHITESPACE
)

# The examples' pictures and printouts, made by running the scripts when a page needs them and
# they are missing or older than the script: a few seconds each, in _generated/ (not kept).
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = {
    "ground_track": [],
    "catalogue": [],
    "conjunctions": ["--objects", "3000", "--hours", "3"],
}


def run_examples(app):
    import subprocess

    out = os.path.join(HERE, "_generated")
    os.makedirs(out, exist_ok=True)
    for name, args in EXAMPLES.items():
        script = os.path.join(HERE, os.pardir, "examples", f"{name}.py")
        png = os.path.join(out, f"{name}.png")
        if os.path.exists(png) and os.path.getmtime(png) >= os.path.getmtime(script):
            continue
        result = subprocess.run(
            [sys.executable, script, "--output", png, *args], capture_output=True, text=True, cwd=out
        )
        if result.returncode != 0:
            raise RuntimeError(f"examples/{name}.py failed:\n{result.stderr}")
        with open(os.path.join(out, f"{name}.txt"), "w") as f:
            f.write(result.stdout)


# The modules' docstrings divide themselves with reST section titles; on a page they become
# rubrics, so that they neither nest under the page's own sections nor clash with its titles.
def titles_to_rubrics(app, what, name, obj, options, lines):
    for i in range(len(lines) - 1):
        title, rule = lines[i].strip(), lines[i + 1].strip()
        if title and rule and len(set(rule)) == 1 and rule[0] in "=-~^" and len(rule) >= len(title):
            lines[i], lines[i + 1] = f".. rubric:: {title}", ""


def setup(app):
    app.connect("builder-inited", run_examples)
    app.connect("autodoc-process-docstring", titles_to_rubrics)
