// Binding of call arguments to a fixed list of parameters, as a Python `def` would bind them.
//
// Both calling conventions are served: vectorcall (an argument array plus a tuple of keyword
// names) and the classic tuple plus dict that `tp_new` receives. The bound values are borrowed
// references; a parameter that was not given is left null for the caller to default.
#pragma once

#include <Python.h>

namespace tavrolin {

struct Parameters {
    const char* function;      // name used in messages, e.g. "to_frame"
    const char* const* names;  // parameter names in order
    Py_ssize_t count;          // number of parameters
    Py_ssize_t required;       // the first `required` parameters have no default
};

namespace detail {

inline Py_ssize_t parameter_index(const Parameters& params, PyObject* key) {
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) {
            return i;
        }
    }
    return -1;
}

inline int raise_too_many(const Parameters& params, Py_ssize_t given) {
    if (params.required == params.count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                     params.function, params.count, params.count == 1 ? "" : "s", given,
                     given == 1 ? "was" : "were");
    } else {
        PyErr_Format(
            PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given",
            params.function, params.required, params.count, given, given == 1 ? "was" : "were");
    }
    return -1;
}

inline int bind_keyword(const Parameters& params, PyObject* key, PyObject* value, PyObject** out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", params.function);
        return -1;
    }
    const Py_ssize_t index = parameter_index(params, key);
    if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     params.function, key);
        return -1;
    }
    if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params.function,
                     params.names[index]);
        return -1;
    }
    out[index] = value;
    return 0;
}

inline int check_required(const Parameters& params, PyObject** out) {
    for (Py_ssize_t i = 0; i < params.required; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)",
                         params.function, params.names[i], i + 1);
            return -1;
        }
    }
    return 0;
}

}  // namespace detail

// Vectorcall form: `args[0:nargs]` positional, then one value per name in `kwnames`.
inline int bind_arguments(const Parameters& params, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** out) {
    if (nargs > params.count) {
        return detail::raise_too_many(params, nargs);
    }
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        out[i] = i < nargs ? args[i] : nullptr;
    }
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (detail::bind_keyword(params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out) <
                0) {
                return -1;
            }
        }
    }
    return detail::check_required(params, out);
}

// Tuple and dict form, as `tp_new` receives them; `kwargs` may be null.
inline int bind_arguments(const Parameters& params, PyObject* args, PyObject* kwargs,
                          PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > params.count) {
        return detail::raise_too_many(params, nargs);
    }
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (detail::bind_keyword(params, key, value, out) < 0) {
                return -1;
            }
        }
    }
    return detail::check_required(params, out);
}

}  // namespace tavrolin
