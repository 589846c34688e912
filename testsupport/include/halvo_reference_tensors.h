#ifndef HALVO_REFERENCE_TENSORS_H
#define HALVO_REFERENCE_TENSORS_H

// Straightforward form of the orientation stage's block gradient tensors: Sobel derivatives
// of every inner pixel from their defining sums, and each block's window (shrunk by one pixel
// on every side that faces a background block) visited pixel by pixel. The orientation tests
// and the benchmark check bal_compute_gradients against it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvo::test {

struct RefTensors {
    std::vector<int32_t> sxy, sxx, syy;  // means over the strong pixels, truncated toward zero
    std::vector<int16_t> n;              // strong pixels: gx^2 + gy^2 above 255
};

// pixels: the image as the gradients see it (smoothed by the caller where the stage smooths).
// mask: one byte per block, 0 background; null for no shrinking.
inline RefTensors ref_gradient_tensors(const uint8_t *pixels, uint32_t rows, uint32_t cols, const uint8_t *mask,
                                       uint32_t block_rows, uint32_t block_cols, uint32_t b) {
    const auto px = [&](int64_t y, int64_t x) { return int32_t(pixels[size_t(y) * cols + size_t(x)]); };
    std::vector<int32_t> gx(size_t(rows) * cols, 0), gy(gx.size(), 0);
    for (int64_t y = 1; y + 1 < rows; ++y)
        for (int64_t x = 1; x + 1 < cols; ++x) {
            const auto column = [&](int64_t xx) { return px(y - 1, xx) + 2 * px(y, xx) + px(y + 1, xx); };
            const auto e = [&](int64_t xx) { return px(y + 1, xx) - px(y - 1, xx); };
            gx[size_t(y) * cols + size_t(x)] = (column(x + 1) - column(x - 1)) / 8;
            gy[size_t(y) * cols + size_t(x)] = (e(x - 1) + 2 * e(x) + e(x + 1)) / 8;
        }
    const auto background = [&](int64_t r, int64_t c) {
        return mask && r >= 0 && c >= 0 && r < block_rows && c < block_cols &&
               mask[size_t(r) * block_cols + size_t(c)] == 0;
    };
    RefTensors t;
    t.sxy.assign(size_t(block_rows) * block_cols, 0);
    t.sxx = t.syy = t.sxy;
    t.n.assign(t.sxy.size(), 0);
    for (int64_t r = 0; r < block_rows; ++r)
        for (int64_t c = 0; c < block_cols; ++c) {
            const int64_t y0 = r * b + background(r - 1, c), y1 = (r + 1) * b - background(r + 1, c);
            const int64_t x0 = c * b + background(r, c - 1), x1 = (c + 1) * b - background(r, c + 1);
            int64_t xy = 0, xx = 0, yy = 0, n = 0;
            for (int64_t y = y0; y < y1; ++y)
                for (int64_t x = x0; x < x1; ++x) {
                    const int32_t u = gx[size_t(y) * cols + size_t(x)], v = gy[size_t(y) * cols + size_t(x)];
                    if (u * u + v * v <= 255) continue;
                    xy += u * v;
                    xx += u * u;
                    yy += v * v;
                    ++n;
                }
            const size_t k = size_t(r) * block_cols + size_t(c);
            t.n[k] = int16_t(n);
            if (n) {
                t.sxy[k] = int32_t(xy / n);
                t.sxx[k] = int32_t(xx / n);
                t.syy[k] = int32_t(yy / n);
            }
        }
    return t;
}

}  // namespace halvo::test

#endif
