// Minutiae detection and clean-up on a realistic skeleton pair: a 300 x 300 synthetic print
// (ridge period 9 px, gently curved flow, an elliptic finger area) with minutiae planted as
// phase spirals, thresholded into ridge and valley planes and thinned once. Each iteration
// restores both skeletons (two 90 KB copies, timed with the rest), detects on the valley
// skeleton (endings) and the ridge skeleton (bifurcations) and runs the duplicate and edge
// end-point removal, as the extraction pipeline does. Before timing, the result is checked
// against the planted minutiae: every planted one lying 24 px or more inside the finger is
// found within 8 px, and at most 10 % of the minutiae found there are not planted.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "bal_image.h"
#include "bal_minutiae_cleanup.h"
#include "bal_minutiae_detect.h"
#include "bal_thinning.h"

namespace {

constexpr int kRows = 300, kCols = 300;
constexpr double kPeriod = 9;

struct Planted {
    double y, x;
    int polarity;
};

// Spaced 50 px or more apart, all well inside the finger.
const Planted kPlanted[] = {
    {70, 120, 1},   {75, 185, -1},  {120, 80, -1},  {125, 150, 1}, {118, 215, 1}, {170, 105, 1},
    {175, 175, -1}, {180, 235, -1}, {225, 130, -1}, {230, 195, 1}, {150, 60, 1},  {260, 160, 1},
};

// Elliptic finger area: rows 15..285, columns 35..265.
double inside_depth(double y, double x) {
    const double ry = 135, rx = 115, dy = (y - 150) / ry, dx = (x - 150) / rx;
    return (1 - std::sqrt(dy * dy + dx * dx)) * std::min(ry, rx);  // about the distance to the edge
}

// Ridge phase: ridges roughly horizontal, bent by a slow wave, plus one turn of phase per
// planted minutia.
double phase(double y, double x) {
    double p = 2 * std::numbers::pi / kPeriod * (y + 0.25 * x + 12 * std::sin(x / 60));
    for (const Planted &m : kPlanted) p += m.polarity * std::atan2(y - m.y, x - m.x);
    return p;
}

struct Scene {
    std::vector<uint8_t> ridge, valley, orientation, quality, wavelength;
    bool ok = false;
    char message[200] = "";
};

Scene make_scene() {
    Scene s;
    const size_t n = size_t(kRows) * kCols;
    s.ridge.assign(n, 1);
    s.valley.assign(n, 1);
    s.orientation.assign(n, 128);
    s.quality.assign(n, 0);
    s.wavelength.assign(n, uint8_t(kPeriod));
    for (int y = 1; y < kRows - 1; ++y)
        for (int x = 1; x < kCols - 1; ++x) {
            const size_t i = size_t(y) * kCols + x;
            const double p = phase(y, x);
            // Across-ridge direction (rows downwards) as a line in 64..191, from the phase
            // gradient.
            const double g = std::atan2(phase(y + 0.5, x) - phase(y - 0.5, x), phase(y, x + 0.5) - phase(y, x - 0.5));
            const int b = int(std::lround(g * 128 / std::numbers::pi)) & 255;
            s.orientation[i] = uint8_t(((b - 64) & 127) + 64);
            const double depth = inside_depth(y, x);
            // Ridges fade out at the finger's edge while the light background goes on: a
            // band of valley 5 px wide closes every ridge end there, and the valley skeleton
            // forks around each of them (false endings for the edge clean-up).
            if (depth <= -5) continue;
            // Pixel quality falls from 80 inside to 20 at the edge.
            s.quality[i] = uint8_t(20 + 60 * std::clamp(depth / 20, 0.0, 1.0));
            if (depth <= 0) {
                s.valley[i] = 0;
                continue;
            }
            (std::cos(p) >= 0 ? s.ridge : s.valley)[i] = 0;
        }
    std::vector<uint8_t *> rows(kRows);
    for (std::vector<uint8_t> *plane : {&s.ridge, &s.valley}) {
        for (int y = 0; y < kRows; ++y) rows[y] = plane->data() + size_t(y) * kCols;
        if (bal_contour_thin_scale(rows.data(), kRows, kCols, 1) != BAL_OK) {
            std::snprintf(s.message, sizeof s.message, "thinning failed");
            return s;
        }
    }
    s.ok = true;
    return s;
}

struct Work {
    std::vector<uint8_t> ridge, valley, neighbours;
    bal_minutia m[BAL_MAX_MINUTIAE];
    uint8_t count = 0;
    uint8_t detected = 0, merged = 0;  // counts after detection and after duplicate removal
};

void detect(const Scene &s, Work &w) {
    std::memcpy(w.ridge.data(), s.ridge.data(), s.ridge.size());
    std::memcpy(w.valley.data(), s.valley.data(), s.valley.size());
    w.count = 0;
    bal_extract_bifurcations(w.valley.data(), s.wavelength.data(), s.orientation.data(), kRows, kCols, 1,
                             s.quality.data(), w.m, &w.count, w.neighbours.data(), 1);
    bal_extract_bifurcations(w.ridge.data(), s.wavelength.data(), s.orientation.data(), kRows, kCols, 0,
                             s.quality.data(), w.m, &w.count, w.neighbours.data(), 1);
    w.detected = w.count;
    w.count = bal_remove_duplicate_minutiae(w.m, w.count, 1);
    w.merged = w.count;
    w.count = bal_remove_edge_endpoints(w.m, w.count, w.ridge.data(), w.neighbours.data(), s.wavelength.data(), kRows,
                                        kCols, 1);
}

// Planted minutiae found within 8 px, and minutiae found 24 px or more inside that match none.
void score(const Work &w, int &found, int &planted, int &extra, int &inner) {
    found = planted = extra = inner = 0;
    auto near = [](double y0, double x0, double y1, double x1) {
        return (y0 - y1) * (y0 - y1) + (x0 - x1) * (x0 - x1) <= 64;
    };
    for (const Planted &p : kPlanted) {
        if (inside_depth(p.y, p.x) < 24) continue;
        ++planted;
        for (int i = 0; i < w.count; ++i)
            if (near(p.y, p.x, w.m[i].y, w.m[i].x)) {
                ++found;
                break;
            }
    }
    for (int i = 0; i < w.count; ++i) {
        if (inside_depth(w.m[i].y, w.m[i].x) < 24) continue;
        ++inner;
        bool match = false;
        for (const Planted &p : kPlanted) match = match || near(p.y, p.x, w.m[i].y, w.m[i].x);
        extra += !match;
    }
}

void BM_MinutiaeDetectAndCleanup(benchmark::State &state) {
    static const Scene scene = make_scene();
    if (!scene.ok) {
        state.SkipWithError(scene.message);
        return;
    }
    Work w;
    w.ridge.resize(scene.ridge.size());
    w.valley.resize(scene.valley.size());
    w.neighbours.resize(scene.ridge.size());
    detect(scene, w);
    int found, planted, extra, inner;
    score(w, found, planted, extra, inner);
    state.counters["planted"] = planted;
    state.counters["found"] = found;
    state.counters["inner"] = inner;
    state.counters["unplanted"] = extra;
    state.counters["detected"] = w.detected;
    state.counters["after_merge"] = w.merged;
    state.counters["kept"] = w.count;
    if (found < planted || extra * 10 > inner) {
        state.SkipWithError("detection misses planted minutiae or finds too many others");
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
