#ifndef HALVO_BAL_ORIENTATION_H
#define HALVO_BAL_ORIENTATION_H

#include <stdint.h>

#include "minutiae.h"

// Ridge orientation field: Sobel gradients, block gradient tensors, block orientations and
// their reliability (coherence), and the small orientation-field tools around them.
//
// Images are 8-bit grey, row-major (pixels, rows, columns); derivative images are signed
// 8-bit of the same size. A block grid of block_rows x block_cols blocks of b x b pixels
// covers the image from its top-left pixel. Block arrays are row-major, one entry per block.
// The block mask holds one byte per block, non-zero for finger blocks.
//
// Units: byte angles (256 per turn, 0 is +x, 64 is +y, i.e. down the rows). A block
// orientation is the ridge direction in 128ths of a half turn plus 64, always 64..191; the
// record orientation data holds the unsmoothed doubled gradient angle (byte angle, 0 for
// background blocks). Reliability is 0..255.
//
// scale: 1 for images at about 500 dpi, 2 for half resolution. Only scale 1 smooths the image
// before the gradients are taken, so any other value (0 included) means "no smoothing".

// 3 x 3 Sobel derivatives divided by 8 (truncated toward zero), -127..127. The outputs are
// cleared first; border pixels stay 0, and images below 3 x 3 give all zeros.
void bal_sobel_2(const uint8_t *pixels, uint32_t rows, uint32_t cols, int8_t *gx, int8_t *gy);
void bal_sobel_horizontal(const uint8_t *pixels, uint32_t rows, uint32_t cols, int8_t *gx);
void bal_sobel_vertical(const uint8_t *pixels, uint32_t rows, uint32_t cols, int8_t *gy);

// Gradient tensor per block: the means of gx * gy, gx^2 and gy^2 over the block's pixels with
// gx^2 + gy^2 above 255, and their number n; 0 for a block without such pixels. With a mask
// a block's window is shrunk by one pixel on every side that faces a background block.
// BAL_OK, BAL_NO_MEMORY, or BAL_OUT_OF_RANGE when the block grid does not fit the image or b is
// not 1..181 (the count is 16-bit).
int32_t bal_compute_gradients(const uint8_t *pixels, uint32_t rows, uint32_t cols, const uint8_t *mask,
                              uint32_t block_rows, uint32_t block_cols, uint32_t b, int32_t *sxy, int32_t *sxx,
                              int32_t *syy, int16_t *n, int32_t scale);

// Block orientation (64..191) and reliability, smoothed over the neighbourhood; weak blocks
// borrow their neighbours' tensor. record_data (may be null) receives the doubled gradient
// angle of every finger block and 0 elsewhere. BAL_OK, BAL_NO_MEMORY, or the gradient result.
int32_t bal_ridge_orientations_scale(const uint8_t *pixels, uint32_t rows, uint32_t cols, const uint8_t *mask,
                                     uint8_t *orientation, uint8_t *reliability, uint32_t block_rows,
                                     uint32_t block_cols, uint32_t b, uint8_t *record_data, int32_t scale);
int32_t bal_ridge_orientations(const uint8_t *pixels, uint32_t rows, uint32_t cols, const uint8_t *mask,
                               uint8_t *orientation, uint8_t *reliability, uint32_t block_rows, uint32_t block_cols,
                               uint32_t b, uint8_t *record_data);

// Reliability alone, without neighbourhood help, box-smoothed once. The mask may be null (no
// windows shrunk). BAL_OK or BAL_NO_MEMORY.
int32_t bal_ridge_orientation_coherence_scale(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t *reliability,
                                              const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t b,
                                              int32_t scale);
int32_t bal_ridge_orientation_coherence(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t *reliability,
                                        const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t b);

// Removes, in place, the minutiae whose direction contradicts the pixel orientation image
// (64..191 per pixel) at their position and 15 / scale pixels ahead. Returns the new count.
int32_t bal_orientation_difference(bal_minutia *minutiae, int32_t count, const uint8_t *orientation, uint32_t rows,
                                   uint32_t cols, int32_t scale);

// Fields of one byte per cell: O a direction (0..127), A a value carried along (e.g. a
// coherence) and B a weight. All three are updated in place. BAL_OK or BAL_NO_MEMORY.
//
// Binomial 3 x 3 vector smoothing of O weighted by B, at every cell whose mask and A are set.
int32_t bal_orientation_blur_weighted(uint8_t *orientations, uint8_t *field_a, uint8_t *field_b, const uint8_t *mask,
                                      uint32_t rows, uint32_t cols);
// Fills the cells whose A is 0 from their weighted neighbours, pass after pass.
int32_t bal_orientation_replace_null_values(uint8_t *orientations, uint8_t *field_a, uint8_t *field_b, uint32_t rows,
                                            uint32_t cols);
// A cell whose opposite neighbours agree (within 16) and which differs from their average by
// more than 20 takes that average. The reserved argument is not read.
int32_t bal_orientation_replace_perpendicular_orientations(uint8_t *directions, const void *reserved, uint32_t rows,
                                                           uint32_t cols);

#endif
