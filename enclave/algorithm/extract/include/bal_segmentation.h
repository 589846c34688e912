#ifndef HALVO_BAL_SEGMENTATION_H
#define HALVO_BAL_SEGMENTATION_H

#include <stdint.h>

// bal_segmentation_flag_edge lives with the block statistics it serves first.
#include "bal_normalize.h"

// Finger segmentation: a block mask (one byte per block, row-major, 1 finger, 0 background)
// over an image of exactly block_rows x b by block_cols x b pixels, and small tools around it.
// Raw row-major buffers, rows before columns.
//
// scale: 1 for images at about 500 dpi (segmented at half size with blocks of b / 2), 2 for
// half-resolution images (segmented as they are).

// Foreground where a block is darker than a threshold of the block means or, if not, richer
// in gradient energy than a threshold of the block energies; then bal_filter_segmented.
// BAL_OK; BAL_OUT_OF_RANGE (mask untouched) when the image is not the block grid's size, the
// grid is empty or the working block edge is 0; BAL_NO_MEMORY; or the result of
// bal_filter_segmented.
int32_t bal_segment_image_scale(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_rows,
                                uint32_t block_cols, uint32_t b, uint8_t *mask, int32_t scale);
// Always segmented at half size.
int32_t bal_segment_image(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_rows, uint32_t block_cols,
                          uint32_t b, uint8_t *mask);

// Iterative two-class threshold of the bytes' histogram from the start threshold t0: t moves
// to (upper mean + 4 x lower mean) / 5 until it moves by at most 2. Returns the last value
// computed (0..255).
int32_t bal_find_opt_threshold(const uint8_t *bytes, uint32_t rows, uint32_t cols, uint8_t t0);

// In place: isolated blocks and single holes, weak corner and border blocks, every region but
// the largest (4-connected; the first in row-major order on a tie), enclosed background
// (touching at most one grid side) filled, then opening and majority smoothing. BAL_OK,
// BAL_NO_MEMORY (mask partly cleaned), or the result of the opening or of the smoothing.
int32_t bal_filter_segmented(uint8_t *mask, uint32_t block_rows, uint32_t block_cols);

// Centre of the finger blocks in pixels: b / 2 + b x (mean block index), truncated; the image
// centre (rows / 2, cols / 2) without finger blocks.
void bal_segmentation_center(const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t b, uint32_t rows,
                             uint32_t cols, uint32_t *centre_row, uint32_t *centre_col);

// Edge tests of block (row, col). Flag 2: a finger block on the grid border or next to a
// background block (4-neighbours) gives 1. Flag 4: a background block next to a finger block
// gives 1 (with flag 2 too, for background blocks). Otherwise 0.
enum {
    BAL_SEG_EDGE_FOREGROUND = 2,
    BAL_SEG_EDGE_BACKGROUND = 4,
};
int32_t bal_segmentation_at_edge(const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t row,
                                 uint32_t col, uint32_t flags);

// Copies the b x b pixels of every finger block from src to dst and fills the others with 255;
// both images have the given row stride in bytes. The reserved argument is not read.
void bal_segment_apply(const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t b, const uint8_t *src,
                       const void *reserved, uint32_t stride, uint8_t *dst);

// dst = 1 where src differs from value, else 0. Returns dst.
uint8_t *bal_get_mask(const uint8_t *src, uint16_t rows, uint16_t cols, uint8_t value, uint8_t *dst);

// The finger's window between bright margins (columns or rows with mean above 211), widened by
// 16 pixels and kept inside the image. Without scratch memory the outputs are not written.
void bal_get_crop_area(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t *out_rows, int32_t *out_cols,
                       int32_t *row_offset, int32_t *col_offset);

// Replaces the background (pixel mask 0) by a smooth continuation of the grey levels along the
// finger's edge. dst may be src. Without scratch memory dst is not written.
void bal_mask_image(const uint8_t *src, uint32_t rows, uint32_t cols, const uint8_t *pixel_mask, uint8_t *dst);

#endif
