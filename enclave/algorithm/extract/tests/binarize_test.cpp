#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "../../image/tests/kernel_checks.h"
#include "bal_binarize.h"
#include "bal_image.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "halvo_test_images.h"
#include "plane_text.h"

using halvo::test::plane;
using halvo::test::TextPlane;

namespace {

// Majority blur through the kernel, checked to give the same in place.
TextPlane blurred(const TextPlane &in) {
    TextPlane out = in, same = in;
    EXPECT_EQ(bal_binarize_blur(in.px.data(), uint32_t(in.rows), uint32_t(in.cols), out.px.data()), BAL_OK);
    EXPECT_EQ(bal_binarize_blur(same.px.data(), uint32_t(in.rows), uint32_t(in.cols), same.px.data()), BAL_OK);
    EXPECT_EQ(same, out) << "in place differs";
    return out;
}

TextPlane holes_removed(const TextPlane &in) {
    TextPlane out = in, same = in;
    bal_binarize_remove_holes(in.px.data(), uint32_t(in.rows), uint32_t(in.cols), out.px.data());
    bal_binarize_remove_holes(same.px.data(), uint32_t(in.rows), uint32_t(in.cols), same.px.data());
    EXPECT_EQ(same, out) << "in place differs";
    return out;
}

}  // namespace

// In these fixtures '.' is a 1 and '#' a 0: the blur keeps a pixel 1 by majority of 1s.
TEST(BinarizeBlur, SinglePixelsByPosition) {
    struct Case {
        const char *what;
        TextPlane in, out;
    } cases[] = {
        {"all ones stay", plane({"....", "....", "...."}), plane({"....", "....", "...."})},
        {"inner 0 removed", plane({".....", "..#..", "....."}), plane({".....", ".....", "....."})},
        {"edge 0 removed", plane({"...", "...", "#..", "...", "..."}), plane({"...", "...", "...", "...", "..."})},
        {"corner 0 stays", plane({"#....", ".....", "....."}), plane({"#....", ".....", "....."})},
        {"0 beside a corner turns the corner", plane({".#...", ".....", "....."}), plane({"#....", ".....", "....."})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(blurred(c.in), c.out);
    }
}

TEST(BinarizeBlur, MatchesClippedMajorityOnRandomPlanes) {
    // Window needs: 5 of 9 or 6, all of 4 and of the small windows of one-row planes.
    auto reference = [](const std::vector<uint8_t> &in, int rows, int cols) {
        std::vector<uint8_t> out(in.size());
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                int n = 0, ones = 0;
                for (int yy = y - 1; yy <= y + 1; ++yy)
                    for (int xx = x - 1; xx <= x + 1; ++xx)
                        if (yy >= 0 && yy < rows && xx >= 0 && xx < cols) {
                            ++n;
                            ones += in[size_t(yy) * cols + xx] == 1;
                        }
                out[size_t(y) * cols + x] = ones >= (n >= 6 ? 5 : n);
            }
        return out;
    };
    uint32_t seed = 7;
    for (auto [rows, cols] : {std::pair{1, 1}, {1, 5}, {4, 1}, {2, 2}, {3, 3}, {6, 9}, {25, 31}}) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        // Mostly 0/1 with a few other values, which count as "not 1".
        std::vector<uint8_t> in = halvo::test::random_bytes(size_t(rows) * cols, seed++, 2);
        // Structured bindings are captured by copy: clang 14 cannot capture them by reference.
        halvo::test::expect_in_and_out_of_place(
            in, reference(in, rows, cols), [&, r = uint32_t(rows), c = uint32_t(cols)](const uint8_t *s, uint8_t *d) {
                return bal_binarize_blur(s, r, c, d);
            });
    }
}

TEST(BinarizeBlur, NoMemoryLeavesOutput) {
    const std::vector<uint8_t> in = halvo::test::random_bytes(5 * 7, 3, 1);
    halvo::test::expect_no_memory_leaves_output<uint8_t>(
        in.size(), 0xAA, [&](uint8_t *out) { return bal_binarize_blur(in.data(), 5, 7, out); });
}

TEST(BinarizeRemoveHoles, IsolatedPixelsAndHolesOnly) {
    struct Case {
        const char *what;
        TextPlane in, out;
    } cases[] = {
        {"isolated 1 cleared", plane({"#####", "#####", "##.##", "#####"}),
         plane({"#####", "#####", "#####", "#####"})},
        {"single hole filled", plane({".....", "..#..", ".....", "....."}),
         plane({".....", ".....", ".....", "....."})},
        {"any value but 1 is filled", plane({".....", ".7...", ".....", "....."}),
         plane({".....", ".....", ".....", "....."})},
        {"two-pixel hole stays", plane({"......", "..##..", "......"}), plane({"......", "..##..", "......"})},
        {"border pixels unchanged", plane({"#.#..", ".....", "....#", "..#.."}),
         plane({"#.#..", ".....", "....#", "..#.."})},
        {"a 1 touching another 1 stays", plane({"#####", "#..##", "#####"}), plane({"#####", "#..##", "#####"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(holes_removed(c.in), c.out);
    }
    // Planes without inner pixels are copied.
    const TextPlane thin = plane({"#.", ".#"});
    EXPECT_EQ(holes_removed(thin), thin);
}

namespace {

struct Planes {
    std::vector<uint8_t> ridge, valley;
};

Planes histogram_threshold(const std::vector<int8_t> &image, uint32_t rows, uint32_t cols,
                           const std::vector<uint8_t> &mask, uint32_t block, uint8_t percentile = 47) {
    Planes p{std::vector<uint8_t>(image.size(), 0xAA), std::vector<uint8_t>(image.size(), 0xAA)};
    EXPECT_EQ(bal_binarize_local_histogram_threshold(image.data(), nullptr, rows, cols, mask.data(), block, percentile,
                                                     p.ridge.data(), p.valley.data()),
              BAL_OK);
    return p;
}

// Each block of a grid holds the values -128 .. -128 + b * b - 1 once, in a shuffled order.
std::vector<int8_t> ramp_blocks(uint32_t block_rows, uint32_t block_cols, uint32_t b, uint32_t seed) {
    const uint32_t cols = block_cols * b;
    std::vector<int8_t> image(size_t(block_rows) * b * cols);
    std::mt19937 rng(seed);
    for (uint32_t by = 0; by < block_rows; ++by)
        for (uint32_t bx = 0; bx < block_cols; ++bx) {
            std::vector<int> values(b * b);
            for (uint32_t i = 0; i < b * b; ++i) values[i] = -128 + int(i);
            std::shuffle(values.begin(), values.end(), rng);
            for (uint32_t i = 0; i < b * b; ++i)
                image[(size_t(by) * b + i / b) * cols + bx * b + i % b] = int8_t(values[i]);
        }
    return image;
}

}  // namespace

TEST(LocalHistogramThreshold, PercentileOfTwelveByTwelveBlocks) {
    // 70 x 100 / 144 = 48 is the first quotient above 47, so each block's threshold is its
    // 70th smallest value, -128 + 69 = -59; the field is constant, so smoothing keeps it.
    const std::vector<int8_t> image = ramp_blocks(2, 3, 12, 1);
    const Planes p = histogram_threshold(image, 24, 36, std::vector<uint8_t>(6, 1), 12);
    for (size_t i = 0; i < image.size(); ++i) {
        const bool ridge = image[i] < -59;
        ASSERT_EQ(p.ridge[i], ridge ? 0 : 1) << i;
        ASSERT_EQ(p.valley[i], ridge ? 1 : 0) << i;
    }
    // Percentile 100 or more: no bin qualifies, the threshold is 127 and only 127 is valley.
    const Planes all = histogram_threshold(image, 24, 36, std::vector<uint8_t>(6, 1), 12, 100);
    for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(all.ridge[i], 0);
}

TEST(LocalHistogramThreshold, FlatBlocksUnflaggedNeighboursAndPartialBlocks) {
    // 3 x 3 blocks of 4 x 4 pixels, one extra row and column (partial blocks), every pixel -100.
    const uint32_t rows = 13, cols = 13;
    const std::vector<int8_t> image(rows * cols, -100);
    auto expect_all = [&](const Planes &p, uint8_t ridge, uint8_t valley, bool (*where)(uint32_t, uint32_t)) {
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < cols; ++x) {
                if (!where(y, x)) continue;
                ASSERT_EQ(p.ridge[y * cols + x], ridge) << y << "," << x;
                ASSERT_EQ(p.valley[y * cols + x], valley) << y << "," << x;
            }
    };
    // All blocks flagged: every threshold is -100, and no pixel lies below it: all valley.
    const Planes flat = histogram_threshold(image, rows, cols, std::vector<uint8_t>(9, 1), 4);
    expect_all(flat, 1, 0, [](uint32_t y, uint32_t x) { return y < 12 && x < 12; });
    expect_all(flat, 1, 1, [](uint32_t y, uint32_t x) { return y == 12 || x == 12; });
    // Only the centre flagged: the unflagged ring stays background in both planes but pulls the
    // centre's threshold to 4 x (-100) / 16 = -25, so its pixels become ridge.
    std::vector<uint8_t> centre(9, 0);
    centre[4] = 1;
    const Planes pulled = histogram_threshold(image, rows, cols, centre, 4);
    expect_all(pulled, 0, 1, [](uint32_t y, uint32_t x) { return y / 4 == 1 && x / 4 == 1; });
    expect_all(pulled, 1, 1, [](uint32_t y, uint32_t x) { return y / 4 != 1 || x / 4 != 1; });
}

TEST(LocalHistogramThreshold, GratingRidgesWhereDark) {
    // A signed grating like the Gabor output, across several orientations and wavelengths: the
    // darkest part of every period is ridge, the brightest valley, everywhere in the mask.
    for (double theta : {0.0, 0.6, 1.9}) {
        for (double wavelength : {7.0, 11.0}) {
            SCOPED_TRACE(testing::Message() << theta << " " << wavelength);
            halvo::test::WaveParams w;
            w.theta = theta;
            w.wavelength = wavelength;
            w.amplitude = 110;
            const std::vector<uint8_t> grey = halvo::test::plane_wave(96, 84, w);
            std::vector<int8_t> grating(grey.size());
            for (size_t i = 0; i < grey.size(); ++i) grating[i] = int8_t(int(grey[i]) - 128);
            const Planes p = histogram_threshold(grating, 96, 84, std::vector<uint8_t>(8 * 7, 1), 12);
            for (size_t i = 0; i < grating.size(); ++i) {
                ASSERT_EQ(p.ridge[i] + p.valley[i], 1) << i;
                if (grating[i] < -60) {
                    ASSERT_EQ(p.ridge[i], 0) << i;
                }
                if (grating[i] > 60) {
                    ASSERT_EQ(p.valley[i], 0) << i;
                }
            }
        }
    }
}

TEST(LocalHistogramThreshold, NoMemoryLeavesPlanes) {
    const std::vector<int8_t> image = ramp_blocks(3, 3, 6, 2);
    const std::vector<uint8_t> mask(9, 1);
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        std::vector<uint8_t> ridge(image.size(), 7), valley(image.size(), 7);
        const int32_t rc = bal_binarize_local_histogram_threshold(image.data(), nullptr, 18, 18, mask.data(), 6, 47,
                                                                  ridge.data(), valley.data());
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        if (rc) {
            EXPECT_EQ(ridge, std::vector<uint8_t>(image.size(), 7));
            EXPECT_EQ(valley, std::vector<uint8_t>(image.size(), 7));
        }
    });
}

TEST(RemoveEdges, FrameWidths) {
    struct Case {
        const char *what;
        uint32_t left, right, top, bottom;
        TextPlane out;
    } cases[] = {
        {"one-pixel frame", 1, 1, 1, 1, plane({".......", ".#####.", ".#####.", ".#####.", "......."})},
        // The pipeline's right width for 7 columns of 3-pixel blocks: 7 + 1 - 2 x 3 = 2.
        {"partial block on the right", 1, 2, 1, 1, plane({".......", ".####..", ".####..", ".####..", "......."})},
        {"no right width", 2, 0, 0, 0, plane({"..#####", "..#####", "..#####", "..#####", "..#####"})},
        {"right width beyond the row clears nothing", 0, 8, 0, 2,
         plane({"#######", "#######", "#######", ".......", "......."})},
        {"widths beyond the plane clear it all", 9, 9, 3, 9,
         plane({".......", ".......", ".......", ".......", "......."})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextPlane ridge = plane({"#######", "#######", "#######", "#######", "#######"}), valley = ridge;
        bal_binarize_remove_edges(ridge.px.data(), valley.px.data(), 5, 7, c.left, c.right, c.top, c.bottom);
        EXPECT_EQ(ridge, c.out);
        EXPECT_EQ(valley, c.out);
    }
}

TEST(RemoveDots, FlipsPixelsThatDifferFromThreeNeighbours) {
    struct Case {
        const char *what;
        TextPlane ridge, out;
        uint8_t weight = 200;
    } cases[] = {
        {"isolated dot flipped", plane({".....", ".....", "..#..", ".....", "....."}),
         plane({".....", ".....", ".....", ".....", "....."})},
        {"weight 16 counts", plane({".....", "..#..", "....."}), plane({".....", ".....", "....."}), 16},
        {"weight 15 does not", plane({".....", "..#..", "....."}), plane({".....", "..#..", "....."}), 15},
        {"frame pixels unchanged", plane({"..#..", "#...#", ".....", "..#.."}),
         plane({"..#..", "#...#", ".....", "..#.."})},
        {"two differing neighbours kept", plane({"......", ".###..", ".###..", "......"}),
         plane({"......", ".###..", ".###..", "......"})},
        {"hole in a ridge filled", plane({"#####", "##.##", "#####"}), plane({"#####", "#####", "#####"})},
        // Changes take effect at once: each flip makes the next pixel of the line a dot.
        {"short line eaten from the left", plane({"......", ".###..", "......"}),
         plane({"......", "......", "......"})},
        // The spur on top keeps the forward sweep off the line; the backward sweep eats it from
        // the bottom up once the forward sweep has taken the spur's tip and the line's end.
        {"line eaten by the backward sweep",
         plane({"......", "..##..", "..#...", "..#...", "..#...", "..#...", "......"}),
         plane({"......", "......", "......", "......", "......", "......", "......"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextPlane ridge = c.ridge, valley = c.ridge;
        for (auto &v : valley.px) v = uint8_t(1 - v);
        const std::vector<uint8_t> weights(ridge.px.size(), c.weight);
        bal_binarize_remove_dots(ridge.px.data(), valley.px.data(), weights.data(), uint32_t(ridge.rows),
                                 uint32_t(ridge.cols));
        EXPECT_EQ(ridge, c.out);
        for (size_t i = 0; i < ridge.px.size(); ++i) EXPECT_EQ(valley.px[i], 1 - ridge.px[i]) << "not complementary";
    }
}

TEST(GlobalThreshold, TruncatedMeanOfForeground) {
    // Foreground (weight above 15): -7, 3, -2, 1; sum -5 over 4 truncates to -1 (not -2), so
    // -2 and -7 are ridge.
    const std::vector<int8_t> image = {-7, 3, 50, -2, 1, -100};
    const std::vector<uint8_t> weights = {16, 255, 15, 40, 16, 0};
    std::vector<uint8_t> ridge(6, 9), valley(6, 9);
    bal_binarize_global_threshold(image.data(), weights.data(), 2, 3, ridge.data(), valley.data());
    EXPECT_EQ(ridge, (std::vector<uint8_t>{0, 1, 1, 0, 1, 1}));
    EXPECT_EQ(valley, (std::vector<uint8_t>{1, 0, 1, 1, 0, 1}));
    // No foreground: nothing decided.
    const std::vector<uint8_t> none(6, 15);
    bal_binarize_global_threshold(image.data(), none.data(), 2, 3, ridge.data(), valley.data());
    EXPECT_EQ(ridge, std::vector<uint8_t>(6, 1));
    EXPECT_EQ(valley, std::vector<uint8_t>(6, 1));
}

TEST(LocalThreshold, BlockMeansHolesBlurAndInterpolation) {
    // 2 x 2 blocks of 4 x 4. Block means: top-left 10 (foreground 5 and 15 alternating), top
    // right -20, bottom-left none (its pixels are not foreground: the hole gets
    // (10 - 20 + 30) / 3 = 6), bottom-right 30 (6 and 54). The box blur of the 2 x 2 field is
    // (10 - 20 + 6 + 30) / 4 = 6 everywhere, and so is its interpolation: 5 is ridge, 6 not.
    std::vector<int8_t> image(64);
    std::vector<uint8_t> weights(64, 200);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int i = y * 8 + x, block = (y / 4) * 2 + x / 4;
            const bool odd = (x + y) % 2;
            image[i] = int8_t(block == 0 ? (odd ? 5 : 15) : block == 1 ? -20 : block == 2 ? 5 : (odd ? 6 : 54));
            if (block == 2) weights[i] = 15;
        }
    std::vector<uint8_t> ridge(64, 9), valley(64, 9);
    ASSERT_EQ(bal_binarize_local_threshold(image.data(), weights.data(), 8, 8, 4, ridge.data(), valley.data()), BAL_OK);
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        if (weights[i] <= 15) {
            EXPECT_EQ(ridge[i] + valley[i], 2);
        } else {
            EXPECT_EQ(ridge[i], image[i] < 6 ? 0 : 1);
            EXPECT_EQ(valley[i], image[i] < 6 ? 1 : 0);
        }
    }
    // One block row: the up-scaler needs two, so the thresholds are 0.
    ASSERT_EQ(bal_binarize_local_threshold(image.data(), weights.data(), 4, 8, 4, ridge.data(), valley.data()), BAL_OK);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(ridge[i], image[i] < 0 ? 0 : 1) << i;
}

TEST(LocalThreshold, NoMemoryLeavesPlanes) {
    const std::vector<int8_t> image = ramp_blocks(3, 3, 4, 5);
    const std::vector<uint8_t> weights(image.size(), 100);
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        std::vector<uint8_t> ridge(image.size(), 7), valley(image.size(), 7);
        const int32_t rc =
            bal_binarize_local_threshold(image.data(), weights.data(), 12, 12, 4, ridge.data(), valley.data());
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        if (rc) {
            EXPECT_EQ(ridge, std::vector<uint8_t>(image.size(), 7));
            EXPECT_EQ(valley, std::vector<uint8_t>(image.size(), 7));
        }
    });
}

TEST(CrossSection, MeanAlongTheLine) {
    // Row 0 along the columns (angle 0), length 3: means (10 - 20) / 2 = -5, 20 / 3 = 6,
    // 10 / 3 = 3, 30 / 2 = 15 (samples beyond the ends skipped). Row 1 down the rows (angle
    // 64), length 4 (k = -2..2): column 0 averages 10, -30, 7 -> -13 / 3 = -4 (truncated
    // toward zero). Row 2 has length 0: each pixel is its own mean, so valley.
    const std::vector<int8_t> image = {10, -20, 30, 0, -30, 40, -40, 0, 7, 1, 2, 3};
    const std::vector<uint8_t> direction = {0, 0, 0, 0, 64, 64, 64, 64, 0, 0, 0, 0};
    const std::vector<uint8_t> length = {3, 3, 3, 3, 4, 4, 4, 4, 0, 0, 0, 0};
    std::vector<uint8_t> ridge(12, 9), valley(12, 9);
    const std::vector<uint8_t> mask = {1, 1};
    ASSERT_EQ(bal_binarize_cross_section(image.data(), 3, 4, direction.data(), length.data(), mask.data(), 1, 2, 2,
                                         ridge.data(), valley.data()),
              BAL_OK);
    // Row 1: column 1 averages -20, 40, 1 = 7 (40 >= 7: valley); column 2 averages 30, -40, 2
    // = -2 (-40 < -2: ridge); column 3 averages 0, 0, 3 = 1 (0 < 1: ridge).
    EXPECT_EQ(ridge, (std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1}));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(valley[i], 1 - ridge[i]);
    // A block off the finger is background in both planes; pixels beyond the grid stay decided.
    const std::vector<uint8_t> right_off = {1, 0};
    ASSERT_EQ(bal_binarize_cross_section(image.data(), 3, 4, direction.data(), length.data(), right_off.data(), 1, 2, 2,
                                         ridge.data(), valley.data()),
              BAL_OK);
    EXPECT_EQ(ridge, (std::vector<uint8_t>{1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(valley, (std::vector<uint8_t>{0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0}));
}

namespace {

bool bit(const std::vector<uint8_t> &packed, int cols, int y, int x) {
    return packed[size_t(y) * ((cols + 7) / 8) + x / 8] >> (7 - x % 8) & 1;
}

}  // namespace

TEST(Bandpass, CentreSurroundResponses) {
    struct Case {
        const char *what;
        int size;
        uint16_t selector;
        std::vector<std::pair<int, int>> ones;  // offsets from the centre holding 1, others 0
        bool ridge;
    } cases[] = {
        {"flat: R = 0 is ridge", 5, 0, {}, true},
        {"bright centre: valley", 5, 0, {{0, 0}}, false},
        {"3 x 3 corner is centre", 5, 2303, {{1, -1}}, false},
        {"5 x 5 rim is surround", 5, 0, {{-2, 1}}, true},
        {"knight move is centre", 11, 2304, {{-2, 1}}, false},
        {"(4, 4) is surround", 11, 2304, {{4, -4}}, true},
        {"(5, 2) is surround", 11, 4000, {{-5, 2}}, true},
        // R = 16 x 1 - 9 x 1 = 7 with one of each.
        {"one centre, one surround", 11, 2304, {{1, 2}, {0, 5}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int n = c.size, mid = n / 2;
        // Pixels the kernel does not read hold a large value that would swing R.
        std::vector<int16_t> image(size_t(n) * n, 0);
        if (c.selector >= 2304)
            for (auto [dy, dx] : std::initializer_list<std::pair<int, int>>{{1, 1}, {-3, 0}, {3, 3}, {0, -1}})
                image[size_t(mid + dy) * n + mid + dx] = 3000;
        for (auto [dy, dx] : c.ones) image[size_t(mid + dy) * n + mid + dx] = 1;
        const std::vector<uint16_t> selector(image.size(), c.selector);
        std::vector<uint8_t> ridge(size_t(n) * ((n + 7) / 8), 0xFF), valley = ridge;
        bal_binarize_bandpass(image.data(), n, n, selector.data(), ridge.data(), valley.data());
        EXPECT_EQ(bit(ridge, n, mid, mid), c.ridge);
        EXPECT_EQ(bit(valley, n, mid, mid), !c.ridge);
        // Every other pixel is a border pixel: ridge. Padding bits are 0.
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x)
                if (y != mid || x != mid) {
                    EXPECT_TRUE(bit(ridge, n, y, x) && !bit(valley, n, y, x)) << y << "," << x;
                }
            for (int x = n; x < (n + 7) / 8 * 8; ++x) EXPECT_FALSE(bit(ridge, n, y, x) || bit(valley, n, y, x));
        }
    }
}

TEST(PackedPlanes, OneBitIsAMember) {
    // "#.##....#": members at columns 0, 2, 3 and 8: bytes 1011 0000 and 1000 0000.
    const TextPlane p = plane({"#.##....#", "........."});
    std::vector<uint8_t> packed(4, 0xFF);
    bal_binary_8bit_to_1bit(p.px.data(), 2, 9, packed.data());
    EXPECT_EQ(packed, (std::vector<uint8_t>{0xB0, 0x80, 0x00, 0x00}));
    TextPlane back = p;
    std::fill(back.px.begin(), back.px.end(), 7);
    bal_binary_1bit_to_8bit(packed.data(), 2, 9, back.px.data());
    EXPECT_EQ(back, p);
}

TEST(PackedPlanes, RoundTripForAnyColumnCount) {
    for (int cols = 1; cols <= 17; ++cols) {
        SCOPED_TRACE(cols);
        const int rows = 3, stride = (cols + 7) / 8;
        const std::vector<uint8_t> bytes = halvo::test::random_bytes(size_t(rows) * cols, uint32_t(cols), 1);
        std::vector<uint8_t> packed(size_t(rows) * stride, 0xFF), back(bytes.size(), 9);
        bal_binary_8bit_to_1bit(bytes.data(), rows, uint32_t(cols), packed.data());
        bal_binary_1bit_to_8bit(packed.data(), rows, cols, back.data());
        EXPECT_EQ(back, bytes);
        for (int y = 0; y < rows; ++y)
            for (int x = cols; x < stride * 8; ++x) EXPECT_FALSE(bit(packed, cols, y, x)) << "padding";
    }
    // The band-pass planes read back as byte planes with 0 at their members.
    const std::vector<int16_t> image = halvo::test::random_pixels<int16_t>(12 * 13, 4, -500, 500);
    const std::vector<uint16_t> selector(image.size(), 0);
    std::vector<uint8_t> ridge(12 * 2), valley(12 * 2), ridge_bytes(image.size()), valley_bytes(image.size());
    bal_binarize_bandpass(image.data(), 12, 13, selector.data(), ridge.data(), valley.data());
    bal_binary_1bit_to_8bit(ridge.data(), 12, 13, ridge_bytes.data());
    bal_binary_1bit_to_8bit(valley.data(), 12, 13, valley_bytes.data());
    for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(ridge_bytes[i] + valley_bytes[i], 1) << i;
    EXPECT_EQ(ridge_bytes[0], 0) << "border pixels are ridge members";
}

TEST(ScaleDown2, KeepsEvenRowsAndColumns) {
    std::vector<uint8_t> src(5 * 7);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
    std::vector<uint8_t> dst(2 * 3, 0xEE);
    bal_binarize_scale_down_2(src.data(), 5, 7, dst.data());
    EXPECT_EQ(dst, (std::vector<uint8_t>{0, 2, 4, 14, 16, 18}));
}

TEST(LocalHistogramThreshold, CountsAreSixteenBits) {
    // One 256 x 256 block of a single value: its bin's 16-bit count wraps to 0, no running
    // count passes the percentile, and the threshold is 127, so every pixel is ridge.
    const std::vector<int8_t> image(256 * 256, -5);
    const Planes p = histogram_threshold(image, 256, 256, {1}, 256);
    EXPECT_EQ(p.ridge, std::vector<uint8_t>(image.size(), 0));
    EXPECT_EQ(p.valley, std::vector<uint8_t>(image.size(), 1));
}
