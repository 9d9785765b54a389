"""Type aliases shared across the package.

Importing this module loads nothing else from the package: at run time
:class:`Time` is a forward reference that :func:`typing.get_type_hints`
resolves once :mod:`tavrolin.time.time` has been imported; type checkers
see the class itself.
"""

from __future__ import annotations

import datetime
from collections.abc import Sequence
from typing import TYPE_CHECKING, ForwardRef, Union

import numpy as np
import numpy.typing as npt

__all__ = ["DatetimeLike"]

_Scalar = Union[str, datetime.datetime, np.datetime64]
_Many = Union[Sequence[_Scalar], npt.NDArray[np.datetime64], npt.NDArray[np.str_]]

if TYPE_CHECKING:  # pragma: no cover
    from tavrolin.time.time import Time

    DatetimeLike = Union[_Scalar, _Many, Time]
else:
    #: Anything :class:`tavrolin.time.time.Time` accepts: ISO-8601 strings,
    #: datetimes (naive = UTC), numpy datetime64 values, 1-D sequences or
    #: arrays of those, or a Time.
    DatetimeLike = Union[_Scalar, _Many, ForwardRef("Time", module="tavrolin.time.time")]
