#ifndef HALVO_PB_SPECTRAL_HR_SEARCH_H
#define HALVO_PB_SPECTRAL_HR_SEARCH_H

#include <stdint.h>

#include "pb_spectral_hr_template.h"

// Alignment search of the high-resolution spectral match (pb_spectral_hr_match.h): the first
// template is resampled onto a rotated, sub-block-shifted canvas and correlated with the
// second template's canvas; a hill climb over rotation and shift keeps the best state.
//
// Units: rotation in 1/512 turn (a step changes a doubled-angle orientation byte by one),
// shifts in 1/32 block. A state (rot, h, g) pairs cell (i, j) of the second template with
// the cell of the first that lies, about the two grids' centres, at the second's position
// less (h, g) / 32 blocks, turned back by rot. The whole part of a shift, floor(h / 32), is
// applied when two canvases are compared; the fraction, h mod 32 (non-negative), when the
// first template is resampled. Positions round half up: floor(v / 4096 + 1/2).

struct spectral_hr_state {
    int32_t rot;    // 1/512 turn
    int32_t h;      // column shift, 1/32 block
    int32_t g;      // row shift, 1/32 block
    int32_t score;  // set by xcorr_features_hr
    int32_t count;  // cells compared, set by xcorr_features_hr
};

// Inclusive cell bounds.
struct spectral_hr_box {
    int32_t first_col, first_row, last_col, last_row;
};

// Cells of two bytes {orientation, frequency}; frequency 0 marks an empty cell. Rows are
// 2 x cols bytes rounded up to a multiple of 8.
struct spectral_hr_canvas {
    uint8_t *cells;
    int32_t rows, cols;
    uint32_t stride;
};

inline uint32_t spectral_hr_canvas_stride(uint32_t cols) { return (2 * cols + 7) & ~7u; }

// {m, o, -o, m, X0, Y0}, m and o the cosine and sine x 4096 (truncated from the 16384 scale):
// canvas cell (i, j) lies over template column (X0 + i o + j m) / 4096 and row
// (Y0 + i m - j o) / 4096, the canvas centred on the template (Rt x Wt blocks), turned by rot
// and shifted by h mod 32 and g mod 32. Every division truncates toward zero.
void init_align_matrix(int32_t matrix[6], int32_t template_rows, int32_t template_cols, int32_t canvas_rows,
                       int32_t canvas_cols, int32_t rot, int32_t h, int32_t g);

// Clears the canvas and fills every cell that lies over a block with the block's orientation
// plus rot (mod 256) and its frequency, valid or not (an invalid decoded block carries
// frequency 0 with the default group sizes). The box becomes the whole canvas. The result
// depends on (h mod 32, g mod 32, rot) only.
void transform_features_hr(const pb_spectral_hr_template *templ, spectral_hr_canvas *canvas,
                           const spectral_hr_state *state, spectral_hr_box *box);

// Cell (i, j) of A pairs with cell (i - ra, j - ca) of E, ca = floor(h / 32) - (E cols -
// A cols) / 2 and ra likewise, over the boxes' overlap. With fewer than two overlapping rows
// or columns, score and count are 0. Otherwise over the pairs of non-empty cells: count k and
// the sum of max(0, 21 - |do|) x max(0, 21 - |df|) (do the orientation difference as a signed
// byte); with K = max(k, 20), score = ((sum x 32768 / (441 K)) >> 1) x
// isqrt(isqrt(4096 K) x 59), count = k (score 0 when k = 0).
void xcorr_features_hr(const spectral_hr_canvas *a, const spectral_hr_box *box_a, const spectral_hr_canvas *e,
                       const spectral_hr_box *box_e, spectral_hr_state *state);

// Transform cache: 32 resampled canvases of one side, keyed by (h mod 32, g mod 32, rot),
// most recently added first.
constexpr int SPECTRAL_HR_CACHE_ENTRIES = 32;

struct spectral_hr_cache_entry {
    int32_t h_fraction, g_fraction, rot;
    int32_t in_use;
    spectral_hr_canvas canvas;
    spectral_hr_box box;
};

struct spectral_hr_cache {
    spectral_hr_cache_entry *order[SPECTRAL_HR_CACHE_ENTRIES];  // order[0] the newest
    spectral_hr_cache_entry entries[SPECTRAL_HR_CACHE_ENTRIES];
    uint8_t *memory;      // every canvas, one allocation
    uint32_t transforms;  // misses so far
};

// Allocates the 32 canvases of side x side cells, every entry unused. 0, or BAL_NO_MEMORY
// (nothing held). side must lie in 0..4096.
int32_t spectral_hr_cache_init(spectral_hr_cache *cache, int32_t side);
void spectral_hr_cache_release(spectral_hr_cache *cache);

// The entry holding the template resampled for the state. A hit leaves the order as it is; a
// miss takes the last entry, moves the others one place back, and refills it as entry 0.
spectral_hr_cache_entry *get_active_entry(const pb_spectral_hr_template *templ, spectral_hr_cache *cache,
                                          const spectral_hr_state *state);

// Visited ring: the last 16 new states, as keys relative to the start state
// ((rot - start rot + 32) x 64 + (g - start g) / 16 + 32) x 64 + (h - start h) / 16 + 32,
// which within the search ranges (rotation within 31, shifts multiples of 16 within 511) are
// distinct and never 0, so the initial zeros match nothing.
constexpr int SPECTRAL_HR_RING_SLOTS = 16;

// 1 when the state's key is in the ring; otherwise writes it at *slot, advances *slot
// modulo 16 and returns 0.
int32_t is_already_visited(int32_t rot, int32_t h, int32_t g, int32_t start_rot, int32_t start_h, int32_t start_g,
                           int32_t ring[SPECTRAL_HR_RING_SLOTS], int32_t *slot);

// The hill climb.
struct spectral_hr_search_params {
    int32_t rotation_range;  // 0..31 steps either side of the start
    int32_t shift_range;     // 0..511 units either side of the start, each way
    int32_t min_pairs;       // a candidate needs at least this many compared cells
};

// Both switches change only the cost of the search, never its result; tests turn them off.
struct spectral_hr_search_options {
    bool transform_cache;
    bool visited_ring;
};

struct spectral_hr_search_stats {
    uint32_t evaluations;  // states scored
    uint32_t transforms;   // resamplings of the first template
};

// From the start state: score it; sweep the rotations within the range at the start shift;
// then at most 5 coarse rounds (rotation -1, 0, +1; row shift 0, -32, +32; column shift 0,
// -32, +32, nested in that order) and at most 5 fine rounds (shifts -16, 0, +16) around the
// current state. Each sweep and round starts from the current state: its best is the current
// state until a candidate scores strictly higher with at least min_pairs cells, and a round
// whose best keeps the current score ends the rounds of its kind. Candidates equal to the
// start, beyond a range, or (with the ring) seen recently are not scored. The first template
// is resampled on side x side canvases, the second laid out as it is.
// *result receives the final state. 0 or BAL_NO_MEMORY. stats may be null.
int32_t spectral_hr_search(const pb_spectral_hr_template *first, const pb_spectral_hr_template *second, int32_t side,
                           const spectral_hr_state *start, const spectral_hr_search_params *params,
                           spectral_hr_search_options options, spectral_hr_state *result,
                           spectral_hr_search_stats *stats);

#endif
