"""The C buffer protocol as a consumer sees it, through ctypes: what an exporter answers to a
request with given PyBUF_* flags, and what a memoryview built on that answer reads."""

import ctypes
import functools
import itertools
import operator

# The request flags of the C API, each with the flags it implies.
FLAGS = {
    "WRITABLE": 0x0001,
    "FORMAT": 0x0004,
    "ND": 0x0008,
    "STRIDES": 0x0010 | 0x0008,
    "C_CONTIGUOUS": 0x0020 | 0x0010 | 0x0008,
    "F_CONTIGUOUS": 0x0040 | 0x0010 | 0x0008,
    "ANY_CONTIGUOUS": 0x0080 | 0x0010 | 0x0008,
    "INDIRECT": 0x0100 | 0x0010 | 0x0008,
}

# Every distinct request the flags combine to, PyBUF_SIMPLE (0) included.
REQUESTS = sorted(
    {
        functools.reduce(operator.or_, combination, 0)
        for count in range(len(FLAGS) + 1)
        for combination in itertools.combinations(FLAGS.values(), count)
    }
)


class PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release = ctypes.pythonapi.PyBuffer_Release
_release.argtypes = [ctypes.POINTER(PyBuffer)]
_release.restype = None
_memoryview_of = ctypes.pythonapi.PyMemoryView_FromBuffer
_memoryview_of.argtypes = [ctypes.POINTER(PyBuffer)]
_memoryview_of.restype = ctypes.py_object


def _dims(pointer, ndim):
    return None if not pointer else tuple(pointer[:ndim])


def describe(exporter, flags):
    """What `exporter` answers to a request: "BufferError", or the buffer's fields (data
    address, len, itemsize, readonly, ndim, format, shape, strides, suboffsets)."""
    view = PyBuffer()
    try:
        _get_buffer(exporter, ctypes.byref(view), flags)
    except BufferError:
        return "BufferError"
    try:
        return (
            view.buf,
            view.len,
            view.itemsize,
            view.readonly,
            view.ndim,
            view.format,
            _dims(view.shape, view.ndim),
            _dims(view.strides, view.ndim),
            bool(view.suboffsets),
        )
    finally:
        _release(ctypes.byref(view))


def read_through_memoryview(exporter, flags):
    """The bytes a memoryview built on `exporter`'s answer to `flags` reads."""
    view = PyBuffer()
    _get_buffer(exporter, ctypes.byref(view), flags)
    try:
        consumer = _memoryview_of(ctypes.byref(view))
        try:
            return consumer.tobytes()
        finally:
            consumer.release()
    finally:
        _release(ctypes.byref(view))
