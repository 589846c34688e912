// "PBIT" template to image: an image that decodes encodes back to the same bytes, and the
// image operations run on whatever geometry it has (small images, to keep runs fast).
#include <stdint.h>
#include <string.h>

#include "fuzz_check.h"
#include "pb_image_encode.h"
#include "pb_image_enhance.h"
#include "pb_image_operations.h"

// Feeds the input to the image decoder and, when an image comes out, encodes it again and puts it
// through the image operations. The same bytes serve as the template and as the source of the
// operations' parameters. The encoding is compared byte for byte, while the derived images are
// only released, so that part exercises the operations without judging their output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFu) return 0;
    pb_template *templ = pb_template_create(PB_TEMPLATE_TYPE_IMAGE, data, static_cast<uint32_t>(size));
    if (templ == nullptr) return 0;
    pb_image *image = nullptr;
    const pb_rc rc = pb_image_decode(templ, &image);
    check((rc == PB_RC_OK) == (image != nullptr));
    if (image != nullptr) {
        pb_template *again = nullptr;
        const pb_rc encoded = pb_image_encode(image, &again);
        const uint32_t pixels = pb_image_get_nbr_of_pixels(image);
        // An image without pixels still decodes, but its encoding must be refused.
        check(encoded == (pixels == 0 ? PB_RC_REFUSED : PB_RC_OK));
        if (again != nullptr)
            check(pb_template_get_data_size(again) == size && memcmp(pb_template_get_data(again), data, size) == 0);
        pb_template_delete(again);

        if (pixels <= 4096) {
            // Drives the varying parameters below, so an input repeats exactly. With 200 the flip
            // gets 4, the crop offsets are -2 and 1, and the scaled size is 0 by 15.
            const uint8_t a = size > 15 ? data[15] : 0;
            const uint16_t rows = pb_image_get_rows(image), cols = pb_image_get_cols(image);
            pb_image *derived[] = {
                pb_image_rotate(image, a, nullptr, nullptr),
                pb_image_flip(image, a % 7),
                pb_image_crop(image, uint16_t(rows / 2 + 1), cols, int32_t(a % 5) - 2, int32_t(a % 3) - 1),
                pb_image_scale_size(image, uint16_t(a % 40), uint16_t(a % 37)),
                pb_image_blend(image, image, int32_t(a % 9) - 4, int32_t(a % 11) - 5),
                pb_image_mask(image, a),
                pb_image_enhance_quality_advanced(image),
            };
            for (pb_image *d : derived) pb_image_delete(d);
        }
        pb_image_delete(image);
    }
    pb_template_delete(templ);
    return 0;
}
