#ifndef HALVO_BAL_SCALE_H
#define HALVO_BAL_SCALE_H

#include <stdint.h>

// Resampling of raw images and block fields. Buffers are row-major without padding, geometry
// rows first. Positions and weights are integer fixed point; the rounding of every kernel is
// part of its contract (templates and peers depend on the exact values).

// Any-size bilinear resampling of an 8-bit image (16.16 steps, weights in 1/256, truncated).
// Reductions by more than two in both directions first go through smoothing halvings; when a
// halving's scratch cannot be allocated, the last image made is resampled with its own size.
// An empty source or destination leaves the destination untouched.
void bal_scale_bilinear(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst, uint32_t dst_rows,
                        uint32_t dst_cols);

// Binomial 3x3 smoothing followed by 2x2 means; the destination holds floor(rows / 2) x
// floor(cols / 2) elements. 0, 9 without scratch, 14 below 2 x 2 (nothing written).
int32_t bal_scale_down_bilinear_2_uint8(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst);
int32_t bal_scale_down_bilinear_2_int8(const int8_t *src, uint32_t rows, uint32_t cols, int8_t *dst);
int32_t bal_scale_down_bilinear_2_uint16(const uint16_t *src, uint32_t rows, uint32_t cols, uint16_t *dst);
int32_t bal_scale_down_bilinear_2_int16(const int16_t *src, uint32_t rows, uint32_t cols, int16_t *dst);

// Block field (one value per block_size x block_size block, standing for the block centre) to
// a pixel field by bilinear interpolation between centres; the margins replicate the nearest
// interpolated value. The field needs 2 x 2 blocks and the destination at least
// h + (field_rows - 1) * n rows and h + (field_cols - 1) * n columns, h = n / 2; otherwise
// nothing is written.
void bal_scale_up_bilinear_uint8(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                 uint8_t *dst, int32_t dst_rows, int32_t dst_cols);
void bal_scale_up_bilinear_int8(const int8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                int8_t *dst, int32_t dst_rows, int32_t dst_cols);
void bal_scale_up_bilinear_uint16(const uint16_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                  uint16_t *dst, int32_t dst_rows, int32_t dst_cols);
void bal_scale_up_bilinear_int16(const int16_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                 int16_t *dst, int32_t dst_rows, int32_t dst_cols);

// As bal_scale_up_bilinear_uint8, with the field framed by one ring of blocks of frame_value so
// that its edges fade toward that value. 0, 9, or 14 for a geometry the up-scaler refuses.
int32_t bal_scale_up_bilinear_pad_uint8(const uint8_t *field, int32_t field_rows, int32_t field_cols,
                                        int32_t block_size, uint8_t frame_value, uint8_t *dst, int32_t dst_rows,
                                        int32_t dst_cols);

// Up-scaling of a byte-angle field (256 per turn), interpolating along the shorter arc.
void bal_scale_up_bilinear_cyclic(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                  uint8_t *dst, int32_t dst_rows, int32_t dst_cols);

// Up-scaling of an orientation field (128 per half turn); results lie in 64..191.
// 0, 9, or 14 for a geometry the up-scaler refuses.
int32_t bal_scale_up_orientation(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                 uint8_t *dst, int32_t dst_rows, int32_t dst_cols);

// Replicates every block value over its n x n block into a new (rows * n) x (cols * n) buffer
// that the caller frees with lib_free. Null when memory runs out or the geometry is empty or
// not representable; the counts are then not written.
uint8_t *bal_scale_up_blocks(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                             int32_t *out_rows, int32_t *out_cols);

// dst(i, j) = src[(i * multiplier) / divisor][(j * multiplier) / divisor], 0 where that lies
// outside the source. A divisor of 0 samples nothing: the destination is set to 0.
void bal_scale_blocks_nearest_neighbour(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t divisor,
                                        uint8_t *dst, uint32_t dst_rows, uint32_t dst_cols, uint32_t multiplier);

// Resamples an image of dpi dots per inch to 500 dpi (steps in 1/512 pixel, weights in 1/256,
// no half-pixel offset) into a new buffer the caller frees with lib_free.
// 0; 9 out of memory; 14 for a resolution of 0 or less or when no output pixel has both
// neighbours inside the source. On failure *out is null and the counts are 0.
int32_t bal_resize_to_500(const uint8_t *src, int32_t rows, int32_t cols, int32_t dpi, uint8_t **out, int32_t *out_rows,
                          int32_t *out_cols);

// Fills the destination with fill and copies the source to (row_offset, col_offset).
// 0, or 14 (nothing written) when the source does not fit there.
int32_t bal_increase_image_size(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst, uint32_t dst_rows,
                                uint32_t dst_cols, uint32_t row_offset, uint32_t col_offset, uint8_t fill);

#endif
