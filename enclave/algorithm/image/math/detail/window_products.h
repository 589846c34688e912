#ifndef HALVO_IMAGE_MATH_DETAIL_WINDOW_PRODUCTS_H
#define HALVO_IMAGE_MATH_DETAIL_WINDOW_PRODUCTS_H

// Exact forms of the arithmetic around the windowed power spectra (the FFT kernel's 16-point
// spectrum and the 32-point wavelength estimator). Internal linkage: the headers that include
// this one are compiled once per instruction set.

#include <stdint.h>

namespace {

// Products taper(row) x taper(column) / 16 of an N x N window, as floats. Each is exact (an
// integer below 2^16 over a power of two), and so is its product with a pixel difference (|d| <=
// 255: below 2^20 in steps of 1/16, within a float's 24 bits), so truncating that product gives
// (d x taper(row) x taper(column)) / 16 toward zero, a vector of lanes at a time.
template <int N>
struct WindowProducts {
    float w[N * N];
    constexpr explicit WindowProducts(const int32_t (&taper)[N]) : w() {
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c) w[r * N + c] = float(taper[r] * taper[c]) / 16;
    }
};

// (re^2 + im^2) >> 10 in 64 bits, from the magnitudes (unsigned 32 x 32 -> 64-bit products, the
// same value, in a form the compiler vectorises).
inline int32_t power_of(int32_t re, int32_t im) {
    const uint64_t a = re < 0 ? 0u - uint32_t(re) : uint32_t(re);
    const uint64_t b = im < 0 ? 0u - uint32_t(im) : uint32_t(im);
    return int32_t((a * a + b * b) >> 10);
}

}  // namespace

#endif
