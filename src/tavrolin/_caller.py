"""Warnings that point at the user's line, and optional dependencies named by their extra.

A warning raised deep inside the package is only useful at the line of the caller's code that
led to it, and once: a public call that reaches the same check many times (a pass search
propagates and converts over and over) should say it once.  `warn` finds the first frame
outside the package for ``stacklevel``; `public_call` marks the outermost call of the package
so that each category is issued at most once within it.

`require` imports an optional dependency or raises an ImportError that names the extra to
install, since a bare "No module named 'sgp4'" does not tell a user what to do.
"""

from __future__ import annotations

import contextlib
import functools
import importlib
import os
import sys
import threading
import warnings
from collections.abc import Callable, Iterator
from types import ModuleType
from typing import Any, TypeVar

__all__ = ["public_call", "require", "warn"]

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep
_F = TypeVar("_F", bound=Callable[..., Any])


class _CallState(threading.local):
    issued: set[type[Warning]] | None = None


_state = _CallState()


def _outside_stacklevel() -> int:
    # Level 2 is warn's caller; move out while the frame's code lies inside the package.
    frame = sys._getframe(2)
    level = 2
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE_DIR):
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    return level


def warn(warning: Warning) -> None:
    """Issue ``warning`` at the first line outside the package, unless the public call in
    progress has issued one of its category already."""
    issued = _state.issued
    if issued is not None:
        if type(warning) in issued:
            return
        issued.add(type(warning))
    warnings.warn(warning, stacklevel=_outside_stacklevel())


@contextlib.contextmanager
def _outermost() -> Iterator[None]:
    if _state.issued is not None:
        yield
        return
    _state.issued = set()
    try:
        yield
    finally:
        _state.issued = None


def public_call(function: _F) -> _F:
    """Decorates a public function: warnings issued through `warn` while it runs (also from
    the package's functions it calls) come once per category."""

    @functools.wraps(function)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        with _outermost():
            return function(*args, **kwargs)

    return wrapper  # type: ignore[return-value]


def require(module: str, extra: str) -> ModuleType:
    """``import module``, or an ImportError saying which extra of the package installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        top = module.partition(".")[0]
        raise ImportError(
            f"{module} is needed here and is not installed; install it with "
            f'pip install "tavrolin[{extra}]" (or pip install {top})',
            name=error.name,
        ) from error
