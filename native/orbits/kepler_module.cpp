// tavrolin.orbits._kepler: the kernels of Kepler's equation, of Keplerian elements and of
// two-body motion over arrays.
//
//     solve_kepler(M, e, out, conic=0) -> int  # out[k] = E (e < 1) or H (e > 1) of M[k], e[k]
//     mean_anomaly(E, e, out, conic=0) -> int  # out[k] = E - e sin E, or e sinh H - H
//
// (conic: 0 either, 1 ellipses only, 2 hyperbolas only; the others come out NaN, counted in
// the result.)
//     fill_keplerian(mu, r, v, out) -> None  # out[k] = elements of r[k], v[k]
//     fill_states(mu, records, r, v) -> None # r[k], v[k] = state of records[k]
//     propagate(mu, r0, v0, dt, r, v) -> None  # r[k], v[k] = two-body state dt[k] after
//
// Series are 1-D doubles and vectors (N, 3) doubles with any strides (0 too: one state for
// every row), records 1-D buffers of 64-byte Keplerian_dtype records; outputs are writable and
// do not overlap the inputs. Large inputs are split across threads (tavrolin.set_num_threads),
// without the interpreter lock and interruptible; each element is computed by the same code
// whatever the split, so results do not depend on the thread count. The module keeps no state
// of its own, so nothing ties it to one interpreter.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "../common/arguments.hpp"
#include "../common/buffer_view.hpp"
#include "../common/build_twice.hpp"
#include "../common/double_buffers.hpp"
#include "../common/kernel_loop.hpp"
#include "../common/kernel_module.hpp"
#include "elements_kernel.hpp"
#include "kepler_kernel.hpp"
#include "universal_kernel.hpp"

namespace {

using tavrolin::acquire_doubles;
using tavrolin::BufferView;
using tavrolin::load_double;
using tavrolin::store_double;
namespace orbits = tavrolin::orbits;

// The loops over lanes built for AVX-512 as well as the common pair: the solver is almost all
// arithmetic on registers, and eight lanes run it nearly twice as fast as four. Without fused
// multiply-adds every build rounds alike.
#define ORBITS_LANES TAVROLIN_CLONES("avx512f", "avx2", "default")

// Lanes of one block: the vectorised loops run over these.
constexpr int kBlock = 16;

// Elements below this many are done on one thread, and a thread is added per half as many:
// waking a worker and hearing back from it takes some 20 us, the work of a few thousand solves.
constexpr std::size_t kMinParallel = 8192;

int as_mu(PyObject* obj, double& mu) {
    mu = PyFloat_AsDouble(obj);
    if (mu == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    if (!(std::isfinite(mu) && mu > 0.0)) {
        PyErr_Format(PyExc_ValueError, "mu must be a positive finite number [m^3/s^2]; got %R",
                     obj);
        return -1;
    }
    return 0;
}

int check_rows(const char* what, Py_ssize_t rows, Py_ssize_t n) {
    if (rows != n) {
        PyErr_Format(PyExc_ValueError, "%s must have %zd rows; got %zd", what, n, rows);
        return -1;
    }
    return 0;
}

// A 1-D buffer of n records of `size` bytes, readable.
int acquire_input_records(PyObject* obj, Py_ssize_t size, BufferView& view) {
    if (view.acquire(obj, PyBUF_STRIDES) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    if (b.ndim != 1 || b.shape == nullptr || b.strides == nullptr || b.suboffsets != nullptr ||
        b.itemsize != size) {
        PyErr_Format(PyExc_ValueError, "records must be a 1-D buffer of %zd-byte records", size);
        return -1;
    }
    return 0;
}

// Runs body(begin, end) over [0, n) on the pool (kernel_loop.hpp); None, or nullptr with an
// exception set when interrupted.
template <class Body>
PyObject* run(Py_ssize_t n, Body&& body) {
    if (tavrolin::run_kernel<kBlock>(n, kMinParallel, body) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A strided 1-D series of doubles.
struct Series {
    const char* data;
    Py_ssize_t stride;
    double operator[](Py_ssize_t k) const { return load_double(data, k * stride); }
};

// A strided (N, 3) array of doubles.
struct Vectors {
    char* data;
    Py_ssize_t row, column;
    void load(Py_ssize_t k, double out[3]) const {
        for (int j = 0; j < 3; ++j) {
            out[j] = load_double(data, k * row + j * column);
        }
    }
    void store(Py_ssize_t k, const double in[3]) const {
        for (int j = 0; j < 3; ++j) {
            store_double(data, k * row + j * column, in[j]);
        }
    }
};

Series series(const BufferView& view) {
    return {view.data(), view.buffer().strides[0]};
}

Vectors vectors(const BufferView& view) {
    return {view.data(), view.buffer().strides[0], view.buffer().strides[1]};
}

// ------------------------------------------------------------------ Kepler's equation

// Which conics a call takes; the others' elements come out NaN and are counted.
enum Conic : long { kEither = 0, kEllipse = 1, kHyperbola = 2 };

bool allowed(Conic conic, double e) {
    const bool ellipse = e >= 0.0 && e < 1.0;
    const bool hyperbola = e > 1.0;
    return conic == kEllipse ? ellipse : (conic == kHyperbola ? hyperbola : ellipse || hyperbola);
}

ORBITS_LANES Py_ssize_t solve_all(Conic conic, Series M, Series e, Series out, Py_ssize_t begin,
                                  Py_ssize_t end) {
    Py_ssize_t refused = 0;
    double m[kBlock], ecc[kBlock], result[kBlock];
    for (Py_ssize_t start = begin; start < end; start += kBlock) {
        const int count = tavrolin::block_count<kBlock>(start, end);
        for (int i = 0; i < kBlock; ++i) {
            const Py_ssize_t k = tavrolin::block_element(start, i, count);
            m[i] = M[k];
            ecc[i] = e[k];
        }
        for (int i = 0; i < kBlock; ++i) {
            const bool elliptic = ecc[i] >= 0.0 && ecc[i] < 1.0;
            result[i] = orbits::solve_elliptic(m[i], elliptic ? ecc[i] : 0.0);
        }
        for (int i = 0; i < count; ++i) {
            const bool elliptic = ecc[i] >= 0.0 && ecc[i] < 1.0;
            double value = elliptic ? (std::isfinite(m[i]) ? result[i] : NAN)
                                    : orbits::solve_hyperbolic(m[i], ecc[i]);
            if (!allowed(conic, ecc[i])) {
                value = NAN;
                ++refused;
            }
            store_double(const_cast<char*>(out.data), (start + i) * out.stride, value);
        }
    }
    return refused;
}

TAVROLIN_BUILD_TWICE Py_ssize_t mean_all(Conic conic, Series E, Series e, Series out,
                                         Py_ssize_t begin, Py_ssize_t end) {
    Py_ssize_t refused = 0;
    for (Py_ssize_t k = begin; k < end; ++k) {
        const double ecc = e[k];
        double value = ecc >= 0.0 && ecc < 1.0
                           ? orbits::elliptic_mean(E[k], ecc)
                           : (ecc > 1.0 ? orbits::hyperbolic_mean(E[k], ecc) : NAN);
        if (!allowed(conic, ecc)) {
            value = NAN;
            ++refused;
        }
        store_double(const_cast<char*>(out.data), k * out.stride, value);
    }
    return refused;
}

// Binds (x, e, out) series of one length and the conic (0 either, 1 ellipses, 2 hyperbolas).
int bind_series(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                const char* first, BufferView& x, BufferView& e, BufferView& out, Conic& conic) {
    static const char* const names_m[] = {"M", "e", "out", "conic"};
    static const char* const names_e[] = {"E", "e", "out", "conic"};
    const tavrolin::Parameters params{function, first[0] == 'M' ? names_m : names_e, 4, 3};
    PyObject* bound[4];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return -1;
    }
    const long value = bound[3] == nullptr ? 0 : PyLong_AsLong(bound[3]);
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (value < kEither || value > kHyperbola) {
        PyErr_Format(PyExc_ValueError,
                     "conic must be 0 (either), 1 (ellipses) or 2 (hyperbolas); got %ld", value);
        return -1;
    }
    conic = static_cast<Conic>(value);
    if (acquire_doubles(bound[0], first, 1, 0, x) < 0 ||
        acquire_doubles(bound[1], "e", 1, 0, e) < 0 ||
        acquire_doubles(bound[2], "out", 1, PyBUF_WRITABLE, out) < 0) {
        return -1;
    }
    const Py_ssize_t n = x.extent(0);
    return check_rows("e", e.extent(0), n) < 0 || check_rows("out", out.extent(0), n) < 0 ? -1 : 0;
}

// Runs a counting body over [0, n) like `run`, and returns the sum of its counts: the same
// whatever the split.
template <class Body>
PyObject* run_counted(Py_ssize_t n, Body&& body) {
    std::atomic<Py_ssize_t> total{0};
    PyObject* done = run(n, [&](Py_ssize_t begin, Py_ssize_t end) {
        total.fetch_add(body(begin, end), std::memory_order_relaxed);
    });
    if (done == nullptr) {
        return nullptr;
    }
    Py_DECREF(done);  // None, immortal or not
    return PyLong_FromSsize_t(total.load());
}

PyObject* solve_kepler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BufferView M, e, out;
    Conic conic = kEither;
    if (bind_series("solve_kepler", args, nargs, kwnames, "M", M, e, out, conic) < 0) {
        return nullptr;
    }
    const Series ms = series(M), es = series(e), os = series(out);
    return run_counted(M.extent(0), [&](Py_ssize_t begin, Py_ssize_t end) {
        return solve_all(conic, ms, es, os, begin, end);
    });
}

PyObject* mean_anomaly(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BufferView E, e, out;
    Conic conic = kEither;
    if (bind_series("mean_anomaly", args, nargs, kwnames, "E", E, e, out, conic) < 0) {
        return nullptr;
    }
    const Series xs = series(E), es = series(e), os = series(out);
    return run_counted(E.extent(0), [&](Py_ssize_t begin, Py_ssize_t end) {
        return mean_all(conic, xs, es, os, begin, end);
    });
}

// ------------------------------------------------------------------ elements

ORBITS_LANES void elements_all(double mu, Vectors r, Vectors v, char* out, Py_ssize_t stride,
                               Py_ssize_t begin, Py_ssize_t end) {
    double rs[3][kBlock], vs[3][kBlock];
    orbits::Elements el[kBlock];
    for (Py_ssize_t start = begin; start < end; start += kBlock) {
        const int count = tavrolin::block_count<kBlock>(start, end);
        for (int i = 0; i < kBlock; ++i) {
            const Py_ssize_t k = tavrolin::block_element(start, i, count);
            double a[3], b[3];
            r.load(k, a);
            v.load(k, b);
            for (int j = 0; j < 3; ++j) {
                rs[j][i] = a[j];
                vs[j][i] = b[j];
            }
        }
        for (int i = 0; i < kBlock; ++i) {
            const double a[3] = {rs[0][i], rs[1][i], rs[2][i]};
            const double b[3] = {vs[0][i], vs[1][i], vs[2][i]};
            el[i] = orbits::elements_from_state(mu, a, b);
        }
        for (int i = 0; i < count; ++i) {
            if (!(el[i].e < 1.0)) {
                el[i].M = orbits::open_mean(el[i].e, el[i].nu);
            }
            std::memcpy(out + (start + i) * stride, &el[i], sizeof el[i]);
        }
    }
}

ORBITS_LANES void states_all(double mu, const char* records, Py_ssize_t stride, Vectors r,
                             Vectors v, Py_ssize_t begin, Py_ssize_t end) {
    orbits::Elements el[kBlock];
    double rs[3][kBlock], vs[3][kBlock];
    for (Py_ssize_t start = begin; start < end; start += kBlock) {
        const int count = tavrolin::block_count<kBlock>(start, end);
        for (int i = 0; i < kBlock; ++i) {
            const Py_ssize_t k = tavrolin::block_element(start, i, count);
            std::memcpy(&el[i], records + k * stride, sizeof el[i]);
        }
        for (int i = 0; i < kBlock; ++i) {
            double a[3], b[3];
            orbits::state_from_elements(mu, el[i], a, b);
            for (int j = 0; j < 3; ++j) {
                rs[j][i] = a[j];
                vs[j][i] = b[j];
            }
        }
        for (int i = 0; i < count; ++i) {
            const double a[3] = {rs[0][i], rs[1][i], rs[2][i]};
            const double b[3] = {vs[0][i], vs[1][i], vs[2][i]};
            r.store(start + i, a);
            v.store(start + i, b);
        }
    }
}

PyObject* fill_keplerian(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"mu", "r", "v", "out"};
    static const tavrolin::Parameters params{"fill_keplerian", names, 4, 4};
    PyObject* bound[4];
    double mu = 0.0;
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0 ||
        as_mu(bound[0], mu) < 0) {
        return nullptr;
    }
    BufferView r, v, out;
    if (acquire_doubles(bound[1], "r", 2, 0, r) < 0 ||
        acquire_doubles(bound[2], "v", 2, 0, v) < 0 ||
        check_rows("v", v.extent(0), r.extent(0)) < 0 ||
        tavrolin::acquire_records(bound[3], r.extent(0), sizeof(orbits::Elements), out) < 0) {
        return nullptr;
    }
    const Vectors rv = vectors(r), vv = vectors(v);
    char* data = out.data();
    const Py_ssize_t stride = out.buffer().strides[0];
    return run(r.extent(0), [&](Py_ssize_t begin, Py_ssize_t end) {
        elements_all(mu, rv, vv, data, stride, begin, end);
    });
}

PyObject* fill_states(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"mu", "records", "r", "v"};
    static const tavrolin::Parameters params{"fill_states", names, 4, 4};
    PyObject* bound[4];
    double mu = 0.0;
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0 ||
        as_mu(bound[0], mu) < 0) {
        return nullptr;
    }
    BufferView records, r, v;
    if (acquire_input_records(bound[1], sizeof(orbits::Elements), records) < 0 ||
        acquire_doubles(bound[2], "r", 2, PyBUF_WRITABLE, r) < 0 ||
        acquire_doubles(bound[3], "v", 2, PyBUF_WRITABLE, v) < 0) {
        return nullptr;
    }
    const Py_ssize_t n = records.extent(0);
    if (check_rows("r", r.extent(0), n) < 0 || check_rows("v", v.extent(0), n) < 0) {
        return nullptr;
    }
    const char* data = records.data();
    const Py_ssize_t stride = records.buffer().strides[0];
    const Vectors rv = vectors(r), vv = vectors(v);
    return run(n, [&](Py_ssize_t begin, Py_ssize_t end) {
        states_all(mu, data, stride, rv, vv, begin, end);
    });
}

// ------------------------------------------------------------------ propagation

PyObject* propagate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"mu", "r0", "v0", "dt", "r", "v"};
    static const tavrolin::Parameters params{"propagate", names, 6, 6};
    PyObject* bound[6];
    double mu = 0.0;
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0 ||
        as_mu(bound[0], mu) < 0) {
        return nullptr;
    }
    BufferView r0, v0, dt, r, v;
    if (acquire_doubles(bound[1], "r0", 2, 0, r0) < 0 ||
        acquire_doubles(bound[2], "v0", 2, 0, v0) < 0 ||
        acquire_doubles(bound[3], "dt", 1, 0, dt) < 0 ||
        acquire_doubles(bound[4], "r", 2, PyBUF_WRITABLE, r) < 0 ||
        acquire_doubles(bound[5], "v", 2, PyBUF_WRITABLE, v) < 0) {
        return nullptr;
    }
    const Py_ssize_t n = dt.extent(0);
    if (check_rows("r0", r0.extent(0), n) < 0 || check_rows("v0", v0.extent(0), n) < 0 ||
        check_rows("r", r.extent(0), n) < 0 || check_rows("v", v.extent(0), n) < 0) {
        return nullptr;
    }
    const Vectors r0v = vectors(r0), v0v = vectors(v0), rv = vectors(r), vv = vectors(v);
    const Series ts = series(dt);
    return run(n, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t k = begin; k < end; ++k) {
            double a[3], b[3], c[3], d[3];
            r0v.load(k, a);
            v0v.load(k, b);
            orbits::propagate_universal(mu, a, b, ts[k], c, d);
            rv.store(k, c);
            vv.store(k, d);
        }
    });
}

PyMethodDef g_functions[] = {
    {"solve_kepler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(solve_kepler)),
     METH_FASTCALL | METH_KEYWORDS,
     "solve_kepler($module, M, e, out, conic=0)\n--\n\n"
     "Writes into `out` the eccentric anomaly E [rad] of M = E - e sin E where 0 <= e < 1, the\n"
     "hyperbolic anomaly H of M = e sinh H - H where e > 1: 1-D doubles of one length, any\n"
     "strides. `conic` 1 takes ellipses only, 2 hyperbolas only, 0 either; the other elements\n"
     "come out NaN, and their count is returned."},
    {"mean_anomaly", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mean_anomaly)),
     METH_FASTCALL | METH_KEYWORDS,
     "mean_anomaly($module, E, e, out, conic=0)\n--\n\n"
     "Writes into `out` the mean anomaly [rad] E - e sin E (0 <= e < 1) or e sinh E - E (e > 1);\n"
     "`conic` and the count returned as for solve_kepler."},
    {"fill_keplerian", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill_keplerian)),
     METH_FASTCALL | METH_KEYWORDS,
     "fill_keplerian($module, mu, r, v, out)\n--\n\n"
     "Writes into `out` (N Keplerian_dtype records) the elements of positions `r` [m] and\n"
     "velocities `v` [m/s], (N, 3) doubles, under gravitational parameter `mu` [m^3/s^2]."},
    {"fill_states", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill_states)),
     METH_FASTCALL | METH_KEYWORDS,
     "fill_states($module, mu, records, r, v)\n--\n\n"
     "Writes into `r` [m] and `v` [m/s], (N, 3) doubles, the states of N Keplerian_dtype\n"
     "records under gravitational parameter `mu` [m^3/s^2]."},
    {"propagate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(propagate)),
     METH_FASTCALL | METH_KEYWORDS,
     "propagate($module, mu, r0, v0, dt, r, v)\n--\n\n"
     "Writes into `r` [m] and `v` [m/s] the two-body states `dt` [s] after `r0`, `v0`: (N, 3)\n"
     "and (N,) doubles, any strides (0 for one state repeated); NaN rows where the universal\n"
     "anomaly could not be found."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_kepler",
    "Kepler's equation, Keplerian elements and two-body motion over arrays: the native kernels\n"
    "of tavrolin.orbits.",
    0,
    nullptr,
    tavrolin::kernel_module_slots<g_functions>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kepler() {
    return PyModuleDef_Init(&g_definition);
}
