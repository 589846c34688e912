// Scaling, block up-scaling and rotation at the sensor sizes (160 x 160, 400 x 400) and the
// pipeline's largest image (1125 rows x 804 columns). Before timing, each benchmark checks the
// kernel bit for bit against a straightforward per-pixel form written from the formulas.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bal_draw_rotate.h"
#include "bal_image.h"
#include "bal_scale.h"
#include "halvo_reference_scaling.h"
#include "halvo_test_images.h"
#include "lib_memory.h"

namespace {

using halvo::test::random_bytes;
using halvo::test::ref_bilinear;
using halvo::test::ref_rotate;
using halvo::test::ref_up;
using halvo::test::ref_up_cyclic;

// args: rows, cols, target size in percent of the source.
void BM_ScaleBilinear(benchmark::State &state) {
    const uint32_t H = uint32_t(state.range(0)), W = uint32_t(state.range(1));
    const uint32_t H2 = H * uint32_t(state.range(2)) / 100, W2 = W * uint32_t(state.range(2)) / 100;
    const auto src = random_bytes(size_t(H) * W, H + W);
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
    const auto field = random_bytes(size_t(P) * Q, uint32_t(H * W));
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

// Orientation field: doubled to full-turn angles, interpolated cyclically, halved back into
// 64..191.
std::vector<uint8_t> ref_orientation(const std::vector<uint8_t> &F, int P, int Q, int n, int H, int W) {
    std::vector<uint8_t> A(F.size());
    for (size_t k = 0; k < F.size(); ++k) A[k] = uint8_t(2 * F[k] - 128);
    std::vector<uint8_t> O = ref_up_cyclic(A, P, Q, n, H, W);
    for (auto &v : O) v = uint8_t((v >> 1) + 64);
    return O;
}

// args: rows, cols (block size 12).
void BM_ScaleUpOrientation12(benchmark::State &state) {
    const int n = 12;
    const int H = int(state.range(0)), W = int(state.range(1)), P = H / n, Q = W / n;
    auto field = random_bytes(size_t(P) * Q, uint32_t(H + W));
    for (auto &v : field) v &= 127;  // orientations: half a turn
    std::vector<uint8_t> dst(size_t(H) * W);
    if (bal_scale_up_orientation(field.data(), P, Q, n, dst.data(), H, W) != BAL_OK ||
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
    const auto src = random_bytes(size_t(H) * W, uint32_t(H + 3 * W));
    int rows = 0, cols = 0;
    const halvo::test::Rotated r = halvo::test::rotate(src, H, W, angle);
    if (r.pixels.empty() || r.pixels != ref_rotate<uint8_t, false>(src, H, W, angle, 255, rows, cols) ||
        r.rows != rows || r.cols != cols) {
        state.SkipWithError("bal_image_rotate differs from the reference");
        return;
    }
    uint8_t *out = nullptr;
    int32_t ro = 0, co = 0;
    for (auto _ : state) {
        bal_image_rotate(src.data(), H, W, angle, &out, &rows, &cols, &ro, &co);
        benchmark::DoNotOptimize(out);
        lib_free(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * rows * cols);
}

}  // namespace

BENCHMARK(BM_ScaleBilinear)
    ->Args({160, 160, 80})
    ->Args({400, 400, 80})
    ->Args({1125, 804, 80})
    ->Args({160, 160, 125})
    ->Args({400, 400, 125})
    ->Args({1125, 804, 125});
BENCHMARK(BM_ScaleUpBlocks12)->Args({160, 160})->Args({400, 400})->Args({1125, 804});
BENCHMARK(BM_ScaleUpOrientation12)->Args({160, 160})->Args({400, 400})->Args({1125, 804});
BENCHMARK(BM_Rotate)->Args({160, 160})->Args({400, 400})->Args({1125, 804});
