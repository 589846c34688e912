#ifndef HALVO_EXTRACT_DETAIL_CONTOUR_THIN_H
#define HALVO_EXTRACT_DETAIL_CONTOUR_THIN_H

// The thinning behind bal_contour_thin_scale with its two free choices made explicit, so that
// tests can reach what real planes seldom do: a chain buffer of `capacity` codes (the public
// entry uses rows x cols; a smaller one cuts contours) and whether the flat form (framed binary
// planes with evenly spaced rows, read through a pattern image) may be taken. Both forms give
// the same plane.

#include <stdint.h>

namespace halvo::detail {

int32_t contour_thin(uint8_t **plane, uint32_t rows, uint32_t cols, uint32_t capacity, bool flat_form);

}  // namespace halvo::detail

#endif
