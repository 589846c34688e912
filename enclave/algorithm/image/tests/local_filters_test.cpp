/*
 * Pins exact outputs of byte-image filters with hand-computed answers: a weighted 3 x 3 window, a
 * block maximum, a signed noise image, a noise measure, a denoiser and a corrector for row or
 * column stripes. The noise image is the hub, since the measure is the scaled root mean square of
 * its values and the denoiser subtracts it from the pixels. One bright-centre image therefore
 * carries the same 4, -2, 1 pattern through all three groups of tests. Output buffers mostly start
 * at a value the right answer does not contain, so a skipped write or a write after a refusal
 * shows up. Allocation failures are replayed through for_each_allocation_failure, with fresh
 * buffers on each pass.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bal_image.h"
#include "bal_local_filters.h"
#include "halvo_test_alloc.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

using Bytes = std::vector<uint8_t>;
using Noise = std::vector<int8_t>;

// 5 x 5 flat 100 with a bright centre of contrast 16.
Bytes bright_centre() {
    Bytes image(25, 100);
    // Index 12 is row 2, column 2. A contrast of 16 makes the interior noise come out as whole
    // numbers: 4 at the centre, -2 beside it and 1 on the diagonals.
    image[12] = 116;
    return image;
}

}  // namespace

// ---- 3 x 3 convolution -------------------------------------------------------------------

TEST(Filter3x3, IdentityAndClippedMean) {
    const Bytes image = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The centre weight lies inside even a clipped corner window, so the divisor is 1 for each
    // pixel and the image comes back unchanged.
    const int8_t identity[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    Bytes out(9, 99);
    bal_filter_3x3(image.data(), 3, 3, identity, out.data());
    EXPECT_EQ(out, image);

    // The divisor counts only weights whose cell lies inside the image: the first corner is (1 + 2
    // + 4 + 5) / 4 = 3, and the edge next to it 21 / 6 = 3 after truncation.
    const int8_t ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    bal_filter_3x3(image.data(), 3, 3, ones, out.data());
    // Corners over 4 cells, edges over 6, the centre over 9, truncated.
    EXPECT_EQ(out, (Bytes{3, 3, 4, 4, 5, 5, 6, 6, 7}));
}

TEST(Filter3x3, SignedQuotientTruncatesAndKeepsLowByte) {
    const Bytes image = {0, 0, 0, 0, 10, 0, 0, 0, 0};
    // These weights sum to 0, yet the centre divides by 8, so the divisor adds magnitudes: 4 + 1 +
    // 1 + 1 + 1. On the top edge one -1 falls outside, which leaves 7.
    const int8_t laplace[9] = {0, -1, 0, -1, 4, -1, 0, -1, 0};
    Bytes out(9, 99);
    bal_filter_3x3(image.data(), 3, 3, laplace, out.data());
    EXPECT_EQ(out[4], 5);    // 40 / 8
    EXPECT_EQ(out[1], 255);  // -10 / 7 = -1, stored as its low byte
    EXPECT_EQ(out[0], 0);    // corner window sees no non-zero pixel with weight
    const int8_t zero[9] = {};
    bal_filter_3x3(image.data(), 3, 3, zero, out.data());
    EXPECT_EQ(out, Bytes(9, 0));  // norm 0 keeps the cleared value
}

TEST(Filter3x3, SingleRowAndColumn) {
    // The same three values serve as a row and as a column. Either way the window is clipped to
    // two or three cells: 30 / 2, 60 / 3, 50 / 2.
    const Bytes row = {10, 20, 30};
    const int8_t ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    Bytes out(3);
    bal_filter_3x3(row.data(), 1, 3, ones, out.data());
    EXPECT_EQ(out, (Bytes{15, 20, 25}));
    bal_filter_3x3(row.data(), 3, 1, ones, out.data());
    EXPECT_EQ(out, (Bytes{15, 20, 25}));
    // With no rows there is nothing to read or write, so null pointers must be accepted.
    bal_filter_3x3(nullptr, 0, 3, ones, nullptr);
    const Bytes one = {77};
    Bytes one_out = {0};
    bal_filter_3x3(one.data(), 1, 1, ones, one_out.data());
    EXPECT_EQ(one_out, one);
}

TEST(FilterMax, AlignedGroups) {
    // Groups start at multiples of 4 and do not slide: index 3 becomes 9 although 200 is its right
    // neighbour. The last group has only two values and takes its maximum from those.
    Bytes v = {1, 9, 3, 4, 200, 6, 7, 8, 5, 2};
    bal_filter_max(v.data(), 10, 4);
    EXPECT_EQ(v, (Bytes{9, 9, 9, 9, 200, 200, 200, 200, 5, 5}));
    Bytes same = {3, 1, 2};
    // A group size of 0 or below must return with the data unchanged; a size of 1 makes each value
    // its own maximum.
    bal_filter_max(same.data(), 3, 0);
    bal_filter_max(same.data(), 3, -1);
    EXPECT_EQ(same, (Bytes{3, 1, 2}));
    bal_filter_max(same.data(), 3, 1);
    EXPECT_EQ(same, (Bytes{3, 1, 2}));
}

// ---- noise image -------------------------------------------------------------------------

TEST(ImageNoise, BrightPixelInFlatInterior) {
    const Bytes image = bright_centre();
    Noise noise(25, 99);
    ASSERT_EQ(bal_image_noise(image.data(), 5, 5, noise.data()), BAL_OK);
    // The outer ring is 0 because windows there reach only one row or column inwards and never
    // touch the centre pixel.
    const Noise expected = {0, 0, 0, 0, 0, 0, 1, -2, 1, 0, 0, -2, 4, -2, 0, 0, 1, -2, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(noise, expected);
}

TEST(ImageNoise, EdgeAndCornerForms) {
    struct Case {
        const char *name;
        uint32_t rows, cols;
        Bytes image;
        Noise expected;
    };
    // Only the direct neighbours count at a corner: in the 2x2 case the pixel diagonal to the 100
    // gets 0, while the two beside it get -100 / 4 = -25.
    const Case cases[] = {
        // Corners: (2 corner - row neighbour - column neighbour) / 4.
        {"2x2 corners", 2, 2, {100, 0, 0, 0}, {50, -25, -25, 0}},
        // First row interior (4c - 2l - 2r - 2b + bl + br) / 12, last row with the row above.
        {"2x3 first/last row", 2, 3, {0, 12, 0, 0, 0, 0}, {-3, 4, -3, 0, -2, 0}},
        // Interior row, edge columns: (V[1] - 2 V[0]) / 12 and (V[0] - 2 V[1]) / 12, V[0] = -24.
        {"3x2 edge columns", 3, 2, {0, 0, 12, 0, 0, 0}, {-3, 0, 4, -2, -3, 0}},
        {"constant", 3, 4, Bytes(12, 77), Noise(12, 0)},
    };
    for (const Case &c : cases) {
        Noise noise(c.image.size(), 99);
        ASSERT_EQ(bal_image_noise(c.image.data(), c.rows, c.cols, noise.data()), BAL_OK) << c.name;
        EXPECT_EQ(noise, c.expected) << c.name;
    }
}

TEST(ImageNoise, InPlaceMatchesSeparateOutput) {
    Bytes image(6 * 7);
    // 97 is odd, so the 42 pixels are all different and a mixed-up neighbour is likely to change
    // the result.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t((i * 97 + 13) % 256);
    Noise separate(image.size());
    ASSERT_EQ(bal_image_noise(image.data(), 6, 7, separate.data()), BAL_OK);
    Bytes shared = image;
    // Each result depends on the rows above and below, so the kernel has to keep source values it
    // still needs before overwriting them. The cast lets the signed noise share the pixel bytes.
    ASSERT_EQ(bal_image_noise(shared.data(), 6, 7, reinterpret_cast<int8_t *>(shared.data())), BAL_OK);
    EXPECT_EQ(Noise(shared.begin(), shared.end()), separate);
}

TEST(ImageNoise, TooSmallAndNoMemory) {
    const Bytes row(5, 10);
    Noise noise(5, 99);
    // Both dimensions must be at least 2, the smallest size the corner form can use. All three
    // refusals share one buffer, which must still hold 99 afterwards.
    EXPECT_EQ(bal_image_noise(row.data(), 1, 5, noise.data()), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_image_noise(row.data(), 5, 1, noise.data()), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_image_noise(row.data(), 0, 0, noise.data()), BAL_OUT_OF_RANGE);
    EXPECT_EQ(noise, Noise(5, 99));

    const Bytes image = bright_centre();
    for_each_allocation_failure([&](AllocHook &hook) {
        Noise out(25, 99);
        const int32_t rc = bal_image_noise(image.data(), 5, 5, out.data());
        if (hook.failures()) {
            EXPECT_EQ(rc, BAL_NO_MEMORY);
            EXPECT_EQ(out, Noise(25, 99));
        } else {
            EXPECT_EQ(rc, BAL_OK);
        }
    });
}

// ---- noise measure -----------------------------------------------------------------------

TEST(NoiseValue, KnownAnswers) {
    const Bytes image = bright_centre();  // squares 4 * 1 + 4 * 4 + 16 = 36 over 25 pixels
    // The mask has one entry per block; here a single 5 x 5 block covers the whole image.
    const uint8_t all[1] = {1};
    // sqrt((36 * 1024) / 25) = sqrt(1474), nearest 38.
    EXPECT_EQ(bal_image_noise_value_5(image.data(), 5, 5, all, 1, 1, 5), 38);
    const Bytes flat(25, 80);
    EXPECT_EQ(bal_image_noise_value_5(flat.data(), 5, 5, all, 1, 1, 5), 0);
}

TEST(NoiseValue, EmptyMaskAndBadGridGiveZero) {
    const Bytes image = bright_centre();
    const uint8_t none[4] = {0, 0, 0, 0};
    // The 2 x 2 grid of 2-pixel blocks fits, but the mask selects none of them, so the pixel count
    // is 0 and must not be divided by.
    EXPECT_EQ(bal_image_noise_value_5(image.data(), 5, 5, none, 2, 2, 2), 0);  // no pixel counted
    const uint8_t all[4] = {1, 1, 1, 1};
    EXPECT_EQ(bal_image_noise_value_5(image.data(), 5, 5, all, 2, 2, 3), 0);  // 6 x 6 grid on 5 x 5
    EXPECT_EQ(bal_image_noise_value_5(image.data(), 5, 5, all, 0, 0, 5), 0);
    // The 1 x 1 grid does fit here; the 0 comes from the noise image, which refuses a single row.
    // The measure returns a byte with no status, so failures read as 0.
    EXPECT_EQ(bal_image_noise_value_5(image.data(), 1, 5, all, 1, 1, 1), 0);  // no noise image
}

// A 300 x 300 checkerboard of 100 and 114 has noise +-7 at every pixel: S = 4410000 and
// S * 1024 is beyond 32 bits (wrapped, the measure would read 50); sqrt(49 * 1024) = 224.
// Of 0 and 255 the noise is near +-127 and the measure saturates at 255.
TEST(NoiseValue, LargeSumsDoNotWrap) {
    const auto board = [](int n, uint8_t dark, uint8_t light) {
        Bytes image(size_t(n) * n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) image[y * n + x] = (x + y) % 2 ? light : dark;
        return image;
    };
    // 25 blocks of 12 pixels span exactly 300. The second call uses an 8 x 8 grid and so needs
    // only 64 of these entries.
    const Bytes mask(25 * 25, 1);
    EXPECT_EQ(bal_image_noise_value_5(board(300, 100, 114).data(), 300, 300, mask.data(), 25, 25, 12), 224);
    EXPECT_EQ(bal_image_noise_value_5(board(64, 0, 255).data(), 64, 64, mask.data(), 8, 8, 8), 255);
}

TEST(NoiseValue, NoMemoryGivesZero) {
    const Bytes image = bright_centre();
    const uint8_t all[1] = {1};
    for_each_allocation_failure([&](AllocHook &hook) {
        const uint8_t v = bal_image_noise_value_5(image.data(), 5, 5, all, 1, 1, 5);
        EXPECT_EQ(v, hook.failures() ? 0 : 38);
    });
}

// ---- denoising ---------------------------------------------------------------------------

TEST(Denoise, SubtractsTheNoiseImage) {
    const Bytes image = bright_centre();
    Bytes out(25, 0);
    ASSERT_EQ(bal_image_denoise(image.data(), 5, 5, out.data()), BAL_OK);
    Bytes expected(25, 100);
    expected[12] = 112;                                              // 116 - 4
    expected[7] = expected[11] = expected[13] = expected[17] = 102;  // 100 + 2
    expected[6] = expected[8] = expected[16] = expected[18] = 99;
    EXPECT_EQ(out, expected);

    Bytes in_place = image;
    ASSERT_EQ(bal_image_denoise(in_place.data(), 5, 5, in_place.data()), BAL_OK);
    EXPECT_EQ(in_place, expected);

    // The output buffer still has 25 bytes from the earlier call, and a 3 x 4 image fills just the
    // first 12, hence the comparison of a prefix.
    const Bytes flat(12, 55);
    ASSERT_EQ(bal_image_denoise(flat.data(), 3, 4, out.data()), BAL_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), flat);
}

TEST(Denoise, ClampsToByteRange) {
    // Truncation toward zero turns 510 / 4 into 127 and -510 / 4 into -127, giving 255 - 127 = 128
    // and 0 + 127 = 127.
    const Bytes image = {255, 0, 0, 255};  // corner noise (510 - 0 - 0) / 4 = 127 and -127
    Bytes out(4);
    ASSERT_EQ(bal_image_denoise(image.data(), 2, 2, out.data()), BAL_OK);
    EXPECT_EQ(out, (Bytes{128, 127, 127, 128}));
}

TEST(Denoise, TooSmallAndNoMemory) {
    const Bytes one = {5};
    Bytes out = {9};
    EXPECT_EQ(bal_image_denoise(one.data(), 1, 1, out.data()), BAL_OUT_OF_RANGE);
    EXPECT_EQ(out, Bytes{9});

    const Bytes image = bright_centre();
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes o(25, 7);
        const int32_t rc = bal_image_denoise(image.data(), 5, 5, o.data());
        if (hook.failures()) {
            EXPECT_EQ(rc, BAL_NO_MEMORY);
            EXPECT_EQ(o, Bytes(25, 7));
        } else {
            EXPECT_EQ(rc, BAL_OK);
        }
    });
}

// Columns 110, 90, 110, 90 on 2 rows: sums 220, 180, 220, 180, high pass 40, -80, 80, -40,
// Q = 16000, P = 4800, factor ((4800 << 16) / 16000) / 2 = 9830, corrections 6, -12, 12, -6.
TEST(DenoiseLines, KnownAnswer) {
    // The high pass is twice a column's sum minus both neighbours, or a single difference at the
    // ends. Q adds its squares and P its products with the sums: 8800 - 14400 + 17600 - 7200 =
    // 4800. The final halving is for the 2 rows, and each correction is subtracted from its whole
    // column.
    Bytes columns = {110, 90, 110, 90, 110, 90, 110, 90};
    ASSERT_EQ(bal_image_denoise_columns(columns.data(), 2, 4), BAL_OK);
    EXPECT_EQ(columns, (Bytes{104, 102, 98, 96, 104, 102, 98, 96}));

    Bytes rows = {110, 110, 90, 90, 110, 110, 90, 90};  // the transpose
    ASSERT_EQ(bal_image_denoise_rows(rows.data(), 4, 2), BAL_OK);
    EXPECT_EQ(rows, (Bytes{104, 104, 102, 102, 98, 98, 96, 96}));
}

TEST(DenoiseLines, AlternatingOffsetRemovedAwayFromTheEnds) {
    const uint32_t rows = 8, cols = 64;
    Bytes image(rows * cols);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) image[y * cols + x] = x % 2 ? 90 : 110;
    ASSERT_EQ(bal_image_denoise_columns(image.data(), rows, cols), BAL_OK);
    // An end column has one neighbour, so its high pass is 160 against 320 inside, and only about
    // 5 of its offset of 10 is removed. The two columns at either end are left out of the check.
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 2; x + 2 < cols; ++x) EXPECT_NEAR(image[y * cols + x], 100, 1) << x;
}

// Columns of 0 and 255 over 200 rows: the high pass reaches 102000 and its square passes
// 2^32, so the fit needs wide products; the stripes come back as mid grey.
TEST(DenoiseLines, HighContrastDoesNotOverflow) {
    const uint32_t rows = 200, cols = 64;
    Bytes image(rows * cols);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) image[y * cols + x] = x % 2 ? 255 : 0;
    ASSERT_EQ(bal_image_denoise_columns(image.data(), rows, cols), BAL_OK);
    // Inside, P / Q is 63 / 250, so the factor is 16515 / 200 = 82 and the correction 102000 * 82
    // / 65536, about 127.6. The end columns get half of that and are skipped.
    for (uint32_t x = 1; x + 1 < cols; ++x) {
        EXPECT_GE(image[x], 127) << x;
        EXPECT_LE(image[x], 128) << x;
    }
    // A column gets one correction for all its rows, so the first and last row must agree.
    EXPECT_EQ(image[(rows - 1) * cols + 5], image[5]);
}

TEST(DenoiseLines, EqualSumsAndDegenerateImagesUnchanged) {
    // Column sums all 200 although the pixels differ.
    Bytes equal = {0, 200, 100, 200, 0, 100};
    // Equal sums make the high pass and Q zero, so the fit has no divisor and the image must be
    // left as it is.
    const Bytes before = equal;
    ASSERT_EQ(bal_image_denoise_columns(equal.data(), 2, 3), BAL_OK);
    EXPECT_EQ(equal, before);

    Bytes one = {42};
    EXPECT_EQ(bal_image_denoise_columns(one.data(), 1, 1), BAL_OK);
    EXPECT_EQ(bal_image_denoise_rows(one.data(), 1, 1), BAL_OK);
    EXPECT_EQ(one, Bytes{42});
    Bytes row = {0, 255, 0, 255};
    EXPECT_EQ(bal_image_denoise_rows(row.data(), 1, 4), BAL_OK);  // one row: a flat profile
    EXPECT_EQ(row, (Bytes{0, 255, 0, 255}));
    // An empty image counts as success here, unlike in bal_image_noise, which returns
    // BAL_OUT_OF_RANGE for it.
    EXPECT_EQ(bal_image_denoise_columns(nullptr, 0, 4), BAL_OK);
    EXPECT_EQ(bal_image_denoise_rows(nullptr, 4, 0), BAL_OK);
}

TEST(DenoiseLines, NoMemoryLeavesImageUnchanged) {
    const Bytes image = {110, 90, 110, 90, 110, 90, 110, 90};
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes a = image, b = image;
        const int32_t rc_columns = bal_image_denoise_columns(a.data(), 2, 4);
        const bool failed_columns = hook.failures() > 0;
        if (failed_columns) {
            EXPECT_EQ(rc_columns, BAL_NO_MEMORY);
            EXPECT_EQ(a, image);
        }
        const int32_t rc_rows = bal_image_denoise_rows(b.data(), 4, 2);
        // failures() keeps counting across both calls of a pass, so a failure already seen in the
        // column call is discounted before the row call is judged.
        if (hook.failures() > (failed_columns ? 1 : 0)) {
            EXPECT_EQ(rc_rows, BAL_NO_MEMORY);
            EXPECT_EQ(b, image);
        }
    });
}
