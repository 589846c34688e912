#ifndef HALVO_PB_IMAGE_PIXELS_H
#define HALVO_PB_IMAGE_PIXELS_H

#include "pb_image.h"
#include "pb_rc.h"

namespace halvo::detail {

// Pixels of an image, a render-backed one rendered first. Null when there are none, with
// *rc telling why: the rendering ran out of memory (PB_RC_NO_MEMORY), or the pixels were
// released (PB_RC_BAD_ARGUMENT).
inline const uint8_t *rendered_pixels(pb_image *image, pb_rc *rc) {
    const bool rendering = image->render_source != nullptr;
    const uint8_t *pixels = pb_image_get_pixels(image);
    *rc = pixels ? PB_RC_OK : rendering ? PB_RC_NO_MEMORY : PB_RC_BAD_ARGUMENT;
    return pixels;
}

}  // namespace halvo::detail

#endif
