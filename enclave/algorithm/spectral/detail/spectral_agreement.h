#ifndef HALVO_SPECTRAL_DETAIL_SPECTRAL_AGREEMENT_H
#define HALVO_SPECTRAL_DETAIL_SPECTRAL_AGREEMENT_H

// Private helpers shared by the correlation kernels and the extra statistics: the cell
// agreement terms, the overlap region of two placed canvases and the correlation score.

#include <stdint.h>

#include "pb_spectral_correlation.h"

namespace halvo::spectral {

constexpr int32_t kAgreementRange = 21;  // s = max(0, 21 - |difference|)
constexpr int32_t kMaxAgreement = kAgreementRange * kAgreementRange;
constexpr uint32_t kMinPairs = 20;  // fewer pairs are scored as if there were 20

constexpr int32_t orientation_gap(uint8_t a, uint8_t b) {
    const int32_t d = static_cast<int8_t>(static_cast<uint8_t>(a - b));
    return d < 0 ? -d : d;
}
constexpr int32_t frequency_gap(uint8_t a, uint8_t b) { return a > b ? a - b : b - a; }
constexpr int32_t agreement_term(int32_t gap) { return gap < kAgreementRange ? kAgreementRange - gap : 0; }

// Cells [x0, x1) x [y0, y1) of the fixed canvas; the moved partner of (x, y) is (x - t, y - v).
struct overlap_region {
    int32_t x0, x1, y0, y1;
};

// The rectangle to compare: from the two boxes when both are given (each must then be of the
// same mode), else the canvas overlap at (t, v). false when there is nothing to compare and
// nothing may be written (a box missing or of another mode, or a region ending above row 0).
// The region is also bounded by both canvases, which changes nothing for boxes taken from them.
bool find_overlap(uint32_t fixed_columns, uint32_t fixed_rows, const spectral_bounding_box *fixed_box,
                  uint32_t moved_columns, uint32_t moved_rows, const spectral_bounding_box *moved_box, int32_t t,
                  int32_t v, overlap_region *region);

// floor(J isqrt(w isqrt(4096 n')) / 256), 32767 when J isqrt(...) exceeds 0x7FFFFF, with
// J = floor(32768 S / (441 max(n, 20))). The inner product saturates at 32 bits.
int32_t correlation_score(uint64_t agreement_sum, uint32_t pairs, uint32_t pairs_extrapolated, uint32_t weight);

// Dense agreement sums over a region: the number of valid pairs and the sum of s_o x s_f.
struct dense_sums {
    uint32_t pairs;
    uint32_t agreement;
};
// The plain loop, and the vector form that pb_spectral_match uses (identical results; it reads
// up to seven cells past the region's right edge, inside the canvas padding).
dense_sums dense_sums_scalar(const uint8_t *fixed, uint32_t fixed_columns, const uint8_t *moved, uint32_t moved_columns,
                             int32_t t, int32_t v, const overlap_region &region);
dense_sums dense_sums_vector(const uint8_t *fixed, uint32_t fixed_columns, const uint8_t *moved, uint32_t moved_columns,
                             int32_t t, int32_t v, const overlap_region &region);

}  // namespace halvo::spectral

#endif
