#ifndef HALVO_BAL_HISTOGRAM_H
#define HALVO_BAL_HISTOGRAM_H

#include <stdint.h>

// Ghost removal, grey-level histograms and statistics, brightness curves.
// 8-bit row-major images given as (pixels, rows, columns). An empty image (0 rows or
// 0 columns, or a negative count) is accepted everywhere and reads no pixel.

// Looks at the grey histogram of the dark blocks (block mean below a level near the
// brightest pixel); when it shows a faint second mode beside the ridge mode, pushes the
// pixels lighter than the valley between them toward white. The output (may be the source)
// is always the source first; returns 1 when ghost pixels were filtered, else 0. Without
// scratch memory or without a whole block the output stays the plain copy and the result
// is 0.
int32_t bal_ghost_remove_bs(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst, uint32_t block_size);
// bal_ghost_remove_bs with 12-pixel blocks.
int32_t bal_ghost_remove(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst);

// In place: an interior pixel v above the level becomes v + (n * (255 - v)) >> 3, n being
// the number of its 8 neighbours (values before the pass) above the level; a frame pixel
// above the level becomes 255. Left unchanged when its two row buffers cannot be allocated.
void bal_filter_ghost(uint8_t *img, uint32_t rows, uint32_t cols, uint8_t level);

// 256 counters, cleared first, one per grey level.
void bal_image_histogram(const uint8_t *pixels, int32_t rows, int32_t cols, uint32_t *hist);
// 2^bits counters (bits 1..8), counter p >> (8 - bits); other bit counts write nothing.
void bal_image_histogram_n(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t bits, uint32_t *hist);

// Statistics of a 256-bin histogram over n pixels; truncating unsigned division. The sums
// are formed in 64 bits so that large images cannot wrap them. n = 0 gives 0.
uint32_t bal_hist_mean(const uint32_t *hist, uint32_t n);
uint32_t bal_hist_var(const uint32_t *hist, uint8_t mean, uint32_t n);
// Integer standard deviation: pb_sqrt_24_5(var << 18) >> 2 with a 32-bit shift, i.e.
// floor(sqrt(var)) for variances below 16384 (larger ones lose their top bits).
uint32_t bal_hist_std(const uint32_t *hist, uint8_t mean, uint32_t n);

// Variance (and standard deviation) of an image through its histogram; the truncated mean
// is written to *mean_out when given. An empty image gives 0 (and mean 0).
uint32_t bal_image_var(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t *mean_out);
uint32_t bal_image_std(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t *mean_out);

// Histogram equalisation in place: p -> (C[p] * 255) / n, C the cumulative count.
// n <= 0 changes nothing.
void hist_eq(uint8_t *pixels, int32_t n);

// Clears k counters and counts each value for its nearest centre (first one on a tie).
void hist_int(const int32_t *values, int32_t m, int32_t *counters, const int32_t *centres, int32_t k);

// Moves each pixel percentage % of the way to white (brighten) or black (darken);
// percentages above 100 act as 100. Truncating. The output may be the source.
void bal_image_brighten(const uint8_t *src, int32_t rows, int32_t cols, uint32_t percentage, uint8_t *dst);
void bal_image_darken(const uint8_t *src, int32_t rows, int32_t cols, uint32_t percentage, uint8_t *dst);

#endif
