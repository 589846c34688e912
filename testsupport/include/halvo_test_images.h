#ifndef HALVO_TEST_IMAGES_H
#define HALVO_TEST_IMAGES_H

// Image fixtures shared by the image tests and the benchmarks: seeded random images and owned
// copies of kernel-allocated outputs.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "bal_draw_rotate.h"
#include "lib_memory.h"

namespace halvo::test {

// n bytes in 0..hi, each the low bits of one Mersenne-twister draw.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, int hi = 255) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &x : v) x = uint8_t(rng() % uint32_t(hi + 1));
    return v;
}

// n pixels drawn uniformly from lo..hi (by default the pixel type's whole range).
template <class P>
std::vector<P> random_pixels(size_t n, uint32_t seed, int64_t lo = std::numeric_limits<P>::min(),
                             int64_t hi = std::numeric_limits<P>::max()) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> d(lo, hi);
    std::vector<P> v(n);
    for (auto &p : v) p = P(d(rng));
    return v;
}

// bal_image_rotate's output and geometry, copied out of the library's allocation; empty
// pixels when the kernel allocated nothing.
struct Rotated {
    std::vector<uint8_t> pixels;
    int32_t rows = 0, cols = 0, row_offset = 0, col_offset = 0;
};

inline Rotated rotate(const std::vector<uint8_t> &src, int32_t rows, int32_t cols, uint8_t angle) {
    Rotated r;
    uint8_t *out = nullptr;
    bal_image_rotate(src.data(), rows, cols, angle, &out, &r.rows, &r.cols, &r.row_offset, &r.col_offset);
    if (out) r.pixels.assign(out, out + size_t(r.rows) * r.cols);
    lib_free(out);
    return r;
}

}  // namespace halvo::test

#endif
