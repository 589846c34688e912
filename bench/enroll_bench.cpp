// Multi-template enrollment as the engine drives it, for the match algorithm (neo, 160 x 160
// captures, 102400-byte budget) and the sensor algorithm (ehm, 88 x 112 captures, 10234
// bytes), on crops of a dev print:
//   Run       one enrollment run: the 20th capture, extracted from its image and ranked
//             against the 19 kept before it, with islands and coverage;
//   Finalize  the finalisation of 20 kept captures (match matrix, selection, encoding);
//   Update    one dynamic update of the enrolled finger with a new query template.
// Each iteration times the same input from the same state.
//
// Before timing: the run keeps or drops the capture as a fresh enrollment does; two
// finalisations give the same bytes, within the size budget and the template count; an
// update gives the same bytes twice (the random pick is seeded from the query), within the
// budget, and keeps every protected instance.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_prints.h"
#include "halvo_test_data.h"
#include "pb_algorithm_variants.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_enroll.h"
#include "pb_multitemplate_manager.h"
#include "pb_multitemplate_update.h"

namespace {

using Grey = halvo::test::GreyImage;

struct Sensor {
    pb_algorithm *(*create)(pb_session *);
    int rows, cols;
    int32_t max_size;
};
const Sensor kSensors[2] = {{neo_square_xs_create, 160, 160, 102400}, {square_xs_speed_mem_create, 112, 88, 10234}};

void on_event(pb_session *, uint32_t, pb_finger *) {}
void on_canvas(pb_session *, pb_image *) {}
void on_progress(pb_session *, uint16_t, uint16_t) {}
const pb_multitemplate_guiI kGui = {on_event, nullptr, on_canvas, nullptr, on_progress};

pb_image *crop(const Grey &g, const Sensor &s, int dy, int dx) {
    const int top = std::clamp((g.rows - s.rows) / 2 + dy, 0, g.rows - s.rows);
    const int left = std::clamp((g.cols - s.cols) / 2 + dx, 0, g.cols - s.cols);
    std::vector<uint8_t> px(static_cast<size_t>(s.rows) * s.cols);
    for (int y = 0; y < s.rows; y++)
        for (int x = 0; x < s.cols; x++) px[y * s.cols + x] = g.pixels[(top + y) * g.cols + left + x];
    return pb_image_create(static_cast<uint16_t>(s.rows), static_cast<uint16_t>(s.cols), 500, 500, px.data(), 0);
}

// One algorithm with 20 enrollment crops of impressions 1 to 3 (as images and templates) and
// a query template from impression 4.
struct Setup {
    const Sensor &sensor;
    pb_algorithm *algorithm = nullptr;
    std::vector<pb_image *> images;
    std::vector<pb_template *> templates;
    pb_template *query = nullptr;
    bool ok = false;

    explicit Setup(const Sensor &s) : sensor(s) {
        algorithm = s.create(nullptr);
        if (!algorithm) return;
        pb_algorithm_get_config(algorithm)->max_template_size = s.max_size;
        pb_algorithm_get_config(algorithm)->enroll_captures = 20;
        const int counts[3] = {7, 7, 6};
        for (int imp = 1; imp <= 4; imp++) {
            Grey g;
            const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, imp);
            if (path.empty() || !halvo::test::read_pgm(path, g)) return;
            for (int k = 0; k < (imp < 4 ? counts[imp - 1] : 1); k++) {
                pb_image *image = imp < 4 ? crop(g, s, (k / 3 - 1) * s.rows * 3 / 10, (k % 3 - 1) * s.cols * 3 / 10)
                                          : crop(g, s, 0, 0);
                pb_template *t = nullptr;
                if (!image || pb_algorithm_extract_template(algorithm, image, nullptr, &t) != PB_RC_OK) return;
                if (imp < 4) {
                    images.push_back(image);
                    templates.push_back(t);
                } else {
                    pb_image_delete(image);
                    query = t;
                }
            }
        }
        ok = true;
    }
    ~Setup() {
        for (pb_image *i : images) pb_image_delete(i);
        for (pb_template *t : templates) pb_template_delete(t);
        pb_template_delete(query);
        pb_algorithm_delete(algorithm);
    }
    // An enrollment that has seen the first n templates.
    pb_multitemplate_enroll *enrollment(size_t n) const {
        pb_multitemplate_enroll *e =
            pb_multitemplate_enroll_create_algorithm(algorithm, PB_FINGER_ANONYMOUS, &kGui, nullptr);
        for (size_t i = 0; e && i < n; i++)
            if (pb_multitemplate_enroll_run(e, nullptr, templates[i], nullptr) != PB_RC_OK) {
                pb_multitemplate_enroll_delete(e);
                return nullptr;
            }
        return e;
    }
};

Setup &setup(int sensor) {
    static Setup *setups[2] = {new Setup(kSensors[0]), new Setup(kSensors[1])};
    return *setups[sensor];
}

std::vector<uint8_t> bytes_of(const pb_template *t) {
    return t ? std::vector<uint8_t>(pb_template_get_data(t), pb_template_get_data(t) + pb_template_get_data_size(t))
             : std::vector<uint8_t>{};
}

// Instance count and protected tags of an encoded multi-template, or false.
bool inspect(pb_template *mt, int *count, std::vector<int32_t> *protected_tags) {
    pb_multitemplate *store = nullptr;
    if (!mt || pb_multitemplate_decode(mt, &store) != PB_RC_OK) return false;
    *count = pb_multitemplate_get_nbr_of_instances(store);
    protected_tags->clear();
    for (pb_multitemplate_instance *i = store->first; i; i = i->next) {
        uint16_t length = 0;
        const uint8_t *item = pb_multitemplate_get_metadata(store, i->tag, 1, &length);
        if (item && length >= 6 && (item[5] & PB_MTM_FLAG_PROTECTED)) protected_tags->push_back(i->tag);
    }
    pb_multitemplate_delete(store);
    return true;
}

bool fits(const Setup &s, pb_template *mt) {
    int count = 0;
    std::vector<int32_t> tags;
    return inspect(mt, &count, &tags) && pb_template_get_data_size(mt) <= uint32_t(s.sensor.max_size) &&
           count <= pb_algorithm_get_config(s.algorithm)->max_templates;
}

void BM_Run(benchmark::State &state) {
    const Setup &s = setup(int(state.range(0)));
    if (!s.ok) return halvo::bench::skip_without_prints(state);
    // The reference: the 20th capture given as its extracted template.
    pb_multitemplate_enroll *reference = s.enrollment(20);
    pb_multitemplate_enroll *e = s.enrollment(19);
    uint8_t coverage = 0;
    const bool same =
        reference && e && pb_multitemplate_enroll_run(e, s.images[19], nullptr, &coverage) == PB_RC_OK &&
        pb_multitemplate_enroll_get_nbr_of_captures(e) == pb_multitemplate_enroll_get_nbr_of_captures(reference);
    pb_multitemplate_enroll_delete(reference);
    pb_multitemplate_enroll_delete(e);
    if (!same) return state.SkipWithError("the run differs from the reference");
    for (auto _ : state) {
        state.PauseTiming();
        e = s.enrollment(19);
        state.ResumeTiming();
        benchmark::DoNotOptimize(pb_multitemplate_enroll_run(e, s.images[19], nullptr, &coverage));
        state.PauseTiming();
        pb_multitemplate_enroll_delete(e);
        state.ResumeTiming();
    }
    state.counters["coverage"] = coverage;
}

void BM_Finalize(benchmark::State &state) {
    const Setup &s = setup(int(state.range(0)));
    if (!s.ok) return halvo::bench::skip_without_prints(state);
    pb_multitemplate_enroll *e = s.enrollment(20);
    pb_template *a = nullptr, *b = nullptr;
    const bool ok = e && pb_multitemplate_enroll_finalize_template_algorithm(s.algorithm, e, &a) == PB_RC_OK &&
                    pb_multitemplate_enroll_finalize_template_algorithm(s.algorithm, e, &b) == PB_RC_OK &&
                    bytes_of(a) == bytes_of(b) && fits(s, a);
    state.counters["bytes"] = a ? double(pb_template_get_data_size(a)) : 0;
    pb_template_delete(a);
    pb_template_delete(b);
    if (!ok) {
        pb_multitemplate_enroll_delete(e);
        return state.SkipWithError("finalisation differs or does not fit");
    }
    state.counters["kept"] = pb_multitemplate_enroll_get_nbr_of_captures(e);
    for (auto _ : state) {
        pb_template *t = nullptr;
        benchmark::DoNotOptimize(pb_multitemplate_enroll_finalize_template_algorithm(s.algorithm, e, &t));
        pb_template_delete(t);
    }
    pb_multitemplate_enroll_delete(e);
}

// The update an accepted verification runs.
pb_template *update(const Setup &s, pb_template *mt) {
    pb_multitemplate_manager *m = pb_multitemplate_manager_create_with_template(mt);
    if (!m) return nullptr;
    pb_session *session = pb_algorithm_get_session(s.algorithm);
    pb_mtm_set_replacement_strategy(session, m, 0);
    int32_t updated = 0;
    pb_template *query = s.query;
    const pb_rc rc = pb_multitemplate_manager_enroll_templates(
        m, pb_algorithm_get_algorithm_chain(s.algorithm), &query, 1, session,
        pb_algorithm_get_config(s.algorithm)->enroll_flags, &updated, pb_algorithm_get_vermodels(s.algorithm));
    pb_template *out = rc == PB_RC_OK && updated ? pb_multitemplate_manager_encode(m, 0) : nullptr;
    pb_multitemplate_manager_delete(m);
    return out;
}

void BM_Update(benchmark::State &state) {
    const Setup &s = setup(int(state.range(0)));
    if (!s.ok) return halvo::bench::skip_without_prints(state);
    pb_multitemplate_enroll *e = s.enrollment(20);
    pb_template *mt = nullptr;
    if (!e || pb_multitemplate_enroll_finalize_template_algorithm(s.algorithm, e, &mt) != PB_RC_OK) {
        pb_multitemplate_enroll_delete(e);
        return state.SkipWithError("no enrolled finger");
    }
    pb_multitemplate_enroll_delete(e);
    pb_template *a = update(s, mt), *b = update(s, mt);
    int before = 0, after = 0;
    std::vector<int32_t> kept_before, kept_after;
    const bool ok = a && b && bytes_of(a) == bytes_of(b) && fits(s, a) && inspect(mt, &before, &kept_before) &&
                    inspect(a, &after, &kept_after) && kept_before == kept_after;
    pb_template_delete(a);
    pb_template_delete(b);
    if (!ok) {
        pb_template_delete(mt);
        return state.SkipWithError("the update differs, does not fit or lost a protected template");
    }
    for (auto _ : state) {
        pb_template *t = update(s, mt);
        benchmark::DoNotOptimize(t);
        pb_template_delete(t);
    }
    pb_template_delete(mt);
}

// 0: match algorithm (neo, 160 x 160), 1: sensor algorithm (ehm, 88 x 112).
BENCHMARK(BM_Run)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Finalize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
