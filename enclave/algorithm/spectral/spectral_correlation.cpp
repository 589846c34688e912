/*
 * Measures how well two grids of two-byte cells, orientation then frequency with frequency 0 for
 * an empty cell, agree when one is shifted over the other. transform_features resamples a packed
 * grid, rotated, scaled and shifted, onto a zeroed canvas with padded rows, and get_bounding_box
 * can then find the occupied part of that canvas. xcorr_features takes two canvases and a shift,
 * has find_overlap cut out the common region, sums the agreement of its cell pairs densely or on a
 * sparse lattice, and turns the sums into a score with correlation_score. Nothing is kept between
 * calls except constant tables.
 */
#include "pb_spectral_correlation.h"

#include <string.h>

#include <algorithm>
#include <array>

#include "detail/spectral_agreement.h"
#include "pb_angles.h"
#include "pb_roots.h"
#include "pb_spectral_template.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvo::spectral {
namespace {

// s_o by the orientation difference as a byte, s_f by the frequency difference + 255.
constexpr std::array<uint8_t, 256> kOrientationTerm = [] {
    std::array<uint8_t, 256> t{};
    // The index is the byte difference of two orientations and wraps at the half turn: 4 against
    // 14 gives 246, a gap of 10.
    for (int d = 0; d < 256; ++d) t[d] = uint8_t(agreement_term(orientation_gap(uint8_t(d), 0)));
    return t;
}();
constexpr std::array<uint8_t, 511> kFrequencyTerm = [] {
    std::array<uint8_t, 511> t{};
    // Index 255 stands for equal frequencies. Frequencies do not wrap, so the distance from the
    // middle is the gap.
    for (int d = 0; d < 511; ++d) t[d] = uint8_t(agreement_term(d < 255 ? 255 - d : d - 255));
    return t;
}();

// A pair counts when both cells hold a frequency. If either term is 0 it still counts in pairs but
// adds no agreement, which lowers the mean.
inline void accumulate(const uint8_t *a, const uint8_t *b, uint32_t &pairs, uint32_t &agreement) {
    if (a[1] == 0 || b[1] == 0) return;
    ++pairs;
    agreement += uint32_t{kOrientationTerm[uint8_t(a[0] - b[0])]} * kFrequencyTerm[a[1] - b[1] + 255];
}

// Neither x nor y may be negative, because both are converted to size_t; the clipping in
// find_overlap ensures this for both canvases.
inline const uint8_t *cell(const uint8_t *canvas, uint32_t columns, int32_t x, int32_t y) {
    return canvas + size_t(y) * pb_spectral_canvas_row_bytes(columns) + size_t(x) * PB_SPECTRAL_CELL_BYTES;
}

}  // namespace

// Gives the region in the fixed grid's coordinates, x1 and y1 exclusive; the moved cell under
// fixed (x, y) is (x - t, y - v). Boxes must come as a pair with equal modes, otherwise the result
// is false. A true result can still carry an empty region, so the caller has to test for that.
bool find_overlap(uint32_t fixed_columns, uint32_t fixed_rows, const spectral_bounding_box *fixed_box,
                  uint32_t moved_columns, uint32_t moved_rows, const spectral_bounding_box *moved_box, int32_t t,
                  int32_t v, overlap_region *region) {
    int32_t x0, x1, y0, y1;
    if (fixed_box || moved_box) {
        if (!fixed_box || !moved_box || fixed_box->mode != moved_box->mode) return false;
        y0 = std::max<int32_t>(v + moved_box->min_row, fixed_box->min_row);
        // Box limits are inclusive, hence the + 1. With fixed rows 2..20, moved rows 0..10 and v =
        // 5, y0 is 5 and y1 is 5 + min(11, 16) = 16, covering rows 5..15.
        y1 = y0 + std::min<int32_t>(moved_box->max_row + 1 - (y0 - v), fixed_box->max_row + 1 - y0);
        if (y1 < 0) return false;
        x0 = std::max<int32_t>(t + moved_box->min_column, fixed_box->min_column);
        x1 = x0 + std::min<int32_t>(fixed_box->max_column + 1 - x0, moved_box->max_column + 1 - (x0 - t));
    } else {
        // A positive shift uses up fixed columns, a negative one moved columns: widths 40 and 30
        // share 20 columns at t = 20 and 25 at t = -5.
        const int32_t width =
            std::min<int32_t>(int32_t(fixed_columns) - std::max(t, 0), int32_t(moved_columns) + std::min(t, 0));
        const int32_t height =
            std::min<int32_t>(int32_t(fixed_rows) - std::max(v, 0), int32_t(moved_rows) + std::min(v, 0));
        x0 = std::max(t, 0);
        y0 = std::max(v, 0);
        x1 = x0 + width;
        y1 = y0 + height;
    }
    // Boxes are not tied to the grid sizes, so the region is clipped to both grids, which keeps
    // every cell read inside both canvases.
    region->x0 = std::max({x0, t, 0});
    region->y0 = std::max({y0, v, 0});
    region->x1 = std::min({x1, int32_t(fixed_columns), int32_t(moved_columns) + t});
    region->y1 = std::min({y1, int32_t(fixed_rows), int32_t(moved_rows) + v});
    return true;
}

// The score grows with the mean agreement, the fourth root of the pair count and the square root
// of the weight. With a mean of 32768 (full agreement), 100 extrapolated pairs and weight 10, the
// count root is 640, the root of 6400 is 80, and the score is 32768 x 80 / 256 = 10240. Fewer than
// kMinPairs pairs are averaged as if there were kMinPairs, so a tiny overlap cannot reach the full
// mean.
int32_t correlation_score(uint64_t agreement_sum, uint32_t pairs, uint32_t pairs_extrapolated, uint32_t weight) {
    const uint64_t mean = agreement_sum * 32768 / (uint64_t{std::max(pairs, kMinPairs)} * kMaxAgreement);
    const uint64_t count_root =
        pb_sqrt_32(uint32_t(std::min<uint64_t>(uint64_t{4096} * pairs_extrapolated, UINT32_MAX)));
    // Capped, because a plain cast to 32 bits would wrap a large weight to a small root.
    const uint64_t inner = std::min<uint64_t>(uint64_t{weight} * count_root, UINT32_MAX);
    const uint64_t product = mean * pb_sqrt_32(uint32_t(inner));
    return product > 0x7FFFFF ? 0x7FFF : int32_t(product / 256);
}

dense_sums dense_sums_scalar(const uint8_t *fixed, uint32_t fixed_columns, const uint8_t *moved, uint32_t moved_columns,
                             int32_t t, int32_t v, const overlap_region &r) {
    dense_sums s{0, 0};
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const uint8_t *a = cell(fixed, fixed_columns, r.x0, y);
        const uint8_t *b = cell(moved, moved_columns, r.x0 - t, y - v);
        for (int32_t x = r.x0; x < r.x1; ++x, a += 2, b += 2) accumulate(a, b, s.pairs, s.agreement);
    }
    return s;
}

#if defined(__SSE2__)
// Eight cells a step as 16-bit lanes (low byte orientation, high byte frequency). Lanes past the
// region's end are masked, so the result never depends on what the padding holds.
dense_sums dense_sums_vector(const uint8_t *fixed, uint32_t fixed_columns, const uint8_t *moved, uint32_t moved_columns,
                             int32_t t, int32_t v, const overlap_region &r) {
    const int32_t width = r.x1 - r.x0;
    if (width <= 0 || r.y1 <= r.y0) return {0, 0};
    const __m128i low_byte = _mm_set1_epi16(0x00FF);
    const __m128i range = _mm_set1_epi16(kAgreementRange);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    __m128i agreement = zero;  // 32-bit lanes
    __m128i pairs = zero;      // 16-bit lanes: at most 255 rows x 15 steps each
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const uint8_t *a = cell(fixed, fixed_columns, r.x0, y);
        const uint8_t *b = cell(moved, moved_columns, r.x0 - t, y - v);
        // Each step loads eight whole cells, so up to seven cells past the region's end are read
        // and must be readable, even in the last row.
        for (int32_t x = 0; x < width; x += 8, a += 16, b += 16) {
            const __m128i ca = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
            const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
            const __m128i fa = _mm_srli_epi16(ca, 8);
            const __m128i fb = _mm_srli_epi16(cb, 8);
            // Orientation difference as a signed byte, widened.
            __m128i d = _mm_sub_epi16(_mm_and_si128(ca, low_byte), _mm_and_si128(cb, low_byte));
            // Shifting up and back sign-extends the low byte and so wraps the difference: 250 - 4
            // = 246 becomes -10.
            d = _mm_srai_epi16(_mm_slli_epi16(d, 8), 8);
            const __m128i so = _mm_max_epi16(_mm_sub_epi16(range, _mm_max_epi16(d, _mm_sub_epi16(zero, d))), zero);
            const __m128i df = _mm_sub_epi16(fa, fb);
            const __m128i sf = _mm_max_epi16(_mm_sub_epi16(range, _mm_max_epi16(df, _mm_sub_epi16(zero, df))), zero);
            const __m128i invalid = _mm_or_si128(_mm_cmpeq_epi16(fa, zero), _mm_cmpeq_epi16(fb, zero));
            // For a width of 19 the third step has x = 16 and a limit of 3, so lanes 0..2 count.
            const __m128i inside = _mm_cmplt_epi16(lane, _mm_set1_epi16(int16_t(std::min(width - x, 8))));
            const __m128i valid = _mm_andnot_si128(invalid, inside);
            // The multiply-add by ones widens the products to 32 bits before they are summed. It
            // reads them as signed, so a product must stay below 32768.
            agreement = _mm_add_epi32(agreement, _mm_madd_epi16(_mm_and_si128(_mm_mullo_epi16(so, sf), valid), ones));
            // A valid lane is all ones, that is -1, so subtracting it adds one pair.
            pairs = _mm_sub_epi16(pairs, valid);
        }
    }
    alignas(16) uint32_t sums[4], counts[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(sums), agreement);
    _mm_store_si128(reinterpret_cast<__m128i *>(counts), _mm_madd_epi16(pairs, ones));
    return {counts[0] + counts[1] + counts[2] + counts[3], sums[0] + sums[1] + sums[2] + sums[3]};
}
#else
dense_sums dense_sums_vector(const uint8_t *fixed, uint32_t fixed_columns, const uint8_t *moved, uint32_t moved_columns,
                             int32_t t, int32_t v, const overlap_region &r) {
    return dense_sums_scalar(fixed, fixed_columns, moved, moved_columns, t, v, r);
}
#endif

}  // namespace halvo::spectral

using namespace halvo::spectral;

// Maps backwards: each canvas cell looks up its nearest source cell, so rotation or enlargement
// leaves no holes. Shifts are in 1/32 cell, and rotation uses the orientation unit, 256 to a half
// turn.
void transform_features(const uint8_t *source, uint8_t source_columns, uint8_t source_rows, uint8_t *canvas,
                        uint8_t columns, uint8_t rows, int16_t rotation, int32_t shift_x, int32_t shift_y,
                        int32_t scale_x, int32_t scale_y) {
    const uint32_t stride = pb_spectral_canvas_row_bytes(columns);
    // Canvas cells that map outside the source are skipped below and rely on this clearing, as
    // does the padding, which get_bounding_box also scans.
    memset(canvas, 0, size_t(stride) * rows);
    if (scale_x == 0 || scale_y == 0) return;

    // Source positions in 4096 units a cell.
    const int32_t cosine = pb_cos14_(uint32_t(128 * int32_t(rotation)));
    const int32_t sine = pb_sin14_(uint32_t(128 * int32_t(rotation)));
    const int32_t ux = 8 * cosine / scale_x, mx = 8 * sine / scale_x;
    const int32_t uy = -8 * sine / scale_y, my = 8 * cosine / scale_y;
    const int64_t cx = int64_t{shift_x} + 16 * (int32_t(columns) - 1);
    const int64_t cy = int64_t{shift_y} + 16 * (int32_t(rows) - 1);
    // The source centre plus the mapped offset of canvas cell (0, 0) from the shifted canvas
    // centre. With 41 columns on both sides, ux = 4096, mx = 0 and no shift, this is 81920 - 4096
    // x 640 / 32 = 0, the first source column.
    const int32_t x0 = 2048 * (int32_t(source_columns) - 1) + int32_t((-ux * cx - mx * cy) / 32);
    const int32_t y0 = 2048 * (int32_t(source_rows) - 1) + int32_t((-uy * cx - my * cy) / 32);
    const uint8_t turn = uint8_t(rotation);

    for (int32_t i = 0; i < rows; ++i) {
        int32_t x = x0 + i * mx, y = y0 + i * my;
        uint8_t *out = canvas + size_t(i) * stride;
        for (int32_t j = 0; j < columns; ++j, x += ux, y += uy, out += 2) {
            const int32_t sx = (x + 2048) >> 12;  // nearest, halves upward, also below 0
            const int32_t sy = (y + 2048) >> 12;
            if (sx < 0 || sy < 0 || sx >= source_columns || sy >= source_rows) continue;
            const uint8_t *in = source + (size_t(sy) * source_columns + sx) * PB_SPECTRAL_CELL_BYTES;
            // The byte sum wraps at the half turn, as orientations do. An empty source cell also
            // gets a turned orientation, so readers must judge a cell by its frequency.
            out[0] = uint8_t(in[0] + turn);
            out[1] = in[1];
        }
    }
}

// Limits are inclusive and the result is the box area in cells. A canvas without valid cells keeps
// the full grid as its box and returns that area, while a box of one cell or one reaching the row
// limit returns 0.
uint32_t get_bounding_box(const uint8_t *canvas, uint32_t columns, uint32_t rows, spectral_bounding_box *box) {
    *box = {0, 0, uint16_t(columns - 1), uint16_t(rows - 1), 0};
    const uint32_t stride = columns + PB_SPECTRAL_CANVAS_PAD;
    const uint32_t cells = stride * rows;
    uint32_t first = cells, last = 0;
    for (uint32_t k = 0; k < cells; ++k)
        if (canvas[2 * k + 1]) {
            first = k;
            break;
        }
    if (first < cells) {
        for (uint32_t k = cells; k-- > first;)
            if (canvas[2 * k + 1]) {
                last = k;
                break;
            }
        *box = {uint16_t(first % stride), uint16_t(first / stride), uint16_t(last % stride), uint16_t(last / stride),
                0};
    }
    if (box->max_row >= SPECTRAL_BOX_ROW_LIMIT || box->min_row > box->max_row) return 0;

    // The first and last valid cells fix the rows but not the columns. If they are the only ones,
    // at row 2 column 9 and row 8 column 4, the columns start as 9..4 and this pass turns them
    // into 4..9.
    for (uint32_t y = box->min_row; y <= box->max_row && first < cells; ++y) {
        const uint8_t *row = canvas + size_t(y) * stride * PB_SPECTRAL_CELL_BYTES;
        uint32_t x = 0;
        while (x < stride && row[2 * x + 1] == 0) ++x;
        // Skipping empty rows also guarantees that the backward scan below meets a valid cell and
        // stops.
        if (x == stride) continue;
        if (x < box->min_column) box->min_column = uint16_t(x);
        uint32_t z = stride - 1;
        while (row[2 * z + 1] == 0) --z;
        if (z > box->max_column) box->max_column = uint16_t(z);
    }
    if (box->min_column > box->max_column) return 0;
    if (box->min_column == box->max_column && box->min_row == box->max_row) return 0;
    return (uint32_t(box->max_column) - box->min_column + 1) * (uint32_t(box->max_row) - box->min_row + 1);
}

// Compares rows only. Fixed and moved rows 0..9 give 1 at v = 10, where they just touch, and -2 at
// v = 12, where two rows lie between them.
int32_t refine_bounding_boxes(const spectral_bounding_box *fixed, const spectral_bounding_box *moved, int32_t v) {
    const int32_t shared = std::min<int32_t>(moved->max_row + v, fixed->max_row) -
                           std::max<int32_t>(moved->min_row + v, fixed->min_row) + 1;
    return shared < 0 ? shared : 1;
}

// Cells are packed here, without the canvas padding. Empty cells are left out of both the
// histogram and the returned count.
uint32_t hist_ori(const uint8_t *cells, uint32_t columns, uint32_t rows, uint16_t *hist) {
    // floor((orientation + 10) / 21), 12 folded to 0.
    static constexpr std::array<uint8_t, 256> kBin = [] {
        std::array<uint8_t, 256> t{};
        // Orientations 242..255 reach 12 and join 0..10 in bin 0, since both ends of the range are
        // the same direction.
        for (int o = 0; o < 256; ++o) t[o] = uint8_t((o + 10) / 21 % SPECTRAL_HIST_ORI_BINS);
        return t;
    }();
    for (int k = 0; k < SPECTRAL_HIST_ORI_BINS; ++k) hist[k] = 0;
    const uint32_t n = columns * rows;
    uint32_t valid = 0;
    for (uint32_t k = 0; k < n; ++k) {
        if (cells[2 * k + 1] == 0) continue;
        ++hist[kBin[cells[2 * k]]];
        ++valid;
    }
    return valid;
}

// Returns the pair count, extrapolated in sparse mode, or 0 with a zero score when the shift is
// rejected. min_overlap is tested against the overlap area of the grids, not the valid pairs, so
// the count returned can be smaller.
uint32_t xcorr_features(const uint8_t *fixed, uint32_t fixed_columns, uint32_t fixed_rows,
                        const spectral_bounding_box *fixed_box, const uint8_t *moved, uint32_t moved_columns,
                        uint32_t moved_rows, const spectral_bounding_box *moved_box, int32_t t, int32_t v,
                        int32_t *score, uint32_t min_overlap, int sparse, uint32_t weight) {
    *score = 0;
    const int32_t width =
        std::min<int32_t>(int32_t(fixed_columns) - std::max(t, 0), int32_t(moved_columns) + std::min(t, 0));
    const int32_t height =
        std::min<int32_t>(int32_t(fixed_rows) - std::max(v, 0), int32_t(moved_rows) + std::min(v, 0));
    // Each side is raised to 0 first, as two negative sides would multiply to a positive area.
    const uint64_t area = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
    if (area < min_overlap) return 0;

    overlap_region r;
    if (!find_overlap(fixed_columns, fixed_rows, fixed_box, moved_columns, moved_rows, moved_box, t, v, &r)) return 0;
    if (r.y1 <= r.y0) return 0;

    uint32_t pairs = 0, agreement = 0, extrapolated;
    if (sparse) {
        uint32_t passes = 0;
        // Each pass visits every second row and column, with bit 0 of p as the column offset and
        // bit 1 as the row offset, so four passes cover each cell once.
        for (int32_t p = 0; p < 4;) {
            for (int32_t y = r.y0 + (p >> 1); y < r.y1; y += 2) {
                const uint8_t *a = cell(fixed, fixed_columns, r.x0 + (p & 1), y);
                const uint8_t *b = cell(moved, moved_columns, r.x0 + (p & 1) - t, y - v);
                for (int32_t x = r.x0 + (p & 1); x < r.x1; x += 2, a += 4, b += 4) accumulate(a, b, pairs, agreement);
            }
            passes = uint32_t(++p);
            // Stops once the count scaled up to four passes reaches min_overlap. For 200, 45 pairs
            // after one pass give 180 and go on; 105 after two give 420 against 400 and stop.
            if (pairs > 31 && uint64_t{4} * pairs >= uint64_t{passes} * min_overlap) break;
        }
        // Rounded up: 105 pairs in two passes become 421 / 2 = 210, and after four passes the
        // count is exact.
        extrapolated = (4 * pairs + passes - 1) / passes;
    } else {
        const dense_sums s = dense_sums_vector(fixed, fixed_columns, moved, moved_columns, t, v, r);
        pairs = s.pairs;
        agreement = s.agreement;
        extrapolated = pairs;
    }
    *score = correlation_score(agreement, pairs, extrapolated, weight);
    return extrapolated;
}
