#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bal_image.h"
#include "bal_singular_points.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_angles.h"

namespace {

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

// Skeleton plane: 0 ridge, 1 background.
struct Skeleton {
    uint32_t rows, cols;
    std::vector<uint8_t> p;
    Skeleton(uint32_t r, uint32_t c) : rows(r), cols(c), p(size_t(r) * c, 1) {}
    void set(int y, int x) { p[size_t(y) * cols + x] = 0; }
    uint8_t at(int y, int x) const { return p[size_t(y) * cols + x]; }
};

struct Points : bal_ridge_points {
    Points() : bal_ridge_points{} {}
    ~Points() { bal_ridge_points_free(this); }
};
struct Vectors : bal_curvature_vectors {
    Vectors() : bal_curvature_vectors{} {}
    ~Vectors() { bal_curvature_vectors_free(this); }
};

TEST(TraceRidge, FollowsALineAndStopsBeforeAJunction) {
    Skeleton s(12, 14);
    for (int x = 2; x <= 9; ++x) s.set(5, x);
    Points line;
    ASSERT_EQ(bal_trace_ridge(s.p.data(), s.cols, 5, 2, &line, s.rows), BAL_OK);
    ASSERT_EQ(line.count, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(line.points[i].row, 5);
        EXPECT_EQ(line.points[i].col, int32_t(2 + i));
        EXPECT_EQ(s.at(5, 2 + i), 255);
    }

    // A stem along row 5 to (5, 6), forking at (5, 6) into two diagonal branches.
    Skeleton y(12, 14);
    for (int x = 2; x <= 6; ++x) y.set(5, x);
    for (int d = 1; d <= 4; ++d) {
        y.set(5 - d, 6 + d);
        y.set(5 + d, 6 + d);
    }
    Points stem;
    ASSERT_EQ(bal_trace_ridge(y.p.data(), y.cols, 5, 2, &stem, y.rows), BAL_OK);
    // The junction pixel (5, 6) ends the trace and is dropped from the list.
    ASSERT_EQ(stem.count, 4u);
    EXPECT_EQ(stem.points[3].col, 5);
    EXPECT_EQ(y.at(5, 6), 255);
    // The branches' first pixels, whose 3 x 3 blocks held only two skeleton pixels once the
    // junction was traced, stay on the skeleton.
    EXPECT_EQ(y.at(4, 7), 0);
    EXPECT_EQ(y.at(6, 7), 0);

    // A ridge running into the image's corner is followed without reading outside.
    Skeleton edge(4, 5);
    for (int x = 0; x < 5; ++x) edge.set(0, x);
    Points border;
    ASSERT_EQ(bal_trace_ridge(edge.p.data(), edge.cols, 0, 4, &border, edge.rows), BAL_OK);
    EXPECT_EQ(border.count, 5u);
    EXPECT_EQ(border.points[4].col, 0);
}

// Window of 40 points: 20 along row 0 (columns 0..19), then 20 diagonal ones (1, 20)..(20, 39).
// By hand, with k = 1800 / 40 = 45 and the middle point M = (1, 20):
//   row sum 210, column sum 780; sag = (45 * 210 / 40 - 45, 45 * 780 / 40 - 900) = (191, -23);
//   L = sqrt(191^2 + 23^2) = sqrt(37010) = 192; chord A = (0, 0) to B = (20, 39): sqrt(1921) = 44;
//   w = 20 * 100 / -39 = -51; a0 = atan2(191, -23) is about 69, the normals atan2(100, -51)
//   about 83 and atan2(-100, 51) about 211: the first is nearer.
std::vector<bal_ridge_point> bent_window(uint32_t extra = 0) {
    std::vector<bal_ridge_point> p;
    for (int i = 0; i < 20; ++i) p.push_back({0, i});
    for (int i = 1; i <= 20 + int(extra); ++i) p.push_back({i, 19 + i});
    return p;
}

TEST(CurvatureVectors, KnownAnswerAndWindowRules) {
    const std::vector<bal_ridge_point> p = bent_window();
    {
        Vectors v;
        ASSERT_EQ(bal_calculate_curvature_vectors(p.data(), 40, 40, 2, &v), BAL_OK);
        ASSERT_EQ(v.count, 1u);
        EXPECT_EQ(v.vectors[0].length, 192);
        const uint8_t direction = pb_atan2_(100, -51);
        EXPECT_NEAR(direction, 83, 1);
        EXPECT_EQ(v.vectors[0].row, (pb_sin_(direction) * 192) >> 14);
        EXPECT_EQ(v.vectors[0].col, (pb_cos_(direction) * 192) >> 14);
        EXPECT_GT(v.vectors[0].row, 0);
        EXPECT_LT(v.vectors[0].col, 0);
    }
    struct Case {
        uint32_t count, window, step, vectors;
    };
    const Case cases[] = {
        {39, 40, 2, 0},  // fewer points than the window
        {40, 40, 3, 0},  // chord 44 is not above 18 * 3
        {40, 40, 2, 1},  // exactly one window
        {40, 40, 1, 1},
    };
    for (const Case &c : cases) {
        Vectors v;
        ASSERT_EQ(bal_calculate_curvature_vectors(p.data(), c.count, c.window, c.step, &v), BAL_OK);
        EXPECT_EQ(v.count, c.vectors) << c.count << " " << c.step;
    }
    // A straight ridge: the middle point of an even window lies half a point past the window's
    // mean, so the sag is (0, 45 * (40 s + 780) / 40 - 45 (s + 20)) = (0, -23) for every start s;
    // the chord is horizontal (w = 0), its normals 64 and 192 are equally far from the sag's 128,
    // and the second is taken: the vector (-23, 0).
    std::vector<bal_ridge_point> straight;
    for (int i = 0; i < 60; ++i) straight.push_back({7, i});
    Vectors v;
    ASSERT_EQ(bal_calculate_curvature_vectors(straight.data(), 60, 40, 2, &v), BAL_OK);
    EXPECT_EQ(v.count, 11u);  // window ends 40, 42, ..., 60
    for (uint32_t i = 0; i < v.count; ++i) {
        EXPECT_EQ(v.vectors[i].length, 23);
        EXPECT_EQ(v.vectors[i].row, -23);
        EXPECT_EQ(v.vectors[i].col, 0);
    }
    // Vectors are appended to what the list holds.
    ASSERT_EQ(bal_calculate_curvature_vectors(p.data(), 40, 40, 2, &v), BAL_OK);
    EXPECT_EQ(v.count, 12u);
    EXPECT_EQ(v.vectors[11].length, 192);
}

// Arcs of a circle whose centre lies below the image: every sag points down (byte angle 64 in
// pb_atan2_(row, column)), so the mean direction is about 64; upside down about 192.
Skeleton arcs(bool flip) {
    Skeleton s(120, 200);
    for (double radius : {150.0, 165.0, 180.0}) {
        for (int x = 3; x <= 196; ++x) {
            const int y = int(std::lround(200 - std::sqrt(radius * radius - (x - 100.0) * (x - 100.0))));
            if (y < 3 || y > 116) continue;
            // One pixel per column keeps the arc 8-connected: its slope stays below 1.
            s.set(flip ? 119 - y : y, x);
        }
    }
    return s;
}

TEST(ExtractRidgeCurvature, SummarisesTheBendOfTheRidges) {
    for (bool flip : {false, true}) {
        Skeleton s = arcs(flip);
        minutiastruct record{};
        const bal_processed_image image{nullptr, uint16_t(s.rows), uint16_t(s.cols), 197, 60, 100, 120, 200, 50, 0};
        ASSERT_EQ(bal_extract_ridge_curvature(&image, s.p.data(), &record), BAL_OK);
        EXPECT_NEAR(record.ridge_curvature[0], flip ? 192 : 64, 6) << flip;
        // The arcs' normals fan out by about +-40 degrees (+-28 units) around the vertical.
        EXPECT_LT(record.ridge_curvature[1], 24);
        EXPECT_GT(record.ridge_curvature[2], 0);
        // Every ridge was traced: nothing of the skeleton is left.
        for (uint8_t v : s.p) EXPECT_NE(v, 0);
    }
}

TEST(ExtractRidgeCurvature, NothingToMeasure) {
    const uint8_t none[4] = {0, 128, 0, 255};
    struct Case {
        uint16_t rows, cols;
        bool loop;
    };
    // Sides of 2 or 3 give a window of 1; a closed loop has no end point; a blank skeleton has
    // no ridge at all.
    const Case cases[] = {{2, 50, false}, {50, 3, false}, {60, 60, true}, {60, 60, false}};
    for (const Case &c : cases) {
        Skeleton s(c.rows, c.cols);
        if (c.loop) {
            for (int i = 10; i <= 50; ++i) {
                s.set(10, i);
                s.set(50, i);
                s.set(i, 10);
                s.set(i, 50);
            }
        }
        minutiastruct record{};
        const bal_processed_image image{nullptr, c.rows, c.cols, 197, 0, 0, c.rows, c.cols, 50, 0};
        ASSERT_EQ(bal_extract_ridge_curvature(&image, s.p.data(), &record), BAL_OK);
        EXPECT_EQ(std::memcmp(record.ridge_curvature, none, 4), 0) << c.rows << "x" << c.cols;
    }
    // Ridges shorter than the window (half the smaller side, 30 here) contribute nothing.
    Skeleton s(60, 60);
    for (int x = 1; x <= 25; ++x) s.set(30, x);
    minutiastruct record{};
    const bal_processed_image image{nullptr, 60, 60, 197, 0, 0, 60, 60, 50, 0};
    ASSERT_EQ(bal_extract_ridge_curvature(&image, s.p.data(), &record), BAL_OK);
    EXPECT_EQ(std::memcmp(record.ridge_curvature, none, 4), 0);
}

// Every failing allocation: BAL_NO_MEMORY, nothing leaked, and the call's output as specified
// (no candidate; ridge_curvature untouched); the run without a failure gives the full result.
TEST(SingularPointsMemory, EveryFailureIsReported) {
    const int rows = 40, cols = 40;
    std::vector<uint8_t> o(size_t(rows) * cols), q(o.size(), 90);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            o[size_t(y) * cols + x] = halvo::test::orientation_to_byte(std::atan2(y - 20.3, x - 19.8) / 2);
    for_each_allocation_failure([&](AllocHook &hook) {
        bal_singularity list[16];
        uint32_t count = 7;
        const int rc = bal_find_singularities_poincare(o.data(), q.data(), rows, cols, list, &count, 16);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        EXPECT_EQ(count, hook.failures() ? 0u : 1u);
    });

    for_each_allocation_failure([&](AllocHook &hook) {
        Skeleton s = arcs(false);
        minutiastruct record{};
        const bal_processed_image image{nullptr, uint16_t(s.rows), uint16_t(s.cols), 197, 60, 100, 120, 200, 50, 0};
        const int rc = bal_extract_ridge_curvature(&image, s.p.data(), &record);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        if (hook.failures()) {
            for (uint8_t b : record.ridge_curvature) EXPECT_EQ(b, 0);
        } else {
            EXPECT_NEAR(record.ridge_curvature[0], 64, 6);
        }
    });

    const std::vector<bal_ridge_point> p = bent_window(100);
    for_each_allocation_failure([&](AllocHook &hook) {
        Vectors v;
        const int rc = bal_calculate_curvature_vectors(p.data(), uint32_t(p.size()), 40, 1, &v);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        // Vectors made before the failure stay in the list; all of them without one.
        EXPECT_EQ(v.count, hook.failures() ? v.capacity : 101u);
    });

    for_each_allocation_failure([&](AllocHook &hook) {
        Skeleton s(10, 200);
        for (int x = 1; x < 199; ++x) s.set(5, x);
        Points pts;
        const int rc = bal_trace_ridge(s.p.data(), s.cols, 5, 1, &pts, s.rows);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        EXPECT_EQ(pts.count, hook.failures() ? pts.capacity : 198u);
    });
}

// The simple detector: local maxima above 128 of the strength image whose Poincare class is a
// core, whorl or delta, in raster order, without angles.
TEST(FindSingularities, StrengthPeaksWithAPoincareClass) {
    const int rows = 30, cols = 40;
    std::vector<uint8_t> o(size_t(rows) * cols), strength(o.size(), 10);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            o[size_t(y) * cols + x] = halvo::test::orientation_to_byte(std::atan2(y - 10.0, x - 10.0) / 2 -
                                                                       std::atan2(y - 20.0, x - 30.0) / 2);
    auto run = [&](uint32_t capacity) {
        std::vector<bal_singularity> list(capacity + 1);
        uint32_t count = 99;
        bal_find_singularities(strength.data(), o.data(), rows, cols, list.data(), &count, capacity);
        list.resize(count);
        return list;
    };
    EXPECT_TRUE(run(8).empty());
    strength[10 * cols + 10] = 200;  // the core
    strength[20 * cols + 30] = 129;  // the delta
    strength[5 * cols + 30] = 250;   // a peak on plain flow
    strength[25 * cols + 5] = 128;   // not above 128
    auto found = run(8);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].index, 10u * cols + 10);
    EXPECT_EQ(found[0].kind, BAL_SINGULAR_CORE);
    EXPECT_EQ(found[0].angle, 0);
    EXPECT_EQ(found[1].index, 20u * cols + 30);
    EXPECT_EQ(found[1].kind, BAL_SINGULAR_DELTA);
    EXPECT_EQ(run(1).size(), 1u);
    // A neighbour above the core's strength: the core is no longer a local maximum.
    strength[10 * cols + 11] = 201;
    found = run(8);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, BAL_SINGULAR_DELTA);
}

}  // namespace
