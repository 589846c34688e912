#ifndef HALVO_PB_IMAGE_ENCODE_H
#define HALVO_PB_IMAGE_ENCODE_H

#include "pb_image.h"
#include "pb_rc.h"
#include "pb_template.h"

// An image as a template of type 71 (PB_TEMPLATE_TYPE_IMAGE, the "PBIT" layout of
// pb_pbimage.h) and back.

// The out template (one reference) holds the image's pixels, geometry, resolutions and
// impression type; null first. A render-backed image is rendered first. PB_RC_OK;
// PB_RC_BAD_ARGUMENT for a missing argument or an image whose pixels were released;
// PB_RC_REFUSED for an empty image (rows x cols = 0); PB_RC_NO_MEMORY.
pb_rc pb_image_encode(pb_image *image, pb_template **out_template);

// The out image (one reference, owning a copy of the pixels) is null first. PB_RC_OK;
// PB_RC_BAD_ARGUMENT for a missing argument; PB_RC_FAILED for a template whose type is not
// 71; PB_RC_REFUSED for bytes that are not a "PBIT" image; PB_RC_NO_MEMORY.
pb_rc pb_image_decode(const pb_template *templ, pb_image **out_image);

#endif
