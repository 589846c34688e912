#ifndef HALVO_PB_ANGLES_H
#define HALVO_PB_ANGLES_H

#include <stdint.h>

// Fixed-point angles and trigonometry. No floating point at run time; every function is
// pure and bit-exact.
//
// Units:
//   byte angle      uint8, 256 per turn; 0 is +x, 64 is +y (increasing row index)
//   direction       uint8 0..127, 128 per half turn; d and d + 128 are the same line
//   16-bit angle    uint16, 65536 per turn
//   16.16 radians   int32, radians * 65536 truncated: pi/2 = 102943, 2 pi = 411774
//   24-bit angle    int32, 0x1000000 per turn (test_sin only)
// Sines and cosines are scaled by 16384 (range -16384..16384) unless said otherwise.

// Constant tables (trig_tables.cpp, written by tools/gen_trig_tables.cpp).
extern const uint16_t sin_table_65[65];     // 16384 sin(i pi / 128), truncated
extern const uint16_t sin_table_256[256];   // 16384 sin(i pi / 510), truncated (double product)
extern const uint8_t atan_table_129[129];   // atan(i / 128) in byte-angle units, nearest
extern const uint8_t sine_curve_table[91];  // 128 sin(d degrees), nearest
extern const int32_t test_sin_table[258];   // (2^31 - 1) sin(i pi / 512), nearest; [257] = [255]

int32_t pb_sin_(uint8_t a);
int32_t pb_cos_(uint8_t a);
// Only the low 16 bits of the angle count.
int32_t pb_sin14_(uint32_t a);
int32_t pb_cos14_(uint32_t a);
// 16.16 radians; any value, reduced modulo 2 pi.
int32_t pb_sin_14(int32_t x);
int32_t pb_cos_14(int32_t x);

// Byte angle of the vector (x, y), y first; within one unit of the true angle.
uint8_t pb_atan2_(int32_t y, int32_t x);
// Angle of the tangent r / 128 in byte-angle units, -64..64.
int32_t pb_atan_(int32_t r);
// Angle of b / a (a the run, b the rise) in whole degrees, 0..45 for 0 <= b <= a.
int32_t arctan45(int32_t a, int32_t b);

uint8_t pb_angle_average(uint8_t a, uint8_t b);
uint8_t pb_angle_difference(uint8_t a, uint8_t b);
int8_t pb_angle_difference_signed(uint8_t a, uint8_t b);
uint8_t pb_direction_average(uint8_t a, uint8_t b);
uint8_t pb_direction_difference(uint8_t a, uint8_t b);
int8_t pb_direction_difference_signed(uint8_t a, uint8_t b);

// 128 * |sin(deg degrees)|, 0..128; the natural domain is 0..180.
uint8_t sine_curve(int32_t deg);
// sin of a 24-bit angle scaled by 2^31 - 1, linearly interpolated.
int32_t test_sin(int32_t a);

#endif
