/*
 * Builds and applies rigid motions of the plane: a point is rotated about the origin and then
 * shifted. Shifts are held in 1/256 pixel at 500 dpi and rotations in 24-bit units per turn, so
 * whole-pixel and byte-angle callers are scaled up on entry and rounded on the way out. New
 * alignments go through one allocator that clamps the shift, wraps the rotation and hands the
 * caller one reference, to be given back with pb_alignment_delete. Composition works in 64 bits on
 * Q14 sines and rounds once per coordinate.
 */
#include "pb_alignment.h"

#include <limits>

#include "../core/detail/pb_refcount.h"
#include "lib_memory.h"
#include "pb_angles.h"

namespace {

constexpr int32_t kTurn = 1 << 24;            // rotation units per turn
constexpr int32_t kQuarterTurn = 1 << 22;     // cosine = sine a quarter turn on
constexpr int64_t kSubpixelsPer500 = 128000;  // 1/256 pixel at 500 dpi = pixels at r x 128000 / r

// Half away from zero: v / 2^k.
int64_t round_shift(int64_t v, int k) {
    const int64_t half = int64_t{1} << (k - 1);
    // A plain right shift of a negative value rounds downwards, so the magnitude is shifted and
    // the sign put back. With k = 8, 384 gives 2 and -384 gives -2. k must be at least 1.
    return v >= 0 ? (v + half) >> k : -((-v + half) >> k);
}

// Half away from zero: v / d, d > 0, with the given half (d / 2 or r >> 1).
int64_t round_div(int64_t v, int64_t d, int64_t half) { return v >= 0 ? (v + half) / d : (v - half) / d; }

int32_t saturate32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The remainder of a negative value is negative in C++, hence the added turn: -1 becomes 0xFFFFFF.
// Results lie in 0..kTurn - 1.
int32_t wrap_rotation(int64_t rotation) { return static_cast<int32_t>(((rotation % kTurn) + kTurn) % kTurn); }

// Q14 sine and cosine of a 24-bit rotation: test_sin's Q31 shifted right by 17 after the sign.
struct Trig {
    int64_t s;
    int64_t c;
};

// The cosine argument is not wrapped, so test_sin receives values up to a quarter turn past a full
// turn.
Trig trig_of(int32_t rotation) { return Trig{test_sin(rotation) >> 17, test_sin(rotation + kQuarterTurn) >> 17}; }

// Rounds to the nearest 1/256 turn. From 0xFF8000 upwards the sum reaches 256, which the cast
// turns into 0, the same direction.
uint8_t rotation_byte(int32_t rotation) { return static_cast<uint8_t>((rotation + 0x8000) >> 16); }

// Returns null when memory runs out, otherwise an object with a reference count of 1. Inputs may
// be out of range: shifts stick at the int32 limits instead of wrapping, and rotations may be
// negative or exceed a turn.
pb_alignment *make(int64_t dx, int64_t dy, int64_t rotation) {
    auto *alignment = static_cast<pb_alignment *>(lib_calloc(1, sizeof(pb_alignment)));
    if (!alignment) return nullptr;
    alignment->refcount = 1;
    alignment->dx = saturate32(dx);
    alignment->dy = saturate32(dy);
    alignment->rotation = wrap_rotation(rotation);
    alignment->destroy = delete_alignment;
    return alignment;
}

// Pixels at resolution r to 1/256 pixel at 500 dpi, half of r being r >> 1.
int64_t to_subpixels(int64_t pixels, int64_t resolution) {
    // At 1000 dpi, 100 pixels give 100 x 128000 / 1000 = 12800, which is 50 pixels at 500 dpi. The
    // resolution must be positive; the callers check it first.
    return round_div(pixels * kSubpixelsPer500, resolution, resolution >> 1);
}

}  // namespace

pb_alignment *pb_alignment_create(int16_t dx, int16_t dy, uint8_t rotation) {
    // The byte angle becomes the top 8 of the 24 rotation bits, so 64 turns into a quarter turn, 1
    // << 22.
    return make(dx * 256, dy * 256, static_cast<int64_t>(rotation) << 16);
}

pb_alignment *pb_alignment_create_ex(int16_t dx, int16_t dy, uint8_t rotation, int16_t resolution) {
    // Zero would divide by zero in round_div, and a negative value would break its rounding.
    if (resolution <= 0) return nullptr;
    return make(to_subpixels(dx, resolution), to_subpixels(dy, resolution), static_cast<int64_t>(rotation) << 16);
}

pb_alignment *pb_alignment_create_hr(int32_t dx, int32_t dy, uint16_t rotation, int32_t resolution) {
    if (resolution <= 0) return nullptr;
    // A 16-bit angle needs only 8 more bits: 0x4000 becomes 0x400000, a quarter turn.
    return make(to_subpixels(dx, resolution), to_subpixels(dy, resolution), static_cast<int64_t>(rotation) << 8);
}

// The copy is a separate object with its own count of 1, whatever the count of the source. Use
// pb_alignment_retain to share one object instead.
pb_alignment *pb_alignment_copy(const pb_alignment *alignment) {
    if (!alignment) return nullptr;
    return make(alignment->dx, alignment->dy, alignment->rotation);
}

pb_alignment *pb_alignment_retain(pb_alignment *alignment) { return halvo::detail::retain(alignment); }

void pb_alignment_delete(pb_alignment *alignment) { halvo::detail::release(alignment); }

// Frees the block without looking at the count. It is the destroy hook that make stores; holders
// of a reference go through pb_alignment_delete.
void delete_alignment(pb_alignment *alignment) { lib_free(alignment); }

// Undoes to_subpixels for the given resolution: 12800 at 1000 dpi gives 100 again. Each output may
// be null, but the alignment may not.
void pb_alignment_get(const pb_alignment *alignment, int16_t *dx, int16_t *dy, uint8_t *rotation, int32_t resolution) {
    const int64_t r = resolution;
    if (dx) *dx = static_cast<int16_t>(round_div(r * alignment->dx, kSubpixelsPer500, kSubpixelsPer500 / 2));
    if (dy) *dy = static_cast<int16_t>(round_div(r * alignment->dy, kSubpixelsPer500, kSubpixelsPer500 / 2));
    if (rotation) *rotation = rotation_byte(alignment->rotation);
}

int16_t pb_alignment_get_dx(const pb_alignment *alignment) {
    return static_cast<int16_t>(round_shift(alignment->dx, 8));
}

int16_t pb_alignment_get_dy(const pb_alignment *alignment) {
    return static_cast<int16_t>(round_shift(alignment->dy, 8));
}

uint8_t pb_alignment_get_rotation(const pb_alignment *alignment) { return rotation_byte(alignment->rotation); }

// First coordinate of the shift turned back by the rotation, that is the negated shift of the
// inverse apart from rounding. It starts from the whole-pixel shift and the byte angle, so it is
// coarser than pb_alignment_inverse.
int16_t pb_alignment_get_dx_prim(const pb_alignment *alignment) {
    const int32_t x = pb_alignment_get_dx(alignment);
    const int32_t y = pb_alignment_get_dy(alignment);
    // Negation modulo 256 gives the opposite byte angle: 64 becomes 192 and 0 stays 0.
    const uint8_t back = static_cast<uint8_t>(-pb_alignment_get_rotation(alignment));
    // This shift rounds downwards, unlike round_shift, so a product of -1 yields -1.
    return static_cast<int16_t>((x * pb_cos_(back) - y * pb_sin_(back)) >> 14);
}

int16_t pb_alignment_get_dy_prim(const pb_alignment *alignment) {
    const int32_t x = pb_alignment_get_dx(alignment);
    const int32_t y = pb_alignment_get_dy(alignment);
    const uint8_t back = static_cast<uint8_t>(-pb_alignment_get_rotation(alignment));
    return static_cast<int16_t>((x * pb_sin_(back) + y * pb_cos_(back)) >> 14);
}

// The result applies a first and b second: a's shift is turned by b's rotation, then b's shift is
// added. The order matters as soon as b rotates.
pb_alignment *pb_alignment_combine(const pb_alignment *a, const pb_alignment *b) {
    const Trig t = trig_of(b->rotation);
    // b's shift is multiplied by 16384 to match the Q14 products, so the sum is rounded only once.
    const int64_t dx = round_shift(t.c * a->dx - t.s * a->dy + int64_t{b->dx} * 16384, 14);
    const int64_t dy = round_shift(t.c * a->dy + t.s * a->dx + int64_t{b->dy} * 16384, 14);
    return make(dx, dy, int64_t{a->rotation} + b->rotation);
}

// Product order, the reverse of combine: b acts first, then a.
pb_alignment *pb_alignment_multiply(const pb_alignment *a, const pb_alignment *b) { return pb_alignment_combine(b, a); }

// The inverse rotation is the negated angle, which make wraps, and the inverse shift is the
// original one turned back and negated. Both shifts are rounded, so combining with the original
// may miss the identity slightly.
pb_alignment *pb_alignment_inverse(const pb_alignment *a) {
    const Trig t = trig_of(a->rotation);
    const int64_t dx = round_shift(-t.c * a->dx - t.s * a->dy, 14);
    const int64_t dy = round_shift(t.s * a->dx - t.c * a->dy, 14);
    return make(dx, dy, -int64_t{a->rotation});
}

// The motion that turns b into a: applying b and then the difference gives a, up to rounding. The
// caller owns the result, which is null when either allocation fails.
pb_alignment *pb_alignment_difference(const pb_alignment *a, const pb_alignment *b) {
    pb_alignment *inverse = pb_alignment_inverse(b);
    if (!inverse) return nullptr;
    pb_alignment *difference = pb_alignment_multiply(a, inverse);
    // The temporary inverse is released even when the multiplication returned null.
    pb_alignment_delete(inverse);
    return difference;
}

void pb_alignment_transform_point(const pb_alignment *alignment, int16_t x, int16_t y, int16_t *out_x, int16_t *out_y) {
    const Trig t = trig_of(alignment->rotation);
    const int64_t X = int64_t{x} * 256;
    const int64_t Y = int64_t{y} * 256;
    // Coordinates carry 8 fraction bits and the sines 14, so one shift by 22 returns to whole
    // pixels.
    if (out_x) *out_x = static_cast<int16_t>(round_shift(t.c * X - t.s * Y + int64_t{alignment->dx} * 16384, 22));
    if (out_y) *out_y = static_cast<int16_t>(round_shift(t.s * X + t.c * Y + int64_t{alignment->dy} * 16384, 22));
}

void pb_alignment_transform_point_inverse(const pb_alignment *alignment, int16_t x, int16_t y, int16_t *out_x,
                                          int16_t *out_y) {
    // Works directly from the forward alignment, which saves an allocation and the extra rounding
    // of a stored inverse.
    const Trig t = trig_of(alignment->rotation);
    const int64_t X = int64_t{x} * 256;
    const int64_t Y = int64_t{y} * 256;
    const int64_t dx = alignment->dx;
    const int64_t dy = alignment->dy;
    // R^T (p - d), the products formed before the subtraction.
    if (out_x) *out_x = static_cast<int16_t>(round_shift(t.c * X + t.s * Y - (t.c * dx + t.s * dy), 22));
    if (out_y) *out_y = static_cast<int16_t>(round_shift(-t.s * X + t.c * Y - (-t.s * dx + t.c * dy), 22));
}

// Bounding box of the transformed corners, with width and height themselves taken as corner
// coordinates. A quarter turn without shift maps 10 x 20 to x from -20 to 0 and y from 0 to 10.
void pb_alignment_get_rectangle_extremes(const pb_alignment *alignment, int16_t width, int16_t height, int16_t *min_x,
                                         int16_t *max_x, int16_t *min_y, int16_t *max_y) {
    // Each range starts inverted so that the first corner sets both ends.
    int16_t lo_x = 32767, hi_x = -32768, lo_y = 32767, hi_y = -32768;
    const int16_t corners[4][2] = {{0, 0}, {0, height}, {width, 0}, {width, height}};
    for (const auto &corner : corners) {
        int16_t x, y;
        pb_alignment_transform_point(alignment, corner[0], corner[1], &x, &y);
        if (x < lo_x) lo_x = x;
        if (x > hi_x) hi_x = x;
        if (y < lo_y) lo_y = y;
        if (y > hi_y) hi_y = y;
    }
    if (min_x) *min_x = lo_x;
    if (max_x) *max_x = hi_x;
    if (min_y) *min_y = lo_y;
    if (max_y) *max_y = hi_y;
}

namespace {

// The shared tail of the limit tests: angle a byte magnitude 0..128, translation 1/256 pixel.
int within(uint32_t angle, int64_t dx, int64_t dy, uint16_t max_distance, uint8_t max_angle) {
    if (max_angle < angle) return 0;
    const int64_t x = round_shift(dx, 8);
    const int64_t y = round_shift(dy, 8);
    // Squares are compared to avoid a root, and the limit is inclusive: a shift of 3 and 4 pixels
    // passes a maximum distance of 5, since 25 >= 25.
    return int64_t{max_distance} * max_distance >= x * x + y * y ? 1 : 0;
}

// Turns a byte angle into its distance from zero either way round: 255 is -1 and counts as 1.
uint32_t byte_magnitude(uint8_t angle) {
    const int32_t signed_angle = static_cast<int8_t>(angle);
    return static_cast<uint32_t>(signed_angle < 0 ? -signed_angle : signed_angle);  // -128 counts as 128
}

}  // namespace

int pb_alignment_within_limits_single(const pb_alignment *alignment, uint16_t max_distance, uint8_t max_angle) {
    return within(byte_magnitude(pb_alignment_get_rotation(alignment)), alignment->dx, alignment->dy, max_distance,
                  max_angle);
}

int pb_alignment_within_limits(const pb_alignment *a, const pb_alignment *b, uint16_t max_distance, uint8_t max_angle) {
    const int32_t d = pb_alignment_get_rotation(a) - pb_alignment_get_rotation(b);
    // The byte_magnitude call below completes the wrap. Angles 250 and 4 differ by 246, which
    // reads as -10 and counts as 10.
    const uint8_t shorter = static_cast<uint8_t>(d < 0 ? -d : d);
    // Widened before subtracting, because two int32 shifts can differ by more than an int32 holds.
    // The stored shifts are compared directly, not the shift of pb_alignment_difference.
    return within(byte_magnitude(shorter), int64_t{a->dx} - b->dx, int64_t{a->dy} - b->dy, max_distance, max_angle);
}
