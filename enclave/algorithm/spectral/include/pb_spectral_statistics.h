#ifndef HALVO_PB_SPECTRAL_STATISTICS_H
#define HALVO_PB_SPECTRAL_STATISTICS_H

#include <stdint.h>

#include "pb_spectral_correlation.h"

// Score record of the spectral match: 19 unsigned 16-bit values owned by the caller.
//   [0]      score
//   [1]      capacity: 18 when the caller wants the extra statistics
//   [2]      status: 0 from the caller, 1 once the match accepts the request, 17 once computed
//   [3..18]  the extra statistics, in the order of calc_extra_scores
constexpr int PB_SPECTRAL_SCORE_RECORD_SIZE = 19;
constexpr int PB_SPECTRAL_SCORE_INDEX = 0;
constexpr int PB_SPECTRAL_CAPACITY_INDEX = 1;
constexpr int PB_SPECTRAL_STATUS_INDEX = 2;
constexpr int PB_SPECTRAL_EXTRA_INDEX = 3;
constexpr int PB_SPECTRAL_EXTRA_COUNT = 16;
constexpr uint16_t PB_SPECTRAL_EXTRA_CAPACITY = 18;
constexpr uint16_t PB_SPECTRAL_STATUS_ACCEPTED = 1;
constexpr uint16_t PB_SPECTRAL_STATUS_COMPUTED = 17;

// Points of the entropy table: shares P in per mille and L = floor(1000 log2(P / 1000)).
constexpr int SPECTRAL_ENTROPY_POINTS = 15;
extern const int32_t spectral_entropy_share[SPECTRAL_ENTROPY_POINTS];
extern const int32_t spectral_entropy_log[SPECTRAL_ENTROPY_POINTS];

// Agreement statistics of the two canvases placed as for xcorr_features (moved cell (x, y) on
// fixed cell (x + t, y + v)), over every pair of valid cells of the overlap, without any
// minimum overlap and always dense. *score receives the dense correlation score. The record
// (which must be given) receives, with n pairs, N = max(n, 20), s_o, s_f the agreement terms,
// do, df the orientation and frequency differences, integer divisions and isqrt = pb_sqrt_32:
//   [2] 17                     [3] n
//   [4] sum(s_o s_f) / N       [5] sum(s_o + s_f) / N
//   [6] isqrt(64 sum(|do| |df|) / N)
//   [7] isqrt(256 sum|do| / N) [8] isqrt(256 sum|df| / N)
//   [9] isqrt(|U - V| 65536 / (U + V + 1)), U, V the entropies of the fixed and moved
//       orientation histograms (32 bins of orientation / 8)     [10] min(U, V)
//   [11], [12] the same over groups of 4 bins
//   [13] [14] [15] entropies of the s_f, s_o and s_o s_f / 21 histograms (22 bins)
//   [16] [17] [18] their fullest bins (first on ties, 0 when empty)
// Sums are 64-bit. Returns n; 0 with nothing written when the boxes are unusable (see
// xcorr_features) or the overlap ends above row 0.
uint32_t calc_extra_scores(const uint8_t *fixed, uint32_t fixed_columns, uint32_t fixed_rows,
                           const spectral_bounding_box *fixed_box, const uint8_t *moved, uint32_t moved_columns,
                           uint32_t moved_rows, const spectral_bounding_box *moved_box, int32_t t, int32_t v,
                           int32_t *score, uint32_t weight, uint16_t *record);

// 100 x the Shannon entropy in bits of the histogram after merging each run of group bins (the
// last run may be shorter), from the entropy table: each group's share c in per mille is
// interpolated linearly between the table points and contributes -c L(c) / 10000 (truncating
// divisions). 0 to 65535.
uint32_t calculate_entropy_score(const uint32_t *hist, uint32_t bins, uint32_t group);

#endif
