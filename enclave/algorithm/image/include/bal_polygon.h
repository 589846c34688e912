#ifndef HALVO_BAL_POLYGON_H
#define HALVO_BAL_POLYGON_H

#include <stdint.h>

// Integer plane geometry: pixel coordinates are signed 16-bit, arithmetic is integer. Signed
// areas are positive for a counter-clockwise turn in a y-up frame (clockwise on screen,
// where rows grow downward).

struct bal_point {
    int16_t x;
    int16_t y;
};

// Corners live in a heap array owned by the polygon. The array grows one store early: it
// is reallocated when count + added >= capacity, so a polygon holds at most 65534 corners.
struct bal_polygon {
    bal_point *corners;
    int32_t count;
    uint16_t capacity;
};

struct bal_line {
    int16_t x1;
    int16_t y1;
    int16_t x2;
    int16_t y2;
};

struct bal_circle {
    int16_t x;
    int16_t y;
    uint16_t radius;
};

// Work record of the convex hull, one per point other than the pivot.
struct hull_sort_record {
    int32_t index;     // into the input points
    uint8_t angle;     // byte angle seen from the pivot
    int32_t distance;  // squared distance from the pivot (saturated at INT32_MAX)
};

// Null when memory is short.
bal_polygon *bal_polygon_create(void);
void bal_polygon_delete(bal_polygon *polygon);

// New polygon holding the convex hull of the points (collinear hull points kept, pivot
// first, counter-clockwise in a y-up frame). Null when memory is short.
bal_polygon *bal_polygon_from_points(const bal_point *points, int32_t count);

// Convex hull by value; the caller frees corners with lib_free. capacity = count, at most
// 65535 (the array holds count corners). An empty record (no array, count 0) when memory is
// short or there are no points.
bal_polygon bal_convex_hull_from_points(const bal_point *points, int32_t count);

// New polygon: the part of subject inside the convex clipper, in the subject's direction
// of travel; empty when they do not overlap, the subject has no corners or the clipper
// fewer than 3. Null when memory is short or an argument is null.
bal_polygon *bal_convex_hull_intersection(const bal_polygon *subject, const bal_polygon *clipper);

// Appending returns BAL_OK; BAL_NO_MEMORY (polygon unchanged) when the grown array cannot
// be allocated; BAL_OUT_OF_RANGE (unchanged) for a null argument or when the 16-bit
// capacity cannot hold the result.
int32_t bal_polygon_append_point(bal_polygon *polygon, const bal_point *point);
int32_t bal_polygon_append_points(bal_polygon *polygon, const bal_point *points, uint16_t count);
// Later corners move down; an index at or past the count changes nothing.
void bal_polygon_remove_corner(bal_polygon *polygon, uint16_t index);

// Shoelace areas, each cross term halved (truncating) before it is added; 0 for fewer than
// 3 corners.
int32_t bal_polygon_area(const bal_polygon *polygon);
int32_t bal_polygon_area_signed(const bal_polygon *polygon);
int32_t bal_polygon_area_corners_signed(const bal_point *corners, int32_t count);

// Mean x in the low 16 bits, mean y in the high 16 bits (truncating means); 0 when empty.
uint32_t bal_polygon_center(const bal_polygon *polygon);

// (a.x b.y - b.x a.y) / 2, truncating toward zero.
int32_t bal_point_area_signed(bal_point a, bal_point b);

// 1 when strictly inside the circle; a point on it is outside.
int32_t bal_point_inside_circle(bal_point point, bal_circle circle);

// Ray-crossing test: 1 inside or on a corner, 0 outside; 0 for fewer than 3 corners. A
// point on an edge but not on a corner is not counted by that edge, so boundary points on
// the left and right sides of a convex polygon answer differently.
int32_t bal_point_inside_polygon(bal_point point, const bal_polygon *polygon);
int32_t bal_point_inside_polygon_corners(bal_point point, const bal_point *corners, int32_t count);

// 1 unless a and b lie strictly on opposite sides of the line through the segment.
int32_t bal_line_on_same_side(bal_line line, bal_point a, bal_point b);
// 1 when the two segments cross properly; touching, collinear or end-to-end segments do not.
int32_t bal_lines_intersect(bal_line l1, bal_line l2);

// pb_sort comparator over hull_sort_record: byte angle ascending, then squared distance.
int32_t compare_points(const void *a, const void *b);

#endif
