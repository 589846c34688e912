#ifndef HALVO_BAL_THINNING_H
#define HALVO_BAL_THINNING_H

#include <stdint.h>

// Contour-peeling thinning of binary planes to one-pixel-wide skeletons, and the skeleton edit
// of the minutiae detector.
//
// A plane under thinning is addressed through row pointers (row y at plane[y]). Values: 0
// object pixel, 1 background, 2 object pixel on a contour traced in the current pass (only
// inside a call). Every object test asks for a value other than 1. Directions: north is the
// previous row, west the previous column.

// Neighbour pattern bits, set when that neighbour is an object pixel.
enum {
    BAL_NB_SE = 0x01,
    BAL_NB_S = 0x02,
    BAL_NB_SW = 0x04,
    BAL_NB_E = 0x08,
    BAL_NB_W = 0x10,
    BAL_NB_NE = 0x20,
    BAL_NB_N = 0x40,
    BAL_NB_NW = 0x80,
};

// Tracer states: the direction of the last move, diagonals as sums of their two sides.
enum {
    BAL_TRACE_N = 1,
    BAL_TRACE_S = 2,
    BAL_TRACE_W = 4,
    BAL_TRACE_E = 8,
    BAL_TRACE_NW = 5,
    BAL_TRACE_SW = 6,
    BAL_TRACE_NE = 9,
    BAL_TRACE_SE = 10,
};

// Chain code of a step (drow, dcol in -1..1): (drow + 1) + 4 * (dcol + 1); 5 is no step.
enum { BAL_CHAIN_NO_STEP = 5 };

// Thins the plane in place until a whole pass removes nothing; afterwards it holds only 0
// (skeleton) and 1. Planes of 3 rows or fewer are returned unchanged. A plane whose outermost
// rows and columns are all background is thinned as it stands; one whose objects touch them
// is thinned as though every pixel outside it were background (no access leaves the plane).
// scale (1 or 2) does not change the rule. Scratch: a chain buffer of rows x cols bytes, and for
// a framed plane with evenly spaced rows a pattern image of its size. BAL_OK, or BAL_NO_MEMORY
// with everything released and a plane of 0 and 1 as it was.
int32_t bal_contour_thin_scale(uint8_t **plane, uint32_t rows, uint32_t cols, uint32_t scale);
int32_t bal_contour_thin(uint8_t **plane, uint32_t rows, uint32_t cols);

// The kernels below take no plane size: every pixel they read or write must have all eight
// neighbours inside the plane (a background frame around the plane guarantees it).

// Traces the contour through (row, col) from the given tracer state, keeping the background on
// the left, into chain[*position...], marking its pixels 2. Stops when the walk would repeat
// its first move, or when *position reaches capacity. *position ends after the last code.
void extract_contour(uint8_t **plane, uint32_t row, uint32_t col, uint32_t state, uint32_t capacity, uint8_t *chain,
                     uint32_t *position);

// Neighbour pattern of (row, col) (BAL_NB_* bits).
uint8_t get_pattern(uint8_t *const *plane, uint32_t row, uint32_t col);

// 1 when (row, col) is an object pixel whose eight neighbours are background, else 0.
int32_t is_single_island(uint8_t *const *plane, uint32_t row, uint32_t col);

// Removes skeleton pixel (row, col) from a flat skeleton (0 skeleton, 1 background) with
// `cols` columns and its neighbour-count image: the pixel becomes 1 with count 0; then every
// skeleton pixel of its 3 x 3 block with a non-zero count has a count of 2 replaced by its
// current number of skeleton neighbours (2 can be a marker of the detector) and any other
// count lowered by one. A pixel on the first row, first or last column, or beyond the last
// column is refused (nothing changes); recounts treat pixels beyond the first row and the
// side columns as background. The plane's last row is the caller's to keep clear.
void bal_remove_skeleton_pixel(uint8_t *skeleton, uint8_t *counts, uint32_t cols, uint32_t row, uint32_t col);

#endif
