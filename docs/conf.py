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
exclude_patterns = ["_build"]
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3

html_theme = "furo"
html_title = "tavrolin"

# The docstrings are written in plain text with `code` spans, not reST roles.
default_role = "code"
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True}

# Examples run in the package's own units; warnings they raise are part of what they show.
doctest_global_setup = """
import numpy as np
"""
doctest_default_flags = (
    __import__("doctest").ELLIPSIS | __import__("doctest").NORMALIZE_WHITESPACE
)
