// Segmentation, orientation field and quality maps per dev print, as extraction runs them:
// full resolution (blocks of 12, scale 1; the speed mode is the same for these stages) and
// half resolution (the print halved, blocks of 6, scale 2). Each benchmark runs its stage
// over every print of one database per iteration (the same inputs every time) and reports the
// mean and the median time per print.
//
// Before timing: the gradient tensors of a dev print equal a straightforward form (whole Sobel
// images, every block window summed pixel by pixel); block orientations of plane waves lie
// within 2 units of the truth; a ridged disc is segmented as a disc; the pixel quality of a
// reliability of 255 is 99.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "bal_blur.h"
#include "bal_crop_pad.h"
#include "bal_image.h"
#include "bal_normalize.h"
#include "bal_orientation.h"
#include "bal_quality.h"
#include "bal_scale.h"
#include "bal_segmentation.h"
#include "bench_prints.h"
#include "halvo_reference_tensors.h"
#include "halvo_synthetic.h"
#include "halvo_test_data.h"
#include "lib_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char *const kDatabases[] = {"FVC2000_DB2_B", "FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2002_DB4_B", "FVC2004_DB3_B"};

// One print as the stages receive it: resized to whole blocks, its mask, the locally
// normalised image and its reliability.
struct Work {
    // pixels and normalised hold rows * cols bytes; mask and reliability hold one byte per block.
    Bytes pixels, normalised, mask, reliability;
    uint32_t rows = 0, cols = 0, block_rows = 0, block_cols = 0;
};

// b is the block side in pixels at the working resolution; scale is 1 for full and 2 for half
// resolution.
struct Mode {
    uint32_t b;
    int32_t scale;
};

// Runs the stages in the order their data depends on each other: halve, resize to whole blocks,
// segment, normalise with the mask, then orient. On failure w may be partly filled, so the caller
// must drop it.
bool prepare(const halvo::test::GreyImage &g, Mode m, Work &w) {
    Bytes src = g.pixels;
    uint32_t rows = uint32_t(g.rows), cols = uint32_t(g.cols);
    if (m.scale == 2) {
        // Integer halving drops an odd last row or column from the output size.
        Bytes half(size_t(rows / 2) * (cols / 2));
        if (bal_scale_down_bilinear_2_uint8(src.data(), rows, cols, half.data()) != BAL_OK) return false;
        src.swap(half);
        rows /= 2;
        cols /= 2;
    }
    uint8_t *out = nullptr;
    int32_t ro = 0, co = 0;
    if (bal_resize_block_size(src.data(), int32_t(rows), int32_t(cols), m.b, BAL_EXPAND_EDGE, &out, &w.rows, &w.cols,
                              &ro, &co) != BAL_OK)
        return false;
    // The resize hands back its own buffer, which is copied here and then released with lib_free.
    w.pixels.assign(out, out + size_t(w.rows) * w.cols);
    lib_free(out);
    w.block_rows = w.rows / m.b;
    w.block_cols = w.cols / m.b;
    w.mask.resize(size_t(w.block_rows) * w.block_cols);
    w.reliability.resize(w.mask.size());
    if (bal_segment_image_scale(w.pixels.data(), w.rows, w.cols, w.block_rows, w.block_cols, m.b, w.mask.data(),
                                m.scale) != BAL_OK)
        return false;
    w.normalised.resize(w.pixels.size());
    if (bal_normalize_locally(w.pixels.data(), int32_t(w.rows), int32_t(w.cols), w.mask.data(), int32_t(m.b),
                              int32_t(w.block_rows), int32_t(w.block_cols), 150, 120, w.normalised.data()) != BAL_OK)
        return false;
    // This call is made for the reliability map that the quality stage reads; the orientations are
    // discarded.
    Bytes orientation(w.mask.size());
    return bal_ridge_orientations_scale(w.normalised.data(), w.rows, w.cols, w.mask.data(), orientation.data(),
                                        w.reliability.data(), w.block_rows, w.block_cols, m.b, nullptr,
                                        m.scale) == BAL_OK;
}

// Loads and prepares a database once per block size, so later benchmarks on the same prints reuse
// the work. The returned reference stays valid as the cache grows, because std::map does not move
// its elements.
const std::vector<Work> &prints(const std::string &db, Mode m) {
    static std::map<std::string, std::vector<Work>> cache;
    // The key holds the block size but not the scale. That is enough while each block size belongs
    // to one scale; two modes sharing b would get each other's prints.
    const std::string key = db + std::to_string(m.b);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    // The entry is created before loading, so an empty result is cached as well and the files are
    // not tried again.
    std::vector<Work> &all = cache[key];
    for (int finger = 101; finger <= 110; ++finger)
        for (int impression = 1; impression <= 8; ++impression) {
            halvo::test::GreyImage g;
            const std::string path = halvo::test::fvc_image_path(db, finger, impression);
            Work w;
            // Prints that are missing or fail to prepare are left out, so a database may yield
            // fewer than its 80 prints; the "prints" counter shows how many were used.
            if (!path.empty() && halvo::test::read_pgm(path, g) && prepare(g, m, w)) all.push_back(std::move(w));
        }
    return all;
}

// ---- straightforward forms and known properties --------------------------------------------

// Tensor of every block from whole derivative images, each window pixel visited directly.
bool tensors_match_reference(const Work &w, Mode m) {
    const uint32_t rows = w.rows, cols = w.cols, br = w.block_rows, bc = w.block_cols, b = m.b;
    Bytes smooth = w.normalised;
    // At scale 1 the reference works on a blurred copy, while at scale 2 smooth remains the plain
    // normalised image. The kernel is given the unblurred image in both modes.
    if (m.scale == 1 && bal_blur_uint8(w.normalised.data(), rows, cols, smooth.data()) != BAL_OK) return false;
    std::vector<int32_t> sxy(w.mask.size()), sxx(w.mask.size()), syy(w.mask.size());
    std::vector<int16_t> n(w.mask.size());
    if (bal_compute_gradients(w.normalised.data(), rows, cols, w.mask.data(), br, bc, b, sxy.data(), sxx.data(),
                              syy.data(), n.data(), m.scale) != BAL_OK)
        return false;
    const halvo::test::RefTensors ref =
        halvo::test::ref_gradient_tensors(smooth.data(), rows, cols, w.mask.data(), br, bc, b);
    // Integer results, so the comparison is exact, including the counts in n.
    return n == ref.n && sxy == ref.sxy && sxx == ref.sxx && syy == ref.syy;
}

bool plane_waves_within_two_units(Mode m) {
    const uint32_t size = 10 * m.b, nb = 100;
    const Bytes full(nb, 1);
    // Half a turn is 128 units, so this tries 16 directions, 11.25 degrees apart.
    for (int units = 0; units < 128; units += 8) {
        halvo::test::WaveParams p;
        p.theta = units * std::numbers::pi / 128;
        p.wavelength = 9.0 / m.scale + 1;
        const Bytes img = halvo::test::plane_wave(int(size), int(size), p);
        Bytes o(nb), r(nb);
        if (bal_ridge_orientations_scale(img.data(), size, size, full.data(), o.data(), r.data(), 10, 10, m.b, nullptr,
                                         m.scale) != BAL_OK)
            return false;
        for (uint8_t v : o) {
            // Output angles are offset by 64. Adding 128 before the second modulo makes a negative
            // difference positive, and the minimum below takes the shorter way round: for units 0
            // and v = 191, d is 127 and the distance 1.
            const int d = ((int(v) - 64 - units) % 128 + 128) % 128;
            if (std::min(d, 128 - d) > 2) return false;
        }
    }
    return true;
}

bool disc_is_segmented(Mode m) {
    const uint32_t size = 20 * m.b, n = 20;
    halvo::test::WaveParams p;
    p.wavelength = 9.0 / m.scale;
    const Bytes wave = halvo::test::plane_wave(int(size), int(size), p);
    Bytes img(wave.size(), 230);
    // The image is 20 blocks wide, so the disc has a radius of 5 blocks on a flat background of
    // 230.
    const double c = size / 2.0, radius = size / 4.0;
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x)
            if (std::hypot(y + 0.5 - c, x + 0.5 - c) < radius) img[size_t(y) * size + x] = wave[size_t(y) * size + x];
    Bytes mask(n * n);
    if (bal_segment_image_scale(img.data(), size, size, n, n, m.b, mask.data(), m.scale) != BAL_OK) return false;
    for (uint32_t r = 0; r < n; ++r)
        for (uint32_t k = 0; k < n; ++k) {
            // Distances are taken from block centres, and blocks within 1.5 blocks of the rim are
            // not judged. For b = 12 the radius is 60: closer than 42 pixels must be foreground,
            // farther than 78 background.
            const double d = std::hypot((r + 0.5) * m.b - c, (k + 0.5) * m.b - c);
            if ((d < radius - 1.5 * m.b && !mask[r * n + k]) || (d > radius + 1.5 * m.b && mask[r * n + k]))
                return false;
        }
    return true;
}

bool pixel_quality_of_full_reliability(Mode m) {
    const Bytes rel(25, 255), mask(25, 1);
    Bytes out(size_t(25) * m.b * m.b);
    if (bal_quality_from_reliability(rel.data(), mask.data(), 5, 5, m.b, out.data(), 5 * m.b, 5 * m.b) != BAL_OK)
        return false;
    // Only the middle pixel is checked, which lies in the centre block of the 5 x 5 grid, away
    // from the borders.
    const uint32_t centre = 5 * m.b / 2;
    return out[size_t(centre) * 5 * m.b + centre] == 99;
}

// ---- timing --------------------------------------------------------------------------------

enum class Stage { segment, orient, quality, all };

// Each stage reads the inputs prepared in w, not the output of the stage before it, so Stage::all
// does the same work as the three stages run separately. The buffers passed in only receive
// results.
int32_t run(Stage stage, const Work &w, Mode m, Bytes &mask, Bytes &orientation, Bytes &reliability, Bytes &pq) {
    // OR-ing the codes keeps an early failure visible after later calls succeed; it takes BAL_OK
    // to be zero.
    int32_t rc = BAL_OK;
    const bool all = stage == Stage::all;
    if (stage == Stage::segment || all)
        rc |= bal_segment_image_scale(w.pixels.data(), w.rows, w.cols, w.block_rows, w.block_cols, m.b, mask.data(),
                                      m.scale);
    if (stage == Stage::orient || all)
        rc |= bal_ridge_orientations_scale(w.normalised.data(), w.rows, w.cols, w.mask.data(), orientation.data(),
                                           reliability.data(), w.block_rows, w.block_cols, m.b, nullptr, m.scale);
    if (stage == Stage::quality || all) {
        uint8_t q = 0;
        uint32_t area = 0;
        rc |= bal_image_quality_qual(w.normalised.data(), w.rows, w.cols, w.block_rows, w.block_cols, m.b,
                                     w.mask.data(), w.reliability.data(), w.rows, w.cols, &q, &area, m.scale);
        rc |= bal_quality_from_reliability(w.reliability.data(), w.mask.data(), w.block_rows, w.block_cols, m.b,
                                           pq.data(), w.rows, w.cols);
        benchmark::DoNotOptimize(q);
    }
    return rc;
}

void BM_Stage(benchmark::State &state, const char *db, Stage stage, Mode m) {
    if (halvo::test::fvc_dir().empty()) {
        halvo::bench::skip_without_prints(state);
        return;
    }
    // The first call for a database loads and prepares its prints here, outside the timed loop.
    const std::vector<Work> &all = prints(db, m);
    if (all.empty()) {
        state.SkipWithError("no prints");
        return;
    }
    // The tensor check uses the first print only; the other three build their own synthetic input.
    if (!tensors_match_reference(all.front(), m) || !plane_waves_within_two_units(m) || !disc_is_segmented(m) ||
        !pixel_quality_of_full_reliability(m)) {
        state.SkipWithError("stage output differs from its reference");
        return;
    }
    size_t most = 0;
    for (const Work &w : all) most = std::max(most, w.pixels.size());
    // Sized once for the largest print, in pixels, which is more than the per-block maps need, so
    // nothing is allocated inside the loop.
    Bytes mask(most), orientation(most), reliability(most), pq(most);
    std::vector<double> total(all.size(), 0);
    for (auto _ : state) {
        for (size_t i = 0; i < all.size(); ++i) {
            // One iteration covers the whole database, so each print gets its own clock reading
            // and its time adds up in total[i] across iterations.
            const auto t0 = std::chrono::steady_clock::now();
            if (run(stage, all[i], m, mask, orientation, reliability, pq) != BAL_OK) {
                state.SkipWithError("stage failed");
                return;
            }
            total[i] += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            benchmark::ClobberMemory();
        }
    }
    std::vector<double> per_print = total;
    for (double &t : per_print) t /= double(state.iterations());
    // The median needs sorted values. With an even count, the index below picks the upper of the
    // two middle ones: entry 40 of 80.
    std::sort(per_print.begin(), per_print.end());
    double sum = 0;
    for (double t : per_print) sum += t;
    state.counters["prints"] = double(all.size());
    state.counters["median_us"] = per_print[per_print.size() / 2];
    state.counters["mean_us"] = sum / double(per_print.size());
}

int register_all() {
    const struct {
        const char *name;
        Stage stage;
    } stages[] = {{"Segment", Stage::segment},
                  {"Orientation", Stage::orient},
                  {"Quality", Stage::quality},
                  {"SegmentOrientQuality", Stage::all}};
    const struct {
        const char *name;
        Mode mode;
    } modes[] = {{"full", {12, 1}}, {"half", {6, 2}}};
    // Gives 2 * 4 * 5 = 40 benchmarks, with names such as "Segment/full/FVC2000_DB2_B". The db
    // pointers are string literals, so they are still valid when the benchmarks run.
    for (const auto &mode : modes)
        for (const auto &stage : stages)
            for (const char *db : kDatabases)
                benchmark::RegisterBenchmark((std::string(stage.name) + "/" + mode.name + "/" + db).c_str(), BM_Stage,
                                             db, stage.stage, mode.mode)
                    ->Unit(benchmark::kMillisecond);
    return 0;
}

// Initialising this variable registers the benchmarks during start-up, before the library runs
// them.
const int registered = register_all();

}  // namespace
