/*
 * Scores how well two spectral records match by laying a rotated and scaled canvas of A over a
 * canvas of B and correlating their cells. Unpacked records give a Geometry, which sets the work
 * size and the limits; a Search then holds both canvases and the best pose so far. A coarse scan
 * over rotations and offsets feeds a medium refinement, then a fine and a half-cell one, on the
 * extension grids when both records have them. Within a Search, lay_out_b must run before place_a,
 * and place_a before a correlation. A refinement score above the chosen threshold ends the search
 * early.
 */
#include "pb_spectral_match.h"

#include <stdlib.h>

#include <algorithm>

#include "pb_angles.h"
#include "pb_roots.h"
#include "pb_spectral_correlation.h"
#include "pb_spectral_statistics.h"
#include "pb_spectral_template.h"

// Indexed by far_index. Entry 0 gives no decision, but its 32768 still serves as the limit for
// ending the refinements early.
const uint32_t pb_spectral_far_threshold[PB_SPECTRAL_FAR_INDEX_MAX + 1] = {
    32768, 6078, 7050, 8630, 9147, 10137, 10507, 11253, 11523, 12119, 12316, 12669, 12776};
const uint32_t pb_spectral_far_threshold_full_turn[PB_SPECTRAL_FAR_INDEX_MAX + 1] = {
    32768, 6699, 7536, 8972, 9453, 10385, 10728, 11420, 11698, 12277, 12475, 12843, 12962};
// Steps of 512 / 24 = 21.33 rounded to whole units, from 0 outwards with alternating sign up to
// the half turn at -256. The order matters: a narrow search takes just the leading entries, and on
// equal scores the earlier rotation stays.
const int16_t spectral_coarse_rotation[SPECTRAL_COARSE_ROTATIONS] = {0,    21,  -21,  43,  -43,  64,  -64,  85,
                                                                     -85,  107, -107, 128, -128, 149, -149, 171,
                                                                     -171, 192, -192, 213, -213, 235, -235, -256};

namespace {

constexpr int kNarrowRotations = 3;
// Reaches 14 either way, past the midpoint between coarse rotations about 21 apart. The leading 0
// scores the centre rotation first.
constexpr int8_t kMediumSteps[] = {0, -7, 7, -14, 14};  // 1/512 turn
constexpr int8_t kFineSteps[] = {0, -3, 3};
constexpr int8_t kSubCellShifts[] = {0, -16, 16};                             // 1/32 cell
constexpr uint32_t kMinWork = 2 * SPECTRAL_HIST_ORI_BINS * sizeof(uint16_t);  // the two histograms

// Limits of the stored 8-bit strides: canvas rows of 2 (K + 8) bytes and source rows of 2 W
// bytes below 256, and 8-bit grid dimensions.
constexpr uint64_t kMaxCanvasColumns = 119;
constexpr uint64_t kMaxSourceColumns = 127;
constexpr uint64_t kMaxRows = 255;
constexpr uint64_t kMaxScale = 0xFFFF;

// The geometry of a record pair, computed once for the match and for the size it needs.
struct Geometry {
    uint32_t scale;     // s, 1/32: A's cell side over B's, both at B's resolution
    uint32_t columns;   // K, canvas of A at cell level
    uint32_t rows;      // R
    uint32_t required;  // work bytes; 0 when the pair cannot be matched, 1 without canvas cells
};

// Scale is in 1/32, so the shift drops the fraction. With w = 20, h = 30 and scale 40 the canvas
// is 25 x 37, or 37 x 37 when square.
void canvas_size(uint64_t w, uint64_t h, uint64_t scale, uint32_t flags, uint64_t *k, uint64_t *r) {
    if (flags & PB_SPECTRAL_SQUARE_CANVAS) {
        *k = *r = (std::max(w, h) * scale) >> 5;
    } else {
        *k = (w * scale) >> 5;
        *r = (h * scale) >> 5;
    }
}

// A scale of 32 means equal cell sizes; at equal resolutions, cells of 10 against 8 give 40. The
// divisions need a nonzero b.cell_size and a.resolution. Returning with required still 0 marks the
// pair as one that cannot be matched.
Geometry match_geometry(const pb_spectral_record &a, const pb_spectral_record &b, uint32_t flags) {
    Geometry g{0, 0, 0, 0};
    const uint64_t scale = (uint64_t{b.resolution} * (uint64_t{a.cell_size} * 32) / b.cell_size) / a.resolution;
    uint64_t k, r;
    canvas_size(a.columns, a.rows, scale, flags, &k, &r);
    // A's extension alone makes the size allow for the larger grids, although the switch to them
    // needs both records to have one. When B has none, the result is merely more memory than the
    // search uses.
    const uint64_t f = a.extension ? PB_SPECTRAL_EXTENSION_FACTOR : 1;
    const uint64_t wa = f * a.columns, ha = f * a.rows, wb = f * b.columns, hb = f * b.rows;
    uint64_t kt, rt;
    canvas_size(wa, ha, scale, flags, &kt, &rt);
    // Tested ahead of the limits, so a pair without canvas cells ends as a score of 0 and not as
    // an error. The 1 keeps required apart from the 0 that means failure.
    if (kt == 0 || rt == 0) {
        // K or R is 0 as well: the match compares nothing and lays nothing out.
        g = {uint32_t(scale), uint32_t(k), uint32_t(r), 1};
        return g;
    }
    // These limits keep the uint8_t casts in lay_out_b and place_a lossless at both levels.
    if (scale > kMaxScale || a.columns > kMaxSourceColumns || k > kMaxCanvasColumns || r > kMaxRows ||
        b.columns > kMaxCanvasColumns || wa > kMaxSourceColumns || ha > kMaxRows || wb > kMaxCanvasColumns ||
        hb > kMaxRows || kt > kMaxCanvasColumns || rt > kMaxRows)
        return g;
    const uint64_t bytes =
        pb_spectral_canvas_bytes(uint32_t(kt), uint32_t(rt)) + pb_spectral_canvas_bytes(uint32_t(wb), uint32_t(hb));
    // The caller passes the work size as a uint16_t, so a larger need could not be met.
    if (bytes > 0xFFFF) return g;
    g.scale = uint32_t(scale);
    g.columns = uint32_t(k);
    g.rows = uint32_t(r);
    g.required = std::max<uint32_t>(uint32_t(bytes), kMinWork);
    return g;
}

// A cell takes two bytes, and a nonzero second byte marks it valid.
uint32_t count_valid(const uint8_t *cells, uint32_t count) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) n += cells[2 * i + 1] != 0;
    return n;
}

// x / c rounded to the nearest, halves away from zero (c > 0).
int32_t divide_nearest(int64_t x, int64_t c) {
    // Works on the magnitude because integer division truncates towards zero: 5 / 2 gives 12 / 4 =
    // 3, and -5 / 2 gives -3.
    return int32_t(x >= 0 ? (2 * x + c) / (2 * c) : -((2 * -x + c) / (2 * c)));
}

// A score of 0 stands for nothing found yet. Replacement needs a strictly greater score, so ties
// keep the earlier pose.
struct Candidate {
    int32_t score = 0;
    int32_t rotation = 0;    // 1/512 turn
    int32_t t = 0, v = 0;    // cell offsets of A's canvas on B's
    int32_t fx = 0, fy = 0;  // 1/32 cell
};

// One comparison's state: the current level's grids (cells, or the extensions after the
// switch), both canvases in the work buffer and their boxes, and the best candidate so far.
class Search {
public:
    // Starts at cell level with no canvas laid out. The records are held by reference and the work
    // buffer is borrowed, so they must outlive the search, and the buffer must hold
    // Geometry::required bytes.
    Search(uint8_t *work, const pb_spectral_record &a, const pb_spectral_record &b, const Geometry &g)
        : work_(work),
          a_(a),
          b_(b),
          grid_a_(a.cells),
          grid_b_(b.cells),
          wa_(a.columns),
          ha_(a.rows),
          wb_(b.columns),
          hb_(b.rows),
          k_(g.columns),
          r_(g.rows),
          cell_b_(b.cell_size),
          scale_(g.scale) {}

    uint32_t k() const { return k_; }
    uint32_t r() const { return r_; }
    uint32_t wb() const { return wb_; }
    uint32_t hb() const { return hb_; }
    const uint8_t *canvas_b() const { return canvas_b_; }

    // B's canvas behind A's, its box and the overlap weight.
    void lay_out_b(uint32_t weight_bias) {
        // B's canvas starts where A's ends, so its place depends on the current k_ and r_. A
        // change of level overwrites both canvases.
        canvas_a_ = work_;
        canvas_b_ = work_ + pb_spectral_canvas_bytes(k_, r_);
        align8_feature_canvas(grid_b_, uint8_t(wb_), uint8_t(hb_), canvas_b_);
        get_bounding_box(canvas_b_, wb_, hb_, &box_b_);
        const uint32_t res_a = a_.resolution;
        // Rounds cell_b_ * 32000 / (13 * res_a) to the nearest: a cell of 16 at resolution 500
        // gives 78.77, hence 79 before the bias.
        weight_ = ((cell_b_ * 32000 + 13 * res_a / 2) / 13) / res_a + weight_bias;
    }

    // To the block-feature extensions: every dimension tripled, B's cells a third as large.
    void switch_to_extensions() {
        // Call once, and only when both records have an extension, as these pointers become the
        // grids. scale_ stays as it is because the cells of A and B shrink by the same factor.
        grid_a_ = a_.extension;
        grid_b_ = b_.extension;
        wa_ *= 3, ha_ *= 3, wb_ *= 3, hb_ *= 3, k_ *= 3, r_ *= 3;
        cell_b_ /= 3;
        // Points at the middle of the three fine offsets that one cell offset covers: 4 becomes
        // 13, and a radius of 1 then tries 12 to 14.
        best.t = 3 * best.t + 1;
        best.v = 3 * best.v + 1;
        lay_out_b(1);
    }

    // A's canvas under a rotation and shift; false when its box is empty.
    bool place_a(int32_t rotation, int32_t fx, int32_t fy) {
        // Redraws A's canvas and box in place, so rows_meet, correlate and extra_scores refer to
        // the latest placement, which need not be the best one.
        transform_features(grid_a_, uint8_t(wa_), uint8_t(ha_), canvas_a_, uint8_t(k_), uint8_t(r_), int16_t(rotation),
                           fx, fy, int32_t(scale_), int32_t(scale_));
        return (get_bounding_box(canvas_a_, k_, r_, &box_a_) & 0xFFFF) != 0;
    }
    // Depends on v but not on t, which lets the searches drop a whole row of offsets with one
    // test.
    bool rows_meet(int32_t v) const { return refine_bounding_boxes(&box_b_, &box_a_, v) > 0; }
    int32_t correlate(int32_t t, int32_t v, uint32_t min_overlap, int sparse) const {
        int32_t score;
        xcorr_features(canvas_b_, wb_, hb_, &box_b_, canvas_a_, k_, r_, &box_a_, t, v, &score, min_overlap, sparse,
                       weight_);
        return score;
    }
    int32_t extra_scores(int32_t t, int32_t v, uint16_t *record) const {
        int32_t score;
        calc_extra_scores(canvas_b_, wb_, hb_, &box_b_, canvas_a_, k_, r_, &box_a_, t, v, &score, weight_, record);
        return score;
    }

    // Top-left pixel of A's canvas in B's image under a rotation, less the canvas offset, in
    // B's pixels (truncating divisions).
    void canvas_origin(int32_t rotation, int64_t *x, int64_t *y) const {
        // One turn is 128 * 512 = 65536 here, and sine and cosine carry a factor of 16384.
        // Dividing by 32768 removes that factor and halves the difference, which centres the grid.
        // Unrotated, with 20 grid columns, 24 canvas columns and cells of 16, x is (319 - 383) / 2
        // = -32, two cells to the left.
        const int64_t c = pb_cos14_(uint32_t(128 * rotation)), s = pb_sin14_(uint32_t(128 * rotation));
        const int64_t cb = cell_b_;
        const int64_t w = int64_t{wa_} * cb - 1, h = int64_t{ha_} * cb - 1;
        *x = (c * w - s * h - (int64_t{k_} * cb - 1) * 16384) / 32768;
        *y = (s * w + c * h - (int64_t{r_} * cb - 1) * 16384) / 32768;
    }

    // The given alignment (B's pixels) as a candidate: offsets to the nearest cell, the rest as
    // sub-cell shifts. Offsets are held within +-1024 cells, far beyond any overlap, so that no
    // later sum can overflow.
    void adopt(const pb_spectral_alignment &al) {
        int64_t ox, oy;
        // The alignment counts rotation in 1/256 turn, the search in 1/512.
        best.rotation = 2 * al.rotation;
        canvas_origin(best.rotation, &ox, &oy);
        const int64_t cb = cell_b_, limit = 1024 * cb;
        const int64_t x0 = std::clamp<int64_t>(ox + al.dx, -limit, limit);
        const int64_t y0 = std::clamp<int64_t>(oy + al.dy, -limit, limit);
        // With cells of 16, an x0 of -40 is -2.5 cells and rounds to t = -3; the remaining 8
        // pixels become fx = 8 * 32 / 16 = 16, half a cell.
        best.t = divide_nearest(x0, cb);
        best.v = divide_nearest(y0, cb);
        best.fx = int32_t((x0 - cb * best.t) * 32 / cb);
        best.fy = int32_t((y0 - cb * best.v) * 32 / cb);
    }

    // The best candidate as an alignment at 500 dpi.
    void write_alignment(pb_spectral_alignment *al) const {
        int64_t ox, oy;
        canvas_origin(best.rotation, &ox, &oy);
        const int64_t cb = cell_b_, res_b = b_.resolution;
        // Halving drops an odd 1/512 step and the cast wraps negative angles: -21 becomes -10,
        // stored as 246.
        al->rotation = uint8_t(best.rotation / 2);
        // Undoes the split into cell and sub-cell offsets: t = -3 and fx = 16 with cells of 16
        // give -80 * 16 / 32 = -40 pixels. cell_b_ and best belong to the same level, so this
        // holds before and after the switch.
        al->dx = int32_t(((32 * int64_t{best.t} + best.fx) * cb / 32 - ox) * 500 / res_b);
        al->dy = int32_t(((32 * int64_t{best.v} + best.fy) * cb / 32 - oy) * 500 / res_b);
    }

    Candidate best;

private:
    uint8_t *work_;
    const pb_spectral_record &a_, &b_;
    const uint8_t *grid_a_, *grid_b_;
    uint32_t wa_, ha_, wb_, hb_, k_, r_, cell_b_, scale_;
    uint8_t *canvas_a_ = nullptr, *canvas_b_ = nullptr;
    spectral_bounding_box box_a_{}, box_b_{};
    uint32_t weight_ = 0;
};

// Minimum overlaps in B cells, the coarse grid and the sampling of a comparison.
struct Overlaps {
    int32_t m0 = 0;   // without rotation
    int32_t m90 = 0;  // at a quarter turn
    // Distance between sampled offsets in both directions. phases staggers the first t from row to
    // row: 1 gives the starts 1, 0, 1, 0 and 2 gives 1, 2, 0.
    int32_t step = 2;
    int32_t phases = 1;
    int sparse = 0;
};

Overlaps minimum_overlaps(uint32_t b, uint32_t nb, uint32_t wb, uint32_t hb, uint32_t flags) {
    Overlaps o;
    const int32_t cells = int32_t(b + nb);
    // An overlap of 21/121 of the summed valid cells is 21 percent of their union. With 242 cells
    // in total m0 is 42, which leaves a union of 200.
    o.m0 = 21 * cells / 121;
    // The longer B's grid is for its width, the lower the demand at a quarter turn. A square grid
    // is capped at 21, so m90 equals m0; a 10 x 30 grid gives 18 - 3 = 15, and 242 cells then need
    // 242 * 15 / 115 = 31.
    const int32_t aspect = std::clamp<int32_t>(int32_t(54 * std::min(wb, hb) / std::max(wb, hb)) - 3, 12, 21);
    o.m90 = cells * aspect / (aspect + 100);
    if (b >= 169) o.step = 3, o.phases = 2;
    o.sparse = !(flags & PB_SPECTRAL_NO_SPARSE) && b > 168 && nb > 168;
    return o;
}

// Which coarse rotations the orientation histograms and the global directions allow.
class Prefilter {
public:
    Prefilter(const pb_spectral_record &a, const pb_spectral_record &b, const uint8_t *canvas_b, uint32_t wb,
              uint32_t hb, uint32_t flags) {
        uint16_t ha[SPECTRAL_HIST_ORI_BINS], hbins[SPECTRAL_HIST_ORI_BINS];
        hist_ori(a.cells, a.columns, a.rows, ha);
        // Reads B from its canvas, so lay_out_b must have run; the row width includes the padding
        // columns.
        hist_ori(canvas_b, wb + PB_SPECTRAL_CANVAS_PAD, hb, hbins);
        uint32_t best = 0;
        for (int k = 0; k < SPECTRAL_HIST_ORI_BINS; ++k) {
            uint32_t sum = 0;
            // Histogram intersection with B's bins shifted by k: the more the two distributions
            // agree under that rotation, the larger the sum.
            for (int j = 0; j < SPECTRAL_HIST_ORI_BINS; ++j)
                sum += std::min(ha[j], hbins[(j + k) % SPECTRAL_HIST_ORI_BINS]);
            agreement_[k] = sum;
            best = std::max(best, sum);
        }
        const bool low_latency = flags & PB_SPECTRAL_LOW_LATENCY;
        // Relative to the best shift: a rotation needs half of the best agreement, or five sixths
        // with low latency. For a best of 600 that is 300 or 500.
        threshold_ = best * 50 / (low_latency ? 60 : 100);
        tolerance_ = low_latency ? 90 : 180;
        if (a.global && b.global) {
            ga_ = a.global;
            gb_ = b.global;
            // At least 1, since allows divides by these sums. Larger weights make the same
            // difference count for less.
            w1_ = std::max(1, ga_[PB_SPECTRAL_GLOBAL_DIRECTION_WEIGHT] + gb_[PB_SPECTRAL_GLOBAL_DIRECTION_WEIGHT]);
            w3_ = std::max(1, ga_[PB_SPECTRAL_GLOBAL_VALUE_WEIGHT] + gb_[PB_SPECTRAL_GLOBAL_VALUE_WEIGHT]);
            d2_ = abs(ga_[PB_SPECTRAL_GLOBAL_VALUE] - gb_[PB_SPECTRAL_GLOBAL_VALUE]) * 100;
        }
    }

    bool allows(int32_t rotation) const {
        // The bins span half a turn, 256 units, so opposite rotations share one: -21 becomes 235
        // and falls in bin (235 + 10) / 21 = 11.
        uint32_t k = uint32_t((rotation >= 0 ? rotation : rotation + 256) + 10) / 21;
        if (k == SPECTRAL_HIST_ORI_BINS) k = 0;
        if (agreement_[k] < threshold_) return false;
        if (!ga_) return true;
        // The cast wraps the difference to the shorter way round: directions 250 and 10 without
        // rotation give 240, read as -16.
        const int32_t e = int8_t(uint8_t(ga_[PB_SPECTRAL_GLOBAL_DIRECTION] - gb_[PB_SPECTRAL_GLOBAL_DIRECTION] +
                                         rotation / 2));  // byte angles
        return abs(e) * 100 / w1_ + d2_ / w3_ <= tolerance_;
    }

private:
    uint32_t agreement_[SPECTRAL_HIST_ORI_BINS];
    uint32_t threshold_;
    int32_t tolerance_;
    const uint8_t *ga_ = nullptr, *gb_ = nullptr;
    int32_t w1_ = 1, w3_ = 1, d2_ = 0;
};

int32_t ceil_div(int32_t x, int32_t y) { return (x + y - 1) / y; }

// Coarse search over the allowed rotations on a staggered grid of offsets.
void coarse_search(Search &s, const Overlaps &o, const Prefilter &filter, int rotations) {
    const int32_t K = int32_t(s.k()), R = int32_t(s.r()), W = int32_t(s.wb()), H = int32_t(s.hb());
    // The fewest overlapping rows that can hold m0 cells at the greatest common width: 42 cells
    // over 15 columns need 3 rows. The caller guarantees a positive m0, which makes this at least
    // 1 and keeps h below from being 0.
    const int32_t bl = ceil_div(o.m0, std::min(K, W));
    const int32_t v_first = bl - R + 1, v_last = H - bl;
    for (int i = 0; i < rotations; ++i) {
        const int32_t r = spectral_coarse_rotation[i];
        if (!filter.allows(r)) continue;
        if (!s.place_a(r, 0, 0)) continue;
        if (v_last < v_first) continue;
        const int32_t turn = abs(128 - abs(r));
        // Runs linearly from m0 at no rotation to m90 at a quarter turn and back to m0 at a half
        // turn. With 42 and 31, a rotation of 64 gives (11 * 64 >> 7) + 31 = 36.
        const int32_t mr = (((o.m0 - o.m90) * turn) >> 7) + o.m90;
        int32_t phase = 1;
        for (int32_t v = v_first; v <= v_last; v += o.step, phase = phase == o.phases ? 0 : phase + 1) {
            if (!s.rows_meet(v)) continue;
            const int32_t h = std::min({H - v, v + R, std::min(R, H)});
            const int32_t u = ceil_div(mr, h);
            const auto inside = [&](int32_t t, int32_t vv) {
                return t >= u - K && t < W - u && vv >= bl - R && vv < H - bl;
            };
            for (int32_t t = u - K + phase; t <= W - u; t += o.step) {
                const int32_t score = s.correlate(t, v, uint32_t(mr), o.sparse);
                // Scores above 80 percent of the best also get their four neighbours tried,
                // because the grid may have stepped over the peak. With a best of 5000, that
                // starts above 4000.
                if (100 * score <= 80 * s.best.score) continue;
                if (score > s.best.score) s.best = {score, r, t, v, 0, 0};
                const int32_t neighbours[4][2] = {{t - 1, v}, {t + 1, v}, {t, v - 1}, {t, v + 1}};
                for (const auto &n : neighbours) {
                    if (!inside(n[0], n[1])) continue;
                    const int32_t ns = s.correlate(n[0], n[1], uint32_t(mr), o.sparse);
                    if (ns > s.best.score) s.best = {ns, r, n[0], n[1], 0, 0};
                }
            }
        }
    }
}

// Tries rotations around the best over offsets within radius of it; true when a score passes
// the threshold (the search ends).
template <size_t N>
bool refine(Search &s, const int8_t (&steps)[N], int32_t radius, uint32_t min_overlap, int sparse, uint32_t threshold) {
    // A copy, because s.best moves during the loops and the search window must not move with it.
    const Candidate centre = s.best;
    for (int8_t d : steps) {
        const int32_t rotation = int32_t(int16_t(centre.rotation + d));
        if (!s.place_a(rotation, 0, 0)) continue;
        for (int32_t v = centre.v - radius; v <= centre.v + radius; ++v) {
            if (!s.rows_meet(v)) continue;
            for (int32_t t = centre.t - radius; t <= centre.t + radius; ++t) {
                const int32_t score = s.correlate(t, v, min_overlap, sparse);
                if (score > s.best.score) s.best = {score, rotation, t, v, 0, 0};
                if (uint32_t(score) > threshold) return true;
            }
        }
    }
    return false;
}

// Half-cell shifts of A's canvas at the best rotation and offsets.
bool refine_sub_cell(Search &s, uint32_t min_overlap, uint32_t threshold) {
    // Rotation and cell offsets stay fixed; just the shifts and the score can change. The zero
    // shift is among those tried.
    const Candidate centre = s.best;
    for (int8_t fy : kSubCellShifts)
        for (int8_t fx : kSubCellShifts) {
            if (!s.place_a(centre.rotation, fx, fy)) continue;
            const int32_t score = s.correlate(centre.t, centre.v, min_overlap, 0);
            if (score > s.best.score) s.best.score = score, s.best.fx = fx, s.best.fy = fy;
            if (uint32_t(score) > threshold) return true;
        }
    return false;
}

}  // namespace

// The result holds only for this order of the records and these flags, since A is scaled onto B
// and a square canvas changes the size. 0 means the records cannot be unpacked or matched.
uint32_t pb_spectral_match_required_mem(const uint8_t *record_a, uint16_t length_a, const uint8_t *record_b,
                                        uint16_t length_b, uint32_t flags) {
    pb_spectral_record a, b;
    if (pb_spectral_record_unpack(record_a, length_a, &a) != 0 ||
        pb_spectral_record_unpack(record_b, length_b, &b) != 0)
        return 0;
    return match_geometry(a, b, flags).required;
}

int pb_spectral_match(uint8_t *work, uint16_t work_size, const uint8_t *record_a, uint16_t length_a,
                      const uint8_t *record_b, uint16_t length_b, uint32_t far_index, uint16_t *score_record,
                      int32_t *decision, pb_spectral_alignment *alignment, uint32_t flags) {
    // Set before the first check, so an early return leaves no decision and a score of 0. The
    // alignment is left untouched on those returns.
    if (decision) *decision = PB_SPECTRAL_NO_DECISION;
    if (score_record) score_record[PB_SPECTRAL_SCORE_INDEX] = 0;
    if (far_index > PB_SPECTRAL_FAR_INDEX_MAX) return 1;
    const bool full_turn = flags & PB_SPECTRAL_FULL_TURN;
    const uint32_t threshold = (full_turn ? pb_spectral_far_threshold_full_turn : pb_spectral_far_threshold)[far_index];

    pb_spectral_record a, b;
    if (pb_spectral_record_unpack(record_a, length_a, &a) != 0 ||
        pb_spectral_record_unpack(record_b, length_b, &b) != 0)
        return 1;
    if (a.rows == 0 || a.columns == 0) return 0;

    const Geometry g = match_geometry(a, b, flags);
    if (g.required == 0 || !work || work_size < g.required) return 1;

    // The caller must prepare the record: the expected capacity and a status of 0. The status
    // shows that the request was accepted, not that statistics were written, as a search that
    // passes the threshold skips them.
    const bool extra = (flags & PB_SPECTRAL_EXTRA_SCORES) && score_record &&
                       score_record[PB_SPECTRAL_CAPACITY_INDEX] == PB_SPECTRAL_EXTRA_CAPACITY &&
                       score_record[PB_SPECTRAL_STATUS_INDEX] == 0;
    if (extra) score_record[PB_SPECTRAL_STATUS_INDEX] = PB_SPECTRAL_STATUS_ACCEPTED;

    if (uint32_t{b.columns} * b.rows == 0) return 0;
    const uint32_t na = count_valid(a.cells, uint32_t{a.columns} * a.rows);
    const uint32_t nb = count_valid(b.cells, uint32_t{b.columns} * b.rows);
    // The scale applies to both directions, hence 32 * 32 = 1024: 100 cells at scale 40 cover 156
    // cells of B.
    const uint32_t scaled = uint16_t(na * g.scale * g.scale / 1024);  // A's valid cells in B cell areas
    if (scaled == 0 || nb == 0) return 0;

    Search s(work, a, b, g);
    const Overlaps o = minimum_overlaps(scaled, nb, b.columns, b.rows, flags);
    int32_t raw = 0;
    [&] {
        // Stops when a minimum is 0 or the canvases could never overlap enough. raw stays 0, and
        // the decision and outputs below are still produced.
        if (o.m0 == 0 || o.m90 == 0 ||
            std::min(g.columns, uint32_t{b.columns}) * std::min(g.rows, uint32_t{b.rows}) < uint32_t(o.m0))
            return;
        s.lay_out_b(0);

        if ((flags & PB_SPECTRAL_GIVEN_ALIGNMENT) && alignment) {
            // The statistics are always computed here; without a record that can take them only
            // the score is kept.
            uint16_t local[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};
            uint16_t *record = score_record && score_record[PB_SPECTRAL_CAPACITY_INDEX] == PB_SPECTRAL_EXTRA_CAPACITY
                                   ? score_record
                                   : local;
            s.adopt(*alignment);
            s.place_a(s.best.rotation, s.best.fx, s.best.fy);
            raw = s.best.score = s.extra_scores(s.best.t, s.best.v, record);
            return;
        }

        const Prefilter filter(a, b, s.canvas_b(), b.columns, b.rows, flags);
        coarse_search(s, o, filter, full_turn ? SPECTRAL_COARSE_ROTATIONS : kNarrowRotations);

        const int32_t turn = abs(s.best.rotation);
        uint32_t m = uint32_t(((256 - turn) * o.m0 + turn * o.m90) >> 8);
        if (refine(s, kMediumSteps, 2, m, o.sparse, threshold)) return void(raw = s.best.score);
        int32_t radius = 1;
        if (a.extension && b.extension) {
            s.switch_to_extensions();
            // One cell covers 3 x 3 extension cells, so the minimum overlap grows ninefold.
            m *= 9;
            if (flags & PB_SPECTRAL_WIDE_FINE_SEARCH) radius = 2;
        }
        // Earlier scores may come from another grid or from sparse sampling and do not compare
        // with the full ones that follow. The pose in s.best is kept as the centre.
        s.best.score = 0;
        if (refine(s, kFineSteps, radius, m, 0, threshold) || refine_sub_cell(s, m, threshold))
            return void(raw = s.best.score);
        raw = s.best.score;
        if (extra) {
            // The canvas still holds the last pose tried, so the best one must be drawn again
            // before its statistics are taken.
            s.place_a(s.best.rotation, s.best.fx, s.best.fy);
            raw = s.extra_scores(s.best.t, s.best.v, score_record);
        }
    }();

    // Uses the raw score, before the quality scaling below, and must exceed the threshold
    // strictly.
    if (decision && far_index != 0) *decision = threshold < uint32_t(raw) ? PB_SPECTRAL_ACCEPT : PB_SPECTRAL_REJECT;
    if (score_record) {
        if (flags & PB_SPECTRAL_RAW_SCORE) {
            score_record[PB_SPECTRAL_SCORE_INDEX] = uint16_t(raw);
        } else {
            const uint32_t q = std::max(a.quality, b.quality);
            // The raw score is scaled by the square root of 55 / d, as 56320 is 1024 * 55. A
            // quality of 90 gives d = 55 and leaves it unchanged; 75 or less gives d = 40 and
            // raises it, while higher quality values lower it.
            const uint32_t d = std::max<int32_t>(40, int32_t(q) - 35);
            score_record[PB_SPECTRAL_SCORE_INDEX] =
                uint16_t(std::min<uint32_t>(0xFFFF, pb_sqrt_32(56320) * uint32_t(raw) / pb_sqrt_32(1024 * d)));
        }
    }
    // Also replaces an alignment given as input.
    if (alignment) s.write_alignment(alignment);
    return 0;
}
