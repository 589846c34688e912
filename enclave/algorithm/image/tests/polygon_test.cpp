#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bal_image.h"
#include "bal_polygon.h"
#include "halvo_test_alloc.h"
#include "lib_memory.h"

static bool operator==(bal_point a, bal_point b) { return a.x == b.x && a.y == b.y; }

namespace {

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

using Points = std::vector<bal_point>;

Points corners_of(const bal_polygon &p) { return Points(p.corners, p.corners + p.count); }

// A polygon over a caller's array, for inputs the library only reads.
bal_polygon view(Points &points) {
    return {points.data(), static_cast<int32_t>(points.size()), static_cast<uint16_t>(points.size())};
}

std::string str(const Points &points) {
    std::string s;
    for (const auto &p : points)
        s.append("(").append(std::to_string(p.x)).append(",").append(std::to_string(p.y)).append(")");
    return s;
}

TEST(ConvexHull, RectangleInAnyOrder) {
    Points rect = {{0, 0}, {30, 0}, {30, 20}, {0, 20}};
    const Points expected = rect;
    std::sort(rect.begin(), rect.end(), [](bal_point a, bal_point b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    do {
        bal_polygon hull = bal_convex_hull_from_points(rect.data(), 4);
        EXPECT_EQ(corners_of(hull), expected) << str(rect);
        EXPECT_EQ(hull.capacity, 4);
        lib_free(hull.corners);
    } while (std::next_permutation(rect.begin(), rect.end(),
                                   [](bal_point a, bal_point b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }));
}

TEST(ConvexHull, KeepsCollinearAndDropsInnerPoints) {
    const struct {
        Points in, out;
    } cases[] = {
        {{{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}, {{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}},
        {{{0, 0}, {2, 0}, {1, 1}, {2, 2}}, {{0, 0}, {2, 0}, {2, 2}}},
        {{{5, 9}, {3, 1}}, {{3, 1}, {5, 9}}},  // two points: pivot first
        {{{4, 4}}, {{4, 4}}},                  // one point
        {{{2, 2}, {0, 0}, {0, 0}, {4, 0}, {2, 3}},
         {{0, 0}, {0, 0}, {4, 0}, {2, 3}}},  // the duplicate pivot is the first sorted
        {{{-5, -5}, {5, -5}, {0, 0}, {5, 5}, {-5, 5}}, {{-5, -5}, {5, -5}, {5, 5}, {-5, 5}}},
    };
    for (const auto &c : cases) {
        bal_polygon hull = bal_convex_hull_from_points(c.in.data(), static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(corners_of(hull), c.out) << str(c.in) << " gave " << str(corners_of(hull));
        EXPECT_EQ(hull.capacity, c.in.size());
        lib_free(hull.corners);
    }
    const bal_polygon none = bal_convex_hull_from_points(nullptr, 0);
    EXPECT_EQ(none.corners, nullptr);
    EXPECT_EQ(none.count, 0);
}

// Twice the signed area of (a, b, c), exact: negative for a right turn in a y-up frame.
int64_t turn(bal_point a, bal_point b, bal_point c) {
    return (int64_t(b.x) - a.x) * (c.y - b.y) - (int64_t(b.y) - a.y) * (c.x - b.x);
}

bool convex_counter_clockwise(const Points &c) {
    const size_t n = c.size();
    for (size_t i = 0; i < n && n >= 3; ++i)
        if (turn(c[(i + n - 1) % n], c[i], c[(i + 1) % n]) < 0) return false;
    return true;
}

// Points within one byte angle of each other, seen from the pivot, sort by distance rather
// than by their true angle; the hull must still come out convex and counter-clockwise.
TEST(ConvexHull, ByteAngleTiesStillGiveAConvexCounterClockwiseHull) {
    // (-2000,-1788) is straight above the pivot and (-1999,-1711) a hair to its right, both
    // at byte angle 64: the nearer one sorts first, though it comes last counter-clockwise.
    const Points tie = {{-2000, -2000}, {-2000, -1788}, {-1999, -1711}};
    bal_polygon *p = bal_polygon_from_points(tie.data(), 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(corners_of(*p), (Points{{-2000, -2000}, {-1999, -1711}, {-2000, -1788}})) << str(corners_of(*p));
    EXPECT_EQ(bal_polygon_area_signed(p), 106);  // 1 x 212 / 2
    EXPECT_EQ(p->capacity, 3);
    bal_polygon_delete(p);

    // Clusters of nearly vertical rays from a pivot, with a few points elsewhere.
    uint32_t seed = 7;
    auto next = [&](int32_t range) {
        seed = seed * 1103515245u + 12345u;
        return int32_t((seed >> 8) % uint32_t(range));
    };
    for (int trial = 0; trial < 2000; ++trial) {
        Points pts = {{0, 0}};
        const int n = 2 + next(10);
        for (int i = 0; i < n; ++i)
            pts.push_back(next(4) ? bal_point{int16_t(next(7) - 3), int16_t(1 + next(400))}
                                  : bal_point{int16_t(next(401) - 200), int16_t(1 + next(400))});
        bal_polygon hull = bal_convex_hull_from_points(pts.data(), int32_t(pts.size()));
        const Points c = corners_of(hull);
        EXPECT_TRUE(convex_counter_clockwise(c)) << str(pts) << " gave " << str(c);
        EXPECT_EQ(c.front(), (bal_point{0, 0}));
        lib_free(hull.corners);
    }
}

// Byte angles compare unsigned (200 sorts after 10, as it would not as a signed byte); equal
// angles fall back to the difference of the squared distances.
TEST(ConvexHull, SortComparator) {
    const struct {
        hull_sort_record a, b;
        int32_t sign;
    } cases[] = {
        {{0, 200, 1}, {1, 10, 50}, 1}, {{0, 10, 50}, {1, 200, 1}, -1}, {{0, 32, 5}, {1, 32, 9}, -1},
        {{0, 32, 9}, {1, 32, 5}, 1},   {{0, 32, 7}, {1, 32, 7}, 0},    {{0, 0, INT32_MAX}, {1, 0, 0}, 1},
    };
    for (const auto &c : cases) {
        const int32_t r = compare_points(&c.a, &c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign)
            << +c.a.angle << "/" << c.a.distance << " vs " << +c.b.angle << "/" << c.b.distance;
    }
}

// More points than the 16-bit capacity describes: the hull is still built, and the capacity
// saturates instead of wrapping below the array's real size.
TEST(ConvexHull, MorePointsThanTheCapacityDescribes) {
    // A square and 69996 inner points on four rays from the pivot: each ray is one byte
    // angle, so the scan drops every inner point.
    constexpr int16_t side = 30000;
    Points pts = {{0, 0}, {side, 0}, {side, side}, {0, side}};
    for (int16_t k = 1; k < side; ++k) pts.push_back({k, k});
    for (int16_t k = 1; k < side / 2; ++k) {
        pts.push_back({static_cast<int16_t>(2 * k), k});
        pts.push_back({k, static_cast<int16_t>(2 * k)});
    }
    for (int16_t k = 1; k < side / 3; ++k) pts.push_back({static_cast<int16_t>(3 * k), k});
    ASSERT_EQ(pts.size(), 70000u);
    bal_polygon *p = bal_polygon_from_points(pts.data(), static_cast<int32_t>(pts.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(corners_of(*p), (Points{{0, 0}, {side, 0}, {side, side}, {0, side}})) << p->count;
    EXPECT_EQ(p->capacity, 65535);
    EXPECT_EQ(bal_polygon_area(p), 900000000);
    EXPECT_EQ(bal_polygon_append_point(p, &pts[5]), BAL_OK);  // fits the array as it is
    EXPECT_EQ(p->count, 5);
    bal_polygon_delete(p);
}

TEST(ConvexHull, PolygonFromPointsOwnsTheHull) {
    const Points pts = {{0, 0}, {10, 0}, {5, 3}, {10, 10}, {0, 10}};
    bal_polygon *p = bal_polygon_from_points(pts.data(), 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(corners_of(*p), (Points{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
    EXPECT_EQ(bal_polygon_area(p), 100);
    bal_polygon_delete(p);
    bal_polygon_delete(nullptr);
}

TEST(PolygonIntersection, KnownClippings) {
    Points square = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    Points far = {{200, 200}, {300, 200}, {300, 300}, {200, 300}};
    Points diamond = {{70, -20}, {120, 50}, {50, 120}, {-20, 50}};
    bal_polygon sq = view(square), fa = view(far), di = view(diamond);

    bal_polygon *same = bal_convex_hull_intersection(&sq, &sq);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(corners_of(*same), square) << str(corners_of(*same));
    bal_polygon_delete(same);

    bal_polygon *none = bal_convex_hull_intersection(&sq, &fa);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0);
    EXPECT_EQ(bal_polygon_area(none), 0);
    bal_polygon_delete(none);

    bal_polygon *octagon = bal_convex_hull_intersection(&sq, &di);
    ASSERT_NE(octagon, nullptr);
    const Points expected = {{84, 0}, {100, 21}, {100, 69}, {70, 100}, {30, 100}, {0, 70}, {0, 34}, {44, 0}};
    EXPECT_EQ(corners_of(*octagon), expected) << str(corners_of(*octagon));
    bal_polygon_delete(octagon);
}

// Corners some thousands of pixels out: N x 4096 passes 32 bits (N reaches 2.4e8 here), so
// the crossing parameter needs a wide product. The square clipped by the diamond inside it
// gets the crossings the truncated parameter gives, a pixel or two off the diamond's
// corners; the diamond clipped by the square comes back whole.
TEST(PolygonIntersection, LargeCoordinatesDoNotWrap) {
    Points square = {{-12000, -12000}, {12000, -12000}, {12000, 12000}, {-12000, 12000}};
    Points diamond = {{0, -10000}, {10000, 0}, {0, 10000}, {-10000, 0}};
    bal_polygon sq = view(square), di = view(diamond);
    const struct {
        bal_polygon *subject, *clipper;
        Points expected;
    } cases[] = {
        {&sq, &di, {{9998, -3}, {1, 9998}, {-10000, 1}, {-2, -10001}}},
        {&di, &sq, diamond},
    };
    for (const auto &c : cases) {
        bal_polygon *r = bal_convex_hull_intersection(c.subject, c.clipper);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(corners_of(*r), c.expected) << str(corners_of(*r));
        bal_polygon_delete(r);
    }
}

// Clipper whose first three corners are collinear: its orientation is 0, so points strictly
// off an edge's line count as inside and points on it as outside.
TEST(PolygonIntersection, DegenerateOrientation) {
    Points clip = {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}};
    Points inner = {{2, 2}, {4, 2}, {4, 4}, {2, 4}};
    Points touching = {{2, 0}, {6, 3}, {2, 3}};
    bal_polygon cl = view(clip), in = view(inner), to = view(touching);
    bal_polygon *a = bal_convex_hull_intersection(&in, &cl);
    ASSERT_NE(a, nullptr);
    // Each pass starts its output at its input's last corner: five passes rotate by one.
    EXPECT_EQ(corners_of(*a), (Points{{2, 4}, {2, 2}, {4, 2}, {4, 4}})) << str(corners_of(*a));
    bal_polygon_delete(a);
    bal_polygon *b = bal_convex_hull_intersection(&to, &cl);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(corners_of(*b), (Points{{2, 3}, {6, 3}})) << str(corners_of(*b));  // (2,0) lies on y = 0
    bal_polygon_delete(b);
}

TEST(PolygonIntersection, DegenerateInputs) {
    Points square = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    Points segment = {{0, 0}, {50, 50}};
    Points crossing = {{20, 50}, {150, 50}};
    bal_polygon sq = view(square), seg = view(segment), cr = view(crossing), empty = {nullptr, 0, 0};
    EXPECT_EQ(bal_convex_hull_intersection(nullptr, &sq), nullptr);
    EXPECT_EQ(bal_convex_hull_intersection(&sq, nullptr), nullptr);
    // A clipper needs three corners for its orientation, a subject at least one.
    for (const auto &[s, c] : {std::pair{&sq, &seg}, std::pair{&empty, &sq}}) {
        bal_polygon *r = bal_convex_hull_intersection(s, c);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->count, 0);
        bal_polygon_delete(r);
    }
    // A two-corner subject is clipped like any other: the crossing at x = 100 is reached
    // once from each side, the truncated parameter landing one pixel short on one of them.
    const struct {
        bal_polygon *subject;
        Points expected;
    } cases[] = {{&seg, segment}, {&cr, {{99, 50}, {100, 50}, {20, 50}}}};
    for (const auto &c : cases) {
        bal_polygon *r = bal_convex_hull_intersection(c.subject, &sq);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(corners_of(*r), c.expected) << str(corners_of(*r));
        bal_polygon_delete(r);
    }
}

TEST(PolygonArea, ShoelaceWithTruncatedTerms) {
    const struct {
        Points corners;
        int32_t signed_area;
    } cases[] = {
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 100},
        {{{0, 10}, {10, 10}, {10, 0}, {0, 0}}, -100},
        {{{0, 0}, {3, 0}, {0, 3}}, 4},  // the one cross term 9 is halved to 4
        {{{0, 0}, {1, 0}, {0, 1}}, 0},
        {{{0, 0}, {10, 0}}, 0},                                                             // fewer than 3 corners
        {{{-32768, -32768}, {32767, -32768}, {32767, 32767}, {-32768, 32767}}, INT32_MAX},  // saturates
    };
    for (const auto &c : cases) {
        Points pts = c.corners;
        bal_polygon p = view(pts);
        EXPECT_EQ(bal_polygon_area_signed(&p), c.signed_area) << str(pts);
        EXPECT_EQ(bal_polygon_area_corners_signed(pts.data(), static_cast<int32_t>(pts.size())), c.signed_area);
        EXPECT_EQ(bal_polygon_area(&p), c.signed_area < 0 ? -c.signed_area : c.signed_area);
    }
    EXPECT_EQ(bal_point_area_signed({3, 0}, {0, 3}), 4);
    EXPECT_EQ(bal_point_area_signed({0, 3}, {3, 0}), -4);
    EXPECT_EQ(bal_polygon_area(nullptr), 0);
}

TEST(PolygonCenter, TruncatedMeansPacked) {
    Points square = {{0, 0}, {10, 0}, {10, 10}, {0, 11}};
    Points negative = {{-3, -3}, {-2, -4}};
    bal_polygon a = view(square), b = view(negative), empty = {nullptr, 0, 0};
    EXPECT_EQ(bal_polygon_center(&a), 5u | (5u << 16));            // mean y 21 / 4 truncates to 5
    EXPECT_EQ(bal_polygon_center(&b), 0xFFFEu | (0xFFFDu << 16));  // -5 / 2 = -2 and -7 / 2 = -3, toward zero
    EXPECT_EQ(bal_polygon_center(&empty), 0u);
}

struct InsideCase {
    bal_point p;
    int32_t expected;
};

TEST(PointInPolygon, EdgesAndCorners) {
    Points square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const InsideCase cases[] = {
        {{5, 5}, 1},  {{0, 0}, 1},  {{10, 10}, 1}, {{15, 5}, 0},    {{-1, 5}, 0}, {{0, 5}, 1},  // left edge: inside
        {{10, 5}, 0},                                                                           // right edge: outside
        {{5, 0}, 1},  {{5, 10}, 1}, {{5, 11}, 0},  {{32767, 5}, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bal_point_inside_polygon_corners(c.p, square.data(), 4), c.expected) << c.p.x << "," << c.p.y;
        bal_polygon poly = view(square);
        EXPECT_EQ(bal_point_inside_polygon(c.p, &poly), c.expected);
    }
    EXPECT_EQ(bal_point_inside_polygon_corners({0, 0}, square.data(), 2), 0);  // fewer than 3 corners
    EXPECT_EQ(bal_point_inside_polygon({0, 0}, nullptr), 0);
    Points triangle = {{0, 0}, {20, 10}, {0, 20}};  // the ray passes through the corner (20,10)
    EXPECT_EQ(bal_point_inside_polygon_corners({5, 10}, triangle.data(), 3), 1);
    EXPECT_EQ(bal_point_inside_polygon_corners({25, 10}, triangle.data(), 3), 0);
}

TEST(LineSegments, SidesAndCrossings) {
    const bal_line diagonal = {0, 0, 10, 10};
    EXPECT_EQ(bal_lines_intersect(diagonal, {0, 10, 10, 0}), 1);
    EXPECT_EQ(bal_lines_intersect(diagonal, {10, 10, 20, 0}), 0);  // shared end point
    EXPECT_EQ(bal_lines_intersect(diagonal, {5, 5, 20, 20}), 0);   // collinear overlap
    EXPECT_EQ(bal_lines_intersect(diagonal, {0, 10, 5, 5}), 0);    // touches in the middle
    EXPECT_EQ(bal_lines_intersect(diagonal, {20, 0, 30, -10}), 0);
    const bal_line axis = {0, 0, 10, 0};
    EXPECT_EQ(bal_line_on_same_side(axis, {1, 1}, {2, -1}), 0);
    EXPECT_EQ(bal_line_on_same_side(axis, {1, 1}, {2, 5}), 1);
    EXPECT_EQ(bal_line_on_same_side(axis, {3, 0}, {2, -1}), 1);  // a on the line
    EXPECT_EQ(bal_line_on_same_side(axis, {1, 1}, {20, 0}), 1);  // b on the line
}

TEST(PointInCircle, StrictlyInside) {
    EXPECT_EQ(bal_point_inside_circle({3, 4}, {0, 0, 5}), 0);  // on the circle
    EXPECT_EQ(bal_point_inside_circle({3, 4}, {0, 0, 6}), 1);
    EXPECT_EQ(bal_point_inside_circle({0, 0}, {30000, 0, 60000}), 1);  // radius^2 beyond 32 bits
    EXPECT_EQ(bal_point_inside_circle({-30000, -30000}, {30000, 30000, 60000}), 0);
}

TEST(PolygonEdit, GrowthAndRemoval) {
    bal_polygon *p = bal_polygon_create();
    ASSERT_NE(p, nullptr);
    const uint16_t capacity_after[] = {4, 4, 4, 8, 8};  // grows one store early
    for (int16_t i = 0; i < 5; ++i) {
        const bal_point q = {i, static_cast<int16_t>(2 * i)};
        EXPECT_EQ(bal_polygon_append_point(p, &q), BAL_OK);
        EXPECT_EQ(p->capacity, capacity_after[i]) << i;
    }
    const Points more(10, bal_point{7, 7});
    EXPECT_EQ(bal_polygon_append_points(p, more.data(), 10), BAL_OK);
    EXPECT_EQ(p->capacity, 18);  // max(2 * 8, 4, 8 + 10)
    EXPECT_EQ(p->count, 15);

    bal_polygon_remove_corner(p, 15);  // at the count: unchanged
    EXPECT_EQ(p->count, 15);
    bal_polygon_remove_corner(p, 1);
    EXPECT_EQ(p->count, 14);
    EXPECT_EQ(p->corners[1], (bal_point{2, 4}));
    bal_polygon_remove_corner(p, 13);
    EXPECT_EQ(p->count, 13);
    EXPECT_EQ(p->corners[12], (bal_point{7, 7}));
    bal_polygon_delete(p);

    Points rect = {{0, 0}, {3, 0}, {3, 3}, {0, 3}};
    bal_polygon *hull = bal_polygon_from_points(rect.data(), 4);
    ASSERT_NE(hull, nullptr);
    EXPECT_EQ(hull->capacity, 4);
    EXPECT_EQ(bal_polygon_append_point(hull, &rect[0]), BAL_OK);
    EXPECT_EQ(hull->capacity, 8);
    bal_polygon_delete(hull);
    EXPECT_EQ(bal_polygon_append_point(nullptr, &rect[0]), BAL_OUT_OF_RANGE);

    bal_polygon bare = {nullptr, 0, 8};  // a capacity without an array is not trusted
    EXPECT_EQ(bal_polygon_append_point(&bare, &rect[2]), BAL_OK);
    ASSERT_NE(bare.corners, nullptr);
    EXPECT_EQ(bare.corners[0], rect[2]);
    EXPECT_EQ(bare.capacity, 16);
    lib_free(bare.corners);
}

// The 16-bit capacity cannot describe more corners: the append is refused, not wrapped.
TEST(PolygonEdit, CapacityLimit) {
    bal_polygon *p = bal_polygon_create();
    ASSERT_NE(p, nullptr);
    const Points many(65534, bal_point{1, 1});
    EXPECT_EQ(bal_polygon_append_points(p, many.data(), 65534), BAL_OK);
    EXPECT_EQ(p->count, 65534);
    EXPECT_EQ(bal_polygon_append_point(p, &many[0]), BAL_OUT_OF_RANGE);
    EXPECT_EQ(p->count, 65534);
    bal_polygon_delete(p);
}

TEST(PolygonMemory, EveryAllocationFailureIsReported) {
    Points square = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    Points diamond = {{70, -20}, {120, 50}, {50, 120}, {-20, 50}};
    bal_polygon sq = view(square), di = view(diamond);

    for_each_allocation_failure([&](AllocHook &hook) {
        bal_polygon hull = bal_convex_hull_from_points(diamond.data(), 4);
        if (hook.failures() > 0) {
            EXPECT_EQ(hull.corners, nullptr);
            EXPECT_EQ(hull.count, 0);
        } else {
            EXPECT_EQ(hull.count, 4);
        }
        lib_free(hull.corners);
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        bal_polygon *p = bal_polygon_from_points(diamond.data(), 4);
        EXPECT_EQ(p == nullptr, hook.failures() > 0);
        bal_polygon_delete(p);
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        bal_polygon *p = bal_convex_hull_intersection(&sq, &di);
        if (hook.failures() > 0)
            EXPECT_EQ(p, nullptr);
        else
            EXPECT_EQ(p ? p->count : -1, 8);
        bal_polygon_delete(p);
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        bal_polygon *p = bal_polygon_create();
        if (!p) return;
        int32_t rc = BAL_OK;
        for (int i = 0; i < 9 && rc == BAL_OK; ++i) {
            const int32_t before = p->count;
            rc = bal_polygon_append_point(p, &square[i % 4]);
            if (rc != BAL_OK) {
                EXPECT_EQ(rc, BAL_NO_MEMORY);
                EXPECT_EQ(p->count, before);  // unchanged
            }
        }
        EXPECT_EQ(rc != BAL_OK, hook.failures() > 0);
        bal_polygon_delete(p);
    });
}

}  // namespace
