// Fixed-point FFTs on blocks of the sizes the Gabor and ridge-wavelength stages use. Before
// timing, each benchmark compares its output bit for bit with the same transform built step
// by step from the 1-D transforms (and the power spectrum from the 2-D one).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "halvo_reference_fft.h"
#include "pb_fft.h"

namespace {

using halvo::test::kSpectrumPitch;

// Ridge-like block: pixel values less their mean, times 16 as the enhancement feeds them.
std::vector<int32_t> ridge_block(int n) {
    // n * n values stored row by row, so the sample at column x and row y sits at y * n + x, the
    // layout that the forward transforms and their references both read.
    std::vector<int32_t> block(n * n);
    // The values stay within -1600 to 1600 (16 * 100) and are truncated toward zero. The wave
    // repeats every 9 px along x and every 22.5 px along y (9 / 0.4), so neither 16 nor 32 samples
    // hold a whole number of periods and the energy spreads over several bins.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            block[y * n + x] = static_cast<int32_t>(16 * 100 * std::sin(2 * 3.14159265358979 * (x + 0.4 * y) / 9.0));
    return block;
}

// Declared without a definition, so a benchmark instantiated for a size other than 16 or 32 fails
// to compile.
template <int N>
struct Fft;
template <>
struct Fft<16> {
    // Used only to build the reference results; the timed loops call forward and inverse.
    static constexpr auto one_d = pb_fftn16;
    static constexpr auto forward = pb_fftn2d16;
    static constexpr auto inverse = pb_fftni2d16;
};
template <>
struct Fft<32> {
    static constexpr auto one_d = pb_fftn32;
    static constexpr auto forward = pb_fftn2d32;
    static constexpr auto inverse = pb_fftni2d32;
};

template <int N>
void BM_Fft2dForward(benchmark::State &state) {
    // The spectrum of real input is conjugate symmetric, so N / 2 + 1 of its N lines carry all of
    // it: 9 for N = 16, 17 for N = 32. re and im therefore hold 144 or 544 values each.
    constexpr int H = N / 2 + 1;
    const std::vector<int32_t> block = ridge_block(N);
    std::vector<int32_t> re(N * H), im(N * H), want_re, want_im;
    Fft<N>::forward(block.data(), re.data(), im.data());
    halvo::test::ref_fft2d_forward(N, Fft<N>::one_d, block, want_re, want_im);
    if (re != want_re || im != want_im) {
        state.SkipWithError("forward 2-D FFT differs from its 1-D steps");
        return;
    }
    for (auto _ : state) {
        Fft<N>::forward(block.data(), re.data(), im.data());
        // Exposing both pointers and then clobbering memory makes the compiler treat the outputs
        // as read, so the stores of an iteration cannot be dropped.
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
    std::vector<int32_t> re(N * H), im(N * H), scratch(N * H), back(N * N), want_re, want_im;
    Fft<N>::forward(block.data(), re.data(), im.data());
    Fft<N>::inverse(re.data(), im.data(), back.data(), scratch.data());
    halvo::test::ref_fft2d_forward(N, Fft<N>::one_d, block, want_re, want_im);
    // re and im are compared after the inverse has run, so the check also fails if the inverse
    // alters its input spectrum. back is held against the reference inverse, not against block:
    // agreement with the 1-D steps is tested, not recovery of the input.
    if (re != want_re || im != want_im || back != halvo::test::ref_fft2d_inverse(N, Fft<N>::one_d, re, im)) {
        state.SkipWithError("2-D FFT round trip differs from its 1-D steps");
        return;
    }
    for (auto _ : state) {
        Fft<N>::forward(block.data(), re.data(), im.data());
        Fft<N>::inverse(re.data(), im.data(), back.data(), scratch.data());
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
    std::vector<int32_t> power(16 * kSpectrumPitch), scratch(16 * kSpectrumPitch);
    // Only whole blocks are taken: starts run from 0 to 288 in steps of 12, giving 25 x 25 = 625
    // blocks.
    for (int y = 0; y + 12 <= rows; y += 12)
        for (int x = 0; x + 12 <= cols; x += 12) {
            // The refill keeps the previous block's results from passing for entries that this
            // call leaves unwritten, since the whole buffer is compared.
            power.assign(power.size(), -7);
            fftn2d8rw_spectrum16(pixels.data(), rows, cols, 12, static_cast<int16_t>(y), static_cast<int16_t>(x), 128,
                                 power.data(), scratch.data());
            if (power != halvo::test::ref_power_spectrum16(pixels, rows, cols, 12, y, x, 128)) {
                state.SkipWithError("power spectrum differs from the windowed 2-D FFT");
                return;
            }
        }
    for (auto _ : state) {
        for (int y = 0; y + 12 <= rows; y += 12)
            for (int x = 0; x + 12 <= cols; x += 12) {
                fftn2d8rw_spectrum16(pixels.data(), rows, cols, 12, static_cast<int16_t>(y), static_cast<int16_t>(x),
                                     128, power.data(), scratch.data());
                benchmark::DoNotOptimize(power.data());
            }
        benchmark::ClobberMemory();
    }
    // An item is one block here, 625 per iteration, whereas the 2-D benchmarks count one transform
    // or one round trip.
    state.SetItemsProcessed(state.iterations() * (rows / 12) * (cols / 12));
}

BENCHMARK(BM_Fft2dForward<16>);
BENCHMARK(BM_Fft2dForward<32>);
BENCHMARK(BM_Fft2dRoundTrip<16>);
BENCHMARK(BM_Fft2dRoundTrip<32>);
BENCHMARK(BM_PowerSpectrumImage);

}  // namespace
