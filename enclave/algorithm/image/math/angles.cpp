#include "pb_angles.h"

#include <stdint.h>

namespace {

constexpr int32_t kHalfPi = 102943;  // 16.16 radians
constexpr int32_t kPi = 205887;
constexpr int32_t kTwoPi = 411774;

// Index into sin_table_256 for 0 <= r <= pi/2 (16.16 radians), rounded to nearest step.
inline int32_t sin256_index(int64_t r) { return static_cast<int32_t>((r * 255 + 128) / kHalfPi); }

// Sine of a 16.16 angle given in 64 bits, so that callers may form pi/2 - x or |x| of any
// 32-bit x without overflow.
int32_t sin_16_16(int64_t x) {
    const bool negative = x < 0;
    const int64_t r = (negative ? -x : x) % kTwoPi;
    int32_t v;
    if (r <= kHalfPi) {
        v = sin_table_256[sin256_index(r)];
    } else if (r <= kPi) {
        v = sin_table_256[sin256_index(kPi - r)];
    } else {
        int64_t q = r - kPi;
        if (q > kHalfPi) q = kPi - q;
        v = -sin_table_256[sin256_index(q)];
    }
    return negative ? -v : v;
}

// Magnitude of a 32-bit value without the overflow of -INT32_MIN.
inline uint32_t magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

}  // namespace

int32_t pb_sin_(uint8_t a) {
    if (a <= 64) return sin_table_65[a];
    if (a <= 128) return sin_table_65[128 - a];
    if (a <= 192) return -sin_table_65[a - 128];
    return -sin_table_65[256 - a];
}

int32_t pb_cos_(uint8_t a) { return pb_sin_(static_cast<uint8_t>(64 - a)); }

// The rounding offset (half a table step, 32/65536 turn) is added before the quadrant is
// reflected, so quadrants 2 and 4 index one step lower than a rounded reflection would.
// Stored templates were made with exactly this indexing.
int32_t pb_sin14_(uint32_t a) {
    const uint32_t c = (a + 32) & 0xFFFF;
    if (c <= 0x4000) {
        const uint32_t i = c >> 6;
        return i == 256 ? 16384 : sin_table_256[i];
    }
    if (c <= 0x8000) return sin_table_256[(0x8000 - c) >> 6];
    uint32_t q = c - 0x8000;
    if (q > 0x4000) q = 0x8000 - q;
    uint32_t i = q >> 6;
    if (i == 256) i = 255;  // entry 255 is already 16384
    return -sin_table_256[i];
}

int32_t pb_cos14_(uint32_t a) { return pb_sin14_((0x4000 - a) & 0xFFFF); }

int32_t pb_sin_14(int32_t x) { return sin_16_16(x); }

int32_t pb_cos_14(int32_t x) { return sin_16_16(static_cast<int64_t>(kHalfPi) - x); }

uint8_t pb_atan2_(int32_t y, int32_t x) {
    if (x == 0) return y > 0 ? 64 : (y < 0 ? 192 : 0);
    const uint32_t ax = magnitude(x);
    const uint32_t ay = magnitude(y);
    // q = 128 * minor / major; for a minor above 2^24 the major is shifted down instead of
    // the minor up, so nothing overflows. ax > 0 here, and a major above 2^24 keeps
    // major >> 7 non-zero.
    int32_t e;
    if (ax >= ay) {
        const uint32_t q = ay > 0xFFFFFF ? ay / (ax >> 7) : (ay * 128) / ax;
        e = atan_table_129[q];
    } else {
        const uint32_t q = ax > 0xFFFFFF ? ax / (ay >> 7) : (ax * 128) / ay;
        e = 64 - atan_table_129[q];
    }
    int32_t angle;
    if (x > 0)
        angle = y > 0 ? e : -e;
    else
        angle = y < 0 ? 128 + e : 128 - e;
    return static_cast<uint8_t>(angle);
}

int32_t pb_atan_(int32_t r) {
    if (r >= 0) return r <= 128 ? atan_table_129[r] : 64 - atan_table_129[16384 / r];
    const uint32_t m = magnitude(r);
    return m <= 128 ? -atan_table_129[m] : atan_table_129[16384 / m] - 64;
}

// Rounded ratio 45 b / a plus a piecewise correction toward the arc tangent. The quotient is
// formed in 64 bits: 45 b + a / 2 can pass 2^31 even for 0 <= b <= a, and 45 b does for a
// negative rise. A zero run (given, or left by the pre-shift of a huge rise) has no
// ratio; it yields the octant bound with the sign of the rise: 45, -45, or 0 for b = 0.
int32_t arctan45(int32_t a, int32_t b) {
    if (b >= 47721859) {  // 45 b would pass 32 bits
        a >>= 6;
        b >>= 6;
    }
    if (a == 0) return b > 0 ? 45 : (b < 0 ? -45 : 0);
    const int64_t num = 45 * static_cast<int64_t>(b);
    const int64_t half = a / 2;
    const bool same_sign = (num >= 0) == (a > 0);
    int64_t q = (same_sign ? num + half : num - half) / a;
    if (q > INT32_MAX) q = INT32_MAX;
    if (q < INT32_MIN) q = INT32_MIN;
    int32_t correction = 0;
    if (q >= 2 && q <= 5)
        correction = 1;
    else if (q >= 6 && q <= 9)
        correction = 2;
    else if (q >= 10 && q <= 14)
        correction = 3;
    else if (q >= 15 && q <= 32)
        correction = 4;
    else if (q >= 33 && q <= 37)
        correction = 3;
    else if (q >= 38 && q <= 41)
        correction = 2;
    else if (q >= 42 && q <= 44)
        correction = 1;
    return static_cast<int32_t>(q) + correction;
}

uint8_t pb_angle_average(uint8_t a, uint8_t b) {
    const int32_t d = a > b ? a - b : b - a;
    const int32_t mid = (a + b) >> 1;
    return static_cast<uint8_t>(d < 128 ? mid : mid + 128);
}

uint8_t pb_angle_difference(uint8_t a, uint8_t b) {
    const int32_t d = a > b ? a - b : b - a;
    return static_cast<uint8_t>(d <= 128 ? d : 256 - d);
}

int8_t pb_angle_difference_signed(uint8_t a, uint8_t b) { return static_cast<int8_t>(static_cast<uint8_t>(b - a)); }

uint8_t pb_direction_average(uint8_t a, uint8_t b) {
    const int32_t d = a > b ? a - b : b - a;
    return static_cast<uint8_t>(d < 64 ? (a + b) >> 1 : ((a + b + 128) >> 1) & 127);
}

uint8_t pb_direction_difference(uint8_t a, uint8_t b) {
    const int32_t d = a > b ? a - b : b - a;
    return static_cast<uint8_t>(d < 64 ? d : 128 - d);
}

int8_t pb_direction_difference_signed(uint8_t a, uint8_t b) {
    const int32_t s = b - a;
    if (s >= 64) return static_cast<int8_t>(s - 128);
    if (s <= -64) return static_cast<int8_t>(s + 128);
    return static_cast<int8_t>(s);
}

// |sin| has period 180 degrees, so any degree value folds into the table; 0..180 is the
// caller's range and reads exactly as the table.
uint8_t sine_curve(int32_t deg) {
    int32_t d = deg % 180;
    if (d < 0) d += 180;
    return sine_curve_table[d <= 90 ? d : 180 - d];
}

int32_t test_sin(int32_t a) {
    // Reduce the magnitude in unsigned arithmetic: negating INT32_MIN would give INT32_MIN
    // again and never become positive.
    int32_t sign = a < 0 ? -1 : 1;
    uint32_t d = magnitude(a) & 0xFFFFFF;
    if (d > 0x800000) {
        d -= 0x800000;
        sign = -sign;
    }
    if (d > 0x400000) d = 0x800000 - d;
    const uint32_t i = d >> 14;  // 0..256
    const int64_t f = d & 0x3FFF;
    // Divisor 16383, so f = 16383 lands exactly on the next entry.
    const int64_t v =
        test_sin_table[i] + (f * (static_cast<int64_t>(test_sin_table[i + 1]) - test_sin_table[i])) / 16383;
    return sign * static_cast<int32_t>(v);
}
