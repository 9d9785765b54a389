// tavrolin.time._kernel: the time package's native kernel, Earth orientation at epochs as the
// frame kernel computes it, and series of TT interpolated on the half-day grid.
//
//     earth_orientation(table, tt1, tt2, utc1, utc2, out) -> int
//     tidal_terms(tt1, tt2, ut1, ut2, out, ocean=True, libration=True) -> None
//     node_windows(tt1, tt2, out) -> None
//     interpolate_nodes(nodes, values, tt1, tt2, out) -> None
//
// `earth_orientation` writes into the rows of `out` (5, N) UT1 - TAI [s], x_p, y_p, dX, dY [rad] of
// the daily table `table` (an object with `mjd0`, `ut1_tai`, `xp`, `yp`, `dx`, `dy`,
// `first_ut1_utc`, `last_ut1_utc`) at the N epochs given as two-part Julian dates of TT and UTC,
// through eop_interpolation.hpp, the frame kernel's own interpolation, so that both give the
// same bits for an epoch; it returns how many epochs lie outside the table. `tidal_terms` writes
// into `out` (N, 3) the diurnal and semidiurnal corrections to UT1 [s], x_p, y_p [rad]
// (tides.hpp). `node_windows` writes into `out` (N) the index of the first of the six half-day
// nodes of TT that each epoch's interpolation takes; `interpolate_nodes` writes into `out` (N)
// the 6-point Lagrange interpolation at the epochs of the `values` at the sorted node indices
// `nodes`, which must hold every epoch's six (half_day_nodes.hpp, the frame kernel's scheme).
// Large inputs are split across threads; each epoch comes out the same whatever the split. The
// module keeps no state of its own, so nothing ties it to one interpreter.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "../common/arguments.hpp"
#include "../common/buffer_view.hpp"
#include "../common/build_twice.hpp"
#include "../common/double_buffers.hpp"
#include "../common/kernel_module.hpp"
#include "../common/parallel.hpp"
#include "../common/ref.hpp"
#include "eop_interpolation.hpp"
#include "eop_table_view.hpp"
#include "half_day_nodes.hpp"
#include "tides.hpp"

namespace {

using tavrolin::acquire_doubles;
using tavrolin::BufferView;
using tavrolin::load_double;
using tavrolin::Ref;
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

PyObject* earth_orientation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"table", "tt1", "tt2", "utc1", "utc2", "out"};
    static const tavrolin::Parameters params{"earth_orientation", names, 6, 6};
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

// Acquires `obj` as a writable 1-D buffer of `n` native doubles.
int acquire_series_out(PyObject* obj, Py_ssize_t n, BufferView& view) {
    if (acquire_doubles(obj, "out", 1, PyBUF_WRITABLE, view) < 0) {
        return -1;
    }
    if (view.extent(0) != n) {
        PyErr_Format(PyExc_ValueError, "out must have the %zd epochs of tt1; got %zd", n,
                     view.extent(0));
        return -1;
    }
    return 0;
}

// Two 1-D series of one length.
int acquire_pair(PyObject* const* objects, const char* const (&what)[2], BufferView (&views)[2]) {
    for (int k = 0; k < 2; ++k) {
        if (acquire_doubles(objects[k], what[k], 1, 0, views[k]) < 0) {
            return -1;
        }
    }
    if (views[1].extent(0) != views[0].extent(0)) {
        PyErr_Format(PyExc_ValueError, "%s must have the %zd entries of %s; got %zd", what[1],
                     views[0].extent(0), what[0], views[1].extent(0));
        return -1;
    }
    return 0;
}

Series series_of(const BufferView& view) {
    const Py_buffer& b = view.buffer();
    return {static_cast<const char*>(b.buf), b.strides[0]};
}

PyObject* node_windows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"tt1", "tt2", "out"};
    static const tavrolin::Parameters params{"node_windows", names, 3, 3};
    PyObject* bound[3];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    BufferView tt[2], out;
    static const char* const what[] = {"tt1", "tt2"};
    if (acquire_pair(bound, what, tt) < 0 ||
        acquire_series_out(bound[2], tt[0].extent(0), out) < 0) {
        return nullptr;
    }
    const Series tt1 = series_of(tt[0]), tt2 = series_of(tt[1]);
    const Py_buffer& b = out.buffer();
    char* data = static_cast<char*>(b.buf);
    for (Py_ssize_t i = 0; i < tt[0].extent(0); ++i) {
        const double k = std::floor(tavrolin::nodes::coordinate(tt1.at(i), tt2.at(i)));
        store_double(data, i * b.strides[0], k + tavrolin::nodes::kFirst);
    }
    Py_RETURN_NONE;
}

PyObject* interpolate_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"nodes", "values", "tt1", "tt2", "out"};
    static const tavrolin::Parameters params{"interpolate_nodes", names, 5, 5};
    PyObject* bound[5];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    BufferView table[2], tt[2], out;
    static const char* const table_what[] = {"nodes", "values"};
    static const char* const tt_what[] = {"tt1", "tt2"};
    if (acquire_pair(bound, table_what, table) < 0 || acquire_pair(bound + 2, tt_what, tt) < 0 ||
        acquire_series_out(bound[4], tt[0].extent(0), out) < 0) {
        return nullptr;
    }
    const Series node = series_of(table[0]), value = series_of(table[1]);
    const Py_ssize_t rows = table[0].extent(0);
    const Series tt1 = series_of(tt[0]), tt2 = series_of(tt[1]);
    const Py_buffer& b = out.buffer();
    char* data = static_cast<char*>(b.buf);
    std::atomic<Py_ssize_t> missing{-1};
    const int status = tavrolin::parallel_for(
        static_cast<std::size_t>(tt[0].extent(0)), kMinParallelTides,
        [&](std::size_t begin, std::size_t end) {
            namespace nodes = tavrolin::nodes;
            for (auto i = static_cast<Py_ssize_t>(begin); i < static_cast<Py_ssize_t>(end); ++i) {
                const double u = nodes::coordinate(tt1.at(i), tt2.at(i));
                const double k = std::floor(u);
                const double first = k + nodes::kFirst;
                // The window's first node among the sorted nodes; all six must follow it.
                Py_ssize_t lo = 0, hi = rows;
                while (lo < hi) {
                    const Py_ssize_t mid = lo + (hi - lo) / 2;
                    if (node.at(mid) < first) {
                        lo = mid + 1;
                    } else {
                        hi = mid;
                    }
                }
                if (!(lo + nodes::kOrder <= rows && node.at(lo) == first &&
                      node.at(lo + nodes::kOrder - 1) == first + (nodes::kOrder - 1))) {
                    missing = i;
                    store_double(data, i * b.strides[0], 0.0);
                    continue;
                }
                double w[nodes::kOrder];
                nodes::weights(u - k, w);
                store_double(data, i * b.strides[0],
                             nodes::combine(w, value.at(lo), value.at(lo + 1), value.at(lo + 2),
                                            value.at(lo + 3), value.at(lo + 4), value.at(lo + 5)));
            }
        });
    if (status < 0) {
        return nullptr;
    }
    if (missing.load() >= 0) {
        PyErr_Format(PyExc_ValueError,
                     "nodes must hold the six half-day nodes of every epoch; epoch %zd lacks some",
                     missing.load());
        return nullptr;
    }
    Py_RETURN_NONE;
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
    {"earth_orientation",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(earth_orientation)),
     METH_FASTCALL | METH_KEYWORDS,
     "earth_orientation($module, table, tt1, tt2, utc1, utc2, out)\n--\n\n"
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
    {"node_windows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(node_windows)),
     METH_FASTCALL | METH_KEYWORDS,
     "node_windows($module, tt1, tt2, out)\n--\n\n"
     "Writes into `out` (N) the index of the first of the six half-day nodes of TT (TT J2000\n"
     "+ index * NODE_STEP_DAYS) that the interpolation at each epoch (two-part TT Julian\n"
     "dates, N each) takes."},
    {"interpolate_nodes",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(interpolate_nodes)),
     METH_FASTCALL | METH_KEYWORDS,
     "interpolate_nodes($module, nodes, values, tt1, tt2, out)\n--\n\n"
     "Writes into `out` (N) the 6-point Lagrange interpolation, at the epochs of the two-part\n"
     "TT Julian dates (N each), of `values` given at the half-day node indices `nodes`\n"
     "(ascending, M each), the frame kernel's scheme for precession-nutation. ValueError if\n"
     "`nodes` lacks one of an epoch's six. Runs without the GIL."},
    {nullptr, nullptr, 0, nullptr},
};

int exec(PyObject* module) {
    if (tavrolin::add_kernel_functions<g_functions>(module) < 0) {
        return -1;
    }
    Ref step = Ref::steal(PyFloat_FromDouble(tavrolin::nodes::kStepDays));
    if (!step || PyModule_AddObjectRef(module, "NODE_STEP_DAYS", step.get()) < 0) {
        return -1;
    }
    return PyModule_AddIntConstant(module, "NODE_ORDER", tavrolin::nodes::kOrder);
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_kernel",
    "The time package's native kernel: Earth orientation at epochs from a daily table (the\n"
    "frame kernel's own interpolation) and its tidal terms, and series of TT interpolated on\n"
    "the half-day grid of nodes.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kernel() {
    return PyModuleDef_Init(&g_definition);
}
