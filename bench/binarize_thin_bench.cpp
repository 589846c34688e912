// Binarisation (block percentile threshold, frame and dot removal) and thinning of the ridge and
// valley planes, as the extraction pipeline runs them, on a 300 x 300 working image: an
// integer-built synthetic print and, when the FVC data is present, a real one
// (FVC2002_DB3_B 101_1, 300 x 300). Before timing, the binarisation is compared byte for byte
// with the straightforward form below, and the skeletons are checked: only 0 and 1, inside the
// planes they came from, and for the synthetic print a known hash of both skeletons (worked out
// by a separate implementation of the thinning rules).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bal_binarize.h"
#include "bal_image.h"
#include "bal_normalize.h"
#include "bal_thinning.h"
#include "bench_prints.h"
#include "halvo_test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kBlock = 12;
constexpr uint8_t kPercentile = 47;

struct Input {
    int rows = 0, cols = 0;
    std::vector<int8_t> image;  // the binariser's signed input (the Gabor output in the pipeline)
    Bytes mask;                 // block mask
    Bytes weights;              // pixel quality: 60 on finger blocks, 0 elsewhere
};

void finish_weights(Input &in) {
    const int bc = in.cols / kBlock;
    in.weights.assign(size_t(in.rows) * in.cols, 0);
    for (int y = 0; y < in.rows / kBlock * kBlock; ++y)
        for (int x = 0; x < bc * kBlock; ++x)
            if (in.mask[size_t(y / kBlock) * bc + x / kBlock]) in.weights[size_t(y) * in.cols + x] = 60;
}

// Whorl-like ridges built from integers only (portable bit for bit): elliptic rings of period 9
// around an off-centre core, a triangle wave of amplitude 112, and a sparse hashed speckle.
Input synthetic_print(int rows, int cols) {
    Input in{rows, cols, std::vector<int8_t>(size_t(rows) * cols), {}, {}};
    uint32_t seed = 2463534242u;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const int64_t dy = y - 131, dx = x - 157;
            const int64_t r2 = 5 * dx * dx + 3 * dy * dy + 2 * dx * dy;
            int64_t d = int64_t(std::sqrt(double(r2)));  // isqrt, fixed up exactly
            while (d * d > r2) --d;
            while ((d + 1) * (d + 1) <= r2) ++d;
            const int phase = int((d / 2) % 9);  // period 9 pixels across the rings
            int v = (2 * phase - 9) * 25;        // -225 .. 175 in steps of 50
            v = v < 0 ? -v : v;                  // 0 .. 225, dark (low) on the ridge
            v = v / 2 - 56;                      // about -56 .. 56
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            v += int(seed % 41) - 20;
            in.image[size_t(y) * cols + x] = int8_t(std::clamp(v, -128, 127));
        }
    const int br = rows / kBlock, bc = cols / kBlock;
    in.mask.resize(size_t(br) * bc);
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            // An ellipse of half-axes 22 and 19 half blocks about the grid's centre.
            const int dy = 2 * r + 1 - br, dx = 2 * c + 1 - bc;
            in.mask[size_t(r) * bc + c] = dy * dy * 361 + dx * dx * 484 < 484 * 361;
        }
    finish_weights(in);
    return in;
}

// A real print: locally normalised (targets 150 and 120) and centred on 150, over the blocks
// whose grey levels vary (a simple foreground).
bool real_print(Input &in) {
    const std::string path = halvo::test::fvc_image_path("FVC2002_DB3_B", 101, 1);
    halvo::test::GreyImage grey;
    if (path.empty() || !halvo::test::read_pgm(path, grey)) return false;
    in.rows = grey.rows / kBlock * kBlock;
    in.cols = grey.cols / kBlock * kBlock;
    Bytes px(size_t(in.rows) * in.cols);
    for (int y = 0; y < in.rows; ++y)
        std::memcpy(&px[size_t(y) * in.cols], &grey.pixels[size_t(y) * grey.cols], size_t(in.cols));
    const int br = in.rows / kBlock, bc = in.cols / kBlock;
    in.mask.assign(size_t(br) * bc, 0);
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            int lo = 255, hi = 0;
            for (int y = 0; y < kBlock; ++y)
                for (int x = 0; x < kBlock; ++x) {
                    const int v = px[size_t(r * kBlock + y) * in.cols + c * kBlock + x];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            in.mask[size_t(r) * bc + c] = hi - lo > 60;
        }
    Bytes norm(px.size());
    if (bal_normalize_locally(px.data(), in.rows, in.cols, in.mask.data(), kBlock, br, bc, 150, 120, norm.data()))
        return false;
    in.image.resize(px.size());
    for (size_t i = 0; i < px.size(); ++i) in.image[i] = int8_t(std::clamp(int(norm[i]) - 150, -128, 127));
    finish_weights(in);
    return true;
}

struct Planes {
    Bytes ridge, valley;
};

// The pipeline's binarisation stage.
bool binarize(const Input &in, Planes &p) {
    const uint32_t rows = uint32_t(in.rows), cols = uint32_t(in.cols), br = rows / kBlock, bc = cols / kBlock;
    p.ridge.resize(in.image.size());
    p.valley.resize(in.image.size());
    if (bal_binarize_local_histogram_threshold(in.image.data(), in.weights.data(), rows, cols, in.mask.data(), kBlock,
                                               kPercentile, p.ridge.data(), p.valley.data()))
        return false;
    bal_binarize_remove_edges(p.ridge.data(), p.valley.data(), rows, cols, 1, cols + 1 - bc * kBlock, 1,
                              rows + 1 - br * kBlock);
    bal_binarize_remove_dots(p.ridge.data(), p.valley.data(), in.weights.data(), rows, cols);
    return true;
}

// ---- straightforward form ----------------------------------------------------------------

Planes reference_binarize(const Input &in) {
    const int rows = in.rows, cols = in.cols, br = rows / kBlock, bc = cols / kBlock, area = kBlock * kBlock;
    // Threshold: the k-th smallest value of the block, k the least count with k * 100 / area
    // above the percentile.
    int k = 1;
    while (k * 100 / area <= kPercentile) ++k;
    std::vector<int> t(size_t(br) * bc, 0);
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            if (!in.mask[size_t(r) * bc + c]) continue;
            std::vector<int> v;
            for (int y = 0; y < kBlock; ++y)
                for (int x = 0; x < kBlock; ++x) v.push_back(in.image[size_t(r * kBlock + y) * cols + c * kBlock + x]);
            std::sort(v.begin(), v.end());
            t[size_t(r) * bc + c] = k <= area ? v[size_t(k - 1)] : 127;
        }
    // 1-2-1 x 1-2-1 blur of the field, clipped at its edges, truncated toward zero.
    std::vector<int> s(t.size());
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            int sum = 0, weight = 0;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    if (r + dr < 0 || r + dr >= br || c + dc < 0 || c + dc >= bc) continue;
                    const int w = (dr ? 1 : 2) * (dc ? 1 : 2);
                    sum += w * t[size_t(r + dr) * bc + c + dc];
                    weight += w;
                }
            s[size_t(r) * bc + c] = sum / weight;
        }
    Planes p{Bytes(in.image.size(), 1), Bytes(in.image.size(), 1)};
    for (int y = 0; y < br * kBlock; ++y)
        for (int x = 0; x < bc * kBlock; ++x) {
            const size_t b = size_t(y / kBlock) * bc + x / kBlock, i = size_t(y) * cols + x;
            if (!in.mask[b]) continue;
            const bool below = in.image[i] < s[b];
            p.ridge[i] = below ? 0 : 1;
            p.valley[i] = below ? 1 : 0;
        }
    // Frame: the first row and column, and from the last whole block's last row and column on.
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            if (y == 0 || x == 0 || y >= br * kBlock - 1 || x >= bc * kBlock - 1) {
                p.ridge[size_t(y) * cols + x] = 1;
                p.valley[size_t(y) * cols + x] = 1;
            }
    // Dots: forward then backward over the inner pixels, changes seen at once.
    auto visit = [&](int y, int x) {
        const size_t i = size_t(y) * cols + x;
        if (in.weights[i] <= 15) return;
        const uint8_t v = p.ridge[i];
        const int n = (p.ridge[i - 1] != v) + (p.ridge[i + 1] != v) + (p.ridge[i - size_t(cols)] != v) +
                      (p.ridge[i + size_t(cols)] != v);
        if (n >= 3) {
            p.ridge[i] ^= 1;
            p.valley[i] ^= 1;
        }
    };
    for (int y = 1; y < rows - 1; ++y)
        for (int x = 1; x < cols - 1; ++x) visit(y, x);
    for (int y = rows - 2; y >= 1; --y)
        for (int x = cols - 2; x >= 1; --x) visit(y, x);
    return p;
}

// ---- thinning ----------------------------------------------------------------------------

bool thin(Bytes &plane, int rows, int cols, std::vector<uint8_t *> &row_pointers) {
    row_pointers.resize(size_t(rows));
    bal_images_1D_to_2D(plane.data(), uint32_t(rows), uint32_t(cols), row_pointers.data());
    return bal_contour_thin_scale(row_pointers.data(), uint32_t(rows), uint32_t(cols), 1) == BAL_OK;
}

uint64_t fnv1a(const Bytes &a, const Bytes &b) {
    uint64_t h = 14695981039346656037ull;
    for (const Bytes *v : {&a, &b})
        for (uint8_t c : *v) h = (h ^ c) * 1099511628211ull;
    return h;
}

bool skeleton_of(const Bytes &skeleton, const Bytes &plane) {
    for (size_t i = 0; i < plane.size(); ++i)
        if (skeleton[i] > 1 || (skeleton[i] == 0 && plane[i] != 0)) return false;
    return true;
}

// Known hash of the synthetic print's two skeletons (ridge, then valley).
constexpr uint64_t kSyntheticSkeletonHash = 0x9eaf29ec1b289876ull;

bool check(const Input &in, bool synthetic, Planes &planes, std::string &why) {
    if (!binarize(in, planes)) return why = "binarisation failed", false;
    const Planes ref = reference_binarize(in);
    if (planes.ridge != ref.ridge || planes.valley != ref.valley)
        return why = "binarisation differs from the straightforward form", false;
    Planes skel = planes;
    std::vector<uint8_t *> rp;
    if (!thin(skel.ridge, in.rows, in.cols, rp) || !thin(skel.valley, in.rows, in.cols, rp))
        return why = "thinning failed", false;
    if (!skeleton_of(skel.ridge, planes.ridge) || !skeleton_of(skel.valley, planes.valley))
        return why = "skeleton outside its plane or not binary", false;
    if (synthetic && fnv1a(skel.ridge, skel.valley) != kSyntheticSkeletonHash) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "skeleton hash %016llx", (unsigned long long)fnv1a(skel.ridge, skel.valley));
        return why = buf, false;
    }
    return true;
}

// The input of the benchmark's argument (0 synthetic, 1 real), checked; false (and the run
// skipped) when it is absent or fails its check.
bool prepare(benchmark::State &state, Input &in, Planes &planes) {
    const bool real = state.range(0) != 0;
    if (!real) {
        in = synthetic_print(300, 300);
    } else if (!real_print(in)) {
        halvo::bench::skip_without_prints(state);
        return false;
    }
    std::string why;
    if (!check(in, !real, planes, why)) {
        state.SkipWithError(why.c_str());
        return false;
    }
    return true;
}

void BM_Binarize(benchmark::State &state) {
    Input in;
    Planes planes;
    if (!prepare(state, in, planes)) return;
    for (auto _ : state) {
        binarize(in, planes);
        benchmark::DoNotOptimize(planes.ridge.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * in.rows * in.cols);
}

// Both planes thinned from the same binarised planes on every iteration (the copy, about
// 2 x 90 kB, is timed with them).
void BM_ThinBothPlanes(benchmark::State &state) {
    Input in;
    Planes planes;
    if (!prepare(state, in, planes)) return;
    Planes work = planes;
    std::vector<uint8_t *> rp;
    for (auto _ : state) {
        std::memcpy(work.ridge.data(), planes.ridge.data(), planes.ridge.size());
        std::memcpy(work.valley.data(), planes.valley.data(), planes.valley.size());
        thin(work.ridge, in.rows, in.cols, rp);
        thin(work.valley, in.rows, in.cols, rp);
        benchmark::DoNotOptimize(work.valley.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * in.rows * in.cols);
}

}  // namespace

BENCHMARK(BM_Binarize)->ArgName("real")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThinBothPlanes)->ArgName("real")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
