// The verification chain, single core: one query against one enrolled finger of 20 and of 96
// subtemplates, and identification against 10 up to 255 enrolled fingers. The chain is the
// three-link form of the neo algorithms (a model-less pruning link passing its best 7 on, a
// scoring link that passes its scores on, and the deciding link), run over cheap scripted
// verifiers: each comparison costs a pass over 64 template bytes, so the figures are the
// chain's own cost (scheduling, fusion, thresholds, pruning) without the matchers'. Every
// benchmark checks the decision and the matched template before timing.
//
// The real-print benchmarks run neo_square_s_speed_create on FVC dev prints: each enrolled
// finger is a "PBMT" multi-template of 20 crops (160 x 160) of three impressions, queried
// with a crop of a fourth impression through pb_algorithm_verify_templates. Galleries above
// 10 fingers repeat the 10 enrolled ones. Their check: the gallery's decision is the one the
// fingers give one by one (accepted exactly when one of them accepts, and then at one that
// accepts alone).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bench_prints.h"
#include "halvo_test_data.h"
#include "lib_memory.h"
#include "pb_algorithm_variants.h"
#include "pb_algorithm_verify.h"
#include "pb_image.h"
#include "pb_multitemplate_manager.h"
#include "pb_session.h"
#include "pb_template.h"
#include "pb_verify_chain.h"

namespace {

constexpr int kBytes = 64;

// Closeness of the enrolled bytes to the query's: 64 x 255 less the sum of byte distances.
uint16_t closeness(const pb_template *a, const pb_template *b) {
    const uint8_t *x = pb_template_get_data(a);
    const uint8_t *y = pb_template_get_data(b);
    uint32_t d = 0;
    for (int i = 0; i < kBytes; i++) d += static_cast<uint32_t>(std::abs(x[i] - y[i]));
    return static_cast<uint16_t>(kBytes * 255 - d);
}

template <int Link>
pb_rc bench_extract(pb_session *, pb_template *enrolled, pb_template *query, uint16_t **scores, uint8_t *count,
                    pb_alignment **alignment) {
    auto *v = static_cast<uint16_t *>(lib_malloc(sizeof(uint16_t)));
    if (!v) return PB_RC_NO_MEMORY;
    v[0] = closeness(enrolled, query);
    if (alignment) {
        pb_alignment_delete(*alignment);
        *alignment = Link == 0 ? nullptr : pb_alignment_create(0, 0, 0);
    }
    *scores = v;
    *count = 1;
    return PB_RC_OK;
}

// Maps the mean closeness of the passed-on scores (16320 at identity, about 10900 for
// unrelated bytes) into the raw range of the small-sensor table: 0 up to 12000, 6500 at 16320.
pb_rc bench_verify(pb_session *, pb_template *, pb_template *, const uint16_t *scores, uint8_t count,
                   const pb_vermodel *, uint16_t *score) {
    uint32_t sum = 0;
    for (int i = 0; i < count; i++) sum += scores[i];
    const uint32_t mean = count ? sum / count : 0;
    *score = static_cast<uint16_t>(mean > 12000 ? (mean - 12000) * 6500 / 4320 : 0);
    return PB_RC_OK;
}

const pb_verifierI kPrune = {bench_extract<0>, bench_verify};
const pb_verifierI kScore = {bench_extract<1>, bench_verify};
const pb_verifierI kDecide = {bench_extract<2>, bench_verify};
const pb_vermodel kScoreModel = {&kScore, 0, 1, nullptr, nullptr, 1, pb_vermodel_thresholds_sensor_xs_ehmhr.rows};
const pb_vermodel kDecideModel = {&kDecide, 0, 2, nullptr, nullptr, 1, pb_vermodel_thresholds_sensor_xs_ehmhr.rows};
const pb_vermodel *const kModels[] = {&kScoreModel, &kDecideModel, nullptr};

pb_algorithm_chain *make_chain() {
    pb_algorithm_chain *chain = pb_algorithm_chain_create();
    const struct {
        const pb_verifierI *v;
        uint8_t m;
        bool pass_on;
    } links[] = {{&kPrune, 255, false}, {&kScore, 7, true}, {&kDecide, 3, true}};
    for (const auto &l : links) {
        pb_algorithm_link *link =
            pb_algorithm_link_create(nullptr, PB_TEMPLATE_TYPE_EHM, PB_TEMPLATE_TYPE_EHM, nullptr, l.v, l.v, 0, 0);
        pb_algorithm_link_set_nbr_of_subtemplates(link, l.m);
        if (!l.pass_on) pb_algorithm_link_set_flag(link, PB_LINK_FLAG_NO_PASS_ON);
        pb_algorithm_chain_append_link(chain, link);
    }
    pb_algorithm_set_early_reject(pb_algorithm_chain_get_first_link(chain), 0, 255);
    return chain;
}

// Pseudo-random bytes: a finger is a base pattern, each subtemplate and the genuine query a
// noisy copy of it (five subtemplates close to it, the others far).
std::vector<uint8_t> pattern(uint32_t seed, const std::vector<uint8_t> *base, int noise) {
    std::vector<uint8_t> b(kBytes);
    for (int i = 0; i < kBytes; i++) {
        seed = seed * 1664525u + 1013904223u;
        const int r = static_cast<int>(seed >> 24);
        b[i] = base ? static_cast<uint8_t>(std::clamp((*base)[i] + (r % (2 * noise + 1)) - noise, 0, 255))
                    : static_cast<uint8_t>(r);
    }
    return b;
}

struct Gallery {
    pb_algorithm_chain *chain = make_chain();
    pb_session *session = pb_session_create();
    pb_template *query = nullptr;
    std::vector<std::vector<uint8_t>> bases;

    Gallery(int fingers, int subtemplates, int genuine) {
        for (int f = 0; f < fingers; f++) bases.push_back(pattern(1000u + f, nullptr, 0));
        std::vector<uint8_t> q = pattern(77, &bases[genuine], 4);
        query = pb_template_create(PB_TEMPLATE_TYPE_EHM, q.data(), kBytes);
        this->subtemplates = subtemplates;
    }
    ~Gallery() {
        pb_template_delete(query);
        pb_session_delete(session);
        pb_algorithm_chain_delete(chain);
    }
    int subtemplates;

    // Built per verification, as the chain builds it from the multi-templates.
    void candidates(pb_multitemplate_structure *list) const {
        for (size_t f = 0; f < bases.size(); f++) {
            std::vector<pb_template *> t;
            for (int s = 0; s < subtemplates; s++) {
                std::vector<uint8_t> b = pattern(static_cast<uint32_t>(f * 1000 + s), &bases[f], s < 5 ? 4 : 60);
                t.push_back(pb_template_create(PB_TEMPLATE_TYPE_EHM, b.data(), kBytes));
            }
            std::vector<pb_alignment *> a(t.size(), nullptr);
            pb_chain_candidate_append(list, static_cast<int32_t>(f), static_cast<uint8_t>(subtemplates), t.data(),
                                      a.data(), static_cast<int32_t>(t.size()));
            for (pb_template *x : t) pb_template_delete(x);
        }
    }

    pb_rc verify(pb_multitemplate_structure *list, pb_match_result *result) const {
        return pb_multitemplate_verify_candidates(list, static_cast<uint8_t>(bases.size()), chain, session, query,
                                                  nullptr, 13, result, kModels, nullptr);
    }
};

void run(benchmark::State &state, int fingers, int subtemplates) {
    const int genuine = fingers - 1;  // the last in the list: the worst case of the order
    Gallery g(fingers, subtemplates, genuine);
    std::vector<pb_multitemplate_structure> lists(1);
    g.candidates(&lists[0]);
    pb_match_result *result = pb_match_result_create(fingers);
    if (g.verify(&lists[0], result) != PB_RC_OK || result->decision != 1 ||
        result->matching_template_index != genuine) {
        state.SkipWithError("wrong verification result");
        pb_match_result_delete(result);
        delete_multitemplate_structure(&lists[0]);
        return;
    }
    pb_match_result_delete(result);
    delete_multitemplate_structure(&lists[0]);
    for (auto _ : state) {
        state.PauseTiming();
        pb_multitemplate_structure list{};
        g.candidates(&list);
        pb_match_result *r = pb_match_result_create(fingers);
        state.ResumeTiming();
        benchmark::DoNotOptimize(g.verify(&list, r));
        state.PauseTiming();
        pb_match_result_delete(r);
        delete_multitemplate_structure(&list);
        state.ResumeTiming();
    }
}

void BM_VerifyOneFinger(benchmark::State &state) { run(state, 1, static_cast<int>(state.range(0))); }
BENCHMARK(BM_VerifyOneFinger)->Arg(20)->Arg(96)->Unit(benchmark::kMicrosecond);

void BM_IdentifyFingers(benchmark::State &state) { run(state, static_cast<int>(state.range(0)), 20); }
BENCHMARK(BM_IdentifyFingers)->Arg(10)->Arg(50)->Arg(100)->Arg(255)->Unit(benchmark::kMicrosecond);

// ---- real prints ----------------------------------------------------------------------------

constexpr int kCrop = 160;

pb_template *extract_crop(pb_algorithm *a, const halvo::test::GreyImage &g, int dy, int dx) {
    const int top = std::clamp((g.rows - kCrop) / 2 + dy, 0, g.rows - kCrop);
    const int left = std::clamp((g.cols - kCrop) / 2 + dx, 0, g.cols - kCrop);
    std::vector<uint8_t> px(kCrop * kCrop);
    for (int y = 0; y < kCrop; y++)
        for (int x = 0; x < kCrop; x++) px[y * kCrop + x] = g.pixels[(top + y) * g.cols + left + x];
    pb_image *image = pb_image_create(kCrop, kCrop, 500, 500, px.data(), 0);
    pb_template *t = nullptr;
    if (!image || pb_algorithm_extract_template(a, image, nullptr, &t) != PB_RC_OK) {
        pb_template_delete(t);
        t = nullptr;
    }
    pb_image_delete(image);
    return t;
}

struct RealGallery {
    pb_algorithm *algorithm = neo_square_s_speed_create(nullptr);
    std::vector<pb_template *> fingers;  // one multi-template each
    pb_template *genuine = nullptr;      // impression 4 of the last finger
    pb_template *impostor = nullptr;     // a finger of another database
    pb_template *finger96 = nullptr;     // the last finger with 96 subtemplates
    bool prints = true;                  // every print it needs was there

    RealGallery() {
        const char *db = "FVC2002_DB1_B";
        halvo::test::GreyImage g;
        for (int f = 101; f <= 110 && algorithm; f++) {
            pb_multitemplate_manager *m = pb_multitemplate_manager_create(96);
            const int counts[3] = {7, 7, 6};
            for (int imp = 1; imp <= 3; imp++) {
                if (!halvo::test::read_pgm(halvo::test::fvc_image_path(db, f, imp), g)) {
                    prints = false;
                    continue;
                }
                for (int k = 0; k < counts[imp - 1]; k++)
                    if (pb_template *t = extract_crop(algorithm, g, (k / 3 - 1) * 48, (k % 3 - 1) * 48)) {
                        pb_multitemplate_add_instance_no_tag(pb_multitemplate_manager_get_multitemplate(m), t, nullptr);
                        pb_template_delete(t);
                    }
            }
            if (pb_template *mt = pb_multitemplate_manager_encode(m, 0)) fingers.push_back(mt);
            pb_multitemplate_manager_delete(m);
        }
        // A finger after many updates: 96 crops of its three impressions (a 4 x 8 grid each).
        pb_multitemplate_manager *m = pb_multitemplate_manager_create(96);
        for (int imp = 1; imp <= 3 && algorithm; imp++) {
            if (!halvo::test::read_pgm(halvo::test::fvc_image_path(db, 110, imp), g)) {
                prints = false;
                continue;
            }
            for (int k = 0; k < 32; k++)
                if (pb_template *t = extract_crop(algorithm, g, (k / 8) * 40 - 60, (k % 8) * 20 - 70)) {
                    pb_multitemplate_add_instance_no_tag(pb_multitemplate_manager_get_multitemplate(m), t, nullptr);
                    pb_template_delete(t);
                }
        }
        finger96 = pb_multitemplate_manager_encode(m, 0);
        pb_multitemplate_manager_delete(m);
        if (halvo::test::read_pgm(halvo::test::fvc_image_path(db, 110, 4), g))
            genuine = extract_crop(algorithm, g, 0, 0);
        else
            prints = false;
        if (halvo::test::read_pgm(halvo::test::fvc_image_path("FVC2002_DB3_B", 101, 1), g))
            impostor = extract_crop(algorithm, g, 0, 0);
        else
            prints = false;
    }
    ~RealGallery() {
        for (pb_template *t : fingers) pb_template_delete(t);
        pb_template_delete(genuine);
        pb_template_delete(impostor);
        pb_template_delete(finger96);
        pb_algorithm_delete(algorithm);
    }
    bool ready() const { return algorithm && fingers.size() == 10 && genuine && impostor && finger96; }
    // Without the prints the benchmark skips; with them, a gallery that could not be made fails it.
    void refuse(benchmark::State &state) const {
        if (!prints)
            halvo::bench::skip_without_prints(state);
        else
            state.SkipWithError("the gallery's templates could not be made");
    }
};

const RealGallery &real_gallery() {
    static const RealGallery g;
    return g;
}

void run_real(benchmark::State &state, int nbr_of_fingers, bool genuine_query) {
    const RealGallery &g = real_gallery();
    if (!g.ready()) return g.refuse(state);
    // The last finger of the list is the genuine one: the worst place in the order.
    std::vector<pb_template *> list;
    for (int i = 0; i < nbr_of_fingers; i++) list.push_back(g.fingers[(i + 10 - nbr_of_fingers % 10) % 10]);
    pb_template *query = genuine_query ? g.genuine : g.impostor;
    const auto n = static_cast<uint8_t>(nbr_of_fingers);
    int32_t decision = 0, index = -1;
    if (pb_algorithm_verify_templates(g.algorithm, list.data(), n, query, 13, &decision, nullptr, &index, nullptr) !=
        PB_RC_OK) {
        state.SkipWithError("verification failed");
        return;
    }
    bool any = false, matched_alone = false;
    for (int i = 0; i < nbr_of_fingers; i++) {
        int32_t d = 0;
        pb_algorithm_verify_templates(g.algorithm, &list[i], 1, query, 13, &d, nullptr, nullptr, nullptr);
        any = any || d;
        if (d && i == index) matched_alone = true;
    }
    if ((decision != 0) != any || (decision && !matched_alone)) {
        state.SkipWithError("gallery decision differs from the fingers' own");
        return;
    }
    state.counters["accepted"] = decision;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pb_algorithm_verify_templates(g.algorithm, list.data(), n, query, 13, &decision, nullptr, &index, nullptr));
    }
}

void BM_RealVerifyGenuine(benchmark::State &state) { run_real(state, static_cast<int>(state.range(0)), true); }
BENCHMARK(BM_RealVerifyGenuine)->Arg(1)->Arg(10)->Arg(50)->Arg(255)->Unit(benchmark::kMillisecond);

void BM_RealVerifyImpostor(benchmark::State &state) { run_real(state, static_cast<int>(state.range(0)), false); }
BENCHMARK(BM_RealVerifyImpostor)->Arg(1)->Arg(10)->Arg(50)->Arg(255)->Unit(benchmark::kMillisecond);

// Scores only (level 28): nothing is accepted, so every finger runs through every link, the
// cost of a query that no finger accepts. Check: the gallery's similarity is the best of the
// fingers' own, as the fingers are scored independently.
void BM_RealScoresOnly(benchmark::State &state) {
    const RealGallery &g = real_gallery();
    if (!g.ready()) return g.refuse(state);
    const int nbr_of_fingers = static_cast<int>(state.range(0));
    std::vector<pb_template *> list;
    for (int i = 0; i < nbr_of_fingers; i++) list.push_back(g.fingers[i % 10]);
    const auto n = static_cast<uint8_t>(nbr_of_fingers);
    uint16_t score = 0, best = 0;
    for (int i = 0; i < std::min(nbr_of_fingers, 10); i++) {
        uint16_t s1 = 0;
        pb_algorithm_get_similarity_score(g.algorithm, &list[i], 1, g.impostor, &s1);
        best = std::max(best, s1);
    }
    if (pb_algorithm_get_similarity_score(g.algorithm, list.data(), n, g.impostor, &score) != PB_RC_OK ||
        score != best) {
        state.SkipWithError("gallery similarity differs from the fingers' best");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(pb_algorithm_get_similarity_score(g.algorithm, list.data(), n, g.impostor, &score));
}
BENCHMARK(BM_RealScoresOnly)->Arg(1)->Arg(10)->Arg(50)->Arg(255)->Unit(benchmark::kMillisecond);

// One finger of 96 subtemplates, scores only (every subtemplate through the first link).
void BM_RealScoresOnly96(benchmark::State &state) {
    const RealGallery &g = real_gallery();
    uint16_t score = 0;
    pb_template *list[1] = {g.finger96};
    if (!g.ready()) return g.refuse(state);
    if (pb_algorithm_get_similarity_score(g.algorithm, list, 1, g.genuine, &score) != PB_RC_OK || score == 0) {
        state.SkipWithError("no score for the 96-subtemplate finger");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(pb_algorithm_get_similarity_score(g.algorithm, list, 1, g.impostor, &score));
}
BENCHMARK(BM_RealScoresOnly96)->Unit(benchmark::kMillisecond);

}  // namespace
