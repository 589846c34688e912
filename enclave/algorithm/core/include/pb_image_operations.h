#ifndef HALVO_PB_IMAGE_OPERATIONS_H
#define HALVO_PB_IMAGE_OPERATIONS_H

#include <stdint.h>

#include "pb_image.h"

// Images derived from images: copy, crop, rescale, rotate, flip, invert, blend and draw.
//
// Each function returns a new image with one reference (the caller releases it with
// pb_image_delete), or null when an argument is missing, the source has no pixels to work on,
// or an allocation or kernel fails. Unless a function says otherwise the new image owns its
// pixels, is mr-const, is in strong mode, has no mask, no quality record and liveness 0xFFFF,
// and takes the source's resolutions and impression type. A render-backed source is rendered
// first (as pb_image_get_pixels does), except by the copying crop, which renders only its
// window. Sources are otherwise left as they were, references included.

// Copy of pixels (white when the source has none), geometry, resolutions, impression type,
// liveness score, a private copy of the quality record and a copy of the mask (left out when
// that copy cannot be allocated).
pb_image *pb_image_copy(pb_image *image);

// Window of rows x cols whose top-left pixel is source pixel (top, left); the window may reach
// past the source on any side, where it is white. A view when the source is not mr-const, has
// pixels and the window is whole rows inside it (cols = source cols, left = 0): the view
// references the source's pixels (and mask) from row top and holds a reference to the source
// until it goes. Otherwise an owned copy without mask.
pb_image *pb_image_crop(pb_image *image, uint16_t rows, uint16_t cols, int32_t top, int32_t left);
// The same with top = (source rows - rows) / 2 and left = (source cols - cols) / 2, signed and
// truncating toward zero.
pb_image *pb_image_crop_centered(pb_image *image, uint16_t rows, uint16_t cols);

// Bilinear rescaling (bal_scale_bilinear); a mask is rescaled the same way into the new image.
// New size v x rows / source v by h x cols / source h (truncating, 16 bits), resolutions v, h.
pb_image *pb_image_scale_res(pb_image *image, uint16_t vertical_resolution, uint16_t horizontal_resolution);
// New size rows x cols; resolutions rows x source v / source rows, cols x source h / source cols.
pb_image *pb_image_scale_size(pb_image *image, uint16_t rows, uint16_t cols);
pb_image *pb_image_scale_size_res(pb_image *image, uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                                  uint16_t horizontal_resolution);

// Rotation by a byte angle (256 per turn) into the bounding box of the rotated source, white
// outside it (bal_image_rotate); a mask is rotated the same way. The column and row at which the
// source's origin lands go to the optional outputs, written only on success.
pb_image *pb_image_rotate(pb_image *image, uint8_t angle, int32_t *out_col_offset, int32_t *out_row_offset);

// Flip codes of flip_pixels (BAL_FLIP_*): 1 left-right, 2 top-bottom, 3 half turn, 4 quarter
// turn clockwise, 5 anticlockwise, anything else a copy. Codes 4 and 5 exchange rows and cols
// and the two resolutions. A mask is flipped the same way into the new image.
pb_image *pb_image_flip(pb_image *image, int32_t code);
// The same from caller pixels (white image when pixels is null).
pb_image *pb_image_create_flip(uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                               uint16_t horizontal_resolution, const uint8_t *pixels, int32_t impression_type,
                               int32_t code);

// Negative: every pixel v becomes 255 - v.
pb_image *pb_image_invert(pb_image *image);

// The first image with the other laid over it, the other's top-left pixel at (column x, row y),
// either may be negative. Where they overlap, with b the first image's pixel and o the other's:
// o = 255 keeps b, else b = 255 gives o, else (b >> 1) + (o >> 1).
pb_image *pb_image_blend(pb_image *image, pb_image *other, int32_t x, int32_t y);
// The first image with the other pasted at (column x, row y), clipped; the other's white (255)
// pixels are transparent.
pb_image *pb_image_draw(pb_image *image, pb_image *other, int32_t x, int32_t y);

#endif
