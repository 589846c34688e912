#ifndef HALVO_BAL_IMAGE_H
#define HALVO_BAL_IMAGE_H

#include <stdint.h>

// Image-layer result codes.
enum {
    BAL_OK = 0,
    BAL_NO_MEMORY = 9,
    BAL_BAD_FLAGS = 13,     // contradictory extraction flags
    BAL_OUT_OF_RANGE = 14,  // image or parameter out of range
    BAL_TOO_FEW_MINUTIAE = 24,
};

// Raw image header; the pixel area follows the header in the same allocation.
struct bal_image {
    uint8_t *pixels;  // row 0, just behind the header
    int32_t rows;
    int32_t cols;
    int32_t stride;  // bytes from one row to the next
    int32_t bytes_per_pixel;
};

bal_image *bal_image_create(int32_t rows, int32_t cols, int32_t bytes_per_pixel);
bal_image *bal_image_create_ex(int32_t rows, int32_t cols, int32_t bytes_per_pixel, int32_t stride);
void bal_image_delete(bal_image *image);
void bal_image_clear(bal_image *image);
int32_t bal_image_offset(const bal_image *image, int32_t row, int32_t col);
uint8_t *bal_image_ptr(const bal_image *image, int32_t row, int32_t col);

// Row-pointer array of a flat image: rows[i] = pixels + i * cols.
void bal_images_1D_to_2D(uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t **row_pointers);

// Debug image dumps; they do nothing in this build.
void debug_save_amplitude_image(const void *pixels, int32_t rows, int32_t cols);
void debug_save_coherence_image(const void *pixels, int32_t rows, int32_t cols);
void debug_save_reliability_image(const void *pixels, int32_t rows, int32_t cols);
void debug_save_spectral_image(const void *pixels, int32_t rows, int32_t cols);
void debug_save_variance_image(const void *pixels, int32_t rows, int32_t cols);

#endif
