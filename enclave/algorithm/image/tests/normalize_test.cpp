#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "bal_image.h"
#include "bal_normalize.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

using Bytes = std::vector<uint8_t>;

// n x n image of 12 x 12 blocks around the level c: c + a at the sampled positions (even
// row, even column), c - a at (odd, odd), c elsewhere. Every block mean is exactly c and every
// sampled block variance a^2.
Bytes pattern(int n, uint8_t c, uint8_t a) {
    Bytes image(size_t(n) * n, c);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            if (y % 2 == 0 && x % 2 == 0) image[y * n + x] = uint8_t(c + a);
            if (y % 2 == 1 && x % 2 == 1) image[y * n + x] = uint8_t(c - a);
        }
    return image;
}

using LocalNormaliser = int32_t (*)(const uint8_t *, int32_t, int32_t, const uint8_t *, int32_t, int32_t, int32_t,
                                    uint8_t, uint32_t, uint8_t *);

struct NamedNormaliser {
    const char *name;
    LocalNormaliser fn;
};

const NamedNormaliser kLocal[] = {
    {"locally", bal_normalize_locally},
    {"edgefix", bal_normalize_locally_edgefix},
    {"minmax", bal_normalize_locally_minmax},
};

}  // namespace

// ---- block statistics --------------------------------------------------------------------

TEST(BlockStats, MeansPerPixelType) {
    const uint8_t u8[8] = {1, 2, 5, 6, 3, 4, 7, 9};  // 2 x 4, blocks of 2: sums 10 and 27
    uint8_t mu8[2] = {};
    bal_mean_blockwise_uint8(u8, 2, 4, 2, 1, 2, mu8);
    EXPECT_EQ(mu8[0], 2);
    EXPECT_EQ(mu8[1], 6);

    const int8_t s8[4] = {-1, -2, -3, -4};  // -10 / 4 truncates toward zero
    int8_t ms8[1] = {};
    bal_mean_blockwise_int8(s8, 2, 2, 2, 1, 1, ms8);
    EXPECT_EQ(ms8[0], -2);

    const uint16_t u16[4] = {60000, 60001, 60002, 60003};
    uint16_t mu16[1] = {};
    bal_mean_blockwise_uint16(u16, 2, 2, 2, 1, 1, mu16);
    EXPECT_EQ(mu16[0], 60001);

    const int16_t s16[4] = {-30000, -30000, -30000, -30001};
    int16_t ms16[1] = {};
    bal_mean_blockwise_int16(s16, 2, 2, 2, 1, 1, ms16);
    EXPECT_EQ(ms16[0], -30000);

    uint8_t untouched[1] = {77};
    bal_mean_blockwise_uint8(u8, 2, 4, 0, 1, 1, untouched);
    EXPECT_EQ(untouched[0], 77);
}

TEST(BlockStats, VarianceSamplesEverySecondPixel) {
    struct Case {
        int32_t block;
        uint16_t expected;  // sampled value s at offset pattern, mean 0: d*d*s^2 / (d*d)
        uint8_t sampled;
    };
    const Case cases[] = {
        {12, 36, 6},  // 6 x 6 samples, divided by 36
        {5, 9, 3},    // 3 x 3 samples, divided by 9
        {1, 16, 4},
    };
    for (const Case &c : cases) {
        Bytes block(size_t(c.block) * c.block, 200);  // the unsampled pixels would dominate
        for (int y = 0; y < c.block; y += 2)
            for (int x = 0; x < c.block; x += 2) block[y * c.block + x] = c.sampled;
        const uint8_t mean[1] = {0};
        uint16_t var[1] = {};
        bal_var_blockwise_uint8(block.data(), c.block, c.block, mean, c.block, 1, 1, var);
        EXPECT_EQ(var[0], c.expected) << c.block;
    }
    // Side by side blocks keep their own means: samples 3 around 0 and 13 around 10.
    Bytes pair(4 * 8, 250);
    for (int y = 0; y < 4; y += 2)
        for (int x = 0; x < 8; x += 2) pair[y * 8 + x] = x < 4 ? 3 : 13;
    const uint8_t pair_means[2] = {0, 10};
    uint16_t pair_vars[2] = {};
    bal_var_blockwise_uint8(pair.data(), 4, 8, pair_means, 4, 1, 2, pair_vars);
    EXPECT_EQ(pair_vars[0], 9);
    EXPECT_EQ(pair_vars[1], 9);
    // Absolute differences below the mean count the same: samples 0 around mean 10.
    const Bytes five(25, 0);
    const uint8_t mean[1] = {10};
    uint16_t var[1] = {};
    bal_var_blockwise_uint8(five.data(), 5, 5, mean, 5, 1, 1, var);
    EXPECT_EQ(var[0], 100);
}

// White blocks too large for narrow running sums: 300 rows of 255 pass 16 bits, and the
// 258 x 258 samples of 255^2 of a 516-pixel block pass 32 bits (wrapped, the variance would
// read 501). Both must still give the exact statistics.
TEST(BlockStats, LargeBlocksKeepExactSums) {
    const Bytes white300(300 * 300, 255);
    uint8_t mean[1] = {};
    bal_mean_blockwise_uint8(white300.data(), 300, 300, 300, 1, 1, mean);
    EXPECT_EQ(mean[0], 255);

    const Bytes white516(516 * 516, 255);
    const uint8_t zero[1] = {0};
    uint16_t var[1] = {};
    bal_var_blockwise_uint8(white516.data(), 516, 516, zero, 516, 1, 1, var);
    EXPECT_EQ(var[0], 65025);
}

TEST(BlockStats, MinMax) {
    const uint8_t u8[8] = {9, 2, 5, 6, 3, 4, 7, 200};
    uint8_t lo[2] = {1, 1}, hi[2] = {1, 1};
    bal_min_max_blockwise_uint8(u8, 2, 4, 2, 1, 2, nullptr, hi);
    EXPECT_EQ(hi[0], 9);
    EXPECT_EQ(hi[1], 200);
    EXPECT_EQ(lo[0], 1);
    bal_min_max_blockwise_uint8(u8, 2, 4, 2, 1, 2, lo, nullptr);
    EXPECT_EQ(lo[0], 2);
    EXPECT_EQ(lo[1], 5);

    const int8_t s8[4] = {-128, 5, 127, -3};
    int8_t slo[1], shi[1];
    bal_min_max_blockwise_int8(s8, 2, 2, 2, 1, 1, slo, shi);
    EXPECT_EQ(slo[0], -128);
    EXPECT_EQ(shi[0], 127);
    bal_min_max_blockwise_int8(s8, 2, 2, 0, 1, 1, slo, shi);  // empty blocks keep the start values
    EXPECT_EQ(slo[0], 127);
    EXPECT_EQ(shi[0], -128);
}

TEST(BlockStats, FlagEdge) {
    uint8_t mask[16] = {1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1};
    bal_segmentation_flag_edge(mask, 4, 4);
    const uint8_t expected[16] = {3, 3, 3, 0, 3, 1, 3, 0, 3, 1, 1, 3, 0, 3, 3, 3};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(mask[i], expected[i]) << i;
    uint8_t single[1] = {1};
    bal_segmentation_flag_edge(single, 1, 1);
    EXPECT_EQ(single[0], 3);
}

// ---- gains and whole-image maps ----------------------------------------------------------

TEST(Gain, KnownAnswersThroughHwj) {
    struct Case {
        uint32_t target_var, var, gain;
    };
    const Case cases[] = {
        {14400, 100, 384},     // r = 36864: pb_sqrt_24_5(36864 << 16)
        {100, 100, 32},        // r = 256: unit gain is 32
        {400, 100, 64},        // r = 1024
        {65536, 256, 512},     // r = 65536: second range, 4 * pb_sqrt_24_5(2^28)
        {1048576, 256, 2048},  // r = 2^20: third range, 16 * pb_sqrt_24_5(2^28)
        {14400, 0, 0},         // no measured variance
        {16777216, 256, 0},    // T * 256 wraps to 0 in 32 bits
    };
    const uint8_t pixel[1] = {100};
    uint8_t out[1];
    for (const Case &c : cases)
        EXPECT_EQ(bal_normalize_image_HWJ(pixel, 1, 1, 100, 120, c.var, c.target_var, out), c.gain) << c.target_var;
}

TEST(Gain, MapAndClamp) {
    const Bytes image = {100, 110, 90, 255, 0};
    Bytes out(5);
    EXPECT_EQ(bal_normalize_image_HWJ(image.data(), 1, 5, 100, 120, 100, 400, out.data()), 64u);
    // From 100 to 120, (d * 64) >> 5 = 2d; clamped at both ends.
    EXPECT_EQ(out, (Bytes{120, 140, 100, 255, 0}));
}

TEST(NormalizeSimple, KnownAnswer) {
    // Mean 25, variance 291; target deviation 70: r = 4900 * 256 / 291 = 4310, G = 131;
    // output mean (25 + 127) / 2 = 76.
    const Bytes image = {0, 10, 20, 30, 40, 50};
    Bytes out(6);
    EXPECT_EQ(bal_normalize_image_simple(image.data(), 2, 3, 127, 70, out.data()), 131u);
    EXPECT_EQ(out, (Bytes{0, 15, 56, 96, 137, 178}));
    Bytes in_place = image;
    EXPECT_EQ(bal_normalize_image_simple(in_place.data(), 2, 3, 127, 70, in_place.data()), 131u);
    EXPECT_EQ(in_place, out);
}

TEST(NormalizeSimple, ConstantAndEmptyImages) {
    Bytes flat(12, 60);
    EXPECT_EQ(bal_normalize_image_simple(flat.data(), 3, 4, 150, 100, flat.data()), 0u);
    EXPECT_EQ(flat, Bytes(12, 105));  // (60 + 150) / 2
    const Bytes one = {200};
    Bytes out = {0};
    EXPECT_EQ(bal_normalize_image_simple(one.data(), 1, 1, 100, 50, out.data()), 0u);
    EXPECT_EQ(out, Bytes{150});
    Bytes none = {9};
    EXPECT_EQ(bal_normalize_image_simple(none.data(), 0, 1, 100, 50, none.data()), 0u);
    EXPECT_EQ(none, Bytes{9});
}

TEST(NormalizeNonBurn, WhiteBecomes254) {
    // One 255 among nine 0: mean 25, variance 5852, G(6400, 5852) = 33; 255 maps above 255.
    Bytes image(10, 0);
    image[3] = 255;
    Bytes out(10);
    bal_normalize_non_burn(image.data(), 2, 5, 0, 0, out.data());
    EXPECT_EQ(out[3], 254);
    EXPECT_EQ(out[0], 51);  // 76 - (25 * 33) >> 5
}

// 16 x 16 of 8 x 8 blocks, flat 100 except the top-left block, which carries +-d on the
// sampled and the (odd, odd) pixels: its sampled variance is d^2, the measured variance over
// its 64 pixels d^2 / 2, and its mean 100.
TEST(NormalizeImage, ContrastWeightedGain) {
    struct Case {
        uint8_t d;
        uint32_t gain;
    };
    const Case cases[] = {
        {0, 64},    // no block above 256: c = o = target, h = 2500 = low^2, target var 100^2
        {20, 113},  // h = 200 < 500: G(50^2, 200)
        {40, 64},   // h = 800: deviation 50 + 300 * 50 / 2000 = 57, G(3249, 800)
        {80, 56},   // h = 3200 > 2500: G(100^2, 3200)
    };
    for (const Case &c : cases) {
        Bytes image(256, 100);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                if (y % 2 == 0 && x % 2 == 0) image[y * 16 + x] = uint8_t(100 + c.d);
                if (y % 2 == 1 && x % 2 == 1) image[y * 16 + x] = uint8_t(100 - c.d);
            }
        Bytes out(256);
        EXPECT_EQ(bal_normalize_image(image.data(), 16, 16, 150, 50, 100, out.data()), c.gain) << int(c.d);
        if (c.d == 0) {
            EXPECT_EQ(out[0], 50);  // 150 - (50 * 64) >> 5
        } else if (c.d == 40) {
            EXPECT_EQ(out[0], 205);       // 125 + (40 * 64) >> 5
            EXPECT_EQ(out[16 + 1], 45);   // 125 - 80
            EXPECT_EQ(out[8 * 16], 125);  // flat pixels land on (150 + 100) / 2
        }
    }
}

TEST(NormalizeImage, LowContrastIsIdentityAroundTarget) {
    // No block above 256 and low deviation 20: h = 400 < 500, target 400, unit gain 32.
    const Bytes image(256, 100);
    Bytes out(256);
    EXPECT_EQ(bal_normalize_image(image.data(), 16, 16, 150, 20, 100, out.data()), 32u);
    EXPECT_EQ(out, image);
    Bytes one = {7};
    EXPECT_EQ(bal_normalize_image(one.data(), 1, 1, 150, 20, 100, one.data()), 32u);
    EXPECT_EQ(one, Bytes{7});
}

TEST(NormalizeImageMean, SubtractsLocalBrightness) {
    Bytes flat(16 * 24, 80);
    Bytes out(flat.size(), 0);
    bal_normalize_image_mean(flat.data(), 16, 24, 128, out.data());
    EXPECT_EQ(out, Bytes(flat.size(), 128));

    Bytes small(15 * 40, 80), untouched(small.size(), 3);
    bal_normalize_image_mean(small.data(), 15, 40, 128, untouched.data());  // one block row
    EXPECT_EQ(untouched, Bytes(small.size(), 3));

    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes o(flat.size(), 3);
        bal_normalize_image_mean(flat.data(), 16, 24, 128, o.data());
        EXPECT_EQ(o, Bytes(flat.size(), hook.failures() ? 3 : 128));
    });
}

// ---- global normalisation ----------------------------------------------------------------

// Blocks of 2 (one sample each): means 25, 50, 100, 0 with variances 225, 0, 0, 0; the last
// block is not finger. M = 175 / 3 = 58, V = 225 / 3 = 75, G(900, 75) = 110, output mean
// (150 + 58) / 2 = 104.
TEST(NormalizeGlobally, KnownAnswer) {
    const Bytes image = {10, 20, 50, 50, 30, 40, 50, 50, 100, 100, 0, 0, 100, 100, 0, 0};
    const uint8_t mask[4] = {1, 1, 1, 0};
    Bytes out(16);
    ASSERT_EQ(bal_normalize_globally(image.data(), 4, 4, mask, 2, 2, 2, 150, 30, out.data()), BAL_OK);
    EXPECT_EQ(out, (Bytes{0, 0, 77, 77, 8, 43, 77, 77, 248, 248, 0, 0, 248, 248, 0, 0}));
}

TEST(NormalizeGlobally, NoFingerBlocksAndBadGrid) {
    const Bytes image = {10, 20, 30, 40, 200, 0};
    const uint8_t none[1] = {0};
    Bytes out(6);
    ASSERT_EQ(bal_normalize_globally(image.data(), 2, 3, none, 2, 1, 1, 151, 30, out.data()), BAL_OK);
    EXPECT_EQ(out, Bytes(6, 75));  // target / 2

    Bytes untouched(6, 9);
    EXPECT_EQ(bal_normalize_globally(image.data(), 2, 3, none, 2, 2, 1, 150, 30, untouched.data()), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_normalize_globally(image.data(), 2, 3, none, 0, 1, 1, 150, 30, untouched.data()), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_normalize_globally(image.data(), 2, 3, none, 2, -1, 1, 150, 30, untouched.data()), BAL_OUT_OF_RANGE);
    EXPECT_EQ(untouched, Bytes(6, 9));
    // No whole block at all: nothing is a finger block.
    ASSERT_EQ(bal_normalize_globally(image.data(), 1, 6, none, 2, 0, 3, 150, 30, out.data()), BAL_OK);
    EXPECT_EQ(out, Bytes(6, 75));
}

TEST(NormalizeGlobally, NoMemory) {
    const Bytes image = pattern(24, 100, 20);
    const Bytes mask(4, 1);
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes out(image.size(), 3);
        const int32_t rc = bal_normalize_globally(image.data(), 24, 24, mask.data(), 12, 2, 2, 150, 40, out.data());
        if (hook.failures()) {
            EXPECT_EQ(rc, BAL_NO_MEMORY);
            EXPECT_EQ(out, Bytes(image.size(), 3));
        } else {
            EXPECT_EQ(rc, BAL_OK);
            EXPECT_EQ(out[0], 165);  // G(1600, 400) = 64, output mean 125: 125 + (20 * 64) >> 5
        }
    });
}

// ---- local normalisation -----------------------------------------------------------------

// Uniform blocks (mean c, variance a^2) on a 4 x 4 grid: pixel means are c everywhere (the
// edge-fixing form copies the inner blocks' statistics to the border, which are the same) and
// the gain is G(target^2, a^2); pixels at c land on the target mean exactly.
TEST(NormalizeLocally, UniformPatternKnownGains) {
    struct Case {
        uint8_t a;
        uint32_t target_std;
        uint8_t high, low;  // pixels of c + a and c - a
    };
    const Case cases[] = {
        {20, 40, 190, 110},  // G(1600, 400) = 64
        {20, 120, 255, 30},  // G(14400, 400) = 192: 150 + 120 clamps
    };
    for (const Case &c : cases) {
        const Bytes image = pattern(48, 100, c.a);
        const Bytes mask(16, 1);
        for (const auto &fn : {kLocal[0], kLocal[1]}) {  // the min/max form filters the pattern away
            Bytes out(image.size(), 0);
            ASSERT_EQ(fn.fn(image.data(), 48, 48, mask.data(), 12, 4, 4, 150, c.target_std, out.data()), BAL_OK)
                << fn.name;
            EXPECT_EQ(out[0], c.high) << fn.name;
            EXPECT_EQ(out[48 + 1], c.low) << fn.name;
            EXPECT_EQ(out[1], 150) << fn.name;
            EXPECT_EQ(out[31 * 48 + 31], c.low) << fn.name;
        }
    }
}

// A flat block has variance 0, raised to 100: with target 120 the gain is 384, so one grey
// level above the local mean moves 12 levels, two move 24.
TEST(NormalizeLocally, VarianceFloorGivesGain384) {
    Bytes image(24 * 24, 100);
    image[1 * 24 + 3] = 101;  // odd rows are not sampled, and the block mean stays 100
    image[3 * 24 + 5] = 102;
    const Bytes mask(4, 1);
    Bytes out(image.size());
    ASSERT_EQ(bal_normalize_locally(image.data(), 24, 24, mask.data(), 12, 2, 2, 150, 120, out.data()), BAL_OK);
    EXPECT_EQ(out[0], 150);
    EXPECT_EQ(out[1 * 24 + 3], 162);
    EXPECT_EQ(out[3 * 24 + 5], 174);
}

TEST(NormalizeLocally, NonFingerBlocksWhiteAndMarginUntouched) {
    // 25 x 26 image, grid 2 x 2 of 12: the last row and the last two columns are no block's.
    Bytes image(25 * 26, 100);
    const uint8_t mask[4] = {1, 1, 1, 0};
    for (const NamedNormaliser &fn : kLocal) {
        Bytes out(image.size(), 7);
        ASSERT_EQ(fn.fn(image.data(), 25, 26, mask, 12, 2, 2, 150, 120, out.data()), BAL_OK) << fn.name;
        // On a 2 x 2 grid every finger block is an edge block without inner neighbours, so
        // the edge-fixing form gives them mean 255; the others keep the flat mean.
        if (fn.fn != bal_normalize_locally_edgefix) {
            EXPECT_EQ(out[0], 150) << fn.name;
        }
        EXPECT_EQ(out[13 * 26 + 13], 255) << fn.name;  // block (1, 1)
        EXPECT_EQ(out[24 * 26 + 0], 7) << fn.name;
        EXPECT_EQ(out[0 * 26 + 25], 7) << fn.name;
        const uint8_t mask_after[4] = {1, 1, 1, 0};
        EXPECT_EQ(0, memcmp(mask, mask_after, 4)) << fn.name;  // the caller's mask is not marked
    }
}

TEST(NormalizeLocally, InPlaceMatchesSeparateOutput) {
    Bytes image(36 * 48);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t((i * 7919 + i / 48 * 31) % 200 + 20);
    const uint8_t mask[12] = {0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1};
    for (const NamedNormaliser &fn : kLocal) {
        Bytes separate(image.size());
        ASSERT_EQ(fn.fn(image.data(), 36, 48, mask, 12, 3, 4, 150, 120, separate.data()), BAL_OK) << fn.name;
        Bytes shared = image;
        ASSERT_EQ(fn.fn(shared.data(), 36, 48, mask, 12, 3, 4, 150, 120, shared.data()), BAL_OK) << fn.name;
        EXPECT_EQ(shared, separate) << fn.name;
    }
}

TEST(NormalizeLocally, DegenerateGeometryRefused) {
    struct Case {
        const char *name;
        int32_t rows, cols, block, block_rows, block_cols;
    };
    const Case cases[] = {
        {"1x1 image", 1, 1, 1, 1, 1},        {"single row", 1, 24, 12, 0, 2},
        {"one block row", 12, 24, 12, 1, 2}, {"grid beyond image", 24, 24, 12, 3, 2},
        {"block size 0", 24, 24, 0, 2, 2},   {"negative grid", 24, 24, 12, -2, 2},
    };
    const Bytes image(24 * 24, 100);
    const Bytes mask(6, 1);
    for (const Case &c : cases) {
        for (const NamedNormaliser &fn : kLocal) {
            Bytes out(image.size(), 9);
            EXPECT_EQ(fn.fn(image.data(), c.rows, c.cols, mask.data(), c.block, c.block_rows, c.block_cols, 150, 120,
                            out.data()),
                      BAL_OUT_OF_RANGE)
                << c.name << " " << fn.name;
            EXPECT_EQ(out, Bytes(image.size(), 9)) << c.name << " " << fn.name;
        }
    }
    const Bytes means(image.size(), 100);
    const uint16_t vars[6] = {};
    Bytes out(image.size(), 9);
    EXPECT_EQ(bnl_normalize(image.data(), 24, 24, mask.data(), 12, 3, 2, 150, 120, means.data(), vars, out.data()),
              BAL_OUT_OF_RANGE);
}

TEST(NormalizeLocally, NoMemory) {
    const Bytes image = pattern(24, 100, 20);
    const Bytes mask(4, 1);
    for (const NamedNormaliser &fn : kLocal) {
        for_each_allocation_failure([&](AllocHook &hook) {
            Bytes out(image.size(), 3);
            const int32_t rc = fn.fn(image.data(), 24, 24, mask.data(), 12, 2, 2, 150, 40, out.data());
            if (hook.failures()) {
                EXPECT_EQ(rc, BAL_NO_MEMORY) << fn.name;
                EXPECT_EQ(out, Bytes(image.size(), 3)) << fn.name;
            } else {
                EXPECT_EQ(rc, BAL_OK) << fn.name;
            }
        });
    }
}

// Flat 100 with one salt pixel (255) at a sampled position of each block. The min/max form
// takes its references and variances from the twice median-filtered image, where the salt is
// gone: references 100, variance 0 raised to 100, gain 384. The plain form sees block means
// of 101 and variances (154^2 + 35) / 36 = 659, gain G(14400, 659) = 149, so a flat pixel
// lands at 150 - (149 >> 5) = 146.
TEST(NormalizeLocallyMinmax, ImpulseNoiseIgnored) {
    Bytes image(24 * 24, 100);
    const int salt[4][2] = {{4, 4}, {6, 16}, {16, 6}, {18, 18}};
    for (const auto &s : salt) image[s[0] * 24 + s[1]] = 255;
    const Bytes mask(4, 1);
    Bytes out(image.size());
    ASSERT_EQ(bal_normalize_locally_minmax(image.data(), 24, 24, mask.data(), 12, 2, 2, 150, 120, out.data()), BAL_OK);
    EXPECT_EQ(out[0], 150);
    EXPECT_EQ(out[10 * 24 + 10], 150);
    EXPECT_EQ(out[4 * 24 + 4], 255);  // the unfiltered pixel is mapped: 150 + (155 * 384) >> 5
    ASSERT_EQ(bal_normalize_locally(image.data(), 24, 24, mask.data(), 12, 2, 2, 150, 120, out.data()), BAL_OK);
    EXPECT_EQ(out[10 * 24 + 10], 146);
}

// Edge blocks take the average of their inner, non-edge neighbours: on a 4 x 4 grid of all
// finger blocks the border blocks copy the inner 2 x 2. Here the inner blocks are flat 100
// and the border blocks flat 50 with no variance: after the replacement every block is
// (100, 0), so the gain is 0 and every pixel lands on the target mean.
TEST(NormalizeLocallyEdgefix, BorderBlocksTakeInnerStatistics) {
    Bytes image(48 * 48, 50);
    for (int y = 12; y < 36; ++y)
        for (int x = 12; x < 36; ++x) image[y * 48 + x] = 100;
    const Bytes mask(16, 1);
    Bytes out(image.size());
    ASSERT_EQ(bal_normalize_locally_edgefix(image.data(), 48, 48, mask.data(), 12, 4, 4, 150, 120, out.data()), BAL_OK);
    EXPECT_EQ(out, Bytes(image.size(), 150));
}

// ---- stretches ---------------------------------------------------------------------------

TEST(Stretch, ClipsPercentAtBothEnds) {
    Bytes ramp(100);
    for (int i = 0; i < 100; ++i) ramp[i] = uint8_t(i);
    Bytes out(100);
    bal_stretch(ramp.data(), 10, 10, 5, out.data());  // lo 5, hi 94
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(out[i], 0) << i;
    for (int i = 94; i < 100; ++i) EXPECT_EQ(out[i], 255) << i;
    EXPECT_EQ(out[50], 128);  // (45 * 255) / 89

    Bytes crossed(100, 1);
    bal_stretch(ramp.data(), 10, 10, 50, crossed.data());  // lo 50 above hi 49
    EXPECT_EQ(crossed, Bytes(100, 0));

    Bytes untouched(100, 1);
    bal_stretch(ramp.data(), 10, 10, 100, untouched.data());
    EXPECT_EQ(untouched, Bytes(100, 1));
}

TEST(Stretch, EqualBoundsWidenedByOne) {
    Bytes seven(4, 7), zero(4, 0);
    bal_stretch(seven.data(), 2, 2, 0, seven.data());  // range 6..7
    EXPECT_EQ(seven, Bytes(4, 255));
    bal_stretch(zero.data(), 2, 2, 0, zero.data());  // range 0..1
    EXPECT_EQ(zero, Bytes(4, 0));
    Bytes none = {3};
    bal_stretch(none.data(), 0, 0, 5, none.data());
    EXPECT_EQ(none, Bytes{3});
}

TEST(Stretch, IgnoreWhiteAndSegmented) {
    Bytes image(200, 255);  // a ramp 0..99 and 100 white pixels
    for (int i = 0; i < 100; ++i) image[i] = uint8_t(i);
    Bytes out(200);
    bal_stretch_ignore_white(image.data(), 10, 20, 0, 200, out.data());  // bounds 0..99
    EXPECT_EQ(out[50], 128);                                             // (50 * 255) / 99
    EXPECT_EQ(out[150], 255);
    bal_stretch(image.data(), 10, 20, 0, out.data());  // bounds 0..255: identity
    EXPECT_EQ(out, image);

    // 4 x 4 image of 2 x 2 blocks: only block (0, 0) counts (values 10, 20, 30, 40).
    const Bytes blocks = {10, 20, 0, 255, 30, 40, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255};
    const uint8_t mask[4] = {1, 0, 0, 0};
    Bytes seg(16);
    bal_stretch_segmented(blocks.data(), 4, 4, 0, mask, 2, 2, 2, seg.data());
    EXPECT_EQ(seg, (Bytes{0, 85, 0, 255, 170, 255, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255}));
    Bytes untouched(16, 1);
    bal_stretch_segmented(blocks.data(), 4, 4, 0, mask, 3, 2, 2, untouched.data());  // grid too tall
    EXPECT_EQ(untouched, Bytes(16, 1));
}

// ---- edge replacement --------------------------------------------------------------------

TEST(ReplaceEdge, OneRingKnownAnswer) {
    const Bytes image = {1, 2, 3, 4, 5, 10, 20, 8, 9, 30, 40, 12, 13, 14, 15, 16};
    Bytes out(16);
    bal_replace_edge_uint8(image.data(), 4, 4, 1, out.data());
    EXPECT_EQ(out, (Bytes{10, 15, 15, 20, 20, 10, 20, 30, 20, 30, 40, 30, 30, 35, 35, 40}));
}

// Ring 2 reads ring 1 as the source holds it: in place it is the ring just rebuilt.
TEST(ReplaceEdge, RingsGrowFromTheSource) {
    Bytes image(25, 200);
    for (int y = 1; y < 4; ++y)
        for (int x = 1; x < 4; ++x) image[y * 5 + x] = 0;
    image[12] = 77;
    Bytes in_place = image;
    bal_replace_edge_uint8(in_place.data(), 5, 5, 2, in_place.data());
    EXPECT_EQ(in_place, Bytes(25, 77));

    Bytes out(25);
    bal_replace_edge_uint8(image.data(), 5, 5, 2, out.data());
    EXPECT_EQ(out[12], 77);
    EXPECT_EQ(out[6], 77);  // ring 1 from the centre
    EXPECT_EQ(out[0], 0);   // ring 2 from the source's old ring 1
}

TEST(ReplaceEdge, WidthLimits) {
    const Bytes image = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes out(9, 0);
    bal_replace_edge_uint8(image.data(), 3, 3, 0, out.data());
    EXPECT_EQ(out, image);
    Bytes untouched(9, 0);
    bal_replace_edge_uint8(image.data(), 3, 3, 2, untouched.data());  // 2 * 2 >= 3
    bal_replace_edge_uint8(image.data(), 3, 3, -1, untouched.data());
    bal_replace_edge_uint8(image.data(), 1, 1, 1, untouched.data());
    EXPECT_EQ(untouched, Bytes(9, 0));
}

// ---- tiny images -------------------------------------------------------------------------

// One pixel, one row, one column, with buffers of exactly the image's size (ASan checks the
// bounds): the whole-image kernels work, the local ones refuse a grid below 2 x 2 blocks.
TEST(NormalizeTiny, OnePixelRowAndColumn) {
    const int32_t shapes[][2] = {{1, 1}, {1, 7}, {7, 1}};
    for (const auto &shape : shapes) {
        const int32_t rows = shape[0], cols = shape[1];
        const size_t n = size_t(rows) * cols;
        Bytes image(n, 90);
        image[0] = 10;
        const Bytes mask(n, 1);
        Bytes out(n, 0);

        const uint32_t g = bal_normalize_image_simple(image.data(), rows, cols, 150, 50, out.data());
        if (n == 1) {
            EXPECT_EQ(g, 0u);
            EXPECT_EQ(out[0], 80);  // (10 + 150) / 2
        } else {
            EXPECT_GT(g, 0u);
            EXPECT_LT(out[0], out[1]);
        }
        bal_normalize_image(image.data(), rows, cols, 150, 20, 100, out.data());
        bal_normalize_non_burn(image.data(), rows, cols, 0, 0, out.data());
        bal_normalize_image_HWJ(image.data(), rows, cols, 90, 150, 100, 400, out.data());
        EXPECT_EQ(out[n - 1], n == 1 ? 0 : 150);  // 10 lies 80 below the given mean 90
        bal_stretch(image.data(), rows, cols, 5, out.data());
        bal_stretch_ignore_white(image.data(), rows, cols, 5, 200, out.data());
        bal_stretch_segmented(image.data(), rows, cols, 0, mask.data(), rows, cols, 1, out.data());
        EXPECT_EQ(out[n - 1], 255);  // the top of the range

        Bytes untouched(n, 3);
        bal_normalize_image_mean(image.data(), rows, cols, 128, untouched.data());
        bal_replace_edge_uint8(image.data(), rows, cols, 1, untouched.data());
        EXPECT_EQ(untouched, Bytes(n, 3));

        EXPECT_EQ(bal_normalize_globally(image.data(), rows, cols, mask.data(), 1, rows, cols, 150, 40, out.data()),
                  BAL_OK);
        for (const NamedNormaliser &fn : kLocal)
            EXPECT_EQ(fn.fn(image.data(), rows, cols, mask.data(), 1, rows, cols, 150, 120, untouched.data()),
                      BAL_OUT_OF_RANGE)
                << fn.name;
        EXPECT_EQ(untouched, Bytes(n, 3));

        Bytes means(n), lo(n), hi(n);
        std::vector<uint16_t> vars(n);
        bal_mean_blockwise_uint8(image.data(), rows, cols, 1, rows, cols, means.data());
        EXPECT_EQ(means, image);
        bal_var_blockwise_uint8(image.data(), rows, cols, means.data(), 1, rows, cols, vars.data());
        EXPECT_EQ(vars, std::vector<uint16_t>(n, 0));
        bal_min_max_blockwise_uint8(image.data(), rows, cols, 1, rows, cols, lo.data(), hi.data());
        EXPECT_EQ(lo, image);
        EXPECT_EQ(hi, image);
        Bytes edge_mask = mask;
        bal_segmentation_flag_edge(edge_mask.data(), rows, cols);
        EXPECT_EQ(edge_mask, Bytes(n, 3));
    }
}

// A mask without finger blocks: the local normalisers paint every block white, and the
// segmented stretch, with an empty histogram, takes bounds 0..0 widened to 0..1, so 0 stays
// 0 and every other grey becomes 255.
TEST(NormalizeTiny, EmptyMask) {
    const Bytes image = pattern(24, 100, 100);  // 200, 100 and 0
    const Bytes mask(4, 0);
    for (const NamedNormaliser &fn : kLocal) {
        Bytes out(image.size(), 7);
        ASSERT_EQ(fn.fn(image.data(), 24, 24, mask.data(), 12, 2, 2, 150, 120, out.data()), BAL_OK) << fn.name;
        EXPECT_EQ(out, Bytes(image.size(), 255)) << fn.name;
    }
    const Bytes means(image.size(), 100);
    const uint16_t vars[4] = {400, 400, 400, 400};
    Bytes out(image.size(), 7);
    bnl_normalize(image.data(), 24, 24, mask.data(), 12, 2, 2, 150, 120, means.data(), vars, out.data());
    EXPECT_EQ(out, Bytes(image.size(), 255));

    bal_stretch_segmented(image.data(), 24, 24, 5, mask.data(), 2, 2, 12, out.data());
    for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(out[i], image[i] ? 255 : 0) << i;
}

// ---- a real print ------------------------------------------------------------------------

TEST(NormalizeLocally, RealPrintStaysInRangeAroundTarget) {
    const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, 1);
    if (path.empty()) GTEST_SKIP() << "FVC data not available";
    halvo::test::GreyImage grey;
    ASSERT_TRUE(halvo::test::read_pgm(path, grey));
    const int32_t br = grey.rows / 12, bc = grey.cols / 12;
    const Bytes mask(size_t(br) * bc, 1);
    Bytes out(grey.pixels.size());
    ASSERT_EQ(
        bal_normalize_locally(grey.pixels.data(), grey.rows, grey.cols, mask.data(), 12, br, bc, 150, 120, out.data()),
        BAL_OK);
    uint64_t sum = 0;
    for (int y = 0; y < br * 12; ++y)
        for (int x = 0; x < bc * 12; ++x) sum += out[size_t(y) * grey.cols + x];
    const double mean = double(sum) / (double(br) * bc * 144);
    EXPECT_NEAR(mean, 150, 25);
}
