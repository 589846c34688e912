#ifndef HALVO_PB_ALIGNMENT_H
#define HALVO_PB_ALIGNMENT_H

#include <stdint.h>

// Rigid transform of one template's coordinates onto another's:
// T(p) = R(rotation) p + (dx, dy), p in 1/256 pixel at 500 dpi, R = [cos, -sin; sin, cos] in
// image coordinates (x to the right, y downwards).
//
// Every rotating operation takes its sine and cosine from test_sin of the 24-bit rotation
// (and of rotation + quarter turn), shifted right by 17 to Q14 (16384 = 1.0; the arithmetic
// shift rounds negative values toward minus infinity). Values brought back to a coarser unit
// are rounded half away from zero. Translations up to 200 pixels keep every sum of products
// within 32 bits; the sums are formed in 64 bits, so larger values do not overflow either.
struct pb_alignment {
    int32_t refcount;
    int32_t dx;        // 1/256 pixel at 500 dpi
    int32_t dy;        // 1/256 pixel at 500 dpi
    int32_t rotation;  // [0, 2^24), 2^24 = one turn; a byte angle is stored << 16
    void (*destroy)(pb_alignment *alignment);
};

// Constructors return null when memory runs out. Translations that would leave 32 bits
// (only a tiny resolution does that) saturate.

// dx, dy in pixels at 500 dpi, rotation a byte angle.
pb_alignment *pb_alignment_create(int16_t dx, int16_t dy, uint8_t rotation);
// dx, dy in pixels at the resolution (dpi), rotation a byte angle; null for resolution <= 0.
pb_alignment *pb_alignment_create_ex(int16_t dx, int16_t dy, uint8_t rotation, int16_t resolution);
// The same with 32-bit pixels and a rotation of 65536 steps a turn.
pb_alignment *pb_alignment_create_hr(int32_t dx, int32_t dy, uint16_t rotation, int32_t resolution);
pb_alignment *pb_alignment_copy(const pb_alignment *alignment);
pb_alignment *pb_alignment_retain(pb_alignment *alignment);
// pb_alignment_delete releases one reference and is what callers use; delete_alignment is the destroy
// function it runs when the last reference goes, never called directly.
void pb_alignment_delete(pb_alignment *alignment);
void delete_alignment(pb_alignment *alignment);

// Translation in pixels at the resolution (dpi) and the rotation as a byte angle (a rotation
// within half a step of a full turn reads 0). Every output may be null.
void pb_alignment_get(const pb_alignment *alignment, int16_t *dx, int16_t *dy, uint8_t *rotation, int32_t resolution);
// Pixels at 500 dpi.
int16_t pb_alignment_get_dx(const pb_alignment *alignment);
int16_t pb_alignment_get_dy(const pb_alignment *alignment);
uint8_t pb_alignment_get_rotation(const pb_alignment *alignment);
// The translation (pixels at 500 dpi) rotated back by the rotation byte, with the byte-angle
// sine and cosine (truncating shift).
int16_t pb_alignment_get_dx_prim(const pb_alignment *alignment);
int16_t pb_alignment_get_dy_prim(const pb_alignment *alignment);

// Composition; each returns a new alignment (null when memory runs out).
// combine(a, b) = T_b after T_a; multiply(a, b) = T_a after T_b = combine(b, a).
pb_alignment *pb_alignment_combine(const pb_alignment *a, const pb_alignment *b);
pb_alignment *pb_alignment_multiply(const pb_alignment *a, const pb_alignment *b);
pb_alignment *pb_alignment_inverse(const pb_alignment *a);
// T_a after the inverse of T_b.
pb_alignment *pb_alignment_difference(const pb_alignment *a, const pb_alignment *b);

// Point mapping in pixels at 500 dpi; outputs may be null.
void pb_alignment_transform_point(const pb_alignment *alignment, int16_t x, int16_t y, int16_t *out_x, int16_t *out_y);
void pb_alignment_transform_point_inverse(const pb_alignment *alignment, int16_t x, int16_t y, int16_t *out_x,
                                          int16_t *out_y);
// Bounding box of the rectangle (0, 0)..(width, height) mapped by T; outputs may be null.
void pb_alignment_get_rectangle_extremes(const pb_alignment *alignment, int16_t width, int16_t height, int16_t *min_x,
                                         int16_t *max_x, int16_t *min_y, int16_t *max_y);

// 1 when the rotation (byte angle, either way round) is at most max_angle and the
// translation (whole pixels at 500 dpi) at most max_distance long; else 0.
int pb_alignment_within_limits_single(const pb_alignment *alignment, uint16_t max_distance, uint8_t max_angle);
// 1 when a and b differ by no more than those limits (angle the shorter way round).
int pb_alignment_within_limits(const pb_alignment *a, const pb_alignment *b, uint16_t max_distance, uint8_t max_angle);

#endif
