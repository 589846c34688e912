#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bal_image.h"
#include "bal_thinning.h"
#include "halvo_test_alloc.h"
#include "plane_text.h"

using halvo::test::plane;
using halvo::test::TextPlane;

TEST(RemoveSkeletonPixel, LowersCountsAndRecountsTwos) {
    struct Case {
        const char *what;
        TextPlane skeleton, counts;
        int row, col;
        TextPlane skeleton_after, counts_after;
    } cases[] = {
        // Middle of a three-pixel line: the ends had one neighbour each and are left with none.
        {"three-pixel line", plane({".....", ".###.", "....."}), plane({"00000", "01210", "00000"}), 1, 2,
         plane({".....", ".#.#.", "....."}), plane({"00000", "00000", "00000"})},
        // A 2 is recounted (a marker of the detector: its pixel is left with one neighbour), a 3
        // lowered; a skeleton pixel with count 0 and background pixels are left alone.
        {"recount and lower", plane({"......", ".###..", ".#.#..", "......"}),
         plane({"000000", "012200", "000300", "000000"}), 1, 2, plane({"......", ".#.#..", ".#.#..", "......"}),
         plane({"000000", "000100", "000200", "000000"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextPlane s = c.skeleton, n = c.counts;
        bal_remove_skeleton_pixel(s.px.data(), n.px.data(), uint32_t(s.cols), uint32_t(c.row), uint32_t(c.col));
        EXPECT_EQ(s, c.skeleton_after);
        EXPECT_EQ(n, c.counts_after);
    }
}

TEST(RemoveSkeletonPixel, RefusesPixelsOnTheFrame) {
    const TextPlane skeleton = plane({"###", "###", "###"}), counts = plane({"333", "333", "333"});
    for (auto [row, col] : {std::pair{0u, 1u}, {1u, 0u}, {1u, 2u}, {1u, 7u}}) {
        TextPlane s = skeleton, n = counts;
        bal_remove_skeleton_pixel(s.px.data(), n.px.data(), 3, row, col);
        EXPECT_EQ(s, skeleton);
        EXPECT_EQ(n, counts);
    }
}
