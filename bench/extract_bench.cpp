// The whole extraction pipeline (bal_extract) on every dev print of each database, in the three
// modes, as the embedded extractor asks for it (cores wanted, at most 64 minutiae); and on
// 160 x 160 captures at 500 dpi (the centre of every dev print) in the two speed modes. The
// half-resolution mode gets each input halved, as it expects a 250 dpi capture.
//
// Before timing, each benchmark extracts a synthetic print in its mode and checks the known
// answer: at least 90 % of the planted minutiae found within 8 pixels.
//
// Counters: the median and the 95th percentile over the prints of the thread CPU time per print
// in milliseconds (each print's time the best of the iterations; CPU time, so that other work on
// a shared machine does not count), the minutiae found (median), and the most bytes held through
// the allocation shim at once during one extraction.

#include <benchmark/benchmark.h>

#include <time.h>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bal_crop_pad.h"
#include "bal_extract.h"
#include "bal_extract_template.h"
#include "bal_image.h"
#include "bal_scale.h"
#include "bench_prints.h"
#include "halvo_counting_heap.h"
#include "halvo_front_end.h"
#include "halvo_synthetic.h"
#include "halvo_test_data.h"
#include "lib_memory.h"

namespace {

using halvo::test::ExtractMode;
using halvo::test::GreyImage;

const char *const kDatabases[] = {"FVC2000_DB2_B", "FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2002_DB4_B", "FVC2004_DB3_B"};

uint16_t mode_flags(ExtractMode mode) {
    return mode == ExtractMode::speed  ? uint16_t(BAL_EXTRACT_SPEED)
           : mode == ExtractMode::half ? uint16_t(BAL_EXTRACT_HALF_RESOLUTION)
                                       : uint16_t(0);
}

GreyImage halved(const GreyImage &g) {
    GreyImage h{g.rows / 2, g.cols / 2, std::vector<uint8_t>(size_t(g.rows / 2) * (g.cols / 2))};
    bal_scale_bilinear(g.pixels.data(), uint32_t(g.rows), uint32_t(g.cols), h.pixels.data(), uint32_t(h.rows),
                       uint32_t(h.cols));
    return h;
}

double cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// One extraction as the embedded extractor requests it. The record and the pixel copy are
// made before the clock starts; returns the time in nanoseconds, or a negative value when the
// extraction failed.
struct Run {
    double ns = -1;
    int count = 0;
};

Run run_once(const GreyImage &g, ExtractMode mode, std::vector<uint8_t> &scratch) {
    minutiastruct *r = pb_template_container_alloc();
    if (!r) return {};
    r->flags = mode_flags(mode) | BAL_EXTRACT_CORES | BAL_EXTRACT_PROPRIETARY;
    r->cores.flags = 1;
    r->set.max_minutiae = 64;
    r->set.order = BAL_ORDER_QUALITY | BAL_ORDER_DESCENDING;
    scratch = g.pixels;
    const double start = cpu_ns();
    const int rc = bal_extract(scratch.data(), uint16_t(g.rows), uint16_t(g.cols), r);
    const double stop = cpu_ns();
    Run out;
    if (rc == BAL_OK) {
        out.ns = stop - start;
        out.count = r->set.count;
    }
    pb_template_container_free(r);
    return out;
}

// Known answer: planted minutiae on a synthetic print, found in this mode.
bool finds_planted_minutiae(ExtractMode mode) {
    halvo::test::PrintParams p;
    p.rows = 320;
    p.cols = 288;
    p.wavelength = 9;
    p.flow = halvo::test::Flow::Arch;
    p.noise_sigma = 6;
    p.minutiae = halvo::test::scatter_minutiae(p, 20, 30, 24, 3);
    const halvo::test::SyntheticPrint s = halvo::test::synthetic_print(p);
    GreyImage g{s.rows, s.cols, s.pixels};
    if (mode == ExtractMode::half) g = halved(g);
    minutiastruct *r = pb_template_container_alloc();
    if (!r) return false;
    r->flags = mode_flags(mode);
    r->set.max_minutiae = 255;
    std::vector<uint8_t> copy = g.pixels;
    const int rc = bal_extract(copy.data(), uint16_t(g.rows), uint16_t(g.cols), r);
    int planted = 0, found = 0;
    for (const halvo::test::MinutiaTruth &t : s.truth.minutiae) {
        ++planted;
        for (int i = 0; i < r->set.count; ++i)
            if (std::hypot(r->set.minutiae[i].y - t.y, r->set.minutiae[i].x - t.x) <= 8) {
                ++found;
                break;
            }
    }
    pb_template_container_free(r);
    return rc == BAL_OK && planted >= 15 && found * 10 >= planted * 9;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

void time_prints(benchmark::State &state, const std::vector<GreyImage> &images, ExtractMode mode) {
    if (images.empty()) {
        halvo::bench::skip_without_prints(state);
        return;
    }
    if (!finds_planted_minutiae(mode)) {
        state.SkipWithError("the planted minutiae of the known-answer print are not found");
        return;
    }
    std::vector<double> best(images.size(), 1e300), counts(images.size());
    size_t peak = 0;
    std::vector<uint8_t> scratch;
    {
        halvo::test::CountingHeap heap;
        for (auto _ : state) {
            for (size_t i = 0; i < images.size(); ++i) {
                heap.reset_peak();
                const size_t base = heap.live();
                const Run r = run_once(images[i], mode, scratch);
                if (r.ns < 0) {
                    state.SkipWithError("an extraction failed");
                    return;
                }
                best[i] = std::min(best[i], r.ns);
                counts[i] = r.count;
                peak = std::max(peak, heap.peak() - base);
            }
        }
    }
    state.counters["median_ms"] = percentile(best, 0.5) / 1e6;
    state.counters["p95_ms"] = percentile(best, 0.95) / 1e6;
    state.counters["minutiae"] = percentile(counts, 0.5);
    state.counters["peak_kib"] = double(peak) / 1024;
    state.counters["prints"] = double(images.size());
}

std::vector<GreyImage> database(const char *db, ExtractMode mode) {
    std::vector<GreyImage> out;
    for (int finger = 101; finger <= 110; ++finger)
        for (int impression = 1; impression <= 8; ++impression) {
            GreyImage g;
            if (halvo::test::load_print(db, finger, impression, mode, g)) out.push_back(std::move(g));
        }
    return out;
}

// The centre 160 x 160 of every dev print, as a small sensor would capture it at 500 dpi.
std::vector<GreyImage> small_captures(ExtractMode mode) {
    std::vector<GreyImage> out;
    for (const char *db : kDatabases)
        for (GreyImage &g : database(db, ExtractMode::full)) {
            GreyImage c{160, 160, std::vector<uint8_t>(160 * 160)};
            bal_crop_image_center(g.pixels.data(), g.rows, g.cols, 160, 160, c.pixels.data());
            out.push_back(mode == ExtractMode::half ? halved(c) : c);
        }
    return out;
}

void BM_Extract(benchmark::State &state, const char *db, ExtractMode mode) {
    time_prints(state, database(db, mode), mode);
}

void BM_Extract160(benchmark::State &state, ExtractMode mode) { time_prints(state, small_captures(mode), mode); }

const int kRegistered = [] {
    const std::pair<ExtractMode, const char *> modes[] = {
        {ExtractMode::full, "full"}, {ExtractMode::speed, "speed"}, {ExtractMode::half, "half"}};
    for (const char *db : kDatabases)
        for (const auto &[mode, name] : modes)
            benchmark::RegisterBenchmark((std::string("BM_Extract/") + db + "/" + name).c_str(), BM_Extract, db, mode)
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond);
    for (const auto &[mode, name] : modes)
        if (mode != ExtractMode::full)
            benchmark::RegisterBenchmark((std::string("BM_Extract160/") + name).c_str(), BM_Extract160, mode)
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace
