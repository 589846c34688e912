#ifndef HALVO_PB_SPECTRAL_CORRELATION_H
#define HALVO_PB_SPECTRAL_CORRELATION_H

#include <stdint.h>

// Kernels of the spectral alignment search over cell grids and feature canvases (see
// pb_spectral_template.h): two bytes a cell (orientation, 256 units per half turn; frequency,
// 0 = invalid); a canvas of W columns holds W + 8 cells a row, the last 8 zero.
//
// Cell agreement of two valid cells: s_o = max(0, 21 - |do|) with do the orientation
// difference as a signed byte, s_f = max(0, 21 - |df|) with df the frequency difference;
// the pair scores s_o x s_f, 0..441.
//
// Stored grids keep the 8-bit row strides of the record format (canvases of at most 119
// columns, source grids of at most 127); the kernels compute strides and sizes in 32 bits,
// and pb_spectral_match refuses records whose geometry leaves those ranges.

// Inclusive cell rectangle of a canvas's valid cells. mode is always 0 (plain rectangle);
// two boxes of different modes are never correlated.
struct spectral_bounding_box {
    uint16_t min_column;
    uint16_t min_row;
    uint16_t max_column;
    uint16_t max_row;
    uint16_t mode;
};

// A box whose last row is this or more counts as empty.
constexpr uint16_t SPECTRAL_BOX_ROW_LIMIT = 80;

constexpr int SPECTRAL_HIST_ORI_BINS = 12;

// Resamples a source grid of W_s x H_s cells into a canvas of K x R cells (2 (K + 8) R bytes,
// all written) under rotation r (1/512 turn), shifts c, d (1/32 cell) and scales e, f (1/32:
// 32 keeps the cell size). Canvas cell (j, i) reads the source cell nearest to
//   ((W_s - 1)/2 + (32/e)(x cos + y sin), (H_s - 1)/2 + (32/f)(-x sin + y cos)),
//   (x, y) = (j - (K - 1)/2 - c/32, i - (R - 1)/2 - d/32),
// in fixed point of 4096 units a cell, rounded to the nearest with halves upward (also below
// 0); its orientation is turned by r. Cells read outside the source are (0, 0). A scale of 0
// leaves the whole canvas invalid.
void transform_features(const uint8_t *source, uint8_t source_columns, uint8_t source_rows, uint8_t *canvas,
                        uint8_t columns, uint8_t rows, int16_t rotation, int32_t shift_x, int32_t shift_y,
                        int32_t scale_x, int32_t scale_y);

// Box of the valid cells of a canvas of W x H cells; the area of the box, 0 when it is a single
// cell, ends at row 80 or beyond, or is inverted. A canvas without valid cells keeps the whole
// canvas as its box (area W x H). Callers test the low 16 bits of the area.
uint32_t get_bounding_box(const uint8_t *canvas, uint32_t columns, uint32_t rows, spectral_bounding_box *box);

// Rows the two boxes share with the moved one lowered by v: the (negative) shortfall when they
// do not meet, else 1.
int32_t refine_bounding_boxes(const spectral_bounding_box *fixed, const spectral_bounding_box *moved, int32_t v);

// 12-bin orientation histogram of the valid cells among columns x rows cells read in order
// (pass W + 8 as the columns of a canvas): bin floor((orientation + 10) / 21), 12 folded to 0.
// Returns the number of valid cells.
uint32_t hist_ori(const uint8_t *cells, uint32_t columns, uint32_t rows, uint16_t *hist);

// Correlation of a moved canvas (K x R) placed on a fixed canvas (W_B x H_B) with moved cell
// (x, y) on fixed cell (x + t, y + v). Nothing is compared (score 0, result 0) when the canvas
// overlap is below min_overlap cells. The cells compared are those of the rectangle both boxes
// cover (without boxes: the canvas overlap); both boxes or neither must be given, of one mode.
// Sparse mode visits every other row and column in up to four interleaved passes and stops once
// more than 31 pairs are seen and their extrapolation reaches min_overlap.
// score = floor(J isqrt(w isqrt(4096 n')) / 256), at most 32767, with
// J = floor(32768 S / (441 max(n, 20))) the mean agreement. Returns n', the pairs compared
// (dense) or their extrapolation ceil(4n / passes) (sparse).
uint32_t xcorr_features(const uint8_t *fixed, uint32_t fixed_columns, uint32_t fixed_rows,
                        const spectral_bounding_box *fixed_box, const uint8_t *moved, uint32_t moved_columns,
                        uint32_t moved_rows, const spectral_bounding_box *moved_box, int32_t t, int32_t v,
                        int32_t *score, uint32_t min_overlap, int sparse, uint32_t weight);

#endif
