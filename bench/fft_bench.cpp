// Fixed-point FFTs on blocks of the sizes the Gabor and ridge-wavelength stages use.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pb_fft.h"

namespace {

// Ridge-like block: pixel values less their mean, times 16 as the enhancement feeds them.
std::vector<int32_t> ridge_block(int n) {
    std::vector<int32_t> block(n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            block[y * n + x] = static_cast<int32_t>(16 * 100 * std::sin(2 * 3.14159265358979 * (x + 0.4 * y) / 9.0));
    return block;
}

template <int N>
void BM_Fft2dForward(benchmark::State &state) {
    constexpr int H = N / 2 + 1;
    const std::vector<int32_t> block = ridge_block(N);
    std::vector<int32_t> re(N * H), im(N * H);
    for (auto _ : state) {
        if constexpr (N == 16)
            pb_fftn2d16(block.data(), re.data(), im.data());
        else
            pb_fftn2d32(block.data(), re.data(), im.data());
        benchmark::DoNotOptimize(re.data());
        benchmark::DoNotOptimize(im.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

template <int N>
void BM_Fft2dRoundTrip(benchmark::State &state) {
    constexpr int H = N / 2 + 1;
    const std::vector<int32_t> block = ridge_block(N);
    std::vector<int32_t> re(N * H), im(N * H), scratch(N * H), back(N * N);
    for (auto _ : state) {
        if constexpr (N == 16) {
            pb_fftn2d16(block.data(), re.data(), im.data());
            pb_fftni2d16(re.data(), im.data(), back.data(), scratch.data());
        } else {
            pb_fftn2d32(block.data(), re.data(), im.data());
            pb_fftni2d32(re.data(), im.data(), back.data(), scratch.data());
        }
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Power spectra of every 12-pixel block of a 300 x 300 image (the ridge-wavelength pass).
void BM_PowerSpectrumImage(benchmark::State &state) {
    const int rows = 300, cols = 300;
    std::vector<uint8_t> pixels(rows * cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            pixels[y * cols + x] =
                static_cast<uint8_t>(128 + 100 * std::sin(2 * 3.14159265358979 * (x + 0.4 * y) / 9.0));
    std::vector<int32_t> power(16 * 22), scratch(16 * 22);
    for (auto _ : state) {
        for (int y = 0; y + 12 <= rows; y += 12)
            for (int x = 0; x + 12 <= cols; x += 12) {
                fftn2d8rw_spectrum16(pixels.data(), rows, cols, 12, static_cast<int16_t>(y), static_cast<int16_t>(x),
                                     128, power.data(), scratch.data());
                benchmark::DoNotOptimize(power.data());
            }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (rows / 12) * (cols / 12));
}

BENCHMARK(BM_Fft2dForward<16>);
BENCHMARK(BM_Fft2dForward<32>);
BENCHMARK(BM_Fft2dRoundTrip<16>);
BENCHMARK(BM_Fft2dRoundTrip<32>);
BENCHMARK(BM_PowerSpectrumImage);

}  // namespace
