/*
 * Builds, shares and tears down the reference-counted image record. An image either owns its pixel
 * buffer, borrows one from a caller, or holds an opened render source that turns into an owned
 * buffer the first time its pixels are asked for. The pixels_referenced flag records which case
 * applies and decides who frees pixels and mask, so code that swaps the buffer must keep the flag
 * in step. A separate reference mode goes from strong through soft to weak, and only a weak image
 * with a single reference may give up its pixels early. The last part maps image dimensions to a
 * sensor size class.
 */
#include "pb_image.h"

#include <string.h>

#include "detail/pb_refcount.h"
#include "lib_memory.h"

namespace {

// The cast comes before the multiplication because two uint16_t operands would otherwise be
// multiplied as signed int. The largest product, 65535 * 65535 = 4294836225, still fits uint32_t.
uint32_t pixel_count(uint16_t rows, uint16_t cols) { return static_cast<uint32_t>(rows) * cols; }

// Pixel and mask buffers are never requested with size 0, so that a null result always
// means out of memory.
uint8_t *alloc_plane(uint32_t count) { return static_cast<uint8_t *>(lib_malloc(count ? count : 1)); }

// Relies on zeroed memory: each field not set here starts as null or 0, and delete_image,
// pb_image_get_pixels and the getters read those zeros as "not there". The caller holds the first
// reference.
pb_image *alloc_image() {
    auto *image = static_cast<pb_image *>(lib_calloc(1, sizeof(pb_image)));
    if (!image) return nullptr;
    image->refcount = 1;
    image->liveness_score = PB_IMAGE_LIVENESS_NOT_COMPUTED;
    image->reference_mode = PB_IMAGE_MR_STRONG;
    image->destroy = delete_image;
    return image;
}

// Clears both pointers after closing, so a second call does nothing and close runs at most once
// per open. The source table itself is borrowed and must stay valid until then.
void close_render_source(pb_image *image) {
    if (!image->render_source) return;
    if (image->render_source->close) image->render_source->close(image->render_context);
    image->render_source = nullptr;
    image->render_context = nullptr;
}

// Sensor size classes: nominal areas in square pixels at 500 dpi and their codes.
constexpr uint32_t square_areas[7] = {87320, 38809, 24838, 16397, 13055, 9702, 6209};
constexpr int32_t square_codes[7] = {1, 2, 3, 4, 5, 6, 7};
// The zero entries keep the slots lined up with the codes, but they still take part in the
// nearest-area search. A rectangular area of up to 5821 is nearer to 0 than to 11643 and so ends
// with code 0, no class.
constexpr uint32_t rectangular_areas[7] = {87320, 0, 0, 15524, 11643, 0, 0};
constexpr int32_t rectangular_codes[7] = {1, 0, 0, 8, 9, 0, 0};

}  // namespace

// With copy set, the image gets its own buffer. Without it, the pointer is stored as it is, and a
// null result means the buffer still belongs to the caller and release has not been called.
pb_image *image_create_hlp(uint16_t rows, uint16_t cols, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                           const uint8_t *pixels, int32_t impression_type, int32_t shareable,
                           pb_image_release_fn release, void *context, int32_t copy) {
    pb_image *image = alloc_image();
    if (!image) return nullptr;
    const uint32_t count = pixel_count(rows, cols);
    if (copy) {
        image->pixels_referenced = 0;
        image->pixels = alloc_plane(count);
        if (!image->pixels) {
            lib_free(image);
            return nullptr;
        }
        // Null pixels are a valid request for a blank image: the plane is filled with 255, white.
        if (pixels)
            memcpy(image->pixels, pixels, count);
        else
            memset(image->pixels, 255, count);
    } else {
        // The image never writes through or frees a referenced buffer except by handing it
        // over (pb_image_mr_release), which the owner allows by making it non-const.
        image->pixels_referenced = 1;
        image->pixels = const_cast<uint8_t *>(pixels);
    }
    image->rows = rows;
    image->cols = cols;
    image->vertical_resolution = vertical_resolution;
    image->horizontal_resolution = horizontal_resolution;
    image->impression_type = impression_type;
    image->mr_size = count;
    image->pixels_shareable = shareable;
    image->release = release;
    image->release_context = context;
    return image;
}

pb_image *pb_image_create(uint16_t rows, uint16_t cols, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                          const uint8_t *pixels, int32_t impression_type) {
    return image_create_hlp(rows, cols, vertical_resolution, horizontal_resolution, pixels, impression_type, 0, nullptr,
                            nullptr, 1);
}

// Borrows the buffer with no release callback, so the caller must keep it alive as long as the
// image uses it and free it afterwards. It starts out shareable, which lets full-width crops point
// into it.
pb_image *pb_image_create_mr(uint16_t rows, uint16_t cols, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                             uint8_t *pixels, int32_t impression_type) {
    if (!pixels) return nullptr;
    return image_create_hlp(rows, cols, vertical_resolution, horizontal_resolution, pixels, impression_type, 1, nullptr,
                            nullptr, 0);
}

pb_image *pb_image_create_mre(uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                              uint16_t horizontal_resolution, uint8_t *pixels, int32_t impression_type,
                              uint32_t mr_size, int32_t is_const, pb_image_release_fn release, void *context) {
    if (!pixels) return nullptr;
    // An mr_size of 0 means the buffer size was not stated and skips the check. Otherwise a 100 x
    // 100 image with an mr_size of 9999 is refused.
    if (mr_size != 0 && pixel_count(rows, cols) > mr_size) return nullptr;
    pb_image *image = image_create_hlp(rows, cols, vertical_resolution, horizontal_resolution, pixels, impression_type,
                                       is_const == 0 ? 1 : 0, release, context, 0);
    // Replaces the pixel count stored by the helper, also with 0, for which pb_image_get_mr_size
    // falls back to rows * cols.
    if (image) image->mr_size = mr_size;
    return image;
}

pb_image *pb_image_create_render(const pb_image_renderI *source, void *arg0, int32_t arg1, int32_t arg2, void *arg3) {
    if (!source || !source->open || !source->render) return nullptr;
    pb_image *image = alloc_image();
    if (!image) return nullptr;
    // The source writes the geometry straight into the record, so sizes are known before anything
    // is rendered.
    if (source->open(arg0, arg1, arg2, arg3, &image->render_context, &image->rows, &image->cols,
                     &image->vertical_resolution, &image->horizontal_resolution, &image->impression_type) != 0) {
        // render_source is still unset and nothing else is attached, so freeing the bare record is
        // enough. A source whose open failed is not closed.
        lib_free(image);
        return nullptr;
    }
    image->render_source = source;
    return image;
}

pb_image *pb_image_retain(pb_image *image) { return halvo::detail::retain(image); }

void pb_image_delete(pb_image *image) { halvo::detail::release(image); }

int32_t pb_image_get_num_refs(const pb_image *image) { return image ? image->refcount : 0; }

// Runs the owner's callback, if one is still set, and frees pixels and mask only when the image
// owns them. The mask follows the ownership of the pixels, so the two must not be mixed.
void delete_image(pb_image *image) {
    if (image->release) image->release(image->release_context);
    if (!image->pixels_referenced) {
        lib_free(image->pixels);
        lib_free(image->mask);
    }
    // Only has work to do when the pixels were never asked for, since rendering already closes the
    // source.
    close_render_source(image);
    pb_quality_delete(image->quality);
    lib_free(image);
}

uint16_t pb_image_get_rows(const pb_image *image) { return image ? image->rows : 0; }
uint16_t pb_image_get_cols(const pb_image *image) { return image ? image->cols : 0; }
uint16_t pb_image_get_vertical_resolution(const pb_image *image) { return image ? image->vertical_resolution : 0; }
uint16_t pb_image_get_horizontal_resolution(const pb_image *image) { return image ? image->horizontal_resolution : 0; }
int32_t pb_image_get_impression_type(const pb_image *image) { return image ? image->impression_type : 0; }
uint8_t *pb_image_get_mask(const pb_image *image) { return image ? image->mask : nullptr; }
uint32_t pb_image_get_nbr_of_pixels(const pb_image *image) { return image ? pixel_count(image->rows, image->cols) : 0; }
uint32_t pb_image_get_mr_size(const pb_image *image) {
    if (!image) return 0;
    return image->mr_size ? image->mr_size : pixel_count(image->rows, image->cols);
}

// Renders on first use, which is why the image is not const. The pointer belongs to the image and
// must not be freed by the caller.
uint8_t *pb_image_get_pixels(pb_image *image) {
    if (!image) return nullptr;
    if (image->render_source) {
        // The source is used once, whatever happens here. A render that reports failure
        // leaves the image without pixels rather than with a buffer of undefined bytes.
        const uint32_t count = pixel_count(image->rows, image->cols);
        uint8_t *buffer = alloc_plane(count);
        if (buffer && image->render_source->render(image->render_context, 0, 0, image->rows, image->cols, image->cols,
                                                   buffer) != 0) {
            lib_free(buffer);
            buffer = nullptr;
        }
        // With the source cleared, later calls return the stored pointer directly. After a failure
        // that pointer is null and the render is not tried again.
        close_render_source(image);
        image->pixels = buffer;
        image->pixels_referenced = 0;
    }
    return image->pixels;
}

// A null mask means different things by ownership: a borrowing image loses its mask, while an
// owning one gets a plane filled with 255.
pb_rc pb_image_add_mask(pb_image *image, const uint8_t *mask) {
    if (!image) return PB_RC_BAD_ARGUMENT;
    if (image->pixels_referenced) {
        image->mask = const_cast<uint8_t *>(mask);  // the owner's buffer, never freed here
        return PB_RC_OK;
    }
    const uint32_t count = pixel_count(image->rows, image->cols);
    uint8_t *copy = alloc_plane(count);
    if (!copy) return PB_RC_NO_MEMORY;
    if (mask)
        memcpy(copy, mask, count);
    else
        memset(copy, 255, count);
    // The old mask goes only once the new copy is complete, so running out of memory leaves it in
    // place, and passing the image's own mask works.
    lib_free(image->mask);
    image->mask = copy;
    return PB_RC_OK;
}

uint8_t pb_image_get_quality(const pb_image *image) {
    return image && image->quality ? image->quality->image_quality : 0;
}
uint16_t pb_image_get_fingerprint_area(const pb_image *image) {
    return image && image->quality ? image->quality->area : 0;
}
uint8_t pb_image_get_fingerprint_condition(const pb_image *image) {
    return image && image->quality ? image->quality->condition : 0;
}
// The pointer is borrowed: no reference is added for the caller.
pb_quality *pb_image_get_quality_values(const pb_image *image) { return image ? image->quality : nullptr; }

// The image takes its own reference, so the caller still has to drop the one it holds, as
// pb_image_copy does.
pb_quality *pb_image_set_quality_values(pb_image *image, pb_quality *quality) {
    if (!image) return nullptr;
    // Retain before release: setting the attached record again must not free it.
    pb_quality_retain(quality);
    pb_quality_delete(image->quality);
    image->quality = quality;
    return quality;
}

uint16_t pb_image_get_liveness_score(const pb_image *image) { return image ? image->liveness_score : 0; }
void pb_image_set_liveness_score(pb_image *image, uint16_t score) {
    if (image) image->liveness_score = score;
}

int32_t pb_image_get_mr_const(const pb_image *image) { return image && image->pixels_shareable == 0 ? 1 : 0; }
// Stored inverted as pixels_shareable. Making an image const turns later full-width crops into
// copies; views that exist already are unaffected.
void pb_image_set_mr_const(pb_image *image, int32_t is_const) {
    if (image) image->pixels_shareable = is_const == 0 ? 1 : 0;
}

// Only a strong image changes; a weak one stays weak. The returned previous mode tells the caller
// whether this call made the change.
int32_t pb_image_mr_soft(pb_image *image) {
    if (!image) return PB_IMAGE_MR_STRONG;
    const int32_t previous = image->reference_mode;
    if (previous == PB_IMAGE_MR_STRONG) image->reference_mode = PB_IMAGE_MR_SOFT;
    return previous;
}

void pb_image_mr_weak(pb_image *image) {
    if (image) image->reference_mode = PB_IMAGE_MR_WEAK;
}

// Completes the step begun by pb_image_mr_soft. An image that is still strong is left alone,
// unlike in pb_image_mr_weak.
void pb_image_mr_weakify(pb_image *image) {
    if (image && image->reference_mode == PB_IMAGE_MR_SOFT) image->reference_mode = PB_IMAGE_MR_WEAK;
}

int32_t pb_image_is_mr_weak(const pb_image *image) {
    return image && image->reference_mode == PB_IMAGE_MR_WEAK ? 1 : 0;
}

// Gives up the pixels while the record lives on, and returns 1 only if something was given up. A
// crop view holds a reference on its parent, so a parent with live views is refused here.
int32_t pb_image_mr_release(pb_image *image, pb_image_release_fn release) {
    if (!image || image->refcount != 1 || image->reference_mode != PB_IMAGE_MR_WEAK) return 0;
    if (release) {
        // Hand-over: the caller frees the buffer with release from now on.
        if (!image->pixels || image->render_source) return 0;
        if (image->pixels_referenced) {
            // Hand-over works only if calling release on the pixel pointer equals the stored
            // callback. A crop view's context is its parent image, not its pixels, so it never
            // qualifies.
            if (release != image->release || image->pixels != image->release_context) return 0;
            image->release = nullptr;
            image->release_context = nullptr;
        } else if (release != lib_free && release != free_mem) {
            return 0;
        }
        // The pointer is not returned, so the caller must have fetched it before this call.
        image->pixels = nullptr;
        return 1;
    }
    if (image->render_source) {
        close_render_source(image);
        return 1;
    }
    if (!image->pixels) return 0;
    if (image->pixels_referenced) {
        // Without a callback the borrowed buffer cannot be freed from here, so nothing is
        // released.
        if (!image->release) return 0;
        image->release(image->release_context);
        // Cleared so that delete_image does not run the callback a second time.
        image->release = nullptr;
        image->release_context = nullptr;
    } else {
        lib_free(image->pixels);
    }
    image->pixels = nullptr;
    return 1;
}

int32_t pb_image_get_sensor_size(const pb_image *image) {
    if (!image) return 0;
    return pb_image_size_to_sensor_size(image->rows, image->cols, image->vertical_resolution,
                                        image->horizontal_resolution);
}

// Scales both sides to 500 dpi, picks a table by aspect ratio and returns the code of the nearest
// area. For 160 x 160 at 500 dpi the area is 25600, nearest to 24838, code 3. For 200 x 100 the
// aspect is 50 and the area 20000, nearest to 15524, code 8.
int32_t pb_image_size_to_sensor_size(uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                                     uint16_t horizontal_resolution) {
    // Without a resolution the size at 500 dpi is unknown: no class.
    if (vertical_resolution == 0 || horizontal_resolution == 0) return 0;
    // Size at 500 dpi, truncating, kept to 16 bits.
    const auto w = static_cast<uint16_t>(static_cast<uint32_t>(cols) * 500 / horizontal_resolution);
    const auto h = static_cast<uint16_t>(static_cast<uint32_t>(rows) * 500 / vertical_resolution);
    const uint32_t shorter = w < h ? w : h;
    const uint32_t longer = w < h ? h : w;
    // Both sides can truncate to 0, as 1 pixel at 1000 dpi does, and the next line divides by the
    // longer one.
    if (longer == 0) return 0;
    const uint32_t aspect = shorter * 100 / longer;
    const uint32_t area = shorter * longer;
    // The limit itself is rectangular: 120 x 200 gives 60 and uses the rectangular table, 122 x
    // 200 gives 61 and uses the square one.
    const bool square = aspect > 60;
    const uint32_t *areas = square ? square_areas : rectangular_areas;
    const int32_t *codes = square ? square_codes : rectangular_codes;
    int best = 0;
    int64_t best_distance = INT64_MAX;
    for (int i = 0; i < 7; ++i) {
        // Widened to signed 64 bits because the area may be smaller than the table entry.
        int64_t distance = static_cast<int64_t>(area) - areas[i];
        if (distance < 0) distance = -distance;
        if (distance < best_distance) {  // strict: the lower slot wins a tie
            best_distance = distance;
            best = i;
        }
    }
    return codes[best];
}
