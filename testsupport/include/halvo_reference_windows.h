#ifndef HALVO_REFERENCE_WINDOWS_H
#define HALVO_REFERENCE_WINDOWS_H

// Straightforward forms of the 3 x 3 window kernels (blurs, medians, morphology), written
// from their defining rules pixel by pixel over the clipped window: the image tests and the
// benchmarks check the kernels against them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvo::test {

enum class WindowMean { box, binomial, upsample };

// Weighted sum of the cells inside the image over the sum of their weights (upsample: over
// 4, halved on a last row or column of even count), truncated toward zero.
template <class P>
std::vector<P> ref_window_mean(WindowMean kind, const std::vector<P> &in, uint32_t rows, uint32_t cols) {
    std::vector<P> out(in.size());
    for (int64_t y = 0; y < rows; ++y) {
        for (int64_t x = 0; x < cols; ++x) {
            int64_t sum = 0, weight = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int64_t yy = y + dy, xx = x + dx;
                    if (yy < 0 || yy >= rows || xx < 0 || xx >= cols) continue;
                    const int64_t w =
                        kind == WindowMean::box ? 1 : (2 - (dy < 0 ? -dy : dy)) * (2 - (dx < 0 ? -dx : dx));
                    sum += w * int64_t(in[yy * cols + xx]);
                    weight += w;
                }
            }
            if (kind == WindowMean::upsample) {
                weight = 4;
                if (rows % 2 == 0 && y == rows - 1) weight /= 2;
                if (cols % 2 == 0 && x == cols - 1) weight /= 2;
            }
            out[y * cols + x] = P(sum / weight);
        }
    }
    return out;
}

// Sorts the clipped square (or cross); odd count: the middle value, even: the mean of the
// two middle ones, truncated toward zero.
template <class P>
std::vector<P> ref_median(const std::vector<P> &in, int rows, int cols, bool cross) {
    std::vector<P> out(in.size());
    std::vector<int64_t> v;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            v.clear();
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    if (cross && dy && dx) continue;
                    const int yy = y + dy, xx = x + dx;
                    if (yy >= 0 && yy < rows && xx >= 0 && xx < cols) v.push_back(in[yy * cols + xx]);
                }
            std::sort(v.begin(), v.end());
            const size_t n = v.size();
            out[y * cols + x] = P(n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
        }
    }
    return out;
}

// Largest (or smallest) value over the clipped square or cross.
inline std::vector<uint8_t> ref_extreme(const std::vector<uint8_t> &in, int rows, int cols, bool cross, bool max) {
    std::vector<uint8_t> out(in.size());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            uint8_t e = in[y * cols + x];
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    if (cross && dy && dx) continue;
                    const int yy = y + dy, xx = x + dx;
                    if (yy < 0 || yy >= rows || xx < 0 || xx >= cols) continue;
                    e = max ? std::max(e, in[yy * cols + xx]) : std::min(e, in[yy * cols + xx]);
                }
            out[y * cols + x] = e;
        }
    return out;
}

// Binary masks (non-zero is set): dilation keeps set pixels and makes covered zeros 1;
// erosion clears set pixels whose square holds a zero.
inline std::vector<uint8_t> ref_binary_dilate(const std::vector<uint8_t> &in, int rows, int cols) {
    std::vector<uint8_t> out = in;
    const std::vector<uint8_t> hi = ref_extreme(in, rows, cols, false, true);
    for (size_t i = 0; i < in.size(); ++i)
        if (!in[i] && hi[i]) out[i] = 1;
    return out;
}

inline std::vector<uint8_t> ref_binary_erode(const std::vector<uint8_t> &in, int rows, int cols) {
    std::vector<uint8_t> out = in;
    const std::vector<uint8_t> lo = ref_extreme(in, rows, cols, false, false);
    for (size_t i = 0; i < in.size(); ++i)
        if (in[i] && !lo[i]) out[i] = 0;
    return out;
}

// Ghost filter: every interior pixel above the level moves toward white by an eighth of the way
// per neighbour above the level (the neighbours as they were before the pass); then every frame
// pixel above the level becomes white.
inline std::vector<uint8_t> ref_filter_ghost(const std::vector<uint8_t> &in, int rows, int cols, uint8_t level) {
    std::vector<uint8_t> out = in;
    for (int y = 1; y + 1 < rows; ++y)
        for (int x = 1; x + 1 < cols; ++x) {
            const int v = in[size_t(y) * cols + x];
            if (v <= level) continue;
            int n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((dy || dx) && in[size_t(y + dy) * cols + x + dx] > level) ++n;
            out[size_t(y) * cols + x] = uint8_t(v + ((n * (255 - v)) >> 3));
        }
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            if ((y == 0 || x == 0 || y == rows - 1 || x == cols - 1) && out[size_t(y) * cols + x] > level)
                out[size_t(y) * cols + x] = 255;
    return out;
}

}  // namespace halvo::test

#endif
