/*
 * Turns one placement of a moved canvas over a fixed one into a correlation score and a record of
 * statistics. A single walk over the overlap gathers sums and histograms from the cell pairs that
 * are valid on both sides. The record is then derived from these totals without reading the cells
 * again. Its entropies come from an integer routine that interpolates a logarithm table.
 */
#include "pb_spectral_statistics.h"

#include <algorithm>

#include "detail/spectral_agreement.h"
#include "pb_roots.h"
#include "pb_spectral_template.h"

using namespace halvo::spectral;

// Shares in per mille; the second table holds 1000 log2(share / 1000) at the same index, so 500
// pairs with -1000. Shares must rise strictly, since the interpolation divides by the gap between
// neighbours.
const int32_t spectral_entropy_share[SPECTRAL_ENTROPY_POINTS] = {1,   10,  20,  40,  80,  120, 200, 300,
                                                                 400, 500, 600, 700, 800, 900, 1000};
const int32_t spectral_entropy_log[SPECTRAL_ENTROPY_POINTS] = {-9966, -6644, -5644, -4644, -3644, -3059, -2322, -1737,
                                                               -1322, -1000, -737,  -515,  -322,  -153,  0};

// Shannon entropy in hundredths of a bit, over bins merged in runs of group. Two equally full
// groups have share 500 and logarithm -1000, add 500000 / 10000 = 50 each and give 100. A group of
// 0 returns at once because the loop would not advance; an empty histogram gives 0.
uint32_t calculate_entropy_score(const uint32_t *hist, uint32_t bins, uint32_t group) {
    if (group == 0) return 0;
    uint64_t total = 0;
    for (uint32_t k = 0; k < bins; ++k) total += hist[k];
    if (total == 0) total = 1;

    uint64_t entropy = 0;
    for (uint32_t start = 0; start < bins; start += group) {
        uint64_t sum = 0;
        for (uint32_t k = start; k < std::min(bins, start + group); ++k) sum += hist[k];
        const int32_t share = int32_t(sum * 1000 / total);  // per mille
        // Finds the table interval around the share. An empty group extrapolates below the first
        // point, but its value is then multiplied by 0.
        int i = 1;
        while (i < SPECTRAL_ENTROPY_POINTS - 1 && share > spectral_entropy_share[i]) ++i;
        const int32_t hi = spectral_entropy_share[i], lo = spectral_entropy_share[i - 1];
        // Weight of the lower point in thousandths: share 450 lies halfway between 400 and 500, so
        // f = 500 and the value is -500 - 661 = -1161.
        const int32_t f = (hi - share) * 1000 / (hi - lo);
        const int32_t value = (1000 - f) * spectral_entropy_log[i] / 1000 + f * spectral_entropy_log[i - 1] / 1000;
        entropy += uint64_t(int64_t{value} * -share) / 10000;
    }
    return uint32_t(std::min<uint64_t>(entropy, 0xFFFF));
}

namespace {

constexpr uint32_t kOrientationBins = 32;  // orientation / 8
constexpr uint32_t kAgreementBins = kAgreementRange + 1;

// Ties go to the lowest bin, and an empty histogram gives 0.
uint16_t fullest_bin(const uint32_t *hist) {
    uint32_t best = 0;
    for (uint32_t k = 1; k < kAgreementBins; ++k)
        if (hist[k] > hist[best]) best = k;
    return uint16_t(best);
}

// isqrt(|U - V| 65536 / (U + V + 1)), the relative difference of two entropies.
uint16_t entropy_contrast(uint32_t u, uint32_t v) {
    // The 1 in the divisor covers two zero entropies and keeps the result below 256: 300 and 100
    // give isqrt(200 x 65536 / 401) = 180.
    const int64_t d = int64_t{u} - int64_t{v};
    return uint16_t(pb_sqrt_32(uint32_t((d < 0 ? -d : d) * 65536 / (int64_t{u} + v + 1))));
}

}  // namespace

// (t, v) is the position of the moved canvas on the fixed one. Without overlap the score is 0 and
// record stays as it came, so a caller has to preset the status entry to tell that case apart.
uint32_t calc_extra_scores(const uint8_t *fixed, uint32_t fixed_columns, uint32_t fixed_rows,
                           const spectral_bounding_box *fixed_box, const uint8_t *moved, uint32_t moved_columns,
                           uint32_t moved_rows, const spectral_bounding_box *moved_box, int32_t t, int32_t v,
                           int32_t *score, uint32_t weight, uint16_t *record) {
    *score = 0;
    overlap_region r;
    if (!find_overlap(fixed_columns, fixed_rows, fixed_box, moved_columns, moved_rows, moved_box, t, v, &r)) return 0;

    // Extension grids hold up to 119 x 255 pairs; the products of the differences then pass
    // 32 bits, so every sum is 64-bit.
    uint64_t agreement = 0, terms = 0, products = 0, orientation_gaps = 0, frequency_gaps = 0;
    uint32_t pairs = 0;
    uint32_t fixed_hist[kOrientationBins] = {}, moved_hist[kOrientationBins] = {};
    uint32_t sf_hist[kAgreementBins] = {}, so_hist[kAgreementBins] = {}, joint_hist[kAgreementBins] = {};
    const uint32_t fixed_stride = pb_spectral_canvas_row_bytes(fixed_columns);
    const uint32_t moved_stride = pb_spectral_canvas_row_bytes(moved_columns);
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const uint8_t *a = fixed + size_t(y) * fixed_stride + size_t(r.x0) * PB_SPECTRAL_CELL_BYTES;
        // Fixed cell (x, y) meets moved cell (x - t, y - v): at t = 2, fixed column 5 reads moved
        // column 3.
        const uint8_t *b = moved + size_t(y - v) * moved_stride + size_t(r.x0 - t) * PB_SPECTRAL_CELL_BYTES;
        for (int32_t x = r.x0; x < r.x1; ++x, a += 2, b += 2) {
            if (a[1] == 0 || b[1] == 0) continue;
            const int32_t dor = orientation_gap(a[0], b[0]), dfr = frequency_gap(a[1], b[1]);
            const int32_t so = agreement_term(dor), sf = agreement_term(dfr);
            ++pairs;
            agreement += uint64_t(so * sf);
            terms += uint64_t(so + sf);
            products += uint64_t(dor * dfr);
            orientation_gaps += uint64_t(dor);
            frequency_gaps += uint64_t(dfr);
            ++fixed_hist[a[0] / 8];
            ++moved_hist[b[0] / 8];
            ++sf_hist[sf];
            ++so_hist[so];
            // Brings the product back to the range of one term: with a range of 21, terms 21 and
            // 10 land in bin 10.
            ++joint_hist[so * sf / kAgreementRange];
        }
    }
    *score = correlation_score(agreement, pairs, pairs, weight);

    // Fewer than kMinPairs pairs are averaged as if there were that many, which holds down a tiny
    // overlap and avoids division by 0. With a minimum of 20, five perfect pairs give 5 x 441 / 20
    // = 110, not 441.
    const uint64_t n = std::max(pairs, kMinPairs);
    const uint32_t u = calculate_entropy_score(fixed_hist, kOrientationBins, 1);
    const uint32_t w = calculate_entropy_score(moved_hist, kOrientationBins, 1);
    // Merging four bins of 8 units gives 8 groups of 32 units, a coarser view of the same
    // histograms.
    const uint32_t u4 = calculate_entropy_score(fixed_hist, kOrientationBins, 4);
    const uint32_t w4 = calculate_entropy_score(moved_hist, kOrientationBins, 4);
    uint16_t *out = record + PB_SPECTRAL_STATUS_INDEX;
    out[0] = PB_SPECTRAL_STATUS_COMPUTED;
    out[1] = uint16_t(pairs);
    out[2] = uint16_t(agreement / n);
    out[3] = uint16_t(terms / n);
    // The factors under the roots keep fraction bits: 64 scales a root by 8 and 256 by 16, so a
    // mean gap of 4 is stored as 32.
    out[4] = uint16_t(pb_sqrt_32(uint32_t(products * 64 / n)));
    out[5] = uint16_t(pb_sqrt_32(uint32_t(orientation_gaps * 256 / n)));
    out[6] = uint16_t(pb_sqrt_32(uint32_t(frequency_gaps * 256 / n)));
    out[7] = entropy_contrast(u, w);
    out[8] = uint16_t(std::min(u, w));
    out[9] = entropy_contrast(u4, w4);
    out[10] = uint16_t(std::min(u4, w4));
    out[11] = uint16_t(calculate_entropy_score(sf_hist, kAgreementBins, 1));
    out[12] = uint16_t(calculate_entropy_score(so_hist, kAgreementBins, 1));
    out[13] = uint16_t(calculate_entropy_score(joint_hist, kAgreementBins, 1));
    out[14] = fullest_bin(sf_hist);
    out[15] = fullest_bin(so_hist);
    out[16] = fullest_bin(joint_hist);
    return pairs;
}
