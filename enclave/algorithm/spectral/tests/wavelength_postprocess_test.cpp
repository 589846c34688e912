#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bal_blur.h"
#include "bal_image.h"
#include "halvo_test_alloc.h"
#include "pb_wavelength_postprocess.h"

using halvo::test::AllocHook;

namespace {

using Grid = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

struct FilterCase {
    const char *name;
    uint32_t rows, cols;
    Grid in, out;
};

// One pass, worked by hand: every neighbour is read from the grid as it was.
TEST(FilterWavelengths, KnownAnswers) {
    const FilterCase cases[] = {
        // An isolated estimate is dropped (k = 0).
        {"isolated", 3, 3, {0, 0, 0, 0, 2560, 0, 0, 0, 0}, Grid(9, 0)},
        // Ends have one neighbour, (v + n) >> 1; the middle has two: median of 2000, 9000, 3000.
        {"row", 1, 3, {2000, 9000, 3000}, {5500, 3000, 6000}},
        // k = 4: 1000, 2000, 3000, 4000, 10000 less the smallest and largest, / 3. The arms
        // have one non-zero neighbour (the centre), the corners none.
        {"cross", 3, 3, {0, 2000, 0, 3000, 1000, 4000, 0, 10000, 0}, {0, 1500, 0, 2000, 3000, 2500, 0, 5500, 0}},
        // k = 3 at the middle of an edge: 5000 with 1000, 2000 and 7000: (15000 - 1000 - 7000) / 2.
        {"edge", 2, 3, {1000, 5000, 2000, 0, 7000, 0}, {3000, 3500, 3500, 0, 6000, 0}},
        // 1 x 1 and zero cells.
        {"single", 1, 1, {777}, {0}},
        {"zeros", 2, 2, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const FilterCase &c : cases) {
        Grid g = c.in;
        EXPECT_EQ(filter_wavelengths(g.data(), c.rows, c.cols), BAL_OK) << c.name;
        EXPECT_EQ(g, c.out) << c.name;
    }
    EXPECT_EQ(filter_wavelengths(nullptr, 0, 5), BAL_OK);
}

TEST(PostprocessFrequencyField, WithoutOutputOnlyFiltersOnce) {
    Grid g = {2000, 9000, 3000};
    EXPECT_EQ(postprocess_frequency_field(g.data(), 1, 3, nullptr), BAL_OK);
    EXPECT_EQ(g, (Grid{5500, 3000, 6000}));  // a second pass would give 4250, 5500, 4500
}

TEST(PostprocessFrequencyField, EmptyFieldBecomesTenPixels) {
    Grid g(4 * 5, 0);
    Bytes out(4 * 5, 0);
    EXPECT_EQ(postprocess_frequency_field(g.data(), 4, 5, out.data()), BAL_OK);
    EXPECT_EQ(out, Bytes(20, 10));
    EXPECT_EQ(g, Grid(20, 2560));
}

TEST(PostprocessFrequencyField, HoleInAUniformAreaFillsInOnePass) {
    Grid g(3 * 3, 2560);
    g[4] = 0;
    Bytes out(9, 0);
    EXPECT_EQ(postprocess_frequency_field(g.data(), 3, 3, out.data()), BAL_OK);
    EXPECT_EQ(g, Grid(9, 2560));
    EXPECT_EQ(out, Bytes(9, 10));
}

// Two rows that survive both filter passes; the empty right column fills with the mean of its
// non-zero neighbours, 2000; the binomial blur (clipped windows, truncating) and the rounding to
// whole pixels follow, all by hand:
//   1000 1000 2000      (4000 + 2000 + 2000 + 3000) / 9 = 1666, 21000 / 12 = 1750, 17000 / 9 = 1888
//   3000 3000 2000      21000 / 9 = 2333, 27000 / 12 = 2250, 19000 / 9 = 2111
TEST(PostprocessFrequencyField, SmallFieldKnownAnswer) {
    Grid g = {1000, 1000, 0, 3000, 3000, 0};
    Bytes out(6, 0);
    EXPECT_EQ(postprocess_frequency_field(g.data(), 2, 3, out.data()), BAL_OK);
    EXPECT_EQ(g, (Grid{1666, 1750, 1888, 2333, 2250, 2111}));
    EXPECT_EQ(out, (Bytes{7, 7, 7, 9, 9, 8}));
}

// Holes fill one ring per pass, each pass reading the grid as the previous pass left it. The
// left column survives the filters as 1000, 1000, 1750 (first pass 1000, 1000, 2500); ring 1
// fills the middle column, ring 2 the right one (a pass that read its own results would have
// given 1000 at the top right):
//   1000 1000 1125
//   1000 1250 1208
//   1750 1375 1312
TEST(PostprocessFrequencyField, HolesFillRingByRing) {
    Grid g = {1000, 0, 0, 1000, 0, 0, 4000, 0, 0};
    Bytes out(9, 0);
    EXPECT_EQ(postprocess_frequency_field(g.data(), 3, 3, out.data()), BAL_OK);
    Grid filled = {1000, 1000, 1125, 1000, 1250, 1208, 1750, 1375, 1312};
    ASSERT_EQ(bal_blur_weighted_uint16(filled.data(), 3, 3, filled.data()), BAL_OK);
    EXPECT_EQ(g, filled);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(out[i], (filled[i] + 128) >> 8);
}

// Every allocation (the two filter copies, the fill copy, the blur's rows) can fail; each gives
// 9 and leaves the output unwritten; a failure of the first filter leaves the field as it was.
TEST(PostprocessFrequencyField, NoMemory) {
    const Grid in = {1000, 0, 0, 1000, 0, 0, 4000, 0, 0};
    long n = 0;
    halvo::test::for_each_allocation_failure([&](AllocHook &hook) {
        ++n;
        Grid g = in;
        Bytes out(9, 0xEE);
        const int32_t rc = postprocess_frequency_field(g.data(), 3, 3, out.data());
        if (hook.failures() == 0) {
            EXPECT_EQ(rc, BAL_OK);
            return;
        }
        EXPECT_EQ(rc, BAL_NO_MEMORY) << n;
        EXPECT_EQ(out, Bytes(9, 0xEE)) << n;
        if (n == 1) {
            EXPECT_EQ(g, in);
        }
    });
    EXPECT_EQ(n, 6);  // five allocations, then the run without a failure
    halvo::test::for_each_allocation_failure([&](AllocHook &hook) {
        Grid g = in;
        const int32_t rc = filter_wavelengths(g.data(), 3, 3);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        if (hook.failures()) {
            EXPECT_EQ(g, in);
        }
    });
}

}  // namespace
