#include "pb_image_enhance.h"

#include <string.h>

#include "../image/detail/scratch.h"
#include "bal_blur.h"
#include "bal_image.h"
#include "bal_normalize.h"
#include "bal_quality.h"
#include "bal_segmentation.h"
#include "lib_memory.h"

using halvo::detail::Scratch;

namespace {

uint32_t area(const pb_image *image) { return uint32_t{image->rows} * image->cols; }

// New owned image with the source's geometry, resolutions and impression type: a copy of
// pixels, or white without them.
pb_image *owned_like(const pb_image *source, const uint8_t *pixels) {
    return image_create_hlp(source->rows, source->cols, source->vertical_resolution, source->horizontal_resolution,
                            pixels, source->impression_type, 0, nullptr, nullptr, 1);
}

// The enhanced image carries the source's mask, or says "all finger" when the source has none.
pb_image *with_source_mask(pb_image *enhanced, const pb_image *source) {
    if (pb_image_add_mask(enhanced, source->mask) != PB_RC_OK) {
        pb_image_delete(enhanced);
        return nullptr;
    }
    return enhanced;
}

// Blocks of the contrast enhancement, pixels.
constexpr int32_t kBlock = 8;

// Segmentation, then local normalisation over the finger blocks, then rounds of smoothing,
// each followed by a stretch that clips a third of the finger's grey levels at either end:
// ridges and valleys are pushed apart while the noise between them is smoothed away. Works
// in place; BAL_OK or the failing kernel's code.
int32_t enhance_contrast(uint8_t *pixels, int32_t rows, int32_t cols) {
    const int32_t block_rows = rows / kBlock, block_cols = cols / kBlock;
    const size_t blocks = size_t(block_rows) * size_t(block_cols);
    Scratch<uint8_t> block_mask(blocks);
    if (!block_mask) return BAL_NO_MEMORY;
    uint8_t *mask = block_mask.get();
    // A segmentation that cannot be made for this geometry counts every block as finger;
    // running out of memory fails the enhancement like every other step.
    const int32_t segmented = bal_segment_image(pixels, uint32_t(rows), uint32_t(cols), uint32_t(block_rows),
                                                uint32_t(block_cols), kBlock, mask);
    if (segmented == BAL_NO_MEMORY) return segmented;
    if (segmented != BAL_OK) memset(mask, 1, blocks);
    if (const int32_t rc =
            bal_normalize_locally(pixels, rows, cols, mask, kBlock, block_rows, block_cols, 150, 120, pixels);
        rc != BAL_OK)
        return rc;
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        if (const int32_t rc = bal_blur_uint8(pixels, uint32_t(rows), uint32_t(cols), pixels); rc != BAL_OK) return rc;
        bal_stretch_segmented(pixels, rows, cols, 33, mask, block_rows, block_cols, kBlock, pixels);
    }
    return BAL_OK;
}

}  // namespace

pb_image *pb_image_create_mask(uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                               uint16_t horizontal_resolution, const uint8_t *pixels, int32_t impression_type,
                               const uint8_t *mask) {
    pb_image *image = image_create_hlp(rows, cols, vertical_resolution, horizontal_resolution, pixels, impression_type,
                                       0, nullptr, nullptr, 1);
    if (!image || !mask) return image;
    if (bal_mask_image(image->pixels, rows, cols, mask, image->pixels) != BAL_OK) {
        pb_image_delete(image);
        return nullptr;
    }
    return image;
}

pb_image *pb_image_mask(pb_image *image, uint8_t value) {
    if (!image) return nullptr;
    const uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return nullptr;
    Scratch<uint8_t> mask(area(image));
    if (!mask) return nullptr;
    bal_get_mask(pixels, image->rows, image->cols, value, mask.get());
    return pb_image_create_mask(image->rows, image->cols, image->vertical_resolution, image->horizontal_resolution,
                                pixels, image->impression_type, mask.get());
}

pb_image *pb_image_enhance_quality(pb_image *image) {
    if (!image) return nullptr;
    const uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return nullptr;
    pb_image *enhanced = owned_like(image, nullptr);
    if (!enhanced) return nullptr;
    if (bal_enhance_quality(pixels, image->rows, image->cols, image->rows, image->cols, enhanced->pixels) != BAL_OK) {
        pb_image_delete(enhanced);
        return nullptr;
    }
    return with_source_mask(enhanced, image);
}

pb_image *pb_image_enhance_quality_advanced(pb_image *image) {
    if (!image) return nullptr;
    const uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return nullptr;
    const int32_t rows = image->rows, cols = image->cols;
    pb_image *enhanced = owned_like(image, pixels);
    if (!enhanced) return nullptr;
    uint8_t *out = enhanced->pixels;
    if (!bal_finger_is_present(pixels, uint32_t(rows), uint32_t(cols))) {
        memset(out, 254, area(image));
        return with_source_mask(enhanced, image);
    }
    if (enhance_contrast(out, rows, cols) != BAL_OK) {
        pb_image_delete(enhanced);
        return nullptr;
    }
    for (uint32_t i = 0, n = area(image); i < n; ++i)
        if (out[i] == 255) out[i] = 254;
    return with_source_mask(enhanced, image);
}
