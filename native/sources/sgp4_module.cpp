// tavrolin.sources._sgp4: SGP4/SDP4 (sgp4_init.hpp, sgp4_propagate.hpp) over arrays.
//
//     sats = init(jd1, jd2, epoch, no_kozai, ecco, inclo, nodeo, argpo, mo, bstar)
//     size(sats) -> S;  deep_space(sats) -> bytes of S flags
//     propagate(sats, jd1, jd2, r_out, v_out, err_out, scale) -> None
//     decay_onsets(sats, spans, out) -> None
//
// `init` takes S element sets as 1-D arrays (epoch as a two-part Julian date UTC, `epoch` the
// same in days from 1949 December 31 0h or None for (jd1 + jd2) - 2433281.5; mean motion in
// rad/min, angles in rad, B* in 1/earth radii) and returns an opaque capsule of the constants
// of each set. `propagate` fills `r_out`, `v_out` (S, N, 3) and `err_out` (S, N) uint8 with
// the states at the two-part Julian dates (UTC) `jd1 + jd2`: N epochs for every set, or
// (S, N) epochs, a row per set. States are km and km/s times `scale`. The work is split over
// (set, block of epochs) across threads; each state comes out the same whatever the split.
// `decay_onsets` writes, for each set and the span [earliest, latest] of minutes from its epoch
// in `spans` (S, 2), the first minute before and after the epoch at which its mean perigee is
// inside the Earth (decay_onset.hpp), or -inf and +inf.
// The module keeps no state of its own, so nothing ties it to one interpreter.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "../common/arguments.hpp"
#include "../common/buffer_view.hpp"
#include "../common/build_twice.hpp"
#include "../common/double_buffers.hpp"
#include "../common/kernel_loop.hpp"
#include "../common/kernel_module.hpp"
#include "decay_onset.hpp"
#include "satellites.hpp"
#include "sgp4_init.hpp"
#include "sgp4_propagate.hpp"

// The blocks' loop is built three times where the compiler can pick a build at load time:
// AVX-512 (x86-64-v4; eight lanes a vector, a fifth faster than AVX2 on the machines that
// have it), AVX2 and any x86-64. All three round alike: no fused multiply-adds
// (-ffp-contract=off) and no approximate reciprocals in any. Elsewhere, as build_twice.hpp.
#define TAVROLIN_SGP4_BUILDS TAVROLIN_CLONES("arch=x86-64-v4", "avx2", "default")

namespace {

using tavrolin::BufferView;
using tavrolin::load_double;
namespace sgp4 = tavrolin::sgp4;

using sgp4::Satellites;
constexpr const char* kCapsuleName = sgp4::kSatellitesCapsule;

void destroy_capsule(PyObject* capsule) {
    delete static_cast<Satellites*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

Satellites* satellites(PyObject* obj) {
    return sgp4::satellites_of(obj);
}

// A 1-D or 2-D buffer of native doubles with any strides.
int acquire_series(PyObject* obj, const char* what, BufferView& view) {
    if (view.acquire(obj, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    if (!tavrolin::is_native_double(b)) {
        PyErr_Format(PyExc_ValueError, "%s must hold native doubles; got format '%.100s'", what,
                     b.format != nullptr ? b.format : "B");
        return -1;
    }
    if ((b.ndim != 1 && b.ndim != 2) || b.shape == nullptr || b.strides == nullptr ||
        b.suboffsets != nullptr) {
        PyErr_Format(PyExc_ValueError, "%s must be a 1-D or 2-D strided buffer", what);
        return -1;
    }
    return 0;
}

PyObject* init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"jd1",   "jd2",   "epoch", "no_kozai", "ecco",
                                        "inclo", "nodeo", "argpo", "mo",       "bstar"};
    static const tavrolin::Parameters params{"init", names, 10, 10};
    PyObject* bound[10];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    BufferView views[10];
    const char* data[10] = {};
    Py_ssize_t strides[10] = {};
    Py_ssize_t n = -1;
    for (int k = 0; k < 10; ++k) {
        if (k == 2 && bound[k] == Py_None) {
            continue;
        }
        if (acquire_series(bound[k], names[k], views[k]) < 0) {
            return nullptr;
        }
        if (views[k].ndim() != 1) {
            PyErr_Format(PyExc_ValueError, "%s must be 1-D", names[k]);
            return nullptr;
        }
        if (n < 0) {
            n = views[k].extent(0);
        } else if (views[k].extent(0) != n) {
            PyErr_Format(PyExc_ValueError, "%s must hold the %zd sets of jd1; got %zd", names[k], n,
                         views[k].extent(0));
            return nullptr;
        }
        data[k] = views[k].data();
        strides[k] = views[k].buffer().strides[0];
    }
    std::unique_ptr<Satellites> sats(new (std::nothrow) Satellites);
    if (!sats) {
        return PyErr_NoMemory();
    }
    try {
        sats->sets.resize(static_cast<std::size_t>(n));
        sats->order.reserve(static_cast<std::size_t>(n));
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size()
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        double x[10];
        for (int k = 0; k < 10; ++k) {
            x[k] = data[k] != nullptr ? load_double(data[k], i * strides[k]) : 0.0;
        }
        const double epoch = data[2] != nullptr ? x[2] : (x[0] + x[1]) - sgp4::kJd1950;
        // An epoch that is not finite would keep the resonance integrator stepping forever.
        if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(epoch)) {
            PyErr_Format(PyExc_ValueError, "the epoch of set %zd is not finite", i);
            return nullptr;
        }
        sgp4::initialise(sats->sets[i], x[0], x[1], epoch, x[3], x[4], x[5], x[6], x[7], x[8],
                         x[9]);
    }
    // Near-Earth sets with drag to first order only, the other near-Earth ones, then the
    // deep-space ones: sets of a kind in a row share their lanes' code (near_earth_group).
    const int kinds[3][2] = {{sgp4::kNearEarth, 1}, {sgp4::kNearEarth, 0}, {sgp4::kDeepSpace, 1}};
    for (const auto& kind : kinds) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            const sgp4::Satellite& set = sats->sets[i];
            if (set.method == kind[0] && set.isimp == kind[1]) {
                sats->order.push_back(i);
            }
        }
        if (kind[0] == sgp4::kNearEarth) {
            sats->near_earth = static_cast<Py_ssize_t>(sats->order.size());
        }
    }
    PyObject* capsule = PyCapsule_New(sats.get(), kCapsuleName, destroy_capsule);
    if (capsule != nullptr) {
        sats.release();  // the capsule owns it now
    }
    return capsule;
}

PyObject* size(PyObject*, PyObject* obj) {
    const Satellites* sats = satellites(obj);
    return sats != nullptr ? PyLong_FromSize_t(sats->sets.size()) : nullptr;
}

PyObject* deep_space(PyObject*, PyObject* obj) {
    const Satellites* sats = satellites(obj);
    if (sats == nullptr) {
        return nullptr;
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(sats->sets.size());
    PyObject* flags = PyBytes_FromStringAndSize(nullptr, n);
    if (flags != nullptr) {
        char* out = PyBytes_AS_STRING(flags);
        for (Py_ssize_t i = 0; i < n; ++i) {
            out[i] = static_cast<char>(sats->sets[i].method == sgp4::kDeepSpace);
        }
    }
    return flags;
}

// Epochs of each block of work: a multiple of the lanes, long enough that a block's overhead
// is small, short enough that a long series still splits across threads.
constexpr Py_ssize_t kBlockEpochs = 8 * sgp4::kLanes;
// Blocks below this count run on one thread (some 16k propagations, a few hundred us).
constexpr std::size_t kMinParallelBlocks = 256;
// Deep-space sets below this count find their integrators' block starts on one thread.
constexpr std::size_t kMinParallelSets = 128;

struct Job {
    const Satellites* sats;
    const char* jd1;
    const char* jd2;
    Py_ssize_t row1, col1, row2, col2;  // strides in bytes; row 0 for epochs shared by all sets
    Py_ssize_t epochs;
    Py_ssize_t blocks_per_set;
    double* r;
    double* v;
    std::uint8_t* err;
    double scale;
    // The resonance integrator's state at the first epoch of each block of each deep-space
    // set (blocks_per_set for each, in the order of `order`), so that no block steps from the
    // set's epoch to its own.
    sgp4::Resonance* starts;
    // With fewer epochs than lanes, the near-Earth sets go kLanes to a group, a set in each
    // lane (items [0, groups)); 0 otherwise.
    Py_ssize_t groups;
};

[[gnu::always_inline]] inline void store(const Job& job, Py_ssize_t set, Py_ssize_t first,
                                         int count, const sgp4::LaneStates& lanes) {
    const Py_ssize_t base = set * job.epochs + first;
    for (int l = 0; l < count; ++l) {
        double* r = job.r + 3 * (base + l);
        double* v = job.v + 3 * (base + l);
        for (int c = 0; c < 3; ++c) {
            r[c] = lanes.r[c][l] * job.scale;
            v[c] = lanes.v[c][l] * job.scale;
        }
        job.err[base + l] = lanes.error[l];
    }
}

[[gnu::always_inline]] inline double minutes_since_epoch(const Job& job, const sgp4::Satellite& s,
                                                         Py_ssize_t set, Py_ssize_t j) {
    const double a = load_double(job.jd1, set * job.row1 + j * job.col1);
    const double b = load_double(job.jd2, set * job.row2 + j * job.col2);
    return (a - s.jd1) * 1440.0 + (b - s.jd2) * 1440.0;
}

// The lanes the vector arithmetic leaves to the published one (LaneStates::redo); a deep-space
// set's integrator restarts from the epoch for them, which reaches the same state.
template <bool kDeep>
void redo_lanes(const sgp4::Satellite& s, const double* t, int count, sgp4::LaneStates& lanes) {
    for (int l = 0; l < count; ++l) {
        if (lanes.redo[l] != 0) {
            sgp4::Resonance fresh;
            double r[3], v[3];
            lanes.error[l] = sgp4::published_state<kDeep>(s, t[l], fresh, r, v);
            for (int c = 0; c < 3; ++c) {
                lanes.r[c][l] = r[c];
                lanes.v[c][l] = v[c];
            }
        }
    }
}

// Inlined into run_blocks, so that the lanes are built for each of its targets.
template <bool kSimple>
[[gnu::always_inline]] inline void near_earth_block(const Job& job, const sgp4::Satellite& s,
                                                    Py_ssize_t set, Py_ssize_t first,
                                                    Py_ssize_t last) {
    sgp4::LaneStates lanes;
    for (Py_ssize_t j = first; j < last; j += sgp4::kLanes) {
        const int count = static_cast<int>(std::min<Py_ssize_t>(sgp4::kLanes, last - j));
        // A short group repeats its last epoch in the lanes it does not store.
        double t[sgp4::kLanes];
        for (int l = 0; l < sgp4::kLanes; ++l) {
            t[l] = minutes_since_epoch(job, s, set, j + std::min(l, count - 1));
        }
        sgp4::near_earth_lanes<kSimple>(s, t, lanes);
        redo_lanes<false>(s, t, count, lanes);
        store(job, set, j, count, lanes);
    }
}

[[gnu::always_inline]] inline void deep_space_block(const Job& job, const sgp4::Satellite& s,
                                                    Py_ssize_t set, Py_ssize_t first,
                                                    Py_ssize_t last, const sgp4::Resonance& start) {
    sgp4::LaneStates lanes;
    sgp4::Resonance res = start;
    for (Py_ssize_t j = first; j < last; j += sgp4::kLanes) {
        const int count = static_cast<int>(std::min<Py_ssize_t>(sgp4::kLanes, last - j));
        double t[sgp4::kLanes];
        for (int l = 0; l < sgp4::kLanes; ++l) {
            t[l] = minutes_since_epoch(job, s, set, j + std::min(l, count - 1));
        }
        sgp4::deep_space_lanes(s, t, res, lanes);
        redo_lanes<true>(s, t, count, lanes);
        store(job, set, j, count, lanes);
    }
}

// Near-Earth sets order[kLanes g, kLanes (g + 1)) at every epoch, a set in each lane.
[[gnu::always_inline]] inline void near_earth_group(const Job& job, Py_ssize_t g) {
    const Py_ssize_t first = g * sgp4::kLanes;
    const int count =
        static_cast<int>(std::min<Py_ssize_t>(sgp4::kLanes, job.sats->near_earth - first));
    Py_ssize_t set[sgp4::kLanes];
    const sgp4::Satellite* sets[sgp4::kLanes];
    bool same = true;
    for (int l = 0; l < sgp4::kLanes; ++l) {
        // A short group repeats its last set in the lanes it does not store.
        set[l] = job.sats->order[first + std::min(l, count - 1)];
        sets[l] = &job.sats->sets[set[l]];
        same = same && sets[l]->isimp == sets[0]->isimp;
    }
    if (!same) {  // the two kinds of near-Earth sets meet in this group
        for (int l = 0; l < count; ++l) {
            if (sets[l]->isimp != 0) {
                near_earth_block<true>(job, *sets[l], set[l], 0, job.epochs);
            } else {
                near_earth_block<false>(job, *sets[l], set[l], 0, job.epochs);
            }
        }
        return;
    }
    sgp4::SetPerLane constants;
    constants.gather(sets);
    sgp4::LaneStates lanes;
    for (Py_ssize_t j = 0; j < job.epochs; ++j) {
        double t[sgp4::kLanes];
        for (int l = 0; l < sgp4::kLanes; ++l) {
            t[l] = minutes_since_epoch(job, *sets[l], set[l], j);
        }
        if (sets[0]->isimp != 0) {
            sgp4::near_earth_lanes<true>(constants, t, lanes);
        } else {
            sgp4::near_earth_lanes<false>(constants, t, lanes);
        }
        for (int l = 0; l < count; ++l) {
            if (lanes.redo[l] != 0) {
                sgp4::Resonance none;
                double r[3], v[3];
                lanes.error[l] = sgp4::published_state<false>(*sets[l], t[l], none, r, v);
                for (int c = 0; c < 3; ++c) {
                    lanes.r[c][l] = r[c];
                    lanes.v[c][l] = v[c];
                }
            }
            const Py_ssize_t base = set[l] * job.epochs + j;
            for (int c = 0; c < 3; ++c) {
                job.r[3 * base + c] = lanes.r[c][l] * job.scale;
                job.v[3 * base + c] = lanes.v[c][l] * job.scale;
            }
            job.err[base] = static_cast<std::uint8_t>(lanes.error[l]);
        }
    }
}

// Blocks [begin, end) of the job: block k is set order[k / blocks_per_set], its epochs of
// index k % blocks_per_set.
TAVROLIN_SGP4_BUILDS void run_blocks(const Job& job, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
        Py_ssize_t index = static_cast<Py_ssize_t>(k);
        if (job.groups > 0) {
            if (index < job.groups) {
                near_earth_group(job, index);
                continue;
            }
            // The deep-space sets' blocks, numbered as without groups.
            index = index - job.groups + job.sats->near_earth * job.blocks_per_set;
        }
        const Py_ssize_t position = index / job.blocks_per_set;
        const Py_ssize_t block = index % job.blocks_per_set;
        const Py_ssize_t set = job.sats->order[position];
        const Py_ssize_t first = block * kBlockEpochs;
        const Py_ssize_t last = std::min(job.epochs, first + kBlockEpochs);
        const sgp4::Satellite& s = job.sats->sets[set];
        if (s.method == sgp4::kDeepSpace) {
            const Py_ssize_t deep = position - job.sats->near_earth;
            deep_space_block(job, s, set, first, last,
                             job.starts[deep * job.blocks_per_set + block]);
        } else if (s.isimp != 0) {
            near_earth_block<true>(job, s, set, first, last);
        } else {
            near_earth_block<false>(job, s, set, first, last);
        }
    }
}

// The integrator's state at the first epoch of every block of the deep-space sets [begin, end)
// (counted in `order` from the first deep-space one): one pass over the blocks of each set.
void resonance_starts(const Job& job, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
        const Py_ssize_t deep = static_cast<Py_ssize_t>(k);
        const Py_ssize_t set = job.sats->order[job.sats->near_earth + deep];
        const sgp4::Satellite& s = job.sats->sets[set];
        sgp4::Resonance res;
        for (Py_ssize_t block = 0; block < job.blocks_per_set; ++block) {
            if (s.irez != 0) {
                double em = s.ecco, argpm = 0.0, inclm = 0.0, mm = 0.0, nodem = 0.0, nm = 0.0;
                const double t = minutes_since_epoch(job, s, set, block * kBlockEpochs);
                sgp4::deep::secular(s, t, res, em, argpm, inclm, mm, nodem, nm);
            }
            job.starts[deep * job.blocks_per_set + block] = res;
        }
    }
}

// A C-contiguous writable output of the given shape and item format ('d' or 'B').
int acquire_output(PyObject* obj, const char* what, int ndim, const Py_ssize_t* shape, char kind,
                   BufferView& view) {
    if (view.acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    bool ok = b.ndim == ndim;
    for (int d = 0; ok && d < ndim; ++d) {
        ok = b.shape[d] == (d < 2 ? shape[d] : 3);
    }
    if (kind == 'd') {
        // The lanes store through double*, so the doubles must be aligned as such.
        ok = ok && tavrolin::is_native_double(b) &&
             reinterpret_cast<std::uintptr_t>(b.buf) % alignof(double) == 0;
    } else {
        const std::string_view f(b.format != nullptr ? b.format : "B",
                                 strnlen(b.format != nullptr ? b.format : "B", 3));
        ok = ok && b.itemsize == 1 && (f == "B" || f == "<B" || f == "=B" || f == "@B");
    }
    if (!ok) {
        if (ndim == 3) {
            PyErr_Format(PyExc_ValueError,
                         "%s must be a writable C-contiguous (%zd, %zd, 3) array of doubles", what,
                         shape[0], shape[1]);
        } else {
            PyErr_Format(PyExc_ValueError,
                         "%s must be a writable C-contiguous (%zd, %zd) array of uint8", what,
                         shape[0], shape[1]);
        }
        return -1;
    }
    return 0;
}

PyObject* propagate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"sats", "jd1", "jd2", "r_out", "v_out", "err_out", "scale"};
    static const tavrolin::Parameters params{"propagate", names, 7, 7};
    PyObject* bound[7];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    const Satellites* sats = satellites(bound[0]);
    if (sats == nullptr) {
        return nullptr;
    }
    const double scale = PyFloat_AsDouble(bound[6]);
    if (scale == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    const Py_ssize_t n_sets = static_cast<Py_ssize_t>(sats->sets.size());
    BufferView t1, t2;
    if (acquire_series(bound[1], "jd1", t1) < 0 || acquire_series(bound[2], "jd2", t2) < 0) {
        return nullptr;
    }
    const Py_buffer& b1 = t1.buffer();
    const Py_buffer& b2 = t2.buffer();
    if (b1.ndim != b2.ndim || b1.shape[0] != b2.shape[0] ||
        (b1.ndim == 2 && b1.shape[1] != b2.shape[1])) {
        PyErr_SetString(PyExc_ValueError, "jd1 and jd2 must have the same shape");
        return nullptr;
    }
    const bool per_set = b1.ndim == 2;
    if (per_set && b1.shape[0] != n_sets) {
        PyErr_Format(PyExc_ValueError, "2-D jd1 must have a row for each of the %zd sets; got %zd",
                     n_sets, b1.shape[0]);
        return nullptr;
    }
    const Py_ssize_t epochs = per_set ? b1.shape[1] : b1.shape[0];
    // Epochs that are not finite would keep the resonance integrator stepping forever.
    const Py_ssize_t rows = per_set ? b1.shape[0] : 1;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        for (Py_ssize_t j = 0; j < epochs; ++j) {
            const Py_ssize_t o1 =
                (per_set ? i * b1.strides[0] : 0) + j * b1.strides[per_set ? 1 : 0];
            const Py_ssize_t o2 =
                (per_set ? i * b2.strides[0] : 0) + j * b2.strides[per_set ? 1 : 0];
            const double a = load_double(static_cast<const char*>(b1.buf), o1);
            const double b = load_double(static_cast<const char*>(b2.buf), o2);
            if (!std::isfinite(a) || !std::isfinite(b)) {
                PyErr_Format(PyExc_ValueError, "jd1 and jd2 must be finite; epoch %zd is not", j);
                return nullptr;
            }
        }
    }
    const Py_ssize_t shape[2] = {n_sets, epochs};
    BufferView r_out, v_out, err_out;
    if (acquire_output(bound[3], "r_out", 3, shape, 'd', r_out) < 0 ||
        acquire_output(bound[4], "v_out", 3, shape, 'd', v_out) < 0 ||
        acquire_output(bound[5], "err_out", 2, shape, 'B', err_out) < 0) {
        return nullptr;
    }
    if (n_sets == 0 || epochs == 0) {
        Py_RETURN_NONE;
    }
    Job job{};
    job.sats = sats;
    job.jd1 = static_cast<const char*>(b1.buf);
    job.jd2 = static_cast<const char*>(b2.buf);
    job.row1 = per_set ? b1.strides[0] : 0;
    job.col1 = b1.strides[per_set ? 1 : 0];
    job.row2 = per_set ? b2.strides[0] : 0;
    job.col2 = b2.strides[per_set ? 1 : 0];
    job.epochs = epochs;
    job.blocks_per_set = (epochs + kBlockEpochs - 1) / kBlockEpochs;
    job.r = reinterpret_cast<double*>(r_out.data());
    job.v = reinterpret_cast<double*>(v_out.data());
    job.err = reinterpret_cast<std::uint8_t*>(err_out.data());
    job.scale = scale;
    const std::size_t deep_sets = sats->order.size() - static_cast<std::size_t>(sats->near_earth);
    std::vector<sgp4::Resonance> starts;
    try {
        starts.resize(deep_sets * static_cast<std::size_t>(job.blocks_per_set));
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size()
        return PyErr_NoMemory();
    }
    job.starts = starts.data();
    // NaN states raise floating-point flags; run_kernel puts the caller's back. Its units here
    // are sets, then blocks of epochs, each computed alone: any split gives the same bits.
    int status = tavrolin::run_kernel<1>(
        static_cast<Py_ssize_t>(deep_sets), kMinParallelSets,
        [&job](Py_ssize_t begin, Py_ssize_t end) { resonance_starts(job, begin, end); });
    job.groups = epochs < sgp4::kLanes ? (sats->near_earth + sgp4::kLanes - 1) / sgp4::kLanes : 0;
    const std::size_t blocks =
        job.groups > 0 ? static_cast<std::size_t>(job.groups + static_cast<Py_ssize_t>(deep_sets) *
                                                                   job.blocks_per_set)
                       : static_cast<std::size_t>(n_sets * job.blocks_per_set);
    if (status == 0) {
        status = tavrolin::run_kernel<1>(
            static_cast<Py_ssize_t>(blocks), kMinParallelBlocks,
            [&job](Py_ssize_t begin, Py_ssize_t end) { run_blocks(job, begin, end); });
    }
    if (status < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A C-contiguous (S, 2) array of native doubles, writable when `write`.
int acquire_pairs(PyObject* obj, const char* what, Py_ssize_t sets, bool write, BufferView& view) {
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (write ? PyBUF_WRITABLE : 0);
    if (view.acquire(obj, flags) < 0) {
        return -1;
    }
    const Py_buffer& b = view.buffer();
    if (b.ndim != 2 || b.shape[0] != sets || b.shape[1] != 2 || !tavrolin::is_native_double(b) ||
        reinterpret_cast<std::uintptr_t>(b.buf) % alignof(double) != 0) {
        PyErr_Format(PyExc_ValueError, "%s must be a%s C-contiguous (%zd, 2) array of doubles",
                     what, write ? " writable" : "", sets);
        return -1;
    }
    return 0;
}

PyObject* decay_onsets(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"sats", "spans", "out"};
    static const tavrolin::Parameters params{"decay_onsets", names, 3, 3};
    PyObject* bound[3];
    if (tavrolin::bind_arguments(params, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    const Satellites* sats = satellites(bound[0]);
    if (sats == nullptr) {
        return nullptr;
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(sats->sets.size());
    BufferView spans, out;
    if (acquire_pairs(bound[1], "spans", n, false, spans) < 0 ||
        acquire_pairs(bound[2], "out", n, true, out) < 0) {
        return nullptr;
    }
    const auto* span = reinterpret_cast<const double*>(spans.data());
    auto* onset = reinterpret_cast<double*>(out.data());
    // Read whole before any is written: `out` may be `spans`.
    std::vector<double> reach;
    try {
        reach.assign(span, span + 2 * n);
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t k = 0; k < 2 * n; ++k) {
        if (!std::isfinite(reach[k])) {
            PyErr_Format(PyExc_ValueError, "the span of set %zd must be finite", k / 2);
            return nullptr;
        }
    }
    const int status =
        tavrolin::run_kernel<1>(n, kMinParallelSets, [&](Py_ssize_t begin, Py_ssize_t end) {
            for (Py_ssize_t i = begin; i < end; ++i) {
                const sgp4::Satellite& s = sats->sets[i];
                onset[2 * i] = sgp4::decay_onset(s, std::max(-reach[2 * i], 0.0), -1.0);
                onset[2 * i + 1] = sgp4::decay_onset(s, std::max(reach[2 * i + 1], 0.0), 1.0);
            }
        });
    if (status < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"init", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init)),
     METH_FASTCALL | METH_KEYWORDS,
     "init($module, jd1, jd2, epoch, no_kozai, ecco, inclo, nodeo, argpo, mo, bstar)\n--\n\n"
     "The SGP4 constants of S element sets, as an opaque object for propagate().\n\n"
     "`jd1 + jd2`: epoch, two-part Julian date (UTC); `epoch`: the same in days from 1949\n"
     "December 31 0h, or None for (jd1 + jd2) - 2433281.5; `no_kozai`: mean motion (rad/min);\n"
     "`ecco`; `inclo`, `nodeo`, `argpo`, `mo` (rad); `bstar` (1/earth radii). 1-D doubles."},
    {"size", size, METH_O, "size($module, sats)\n--\n\nThe number of element sets."},
    {"deep_space", deep_space, METH_O,
     "deep_space($module, sats)\n--\n\n"
     "One byte per set: 1 where the period is 225 minutes or more (SDP4), else 0."},
    {"propagate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(propagate)),
     METH_FASTCALL | METH_KEYWORDS,
     "propagate($module, sats, jd1, jd2, r_out, v_out, err_out, scale)\n--\n\n"
     "Fills `r_out`, `v_out` ((S, N, 3) C-contiguous doubles) with TEME states in km and km/s\n"
     "times `scale`, and `err_out` ((S, N) C-contiguous uint8) with the error codes, at the\n"
     "two-part Julian dates (UTC) `jd1 + jd2`: (N,) for every set or (S, N), a row per set.\n"
     "Codes 1 to 4 give NaN states; 6 (decayed) keeps the state. Runs without the GIL."},
    {"decay_onsets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decay_onsets)),
     METH_FASTCALL | METH_KEYWORDS,
     "decay_onsets($module, sats, spans, out)\n--\n\n"
     "Fills `out` ((S, 2) C-contiguous doubles) with the first minute from each set's epoch,\n"
     "backwards within spans[i, 0] <= 0 and forwards within spans[i, 1] >= 0, at which its\n"
     "secular mean perigee radius is 25 km below the surface; -inf and +inf where there is\n"
     "none. `out` may be `spans`."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_sgp4",
    "SGP4/SDP4 over arrays of element sets and epochs: the native kernel of\n"
    "tavrolin.sources.tle.",
    0,
    nullptr,
    tavrolin::kernel_module_slots<g_functions>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__sgp4() {
    return PyModuleDef_Init(&g_definition);
}
