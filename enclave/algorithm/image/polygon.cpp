#include "bal_polygon.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "bal_image.h"
#include "lib_memory.h"
#include "pb_angles.h"
#include "pb_roots.h"

// Geometric decisions take the sign of a triangle area formed as three half cross products,
// each truncated toward zero on its own. The terms and their sum are formed in 64 bits:
// that is exact wherever the 32-bit form is (coordinates up to a few thousand pixels) and
// keeps the sign right over the whole 16-bit coordinate range instead of overflowing.

namespace {

constexpr int32_t kMaxCorners = 65534;  // the 16-bit capacity grows one store early

inline int64_t half_cross(bal_point a, bal_point b) {
    return (static_cast<int64_t>(a.x) * b.y - static_cast<int64_t>(b.x) * a.y) / 2;
}

inline int64_t triangle_area(bal_point a, bal_point b, bal_point c) {
    return half_cross(a, b) + half_cross(b, c) + half_cross(c, a);
}

inline int32_t sign(int64_t v) { return (v > 0) - (v < 0); }

inline bool same_point(bal_point a, bal_point b) { return a.x == b.x && a.y == b.y; }

inline int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < -INT32_MAX) return -INT32_MAX;  // so that the absolute value still fits
    return static_cast<int32_t>(v);
}

// Coordinate difference modulo 2^16, read as a signed 16-bit value (the clipper's rule).
inline int32_t diff16(int32_t a, int32_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

// Makes room for k more corners. The array is replaced when count + k >= capacity, by one
// of max(2 capacity, 4, capacity + k) corners.
int32_t reserve(bal_polygon *polygon, int32_t k) {
    const int32_t count = polygon->count;
    if (count < 0 || count + k > kMaxCorners) return BAL_OUT_OF_RANGE;
    if (polygon->corners && count + k < polygon->capacity) return BAL_OK;
    const int32_t capacity = polygon->capacity;
    int32_t grown = 2 * capacity;
    if (grown < 4) grown = 4;
    if (grown < capacity + k) grown = capacity + k;
    if (grown < count + k) grown = count + k;  // a record whose count passed its capacity
    if (grown > kMaxCorners + 1) grown = kMaxCorners + 1;
    auto *corners = static_cast<bal_point *>(lib_malloc(static_cast<size_t>(grown) * sizeof(bal_point)));
    if (!corners) return BAL_NO_MEMORY;
    if (count > 0) memcpy(corners, polygon->corners, static_cast<size_t>(count) * sizeof(bal_point));
    lib_free(polygon->corners);
    polygon->corners = corners;
    polygon->capacity = static_cast<uint16_t>(grown);
    return BAL_OK;
}

// Twice the signed area of (a, b, c), exact in 64 bits: the measure of convexity that the
// clipping and point tests rely on, apart from the truncated form the scan decides with.
inline int64_t exact_turn(bal_point a, bal_point b, bal_point c) {
    return (static_cast<int64_t>(b.x) - a.x) * (c.y - b.y) - (static_cast<int64_t>(b.y) - a.y) * (c.x - b.x);
}

// True when no cyclic turn of the corners is a right turn (collinear corners allowed).
bool convex_counter_clockwise(const bal_point *corners, int32_t held) {
    if (held < 3) return true;
    for (int32_t i = 0; i < held; ++i)
        if (exact_turn(corners[(i + held - 1) % held], corners[i], corners[(i + 1) % held]) < 0) return false;
    return true;
}

// Graham scan over byte angles seen from the pivot, as the hull is specified: a point is
// pushed after a left or collinear turn; after a right turn the top is dropped, and more
// while the turn stays right, but never the pivot or the first sorted point.
int32_t byte_angle_scan(const bal_point *points, const hull_sort_record *records, int32_t n, bal_point *corners) {
    int32_t held = 1;  // the pivot is corners[0]
    if (n > 0) corners[held++] = points[records[0].index];
    for (int32_t r = 1; r < n; ++r) {
        const bal_point p = points[records[r].index];
        if (held > 2 && triangle_area(corners[held - 2], corners[held - 1], p) < 0) {
            --held;
            while (held >= 3 && triangle_area(corners[held - 2], corners[held - 1], p) < 0) --held;
        }
        corners[held++] = p;  // collinear points stay on the hull
    }
    return held;
}

// Points whose byte angles tie are ordered by distance, not by their true angle, and the
// turn after the first sorted point is never tested: near ties the scan above can keep a
// right turn (a clockwise or dented hull). Such a hull is rebuilt by a scan over the exact
// angular order that tests every turn exactly; a convex counter-clockwise result of the
// scan above is kept as it is.
int32_t exact_angle_scan(const bal_point *points, hull_sort_record *records, int32_t n, bal_point *corners) {
    const bal_point p0 = corners[0];
    std::sort(records, records + n, [&](const hull_sort_record &a, const hull_sort_record &b) {
        const int64_t ax = points[a.index].x - p0.x, ay = points[a.index].y - p0.y;
        const int64_t bx = points[b.index].x - p0.x, by = points[b.index].y - p0.y;
        const bool a_zero = ax == 0 && ay == 0, b_zero = bx == 0 && by == 0;
        if (a_zero || b_zero) return a_zero && !b_zero;  // copies of the pivot first
        const int64_t cross = ax * by - ay * bx;         // every point lies in one half plane
        return cross != 0 ? cross > 0 : ax * ax + ay * ay < bx * bx + by * by;
    });
    int32_t held = 1;
    for (int32_t r = 0; r < n; ++r) {
        const bal_point p = points[records[r].index];
        while (held >= 2 && exact_turn(corners[held - 2], corners[held - 1], p) < 0) --held;
        corners[held++] = p;
    }
    while (held >= 3 && exact_turn(corners[held - 2], corners[held - 1], p0) < 0) --held;
    return held;
}

// Returns false only when memory is short; no points give an empty hull.
bool convex_hull(const bal_point *points, int32_t count, bal_polygon *hull) {
    *hull = {nullptr, 0, 0};
    if (!points || count < 1) return true;
    auto *corners = static_cast<bal_point *>(lib_malloc(static_cast<size_t>(count) * sizeof(bal_point)));
    hull_sort_record *records = nullptr;
    if (count > 1)
        records =
            static_cast<hull_sort_record *>(lib_malloc(static_cast<size_t>(count - 1) * sizeof(hull_sort_record)));
    if (!corners || (count > 1 && !records)) {
        lib_free(corners);
        lib_free(records);
        return false;
    }

    // Pivot: smallest y, then smallest x, then the first of identical points.
    int32_t pivot = 0;
    for (int32_t i = 1; i < count; ++i)
        if (points[i].y < points[pivot].y || (points[i].y == points[pivot].y && points[i].x < points[pivot].x))
            pivot = i;
    const bal_point p0 = points[pivot];

    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (i == pivot) continue;
        const int64_t dx = points[i].x - p0.x;
        const int64_t dy = points[i].y - p0.y;
        const int64_t d2 = dx * dx + dy * dy;  // saturated: only ties among far points change
        records[n].index = i;
        records[n].angle = pb_atan2_(static_cast<int32_t>(dy), static_cast<int32_t>(dx));
        records[n].distance = d2 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d2);
        ++n;
    }
    pb_sort(records, static_cast<size_t>(n), sizeof(hull_sort_record), compare_points);

    corners[0] = p0;
    int32_t held = byte_angle_scan(points, records, n, corners);
    if (!convex_counter_clockwise(corners, held)) held = exact_angle_scan(points, records, n, corners);
    lib_free(records);
    // Capacity: the input count, saturated at 16 bits; a wrapped value could fall below the
    // corners in use, and the array holds count corners either way.
    *hull = {corners, held, static_cast<uint16_t>(count < 65535 ? count : 65535)};
    return true;
}

// One Sutherland-Hodgman pass of in against the clip edge ea -> eb; appends to out.
// sigma is the clipper's orientation; a point is inside unless its side is -sigma.
int32_t clip_pass(const bal_polygon *in, bal_point ea, bal_point eb, int32_t sigma, bal_polygon *out) {
    if (!out->corners) {
        out->corners = static_cast<bal_point *>(lib_malloc(4 * sizeof(bal_point)));
        if (!out->corners) return BAL_NO_MEMORY;
        out->capacity = 4;
    }
    const int32_t ex = diff16(eb.x, ea.x);
    const int32_t ey = diff16(eb.y, ea.y);
    auto side = [&](bal_point p) {
        return sign(static_cast<int64_t>(ex) * diff16(p.y, eb.y) - static_cast<int64_t>(ey) * diff16(p.x, eb.x));
    };
    auto emit = [out](bal_point p) {
        const int32_t rc = reserve(out, 1);
        if (rc == BAL_OK) out->corners[out->count++] = p;
        return rc;
    };

    const int32_t n = in->count;
    bal_point prev = in->corners[n - 1];
    int32_t s_prev = side(prev);
    int32_t rc = BAL_OK;
    if (s_prev != -sigma && (rc = emit(prev)) != BAL_OK) return rc;
    for (int32_t j = 0; j < n; ++j) {
        const bal_point cur = in->corners[j];
        const int32_t s_cur = side(cur);
        if (s_prev != 0 && s_cur == -s_prev) {
            // Crossing at prev + t (cur - prev), t in 1/4096 of the step, truncating.
            const int32_t dx = diff16(cur.x, prev.x);
            const int32_t dy = diff16(cur.y, prev.y);
            const int64_t den = static_cast<int64_t>(ey) * dx - static_cast<int64_t>(dy) * ex;
            const int64_t num =
                static_cast<int64_t>(ey) * diff16(ea.x, prev.x) - static_cast<int64_t>(diff16(ea.y, prev.y)) * ex;
            if (den != 0) {
                const int64_t t = num * 4096 / den;
                if (t >= 1 && t <= 4095) {
                    const int32_t tt = static_cast<int32_t>(t);
                    const bal_point hit = {static_cast<int16_t>(prev.x + ((dx * tt) >> 12)),
                                           static_cast<int16_t>(prev.y + ((dy * tt) >> 12))};
                    if ((rc = emit(hit)) != BAL_OK) return rc;
                }
            }
        }
        if (j == n - 1) break;  // the last corner was emitted (or not) before the loop
        if (s_cur != -sigma && (rc = emit(cur)) != BAL_OK) return rc;
        prev = cur;
        s_prev = s_cur;
    }
    return BAL_OK;
}

// Removes every corner equal to its cyclic predecessor; a removed corner's successor is
// compared with the same predecessor.
void drop_repeated_corners(bal_polygon *polygon) {
    const int32_t n = polygon->count;
    if (n <= 0) return;
    bal_point *c = polygon->corners;
    bal_point pred = c[n - 1];
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (same_point(c[i], pred)) continue;
        pred = c[i];
        c[kept++] = c[i];
    }
    polygon->count = kept;
}

}  // namespace

bal_polygon *bal_polygon_create(void) {
    auto *polygon = static_cast<bal_polygon *>(lib_malloc(sizeof(bal_polygon)));
    if (polygon) *polygon = {nullptr, 0, 0};
    return polygon;
}

void bal_polygon_delete(bal_polygon *polygon) {
    if (!polygon) return;
    lib_free(polygon->corners);
    lib_free(polygon);
}

bal_polygon bal_convex_hull_from_points(const bal_point *points, int32_t count) {
    bal_polygon hull;
    convex_hull(points, count, &hull);
    return hull;
}

// A hull that cannot be built for lack of memory gives null, not an empty polygon, so that
// the caller sees the failure.
bal_polygon *bal_polygon_from_points(const bal_point *points, int32_t count) {
    bal_polygon *polygon = bal_polygon_create();
    if (!polygon) return nullptr;
    if (!convex_hull(points, count, polygon)) {
        lib_free(polygon);
        return nullptr;
    }
    return polygon;
}

bal_polygon *bal_convex_hull_intersection(const bal_polygon *subject, const bal_polygon *clipper) {
    if (!subject || !clipper) return nullptr;
    bal_polygon *work[2] = {bal_polygon_create(), bal_polygon_create()};
    if (!work[0] || !work[1]) {
        bal_polygon_delete(work[0]);
        bal_polygon_delete(work[1]);
        return nullptr;
    }
    // The clipper's orientation needs three corners; a subject of one or two corners clips
    // like any other.
    const int32_t nc = clipper->count;
    if (subject->count < 1 || nc < 3 || !subject->corners || !clipper->corners) {
        bal_polygon_delete(work[1]);
        return work[0];  // nothing to clip: no overlap with an empty subject or a degenerate clipper
    }

    const bal_point *c = clipper->corners;
    const int64_t turn = static_cast<int64_t>(diff16(c[1].x, c[0].x)) * diff16(c[2].y, c[1].y) -
                         static_cast<int64_t>(diff16(c[1].y, c[0].y)) * diff16(c[2].x, c[1].x);
    const int32_t sigma = sign(turn);

    const bal_polygon *input = subject;
    int32_t written = 0;  // index of the work polygon the last pass wrote
    for (int32_t e = 0; e < nc; ++e) {
        bal_polygon *out = work[e & 1];
        written = e & 1;
        out->count = 0;
        // Edges: last corner -> c0, then c0 -> c1, ..., up to the edge ending at the last.
        const bal_point ea = c[(e + nc - 1) % nc];
        if (clip_pass(input, ea, c[e], sigma, out) != BAL_OK) {
            bal_polygon_delete(work[0]);
            bal_polygon_delete(work[1]);
            return nullptr;
        }
        if (out->count == 0) break;
        input = out;
    }
    bal_polygon *result = work[written];
    bal_polygon_delete(work[written ^ 1]);
    drop_repeated_corners(result);
    return result;
}

int32_t bal_polygon_append_points(bal_polygon *polygon, const bal_point *points, uint16_t count) {
    if (!polygon || (!points && count > 0)) return BAL_OUT_OF_RANGE;
    if (count == 0) return BAL_OK;
    const int32_t rc = reserve(polygon, count);
    if (rc != BAL_OK) return rc;
    memcpy(polygon->corners + polygon->count, points, count * sizeof(bal_point));
    polygon->count += count;
    return BAL_OK;
}

int32_t bal_polygon_append_point(bal_polygon *polygon, const bal_point *point) {
    return bal_polygon_append_points(polygon, point, 1);
}

void bal_polygon_remove_corner(bal_polygon *polygon, uint16_t index) {
    if (!polygon || polygon->count <= 0 || index >= polygon->count) return;
    const int32_t later = polygon->count - 1 - index;
    if (later > 0)
        memmove(polygon->corners + index, polygon->corners + index + 1, static_cast<size_t>(later) * sizeof(bal_point));
    polygon->count--;
}

int32_t bal_polygon_area_corners_signed(const bal_point *corners, int32_t count) {
    if (!corners || count < 3) return 0;
    int64_t sum = 0;
    bal_point prev = corners[count - 1];
    for (int32_t i = 0; i < count; ++i) {
        sum += half_cross(prev, corners[i]);
        prev = corners[i];
    }
    return clamp32(sum);
}

int32_t bal_polygon_area_signed(const bal_polygon *polygon) {
    return polygon ? bal_polygon_area_corners_signed(polygon->corners, polygon->count) : 0;
}

int32_t bal_polygon_area(const bal_polygon *polygon) {
    const int32_t area = bal_polygon_area_signed(polygon);
    return area < 0 ? -area : area;
}

uint32_t bal_polygon_center(const bal_polygon *polygon) {
    if (!polygon || !polygon->corners || polygon->count <= 0) return 0;
    int64_t sx = 0;
    int64_t sy = 0;
    for (int32_t i = 0; i < polygon->count; ++i) {
        sx += polygon->corners[i].x;
        sy += polygon->corners[i].y;
    }
    const auto mx = static_cast<uint16_t>(sx / polygon->count);  // truncating toward zero
    const auto my = static_cast<uint16_t>(sy / polygon->count);
    return static_cast<uint32_t>(mx) | (static_cast<uint32_t>(my) << 16);
}

int32_t bal_point_area_signed(bal_point a, bal_point b) { return static_cast<int32_t>(half_cross(a, b)); }

// Exact in 64 bits for every radius (the 32-bit form would overflow from radius 46341).
int32_t bal_point_inside_circle(bal_point point, bal_circle circle) {
    const int64_t dx = point.x - circle.x;
    const int64_t dy = point.y - circle.y;
    const int64_t r = circle.radius;
    return dx * dx + dy * dy < r * r ? 1 : 0;
}

int32_t bal_point_inside_polygon_corners(bal_point point, const bal_point *corners, int32_t count) {
    if (!corners || count < 3) return 0;
    for (int32_t i = 0; i < count; ++i)
        if (same_point(point, corners[i])) return 1;
    const bal_point q = {32767, point.y};  // end of the horizontal ray
    int32_t crossings = 0;
    for (int32_t i = 0; i < count; ++i) {
        const bal_point a = corners[i];
        const bal_point b = corners[i + 1 < count ? i + 1 : 0];
        const int64_t pa = triangle_area(point, q, a);
        const int64_t pb = triangle_area(point, q, b);
        const int64_t ap = triangle_area(a, b, point);
        const int64_t aq = triangle_area(a, b, q);
        if (pa != 0 && pb != 0 && sign(pa) == -sign(pb) && ap != 0 && aq != 0 && sign(ap) == -sign(aq)) {
            ++crossings;
        } else {
            // An edge touching the ray counts once, by its upper end.
            const bal_point upper = b.y >= a.y ? b : a;
            if (upper.y == point.y && upper.x > point.x && upper.x != 32767) ++crossings;
        }
    }
    return crossings & 1;
}

int32_t bal_point_inside_polygon(bal_point point, const bal_polygon *polygon) {
    return polygon ? bal_point_inside_polygon_corners(point, polygon->corners, polygon->count) : 0;
}

int32_t bal_line_on_same_side(bal_line line, bal_point a, bal_point b) {
    const bal_point p1 = {line.x1, line.y1};
    const bal_point p2 = {line.x2, line.y2};
    const int64_t sa = triangle_area(p1, p2, a);
    if (sa == 0) return 1;
    const int64_t sb = triangle_area(p1, p2, b);
    return (sb == 0 || sign(sb) == sign(sa)) ? 1 : 0;
}

int32_t bal_lines_intersect(bal_line l1, bal_line l2) {
    return !bal_line_on_same_side(l1, {l2.x1, l2.y1}, {l2.x2, l2.y2}) &&
                   !bal_line_on_same_side(l2, {l1.x1, l1.y1}, {l1.x2, l1.y2})
               ? 1
               : 0;
}

int32_t compare_points(const void *a, const void *b) {
    const auto *ra = static_cast<const hull_sort_record *>(a);
    const auto *rb = static_cast<const hull_sort_record *>(b);
    if (ra->angle != rb->angle) return static_cast<int32_t>(ra->angle) - static_cast<int32_t>(rb->angle);
    return ra->distance - rb->distance;  // both in 0..INT32_MAX: no overflow
}
