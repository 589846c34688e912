#ifndef HALVO_BAL_LOCAL_FILTERS_H
#define HALVO_BAL_LOCAL_FILTERS_H

#include <stdint.h>

// Small local kernels: a general 3 x 3 convolution, a group maximum, a high-pass noise image
// with a noise measure, and line-noise removal. 8-bit row-major images (pixels, rows, columns).

// Weighted 3 x 3 sum over the cells inside the image divided by the sum of |weight| over the
// same cells (truncating toward zero), stored as its low 8 bits; 0 where that norm is 0.
// kernel: nine signed weights, top-left first. The output must not overlap the source.
void bal_filter_3x3(const uint8_t *src, int32_t rows, uint32_t cols, const int8_t *kernel, uint8_t *dst);

// Replaces every aligned group of group_length bytes (and the partial group at the end) by
// its maximum. A group length of 0 or less changes nothing.
void bal_filter_max(uint8_t *values, int32_t count, int32_t group_length);

// Separable second difference (1 -2 1; -2 4 -2; 1 -2 1) / 16, with /12 and /4 forms at the
// edges and corners; signed, truncating toward zero. The output may be the source buffer.
// BAL_OK, BAL_NO_MEMORY (two row buffers), or BAL_OUT_OF_RANGE below 2 x 2 pixels (nothing
// written).
int32_t bal_image_noise(const uint8_t *src, uint32_t rows, uint32_t cols, int8_t *noise);

// 32 * RMS of the noise image over the pixels of the set blocks of a block_rows x block_cols
// grid of block_size blocks, at most 255. 0 when no block is set, when the grid does not fit
// inside the image, below 2 x 2 pixels, or when the scratch noise image cannot be allocated.
uint8_t bal_image_noise_value_5(const uint8_t *src, uint32_t rows, uint32_t cols, const uint8_t *mask,
                                uint32_t block_rows, uint32_t block_cols, uint32_t block_size);

// dst = clamp(src - noise, 0, 255); dst may be src. BAL_OK, BAL_NO_MEMORY or
// BAL_OUT_OF_RANGE (as bal_image_noise); dst is not written on failure.
int32_t bal_image_denoise(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst);

// Removes column (row) offsets in place: the high-pass part of the column (row) sums is fitted
// to the sums and subtracted, rounded to nearest (16.16 factor). BAL_OK, or BAL_NO_MEMORY with
// the image unchanged.
int32_t bal_image_denoise_columns(uint8_t *img, uint32_t rows, uint32_t cols);
int32_t bal_image_denoise_rows(uint8_t *img, uint32_t rows, uint32_t cols);

#endif
