#ifndef HALVO_BAL_MINUTIAE_CLEANUP_H
#define HALVO_BAL_MINUTIAE_CLEANUP_H

#include <stdint.h>

#include "minutiae.h"

// Removal of false minutiae from a detected list (ridge endings first, then bifurcations).
// Every function edits the array in place, keeps the order of the minutiae it leaves and
// returns the new count. None allocates or fails. Scale is 1 at full resolution, 2 at half
// resolution.

// Merges each minutia from the first one whose type differs from minutiae[0]'s with the first
// earlier-typed minutia l that is within 13 byte-angle units and s^2 * (squared distance) <= 63:
// l moves to the midpoint (truncated toward zero), takes the mean angle and becomes a
// bifurcation (type 2); its quality stays. The absorbed minutia is removed.
uint8_t bal_remove_duplicate_minutiae(bal_minutia *minutiae, uint8_t count, int32_t scale);

// Removes ridge endings (type 1) that are not flanked by ridges: from the ridge skeleton's end
// point nearest a probe 5 / scale pixels ahead along the ending's angle, and from two stations
// 10 and 30 pixels further back (scaled), looks on both sides across the ending's direction for
// ridge skeleton within 3 ridge periods. An ending is kept when some station finds ridge on
// both sides, or when no end point lies within 51 pixels of the probe; one whose station falls
// outside the image before that is removed.
//   skeleton     ridge skeleton, rows x cols (0 skeleton)
//   neighbours   the ridge skeleton's neighbour counts (1 marks an end point)
//   wavelength   pixel ridge period, pixels
uint8_t bal_remove_edge_endpoints(bal_minutia *minutiae, uint8_t count, const uint8_t *skeleton,
                                  const uint8_t *neighbours, const uint8_t *wavelength, uint32_t rows, uint32_t cols,
                                  int32_t scale);

// Removes the minutiae whose pixel in mask (rows x cols, row-major) is 0, or that lie outside
// the mask.
uint8_t bal_remove_low_variance_minutiae(bal_minutia *minutiae, uint8_t count, const uint8_t *mask, uint32_t rows,
                                         uint32_t cols);

#endif
