#ifndef HALVO_PB_IMAGE_QUALITY_H
#define HALVO_PB_IMAGE_QUALITY_H

#include <stdint.h>

#include "pb_finger.h"
#include "pb_image.h"
#include "pb_rc.h"
#include "pb_session.h"

// Image quality before extraction, and whether a finger has stopped moving. The session
// argument is not used.

// Quality, fingerprint area (square millimetres) and condition of the image, from the quality
// kernel at its native 500 dpi (250 dpi). An image within 8 dpi (4 dpi) of it is used as it
// is; one within that distance once halved or doubled is halved or doubled; any other is
// rescaled to exactly 500 (250) dpi
// first. The record is attached to the image (replacing one attached before) and, with a
// second reference that the caller releases, written to out_quality when that is given.
// PB_RC_OK; PB_RC_BAD_ARGUMENT without an image or its pixels; PB_RC_FAILED when the vertical
// resolution is 0 or differs from the horizontal one; PB_RC_NO_MEMORY; or the kernel's code
// through pb_rc_convert_from_pbi. On failure nothing is attached and out_quality is not
// written (except the null it receives when the record itself cannot be made).
pb_rc pb_compute_quality_500(pb_session *session, pb_image *image, pb_quality **out_quality);
pb_rc pb_compute_quality_250(pb_session *session, pb_image *image, pb_quality **out_quality);

// Stable (1) when the two frames differ in at most a tenth of their pixels
// (bal_image_difference_scale), else 0; out_stable is written on every path, 0 on failure.
// The 250 dpi form compares at half resolution when the second frame is within 9 dpi of 250.
// PB_RC_OK; PB_RC_BAD_ARGUMENT for a missing argument, frames without pixels or frames of
// different sizes; PB_RC_NO_MEMORY when a render-backed frame cannot be rendered.
pb_rc pb_finger_stable_500(pb_session *session, pb_image *first, pb_image *second, int32_t *out_stable);
pb_rc pb_finger_stable_250(pb_session *session, pb_image *first, pb_image *second, int32_t *out_stable);

#endif
