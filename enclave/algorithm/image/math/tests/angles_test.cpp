/*
 * Checks the fixed-point angle functions and their constant tables. Tables are recomputed in
 * floating point first, then functions are compared with hand-worked cases, some of which take
 * their expected value from a table entry, so a wrong table can show up in both places. Most tests
 * walk an array of argument and result, casting each argument to the parameter type and printing
 * it on failure. Random or exhaustive sweeps against the C library back up the cases where an
 * approximation is allowed, with a stated tolerance instead of equality.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <random>

#include "pb_angles.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Every table against the rule that generates it, evaluated here with the C library.
TEST(TrigTables, MatchTheirGeneratingRules) {
    // Truncation matters here: entry 1 of sin_table_256 is 16384 sin(pi / 510) = 100.9, stored as
    // 100, where rounding would give 101.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(sin_table_65[i], static_cast<uint16_t>(std::trunc(16384.0 * std::sin(i * kPi / 128)))) << i;
    EXPECT_EQ(sin_table_65[64], 16384);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(sin_table_256[i], static_cast<uint16_t>(std::trunc(16384.0 * std::sin(i * kPi / 510)))) << i;
    // The factor 128 / pi turns radians into byte-angle units, so atan(1) = pi / 4 becomes 32, the
    // last entry.
    for (int i = 0; i < 129; ++i) EXPECT_EQ(atan_table_129[i], std::lround(std::atan(i / 128.0) * 128 / kPi)) << i;
    for (int d = 0; d < 91; ++d) EXPECT_EQ(sine_curve_table[d], std::lround(128 * std::sin(d * kPi / 180))) << d;
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(test_sin_table[i], std::llround(2147483647.0 * std::sin(i * kPi / 512))) << i;
    EXPECT_EQ(test_sin_table[256], 2147483647);
    // Entry 257 lies one step past the quarter turn, where the sine has fallen back to the value
    // one step before it.
    EXPECT_EQ(test_sin_table[257], test_sin_table[255]);
}

TEST(TrigTables, QuotedEntries) {
    const uint16_t sin65_head[] = {0, 402, 803, 1205, 1605};
    const uint16_t sin65_tail[] = {16339, 16364, 16379, 16384};
    const uint16_t sin256_head[] = {0, 100, 201, 302, 403};
    const uint16_t sin256_tail[] = {16381, 16382, 16383, 16384};
    const uint8_t atan_head[] = {0, 0, 1, 1, 1, 2, 2, 2, 3};
    const uint8_t atan_tail[] = {31, 32, 32, 32, 32};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sin_table_65[i], sin65_head[i]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sin_table_65[61 + i], sin65_tail[i]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sin_table_256[i], sin256_head[i]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sin_table_256[252 + i], sin256_tail[i]);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(atan_table_129[i], atan_head[i]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(atan_table_129[124 + i], atan_tail[i]);
    // The double product for pi/6 lies just below 8192; the quarter wave spans 255 steps.
    EXPECT_EQ(sin_table_256[85], 8191);
    EXPECT_EQ(sin_table_256[255], 16384);
    // 128 sin(85 degrees) is 127.51, so rounding already reaches 128 there, while 84 degrees gives
    // 127.30 and stays at 127.
    for (int d = 85; d <= 90; ++d) EXPECT_EQ(sine_curve_table[d], 128);
}

struct IntCase {
    // 64 bits wide so that one struct holds signed and unsigned 32-bit arguments alike; each test
    // narrows it to the type it needs.
    int64_t arg;
    int32_t expected;
};

TEST(FixedSine, ByteAngles) {
    // The diagonals are 16384 sin(45 degrees) = 11585.2, truncated in magnitude, so the negative
    // ones are -11585 and not -11586.
    const IntCase cases[] = {{0, 0},      {64, 16384}, {128, 0},      {192, -16384},
                             {32, 11585}, {96, 11585}, {160, -11585}, {224, -11585}};
    for (const auto &c : cases) EXPECT_EQ(pb_sin_(static_cast<uint8_t>(c.arg)), c.expected) << c.arg;
    EXPECT_EQ(pb_cos_(0), 16384);
    EXPECT_EQ(pb_cos_(64), 0);
    EXPECT_EQ(pb_cos_(128), -16384);
}

TEST(FixedSine, SixteenBitAngles) {
    const IntCase cases[] = {
        {0, 0},
        {0x4000, 16384},
        {0xC000, -16384},
        {0x4040, 16383},  // rounding offset before reflection: entry 254, not 255
        {0x3FE0, 16384},  // c = 0x4000 reaches the table end
        {0x8000, 0},
        {0x10000 + 0x4000, 16384},  // only the low 16 bits count
        {64, sin_table_256[1]},
        {0x8040, -sin_table_256[1]},  // quadrant 3 indexes like quadrant 1
    };
    for (const auto &c : cases) EXPECT_EQ(pb_sin14_(static_cast<uint32_t>(c.arg)), c.expected) << c.arg;
    EXPECT_EQ(pb_cos14_(0), 16384);
    EXPECT_EQ(pb_cos14_(0x8000), -16384);
    EXPECT_EQ(pb_cos14_(0x4000), 0);
}

TEST(FixedSine, RadiansSixteenSixteen) {
    const IntCase cases[] = {
        {0, 0},
        {102943, 16384},
        {205887, 0},
        {-102943, -16384},
        {102943 + 411774, 16384},  // wraps beyond 2 pi
        {-102943 - 3 * 411774, -16384},
        {308830, -16384},             // 3 pi / 2
        {51471, sin_table_256[127]},  // pi / 4: index (51471 * 255 + 128) / 102943, truncating
    };
    for (const auto &c : cases) EXPECT_EQ(pb_sin_14(static_cast<int32_t>(c.arg)), c.expected) << c.arg;
    EXPECT_EQ(pb_cos_14(0), 16384);
    EXPECT_EQ(pb_cos_14(205887), -16384);
    // Extreme arguments are reduced without overflow: 2^31 mod 411774 = 82238 (odd function).
    EXPECT_EQ(pb_sin_14(INT32_MIN), -sin_table_256[(82238 * 255 + 128) / 102943]);
    EXPECT_EQ(pb_sin_14(INT32_MAX), sin_table_256[(82237 * 255 + 128) / 102943]);
    EXPECT_EQ(pb_cos_14(INT32_MIN), pb_sin_14(102943 + 82238));
    // Cosine is even, so the argument may be negated; 102943 + INT32_MAX would overflow, while
    // 102943 - INT32_MAX fits.
    EXPECT_EQ(pb_cos_14(INT32_MAX), pb_sin_14(102943 - INT32_MAX));
}

TEST(FixedSine, TestSinInterpolates) {
    const IntCase cases[] = {
        {0, 0},
        {0x400000, 2147483647},
        {-0x400000, -2147483647},
        {0x800000, 0},
        {0xC00000, -2147483647},
        {0x1000000 + 0x400000, 2147483647},
        {16383, test_sin_table[1]},  // divisor 16383: f = 16383 lands on the next entry
        {16384, test_sin_table[1]},
        {INT32_MIN, 0},  // 2^31 is a whole number of turns
    };
    for (const auto &c : cases) EXPECT_EQ(test_sin(static_cast<int32_t>(c.arg)), c.expected) << c.arg;
    // INT32_MIN + 1 is -INT32_MAX, the largest magnitude that has both signs, so oddness can be
    // checked directly.
    EXPECT_EQ(test_sin(INT32_MIN + 1), -test_sin(INT32_MAX));
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        const int32_t a = static_cast<int32_t>(rng());
        const double expected = 2147483647.0 * std::sin(static_cast<double>(a) * 2 * kPi / 16777216.0);
        // Linear interpolation over a step of h = pi / 512 misses the sine by up to h^2 / 8 of
        // full scale, about 10100, so 2e4 leaves about twice that.
        EXPECT_NEAR(test_sin(a), expected, 2e4) << a;
    }
}

struct Atan2Case {
    int32_t y, x;
    uint8_t expected;
};

TEST(ArcTangent, TwoArgument) {
    const Atan2Case cases[] = {
        {0, 0, 0},
        {0, -5, 128},
        {-1, 0, 192},
        {1, 0, 64},
        {5, 5, 32},
        {1, 1000, 0},
        {-5, -5, 160},
        {5, -5, 96},
        {-5, 5, 224},
        {0, 7, 0},
        {INT32_MIN, INT32_MIN, 160},
        {0, INT32_MIN, 128},
        {INT32_MAX, 1, 64},
        {0x7000000, 0x7000000, 32},  // the shifted form of q
    };
    for (const auto &c : cases) EXPECT_EQ(pb_atan2_(c.y, c.x), c.expected) << c.y << "," << c.x;
}

TEST(ArcTangent, TwoArgumentWithinOneUnit) {
    std::mt19937 rng(11);
    for (int n = 0; n < 20000; ++n) {
        // One shift for both coordinates keeps them comparable while varying the vector's length;
        // without it nearly all vectors would be huge. At shift 30 only -2..1 remain, which brings
        // in the axes and diagonals.
        const int shift = static_cast<int>(rng() % 31);
        const int32_t y = static_cast<int32_t>(rng()) >> shift;
        const int32_t x = static_cast<int32_t>(rng()) >> shift;
        if (x == 0 && y == 0) continue;
        const double truth = std::atan2(static_cast<double>(y), static_cast<double>(x)) * 128 / kPi;
        // The result is 0..255 and truth -128..128, so adding 512 keeps fmod's argument positive.
        // Result 255 against truth -0.6 gives 767.6, then 255.6, which the next line folds to
        // -0.4.
        double diff = std::fmod(pb_atan2_(y, x) - truth + 512.0, 256.0);
        if (diff > 128) diff -= 256;
        EXPECT_LT(std::fabs(diff), 1.0) << y << "," << x;
    }
}

TEST(ArcTangent, OneArgument) {
    const IntCase cases[] = {{0, 0},      {128, 32},      {256, 45},   {100000, 64},     {-128, -32},
                             {-256, -45}, {-100000, -64}, {16385, 64}, {INT32_MIN, -64}, {INT32_MAX, 64}};
    for (const auto &c : cases) EXPECT_EQ(pb_atan_(static_cast<int32_t>(c.arg)), c.expected) << c.arg;
}

struct Arctan45Case {
    int32_t a, b, expected;
};

TEST(ArcTangent, FirstOctantDegrees) {
    const Arctan45Case cases[] = {
        {45, 45, 45},
        {45, 15, 19},
        {45, 2, 3},
        {45, 0, 0},
        {1000, 1000, 45},
        {2000000000, 2000000000, 45},  // pre-shift of a rise whose 45-fold would pass 32 bits
        {2000000000, 1000000000, 27},
        {2000000000, 47000000, 1},  // 45 b + a / 2 passes 32 bits below the pre-shift
        {-45, -15, 19},             // same signs round the same way
        {45, -15, -15},             // negative quotients take no correction
    };
    for (const auto &c : cases) EXPECT_EQ(arctan45(c.a, c.b), c.expected) << c.a << "," << c.b;
    for (int32_t a = 1; a <= 400; ++a)
        for (int32_t b = 0; b <= a; ++b) {
            const int32_t v = arctan45(a, b);
            ASSERT_GE(v, 0);
            ASSERT_LE(v, 45);
            ASSERT_NEAR(v, std::atan(static_cast<double>(b) / a) * 180 / kPi, 2.0) << a << "," << b;
            // At b = 0 the rise b - 1 would be negative and outside the octant, so the comparison
            // starts at 1.
            if (b > 0) {
                ASSERT_GE(v, arctan45(a, b - 1)) << a << "," << b;  // monotone in the rise
            }
        }
}

TEST(ArcTangent, ZeroRunIsNotADivision) {
    EXPECT_EQ(arctan45(0, 0), 0);
    EXPECT_EQ(arctan45(0, 5), 45);
    EXPECT_EQ(arctan45(0, -5), -45);
    // 47721859 is the smallest rise whose 45-fold, 2147483655, exceeds INT32_MAX.
    EXPECT_EQ(arctan45(63, 47721859), 45);         // the pre-shift leaves a zero run
    EXPECT_EQ(arctan45(1, INT32_MIN), INT32_MIN);  // far outside the octant: saturates, no overflow
}

struct PairCase {
    uint8_t a, b;
    int32_t expected;
};

TEST(AngleArithmetic, AveragesAndDifferences) {
    // The midpoint lies on the shorter arc: 250 and 10 are 16 apart, so 250 + 8 wraps to 2.
    // Opposite angles have two midpoints, and (0, 128) must yield 192, not 64.
    const PairCase average[] = {{250, 10, 2}, {0, 128, 192}, {10, 20, 15}, {200, 100, 150}, {0, 255, 255}};
    // The unary plus promotes uint8_t to int, so the failure message shows a number and not a
    // character.
    for (const auto &c : average) EXPECT_EQ(pb_angle_average(c.a, c.b), c.expected) << +c.a << "," << +c.b;
    const PairCase difference[] = {{250, 10, 16}, {0, 128, 128}, {0, 129, 127}, {7, 7, 0}};
    for (const auto &c : difference) EXPECT_EQ(pb_angle_difference(c.a, c.b), c.expected) << +c.a << "," << +c.b;
    const PairCase signed_difference[] = {{250, 10, 16}, {10, 250, -16}, {0, 128, -128}, {0, 127, 127}};
    for (const auto &c : signed_difference)
        EXPECT_EQ(pb_angle_difference_signed(c.a, c.b), c.expected) << +c.a << "," << +c.b;

    const PairCase dir_average[] = {{0, 64, 96}, {10, 20, 15}, {120, 10, 1}, {0, 127, 127}};
    for (const auto &c : dir_average) EXPECT_EQ(pb_direction_average(c.a, c.b), c.expected) << +c.a << "," << +c.b;
    const PairCase dir_difference[] = {{10, 120, 18}, {0, 64, 64}, {0, 63, 63}, {5, 5, 0}};
    for (const auto &c : dir_difference)
        EXPECT_EQ(pb_direction_difference(c.a, c.b), c.expected) << +c.a << "," << +c.b;
    // Perpendicular directions are 64 apart either way, and the sign then depends on the order:
    // (0, 64) gives -64 and (64, 0) gives 64.
    const PairCase dir_signed[] = {{120, 10, 18}, {10, 120, -18}, {0, 63, 63}, {0, 64, -64}, {64, 0, 64}};
    for (const auto &c : dir_signed)
        EXPECT_EQ(pb_direction_difference_signed(c.a, c.b), c.expected) << +c.a << "," << +c.b;
}

TEST(SineCurve, HalfTurnAndFolding) {
    // The table ends at 90 degrees, so 150 must reflect to 30; 200 reduces to 20 and gives 43.8,
    // rounded to 44.
    const IntCase cases[] = {
        {0, 0},    {30, 64},  {90, 128}, {150, 64}, {180, 0},
        {87, 128}, {200, 44}, {-30, 64}, {360, 0},  {INT32_MIN, sine_curve_table[52]}};  // -2^31 = 52 (mod 180)
    for (const auto &c : cases) EXPECT_EQ(sine_curve(static_cast<int32_t>(c.arg)), c.expected) << c.arg;
}

}  // namespace
