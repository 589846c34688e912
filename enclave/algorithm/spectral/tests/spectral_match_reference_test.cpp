// pb_spectral_match against a plain, step-by-step form of the same search written apart from
// it: one loop per stage, its own canvases, no shared helpers but the kernels (transform,
// boxes, histograms, correlation, statistics), which their own tests pin with known answers.
// Every output of the two must agree bit for bit on a spread of record pairs and flags; a
// slip in an overlap minimum, a range bound, the phase schedule, the pre-filters, the
// refinement centres or the alignment formula shows up as a difference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "halvo_spectral_prints.h"
#include "halvo_spectral_records.h"
#include "halvo_test_data.h"
#include "pb_angles.h"
#include "pb_roots.h"
#include "pb_spectral_correlation.h"
#include "pb_spectral_match.h"
#include "pb_spectral_statistics.h"
#include "pb_spectral_template.h"

using halvo::test::field_record;
using halvo::test::random_cells;
using halvo::test::spectral_record;
using halvo::test::SpectralBytes;
using halvo::test::SpectralField;
using halvo::test::SpectralGrid;
using halvo::test::SpectralPose;
using halvo::test::uniform_cells;

namespace {

// The starting values are markers, so an output that one side writes and the other leaves alone
// shows up as a difference. Early returns rely on this: they leave the alignment as it came in.
struct Result {
    int rc = -1;
    uint16_t record[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};
    // Stays 0 for FAR index 0; otherwise 1 when the raw score is above the threshold and 2 when it
    // is not.
    int32_t decision = -1;
    pb_spectral_alignment alignment{0x5A, 0x7777, 0x7777};
};

// RealPrints fills this by position as {a, b, far, flags}, so the order of the first four fields
// matters.
struct Input {
    SpectralBytes a, b;
    uint32_t far_index = 0;
    uint32_t flags = 0;
    uint16_t capacity = PB_SPECTRAL_EXTRA_CAPACITY;
    bool given = false;
    pb_spectral_alignment alignment{0, 0, 0};
};

// The pointers lead into the bytes of the Input, which must outlive this. An absent extension or
// global block is tested for as null.
struct Parsed {
    uint8_t w = 0, h = 0, cell = 0;
    uint16_t dpi = 0;
    uint8_t quality = 0;
    const uint8_t *cells = nullptr, *extension = nullptr, *global = nullptr;
};

// For c = 6, x = 8 gives (16 + 6) / 12 = 1, x = 9 gives 2 and x = -9 gives -2.
int32_t div_nearest(int64_t x, int64_t c) {  // halves away from zero
    const int64_t q = (std::llabs(x) * 2 + c) / (2 * c);
    return int32_t(x < 0 ? -q : q);
}

// The straightforward search, stage by stage.
Result reference(const Input &in) {
    // Score thresholds by FAR index, for the three-rotation search here and for the full turn
    // below. A score above the chosen one ends the refinement early and also settles the decision.
    static const uint32_t normal[13] = {32768, 6078,  7050,  8630,  9147,  10137, 10507,
                                        11253, 11523, 12119, 12316, 12669, 12776};
    static const uint32_t turn[13] = {32768, 6699,  7536,  8972,  9453,  10385, 10728,
                                      11420, 11698, 12277, 12475, 12843, 12962};
    // Angles in 1/512 turn, so 21 is about 14.8 degrees and -256 the half turn. The narrow search
    // uses just the first three. Order matters, because a later rotation replaces an earlier one
    // only with a strictly higher score.
    static const int16_t coarse[24] = {0,    21,  -21,  43,  -43,  64,  -64,  85,  -85,  107, -107, 128,
                                       -128, 149, -149, 171, -171, 192, -192, 213, -213, 235, -235, -256};
    Result out;
    out.record[1] = in.capacity;
    if (in.given) out.alignment = in.alignment;
    const uint32_t f = in.flags;
    // Decision and score are cleared before the first check, so a rejected index or record still
    // leaves them at 0.
    out.decision = 0;
    out.record[0] = 0;
    // Must come before the tables are read, as they end at index 12.
    if (in.far_index > 12) return out.rc = 1, out;
    const uint32_t T = (f & 4) ? turn[in.far_index] : normal[in.far_index];
    const int rotations = (f & 4) ? 24 : 3;

    Parsed A, B;
    for (auto [p, bytes] : {std::pair{&A, &in.a}, std::pair{&B, &in.b}})
        if (verify_unpack_template(bytes->data(), uint16_t(bytes->size()), &p->w, &p->h, &p->cell, &p->dpi, &p->cells,
                                   &p->extension, &p->quality, &p->global) != 0)
            return out.rc = 1, out;
    // An empty A leaves before the statistics status is set, whereas an empty B leaves after it.
    // Swapping the two checks would change record[2].
    if (A.h == 0 || A.w == 0) return out.rc = 0, out;

    // Step 4: the scale and the canvas of A.
    const int32_t s = int32_t(((uint32_t{B.dpi} * (uint32_t{A.cell} * 32)) / B.cell) / A.dpi);
    // The scale s is A's cell size over B's in 1/32. Cells of 8 at 500 dpi on cells of 6 at 250
    // give 250 * 256 / 6 / 500 = 21, so a 9 x 7 grid gets a 5 x 4 canvas. Flag 2 makes the canvas
    // square, from the longer side.
    int32_t K = (f & 2) ? (std::max(A.w, A.h) * s) >> 5 : (A.w * s) >> 5;
    int32_t R = (f & 2) ? K : (A.h * s) >> 5;

    // Statistics need both the flag and a capacity of exactly 18; any other capacity switches them
    // off in the search.
    const bool extra = (f & 8) && in.capacity == 18;  // the status starts at 0 here
    if (extra) out.record[2] = 1;
    if (int32_t{B.w} * B.h == 0) return out.rc = 0, out;
    int32_t na = 0, nb = 0;
    for (int i = 0; i < A.w * A.h; ++i) na += A.cells[2 * i + 1] != 0;
    for (int i = 0; i < B.w * B.h; ++i) nb += B.cells[2 * i + 1] != 0;
    // A's valid cells counted in cells of B's size: 63 cells at s = 21 become 63 * 441 / 1024 =
    // 27. At s = 32 the count is unchanged, apart from the cut to 16 bits.
    const int32_t bscaled = uint16_t(uint32_t(na) * s * s / 1024);
    if (bscaled == 0 || nb == 0) return out.rc = 0, out;

    // Step 7.
    const int32_t m0 = 21 * (bscaled + nb) / 121;
    // A square B gives 51, clamped to 21, while an 8 x 24 one gives 54 * 8 / 24 - 3 = 15.
    const int32_t aspect = std::clamp(54 * std::min(B.w, B.h) / std::max(B.w, B.h) - 3, 12, 21);
    // The smallest overlap at a quarter turn, where a long narrow B can share fewer cells. With
    // 592 valid cells and aspect 15 it is 8880 / 115 = 77, against m0 = 102; for a square B the
    // two are equal.
    const int32_t m90 = (bscaled + nb) * aspect / (aspect + 100);
    // q is the step between coarse offsets and p the highest phase, so small prints are searched
    // in steps of 2 and larger ones in steps of 3.
    const int32_t q = bscaled < 169 ? 2 : 3, p = bscaled < 169 ? 1 : 2;
    const int sparse = !(f & 0x40) && bscaled > 168 && nb > 168;

    // Current level: cells or sub-cells.
    int32_t wa = A.w, ha = A.h, wb = B.w, hb = B.h, cb = B.cell;
    // The grid, its sizes and the cell size change together when the search moves to the
    // extensions; place, corr and lay_out_b read whatever is current.
    const uint8_t *grid_a = A.cells;
    std::vector<uint8_t> ca, cbv;
    spectral_bounding_box box_a{}, box_b{};
    uint32_t weight = 0;
    // The best pose so far: rotation in 1/512 turn, offset in whole cells, and a fraction in 1/32
    // cell. It stays at zero when the search gives up early, and the alignment is still worked out
    // from it.
    int32_t best = 0, br = 0, bt = 0, bv = 0, bfx = 0, bfy = 0, raw = 0;

    // Redraws A's canvas and its box for one rotation and sub-cell shift, and returns false when
    // the box is empty. It has to run before corr, which scores whatever canvas was drawn last.
    auto place = [&](int32_t rot, int32_t fx, int32_t fy) {
        // Each row has 8 columns beyond K, as B's canvas has beyond its width. Filling with 0xEE
        // keeps bytes nobody wrote from passing as zeros.
        ca.assign(size_t(2 * (K + 8) * R), 0xEE);
        transform_features(grid_a, uint8_t(wa), uint8_t(ha), ca.data(), uint8_t(K), uint8_t(R), int16_t(rot), fx, fy, s,
                           s);
        return (get_bounding_box(ca.data(), K, R, &box_a) & 0xFFFF) != 0;
    };
    auto corr = [&](int32_t t, int32_t v, uint32_t minimum, int sp) {
        int32_t score = -1;
        xcorr_features(cbv.data(), wb, hb, &box_b, ca.data(), K, R, &box_a, t, v, &score, minimum, sp, weight);
        return score;
    };
    // Uses the current wb and hb, so these must be set before the call.
    auto lay_out_b = [&](const uint8_t *grid) {
        cbv.assign(size_t(2 * (wb + 8) * hb), 0xEE);
        align8_feature_canvas(grid, uint8_t(wb), uint8_t(hb), cbv.data());
        get_bounding_box(cbv.data(), wb, hb, &box_b);
    };

    // The search is a lambda called on the spot, so that a return from any depth of its loops ends
    // the search but still goes on to step 13. `return void(raw = best)` stores the score on the
    // way out.
    [&] {
        // If even the full common rectangle holds fewer than m0 cells, no placement can qualify,
        // and the score stays 0 with rc 0.
        if (m0 == 0 || m90 == 0 || std::min(K, int32_t{B.w}) * std::min(R, int32_t{B.h}) < m0) return;
        lay_out_b(B.cells);
        // Rounded to nearest by adding half the divisor first: for cells of 6 at 250 dpi, (192000
        // + 1625) / 13 / 250 = 59.
        weight = ((cb * 32000 + 13 * A.dpi / 2) / 13) / A.dpi;

        if ((f & 1) && in.given) {  // step 9
            const int32_t rb = in.alignment.rotation;
            const int64_t cs = pb_cos14_(uint32_t(rb * 256)), sn = pb_sin14_(uint32_t(rb * 256));
            // Moves the shift from A's own centre to the centre of the canvas. The divisor 32768
            // is 2 * 16384, since the cosines carry 14 fraction bits and the sizes are halved.
            // With no turn and K equal to wa the terms cancel and x0 is just dx.
            const int64_t x0 =
                (cs * (wa * cb - 1) - sn * (ha * cb - 1) - int64_t(K * cb - 1) * 16384) / 32768 + in.alignment.dx;
            const int64_t y0 =
                (sn * (wa * cb - 1) + cs * (ha * cb - 1) - int64_t(R * cb - 1) * 16384) / 32768 + in.alignment.dy;
            br = 2 * rb;
            // Splits the shift into the nearest whole cell and a remainder in 1/32 cell: x0 = 17
            // with cells of 6 gives bt = 3 and bfx = -32 / 6 = -5.
            bt = div_nearest(x0, cb);
            bv = div_nearest(y0, cb);
            bfx = int32_t((x0 - int64_t{cb} * bt) * 32 / cb);
            bfy = int32_t((y0 - int64_t{cb} * bv) * 32 / cb);
            place(br, bfx, bfy);
            // The statistics step also yields the score, so it runs even when the caller's record
            // has no room, with a scratch record taking its output.
            uint16_t local[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};
            calc_extra_scores(cbv.data(), wb, hb, &box_b, ca.data(), K, R, &box_a, bt, bv, &raw, weight,
                              in.capacity == 18 ? out.record : local);
            return;
        }

        // Step 10: pre-filters.
        uint16_t hist_a[12], hist_b[12];
        hist_ori(A.cells, A.w, A.h, hist_a);
        // B is read from its canvas, whose rows are B.w + 8 cells long.
        hist_ori(cbv.data(), B.w + 8, B.h, hist_b);
        uint32_t agree[12], g = 0;
        for (int k = 0; k < 12; ++k) {
            agree[k] = 0;
            // The overlap of the two histograms with B's shifted by k of 12 bins, which shows how
            // well the orientations agree after a turn of about k * 21 units.
            for (int j = 0; j < 12; ++j) agree[k] += std::min(hist_a[j], hist_b[(j + k) % 12]);
            g = std::max(g, agree[k]);
        }
        // For a best agreement of 120, a rotation needs 60 normally but 100 with flag 0x100, which
        // also halves the tolerance below, so fewer rotations are searched.
        const uint32_t hist_threshold = (f & 0x100) ? g * 50 / 60 : g * 50 / 100;
        const int32_t tolerance = (f & 0x100) ? 90 : 180;
        int32_t w1 = 1, w3 = 1, d2 = 0;
        if (A.global && B.global) {
            w1 = A.global[1] + B.global[1];
            // Both sums serve as divisors, so a zero is raised to 1.
            if (w1 == 0) w1 = 1;
            w3 = A.global[3] + B.global[3];
            if (w3 == 0) w3 = 1;
            d2 = std::abs(A.global[2] - B.global[2]) * 100;
        }

        // Step 11: coarse search.
        const int32_t bl = (m0 + std::min(K, wb) - 1) / std::min(K, wb);
        // bl is the fewest rows that can hold m0 cells, rounded up: 58 cells over 13 columns need
        // 5. With R = hb = 13, the row offsets then run from -7 to 8.
        for (int i = 0; i < rotations; ++i) {
            const int32_t r = coarse[i];
            // Picks the histogram shift for this rotation. Orientations repeat every half turn, so
            // 21 and -235 both give shift 1, while -21 becomes 235 and gives 11.
            int32_t k = ((r >= 0 ? r : r + 256) + 10) / 21;
            if (k == 12) k = 0;
            if (agree[k] < hist_threshold) continue;
            if (A.global && B.global) {
                // The cast to a signed byte takes the shorter way round the circle: directions 20
                // and 230 with r = 0 differ by -210, which wraps to 46. r is halved because the
                // byte has 256 units per turn.
                const int32_t e = int8_t(uint8_t(A.global[0] - B.global[0] + r / 2));
                if (std::abs(e) * 100 / w1 + d2 / w3 > tolerance) continue;
            }
            if (!place(r, 0, 0)) continue;
            if (hb - bl < bl - R + 1) continue;
            // 128 at no turn and at a half turn, 0 at a quarter turn, so mr slides between m0 and
            // m90. With 102 and 77, r = 64 gives (25 * 64 >> 7) + 77 = 89.
            const int32_t turn_from_quarter = std::abs(128 - std::abs(r));
            const int32_t mr = (((m0 - m90) * turn_from_quarter) >> 7) + m90;
            int32_t phase = 1;
            for (int32_t v = bl - R + 1; v <= hb - bl; v += q) {
                if (refine_bounding_boxes(&box_b, &box_a, v) > 0) {
                    // h is the number of rows shared at this offset and u the fewest columns that
                    // can hold mr cells in them. For 13 x 13 grids, v = -7 and mr = 58: h = 6, u =
                    // 10, so with phase 1 t starts at -2 and ends by 3.
                    const int32_t h = std::min({hb - v, v + R, std::min(R, hb)});
                    const int32_t u = (mr + h - 1) / h;
                    for (int32_t t = u - K + phase; t <= wb - u; t += q) {
                        const int32_t sc = corr(t, v, mr, sparse);
                        // Neighbours are tried for any score above 80% of the best, not only for a
                        // new best, since the peak may lie between the steps: with best = 1000,
                        // 801 is enough.
                        if (100 * sc > 80 * best) {
                            if (sc > best) best = sc, br = r, bt = t, bv = v;
                            const int32_t nbr[4][2] = {{t - 1, v}, {t + 1, v}, {t, v - 1}, {t, v + 1}};
                            for (const auto &n : nbr) {
                                // The neighbours have their own range, which reaches down to row
                                // bl - R, one below the loop's first, and stops before wb - u and
                                // hb - bl, which the loop itself includes.
                                if (n[0] < u - K || n[0] >= wb - u || n[1] < bl - R || n[1] >= hb - bl) continue;
                                const int32_t ns = corr(n[0], n[1], mr, sparse);
                                if (ns > best) best = ns, br = r, bt = n[0], bv = n[1];
                            }
                        }
                    }
                }
                // The first column shifts from row to row, in the order 1, 2, 0 for p = 2 and 1, 0
                // for p = 1, which staggers the sampled offsets. It advances even when a row was
                // skipped; moving it into the branch would change which offsets are tried.
                phase = phase + 1 > p ? 0 : phase + 1;
            }
        }

        // Step 12.1: medium rotations around the coarse best.
        uint32_t mm = uint32_t(((256 - std::abs(br)) * m0 + std::abs(br) * m90) >> 8);
        {
            // The centre is copied because br, bt and bv change inside the loops; without the
            // copies the window would drift after each improvement.
            const int32_t r0 = br, t0 = bt, v0 = bv;
            for (int d : {0, -7, 7, -14, 14}) {
                const int32_t rot = int16_t(r0 + d);
                if (!place(rot, 0, 0)) continue;
                for (int32_t v = v0 - 2; v <= v0 + 2; ++v) {
                    if (refine_bounding_boxes(&box_b, &box_a, v) <= 0) continue;
                    for (int32_t t = t0 - 2; t <= t0 + 2; ++t) {
                        const int32_t sc = corr(t, v, mm, sparse);
                        if (sc > best) best = sc, br = rot, bt = t, bv = v;
                        // Leaves the whole search, so the finer steps and the statistics are
                        // skipped and the alignment comes from the whole-cell pose found here.
                        if (uint32_t(sc) > T) return void(raw = best);
                    }
                }
            }
        }
        // Step 12.2: the block-feature extensions.
        int32_t e = 1;
        // Both records must carry the finer grid. Each cell becomes 3 x 3 sub-cells, so sizes and
        // canvas grow by 3, the cell shrinks by 3 and the minimum overlap grows by 9.
        if (A.extension && B.extension) {
            wa *= 3, ha *= 3, wb *= 3, hb *= 3, K *= 3, R *= 3;
            cb /= 3;
            mm *= 9;
            // The extra 1 applies only at this level: cells of 4 at 500 dpi give 20 + 1 = 21.
            weight = ((cb * 32000 + 13 * A.dpi / 2) / 13) / A.dpi + 1;
            bt = 3 * bt + 1;
            bv = 3 * bv + 1;
            grid_a = A.extension;
            // Must follow the tripling of wb and hb, which set the layout. A's canvas needs no
            // such step, as the next place redraws it.
            lay_out_b(B.extension);
            if (f & 0x20) e = 2;
        }
        // Coarse scores are dropped because they may come from sparse sampling or larger cells,
        // while the pose is kept as the centre. If nothing scores above 0 from here on, the pose
        // stands with a score of 0.
        best = 0;
        {
            const int32_t r0 = br, t0 = bt, v0 = bv;
            for (int d : {0, -3, 3}) {
                const int32_t rot = int16_t(r0 + d);
                if (!place(rot, 0, 0)) continue;
                for (int32_t v = v0 - e; v <= v0 + e; ++v) {
                    if (refine_bounding_boxes(&box_b, &box_a, v) <= 0) continue;
                    for (int32_t t = t0 - e; t <= t0 + e; ++t) {
                        const int32_t sc = corr(t, v, mm, 0);
                        if (sc > best) best = sc, br = rot, bt = t, bv = v, bfx = bfy = 0;
                        if (uint32_t(sc) > T) return void(raw = best);
                    }
                }
            }
        }
        // Tries half-cell shifts, 16 / 32 of a cell, around the best whole offset. The unshifted
        // placement comes first and so wins ties.
        for (int fy : {0, -16, 16})
            for (int fx : {0, -16, 16}) {
                if (!place(br, fx, fy)) continue;
                const int32_t sc = corr(bt, bv, mm, 0);
                if (sc > best) best = sc, bfx = fx, bfy = fy;
                if (uint32_t(sc) > T) return void(raw = best);
            }
        raw = best;
        // The canvas still holds the last placement tried, so the best one is drawn again before
        // the statistics are taken from it.
        if (extra) {
            place(br, bfx, bfy);
            calc_extra_scores(cbv.data(), wb, hb, &box_b, ca.data(), K, R, &box_a, bt, bv, &raw, weight, out.record);
        }
    }();

    // Step 13.
    if (in.far_index != 0) out.decision = T < uint32_t(raw) ? 1 : 2;
    // The decision was already made on the raw score; the quality scaling changes only the score
    // that is reported.
    if (f & 0x10) {
        out.record[0] = uint16_t(raw);
    } else {
        // The factor is about the square root of 55 / d. A top quality of 90 gives d = 55 and
        // leaves the score as it is; 75 or less gives d = 40 and raises it by about 17%.
        const uint32_t qmax = std::max(A.quality, B.quality);
        const uint32_t d = std::max<int32_t>(40, int32_t(qmax) - 35);
        out.record[0] = uint16_t(std::min<uint32_t>(65535, pb_sqrt_32(56320) * uint32_t(raw) / pb_sqrt_32(1024 * d)));
    }
    const int64_t cs = pb_cos14_(uint32_t(128 * br)), sn = pb_sin14_(uint32_t(128 * br));
    // Takes off the same centre shift that the given-alignment branch adds, using the sizes of the
    // level at which the search ended.
    const int64_t ox = (cs * (wa * cb - 1) - sn * (ha * cb - 1) - int64_t(K * cb - 1) * 16384) / 32768;
    const int64_t oy = (sn * (wa * cb - 1) + cs * (ha * cb - 1) - int64_t(R * cb - 1) * 16384) / 32768;
    // Halving cuts toward zero before the wrap to a byte: br = -21 gives -10, stored as 246.
    out.alignment.rotation = uint8_t(br / 2);
    // Converted to pixels at 500 dpi: bt = 2 and bfx = -16 with cells of 6 make 48 * 6 / 32 = 9
    // pixels, or 18 when B is at 250 dpi and ox is 0.
    out.alignment.dx = int32_t(((32 * int64_t{bt} + bfx) * cb / 32 - ox) * 500 / B.dpi);
    out.alignment.dy = int32_t(((32 * int64_t{bv} + bfy) * cb / 32 - oy) * 500 / B.dpi);
    out.rc = 0;
    return out;
}

// Passes exactly the size the library asked for, in memory filled with 0xEE, so a result that
// depended on zeroed work memory would differ from the reference.
Result library(const Input &in) {
    Result out;
    out.record[1] = in.capacity;
    if (in.given) out.alignment = in.alignment;
    const uint16_t la = uint16_t(in.a.size()), lb = uint16_t(in.b.size());
    const uint32_t need = pb_spectral_match_required_mem(in.a.data(), la, in.b.data(), lb, in.flags);
    std::vector<uint8_t> work(std::max<uint32_t>(need, 1), 0xEE);
    out.rc = pb_spectral_match(work.data(), uint16_t(need), in.a.data(), la, in.b.data(), lb, in.far_index, out.record,
                               &out.decision, &out.alignment, in.flags);
    return out;
}

void expect_same(const Input &in, const std::string &what) {
    const Result want = reference(in), got = library(in);
    SCOPED_TRACE(testing::Message() << what << " flags 0x" << std::hex << in.flags << std::dec << " far "
                                    << in.far_index);
    // A fatal failure ends only this helper: the outputs are not compared after differing return
    // codes, but the caller's loops go on to the next case.
    ASSERT_EQ(got.rc, want.rc);
    EXPECT_EQ(got.decision, want.decision);
    EXPECT_EQ(std::vector<uint16_t>(got.record, got.record + PB_SPECTRAL_SCORE_RECORD_SIZE),
              std::vector<uint16_t>(want.record, want.record + PB_SPECTRAL_SCORE_RECORD_SIZE));
    EXPECT_EQ(got.alignment.rotation, want.alignment.rotation);
    EXPECT_EQ(got.alignment.dx, want.alignment.dx);
    EXPECT_EQ(got.alignment.dy, want.alignment.dy);
}

// A record with a global-feature block and a quality byte appended after its cells.
SpectralBytes with_tail(SpectralBytes r, std::initializer_list<uint8_t> tail) {
    r.insert(r.end(), tail);
    return r;
}

const uint32_t kFlagSets[] = {
    0x18,          // raw score and statistics
    0x08,          // quality-normalised
    0x1C,          // full turn
    0x1E,          // full turn, square canvas
    0x58,          // never sparse
    0x118,         // low latency
    0x38,          // wide fine search
    0x10,          // no statistics
    0x15C | 0x20,  // everything at once
};

}  // namespace

// Smooth fields seen under turns and shifts, partly covered, at equal and unequal cell sizes,
// with and without the finer grid and the global blocks; every flag set at three FAR indices
// (index 1 ends most searches early, 12 some, 0 none).
TEST(SpectralMatchReference, SyntheticPairs) {
    struct Pair {
        const char *name;
        SpectralGrid ga, gb;
        SpectralPose pose;
        bool global = false;
    };
    SpectralGrid plain;  // 13 x 13 cells of 6 pixels at 250 dpi
    SpectralGrid wide{17, 15, 6, 250};
    SpectralGrid disc{13, 13, 6, 250};
    disc.valid_radius = 30, disc.valid_cx = 40, disc.valid_cy = 36;
    SpectralGrid fusion{13, 13, 12, 500};
    SpectralGrid fusion_ext{11, 12, 12, 500, true};
    SpectralGrid small{9, 7, 8, 500};
    SpectralGrid tall{5, 20, 6, 250, false, 80};
    // Valid cells only near the top of A and near the bottom of B: many offsets of the coarse
    // search have boxes whose rows do not meet.
    SpectralGrid top{13, 13, 6, 250}, bottom{13, 13, 6, 250};
    // With radius 26, A's valid cells end near y = 36 and B's begin near y = 40, so at zero offset
    // they share no rows.
    top.valid_radius = bottom.valid_radius = 26, top.valid_cx = bottom.valid_cx = 39;
    top.valid_cy = 10, bottom.valid_cy = 66;
    // Large enough for sparse sampling, against a narrow B (aspect factor 15).
    SpectralGrid big{20, 20, 6, 250}, narrow{8, 24, 6, 250};
    const double pi = std::numbers::pi;
    const Pair pairs[] = {
        {"same", plain, plain, {}},
        {"shifted", plain, plain, {0, 13, -7}},
        {"turned", plain, plain, {0.2, 4, 9}},
        {"turned back", plain, plain, {-0.35, -10, 3}},
        {"half turn", plain, plain, {pi, 70, 60}},
        {"quarter turn", wide, plain, {pi / 2, 80, -5}},
        {"partial", disc, plain, {0.1, -6, 8}},
        {"larger", wide, wide, {0.05, 8, 8}, true},
        {"cells of 8 at 500 on 6 at 250", small, plain, {0.1, 10, 5}},
        {"fusion", fusion, fusion, {-0.15, 14, -20}, true},
        {"fusion extensions", fusion_ext, fusion_ext, {0.12, -9, 13}, true},
        {"extension on A only", fusion_ext, fusion, {0.05, 5, 5}},
        {"fusion on extractor", fusion, plain, {0.02, 3, -4}},
        {"tall", tall, plain, {0.3, 6, -20}},
        {"top on bottom", top, bottom, {0.1, 0, -50}},
        {"bottom on top", bottom, top, {-0.1, 4, 50}},
        {"big on narrow", big, narrow, {0.08, 30, 20}},
        {"narrow on big", narrow, big, {-0.2, -10, -25}},
    };
    SpectralField loop;
    loop.core = true;
    // Each pair runs with both fields, nine flag sets and three FAR indices, 54 comparisons.
    for (const Pair &pair : pairs)
        for (const SpectralField &field : {SpectralField{}, loop}) {
            Input in;
            in.a = field_record(field, pair.ga);
            in.b = field_record(field, pair.gb, pair.pose);
            if (pair.global) {
                in.a = with_tail(in.a, {20, 100, 40, 60, 55});
                // B's direction byte follows the pose, so that the direction filter keeps the true
                // turn: 0.12 rad adds 4.9 units and 20 becomes 24.
                in.b = with_tail(in.b, {uint8_t(20 + pair.pose.rotation * 128 / pi), 80, 44, 90, 70});
            }
            for (uint32_t flags : kFlagSets)
                for (uint32_t far : {0u, 1u, 12u}) {
                    in.flags = flags, in.far_index = far;
                    expect_same(in, pair.name);
                }
        }
}

// Noise: random cells, about a third invalid; global directions that rule out some turns.
TEST(SpectralMatchReference, RandomPairs) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        // Sizes vary with the seed so that A is sometimes the larger grid and sometimes the
        // smaller; seed 1 gives 7 x 12 against 12 x 7.
        const int wa = 6 + int(seed % 9), ha = 5 + int(seed * 7 % 11), wb = 7 + int(seed * 5 % 10),
                  hb = 6 + int(seed % 8);
        Input in;
        in.a = spectral_record(uint8_t(wa), uint8_t(ha), random_cells(wa, ha, seed, 70), {}, 6, 250);
        in.b = spectral_record(uint8_t(wb), uint8_t(hb), random_cells(wb, hb, seed + 100, 65), {}, 6, 250);
        if (seed % 3 == 0) {
            // Four bytes only: a global block with no quality byte after it, unlike the five-byte
            // tails of SyntheticPairs.
            in.a = with_tail(in.a, {uint8_t(seed * 37), 200, 10, 5});
            in.b = with_tail(in.b, {uint8_t(seed * 11), 150, 90, 5});
        }
        for (uint32_t flags : kFlagSets) {
            in.flags = flags, in.far_index = seed % 2;
            expect_same(in, "seed " + std::to_string(seed));
        }
    }
}

// Uniform records: every placement with the same number of pairs scores the same, so the order
// in which neighbours and refinements are tried decides among ties.
TEST(SpectralMatchReference, UniformPairs) {
    // Only the last pair has more than 168 cells on both sides, 240 and 224, and so can use sparse
    // sampling.
    const struct { int wa, ha, wb, hb; } sizes[] = {{9, 9, 13, 13}, {13, 13, 9, 9}, {7, 11, 13, 10}, {16, 15, 14, 16}};
    for (const auto &z : sizes)
        for (uint32_t flags : kFlagSets) {
            Input in;
            in.a = spectral_record(uint8_t(z.wa), uint8_t(z.ha), uniform_cells(z.wa, z.ha, 40, 90), {}, 6, 250);
            in.b = spectral_record(uint8_t(z.wb), uint8_t(z.hb), uniform_cells(z.wb, z.hb, 40, 90), {}, 6, 250);
            in.flags = flags;
            expect_same(in, "uniform " + std::to_string(z.wa) + "x" + std::to_string(z.ha));
        }
}

// The given-alignment mode, at alignments near, at and far from the truth, with and without a
// record that can take the statistics.
TEST(SpectralMatchReference, GivenAlignments) {
    const SpectralBytes a = field_record(SpectralField{}, SpectralGrid{13, 13, 12, 500});
    const SpectralBytes b = field_record(SpectralField{}, SpectralGrid{13, 13, 12, 500}, {0.2, 17, -11});
    // The last entry shifts by far more than the 156 pixels a grid spans, so the prints do not
    // meet at all.
    const pb_spectral_alignment given[] = {
        {0, 0, 0}, {13, -17, 11}, {12, -20, 14}, {243, 5, -5}, {128, 140, 150}, {200, -3, 60}, {7, 1000, -900},
    };
    for (const pb_spectral_alignment &al : given)
        for (uint16_t capacity : {uint16_t{18}, uint16_t{0}})
            for (uint32_t flags : {0x19u, 0x09u, 0x1Du}) {
                Input in;
                in.a = a, in.b = b, in.flags = flags, in.capacity = capacity, in.given = true, in.alignment = al;
                // A nonzero index makes the decision count in this mode too, against the full-turn
                // table for 0x1D and the normal one for the other flags.
                in.far_index = 3;
                expect_same(in, "given " + std::to_string(al.rotation) + "," + std::to_string(al.dx) + "," +
                                    std::to_string(al.dy));
            }
}

// Records from real prints (the library's extractor on 160 x 160 views), plain and turned, when
// the dev prints are present.
TEST(SpectralMatchReference, RealPrints) {
    const char *const names[] = {"FVC2002_DB1_B", "FVC2000_DB2_B"};
    int compared = 0;
    for (const char *db : names)
        for (int finger : {101, 104}) {
            halvo::test::GreyImage first, second;
            if (!halvo::test::read_pgm(halvo::test::fvc_image_path(db, finger, 1), first) ||
                !halvo::test::read_pgm(halvo::test::fvc_image_path(db, finger, 3), second))
                continue;
            halvo::test::PrintView v1, v2;
            halvo::test::print_centre(first, &v1.centre_x, &v1.centre_y);
            halvo::test::print_centre(second, &v2.centre_x, &v2.centre_y);
            v2.rotation = 0.15;
            v2.shift_x = 9;
            const SpectralBytes a = halvo::test::print_record(first, 500, v1);
            const SpectralBytes b = halvo::test::print_record(second, 500, v2);
            // The same image as a under b's view settings, so the pair a and c differs only by the
            // turn and shift.
            const SpectralBytes c = halvo::test::print_record(first, 500, v2);
            if (a.empty() || b.empty() || c.empty()) continue;
            for (uint32_t flags : kFlagSets)
                for (uint32_t far : {0u, 5u}) {
                    expect_same({a, b, far, flags}, std::string(db) + " genuine");
                    expect_same({a, c, far, flags}, std::string(db) + " same print turned");
                    expect_same({b, c, far, flags}, std::string(db) + " pair");
                    ++compared;
                }
        }
    // Reached with 0 when no image could be read or no record extracted; the test then reports a
    // skip, not a pass.
    if (compared == 0) GTEST_SKIP() << "no FVC dev prints";
}
