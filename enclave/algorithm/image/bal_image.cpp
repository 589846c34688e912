/*
 * Builds images as one heap block, a header followed directly by its pixels, and turns row and
 * column into byte positions within it. Both creators validate their sizes and then share one
 * allocator, which returns null on refusal or failed allocation. Pixels stay unwritten until the
 * caller fills or clears them.
 */
#include "bal_image.h"

#include <string.h>

#include "lib_memory.h"

namespace {

// Pixel-area sizes are signed 32-bit quantities; anything that does not fit is refused
// rather than wrapped into a short allocation.
bool fits_i32(int64_t v) { return v >= 0 && v <= INT32_MAX; }

bal_image *allocate(int32_t rows, int32_t cols, int32_t bpp, int32_t stride) {
    const int64_t area = int64_t(rows) * stride;
    if (!fits_i32(area) || !fits_i32(area + int64_t(sizeof(bal_image)))) return nullptr;
    auto *image = static_cast<bal_image *>(lib_malloc(sizeof(bal_image) + size_t(area)));
    if (!image) return nullptr;
    // The pixels start right after the header, so freeing the header releases both.
    image->pixels = reinterpret_cast<uint8_t *>(image + 1);
    image->rows = rows;
    image->cols = cols;
    image->stride = stride;
    image->bytes_per_pixel = bpp;
    return image;
}

}  // namespace

bal_image *bal_image_create(int32_t rows, int32_t cols, int32_t bytes_per_pixel) {
    if (rows < 0 || cols < 0 || bytes_per_pixel < 0) return nullptr;
    const int64_t stride = int64_t(cols) * bytes_per_pixel;
    // Checked before narrowing: 70000 columns of 40000 bytes give 2800000000, above INT32_MAX, and
    // are refused.
    if (!fits_i32(stride)) return nullptr;
    return allocate(rows, cols, bytes_per_pixel, int32_t(stride));
}

bal_image *bal_image_create_ex(int32_t rows, int32_t cols, int32_t bytes_per_pixel, int32_t stride) {
    if (rows < 0 || cols < 0 || bytes_per_pixel < 0) return nullptr;
    // Also rejects a negative stride, since the right side is never below zero.
    if (int64_t(stride) < int64_t(cols) * bytes_per_pixel) return nullptr;
    return allocate(rows, cols, bytes_per_pixel, stride);
}

void bal_image_delete(bal_image *image) { lib_free(image); }

void bal_image_clear(bal_image *image) { memset(image->pixels, 0, size_t(image->rows) * size_t(image->stride)); }

int32_t bal_image_offset(const bal_image *image, int32_t row, int32_t col) {
    // Stride 12 with 3 bytes per pixel puts row 2, column 1 at 2 * 12 + 3 = 27.
    return int32_t(int64_t(row) * image->stride + int64_t(col) * image->bytes_per_pixel);
}

uint8_t *bal_image_ptr(const bal_image *image, int32_t row, int32_t col) {
    return image->pixels + bal_image_offset(image, row, col);
}

void bal_images_1D_to_2D(uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t **row_pointers) {
    // Rows lie cols bytes apart, so the buffer must be unpadded with one byte per pixel.
    for (uint32_t i = 0; i < rows; ++i) row_pointers[i] = pixels + size_t(i) * cols;
}

void debug_save_amplitude_image(const void *, int32_t, int32_t) {}
void debug_save_coherence_image(const void *, int32_t, int32_t) {}
void debug_save_reliability_image(const void *, int32_t, int32_t) {}
void debug_save_spectral_image(const void *, int32_t, int32_t) {}
void debug_save_variance_image(const void *, int32_t, int32_t) {}
