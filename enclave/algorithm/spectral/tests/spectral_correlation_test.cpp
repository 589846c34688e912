#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "../detail/spectral_agreement.h"
#include "halvo_spectral_records.h"
#include "pb_angles.h"
#include "pb_spectral_correlation.h"
#include "pb_spectral_template.h"

using halvo::test::random_cells;
using halvo::test::SpectralBytes;
using halvo::test::uniform_cells;

namespace {

// A feature canvas of w x h cells: each row its cells and 8 zero cells.
SpectralBytes canvas_of(const SpectralBytes &cells, int w, int h) {
    SpectralBytes c(size_t(2 * (w + 8) * h), 0xEE);
    align8_feature_canvas(cells.data(), uint8_t(w), uint8_t(h), c.data());
    return c;
}

const uint8_t *at(const SpectralBytes &canvas, int w, int x, int y) { return &canvas[size_t(2 * ((w + 8) * y + x))]; }

// Cell (x, y) of a grid numbered so that every cell differs: orientation 16 y + x, frequency
// 100 + x (never 0).
SpectralBytes numbered_cells(int w, int h) {
    SpectralBytes c;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) c.push_back(uint8_t(16 * y + x)), c.push_back(uint8_t(100 + x));
    return c;
}

SpectralBytes transformed(const SpectralBytes &cells, int w, int h, int k, int r, int16_t rotation, int32_t c = 0,
                          int32_t d = 0, int32_t e = 32, int32_t f = 32) {
    SpectralBytes out(size_t(2 * (k + 8) * r), 0xEE);
    transform_features(cells.data(), uint8_t(w), uint8_t(h), out.data(), uint8_t(k), uint8_t(r), rotation, c, d, e, f);
    return out;
}

// ---- transform_features ----------------------------------------------------------------

TEST(TransformFeatures, IdentityCopiesAndHalfTurnMirrors) {
    const int w = 7, h = 5;
    const SpectralBytes cells = numbered_cells(w, h);
    EXPECT_EQ(transformed(cells, w, h, w, h, 0), canvas_of(cells, w, h));
    // A half turn: same orientation bytes (256 units is a half turn), cells mirrored through the
    // grid centre.
    const SpectralBytes half = transformed(cells, w, h, w, h, 256);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t *src = &cells[size_t(2 * ((h - 1 - y) * w + (w - 1 - x)))];
            EXPECT_EQ(at(half, w, x, y)[0], src[0]);
            EXPECT_EQ(at(half, w, x, y)[1], src[1]);
        }
}

TEST(TransformFeatures, QuarterTurnMovesCellsAndTurnsOrientations) {
    // Canvas cell (j, i) reads source (i, 4 - j) of a 5 x 5 grid; orientations gain 128.
    const SpectralBytes cells = numbered_cells(5, 5);
    const SpectralBytes quarter = transformed(cells, 5, 5, 5, 5, 128);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            const uint8_t *src = &cells[size_t(2 * ((4 - j) * 5 + i))];
            EXPECT_EQ(at(quarter, 5, j, i)[0], uint8_t(src[0] + 128)) << j << "," << i;
            EXPECT_EQ(at(quarter, 5, j, i)[1], src[1]);
        }
}

// A canvas two cells wider than its source places the source one cell in: the first column
// samples position -1, which must round to -1 (outside) and not, as a truncating division
// would, to 0.
TEST(TransformFeatures, PositionsBelowZeroRoundDownward) {
    const int w = 4, h = 3;
    const SpectralBytes cells = numbered_cells(w, h);
    const SpectralBytes wide = transformed(cells, w, h, w + 2, h, 0);
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(at(wide, w + 2, 0, y)[1], 0) << "row " << y;
        EXPECT_EQ(at(wide, w + 2, w + 1, y)[1], 0);
        for (int x = 0; x < w; ++x) EXPECT_EQ(at(wide, w + 2, x + 1, y)[0], cells[size_t(2 * (y * w + x))]);
    }
    // Shifted by 1/2 cell the first column samples -1/2, which rounds upward to 0; by 3/4 cell
    // it samples -3/4, which rounds to -1.
    const SpectralBytes half = transformed(cells, w, h, w, h, 0, 16, 0);
    EXPECT_EQ(at(half, w, 0, 0)[1], cells[1]);
    const SpectralBytes three_quarters = transformed(cells, w, h, w, h, 0, 24, 0);
    EXPECT_EQ(at(three_quarters, w, 0, 0)[1], 0);
    EXPECT_EQ(at(three_quarters, w, 1, 0)[0], cells[0]);
}

TEST(TransformFeatures, ScaleAndPaddingAndBadScale) {
    // Source cells twice the canvas cells (scale 64): each source column covers two canvas
    // columns.
    const SpectralBytes cells = numbered_cells(3, 1);
    const SpectralBytes doubled = transformed(cells, 3, 1, 6, 1, 0, 0, 0, 64, 32);
    for (int x = 0; x < 6; ++x) EXPECT_EQ(at(doubled, 6, x, 0)[0], cells[size_t(2 * (x / 2))]) << x;
    for (int x = 6; x < 14; ++x) EXPECT_EQ(at(doubled, 6, x, 0)[1], 0) << "padding";
    // An invalid source cell keeps its turned orientation; a scale of 0 leaves nothing valid.
    const SpectralBytes invalid = transformed({200, 0}, 1, 1, 1, 1, 10);
    EXPECT_EQ(invalid[0], 210);
    EXPECT_EQ(invalid[1], 0);
    const SpectralBytes none = transformed(cells, 3, 1, 3, 1, 0, 0, 0, 0, 32);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](uint8_t b) { return b == 0; }));
}

// Every canvas cell against the Part-style sum written out per cell: steps from the Q14 sine
// and cosine truncated toward zero, the start offset's division by 32 truncated toward zero
// (not a floor), then position x0 + i m_x + j u_x rounded to the nearest cell, halves upward
// (a floor after adding 2048). Many turns, shifts and scales put some positions on the
// rounding boundary, where a floored start offset reads the neighbouring cell.
TEST(TransformFeatures, EveryCellFollowsTheFixedPointSteps) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 600; ++trial) {
        const int w = 1 + int(rng() % 14), h = 1 + int(rng() % 14), k = 1 + int(rng() % 20), r = 1 + int(rng() % 20);
        const int16_t rotation = int16_t(int(rng() % 513) - 256);
        const int32_t c = int32_t(rng() % 97) - 48, d = int32_t(rng() % 97) - 48;
        const int32_t e = 8 + int32_t(rng() % 90), f = 8 + int32_t(rng() % 90);
        const SpectralBytes cells = random_cells(w, h, rng(), 90);
        const SpectralBytes got = transformed(cells, w, h, k, r, rotation, c, d, e, f);
        const int64_t cosine = pb_cos14_(uint32_t(128 * rotation)), sine = pb_sin14_(uint32_t(128 * rotation));
        const int64_t ux = 8 * cosine / e, mx = 8 * sine / e, uy = -8 * sine / f, my = 8 * cosine / f;
        const int64_t cc = c + 16 * (k - 1), dd = d + 16 * (r - 1);
        const int64_t x0 = 2048 * (w - 1) + (-ux * cc - mx * dd) / 32, y0 = 2048 * (h - 1) + (-uy * cc - my * dd) / 32;
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < k; ++j) {
                const int64_t x = x0 + i * mx + j * ux, y = y0 + i * my + j * uy;
                const int64_t sx = (x + 2048 - (x + 2048 < 0 ? 4095 : 0)) / 4096;  // floor
                const int64_t sy = (y + 2048 - (y + 2048 < 0 ? 4095 : 0)) / 4096;
                uint8_t o = 0, fr = 0;
                if (sx >= 0 && sx < w && sy >= 0 && sy < h) {
                    o = uint8_t(cells[size_t(2 * (sy * w + sx))] + rotation);
                    fr = cells[size_t(2 * (sy * w + sx)) + 1];
                }
                ASSERT_EQ(at(got, k, j, i)[0], o) << trial << " cell " << j << "," << i;
                ASSERT_EQ(at(got, k, j, i)[1], fr) << trial << " cell " << j << "," << i;
            }
    }
}

// ---- boxes and histograms ----------------------------------------------------------------

TEST(BoundingBox, KnownAnswers) {
    spectral_bounding_box box;
    // First valid cell (3, 1), last (2, 3); row 2 widens the box to columns 0..5.
    SpectralBytes cells = uniform_cells(6, 4, 0, 0);
    auto set = [&](int x, int y) { cells[size_t(2 * (y * 6 + x)) + 1] = 50; };
    set(3, 1), set(0, 2), set(5, 2), set(2, 3);
    EXPECT_EQ(get_bounding_box(canvas_of(cells, 6, 4).data(), 6, 4, &box), 18u);
    EXPECT_EQ(box.min_column, 0);
    EXPECT_EQ(box.min_row, 1);
    EXPECT_EQ(box.max_column, 5);
    EXPECT_EQ(box.max_row, 3);
    EXPECT_EQ(box.mode, 0);

    SpectralBytes one = uniform_cells(6, 4, 0, 0);
    one[2 * 9 + 1] = 1;
    EXPECT_EQ(get_bounding_box(canvas_of(one, 6, 4).data(), 6, 4, &box), 0u) << "a single cell";
    EXPECT_EQ(get_bounding_box(canvas_of(uniform_cells(6, 4, 0, 0), 6, 4).data(), 6, 4, &box), 24u) << "no cell";
    EXPECT_EQ(box.max_column, 5);
    EXPECT_EQ(box.max_row, 3);

    SpectralBytes tall = uniform_cells(2, 90, 0, 0);
    tall[2 * (2 * 10) + 1] = 1, tall[2 * (2 * 85 + 1) + 1] = 1;
    EXPECT_EQ(get_bounding_box(canvas_of(tall, 2, 90).data(), 2, 90, &box), 0u) << "rows 10 to 85";
    tall[2 * (2 * 85 + 1) + 1] = 0, tall[2 * (2 * 79 + 1) + 1] = 1;
    EXPECT_EQ(get_bounding_box(canvas_of(tall, 2, 90).data(), 2, 90, &box), 140u) << "rows 10 to 79";
}

TEST(BoundingBox, RefineCountsSharedRows) {
    const spectral_bounding_box fixed{0, 2, 9, 6, 0}, moved{0, 0, 9, 3, 0};
    EXPECT_EQ(refine_bounding_boxes(&fixed, &moved, 0), 1);   // rows 2..3 shared
    EXPECT_EQ(refine_bounding_boxes(&fixed, &moved, -1), 1);  // rows 2..2
    EXPECT_EQ(refine_bounding_boxes(&fixed, &moved, -2), 1);  // touching: 0 shared
    EXPECT_EQ(refine_bounding_boxes(&fixed, &moved, -3), -1);
    EXPECT_EQ(refine_bounding_boxes(&fixed, &moved, 9), -2);
}

TEST(HistOri, BinsWrapAndSkipInvalidCells) {
    struct {
        uint8_t orientation;
        int bin;
    } const cases[] = {{0, 0}, {10, 0}, {11, 1}, {31, 1}, {32, 2}, {241, 11}, {242, 0}, {245, 0}, {255, 0}};
    for (const auto &c : cases) {
        uint16_t hist[12];
        const SpectralBytes cell = {c.orientation, 9};
        ASSERT_EQ(hist_ori(cell.data(), 1, 1, hist), 1u);
        for (int k = 0; k < 12; ++k) EXPECT_EQ(hist[k], k == c.bin ? 1 : 0) << int(c.orientation) << " bin " << k;
    }
    // On a canvas (width W + 8) the padding and an invalid cell with orientation 200 do not count.
    const SpectralBytes cells = {100, 5, 200, 0, 104, 1};
    uint16_t hist[12];
    EXPECT_EQ(hist_ori(canvas_of(cells, 3, 1).data(), 3 + 8, 1, hist), 2u);
    EXPECT_EQ(hist[5], 2);  // 110 / 21 and 114 / 21
    EXPECT_EQ(hist[10], 0);
}

// ---- xcorr_features ------------------------------------------------------------------------

struct XcorrCase {
    const char *name;
    int side;
    uint32_t weight;
    int32_t score;
};

// Identical fully valid canvases at (0, 0): J = 32768, score = floor(32768 isqrt(w isqrt(4096 n))
// / 256): n = 100, w = 39: isqrt(409600) = 640, isqrt(24960) = 157, 20096; n = 169, w = 59:
// isqrt(692224) = 832, isqrt(49088) = 221, 28288; w = 10000 passes the 0x7FFFFF cap.
const XcorrCase kIdentical[] = {
    {"10x10 w39", 10, 39, 20096}, {"13x13 w59", 13, 59, 28288}, {"13x13 capped", 13, 10000, 32767}};

TEST(XcorrFeatures, IdenticalCanvases) {
    for (const XcorrCase &c : kIdentical) {
        const SpectralBytes canvas = canvas_of(uniform_cells(c.side, c.side, 77, 60), c.side, c.side);
        spectral_bounding_box box;
        get_bounding_box(canvas.data(), c.side, c.side, &box);
        int32_t score = -1;
        EXPECT_EQ(xcorr_features(canvas.data(), c.side, c.side, &box, canvas.data(), c.side, c.side, &box, 0, 0, &score,
                                 0, 0, c.weight),
                  uint32_t(c.side * c.side))
            << c.name;
        EXPECT_EQ(score, c.score) << c.name;
    }
}

int32_t score_1x1(const SpectralBytes &a, const SpectralBytes &b, uint32_t weight = 39) {
    const SpectralBytes ca = canvas_of(a, 1, 1), cb = canvas_of(b, 1, 1);
    int32_t score;
    xcorr_features(ca.data(), 1, 1, nullptr, cb.data(), 1, 1, nullptr, 0, 0, &score, 0, 0, weight);
    return score;
}

TEST(XcorrFeatures, AgreementTermsAndPairFloor) {
    // One pair counts as 20: J = floor(32768 s / 441 / 20); isqrt(39 isqrt(4096)) = isqrt(2496) = 49.
    auto expected = [](int so, int sf) { return int32_t((int64_t(so) * sf * 32768 / (20 * 441)) * 49 / 256); };
    EXPECT_EQ(score_1x1({250, 60}, {5, 60}), expected(10, 21));  // orientations wrap: 11 apart
    EXPECT_EQ(score_1x1({5, 60}, {250, 70}), expected(10, 11));
    EXPECT_EQ(score_1x1({0, 60}, {21, 60}), 0);
    EXPECT_EQ(score_1x1({0, 60}, {0, 81}), 0);
    EXPECT_EQ(score_1x1({0, 60}, {128, 60}), 0);
    EXPECT_EQ(score_1x1({0, 0}, {0, 0}), 0);
    // Five perfect pairs: J = floor(5 x 441 x 32768 / (20 x 441)) = 8192.
    const SpectralBytes five = canvas_of(uniform_cells(5, 1, 9, 90), 5, 1);
    int32_t score;
    EXPECT_EQ(xcorr_features(five.data(), 5, 1, nullptr, five.data(), 5, 1, nullptr, 0, 0, &score, 0, 0, 39), 5u);
    EXPECT_EQ(score, 8192 * 74 / 256);  // isqrt(39 x isqrt(20480) = 39 x 143) = 74
}

TEST(XcorrFeatures, OverlapMinimumAndOffsets) {
    const SpectralBytes canvas = canvas_of(uniform_cells(6, 4, 9, 90), 6, 4);
    int32_t score = -1;
    // At (2, 1) the canvases overlap in 4 x 3 = 12 cells.
    EXPECT_EQ(xcorr_features(canvas.data(), 6, 4, nullptr, canvas.data(), 6, 4, nullptr, 2, 1, &score, 13, 0, 39), 0u);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(xcorr_features(canvas.data(), 6, 4, nullptr, canvas.data(), 6, 4, nullptr, 2, 1, &score, 12, 0, 39), 12u);
    EXPECT_GT(score, 0);
    EXPECT_EQ(xcorr_features(canvas.data(), 6, 4, nullptr, canvas.data(), 6, 4, nullptr, -2, -3, &score, 0, 0, 39), 4u);
    EXPECT_EQ(xcorr_features(canvas.data(), 6, 4, nullptr, canvas.data(), 6, 4, nullptr, 6, 0, &score, 0, 0, 39), 0u);
    // Boxes of two modes, or one box only, compare nothing.
    spectral_bounding_box box;
    get_bounding_box(canvas.data(), 6, 4, &box);
    spectral_bounding_box other = box;
    other.mode = 1;
    EXPECT_EQ(xcorr_features(canvas.data(), 6, 4, &box, canvas.data(), 6, 4, &other, 0, 0, &score, 0, 0, 39), 0u);
    EXPECT_EQ(xcorr_features(canvas.data(), 6, 4, &box, canvas.data(), 6, 4, nullptr, 0, 0, &score, 0, 0, 39), 0u);
    EXPECT_EQ(score, 0);
}

TEST(XcorrFeatures, SparsePassesStopAtTheMinimumOverlap) {
    // 20 x 20 perfect pairs: the first pass sees 100 of them, 4 x 100 >= 400 stops it, n' = 400:
    // score = 128 isqrt(39 isqrt(4096 x 400)) = 128 isqrt(39 x 1280) = 128 x 223.
    const SpectralBytes full = canvas_of(uniform_cells(20, 20, 30, 70), 20, 20);
    int32_t score;
    EXPECT_EQ(xcorr_features(full.data(), 20, 20, nullptr, full.data(), 20, 20, nullptr, 0, 0, &score, 400, 1, 39),
              400u);
    EXPECT_EQ(score, 128 * 223);
    // Only odd columns valid: pass 0 finds nothing, pass 1 finds 100, 400 >= 2 x 200 stops it;
    // n' = ceil(400 / 2) = 200, J from the 100 perfect pairs: 128 isqrt(39 isqrt(819200) = 39 x 905).
    SpectralBytes odd = uniform_cells(20, 20, 30, 70);
    for (int i = 0; i < 400; i += 2) odd[size_t(2 * i + 1)] = 0;
    const SpectralBytes c = canvas_of(odd, 20, 20);
    EXPECT_EQ(xcorr_features(c.data(), 20, 20, nullptr, c.data(), 20, 20, nullptr, 0, 0, &score, 200, 1, 39), 200u);
    EXPECT_EQ(score, 128 * 187);
    // Asking for more than the first passes can show runs all four: n' = n.
    EXPECT_EQ(xcorr_features(c.data(), 20, 20, nullptr, c.data(), 20, 20, nullptr, 0, 0, &score, 400, 1, 39), 200u);
}

// The passes run (even rows, even columns), (even rows, odd columns), (odd rows, even
// columns), (odd rows, odd columns), and a pass ends the sampling only with more than 31 pairs.
// A 16 x 8 canvas against itself, every pair perfect (J = 32768), w = 39:
// - valid only in odd rows at even columns: passes 0 and 1 see nothing, pass 2 sees 32 > 31
//   pairs and 4 x 32 >= 3 x 40 stops it: n' = ceil(128 / 3) = 43, score = 128 isqrt(39
//   isqrt(176128) = 39 x 419) = 128 x 127;
// - all valid but cell (0, 0): pass 0 sees 31 pairs, not enough although 4 x 31 >= 124; pass 1
//   brings 63 and 252 >= 2 x 124: n' = 126, score = 128 isqrt(39 isqrt(516096) = 39 x 718) =
//   128 x 167.
TEST(XcorrFeatures, SparsePassOrderAndPairBound) {
    struct {
        const char *name;
        bool (*valid)(int x, int y);
        uint32_t min_overlap, extrapolated;
        int32_t score;
    } const cases[] = {
        {"odd rows, even columns", [](int x, int y) { return y % 2 == 1 && x % 2 == 0; }, 40, 43, 128 * 127},
        {"all but the first", [](int x, int y) { return x != 0 || y != 0; }, 124, 126, 128 * 167},
    };
    for (const auto &c : cases) {
        SpectralBytes cells = uniform_cells(16, 8, 30, 70);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x)
                if (!c.valid(x, y)) cells[size_t(2 * (y * 16 + x)) + 1] = 0;
        const SpectralBytes canvas = canvas_of(cells, 16, 8);
        int32_t score = -1;
        EXPECT_EQ(xcorr_features(canvas.data(), 16, 8, nullptr, canvas.data(), 16, 8, nullptr, 0, 0, &score,
                                 c.min_overlap, 1, 39),
                  c.extrapolated)
            << c.name;
        EXPECT_EQ(score, c.score) << c.name;
    }
}

// The vector path against the plain loop and against the agreement written out from its
// definition, on random canvases, offsets and region widths (every tail length 0..7).
TEST(XcorrFeatures, VectorPathIsBitIdentical) {
    using namespace halvo::spectral;
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 400; ++trial) {
        const int wb = 1 + int(rng() % 40), hb = 1 + int(rng() % 30), k = 1 + int(rng() % 40), r = 1 + int(rng() % 30);
        const SpectralBytes fixed = canvas_of(random_cells(wb, hb, rng(), int(rng() % 100)), wb, hb);
        const SpectralBytes moved = canvas_of(random_cells(k, r, rng(), int(rng() % 100)), k, r);
        const int32_t t = int32_t(rng() % uint32_t(wb + k)) - k, v = int32_t(rng() % uint32_t(hb + r)) - r;
        overlap_region region;
        ASSERT_TRUE(find_overlap(wb, hb, nullptr, k, r, nullptr, t, v, &region));
        const dense_sums plain = dense_sums_scalar(fixed.data(), wb, moved.data(), k, t, v, region);
        const dense_sums vector = dense_sums_vector(fixed.data(), wb, moved.data(), k, t, v, region);
        uint32_t n = 0, s = 0;
        for (int y = region.y0; y < region.y1; ++y)
            for (int x = region.x0; x < region.x1; ++x) {
                const uint8_t *a = at(fixed, wb, x, y), *b = at(moved, k, x - t, y - v);
                if (!a[1] || !b[1]) continue;
                const int dor = std::abs(int(int8_t(uint8_t(a[0] - b[0])))), dfr = std::abs(a[1] - b[1]);
                ++n;
                s += uint32_t(std::max(0, 21 - dor) * std::max(0, 21 - dfr));
            }
        ASSERT_EQ(plain.pairs, n) << trial;
        ASSERT_EQ(plain.agreement, s) << trial;
        ASSERT_EQ(vector.pairs, n) << trial;
        ASSERT_EQ(vector.agreement, s) << trial;
    }
}

}  // namespace
