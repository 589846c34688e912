#ifndef HALVO_PB_SLICE_EXTRACTOR_H
#define HALVO_PB_SLICE_EXTRACTOR_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"

// Minutiae template from an image taller than the pipeline handles well (a swipe sensor's
// long image): the image is cut into overlapping horizontal slices, each slice is extracted
// on its own (bal_extract_template), its minutiae are moved into whole-image coordinates and
// those found twice in an overlap are merged; for the ehm types the slices' orientation and
// frequency fields are stitched. Behind the pb_extractorI tables slice_extractor,
// slice_speed_extractor and slice_speedmem_extractor (pb_algorithm_chain.h).
//
// Slices: the session's "slice_rows" S (at most 96) picks a slice height and a step between
// slice tops, in rows at 500 dpi: 48 every 12, 60 every 24, 72 every 36, 84 every 48, or 96
// every 60 rows (row (S - 48) / 12, or the last one for S below 48); consecutive slices
// overlap by 36 rows and a margin of 12 rows at each inner edge of a slice is left to its
// neighbour. Minutiae of neighbouring slices closer than 5 pixels whose directions differ by
// less than 32 byte-angle units become one, at their average.

// Working resolution of an image of the given resolution: itself within 8 dpi of 500 (4 of 250
// in the half-resolution mode), else its half or its double when that lands within the
// tolerance, else exactly 500 (250).
uint16_t slice_working_resolution(uint16_t resolution, int32_t half_resolution);

// Extractor slots: slice_extract_template_ext with mode 0, BAL_EXTRACT_SPEED and
// BAL_EXTRACT_HALF_RESOLUTION.
pb_rc slice_extract_template(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                             pb_template **template_out);
pb_rc slice_extract_template_speed(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                   pb_template **template_out);
pb_rc slice_extract_template_speedmem(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                      pb_template **template_out);

// Types: 1 and 4 (ISO/IEC 19794-2, 2011 and 2005), 3 and 6 (ANSI INCITS 378, 2009 and 2004),
// 2 and 5 (compact card with the proprietary extension, 2011 and 2005 layout), 67 (fusion form
// with the fields) and 73 (EHM form, made as type 67). Settings "pb.minutiae_order" and
// "pb.max_minutiae" as the embedded extractor reads them (the maximum applies per slice). The
// mode's BAL_EXTRACT_OWNS_PIXELS is ignored: the slices' pixels are never the call's.
// An image that is not mr-const has its pixels released afterwards when pb_image_mr_release
// allows it.
// PB_RC_OK with a new template in *template_out (untouched on failure); PB_RC_FAILED for a
// zero or unequal resolution or another type; PB_RC_BAD_ARGUMENT without image, pixels or
// output, for an image shorter than 24 rows at the working resolution (12 in the
// half-resolution mode) or one whose positions would leave the records' 16-bit range;
// PB_RC_NOT_SUPPORTED when a slice lacks the fields the ehm types need or they disagree;
// PB_RC_OUT_OF_RANGE when the stitched fields would exceed 255 block rows; PB_RC_NO_MEMORY;
// otherwise a slice's extraction or the writer's code through pb_rc_convert_from_pbi.
pb_rc slice_extract_template_ext(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                 pb_template **template_out, uint16_t mode);

// Both output resolutions the working resolution of the vertical one; rows and columns scaled
// by it from each direction's resolution (truncating). A zero resolution, or a size beyond 16
// bits, leaves the inputs unchanged.
void slice_extract_pref_idim(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                             uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                             uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols);
void slice_extract_pref_idim_speed(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                                   uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                                   uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols);
void slice_extract_pref_idim_speedmem(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                                      uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                                      uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols);

#endif
