#ifndef HALVO_BAL_MINUTIAE_DETECT_H
#define HALVO_BAL_MINUTIAE_DETECT_H

#include <stdint.h>

#include "minutiae.h"

// Minutiae as three-way junctions of one-pixel skeletons (0 skeleton, 1 background, row-major,
// pixel index row * cols + column). A junction of the ridge skeleton is a bifurcation; a
// junction of the valley skeleton is a ridge ending, since the valley forks around the end of
// the ridge.
//
// Minutia angle: byte angle (256 per turn), counted counter-clockwise on the displayed image
// from the +x axis (columns rightwards) with rows growing downwards, so 64 points up (toward
// row 0) and 192 down; the ISO/IEC 19794-2 writer copies it unchanged. It is the mean of the
// junction's two legs that lie closest together:
//   - ridge ending: the two valley legs that flank the ridge, so the angle points from the
//     ending back along the ridge, into the ridge body (away from the open valley ahead of it);
//   - bifurcation: the two branches, so the angle points from the fork between the branches,
//     away from the stem.
//
// Outermost rows and columns of a skeleton must be background (the binarised planes have a
// one-pixel background frame): no function here checks bounds, and pixels next to the frame
// are read with their eight neighbours.

// Direction codes of a leg: the step from a pixel to the neighbour it leads to. North is the
// previous row, west the previous column.
enum {
    BAL_LEG_NORTH = 1,
    BAL_LEG_SOUTH = 2,
    BAL_LEG_WEST = 3,
    BAL_LEG_EAST = 4,
    BAL_LEG_NORTH_WEST = 5,
    BAL_LEG_NORTH_EAST = 6,
    BAL_LEG_SOUTH_WEST = 7,
    BAL_LEG_SOUTH_EAST = 8,
    BAL_MAX_LEGS = 8,
};

// Finds the junctions of one skeleton, prunes spurs (up to 3 pixels at scale 1, 1 pixel at
// scale 2) and, at scale 1, short legs that cross the ridge flow, measures the three legs of
// each junction and appends the accepted ones to minutiae[*count...] (at most 255 in all).
// Each new minutia has the pixel quality at the junction as its quality, lowered for short
// legs; one whose quality ends at 9 or less is not kept. local_quality is not written. The
// first 255 junctions in raster order are examined, later ones dropped; a junction left with
// fewer than three skeleton neighbours (next to a deleted spur) is skipped.
//   skeleton      rows x cols, edited: spurs and stray legs are deleted
//   wavelength    not read
//   orientation   pixel orientation image (64..191, across the ridges, rows downwards)
//   endings       non-zero: valley skeleton, minutiae of type 1; 0: ridge skeleton, type 2
//   quality       pixel quality image (0..99)
//   neighbours    out, rows x cols: per skeleton pixel its number of skeleton neighbours (1
//                 an end point), 2 also marking a junction taken out, 0 for deleted pixels
//   scale         1 full resolution, 2 half resolution
// Never allocates.
void bal_extract_bifurcations(uint8_t *skeleton, const uint8_t *wavelength, const uint8_t *orientation, uint32_t rows,
                              uint32_t cols, int32_t endings, const uint8_t *quality, bal_minutia *minutiae,
                              uint8_t *count, uint8_t *neighbours, int32_t scale);

// Writes the skeleton neighbours of the pixel at index, in the order north-west, north,
// north-east, west, east, south-west, south, south-east, as legs (pixel index and direction
// code) into positions[] and directions[] (room for BAL_MAX_LEGS each). Returns the number of
// legs written; entries beyond it are not touched.
int32_t bal_find_bifurcation_legs(const uint8_t *skeleton, uint32_t cols, uint32_t index, uint32_t *positions,
                                  uint8_t *directions);

// One step along a skeleton line: from *position, tries the neighbours that lie ahead for
// *direction (the straight step first) and moves to the first skeleton pixel, updating both.
// Nothing changes when none is a skeleton pixel or the direction is not 1..8.
void bal_find_next_leg_direction(const uint8_t *skeleton, uint32_t cols, uint8_t *direction, uint32_t *position);

#endif
