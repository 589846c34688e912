/*
 * Derives new images from existing ones: copies, crops, scalings, rotations, flips, negatives and
 * overlays. Most operations fetch the source's pixels first, which renders a source that is still
 * pending, and then write into a newly owned white image or a copy. Cropping differs: a full-width
 * window of a shareable image becomes a view that keeps its parent alive, and other windows are
 * copied or rendered on their own. Masks made here come from lib_malloc and are attached only to
 * images that own their pixels, because delete_image frees both together.
 */
#include "pb_image_operations.h"

#include <string.h>

#include "bal_draw_rotate.h"
#include "bal_scale.h"
#include "lib_memory.h"

namespace {

// Unsigned 32-bit arithmetic holds the product of any two 16-bit values, which covers pixel counts
// as well as the size times resolution products used for scaling.
uint32_t area(uint32_t rows, uint32_t cols) { return rows * cols; }

// Never requests 0 bytes, so that null always means out of memory.
uint8_t *alloc_plane(uint32_t count) { return static_cast<uint8_t *>(lib_malloc(count ? count : 1)); }

// New owned image: a copy of pixels, or white without them.
pb_image *owned_image(uint16_t rows, uint16_t cols, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                      const uint8_t *pixels, int32_t impression_type) {
    return image_create_hlp(rows, cols, vertical_resolution, horizontal_resolution, pixels, impression_type, 0, nullptr,
                            nullptr, 1);
}

// New white image with the source's resolutions and impression type.
pb_image *white_like(const pb_image *source, uint16_t rows, uint16_t cols) {
    return owned_image(rows, cols, source->vertical_resolution, source->horizontal_resolution, nullptr,
                       source->impression_type);
}

// Owned copy of the image, rendered first; null without pixels or memory.
pb_image *rendered_copy(pb_image *image) {
    // May render and close the source's render source, so the source record can change even though
    // its picture does not.
    const uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return nullptr;
    return owned_image(image->rows, image->cols, image->vertical_resolution, image->horizontal_resolution, pixels,
                       image->impression_type);
}

// New image owning a lib_malloc buffer of rows x cols pixels; the buffer is freed when the
// record cannot be made.
pb_image *adopt_pixels(const pb_image *source, uint16_t rows, uint16_t cols, uint8_t *buffer) {
    // Created in reference mode to avoid copying the buffer. On failure the buffer is already
    // freed, so callers must not free it again.
    pb_image *image = image_create_hlp(rows, cols, source->vertical_resolution, source->horizontal_resolution, buffer,
                                       source->impression_type, 0, nullptr, nullptr, 0);
    if (!image) {
        lib_free(buffer);
        return nullptr;
    }
    // Turns the borrowed buffer into an owned one, so that delete_image frees it with lib_free.
    image->pixels_referenced = 0;
    return image;
}

// The image owns the mask from here on (it owns its pixels).
void attach_mask(pb_image *image, uint8_t *mask) { image->mask = mask; }

// The crop view's release callback: gives back the reference the view holds on its parent.
void release_parent(void *parent) { pb_image_delete(static_cast<pb_image *>(parent)); }

// A view needs its rows contiguous in the parent's buffer, hence full width and no left offset,
// and fully inside it. With a 300 x 200 source, 100 rows from top 50 qualify; from top 250 they
// would end at 350, so the crop is copied and padded. The 64-bit sum keeps a large top from
// overflowing.
bool is_view_window(const pb_image *source, uint16_t rows, uint16_t cols, int32_t top, int32_t left) {
    return source->pixels_shareable != 0 && source->pixels != nullptr && cols == source->cols && left == 0 &&
           top >= 0 && int64_t{top} + rows <= source->rows;
}

// Points into the parent's buffer instead of copying. The view is created as not shareable, so
// cropping it again makes a copy rather than a chain of views.
pb_image *crop_view(pb_image *source, uint16_t rows, int32_t top) {
    const uint32_t offset = area(uint32_t(top), source->cols);
    pb_image *view = image_create_hlp(rows, source->cols, source->vertical_resolution, source->horizontal_resolution,
                                      source->pixels + offset, source->impression_type, 0, release_parent, source, 0);
    if (!view) return nullptr;
    // Taken only after the view exists, so a failed creation leaves the parent's count untouched.
    // release_parent gives this reference back.
    pb_image_retain(source);
    if (source->mask) view->mask = source->mask + offset;
    return view;
}

// Length of the part of [start, start + length) that lies in [0, limit), and where it begins.
struct Span {
    int64_t begin;  // in the source
    int64_t count;  // 0 when nothing overlaps
};
// Clips a range to the source: start -10 and length 50 against limit 100 give begin 0 and count
// 40. When count is 0, begin may lie past the limit, as with start 120, so check count before
// using it.
Span overlap(int64_t start, int64_t length, int64_t limit) {
    const int64_t begin = start > 0 ? start : 0;
    const int64_t end = start + length < limit ? start + length : limit;
    return {begin, end > begin ? end - begin : 0};
}

// The result has the requested size whatever the overlap; parts outside the source stay white.
pb_image *crop_copy(pb_image *source, uint16_t rows, uint16_t cols, int32_t top, int32_t left) {
    pb_image *crop = white_like(source, rows, cols);
    if (!crop) return nullptr;
    const Span r = overlap(top, rows, source->rows), c = overlap(left, cols, source->cols);
    // A window entirely outside the source is no error and gives an all-white image.
    if (r.count == 0 || c.count == 0) return crop;
    // Skips the white border above and to the left. With top -10, left -5 and 100 columns, the
    // first source pixel lands at 10 * 100 + 5 = 1005.
    uint8_t *dst = crop->pixels + (r.begin - top) * cols + (c.begin - left);
    if (source->pixels) {
        const uint8_t *src = source->pixels + r.begin * source->cols + c.begin;
        // Source and crop have different row lengths, so each side advances by its own width.
        for (int64_t i = 0; i < r.count; ++i) memcpy(dst + i * cols, src + i * source->cols, size_t(c.count));
    } else if (source->render_source) {
        // Only the window is rendered; the source stays open for later windows. The render's
        // result is not looked at: what it leaves unwritten stays white.
        source->render_source->render(source->render_context, int32_t(r.begin), int32_t(c.begin), int32_t(r.count),
                                      int32_t(c.count), cols, dst);
    }
    return crop;
}

// Shared end of the three scaling calls. Size and resolutions arrive separately and are not
// checked against each other here; the resolutions are only recorded in the result.
pb_image *scale(pb_image *source, uint32_t rows, uint32_t cols, uint16_t vertical_resolution,
                uint16_t horizontal_resolution) {
    const uint8_t *pixels = pb_image_get_pixels(source);
    if (!pixels || source->rows == 0 || source->cols == 0) return nullptr;
    const auto new_rows = uint16_t(rows), new_cols = uint16_t(cols);
    uint8_t *mask = nullptr;
    // The mask is scaled to the same size as the pixels. It is made before the image, so it has to
    // be freed if the image cannot be created.
    if (source->mask) {
        mask = alloc_plane(area(new_rows, new_cols));
        if (!mask) return nullptr;
        bal_scale_bilinear(source->mask, source->rows, source->cols, mask, new_rows, new_cols);
    }
    pb_image *image =
        owned_image(new_rows, new_cols, vertical_resolution, horizontal_resolution, nullptr, source->impression_type);
    if (!image) {
        lib_free(mask);
        return nullptr;
    }
    bal_scale_bilinear(pixels, source->rows, source->cols, image->pixels, new_rows, new_cols);
    attach_mask(image, mask);
    return image;
}

bool swaps_sides(int32_t code) { return code == BAL_FLIP_QUARTER_CW || code == BAL_FLIP_QUARTER_CCW; }

// Overlap of an h x w image placed at (x, y) on a rows x cols image: first and past-the-end
// target row and column.
struct Overlap {
    int64_t row0, row1, col0, col1;
};
// Note the axes: x moves along columns and y along rows. An image of 50 rows and 40 columns placed
// at x -10, y 30 on 60 rows and 100 columns covers rows 30 to 59 and columns 0 to 29.
Overlap placed(uint16_t rows, uint16_t cols, uint16_t h, uint16_t w, int32_t x, int32_t y) {
    const Span r = overlap(y, h, rows), c = overlap(x, w, cols);
    return {r.begin, r.begin + r.count, c.begin, c.begin + c.count};
}

}  // namespace

// Makes an independent owned image, also from a borrowed one or a view. If the source has no
// pixels to give, the copy is white. Reference count and reference mode start afresh.
pb_image *pb_image_copy(pb_image *image) {
    if (!image) return nullptr;
    pb_image *copy = owned_image(image->rows, image->cols, image->vertical_resolution, image->horizontal_resolution,
                                 pb_image_get_pixels(image), image->impression_type);
    if (!copy) return nullptr;
    if (image->quality) {
        pb_quality *quality = pb_quality_copy(image->quality);
        if (!quality) {
            pb_image_delete(copy);
            return nullptr;
        }
        pb_image_set_quality_values(copy, quality);
        pb_quality_delete(quality);  // the copy holds it now
    }
    if (image->mask) {
        // A mask that cannot be copied is left out rather than failing the copy.
        const uint32_t count = area(image->rows, image->cols);
        uint8_t *mask = alloc_plane(count);
        if (mask) memcpy(mask, image->mask, count);
        attach_mask(copy, mask);
    }
    copy->liveness_score = image->liveness_score;
    return copy;
}

// An image whose pixels are still to be rendered never becomes a view, since a view needs an
// existing buffer. A returned view holds a reference on the image, which also blocks
// pb_image_mr_release on it.
pb_image *pb_image_crop(pb_image *image, uint16_t rows, uint16_t cols, int32_t top, int32_t left) {
    if (!image) return nullptr;
    if (is_view_window(image, rows, cols, top, left)) return crop_view(image, rows, top);
    return crop_copy(image, rows, cols, top, left);
}

pb_image *pb_image_crop_centered(pb_image *image, uint16_t rows, uint16_t cols) {
    if (!image) return nullptr;
    // Negative when the crop is larger than the image, which pads it with white. From 100 to 161
    // rows, -61 / 2 truncates to -30, giving 30 white rows above and 31 below.
    const int32_t top = (int32_t{image->rows} - rows) / 2;
    const int32_t left = (int32_t{image->cols} - cols) / 2;
    return pb_image_crop(image, rows, cols, top, left);
}

// Keeps the physical size and changes the pixel count in proportion, truncating: 301 rows at 500
// dpi become 150 rows at 250 dpi.
pb_image *pb_image_scale_res(pb_image *image, uint16_t vertical_resolution, uint16_t horizontal_resolution) {
    if (!image || image->vertical_resolution == 0 || image->horizontal_resolution == 0) return nullptr;
    return scale(image, area(vertical_resolution, image->rows) / image->vertical_resolution,
                 area(horizontal_resolution, image->cols) / image->horizontal_resolution, vertical_resolution,
                 horizontal_resolution);
}

// The reverse of pb_image_scale_res: the size is given and the resolution follows. Scaling 300
// rows at 500 dpi to 150 rows records 250 dpi. The zero checks protect the divisions.
pb_image *pb_image_scale_size(pb_image *image, uint16_t rows, uint16_t cols) {
    if (!image || image->rows == 0 || image->cols == 0) return nullptr;
    return scale(image, rows, cols, uint16_t(area(rows, image->vertical_resolution) / image->rows),
                 uint16_t(area(cols, image->horizontal_resolution) / image->cols));
}

pb_image *pb_image_scale_size_res(pb_image *image, uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                                  uint16_t horizontal_resolution) {
    if (!image) return nullptr;
    return scale(image, rows, cols, vertical_resolution, horizontal_resolution);
}

// The result takes the size of the rotated bounding box. The two offsets are optional and are
// written only on success, so on failure the caller's variables keep their old values.
pb_image *pb_image_rotate(pb_image *image, uint8_t angle, int32_t *out_col_offset, int32_t *out_row_offset) {
    if (!image) return nullptr;
    const uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return nullptr;
    uint8_t *rotated = nullptr;
    int32_t rows = 0, cols = 0, row_offset = 0, col_offset = 0;
    bal_image_rotate(pixels, image->rows, image->cols, angle, &rotated, &rows, &cols, &row_offset, &col_offset);
    if (!rotated) return nullptr;
    if (rows > UINT16_MAX || cols > UINT16_MAX) {  // a bounding box the image record cannot describe
        lib_free(rotated);
        return nullptr;
    }
    uint8_t *mask = nullptr;
    if (image->mask) {
        int32_t mask_rows, mask_cols, mask_row_offset, mask_col_offset;
        // Same geometry and angle as for the pixels, so the mask's own size and offsets are
        // received but not used.
        bal_image_rotate(image->mask, image->rows, image->cols, angle, &mask, &mask_rows, &mask_cols, &mask_row_offset,
                         &mask_col_offset);
        if (!mask) {
            lib_free(rotated);
            return nullptr;
        }
    }
    pb_image *result = adopt_pixels(image, uint16_t(rows), uint16_t(cols), rotated);
    if (!result) {
        // adopt_pixels has already freed the rotated pixels, so only the mask is left to free.
        lib_free(mask);
        return nullptr;
    }
    attach_mask(result, mask);
    if (out_col_offset) *out_col_offset = col_offset;
    if (out_row_offset) *out_row_offset = row_offset;
    return result;
}

// Quarter turns exchange the sides and with them the resolutions: 300 rows by 200 columns become
// 200 by 300. Null pixels give a white image of the turned shape.
pb_image *pb_image_create_flip(uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                               uint16_t horizontal_resolution, const uint8_t *pixels, int32_t impression_type,
                               int32_t code) {
    const bool swap = swaps_sides(code);
    pb_image *image =
        owned_image(swap ? cols : rows, swap ? rows : cols, swap ? horizontal_resolution : vertical_resolution,
                    swap ? vertical_resolution : horizontal_resolution, nullptr, impression_type);
    // flip_pixels is given the source's rows and columns, not those of the new image.
    if (image && pixels) flip_pixels(pixels, image->pixels, rows, cols, code);
    return image;
}

pb_image *pb_image_flip(pb_image *image, int32_t code) {
    if (!image) return nullptr;
    pb_image *flipped =
        pb_image_create_flip(image->rows, image->cols, image->vertical_resolution, image->horizontal_resolution,
                             pb_image_get_pixels(image), image->impression_type, code);
    if (!flipped || !image->mask) return flipped;
    // Turning keeps the number of pixels, so the unswapped sides give the right size.
    uint8_t *mask = alloc_plane(area(image->rows, image->cols));
    if (!mask) {
        pb_image_delete(flipped);
        return nullptr;
    }
    flip_pixels(image->mask, mask, image->rows, image->cols, code);
    attach_mask(flipped, mask);
    return flipped;
}

pb_image *pb_image_invert(pb_image *image) {
    pb_image *negative = image ? rendered_copy(image) : nullptr;
    if (!negative) return nullptr;
    uint8_t *p = negative->pixels;
    for (uint32_t i = 0, n = area(image->rows, image->cols); i < n; ++i) p[i] = uint8_t(255 - p[i]);
    return negative;
}

// The result has the size of image, and parts of other that fall outside are ignored. Neither
// input's picture is altered, as the mixing happens in a copy.
pb_image *pb_image_blend(pb_image *image, pb_image *other, int32_t x, int32_t y) {
    const uint8_t *over = other ? pb_image_get_pixels(other) : nullptr;
    pb_image *blend = image && over ? rendered_copy(image) : nullptr;
    if (!blend) return nullptr;
    // White is "nothing here" on either side; elsewhere each contributes half, each half
    // truncated on its own (101 and 51 give 50 + 25).
    const Overlap o = placed(image->rows, image->cols, other->rows, other->cols, x, y);
    for (int64_t r = o.row0; r < o.row1; ++r) {
        uint8_t *b = blend->pixels + r * image->cols + o.col0;
        // Converts target coordinates back into other's. With x = -10 the overlap starts at column
        // 0, so reading starts at column 10 of other.
        const uint8_t *s = over + (r - y) * other->cols + (o.col0 - x);
        for (int64_t c = 0, n = o.col1 - o.col0; c < n; ++c) {
            if (s[c] == 255) continue;
            b[c] = b[c] == 255 ? s[c] : uint8_t((b[c] >> 1) + (s[c] >> 1));
        }
    }
    return blend;
}

pb_image *pb_image_draw(pb_image *image, pb_image *other, int32_t x, int32_t y) {
    const uint8_t *over = other ? pb_image_get_pixels(other) : nullptr;
    pb_image *drawn = image && over ? rendered_copy(image) : nullptr;
    if (!drawn) return nullptr;
    // The position goes to the drawing kernel unclipped, unlike in pb_image_blend, which computes
    // the overlap itself.
    bal_image_draw_image(drawn->pixels, image->rows, image->cols, over, other->rows, other->cols, x, y, 255);
    return drawn;
}
