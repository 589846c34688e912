// Local normalisation (block size 12, targets 150 / 120) at three image sizes. Before timing,
// the kernel's output is compared byte for byte with the straightforward form below, which
// computes every step from its defining formula pixel by pixel.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bal_image.h"
#include "bal_normalize.h"
#include "halvo_test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- straightforward form ----------------------------------------------------------------

uint32_t isqrt(uint64_t v) {
    // A double holds 53 bits, so for large v the rounded root can be off by one; the two loops
    // move r until r * r <= v < (r + 1) * (r + 1).
    uint64_t r = uint64_t(std::sqrt(double(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return uint32_t(r);
}

// Gain in units of 1/32, about 32 * sqrt(target_var / var). With target_var 14400 and var 400, r
// is 9216 and isqrt(36864) gives 192, a factor of 6. A var of 0 returns before the division.
uint32_t ref_gain(uint32_t target_var, uint32_t var) {
    if (var == 0) return 0;
    const uint32_t r = target_var * 256u / var;
    // All three branches approximate 2 * sqrt(r). A larger r gets a smaller multiplier so that the
    // product stays within 32 bits (65535 * 65536 still fits), and the factor before isqrt
    // restores the scale in coarser steps of 4 or 16.
    if (r < 65536u) return isqrt((r * 65536u) >> 14);
    if (r < 1048576u) return 4 * isqrt((r * 4096u) >> 14);
    return 16 * isqrt(uint32_t(r * 256u) >> 14);
}

// Masked 3 x 3 mean: a pixel that is not inner foreground becomes the mean of the foreground
// cells of its clipped window (kept when there are none).
template <typename T>
std::vector<T> ref_masked_blur(const std::vector<T> &in, const uint8_t *mask, int rows, int cols) {
    // Sums read from in and results go to out, so cells already averaged never feed into their
    // neighbours.
    std::vector<T> out = in;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // One background cell in the window clears this flag, so a cell escapes averaging only
            // when all nine cells are foreground or none is.
            bool inner = mask[y * cols + x] && y > 0 && x > 0 && y < rows - 1 && x < cols - 1;
            uint32_t sum = 0, count = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int yy = y + dy, xx = x + dx;
                    if (yy < 0 || xx < 0 || yy >= rows || xx >= cols) continue;
                    if (!mask[yy * cols + xx]) {
                        inner = false;
                        continue;
                    }
                    sum += in[yy * cols + xx];
                    count++;
                }
            if (!inner && count) out[y * cols + x] = T(sum / count);
        }
    return out;
}

std::vector<uint16_t> ref_box_blur(const std::vector<uint16_t> &in, int rows, int cols) {
    std::vector<uint16_t> out(in.size());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            uint32_t sum = 0, count = 0;
            for (int yy = y - 1; yy <= y + 1; ++yy)
                for (int xx = x - 1; xx <= x + 1; ++xx) {
                    if (yy < 0 || xx < 0 || yy >= rows || xx >= cols) continue;
                    sum += in[yy * cols + xx];
                    count++;
                }
            // Dividing by the cells actually inside the grid (4 at a corner, 6 along an edge, 9
            // elsewhere) keeps the border from darkening.
            out[y * cols + x] = uint16_t(sum / count);
        }
    return out;
}

// Bilinear value between block centres; outside the centres' span the nearest one inside.
uint8_t ref_pixel_mean(const Bytes &field, int field_rows, int field_cols, int n, int y, int x) {
    const int h = n / 2, hi = h + (field_rows - 1) * n, wi = h + (field_cols - 1) * n;
    // The upper limit is one less than the last centre, so r + 1 and c + 1 stay inside the field.
    // This needs at least two blocks each way.
    y = y < h ? h : y > hi - 1 ? hi - 1 : y;
    x = x < h ? h : x > wi - 1 ? wi - 1 : x;
    const int r = (y - h) / n, m = (y - h) % n, c = (x - h) / n, l = (x - h) % n;
    const int a = field[r * field_cols + c], b = field[r * field_cols + c + 1];
    const int d = field[(r + 1) * field_cols + c], e = field[(r + 1) * field_cols + c + 1];
    // The four weights add up to n * n. For n = 12 and y = 13, r is 0 and m is 7, so the upper row
    // weighs 5 and the lower row 7.
    return uint8_t(((n - m) * ((n - l) * a + l * b) + m * ((n - l) * d + l * e)) / (n * n));
}

Bytes ref_normalize_locally(const Bytes &image, int rows, int cols, const Bytes &mask, int n, uint8_t target_mean,
                            uint32_t target_std) {
    const int br = rows / n, bc = cols / n;
    Bytes means(size_t(br) * bc);
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            uint32_t sum = 0;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) sum += image[size_t(r * n + y) * cols + c * n + x];
            means[r * bc + c] = uint8_t(sum / uint32_t(n * n));
        }
    // Must come before the variances, which are measured around these blurred means and not around
    // each block's own mean.
    means = ref_masked_blur(means, mask.data(), br, bc);

    std::vector<uint16_t> vars(size_t(br) * bc);
    // Samples per axis when every second pixel is taken: 6 for n = 12, so 36 per block.
    const int d = (n + 1) / 2;
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            uint32_t sum = 0;
            for (int y = 0; y < n; y += 2)
                for (int x = 0; x < n; x += 2) {
                    const int diff = int(image[size_t(r * n + y) * cols + c * n + x]) - means[r * bc + c];
                    sum += uint32_t(diff * diff);
                }
            // The largest squared difference is 255 * 255 = 65025, so the mean fits 16 bits.
            vars[r * bc + c] = uint16_t(sum / uint32_t(d * d));
        }
    vars = ref_box_blur(ref_masked_blur(vars, mask.data(), br, bc), br, bc);
    // The floor limits the gain in flat blocks: with a target of 14400 it is at most 384, a factor
    // of 12.
    for (uint16_t &v : vars)
        if (v < 100) v = 100;

    // Pixels beyond the last whole block stay 0; at 400 x 400 these are the last 4 rows and
    // columns.
    Bytes out(image.size(), 0);
    const uint32_t target_var = uint16_t(target_std * target_std);
    for (int y = 0; y < br * n; ++y)
        for (int x = 0; x < bc * n; ++x) {
            const int b = (y / n) * bc + x / n;
            uint8_t &o = out[size_t(y) * cols + x];
            if (!mask[b]) {
                o = 255;
                continue;
            }
            // The gain is constant within a block, while the mean is interpolated per pixel.
            const int g = int(ref_gain(target_var, vars[b]));
            const int p = image[size_t(y) * cols + x], ref = ref_pixel_mean(means, br, bc, n, y, x);
            // Two branches keep the shifted value non-negative, so both sides round towards
            // target_mean. With g = 192, a pixel 10 above ref becomes 150 + 60 = 210 and one 10
            // below becomes 90.
            const int v = p > ref ? target_mean + (((p - ref) * g) >> 5) : target_mean - (((ref - p) * g) >> 5);
            o = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    return out;
}

// ---- fixture -----------------------------------------------------------------------------

// A ridge-like pattern (period about 9 pixels, slowly turning) with noise, and an elliptic
// finger mask over the block grid.
struct Print {
    int rows, cols;
    Bytes image, mask;
};

Print make_print(int rows, int cols) {
    Print p{rows, cols, Bytes(size_t(rows) * cols), Bytes(size_t(rows / 12) * (cols / 12))};
    // A fixed seed gives the same pixels on every run.
    uint32_t seed = 12345;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            seed = seed * 1103515245u + 12345u;
            const double angle = 0.002 * (x + y);
            const double phase = (x * std::cos(angle) + y * std::sin(angle)) * 0.7;
            // The ridge amplitude grows from 35 in the top row to nearly 70 at the bottom, so
            // block variances and gains differ; the noise spans -10 to 10.
            const double v = 128 + 70 * std::sin(phase) * (0.5 + 0.5 * y / rows) + int((seed >> 16) % 21) - 10;
            p.image[size_t(y) * cols + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    const int br = rows / 12, bc = cols / 12;
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            const double dy = (r + 0.5) / br - 0.5, dx = (c + 0.5) / bc - 0.5;
            p.mask[r * bc + c] = dy * dy / 0.2 + dx * dx / 0.16 < 1.0;
        }
    return p;
}

bool matches_reference(const Print &p) {
    Bytes out(p.image.size(), 0);
    const int br = p.rows / 12, bc = p.cols / 12;
    const int32_t rc =
        bal_normalize_locally(p.image.data(), p.rows, p.cols, p.mask.data(), 12, br, bc, 150, 120, out.data());
    // Both buffers start as zeros, so the strips outside the whole blocks are compared too.
    return rc == BAL_OK && out == ref_normalize_locally(p.image, p.rows, p.cols, p.mask, 12, 150, 120);
}

// A real print as well, when the FVC data is present (its pixels replace the synthetic ones).
bool real_print_matches_reference() {
    const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, 1);
    halvo::test::GreyImage grey;
    // A missing print counts as a match, so the benchmark still runs on synthetic input alone.
    if (path.empty() || !halvo::test::read_pgm(path, grey)) return true;
    Print p = make_print(grey.rows, grey.cols);
    p.image = grey.pixels;
    return matches_reference(p);
}

void BM_NormalizeLocally(benchmark::State &state) {
    const Print p = make_print(int(state.range(0)), int(state.range(1)));
    const int br = p.rows / 12, bc = p.cols / 12;
    Bytes out(p.image.size(), 0);
    // Being static, the real print's check runs once and its result serves all image sizes.
    static const bool real_ok = real_print_matches_reference();
    if (!real_ok || !matches_reference(p)) {
        state.SkipWithError("output differs from the straightforward form");
        return;
    }
    for (auto _ : state) {
        bal_normalize_locally(p.image.data(), p.rows, p.cols, p.mask.data(), 12, br, bc, 150, 120, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * p.rows * p.cols);
}

}  // namespace

BENCHMARK(BM_NormalizeLocally)->Args({160, 160})->Args({400, 400})->Args({1125, 804})->Unit(benchmark::kMicrosecond);
