#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "bal_draw_rotate.h"
#include "bal_scale.h"
#include "halvo_test_alloc.h"
#include "halvo_test_images.h"
#include "image_fixtures.h"
#include "lib_memory.h"
#include "pb_image_operations.h"
#include "render_fixture.h"

using halvo::test::AllocHook;
using halvo::test::at;
using halvo::test::fake_renderer;
using halvo::test::FakeSource;
using halvo::test::for_each_allocation_failure;
using halvo::test::Image;
using halvo::test::mask_of;
using halvo::test::pattern;
using halvo::test::patterned;
using halvo::test::Pixels;
using halvo::test::pixels_of;

namespace {

// Attributes every derived image starts with.
void expect_fresh(pb_image *image) {
    EXPECT_EQ(pb_image_get_num_refs(image), 1);
    EXPECT_EQ(pb_image_get_mr_const(image), 1);
    EXPECT_EQ(pb_image_get_liveness_score(image), PB_IMAGE_LIVENESS_NOT_COMPUTED);
    EXPECT_EQ(pb_image_get_quality_values(image), nullptr);
    EXPECT_FALSE(pb_image_is_mr_weak(image));
}

// What a crop of the pattern should hold at (i, j): the source pixel, or white outside it.
uint8_t expected_crop(int rows, int cols, int top, int left, int i, int j) {
    const int r = top + i, c = left + j;
    return r >= 0 && r < rows && c >= 0 && c < cols ? pattern(r, c) : 255;
}

void expect_crop(pb_image *crop, int src_rows, int src_cols, int top, int left) {
    for (int i = 0; i < pb_image_get_rows(crop); ++i)
        for (int j = 0; j < pb_image_get_cols(crop); ++j)
            ASSERT_EQ(at(crop, i, j), expected_crop(src_rows, src_cols, top, left, i, j)) << i << "," << j;
}

}  // namespace

// A whole-row window of a referenced image is a view of the source's rows (and mask); it keeps
// the source alive and gives back its reference when it goes.
TEST(ImageCrop, WholeRowsOfAReferencedImageAreAView) {
    Pixels pixels = patterned(200, 50), mask(200 * 50, 1);
    pb_image *source = pb_image_create_mr(200, 50, 500, 508, pixels.data(), 7);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(pb_image_add_mask(source, mask.data()), PB_RC_OK);

    pb_image *view = pb_image_crop(source, 100, 50, 20, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(pb_image_get_pixels(view), pixels.data() + 20 * 50);
    EXPECT_EQ(pb_image_get_mask(view), mask.data() + 20 * 50);
    EXPECT_EQ(pb_image_get_rows(view), 100);
    EXPECT_EQ(pb_image_get_vertical_resolution(view), 500);
    EXPECT_EQ(pb_image_get_horizontal_resolution(view), 508);
    EXPECT_EQ(pb_image_get_impression_type(view), 7);
    expect_fresh(view);
    EXPECT_EQ(pb_image_get_num_refs(source), 2);

    pb_image_delete(source);  // the view holds the last reference now
    EXPECT_EQ(at(view, 0, 0), pattern(20, 0));
    pb_image_delete(view);

    // The last rows exactly, and an empty window, are views too.
    Image again(pb_image_create_mr(200, 50, 500, 500, pixels.data(), 0));
    Image tail(pb_image_crop(again.get(), 100, 50, 100, 0));
    EXPECT_EQ(pb_image_get_pixels(tail.get()), pixels.data() + 100 * 50);
    Image empty(pb_image_crop(again.get(), 0, 50, 200, 0));
    EXPECT_EQ(pb_image_get_pixels(empty.get()), pixels.data() + 200 * 50);
    EXPECT_EQ(pb_image_get_num_refs(again.get()), 3);
}

// Every other window is an owned copy, white where it lies outside the source; the source's
// references and mask stay its own.
TEST(ImageCrop, OtherWindowsAreCopies) {
    Pixels pixels = patterned(100, 80), mask(100 * 80, 1);
    Image owned(pb_image_create(100, 80, 500, 500, pixels.data(), 2));
    Image referenced(pb_image_create_mr(100, 80, 500, 500, pixels.data(), 2));
    ASSERT_EQ(pb_image_add_mask(owned.get(), mask.data()), PB_RC_OK);
    struct Case {
        pb_image *source;
        uint16_t rows, cols;
        int32_t top, left;
    } cases[] = {
        {owned.get(), 100, 80, 0, 0},       // whole rows of an mr-const image
        {owned.get(), 100, 80, -10, 0},     // 10 white rows, then the first 90
        {owned.get(), 30, 90, 80, -5},      // past the bottom, left and right sides
        {owned.get(), 20, 20, 200, 10},     // wholly outside: white
        {owned.get(), 20, 20, 10, -40},     // wholly outside to the left
        {referenced.get(), 10, 79, 0, 1},   // not whole rows
        {referenced.get(), 10, 80, 0, 1},   // whole width but shifted
        {referenced.get(), 11, 80, 90, 0},  // one row past the end
        {referenced.get(), 10, 80, -1, 0},  // one row before the start
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " at " << c.top << "," << c.left);
        Image crop(pb_image_crop(c.source, c.rows, c.cols, c.top, c.left));
        ASSERT_NE(crop, nullptr);
        const uint8_t *p = pb_image_get_pixels(crop.get());
        EXPECT_TRUE(p < pixels.data() || p >= pixels.data() + pixels.size());
        EXPECT_EQ(pb_image_get_rows(crop.get()), c.rows);
        EXPECT_EQ(pb_image_get_cols(crop.get()), c.cols);
        EXPECT_EQ(pb_image_get_mask(crop.get()), nullptr);
        EXPECT_EQ(pb_image_get_impression_type(crop.get()), 2);
        expect_fresh(crop.get());
        EXPECT_EQ(pb_image_get_num_refs(c.source), 1);
        expect_crop(crop.get(), 100, 80, c.top, c.left);
    }
}

// A render-backed source renders only the window's part inside it, into its place, and stays
// open for the next window.
TEST(ImageCrop, RendersOnlyTheWindow) {
    FakeSource source;
    Image image(pb_image_create_render(&fake_renderer, &source, 6, 10, nullptr));
    ASSERT_NE(image, nullptr);
    Image crop(pb_image_crop(image.get(), 4, 5, -1, 7));
    ASSERT_NE(crop, nullptr);
    const int32_t window[5] = {0, 7, 3, 3, 5};  // rows 0..2, cols 7..9, stride of the crop
    EXPECT_EQ(memcmp(source.last_window, window, sizeof(window)), 0);
    EXPECT_EQ(source.renders, 1);
    EXPECT_EQ(source.closes, 0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 5; ++j) {
            const int r = i - 1, c = j + 7;
            EXPECT_EQ(at(crop.get(), i, j), r >= 0 && c < 10 ? uint8_t(r * 16 + c) : 255) << i << "," << j;
        }
    EXPECT_EQ(image->pixels, nullptr);  // the source itself is not rendered
    Image outside(pb_image_crop(image.get(), 2, 2, 6, 0));
    EXPECT_EQ(source.renders, 1);  // nothing of the source in that window
}

TEST(ImageCrop, CenteredTopAndLeftTruncateTowardZero) {
    Pixels pixels = patterned(101, 100);
    Image odd(pb_image_create(101, 100, 500, 500, pixels.data(), 0));
    Image down(pb_image_crop_centered(odd.get(), 100, 100));  // (101 - 100) / 2 = 0
    expect_crop(down.get(), 101, 100, 0, 0);

    Image even(pb_image_create(100, 100, 500, 500, pixels.data(), 0));
    Image up(pb_image_crop_centered(even.get(), 101, 103));  // top (-1) / 2 = 0, left (-3) / 2 = -1
    ASSERT_NE(up, nullptr);
    expect_crop(up.get(), 100, 100, 0, -1);
    EXPECT_EQ(at(up.get(), 100, 50), 255);  // the last row is white
    EXPECT_EQ(at(up.get(), 50, 0), 255);
    EXPECT_EQ(at(up.get(), 50, 1), pattern(50, 0));
}

TEST(ImageCopy, CarriesPixelsMaskQualityAndLiveness) {
    Pixels pixels = patterned(9, 7), mask = patterned(9, 7);
    Image source(pb_image_create(9, 7, 250, 500, pixels.data(), 4));
    ASSERT_EQ(pb_image_add_mask(source.get(), mask.data()), PB_RC_OK);
    pb_quality *quality = pb_quality_create(61, 123, 42);
    pb_image_set_quality_values(source.get(), quality);
    pb_quality_delete(quality);
    pb_image_set_liveness_score(source.get(), 77);

    Image copy(pb_image_copy(source.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(pixels_of(copy.get()), pixels);
    EXPECT_NE(pb_image_get_pixels(copy.get()), pb_image_get_pixels(source.get()));
    EXPECT_EQ(mask_of(copy.get()), mask);
    EXPECT_NE(pb_image_get_mask(copy.get()), pb_image_get_mask(source.get()));
    pb_quality *copied = pb_image_get_quality_values(copy.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, quality);
    EXPECT_EQ(copied->refcount, 1);
    EXPECT_EQ(pb_image_get_quality(copy.get()), 61);
    EXPECT_EQ(pb_image_get_fingerprint_area(copy.get()), 123);
    EXPECT_EQ(pb_image_get_fingerprint_condition(copy.get()), 42);
    EXPECT_EQ(pb_image_get_liveness_score(copy.get()), 77);
    EXPECT_EQ(pb_image_get_vertical_resolution(copy.get()), 250);
    EXPECT_EQ(pb_image_get_horizontal_resolution(copy.get()), 500);
    EXPECT_EQ(pb_image_get_impression_type(copy.get()), 4);
    EXPECT_EQ(pb_image_get_mr_const(copy.get()), 1);

    // A source whose pixels were released copies as white.
    pb_image_mr_weak(source.get());
    ASSERT_EQ(pb_image_mr_release(source.get(), nullptr), 1);
    Image white(pb_image_copy(source.get()));
    EXPECT_EQ(pixels_of(white.get()), Pixels(63, 255));
}

TEST(ImageScale, GeometryAndResolutions) {
    Pixels pixels = patterned(300, 400);
    Image source(pb_image_create(300, 400, 508, 508, pixels.data(), 1));
    Image res(pb_image_scale_res(source.get(), 500, 500));  // 500 x 300 / 508 = 295, 500 x 400 / 508 = 393
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(pb_image_get_rows(res.get()), 295);
    EXPECT_EQ(pb_image_get_cols(res.get()), 393);
    EXPECT_EQ(pb_image_get_vertical_resolution(res.get()), 500);
    EXPECT_EQ(pb_image_get_horizontal_resolution(res.get()), 500);
    EXPECT_EQ(pb_image_get_impression_type(res.get()), 1);
    expect_fresh(res.get());
    Pixels expected(295 * 393);
    bal_scale_bilinear(pixels.data(), 300, 400, expected.data(), 295, 393);
    EXPECT_EQ(pixels_of(res.get()), expected);

    Image anisotropic(pb_image_create(300, 400, 500, 250, pixels.data(), 1));
    Image size(pb_image_scale_size(anisotropic.get(), 150, 333));  // 150 x 500 / 300, 333 x 250 / 400
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(pb_image_get_rows(size.get()), 150);
    EXPECT_EQ(pb_image_get_cols(size.get()), 333);
    EXPECT_EQ(pb_image_get_vertical_resolution(size.get()), 250);
    EXPECT_EQ(pb_image_get_horizontal_resolution(size.get()), 208);

    Image both(pb_image_scale_size_res(anisotropic.get(), 160, 160, 700, 701));
    EXPECT_EQ(pb_image_get_rows(both.get()), 160);
    EXPECT_EQ(pb_image_get_vertical_resolution(both.get()), 700);
    EXPECT_EQ(pb_image_get_horizontal_resolution(both.get()), 701);

    // Nothing to rescale from.
    Image empty(pb_image_create(0, 10, 500, 500, nullptr, 0));
    EXPECT_EQ(pb_image_scale_size(empty.get(), 10, 10), nullptr);
    EXPECT_EQ(pb_image_scale_size_res(empty.get(), 10, 10, 500, 500), nullptr);
    Image no_resolution(pb_image_create(10, 10, 0, 500, nullptr, 0));
    EXPECT_EQ(pb_image_scale_res(no_resolution.get(), 500, 500), nullptr);
}

// The mask is resampled as the pixels are, into a mask the new image owns.
TEST(ImageScale, ScalesTheMask) {
    Pixels pixels = patterned(40, 30), mask(40 * 30, 0);
    for (size_t i = 0; i < mask.size() / 2; ++i) mask[i] = 255;
    Image source(pb_image_create(40, 30, 500, 500, pixels.data(), 0));
    ASSERT_EQ(pb_image_add_mask(source.get(), mask.data()), PB_RC_OK);
    Image scaled(pb_image_scale_size(source.get(), 55, 17));
    ASSERT_NE(scaled, nullptr);
    Pixels expected(55 * 17);
    bal_scale_bilinear(mask.data(), 40, 30, expected.data(), 55, 17);
    EXPECT_EQ(mask_of(scaled.get()), expected);
}

TEST(ImageRotate, BoundingBoxOffsetsAndMask) {
    Pixels pixels = patterned(12, 20), mask(12 * 20, 1);
    Image source(pb_image_create(12, 20, 500, 250, pixels.data(), 5));
    ASSERT_EQ(pb_image_add_mask(source.get(), mask.data()), PB_RC_OK);

    // Angle 0: one row and one column more, the source at the origin, its last two rows and
    // columns white.
    int32_t col = -1, row = -1;
    Image same(pb_image_rotate(source.get(), 0, &col, &row));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(pb_image_get_rows(same.get()), 13);
    EXPECT_EQ(pb_image_get_cols(same.get()), 21);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(at(same.get(), 10, 18), pattern(10, 18));
    EXPECT_EQ(at(same.get(), 11, 5), 255);
    EXPECT_EQ(pb_image_get_horizontal_resolution(same.get()), 250);
    expect_fresh(same.get());

    // A quarter turn: the kernel's box and offsets, column first; the mask turns with it.
    const halvo::test::Rotated turned = halvo::test::rotate(pixels, 12, 20, 64);
    const halvo::test::Rotated turned_mask = halvo::test::rotate(mask, 12, 20, 64);
    Image quarter(pb_image_rotate(source.get(), 64, &col, &row));
    ASSERT_NE(quarter, nullptr);
    EXPECT_EQ(pb_image_get_rows(quarter.get()), 21);
    EXPECT_EQ(pb_image_get_cols(quarter.get()), 13);
    EXPECT_EQ(col, turned.col_offset);
    EXPECT_EQ(row, turned.row_offset);
    EXPECT_NE(turned.col_offset, turned.row_offset);
    EXPECT_EQ(pixels_of(quarter.get()), turned.pixels);
    EXPECT_EQ(mask_of(quarter.get()), turned_mask.pixels);

    EXPECT_NE(Image(pb_image_rotate(source.get(), 200, nullptr, nullptr)), nullptr);  // outputs optional
}

// Independent forms of the five flips: where source pixel (i, j) of an h x w image goes.
TEST(ImageFlip, CodesMoveEveryPixelAndTheMask) {
    const int h = 5, w = 8;
    Pixels pixels = patterned(h, w), mask = patterned(h, w);
    Image source(pb_image_create(h, w, 500, 250, pixels.data(), 6));
    ASSERT_EQ(pb_image_add_mask(source.get(), mask.data()), PB_RC_OK);
    struct Case {
        int32_t code;
        std::function<std::pair<int, int>(int, int)> to;  // destination (row, col) of (i, j)
    } cases[] = {
        {BAL_FLIP_LEFT_RIGHT,
         [](int i, int j) {
             return std::pair{i, w - 1 - j};
         }},
        {BAL_FLIP_TOP_BOTTOM,
         [](int i, int j) {
             return std::pair{h - 1 - i, j};
         }},
        {BAL_FLIP_HALF_TURN,
         [](int i, int j) {
             return std::pair{h - 1 - i, w - 1 - j};
         }},
        {BAL_FLIP_QUARTER_CW,
         [](int i, int j) {
             return std::pair{j, h - 1 - i};
         }},
        {BAL_FLIP_QUARTER_CCW,
         [](int i, int j) {
             return std::pair{w - 1 - j, i};
         }},
        {0,
         [](int i, int j) {
             return std::pair{i, j};
         }},
        {9,
         [](int i, int j) {
             return std::pair{i, j};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Image flipped(pb_image_flip(source.get(), c.code));
        ASSERT_NE(flipped, nullptr);
        const bool quarter = c.code == BAL_FLIP_QUARTER_CW || c.code == BAL_FLIP_QUARTER_CCW;
        ASSERT_EQ(pb_image_get_rows(flipped.get()), quarter ? w : h);
        ASSERT_EQ(pb_image_get_cols(flipped.get()), quarter ? h : w);
        EXPECT_EQ(pb_image_get_vertical_resolution(flipped.get()), quarter ? 250 : 500);
        EXPECT_EQ(pb_image_get_horizontal_resolution(flipped.get()), quarter ? 500 : 250);
        EXPECT_EQ(pb_image_get_impression_type(flipped.get()), 6);
        const int cols = pb_image_get_cols(flipped.get());
        const uint8_t *m = pb_image_get_mask(flipped.get());
        ASSERT_NE(m, nullptr);
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                const auto [r, k] = c.to(i, j);
                ASSERT_EQ(at(flipped.get(), r, k), pattern(i, j));
                ASSERT_EQ(m[r * cols + k], pattern(i, j));
            }
    }
}

TEST(ImageFlip, FromCallerPixels) {
    Pixels pixels = patterned(200, 300);
    Image turned(pb_image_create_flip(200, 300, 500, 250, pixels.data(), 3, BAL_FLIP_QUARTER_CW));
    ASSERT_NE(turned, nullptr);
    EXPECT_EQ(pb_image_get_rows(turned.get()), 300);
    EXPECT_EQ(pb_image_get_cols(turned.get()), 200);
    EXPECT_EQ(pb_image_get_vertical_resolution(turned.get()), 250);
    EXPECT_EQ(pb_image_get_horizontal_resolution(turned.get()), 500);
    EXPECT_EQ(at(turned.get(), 0, 199), pattern(0, 0));  // the first row of the source is the last column
    EXPECT_EQ(pb_image_get_mask(turned.get()), nullptr);
    expect_fresh(turned.get());
    Image white(pb_image_create_flip(2, 3, 500, 500, nullptr, 0, BAL_FLIP_HALF_TURN));
    EXPECT_EQ(pixels_of(white.get()), Pixels(6, 255));
}

TEST(ImageInvert, Negative) {
    const Pixels pixels = {0, 1, 127, 128, 254, 255};
    Image source(pb_image_create(2, 3, 500, 500, pixels.data(), 0));
    Image negative(pb_image_invert(source.get()));
    EXPECT_EQ(pixels_of(negative.get()), (Pixels{255, 254, 128, 127, 1, 0}));
    EXPECT_EQ(pixels_of(source.get()), pixels);
}

// White is "nothing here" on either side; elsewhere each pixel contributes its own half,
// truncated (101 and 51 give 50 + 25).
TEST(ImageBlend, PixelRuleAndPlacement) {
    const Pixels base = {7, 255, 100, 101, 255};
    const Pixels over = {255, 10, 50, 51, 255};
    Image b(pb_image_create(1, 5, 500, 500, base.data(), 0));
    Image o(pb_image_create(1, 5, 500, 500, over.data(), 0));
    Image blend(pb_image_blend(b.get(), o.get(), 0, 0));
    EXPECT_EQ(pixels_of(blend.get()), (Pixels{7, 10, 75, 75, 255}));

    // The other image at (column -1, row 1): its column c covers column c - 1 of the first.
    const Pixels dark(3 * 3, 0), grey(2 * 2, 100);
    Image canvas(pb_image_create(3, 3, 500, 250, dark.data(), 8));
    Image patch(pb_image_create(2, 2, 500, 500, grey.data(), 0));
    Image placed(pb_image_blend(canvas.get(), patch.get(), -1, 1));
    EXPECT_EQ(pixels_of(placed.get()), (Pixels{0, 0, 0, 50, 0, 0, 50, 0, 0}));
    EXPECT_EQ(pb_image_get_horizontal_resolution(placed.get()), 250);
    EXPECT_EQ(pb_image_get_impression_type(placed.get()), 8);
    Image away(pb_image_blend(canvas.get(), patch.get(), 3, 0));
    EXPECT_EQ(pixels_of(away.get()), dark);
}

TEST(ImageDraw, WhiteIsTransparentAndThePatchIsClipped) {
    const Pixels dark(3 * 4, 0), patch = {255, 9, 8, 7};
    Image canvas(pb_image_create(3, 4, 500, 500, dark.data(), 0));
    Image other(pb_image_create(2, 2, 500, 500, patch.data(), 0));
    Image drawn(pb_image_draw(canvas.get(), other.get(), 3, -1));  // only the bottom-left pixel lands
    EXPECT_EQ(pixels_of(drawn.get()), (Pixels{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
    Image inside(pb_image_draw(canvas.get(), other.get(), 0, 0));
    EXPECT_EQ(pixels_of(inside.get()), (Pixels{0, 9, 0, 0, 8, 7, 0, 0, 0, 0, 0, 0}));
}

// Operations that work on pixels give no image for a source without them, or a null one; the
// copy and the crop give white.
TEST(ImageOperations, NoSourcePixels) {
    Image released(pb_image_create(4, 4, 500, 500, nullptr, 0));
    pb_image_mr_weak(released.get());
    ASSERT_EQ(pb_image_mr_release(released.get(), nullptr), 1);
    Image good(pb_image_create(4, 4, 500, 500, nullptr, 0));
    pb_image *r = released.get(), *g = good.get();
    EXPECT_EQ(pb_image_scale_size(r, 2, 2), nullptr);
    EXPECT_EQ(pb_image_rotate(r, 3, nullptr, nullptr), nullptr);
    EXPECT_EQ(pb_image_invert(r), nullptr);
    EXPECT_EQ(pb_image_blend(g, r, 0, 0), nullptr);
    EXPECT_EQ(pb_image_draw(r, g, 0, 0), nullptr);
    EXPECT_EQ(pixels_of(Image(pb_image_crop(r, 2, 2, 1, 1)).get()), Pixels(4, 255));
    EXPECT_EQ(pixels_of(Image(pb_image_flip(r, 1)).get()), Pixels(16, 255));

    EXPECT_EQ(pb_image_copy(nullptr), nullptr);
    EXPECT_EQ(pb_image_crop(nullptr, 1, 1, 0, 0), nullptr);
    EXPECT_EQ(pb_image_crop_centered(nullptr, 1, 1), nullptr);
    EXPECT_EQ(pb_image_scale_res(nullptr, 500, 500), nullptr);
    EXPECT_EQ(pb_image_flip(nullptr, 1), nullptr);
    EXPECT_EQ(pb_image_blend(g, nullptr, 0, 0), nullptr);
    EXPECT_EQ(pb_image_draw(nullptr, g, 0, 0), nullptr);
}

// Each operation gives no image, leaks nothing and leaves its source as it was when any one of
// its allocations fails, and the full result when none does.
TEST(ImageOperations, NoMemory) {
    Pixels pixels = patterned(24, 30), mask(24 * 30, 1);
    pb_image *source = pb_image_create_mr(24, 30, 500, 500, pixels.data(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(pb_image_add_mask(source, mask.data()), PB_RC_OK);
    pb_quality *quality = pb_quality_create(50, 60, 70);
    pb_image_set_quality_values(source, quality);
    pb_quality_delete(quality);
    pb_image *other = pb_image_create(5, 5, 500, 500, nullptr, 0);

    // absorbed: the kernel does without a scratch buffer it cannot have (the resampler's
    // tables) and gives the same pixels; copy: a mask that cannot be copied is left out.
    enum Kind { plain, absorbed, copy };
    const struct {
        const char *name;
        Kind kind;
        std::function<pb_image *()> run;
    } operations[] = {
        {"copy", copy, [&] { return pb_image_copy(source); }},
        {"view", plain, [&] { return pb_image_crop(source, 10, 30, 2, 0); }},
        {"crop", plain, [&] { return pb_image_crop(source, 10, 20, -2, 3); }},
        {"centred", plain, [&] { return pb_image_crop_centered(source, 30, 40); }},
        {"scale_res", absorbed, [&] { return pb_image_scale_res(source, 600, 400); }},
        {"scale_size", absorbed, [&] { return pb_image_scale_size(source, 13, 17); }},
        {"scale_size_res", absorbed, [&] { return pb_image_scale_size_res(source, 30, 31, 500, 500); }},
        {"rotate", plain, [&] { return pb_image_rotate(source, 40, nullptr, nullptr); }},
        {"flip", plain, [&] { return pb_image_flip(source, BAL_FLIP_QUARTER_CCW); }},
        {"create_flip", plain, [&] { return pb_image_create_flip(24, 30, 500, 500, pixels.data(), 0, 3); }},
        {"invert", plain, [&] { return pb_image_invert(source); }},
        {"blend", plain, [&] { return pb_image_blend(source, other, 3, 4); }},
        {"draw", plain, [&] { return pb_image_draw(source, other, -1, 2); }},
    };
    for (const auto &op : operations) {
        SCOPED_TRACE(op.name);
        Image good(op.run());
        ASSERT_NE(good, nullptr);
        const Pixels good_pixels = pixels_of(good.get()), good_mask = mask_of(good.get());
        good.reset();
        for_each_allocation_failure([&](AllocHook &hook) {
            Image result(op.run());
            const bool view = result && result->pixels_referenced;  // holds a reference to the source
            EXPECT_EQ(pb_image_get_num_refs(source), view ? 2 : 1);
            if (hook.failures() && (op.kind == plain || !result)) {
                EXPECT_EQ(result, nullptr);
                return;
            }
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(pixels_of(result.get()), good_pixels);
            if (hook.failures() && op.kind == copy)
                EXPECT_EQ(pb_image_get_mask(result.get()), nullptr);
            else
                EXPECT_EQ(mask_of(result.get()), good_mask);
        });
    }
    pb_image_delete(other);
    pb_image_delete(source);
}
