// Scaling, block up-scaling and rotation at the sensor sizes (160 x 160, 400 x 400) and the
// pipeline's largest image (1125 rows x 804 columns). Before timing, each benchmark checks the
// kernel bit for bit against a straightforward per-pixel form written from the formulas.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bal_draw.h"
#include "bal_scale.h"
#include "lib_memory.h"
#include "pb_angles.h"

namespace {

std::vector<uint8_t> random_image(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &x : v) x = uint8_t(rng());
    return v;
}

// 16.16 steps between pixel centres, 1/256 weights, four products summed and truncated.
// Valid where the kernel does not halve first (it halves only beyond a factor of 2 both ways).
std::vector<uint8_t> ref_bilinear(const std::vector<uint8_t> &s, uint32_t H, uint32_t W, uint32_t H2, uint32_t W2) {
    std::vector<uint8_t> out(size_t(H2) * W2);
    const uint32_t sy = ((H - 1) * 65536u) / H2, sx = ((W - 1) * 65536u) / W2;
    for (uint32_t i = 0; i < H2; ++i) {
        const uint32_t Y = sy / 2 + i * sy, y0 = Y >> 16, wy = (Y & 0xFFFF) >> 8;
        for (uint32_t j = 0; j < W2; ++j) {
            const uint32_t X = sx / 2 + j * sx, x0 = X >> 16, wx = (X & 0xFFFF) >> 8;
            const uint32_t x1 = wx ? x0 + 1 : x0, y1 = wy ? y0 + 1 : y0;
            const uint32_t v = (256 - wy) * (256 - wx) * s[y0 * W + x0] + (256 - wy) * wx * s[y0 * W + x1] +
                               wy * (256 - wx) * s[y1 * W + x0] + wy * wx * s[y1 * W + x1];
            out[size_t(i) * W2 + j] = uint8_t(v / 65536);
        }
    }
    return out;
}

// Cell interpolation ((n-m)((n-l)a + l b) + m((n-l)d + l e)) / n^2 and replicated margins.
std::vector<uint8_t> ref_up(const std::vector<uint8_t> &F, int P, int Q, int n, int H, int W) {
    const int h = n / 2, Hi = h + (P - 1) * n, Wi = h + (Q - 1) * n;
    std::vector<uint8_t> O(size_t(H) * W);
    for (int r = 0; r + 1 < P; ++r)
        for (int c = 0; c + 1 < Q; ++c) {
            const int a = F[r * Q + c], b = F[r * Q + c + 1], d = F[(r + 1) * Q + c], e = F[(r + 1) * Q + c + 1];
            for (int l = 0; l < n; ++l)
                for (int m = 0; m < n; ++m)
                    O[size_t(h + r * n + m) * W + h + c * n + l] =
                        uint8_t(((n - m) * ((n - l) * a + l * b) + m * ((n - l) * d + l * e)) / (n * n));
        }
    for (int y = 0; y < H; ++y) {
        const int sy = y < h ? h : (y >= Hi ? Hi - 1 : y);
        for (int x = 0; x < W; ++x) {
            const int sx = x < h ? h : (x >= Wi ? Wi - 1 : x);
            O[size_t(y) * W + x] = O[size_t(sy) * W + sx];
        }
    }
    return O;
}

// Inverse rotation of every output pixel from scratch; 2 x 2 bilinear in 1/16384, / 2^28.
std::vector<uint8_t> ref_rotate(const std::vector<uint8_t> &s, int H, int W, uint8_t a, int rows, int cols,
                                int row_offset, int col_offset) {
    const int64_t c = pb_cos_(uint8_t(-a)), sn = pb_sin_(uint8_t(-a));
    std::vector<uint8_t> out(size_t(rows) * cols, 255);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const int64_t X = c * (j - col_offset) - sn * (i - row_offset);
            const int64_t Y = sn * (j - col_offset) + c * (i - row_offset);
            if (X < 0 || Y < 0 || X / 16384 + 1 >= W || Y / 16384 + 1 >= H) continue;
            const int64_t fx = X % 16384, fy = Y % 16384, px = X / 16384, py = Y / 16384;
            const int64_t sum = (16384 - fx) * (16384 - fy) * s[py * W + px] + fx * (16384 - fy) * s[py * W + px + 1] +
                                (16384 - fx) * fy * s[(py + 1) * W + px] + fx * fy * s[(py + 1) * W + px + 1];
            out[size_t(i) * cols + j] = uint8_t(sum >> 28);
        }
    return out;
}

// args: rows, cols, target size in percent of the source.
void BM_ScaleBilinear(benchmark::State &state) {
    const uint32_t H = uint32_t(state.range(0)), W = uint32_t(state.range(1));
    const uint32_t H2 = H * uint32_t(state.range(2)) / 100, W2 = W * uint32_t(state.range(2)) / 100;
    const auto src = random_image(size_t(H) * W, H + W);
    std::vector<uint8_t> dst(size_t(H2) * W2);
    bal_scale_bilinear(src.data(), H, W, dst.data(), H2, W2);
    if (dst != ref_bilinear(src, H, W, H2, W2)) {
        state.SkipWithError("bal_scale_bilinear differs from the reference");
        return;
    }
    for (auto _ : state) {
        bal_scale_bilinear(src.data(), H, W, dst.data(), H2, W2);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * H2 * W2);
}

// args: rows, cols (block size 12; the field has rows / 12 x cols / 12 blocks).
void BM_ScaleUpBlocks12(benchmark::State &state) {
    const int n = 12;
    const int H = int(state.range(0)), W = int(state.range(1)), P = H / n, Q = W / n;
    const auto field = random_image(size_t(P) * Q, uint32_t(H * W));
    std::vector<uint8_t> dst(size_t(H) * W);
    bal_scale_up_bilinear_uint8(field.data(), P, Q, n, dst.data(), H, W);
    if (dst != ref_up(field, P, Q, n, H, W)) {
        state.SkipWithError("bal_scale_up_bilinear_uint8 differs from the reference");
        return;
    }
    for (auto _ : state) {
        bal_scale_up_bilinear_uint8(field.data(), P, Q, n, dst.data(), H, W);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * H * W);
}

// Shorter-arc step on the circle of byte angles, k / n of the way from u to v.
uint8_t ref_cyclic(int u, int v, int k, int n) {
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

// Orientation field: doubled to full-turn angles, cyclic cell interpolation (columns first,
// then rows), margins replicated, halved back into 64..191.
std::vector<uint8_t> ref_orientation(const std::vector<uint8_t> &F, int P, int Q, int n, int H, int W) {
    std::vector<uint8_t> A(F.size());
    for (size_t k = 0; k < F.size(); ++k) A[k] = uint8_t(2 * F[k] - 128);
    const int h = n / 2, Hi = h + (P - 1) * n, Wi = h + (Q - 1) * n;
    std::vector<uint8_t> O(size_t(H) * W);
    for (int r = 0; r + 1 < P; ++r)
        for (int c = 0; c + 1 < Q; ++c)
            for (int l = 0; l < n; ++l) {
                const uint8_t f = ref_cyclic(A[r * Q + c], A[r * Q + c + 1], l, n);
                const uint8_t g = ref_cyclic(A[(r + 1) * Q + c], A[(r + 1) * Q + c + 1], l, n);
                for (int m = 0; m < n; ++m) O[size_t(h + r * n + m) * W + h + c * n + l] = ref_cyclic(f, g, m, n);
            }
    for (int y = 0; y < H; ++y) {
        const int sy = y < h ? h : (y >= Hi ? Hi - 1 : y);
        for (int x = 0; x < W; ++x) {
            const int sx = x < h ? h : (x >= Wi ? Wi - 1 : x);
            O[size_t(y) * W + x] = O[size_t(sy) * W + sx];
        }
    }
    for (auto &v : O) v = uint8_t((v >> 1) + 64);
    return O;
}

// args: rows, cols (block size 12).
void BM_ScaleUpOrientation12(benchmark::State &state) {
    const int n = 12;
    const int H = int(state.range(0)), W = int(state.range(1)), P = H / n, Q = W / n;
    auto field = random_image(size_t(P) * Q, uint32_t(H + W));
    for (auto &v : field) v &= 127;  // orientations: half a turn
    std::vector<uint8_t> dst(size_t(H) * W);
    if (bal_scale_up_orientation(field.data(), P, Q, n, dst.data(), H, W) != 0 ||
        dst != ref_orientation(field, P, Q, n, H, W)) {
        state.SkipWithError("bal_scale_up_orientation differs from the reference");
        return;
    }
    for (auto _ : state) {
        bal_scale_up_orientation(field.data(), P, Q, n, dst.data(), H, W);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * H * W);
}

// args: rows, cols; a byte angle of 20 (about 28 degrees).
void BM_Rotate(benchmark::State &state) {
    const int H = int(state.range(0)), W = int(state.range(1));
    const uint8_t angle = 20;
    const auto src = random_image(size_t(H) * W, uint32_t(H + 3 * W));
    uint8_t *out = nullptr;
    int32_t rows = 0, cols = 0, ro = 0, co = 0;
    bal_image_rotate(src.data(), H, W, angle, &out, &rows, &cols, &ro, &co);
    const bool same = out && std::vector<uint8_t>(out, out + size_t(rows) * cols) ==
                                 ref_rotate(src, H, W, angle, rows, cols, ro, co);
    lib_free(out);
    if (!same) {
        state.SkipWithError("bal_image_rotate differs from the reference");
        return;
    }
    for (auto _ : state) {
        bal_image_rotate(src.data(), H, W, angle, &out, &rows, &cols, &ro, &co);
        benchmark::DoNotOptimize(out);
        lib_free(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * rows * cols);
}

}  // namespace

BENCHMARK(BM_ScaleBilinear)->Args({160, 160, 80})->Args({400, 400, 80})->Args({1125, 804, 80})
    ->Args({160, 160, 125})->Args({400, 400, 125})->Args({1125, 804, 125});
BENCHMARK(BM_ScaleUpBlocks12)->Args({160, 160})->Args({400, 400})->Args({1125, 804});
BENCHMARK(BM_ScaleUpOrientation12)->Args({160, 160})->Args({400, 400})->Args({1125, 804});
BENCHMARK(BM_Rotate)->Args({160, 160})->Args({400, 400})->Args({1125, 804});
