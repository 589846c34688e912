/*
 * Checks the image scaling kernels byte for byte, against answers worked out by hand and against
 * the slower reference functions from the test helpers. A test builds a source by hand or from a
 * seeded generator, runs the kernel into its own buffer and compares the result. AllocHook and
 * for_each_allocation_failure make allocations fail during a call, which shows whether a kernel
 * falls back to another path or reports the failure with its destination untouched. The typed
 * suites run one test body for four pixel types, with the templates halve and up choosing the
 * kernel that matches the type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bal_image.h"
#include "bal_scale.h"
#include "halvo_reference_scaling.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "halvo_test_images.h"
#include "lib_memory.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

using halvo::test::random_pixels;
using halvo::test::ref_bilinear;
using halvo::test::ref_halve;
using halvo::test::ref_resample;
using halvo::test::ref_up;
using halvo::test::ref_up_cyclic;

// ---- bal_scale_bilinear ---------------------------------------------------------------------

struct BilinearCase {
    const char *name;
    uint32_t H, W, H2, W2;
    std::vector<uint8_t> src, expected;
};

// The step between samples is (source side - 1) * 65536 / destination side, and the first sample
// lies half a step in. For the checkerboard that is 65536 / 3 = 21845 and a first weight of 42, so
// the corner becomes 255 * 2 * 42 * 214 / 65536 = 69 after truncation. Exact halving and equal
// sizes do not follow this rule: they give plain 2x2 means and a plain copy.
TEST(ScaleBilinear, KnownAnswers) {
    const BilinearCase cases[] = {
        // Exact halving: truncated 2x2 means.
        {"4x4 to 2x2", 4, 4, 2, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 4, 10, 12}},
        // step_x = 65536 / 4: samples at 1/8, 3/8, 5/8, 7/8 between the two pixels; the single
        // source row's lower neighbour has weight 0 and is not read.
        {"1x2 ramp to 1x4", 1, 2, 1, 4, {0, 200}, {25, 75, 125, 175}},
        // Checkerboard: step 21845, weights 42, 127, 213 (in 1/256).
        {"checkerboard 2x2 to 3x3", 2, 2, 3, 3, {0, 255, 255, 0}, {69, 126, 184, 126, 127, 128, 184, 128, 71}},
        {"equal sizes copy", 2, 3, 2, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {"single pixel to 2x2", 1, 1, 2, 2, {77}, {77, 77, 77, 77}},
    };
    for (const auto &c : cases) {
        // 0xEE is 238, a value that none of the expected images contains, so a pixel the kernel
        // skipped shows up as a mismatch.
        std::vector<uint8_t> dst(size_t(c.H2) * c.W2, 0xEE);
        bal_scale_bilinear(c.src.data(), c.H, c.W, dst.data(), c.H2, c.W2);
        EXPECT_EQ(dst, c.expected) << c.name;
    }
}

TEST(ScaleBilinear, HalvingTriggersOnlyWhenBothSidesAreTooLarge) {
    struct Case {
        uint32_t H, W, H2, W2;
        // Number of halvings expected before the final resampling. The source is halved while H >
        // 2 * H2 and W > 2 * W2 both hold: 160 goes to 80, 40 and 20, and stops there because 20
        // is not more than 2 * 10.
        int halvings;
    } cases[] = {
        {9, 9, 2, 2, 1},       // 9x9 -> 4x4 (4 is not more than 4), then step 3 * 65536 / 2
        {100, 50, 30, 20, 1},  // -> 50x25
        {100, 40, 30, 20, 0},  // 40 is not more than 2 * 20: resampled directly
        {160, 160, 10, 10, 3}, {7, 3, 1, 1, 1},
    };
    for (const auto &c : cases) {
        const auto src = random_pixels<uint8_t>(size_t(c.H) * c.W, c.H * 1000 + c.W);
        std::vector<uint8_t> expected = src;
        uint32_t h = c.H, w = c.W;
        // Sides are halved with integer division, in step with the images ref_halve returns, so
        // 7x3 becomes 3x1. One halving too many or too few would change the input of ref_resample
        // and with it the expected pixels.
        for (int k = 0; k < c.halvings; ++k, h /= 2, w /= 2) expected = ref_halve(expected, int(h), int(w));
        expected = ref_resample(expected, h, w, c.H2, c.W2);
        std::vector<uint8_t> dst(size_t(c.H2) * c.W2);
        bal_scale_bilinear(src.data(), c.H, c.W, dst.data(), c.H2, c.W2);
        EXPECT_EQ(dst, expected) << c.H << "x" << c.W << " to " << c.H2 << "x" << c.W2;
    }
}

// Here the halvings are left to ref_bilinear instead of being listed per case. For example 30x31
// to 7x8 is halved once to 15x15, since 15 is more than 14 but not more than 16, while 13x17 to
// 5x11 is not halved because 17 is not more than 22.
TEST(ScaleBilinear, MatchesStraightforwardFormOverManySizes) {
    // Includes destinations wider than one column strip of the kernel.
    const uint32_t sizes[][4] = {{1, 1, 3, 700}, {2, 1, 5, 3}, {1, 9, 1, 4},   {13, 17, 5, 11},  {17, 13, 40, 31},
                                 {5, 5, 4, 4},   {6, 9, 3, 3}, {30, 31, 7, 8}, {3, 2, 600, 1100}};
    for (const auto &s : sizes) {
        const auto src = random_pixels<uint8_t>(size_t(s[0]) * s[1], s[0] + 7 * s[1]);
        std::vector<uint8_t> dst(size_t(s[2]) * s[3]);
        bal_scale_bilinear(src.data(), s[0], s[1], dst.data(), s[2], s[3]);
        EXPECT_EQ(dst, ref_bilinear(src, s[0], s[1], s[2], s[3]))
            << s[0] << "x" << s[1] << " to " << s[2] << "x" << s[3];
    }
}

// Runs only where the FVC image set is installed. A missing path skips the test, but a file that
// is found and cannot be read fails it.
TEST(ScaleBilinear, RealPrintMatchesStraightforwardForm) {
    const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, 1);
    if (path.empty()) GTEST_SKIP() << "FVC images not available";
    halvo::test::GreyImage img;
    ASSERT_TRUE(halvo::test::read_pgm(path, img));
    const uint32_t H = uint32_t(img.rows), W = uint32_t(img.cols);
    // 500 dpi to 508 dpi and to 250 dpi (exact halving or not), and a reduction by 3 that halves.
    const uint32_t targets[][2] = {{H * 508 / 500, W * 508 / 500}, {H / 2, W / 2}, {H / 3, W / 3}};
    for (const auto &t : targets) {
        std::vector<uint8_t> dst(size_t(t[0]) * t[1]);
        bal_scale_bilinear(img.pixels.data(), H, W, dst.data(), t[0], t[1]);
        EXPECT_EQ(dst, ref_bilinear(img.pixels, H, W, t[0], t[1])) << t[0] << "x" << t[1];
    }
}

TEST(ScaleBilinear, EmptyGeometryWritesNothing) {
    uint8_t src[4] = {1, 2, 3, 4};
    // 9 does not occur in the source, so one written pixel would be enough to fail the check
    // below.
    uint8_t dst[4] = {9, 9, 9, 9};
    bal_scale_bilinear(src, 2, 2, dst, 0, 2);
    bal_scale_bilinear(src, 0, 2, dst, 2, 2);  // nothing to sample
    bal_scale_bilinear(src, 2, 0, dst, 2, 2);
    for (uint8_t v : dst) EXPECT_EQ(v, 9);
}

// This kernel has no way to report a lack of memory, so it must still deliver an image. Halving
// needs memory for the smaller image; without it, the kernel resamples to the final size from the
// last image it has.
TEST(ScaleBilinear, WithoutMemoryForAHalfResamplesFromTheBestImageMade) {
    const auto src = random_pixels<uint8_t>(40 * 40, 5);
    {
        // No memory at all: straight from the source.
        AllocHook hook;
        hook.fail_at(1, true);
        std::vector<uint8_t> dst(9);
        bal_scale_bilinear(src.data(), 40, 40, dst.data(), 3, 3);
        EXPECT_EQ(dst, ref_resample(src, 40, 40, 3, 3));
        // No block obtained during the call may be left over after the failed attempt.
        EXPECT_EQ(hook.live(), 0);
    }
    // 40 -> 20 -> 10 -> 5: a failure at any step resamples one of the images made so far.
    std::vector<std::vector<uint8_t>> from_level;
    std::vector<uint8_t> level = src;
    // Collects the 3x3 result from each possible starting image, with n = 40, 20, 10 and 5. The
    // test n > 6 repeats the kernel's own condition for a target side of 3, so the 5x5 image is
    // resampled but not halved again.
    for (uint32_t n = 40; n >= 5; n /= 2) {
        from_level.push_back(ref_resample(level, n, n, 3, 3));
        if (n > 6) level = ref_halve(level, int(n), int(n));
    }
    for_each_allocation_failure([&](AllocHook &hook) {
        std::vector<uint8_t> dst(9, 0);
        bal_scale_bilinear(src.data(), 40, 40, dst.data(), 3, 3);
        if (hook.failures() == 0) {
            EXPECT_EQ(dst, ref_bilinear(src, 40, 40, 3, 3));
        } else {
            // The test does not tie a given failing allocation to a given level, so a result from
            // any of the four is accepted. What it rules out is output that matches no level, such
            // as a half-finished image.
            EXPECT_NE(std::find(from_level.begin(), from_level.end(), dst), from_level.end());
        }
    });
}

// ---- bal_scale_down_bilinear_2_* --------------------------------------------------------------

template <typename T>
int32_t halve(const T *s, uint32_t H, uint32_t W, T *d) {
    // if constexpr drops the calls that do not match T at compile time; the pointer types would
    // not fit them. T has to be one of these four types, as nothing is returned for another.
    if constexpr (std::is_same_v<T, uint8_t>) return bal_scale_down_bilinear_2_uint8(s, H, W, d);
    if constexpr (std::is_same_v<T, int8_t>) return bal_scale_down_bilinear_2_int8(s, H, W, d);
    if constexpr (std::is_same_v<T, uint16_t>) return bal_scale_down_bilinear_2_uint16(s, H, W, d);
    if constexpr (std::is_same_v<T, int16_t>) return bal_scale_down_bilinear_2_int16(s, H, W, d);
}

template <typename T>
class ScaleDown2 : public ::testing::Test {};
using PixelTypes = ::testing::Types<uint8_t, int8_t, uint16_t, int16_t>;
// The type list has to be attached to the suite before its first TYPED_TEST. Each test body is
// then compiled and run once per pixel type.
TYPED_TEST_SUITE(ScaleDown2, PixelTypes);

TYPED_TEST(ScaleDown2, MatchesStraightforwardFormAndKeepsConstants) {
    using T = TypeParam;
    // The sizes cover even and odd sides in both directions. The output has H / 2 by W / 2 pixels,
    // so 9x9 gives 4x4 and 3x2 gives a single pixel.
    for (uint32_t H = 2; H <= 9; ++H) {
        for (uint32_t W = 2; W <= 9; ++W) {
            const auto src = random_pixels<T>(size_t(H) * W, H * 31 + W);
            std::vector<T> dst(size_t(H / 2) * (W / 2));
            ASSERT_EQ(halve<T>(src.data(), H, W, dst.data()), BAL_OK);
            EXPECT_EQ(dst, ref_halve(src, int(H), int(W))) << H << "x" << W;
        }
    }
    // 200 does not fit a signed byte, so a kernel that treated uint8_t pixels as signed would fail
    // here. With -5 the smoothing gives -45 / 9 = -5 exactly and the mean -20 >> 2 = -5, so
    // rounding has no part in the result.
    const T k = std::is_signed_v<T> ? T(-5) : T(200);
    std::vector<T> flat(7 * 6, k), out(3 * 3);
    ASSERT_EQ(halve<T>(flat.data(), 7, 6, out.data()), BAL_OK);
    for (T v : out) EXPECT_EQ(v, k);
}

TYPED_TEST(ScaleDown2, CornerWeightsAndSignedRounding) {
    using T = TypeParam;
    // 2 x 2: every pixel uses the corner rule (4 own + 2 + 2 + 1 diagonal) / 9.
    // 9,0,0,0: smoothed 4, 2, 2, 1 -> (9 >> 2) = 2.
    const T pos[4] = {9, 0, 0, 0};
    T out = 0;
    ASSERT_EQ(halve<T>(pos, 2, 2, &out), BAL_OK);
    EXPECT_EQ(out, 2);
    // The branch must be discarded for unsigned types, because -10 in a braced initialiser would
    // be a narrowing error there.
    if constexpr (std::is_signed_v<T>) {
        // -10,0,0,0: -40/9, -20/9, -20/9, -10/9 truncate to -4, -2, -2, -1; the sum -9 shifts
        // arithmetically to -3 (truncating divisions and a floor shift).
        const T neg[4] = {-10, 0, 0, 0};
        // The input separates the possible roundings. Truncating the mean as well would give -9 /
        // 4 = -2, and flooring the four divisions would give -5, -3, -3, -2 with a sum of -13,
        // which shifts to -4.
        ASSERT_EQ(halve<T>(neg, 2, 2, &out), BAL_OK);
        EXPECT_EQ(out, -3);
    }
}

TEST(ScaleDown2Limits, TooSmallAndOutOfMemory) {
    uint8_t one_row[4] = {1, 2, 3, 4};
    uint8_t dst[2] = {7, 7};
    // A side of 1 halves to 0, so there is no output pixel to produce. The kernel answers with an
    // error code instead of reporting success for an empty image.
    EXPECT_EQ(bal_scale_down_bilinear_2_uint8(one_row, 1, 4, dst), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_scale_down_bilinear_2_uint8(one_row, 4, 1, dst), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_scale_down_bilinear_2_uint8(one_row, 1, 1, dst), BAL_OUT_OF_RANGE);
    EXPECT_EQ(dst[0], 7);

    const auto src = random_pixels<uint8_t>(6 * 6, 3);
    for_each_allocation_failure([&](AllocHook &hook) {
        std::vector<uint8_t> out(9, 0xAB);
        // Unlike bal_scale_bilinear, the halving kernel has no fallback: when an allocation fails
        // it returns BAL_NO_MEMORY and must not have written part of the result.
        const int32_t rc = bal_scale_down_bilinear_2_uint8(src.data(), 6, 6, out.data());
        if (hook.failures() > 0) {
            EXPECT_EQ(rc, BAL_NO_MEMORY);
            EXPECT_EQ(out, std::vector<uint8_t>(9, 0xAB));  // destination untouched
        } else {
            EXPECT_EQ(rc, BAL_OK);
        }
    });
}

// ---- Block-field up-scaling -------------------------------------------------------------------

template <typename T>
void up(const T *f, int P, int Q, int n, T *d, int H, int W) {
    // Same selection by type as in halve. The field has P rows and Q columns, n is the number of
    // destination pixels per block side, and the destination has H rows and W columns.
    if constexpr (std::is_same_v<T, uint8_t>) bal_scale_up_bilinear_uint8(f, P, Q, n, d, H, W);
    if constexpr (std::is_same_v<T, int8_t>) bal_scale_up_bilinear_int8(f, P, Q, n, d, H, W);
    if constexpr (std::is_same_v<T, uint16_t>) bal_scale_up_bilinear_uint16(f, P, Q, n, d, H, W);
    if constexpr (std::is_same_v<T, int16_t>) bal_scale_up_bilinear_int16(f, P, Q, n, d, H, W);
}

template <typename T>
class ScaleUpBilinear : public ::testing::Test {};
TYPED_TEST_SUITE(ScaleUpBilinear, PixelTypes);

TYPED_TEST(ScaleUpBilinear, SmallFieldKnownAnswer) {
    using T = TypeParam;
    // n = 3, h = 1: cell values ((3-m)((3-l)a + l b) + m((3-l)d + l e)) / 9 at rows/columns
    // 1..3, copied outward. Signed members get the negated field and, truncating toward zero,
    // the negated answer.
    const int sign = std::is_signed_v<T> ? -1 : 1;
    const T field[4] = {T(0), T(sign * 10), T(sign * 20), T(sign * 30)};
    // Pixel (2, 2) has m = l = 1: (2 * (2 * 0 + 10) + (2 * 20 + 30)) / 9 = 10. The last corner is
    // 20 and not 30, because l and m stop at n - 1 = 2 and the pixels further out repeat that
    // value.
    const int expected[6][6] = {{0, 0, 3, 6, 6, 6},       {0, 0, 3, 6, 6, 6},       {6, 6, 10, 13, 13, 13},
                                {13, 13, 16, 20, 20, 20}, {13, 13, 16, 20, 20, 20}, {13, 13, 16, 20, 20, 20}};
    std::vector<T> dst(36);
    up<T>(field, 2, 2, 3, dst.data(), 6, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(dst[y * 6 + x], T(sign * expected[y][x])) << y << "," << x;
}

TYPED_TEST(ScaleUpBilinear, MatchesStraightforwardFormForEveryBlockSize) {
    using T = TypeParam;
    // The divisor is n * n, so the sizes mix powers of two (1, 4, 64, 256) with others (9, 36,
    // 144, 400), and an odd n, whose centre n / 2 is rounded down, with even ones.
    for (int n : {1, 2, 3, 6, 8, 12, 16, 20}) {
        const int P = 4, Q = 5, H = P * n, W = Q * n;
        const auto field = random_pixels<T>(size_t(P) * Q, uint32_t(n));
        std::vector<T> dst(size_t(H) * W);
        up<T>(field.data(), P, Q, n, dst.data(), H, W);
        EXPECT_EQ(dst, ref_up(field, P, Q, n, H, W)) << "n = " << n;
    }
}

// Field shapes the extraction uses (up to 26 x 26 blocks of 6, 8, 12 and 16) and wider
// destinations, with random, saturated and alternating extreme fields (the largest numerators).
TYPED_TEST(ScaleUpBilinear, MatchesStraightforwardFormOnLargerFields) {
    using T = TypeParam;
    constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    // Counted up for each field, so that no two combinations share the same random values and a
    // failure can be repeated.
    uint32_t seed = 90;
    for (int n : {6, 8, 12, 16})
        for (const auto &[P, Q] : {std::pair{2, 3}, {7, 2}, {25, 26}})
            for (int kind = 0; kind < 3; ++kind) {
                std::vector<T> field = random_pixels<T>(size_t(P) * Q, seed++);
                // Kind 0 keeps the random field. In kind 2 the parity of k + k / Q gives a
                // checkerboard when Q is even (2 and 26); with Q = 3 it depends on the column
                // alone, so whole columns alternate between lo and hi.
                for (size_t k = 0; k < field.size(); ++k)
                    if (kind == 1)
                        field[k] = hi;
                    else if (kind == 2)
                        field[k] = (k + k / size_t(Q)) % 2 ? hi : lo;
                // The destination is larger than the P * n by Q * n pixels of the blocks, so the
                // outward copy has to reach further. For 25 x 26 blocks of 16 it is 405 by 417
                // instead of 400 by 416.
                const int H = P * n + n / 3, W = Q * n + 1;
                std::vector<T> dst(size_t(H) * W);
                up<T>(field.data(), P, Q, n, dst.data(), H, W);
                EXPECT_EQ(dst, ref_up(field, P, Q, n, H, W)) << "n = " << n << ", " << P << " x " << Q << ", " << kind;
            }
}

TEST(ScaleUpBilinearLimits, RampAtBlockTwelveAndRefusedGeometry) {
    // 0 and 144 across: 12 * l per column step between the centres at columns 6 and 18.
    const uint8_t field[4] = {0, 144, 0, 144};
    std::vector<uint8_t> dst(24 * 24);
    bal_scale_up_bilinear_uint8(field, 2, 2, 12, dst.data(), 24, 24);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            // Column 17 has l = 11 and the value 132. From column 18 on this is repeated, so 144
            // itself does not appear in the output.
            const int expected = x < 6 ? 0 : (x >= 18 ? 132 : 12 * (x - 6));
            ASSERT_EQ(dst[y * 24 + x], expected) << y << "," << x;
        }
    }
    // A one-row field or a destination too small for the band: nothing is written.
    std::vector<uint8_t> small(6 * 6, 0xEE);
    bal_scale_up_bilinear_uint8(field, 1, 4, 3, small.data(), 6, 6);
    // The kernel returns nothing, so untouched bytes are the only sign of a refusal. Interpolated
    // rows start at n / 2 = 1 and take (2 - 1) * 3 more, so this call needs 4 rows and has 3. The
    // call before it has no second field row to interpolate toward, and the next one has a block
    // size of 0.
    bal_scale_up_bilinear_uint8(field, 2, 2, 3, small.data(), 3, 6);
    bal_scale_up_bilinear_uint8(field, 2, 2, 0, small.data(), 6, 6);
    EXPECT_EQ(small, std::vector<uint8_t>(36, 0xEE));
}

TEST(ScaleUpCyclic, InterpolatesAlongTheShorterArc) {
    // 250 toward 10 goes up by 16 through the wrap: 250 + floor(16 l / 12).
    const uint8_t wrap[4] = {250, 10, 250, 10};
    std::vector<uint8_t> dst(24 * 24);
    bal_scale_up_bilinear_cyclic(wrap, 2, 2, 12, dst.data(), 24, 24);
    // At l = 5 the step is 16 * 5 / 12 = 6, and 250 + 6 = 256 wraps to 0. Plain interpolation
    // would instead fall from 250 through the middle values.
    const uint8_t row[12] = {250, 251, 252, 254, 255, 0, 2, 3, 4, 6, 7, 8};
    for (int l = 0; l < 12; ++l) EXPECT_EQ(dst[10 * 24 + 6 + l], row[l]) << l;
    EXPECT_EQ(dst[0], 250);
    EXPECT_EQ(dst[23], 8);

    // Half a turn apart: from the smaller value downward, from the larger upward.
    const uint8_t half[4] = {0, 128, 128, 0};
    bal_scale_up_bilinear_cyclic(half, 2, 2, 12, dst.data(), 24, 24);
    EXPECT_EQ(dst[6 * 24 + 7], 246);  // top: 0 toward 128, first step down by 10
    // Column 7: top value 246, bottom value 128 + 10 = 138; 12 rows from 246 to 138 go down
    // by 108 (the shorter arc), 9 per row.
    EXPECT_EQ(dst[7 * 24 + 7], 237);
}

TEST(ScaleUpCyclic, MatchesStraightforwardFormForEveryBlockSize) {
    for (int n : {1, 3, 6, 12, 16}) {
        const int P = 3, Q = 4, H = P * n, W = Q * n;
        auto F = random_pixels<uint8_t>(size_t(P) * Q, uint32_t(50 + n));
        // Random values would seldom hit the tie between the two arcs, so one is placed by hand.
        // The cast wraps the sum: 200 gives 72.
        F[1] = uint8_t(F[0] + 128);  // exactly half a turn apart
        std::vector<uint8_t> dst(size_t(H) * W);
        bal_scale_up_bilinear_cyclic(F.data(), P, Q, n, dst.data(), H, W);
        EXPECT_EQ(dst, ref_up_cyclic(F, P, Q, n, H, W)) << "n = " << n;
    }
}

// Field shapes the extraction uses (up to 26 x 26 blocks of 6 and 12) and wider destinations,
// with random angles, neighbours half a turn apart and neighbours across the wrap.
TEST(ScaleUpCyclic, MatchesStraightforwardFormOnLargerFields) {
    uint32_t seed = 70;
    for (int n : {6, 12})
        for (const auto &[P, Q] : {std::pair{2, 3}, {7, 2}, {25, 26}})
            for (int kind = 0; kind < 3; ++kind) {
                std::vector<uint8_t> F = random_pixels<uint8_t>(size_t(P) * Q, seed++);
                // Starts at 1 because kind 1 derives a value from the one before it. Kind 2 puts
                // 250 to 254 at odd k and 3 to 9 at even k, so neighbours in a row, apart from the
                // random first value, are close only through the wrap: 250 to 3 is 9 steps up, not
                // 247 down.
                for (size_t k = 1; k < F.size(); ++k)
                    if (kind == 1 && k % 3 == 0)
                        F[k] = uint8_t(F[k - 1] + 128);
                    else if (kind == 2)
                        F[k] = uint8_t(k % 2 ? 250 + k % 5 : 3 + k % 7);
                const int H = P * n + n / 3, W = Q * n + 1;
                std::vector<uint8_t> dst(size_t(H) * W);
                bal_scale_up_bilinear_cyclic(F.data(), P, Q, n, dst.data(), H, W);
                EXPECT_EQ(dst, ref_up_cyclic(F, P, Q, n, H, W))
                    << "n = " << n << ", " << P << " x " << Q << ", " << kind;
            }
}

TEST(ScaleUpOrientation, ConstantFieldsAndFailures) {
    // The results equal the inputs modulo 128 and lie between 64 and 191: 0 and 32 gain 128, while
    // 64, 100 and 127 stay as they are. Constant fields leave nothing to interpolate, so only this
    // mapping is tested.
    struct {
        uint8_t in, out;
    } cases[] = {{32, 160}, {100, 100}, {64, 64}, {191 - 64, 127}, {0, 128}};
    for (const auto &c : cases) {
        const uint8_t field[6] = {c.in, c.in, c.in, c.in, c.in, c.in};
        std::vector<uint8_t> dst(2 * 6 * 3 * 6);
        ASSERT_EQ(bal_scale_up_orientation(field, 2, 3, 6, dst.data(), 12, 18), BAL_OK);
        EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), c.out)) << int(c.in);
    }
    const uint8_t field[4] = {10, 20, 30, 40};
    std::vector<uint8_t> dst(144, 0xEE);
    // The destination size matches the blocks (1 * 6 by 4 * 6), so the single field row alone is
    // the reason for the refusal.
    EXPECT_EQ(bal_scale_up_orientation(field, 1, 4, 6, dst.data(), 6, 24), BAL_OUT_OF_RANGE);
    EXPECT_EQ(dst, std::vector<uint8_t>(144, 0xEE));
    AllocHook hook;
    // Only now is the first allocation made to fail, with a geometry like those accepted above, so
    // the error can come from nothing but the lack of memory.
    hook.fail_at(1);
    EXPECT_EQ(bal_scale_up_orientation(field, 2, 2, 6, dst.data(), 12, 12), BAL_NO_MEMORY);
    EXPECT_EQ(dst, std::vector<uint8_t>(144, 0xEE));
    EXPECT_EQ(hook.live(), 0);
}

TEST(ScaleUpPad, EdgesFadeTowardTheFrame) {
    // Constant 100 in a frame of 0, n = 2: the window starts between the frame and the first
    // centre (25 = a quarter of the way in both directions, 50 half of it in one).
    const uint8_t field[4] = {100, 100, 100, 100};
    std::vector<uint8_t> dst(16);
    ASSERT_EQ(bal_scale_up_bilinear_pad_uint8(field, 2, 2, 2, 0, dst.data(), 4, 4), BAL_OK);
    // With n = 2 the field centres fall on columns 1 and 3. Column 0 is halfway from the frame, (0
    // + 100) / 2 = 50, and in the corner this applies twice, giving 25. The last row and column
    // lie on centres, so they show no fade.
    const std::vector<uint8_t> expected = {25, 50, 50, 50, 50, 100, 100, 100, 50, 100, 100, 100, 50, 100, 100, 100};
    EXPECT_EQ(dst, expected);

    EXPECT_EQ(bal_scale_up_bilinear_pad_uint8(field, 1, 4, 2, 0, dst.data(), 4, 4), BAL_OUT_OF_RANGE);
    for_each_allocation_failure([&](AllocHook &hook) {
        std::vector<uint8_t> out(16, 0xEE);
        const int32_t rc = bal_scale_up_bilinear_pad_uint8(field, 2, 2, 2, 0, out.data(), 4, 4);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        if (rc == BAL_NO_MEMORY) {
            EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
        }
    });
}

// ---- Replication ------------------------------------------------------------------------------

TEST(ScaleUpBlocks, ReplicatesEveryValue) {
    const uint8_t field[6] = {1, 2, 3, 4, 5, 6};
    int32_t rows = 0, cols = 0;
    // The returned buffer belongs to the caller, who frees it with lib_free. The counts are the
    // field sides times the block size, here 2 * 2 rows and 3 * 2 columns.
    uint8_t *out = bal_scale_up_blocks(field, 2, 3, 2, &rows, &cols);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(cols, 6);
    const uint8_t expected[24] = {1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 4, 4, 5, 5, 6, 6};
    EXPECT_EQ(std::memcmp(out, expected, 24), 0);
    lib_free(out);

    out = bal_scale_up_blocks(field, 1, 1, 1, nullptr, nullptr);  // counts optional
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], 1);
    lib_free(out);

    // -1 cannot be a real count, so it shows whether either failing call below, a block size of 0
    // or a failed allocation, has touched the outputs. Both causes give the same null result.
    rows = cols = -1;
    EXPECT_EQ(bal_scale_up_blocks(field, 2, 3, 0, &rows, &cols), nullptr);
    AllocHook hook;
    hook.fail_at(1);
    EXPECT_EQ(bal_scale_up_blocks(field, 2, 3, 2, &rows, &cols), nullptr);
    EXPECT_EQ(rows, -1);  // counts not written on failure
    EXPECT_EQ(cols, -1);
}

TEST(ScaleNearestNeighbour, SamplesAndZeroesOutside) {
    const uint8_t src[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
    // Left uninitialised on purpose of the check: the zeros outside the source must come from the
    // call. Row 4 maps to 4 / 2 = 2 and column 6 to 3, both just past the 2 x 3 source.
    uint8_t dst[5 * 7];
    bal_scale_blocks_nearest_neighbour(src, 2, 3, 2, dst, 5, 7, 1);  // (i * 1) / 2
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 7; ++j) {
            const int y = i / 2, x = j / 2;
            EXPECT_EQ(dst[i * 7 + j], (y < 2 && x < 3) ? src[y * 3 + x] : 0) << i << "," << j;
        }
    // A divisor of 0 samples nothing instead of dividing by zero.
    bal_scale_blocks_nearest_neighbour(src, 2, 3, 0, dst, 5, 7, 1);
    // The buffer still held samples from the first call, so zeros here prove that the second call
    // cleared it.
    for (uint8_t v : dst) EXPECT_EQ(v, 0);
}

// ---- bal_resize_to_500 ------------------------------------------------------------------------

TEST(ScaleResizeTo500, KnownAnswers) {
    struct Case {
        const char *name;
        int32_t H, W, dpi;
        std::vector<uint8_t> src;
        // An output pixel needs a right and a lower neighbour in the source. At 1000 dpi and W =
        // 6, columns 0, 2 and 4 have one, which makes 3 columns; with H = 5, rows 0 and 2 do, but
        // row 4 is the last.
        int32_t rows, cols;
        std::vector<uint8_t> expected;
    } cases[] = {
        // d = 512: whole-pixel samples; the last row and column have no neighbours.
        {"500 dpi", 3, 3, 500, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 2, {1, 2, 4, 5}},
        // d = 1024: every second pixel.
        {"1000 dpi",
         5,
         6,
         1000,
         {0,  1,  2,  3,  4,  5,  10, 11, 12, 13, 14, 15, 20, 21, 22,
          23, 24, 25, 30, 31, 32, 33, 34, 35, 40, 41, 42, 43, 44, 45},
         2,
         3,
         {0, 2, 4, 20, 22, 24}},
        // d = 256: half-pixel steps, weight 128/256.
        {"250 dpi", 2, 2, 250, {0, 100, 50, 250}, 2, 2, {0, 50, 25, 100}},
        // Negative differences round down: 101 + floor(-101 / 2) = 50.
        {"250 dpi, floor", 2, 2, 250, {101, 0, 0, 0}, 2, 2, {101, 50, 50, 25}},
    };
    for (const auto &c : cases) {
        uint8_t *out = nullptr;
        int32_t rows = 0, cols = 0;
        ASSERT_EQ(bal_resize_to_500(c.src.data(), c.H, c.W, c.dpi, &out, &rows, &cols), BAL_OK) << c.name;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(rows, c.rows) << c.name;
        EXPECT_EQ(cols, c.cols) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(out, out + rows * cols), c.expected) << c.name;
        lib_free(out);
    }
}

TEST(ScaleResizeTo500, RefusesZeroResolutionAndDegenerateImages) {
    const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
    struct {
        int32_t H, W, dpi;
    } bad[] = {{2, 3, 0}, {2, 3, -300}, {1, 3, 500}, {2, 1, 500}, {2, 3, 100000}};
    for (const auto &b : bad) {
        // A non-null start value shows that the call itself stores null on refusal; the pointer is
        // not dereferenced. The row count is reset to 0 too, while bal_scale_up_blocks leaves its
        // counts alone.
        uint8_t *out = reinterpret_cast<uint8_t *>(1);
        int32_t rows = 5, cols = 5;
        EXPECT_EQ(bal_resize_to_500(src, b.H, b.W, b.dpi, &out, &rows, &cols), BAL_OUT_OF_RANGE) << b.dpi;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(rows, 0);
    }
    AllocHook hook;
    hook.fail_at(1);
    uint8_t *out = nullptr;
    int32_t rows = 0, cols = 0;
    EXPECT_EQ(bal_resize_to_500(src, 2, 3, 500, &out, &rows, &cols), BAL_NO_MEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(hook.live(), 0);
}

TEST(ScaleResizeTo500, EverySampleStaysInsideTheSource) {
    // Odd resolutions: the row and column counts must keep the right and lower neighbour of
    // every sample inside the source (ASan checks the reads).
    for (int32_t dpi : {37, 333, 499, 501, 569, 1270}) {
        const int32_t H = 23, W = 17;
        std::vector<uint8_t> src(size_t(H) * W, 9);
        uint8_t *out = nullptr;
        int32_t rows = 0, cols = 0;
        ASSERT_EQ(bal_resize_to_500(src.data(), H, W, dpi, &out, &rows, &cols), BAL_OK) << dpi;
        // d is the step in 1/512 pixel, truncated. For 1270 dpi it is 1300, and H = 23 then allows
        // exactly 9 rows: the ninth samples at 8 * 1300 >> 9 = 20, below H - 1 = 22, while a tenth
        // would start at 9 * 1300 >> 9 = 22.
        const int64_t d = int64_t(dpi) * 512 / 500;
        EXPECT_LT(((rows - 1) * d) >> 9, H - 1);
        // and no row could be added
        EXPECT_TRUE(((rows * d) >> 9) >= H - 1 || rows == H * 512 / d);
        EXPECT_LT(((cols - 1) * d) >> 9, W - 1);
        // Blending equal pixels gives the same pixel, so a value other than 9 would mean that
        // something outside the source was mixed in.
        for (int32_t k = 0; k < rows * cols; ++k) ASSERT_EQ(out[k], 9);
        lib_free(out);
    }
}

// ---- bal_increase_image_size ----------------------------------------------------------------

TEST(ScaleIncreaseImageSize, PlacesFillsAndRefuses) {
    const uint8_t src[4] = {1, 2, 3, 4};
    uint8_t dst[12];
    // The arguments after the destination size are the row offset, the column offset and the fill
    // value for pixels the source does not cover.
    ASSERT_EQ(bal_increase_image_size(src, 2, 2, dst, 3, 4, 1, 1, 7), BAL_OK);
    const uint8_t expected[12] = {7, 7, 7, 7, 7, 1, 2, 7, 7, 3, 4, 7};
    EXPECT_EQ(std::memcmp(dst, expected, 12), 0);
    ASSERT_EQ(bal_increase_image_size(src, 2, 2, dst, 2, 2, 0, 0, 7), BAL_OK);  // exact fit: a copy
    EXPECT_EQ(std::memcmp(dst, src, 4), 0);

    // Overwrites the earlier results so that the refused calls below can be shown to write
    // nothing.
    std::memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(bal_increase_image_size(src, 2, 2, dst, 3, 4, 2, 0, 7), BAL_OUT_OF_RANGE);  // one row too many
    EXPECT_EQ(bal_increase_image_size(src, 2, 2, dst, 3, 4, 0, 3, 7), BAL_OUT_OF_RANGE);
    // Offsets near 2^32 must not wrap around into "fits".
    EXPECT_EQ(bal_increase_image_size(src, 2, 2, dst, 3, 4, 0xFFFFFFFFu, 0, 7), BAL_OUT_OF_RANGE);
    // In 32 bits 0xFFFFFFFE + 2 is 0, and 0xFFFFFFFF + 2 in the row check above is 1. Either sum
    // would pass as small enough if it were formed in that width.
    EXPECT_EQ(bal_increase_image_size(src, 2, 2, dst, 3, 4, 0, 0xFFFFFFFEu, 7), BAL_OUT_OF_RANGE);
    for (uint8_t v : dst) EXPECT_EQ(v, 0xEE);
}

}  // namespace
