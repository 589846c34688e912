#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "bal_image.h"
#include "bal_quality.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "image_fixtures.h"
#include "pb_image_enhance.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;
using halvo::test::Image;
using halvo::test::mask_of;
using halvo::test::patterned;
using halvo::test::Pixels;
using halvo::test::pixels_of;

namespace {

// Ridges of period 9 across the whole frame: a finger for every presence test.
Pixels ridges(int rows, int cols) {
    halvo::test::WaveParams p;
    p.theta = 0.6;
    p.noise_sigma = 12;
    return halvo::test::plane_wave(rows, cols, p);
}

// Pearson correlation of two equally long byte vectors.
double correlation(const Pixels &a, const Pixels &b) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
    ma /= double(a.size());
    mb /= double(b.size());
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

void expect_attributes(pb_image *image, uint16_t rows, uint16_t cols) {
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(pb_image_get_rows(image), rows);
    EXPECT_EQ(pb_image_get_cols(image), cols);
    EXPECT_EQ(pb_image_get_vertical_resolution(image), 500);
    EXPECT_EQ(pb_image_get_horizontal_resolution(image), 250);
    EXPECT_EQ(pb_image_get_impression_type(image), 2);
    EXPECT_EQ(pb_image_get_num_refs(image), 1);
    EXPECT_EQ(pb_image_get_mr_const(image), 1);
    EXPECT_EQ(pb_image_get_quality_values(image), nullptr);
}

}  // namespace

// Without edge pixels nothing is known of the finger: an empty mask gives black; a full mask
// has no background to fill; no mask gives a plain copy.
TEST(ImageMask, EmptyFullAndMissingMasks) {
    const Pixels pixels = patterned(20, 30), empty(600, 0), full(600, 7);
    const struct {
        const char *name;
        const uint8_t *mask;
        Pixels expected;
    } cases[] = {
        {"empty", empty.data(), empty},
        {"full", full.data(), pixels},
        {"none", nullptr, pixels},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Image image(pb_image_create_mask(20, 30, 500, 250, pixels.data(), 2, c.mask));
        expect_attributes(image.get(), 20, 30);
        EXPECT_EQ(pixels_of(image.get()), c.expected);
        EXPECT_EQ(pb_image_get_mask(image.get()), nullptr);
    }
}

// A frame of fewer than 9 rows has a single row of 8 x 8 cells, which the bilinear up-scaler
// cannot interpolate; each pixel then takes its own cell. An edge of grey 100 grows into every
// cell, so the whole background becomes 100.
TEST(ImageMask, SingleRowOfCells) {
    const int rows = 6, cols = 30;
    Pixels pixels(rows * cols, 255), mask(rows * cols, 0);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < 10; ++x) {
            pixels[y * cols + x] = 100;
            mask[y * cols + x] = 1;
        }
    Image image(pb_image_create_mask(rows, cols, 500, 250, pixels.data(), 2, mask.data()));
    expect_attributes(image.get(), rows, cols);
    for (uint8_t v : pixels_of(image.get())) EXPECT_EQ(v, 100);
}

// Empty cells grow from their neighbours as they stood at the start of each pass, one ring of
// cells per pass from every edge alike. A 16 x 160 frame, finger in the first and last 8
// columns: the edge cells are 10 (column 0) and 200 (column 19); passes fill columns 1 and 18,
// then 2 and 17, ..., 9 and 10, so columns 0-9 hold 10 and 10-19 hold 200, and a cell's centre
// pixel away from the meeting line keeps its cell's value through the blur and the up-scaling.
// (Cells filled in place in raster order would carry 10 across to column 17.)
TEST(ImageMask, EmptyCellsGrowOneRingPerPass) {
    const int rows = 16, cols = 160;
    Pixels pixels(rows * cols, 255), mask(rows * cols, 0);
    for (int y = 0; y < rows; ++y)
        for (int x : {0, 1, 2, 3, 4, 5, 6, 7, 152, 153, 154, 155, 156, 157, 158, 159}) {
            pixels[y * cols + x] = x < 8 ? 10 : 200;
            mask[y * cols + x] = 1;
        }
    Image image(pb_image_create_mask(rows, cols, 500, 250, pixels.data(), 2, mask.data()));
    expect_attributes(image.get(), rows, cols);
    const Pixels out = pixels_of(image.get());
    for (int y : {4, 12}) {
        for (int cell : {2, 5, 7}) EXPECT_EQ(out[y * cols + cell * 8 + 4], 10) << y << " " << cell;
        for (int cell : {12, 14, 17}) EXPECT_EQ(out[y * cols + cell * 8 + 4], 200) << y << " " << cell;
    }
}

// The mask of the pixels that differ from the given value: a finger whose edge is grey 90 on
// white fills its white background with 90 and keeps itself.
TEST(ImageMask, PixelsEqualToTheValueAreBackground) {
    const int rows = 40, cols = 52;
    Pixels pixels(rows * cols, 255);
    for (int y = 10; y < 30; ++y)
        for (int x = 12; x < 40; ++x) {
            const bool edge = y == 10 || y == 29 || x == 12 || x == 39;
            pixels[y * cols + x] = edge ? 90 : uint8_t(20 + (x * 7 + y * 3) % 100);
        }
    Image source(pb_image_create(rows, cols, 500, 250, pixels.data(), 2));
    Image filled(pb_image_mask(source.get(), 255));
    expect_attributes(filled.get(), rows, cols);
    const Pixels out = pixels_of(filled.get());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], pixels[i] == 255 ? 90 : pixels[i]) << i;
    EXPECT_EQ(pixels_of(source.get()), pixels);
}

// Without a finger the preview is white and the contrast enhancement 254, each with an
// all-finger mask when the source has none and a copy of the source's mask otherwise.
TEST(ImageEnhance, NoFinger) {
    const Pixels grey(48 * 60, 128);
    Pixels mask(48 * 60, 0);
    mask[5] = 1;
    Image plain(pb_image_create(48, 60, 500, 250, grey.data(), 2));
    Image masked(pb_image_create(48, 60, 500, 250, grey.data(), 2));
    ASSERT_EQ(pb_image_add_mask(masked.get(), mask.data()), PB_RC_OK);
    const struct {
        const char *name;
        pb_image *(*enhance)(pb_image *);
        uint8_t blank;
    } cases[] = {{"preview", pb_image_enhance_quality, 255}, {"advanced", pb_image_enhance_quality_advanced, 254}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Image a(c.enhance(plain.get()));
        expect_attributes(a.get(), 48, 60);
        EXPECT_EQ(pixels_of(a.get()), Pixels(grey.size(), c.blank));
        EXPECT_EQ(mask_of(a.get()), Pixels(grey.size(), 255));
        Image b(c.enhance(masked.get()));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(mask_of(b.get()), mask);
        EXPECT_NE(pb_image_get_mask(b.get()), pb_image_get_mask(masked.get()));
    }
}

TEST(ImageEnhance, PreviewIsTheQualityKernelsAtTheImageSize) {
    const Pixels pixels = ridges(96, 120);
    Image source(pb_image_create(96, 120, 500, 250, pixels.data(), 2));
    Image preview(pb_image_enhance_quality(source.get()));
    expect_attributes(preview.get(), 96, 120);
    Pixels expected(pixels.size());
    ASSERT_EQ(bal_enhance_quality(pixels.data(), 96, 120, 96, 120, expected.data()), BAL_OK);
    EXPECT_EQ(pixels_of(preview.get()), expected);
}

// The contrast enhancement keeps the ridges where they are and pushes them to the ends of the
// grey scale, never white; also on a geometry of partial blocks, where every block counts as
// finger.
TEST(ImageEnhance, AdvancedSharpensRidgesInPlace) {
    for (const auto &[rows, cols] : {std::pair{96, 120}, std::pair{100, 122}}) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const Pixels pixels = ridges(rows, cols);
        Image source(pb_image_create(uint16_t(rows), uint16_t(cols), 500, 250, pixels.data(), 2));
        Image enhanced(pb_image_enhance_quality_advanced(source.get()));
        expect_attributes(enhanced.get(), uint16_t(rows), uint16_t(cols));
        const Pixels out = pixels_of(enhanced.get());
        size_t dark = 0, light = 0;
        for (uint8_t v : out) {
            ASSERT_NE(v, 255);
            dark += v < 32;
            light += v > 222;
        }
        EXPECT_GT(dark, out.size() / 5);
        EXPECT_GT(light, out.size() / 5);
        EXPECT_GT(correlation(out, pixels), 0.8);
    }
}

// No image, and nothing left allocated, when an allocation fails, except where the kernel reads
// a failed presence test as "no finger" (the blank result).
TEST(ImageEnhance, NoMemory) {
    const Pixels pixels = ridges(96, 120);
    Pixels mask(pixels.size(), 1);
    for (size_t i = 0; i < mask.size() / 3; ++i) mask[i] = 0;
    Image source(pb_image_create(96, 120, 500, 250, pixels.data(), 2));
    const struct {
        const char *name;
        int blank;  // the no-finger result, or -1 when there is none
        std::function<pb_image *()> run;
    } operations[] = {
        {"create_mask", -1, [&] { return pb_image_create_mask(96, 120, 500, 250, pixels.data(), 2, mask.data()); }},
        {"mask", -1, [&] { return pb_image_mask(source.get(), 200); }},
        {"preview", 255, [&] { return pb_image_enhance_quality(source.get()); }},
        {"advanced", 254, [&] { return pb_image_enhance_quality_advanced(source.get()); }},
    };
    for (const auto &op : operations) {
        SCOPED_TRACE(op.name);
        Image good(op.run());
        ASSERT_NE(good, nullptr);
        const Pixels good_pixels = pixels_of(good.get());
        good.reset();
        for_each_allocation_failure([&](AllocHook &hook) {
            Image result(op.run());
            EXPECT_EQ(pb_image_get_num_refs(source.get()), 1);
            if (!hook.failures()) {
                ASSERT_NE(result, nullptr);
                EXPECT_EQ(pixels_of(result.get()), good_pixels);
            } else if (result) {
                ASSERT_GE(op.blank, 0);
                EXPECT_EQ(pixels_of(result.get()), Pixels(pixels.size(), uint8_t(op.blank)));
            }
        });
    }
}
