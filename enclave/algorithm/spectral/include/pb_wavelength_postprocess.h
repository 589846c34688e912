#ifndef HALVO_PB_WAVELENGTH_POSTPROCESS_H
#define HALVO_PB_WAVELENGTH_POSTPROCESS_H

#include <stdint.h>

// Cleaning of a block grid of raw ridge wavelengths: rows x cols unsigned 16-bit values,
// row-major, each a wavelength in 1/256 pixel (8.8 fixed point), 0 for "no estimate". Both
// operations work in place. An empty grid (0 rows or 0 columns) is left alone and gives
// BAL_OK.

// One pass of the cross-shaped trimmed mean, every cell computed from a copy of the grid: a
// non-zero cell with k non-zero direct neighbours becomes 0 (k = 0), the mean of itself and
// its neighbour (k = 1, rounded down), or the mean of the k + 1 values less one smallest and
// one largest (k >= 2, truncating). Zero cells stay 0. BAL_OK, or BAL_NO_MEMORY with the grid
// unchanged.
int32_t filter_wavelengths(uint16_t *field, uint32_t rows, uint32_t cols);

// Without an output: filter_wavelengths once. With an output (rows x cols bytes): filter
// twice, seed an empty grid with 10 pixels (2560) in its first cell, fill the holes ring by
// ring with the integer mean of their non-zero 3 x 3 neighbours, smooth the grid with
// bal_blur_weighted_uint16 and write every cell in whole pixels, (value + 128) >> 8.
// BAL_OK, BAL_NO_MEMORY, or the failing filter's or blur's result.
int32_t postprocess_frequency_field(uint16_t *field, uint32_t rows, uint32_t cols, uint8_t *output);

#endif
