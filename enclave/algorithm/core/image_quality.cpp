#include "pb_image_quality.h"

#include "bal_quality.h"
#include "detail/pb_image_pixels.h"
#include "pb_image_operations.h"

using halvo::detail::rendered_pixels;

namespace {

// The quality kernel's native resolution, how far from it an image may be and still be used
// as it is, and the kernel's scale argument there.
struct Native {
    uint32_t dpi;
    uint32_t tolerance;
    int32_t scale;
};
constexpr Native kFull = {500, 8, 1};
constexpr Native kHalf = {250, 4, 2};

uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Resolution at which the kernel sees an image of r dpi: r itself, r halved or doubled when
// that lands within tolerance of the native resolution, else exactly the native resolution.
uint32_t working_resolution(uint32_t r, const Native &native) {
    if (distance(r, native.dpi) <= native.tolerance) return r;
    if (distance(r / 2, native.dpi) <= native.tolerance) return r / 2;
    if (distance(2 * r, native.dpi) <= native.tolerance) return 2 * r;
    return native.dpi;
}

// Finger area in square millimetres from n foreground pixels at h dpi: 388 square pixels per
// square millimetre at 500 dpi (500 / 25.4 squared, as 4 x 97), every division truncating and
// the products wrapping as the stored values were computed: modulo 2^32 at 500 dpi, modulo
// 2^30 at 250 dpi.
uint32_t area_mm2(uint32_t n, uint32_t h, const Native &native) {
    if (native.dpi == kFull.dpi) return n * (250000u / h) / 4 / 97 / h;
    return ((n * (62500u / h)) & 0x3FFFFFFFu) / 97 / h;
}

pb_rc compute_quality(pb_image *image, pb_quality **out_quality, const Native &native) {
    if (!image) return PB_RC_BAD_ARGUMENT;
    const uint32_t r = image->vertical_resolution;
    if (r == 0 || r != image->horizontal_resolution) return PB_RC_FAILED;
    pb_rc rc;
    if (!rendered_pixels(image, &rc)) return rc;
    const uint32_t h = working_resolution(r, native);
    pb_image *work = image;
    if (h != r && pb_image_get_nbr_of_pixels(image) != 0) {
        work = pb_image_scale_res(image, uint16_t(h), uint16_t(h));
        if (!work) return PB_RC_NO_MEMORY;
    }
    uint8_t quality = 0, condition = 0;
    uint32_t foreground = 0;
    const int32_t code =
        bal_image_quality_scale(work->pixels, work->rows, work->cols, &quality, &foreground, &condition, native.scale);
    const uint32_t pixels = pb_image_get_nbr_of_pixels(work);
    if (work != image) pb_image_delete(work);
    if (code != 0) return pb_rc_convert_from_pbi(code);
    const uint32_t area = area_mm2(foreground < pixels ? foreground : pixels, h, native);
    pb_quality *record = pb_quality_create(quality, uint16_t(area), condition);
    if (out_quality) *out_quality = record;
    if (!record) return PB_RC_NO_MEMORY;
    pb_image_set_quality_values(image, record);
    if (!out_quality) pb_quality_delete(record);  // the image holds the only reference
    return PB_RC_OK;
}

// A tenth of the frame may change between two frames of a finger at rest.
pb_rc finger_stable(pb_image *first, pb_image *second, int32_t *out_stable, int32_t scale) {
    if (out_stable) *out_stable = 0;
    if (!first || !second || !out_stable) return PB_RC_BAD_ARGUMENT;
    if (first->rows != second->rows || first->cols != second->cols) return PB_RC_BAD_ARGUMENT;
    pb_rc rc;
    const uint8_t *a = rendered_pixels(first, &rc);
    if (!a) return rc;
    const uint8_t *b = rendered_pixels(second, &rc);
    if (!b) return rc;
    const uint32_t changed = bal_image_difference_scale(a, b, second->rows, second->cols, scale);
    *out_stable = changed <= pb_image_get_nbr_of_pixels(second) / 10 ? 1 : 0;
    return PB_RC_OK;
}

}  // namespace

pb_rc pb_compute_quality_500(pb_session *, pb_image *image, pb_quality **out_quality) {
    return compute_quality(image, out_quality, kFull);
}

pb_rc pb_compute_quality_250(pb_session *, pb_image *image, pb_quality **out_quality) {
    return compute_quality(image, out_quality, kHalf);
}

pb_rc pb_finger_stable_500(pb_session *, pb_image *first, pb_image *second, int32_t *out_stable) {
    return finger_stable(first, second, out_stable, 1);
}

// Half-resolution frames are compared at their own size.
pb_rc pb_finger_stable_250(pb_session *, pb_image *first, pb_image *second, int32_t *out_stable) {
    const uint16_t r = second ? second->vertical_resolution : 0;
    return finger_stable(first, second, out_stable, r >= 241 && r <= 259 ? 2 : 1);
}
