// Template extraction as an algorithm runs it (pb_algorithm_extract_template over a one-link
// chain): a 160 x 160 capture through each embedded extractor table, at "pb.extractor.dpi" 500
// (sensor size 3, no rescale except to 250 dpi in the half-resolution mode) and 650 (sensor
// size 6 with the ridge curvature, as the xs factories set it: the capture is rescaled first);
// and the slice extractor on a 400-row swipe image. Each iteration extracts the same image once;
// the median and 95th percentile of the single extractions' thread CPU times are reported as
// counters (other work on a shared core does not lengthen them).
//
// Before timing: the algorithm's template equals, byte for byte, what the straightforward
// composition gives (the working geometry, the rescaled copy, bal_extract_template with the
// type's flags); the slice extractor's template is a fusion form whose card reads back with
// minutiae, the same on every iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "bal_extract_template.h"
#include "bench_prints.h"
#include "embedded_extractor.h"
#include "halvo_synthetic.h"
#include "halvo_test_data.h"
#include "minutiae.h"
#include "pb_algorithm.h"
#include "pb_algorithm_chain.h"
#include "pb_compact_card.h"
#include "pb_fusion.h"
#include "pb_image.h"
#include "pb_image_operations.h"
#include "pb_session.h"
#include "pb_slice_extractor.h"
#include "pb_template.h"

namespace {

using Grey = halvo::test::GreyImage;
// Thread CPU time in milliseconds.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// A centred 160 x 160 window of a dev print, or a synthetic print when the data is absent.
Grey capture160(bool *real) {
    Grey g;
    const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, 1);
    *real = !path.empty() && halvo::test::read_pgm(path, g);
    if (!*real) {
        halvo::test::PrintParams p;
        p.rows = p.cols = 160;
        p.flow = halvo::test::Flow::Loop;
        p.noise_sigma = 8;
        p.minutiae = halvo::test::scatter_minutiae(p, 12, 20, 12, 3);
        const halvo::test::SyntheticPrint s = halvo::test::synthetic_print(p);
        return Grey{s.rows, s.cols, s.pixels};
    }
    Grey out{160, 160, {}};
    const int top = (g.rows - 160) / 2, left = (g.cols - 160) / 2;
    for (int r = 0; r < 160; ++r) {
        const auto row = g.pixels.begin() + long(size_t(top + r) * g.cols + left);
        out.pixels.insert(out.pixels.end(), row, row + 160);
    }
    return out;
}

// An algorithm of one link that extracts `type` with the table; the sensor size and the 360
// feature decide whether the extractor adds the ridge curvature.
pb_algorithm *one_link(pb_session *session, const pb_extractorI *table, int32_t type, int32_t sensor_size) {
    pb_algorithm_chain *chain = pb_algorithm_chain_create();
    pb_algorithm_link *link =
        pb_algorithm_link_create(table, type, type, nullptr, &cheetah_verifier, &cheetah_verifier, 0, 0);
    if (!chain || !link) {
        pb_algorithm_link_delete(link);
        pb_algorithm_chain_delete(chain);
        return nullptr;
    }
    pb_algorithm_chain_append_link(chain, link);
    const int32_t on[] = {PB_ALGORITHM_FEATURE_360};
    pb_algorithm *a = pb_algorithm_create(session, chain, type, 1, sensor_size, on, 1, on, 1, nullptr);
    if (!a) pb_algorithm_chain_delete(chain);
    return a;
}

std::vector<uint8_t> bytes_of(const pb_template *t) {
    const uint8_t *d = pb_template_get_data(t);
    return std::vector<uint8_t>(d, d + pb_template_get_data_size(t));
}

// The table's template by the straightforward composition.
std::vector<uint8_t> composed(pb_session *session, pb_image *image, uint16_t mode, uint32_t type) {
    embedded_geometry g{};
    if (embedded_working_geometry(pb_image_get_rows(image), pb_image_get_cols(image),
                                  pb_image_get_vertical_resolution(image),
                                  pb_session_get_int(session, PB_EXTRACTOR_KEY_DPI, 500), mode, &g) != PB_RC_OK)
        return {};
    pb_image *work =
        g.rescale ? pb_image_scale_size_res(image, g.rows, g.cols, g.resolution, g.resolution) : pb_image_retain(image);
    const embedded_template_type *entry = embedded_find_template_type(type);
    const int32_t size = pb_session_get_sensor_size(session);
    const bool curvature = size >= 4 && size <= 9 && pb_session_get_360_state(session) != 0;
    const uint16_t flags = uint16_t(mode | entry->flags | BAL_EXTRACT_CORES | BAL_EXTRACT_PROPRIETARY |
                                    (curvature ? BAL_EXTRACT_RIDGE_CURVATURE : 0));
    void *out = nullptr;
    uint32_t length = 0;
    const int rc = bal_extract_template(pb_image_get_pixels(work), pb_image_get_rows(work), pb_image_get_cols(work), 0,
                                        0, 0, 0, 64, 21, flags, entry->format, &out, &length);
    pb_image_delete(work);
    if (rc != 0 || !out) return {};
    const uint8_t *b = static_cast<const uint8_t *>(out);
    std::vector<uint8_t> bytes(b, b + length);
    bal_free_template(out);
    return bytes;
}

void report(benchmark::State &state, std::vector<double> &ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

struct Table {
    const pb_extractorI *table;
    uint16_t mode;
};
const Table kTables[] = {{&embedded_extractor, 0},
                         {&embedded_speed_extractor, BAL_EXTRACT_SPEED},
                         {&embedded_speedmem_extractor, BAL_EXTRACT_HALF_RESOLUTION}};

// Arguments: table (0 full, 1 speed, 2 half resolution), "pb.extractor.dpi", template type (67,
// or 74 with the fields also three times finer, the ehm algorithms' type).
void BM_ExtractCapture160(benchmark::State &state) {
    const Table &t = kTables[state.range(0)];
    const int32_t dpi = int32_t(state.range(1)), type = int32_t(state.range(2));
    bool real = false;
    const Grey g = capture160(&real);
    pb_session *session = pb_session_create();
    pb_session_set_int(session, PB_EXTRACTOR_KEY_DPI, dpi);
    pb_algorithm *algorithm = one_link(session, t.table, type, dpi == 650 ? 6 : 3);
    pb_image *image = pb_image_create(160, 160, 500, 500, g.pixels.data(), 0);
    pb_template *first = nullptr;
    if (!algorithm || !image || pb_algorithm_extract_template(algorithm, image, nullptr, &first) != PB_RC_OK ||
        !first || bytes_of(first) != composed(session, image, t.mode, uint32_t(type))) {
        state.SkipWithError("the algorithm's template differs from the straightforward composition");
    } else {
        state.SetLabel(real ? "FVC2002_DB1_B 101_1, centre" : "synthetic print");
        std::vector<double> ms;
        for (auto _ : state) {
            pb_template *made = nullptr;
            const double start = cpu_ms();
            pb_algorithm_extract_template(algorithm, image, nullptr, &made);
            ms.push_back(cpu_ms() - start);
            pb_template_delete(made);
        }
        report(state, ms);
    }
    pb_template_delete(first);
    pb_image_delete(image);
    pb_algorithm_delete(algorithm);
    pb_session_delete(session);
}
BENCHMARK(BM_ExtractCapture160)
    ->ArgNames({"table", "dpi", "type"})
    ->ArgsProduct({{0, 1, 2}, {500, 650}, {PB_TEMPLATE_TYPE_EHM, PB_TEMPLATE_TYPE_EHM_HR}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// A swipe sensor's image: 400 rows of an FVC2004 DB3 thermal sweep print (512 dpi), whole width.
void BM_SliceSwipe400(benchmark::State &state) {
    Grey g;
    const std::string path = halvo::test::fvc_image_path("FVC2004_DB3_B", 101, 1);
    if (path.empty() || !halvo::test::read_pgm(path, g) || g.rows < 440) {
        halvo::bench::skip_without_prints(state);
        return;
    }
    const auto from = g.pixels.begin() + long(size_t(40) * g.cols);
    const std::vector<uint8_t> swipe(from, from + long(size_t(400) * g.cols));
    pb_session *session = pb_session_create();
    pb_image *image = pb_image_create(400, uint16_t(g.cols), 512, 512, swipe.data(), 0);
    const pb_extractorI &table = state.range(0) ? embedded_extractor : slice_extractor;
    pb_template *first = nullptr;
    minutiae_set set{};
    pb_fusion_part card{};
    const bool ok = table.extract_template(session, image, nullptr, PB_TEMPLATE_TYPE_EHM, &first) == PB_RC_OK &&
                    pb_fusion_to_parts(pb_template_get_data(first), pb_template_get_data_size(first), &card, nullptr,
                                       nullptr, nullptr) == PB_FUSION_OK &&
                    pb_convert_iso_compactcard_to_minutiastruct(card.data, card.size, &set) == PB_FMR_OK &&
                    set.count >= 10;
    if (!ok) {
        state.SkipWithError("no card with minutiae");
    } else {
        state.SetLabel(state.range(0) ? "whole image, embedded full" : "slices");
        const std::vector<uint8_t> want = bytes_of(first);
        std::vector<double> ms;
        for (auto _ : state) {
            pb_template *made = nullptr;
            const double start = cpu_ms();
            table.extract_template(session, image, nullptr, PB_TEMPLATE_TYPE_EHM, &made);
            ms.push_back(cpu_ms() - start);
            if (!made || bytes_of(made) != want) state.SkipWithError("a different template");
            pb_template_delete(made);
        }
        report(state, ms);
    }
    pb_template_delete(first);
    pb_image_delete(image);
    pb_session_delete(session);
}
BENCHMARK(BM_SliceSwipe400)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
