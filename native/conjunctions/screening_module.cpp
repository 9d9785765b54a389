// tavrolin.conjunctions._screening: the screening of element sets for close approaches.
//
//     found = screen(sats, jd1, jd2, samples, first, last, threshold, primary)
//     # bytes of (i, j, t, d) records: int64, int64, int64, float64
//     states(sats, jd1, jd2, objects, times, r_out, v_out) -> None
//
// `sats` comes from tavrolin.sources._sgp4.init; times are int64 ns from the window's start
// `jd1 + jd2` (two-part Julian date UTC); `samples` the coarse sample times (the last the
// window's end). `screen` goes through the coarse intervals [0, last) in blocks: propagates
// every object at the block's samples (an object with an SGP4 error at a sample stays out
// for the rest of the window), and for each interval in [first, last) finds the candidate
// pairs (interval.hpp) and refines them to their local minima of distance `d` [m] at `t`.
// `primary` (S uint8 flags, or None) keeps the pairs with a primary in them. `states` fills
// r_out, v_out (K, 3) with the TEME states [m, m/s] of objects[k] at times[k] (NaN where SGP4
// reports an error). Both run without the GIL on the project's pool; a result does not depend
// on the thread count.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include "../common/arguments.hpp"
#include "../common/buffer_view.hpp"
#include "../common/double_buffers.hpp"
#include "../common/kernel_loop.hpp"
#include "../common/kernel_module.hpp"
#include "../common/parallel.hpp"
#include "../sources/decay_onset.hpp"
#include "../sources/satellites.hpp"
#include "interval.hpp"
#include "positions.hpp"

namespace {

using tavrolin::BufferView;
namespace sgp4 = tavrolin::sgp4;
namespace screening = tavrolin::screening;

// Coarse intervals propagated at once: memory holds kBlock + 1 samples of the catalogue (some
// 44 MB for 27,000 objects); fewer would make the threads wait for one another more often.
constexpr Py_ssize_t kBlock = 64;
// Work items per interval: the pool's slices are whole multiples of 64 items, so a slice
// holds whole intervals.
constexpr std::size_t kItemsPerInterval = 64;

// A C-contiguous 1-D buffer of `format` items ('q' int64, 'B' uint8), of `n` items unless -1.
int acquire_vector(PyObject* obj, const char* what, char format, Py_ssize_t n, BufferView& view) {
    if (view.acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    const char* f = b.format != nullptr ? b.format : "B";
    const char kind = (f[0] == '<' || f[0] == '=' || f[0] == '@') ? f[1] : f[0];
    const bool right_kind = format == 'q' ? (b.itemsize == 8 && (kind == 'q' || kind == 'l'))
                                          : (b.itemsize == 1 && kind == 'B');
    if (b.ndim != 1 || !right_kind || (n >= 0 && b.shape[0] != n)) {
        if (n >= 0) {
            PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous 1-D array of %zd %s", what, n,
                         format == 'q' ? "int64" : "uint8");
        } else {
            PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous 1-D array of %s", what,
                         format == 'q' ? "int64" : "uint8");
        }
        return -1;
    }
    return 0;
}

int read_start(PyObject* a, PyObject* b, double& jd1, double& jd2) {
    jd1 = PyFloat_AsDouble(a);
    if (jd1 == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    jd2 = PyFloat_AsDouble(b);
    if (jd2 == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    if (!std::isfinite(jd1) || !std::isfinite(jd2)) {
        PyErr_SetString(PyExc_ValueError, "jd1 and jd2 must be finite");
        return -1;
    }
    return 0;
}

struct Job {
    screening::Window window;
    const std::int64_t* samples;
    Py_ssize_t first_sample;          // of the block
    Py_ssize_t count;                 // samples in the block
    Py_ssize_t first_interval;        // the first interval searched
    std::vector<double> r;            // (count, S, 3) m
    std::vector<std::uint8_t> ok;     // (count, S): usable from the window's start to the sample
    std::vector<std::uint8_t> alive;  // S: no SGP4 error so far
    std::vector<sgp4::Resonance> resonance;  // S
    std::vector<double> onset;               // 2 S: minutes from each epoch, as Window::onset
    std::vector<std::vector<screening::Minimum>> found;  // per interval of the block
    std::atomic<bool> failed{false};
};

void sample_objects(Job& job, std::size_t begin, std::size_t end) {
    const std::size_t sets = job.window.sats->sets.size();
    double t[kBlock + 1];
    double r[3 * (kBlock + 1)];
    std::uint8_t ok[kBlock + 1];
    for (std::size_t o = begin; o < end; ++o) {
        const sgp4::Satellite& s = job.window.sats->sets[o];
        const int n = static_cast<int>(job.count);
        if (job.alive[o] != 0) {
            for (int k = 0; k < n; ++k) {
                t[k] = screening::minutes(job.window, s, job.samples[job.first_sample + k]);
            }
            screening::positions(s, job.resonance[o], t, n, r, ok);
            screening::decayed(job.window, static_cast<std::int64_t>(o), t, n, ok);
        }
        for (int k = 0; k < n; ++k) {
            // Decay is final: the first error puts the object out for the rest of the window.
            if (job.alive[o] != 0 && ok[k] == 0) {
                job.alive[o] = 0;
            }
            job.ok[k * sets + o] = job.alive[o];
            for (int c = 0; c < 3; ++c) {
                job.r[3 * (k * sets + o) + c] = job.alive[o] != 0 ? r[3 * k + c] : 0.0;
            }
        }
    }
}

void search_intervals(Job& job, std::size_t begin, std::size_t end) {
    const std::size_t sets = job.window.sats->sets.size();
    try {
        screening::Scratch scratch;
        for (std::size_t q = begin / kItemsPerInterval;
             q < (end + kItemsPerInterval - 1) / kItemsPerInterval; ++q) {
            const Py_ssize_t k = static_cast<Py_ssize_t>(q);
            if (job.first_sample + k < job.first_interval) {
                continue;
            }
            screening::Interval iv{job.samples[job.first_sample + k],
                                   job.samples[job.first_sample + k + 1],
                                   job.r.data() + 3 * k * sets, job.r.data() + 3 * (k + 1) * sets,
                                   job.ok.data() + (k + 1) * sets};
            screening::candidates(job.window, iv, scratch);
            screening::refine(job.window, iv, scratch, job.found[q]);
        }
    } catch (const std::exception&) {  // bad_alloc
        job.failed = true;
    }
}

PyObject* screen(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"sats",  "jd1",  "jd2",       "samples",
                                        "first", "last", "threshold", "primary"};
    static const tavrolin::Parameters params{"screen", names, 8, 8};
    PyObject* bound[8];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    const sgp4::Satellites* sats = sgp4::satellites_of(bound[0]);
    if (sats == nullptr) {
        return nullptr;
    }
    double jd1, jd2;
    if (read_start(bound[1], bound[2], jd1, jd2) < 0) {
        return nullptr;
    }
    BufferView samples_view;
    if (acquire_vector(bound[3], "samples", 'q', -1, samples_view) < 0) {
        return nullptr;
    }
    const Py_ssize_t n_samples = samples_view.extent(0);
    const auto* samples = reinterpret_cast<const std::int64_t*>(samples_view.data());
    if (n_samples < 2 || samples[0] != 0) {
        PyErr_SetString(PyExc_ValueError, "samples must hold at least two times, the first 0");
        return nullptr;
    }
    std::int64_t longest = 0;
    for (Py_ssize_t k = 1; k < n_samples; ++k) {
        if (!(samples[k] > samples[k - 1])) {
            PyErr_Format(PyExc_ValueError, "samples must increase; sample %zd does not", k);
            return nullptr;
        }
        longest = std::max(longest, samples[k] - samples[k - 1]);
    }
    const double points =
        std::ceil(static_cast<double>(longest) / screening::kNs / screening::kGrid);
    if (points > 120.0) {
        PyErr_SetString(PyExc_ValueError, "samples must be at most 600 s apart");
        return nullptr;
    }
    const Py_ssize_t first = PyLong_AsSsize_t(bound[4]);
    if (first == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    const Py_ssize_t last = PyLong_AsSsize_t(bound[5]);
    if (last == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (first < 0 || last < first || last > n_samples - 1) {
        PyErr_Format(PyExc_ValueError,
                     "first and last must satisfy 0 <= first <= last <= %zd; got %zd, %zd",
                     n_samples - 1, first, last);
        return nullptr;
    }
    const double threshold = PyFloat_AsDouble(bound[6]);
    if (threshold == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!(threshold > 0.0 && std::isfinite(threshold))) {
        PyErr_SetString(PyExc_ValueError, "threshold must be a positive, finite distance in m");
        return nullptr;
    }
    const Py_ssize_t sets = static_cast<Py_ssize_t>(sats->sets.size());
    BufferView primary_view;
    const std::uint8_t* primary = nullptr;
    if (bound[7] != Py_None) {
        if (acquire_vector(bound[7], "primary", 'B', sets, primary_view) < 0) {
            return nullptr;
        }
        primary = reinterpret_cast<const std::uint8_t*>(primary_view.data());
    }
    Job job;
    job.window = {sats,      jd1,     jd2,     samples[n_samples - 1],
                  threshold, primary, nullptr, static_cast<int>(points)};
    job.samples = samples;
    job.first_interval = first;
    std::vector<screening::Minimum> all;
    try {
        job.r.resize(static_cast<std::size_t>(3 * (kBlock + 1) * sets));
        job.ok.resize(static_cast<std::size_t>((kBlock + 1) * sets));
        job.alive.assign(static_cast<std::size_t>(sets), 1);
        job.resonance.resize(static_cast<std::size_t>(sets));
        job.onset.resize(static_cast<std::size_t>(2 * sets));
        job.found.resize(kBlock);
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }
    // NaN states raise floating-point flags; the caller's are put back on every way out.
    const tavrolin::KeepFloatingPointFlags keep;
    // Each set's decay onsets on either side of its epoch, as `propagate` finds them.
    job.window.onset = job.onset.data();
    int status = tavrolin::parallel_for(
        static_cast<std::size_t>(sets), 256, [&job](std::size_t b, std::size_t e) {
            for (std::size_t o = b; o < e; ++o) {
                const sgp4::Satellite& s = job.window.sats->sets[o];
                const double from = screening::minutes(job.window, s, 0);
                const double to = screening::minutes(job.window, s, job.window.length);
                job.onset[2 * o] = sgp4::decay_onset(s, std::max(-std::min(from, 0.0), 0.0), -1.0);
                job.onset[2 * o + 1] = sgp4::decay_onset(s, std::max(to, 0.0), 1.0);
            }
        });
    for (Py_ssize_t lo = 0; lo < last && status == 0; lo += kBlock) {
        const Py_ssize_t hi = std::min(lo + kBlock, last);
        job.first_sample = lo;
        job.count = hi - lo + 1;
        status = tavrolin::parallel_for(
            static_cast<std::size_t>(sets), 256,
            [&job](std::size_t b, std::size_t e) { sample_objects(job, b, e); });
        if (status != 0 || hi <= first) {
            continue;
        }
        for (auto& f : job.found) {
            f.clear();
        }
        status = tavrolin::parallel_for(
            static_cast<std::size_t>(hi - lo) * kItemsPerInterval, 2 * kItemsPerInterval,
            [&job](std::size_t b, std::size_t e) { search_intervals(job, b, e); });
        if (status == 0 && job.failed) {
            return PyErr_NoMemory();
        }
        try {
            for (Py_ssize_t k = 0; k < hi - lo; ++k) {
                all.insert(all.end(), job.found[k].begin(), job.found[k].end());
            }
        } catch (const std::exception&) {
            return PyErr_NoMemory();
        }
    }
    if (status < 0) {
        return nullptr;
    }
    static_assert(sizeof(screening::Minimum) == 32);
    return PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(all.data()),
        static_cast<Py_ssize_t>(all.size() * sizeof(screening::Minimum)));
}

// A writable C-contiguous (n, 3) buffer of aligned native doubles.
int acquire_states(PyObject* obj, const char* what, Py_ssize_t n, BufferView& view) {
    if (view.acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    if (b.ndim != 2 || b.shape[0] != n || b.shape[1] != 3 || !tavrolin::is_native_double(b) ||
        reinterpret_cast<std::uintptr_t>(b.buf) % alignof(double) != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be a writable C-contiguous (%zd, 3) array of doubles", what, n);
        return -1;
    }
    return 0;
}

PyObject* states(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"sats", "jd1", "jd2", "objects", "times", "r_out", "v_out"};
    static const tavrolin::Parameters params{"states", names, 7, 7};
    PyObject* bound[7];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    const sgp4::Satellites* sats = sgp4::satellites_of(bound[0]);
    if (sats == nullptr) {
        return nullptr;
    }
    double jd1, jd2;
    if (read_start(bound[1], bound[2], jd1, jd2) < 0) {
        return nullptr;
    }
    BufferView objects_view, times_view, r_view, v_view;
    if (acquire_vector(bound[3], "objects", 'q', -1, objects_view) < 0) {
        return nullptr;
    }
    const Py_ssize_t n = objects_view.extent(0);
    if (acquire_vector(bound[4], "times", 'q', n, times_view) < 0 ||
        acquire_states(bound[5], "r_out", n, r_view) < 0 ||
        acquire_states(bound[6], "v_out", n, v_view) < 0) {
        return nullptr;
    }
    const auto* objects = reinterpret_cast<const std::int64_t*>(objects_view.data());
    const auto* times = reinterpret_cast<const std::int64_t*>(times_view.data());
    const Py_ssize_t sets = static_cast<Py_ssize_t>(sats->sets.size());
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (objects[k] < 0 || objects[k] >= sets) {
            PyErr_Format(PyExc_IndexError, "objects[%zd] = %lld is not a set of the %zd", k,
                         static_cast<long long>(objects[k]), sets);
            return nullptr;
        }
    }
    auto* r = reinterpret_cast<double*>(r_view.data());
    auto* v = reinterpret_cast<double*>(v_view.data());
    const screening::Window window{sats, jd1,     jd2,     std::numeric_limits<std::int64_t>::max(),
                                   1.0,  nullptr, nullptr, 1};
    const tavrolin::KeepFloatingPointFlags keep;
    const int status = tavrolin::parallel_for(
        static_cast<std::size_t>(n), 1024, [&](std::size_t b, std::size_t e) {
            for (std::size_t k = b; k < e; ++k) {
                const sgp4::Satellite& s = sats->sets[static_cast<std::size_t>(objects[k])];
                const double t = screening::minutes(window, s, times[k]);
                sgp4::Resonance res;
                std::uint8_t ok;
                screening::positions(s, res, &t, 1, r + 3 * k, &ok, v + 3 * k);
                if (ok == 0) {
                    for (int c = 0; c < 3; ++c) {
                        r[3 * k + c] = std::numeric_limits<double>::quiet_NaN();
                        v[3 * k + c] = std::numeric_limits<double>::quiet_NaN();
                    }
                }
            }
        });
    if (status < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"screen", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(screen)),
     METH_FASTCALL | METH_KEYWORDS,
     "screen($module, sats, jd1, jd2, samples, first, last, threshold, primary)\n--\n\n"
     "The local minima of distance of the pairs that come within `threshold` [m] in the coarse\n"
     "intervals [first, last) of `samples` (int64 ns from the start jd1 + jd2, UTC), as bytes of\n"
     "(i, j, t, d) records (int64 object indices i < j, int64 ns, float64 m). `primary`: None,\n"
     "or uint8 flags of the sets whose pairs are kept. Runs without the GIL."},
    {"states", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(states)),
     METH_FASTCALL | METH_KEYWORDS,
     "states($module, sats, jd1, jd2, objects, times, r_out, v_out)\n--\n\n"
     "Fills r_out, v_out ((K, 3) doubles) with the TEME states [m, m/s] of the sets objects[k]\n"
     "at times[k] (int64 ns from jd1 + jd2, UTC); NaN where SGP4 reports an error."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_screening",
    "Conjunction screening of SGP4 element sets: the native kernel of tavrolin.conjunctions.",
    0,
    nullptr,
    tavrolin::kernel_module_slots<g_functions>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__screening() {
    return PyModuleDef_Init(&g_definition);
}
