#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bal_draw_rotate.h"
#include "bal_image.h"
#include "halvo_reference_scaling.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "halvo_test_images.h"
#include "lib_memory.h"
#include "pb_angles.h"

using halvo::test::AllocHook;
using halvo::test::random_bytes;
using halvo::test::ref_rotate;
using halvo::test::rotate;
using halvo::test::Rotated;

namespace {

using Points = std::set<std::pair<int, int>>;  // (x, y)

// The set of pixels a drawing call changed on a canvas of 0.
template <typename Draw>
Points drawn(int rows, int cols, Draw draw) {
    std::vector<uint8_t> img(size_t(rows) * cols, 0);
    draw(img.data());
    Points p;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            if (img[size_t(y) * cols + x]) p.insert({x, y});
    return p;
}

// Picture of an image: each row a string of one character per pixel.
std::vector<std::string> picture(const std::vector<uint8_t> &img, int rows, int cols,
                                 const std::vector<std::pair<uint8_t, char>> &legend) {
    std::vector<std::string> out;
    for (int y = 0; y < rows; ++y) {
        std::string s;
        for (int x = 0; x < cols; ++x) {
            char c = '?';
            for (auto [v, ch] : legend)
                if (img[size_t(y) * cols + x] == v) c = ch;
            s += c;
        }
        out.push_back(s);
    }
    return out;
}

// ---- Composition ----------------------------------------------------------------------------

TEST(DrawImage, PlacementClippingAndKeys) {
    // Target 2 x 4 of 9, source 2 x 4 = 1..8 (or all 255 for the key cases).
    const uint8_t ramp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t white[8] = {255, 255, 255, 255, 255, 255, 255, 255};
    struct Case {
        const char *name;
        const uint8_t *src;
        int32_t x, y;
        uint16_t key;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"at the origin", ramp, 0, 0, BAL_NO_KEY, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"x = -3 skips 3 source columns", ramp, -3, 0, BAL_NO_KEY, {4, 9, 9, 9, 8, 9, 9, 9}},
        {"x = target columns draws nothing", ramp, 4, 0, BAL_NO_KEY, {9, 9, 9, 9, 9, 9, 9, 9}},
        {"y = 1 clips the bottom", ramp, 1, 1, BAL_NO_KEY, {9, 9, 9, 9, 9, 1, 2, 3}},
        {"key 255 leaves white out", white, 0, 0, 255, {9, 9, 9, 9, 9, 9, 9, 9}},
        {"key 256 paints white", white, 0, 0, 256, {255, 255, 255, 255, 255, 255, 255, 255}},
        {"key 3 skips grey 3", ramp, 0, 0, 3, {1, 2, 9, 4, 5, 6, 7, 8}},
        {"far away", ramp, INT32_MIN, INT32_MAX, BAL_NO_KEY, {9, 9, 9, 9, 9, 9, 9, 9}},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> dst(8, 9);
        bal_image_draw_image(dst.data(), 2, 4, c.src, 2, 4, c.x, c.y, c.key);
        EXPECT_EQ(dst, c.expected) << c.name;
    }
}

TEST(DrawImage, BlendAveragesCoveredPixels) {
    std::vector<uint8_t> dst = {255, 255, 255, 10};
    const uint8_t src[4] = {0, 200, 255, 21};
    bal_image_blend_image(dst.data(), 2, 2, src, 2, 2, 0, 0, BAL_NO_KEY);
    EXPECT_EQ(dst, (std::vector<uint8_t>{127, 227, 255, 15}));
    bal_image_blend_image(dst.data(), 2, 2, src, 2, 2, 1, 0, 0);  // one column over; grey 0 keyed out
    EXPECT_EQ(dst, (std::vector<uint8_t>{127, 227, 255, 135}));
}

// ---- Plotting -------------------------------------------------------------------------------

TEST(DrawShapes, PixelsLinesAndTriangles) {
    std::vector<uint8_t> img(6, 0);
    bal_set_pixel(img.data(), 2, 3, 1, 2, 7);
    bal_set_pixel(img.data(), 2, 3, 2, 0, 7);  // row out of range
    bal_set_pixel(img.data(), 2, 3, 0, 3, 7);  // column out of range
    EXPECT_EQ(img, (std::vector<uint8_t>{0, 0, 0, 0, 0, 7}));

    struct Case {
        const char *name;
        int x0, y0, x1, y1;
        Points expected;
    } cases[] = {
        {"shallow", 0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
        {"shallow, reversed", 4, 2, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
        // Steep, leaning toward x0 (k * dx / dy truncates toward zero); (-1, 3) is clipped.
        {"steep to the left", 0, 0, -1, 3, {{0, 0}, {0, 1}, {0, 2}}},
        {"steep", 1, 0, 3, 4, {{1, 0}, {1, 1}, {2, 2}, {2, 3}, {3, 4}}},
        {"diagonal up", 0, 3, 3, 0, {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
        {"one point", 2, 2, 2, 2, {{2, 2}}},
        {"one row apart", 0, 0, 0, 1, {{0, 0}, {0, 1}}},
        {"outside", -5, -5, -1, -9, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(drawn(5, 5, [&](uint8_t *p) { bal_image_draw_line(p, 5, 5, c.x0, c.y0, c.x1, c.y1, 1); }), c.expected)
            << c.name;
    }
    // Coordinates at the ends of the 32-bit range: only the visible part is walked.
    const Points row = drawn(3, 4, [](uint8_t *p) { bal_image_draw_line(p, 3, 4, INT32_MIN, 1, INT32_MAX, 1, 1); });
    EXPECT_EQ(row, (Points{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    const Points none =
        drawn(3, 4, [](uint8_t *p) { bal_image_draw_line(p, 3, 4, INT32_MIN, INT32_MIN, 0, INT32_MAX, 1); });
    EXPECT_LE(none.size(), 3u);

    EXPECT_EQ(drawn(4, 4, [](uint8_t *p) { bal_image_draw_triangle(p, 4, 4, 0, 0, 3, 0, 0, 3, 1); }),
              (Points{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 1}}));
}

TEST(DrawShapes, TinyCanvasesClipEverything) {
    // A 1 x 1 and a single-row canvas: every shape is clipped to them (ASan checks the writes).
    for (int cols : {1, 7}) {
        std::vector<uint8_t> img(size_t(cols), 0);
        uint8_t *p = img.data();
        bal_image_draw_line(p, 1, cols, -3, 0, 9, 0, 1);
        bal_image_draw_triangle(p, 1, cols, 0, -2, 5, 2, -4, 0, 2);
        bal_image_draw_rectangle(p, 1, cols, -1, -1, 9, 3, 3);
        bal_image_draw_circle(p, 1, cols, 9, 0, 0, 4);
        bal_image_draw_number(p, 1, cols, -123456789, 9, 0, -3, 5);
        bal_set_pixel(p, 1, uint16_t(cols), 0, uint16_t(cols), 6);
        const uint8_t src[4] = {7, 7, 7, 7};
        bal_image_draw_image(p, 1, uint16_t(cols), src, 2, 2, cols - 1, 0, BAL_NO_KEY);
        EXPECT_EQ(img[size_t(cols) - 1], 7);
    }
}

TEST(DrawShapes, Rectangles) {
    struct Case {
        int x, y, w, h;
        Points expected;
    } cases[] = {
        {1, 1, 3, 1, {{1, 1}, {2, 1}, {3, 1}}},                          // one row
        {1, 1, 3, 2, {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}},  // two rows, no sides
        {0, 0, 3, 3, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}},
        {3, 3, 4, 4, {{3, 3}, {4, 3}, {3, 4}}},  // clipped at the bottom right
        {1, 1, 0, 3, {}},                        // empty: nothing
        {1, 1, 3, -2, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(drawn(5, 5, [&](uint8_t *p) { bal_image_draw_rectangle(p, 5, 5, c.x, c.y, c.w, c.h, 1); }),
                  c.expected)
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
}

TEST(DrawShapes, CircleKnownAnswers) {
    auto circle = [](uint32_t d, int x, int y) {
        return drawn(12, 12, [&](uint8_t *p) { bal_image_draw_circle(p, 12, 12, d, x, y, 1); });
    };
    EXPECT_EQ(circle(0, 5, 5), Points{});
    EXPECT_EQ(circle(1, 5, 5), (Points{{5, 5}}));
    EXPECT_EQ(circle(2, 5, 5), (Points{{5, 5}, {6, 5}, {5, 6}, {6, 6}}));
    EXPECT_EQ(circle(3, 5, 5), (Points{{5, 4}, {4, 5}, {6, 5}, {5, 6}}));  // the 4-neighbour diamond
    EXPECT_EQ(circle(5, 5, 5),
              (Points{{4, 3}, {5, 3}, {6, 3}, {4, 7}, {5, 7}, {6, 7}, {3, 4}, {3, 5}, {3, 6}, {7, 4}, {7, 5}, {7, 6}}));
    // d = 6: box x-2..x+3; runs of 2 in the middle of each side and one diagonal pixel per corner.
    EXPECT_EQ(circle(6, 5, 5),
              (Points{{5, 3}, {6, 3}, {5, 8}, {6, 8}, {3, 5}, {3, 6}, {8, 5}, {8, 6}, {4, 4}, {7, 4}, {4, 7}, {7, 7}}));
}

TEST(DrawShapes, CirclesAreSymmetricOctagonsInTheirBox) {
    for (uint32_t d = 3; d <= 40; ++d) {
        const int n = 48, x = 20, y = 20;
        const Points p = drawn(n, n, [&](uint8_t *img) { bal_image_draw_circle(img, n, n, d, x, y, 1); });
        const int e0 = d % 2 == 0 ? 1 : 0;
        const int left = x - int(d / 2) + e0, top = y - int(d / 2) + e0, right = left + int(d) - 1,
                  bottom = top + int(d) - 1;
        bool touches[4] = {false, false, false, false};
        for (auto [px, py] : p) {
            ASSERT_TRUE(px >= left && px <= right && py >= top && py <= bottom) << "d " << d;
            EXPECT_TRUE(p.count({left + right - px, py}) && p.count({px, top + bottom - py}) &&
                        p.count({left + (py - top), top + (px - left)}))
                << "d " << d << " at " << px << "," << py;
            touches[0] |= px == left;
            touches[1] |= px == right;
            touches[2] |= py == top;
            touches[3] |= py == bottom;
        }
        EXPECT_TRUE(touches[0] && touches[1] && touches[2] && touches[3]) << "d " << d;
    }
    // A huge circle around a small image clips without walking its whole outline.
    const Points far = drawn(4, 4, [](uint8_t *img) { bal_image_draw_circle(img, 4, 4, 0xFFFFFFFFu, 2, 2, 1); });
    EXPECT_TRUE(far.empty());
}

TEST(DrawShapes, NumbersInTheDigitFont) {
    const int rows = 11, cols = 20;
    std::vector<uint8_t> img(rows * cols, 128);
    // -7 with at least 2 digits at (1, 2): a minus sign, then the cells of 0 and 7 5 pixels
    // apart, each on a 6 x 9 background of ~0 = 255.
    bal_image_draw_number(img.data(), rows, cols, -7, 2, 1, 2, 0);
    const std::vector<std::string> expected = {
        "....................",  //
        ".....           ....",  //
        ".....  ##  #### ....",  //
        "..... #  #    # ....",  //
        "..... #  #   #  ....",  //
        "..##. #  #  #   ....",  //
        "..... #  #  #   ....",  //
        "..... #  #  #   ....",  //
        ".....  ##   #   ....",  //
        ".....           ....",  //
        "....................",
    };
    EXPECT_EQ(picture(img, rows, cols, {{128, '.'}, {255, ' '}, {0, '#'}}), expected);

    auto cells = [](int32_t number, uint8_t min_digits) {
        std::vector<uint8_t> canvas(12 * 60, 128);
        bal_image_draw_number(canvas.data(), 12, 60, number, min_digits, 2, 2, 0);
        int boxes = 0;  // columns of background in row 1, 6 per cell but shared at the joints
        for (int x = 0; x < 60; ++x) boxes += canvas[60 + x] == 255;
        return boxes == 0 ? 0 : (boxes - 1) / 5;
    };
    EXPECT_EQ(cells(123, 0), 3);
    EXPECT_EQ(cells(0, 0), 0);  // nothing drawn
    EXPECT_EQ(cells(0, 1), 1);
    EXPECT_EQ(cells(5, 4), 4);
    EXPECT_EQ(cells(999999999, 0), 9);
    EXPECT_EQ(cells(1000000000, 0), 0);  // beyond nine positions: nothing
    EXPECT_EQ(cells(INT32_MIN, 0), 0);
}

TEST(DrawSingularities, CirclesAndDirectionLinesOnABrightenedCopy) {
    const int n = 40;
    std::vector<uint8_t> img(n * n, 0);
    const bal_singular_point_record points[2] = {
        {20 * n + 20, 1, 0, {0, 0}},     // a core pointing along +x
        {30 * n + 20, 255, 64, {0, 0}},  // a delta at (20, 30): directions 64, 149, 234
    };
    uint8_t *out = nullptr;
    bal_visualize_singularities(img.data(), n, n, points, 2, &out);
    ASSERT_NE(out, nullptr);
    auto at = [&](int x, int y) { return out[y * n + x]; };
    EXPECT_EQ(at(0, 0), 127);                                     // 0 + (255 * 50) / 100
    EXPECT_EQ(img[0], 0);                                         // the source is not changed
    for (int x = 20; x <= 36; ++x) EXPECT_EQ(at(x, 20), 0) << x;  // 16 pixels along cos / 1024
    EXPECT_EQ(at(37, 20), 127);
    EXPECT_EQ(at(18, 19), 0);  // circle of diameter 5
    EXPECT_EQ(at(20, 22), 0);
    // Direction 64 points to -y (the line goes to y - sin / 1024): (20, 30) to (20, 14).
    for (int y = 14; y <= 30; ++y) EXPECT_EQ(at(20, y), 0) << y;
    EXPECT_EQ(at(20, 13), 127);
    // The other two arms end at (x + cos / 1024, y - sin / 1024) for 149 and 234 (16.16 radians
    // (a * 205887) >> 7).
    for (uint8_t a : {uint8_t(64 + 85), uint8_t(64 + 170)}) {
        const int32_t r = (int32_t(a) * 205887) >> 7;
        EXPECT_EQ(at(20 + pb_cos_14(r) / 1024, 30 - pb_sin_14(r) / 1024), 0) << int(a);
    }
    // Direction 85 (r = 136721): cos 14 = -8016, sin 14 = 14239, so the arm ends at (-7, -13).
    EXPECT_EQ(pb_cos_14(136721) / 1024, -7);
    EXPECT_EQ(pb_sin_14(136721) / 1024, 13);
    lib_free(out);

    bal_visualize_singularities(img.data(), 0, n, points, 2, &out);
    EXPECT_EQ(out, nullptr);
    AllocHook hook;
    hook.fail_at(1);
    bal_visualize_singularities(img.data(), n, n, points, 2, &out);
    EXPECT_EQ(out, nullptr);
}

// ---- Rotation -------------------------------------------------------------------------------

TEST(Rotate, QuarterTurnsOfAMarker) {
    // 3 x 4 marker, no 255 in it. Quarter turns map whole pixels; a pixel whose 2 x 2
    // neighbourhood leaves the source stays white.
    const std::vector<uint8_t> S = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    const uint8_t W_ = 255;
    struct Case {
        uint8_t angle;
        int32_t rows, cols, row_offset, col_offset;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0, 4, 5, 0, 0, {10, 20, 30, W_, W_, 50, 60, 70, W_, W_, W_, W_, W_, W_, W_, W_, W_, W_, W_, W_}},
        // +64 turns toward +y (clockwise on screen): the top row becomes the right column.
        {64, 5, 4, 0, 3, {W_, W_, 50, 10, W_, W_, 60, 20, W_, W_, 70, 30, W_, W_, W_, W_, W_, W_, W_, W_}},
        {128, 4, 5, 3, 4, {W_, W_, W_, W_, W_, W_, W_, W_, W_, W_, W_, W_, 70, 60, 50, W_, W_, 30, 20, 10}},
        {192, 5, 4, 4, 0, {W_, W_, W_, W_, W_, W_, W_, W_, 30, 70, W_, W_, 20, 60, W_, W_, 10, 50, W_, W_}},
    };
    for (const auto &c : cases) {
        const Rotated r = rotate(S, 3, 4, c.angle);
        EXPECT_EQ(r.rows, c.rows) << int(c.angle);
        EXPECT_EQ(r.cols, c.cols) << int(c.angle);
        EXPECT_EQ(r.row_offset, c.row_offset) << int(c.angle);
        EXPECT_EQ(r.col_offset, c.col_offset) << int(c.angle);
        EXPECT_EQ(r.pixels, c.expected) << int(c.angle);
    }
}

TEST(Rotate, FourQuarterTurnsMakeAFullTurn) {
    // Each quarter turn is exact; four bring the source back shifted by (2, 2), less the
    // one-pixel rim that the bilinear 2 x 2 neighbourhood loses along the way.
    const int H = 6, W = 7;
    const auto S = random_bytes(H * W, 11, 254);
    Rotated r{S, H, W, 0, 0};
    for (int k = 0; k < 4; ++k) r = rotate(r.pixels, r.rows, r.cols, 64);
    ASSERT_EQ(r.rows, H + 4);
    ASSERT_EQ(r.cols, W + 4);
    for (int i = 0; i < r.rows; ++i)
        for (int j = 0; j < r.cols; ++j) {
            const bool kept = i >= 3 && i <= H && j >= 3 && j <= W;
            ASSERT_EQ(r.pixels[i * r.cols + j], kept ? S[(i - 2) * W + j - 2] : 255) << i << "," << j;
        }
    // Two half turns: the source comes back shifted by (1, 1), less its one-pixel rim.
    Rotated h{S, H, W, 0, 0};
    for (int k = 0; k < 2; ++k) h = rotate(h.pixels, h.rows, h.cols, 128);
    ASSERT_EQ(h.rows, H + 2);
    ASSERT_EQ(h.cols, W + 2);
    for (int i = 0; i < h.rows; ++i)
        for (int j = 0; j < h.cols; ++j) {
            const bool kept = i >= 2 && i <= H - 1 && j >= 2 && j <= W - 1;
            ASSERT_EQ(h.pixels[i * h.cols + j], kept ? S[(i - 1) * W + j - 1] : 255) << i << "," << j;
        }
}

TEST(Rotate, RealPrintFullTurnAndAnAngle) {
    const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, 1);
    if (path.empty()) GTEST_SKIP() << "FVC images not available";
    halvo::test::GreyImage img;
    ASSERT_TRUE(halvo::test::read_pgm(path, img));
    const int H = img.rows, W = img.cols;
    Rotated r{img.pixels, H, W, 0, 0};
    for (int k = 0; k < 4; ++k) r = rotate(r.pixels, r.rows, r.cols, 64);
    ASSERT_EQ(r.rows, H + 4);
    for (int i = 3; i <= H; ++i)
        for (int j = 3; j <= W; ++j) ASSERT_EQ(r.pixels[size_t(i) * r.cols + j], img.pixels[size_t(i - 2) * W + j - 2]);
    int rows = 0, cols = 0;
    const auto expected = ref_rotate<uint8_t, false>(img.pixels, H, W, 23, 255, rows, cols);
    EXPECT_EQ(rotate(img.pixels, H, W, 23).pixels, expected);
}

TEST(Rotate, EveryAngleMatchesTheStraightforwardForm) {
    const int H = 7, W = 9;
    const auto S = random_bytes(H * W, 12);
    std::vector<int8_t> s8(S.begin(), S.end());
    s8[0] = -128;  // copied as -127 by the nearest-neighbour form
    for (int a = 0; a < 256; ++a) {
        int rows = 0, cols = 0;
        const auto expected = ref_rotate<uint8_t, false>(S, H, W, uint8_t(a), 255, rows, cols);
        const Rotated r = rotate(S, H, W, uint8_t(a));
        ASSERT_EQ(r.rows, rows) << a;
        ASSERT_EQ(r.cols, cols) << a;
        ASSERT_EQ(r.pixels, expected) << a;

        int8_t *out = nullptr;
        int32_t orows, ocols, ro, co;
        bal_image_rotate_int8(s8.data(), H, W, uint8_t(a), &out, &orows, &ocols, &ro, &co);
        ASSERT_NE(out, nullptr);
        const auto bilinear8 = ref_rotate<int8_t, false>(s8, H, W, uint8_t(a), 0, rows, cols);
        EXPECT_EQ(std::vector<int8_t>(out, out + orows * ocols), bilinear8) << a;
        lib_free(out);
        bal_image_rotate_int8_nn(s8.data(), H, W, uint8_t(a), &out, &orows, &ocols, &ro, &co);
        ASSERT_NE(out, nullptr);
        const auto nearest8 = ref_rotate<int8_t, true>(s8, H, W, uint8_t(a), -128, rows, cols);
        EXPECT_EQ(std::vector<int8_t>(out, out + orows * ocols), nearest8) << a;
        lib_free(out);
    }
}

TEST(Rotate, TinyImagesAndNoMemory) {
    // 1 x 1: no 2 x 2 neighbourhood exists, so the bilinear forms give only fill; nearest
    // neighbour keeps the pixel.
    const std::vector<uint8_t> one = {42};
    const Rotated r = rotate(one, 1, 1, 0);
    EXPECT_EQ(r.rows, 2);
    EXPECT_EQ(r.pixels, std::vector<uint8_t>(4, 255));
    const int8_t px = -128;
    int8_t *out = nullptr;
    int32_t rows, cols, ro, co;
    bal_image_rotate_int8_nn(&px, 1, 1, 0, &out, &rows, &cols, &ro, &co);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], -127);
    EXPECT_EQ(out[1], -128);
    lib_free(out);
    const std::vector<uint8_t> row = {1, 2, 3, 4, 5};
    for (int a : {0, 32, 64, 100, 128, 200}) {
        const Rotated t = rotate(row, 1, 5, uint8_t(a));
        EXPECT_EQ(t.pixels, std::vector<uint8_t>(t.pixels.size(), 255)) << a;
    }

    uint8_t *o8 = reinterpret_cast<uint8_t *>(1);
    bal_image_rotate(one.data(), -1, 1, 0, &o8, &rows, &cols, &ro, &co);
    EXPECT_EQ(o8, nullptr);
    EXPECT_EQ(rows, 0);

    AllocHook hook;
    hook.fail_at(1);
    const std::vector<uint8_t> S(12, 7);
    bal_image_rotate(S.data(), 3, 4, 64, &o8, &rows, &cols, &ro, &co);
    EXPECT_EQ(o8, nullptr);
    EXPECT_EQ(rows, 5);  // the sizes and offsets are still reported
    EXPECT_EQ(cols, 4);
    EXPECT_EQ(co, 3);
}

// ---- Flips ----------------------------------------------------------------------------------

TEST(Flip, ModesOfASmallImage) {
    const uint8_t S[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
    struct {
        int32_t mode;
        std::vector<uint8_t> expected;
    } cases[] = {
        {1, {3, 2, 1, 6, 5, 4}}, {2, {4, 5, 6, 1, 2, 3}},
        {3, {6, 5, 4, 3, 2, 1}}, {4, {4, 1, 5, 2, 6, 3}},  // 3 x 2; first row (S[1][0], S[0][0])
        {5, {3, 6, 2, 5, 1, 4}},                           // 3 x 2
        {0, {1, 2, 3, 4, 5, 6}}, {9, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> d(6, 0);
        flip_pixels(S, d.data(), 2, 3, c.mode);
        EXPECT_EQ(d, c.expected) << c.mode;
    }
}

TEST(Flip, RoundTripsAreExact) {
    // Larger than one 32 x 32 tile of the quarter turns, with ragged edges.
    const int H = 37, W = 45;
    const auto S = random_bytes(H * W, 13);
    struct {
        int32_t first, second;
        bool swaps;
    } pairs[] = {{1, 1, false}, {2, 2, false}, {3, 3, false}, {4, 5, true}, {5, 4, true}};
    for (const auto &p : pairs) {
        std::vector<uint8_t> a(H * W), b(H * W);
        flip_pixels(S.data(), a.data(), H, W, p.first);
        flip_pixels(a.data(), b.data(), p.swaps ? W : H, p.swaps ? H : W, p.second);
        EXPECT_EQ(b, S) << p.first << " then " << p.second;
    }
    std::vector<uint8_t> cur = S, next(H * W);
    int rows = H, cols = W;
    for (int k = 0; k < 4; ++k) {
        flip_pixels(cur.data(), next.data(), rows, cols, 4);
        std::swap(cur, next);
        std::swap(rows, cols);
    }
    EXPECT_EQ(cur, S);

    // flipud agrees with mode 2 and, with an odd row count, keeps the middle row.
    std::vector<uint8_t> up = S, mode2(H * W);
    flipud(up.data(), H, W);
    flip_pixels(S.data(), mode2.data(), H, W, 2);
    EXPECT_EQ(up, mode2);
    EXPECT_TRUE(std::equal(up.begin() + 18 * W, up.begin() + 19 * W, S.begin() + 18 * W));
    flipud(up.data(), H, W);
    EXPECT_EQ(up, S);

    uint8_t single = 5, out = 0;
    flip_pixels(&single, &out, 1, 1, 4);
    EXPECT_EQ(out, 5);
    flipud(&single, 1, 1);
    flip_pixels(&single, &out, 0, 0, 1);  // empty: nothing
    EXPECT_EQ(single, 5);
}

}  // namespace
