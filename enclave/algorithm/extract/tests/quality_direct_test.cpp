// Finger presence, the quality score and the pixel quality image against a direct form of
// their definitions, on random reliabilities and masks and on frames of every contrast.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bal_blur.h"
#include "bal_crop_pad.h"
#include "bal_image.h"
#include "bal_median.h"
#include "bal_normalize.h"
#include "bal_quality.h"
#include "bal_scale.h"
#include "halvo_synthetic.h"

namespace {

using Bytes = std::vector<uint8_t>;

int direct_presence(const Bytes &image, int rows, int cols, int scale) {
    const int b = 16 / scale, cr = std::min(rows, 256 / scale), cc = std::min(cols, 192 / scale);
    const int br = cr / b, bc = cc / b;
    if (br == 0 || bc == 0) return 0;
    Bytes crop(size_t(cr) * cc);
    for (int y = 0; y < cr; ++y)
        for (int x = 0; x < cc; ++x)
            crop[size_t(y) * cc + x] = image[size_t(y + (rows - cr) / 2) * cols + x + (cols - cc) / 2];
    EXPECT_EQ(bal_median_uint8(crop.data(), cr, cc, crop.data()), BAL_OK);
    for (int i = 0; i < (scale == 1 ? 2 : 0); ++i) EXPECT_EQ(bal_blur_uint8(crop.data(), cr, cc, crop.data()), BAL_OK);
    Bytes means(size_t(br) * bc);
    std::vector<uint16_t> variances(means.size());
    bal_mean_blockwise_uint8(crop.data(), cr, cc, b, br, bc, means.data());
    bal_var_blockwise_uint8(crop.data(), cr, cc, means.data(), b, br, bc, variances.data());
    unsigned sum = 0;
    for (uint16_t v : variances) sum += v;
    return sum / unsigned(br * bc) > 20 ? 1 : 0;
}

}  // namespace

// Frames of every size around the crop limits and of every contrast around the variance
// threshold, both scales.
TEST(QualityDirect, FingerPresence) {
    std::mt19937 rng(2);
    int present = 0, absent = 0;
    for (int trial = 0; trial < 80; ++trial) {
        const int scale = 1 + trial % 2;
        const int rows = int(8 + rng() % 300) / scale, cols = int(8 + rng() % 260) / scale;
        halvo::test::WaveParams p;
        p.theta = 0.1 * trial;
        p.wavelength = 9.0 / scale;
        p.amplitude = double(rng() % 12);  // around the threshold
        p.noise_sigma = double(rng() % 6);
        p.seed = uint32_t(trial);
        // Gratings, and noise (whose variance depends on exactly where the crop lies).
        const int spread = int(rng() % 70);
        const Bytes frame = trial % 4 < 2 ? halvo::test::plane_wave(rows, cols, p)
                                          : halvo::test::uniform_noise(rows, cols, rng(), 128 - spread, 128 + spread);
        const int want = direct_presence(frame, rows, cols, scale);
        ASSERT_EQ(bal_finger_is_present_scale(frame.data(), rows, cols, scale), want)
            << rows << " x " << cols << " scale " << scale << " amplitude " << p.amplitude;
        (want ? present : absent)++;
    }
    EXPECT_GT(present, 10);
    EXPECT_GT(absent, 10);
}

// Random reliabilities over random masks, the image one block row and a few columns larger
// than the grid (those pixels belong to no block and are mapped like the rest).
TEST(QualityDirect, PixelQualityImageAndScore) {
    std::mt19937 rng(6);
    for (int trial = 0; trial < 40; ++trial) {
        const int b = trial % 2 ? 12 : 6, br = 2 + int(rng() % 9), bc = 2 + int(rng() % 9);
        const int rows = br * b + int(rng() % b), cols = bc * b + int(rng() % 5);
        Bytes rel(size_t(br) * bc), mask(rel.size());
        for (size_t k = 0; k < rel.size(); ++k) {
            rel[k] = uint8_t(rng());
            mask[k] = rng() % 4 != 0;
        }
        Bytes median(rel.size()), want(size_t(rows) * cols);
        ASSERT_EQ(bal_median_uint8(rel.data(), br, bc, median.data()), BAL_OK);
        ASSERT_EQ(bal_scale_up_bilinear_pad_uint8(median.data(), br, bc, b, 0, want.data(), rows, cols), BAL_OK);
        for (auto &v : want) v = uint8_t((v * 99 >> 8) + 1);
        for (int y = 0; y < br * b; ++y)
            for (int x = 0; x < bc * b; ++x)
                if (!mask[size_t(y / b) * bc + x / b]) want[size_t(y) * cols + x] = 0;
        Bytes got(want.size(), 0xEE);
        ASSERT_EQ(bal_quality_from_reliability(rel.data(), mask.data(), br, bc, b, got.data(), rows, cols), BAL_OK);
        EXPECT_EQ(got, want) << "trial " << trial;

        // The score: S = sum of ((r x 99) >> 8) + 1 over the finger blocks.
        int n = 0, s = 0;
        for (size_t k = 0; k < rel.size(); ++k)
            if (mask[k]) {
                ++n;
                s += (rel[k] * 99 >> 8) + 1;
            }
        const uint32_t input_rows = uint32_t(rows + 3), input_cols = uint32_t(cols + 7);
        uint8_t quality = 0;
        uint32_t area = 0;
        const Bytes unread(got.size(), 0);  // the image is not read when the reliability is given
        ASSERT_EQ(bal_image_quality_qual(unread.data(), rows, cols, br, bc, b, mask.data(), rel.data(), input_rows,
                                         input_cols, &quality, &area, 1),
                  BAL_OK);
        if (n == 0) {
            EXPECT_EQ(quality, 0);
            EXPECT_EQ(area, 0u);
            continue;
        }
        const int q = ((s - 30 * n) * 100 / 60) / n;
        EXPECT_EQ(quality, q < 1 ? 1 : q > 100 ? 100 : q);
        EXPECT_EQ(area,
                  (uint32_t(b * b) * input_cols * uint32_t(n)) / uint32_t(bc * b) * input_rows / uint32_t(br * b));
    }
}
