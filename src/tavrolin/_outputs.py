"""Arrays a caller hands in to be written: checked once, with errors that name them.

An output must have the exact shape and dtype of the result, be C-contiguous and writeable,
and may share memory with an input only by being that very input (same start, shape and
strides), which the kernels here read before they write; any other overlap would read
values already overwritten.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np


def _same_view(a: np.ndarray, b: np.ndarray) -> bool:
    return (
        a.__array_interface__["data"][0] == b.__array_interface__["data"][0]
        and a.shape == b.shape
        and a.strides == b.strides
    )


def check_output(
    out: object,
    name: str,
    shape: tuple[int, ...],
    dtype: type[np.generic] = np.float64,
    inputs: Sequence[tuple[str, np.ndarray]] = (),
) -> np.ndarray:
    """``out`` as the array to write, or TypeError/ValueError naming ``name``."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{name} must be a NumPy array; got {type(out).__name__}")
    if out.dtype != dtype:
        raise ValueError(f"{name} must be {np.dtype(dtype)}; got {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"{name} must have shape {shape}; got {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError(f"{name} must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError(f"{name} must be writeable")
    for label, array in inputs:
        if np.may_share_memory(out, array) and not _same_view(out, array) and np.shares_memory(out, array):
            raise ValueError(f"{name} overlaps the {label} without being them: pass separate arrays, or the {label} themselves")
    return out


def check_state_outputs(
    r_out: object,
    v_out: object,
    shape: tuple[int, ...],
    inputs: Sequence[tuple[str, np.ndarray]] = (),
    names: tuple[str, str] = ("r_out", "v_out"),
) -> tuple[np.ndarray, np.ndarray]:
    """Positions and velocities to write, each checked by :func:`check_output`, and not
    sharing memory with each other."""
    r = check_output(r_out, names[0], shape, inputs=inputs)
    v = check_output(v_out, names[1], shape, inputs=inputs)
    if np.may_share_memory(r, v) and np.shares_memory(r, v):
        raise ValueError(f"{names[0]} and {names[1]} must not share memory")
    return r, v
