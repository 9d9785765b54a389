// tavrolin.time._eop: Earth orientation at epochs, as the frame kernel computes it.
//
//     interpolate(table, tt1, tt2, utc1, utc2, out) -> int
//     tidal_terms(tt1, tt2, ut1, ut2, out, ocean=True, libration=True) -> None
//
// `interpolate` writes into the rows of `out` (5, N) UT1 - TAI [s], x_p, y_p, dX, dY [rad] of
// the daily table `table` (an object with `mjd0`, `ut1_tai`, `xp`, `yp`, `dx`, `dy`,
// `first_ut1_utc`, `last_ut1_utc`) at the N epochs given as two-part Julian dates of TT and UTC,
// through eop_interpolation.hpp, the frame kernel's own interpolation, so that both give the
// same bits for an epoch; it returns how many epochs lie outside the table. `tidal_terms` writes
// into `out` (N, 3) the diurnal and semidiurnal corrections to UT1 [s], x_p, y_p [rad]
// (tides.hpp). Large inputs are split across threads; each epoch comes out the same whatever the
// split. The module keeps no state of its own, so nothing ties it to one interpreter.
#include <Python.h>

#include <algorithm>
#include <atomic>

#include "../common/arguments.hpp"
#include "../common/buffer_view.hpp"
#include "../common/build_twice.hpp"
#include "../common/double_buffers.hpp"
#include "../common/kernel_module.hpp"
#include "../common/parallel.hpp"
#include "eop_interpolation.hpp"
#include "eop_table_view.hpp"
#include "tides.hpp"

namespace {

using tavrolin::acquire_doubles;
using tavrolin::BufferView;
using tavrolin::load_double;
using tavrolin::store_double;
namespace eop = tavrolin::eop;

// Lanes per block, as in the frame kernel (any width gives the same values).
constexpr int kLanes = 32;
// Below these many epochs one thread does it all: waking a worker costs some 20 us, the
// interpolation of some 2000 epochs or the tidal terms of some 20.
constexpr std::size_t kMinParallelInterpolation = 1 << 14;
constexpr std::size_t kMinParallelTides = 256;

// A 1-D series of doubles with its stride in bytes.
struct Series {
    const char* data;
    Py_ssize_t stride;
    [[nodiscard]] double at(Py_ssize_t i) const { return load_double(data, i * stride); }
};

// Four time series of one length: two-part Julian dates of two scales.
struct TimeViews {
    BufferView views[4];

    int acquire(PyObject* const* objects, const char* const (&what)[4]) {
        for (int k = 0; k < 4; ++k) {
            if (acquire_doubles(objects[k], what[k], 1, 0, views[k]) < 0) {
                return -1;
            }
            if (views[k].extent(0) != views[0].extent(0)) {
                PyErr_Format(PyExc_ValueError, "%s must have the %zd epochs of %s; got %zd",
                             what[k], views[0].extent(0), what[0], views[k].extent(0));
                return -1;
            }
        }
        return 0;
    }

    [[nodiscard]] Py_ssize_t size() const { return views[0].extent(0); }

    [[nodiscard]] Series series(int k) const {
        const Py_buffer& b = views[k].buffer();
        return {static_cast<const char*>(b.buf), b.strides[0]};
    }
};

// Acquires `obj` as writable (rows, n) native doubles with any strides.
int acquire_out(PyObject* obj, Py_ssize_t rows, Py_ssize_t n, BufferView& view) {
    if (view.acquire(obj, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    if (!tavrolin::is_native_double(b) || b.ndim != 2 || b.shape == nullptr ||
        b.strides == nullptr || b.suboffsets != nullptr || b.shape[0] != rows || b.shape[1] != n) {
        PyErr_Format(PyExc_ValueError, "out must be a writable buffer of (%zd, %zd) doubles", rows,
                     n);
        return -1;
    }
    return 0;
}

struct Output {
    char* data;
    Py_ssize_t row, col;
};

TAVROLIN_BUILD_TWICE Py_ssize_t interpolate_range(const eop::EopTable& table, const Series (&s)[4],
                                                  const Output& out, Py_ssize_t begin,
                                                  Py_ssize_t end) {
    Py_ssize_t outside = 0;
    for (Py_ssize_t start = begin; start < end; start += kLanes) {
        const int count = static_cast<int>(std::min<Py_ssize_t>(kLanes, end - start));
        double tt1[kLanes], tt2[kLanes], utc1[kLanes], utc2[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            // The lanes past the end repeat the last epoch: finite work, never stored.
            const Py_ssize_t e = start + std::min(i, count - 1);
            tt1[i] = s[0].at(e);
            tt2[i] = s[1].at(e);
            utc1[i] = s[2].at(e);
            utc2[i] = s[3].at(e);
        }
        double values[eop::kColumns][kLanes];
        outside +=
            eop::interpolate_daily<eop::kColumns>(table, tt1, tt2, utc1, utc2, count, values);
        for (int c = 0; c < eop::kColumns; ++c) {
            for (int i = 0; i < count; ++i) {
                store_double(out.data, c * out.row + (start + i) * out.col, values[c][i]);
            }
        }
    }
    return outside;
}

PyObject* interpolate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"table", "tt1", "tt2", "utc1", "utc2", "out"};
    static const tavrolin::Parameters params{"interpolate", names, 6, 6};
    PyObject* bound[6];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    if (bound[0] == Py_None) {
        PyErr_SetString(PyExc_TypeError, "table must be a daily Earth orientation table, not None");
        return nullptr;
    }
    eop::EopViews table;
    if (table.acquire(bound[0]) < 0) {
        return nullptr;
    }
    if (table.table.layout != eop::EopLayout::kDaily) {
        PyErr_SetString(PyExc_ValueError, "table must hold daily rows");
        return nullptr;
    }
    TimeViews time;
    static const char* const what[] = {"tt1", "tt2", "utc1", "utc2"};
    if (time.acquire(bound + 1, what) < 0) {
        return nullptr;
    }
    const Py_ssize_t n = time.size();
    BufferView out;
    if (acquire_out(bound[5], eop::kColumns, n, out) < 0) {
        return nullptr;
    }
    const Series series[4] = {time.series(0), time.series(1), time.series(2), time.series(3)};
    const Py_buffer& b = out.buffer();
    const Output o{static_cast<char*>(b.buf), b.strides[0], b.strides[1]};
    std::atomic<Py_ssize_t> outside{0};
    const int status = tavrolin::parallel_for(
        static_cast<std::size_t>(n), kMinParallelInterpolation,
        [&](std::size_t begin, std::size_t end) {
            outside += interpolate_range(table.table, series, o, static_cast<Py_ssize_t>(begin),
                                         static_cast<Py_ssize_t>(end));
        });
    if (status < 0) {
        return nullptr;
    }
    return PyLong_FromSsize_t(outside.load());
}

// The truth value of an optional argument, `fallback` when absent; -1 with an exception set.
int flag(PyObject* value, bool fallback) {
    return value == nullptr ? static_cast<int>(fallback) : PyObject_IsTrue(value);
}

PyObject* tidal_terms(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"tt1", "tt2", "ut1", "ut2", "out", "ocean", "libration"};
    static const tavrolin::Parameters params{"tidal_terms", names, 7, 5};
    PyObject* bound[7];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    const int ocean = flag(bound[5], true);
    const int libration = ocean < 0 ? -1 : flag(bound[6], true);
    if (libration < 0) {
        return nullptr;
    }
    TimeViews time;
    static const char* const what[] = {"tt1", "tt2", "ut1", "ut2"};
    if (time.acquire(bound, what) < 0) {
        return nullptr;
    }
    const Py_ssize_t n = time.size();
    BufferView out;
    if (acquire_doubles(bound[4], "out", 2, PyBUF_WRITABLE, out) < 0) {
        return nullptr;
    }
    if (out.extent(0) != n) {
        PyErr_Format(PyExc_ValueError, "out must have the %zd rows of tt1; got %zd", n,
                     out.extent(0));
        return nullptr;
    }
    namespace tides = eop::tides;
    const tides::Coefficients& c = ocean != 0
                                       ? (libration != 0 ? tides::kBoth : tides::kOceanOnly)
                                       : (libration != 0 ? tides::kLibrationOnly : tides::kNone);
    const Series tt1 = time.series(0), tt2 = time.series(1);
    const Series ut1 = time.series(2), ut2 = time.series(3);
    const Py_buffer& b = out.buffer();
    char* data = static_cast<char*>(b.buf);
    const Py_ssize_t row = b.strides[0], col = b.strides[1];
    const int status = tavrolin::parallel_for(
        static_cast<std::size_t>(n), kMinParallelTides, [&](std::size_t begin, std::size_t end) {
            for (auto i = static_cast<Py_ssize_t>(begin); i < static_cast<Py_ssize_t>(end); ++i) {
                const tides::Corrections d = tides::evaluate(
                    c, tides::centuries(tt1.at(i), tt2.at(i)), tides::chi(ut1.at(i), ut2.at(i)));
                store_double(data, i * row, d.ut1);
                store_double(data, i * row + col, d.xp);
                store_double(data, i * row + 2 * col, d.yp);
            }
        });
    if (status < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"interpolate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(interpolate)),
     METH_FASTCALL | METH_KEYWORDS,
     "interpolate($module, table, tt1, tt2, utc1, utc2, out)\n--\n\n"
     "Writes into the rows of `out` (5, N) UT1 - TAI [s], x_p, y_p, dX, dY [rad] of the daily\n"
     "Earth orientation table `table` at the epochs given as two-part Julian dates of TT and\n"
     "UTC (N each), as the frame kernel interpolates them: 4-point Lagrange in the UTC MJD,\n"
     "the nearest row held outside the table (of UT1 its UT1 - UTC). Returns the number of\n"
     "epochs outside the table. Runs without the GIL."},
    {"tidal_terms", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tidal_terms)),
     METH_FASTCALL | METH_KEYWORDS,
     "tidal_terms($module, tt1, tt2, ut1, ut2, out, ocean=True, libration=True)\n--\n\n"
     "Writes into `out` (N, 3) the diurnal and semidiurnal corrections of the IERS Conventions\n"
     "(2010) to UT1 [s], x_p and y_p [rad] at the epochs of the two-part Julian dates of TT and\n"
     "UT1 (N epochs): ocean tides (71 terms) and libration (10 in the pole, 11 in UT1), or\n"
     "either alone. Runs without the GIL."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_eop",
    "Earth orientation at epochs from a daily table, and its tidal terms: the native kernel of\n"
    "tavrolin.time.eop, the frame kernel's own interpolation.",
    0,
    nullptr,
    tavrolin::kernel_module_slots<g_functions>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__eop() {
    return PyModuleDef_Init(&g_definition);
}
