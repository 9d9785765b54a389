"""tavrolin: space flight dynamics on arrays of epochs.

The native core lives in ``tavrolin.coords.state`` (state containers) and
``tavrolin.datamodel.structured`` (record dtypes shared with native code).
"""

__version__ = "0.1.0"
