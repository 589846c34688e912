#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "halvo_test_alloc.h"
#include "pb_alignment.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

struct AlignmentDeleter {
    void operator()(pb_alignment *a) const { pb_alignment_delete(a); }
};
using Alignment = std::unique_ptr<pb_alignment, AlignmentDeleter>;

Alignment make(int32_t dx, int32_t dy, int32_t rotation) {
    Alignment a(pb_alignment_create(0, 0, 0));
    a->dx = dx;
    a->dy = dy;
    a->rotation = rotation;
    return a;
}

void expect_fields(const pb_alignment *a, int32_t dx, int32_t dy, int32_t rotation) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->dx, dx);
    EXPECT_EQ(a->dy, dy);
    EXPECT_EQ(a->rotation, rotation);
    EXPECT_EQ(a->refcount, 1);
}

constexpr int32_t kQuarter = 0x400000;  // 2^24 per turn

}  // namespace

// Resolution conversion: pixels at r to 1/256 pixel at 500 dpi is p x 128000 / r, rounded half
// away from zero with r >> 1 as the half.
TEST(PbAlignment, CreateExConvertsResolution) {
    struct Case {
        int16_t dx, dy;
        uint8_t rotation;
        int16_t r;
        int32_t fdx, fdy, frotation;
    };
    const Case cases[] = {
        {3, -2, 64, 250, 1536, -1024, kQuarter},  // exact
        {3, -2, 64, 500, 768, -512, kQuarter},
        {1, -1, 255, 3, 42667, -42667, 0xFF0000},  // 42666.67 either way from 0
        // 2 x 128000 = 256000 = 3 x 85333 + 1: the half of 3 is 1, so 85333.33 stays 85333 (a
        // half of 2 would carry it to 85334).
        {2, -2, 0, 3, 85333, -85333, 0},
    };
    for (const Case &c : cases) {
        Alignment a(pb_alignment_create_ex(c.dx, c.dy, c.rotation, c.r));
        expect_fields(a.get(), c.fdx, c.fdy, c.frotation);
    }
    // 1 pixel at 256000 dpi is half a unit: only reachable through the 32-bit form.
    Alignment half(pb_alignment_create_hr(1, -1, 0xFF80, 256000));
    expect_fields(half.get(), 1, -1, 0xFF8000);
    EXPECT_EQ(pb_alignment_create_ex(1, 1, 0, 0), nullptr);
    EXPECT_EQ(pb_alignment_create_ex(1, 1, 0, -500), nullptr);
    EXPECT_EQ(pb_alignment_create_hr(1, 1, 0, 0), nullptr);
    // A tiny resolution saturates instead of wrapping.
    Alignment huge(pb_alignment_create_ex(32767, -32768, 0, 1));
    expect_fields(huge.get(), INT32_MAX, INT32_MIN, 0);
}

TEST(PbAlignment, GettersRoundHalfAwayFromZero) {
    Alignment a(pb_alignment_create(3, -2, 64));
    int16_t dx = 0, dy = 0;
    uint8_t rotation = 0;
    pb_alignment_get(a.get(), &dx, &dy, &rotation, 500);
    EXPECT_EQ(dx, 3);
    EXPECT_EQ(dy, -2);
    EXPECT_EQ(rotation, 64);
    pb_alignment_get(a.get(), &dx, &dy, &rotation, 250);  // 1.5 -> 2, -1.0 -> -1
    EXPECT_EQ(dx, 2);
    EXPECT_EQ(dy, -1);
    pb_alignment_get(a.get(), nullptr, nullptr, nullptr, 250);  // every output optional

    Alignment b = make(128, -128, 0xFF8000);  // half a pixel each way; rotation near a full turn
    EXPECT_EQ(pb_alignment_get_dx(b.get()), 1);
    EXPECT_EQ(pb_alignment_get_dy(b.get()), -1);
    EXPECT_EQ(pb_alignment_get_rotation(b.get()), 0);
    Alignment c = make(127, -127, 0xFF7FFF);
    EXPECT_EQ(pb_alignment_get_dx(c.get()), 0);
    EXPECT_EQ(pb_alignment_get_dy(c.get()), 0);
    EXPECT_EQ(pb_alignment_get_rotation(c.get()), 255);

    // Rotated back by a quarter turn: (3, -2) -> (-2, -3).
    EXPECT_EQ(pb_alignment_get_dx_prim(a.get()), -2);
    EXPECT_EQ(pb_alignment_get_dy_prim(a.get()), -3);
}

// Hand-worked: a = (3, -2) px and a quarter turn, b = (10, 0) px and a quarter turn. At a quarter
// turn test_sin gives s = (2^31 - 1) >> 17 = 16383 and c = 0.
TEST(PbAlignment, CombineMultiplyInverseKnownAnswers) {
    Alignment a(pb_alignment_create(3, -2, 64));
    Alignment b(pb_alignment_create(10, 0, 64));
    // T_b after T_a: R90 (3, -2) = (2, 3), + (10, 0) = (12, 3) px; 16383 in place of 16384
    // leaves 3071.97 and 767.95, which round to the exact values.
    Alignment ab(pb_alignment_combine(a.get(), b.get()));
    expect_fields(ab.get(), 3072, 768, 2 * kQuarter);
    Alignment ba(pb_alignment_multiply(b.get(), a.get()));
    expect_fields(ba.get(), 3072, 768, 2 * kQuarter);

    // Inverse of a: R-90 (-(3, -2)) = (2, 3) px, three quarters of a turn.
    Alignment inv(pb_alignment_inverse(a.get()));
    expect_fields(inv.get(), 512, 768, 3 * kQuarter);
    // At three quarters s = -(2^31 - 1) >> 17 = -16384 exactly, so this round trip is exact.
    Alignment identity(pb_alignment_combine(a.get(), inv.get()));
    expect_fields(identity.get(), 0, 0, 0);

    // A three-quarter turn has s = -16384 only because the Q31 sine is shifted, rounding toward
    // minus infinity (a division would give -16383): R270 (0, 100) px = (100, 0) px exactly.
    Alignment up(pb_alignment_create(0, 100, 0));
    Alignment turn(pb_alignment_create(0, 0, 192));
    Alignment turned(pb_alignment_combine(up.get(), turn.get()));
    expect_fields(turned.get(), 25600, 0, 3 * kQuarter);

    // Rotation sums wrap: byte angles 200 + 100 = 44.
    Alignment r200(pb_alignment_create(0, 0, 200));
    Alignment r100(pb_alignment_create(0, 0, 100));
    Alignment sum(pb_alignment_combine(r200.get(), r100.get()));
    EXPECT_EQ(pb_alignment_get_rotation(sum.get()), 44);
    EXPECT_EQ(sum->rotation, 44 << 16);
}

// combine(a, inverse(a)) is the identity up to rounding in dx and dy and exactly 0 in
// rotation; difference(combine(b, c), b) gives back c within the same kind of bound. The
// Q14 sine and cosine are truncated (each up to 1/16384 short), so beyond one unit of
// rounding a translation of length |d| (1/256 pixel) may come back short by up to
// |d| x 2 / 16384 per rotation it went through.
TEST(PbAlignment, RoundTripsAreIdentityWithinRounding) {
    std::mt19937 rng(13);
    std::uniform_int_distribution<int32_t> turn(0, (1 << 24) - 1);
    auto length = [](int64_t x, int64_t y) { return std::sqrt(static_cast<double>(x * x + y * y)); };
    for (int32_t limit : {4 * 256, 200 * 256}) {  // 4 and 200 pixels
        std::uniform_int_distribution<int32_t> shift(-limit, limit);
        for (int i = 0; i < 2000; ++i) {
            Alignment a = make(shift(rng), shift(rng), turn(rng));
            Alignment inv(pb_alignment_inverse(a.get()));
            Alignment id(pb_alignment_combine(a.get(), inv.get()));
            ASSERT_NE(id, nullptr);
            const double bound = 1 + length(a->dx, a->dy) * 4 / 16384;
            EXPECT_LE(std::abs(id->dx), bound) << a->dx << " " << a->dy << " " << a->rotation;
            EXPECT_LE(std::abs(id->dy), bound) << a->dx << " " << a->dy << " " << a->rotation;
            EXPECT_EQ(id->rotation, 0);

            Alignment b = make(shift(rng) / 2, shift(rng) / 2, turn(rng));
            Alignment c = make(shift(rng) / 2, shift(rng) / 2, turn(rng));
            Alignment bc(pb_alignment_combine(b.get(), c.get()));  // T_c after T_b
            Alignment back(pb_alignment_difference(bc.get(), b.get()));
            ASSERT_NE(back, nullptr);
            const double bound2 = 3 + (length(b->dx, b->dy) * 8 + length(c->dx, c->dy) * 4) / 16384;
            EXPECT_LE(std::abs(back->dx - c->dx), bound2);
            EXPECT_LE(std::abs(back->dy - c->dy), bound2);
            EXPECT_EQ(back->rotation, c->rotation);
        }
    }
    // Small translations come back within one unit.
    std::uniform_int_distribution<int32_t> small(-1024, 1024);
    for (int i = 0; i < 2000; ++i) {
        Alignment a = make(small(rng), small(rng), turn(rng));
        Alignment inv(pb_alignment_inverse(a.get()));
        Alignment id(pb_alignment_combine(a.get(), inv.get()));
        EXPECT_LE(std::abs(id->dx), 1);
        EXPECT_LE(std::abs(id->dy), 1);
    }
}

TEST(PbAlignment, PointMappingAndItsInverse) {
    Alignment a(pb_alignment_create(3, -2, 64));
    int16_t x = 0, y = 0;
    pb_alignment_transform_point(a.get(), 1, 0, &x, &y);  // R90 (1, 0) + (3, -2) = (3, -1)
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, -1);
    pb_alignment_transform_point_inverse(a.get(), 3, -1, &x, &y);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 0);
    pb_alignment_transform_point(a.get(), 1, 0, nullptr, nullptr);

    // Arbitrary alignments: the inverse mapping undoes the mapping within a pixel.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> shift(-100 * 256, 100 * 256);
    std::uniform_int_distribution<int32_t> turn(0, (1 << 24) - 1);
    std::uniform_int_distribution<int> coord(-100, 100);
    for (int i = 0; i < 2000; ++i) {
        Alignment t = make(shift(rng), shift(rng), turn(rng));
        const int16_t px = static_cast<int16_t>(coord(rng)), py = static_cast<int16_t>(coord(rng));
        int16_t qx, qy, rx, ry;
        pb_alignment_transform_point(t.get(), px, py, &qx, &qy);
        pb_alignment_transform_point_inverse(t.get(), qx, qy, &rx, &ry);
        EXPECT_LE(std::abs(rx - px), 1);
        EXPECT_LE(std::abs(ry - py), 1);
    }

    // Rectangle 4 x 2 turned a quarter and moved by (10, 5): corners (10, 5), (8, 5), (10, 9), (8, 9).
    Alignment r(pb_alignment_create(10, 5, 64));
    int16_t min_x, max_x, min_y, max_y;
    pb_alignment_get_rectangle_extremes(r.get(), 4, 2, &min_x, &max_x, &min_y, &max_y);
    EXPECT_EQ(min_x, 8);
    EXPECT_EQ(max_x, 10);
    EXPECT_EQ(min_y, 5);
    EXPECT_EQ(max_y, 9);
}

TEST(PbAlignment, LimitTests) {
    struct Single {
        int16_t dx, dy;
        uint8_t rotation;
        uint16_t distance;
        uint8_t angle;
        int expected;
    };
    const Single singles[] = {
        {3, 4, 0, 5, 0, 1},                              // length 5
        {3, 4, 0, 4, 0, 0},     {0, 0, 128, 0, 127, 0},  // a half turn needs a limit of 128
        {0, 0, 128, 0, 128, 1}, {0, 0, 246, 0, 10, 1},   // -10 either way round
        {0, 0, 246, 0, 9, 0},
    };
    for (const Single &c : singles) {
        Alignment a(pb_alignment_create(c.dx, c.dy, c.rotation));
        EXPECT_EQ(pb_alignment_within_limits_single(a.get(), c.distance, c.angle), c.expected)
            << c.dx << "," << c.dy << "," << int{c.rotation};
    }

    // Rotation bytes 250 and 5 are 11 apart; translations (6, 8) apart.
    Alignment a(pb_alignment_create(1, 2, 250));
    Alignment b(pb_alignment_create(-5, -6, 5));
    EXPECT_EQ(pb_alignment_within_limits(a.get(), b.get(), 10, 11), 1);
    EXPECT_EQ(pb_alignment_within_limits(a.get(), b.get(), 10, 10), 0);
    EXPECT_EQ(pb_alignment_within_limits(a.get(), b.get(), 9, 11), 0);
    EXPECT_EQ(pb_alignment_within_limits(b.get(), a.get(), 10, 11), 1);
}

TEST(PbAlignment, CopyAndCompositesFailWhole) {
    Alignment a(pb_alignment_create(3, -2, 64));
    Alignment b(pb_alignment_create(-7, 1, 9));
    for_each_allocation_failure([&](AllocHook &hook) {
        Alignment copy(pb_alignment_copy(a.get()));
        if (hook.failures() > 0) {
            EXPECT_EQ(copy, nullptr);
        } else {
            expect_fields(copy.get(), a->dx, a->dy, a->rotation);
        }
    });
    // The difference allocates the inverse and the result; either failing gives null and
    // releases the inverse.
    for_each_allocation_failure([&](AllocHook &hook) {
        Alignment difference(pb_alignment_difference(a.get(), b.get()));
        EXPECT_EQ(difference == nullptr, hook.failures() > 0);
    });
    EXPECT_EQ(pb_alignment_copy(nullptr), nullptr);
}
