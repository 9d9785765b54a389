// Positions of one element set at a batch of times, in the SGP4 arithmetic of
// native/sources/sgp4_propagate.hpp: the lanes, with the lanes they leave to the published
// arithmetic done again there, exactly as tavrolin.sources._sgp4.propagate does, so that a
// position here is the one `propagate` gives at the same minutes from the epoch.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../common/build_twice.hpp"
#include "../sources/sgp4_init.hpp"
#include "../sources/sgp4_propagate.hpp"

// As the SGP4 module: AVX-512, AVX2 and any x86-64, all rounding alike (no fused
// multiply-adds, no approximate reciprocals).
#if defined(__x86_64__) && defined(__has_attribute) && !defined(__clang__)
#if __has_attribute(target_clones)
#define TAVROLIN_SCREEN_BUILDS __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
#endif
#ifndef TAVROLIN_SCREEN_BUILDS
#define TAVROLIN_SCREEN_BUILDS TAVROLIN_BUILD_TWICE
#endif

namespace tavrolin::screening {

namespace sgp4 = tavrolin::sgp4;

// Positions [m] (TEME) of `s` at the `count` times `t` (minutes since its epoch) into
// r[3 k + c], and whether each is usable (no SGP4 error, finite) into ok[k]; with velocities
// [m/s] into v too when v is not null. `res` carries a deep-space set's resonance integrator
// from call to call (it only saves steps: a state does not depend on it).
TAVROLIN_SCREEN_BUILDS inline void positions(const sgp4::Satellite& s, sgp4::Resonance& res,
                                             const double* t, int count, double* r,
                                             std::uint8_t* ok, double* v = nullptr) {
    sgp4::LaneStates lanes;
    for (int first = 0; first < count; first += sgp4::kLanes) {
        const int n = std::min(sgp4::kLanes, count - first);
        // A short group repeats its last time in the lanes it does not keep.
        double lane_t[sgp4::kLanes];
        for (int l = 0; l < sgp4::kLanes; ++l) {
            lane_t[l] = t[first + std::min(l, n - 1)];
        }
        const bool deep = s.method == sgp4::kDeepSpace;
        if (deep) {
            sgp4::deep_space_lanes(s, lane_t, res, lanes);
        } else if (s.isimp != 0) {
            sgp4::near_earth_lanes<true>(s, lane_t, lanes);
        } else {
            sgp4::near_earth_lanes<false>(s, lane_t, lanes);
        }
        for (int l = 0; l < n; ++l) {
            if (lanes.redo[l] != 0) {
                sgp4::Resonance fresh;
                double rr[3], vv[3];
                lanes.error[l] = deep ? sgp4::published_state<true>(s, lane_t[l], fresh, rr, vv)
                                      : sgp4::published_state<false>(s, lane_t[l], fresh, rr, vv);
                for (int c = 0; c < 3; ++c) {
                    lanes.r[c][l] = rr[c];
                    lanes.v[c][l] = vv[c];
                }
            }
            bool good = lanes.error[l] == 0;
            for (int c = 0; c < 3; ++c) {
                const double x = lanes.r[c][l] * 1000.0;
                r[3 * (first + l) + c] = x;
                good = good && std::isfinite(x);
                if (v != nullptr) {
                    v[3 * (first + l) + c] = lanes.v[c][l] * 1000.0;
                }
            }
            ok[first + l] = good ? 1 : 0;
        }
    }
}

}  // namespace tavrolin::screening
