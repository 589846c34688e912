#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../../image/tests/kernel_checks.h"
#include "bal_binarize.h"
#include "bal_image.h"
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
        halvo::test::expect_in_and_out_of_place(in, reference(in, rows, cols), [&](const uint8_t *s, uint8_t *d) {
            return bal_binarize_blur(s, uint32_t(rows), uint32_t(cols), d);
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
