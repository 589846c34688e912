#ifndef HALVO_SPECTRAL_FIXTURES_H
#define HALVO_SPECTRAL_FIXTURES_H

// Spectral matcher records built by hand, independently of the library's writer.

#include <cstdint>
#include <vector>

#include "halvo_test_bytes.h"

namespace halvo::test {

// Header 5B DA 02, cell size, resolution (big-endian), W, H, check bytes 0 0; then the cells and
// whatever tail the test wants. With seal, check byte 2 becomes the exclusive-or of all others.
inline Bytes spectral_record(uint8_t w, uint8_t h, const Bytes &cells, const Bytes &tail = {}, uint8_t cell_size = 8,
                             uint16_t resolution = 500, bool seal = false) {
    Bytes r = {0x5B, 0xDA, 0x02, cell_size, uint8_t(resolution >> 8), uint8_t(resolution), w, h, 0, 0};
    r.insert(r.end(), cells.begin(), cells.end());
    r.insert(r.end(), tail.begin(), tail.end());
    if (seal) {
        uint8_t x = 0;
        for (uint8_t b : r) x ^= b;
        r[9] = x;
    }
    return r;
}

// W x H cells all (orientation, frequency).
inline Bytes uniform_cells(int w, int h, uint8_t orientation, uint8_t frequency) {
    Bytes c;
    for (int i = 0; i < w * h; ++i) c.insert(c.end(), {orientation, frequency});
    return c;
}

inline uint16_t length_of(const Bytes &b) { return static_cast<uint16_t>(b.size()); }

}  // namespace halvo::test

#endif
