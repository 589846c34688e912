// The whole extraction pipeline on arbitrary images: size, mode and wanted outputs come from the
// first bytes, every pixel from the rest (repeated when short), and the pixels are handed over
// half of the time. Whatever the image, the pipeline must return one of its codes, and a record
// that succeeded must keep every position inside the image with at most max_minutiae minutiae.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "bal_extract.h"
#include "bal_extract_template.h"
#include "bal_image.h"
#include "fuzz_check.h"
#include "lib_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    const uint16_t rows = uint16_t(8 + data[0] % 120), cols = uint16_t(8 + data[1] % 120);
    const uint8_t mode = data[2] % 4, wanted = data[3], max_minutiae = data[4];
    data += 5;
    size -= 5;
    const size_t n = size_t(rows) * cols;
    auto *pixels = static_cast<uint8_t *>(lib_malloc(n));
    if (!pixels) return 0;
    for (size_t i = 0; i < n; ++i) pixels[i] = size ? data[i % size] : uint8_t(i);

    minutiastruct *r = pb_template_container_alloc();
    if (!r) {
        lib_free(pixels);
        return 0;
    }
    const uint16_t mode_flags[4] = {0, BAL_EXTRACT_SPEED, BAL_EXTRACT_HALF_RESOLUTION,
                                    BAL_EXTRACT_SPEED | BAL_EXTRACT_HALF_RESOLUTION};
    const bool owned = wanted & 0x80;
    r->flags = mode_flags[mode] | (owned ? BAL_EXTRACT_OWNS_PIXELS : 0) | BAL_EXTRACT_RIDGE_CURVATURE;
    r->set.max_minutiae = max_minutiae;
    r->set.order = 1 + wanted % 5;
    r->cores.flags = wanted & 1;
    r->deltas.flags = (wanted >> 1) & 1;
    r->zonal_quality.flags = (wanted >> 2) & 1;
    r->orientation_field.flags = ((wanted >> 3) & 1) | ((wanted >> 5) & 2);
    r->frequency_field.flags = ((wanted >> 4) & 1) | ((wanted >> 5) & 2);
    r->output_image_wanted = (wanted >> 5) & 1;

    const int rc = bal_extract(pixels, rows, cols, r);
    if (!owned) lib_free(pixels);
    check(rc == BAL_OK || rc == BAL_BAD_FLAGS || rc == BAL_OUT_OF_RANGE);
    check((rc == BAL_BAD_FLAGS) == (mode == 3));
    if (rc == BAL_OK) {
        const int k = mode == 2 ? 2 : 1;
        check(r->set.rows == k * rows && r->set.cols == k * cols);
        check(r->set.count <= max_minutiae);
        for (int i = 0; i < r->set.count; ++i) {
            const bal_minutia &m = r->set.minutiae[i];
            check(m.y >= 0 && m.x >= 0 && m.y < r->set.rows && m.x < r->set.cols);
            check(m.type == 1 || m.type == 2);
        }
        for (const bal_ref_points *b : {&r->cores, &r->deltas}) {
            check(b->count <= 4);
            for (int i = 0; i < b->count; ++i)
                check(b->points[i].y >= 0 && b->points[i].x >= 0 && b->points[i].y < r->set.rows &&
                      b->points[i].x < r->set.cols);
        }
    }
    pb_template_container_free(r);
    return 0;
}
