#ifndef HALVO_SPECTRAL_CELLS_H
#define HALVO_SPECTRAL_CELLS_H

// Private stages of the spectral extractor, apart so that tests can drive each with a
// hand-made input.

#include <stdint.h>

namespace halvo::spectral {

// Integer variance of a window's n pixels: (16 sum2 - sum (16 sum / n)) / n / 16; 0 for an
// empty window.
uint32_t block_contrast(uint32_t n, uint32_t sum, uint32_t sum_squares);

// A block's spectral peak: the cell bytes and floor(log2(total / peak energy)).
struct PeakCell {
    uint8_t orientation;  // 256 units per half turn
    uint8_t frequency;    // 32 x peak radius in bins; 0: no valid peak
    uint8_t ratio_log2;   // counts toward the quality only when the frequency is not 0
};

// Finds the dominant peak in a power spectrum laid out as fftn2d8rw_spectrum writes it
// (16 rows at a pitch of 22; row (u + 8) mod 16, column v holds vertical frequency u,
// horizontal frequency v). A spectrum without energy in the band, or without a peak far
// enough from the origin and strong enough, gives frequency 0.
PeakCell analyse_spectrum(const int32_t *power);

// Contrast threshold in eighths of a contrast unit over a histogram of the non-zero contrast
// bytes (bin 0 is not read); at most max_updates refinements of the first estimate, the last
// estimate being kept when they run out.
uint32_t contrast_threshold(const uint32_t *histogram, uint32_t max_updates);

// The image's own area in square millimetres: rows x (250000 / resolution) x columns / 388 /
// resolution, in 64 bits; 0 for a zero resolution.
uint64_t image_area_mm2(uint32_t rows, uint32_t columns, uint32_t resolution);

}  // namespace halvo::spectral

#endif
