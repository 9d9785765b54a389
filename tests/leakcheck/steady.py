"""Repeats a call and checks that it leaves nothing behind: no reference gained or lost by its
inputs, no traced memory that grows with the number of calls.

Used by tests/unit/test_leaks.py, in process and in the subprocesses that run with the real
siblings or with assertions disabled.
"""

import gc
import sys
import tracemalloc

# Caches that fill once (type attribute caches, NumPy's, the doubles') are allowed this much;
# one lost object per call over the traced calls is far more.
SLACK_BYTES = 8 * 1024
# The last calls of each loop run under tracemalloc, which slows them several times over.
TRACED_CALLS = 5_000
WARMUP_CALLS = 200


def expecting(op, raises):
    """`op`, checked to raise `raises` (an exception class or a tuple of them) on every call."""
    if raises is None:
        return op

    def call():
        try:
            op()
        except raises:
            return
        raise AssertionError(f"the call did not raise {raises}")

    return call


def repeat(call, count):
    for _ in range(count):
        call()


def settle():
    """Collects garbage and empties the interpreter's type attribute cache.

    The cache keeps a reference to the name of each attribute looked up on a type (any
    attribute of any object starts with a lookup on its type) until another lookup takes the
    slot, and an emptied slot refers to None. A name made afresh for each lookup (as
    `PyObject_GetAttrString` makes it) stays there for a while, and where freed memory is not
    reused soon (PYTHONMALLOC=malloc under ASan) each lands in a new slot, until thousands are
    held: bounded, not a leak, but it would swamp the figures.
    """
    gc.collect()
    sys._clear_type_cache()


def traced_memory():
    settle()
    return tracemalloc.get_traced_memory()[0]


def refcounts(objects):
    return {name: sys.getrefcount(value) for name, value in objects.items()}


def assert_steady(op, watched, loops, raises=None, shared=None, slack=SLACK_BYTES):
    """Calls `op` `loops` times (the last TRACED_CALLS of them traced).

    `watched` maps names to the inputs, whose reference counts must come back exactly;
    `shared` maps names to objects that unrelated code also refers to (None, small integers,
    singletons of the doubles), whose counts must not drift with the number of calls.
    `slack` is the traced growth allowed, in bytes, whatever the number of calls.
    """
    shared = shared or {}
    call = expecting(op, raises)
    repeat(call, WARMUP_CALLS)
    settle()
    exact_before = refcounts(watched)
    shared_before = refcounts(shared)
    traced = min(loops, TRACED_CALLS)
    repeat(call, loops - traced)
    tracemalloc.start()
    try:
        repeat(call, WARMUP_CALLS)
        start = traced_memory()
        repeat(call, traced)
        growth = traced_memory() - start
    finally:
        tracemalloc.stop()
    settle()
    exact_after = refcounts(watched)
    shared_after = refcounts(shared)
    moved = {
        name: (count, exact_after[name])
        for name, count in exact_before.items()
        if exact_after[name] != count
    }
    # Explicit raises: the subprocesses also run with assertions disabled.
    if moved:
        raise AssertionError(f"reference counts moved (before, after): {moved}")
    drifted = {
        name: (count, shared_after[name])
        for name, count in shared_before.items()
        if abs(shared_after[name] - count) >= loops // 10
    }
    if drifted:
        raise AssertionError(f"shared objects drifted over {loops} calls: {drifted}")
    if growth >= slack:
        raise AssertionError(f"traced memory grew by {growth} bytes over {traced} calls")
