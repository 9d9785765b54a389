"""How many threads the native kernels may use.

The one setting every extension module reads (each is a shared object of its
own, so a count kept in native code would be one per module): the native
pool reads ``_num_threads`` here on each call large enough to split.

At import it comes from the environment variable ``TAVROLIN_NUM_THREADS``
(a positive integer; anything else is reported with a warning and ignored),
else the number of CPUs this process may run on (its affinity mask, not the
machine's count).  Results do not depend on it: the kernels split their
inputs statically and compute each epoch alike in any block.
"""

from __future__ import annotations

import os
import warnings

__all__ = ["get_num_threads", "set_num_threads"]

ENVIRONMENT_VARIABLE = "TAVROLIN_NUM_THREADS"


def _available_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # platforms without affinity masks
        return os.cpu_count() or 1


def _checked(n: object) -> int:
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"the number of threads must be an int; got {type(n).__name__}")
    if n < 1:
        raise ValueError(f"the number of threads must be >= 1; got {n}")
    return n


def _from_environment() -> int:
    text = os.environ.get(ENVIRONMENT_VARIABLE)
    if text is None or not text.strip():
        return _available_cpus()
    try:
        return _checked(int(text))
    except ValueError:
        warnings.warn(
            f"{ENVIRONMENT_VARIABLE}={text!r} is not a positive integer; "
            f"using the {_available_cpus()} CPUs this process may run on",
            RuntimeWarning,
            stacklevel=2,
        )
        return _available_cpus()


_num_threads: int = _from_environment()


def set_num_threads(n: int) -> None:
    """Lets the native kernels use up to ``n`` threads (an int >= 1) from now on."""
    global _num_threads
    _num_threads = _checked(n)


def get_num_threads() -> int:
    """The number of threads the native kernels may use."""
    return _num_threads
