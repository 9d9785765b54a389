// tavrolin.topocentric._look_angles: azimuth, elevation and range of Earth-fixed positions from
// a site, and the sign of the rate of elevation.
//
//     def fill_look_angles(origin, rotation, r, out, v=None, rise=None):
//         d = r - origin                        # (N, 3) ITRF, m; origin: the site, (3,)
//         e, n, u = (d @ rotation.T).T          # rotation: rows east, north, up, (3, 3)
//         h = sqrt(e * e + n * n)
//         out["azimuth"] = atan2(e, n) % (2 * pi)
//         out["elevation"] = atan2(u, h)
//         out["range"] = sqrt(h * h + u * u)
//         if v is not None:                     # (N, 3) ITRF, m/s
//             ve, vn, vu = (v @ rotation.T).T
//             rise[:] = vu * (e * e + n * n) - u * (e * ve + n * vn)
//
// `origin` and `rotation` export C-contiguous native doubles, 3 and 9 of them; `r` an (N, 3)
// buffer of native doubles with any strides; `out` a writable 1-D buffer of N 24-byte AER
// records, which is filled. `v` (as `r`) and `rise` (N writable native doubles, any stride)
// come together or not at all: `rise` [m^3/s] is the elevation's rate times h (h^2 + u^2),
// which has its sign and stays smooth where the rate turns steeply (a pass near the zenith).
// Large inputs are split across threads (tavrolin.set_num_threads); each point comes out the
// same whatever the split. The module keeps no state of its own.
#include <Python.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <numbers>

#include "../common/arguments.hpp"
#include "../common/buffer_view.hpp"
#include "../common/build_twice.hpp"
#include "../common/double_buffers.hpp"
#include "../common/kernel_module.hpp"
#include "../common/parallel.hpp"
#include "../mathtools/ellipsoid/elementary.hpp"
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

// The velocities and the buffer for the rates of elevation, when asked for.
struct Rates {
    const Py_buffer* v = nullptr;
    const Py_buffer* rise = nullptr;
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
    namespace elementary = tavrolin::ellipsoid::elementary;
    return elementary::atan2_covers(y, x) ? elementary::atan2_formula(y, x) : std::atan2(y, x);
}

// Points below this many are done on one thread, and a thread is added per half as many:
// waking a worker and hearing back from it takes some 20 us, the work of about 700 points
// (measured on 16 CPUs: 2048 points take 60 us on one thread, 80 us on two; 4096 take 110 us
// on one, 70 us on eight; 10^4 take 0.38 ms on one, 0.14 ms on two).
constexpr std::size_t kMinParallel = 4096;

// The loop over points [begin, end), by blocks; touches no Python object.
TAVROLIN_BUILD_TWICE void fill(const Site& site, const Py_buffer& r, const Py_buffer& out,
                               const Rates& rates, Py_ssize_t begin, Py_ssize_t end) {
    const char* rp = static_cast<const char*>(r.buf);
    char* op = static_cast<char*>(out.buf);
    const Py_ssize_t* rs = r.strides;
    const Py_ssize_t os = out.strides[0];
    const double* m = site.rotation;
    // NaN positions raise floating-point flags; the caller's are put back afterwards.
    std::fexcept_t flags;
    std::fegetexceptflag(&flags, FE_ALL_EXCEPT);
    double e[kBlock], nn[kBlock], u[kBlock], h[kBlock], rise[kBlock];
    AER records[kBlock];
    for (Py_ssize_t start = begin; start < end; start += kBlock) {
        const int count = static_cast<int>(std::min<Py_ssize_t>(kBlock, end - start));
        for (int i = 0; i < kBlock; ++i) {
            // The lanes past the end repeat the last point: finite work, never stored.
            const char* ri = rp + (start + std::min(i, count - 1)) * rs[0];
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
        if (rates.v != nullptr) {
            const char* vp = static_cast<const char*>(rates.v->buf);
            const Py_ssize_t* vs = rates.v->strides;
            for (int i = 0; i < kBlock; ++i) {
                const char* vi = vp + (start + std::min(i, count - 1)) * vs[0];
                const double vx = load_double(vi, 0);
                const double vy = load_double(vi, vs[1]);
                const double vz = load_double(vi, 2 * vs[1]);
                const double ve = m[0] * vx + m[1] * vy + m[2] * vz;
                const double vn = m[3] * vx + m[4] * vy + m[5] * vz;
                const double vu = m[6] * vx + m[7] * vy + m[8] * vz;
                rise[i] = vu * (e[i] * e[i] + nn[i] * nn[i]) - u[i] * (e[i] * ve + nn[i] * vn);
            }
            char* rp_out = static_cast<char*>(rates.rise->buf);
            const Py_ssize_t rise_stride = rates.rise->strides[0];
            for (int i = 0; i < count; ++i) {
                tavrolin::store_double(rp_out, (start + i) * rise_stride, rise[i]);
            }
        }
    }
    std::fesetexceptflag(&flags, FE_ALL_EXCEPT);
}

PyObject* fill_look_angles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"origin", "rotation", "r", "out", "v", "rise"};
    static const tavrolin::Parameters params{"fill_look_angles", names, 6, 4};
    PyObject* bound[6];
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
    const bool no_v = bound[4] == nullptr || bound[4] == Py_None;
    const bool no_rise = bound[5] == nullptr || bound[5] == Py_None;
    if (no_v != no_rise) {
        PyErr_SetString(PyExc_TypeError, "fill_look_angles() takes v and rise together or neither");
        return nullptr;
    }
    BufferView v;
    BufferView rise;
    Rates rates;
    if (!no_v) {
        if (tavrolin::acquire_vectors(bound[4], "velocities", v) < 0 ||
            tavrolin::acquire_doubles(bound[5], "rise", 1, PyBUF_WRITABLE, rise) < 0) {
            return nullptr;
        }
        if (v.extent(0) != r.extent(0) || rise.extent(0) != r.extent(0)) {
            PyErr_Format(PyExc_ValueError, "v and rise must have %zd rows, as r; got %zd and %zd",
                         r.extent(0), v.extent(0), rise.extent(0));
            return nullptr;
        }
        rates.v = &v.buffer();
        rates.rise = &rise.buffer();
    }
    // The blocks run without the interpreter lock and touch nothing of Python: the exports
    // held above keep the memory in place meanwhile. Each point's result depends on that
    // point alone (the lanes past the end of a block are never stored), so any split gives
    // the same bits; slice boundaries are multiples of the block anyway.
    static_assert(tavrolin::parallel_detail::kAlign % kBlock == 0);
    const Py_buffer& rb = r.buffer();
    const Py_buffer& ob = out.buffer();
    const int status = tavrolin::parallel_for(
        static_cast<std::size_t>(r.extent(0)), kMinParallel,
        [&](std::size_t begin, std::size_t end) {
            fill(site, rb, ob, rates, static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end));
        });
    if (status < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"fill_look_angles",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill_look_angles)),
     METH_FASTCALL | METH_KEYWORDS,
     "fill_look_angles($module, origin, rotation, r, out, v=None, rise=None)\n--\n\n"
     "Writes into `out` the azimuth (rad, 0 to 2 pi from north through east), elevation (rad)\n"
     "and range (m) of each Earth-fixed position of `r` (m) from the site at `origin` (m),\n"
     "whose local east, north and up axes are the rows of `rotation`; given the velocities `v`\n"
     "(m/s), also into `rise` the elevation's rate times h (h^2 + u^2) (m^3/s, h the horizontal\n"
     "and u the vertical distance), which has the sign of the rate.\n\n"
     "`origin` and `rotation` are 3 and 9 contiguous native doubles, `r` and `v` (N, 3) buffers\n"
     "of native doubles with any strides, `out` a writable 1-D buffer of N AER_dtype records\n"
     "and `rise` one of N native doubles, neither overlapping the inputs. Runs without the\n"
     "GIL, on up to tavrolin.get_num_threads() threads for large N; the result does not depend\n"
     "on the thread count. An interrupt (KeyboardInterrupt) leaves `out` and `rise` partly\n"
     "filled."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_look_angles",
    "Azimuth, elevation and range of Earth-fixed positions from a site, and the sign of the\n"
    "rate of elevation: the native kernel of tavrolin.topocentric.",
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
