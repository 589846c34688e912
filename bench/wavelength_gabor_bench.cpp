// Segmentation, orientation, wavelength field and Gabor enhancement (with the oriented
// smoothing of the full mode, and the quality stage between them) on every dev print of each
// database, in the three extraction modes, fed stage by stage as the extraction pipeline runs
// them. Before timing, each benchmark checks the wavelength estimator of its mode on plane
// waves of known wavelength and the Gabor output of its database's first print against the
// straightforward form (halvo_reference_gabor.h), byte for byte.
//
// Counters, in microseconds: the median over the database's prints of each stage's time (each
// print's time the best of the iterations); "core" is segmentation + orientation + wavelength
// + Gabor, "all" adds quality and smoothing. "*_peak_kib": the largest number of bytes a stage
// held through the allocation shim at once, over all prints.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bal_image.h"
#include "bal_scale.h"
#include "bal_wavelength.h"
#include "bench_prints.h"
#include "halvo_counting_heap.h"
#include "halvo_front_end.h"
#include "halvo_reference_gabor.h"
#include "halvo_synthetic.h"
#include "halvo_test_data.h"
#include "lib_memory.h"

namespace {

using halvo::test::ExtractMode;
using halvo::test::FrontEnd;
using halvo::test::GreyImage;
using halvo::test::kStages;
using halvo::test::Stage;

class StageClock : public halvo::test::StageObserver {
public:
    explicit StageClock(halvo::test::CountingHeap &heap) : heap_(heap) {}
    double ns[kStages] = {};
    size_t peak[kStages] = {};

    void begin(Stage) override {
        base_ = heap_.live();
        heap_.reset_peak();
        start_ = std::chrono::steady_clock::now();
    }
    void end(Stage s) override {
        const auto stop = std::chrono::steady_clock::now();
        ns[int(s)] = std::chrono::duration<double, std::nano>(stop - start_).count();
        peak[int(s)] = heap_.peak() - base_;
    }

private:
    halvo::test::CountingHeap &heap_;
    size_t base_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// ---- inputs ----

std::vector<GreyImage> load_database(const char *db, ExtractMode mode) {
    std::vector<GreyImage> out;
    for (int finger = 101; finger <= 110; ++finger) {
        for (int impression = 1; impression <= 8; ++impression) {
            GreyImage g;
            if (halvo::test::load_print(db, finger, impression, mode, g)) out.push_back(std::move(g));
        }
    }
    return out;
}

// ---- checks before timing ----

// Plane waves of 7 and 11 full-resolution pixels at two angles: the inner blocks of the
// mode's estimator report them (whole pixels).
bool wavelength_known_answers(ExtractMode mode) {
    for (double wl : {7.0, 11.0}) {
        for (double theta : {0.3, 1.9}) {
            halvo::test::WaveParams p;
            p.theta = theta;
            p.wavelength = mode == ExtractMode::half ? wl / 2 : wl;
            const uint32_t n = mode == ExtractMode::half ? 48 : 96, block = mode == ExtractMode::half ? 6 : 12;
            std::vector<uint8_t> img = halvo::test::plane_wave(int(n), int(n), p);
            std::vector<uint8_t> out(64);
            int32_t rc;
            if (mode == ExtractMode::full) {
                rc = bal_ridge_wavelengths_fft(img.data(), n, n, block, 18, 5, nullptr, 8, 8, nullptr, out.data(),
                                               nullptr, nullptr);
            } else {
                std::vector<uint8_t> half(48 * 48);
                if (mode == ExtractMode::speed)
                    bal_scale_bilinear(img.data(), n, n, half.data(), 48, 48);
                else
                    half = img;
                rc = bal_ridge_wavelengths_fft16(half.data(), 48, 48, 6, 18, 5, nullptr, 8, 8, nullptr, out.data(),
                                                 nullptr, nullptr);
            }
            if (rc != BAL_OK) return false;
            for (int i = 1; i < 7; ++i)
                for (int j = 1; j < 7; ++j)
                    if (out[i * 8 + j] != uint8_t(wl)) return false;
        }
    }
    return true;
}

bool gabor_matches_reference(const GreyImage &g, ExtractMode mode) {
    FrontEnd f;
    if (halvo::test::run_front_end(g.pixels.data(), uint32_t(g.rows), uint32_t(g.cols), mode, f) != BAL_OK)
        return false;
    const halvo::test::GaborFields fields = halvo::test::gabor_fields(f);
    const halvo::test::GaborReference ref =
        mode == ExtractMode::full ? halvo::test::ref_gabor_32(fields) : halvo::test::ref_gabor_16(fields, f.g);
    return ref.out == f.enhanced && ref.wrapped == 0;
}

// ---- the benchmark ----

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void BM_EnhancementStages(benchmark::State &state, const char *db, ExtractMode mode) {
    const std::vector<GreyImage> images = load_database(db, mode);
    if (images.empty()) {
        halvo::bench::skip_without_prints(state);
        return;
    }
    if (!wavelength_known_answers(mode)) {
        state.SkipWithError("wavelength estimator misses a known wavelength");
        return;
    }
    if (!gabor_matches_reference(images.front(), mode)) {
        state.SkipWithError("Gabor output differs from the straightforward form");
        return;
    }
    std::vector<std::vector<double>> best(kStages, std::vector<double>(images.size(), 1e300));
    size_t peak[kStages] = {};
    {
        halvo::test::CountingHeap heap;
        for (auto _ : state) {
            for (size_t i = 0; i < images.size(); ++i) {
                StageClock clock(heap);
                FrontEnd f;
                const int32_t rc = halvo::test::run_front_end(images[i].pixels.data(), uint32_t(images[i].rows),
                                                              uint32_t(images[i].cols), mode, f, &clock);
                if (rc != BAL_OK) {
                    state.SkipWithError("a stage failed");
                    return;
                }
                benchmark::DoNotOptimize(f.enhanced.data());
                for (int s = 0; s < kStages; ++s) {
                    best[s][i] = std::min(best[s][i], clock.ns[s]);
                    peak[s] = std::max(peak[s], clock.peak[s]);
                }
            }
        }
    }
    const char *names[kStages] = {"seg", "orient", "quality", "smooth", "wavelength", "gabor"};
    double med[kStages];
    for (int s = 0; s < kStages; ++s) {
        med[s] = median(best[s]) / 1000;
        state.counters[std::string(names[s]) + "_us"] = med[s];
        state.counters[std::string(names[s]) + "_peak_kib"] = double(peak[s]) / 1024;
    }
    std::vector<double> core(images.size()), all(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        core[i] = best[0][i] + best[1][i] + best[4][i] + best[5][i];
        all[i] = core[i] + best[2][i] + best[3][i];
    }
    state.counters["core_us"] = median(core) / 1000;
    state.counters["all_us"] = median(all) / 1000;
    state.counters["prints"] = double(images.size());
}

const int kRegistered = [] {
    const char *dbs[] = {"FVC2000_DB2_B", "FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2002_DB4_B", "FVC2004_DB3_B"};
    const std::pair<ExtractMode, const char *> modes[] = {
        {ExtractMode::full, "full"}, {ExtractMode::speed, "speed"}, {ExtractMode::half, "half"}};
    for (const char *db : dbs)
        for (const auto &[mode, name] : modes)
            benchmark::RegisterBenchmark((std::string("BM_EnhancementStages/") + db + "/" + name).c_str(),
                                         BM_EnhancementStages, db, mode)
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace
