/* A test-only NumPy array subclass that exports its memory with a buffer description of the
 * caller's choosing.
 *
 * NumPy only ever exports the format that matches an array's dtype, so the state module's
 * reader of buffer formats cannot be reached with odd formats through plain arrays. Instances
 * of `ExportingArray` (or of a Python subclass of it) are real ndarrays, so they pass the
 * `numpy.ndarray` and dtype checks, but their buffer export is described by their attribute
 * `export`:
 *
 *     (format, itemsize, shape, strides, readonly)
 *
 * `format` is a bytes object (exported as is, NUL-terminated; None exports a null format),
 * `shape` and `strides` are tuples of equal length, `readonly` a truth value. The data pointer
 * is the array's own. A request for a writable buffer of a read-only export is refused with
 * BufferError, as the buffer protocol requires.
 *
 * The caller is trusted to describe memory that lies inside the array.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

static PyTypeObject *ndarray_type;

static int exporting_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    PyObject *spec = PyObject_GetAttrString(self, "export");
    if (spec == NULL) {
        return -1;
    }
    PyObject *format, *shape, *strides;
    Py_ssize_t itemsize;
    int readonly;
    if (!PyArg_ParseTuple(spec, "OnO!O!p", &format, &itemsize, &PyTuple_Type, &shape,
                          &PyTuple_Type, &strides, &readonly)) {
        Py_DECREF(spec);
        return -1;
    }
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape);
    if (PyTuple_GET_SIZE(strides) != ndim || (format != Py_None && !PyBytes_Check(format))) {
        PyErr_SetString(PyExc_TypeError, "export: bad shape, strides or format");
        Py_DECREF(spec);
        return -1;
    }
    if (readonly && (flags & PyBUF_WRITABLE)) {
        PyErr_SetString(PyExc_BufferError, "export is read-only");
        Py_DECREF(spec);
        return -1;
    }
    /* The array's own export, for the data pointer only. */
    Py_buffer own;
    if (ndarray_type->tp_as_buffer->bf_getbuffer(self, &own, PyBUF_RECORDS_RO) < 0) {
        Py_DECREF(spec);
        return -1;
    }
    void *data = own.buf;
    PyBuffer_Release(&own);

    /* One block holds shape, strides and a copy of the format, freed on release. */
    const Py_ssize_t format_size = format == Py_None ? 0 : PyBytes_GET_SIZE(format) + 1;
    char *block = PyMem_Malloc(sizeof(Py_ssize_t) * 2 * (size_t)ndim + (size_t)format_size + 1);
    if (block == NULL) {
        Py_DECREF(spec);
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t *dims = (Py_ssize_t *)block;
    Py_ssize_t len = itemsize;
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        dims[i] = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape, i));
        dims[ndim + i] = PyLong_AsSsize_t(PyTuple_GET_ITEM(strides, i));
        len *= dims[i];
    }
    if (PyErr_Occurred()) {
        PyMem_Free(block);
        Py_DECREF(spec);
        return -1;
    }
    char *format_copy = NULL;
    if (format != Py_None) {
        format_copy = block + sizeof(Py_ssize_t) * 2 * (size_t)ndim;
        memcpy(format_copy, PyBytes_AS_STRING(format), (size_t)format_size);
    }
    Py_DECREF(spec);

    view->buf = data;
    view->obj = Py_NewRef(self);
    view->len = len;
    view->itemsize = itemsize;
    view->readonly = readonly;
    view->ndim = (int)ndim;
    view->format = (flags & PyBUF_FORMAT) ? format_copy : NULL;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? dims : NULL;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? dims + ndim : NULL;
    view->suboffsets = NULL;
    view->internal = block;
    return 0;
}

static void exporting_releasebuffer(PyObject *self, Py_buffer *view) {
    (void)self;
    PyMem_Free(view->internal);
    view->internal = NULL;
}

static PyType_Slot exporting_slots[] = {
    {Py_bf_getbuffer, exporting_getbuffer},
    {Py_bf_releasebuffer, exporting_releasebuffer},
    {0, NULL},
};

static PyType_Spec exporting_spec = {
    "exporter.ExportingArray",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    exporting_slots,
};

static int exporter_exec(PyObject *module) {
    PyObject *numpy = PyImport_ImportModule("numpy");
    if (numpy == NULL) {
        return -1;
    }
    PyObject *ndarray = PyObject_GetAttrString(numpy, "ndarray");
    Py_DECREF(numpy);
    if (ndarray == NULL) {
        return -1;
    }
    ndarray_type = (PyTypeObject *)ndarray; /* kept for the life of the process */
    PyObject *type = PyType_FromSpecWithBases(&exporting_spec, ndarray);
    if (type == NULL) {
        return -1;
    }
    return PyModule_AddObject(module, "ExportingArray", type) < 0 ? (Py_DECREF(type), -1) : 0;
}

static PyModuleDef_Slot exporter_slots[] = {
    {Py_mod_exec, exporter_exec},
    {0, NULL},
};

static struct PyModuleDef exporter_module = {
    PyModuleDef_HEAD_INIT, "exporter", NULL, 0, NULL, exporter_slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_exporter(void) {
    return PyModuleDef_Init(&exporter_module);
}
