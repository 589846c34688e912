#ifndef HALVO_PB_IMAGE_H
#define HALVO_PB_IMAGE_H

#include <stdint.h>

#include "pb_finger.h"
#include "pb_rc.h"

// Grey fingerprint image: 8-bit pixels, row-major, stride = cols, 0 black to 255 white.
// Pixels are owned, referenced (caller memory, optionally with a release callback) or
// rendered on first access from a caller's render source.

typedef void (*pb_image_release_fn)(void *context);

// Caller-supplied render source.
struct pb_image_renderI {
    // The four opaque arguments of pb_image_create_render pass through unchanged.
    int32_t (*open)(void *arg0, int32_t arg1, int32_t arg2, void *arg3, void **context, uint16_t *rows, uint16_t *cols,
                    uint16_t *vertical_resolution, uint16_t *horizontal_resolution, int32_t *impression_type);
    void (*close)(void *context);
    int32_t (*render)(void *context, int32_t top, int32_t left, int32_t rows, int32_t cols, int32_t stride,
                      uint8_t *destination);
};

enum {
    PB_IMAGE_MR_STRONG = 0,
    PB_IMAGE_MR_SOFT = 1,
    PB_IMAGE_MR_WEAK = 2,
};

enum { PB_IMAGE_LIVENESS_NOT_COMPUTED = 0xFFFF };

struct pb_image {
    int32_t refcount;
    uint8_t *pixels;  // null while render-backed or after a release
    uint16_t rows;
    uint16_t cols;
    uint16_t vertical_resolution;    // dpi
    uint16_t horizontal_resolution;  // dpi
    uint8_t *mask;                   // rows x cols, non-zero = foreground, or null
    int32_t impression_type;
    const pb_image_renderI *render_source;  // null once rendered or never render-backed
    void *render_context;
    pb_quality *quality;  // one reference held, or null
    uint16_t liveness_score;
    uint8_t pixels_referenced;  // 1: pixels (and mask) belong to someone else
    uint32_t mr_size;           // size of the caller's buffer; 0 stands for rows x cols
    int32_t pixels_shareable;   // inverse of mr-const
    int32_t reference_mode;     // PB_IMAGE_MR_*
    pb_image_release_fn release;
    void *release_context;
    void (*destroy)(pb_image *image);
};

// Construction. Rows and cols are 16-bit; every constructor returns null on failure.
// Null pixels give a white (255) image.
pb_image *pb_image_create(uint16_t rows, uint16_t cols, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                          const uint8_t *pixels, int32_t impression_type);
pb_image *pb_image_create_mr(uint16_t rows, uint16_t cols, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                             uint8_t *pixels, int32_t impression_type);
// Null when mr_size is non-zero and smaller than rows x cols.
pb_image *pb_image_create_mre(uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                              uint16_t horizontal_resolution, uint8_t *pixels, int32_t impression_type,
                              uint32_t mr_size, int32_t is_const, pb_image_release_fn release, void *context);
pb_image *pb_image_create_render(const pb_image_renderI *source, void *arg0, int32_t arg1, int32_t arg2, void *arg3);
// Builder of derived images. copy != 0: owned copy of pixels (white when null); copy == 0:
// reference to pixels, released through release(context) when the image goes.
pb_image *image_create_hlp(uint16_t rows, uint16_t cols, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                           const uint8_t *pixels, int32_t impression_type, int32_t shareable,
                           pb_image_release_fn release, void *context, int32_t copy);

pb_image *pb_image_retain(pb_image *image);
// pb_image_delete releases one reference and is what callers use; delete_image is the destroy
// function it runs when the last reference goes, never called directly.
void pb_image_delete(pb_image *image);
void delete_image(pb_image *image);
int32_t pb_image_get_num_refs(const pb_image *image);

// Geometry and attributes.
uint16_t pb_image_get_rows(const pb_image *image);
uint16_t pb_image_get_cols(const pb_image *image);
uint16_t pb_image_get_vertical_resolution(const pb_image *image);
uint16_t pb_image_get_horizontal_resolution(const pb_image *image);
int32_t pb_image_get_impression_type(const pb_image *image);
uint8_t *pb_image_get_mask(const pb_image *image);
uint32_t pb_image_get_nbr_of_pixels(const pb_image *image);
uint32_t pb_image_get_mr_size(const pb_image *image);

// Pixels; a render-backed image is rendered here on first access (and its source closed).
// Null when the image has no pixels (released, or rendering failed).
uint8_t *pb_image_get_pixels(pb_image *image);
// 0, 2 (null image) or 9 (image unchanged).
pb_rc pb_image_add_mask(pb_image *image, const uint8_t *mask);

// Quality and liveness.
uint8_t pb_image_get_quality(const pb_image *image);
uint16_t pb_image_get_fingerprint_area(const pb_image *image);
uint8_t pb_image_get_fingerprint_condition(const pb_image *image);
pb_quality *pb_image_get_quality_values(const pb_image *image);  // no reference added
pb_quality *pb_image_set_quality_values(pb_image *image, pb_quality *quality);
uint16_t pb_image_get_liveness_score(const pb_image *image);
void pb_image_set_liveness_score(pb_image *image, uint16_t score);

// Memory-reference control.
int32_t pb_image_get_mr_const(const pb_image *image);
void pb_image_set_mr_const(pb_image *image, int32_t is_const);
int32_t pb_image_mr_soft(pb_image *image);  // previous mode
void pb_image_mr_weak(pb_image *image);
void pb_image_mr_weakify(pb_image *image);
int32_t pb_image_is_mr_weak(const pb_image *image);
// Hands the pixels over (release != null: the caller frees them with release) or releases
// them now (release == null). 1 when done, 0 otherwise. Owned pixels are handed over only
// to the library heap's free (lib_free or free_mem).
int32_t pb_image_mr_release(pb_image *image, pb_image_release_fn release);

// Sensor size class of an image size at 500 dpi: 1..9, or 0 (also for a zero resolution or
// an empty image).
int32_t pb_image_get_sensor_size(const pb_image *image);
int32_t pb_image_size_to_sensor_size(uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                                     uint16_t horizontal_resolution);

#endif
