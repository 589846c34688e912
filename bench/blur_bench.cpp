// 3 x 3 blurs, medians and morphology on 8-bit images of the sizes the pipeline sees (block fields,
// half- and full-resolution prints).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bal_blur.h"
#include "bal_median.h"
#include "bal_morphology.h"

namespace {

// Ridge-like grey pattern with some noise, so that no kernel sees a constant image.
std::vector<uint8_t> ridges(int rows, int cols) {
    std::vector<uint8_t> v(size_t(rows) * cols);
    uint32_t seed = 12345;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double s = std::sin((x * 0.8 + y * 0.5) * 0.7);
            v[size_t(y) * cols + x] = uint8_t(128 + 90 * s + int(seed >> 28) - 8);
        }
    return v;
}

template <class P, int32_t (*Kernel)(const P *, uint32_t, uint32_t, P *), bool InPlace>
void run(benchmark::State &state) {
    const int rows = int(state.range(0)), cols = int(state.range(1));
    const std::vector<uint8_t> grey = ridges(rows, cols);
    const std::vector<P> src(grey.begin(), grey.end());
    std::vector<P> buf = src, out(src.size());
    for (auto _ : state) {
        const int32_t rc = InPlace ? Kernel(buf.data(), uint32_t(rows), uint32_t(cols), buf.data())
                                   : Kernel(src.data(), uint32_t(rows), uint32_t(cols), out.data());
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * rows * cols);
}

void sizes(benchmark::internal::Benchmark *b) { b->Args({160, 160})->Args({400, 400})->Args({804, 1125}); }

}  // namespace

BENCHMARK(run<uint8_t, bal_blur_uint8, true>)->Name("BlurBox_u8_inplace")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_blur_uint8, false>)->Name("BlurBox_u8")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_blur_weighted_uint8, false>)->Name("BlurBinomial_u8")->Apply(sizes);
BENCHMARK(run<int16_t, bal_blur_int16, false>)->Name("BlurBox_i16")->Apply(sizes);
BENCHMARK(run<uint16_t, bal_blur_weighted_uint16, true>)->Name("BlurBinomial_u16_inplace")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_median_uint8, true>)->Name("Median3x3_u8_inplace")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_median_uint8, false>)->Name("Median3x3_u8")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_median_small_uint8, false>)->Name("MedianCross_u8")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_open, false>)->Name("Open_u8")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_dilate_small_uint8, true>)->Name("DilateCross_u8_inplace")->Apply(sizes);
