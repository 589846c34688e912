#ifndef HALVO_PB_ROOTS_H
#define HALVO_PB_ROOTS_H

#include <stddef.h>
#include <stdint.h>

// Integer roots, logarithm and sorting. The rounding of each root is part of its contract.

// Nearest integer to sqrt(x mod 2^30): bits 31 and 30 are ignored. 0..32768.
uint32_t pb_sqrt_(uint32_t x);
// Low 16 bits only. Below 16384 the nearest integer to sqrt(x), from there on floor(sqrt(x)).
uint32_t pb_sqrt_16(uint32_t x);
// floor(sqrt(x >> 14)) = floor(sqrt(x) / 128). 0..511.
uint32_t pb_sqrt_24_5(uint32_t x);
// floor(sqrt(x)) over the whole 32-bit range. 0..65535.
uint32_t pb_sqrt_32(uint32_t x);

// Index of the highest set bit; 0 for x = 0 and x = 1.
int32_t pb_log2_32(uint32_t x);
// Leading zero bits; 32 for x = 0.
int32_t pb_clz32(uint32_t x);

// Sum of the first count values, wrapping at 32 bits; 0 for count <= 0.
int32_t sum_array(const int32_t *values, int32_t count);

// Comparator of pb_sort: receives the element nearer the start first; only a result above
// 0 moves anything.
typedef int32_t (*pb_sort_compare)(const void *a, const void *b);

// In-place Shell sort with a fixed gap sequence. Not stable: the order of equal elements is
// the one this exact gap sequence produces, which callers' results depend on.
void pb_sort(void *base, size_t count, size_t size, pb_sort_compare compare);

#endif
