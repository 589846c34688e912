// 3 x 3 blurs, medians and morphology on 8-bit images of the sizes the pipeline sees (block fields,
// half- and full-resolution prints). Before timing, each kernel's output is compared with the
// straightforward per-pixel form of its window rule, out of place and in place; in-place runs
// restore their input outside the timed region, so every iteration smooths the same image.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bal_blur.h"
#include "bal_image.h"
#include "bal_median.h"
#include "bal_morphology.h"
#include "halvo_reference_windows.h"

namespace {

using namespace halvo::test;

// Ridge-like grey pattern with some noise, so that no kernel sees a constant image.
std::vector<uint8_t> ridges(int rows, int cols) {
    std::vector<uint8_t> v(size_t(rows) * cols);
    uint32_t seed = 12345;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // The generator wraps modulo 2^32, which is well defined for unsigned values, and the
            // fixed seed gives the same image on every call for a given size.
            seed = seed * 1664525u + 1013904223u;
            const double s = std::sin((x * 0.8 + y * 0.5) * 0.7);
            // The top four bits of the seed give noise from -8 to 7, as the low bits of such a
            // generator repeat quickly. The sum stays between 30 and 225, so the cast to a byte
            // never wraps.
            v[size_t(y) * cols + x] = uint8_t(128 + 90 * s + int(seed >> 28) - 8);
        }
    return v;
}

// Source, rows, columns, destination; source and destination may be the same buffer, as the
// in-place check in run passes them.
template <class P>
using Kernel = int32_t (*)(const P *, uint32_t, uint32_t, P *);
template <class P>
using Reference = std::vector<P> (*)(const std::vector<P> &, int, int);

// These wrappers bind the window rule, so that each reference has the one signature run takes as a
// template argument.
template <class P>
std::vector<P> box(const std::vector<P> &in, int rows, int cols) {
    return ref_window_mean(WindowMean::box, in, uint32_t(rows), uint32_t(cols));
}
template <class P>
std::vector<P> binomial(const std::vector<P> &in, int rows, int cols) {
    return ref_window_mean(WindowMean::binomial, in, uint32_t(rows), uint32_t(cols));
}
std::vector<uint8_t> median(const std::vector<uint8_t> &in, int rows, int cols) {
    return ref_median(in, rows, cols, false);
}
std::vector<uint8_t> median_cross(const std::vector<uint8_t> &in, int rows, int cols) {
    return ref_median(in, rows, cols, true);
}
std::vector<uint8_t> dilate_cross(const std::vector<uint8_t> &in, int rows, int cols) {
    return ref_extreme(in, rows, cols, true, true);
}
// Erosion has to come first: the opposite order would be a closing.
std::vector<uint8_t> open(const std::vector<uint8_t> &in, int rows, int cols) {
    return ref_binary_dilate(ref_binary_erode(in, rows, cols), rows, cols);
}

// Kernel and reference are template arguments, so each pairing is a function of its own that
// BENCHMARK can register.
template <class P, Kernel<P> Run, Reference<P> Expected, bool InPlace>
void run(benchmark::State &state) {
    const int rows = int(state.range(0)), cols = int(state.range(1));
    const std::vector<uint8_t> grey = ridges(rows, cols);
    const std::vector<P> src(grey.begin(), grey.end());
    std::vector<P> buf = src, out(src.size());
    const std::vector<P> expected = Expected(src, rows, cols);
    // Both forms are checked whichever one is timed. The second call leaves buf smoothed, so buf
    // no longer equals src when the loop starts.
    if (Run(src.data(), uint32_t(rows), uint32_t(cols), out.data()) != BAL_OK || out != expected ||
        Run(buf.data(), uint32_t(rows), uint32_t(cols), buf.data()) != BAL_OK || buf != expected) {
        state.SkipWithError("kernel differs from its straightforward form");
        return;
    }
    for (auto _ : state) {
        if (InPlace) {
            state.PauseTiming();
            buf = src;
            state.ResumeTiming();
        }
        const int32_t rc = InPlace ? Run(buf.data(), uint32_t(rows), uint32_t(cols), buf.data())
                                   : Run(src.data(), uint32_t(rows), uint32_t(cols), out.data());
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    // Items are pixels, which makes rates comparable across sizes. The product needs 64 bits: at
    // 804 x 1125, or 904500 pixels, 2375 iterations already exceed 2^31.
    state.SetItemsProcessed(int64_t(state.iterations()) * rows * cols);
}

// Each pair is rows, then columns, the order run reads them in. The width 1125 is odd, so its rows
// do not divide into whole vectors of 8 or 16 pixels, while 160 and 400 do.
void sizes(benchmark::internal::Benchmark *b) { b->Args({160, 160})->Args({400, 400})->Args({804, 1125}); }

}  // namespace

// The reference must follow the same window rule as the kernel beside it, otherwise run skips the
// benchmark with an error.
BENCHMARK(run<uint8_t, bal_blur_uint8, box<uint8_t>, true>)->Name("BlurBox_u8_inplace")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_blur_uint8, box<uint8_t>, false>)->Name("BlurBox_u8")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_blur_weighted_uint8, binomial<uint8_t>, false>)->Name("BlurBinomial_u8")->Apply(sizes);
BENCHMARK(run<int16_t, bal_blur_int16, box<int16_t>, false>)->Name("BlurBox_i16")->Apply(sizes);
BENCHMARK(run<uint16_t, bal_blur_weighted_uint16, binomial<uint16_t>, true>)
    ->Name("BlurBinomial_u16_inplace")
    ->Apply(sizes);
BENCHMARK(run<uint8_t, bal_median_uint8, median, true>)->Name("Median3x3_u8_inplace")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_median_uint8, median, false>)->Name("Median3x3_u8")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_median_small_uint8, median_cross, false>)->Name("MedianCross_u8")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_open, open, false>)->Name("Open_u8")->Apply(sizes);
BENCHMARK(run<uint8_t, bal_dilate_small_uint8, dilate_cross, true>)->Name("DilateCross_u8_inplace")->Apply(sizes);
