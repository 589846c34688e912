#ifndef HALVO_BAL_QUALITY_H
#define HALVO_BAL_QUALITY_H

#include <stdint.h>

#include "minutiae.h"

// Image quality and finger presence: the quality score (1..100, 0 when no finger), finger
// area, condition (percentage of bright pixels inside the finger), frame difference, the
// pixel quality image (1..99 in finger blocks, 0 outside) and the zonal quality field.
// 8-bit grey row-major images; scale 1 for about 500 dpi, 2 for half resolution. The block
// size of the quality path is 12 / scale.

// Stand-alone check: crop to whole blocks, presence test, segmentation, condition, local
// normalisation, quality and area (in pixels of the input image). The outputs stay 0 when no
// finger is found or the image is smaller than one block. BAL_OK, BAL_NO_MEMORY, or the error
// of cropping, segmentation or normalisation.
int32_t bal_image_quality_scale(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t *quality, uint32_t *area,
                                uint8_t *condition, int32_t scale);
int32_t bal_image_quality(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t *quality, uint32_t *area,
                          uint8_t *condition);

// Percentage of bright pixels (128 and above after a median and a 5 % stretch) in the inner
// finger blocks. BAL_OK or BAL_NO_MEMORY (condition 0).
int32_t bal_image_quality_cond(const uint8_t *image, uint32_t rows, uint32_t cols, uint32_t block_rows,
                               uint32_t block_cols, uint32_t b, const uint8_t *mask, uint8_t *condition);

// Quality 1..100 from the mean reliability of the finger blocks, and the finger area scaled to
// the input size. reliability may be null: it is then computed here. Both outputs are 0 without
// finger blocks. BAL_OK or BAL_NO_MEMORY.
int32_t bal_image_quality_qual(const uint8_t *image, uint32_t rows, uint32_t cols, uint32_t block_rows,
                               uint32_t block_cols, uint32_t b, const uint8_t *mask, const uint8_t *reliability,
                               uint32_t input_rows, uint32_t input_cols, uint8_t *quality, uint32_t *area,
                               int32_t scale);

// 1 when the centre of the image shows enough block variance to be a finger, else 0 (also
// when scratch memory cannot be had).
int32_t bal_finger_is_present_scale(const uint8_t *image, uint32_t rows, uint32_t cols, int32_t scale);
int32_t bal_finger_is_present(const uint8_t *image, uint32_t rows, uint32_t cols);

// Pixel quality image (rows x cols): the 3 x 3 median of the reliability, enlarged to pixels
// and mapped to 1..99; 0 in every background block. BAL_OK, BAL_NO_MEMORY, or the
// up-scaler's BAL_OUT_OF_RANGE for a geometry it refuses.
int32_t bal_quality_from_reliability(const uint8_t *reliability, const uint8_t *mask, uint32_t block_rows,
                                     uint32_t block_cols, uint32_t b, uint8_t *out, uint32_t rows, uint32_t cols);

// Zonal quality over the whole input image: ceil(input / cell) cells each way, each cell the
// pixel quality at its centre when that lies in the processed image (which sits at the given
// offsets of the input), else 0. The descriptor's buffer is reused when it already has this
// grid's shape, else replaced. BAL_OK; BAL_NO_MEMORY; BAL_OUT_OF_RANGE (descriptor untouched)
// for a zero cell size or more than 255 cells either way.
int32_t bal_quality_image_to_field(const uint8_t *pixel_quality, uint16_t input_rows, uint16_t input_cols,
                                   uint16_t rows, uint16_t cols, uint16_t row_offset, uint16_t col_offset,
                                   uint8_t cell_height, uint8_t cell_width, bal_zonal_quality *field);

// Number of pixels (at the input's resolution) in which two frames differ by more than 32
// after normalisation; 0 when scratch memory cannot be had.
uint32_t bal_image_difference_scale(const uint8_t *a, const uint8_t *b, uint32_t rows, uint32_t cols, int32_t scale);
uint32_t bal_image_difference(const uint8_t *a, const uint8_t *b, uint32_t rows, uint32_t cols);

// Preview: the finger blurred, normalised and scaled to out_rows x out_cols; all 255 without a
// finger. BAL_OK, BAL_NO_MEMORY, or the error of cropping or segmentation.
int32_t bal_enhance_quality(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols,
                            uint8_t *out);

// Orientation irregularity per pixel: the negated length of the 3 x 3 mean doubled-angle
// vector, modulo 256 (0 for a regular field); corners take the mean of their two edge
// neighbours; images below 3 x 3 give 0. From byte angles, or from cosine and sine images
// scaled by 16384.
void bal_irregularity(const uint8_t *orientation, uint32_t rows, uint32_t cols, uint8_t *out);
void bal_irregularity_dx_dy(const int16_t *cos_image, const int16_t *sin_image, uint32_t rows, uint32_t cols,
                            uint8_t *out);

#endif
