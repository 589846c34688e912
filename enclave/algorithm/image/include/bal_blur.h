#ifndef HALVO_BAL_BLUR_H
#define HALVO_BAL_BLUR_H

#include <stdint.h>

// 3 x 3 smoothing kernels over row-major buffers (pixels, rows, columns, ..., output).
// Every kernel here works in place: the output may be the input buffer (never the mask or
// the weight image). Windows are clipped at the border: cells outside the image take no
// part and the divisor is the weight of the cells inside. Quotients truncate toward zero
// (unsigned members round down). Result: BAL_OK, or BAL_NO_MEMORY with the output untouched
// when the scratch rows cannot be allocated. Images of one row or one column follow the same
// clipped-window rule; an empty image (0 rows or 0 columns) is a no-op returning BAL_OK.

// Box mean: divisor 4 at corners, 6 along edges, 9 inside.
int32_t bal_blur_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_blur_int8(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out);
int32_t bal_blur_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, uint16_t *out);
int32_t bal_blur_int16(const int16_t *in, uint32_t rows, uint32_t cols, int16_t *out);
int32_t bal_blur_int32(const int32_t *in, uint32_t rows, uint32_t cols, int32_t *out);

// Binomial 1-2-1 x 1-2-1: divisor 9 at corners, 12 along edges, 16 inside.
int32_t bal_blur_weighted_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_blur_weighted_int8(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out);
int32_t bal_blur_weighted_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, uint16_t *out);
int32_t bal_blur_weighted_int16(const int16_t *in, uint32_t rows, uint32_t cols, int16_t *out);
int32_t bal_blur_weighted_int32(const int32_t *in, uint32_t rows, uint32_t cols, int32_t *out);

// Binomial sum / 4 (/ 2 on a last row or column of even count, / 1 at the bottom-right
// corner when both counts are even), stored wrapping: completes a field that holds samples
// only at even rows and even columns by bilinear interpolation.
int32_t bal_blur_weighted_int8_upsample(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out);

// Vertical 1-2-1 blur of the rows chosen by flags (bit 0: even rows, bit 1: odd rows);
// first and last row use (own + neighbour) / 2. Unselected rows carry their input values.
enum {
    BAL_BLUR_EVEN_ROWS = 1,
    BAL_BLUR_ODD_ROWS = 2,
};
int32_t bal_blur_vertically_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint32_t flags, uint8_t *out);

// Box mean / 9 over the frame of the given width along the border; cells outside the image
// count as `outside`. Pixels off the frame are not written. Width 0 returns at once.
int32_t bal_blur_edge_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint32_t frame_width, uint8_t outside,
                            uint8_t *out);

// Mean over the (2r + 1)^2 window of the cells within `threshold` of the centre value,
// rounded down; cells beyond the border read 255. Any size. BAL_NO_MEMORY, output untouched,
// when the padded copy cannot be allocated.
int32_t bal_blur_selective_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t radius, uint8_t threshold,
                                 uint8_t *out);

// Masked mean along the edge of the foreground (mask != 0): a pixel on the image border,
// or whose 3 x 3 window is not all foreground, becomes the mean of the foreground cells of
// its clipped window; inner foreground pixels and pixels that touch no foreground keep their
// value. Any size. BAL_NO_MEMORY when the working copy cannot be allocated.
int32_t bal_blur_fingerprint_edge_uint8(const uint8_t *in, const uint8_t *mask, uint32_t rows, uint32_t cols,
                                        uint8_t *out);
int32_t bal_blur_fingerprint_edge_int8(const int8_t *in, const uint8_t *mask, uint32_t rows, uint32_t cols,
                                       int8_t *out);
int32_t bal_blur_fingerprint_edge_uint16(const uint16_t *in, const uint8_t *mask, uint32_t rows, uint32_t cols,
                                         uint16_t *out);
int32_t bal_blur_fingerprint_edge_int16(const int16_t *in, const uint8_t *mask, uint32_t rows, uint32_t cols,
                                        int16_t *out);

// Weight-image mean: the first and last row are the plain box mean; each inner row is
// sum(weight x value) / sum(weight) over the clipped window, 0 where the weights sum to 0.
// Note the argument order: the weight image comes after the geometry.
int32_t bal_blur_with_weight_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                   uint8_t *out);
int32_t bal_blur_with_weight_int8(const int8_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights, int8_t *out);
int32_t bal_blur_with_weight_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                    uint16_t *out);
int32_t bal_blur_with_weight_int16(const int16_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                   int16_t *out);
int32_t bal_blur_with_weight_uint32(const uint32_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                    uint32_t *out);
int32_t bal_blur_with_weight_int32(const int32_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                   int32_t *out);

#endif
