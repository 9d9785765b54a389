// tavrolin.mathtools.ellipsoid._geodetic: the geodetic kernel (geodetic_kernel.hpp) over arrays.
//
//     fill_geodetic_states(a, e2, r, v, out) -> None
//
// `r` and `v` export (N, 3) buffers of native doubles with any strides, `out` a writable 1-D
// buffer of N 48-byte GeodeticState records, which is filled. Large inputs are split across
// threads (tavrolin.set_num_threads); each point comes out the same whatever the split. The
// module keeps no state of its own, so nothing ties it to one interpreter.
#include <Python.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>

#include "../../common/arguments.hpp"
#include "../../common/buffer_view.hpp"
#include "../../common/build_twice.hpp"
#include "../../common/double_buffers.hpp"
#include "../../common/kernel_module.hpp"
#include "../../common/parallel.hpp"
#include "../../datamodel/records.hpp"
#include "geodetic_kernel.hpp"

namespace {

using tavrolin::acquire_vectors;
using tavrolin::BufferView;
using tavrolin::load_double;
using tavrolin::records::GeodeticState;

int as_constant(PyObject* obj, double& value) {
    value = PyFloat_AsDouble(obj);
    return value == -1.0 && PyErr_Occurred() ? -1 : 0;
}

// Points below this many are done on one thread, and a thread is added per half as many:
// waking a worker and hearing back from it takes some 20 us, the work of about 1000 points
// (measured on 15 CPUs: 2048 points take 47 us on one thread, 40 us on two; 4096 take 91 us
// on one, 62 us on two, 52 us on four).
constexpr std::size_t kMinParallel = 4096;

// The loop over points [begin, end), by blocks; touches no Python object.
TAVROLIN_BUILD_TWICE void fill(const tavrolin::ellipsoid::GeodeticConstants& constants,
                               const Py_buffer& r, const Py_buffer& v, const Py_buffer& out,
                               Py_ssize_t begin, Py_ssize_t end) {
    namespace ellipsoid = tavrolin::ellipsoid;
    const char* rp = static_cast<const char*>(r.buf);
    const char* vp = static_cast<const char*>(v.buf);
    char* op = static_cast<char*>(out.buf);
    const Py_ssize_t* rs = r.strides;
    const Py_ssize_t* vs = v.strides;
    const Py_ssize_t os = out.strides[0];
    // NaN inputs and the branch inside the evolute raise floating-point flags on purpose; the
    // caller's flags are put back, so that whoever reads them next sees only their own.
    std::fexcept_t flags;
    std::fegetexceptflag(&flags, FE_ALL_EXCEPT);
    ellipsoid::CartesianBlock block;
    GeodeticState states[ellipsoid::kBlock];
    for (Py_ssize_t start = begin; start < end; start += ellipsoid::kBlock) {
        const int count = static_cast<int>(std::min<Py_ssize_t>(ellipsoid::kBlock, end - start));
        for (int i = 0; i < ellipsoid::kBlock; ++i) {
            // The lanes past the end repeat the last point: finite work, never stored.
            const Py_ssize_t row = start + std::min(i, count - 1);
            const char* ri = rp + row * rs[0];
            const char* vi = vp + row * vs[0];
            block.x[i] = load_double(ri, 0);
            block.y[i] = load_double(ri, rs[1]);
            block.z[i] = load_double(ri, 2 * rs[1]);
            block.vx[i] = load_double(vi, 0);
            block.vy[i] = load_double(vi, vs[1]);
            block.vz[i] = load_double(vi, 2 * vs[1]);
        }
        ellipsoid::geodetic_block(constants, block, states);
        for (int i = 0; i < count; ++i) {
            std::memcpy(op + (start + i) * os, &states[i], sizeof states[i]);
        }
    }
    std::fesetexceptflag(&flags, FE_ALL_EXCEPT);
}

PyObject* fill_geodetic_states(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    static const char* const names[] = {"a", "e2", "r", "v", "out"};
    static const tavrolin::Parameters params{"fill_geodetic_states", names, 5, 5};
    PyObject* bound[5];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    double a = 0.0;
    double e2 = 0.0;
    if (as_constant(bound[0], a) < 0 || as_constant(bound[1], e2) < 0) {
        return nullptr;
    }
    if (!(std::isfinite(a) && a > 0.0 && e2 >= 0.0 && e2 < 1.0)) {
        PyErr_Format(PyExc_ValueError,
                     "need a positive finite semi-major axis and 0 <= e2 < 1; got a=%R, e2=%R",
                     bound[0], bound[1]);
        return nullptr;
    }
    BufferView r;
    BufferView v;
    BufferView out;
    if (acquire_vectors(bound[2], "positions", r) < 0 ||
        acquire_vectors(bound[3], "velocities", v) < 0) {
        return nullptr;
    }
    const Py_ssize_t n = r.extent(0);
    if (v.extent(0) != n) {
        PyErr_Format(PyExc_ValueError, "velocities must have %zd rows like the positions; got %zd",
                     n, v.extent(0));
        return nullptr;
    }
    if (tavrolin::acquire_records(bound[4], n, static_cast<Py_ssize_t>(sizeof(GeodeticState)),
                                  out) < 0) {
        return nullptr;
    }
    const Py_buffer& ob = out.buffer();

    const tavrolin::ellipsoid::GeodeticConstants constants(a, e2);
    // The blocks run without the interpreter lock and touch nothing of Python: the exports
    // held above keep the memory in place meanwhile. Slice boundaries are multiples of the
    // kernel's group of points, so each point is computed with the same neighbours in any
    // split.
    static_assert(tavrolin::parallel_detail::kAlign % tavrolin::ellipsoid::kBlock == 0);
    const Py_buffer& rb = r.buffer();
    const Py_buffer& vb = v.buffer();
    const int status = tavrolin::parallel_for(
        static_cast<std::size_t>(n), kMinParallel, [&](std::size_t begin, std::size_t end) {
            fill(constants, rb, vb, ob, static_cast<Py_ssize_t>(begin),
                 static_cast<Py_ssize_t>(end));
        });
    if (status < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"fill_geodetic_states",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill_geodetic_states)),
     METH_FASTCALL | METH_KEYWORDS,
     "fill_geodetic_states($module, a, e2, r, v, out)\n--\n\n"
     "Writes into `out` the geodetic state of each row of positions `r` (m) and velocities `v`\n"
     "(m/s) on the ellipsoid of semi-major axis `a` (m) and eccentricity squared `e2`.\n\n"
     "`r` and `v` are (N, 3) buffers of native doubles with any strides; `out` a writable\n"
     "1-D buffer of N GeodeticState_dtype records, not overlapping them. Runs without the\n"
     "GIL, on up to tavrolin.get_num_threads() threads for large N; the result does not\n"
     "depend on the thread count. An interrupt (KeyboardInterrupt) leaves `out` partly\n"
     "filled."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_geodetic",
    "Geodetic latitude, longitude, height and their rates from Earth-fixed positions and\n"
    "velocities: the native kernel of tavrolin.mathtools.ellipsoid.",
    0,
    nullptr,
    tavrolin::kernel_module_slots<g_functions>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__geodetic() {
    return PyModuleDef_Init(&g_definition);
}
