/*
 * Converts between an image and a template of type PB_TEMPLATE_TYPE_IMAGE. Encoding fetches the
 * pixels, serialises them with the geometry and wraps the bytes in a template; decoding checks the
 * type, splits the data into parts and builds an owned image. Both clear the output first, so a
 * failed call leaves it null.
 */
#include "pb_image_encode.h"

#include "detail/pb_image_pixels.h"
#include "lib_memory.h"
#include "pb_pbimage.h"

pb_rc pb_image_encode(pb_image *image, pb_template **out_template) {
    if (out_template) *out_template = nullptr;
    if (!image || !out_template) return PB_RC_BAD_ARGUMENT;
    pb_rc rc;
    const uint8_t *pixels = halvo::detail::rendered_pixels(image, &rc);
    // Tested before the pixel pointer, so an empty image is refused whatever the rendering gave.
    if (uint32_t{image->rows} * image->cols == 0) return PB_RC_REFUSED;
    if (!pixels) return rc;
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    if (pb_fusion_pbimage_encode(pixels, image->rows, image->cols, image->vertical_resolution,
                                 image->horizontal_resolution, image->impression_type, &bytes, &size) != PB_RC_OK)
        return PB_RC_NO_MEMORY;
    *out_template = pb_template_create(PB_TEMPLATE_TYPE_IMAGE, bytes, size);
    // Freed whether or not the template could be made.
    lib_free(bytes);
    return *out_template ? PB_RC_OK : PB_RC_NO_MEMORY;
}

pb_rc pb_image_decode(const pb_template *templ, pb_image **out_image) {
    if (out_image) *out_image = nullptr;
    if (!templ || !out_image) return PB_RC_BAD_ARGUMENT;
    if (pb_template_get_type(templ) != PB_TEMPLATE_TYPE_IMAGE) return PB_RC_FAILED;
    const uint8_t *pixels = nullptr;
    // The parser fills horizontal before vertical resolution, while image_create_hlp takes
    // vertical first; keep the two orders apart.
    uint16_t rows = 0, cols = 0, horizontal_resolution = 0, vertical_resolution = 0;
    uint8_t impression_type = 0;
    if (pb_fusion_pbimage_to_parts(pb_template_get_data(templ), pb_template_get_data_size(templ), &pixels, &rows, &cols,
                                   &horizontal_resolution, &vertical_resolution, &impression_type) != PB_RC_OK)
        return PB_RC_REFUSED;
    *out_image = image_create_hlp(rows, cols, vertical_resolution, horizontal_resolution, pixels, impression_type, 0,
                                  nullptr, nullptr, 1);
    return *out_image ? PB_RC_OK : PB_RC_NO_MEMORY;
}
