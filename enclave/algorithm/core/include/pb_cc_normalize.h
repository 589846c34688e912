#ifndef HALVO_PB_CC_NORMALIZE_H
#define HALVO_PB_CC_NORMALIZE_H

// Brings the features of a large image into the coordinate range of a compact card (one
// byte of 0.1 mm, about 503 pixels): when the minutiae reach beyond 492 pixels but span at
// most 492, the whole record is moved towards the origin by whole orientation-field blocks
// (pixels when there is no orientation field) and the fields and image size are cropped to
// match. Changes the record in place; a null record is ignored.
//
// Design points left open by the format:
// - Points that the shift would move below 0 (minutiae, cores, deltas) are placed on 0.
// - fine_data of both fields is cropped with them (three fine cells per block), so that it
//   keeps 3 x rows by 3 x cols cells.
// - A frequency field without an orientation field is not cropped (the cut is counted in
//   orientation blocks).
// - Grids never wrap: a cut larger than a grid leaves it empty (0 rows, 0 columns, no data).
// - When a new grid cannot be allocated, nothing at all is changed; an orientation field
//   with rows but block size 0 leaves the record unchanged too.

#include "minutiae.h"

void pb_normalize_for_isocc(minutiastruct *record);

#endif
