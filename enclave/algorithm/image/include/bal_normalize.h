#ifndef HALVO_BAL_NORMALIZE_H
#define HALVO_BAL_NORMALIZE_H

#include <stdint.h>

// Block statistics and brightness/contrast normalisation of 8-bit row-major images given as
// (pixels, rows, columns).
//
// Block grid: square blocks of B x B pixels from the top-left pixel; the caller gives the
// block rows and block columns (normally rows / B and columns / B). Pixels beyond the last
// whole block are not read by the block kernels and not written by bnl_normalize.
// Block mask: one byte per block, non-zero for finger blocks; bit 1 (value 2) marks edge
// blocks (bal_segmentation_flag_edge).
//
// Gain G for a target variance T and a measured variance V: 0 when V is 0; otherwise with
// r = T * 256 / V, pb_sqrt_24_5(r << 16) below 2^16, 4 * pb_sqrt_24_5(r << 12) below 2^20,
// else 16 * pb_sqrt_24_5(r << 8) (32-bit products): about 32 * sqrt(T / V).
// Map from a reference mean c to an output mean o: p > c -> o + (((p - c) * G) >> 5), at most
// 255; p <= c -> o - (((c - p) * G) >> 5), at least 0.

// --- Block statistics (no result; the rows argument is not read) ---

// Block mean = block sum / (B * B), truncated toward zero. B <= 0 leaves the means as they are.
void bal_mean_blockwise_uint8(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t block_size, int32_t block_rows,
                              int32_t block_cols, uint8_t *means);
void bal_mean_blockwise_int8(const int8_t *pixels, int32_t rows, int32_t cols, int32_t block_size, int32_t block_rows,
                             int32_t block_cols, int8_t *means);
void bal_mean_blockwise_uint16(const uint16_t *pixels, int32_t rows, int32_t cols, int32_t block_size,
                               int32_t block_rows, int32_t block_cols, uint16_t *means);
void bal_mean_blockwise_int16(const int16_t *pixels, int32_t rows, int32_t cols, int32_t block_size, int32_t block_rows,
                              int32_t block_cols, int16_t *means);

// Variance around the given block means from every second row and column of each block
// (offsets 0, 2, 4, ...), divided by d * d with d = (B + 1) / 2, truncated.
void bal_var_blockwise_uint8(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *means,
                             int32_t block_size, int32_t block_rows, int32_t block_cols, uint16_t *variances);

// Block minima and maxima; either output may be null (both null computes nothing).
// Minima start at the type's maximum, maxima at its minimum, so B <= 0 gives those.
void bal_min_max_blockwise_uint8(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t block_size,
                                 int32_t block_rows, int32_t block_cols, uint8_t *minima, uint8_t *maxima);
void bal_min_max_blockwise_int8(const int8_t *pixels, int32_t rows, int32_t cols, int32_t block_size,
                                int32_t block_rows, int32_t block_cols, int8_t *minima, int8_t *maxima);

// Adds 2 to every finger block on the grid's border and to every other finger block that
// has a zero block among its four neighbours. In place.
void bal_segmentation_flag_edge(uint8_t *mask, int32_t block_rows, int32_t block_cols);

// --- Local normalisers ---
// Output may be the input. Non-finger blocks come out white (255). Result: BAL_OK,
// BAL_NO_MEMORY (scratch released, output not written), or BAL_OUT_OF_RANGE (nothing written)
// when B <= 0, when the grid is smaller than 2 x 2 blocks (the interpolation between block
// centres needs two of each) or when it does not fit inside the image.

// Smoothed block means interpolated to pixel means; smoothed block variances around the
// smoothed means, raised to at least 100.
int32_t bal_normalize_locally(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask,
                              int32_t block_size, int32_t block_rows, int32_t block_cols, uint8_t target_mean,
                              uint32_t target_std, uint8_t *out);

// Per-pixel step of the local normalisers: each finger block is mapped with the gain of its
// variance (target variance = target_std^2 kept to 16 bits) from every pixel's own mean to
// the target mean; a non-finger block is written as 255. pixel_means holds one byte per
// pixel of the image (rows x cols). Returns BAL_OK, or BAL_OUT_OF_RANGE (nothing written)
// for B <= 0 or a grid that does not fit inside the image.
int32_t bnl_normalize(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask, int32_t block_size,
                      int32_t block_rows, int32_t block_cols, uint8_t target_mean, uint32_t target_std,
                      const uint8_t *pixel_means, const uint16_t *block_variances, uint8_t *out);

// Non-finger blocks take the finger blocks' average mean and variance; edge blocks take the
// average of their inner, non-edge neighbours (255 without any); binomial smoothing; no
// variance floor. The caller's mask is not changed: the edge marking is made on a copy.
int32_t bal_normalize_locally_edgefix(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask,
                                      int32_t block_size, int32_t block_rows, int32_t block_cols, uint8_t target_mean,
                                      uint32_t target_std, uint8_t *out);

// Reference of each block = (min + max) / 2 of the image median-filtered twice; variances of
// that filtered image; the unfiltered image is mapped.
int32_t bal_normalize_locally_minmax(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask,
                                     int32_t block_size, int32_t block_rows, int32_t block_cols, uint8_t target_mean,
                                     uint32_t target_std, uint8_t *out);

// One map for the whole image from the finger blocks' average mean M to (target + M) / 2 with
// the gain of their average variance. Without finger blocks every pixel becomes target / 2.
// BAL_OK, BAL_NO_MEMORY, or BAL_OUT_OF_RANGE for B <= 0 or a grid outside the image.
int32_t bal_normalize_globally(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask,
                               int32_t block_size, int32_t block_rows, int32_t block_cols, uint8_t target_mean,
                               uint32_t target_std, uint8_t *out);

// --- Whole-image normalisers (output may be the input) ---

// From the histogram mean m to (m + target) / 2 with the gain of the histogram variance.
// Returns the gain G; an empty image returns 0 and writes nothing.
uint32_t bal_normalize_image_simple(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t target_mean,
                                    uint32_t target_std, uint8_t *out);

// Contrast-weighted: mean and variance from the 8 x 8 blocks whose sampled variance is above
// 256; the target deviation moves from low to high as that variance goes from 500 to 2500.
// Returns the gain G. Needs no scratch memory.
uint32_t bal_normalize_image(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t target_mean, uint32_t low_std,
                             uint32_t high_std, uint8_t *out);

// From the given image mean to the target mean with G(target variance, image variance).
uint32_t bal_normalize_image_HWJ(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t image_mean,
                                 uint8_t target_mean, uint32_t image_variance, uint32_t target_variance, uint8_t *out);

// Subtracts the local brightness (8 x 8 block means blurred twice, interpolated to pixels):
// p + target - m(x), clamped to 0..255. Below 16 x 16 pixels, or without scratch memory,
// the output is not written.
void bal_normalize_image_mean(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t target_mean, uint8_t *out);

// bal_normalize_image_simple with targets 127 and 80, then 255 becomes 254.
void bal_normalize_non_burn(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t unused1, int32_t unused2,
                            uint8_t *out);

// --- Contrast stretches (output may be the input) ---

// Clips percentage % of the pixels at each end of the histogram and stretches the rest to
// 0..255. A percentage above 99 leaves the output untouched.
void bal_stretch(const uint8_t *pixels, int32_t rows, int32_t cols, uint32_t percentage, uint8_t *out);
// The same with the bins from white_level up left out of the bounds search.
void bal_stretch_ignore_white(const uint8_t *pixels, int32_t rows, int32_t cols, uint32_t percentage,
                              uint8_t white_level, uint8_t *out);
// Bounds from the pixels of the finger blocks only, mapping applied to every pixel. A grid
// that does not fit inside the image (or B <= 0) leaves the output untouched.
void bal_stretch_segmented(const uint8_t *pixels, int32_t rows, int32_t cols, uint32_t percentage, const uint8_t *mask,
                           int32_t block_rows, int32_t block_cols, int32_t block_size, uint8_t *out);

// Rebuilds a frame of the given width ring by ring from the inside out, each frame pixel the
// mean of the up to three source pixels next to it on the inner side. Does nothing when
// 2 * width reaches the rows or the columns (no inner rectangle is left).
void bal_replace_edge_uint8(const uint8_t *src, int32_t rows, int32_t cols, int32_t width, uint8_t *dst);

#endif
