"""Test-only native helpers, compiled on demand with the interpreter's own C compiler.

Used by the suite (the `exporter` fixture in conftest.py) and by the fuzz harness, which runs
outside pytest.
"""

import importlib.machinery
import importlib.util
import os
import subprocess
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
    loader = importlib.machinery.ExtensionFileLoader("exporter", target)
    spec = importlib.util.spec_from_file_location("exporter", target, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
