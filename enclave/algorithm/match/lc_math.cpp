// Byte-angle trigonometry and roots of the linked-cluster matcher. Its tables are its own
// (not those of pb_angles.h), because stored reference records and scores depend on them.

#include <stdlib.h>

#include <cmath>

#include "pb_linked_cluster.h"

namespace {

// trunc(16384 sin(k pi / 128)), k = 0..64: a quarter turn of byte angles.
constexpr int16_t kSin[65] = {0,     402,   803,   1205,  1605,  2005,  2404,  2801,  3196,  3589,  3980,
                              4369,  4756,  5139,  5519,  5896,  6269,  6639,  7005,  7366,  7723,  8075,
                              8423,  8765,  9102,  9434,  9759,  10079, 10393, 10701, 11002, 11297, 11585,
                              11866, 12139, 12406, 12665, 12916, 13159, 13395, 13622, 13842, 14053, 14255,
                              14449, 14634, 14810, 14978, 15136, 15286, 15426, 15557, 15678, 15790, 15892,
                              15985, 16069, 16142, 16206, 16260, 16305, 16339, 16364, 16379, 16384};

// round(atan(k / 128) 128 / pi), k = 0..128: the byte angle of slope k / 128.
constexpr uint8_t kAtan[129] = {0,  0,  1,  1,  1,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  5,  5,  5,  6,  6,  6,  7,
                                7,  7,  8,  8,  8,  8,  9,  9,  9,  10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 13, 13, 13,
                                13, 14, 14, 14, 15, 15, 15, 15, 16, 16, 16, 17, 17, 17, 17, 18, 18, 18, 18, 19, 19, 19,
                                19, 20, 20, 20, 20, 21, 21, 21, 21, 22, 22, 22, 22, 23, 23, 23, 23, 23, 24, 24, 24, 24,
                                25, 25, 25, 25, 25, 26, 26, 26, 26, 26, 27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 29, 29,
                                29, 29, 29, 29, 30, 30, 30, 30, 30, 31, 31, 31, 31, 31, 31, 32, 32, 32, 32};

// Byte angle of (x, y) with x > 0, y >= 0: 0..64.
int32_t first_quadrant(int32_t y, int32_t x) {
    if (y < x) return kAtan[(128 * y + x / 2) / x];
    // Above the diagonal: 45 degrees plus the angle of (x + y, y - x).
    return 32 + kAtan[(128 * (y - x) + (x + y) / 2) / (x + y)];
}

constexpr uint32_t floor_root(uint32_t v) {
    uint32_t root = 0;
    for (uint32_t bit = 1u << 7; bit; bit >>= 1)
        if ((root | bit) * (root | bit) <= v) root |= bit;
    return root;
}

// Roots of 0..16383 rounded to nearest: sqrt(v) >= r + 1/2 exactly when v > r^2 + r.
struct RoundedRoots {
    uint8_t root[16384];
    constexpr RoundedRoots() : root() {
        for (uint32_t v = 0; v < 16384; ++v) {
            const uint32_t r = floor_root(v);
            root[v] = uint8_t(v > r * r + r ? r + 1 : r);
        }
    }
};
constexpr RoundedRoots kRoots;

}  // namespace

uint8_t lc_angle_average(uint8_t a, uint8_t b) {
    uint8_t mean = uint8_t((a + b) / 2);
    if (abs(int(a) - int(b)) >= 128) mean = uint8_t(mean - 128);
    return mean;
}

uint8_t lc_angle_difference(uint8_t a, uint8_t b) { return uint8_t(abs(int(int8_t(uint8_t(b - a))))); }

uint8_t lc_angle_difference_signed(uint8_t a, uint8_t b) { return uint8_t(b - a); }

int16_t lc_sin_(uint8_t a) {
    const uint32_t r = a & 63;
    switch (a >> 6) {
        case 0:
            return kSin[r];
        case 1:
            return kSin[64 - r];
        case 2:
            return int16_t(-kSin[r]);
        default:
            return int16_t(-kSin[64 - r]);
    }
}

int16_t lc_cos_(uint8_t a) { return lc_sin_(uint8_t(a + 64)); }

int16_t lc_atan2f_(int32_t y, int32_t x) {
    if (x == 0) return int16_t(y > 0 ? 64 : y < 0 ? -64 : 0);
    if (y == 0) return int16_t(x > 0 ? 0 : 128);
    // Folded into the first quadrant by reflection in the axes. The magnitudes of card
    // coordinate differences and of sums scaled to 255 keep 128 y within 32 bits.
    const int32_t t = first_quadrant(abs(y), abs(x));
    if (x > 0) return int16_t(y > 0 ? t : -t);
    return int16_t(y > 0 ? 128 - t : t - 128);
}

uint16_t lc_sqrt16_(uint16_t v) { return v < 16384 ? kRoots.root[v] : lc_sqrt_32(v); }

uint16_t lc_sqrt_32(uint32_t v) {
    // The double root of a 32-bit value is within one of the integer root; settle it exactly.
    uint64_t root = uint64_t(std::sqrt(double(v)));
    while (root * root > v) --root;
    while ((root + 1) * (root + 1) <= v) ++root;
    return uint16_t(root);
}
