#ifndef HALVO_BAL_MEDIAN_H
#define HALVO_BAL_MEDIAN_H

#include <stdint.h>

// Median filters over row-major buffers; all work in place (output may be the input).
// Over a clipped window of odd size the result is the median; of even size the mean of the
// two middle values (unsigned: rounded down, signed: truncated toward zero, sum formed wide
// enough never to wrap).

// 3 x 3 median: 9 cells inside, 6 along edges, 4 at corners. An image of one row or one
// column is copied unchanged. Result: BAL_OK, or BAL_NO_MEMORY with the output untouched when
// the scratch rows cannot be allocated.
int32_t bal_median_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_median_int8(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out);
int32_t bal_median_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, uint16_t *out);
int32_t bal_median_int16(const int16_t *in, uint32_t rows, uint32_t cols, int16_t *out);
int32_t bal_median_uint32(const uint32_t *in, uint32_t rows, uint32_t cols, uint32_t *out);
int32_t bal_median_int32(const int32_t *in, uint32_t rows, uint32_t cols, int32_t *out);

// Cross median over the pixel and its 4 direct neighbours: 5 cells inside, 4 along edges,
// 3 at corners. An image of one row or one column is copied unchanged. BAL_OK or
// BAL_NO_MEMORY (output untouched).
int32_t bal_median_small_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_median_small_int8(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out);
int32_t bal_median_small_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, uint16_t *out);
int32_t bal_median_small_int16(const int16_t *in, uint32_t rows, uint32_t cols, int16_t *out);
int32_t bal_median_small_uint32(const uint32_t *in, uint32_t rows, uint32_t cols, uint32_t *out);
int32_t bal_median_small_int32(const int32_t *in, uint32_t rows, uint32_t cols, int32_t *out);

// 3 x 3 median of the one inner pixel (y, x), written to out[y * cols + x]; a pixel on the
// border or outside the image is ignored. No other output element is touched.
void bal_median_pixel(const uint8_t *in, uint32_t rows, uint32_t cols, uint32_t y, uint32_t x, uint8_t *out);

#endif
