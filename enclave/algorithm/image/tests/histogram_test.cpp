#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "bal_histogram.h"
#include "halvo_reference_windows.h"
#include "halvo_test_alloc.h"
#include "halvo_test_images.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

using Bytes = std::vector<uint8_t>;

// 8 x 8 image tiled with one 4 x 4 block pattern (row-major list of 16 values).
Bytes tile_8x8(const Bytes &block) {
    Bytes image(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) image[y * 8 + x] = block[(y % 4) * 4 + x % 4];
    return image;
}

}  // namespace

// ---- statistics --------------------------------------------------------------------------

TEST(HistogramStats, KnownAnswers) {
    const Bytes image = {0, 10, 20, 30, 40, 50};  // mean 25, squared deviations sum 1750
    uint32_t hist[256];
    bal_image_histogram(image.data(), 2, 3, hist);
    EXPECT_EQ(hist[0], 1u);
    EXPECT_EQ(hist[50], 1u);
    EXPECT_EQ(hist[25], 0u);
    EXPECT_EQ(bal_hist_mean(hist, 6), 25u);
    EXPECT_EQ(bal_hist_var(hist, 25, 6), 291u);  // 1750 / 6
    EXPECT_EQ(bal_hist_std(hist, 25, 6), 17u);   // floor(sqrt(291))
    uint8_t mean = 0;
    EXPECT_EQ(bal_image_var(image.data(), 2, 3, &mean), 291u);
    EXPECT_EQ(mean, 25);
    EXPECT_EQ(bal_image_std(image.data(), 2, 3, nullptr), 17u);
}

TEST(HistogramStats, ReducedHistogramUsesTopBits) {
    const Bytes image = {0, 63, 64, 127, 128, 191, 255};
    uint32_t hist[4] = {9, 9, 9, 9};
    bal_image_histogram_n(image.data(), 1, 7, 2, hist);
    EXPECT_EQ(hist[0], 2u);
    EXPECT_EQ(hist[1], 2u);
    EXPECT_EQ(hist[2], 2u);
    EXPECT_EQ(hist[3], 1u);
    uint32_t untouched[4] = {9, 9, 9, 9};
    bal_image_histogram_n(image.data(), 1, 7, 0, untouched);
    bal_image_histogram_n(image.data(), 1, 7, 9, untouched);
    EXPECT_EQ(untouched[0], 9u);
}

// Half black, half white over a million pixels: the squared sum is 1.6e10, beyond 32 bits.
TEST(HistogramStats, LargeCountsDoNotWrap) {
    uint32_t hist[256] = {};
    hist[0] = 500000;
    hist[255] = 500000;
    EXPECT_EQ(bal_hist_mean(hist, 1000000), 127u);
    EXPECT_EQ(bal_hist_var(hist, 127, 1000000), 16256u);
    EXPECT_EQ(bal_hist_std(hist, 127, 1000000), 127u);
}

TEST(HistogramStats, EmptyImageGivesZeroWithoutDividing) {
    uint32_t hist[256] = {};
    EXPECT_EQ(bal_hist_mean(hist, 0), 0u);
    EXPECT_EQ(bal_hist_var(hist, 0, 0), 0u);
    uint8_t mean = 77;
    EXPECT_EQ(bal_image_var(nullptr, 0, 5, &mean), 0u);
    EXPECT_EQ(mean, 0);
    EXPECT_EQ(bal_image_std(nullptr, 3, 0, nullptr), 0u);
    EXPECT_EQ(bal_image_var(nullptr, -1, 5, nullptr), 0u);
}

TEST(HistEq, CumulativeTable) {
    Bytes flat(5, 42);
    hist_eq(flat.data(), 5);
    EXPECT_EQ(flat, Bytes(5, 255));

    Bytes two = {0, 0, 1, 1};  // C = 2, 4 over n = 4
    hist_eq(two.data(), 4);
    EXPECT_EQ(two, (Bytes{127, 127, 255, 255}));

    Bytes untouched = {3, 4};
    hist_eq(untouched.data(), 0);
    hist_eq(untouched.data(), -2);
    EXPECT_EQ(untouched, (Bytes{3, 4}));
}

TEST(HistInt, NearestCentreFirstOnTie) {
    const int32_t centres[2] = {10, 20};
    const int32_t values[5] = {15, 16, 0, 100, INT32_MIN};
    int32_t counters[2] = {-5, -5};
    hist_int(values, 5, counters, centres, 2);
    EXPECT_EQ(counters[0], 3);  // 15 (tie), 0, INT32_MIN
    EXPECT_EQ(counters[1], 2);  // 16, 100
    hist_int(values, 0, counters, centres, 2);
    EXPECT_EQ(counters[0], 0);
    EXPECT_EQ(counters[1], 0);
}

TEST(HistogramStats, OnePixelAndEmptyImage) {
    const Bytes one = {200};
    uint32_t hist[256];
    bal_image_histogram(one.data(), 1, 1, hist);
    EXPECT_EQ(hist[200], 1u);
    uint8_t mean = 0;
    EXPECT_EQ(bal_image_var(one.data(), 1, 1, &mean), 0u);
    EXPECT_EQ(mean, 200);
    bal_image_histogram(nullptr, 0, 9, hist);
    EXPECT_EQ(hist[200], 0u);
    Bytes single = {200};
    hist_eq(single.data(), 1);
    EXPECT_EQ(single, Bytes{255});
    bal_image_brighten(nullptr, 0, 3, 50, nullptr);
    bal_image_darken(nullptr, 3, -1, 50, nullptr);
}

// ---- brightness curves -------------------------------------------------------------------

struct CurveCase {
    uint32_t percentage;
    uint8_t brightened[3];  // of 0, 100, 255
    uint8_t darkened[3];
};

TEST(Brightness, KnownCurves) {
    const CurveCase cases[] = {
        {0, {0, 100, 255}, {0, 100, 255}},  {50, {127, 177, 255}, {0, 50, 128}},  // 100 + 155 * 50 / 100; 255 - 127
        {75, {191, 216, 255}, {0, 25, 64}}, {100, {255, 255, 255}, {0, 0, 0}},
        {150, {255, 255, 255}, {0, 0, 0}},  // above 100 acts as 100
    };
    for (const CurveCase &c : cases) {
        const Bytes image = {0, 100, 255};
        Bytes out(3);
        bal_image_brighten(image.data(), 1, 3, c.percentage, out.data());
        EXPECT_EQ(out, Bytes(c.brightened, c.brightened + 3)) << c.percentage;
        Bytes in_place = image;
        bal_image_darken(in_place.data(), 3, 1, c.percentage, in_place.data());
        EXPECT_EQ(in_place, Bytes(c.darkened, c.darkened + 3)) << c.percentage;
    }
}

// ---- ghost filter ------------------------------------------------------------------------

TEST(FilterGhost, LevelExtremes) {
    Bytes image = {10, 200, 30, 40, 50, 60, 70, 80, 0};
    Bytes same = image;
    bal_filter_ghost(same.data(), 3, 3, 255);
    EXPECT_EQ(same, image);

    Bytes all = {10, 200, 30, 40, 50, 60, 70, 80, 90};
    bal_filter_ghost(all.data(), 3, 3, 0);
    EXPECT_EQ(all, Bytes(9, 255));  // frame above 0 -> 255; centre has 8 non-black neighbours
}

TEST(FilterGhost, PushesTowardWhiteByNeighbourCount) {
    // Centre 100 with 4 of its 8 neighbours above the level 50.
    Bytes image = {60, 10, 60, 10, 100, 10, 60, 10, 60};
    bal_filter_ghost(image.data(), 3, 3, 50);
    EXPECT_EQ(image, (Bytes{255, 10, 255, 10, 177, 10,  // 100 + (4 * 155) >> 3
                            255, 10, 255}));
}

TEST(FilterGhost, TinyImagesHaveOnlyAFrame) {
    Bytes one = {51};
    bal_filter_ghost(one.data(), 1, 1, 50);
    EXPECT_EQ(one, Bytes{255});
    Bytes row = {10, 60, 50, 51};
    bal_filter_ghost(row.data(), 1, 4, 50);
    EXPECT_EQ(row, (Bytes{10, 255, 50, 255}));
    Bytes column = {60, 20, 70};
    bal_filter_ghost(column.data(), 3, 1, 50);
    EXPECT_EQ(column, (Bytes{255, 20, 255}));
    bal_filter_ghost(nullptr, 0, 7, 50);
}

// Random images of random shapes (in place, rows above the level or not at random) against the
// straightforward form.
TEST(FilterGhost, MatchesTheStraightforwardForm) {
    for (uint32_t trial = 0; trial < 40; ++trial) {
        const int rows = 1 + int(trial * 7 % 23), cols = 1 + int(trial * 11 % 37);
        const Bytes image = halvo::test::random_pixels<uint8_t>(size_t(rows) * cols, trial + 3);
        const uint8_t level = uint8_t(trial * 53);
        Bytes out = image;
        bal_filter_ghost(out.data(), uint32_t(rows), uint32_t(cols), level);
        EXPECT_EQ(out, halvo::test::ref_filter_ghost(image, rows, cols, level)) << rows << " x " << cols;
    }
}

TEST(FilterGhost, NoMemoryLeavesImageUnchanged) {
    for_each_allocation_failure([](AllocHook &hook) {
        Bytes image(16, 100);
        bal_filter_ghost(image.data(), 4, 4, 50);
        EXPECT_EQ(image, hook.failures() ? Bytes(16, 100) : Bytes(16, 255));
    });
}

// ---- ghost removal -----------------------------------------------------------------------

// Every 4 x 4 block holds 8 ridge pixels (20, bin 5), 4 ghost pixels (120, bin 30) and 4
// light pixels (200, bin 50). Normalised bins 512/256/256 smooth to plateaus 170/85/85 with
// peaks at 6, 31, 51 and valleys 28, 48: A = 510, M = 255, U = 66, S = 0 so D = 1; the
// walk from bin 28 stops at bin 6 (170 > 510 / 20), level (6 * 255) >> 6 = 23.
TEST(GhostRemove, ThreeModesFilterAboveTheValley) {
    const Bytes block = {20, 20, 20, 20, 20, 20, 20, 20, 120, 120, 120, 120, 200, 200, 200, 200};
    const Bytes image = tile_8x8(block);
    Bytes out(64, 0);
    EXPECT_EQ(bal_ghost_remove_bs(image.data(), 8, 8, out.data(), 4), 1);

    Bytes expected = image;
    bal_filter_ghost(expected.data(), 8, 8, 23);
    EXPECT_EQ(out, expected);
    // Spot values: a ghost pixel with 5 neighbours above 23, a light one with 5.
    EXPECT_EQ(out[2 * 8 + 3], 204);  // 120 + (5 * 135) >> 3
    EXPECT_EQ(out[3 * 8 + 3], 234);  // 200 + (5 * 55) >> 3
    EXPECT_EQ(out[7 * 8 + 3], 255);  // frame
    EXPECT_EQ(out[1 * 8 + 3], 20);   // ridge below the level

    Bytes in_place = image;
    EXPECT_EQ(bal_ghost_remove_bs(in_place.data(), 8, 8, in_place.data(), 4), 1);
    EXPECT_EQ(in_place, expected);
}

// Four peaks (6, 31, 51, 61): the first three have areas 384, 255, 192, so peak 2 goes and
// the valley between peaks 1 and 2 becomes the lower of 48 and 58 (58 on the tie).
TEST(GhostRemove, LeastProminentPeakRemoved) {
    const Bytes block = {20, 20, 20, 20, 20, 20, 120, 120, 120, 120, 200, 200, 200, 240, 240, 240};
    const Bytes image = tile_8x8(block);
    Bytes out(64);
    EXPECT_EQ(bal_ghost_remove_bs(image.data(), 8, 8, out.data(), 4), 1);
    Bytes expected = image;
    bal_filter_ghost(expected.data(), 8, 8, 23);
    EXPECT_EQ(out, expected);
}

// Areas 126, 447, 126: the tie keeps peak 0 and drops peak 2, and the merged valley (58)
// counts the bin-50 mass into M: U = 12600 / 699 = 18, not above 20, so no ghost. (Keeping
// the old valley 48 would give U = 21 and filter.)
TEST(GhostRemove, MergedValleyCountsTheRemovedMass) {
    const Bytes block = {20, 20, 120, 120, 120, 120, 120, 120, 120, 200, 200, 240, 240, 240, 240, 240};
    const Bytes image = tile_8x8(block);
    Bytes out(64, 0);
    EXPECT_EQ(bal_ghost_remove_bs(image.data(), 8, 8, out.data(), 4), 0);
    EXPECT_EQ(out, image);
}

// One 32 x 32 block (N = 1024, so a bin's normalised height is its pixel count), filled in
// raster order with (value, count) runs. A run of c pixels at value 4k gives the smoothed
// plateau c / 3 over bins k - 1 .. k + 1, a valley at k - 2 and a peak at k + 1.
struct GhostCase {
    const char *name;
    std::vector<std::pair<uint8_t, int>> runs;
    int32_t result;
    int level;  // of the ghost filter when the result is 1
};

TEST(GhostRemove, FlatteningAndPeakLimit) {
    std::vector<std::pair<uint8_t, int>> nine_peaks = {{8, 176}};
    for (int k = 23; k <= 51; k += 4) nine_peaks.push_back({uint8_t(4 * k), 106});
    const GhostCase cases[] = {
        // Ridge (bin 5), a faint bump (bin 25) and the ghost (bin 40). A bump of height 8
        // stays a peak: peaks 6, 26, 41, U = 74400 / 768 = 96, level bin 6.
        {"bump 8 kept", {{20, 744}, {100, 24}, {160, 256}}, 1, 23},
        // Height 7 on both sides of the bump: merged away, two peaks remain.
        {"bump 7 merged", {{20, 747}, {100, 21}, {160, 256}}, 0, -1},
        // Ridge (bin 2, area 174) and eight spikes (area 105 each) make nine peaks; only eight
        // are taken, so the last remaining valley is 45 and M = 6 * 105: U = 17400 / 804 = 21.
        // With all nine, M = 7 * 105 would give U = 19 and no ghost. Level bin 3: 11.
        {"ninth peak ignored", nine_peaks, 1, 11},
    };
    for (const GhostCase &c : cases) {
        Bytes image;
        for (const auto &[value, count] : c.runs) image.insert(image.end(), size_t(count), value);
        ASSERT_EQ(image.size(), 1024u) << c.name;
        Bytes out(1024, 0);
        EXPECT_EQ(bal_ghost_remove_bs(image.data(), 32, 32, out.data(), 32), c.result) << c.name;
        Bytes expected = image;
        if (c.result == 1) bal_filter_ghost(expected.data(), 32, 32, uint8_t(c.level));
        EXPECT_EQ(out, expected) << c.name;
    }
}

TEST(GhostRemove, SingleModeOrNoQualifyingBlockIsACopy) {
    struct Case {
        const char *name;
        Bytes block;
    };
    const Case cases[] = {
        {"ridges and background", {20, 20, 20, 20, 20, 20, 20, 20, 200, 200, 200, 200, 200, 200, 200, 200}},
        {"brightest 5: T = 0", {0, 1, 2, 3, 4, 5, 5, 5, 0, 1, 2, 3, 4, 5, 5, 5}},
        {"saturated: T = 247, all blocks too bright", Bytes(16, 255)},
    };
    for (const Case &c : cases) {
        const Bytes image = tile_8x8(c.block);
        Bytes out(64, 9);
        EXPECT_EQ(bal_ghost_remove_bs(image.data(), 8, 8, out.data(), 4), 0) << c.name;
        EXPECT_EQ(out, image) << c.name;
    }
}

TEST(GhostRemove, DegenerateGeometry) {
    const Bytes one = {77};
    Bytes out = {0};
    EXPECT_EQ(bal_ghost_remove(one.data(), 1, 1, out.data()), 0);  // no whole 12-pixel block
    EXPECT_EQ(out, one);
    const Bytes row(40, 100);
    Bytes row_out(40);
    EXPECT_EQ(bal_ghost_remove_bs(row.data(), 1, 40, row_out.data(), 4), 0);
    EXPECT_EQ(row_out, row);
    EXPECT_EQ(bal_ghost_remove_bs(row.data(), 1, 40, row_out.data(), 0), 0);  // block size 0
    EXPECT_EQ(bal_ghost_remove_bs(nullptr, 0, 0, nullptr, 12), 0);
}

TEST(GhostRemove, NoMemoryGivesThePlainCopy) {
    const Bytes block = {20, 20, 20, 20, 20, 20, 20, 20, 120, 120, 120, 120, 200, 200, 200, 200};
    const Bytes image = tile_8x8(block);
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes out(64, 0);
        const int32_t rc = bal_ghost_remove_bs(image.data(), 8, 8, out.data(), 4);
        // Without block means the result is 0; without the filter's row buffers it is 1 with
        // the image left as copied. Either way the output is the plain copy.
        if (hook.failures() == 0)
            EXPECT_EQ(rc, 1);
        else
            EXPECT_EQ(out, image);
    });
}
