#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "bal_image.h"
#include "bal_morphology.h"
#include "halvo_reference_windows.h"
#include "halvo_test_alloc.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;
using halvo::test::ref_binary_dilate;
using halvo::test::ref_binary_erode;
using halvo::test::ref_extreme;

namespace {

using Image = std::vector<uint8_t>;
using Op = int32_t (*)(const uint8_t *, uint32_t, uint32_t, uint8_t *);

// Rows longer than the operators' internal chunk of 512 columns too.
const std::pair<int, int> kSizes[] = {{1, 1}, {1, 6}, {5, 1}, {2, 2}, {3, 3}, {4, 7}, {7, 5}, {3, 1100}};

// Sparse random masks (so that both operators change something) with varied set values.
Image random_mask(int rows, int cols, uint32_t seed) {
    std::mt19937 rng(seed);
    Image v(size_t(rows) * cols);
    for (auto &p : v) {
        const uint32_t r = rng() % 8;
        p = r < 4 ? 0 : uint8_t(r == 4 ? 1 : (r == 5 ? 255 : rng() % 256));
    }
    return v;
}

Image run(Op op, const Image &in, int rows, int cols) {
    Image out(in.size(), 0xAA);
    EXPECT_EQ(op(in.data(), uint32_t(rows), uint32_t(cols), out.data()), BAL_OK);
    Image same = in;
    EXPECT_EQ(op(same.data(), uint32_t(rows), uint32_t(cols), same.data()), BAL_OK);
    EXPECT_EQ(same, out) << "in place differs";
    return out;
}

}  // namespace

TEST(Morphology, OperatorsMatchClippedWindowsInAndOutOfPlace) {
    uint32_t seed = 3;
    for (auto [rows, cols] : kSizes) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const Image in = random_mask(rows, cols, seed++);
        const Image hi = ref_extreme(in, rows, cols, false, true), lo = ref_extreme(in, rows, cols, false, false);
        EXPECT_EQ(run(bal_dilate_uint8, in, rows, cols), hi);
        EXPECT_EQ(run(bal_erode_uint8, in, rows, cols), lo);
        EXPECT_EQ(run(bal_dilate_small_uint8, in, rows, cols), ref_extreme(in, rows, cols, true, true));
        EXPECT_EQ(run(bal_erode_small_uint8, in, rows, cols), ref_extreme(in, rows, cols, true, false));

        // Binary: set pixels keep their value, covered zeros become 1, eroded pixels 0.
        const Image dil = ref_binary_dilate(in, rows, cols), ero = ref_binary_erode(in, rows, cols);
        EXPECT_EQ(run(bal_dilate, in, rows, cols), dil);
        EXPECT_EQ(run(bal_erode, in, rows, cols), ero);

        // Openings and closings are the two steps in sequence.
        EXPECT_EQ(run(bal_open, in, rows, cols), run(bal_dilate, ero, rows, cols));
        EXPECT_EQ(run(bal_close, in, rows, cols), run(bal_erode, dil, rows, cols));
        EXPECT_EQ(run(bal_open_uint8, in, rows, cols), ref_extreme(lo, rows, cols, false, true));
        EXPECT_EQ(run(bal_close_uint8, in, rows, cols), ref_extreme(hi, rows, cols, false, false));
    }
}

TEST(Morphology, KnownMasks) {
    // 2 x 2 with one set pixel.
    const Image one = {0, 0, 0, 255};
    EXPECT_EQ(run(bal_dilate, one, 2, 2), (Image{1, 1, 1, 255}));
    EXPECT_EQ(run(bal_erode, one, 2, 2), (Image{0, 0, 0, 0}));
    // Full masks survive erosion (the border is not eroded); empty ones dilation.
    EXPECT_EQ(run(bal_erode, Image(12, 255), 3, 4), Image(12, 255));
    EXPECT_EQ(run(bal_dilate, Image(12, 0), 3, 4), Image(12, 0));

    // Opening removes a lone pixel and keeps a 3 x 3 square as a mask, centre 255, ring 1.
    Image lone(25, 0);
    lone[12] = 255;
    EXPECT_EQ(run(bal_open, lone, 5, 5), Image(25, 0));
    Image square(49, 0);
    for (int y = 2; y <= 4; ++y)
        for (int x = 2; x <= 4; ++x) square[y * 7 + x] = 255;
    Image want(49, 0);
    for (int y = 2; y <= 4; ++y)
        for (int x = 2; x <= 4; ++x) want[y * 7 + x] = y == 3 && x == 3 ? 255 : 1;
    EXPECT_EQ(run(bal_open, square, 7, 7), want);
    // Closing fills a single hole with 1.
    Image hole(25, 255);
    hole[12] = 0;
    Image filled(25, 255);
    filled[12] = 1;
    EXPECT_EQ(run(bal_close, hole, 5, 5), filled);

    // The cross does not reach the diagonals; the square does.
    Image dot(9, 0);
    dot[4] = 200;
    EXPECT_EQ(run(bal_dilate_small_uint8, dot, 3, 3), (Image{0, 200, 0, 200, 200, 200, 0, 200, 0}));
    EXPECT_EQ(run(bal_dilate_uint8, dot, 3, 3), Image(9, 200));
}

TEST(Morphology, NoMemoryEveryOperator) {
    const Image in = random_mask(4, 5, 17);
    const Op ops[] = {
        bal_dilate, bal_erode, bal_dilate_uint8, bal_erode_uint8, bal_dilate_small_uint8, bal_erode_small_uint8,
        bal_open,   bal_close, bal_open_uint8,   bal_close_uint8};
    for (Op op : ops) {
        for_each_allocation_failure([&](AllocHook &hook) {
            Image out(in.size(), 0xAA);
            const int32_t rc = op(in.data(), 4, 5, out.data());
            EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        });
        // The first step failing leaves the output untouched.
        AllocHook hook;
        hook.fail_at(1);
        Image out(in.size(), 0xAA);
        EXPECT_EQ(op(in.data(), 4, 5, out.data()), BAL_NO_MEMORY);
        EXPECT_EQ(out, Image(in.size(), 0xAA));
    }
    AllocHook hook;
    EXPECT_EQ(bal_open(nullptr, 0, 5, nullptr), BAL_OK);  // empty image: nothing to do
    EXPECT_EQ(hook.allocations(), 0);
}

TEST(Despeckle, ReplacesDarkSpecksByNonSpeckNeighbours) {
    // 10 inside four 200s: depth min(190, 190) = 190.
    const Image speck = {200, 200, 200, 200, 10, 200, 200, 200, 200};
    Image out(9);
    ASSERT_EQ(bal_despeckle_dark_uint8(speck.data(), 3, 3, 20, out.data()), BAL_OK);
    EXPECT_EQ(out, Image(9, 200));
    ASSERT_EQ(bal_despeckle_dark_uint8(speck.data(), 3, 3, 200, out.data()), BAL_OK);
    EXPECT_EQ(out, speck);

    // Mean of unequal non-speck neighbours, rounded down: (100 + 101 + 150 + 160) / 4 = 127.
    Image mixed = {90, 100, 90, 101, 5, 150, 90, 160, 90};
    ASSERT_EQ(bal_despeckle_dark_uint8(mixed.data(), 3, 3, 50, mixed.data()), BAL_OK);
    EXPECT_EQ(mixed[4], 127);

    // Darker than its horizontal neighbours only: depth 0, kept. Darker than its vertical
    // neighbours only: depth = vertical step (here 40 and 60 -> 40).
    const Image horiz = {5, 5, 5, 200, 10, 200, 5, 5, 5};
    ASSERT_EQ(bal_despeckle_dark_uint8(horiz.data(), 3, 3, 0, out.data()), BAL_OK);
    EXPECT_EQ(out[4], 10);
    Image vert = {0, 50, 0, 0, 10, 0, 0, 70, 0};
    ASSERT_EQ(bal_despeckle_dark_uint8(vert.data(), 3, 3, 39, out.data()), BAL_OK);
    EXPECT_NE(out[4], 10);
    ASSERT_EQ(bal_despeckle_dark_uint8(vert.data(), 3, 3, 40, out.data()), BAL_OK);
    EXPECT_EQ(out[4], 10);
}

TEST(Despeckle, SingleRowAndColumn) {
    // One row: vertical neighbours are missing, so every pixel not darker than both
    // horizontal neighbours has depth 255. Pixel 1 (darker than both: depth min(40, 70) = 40)
    // is the only non-speck; its neighbours take its value, the others stay.
    const Image row = {50, 10, 80, 90};
    Image out(4);
    ASSERT_EQ(bal_despeckle_dark_uint8(row.data(), 1, 4, 100, out.data()), BAL_OK);
    EXPECT_EQ(out, (Image{10, 10, 10, 90}));
    // One column is not the transpose: the missing horizontal neighbours only cap the
    // vertical depth, so a pixel not darker than both vertical neighbours has depth 0.
    ASSERT_EQ(bal_despeckle_dark_uint8(row.data(), 4, 1, 39, out.data()), BAL_OK);
    EXPECT_EQ(out, (Image{50, 65, 80, 90}));  // pixel 1: depth min(40, 70) > 39 -> (50 + 80) / 2
    // Threshold 255: nothing exceeds it.
    ASSERT_EQ(bal_despeckle_dark_uint8(row.data(), 1, 4, 255, out.data()), BAL_OK);
    EXPECT_EQ(out, row);
    uint8_t px = 3;  // 1 x 1: depth 255, no neighbour to take from
    ASSERT_EQ(bal_despeckle_dark_uint8(&px, 1, 1, 0, &px), BAL_OK);
    EXPECT_EQ(px, 3);
}

TEST(Despeckle, InPlaceAndNoMemory) {
    std::mt19937 rng(5);
    Image in(6 * 7);
    for (auto &p : in) p = uint8_t(rng() % 4 == 0 ? rng() % 40 : 150 + rng() % 100);
    Image out(in.size());
    ASSERT_EQ(bal_despeckle_dark_uint8(in.data(), 6, 7, 30, out.data()), BAL_OK);
    EXPECT_NE(out, in);
    Image same = in;
    ASSERT_EQ(bal_despeckle_dark_uint8(same.data(), 6, 7, 30, same.data()), BAL_OK);
    EXPECT_EQ(same, out);
    for_each_allocation_failure([&](AllocHook &hook) {
        Image o(in.size(), 1);
        const int32_t rc = bal_despeckle_dark_uint8(in.data(), 6, 7, 30, o.data());
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        if (rc) {
            EXPECT_EQ(o, Image(in.size(), 1));
        }
    });
}
