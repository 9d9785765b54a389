"""Test-only native helpers, compiled on demand with the interpreter's own C compiler.

Used by the suite (the `exporter` fixture of tests/support.py) and by the fuzz harness, which runs
outside pytest.
"""

import importlib
import os
import subprocess
import sys
import sysconfig

HELPERS = os.path.dirname(os.path.abspath(__file__))


def load_exporter(out_dir):
    """Compiles exporter.c into `out_dir` and returns the loaded module `exporter`."""
    target = os.path.join(str(out_dir), "exporter" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = (sysconfig.get_config_var("CC") or "gcc").split()
    subprocess.run(
        [
            *compiler,
            "-shared",
            "-fPIC",
            "-O1",
            "-Wall",
            "-Werror",
            "-I" + sysconfig.get_paths()["include"],
            os.path.join(HELPERS, "exporter.c"),
            "-o",
            target,
        ],
        check=True,
        capture_output=True,
    )
    # Imported by path; a module of this name loaded before is the same code.
    sys.path.insert(0, str(out_dir))
    try:
        return importlib.import_module("exporter")
    finally:
        sys.path.remove(str(out_dir))
