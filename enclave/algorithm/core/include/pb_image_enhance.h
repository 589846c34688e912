#ifndef HALVO_PB_IMAGE_ENHANCE_H
#define HALVO_PB_IMAGE_ENHANCE_H

#include <stdint.h>

#include "pb_image.h"

// Background fill outside a foreground mask and the two enhancement pipelines. Each function
// returns a new owned image with one reference (mr-const, strong mode, no quality record,
// liveness 0xFFFF, the source's resolutions and impression type), or null when an argument is
// missing, the source has no pixels, or an allocation or kernel fails. Render-backed sources
// are rendered first.

// Pixels outside the mask (mask byte 0) replaced by a smooth continuation of the grey levels
// along the mask's edge (bal_mask_image); without a mask a plain copy. White when pixels is
// null. The new image has no mask.
pb_image *pb_image_create_mask(uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                               uint16_t horizontal_resolution, const uint8_t *pixels, int32_t impression_type,
                               const uint8_t *mask);
// pb_image_create_mask of the image with the mask of its pixels that differ from value
// (bal_get_mask): pixels equal to value count as background.
pb_image *pb_image_mask(pb_image *image, uint8_t value);

// Preview: bal_enhance_quality at the image's own size (all white without a finger). The new
// image's mask is a copy of the source's, or 255 everywhere when the source has none.
pb_image *pb_image_enhance_quality(pb_image *image);
// Contrast enhancement over 8-pixel blocks: segmentation, local normalisation to mean 150 and
// deviation 120, then eight rounds of a box blur followed by a 33 % stretch of the finger's
// grey levels; white becomes 254. Without a finger every pixel is 254. Mask as in the preview.
pb_image *pb_image_enhance_quality_advanced(pb_image *image);

#endif
