// One coarse interval of a screening: the grid of boxed chords, the exact chord-pair test, and
// the refinement of the candidates on SGP4's positions (tavrolin.conjunctions, Method 2 to 4).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "../sources/satellites.hpp"
#include "bound.hpp"
#include "positions.hpp"

namespace tavrolin::screening {

inline constexpr double kNs = 1e9;
inline constexpr double kGrid = 5.0;  // s, most spacing of the first refinement grid
inline constexpr int kHalf = 7;       // zoom points each side of the best one
inline constexpr int kZoom = 2 * kHalf + 1;
inline constexpr double kFinest = 5e-4;  // s, the zoom's last spacing at most this
inline constexpr int kCellBits = 20;
inline constexpr std::int64_t kCellBias = std::int64_t{1} << (kCellBits - 1);

// A local minimum of a pair's distance: objects i < j, time [ns from the window's start],
// distance [m].
struct Minimum {
    std::int64_t i, j, t;
    double d;
};

// What every interval of one call shares.
struct Window {
    const sgp4::Satellites* sats;
    double jd1, jd2;              // the window's start, two-part Julian date UTC
    std::int64_t length;          // ns, the window's length: no time is taken outside [0, length]
    double threshold;             // m
    const std::uint8_t* primary;  // S flags, or null for every pair
    // Per set, the minutes from its epoch beyond which it has decayed (decay_onset.hpp):
    // before the first or after the second it is out, as `propagate` marks it; null for none.
    const double* onset;
    int points;  // refinement grid spacings per interval
};

// Minutes of `ns` from the window's start since the epoch of set `s`.
inline double minutes(const Window& w, const sgp4::Satellite& s, std::int64_t ns) {
    const double jd2 = w.jd2 + static_cast<double>(ns) / (86400.0 * kNs);
    return (w.jd1 - s.jd1) * 1440.0 + (jd2 - s.jd2) * 1440.0;
}

// Clears ok[k] where the times t[k] (minutes from the epoch of set `o`) lie beyond its decay.
inline void decayed(const Window& w, std::int64_t o, const double* t, int count, std::uint8_t* ok) {
    if (w.onset == nullptr) {
        return;
    }
    const double before = w.onset[2 * o], after = w.onset[2 * o + 1];
    for (int k = 0; k < count; ++k) {
        if (t[k] <= before || t[k] >= after) {
            ok[k] = 0;
        }
    }
}

// Positions [m] of object `o` at `count` times [ns], and whether each is usable.
inline void evaluate(const Window& w, std::int64_t o, const std::int64_t* ns, int count, double* r,
                     std::uint8_t* ok) {
    const sgp4::Satellite& s = w.sats->sets[static_cast<std::size_t>(o)];
    double t[64];
    for (int first = 0; first < count; first += 64) {
        const int n = std::min(64, count - first);
        for (int k = 0; k < n; ++k) {
            t[k] = minutes(w, s, ns[first + k]);
        }
        sgp4::Resonance res;
        positions(s, res, t, n, r + 3 * first, ok + first);
        decayed(w, o, t, n, ok + first);
    }
}

inline double distance(const double* a, const double* b) {
    const double x = b[0] - a[0], y = b[1] - a[1], z = b[2] - a[2];
    return std::sqrt(x * x + y * y + z * z);
}

inline std::int64_t clip(std::int64_t t, const Window& w) {
    return std::clamp<std::int64_t>(t, 0, w.length);
}

// The samples of one interval: positions p0, p1 (3 S each) at t0, t1 [ns], usable flags.
struct Interval {
    std::int64_t t0, t1;
    const double* p0;
    const double* p1;
    const std::uint8_t* ok;  // S flags: the object is usable at both ends (and not decayed)
};

// A box in a cell of the grid: the cell's key, the box (lo xyz, hi xyz: the sweep reads them
// in order, not from the boxes' array), its index among the usable.
struct Entry {
    std::uint64_t key;
    double x_lo, y_lo, z_lo, x_hi, y_hi, z_hi;
    std::int32_t box;
    friend bool operator<(const Entry& a, const Entry& b) {
        if (a.key != b.key) {
            return a.key < b.key;
        }
        return a.x_lo != b.x_lo ? a.x_lo < b.x_lo : a.box < b.box;
    }
};

// Per-thread scratch, kept from interval to interval.
struct Scratch {
    std::vector<std::int32_t> objects;  // usable objects of the interval
    std::vector<Reach> reach;
    std::vector<double> box;  // 6 per usable object: lo xyz, hi xyz
    std::vector<Entry> entries;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;  // candidates, objects i < j
    std::vector<std::int32_t> slot;  // S entries, -1 where an object has no grid yet
    std::vector<double> grid_r;      // refinement grid positions, per object with a slot
    std::vector<std::uint8_t> grid_ok;
};

inline std::uint64_t cell_key(const std::int64_t* c) {
    std::uint64_t key = 0;
    for (int a = 0; a < 3; ++a) {
        const std::int64_t v =
            std::clamp<std::int64_t>(c[a] + kCellBias, 0, (std::int64_t{1} << kCellBits) - 1);
        key = (key << kCellBits) | static_cast<std::uint64_t>(v);
    }
    return key;
}

// The pairs (objects i < j) whose chords come within the threshold and their margin, into
// sc.pairs, sorted.
//
// Each object's chord is boxed, the box widened by half the threshold and the object's share
// of any pair's margin (its acceleration bound times h^2 / 8: a pair's margin is at most the
// sum of the two); each box goes into every cell of the grid it touches, the cells as large as
// the largest box (so at most 8), and a pair whose boxes overlap is taken in the one cell that
// holds the low corner of the overlap. Its chords then get the exact test with the pair's own
// margin (pair_margin).
inline void candidates(const Window& w, const Interval& iv, Scratch& sc) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(w.sats->sets.size());
    const double h = static_cast<double>(iv.t1 - iv.t0) / kNs;
    sc.objects.clear();
    bool any_primary = w.primary == nullptr;
    for (Py_ssize_t o = 0; o < count; ++o) {
        if (iv.ok[o] != 0) {
            sc.objects.push_back(static_cast<std::int32_t>(o));
            any_primary = any_primary || w.primary[o] != 0;
        }
    }
    sc.pairs.clear();
    const std::size_t n = sc.objects.size();
    if (n < 2 || !any_primary) {
        return;
    }
    sc.reach.resize(n);
    sc.box.resize(6 * n);
    double largest = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double* a = iv.p0 + 3 * sc.objects[k];
        const double* b = iv.p1 + 3 * sc.objects[k];
        sc.reach[k] = reach(a, b, h);
        const double widen = 0.5 * w.threshold + sc.reach[k].acceleration * h * h / 8.0;
        for (int c = 0; c < 3; ++c) {
            sc.box[6 * k + c] = std::min(a[c], b[c]) - widen;
            sc.box[6 * k + 3 + c] = std::max(a[c], b[c]) + widen;
            largest = std::max(largest, sc.box[6 * k + 3 + c] - sc.box[6 * k + c]);
        }
    }
    const double size = largest + 1.0;
    const double* box = sc.box.data();
    sc.entries.clear();
    for (std::size_t k = 0; k < n; ++k) {
        std::int64_t lo[3], hi[3];
        for (int c = 0; c < 3; ++c) {
            lo[c] = static_cast<std::int64_t>(std::floor(box[6 * k + c] / size));
            hi[c] = static_cast<std::int64_t>(std::floor(box[6 * k + 3 + c] / size));
        }
        std::int64_t c[3];
        for (c[0] = lo[0]; c[0] <= hi[0]; ++c[0]) {
            for (c[1] = lo[1]; c[1] <= hi[1]; ++c[1]) {
                for (c[2] = lo[2]; c[2] <= hi[2]; ++c[2]) {
                    const double* b = box + 6 * k;
                    sc.entries.push_back({cell_key(c), b[0], b[1], b[2], b[3], b[4], b[5],
                                          static_cast<std::int32_t>(k)});
                }
            }
        }
    }
    // By cell, then along x, so that a box meets only those of its cell that reach it in x.
    std::sort(sc.entries.begin(), sc.entries.end());
    const std::size_t total = sc.entries.size();
    const Entry* entries = sc.entries.data();
    for (std::size_t begin = 0; begin < total;) {
        std::size_t end = begin + 1;
        while (end < total && entries[end].key == entries[begin].key) {
            ++end;
        }
        for (std::size_t x = begin; x < end; ++x) {
            const Entry& ea = entries[x];
            for (std::size_t y = x + 1; y < end && entries[y].x_lo <= ea.x_hi; ++y) {
                const Entry& eb = entries[y];
                if (eb.y_lo > ea.y_hi || ea.y_lo > eb.y_hi || eb.z_lo > ea.z_hi ||
                    ea.z_lo > eb.z_hi || ea.x_lo > eb.x_hi) {
                    continue;
                }
                const std::int32_t a = ea.box, b = eb.box;
                const std::int64_t corner[3] = {
                    static_cast<std::int64_t>(std::floor(std::max(ea.x_lo, eb.x_lo) / size)),
                    static_cast<std::int64_t>(std::floor(std::max(ea.y_lo, eb.y_lo) / size)),
                    static_cast<std::int64_t>(std::floor(std::max(ea.z_lo, eb.z_lo) / size))};
                if (cell_key(corner) != entries[begin].key) {
                    continue;
                }
                const bool order = sc.objects[a] < sc.objects[b];
                const std::int32_t i = order ? sc.objects[a] : sc.objects[b];
                const std::int32_t j = order ? sc.objects[b] : sc.objects[a];
                if (w.primary != nullptr && w.primary[i] == 0 && w.primary[j] == 0) {
                    continue;
                }
                const double* pi0 = iv.p0 + 3 * i;
                const double* pi1 = iv.p1 + 3 * i;
                const double* pj0 = iv.p0 + 3 * j;
                const double* pj1 = iv.p1 + 3 * j;
                const Reach& ri = sc.reach[order ? a : b];
                const Reach& rj = sc.reach[order ? b : a];
                const double closest = chord_distance(pi0, pi1, pj0, pj1);
                // The pair's margin is at most the crude one: most pairs end here.
                if (closest > w.threshold + (ri.acceleration + rj.acceleration) * (h * h / 8.0)) {
                    continue;
                }
                const double ends = std::max(distance(pi0, pj0), distance(pi1, pj1));
                if (closest <= w.threshold + pair_margin(ri, rj, ends, h)) {
                    sc.pairs.emplace_back(i, j);
                }
            }
        }
        begin = end;
    }
    std::sort(sc.pairs.begin(), sc.pairs.end());
}

// The local minima of the distance of the candidate pairs in the interval, into `out`.
inline void refine(const Window& w, const Interval& iv, Scratch& sc, std::vector<Minimum>& out) {
    if (sc.pairs.empty()) {
        return;
    }
    const int g = w.points + 3;  // one point beyond each end
    const double spacing = static_cast<double>(iv.t1 - iv.t0) / kNs / w.points;  // s
    std::int64_t grid[128];
    for (int k = 0; k < g; ++k) {
        grid[k] = clip(iv.t0 + static_cast<std::int64_t>(std::rint((k - 1) * spacing * kNs)), w);
    }
    // Each object's grid once, for all its pairs.
    const std::size_t count = w.sats->sets.size();
    if (sc.slot.size() != count) {
        sc.slot.assign(count, -1);
    }
    sc.objects.clear();
    for (const auto& [i, j] : sc.pairs) {
        for (const std::int32_t o : {i, j}) {
            if (sc.slot[o] < 0) {
                sc.slot[o] = static_cast<std::int32_t>(sc.objects.size());
                sc.objects.push_back(o);
            }
        }
    }
    sc.grid_r.resize(3 * g * sc.objects.size());
    sc.grid_ok.resize(g * sc.objects.size());
    for (std::size_t k = 0; k < sc.objects.size(); ++k) {
        evaluate(w, sc.objects[k], grid, g, sc.grid_r.data() + 3 * g * k,
                 sc.grid_ok.data() + g * k);
    }
    const double inf = std::numeric_limits<double>::infinity();
    // The zoom's levels depend on the interval only, so that a result does not depend on
    // which pairs are refined with it.
    const double first = spacing / kHalf;
    const int levels = std::max(
        1, static_cast<int>(std::ceil(std::log(first / kFinest) / std::log(double{kHalf}) - 1e-9)) +
               1);
    double d[128];
    for (const auto& [i, j] : sc.pairs) {
        const double* ri = sc.grid_r.data() + 3 * g * sc.slot[i];
        const double* rj = sc.grid_r.data() + 3 * g * sc.slot[j];
        const std::uint8_t* oi = sc.grid_ok.data() + g * sc.slot[i];
        const std::uint8_t* oj = sc.grid_ok.data() + g * sc.slot[j];
        for (int k = 0; k < g; ++k) {
            d[k] = oi[k] != 0 && oj[k] != 0 ? distance(ri + 3 * k, rj + 3 * k) : inf;
        }
        for (int k = 1; k < g - 1; ++k) {
            if (!(d[k] <= d[k - 1] && d[k] < d[k + 1] && std::isfinite(d[k]))) {
                continue;
            }
            std::int64_t centre = grid[k];
            double best = d[k];
            double around[3] = {d[k - 1], d[k], d[k + 1]};
            double step = first;
            for (int level = 0; level < levels; ++level) {
                std::int64_t times[kZoom];
                for (int z = 0; z < kZoom; ++z) {
                    times[z] = clip(
                        centre + static_cast<std::int64_t>(std::rint((z - kHalf) * step * kNs)), w);
                }
                double pi[3 * kZoom], pj[3 * kZoom], dz[kZoom];
                std::uint8_t ok_i[kZoom], ok_j[kZoom];
                evaluate(w, i, times, kZoom, pi, ok_i);
                evaluate(w, j, times, kZoom, pj, ok_j);
                int m = 0;
                for (int z = 0; z < kZoom; ++z) {
                    dz[z] = ok_i[z] != 0 && ok_j[z] != 0 ? distance(pi + 3 * z, pj + 3 * z) : inf;
                    if (dz[z] < dz[m]) {
                        m = z;
                    }
                }
                m = std::clamp(m, 1, kZoom - 2);
                centre = times[m];
                best = dz[m];
                around[0] = dz[m - 1];
                around[1] = dz[m];
                around[2] = dz[m + 1];
                if (level + 1 < levels) {
                    step /= kHalf;
                }
            }
            // A parabola through the squared distances about the best point.
            const double y0 = around[0] * around[0], y1 = around[1] * around[1],
                         y2 = around[2] * around[2];
            const double curvature = y0 - 2.0 * y1 + y2;
            double shift = curvature > 0.0 ? 0.5 * (y0 - y2) / curvature : 0.0;
            shift = std::clamp(shift, -1.0, 1.0);
            const std::int64_t fitted =
                clip(centre + static_cast<std::int64_t>(std::rint(shift * step * kNs)), w);
            double pi[3], pj[3];
            std::uint8_t ok_i, ok_j;
            evaluate(w, i, &fitted, 1, pi, &ok_i);
            evaluate(w, j, &fitted, 1, pj, &ok_j);
            const double d_fit = ok_i != 0 && ok_j != 0 ? distance(pi, pj) : inf;
            if (d_fit < best) {
                out.push_back({i, j, fitted, d_fit});
            } else if (std::isfinite(best)) {
                out.push_back({i, j, centre, best});
            }
        }
    }
    for (const std::int32_t o : sc.objects) {
        sc.slot[o] = -1;
    }
}

}  // namespace tavrolin::screening
