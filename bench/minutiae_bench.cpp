// Minutiae detection and clean-up on a realistic skeleton pair: the thinned synthetic print of
// halvo_planted_skeletons.h (300 x 300, ridge period 9 px, minutiae planted as phase spirals,
// false endings where the ridges fade out at the finger's edge). Each iteration restores both
// skeletons (two 90 KB copies, timed with the rest), detects on the valley skeleton (endings)
// and the ridge skeleton (bifurcations) and runs the duplicate and edge end-point removal, as
// the extraction pipeline does. Before timing, the result is checked against the planted
// minutiae: every planted one lying 24 px or more inside the finger is found within 8 px, and
// at most 10 % of the minutiae kept there are not planted.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bal_minutiae_cleanup.h"
#include "bal_minutiae_detect.h"
#include "halvo_planted_skeletons.h"

namespace {

using halvo::test::planted_depth;
using halvo::test::PlantedSkeletons;

struct Work {
    std::vector<uint8_t> ridge, valley, neighbours;
    bal_minutia m[BAL_MAX_MINUTIAE];
    uint8_t count = 0;
    uint8_t detected = 0, merged = 0;  // counts after detection and after duplicate removal
};

void detect(const PlantedSkeletons &s, Work &w) {
    std::memcpy(w.ridge.data(), s.ridge.data(), s.ridge.size());
    std::memcpy(w.valley.data(), s.valley.data(), s.valley.size());
    const uint32_t rows = uint32_t(s.rows), cols = uint32_t(s.cols);
    w.count = 0;
    bal_extract_bifurcations(w.valley.data(), s.wavelength.data(), s.orientation.data(), rows, cols, 1,
                             s.quality.data(), w.m, &w.count, w.neighbours.data(), 1);
    bal_extract_bifurcations(w.ridge.data(), s.wavelength.data(), s.orientation.data(), rows, cols, 0, s.quality.data(),
                             w.m, &w.count, w.neighbours.data(), 1);
    w.detected = w.count;
    w.count = bal_remove_duplicate_minutiae(w.m, w.count, 1);
    w.merged = w.count;
    w.count = bal_remove_edge_endpoints(w.m, w.count, w.ridge.data(), w.neighbours.data(), s.wavelength.data(), rows,
                                        cols, 1);
}

bool near(double y0, double x0, double y1, double x1) { return (y0 - y1) * (y0 - y1) + (x0 - x1) * (x0 - x1) <= 64; }

void BM_MinutiaeDetectAndCleanup(benchmark::State &state) {
    static const PlantedSkeletons scene = halvo::test::planted_skeletons();
    if (!scene.thinned) {
        state.SkipWithError("thinning failed");
        return;
    }
    Work w;
    w.ridge.resize(scene.ridge.size());
    w.valley.resize(scene.valley.size());
    w.neighbours.resize(scene.ridge.size());
    detect(scene, w);

    int planted = 0, found = 0, inner = 0, unplanted = 0;
    for (const auto &p : scene.planted) {
        if (planted_depth(p.y, p.x) < 24) continue;
        ++planted;
        for (int i = 0; i < w.count; ++i)
            if (near(p.y, p.x, w.m[i].y, w.m[i].x)) {
                ++found;
                break;
            }
    }
    for (int i = 0; i < w.count; ++i) {
        if (planted_depth(w.m[i].y, w.m[i].x) < 24) continue;
        ++inner;
        bool match = false;
        for (const auto &p : scene.planted) match = match || near(p.y, p.x, w.m[i].y, w.m[i].x);
        unplanted += !match;
    }
    state.counters["planted"] = planted;
    state.counters["found"] = found;
    state.counters["inner"] = inner;
    state.counters["unplanted"] = unplanted;
    state.counters["detected"] = w.detected;
    state.counters["after_merge"] = w.merged;
    state.counters["kept"] = w.count;
    if (found < planted || unplanted * 10 > inner) {
        state.SkipWithError("detection misses planted minutiae or keeps too many others");
        return;
    }
    for (auto _ : state) {
        detect(scene, w);
        benchmark::DoNotOptimize(w.m);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MinutiaeDetectAndCleanup)->Unit(benchmark::kMicrosecond);

}  // namespace
