// tavrolin._look_angles: azimuth, elevation and range of Earth-fixed positions from a site.
//
//     def fill_look_angles(origin, rotation, r, out):
//         d = r - origin                        # (N, 3) ITRF, m; origin: the site, (3,)
//         e, n, u = (d @ rotation.T).T          # rotation: rows east, north, up, (3, 3)
//         h = sqrt(e * e + n * n)
//         out["azimuth"] = atan2(e, n) % (2 * pi)
//         out["elevation"] = atan2(u, h)
//         out["range"] = sqrt(h * h + u * u)
//
// `origin` and `rotation` export C-contiguous native doubles, 3 and 9 of them; `r` an (N, 3)
// buffer of native doubles with any strides; `out` a writable 1-D buffer of N 24-byte AER
// records, which is filled. Large inputs are split across threads (tavrolin.set_num_threads);
// each point comes out the same whatever the split. The module keeps no state of its own.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "../common/arguments.hpp"
#include "../common/buffer_view.hpp"
#include "../common/build_twice.hpp"
#include "../common/double_buffers.hpp"
#include "../common/kernel_loop.hpp"
#include "../common/kernel_module.hpp"
#include "../common/fast_math.hpp"
#include "../datamodel/records.hpp"

namespace {

using tavrolin::BufferView;
using tavrolin::load_double;
using tavrolin::records::AER;

// Points per block: the steps of the formula run across a block, where they vectorise.
constexpr int kBlock = 16;

struct Site {
    double origin[3];
    double rotation[9];
};

// Copies `count` contiguous native doubles from `obj` into `out`.
int read_doubles(PyObject* obj, const char* what, Py_ssize_t count, double* out) {
    BufferView view;
    if (view.acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    if (!tavrolin::is_native_double(b) || b.len != count * Py_ssize_t{sizeof(double)}) {
        PyErr_Format(PyExc_ValueError, "%s must be %zd contiguous native doubles", what, count);
        return -1;
    }
    std::memcpy(out, b.buf, static_cast<size_t>(b.len));
    return 0;
}

// atan2 by the vectorising formula where it holds, by the library elsewhere (zero, NaN).
double atan2_any(double y, double x) {
    return tavrolin::fast_math::atan2_covers(y, x) ? tavrolin::fast_math::atan2_formula(y, x)
                                                   : std::atan2(y, x);
}

// Points below this many are done on one thread, and a thread is added per half as many:
// waking a worker and hearing back from it takes some 20 us, the work of about 700 points
// (measured on 16 CPUs: 2048 points take 60 us on one thread, 80 us on two; 4096 take 110 us
// on one, 70 us on eight; 10^4 take 0.38 ms on one, 0.14 ms on two).
constexpr std::size_t kMinParallel = 4096;

// The loop over points [begin, end), by blocks; touches no Python object.
TAVROLIN_BUILD_TWICE void fill(const Site& site, const Py_buffer& r, const Py_buffer& out,
                               Py_ssize_t begin, Py_ssize_t end) {
    const char* rp = static_cast<const char*>(r.buf);
    char* op = static_cast<char*>(out.buf);
    const Py_ssize_t* rs = r.strides;
    const Py_ssize_t os = out.strides[0];
    const double* m = site.rotation;
    double e[kBlock], nn[kBlock], u[kBlock], h[kBlock];
    AER records[kBlock];
    for (Py_ssize_t start = begin; start < end; start += kBlock) {
        const int count = tavrolin::block_count<kBlock>(start, end);
        for (int i = 0; i < kBlock; ++i) {
            const char* ri = rp + tavrolin::block_element(start, i, count) * rs[0];
            const double dx = load_double(ri, 0) - site.origin[0];
            const double dy = load_double(ri, rs[1]) - site.origin[1];
            const double dz = load_double(ri, 2 * rs[1]) - site.origin[2];
            e[i] = m[0] * dx + m[1] * dy + m[2] * dz;
            nn[i] = m[3] * dx + m[4] * dy + m[5] * dz;
            u[i] = m[6] * dx + m[7] * dy + m[8] * dz;
            h[i] = std::sqrt(e[i] * e[i] + nn[i] * nn[i]);
            records[i].range = std::sqrt(h[i] * h[i] + u[i] * u[i]);
        }
        for (int i = 0; i < kBlock; ++i) {
            const double az = atan2_any(e[i], nn[i]);
            records[i].azimuth = az < 0.0 ? az + 2.0 * std::numbers::pi : az;
            records[i].elevation = atan2_any(u[i], h[i]);
        }
        for (int i = 0; i < count; ++i) {
            std::memcpy(op + (start + i) * os, &records[i], sizeof records[i]);
        }
    }
}

PyObject* fill_look_angles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"origin", "rotation", "r", "out"};
    static const tavrolin::Parameters params{"fill_look_angles", names, 4, 4};
    PyObject* bound[4];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    Site site;
    if (read_doubles(bound[0], "origin", 3, site.origin) < 0 ||
        read_doubles(bound[1], "rotation", 9, site.rotation) < 0) {
        return nullptr;
    }
    BufferView r;
    BufferView out;
    if (tavrolin::acquire_vectors(bound[2], "positions", r) < 0 ||
        tavrolin::acquire_records(bound[3], r.extent(0), static_cast<Py_ssize_t>(sizeof(AER)),
                                  out) < 0) {
        return nullptr;
    }
    // The blocks run without the interpreter lock and touch nothing of Python: the exports
    // held above keep the memory in place meanwhile. Each point's result depends on that
    // point alone (the lanes past the end of a block are never stored), so any split gives
    // the same bits; slice boundaries are multiples of the block anyway. NaN positions raise
    // floating-point flags.
    const Py_buffer& rb = r.buffer();
    const Py_buffer& ob = out.buffer();
    const int status = tavrolin::run_kernel<kBlock>(
        r.extent(0), kMinParallel,
        [&](Py_ssize_t begin, Py_ssize_t end) { fill(site, rb, ob, begin, end); });
    if (status < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"fill_look_angles",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill_look_angles)),
     METH_FASTCALL | METH_KEYWORDS,
     "fill_look_angles($module, origin, rotation, r, out)\n--\n\n"
     "Writes into `out` the azimuth (rad, 0 to 2 pi from north through east), elevation (rad)\n"
     "and range (m) of each Earth-fixed position of `r` (m) from the site at `origin` (m),\n"
     "whose local east, north and up axes are the rows of `rotation`.\n\n"
     "`origin` and `rotation` are 3 and 9 contiguous native doubles, `r` an (N, 3) buffer of\n"
     "native doubles with any strides, `out` a writable 1-D buffer of N AER_dtype records, not\n"
     "overlapping `r`. Runs without the GIL, on up to tavrolin.get_num_threads() threads for\n"
     "large N; the result does not depend on the thread count. An interrupt\n"
     "(KeyboardInterrupt) leaves `out` partly filled."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_look_angles",
    "Azimuth, elevation and range of Earth-fixed positions from a site: the native kernel of\n"
    "tavrolin.topocentric.",
    0,
    nullptr,
    tavrolin::kernel_module_slots<g_functions>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__look_angles() {
    return PyModuleDef_Init(&g_definition);
}
