/*
 * Runs the square and cross median filters over small images and compares each result with a
 * reference or with hand-worked values. The typed members share one path: check_member draws
 * random pixels, asks ref_median for the expected image with the matching window shape, then runs
 * the kernel in and out of place. It also covers one-pixel-wide images and failed allocation. The
 * remaining tests fix rounding, empty input, the behaviour on noise and thin lines, the
 * single-pixel entry point and a real print.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bal_image.h"
#include "bal_median.h"
#include "halvo_reference_windows.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "halvo_test_images.h"
#include "kernel_checks.h"

using halvo::test::AllocHook;
using halvo::test::expect_in_and_out_of_place;
using halvo::test::expect_no_memory_leaves_output;
using halvo::test::random_pixels;
using halvo::test::ref_median;
using halvo::test::WindowKernel;

namespace {

// No side is 1 here: such images are copied rather than filtered, and check_member tests them
// separately.
const std::pair<uint32_t, uint32_t> kSizes[] = {{2, 2}, {2, 3}, {3, 2}, {3, 3}, {4, 5}, {6, 7}, {7, 6}, {3, 1101}};

// Full range, and a narrow range that makes ties common.
template <class P>
std::vector<P> random_image(uint32_t rows, uint32_t cols, uint32_t seed) {
    // Odd seeds pick the narrow range. check_member starts at seed 1 and uses two seeds per size,
    // so pass 0 is the one with ties and pass 1 the full range; an extra seed++ in that loop would
    // upset this pairing.
    if (seed % 2) return random_pixels<P>(size_t(rows) * cols, seed, 0, 3);
    return random_pixels<P>(size_t(rows) * cols, seed);
}

template <class P>
void check_member(WindowKernel<P> kernel, bool cross) {
    uint32_t seed = 1;
    for (auto [rows, cols] : kSizes) {
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(testing::Message() << rows << "x" << cols << " pass " << pass);
            const std::vector<P> in = random_image<P>(rows, cols, seed++);
            expect_in_and_out_of_place(
                in, ref_median(in, int(rows), int(cols), cross),
                [&, rows = rows, cols = cols](const P *src, P *dst) { return kernel(src, rows, cols, dst); });
        }
    }
    // A single row or column, and a single pixel, are copied unchanged.
    for (auto [rows, cols] : {std::pair<uint32_t, uint32_t>{1, 6}, {5, 1}, {1, 1}}) {
        const std::vector<P> in = random_image<P>(rows, cols, seed++);
        std::vector<P> out(in.size());
        // A failed ASSERT leaves only this helper, so the calling test still goes on to its next
        // pixel type.
        ASSERT_EQ(kernel(in.data(), rows, cols, out.data()), BAL_OK);
        EXPECT_EQ(out, in);
    }
    const std::vector<P> in = random_image<P>(4, 4, 99);
    expect_no_memory_leaves_output(16, P(1), [&](P *out) { return kernel(in.data(), 4, 4, out); });
}

}  // namespace

TEST(Median3x3, EveryMemberMatchesSortedWindow) {
    check_member<uint8_t>(bal_median_uint8, false);
    check_member<int8_t>(bal_median_int8, false);
    check_member<uint16_t>(bal_median_uint16, false);
    check_member<int16_t>(bal_median_int16, false);
    check_member<uint32_t>(bal_median_uint32, false);
    check_member<int32_t>(bal_median_int32, false);
}

// The members with "small" in their name use the cross, so the reference must be told cross =
// true.
TEST(MedianCross, EveryMemberMatchesSortedWindow) {
    check_member<uint8_t>(bal_median_small_uint8, true);
    check_member<int8_t>(bal_median_small_int8, true);
    check_member<uint16_t>(bal_median_small_uint16, true);
    check_member<int16_t>(bal_median_small_int16, true);
    check_member<uint32_t>(bal_median_small_uint32, true);
    check_member<int32_t>(bal_median_small_int32, true);
}

TEST(Median3x3, TwoByTwoKnownAnswers) {
    // Mean of the two middle values of the four: (20 + 30) / 2 = 25; signed (-20 - 15) / 2
    // truncates to -17; near the top of 32 bits the sum is formed without wrapping.
    uint8_t u8[4] = {10, 20, 30, 200};
    // Every clipped window is the whole image, so all four results agree. Running in place also
    // shows that results are not read back: after a first 25, the next window would hold 20, 25,
    // 30, 200 and give 27.
    ASSERT_EQ(bal_median_uint8(u8, 2, 2, u8), BAL_OK);
    EXPECT_EQ(std::vector<uint8_t>(u8, u8 + 4), std::vector<uint8_t>(4, 25));
    int8_t i8[4] = {-20, -15, -85, 51};
    ASSERT_EQ(bal_median_int8(i8, 2, 2, i8), BAL_OK);
    EXPECT_EQ(std::vector<int8_t>(i8, i8 + 4), std::vector<int8_t>(4, -17));
    uint32_t u32[4] = {4294967295u, 4294967290u, 4294967001u, 7};
    // A 32-bit sum would wrap to 4294966995 and halve to 2147483497.
    ASSERT_EQ(bal_median_uint32(u32, 2, 2, u32), BAL_OK);
    EXPECT_EQ(u32[0], 4294967145u);  // (4294967290 + 4294967001) / 2 rounded down
    int32_t i32[4] = {INT32_MIN, INT32_MIN + 1, INT32_MIN, 0};
    ASSERT_EQ(bal_median_int32(i32, 2, 2, i32), BAL_OK);
    EXPECT_EQ(i32[3], INT32_MIN + 1);  // (2 * INT32_MIN + 1) / 2, truncated toward zero
}

namespace {

std::vector<uint8_t> flat(int rows, int cols, uint8_t v) { return std::vector<uint8_t>(size_t(rows) * cols, v); }

}  // namespace

TEST(Median3x3, RemovesSaltAndLinesLikeTheCrossDoesNot) {
    // One salt pixel at the centre, an edge and a corner: both filters remove it.
    for (int pos : {12, 2, 10, 0, 24}) {
        SCOPED_TRACE(pos);
        std::vector<uint8_t> img = flat(5, 5, 10);
        // At a corner the clipped square holds 10, 10, 10, 255, whose two middle values are both
        // 10.
        img[pos] = 255;
        std::vector<uint8_t> sq(25), cr(25);
        ASSERT_EQ(bal_median_uint8(img.data(), 5, 5, sq.data()), BAL_OK);
        ASSERT_EQ(bal_median_small_uint8(img.data(), 5, 5, cr.data()), BAL_OK);
        EXPECT_EQ(sq, flat(5, 5, 10));
        EXPECT_EQ(cr, flat(5, 5, 10));
    }
    // A line 1 x 5 of 255 at row 3, columns 2..6 of a 7 x 9 image of 10.
    std::vector<uint8_t> img = flat(7, 9, 10);
    for (int x = 2; x <= 6; ++x) img[3 * 9 + x] = 255;
    std::vector<uint8_t> sq(img.size()), cr(img.size());
    // A square centred on the line holds at most three 255s out of nine, so the fifth value is 10.
    ASSERT_EQ(bal_median_uint8(img.data(), 7, 9, sq.data()), BAL_OK);
    EXPECT_EQ(sq, flat(7, 9, 10));
    // Inside the line the cross holds three 255s out of five and keeps 255; at either end it holds
    // only two and gives 10.
    ASSERT_EQ(bal_median_small_uint8(img.data(), 7, 9, cr.data()), BAL_OK);
    std::vector<uint8_t> want = flat(7, 9, 10);
    for (int x = 3; x <= 5; ++x) want[3 * 9 + x] = 255;  // the ends go, the middle three stay
    EXPECT_EQ(cr, want);
}

TEST(Median3x3, EmptyImageIsANoOp) {
    // The hook has to exist before the calls to count their allocations.
    AllocHook hook;
    EXPECT_EQ(bal_median_uint8(nullptr, 0, 3, nullptr), BAL_OK);
    EXPECT_EQ(bal_median_small_int16(nullptr, 3, 0, nullptr), BAL_OK);
    EXPECT_EQ(hook.allocations(), 0);
}

TEST(MedianPixel, InnerPixelOnlyAndBordersIgnored) {
    const std::vector<uint8_t> img = random_image<uint8_t>(4, 5, 12);
    const std::vector<uint8_t> want = ref_median(img, 4, 5, false);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
            // The fill of 77 exposes a write to any pixel other than the requested one.
            std::vector<uint8_t> out(20, 77);
            bal_median_pixel(img.data(), 4, 5, y, x, out.data());
            std::vector<uint8_t> expect(20, 77);
            if (y >= 1 && y <= 2 && x >= 1 && x <= 3) expect[y * 5 + x] = want[y * 5 + x];
            EXPECT_EQ(out, expect) << y << "," << x;
        }
    }
    // Out of the image, and degenerate sizes whose bounds would wrap, are ignored.
    uint8_t one = 5;
    // In unsigned arithmetic 0 - 1 is 4294967295, so a bound such as y < rows - 1 would accept row
    // 1 of an empty image.
    bal_median_pixel(&one, 0, 0, 1, 1, &one);
    bal_median_pixel(&one, 1, 1, 1, 1, &one);
    // Row 9 is past the four rows, so the call must return before it touches the null output.
    bal_median_pixel(img.data(), 4, 5, 9, 2, nullptr);
    EXPECT_EQ(one, 5);
}

TEST(Median3x3, RealPrintInPlaceMatchesSortedWindow) {
    const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, 1);
    if (path.empty()) GTEST_SKIP() << "FVC data not available";
    halvo::test::GreyImage print;
    ASSERT_TRUE(halvo::test::read_pgm(path, print));
    const uint32_t rows = uint32_t(print.rows), cols = uint32_t(print.cols);
    std::vector<uint8_t> work = print.pixels;
    ASSERT_EQ(bal_median_uint8(work.data(), rows, cols, work.data()), BAL_OK);
    EXPECT_EQ(work, ref_median(print.pixels, print.rows, print.cols, false));
    // Start again from the original pixels, since the first filter has overwritten work.
    work = print.pixels;
    ASSERT_EQ(bal_median_small_uint8(work.data(), rows, cols, work.data()), BAL_OK);
    EXPECT_EQ(work, ref_median(print.pixels, print.rows, print.cols, true));
}
