// Spectral matching on 13 x 13-cell records, single core: the alignment search in its three
// modes, the quick match, and the dense correlation kernel in its plain and vector forms.
// Records come from FVC dev prints through the spectral extractor (a 160 x 160 view around the
// print's centre, and the same print under a known turn and shift); the extension grids, which
// the extractor never writes, from a synthetic field. Every benchmark checks its result before
// timing and skips with an error when it is wrong.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "../enclave/algorithm/spectral/detail/spectral_agreement.h"
#include "bench_prints.h"
#include "halvo_spectral_prints.h"
#include "halvo_spectral_records.h"
#include "pb_spectral_correlation.h"
#include "pb_spectral_match.h"
#include "pb_spectral_quick_match.h"
#include "pb_spectral_template.h"

namespace {

using Record = std::vector<uint8_t>;
using namespace halvo::test;

struct Pair {
    std::string name;
    Record a, b;
    bool known_pose = false;  // b is a's print turned by 8 byte units and moved by (14, -9) pixels
};

// The record of impression `impression` of a finger, or of its view under the known pose.
Record fvc_record(const char *db, int finger, int impression, bool posed) {
    GreyImage print;
    if (!read_pgm(fvc_image_path(db, finger, impression), print)) return {};
    PrintView view;
    print_centre(print, &view.centre_x, &view.centre_y);
    if (posed) view.rotation = 8 * std::numbers::pi / 128, view.shift_x = 14, view.shift_y = -9;
    return print_record(print, 500, view);
}

const std::vector<Pair> &pairs() {
    static const std::vector<Pair> all = [] {
        std::vector<Pair> p;
        const char *db = "FVC2002_DB1_B";
        Record a = fvc_record(db, 101, 1, false);
        if (a.size() > 10) {
            p.push_back({"posed", a, fvc_record(db, 101, 1, true), true});
            p.push_back({"genuine", a, fvc_record(db, 101, 2, false)});
            p.push_back({"impostor", a, fvc_record(db, 102, 1, false)});
        } else {  // no FVC data: the synthetic field under the same pose
            const Record s = field_record(SpectralField{}, SpectralGrid{});
            p.push_back({"posed-synthetic", s, field_record(SpectralField{}, SpectralGrid{}, {0.2, 7, -4})});
        }
        SpectralGrid e{13, 13, 12, 500, true};
        p.push_back({"extensions-synthetic", field_record(SpectralField{}, e),
                     field_record(SpectralField{}, e, {8 * std::numbers::pi / 128, 14, -9})});
        return p;
    }();
    return all;
}

struct Outcome {
    int rc;
    uint16_t score;
    pb_spectral_alignment alignment;
};

Outcome match(const Record &a, const Record &b, uint32_t flags, std::vector<uint8_t> &work) {
    uint16_t record[PB_SPECTRAL_SCORE_RECORD_SIZE] = {0, PB_SPECTRAL_EXTRA_CAPACITY, 0};
    Outcome o{0, 0, {}};
    o.rc = pb_spectral_match(work.data(), uint16_t(work.size()), a.data(), uint16_t(a.size()), b.data(),
                             uint16_t(b.size()), 0, record, nullptr, &o.alignment, flags);
    o.score = record[0];
    return o;
}

// The known pose of the posed pair (see fvc_record).
bool pose_recovered(const pb_spectral_alignment &al) {
    PrintView view;
    view.rotation = 8 * std::numbers::pi / 128, view.shift_x = 14, view.shift_y = -9;
    return alignment_recovered(al.rotation, al.dx, al.dy, view_alignment(view, 500));
}

void search(benchmark::State &state, uint32_t flags, bool extensions) {
    const size_t index = size_t(state.range(0));
    std::vector<const Pair *> chosen;
    for (const Pair &p : pairs())
        if ((p.name.find("extensions") != std::string::npos) == extensions) chosen.push_back(&p);
    if (index >= chosen.size() || chosen[index]->b.size() <= 10) return halvo::bench::skip_without_prints(state);
    const Pair &p = *chosen[index];
    state.SetLabel(p.name);

    // Known answer first: identical fully valid 13 x 13 records score 28288 at alignment 0.
    const Record same = field_record(SpectralField{}, SpectralGrid{});
    std::vector<uint8_t> check(
        pb_spectral_match_required_mem(same.data(), uint16_t(same.size()), same.data(), uint16_t(same.size()), flags));
    const Outcome known = match(same, same, flags, check);
    if (known.rc != 0 || known.score != 28288 || known.alignment.dx != 0 || known.alignment.rotation != 0)
        return state.SkipWithError("identical records do not score 28288 at alignment 0");

    std::vector<uint8_t> work(
        pb_spectral_match_required_mem(p.a.data(), uint16_t(p.a.size()), p.b.data(), uint16_t(p.b.size()), flags));
    const Outcome first = match(p.a, p.b, flags, work);
    if (first.rc != 0) return state.SkipWithError("match failed");
    if (p.known_pose && !pose_recovered(first.alignment)) return state.SkipWithError("known pose not recovered");
    for (auto _ : state) {
        const Outcome o = match(p.a, p.b, flags, work);
        benchmark::DoNotOptimize(o);
        if (o.score != first.score) return state.SkipWithError("score changed between runs");
    }
    state.counters["score"] = first.score;
}

void BM_SpectralMatch3Rotations(benchmark::State &state) { search(state, 0x18, false); }
void BM_SpectralMatchFullTurn(benchmark::State &state) { search(state, 0x1C, false); }
void BM_SpectralMatchExtensions(benchmark::State &state) { search(state, 0x18, true); }
void BM_SpectralMatchExtensionsWide(benchmark::State &state) { search(state, 0x38, true); }

// Reference for the quick match: both histograms by their definition.
void quick_reference(const Record &a, const Record &b, int16_t *out) {
    uint32_t ha[12] = {}, hb[12] = {}, fa[12] = {}, fb[12] = {};
    auto fill = [](const Record &r, uint32_t *h, uint32_t *f) {
        for (int i = 0; i < r[6] * r[7]; ++i) {
            const uint8_t o = r[10 + 2 * i], q = r[11 + 2 * i];
            if (!q) continue;
            ++h[(o + 10) / 21 % 12];
            ++f[std::min(11, std::max(0, (2 * q - 114) / 21))];
        }
    };
    fill(a, ha, fa), fill(b, hb, fb);
    uint32_t best = 0, freq = 0;
    for (int k = 0; k < 12; ++k) {
        uint32_t s = 0;
        for (int j = 0; j < 12; ++j) s += std::min(ha[j], hb[(j + k) % 12]);
        best = std::max(best, s);
        freq += std::min(fa[k], fb[k]);
    }
    out[0] = int16_t(best), out[1] = int16_t(freq);
}

void BM_SpectralQuickMatch(benchmark::State &state) {
    const Pair &p = pairs()[size_t(state.range(0)) % pairs().size()];
    state.SetLabel(p.name);
    int16_t got[2], want[2];
    if (pb_spectral_quick_match(p.a.data(), uint16_t(p.a.size()), p.b.data(), int32_t(p.b.size()), got) != 0)
        return state.SkipWithError("quick match failed");
    quick_reference(p.a, p.b, want);
    if (got[0] != want[0] || got[1] != want[1]) return state.SkipWithError("quick match differs from its definition");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pb_spectral_quick_match(p.a.data(), uint16_t(p.a.size()), p.b.data(), int32_t(p.b.size()), got));
        benchmark::ClobberMemory();
    }
}

// Dense correlation sums of two random canvases of side n at offset (1, -1).
template <bool Vector>
void BM_DenseCorrelation(benchmark::State &state) {
    using namespace halvo::spectral;
    const int n = int(state.range(0));
    Record fixed(pb_spectral_canvas_bytes(n, n)), moved(fixed.size());
    align8_feature_canvas(random_cells(n, n, 1, 85).data(), uint8_t(n), uint8_t(n), fixed.data());
    align8_feature_canvas(random_cells(n, n, 2, 85).data(), uint8_t(n), uint8_t(n), moved.data());
    overlap_region r;
    find_overlap(n, n, nullptr, n, n, nullptr, 1, -1, &r);
    const dense_sums plain = dense_sums_scalar(fixed.data(), n, moved.data(), n, 1, -1, r);
    const dense_sums vector = dense_sums_vector(fixed.data(), n, moved.data(), n, 1, -1, r);
    if (plain.pairs != vector.pairs || plain.agreement != vector.agreement)
        return state.SkipWithError("vector and plain sums differ");
    for (auto _ : state) {
        const dense_sums s = Vector ? dense_sums_vector(fixed.data(), n, moved.data(), n, 1, -1, r)
                                    : dense_sums_scalar(fixed.data(), n, moved.data(), n, 1, -1, r);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (r.x1 - r.x0) * (r.y1 - r.y0));
}

}  // namespace

BENCHMARK(BM_SpectralMatch3Rotations)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_SpectralMatchFullTurn)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_SpectralMatchExtensions)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_SpectralMatchExtensionsWide)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_SpectralQuickMatch)->DenseRange(0, 2)->Repetitions(5);
BENCHMARK(BM_DenseCorrelation<false>)->Name("BM_DenseCorrelationPlain")->Arg(13)->Arg(39);
BENCHMARK(BM_DenseCorrelation<true>)->Name("BM_DenseCorrelationVector")->Arg(13)->Arg(39);
