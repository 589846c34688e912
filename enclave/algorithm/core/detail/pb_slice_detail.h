#ifndef HALVO_PB_SLICE_DETAIL_H
#define HALVO_PB_SLICE_DETAIL_H

// Steps of the slice extractor (pb_slice_extractor.h). Not a public header.

#include <stdint.h>

#include "minutiae.h"
#include "pb_rc.h"

namespace halvo::slice {

// Slice geometry in rows at full scale (500 dpi): height, step between slice tops, and the
// margin at a slice's inner edges whose minutiae the neighbouring slice decides.
struct Geometry {
    int32_t height, step, margin;
};

// How an image is cut. Processed pixels are those of the image at the working resolution w
// (half of them in the half-resolution mode, scale u = 2); record rows are at full scale.
struct Plan {
    Geometry geometry;     // the row of the geometry table for the session's slice rows
    int64_t v, w, u;       // the image's resolution, the working one, the scale
    int64_t rows, cols;    // whole image in processed pixels
    int64_t height, step;  // slice height and step in processed pixels
    int64_t count;         // number of slices
    // Rows [*top, *top + *height) of the given image (of image_rows rows) for slice i.
    void bounds(int64_t i, int64_t image_rows, int64_t *top, int64_t *height) const;
    // Record rows to add to the positions found in slice i (its top at full scale).
    int32_t shift(int64_t i) const;
};

// PB_RC_OK, or PB_RC_BAD_ARGUMENT for an image shorter than 24 / u processed rows or whose
// full-scale positions would not fit 16 signed bits. The resolution must not be 0.
pb_rc make_plan(int64_t image_rows, int64_t image_cols, int64_t resolution, int32_t slice_rows, bool half, Plan *plan);

// The slice extractor's merged result: the set the writers take, the stitched fields (no fine
// data) and the ordering centre.
struct Merged {
    minutiae_set set;
    bal_feature_field orientation;
    bal_feature_field frequency;
    int32_t centre_y, centre_x;
};

// Adds the minutiae of slice `index` (positions already in record rows) to the merged set:
// slice 0 keeps those above its bottom margin, later slices merge those between their margins
// with a merged minutia closer than 5 pixels whose direction differs by less than 32 (the
// first such one becomes the average of both), the last slice also keeps those below its top
// margin's counterpart at its bottom; at most 255 in all.
void merge_minutiae(minutiae_set &merged, const minutiae_set &slice, int32_t index, bool last, const Geometry &g);

// Stitches the fields of slice `index` (their y_offset its top in record rows) into the merged
// fields, whose buffers hold *capacity cells and grow (zero-filled) when needed. Block row k of
// the slice lands on merged row (k x block + y_offset) / block; slices after the first skip
// their first two block rows, which the slice before has filled. PB_RC_NOT_SUPPORTED when the
// slice lacks a field, its fields disagree, or a later slice's columns or block size differ
// from the merged ones; PB_RC_OUT_OF_RANGE beyond 255 block rows; PB_RC_NO_MEMORY.
pb_rc merge_fields(Merged &merged, const bal_feature_field &orientation, const bal_feature_field &frequency,
                   int32_t index, uint32_t *capacity);

}  // namespace halvo::slice

#endif
