#ifndef HALVO_EXTRACT_DETAIL_GRADIENT_MAGNITUDE_H
#define HALVO_EXTRACT_DETAIL_GRADIENT_MAGNITUDE_H

// pb_sqrt_16 over every squared Sobel magnitude gx^2 + gy^2 (|gx|, |gy| <= 127), as a
// compile-time table: segmentation takes one root per pixel, and the bit-by-bit root costs
// more than the rest of its pass. Entries: the nearest integer root below 16384, the floor
// from there on, exactly as pb_sqrt_16 rounds (a test compares every entry).

#include <stdint.h>

#include <array>

namespace halvo::detail {

constexpr uint32_t kMaxSquaredGradient = 2 * 127 * 127;

inline constexpr std::array<uint8_t, kMaxSquaredGradient + 1> kGradientMagnitude = [] {
    std::array<uint8_t, kMaxSquaredGradient + 1> t{};
    uint32_t r = 0;  // floor of the root
    for (uint32_t x = 0; x <= kMaxSquaredGradient; ++x) {
        while ((r + 1) * (r + 1) <= x) ++r;
        t[x] = uint8_t(x < 16384 && x - r * r > r ? r + 1 : r);
    }
    return t;
}();

}  // namespace halvo::detail

#endif
