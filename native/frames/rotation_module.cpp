// tavrolin.frames._rotation: the frame rotation kernel (rotation_kernel.hpp) over arrays.
//
//     gcrf_itrf(inverse, tt1, tt2, utc1, utc2, cip, cip_first, eop, r, v, r_out, v_out) -> int
//     teme_itrf(inverse, tt1, tt2, utc1, utc2, eop, r, v, r_out, v_out) -> int
//     gcrf_itrf_catalog(...), teme_itrf_catalog(...)  # the same arguments -> int
//     node_range(tt1, tt2) -> (first, last) | None
//
// The first two fill `r_out`, `v_out` with the states `r`, `v` (N, 3) taken from GCRF or TEME to
// ITRF, or back with `inverse`, and return how many epochs fell outside the Earth orientation
// table `eop` (an object with `mjd0`, `ut1_tai`, `xp`, `yp`, `dx`, `dy`, `first_ut1_utc`,
// `last_ut1_utc`, or None for none).
// The time series are 1-D doubles of length N, or 1 for one epoch of every state. `cip` holds
// X, Y, s + XY/2 at the nodes from index `cip_first` on, or with `cip_first` None X, Y, s of each
// epoch. The `_catalog` forms take (S, N, 3) states, S objects at the same N epochs, compute the
// Earth's orientation once per epoch for all of them, write each object as the plain form would
// alone, and may write over their inputs; the count is one object's. `node_range` gives the first
// and last node interval of the epochs. The module keeps no state of its own, so nothing ties it to
// one interpreter.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <limits>
#include <mutex>

#include "../common/arguments.hpp"
#include "../common/buffer_view.hpp"
#include "../common/build_twice.hpp"
#include "../common/double_buffers.hpp"
#include "../common/parallel.hpp"
#include "../common/ref.hpp"
#include "../common/thread_exit.hpp"
#include "../time/eop_table_view.hpp"
#include "rotation_kernel.hpp"

namespace {

using tavrolin::acquire_doubles;
using tavrolin::BufferView;
using tavrolin::Ref;
namespace frames = tavrolin::frames;
using frames::Model;

// The time arguments, acquired together: four series of one length.
struct TimeViews {
    BufferView tt1, tt2, utc1, utc2;

    int acquire(PyObject* const* objects) {
        static const char* const what[] = {"tt1", "tt2", "utc1", "utc2"};
        BufferView* views[] = {&tt1, &tt2, &utc1, &utc2};
        for (int k = 0; k < 4; ++k) {
            if (acquire_doubles(objects[k], what[k], 1, 0, *views[k]) < 0) {
                return -1;
            }
            if (views[k]->extent(0) != tt1.extent(0)) {
                PyErr_Format(PyExc_ValueError, "%s must have the %zd epochs of tt1; got %zd",
                             what[k], tt1.extent(0), views[k]->extent(0));
                return -1;
            }
        }
        return 0;
    }

    static frames::Series series(const BufferView& view) {
        const Py_buffer& b = view.buffer();
        return {static_cast<const char*>(b.buf), b.shape[0] == 1 ? 0 : b.strides[0]};
    }
};

using tavrolin::eop::EopViews;

int acquire_states(PyObject* const* objects, Py_ssize_t epochs, BufferView (&views)[4]) {
    static const char* const what[] = {"positions", "velocities", "r_out", "v_out"};
    for (int k = 0; k < 4; ++k) {
        if (acquire_doubles(objects[k], what[k], 2, k < 2 ? 0 : PyBUF_WRITABLE, views[k]) < 0) {
            return -1;
        }
        if (views[k].extent(0) != views[0].extent(0)) {
            PyErr_Format(PyExc_ValueError, "%s must have the %zd rows of the positions; got %zd",
                         what[k], views[0].extent(0), views[k].extent(0));
            return -1;
        }
    }
    if (epochs != 1 && epochs != views[0].extent(0)) {
        PyErr_Format(PyExc_ValueError, "time must hold 1 epoch or one per state (%zd); got %zd",
                     views[0].extent(0), epochs);
        return -1;
    }
    return 0;
}

// (S, N, 3) states of a catalogue: S objects at N epochs each.
int acquire_catalog(PyObject* const* objects, Py_ssize_t epochs, BufferView (&views)[4]) {
    static const char* const what[] = {"positions", "velocities", "r_out", "v_out"};
    for (int k = 0; k < 4; ++k) {
        const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (k < 2 ? 0 : PyBUF_WRITABLE);
        if (views[k].acquire(objects[k], flags) < 0) {
            return -1;
        }
        const Py_buffer& b = views[k].buffer();
        if (!tavrolin::is_native_double(b)) {
            PyErr_Format(PyExc_ValueError,
                         "%s: Buffer dtype mismatch, expected 'double' but got format '%.100s' "
                         "with itemsize %zd",
                         what[k], b.format != nullptr ? b.format : "B", b.itemsize);
            return -1;
        }
        if (b.ndim != 3 || b.shape == nullptr || b.strides == nullptr || b.suboffsets != nullptr ||
            b.shape[2] != 3) {
            PyErr_Format(PyExc_ValueError, "%s must be a strided buffer of shape (S, N, 3)",
                         what[k]);
            return -1;
        }
        if (b.shape[0] != views[0].extent(0) || b.shape[1] != views[0].extent(1)) {
            PyErr_Format(PyExc_ValueError,
                         "%s must have the shape (%zd, %zd, 3) of the positions; got (%zd, %zd, 3)",
                         what[k], views[0].extent(0), views[0].extent(1), b.shape[0], b.shape[1]);
            return -1;
        }
    }
    if (epochs != 1 && epochs != views[0].extent(1)) {
        PyErr_Format(PyExc_ValueError,
                     "time must hold 1 epoch or one per state of an object (%zd); got %zd",
                     views[0].extent(1), epochs);
        return -1;
    }
    return 0;
}

// The (N, 3) states of a view's object 0: its last two dimensions.
frames::Vectors vectors(const BufferView& view) {
    const Py_buffer& b = view.buffer();
    return {static_cast<const char*>(b.buf), b.strides[b.ndim - 2], b.strides[b.ndim - 1]};
}

frames::OutVectors out_vectors(const BufferView& view) {
    const Py_buffer& b = view.buffer();
    return {static_cast<char*>(b.buf), b.strides[b.ndim - 2], b.strides[b.ndim - 1]};
}

// A catalogue's objects: how many, with how many states each, how far apart.
struct Objects {
    Py_ssize_t states;
    Py_ssize_t count;
    frames::ObjectStrides step;
};

// Epochs below these counts are done on one thread, and each thread gets at least half as
// many: waking a worker and hearing back from it takes some 20 us, the rotation of about 1000
// epochs or the bounds of some 20000.
constexpr std::size_t kMinParallel = 4096;
constexpr std::size_t kMinParallelBounds = 1 << 16;

TAVROLIN_BUILD_TWICE void bounds(const frames::Series& tt1, const frames::Series& tt2,
                                 Py_ssize_t begin, Py_ssize_t end, double& low, double& high) {
    frames::node_coordinate_bounds(tt1, tt2, begin, end, low, high);
}

template <Model kModel, bool kInverse, bool kPolar, bool kDense>
TAVROLIN_BUILD_TWICE Py_ssize_t rotate_all(const frames::Inputs& in, Py_ssize_t begin,
                                           Py_ssize_t end) {
    return frames::rotate_range<kModel, kInverse, kPolar, kDense>(in, begin, end);
}

template <Model kModel, bool kInverse, bool kPolar, bool kDense>
TAVROLIN_BUILD_TWICE Py_ssize_t rotate_catalog(const frames::Inputs& in, const Objects& objects,
                                               Py_ssize_t begin, Py_ssize_t end) {
    return frames::rotate_catalog_range<kModel, kInverse, kPolar, kDense>(
        in, objects.states, objects.count, objects.step, begin, end);
}

// States [begin, end), or with `objects` units of a catalogue.
template <Model kModel, bool kInverse, bool kPolar>
Py_ssize_t dispatch_layout(const frames::Inputs& in, const Objects* objects, Py_ssize_t begin,
                           Py_ssize_t end) {
    auto rows = [](Py_ssize_t row, Py_ssize_t col) { return row == 24 && col == 8; };
    auto series = [&in](const frames::Series& s) { return in.epochs == 1 || s.stride == 8; };
    const bool dense = rows(in.r.row, in.r.col) && rows(in.v.row, in.v.col) &&
                       rows(in.r_out.row, in.r_out.col) && rows(in.v_out.row, in.v_out.col) &&
                       series(in.tt1) && series(in.tt2) && series(in.utc1) && series(in.utc2);
    if (objects != nullptr) {
        return dense ? rotate_catalog<kModel, kInverse, kPolar, true>(in, *objects, begin, end)
                     : rotate_catalog<kModel, kInverse, kPolar, false>(in, *objects, begin, end);
    }
    return dense ? rotate_all<kModel, kInverse, kPolar, true>(in, begin, end)
                 : rotate_all<kModel, kInverse, kPolar, false>(in, begin, end);
}

// States [begin, end); returns how many of their epochs are outside the Earth orientation table.
template <Model kModel>
Py_ssize_t dispatch(const frames::Inputs& in, const Objects* objects, bool inverse,
                    Py_ssize_t begin, Py_ssize_t end) {
    const bool polar = in.eop != nullptr;
    if (inverse) {
        return polar ? dispatch_layout<kModel, true, true>(in, objects, begin, end)
                     : dispatch_layout<kModel, true, false>(in, objects, begin, end);
    }
    return polar ? dispatch_layout<kModel, false, true>(in, objects, begin, end)
                 : dispatch_layout<kModel, false, false>(in, objects, begin, end);
}

// Everything after the model's own arguments: `args` are inverse, tt1, tt2, utc1, utc2, then
// (celestial) cip, cip_first, then eop, r, v, r_out, v_out: (N, 3), or (S, N, 3) with `kCatalog`.
template <Model kModel, bool kCatalog>
PyObject* rotate(PyObject* const* args) {
    const int inverse = PyObject_IsTrue(args[0]);
    if (inverse < 0) {
        return nullptr;
    }
    TimeViews time;
    if (time.acquire(args + 1) < 0) {
        return nullptr;
    }
    const Py_ssize_t epochs = time.tt1.extent(0);
    PyObject* const* rest = args + 5;
    BufferView cip_view;
    frames::CipTable cip{};
    if constexpr (kModel == Model::kCelestial) {
        if (acquire_doubles(rest[0], "cip", 2, PyBUF_C_CONTIGUOUS, cip_view) < 0) {
            return nullptr;
        }
        cip.values = reinterpret_cast<const double*>(cip_view.data());
        cip.rows = cip_view.extent(0);
        cip.per_epoch = rest[1] == Py_None;
        if (cip.per_epoch) {
            if (cip.rows != epochs) {
                PyErr_Format(PyExc_ValueError, "cip must hold a row per epoch (%zd); got %zd",
                             epochs, cip.rows);
                return nullptr;
            }
        } else {
            cip.first = PyLong_AsSsize_t(rest[1]);
            if (cip.first == -1 && PyErr_Occurred()) {
                return nullptr;
            }
            if (cip.rows < frames::kNodeOrder) {
                PyErr_Format(PyExc_ValueError, "cip needs at least %d nodes; got %zd",
                             frames::kNodeOrder, cip.rows);
                return nullptr;
            }
        }
        rest += 2;
    }
    EopViews eop;
    const int has_eop = eop.acquire(rest[0]);
    if (has_eop < 0) {
        return nullptr;
    }
    if (has_eop && eop.table.layout == frames::EopLayout::kPerEpoch && eop.table.rows != 1 &&
        eop.table.rows != epochs) {
        PyErr_Format(PyExc_ValueError,
                     "Earth orientation per epoch must hold 1 row or one per epoch (%zd); got %zd",
                     epochs, eop.table.rows);
        return nullptr;
    }
    BufferView states[4];
    if ((kCatalog ? acquire_catalog(rest + 1, epochs, states)
                  : acquire_states(rest + 1, epochs, states)) < 0) {
        return nullptr;
    }
    Objects objects{};
    if constexpr (kCatalog) {
        auto step = [&states](int k) { return states[k].buffer().strides[0]; };
        objects = {states[0].extent(1), states[0].extent(0), {step(0), step(1), step(2), step(3)}};
    }
    // The pool's units: states, or an object at a tile of epochs.
    constexpr Py_ssize_t kTile = frames::kTileBlocks * frames::kBlock;
    const Py_ssize_t n =
        kCatalog ? (objects.states + kTile - 1) / kTile * objects.count : states[0].extent(0);
    const frames::Inputs in{TimeViews::series(time.tt1),
                            TimeViews::series(time.tt2),
                            TimeViews::series(time.utc1),
                            TimeViews::series(time.utc2),
                            epochs,
                            has_eop ? &eop.table : nullptr,
                            kModel == Model::kCelestial ? &cip : nullptr,
                            vectors(states[0]),
                            vectors(states[1]),
                            out_vectors(states[2]),
                            out_vectors(states[3])};
    // The blocks run without the interpreter lock and touch nothing of Python: the exports held
    // above keep the memory in place meanwhile. Block boundaries are multiples of the kernel's
    // group of epochs, and an epoch's result does not depend on its group anyway.
    static_assert(tavrolin::parallel_detail::kAlign % frames::kBlock == 0);
    std::atomic<Py_ssize_t> outside{0};
    // NaN states raise floating-point flags; the caller's flags are put back, so that whoever
    // reads them next sees only their own (the workers' flags are their own threads').
    std::fexcept_t flags;
    std::fegetexceptflag(&flags, FE_ALL_EXCEPT);
    const std::size_t least = kCatalog ? kMinParallel / kTile : kMinParallel;
    const int status = tavrolin::parallel_for(
        static_cast<std::size_t>(n), least, [&](std::size_t begin, std::size_t end) {
            const Py_ssize_t count =
                dispatch<kModel>(in, kCatalog ? &objects : nullptr, inverse != 0,
                                 static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end));
            outside.fetch_add(count, std::memory_order_relaxed);
        });
    std::fesetexceptflag(&flags, FE_ALL_EXCEPT);
    if (status < 0) {
        return nullptr;
    }
    return PyLong_FromSsize_t(outside.load());
}

PyObject* gcrf_itrf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"inverse",   "tt1", "tt2", "utc1", "utc2",  "cip",
                                        "cip_first", "eop", "r",   "v",    "r_out", "v_out"};
    static const tavrolin::Parameters params{"gcrf_itrf", names, 12, 12};
    PyObject* bound[12];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    return rotate<Model::kCelestial, false>(bound);
}

PyObject* gcrf_itrf_catalog(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"inverse",   "tt1", "tt2", "utc1", "utc2",  "cip",
                                        "cip_first", "eop", "r",   "v",    "r_out", "v_out"};
    static const tavrolin::Parameters params{"gcrf_itrf_catalog", names, 12, 12};
    PyObject* bound[12];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    return rotate<Model::kCelestial, true>(bound);
}

PyObject* teme_itrf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"inverse", "tt1", "tt2", "utc1",  "utc2",
                                        "eop",     "r",   "v",   "r_out", "v_out"};
    static const tavrolin::Parameters params{"teme_itrf", names, 10, 10};
    PyObject* bound[10];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    return rotate<Model::kTeme, false>(bound);
}

PyObject* teme_itrf_catalog(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"inverse", "tt1", "tt2", "utc1",  "utc2",
                                        "eop",     "r",   "v",   "r_out", "v_out"};
    static const tavrolin::Parameters params{"teme_itrf_catalog", names, 10, 10};
    PyObject* bound[10];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    return rotate<Model::kTeme, true>(bound);
}

PyObject* node_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"tt1", "tt2"};
    static const tavrolin::Parameters params{"node_range", names, 2, 2};
    PyObject* bound[2];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    BufferView tt1;
    BufferView tt2;
    if (acquire_doubles(bound[0], "tt1", 1, 0, tt1) < 0 ||
        acquire_doubles(bound[1], "tt2", 1, 0, tt2) < 0) {
        return nullptr;
    }
    const Py_ssize_t n = tt1.extent(0);
    if (tt2.extent(0) != n) {
        PyErr_Format(PyExc_ValueError, "tt2 must have the %zd epochs of tt1; got %zd", n,
                     tt2.extent(0));
        return nullptr;
    }
    if (n == 0) {
        Py_RETURN_NONE;
    }
    const frames::Series a = TimeViews::series(tt1);
    const frames::Series b = TimeViews::series(tt2);
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    std::mutex merge;
    const int status = tavrolin::parallel_for(
        static_cast<std::size_t>(n), kMinParallelBounds, [&](std::size_t begin, std::size_t end) {
            double lo = 0.0;
            double hi = 0.0;
            bounds(a, b, static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end), lo, hi);
            const std::lock_guard lock(merge);
            low = std::min(low, lo);
            high = std::max(high, hi);
        });
    if (status < 0) {
        return nullptr;
    }
    // floor is monotonic: the bounds of the intervals are those of the coordinates.
    low = std::floor(low);
    high = std::floor(high);
    if (!(std::isfinite(low) && std::isfinite(high))) {
        PyErr_SetString(PyExc_ValueError, "TT epochs must be finite");
        return nullptr;
    }
    return Py_BuildValue("(LL)", static_cast<long long>(low), static_cast<long long>(high));
}

PyMethodDef g_functions[] = {
    {"gcrf_itrf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gcrf_itrf)),
     METH_FASTCALL | METH_KEYWORDS,
     "gcrf_itrf($module, inverse, tt1, tt2, utc1, utc2, cip, cip_first, eop, r, v, r_out, "
     "v_out)\n--\n\n"
     "Writes into `r_out` (m) and `v_out` (m/s) the GCRF states `r`, `v` in ITRF, or the ITRF\n"
     "ones in GCRF with `inverse`. Returns the number of epochs outside the Earth orientation\n"
     "table `eop` (None: UT1 = UTC, no polar motion, no dX, dY).\n\n"
     "`tt1`, `tt2`, `utc1`, `utc2`: two-part Julian dates of TT and UTC, N epochs or 1 for\n"
     "every state. `cip`: (rows, 3) X, Y, s + XY/2 (rad) at the nodes from index `cip_first`\n"
     "on, TT J2000 + index * NODE_STEP_DAYS, covering every epoch's six nodes; or, with\n"
     "`cip_first` None, X, Y, s of each epoch. `r`, `v`, `r_out`, `v_out`: (N, 3) buffers of\n"
     "native doubles with any strides, the outputs writable and not overlapping the inputs.\n"
     "Runs without the GIL."},
    {"teme_itrf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(teme_itrf)),
     METH_FASTCALL | METH_KEYWORDS,
     "teme_itrf($module, inverse, tt1, tt2, utc1, utc2, eop, r, v, r_out, v_out)\n--\n\n"
     "As gcrf_itrf, between TEME and ITRF (GMST 1982, polar motion without s')."},
    {"gcrf_itrf_catalog",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gcrf_itrf_catalog)),
     METH_FASTCALL | METH_KEYWORDS,
     "gcrf_itrf_catalog($module, inverse, tt1, tt2, utc1, utc2, cip, cip_first, eop, r, v, "
     "r_out, v_out)\n--\n\n"
     "As gcrf_itrf for S objects at the same N epochs: `r`, `v`, `r_out`, `v_out` are\n"
     "(S, N, 3) with any strides, the Earth's orientation is computed once per epoch for all\n"
     "objects, and each object comes out as gcrf_itrf gives it alone. The outputs may be the\n"
     "inputs themselves (same buffer, same strides), for a conversion in place. Returns the\n"
     "number of epochs outside the table, as for one object. Runs without the GIL."},
    {"teme_itrf_catalog",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(teme_itrf_catalog)),
     METH_FASTCALL | METH_KEYWORDS,
     "teme_itrf_catalog($module, inverse, tt1, tt2, utc1, utc2, eop, r, v, r_out, v_out)\n"
     "--\n\n"
     "As gcrf_itrf_catalog, between TEME and ITRF."},
    {"node_range", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(node_range)),
     METH_FASTCALL | METH_KEYWORDS,
     "node_range($module, tt1, tt2)\n--\n\n"
     "The first and last node interval (floor of (TT - J2000) / NODE_STEP_DAYS) of the TT\n"
     "epochs, or None for none."},
    {nullptr, nullptr, 0, nullptr},
};

int exec(PyObject* module) {
    if (tavrolin::watch_for_exit() < 0 || PyModule_AddFunctions(module, g_functions) < 0) {
        return -1;
    }
    const struct {
        const char* name;
        double value;
    } constants[] = {
        {"NODE_STEP_DAYS", frames::kNodeStepDays},
        {"OMEGA_ERA", frames::kOmegaEra},
        {"OMEGA_GMST82", frames::kOmegaGmst82},
    };
    for (const auto& c : constants) {
        Ref value = Ref::steal(PyFloat_FromDouble(c.value));
        if (!value || PyModule_AddObjectRef(module, c.name, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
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
    "_rotation",
    "Rotations between GCRF or TEME and ITRF, epoch by epoch: the native kernel of\n"
    "tavrolin.frames.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__rotation() {
    return PyModuleDef_Init(&g_definition);
}
