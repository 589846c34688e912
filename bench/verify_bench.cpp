// The verification chain, single core: one query against one enrolled finger of 20 and of 96
// subtemplates, and identification against 10 up to 255 enrolled fingers. The chain is the
// three-link form of the neo algorithms (a model-less pruning link passing its best 7 on, a
// scoring link that passes its scores on, and the deciding link), run over cheap scripted
// verifiers: each comparison costs a pass over 64 template bytes, so the figures are the
// chain's own cost (scheduling, fusion, thresholds, pruning) without the matchers'. Every
// benchmark checks the decision and the matched template before timing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib_memory.h"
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

}  // namespace
