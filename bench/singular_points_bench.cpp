// Singular-point search and ridge curvature on a 300 x 300 input. Each benchmark checks its
// result against the known answer of its input before timing it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bal_singular_points.h"
#include "halvo_synthetic.h"

namespace {

constexpr int kSide = 300;

// Synthetic loop: its smoothed orientation truth in pixel units, quality 80 in the finger.
struct LoopInput {
    halvo::test::SyntheticPrint print;
    std::vector<uint8_t> orientation, quality;
    LoopInput() {
        halvo::test::PrintParams p;
        p.rows = p.cols = kSide;
        p.flow = halvo::test::Flow::Loop;
        p.orientation = 0.3;
        print = halvo::test::synthetic_print(p);
        orientation = halvo::test::orientation_image(print.truth, kSide, kSide, 2);
        quality.resize(orientation.size());
        for (size_t i = 0; i < quality.size(); ++i) quality[i] = print.truth.mask[i] ? 80 : 0;
    }
};

bool near(uint32_t index, const halvo::test::SingularPoint &p) {
    return std::hypot(double(index / kSide) - p.y, double(index % kSide) - p.x) <= 6;
}

void BM_FindSingularitiesPoincare(benchmark::State &state) {
    const LoopInput in;
    bal_singularity list[16];
    uint32_t count = 0;
    bal_find_singularities_poincare(in.orientation.data(), in.quality.data(), kSide, kSide, list, &count, 16);
    int cores = 0, deltas = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i].kind == BAL_SINGULAR_DELTA)
            deltas += near(list[i].index, in.print.truth.deltas[0]);
        else
            cores += near(list[i].index, in.print.truth.cores[0]);
    }
    if (count != 2 || cores != 1 || deltas != 1) {
        state.SkipWithError("the planted core and delta were not found");
        return;
    }
    for (auto _ : state) {
        const int rc =
            bal_find_singularities_poincare(in.orientation.data(), in.quality.data(), kSide, kSide, list, &count, 16);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
}

// Skeleton of concentric arcs around a centre below the image (one pixel per column, so each
// arc is 8-connected), as many ridges as a print of this size holds; every sag points down.
std::vector<uint8_t> arc_skeleton() {
    std::vector<uint8_t> s(size_t(kSide) * kSide, 1);
    for (double radius = 320; radius < 640; radius += 9) {
        for (int x = 3; x < kSide - 3; ++x) {
            const double dx = x - kSide / 2.0;
            const int y = int(std::lround(600 - std::sqrt(radius * radius - dx * dx)));
            if (y >= 3 && y < kSide - 3) s[size_t(y) * kSide + x] = 0;
        }
    }
    return s;
}

void BM_ExtractRidgeCurvature(benchmark::State &state) {
    const std::vector<uint8_t> skeleton = arc_skeleton();
    std::vector<uint8_t> work = skeleton;
    const bal_processed_image image{nullptr, kSide, kSide, 197, kSide / 2, kSide / 2, kSide, kSide, 60, 0};
    minutiastruct record{};
    if (bal_extract_ridge_curvature(&image, work.data(), &record) != 0 ||
        std::abs(record.ridge_curvature[0] - 64) > 6 || record.ridge_curvature[2] == 0) {
        state.SkipWithError("the arcs' mean curvature does not point down");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), skeleton.data(), skeleton.size());
        state.ResumeTiming();
        const int rc = bal_extract_ridge_curvature(&image, work.data(), &record);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
}

}  // namespace

BENCHMARK(BM_FindSingularitiesPoincare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtractRidgeCurvature)->Unit(benchmark::kMicrosecond);
