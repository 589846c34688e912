#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "pb_spectral_hr_search.h"
#include "spectral_hr_fixtures.h"

using namespace halvo::test;

namespace {

// A canvas with its own storage.
struct Canvas {
    std::vector<uint8_t> cells;
    spectral_hr_canvas c;
    spectral_hr_box box;
    Canvas(int rows, int cols)
        : cells(size_t(rows) * spectral_hr_canvas_stride(uint32_t(cols)) + 1),
          c{cells.data(), rows, cols, spectral_hr_canvas_stride(uint32_t(cols))},
          box{0, 0, cols - 1, rows - 1} {}
    uint8_t *at(int i, int j) { return cells.data() + size_t(i) * c.stride + size_t(j) * 2; }
    void set(int i, int j, int orientation, int frequency) {
        at(i, j)[0] = uint8_t(orientation);
        at(i, j)[1] = uint8_t(frequency);
    }
};

Canvas transformed(const pb_spectral_hr_template *t, int rows, int cols, spectral_hr_state s) {
    Canvas out(rows, cols);
    std::fill(out.cells.begin(), out.cells.end(), 0xEE);  // the transform clears it
    transform_features_hr(t, &out.c, &s, &out.box);
    return out;
}

spectral_hr_state xcorr(Canvas &a, Canvas &e, int32_t h, int32_t g) {
    spectral_hr_state s{0, h, g, -1, -1};
    xcorr_features_hr(&a.c, &a.box, &e.c, &e.box, &s);
    return s;
}

// ((441 k 32768 / (441 K)) >> 1) x isqrt(isqrt(4096 K) x 59) for k cells in full agreement.
int32_t perfect_score(int k, int32_t root) { return ((441 * k * 32768 / (441 * std::max(k, 20))) >> 1) * root; }

}  // namespace

// Rotation 0 and whole-block shifts: every canvas cell is the block under it.
TEST(SpectralHrSearch, WholeBlockShiftsResampleWithoutRotation) {
    HrTemplate t = random_hr_template(5, 7, 11);
    Canvas c = transformed(t.get(), 5, 7, {0, 64, -32, 0, 0});
    EXPECT_EQ(c.box.last_col, 6);
    EXPECT_EQ(c.box.last_row, 4);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 7; ++j) {
            EXPECT_EQ(c.at(i, j)[0], t->blocks[i * 7 + j].features[0]);
            EXPECT_EQ(c.at(i, j)[1], t->blocks[i * 7 + j].features[1]);
        }
}

// A fraction of 17/32 block on 4 x 4: X0 = -4096 x 65 / 32 + 3 x 2048 = -2176, so cell j lies
// over floor((4096 j - 2176 + 2048) / 4096) = j - 1: for j = 0 the position -128 / 4096 must
// round down (to -1, outside), not toward zero.
TEST(SpectralHrSearch, NegativePositionsRoundDown) {
    HrTemplate t = random_hr_template(4, 4, 12);
    Canvas c = transformed(t.get(), 4, 4, {0, 17, 0, 0, 0});
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.at(i, 0)[1], 0) << "row " << i;
        for (int j = 1; j < 4; ++j) EXPECT_EQ(c.at(i, j)[0], t->blocks[i * 4 + j - 1].features[0]);
    }
    // 16/32 is half a block, which rounds up to the block itself.
    Canvas half = transformed(t.get(), 4, 4, {0, 16, 0, 0, 0});
    for (int j = 0; j < 4; ++j) EXPECT_EQ(half.at(0, j)[0], t->blocks[j].features[0]);
}

// A quarter turn (128/512): m = 0, o = 4096, X0 = 0, Y0 = 2 x 4096 on a 3 x 3 template, so
// cell (i, j) lies over block (row 2 - j, column i), its orientation turned by 128.
TEST(SpectralHrSearch, QuarterTurnResamplesTheTransposedMirror) {
    HrTemplate t = random_hr_template(3, 3, 13);
    int32_t m[6];
    init_align_matrix(m, 3, 3, 3, 3, 128, 0, 0);
    EXPECT_EQ(m[0], 0);
    EXPECT_EQ(m[1], 4096);
    EXPECT_EQ(m[2], -4096);
    EXPECT_EQ(m[3], 0);
    EXPECT_EQ(m[4], 0);
    EXPECT_EQ(m[5], 8192);
    Canvas c = transformed(t.get(), 3, 3, {128, 0, 0, 0, 0});
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const pb_spectral_hr_block &b = t->blocks[(2 - j) * 3 + i];
            EXPECT_EQ(c.at(i, j)[0], uint8_t(b.features[0] + 128));
            EXPECT_EQ(c.at(i, j)[1], b.features[1]);
        }
}

TEST(SpectralHrSearch, OverlapOfOneRowOrColumnScoresNothing) {
    Canvas a(5, 5), e(5, 5);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            a.set(i, j, 9, 100);
            e.set(i, j, 9, 100);
        }
    for (const auto &[h, g] : {std::pair{0, 128}, {128, 0}, {0, -128}, {-128, 0}, {160, 0}}) {
        const spectral_hr_state s = xcorr(a, e, h, g);
        EXPECT_EQ(s.score, 0) << h << "," << g;
        EXPECT_EQ(s.count, 0) << h << "," << g;
    }
    // Two rows: 10 cells in full agreement, still divided by 20: isqrt(isqrt(81920) x 59) = 129.
    const spectral_hr_state two = xcorr(a, e, 0, 96);
    EXPECT_EQ(two.count, 10);
    EXPECT_EQ(two.score, perfect_score(10, 129));
}

// Worked by hand, 2 x 3 cells: agreements (21 - 9) x 21 across the orientation wrap (250 - 3 is
// -9 as a signed byte), 16 x 18, 0 (|do| 30), an empty cell skipped, 441, 0 (|df| 21):
// k = 5, sum 981; 981 x 32768 / (20 x 441) = 3644, >> 1 = 1822, x 129 = 235038.
TEST(SpectralHrSearch, CrossCorrelationKnownAnswerDividesByAtLeastTwenty) {
    Canvas a(2, 3), e(2, 3);
    const int cells_a[6][2] = {{250, 100}, {10, 100}, {40, 100}, {0, 0}, {0, 50}, {128, 200}};
    const int cells_e[6][2] = {{3, 100}, {5, 103}, {10, 100}, {7, 80}, {0, 50}, {128, 221}};
    for (int k = 0; k < 6; ++k) {
        a.set(k / 3, k % 3, cells_a[k][0], cells_a[k][1]);
        e.set(k / 3, k % 3, cells_e[k][0], cells_e[k][1]);
    }
    const spectral_hr_state s = xcorr(a, e, 0, 0);
    EXPECT_EQ(s.count, 5);
    EXPECT_EQ(s.score, 235038);
}

// The cross-correlation works eight cells at a time; on random canvases of many widths (whole
// lanes and tails), with empty cells, both orientation wraps and every frequency gap, at many
// shifts, it equals the one-cell rule written out plainly.
TEST(SpectralHrSearch, CrossCorrelationEqualsTheOneCellRule) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int trial = 0; trial < 200; ++trial) {
        const int ar = 2 + int(rng() % 12), ac = 2 + int(rng() % 30), er = 2 + int(rng() % 12),
                  ec = 2 + int(rng() % 30);
        Canvas a(ar, ac), e(er, ec);
        const auto fill = [&](Canvas &c) {
            for (int i = 0; i < c.c.rows; ++i)
                for (int j = 0; j < c.c.cols; ++j) {
                    const int f = rng() % 5 == 0 ? 0 : (trial % 2 ? byte(rng) : 90 + int(rng() % 30));
                    c.set(i, j, trial % 3 ? byte(rng) : 120 + int(rng() % 20), f);
                }
        };
        fill(a);
        fill(e);
        const int32_t h = int32_t(rng() % 600) - 300, g = int32_t(rng() % 600) - 300;
        const spectral_hr_state s = xcorr(a, e, h, g);
        // The plain rule.
        const int ca = (h >> 5) - (ec - ac) / 2, ra = (g >> 5) - (er - ar) / 2;
        const int r0 = std::max(ra, 0), r1 = std::min(ra + er - 1, ar - 1);
        const int c0 = std::max(ca, 0), c1 = std::min(ca + ec - 1, ac - 1);
        int k = 0, sum = 0;
        if (r1 > r0 && c1 > c0)
            for (int i = r0; i <= r1; ++i)
                for (int j = c0; j <= c1; ++j) {
                    const uint8_t *p = a.at(i, j), *q = e.at(i - ra, j - ca);
                    if (!p[1] || !q[1]) continue;
                    ++k;
                    sum += std::max(0, 21 - std::abs(int(int8_t(uint8_t(p[0] - q[0]))))) *
                           std::max(0, 21 - std::abs(p[1] - q[1]));
                }
        ASSERT_EQ(s.count, k) << "trial " << trial;
        const int K = std::max(k, 20);
        const int32_t expected = k ? int32_t((int64_t{sum} * 32768 / (int64_t{K} * 441)) >> 1) *
                                         int32_t(std::sqrt(double(int(std::sqrt(double(K * 4096))) * 59)))
                                   : 0;
        ASSERT_EQ(s.score, expected) << "trial " << trial;
    }
}

// State h = -1: the fraction is 31/32 (resampled one block to the right, less 1/32) and the
// whole part floor(-1/32) = -1 moves it back, so every cell but the first column pairs with
// its own block: 36 cells in full agreement, 16384 x isqrt(isqrt(36 x 4096) x 59) = 16384 x
// 150. Truncating division and remainder would pair neighbours instead.
TEST(SpectralHrSearch, NegativeShiftsSplitByFloor) {
    HrTemplate t = random_hr_template(6, 7, 14, {1.0});
    Canvas a = transformed(t.get(), 6, 7, {0, 0, 0, 0, 0});
    Canvas e = transformed(t.get(), 6, 7, {0, -1, 0, 0, 0});
    const spectral_hr_state s = xcorr(a, e, -1, 0);
    EXPECT_EQ(s.count, 36);
    EXPECT_EQ(s.score, perfect_score(36, 150));
    // The same along the rows: 35 cells, isqrt(isqrt(35 x 4096) x 59) = isqrt(378 x 59) = 149.
    Canvas f = transformed(t.get(), 6, 7, {0, 0, -1, 0, 0});
    const spectral_hr_state r = xcorr(a, f, 0, -1);
    EXPECT_EQ(r.count, 35);
    EXPECT_EQ(r.score, perfect_score(35, 149));
}

// A hit leaves the order alone; a 33rd key drops the least recently added; keys differ by
// the fraction and the rotation only.
TEST(SpectralHrSearch, TransformCacheKeepsTheLast32Resamplings) {
    HrTemplate t = random_hr_template(3, 3, 15);
    spectral_hr_cache cache;
    ASSERT_EQ(spectral_hr_cache_init(&cache, 3), 0);
    const auto get = [&](int rot, int h = 0, int g = 0) {
        spectral_hr_state s{rot, h, g, 0, 0};
        return get_active_entry(t.get(), &cache, &s);
    };
    spectral_hr_cache_entry *first = get(0);
    EXPECT_EQ(first->rot, 0);
    for (int r = 1; r < 32; ++r) get(r);
    EXPECT_EQ(cache.transforms, 32u);
    spectral_hr_cache_entry *newest = cache.order[0];
    EXPECT_EQ(get(0, 64, -96), first);  // fraction (0, 0), rotation 0: a hit
    EXPECT_EQ(cache.order[0], newest);
    EXPECT_EQ(cache.transforms, 32u);
    get(32);
    EXPECT_EQ(cache.transforms, 33u);
    get(0);  // dropped by the 33rd key
    EXPECT_EQ(cache.transforms, 34u);
    get(2);  // still held (rotation 1 made room for 0)
    EXPECT_EQ(cache.transforms, 34u);
    get(1);
    EXPECT_EQ(cache.transforms, 35u);
    get(5, 3, 0);  // another fraction: a new key
    EXPECT_EQ(cache.transforms, 36u);
    spectral_hr_cache_release(&cache);
}

TEST(SpectralHrSearch, VisitedRingRemembersTheLast16NewStates) {
    int32_t ring[SPECTRAL_HR_RING_SLOTS] = {};
    int32_t slot = 0;
    const auto visited = [&](int rot, int h, int g) { return is_already_visited(rot, h, g, 4, 100, -50, ring, &slot); };
    for (int k = 1; k <= 16; ++k) EXPECT_EQ(visited(4, 100 + 16 * k, -50), 0) << k;
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(visited(4, 116, -50), 1);
    EXPECT_EQ(visited(5, 100, -34), 0);  // the 17th evicts the first
    EXPECT_EQ(visited(4, 116, -50), 0);  // ... which comes back as new, evicting the second
    EXPECT_EQ(visited(4, 148, -50), 1);  // the third is still held
    EXPECT_EQ(visited(5, 100, -34), 1);
}

// The cache and the ring only save work: on pairs of overlapping, perturbed templates from
// many starts, the search ends in the same state with either or both switched off.
TEST(SpectralHrSearch, CacheAndRingChangeOnlyTheCost) {
    std::mt19937 rng(21);
    const spectral_hr_search_params params = {7, 96, 1};
    uint64_t evaluations_on = 0, evaluations_off = 0, transforms_on = 0, transforms_off = 0;
    for (int trial = 0; trial < 24; ++trial) {
        HrTemplate first = random_hr_template(16, 14, uint32_t(100 + trial));
        HrTemplate second = hr_template(12, 13);
        const int di = int(rng() % 4), dj = int(rng() % 3);
        std::uniform_int_distribution<int> jitter(-3, 3);
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 13; ++j) {
                pb_spectral_hr_block b = first->blocks[(i + di) * 14 + j + dj];
                b.features[0] = uint8_t(b.features[0] + jitter(rng));
                b.valid = rng() % 10 ? b.valid : 0;
                if (!b.valid) b.features[1] = 0;
                second->blocks[i * 13 + j] = b;
            }
        const spectral_hr_state start{int32_t(rng() % 11) - 5, int32_t(rng() % 161) - 80, int32_t(rng() % 161) - 80, 0,
                                      0};
        spectral_hr_state reference{};
        spectral_hr_search_stats off{};
        ASSERT_EQ(spectral_hr_search(first.get(), second.get(), 16, &start, &params, {false, false}, &reference, &off),
                  0);
        for (const spectral_hr_search_options o :
             {spectral_hr_search_options{true, false}, {false, true}, {true, true}}) {
            spectral_hr_state s{};
            spectral_hr_search_stats stats{};
            ASSERT_EQ(spectral_hr_search(first.get(), second.get(), 16, &start, &params, o, &s, &stats), 0);
            EXPECT_EQ(s.rot, reference.rot) << "trial " << trial;
            EXPECT_EQ(s.h, reference.h) << "trial " << trial;
            EXPECT_EQ(s.g, reference.g) << "trial " << trial;
            EXPECT_EQ(s.score, reference.score) << "trial " << trial;
            EXPECT_EQ(s.count, reference.count) << "trial " << trial;
            if (o.transform_cache && o.visited_ring) {
                evaluations_on += stats.evaluations;
                transforms_on += stats.transforms;
            }
        }
        evaluations_off += off.evaluations;
        transforms_off += off.transforms;
    }
    EXPECT_LT(evaluations_on, evaluations_off);
    EXPECT_LT(transforms_on * 2, transforms_off);
}

// Overlapping in one row at the start, the pair scores 0 there; block-sized steps take over,
// one more row a round (every cell agrees, so the overlap decides), until the shift range (96)
// stops them three blocks from the start.
TEST(SpectralHrSearch, StartOverlappingInOneRowMovesByBlocks) {
    HrTemplate t = hr_template(6, 6);
    for (int k = 0; k < 36; ++k) t->blocks[k] = {{40, 100, 9, 9, 9, 9}, 1};
    Canvas a = transformed(t.get(), 6, 6, {0, 0, 0, 0, 0});
    Canvas e = transformed(t.get(), 6, 6, {0, 0, 0, 0, 0});
    EXPECT_EQ(xcorr(a, e, 0, 160).score, 0);
    const spectral_hr_search_params params = {7, 96, 1};
    const spectral_hr_state start{0, 0, 160, 0, 0};
    spectral_hr_state s{};
    ASSERT_EQ(spectral_hr_search(t.get(), t.get(), 6, &start, &params, {true, true}, &s, nullptr), 0);
    EXPECT_EQ(s.rot, 0);
    EXPECT_EQ(s.h, 0);
    EXPECT_EQ(s.g, 64);
    EXPECT_EQ(s.count, 4 * 6);
}
