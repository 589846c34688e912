#ifndef HALVO_BAL_BINARIZE_H
#define HALVO_BAL_BINARIZE_H

#include <stdint.h>

// Binarisation of filtered grey images into ridge and valley planes, and the clean-up of
// such planes.
//
// Byte plane: one byte per pixel, row-major, 0 for a member pixel (ridge in the ridge plane,
// valley in the valley plane) and 1 for background. A binariser always writes two planes of
// the same size; inside the area it decides every pixel is 0 in exactly one of them, outside
// it both hold 1. The ridge plane marks pixels darker than the local threshold.
//
// Packed plane: one bit per pixel, most significant bit first, each row padded to whole
// bytes ((cols + 7) / 8 bytes a row); a 1 bit marks a member pixel, padding bits are 0.
// So a zeroed packed plane is empty, and the converters below map byte 0 <-> bit 1.
//
// Block mask: one byte per block of a square grid of rows / block_size by cols / block_size
// blocks (rounded down), non-zero for finger blocks; the partial blocks at the right and
// bottom belong to no block. Foreground weight image: one byte per pixel, foreground when
// above 15.
//
// Scratch memory is allocated and released inside each call (BAL_NO_MEMORY when it runs
// out). Sizes are not validated beyond what keeps every access inside the given buffers.

// Block-wise percentile threshold of a signed 8-bit image: each finger block's threshold is
// the smallest value v whose running pixel count c gives c * 100 / block_size^2 above
// percentile (127 when none does), the threshold field is smoothed with the 1-2-1 binomial
// blur over all blocks (other blocks count as 0), and the pixels of finger blocks below
// their block's threshold become ridge. The weight image is not read. BAL_NO_MEMORY leaves
// both planes untouched.
int32_t bal_binarize_local_histogram_threshold(const int8_t *image, const uint8_t *weights, uint32_t rows,
                                               uint32_t cols, const uint8_t *block_mask, uint32_t block_size,
                                               uint8_t percentile, uint8_t *ridge, uint8_t *valley);

// Sets both planes to background on the first top and last bottom rows, and on the rows
// between on the first left and (when 1 <= right <= cols) the last right pixels. Widths
// beyond the plane are clipped to it, except that a right width above cols clears nothing.
void bal_binarize_remove_edges(uint8_t *ridge, uint8_t *valley, uint32_t rows, uint32_t cols, uint32_t left,
                               uint32_t right, uint32_t top, uint32_t bottom);

// Flips isolated pixels: two sweeps (forward, then backward) over the inner pixels whose
// weight is above 15; a pixel of the ridge plane that differs from 3 or 4 of its 4 edge
// neighbours is inverted in both planes, at once (later pixels see the change).
void bal_binarize_remove_dots(uint8_t *ridge, uint8_t *valley, const uint8_t *weights, uint32_t rows, uint32_t cols);

// Over the inner pixels: a 1 whose eight neighbours are all 0 becomes 0, any other value
// whose eight neighbours are all 1 becomes 1. Border pixels are copied. dst may be src; a
// change is then seen by the pixels after it.
void bal_binarize_remove_holes(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst);

// 3 x 3 majority of the pixels equal to 1: an output pixel is 1 when at least 5 of its 9
// (inner), 5 of its 6 (edge) or all 4 (corner) window pixels are 1, otherwise 0. In planes of
// one row or one column every pixel of the clipped window must be 1. dst may be src (every
// decision reads the input as it was). BAL_NO_MEMORY leaves dst untouched.
int32_t bal_binarize_blur(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst);

// One threshold, the truncated mean of the foreground pixels (0 when there are none): a
// foreground pixel below it is ridge, every other foreground pixel valley.
void bal_binarize_global_threshold(const int8_t *image, const uint8_t *weights, uint32_t rows, uint32_t cols,
                                   uint8_t *ridge, uint8_t *valley);

// Per-block mean of the foreground pixels (signed 16-bit sums, so blocks up to 16 x 16),
// holes (blocks without foreground) filled from their neighbours, box-blurred, interpolated
// to every pixel; foreground pixels below their threshold are ridge, the others valley. With
// fewer than two block rows or columns the pixel thresholds are 0. BAL_NO_MEMORY leaves both
// planes untouched.
int32_t bal_binarize_local_threshold(const int8_t *image, const uint8_t *weights, uint32_t rows, uint32_t cols,
                                     uint32_t block_size, uint8_t *ridge, uint8_t *valley);

// Each pixel against the mean of the line of samples through it along direction[p] (byte
// angle, 256 per turn, from the column axis toward the rows), k = -(length[p] / 2) ..
// length[p] / 2 steps of (k * sin) >> 14 rows and (k * cos) >> 14 columns (pb_sin_ / pb_cos_,
// scaled by 2^14), samples outside the image skipped; below the mean is ridge. Blocks whose mask byte is 0 are then
// set to background in both planes. Returns BAL_OK.
int32_t bal_binarize_cross_section(const int8_t *image, int32_t rows, int32_t cols, const uint8_t *direction,
                                   const uint8_t *length, const uint8_t *block_mask, uint32_t block_rows,
                                   uint32_t block_cols, uint32_t block_size, uint8_t *ridge, uint8_t *valley);

// Centre-surround response R of a signed 16-bit image into two packed planes: with
// selector[p] below 2304, 16 x (3 x 3 sum) - 9 x (rim of the 5 x 5 block), pixels within 2 of
// an edge being border pixels; otherwise 16 x (centre and its eight knight-move neighbours)
// - 9 x (sixteen pixels at distance 5 or (4, 4)), border within 5. Border pixels and R <= 0
// set their ridge bit, the others their valley bit.
void bal_binarize_bandpass(const int16_t *image, int32_t rows, int32_t cols, const uint16_t *selector,
                           uint8_t *ridge_packed, uint8_t *valley_packed);

// Keeps the even columns of the even rows: dst is rows / 2 x cols / 2 (rounded down).
void bal_binarize_scale_down_2(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst);

// Packed plane to byte plane: bit 1 (member) gives 0, bit 0 gives 1.
void bal_binary_1bit_to_8bit(const uint8_t *packed, int32_t rows, int32_t cols, uint8_t *plane);

// Byte plane to packed plane: byte 0 (member) gives bit 1, any other byte bit 0; padding 0.
void bal_binary_8bit_to_1bit(const uint8_t *plane, uint32_t rows, uint32_t cols, uint8_t *packed);

#endif
