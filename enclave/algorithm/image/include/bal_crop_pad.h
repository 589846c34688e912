#ifndef HALVO_BAL_CROP_PAD_H
#define HALVO_BAL_CROP_PAD_H

#include <stdint.h>

// Windows, padding and whole-block sizing of 8-bit row-major images.
//
// Window offsets tie an output to its source: output pixel (y, x) shows source pixel
// (y + row offset, x + column offset). A positive offset counts source rows (columns) cut away
// at the top (left), a negative one rows (columns) of new content added there, so a position
// found in the output maps back to the source by adding the offsets.

// Expansion modes of the block padders.
enum {
    BAL_EXPAND_EDGE = 0,        // bal_expand_image
    BAL_EXPAND_BACKGROUND = 1,  // bal_expand_image_w_background
};

// Copies the part of the out_rows x out_cols window at (top, left) of the source (either may
// be negative) that lies inside the source; the other output pixels are left as they were.
void bal_crop_image(const uint8_t *src, int32_t rows, int32_t cols, int32_t out_rows, int32_t out_cols, int32_t top,
                    int32_t left, uint8_t *dst);

// bal_crop_image with the window centred: top = (rows - out_rows) / 2, left likewise
// (truncated toward zero; a larger output gets the odd extra row or column at the bottom/right).
void bal_crop_image_center(const uint8_t *src, int32_t rows, int32_t cols, int32_t out_rows, int32_t out_cols,
                           uint8_t *dst);

// Crops to whole blocks, the larger half of an odd remainder at the bottom/right. The output is
// a new buffer the caller frees with lib_free. 0; 9 out of memory; 14 when a side is below one
// block or the block size is 0. On failure *out is null and the other outputs are untouched.
int32_t bal_crop_block_size(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t block_size, uint8_t **out,
                            uint32_t *out_rows, uint32_t *out_cols, int32_t *row_offset, int32_t *col_offset);

// Pads every side with a remainder to whole blocks (mode BAL_EXPAND_*), the larger half of an
// odd padding at the bottom/right. 0; 9 when the output or the background estimate's scratch
// cannot be allocated (*out is then null); 14 when a side is below three blocks, the block size
// is 0, or padding is needed with a mode other than the two defined.
int32_t bal_expand_block_size(const uint8_t *src, int32_t rows, int32_t cols, uint32_t block_size, int32_t mode,
                              uint8_t **out, uint32_t *out_rows, uint32_t *out_cols, int32_t *row_offset,
                              int32_t *col_offset);

// Brings each side to whole blocks: a remainder of at most a quarter block (rounded down) is
// cropped, a larger one padded (mode BAL_EXPAND_*). Result codes as bal_expand_block_size.
int32_t bal_resize_block_size(const uint8_t *src, int32_t rows, int32_t cols, uint32_t block_size, int32_t mode,
                              uint8_t **out, uint32_t *out_rows, uint32_t *out_cols, int32_t *row_offset,
                              int32_t *col_offset);

// Places the source at (top, left) of the out_rows x out_cols output and continues it outward
// ring by ring with smoothed copies of the nearest edge. Writes nothing when the source does
// not fit at that place.
void bal_expand_image(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols,
                      uint32_t top, uint32_t left, uint8_t *dst);

// As bal_expand_image, but the border is a blurred estimate of the background taken from the
// brightest values near the image's edges. Without memory for its profiles or for the blur's
// rows it has no code to report and the border must still be filled: the output is then
// exactly what bal_expand_image gives. The block padders report 9 instead.
void bal_expand_image_w_background(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t out_rows,
                                   uint32_t out_cols, uint32_t top, uint32_t left, uint8_t *dst);

// Bytes by which bal_resize_block_size can grow a rows x cols image for (block, scale) =
// (12, 1) or (6, 2). 0 for a block size or scale of 0; saturates at UINT32_MAX.
uint32_t bal_image_pad_bytes(uint32_t rows, uint32_t cols, uint32_t block_size, int32_t scale);

#endif
