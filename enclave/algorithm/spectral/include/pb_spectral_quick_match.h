#ifndef HALVO_PB_SPECTRAL_QUICK_MATCH_H
#define HALVO_PB_SPECTRAL_QUICK_MATCH_H

#include <stdint.h>

// Alignment-free comparison of two spectral matcher records through 12-bin histograms of
// their valid cells:
//   values[0]  the largest overlap of the orientation histograms (bin floor((o + 10) / 21),
//              12 folded to 0) over the 12 circular shifts, so independent of finger rotation;
//   values[1]  the overlap of the frequency histograms (bin (2f - 114) / 21 truncated toward
//              zero, bounded to 0..11) as they stand.
// Both are counts of cells, stored as 16-bit patterns (read unsigned beyond 32767). Extensions,
// global blocks and quality bytes are ignored. values must be given.
// 0 when written (both 0 when record A has no cell); 1 when a record is malformed (values[0]
// is then 0).
int pb_spectral_quick_match(const uint8_t *record_a, uint16_t length_a, const uint8_t *record_b, int32_t length_b,
                            int16_t *values);

constexpr int SPECTRAL_FREQUENCY_BINS = 12;

// Frequency histogram bin of a valid cell.
uint32_t spectral_frequency_bin(uint8_t frequency);

#endif
