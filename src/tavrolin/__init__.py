"""tavrolin: space flight dynamics on arrays of epochs.

The native core lives in ``tavrolin.coords.state`` (state containers) and
``tavrolin.datamodel.structured`` (record dtypes shared with native code).
The native kernels split large inputs across threads: see
:func:`set_num_threads`.
"""

from tavrolin._threads import get_num_threads, set_num_threads

__all__ = ["get_num_threads", "set_num_threads"]

__version__ = "0.1.0"
