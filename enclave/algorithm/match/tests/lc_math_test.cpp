#include <gtest/gtest.h>

#include <cmath>

#include "pb_linked_cluster.h"

namespace {

TEST(LinkedClusterMath, AngleHelpers) {
    struct Case {
        uint8_t a, b, difference, signed_difference;
    };
    const Case cases[] = {
        {10, 20, 10, 10}, {20, 10, 10, 246}, {250, 10, 16, 16}, {250, 5, 11, 11}, {0, 128, 128, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.a) << ", " << int(c.b));
        EXPECT_EQ(lc_angle_difference(c.a, c.b), c.difference);
        EXPECT_EQ(lc_angle_difference_signed(c.a, c.b), c.signed_difference);
    }
    // The circular mean: half the sum, turned by half a turn when the two lie more than half
    // a turn apart as plain numbers.
    EXPECT_EQ(lc_angle_average(10, 20), 15);
    EXPECT_EQ(lc_angle_average(250, 10), 2);   // 130 - 128
    EXPECT_EQ(lc_angle_average(250, 6), 0);    // 128 - 128
    EXPECT_EQ(lc_angle_average(0, 128), 192);  // 64 - 128
    EXPECT_EQ(lc_angle_average(0, 127), 63);
}

TEST(LinkedClusterMath, SineTableIsTruncatedQuarterWave) {
    for (int a = 0; a < 256; ++a) {
        SCOPED_TRACE(a);
        const double s = 16384.0 * std::sin(a * M_PI / 128);
        // The table truncates toward zero on the quarter wave; the other quadrants mirror it.
        const int expected = int(std::trunc(std::fabs(s) + 1e-9)) * (s < -1e-9 ? -1 : 1);
        EXPECT_EQ(lc_sin_(uint8_t(a)), expected);
        EXPECT_EQ(lc_cos_(uint8_t(a)), lc_sin_(uint8_t(a + 64)));
    }
    EXPECT_EQ(lc_sin_(64), 16384);
    EXPECT_EQ(lc_sin_(192), -16384);
    EXPECT_EQ(lc_cos_(0), 16384);
}

TEST(LinkedClusterMath, Atan2KnownAnswers) {
    struct Case {
        int y, x, angle;
    };
    const Case cases[] = {
        {0, 5, 0},
        {5, 0, 64},
        {5, 5, 32},
        {-5, 0, -64},
        {0, 0, 0},
        {0, -5, 128},
        {-5, -5, -96},
        {5, -5, 96},
        {-5, 5, -32},
        // (128 y + x / 2) / x = (128 + 1) / 3 = 43: round(atan(43 / 128) 128 / pi) = 13.
        {1, 3, 13},
        // above the diagonal: 32 + T[(128 * 10 + 25) / 50 = 26] = 32 + 8.
        {30, 20, 40},
        {-30, 20, -40},
        {30, -20, 88},
        {-30, -20, -88},
        {255, 1, 64},  // 32 + T[(128 254 + 128) / 256 = 127] = 32 + 32
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << ", " << c.x);
        EXPECT_EQ(lc_atan2f_(c.y, c.x), c.angle);
    }
    // Everywhere on the card within one byte unit of the true angle.
    for (int y = -40; y <= 40; y += 3)
        for (int x = -40; x <= 40; x += 7) {
            if (x == 0 && y == 0) continue;
            const double truth = std::atan2(y, x) * 128 / M_PI;
            const double got = lc_atan2f_(y, x);
            double d = std::fabs(got - truth);
            if (d > 128) d = 256 - d;
            EXPECT_LE(d, 1.0) << y << ", " << x;
        }
}

TEST(LinkedClusterMath, RootsRoundBelow16384AndTruncateFromIt) {
    struct Case {
        uint16_t v, root;
    };
    const Case cases[] = {
        {0, 0},       {2, 1},       {3, 2},     // 1.73 rounds up
        {12, 3},      {13, 4},                  // 3.46, 3.61
        {16383, 128},                           // 127.996 rounds up
        {16384, 128}, {16640, 128},             // 128.99 truncates
        {600, 24},    {6144, 78},   {768, 28},  // values of the 3-minutia match
        {65535, 255},
    };
    for (const Case &c : cases) EXPECT_EQ(lc_sqrt16_(c.v), c.root) << c.v;
    EXPECT_EQ(lc_sqrt_32(0xFFFFFFFFu), 65535);
    EXPECT_EQ(lc_sqrt_32(1536), 39);
    EXPECT_EQ(lc_sqrt_32(99), 9);
}

}  // namespace
