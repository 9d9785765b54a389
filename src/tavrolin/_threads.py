"""How many threads the native kernels may use.

The one setting every extension module reads (each is a shared object of its
own, so a count kept in native code would be one per module): the native
pool calls ``_kernel_threads()`` here on each call large enough to split.

At import it comes from the environment variable ``TAVROLIN_NUM_THREADS``
(an integer from 1 to ``MAX_THREADS``; anything else is reported with a
warning and ignored), else the number of CPUs this process may run on (its
affinity mask, not the machine's count).  ``scoped(n)`` overrides it for the
calling thread alone while a block runs (the dask adaptors run each block's
kernels on one thread, since dask runs blocks on threads of its own).
Results do not depend on it: the kernels split their inputs statically and
compute each epoch alike in any block.
"""

from __future__ import annotations

import contextlib
import operator
import os
import threading
import warnings
from collections.abc import Iterator

__all__ = ["MAX_THREADS", "get_num_threads", "scoped", "set_num_threads"]

ENVIRONMENT_VARIABLE = "TAVROLIN_NUM_THREADS"
#: The most threads a kernel call uses (the native pool's size).
MAX_THREADS = 1024


def _available_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # platforms without affinity masks
        return os.cpu_count() or 1


def _checked(n: object) -> int:
    # Any integer type (NumPy's too) through __index__; bool is an int but no count.
    if isinstance(n, bool):
        raise TypeError("the number of threads must be an int; got bool")
    try:
        count = operator.index(n)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"the number of threads must be an int; got {type(n).__name__}") from None
    if not 1 <= count <= MAX_THREADS:
        raise ValueError(f"the number of threads must be from 1 to {MAX_THREADS}; got {count}")
    return count


def _from_environment() -> int:
    text = os.environ.get(ENVIRONMENT_VARIABLE)
    if text is None or not text.strip():
        return _available_cpus()
    try:
        return _checked(int(text))
    except ValueError:
        warnings.warn(
            f"{ENVIRONMENT_VARIABLE}={text!r} is not an integer from 1 to {MAX_THREADS}; "
            f"using the {_available_cpus()} CPUs this process may run on",
            RuntimeWarning,
            stacklevel=2,
        )
        return _available_cpus()


_num_threads: int = _from_environment()


class _Scope(threading.local):
    count: int | None = None


_scope = _Scope()


def set_num_threads(n: int) -> None:
    """Lets the native kernels use up to ``n`` threads (an integer from 1 to
    ``MAX_THREADS``, 1024) from now on, on every thread of this process."""
    global _num_threads
    _num_threads = _checked(n)


def get_num_threads() -> int:
    """The number of threads the native kernels may use when called from this thread."""
    return _kernel_threads()


def _kernel_threads() -> int:
    scoped_count = _scope.count
    return _num_threads if scoped_count is None else scoped_count


@contextlib.contextmanager
def scoped(n: int) -> Iterator[None]:
    """Within the block, kernels called from this thread use up to ``n`` threads; other
    threads keep theirs, and the previous count comes back at the end."""
    count = _checked(n)
    previous = _scope.count
    _scope.count = count
    try:
        yield
    finally:
        _scope.count = previous
