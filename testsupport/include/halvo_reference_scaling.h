#ifndef HALVO_REFERENCE_SCALING_H
#define HALVO_REFERENCE_SCALING_H

// Straightforward forms of the resampling kernels (halving, bilinear scaling, block-field
// up-scaling, rotation), written from the formulas pixel by pixel. The tests and the
// benchmarks check the kernels against them bit for bit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pb_angles.h"

namespace halvo::test {

// Binomial smoothing of one pixel with the edge rules, then 2x2 means. Unsigned members round
// down; signed members truncate the divisions by 9 and 12 (C++ division) and shift (floor)
// by 16 and 4.
template <typename T>
std::vector<T> ref_halve(const std::vector<T> &s, int H, int W) {
    auto at = [&](int y, int x) { return int64_t(s[size_t(y) * W + x]); };
    auto smooth = [&](int y, int x) -> int64_t {
        const bool ty = y == 0 || y == H - 1;
        const bool tx = x == 0 || x == W - 1;
        int64_t sum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int yy = y + dy, xx = x + dx;
                if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                sum += (2 - (dy < 0 ? -dy : dy)) * (2 - (dx < 0 ? -dx : dx)) * at(yy, xx);
            }
        }
        if (ty && tx) return sum / 9;
        if (ty || tx) return sum / 12;
        return sum >> 4;
    };
    std::vector<T> out(size_t(H / 2) * (W / 2));
    for (int i = 0; i < H / 2; ++i) {
        for (int j = 0; j < W / 2; ++j) {
            const int64_t sum = int64_t(T(smooth(2 * i, 2 * j))) + T(smooth(2 * i, 2 * j + 1)) +
                                T(smooth(2 * i + 1, 2 * j)) + T(smooth(2 * i + 1, 2 * j + 1));
            out[size_t(i) * (W / 2) + j] = T(sum >> 2);
        }
    }
    return out;
}

// 16.16 steps between pixel centres, 1/256 weights, four products summed and truncated. A
// neighbour of weight 0 is not read, so a single source row or column needs no second one.
inline std::vector<uint8_t> ref_resample(const std::vector<uint8_t> &s, uint32_t H, uint32_t W, uint32_t H2,
                                         uint32_t W2) {
    std::vector<uint8_t> out(size_t(H2) * W2);
    const uint32_t sy = ((H - 1) * 65536u) / H2, sx = ((W - 1) * 65536u) / W2;
    for (uint32_t i = 0; i < H2; ++i) {
        const uint32_t Y = sy / 2 + i * sy, y0 = Y >> 16, wy = (Y & 0xFFFF) >> 8;
        for (uint32_t j = 0; j < W2; ++j) {
            const uint32_t X = sx / 2 + j * sx, x0 = X >> 16, wx = (X & 0xFFFF) >> 8;
            auto px = [&](uint32_t y, uint32_t x, uint32_t w) -> uint32_t { return w ? s[y * W + x] : 0; };
            const uint32_t v = (256 - wy) * (256 - wx) * s[y0 * W + x0] + (256 - wy) * wx * px(y0, x0 + 1, wx) +
                               wy * (256 - wx) * px(y0 + 1, x0, wy) + wy * wx * px(y0 + 1, x0 + 1, wy * wx);
            out[size_t(i) * W2 + j] = uint8_t(v / 65536);
        }
    }
    return out;
}

// The whole of bal_scale_bilinear: equal sizes copy, exact halving takes truncated 2x2 means,
// and while both sides are more than twice the target the image is halved before resampling.
inline std::vector<uint8_t> ref_bilinear(std::vector<uint8_t> s, uint32_t H, uint32_t W, uint32_t H2, uint32_t W2) {
    if (H2 == H && W2 == W) return s;
    if (H == 2 * H2 && W == 2 * W2) {
        std::vector<uint8_t> out(size_t(H2) * W2);
        for (uint32_t i = 0; i < H2; ++i)
            for (uint32_t j = 0; j < W2; ++j)
                out[i * W2 + j] = uint8_t((s[2 * i * W + 2 * j] + s[2 * i * W + 2 * j + 1] +
                                           s[(2 * i + 1) * W + 2 * j] + s[(2 * i + 1) * W + 2 * j + 1]) >>
                                          2);
        return out;
    }
    while (H > 2 * H2 && W > 2 * W2) {
        s = ref_halve(s, int(H), int(W));
        H /= 2;
        W /= 2;
    }
    return ref_resample(s, H, W, H2, W2);
}

// Block fields (P x Q values, one per n x n block, centred at n / 2): the band between the
// first and last centres is interpolated, and everything outside it takes the nearest pixel
// of the band.
template <typename T>
void ref_replicate_margins(std::vector<T> &O, int P, int Q, int n, int H, int W) {
    const int h = n / 2, Hi = h + (P - 1) * n, Wi = h + (Q - 1) * n;
    for (int y = 0; y < H; ++y) {
        const int sy = y < h ? h : (y >= Hi ? Hi - 1 : y);
        for (int x = 0; x < W; ++x) {
            const int sx = x < h ? h : (x >= Wi ? Wi - 1 : x);
            O[size_t(y) * W + x] = O[size_t(sy) * W + sx];
        }
    }
}

// Cell interpolation ((n-m)((n-l)a + l b) + m((n-l)d + l e)) / n^2, truncated toward zero.
template <typename T>
std::vector<T> ref_up(const std::vector<T> &F, int P, int Q, int n, int H, int W) {
    const int h = n / 2;
    std::vector<T> O(size_t(H) * W);
    for (int r = 0; r + 1 < P; ++r)
        for (int c = 0; c + 1 < Q; ++c) {
            const int64_t a = F[r * Q + c], b = F[r * Q + c + 1], d = F[(r + 1) * Q + c], e = F[(r + 1) * Q + c + 1];
            for (int l = 0; l < n; ++l)
                for (int m = 0; m < n; ++m)
                    O[size_t(h + r * n + m) * W + h + c * n + l] =
                        T(((n - m) * ((n - l) * a + l * b) + m * ((n - l) * d + l * e)) / (int64_t(n) * n));
        }
    ref_replicate_margins(O, P, Q, n, H, W);
    return O;
}

// Shorter-arc step k / n of the way from u to v on the circle of byte angles; half-turn
// differences go through the wrap.
inline uint8_t ref_cyclic(int u, int v, int k, int n) {
    int d;
    bool up;
    if (v >= u) {
        up = v - u < 128;
        d = up ? v - u : 256 - (v - u);
    } else {
        up = u - v >= 128;
        d = up ? 256 - (u - v) : u - v;
    }
    return uint8_t(up ? u + k * d / n : u - k * d / n);
}

// Cyclic cell interpolation of byte angles: along the columns first, then the rows.
inline std::vector<uint8_t> ref_up_cyclic(const std::vector<uint8_t> &F, int P, int Q, int n, int H, int W) {
    const int h = n / 2;
    std::vector<uint8_t> O(size_t(H) * W);
    for (int r = 0; r + 1 < P; ++r)
        for (int c = 0; c + 1 < Q; ++c)
            for (int l = 0; l < n; ++l) {
                const uint8_t f = ref_cyclic(F[r * Q + c], F[r * Q + c + 1], l, n);
                const uint8_t g = ref_cyclic(F[(r + 1) * Q + c], F[(r + 1) * Q + c + 1], l, n);
                for (int m = 0; m < n; ++m) O[size_t(h + r * n + m) * W + h + c * n + l] = ref_cyclic(f, g, m, n);
            }
    ref_replicate_margins(O, P, Q, n, H, W);
    return O;
}

// Rotation by byte angle a: the output's geometry from the rotated corners, then every output
// pixel's source position from scratch (sine and cosine in 1/16384), the four bilinear
// weights multiplied out in 64 bits and divided by 2^28. Pixels whose 2 x 2 neighbourhood (or,
// nearest, whose pixel) leaves the source keep fill; the nearest form copies -128 as -127.
template <typename T, bool nearest>
std::vector<T> ref_rotate(const std::vector<T> &s, int H, int W, uint8_t a, T fill, int &rows, int &cols) {
    const int64_t c = pb_cos_(a), sn = pb_sin_(a);
    const int64_t xs[4] = {0, W * c / 16384, -H * sn / 16384, (W * c - H * sn) / 16384};
    const int64_t ys[4] = {0, W * sn / 16384, H * c / 16384, (W * sn + H * c) / 16384};
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    for (int k = 0; k < 4; ++k) {
        x0 = std::min(x0, xs[k]), x1 = std::max(x1, xs[k]);
        y0 = std::min(y0, ys[k]), y1 = std::max(y1, ys[k]);
    }
    cols = int(x1 - x0 + 1), rows = int(y1 - y0 + 1);
    const int64_t ro = -y0, co = -x0;
    const int64_t ci = pb_cos_(uint8_t(-a)), si = pb_sin_(uint8_t(-a));
    std::vector<T> out(size_t(rows) * cols, fill);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const int64_t X = ci * (j - co) - si * (i - ro), Y = si * (j - co) + ci * (i - ro);
            if (X < 0 || Y < 0) continue;
            const int64_t fx = X % 16384, fy = Y % 16384, px = X / 16384, py = Y / 16384;
            if constexpr (nearest) {
                if (px < W && py < H) out[size_t(i) * cols + j] = s[py * W + px] == -128 ? T(-127) : s[py * W + px];
                continue;
            } else {
                if (px + 1 >= W || py + 1 >= H) continue;
                const int64_t sum = (16384 - fx) * (16384 - fy) * s[py * W + px] +
                                    fx * (16384 - fy) * s[py * W + px + 1] + (16384 - fx) * fy * s[(py + 1) * W + px] +
                                    fx * fy * s[(py + 1) * W + px + 1];
                out[size_t(i) * cols + j] = T(sum / (int64_t(1) << 28));
            }
        }
    return out;
}

}  // namespace halvo::test

#endif
