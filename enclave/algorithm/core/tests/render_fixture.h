#ifndef HALVO_CORE_TESTS_RENDER_FIXTURE_H
#define HALVO_CORE_TESTS_RENDER_FIXTURE_H

// A render source over a counter record, for the tests of render-backed images. The opaque
// arguments of pb_image_create_render carry the record, rows and cols; source pixel (r, c) is
// r * 16 + c (its low byte), wherever the window lies.

#include <cstdint>
#include <cstring>

#include "pb_image.h"

namespace halvo::test {

struct FakeSource {
    int opens = 0, renders = 0, closes = 0;
    int32_t open_result = 0;
    int32_t render_result = 0;
    int32_t last_window[5] = {};  // top, left, rows, cols, stride
};

inline int32_t fake_open(void *arg0, int32_t rows, int32_t cols, void *, void **context, uint16_t *out_rows,
                         uint16_t *out_cols, uint16_t *vres, uint16_t *hres, int32_t *impression) {
    auto *source = static_cast<FakeSource *>(arg0);
    source->opens++;
    *context = source;
    *out_rows = static_cast<uint16_t>(rows);
    *out_cols = static_cast<uint16_t>(cols);
    *vres = 500;
    *hres = 508;
    *impression = 3;
    return source->open_result;
}

inline void fake_close(void *context) { static_cast<FakeSource *>(context)->closes++; }

inline int32_t fake_render(void *context, int32_t top, int32_t left, int32_t rows, int32_t cols, int32_t stride,
                           uint8_t *destination) {
    auto *source = static_cast<FakeSource *>(context);
    source->renders++;
    const int32_t window[5] = {top, left, rows, cols, stride};
    memcpy(source->last_window, window, sizeof(window));
    if (source->render_result != 0) return source->render_result;  // writes nothing
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c)
            destination[r * stride + c] = static_cast<uint8_t>((top + r) * 16 + left + c);
    return 0;
}

inline const pb_image_renderI fake_renderer = {fake_open, fake_close, fake_render};

}  // namespace halvo::test

#endif
