// An Earth orientation table handed over from Python: the columns of an object with `mjd0`,
// `ut1_tai`, `xp`, `yp`, `dx`, `dy` (1-D C-contiguous doubles of equal length), by its `layout`
// (absent: daily) `first_ut1_utc`, `last_ut1_utc` (daily) or `first`, `last` (by hours), read
// into the EopTable the interpolation takes. Shared by every module that interpolates one.
#pragma once

#include <Python.h>

#include "../common/buffer_view.hpp"
#include "../common/double_buffers.hpp"
#include "../common/ref.hpp"
#include "eop_interpolation.hpp"

namespace tavrolin::eop {

// The Earth orientation table's columns, or nothing for None.
struct EopViews {
    BufferView columns[5];
    EopTable table{};

    // The float attributes `names` of `eop` into `out`; 0, or -1 with an exception set.
    static int read_doubles(PyObject* eop, const char* const (&names)[2], double (&out)[2]) {
        for (int k = 0; k < 2; ++k) {
            Ref value = Ref::steal(PyObject_GetAttrString(eop, names[k]));
            if (!value) {
                return -1;
            }
            out[k] = PyFloat_AsDouble(value.get());
            if (out[k] == -1.0 && PyErr_Occurred()) {
                return -1;
            }
        }
        return 0;
    }

    // The rows' layout from `layout` (absent: daily) and, by hours, the daily table's span
    // `first`, `last`; 1, or -1 with an exception set.
    int layout(PyObject* eop, Py_ssize_t rows) {
        Ref value = Ref::steal(PyObject_GetAttrString(eop, "layout"));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();
            return 1;
        }
        const long kind = PyLong_AsLong(value.get());
        if (kind == -1 && PyErr_Occurred()) {
            return -1;
        }
        if (kind == static_cast<long>(EopLayout::kPerEpoch)) {
            table.layout = EopLayout::kPerEpoch;
            return 1;
        }
        if (kind != static_cast<long>(EopLayout::kHours)) {
            return kind == static_cast<long>(EopLayout::kDaily)
                       ? 1
                       : (PyErr_Format(PyExc_ValueError, "unknown Earth orientation layout %ld",
                                       kind),
                          -1);
        }
        if (rows % (4 * kDayIntervals) != 0) {
            PyErr_Format(PyExc_ValueError,
                         "Earth orientation by hours needs %d rows a day; got %zd rows",
                         4 * kDayIntervals, rows);
            return -1;
        }
        double span[2];
        static const char* const names[] = {"first", "last"};
        if (read_doubles(eop, names, span) < 0) {
            return -1;
        }
        table.layout = EopLayout::kHours;
        table.first = span[0];
        table.last = span[1];
        return 1;
    }

    // Returns 1 with a table, 0 for None, -1 with an exception set.
    int acquire(PyObject* eop) {
        if (eop == Py_None) {
            return 0;
        }
        static const char* const names[] = {"ut1_tai", "xp", "yp", "dx", "dy"};
        const double* data[5];
        Py_ssize_t rows = 0;
        for (int k = 0; k < 5; ++k) {
            Ref column = Ref::steal(PyObject_GetAttrString(eop, names[k]));
            if (!column ||
                acquire_doubles(column.get(), names[k], 1, PyBUF_C_CONTIGUOUS, columns[k]) < 0) {
                return -1;
            }
            data[k] = reinterpret_cast<const double*>(columns[k].data());
            if (k == 0) {
                rows = columns[k].extent(0);
            } else if (columns[k].extent(0) != rows) {
                PyErr_Format(PyExc_ValueError,
                             "Earth orientation columns must be of equal length; %s has %zd "
                             "rows, ut1_tai %zd",
                             names[k], columns[k].extent(0), rows);
                return -1;
            }
        }
        Ref mjd0 = Ref::steal(PyObject_GetAttrString(eop, "mjd0"));
        if (!mjd0) {
            return -1;
        }
        const long long first = PyLong_AsLongLong(mjd0.get());
        if (first == -1 && PyErr_Occurred()) {
            return -1;
        }
        table = {static_cast<double>(first), rows, data[0], data[1], data[2], data[3], data[4]};
        if (layout(eop, rows) < 0) {
            return -1;
        }
        if (rows < 4 && table.layout != EopLayout::kPerEpoch) {
            PyErr_Format(PyExc_ValueError,
                         "an Earth orientation table needs at least 4 rows; got %zd", rows);
            return -1;
        }
        if (table.layout == EopLayout::kDaily) {
            // UT1 - UTC of the end rows, held outside the table.
            static const char* const ends[] = {"first_ut1_utc", "last_ut1_utc"};
            double held[2];
            if (read_doubles(eop, ends, held) < 0) {
                return -1;
            }
            table.first_ut1_utc = held[0];
            table.last_ut1_utc = held[1];
        }
        return 1;
    }
};

}  // namespace tavrolin::eop
