"""Makes every call of leakcheck/cases.py a few times, for LeakSanitizer to look at when the
process exits (CI's sanitizer stage, .ci/sanitize.sh, runs it with the sanitizer runtime
preloaded and reads the reports with read_reports.py).

Before the cases it loses one block of CANARY_BYTES on purpose, from inside a call of the
state module (a frame transformation that allocates and drops it). The stage requires that
block to be reported with the state module's frames in its stack: that shows the stacks are
unwound through the interpreter into the module, so that a leak of the module's own would be
attributed to it and not pass unnoticed.

Usage: python exercise.py [rounds]
"""

import contextlib
import ctypes
import os
import sys
import tempfile

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS_DIR)

from doubles.install import import_state_with_doubles  # noqa: E402

import_state_with_doubles()

from doubles import frames_double  # noqa: E402
from doubles.time_double import Time  # noqa: E402
from leakcheck import cases  # noqa: E402
from leakcheck.read_reports import CANARY_BYTES  # noqa: E402
from leakcheck.steady import expecting  # noqa: E402
from native_helpers import load_exporter  # noqa: E402

SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


@contextlib.contextmanager
def without_sanitizer_environment():
    """The compiler that builds the test helper must not run under the preloaded runtime, whose
    leak report of the compiler itself would count as ours."""
    saved = {name: os.environ.pop(name) for name in SANITIZER_VARIABLES if name in os.environ}
    try:
        yield
    finally:
        os.environ.update(saved)


class Patches:
    def __init__(self):
        self.undo = []

    def __call__(self, obj, name, value):
        self.undo.append((obj, name, getattr(obj, name, cases.DELETE)))
        if value is cases.DELETE:
            delattr(obj, name)
        else:
            setattr(obj, name, value)

    def undo_to(self, mark):
        while len(self.undo) > mark:
            obj, name, old = self.undo.pop()
            if old is cases.DELETE:
                delattr(obj, name)
            else:
                setattr(obj, name, old)


def lose_canary(world):
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]

    def transform(source, target, time, r, v):
        libc.malloc(CANARY_BYTES)  # the address is dropped at once
        return r, v

    frames_double.Frame.transform_hook = transform
    world.sv.to_frame("itrf")
    frames_double.reset()


def main(rounds):
    patch = Patches()
    cases.quiet_doubles(patch)
    with tempfile.TemporaryDirectory() as build_dir:
        with without_sanitizer_environment():
            exporter = load_exporter(build_dir)
        lose_canary(cases.make_world(patch, exporter))
        for case in cases.CASES:
            mark = len(patch.undo)
            call = expecting(case.setup(cases.make_world(patch, exporter)), case.raises)
            for _ in range(rounds):
                call()
            patch.undo_to(mark)
            frames_double.reset()
            Time.size_hook = None
    print(f"exercised {len(cases.CASES)} cases, {rounds} calls each")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
