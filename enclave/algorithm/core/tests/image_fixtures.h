#ifndef HALVO_CORE_TESTS_IMAGE_FIXTURES_H
#define HALVO_CORE_TESTS_IMAGE_FIXTURES_H

// Small image fixtures for the tests of the image operations: patterned pixels whose value
// says where they came from, and pixel access by row and column.

#include <cstdint>
#include <vector>

#include "pb_image.h"
#include "template_fixtures.h"  // Image, Template, bytes_of

namespace halvo::test {

using Pixels = std::vector<uint8_t>;

// Never 255, so that white always means "not copied from the source".
inline uint8_t pattern(int64_t row, int64_t col) { return uint8_t((row * 7 + col * 3) % 251); }

inline Pixels patterned(int rows, int cols) {
    Pixels p(size_t(rows) * size_t(cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) p[size_t(r) * size_t(cols) + size_t(c)] = pattern(r, c);
    return p;
}

inline Pixels pixels_of(pb_image *image) {
    const uint8_t *p = pb_image_get_pixels(image);
    return p ? Pixels(p, p + pb_image_get_nbr_of_pixels(image)) : Pixels();
}

inline Pixels mask_of(const pb_image *image) {
    const uint8_t *m = pb_image_get_mask(image);
    return m ? Pixels(m, m + pb_image_get_nbr_of_pixels(image)) : Pixels();
}

inline uint8_t at(pb_image *image, int row, int col) {
    return pb_image_get_pixels(image)[size_t(row) * pb_image_get_cols(image) + size_t(col)];
}

}  // namespace halvo::test

#endif
