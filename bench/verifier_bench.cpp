// Feature-score verifiers on real 160 x 160 captures (crops of the dev prints): the cheetah
// comparison, the ehm comparison when the minutiae alignment is trusted (more than 7 mates:
// the ridge flow is scored at it) and when it is not (a full-turn spectral search), and the
// neo comparison (ehm, high-resolution refinement and score). Each checks its output against
// the plain composition of the matchers it stands on before timing, and times the same pair
// on every iteration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_prints.h"
#include "halvo_spectral_prints.h"
#include "halvo_test_data.h"
#include "lib_memory.h"
#include "pb_algorithm.h"
#include "pb_algorithm_variants.h"
#include "pb_alignment.h"
#include "pb_cheetah_verifier.h"
#include "pb_ehm_verifier.h"
#include "pb_fusion.h"
#include "pb_image.h"
#include "pb_match_on_card.h"
#include "pb_neo_verifier.h"
#include "pb_session.h"
#include "pb_spectral_hr_match.h"
#include "pb_spectral_quick_match.h"
#include "pb_template.h"
#include "pb_template_convert.h"

namespace {

using halvo::test::GreyImage;

// Templates of the neo algorithm for the small square sensor (minutiae fusion template and
// high-resolution template in one container) of centred 160 x 160 crops of dev prints.
struct Captures {
    pb_algorithm *algorithm = neo_square_xs_create(nullptr);
    std::vector<pb_template *> templates;  // finger f impression i at 2 f + i (impressions 1, 2)
    ~Captures() {
        for (pb_template *t : templates) pb_template_delete(t);
        pb_algorithm_delete(algorithm);
    }
    pb_session *session() const { return pb_algorithm_get_session(algorithm); }
};

const Captures &captures() {
    static Captures c;
    if (!c.templates.empty() || !c.algorithm) return c;
    for (int finger = 101; finger <= 110; ++finger) {
        for (int impression = 1; impression <= 2; ++impression) {
            GreyImage print;
            pb_template *t = nullptr;
            if (halvo::test::read_pgm(halvo::test::fvc_image_path("FVC2002_DB1_B", finger, impression), print)) {
                halvo::test::PrintView view;
                halvo::test::print_centre(print, &view.centre_x, &view.centre_y);
                const std::vector<uint8_t> pixels = halvo::test::print_view(print, view);
                pb_image *image = pb_image_create(160, 160, 500, 500, pixels.data(), 0);
                if (pb_algorithm_extract_template(c.algorithm, image, nullptr, &t) != PB_RC_OK) {
                    pb_template_delete(t);
                    t = nullptr;
                }
                pb_image_delete(image);
            }
            c.templates.push_back(t);
        }
    }
    return c;
}

struct Vector {
    uint16_t *v = nullptr;
    uint8_t n = 0;
    pb_alignment *alignment = nullptr;
    ~Vector() {
        lib_free(v);
        pb_alignment_delete(alignment);
    }
};

// The ehm minutiae values straight from the linked-cluster match of the two cards.
bool minutiae_values_agree(pb_template *a, pb_template *b, const uint16_t *v, uint32_t mode) {
    const uint8_t *ca, *cb;
    uint32_t na, nb;
    if (pb_template_convert(a, 2, &ca, &na) || pb_template_convert(b, 2, &cb, &nb)) return false;
    pb_moc_score_record r{};
    r.size = PB_MOC_SCORE_RECORD_SIZE;
    pb_moc_alignment al{};
    if (linked_cluster_match_iso_compact_card(ca, na, cb, nb, &r, 0, nullptr, &al, mode) != 0) return false;
    if (v[0] != r.score) return false;
    for (int i = 0; i < 8; ++i)
        if (v[1 + i] != r.statistics[i]) return false;
    return true;
}

// A genuine pair whose minutiae mate more than 7 times, or an impostor pair with at most 7.
bool find_pair(const Captures &c, bool genuine, pb_template **a, pb_template **b) {
    for (size_t i = 0; i + 1 < c.templates.size(); i += 2) {
        pb_template *x = c.templates[i];
        pb_template *y = genuine ? c.templates[i + 1] : c.templates[(i + 2) % c.templates.size()];
        if (!x || !y) continue;
        Vector v;
        if (ehm_verifier.extract_feature_scores(c.session(), x, y, &v.v, &v.n, nullptr) != PB_RC_OK) continue;
        if ((v.v[2] > 7) == genuine) {
            *a = x;
            *b = y;
            return true;
        }
    }
    return false;
}

void BM_CheetahVerifier160(benchmark::State &state) {
    const Captures &c = captures();
    pb_template *a = nullptr, *b = nullptr;
    if (!find_pair(c, true, &a, &b)) {
        halvo::bench::skip_without_prints(state);
        return;
    }
    // The plain form: both spectral parts as records through the quick match.
    const uint8_t *pa, *pb;
    uint32_t na, nb;
    pb_template_convert(a, 66, &pa, &na);
    pb_template_convert(b, 66, &pb, &nb);
    uint8_t *ra = nullptr, *rb = nullptr;
    uint16_t la = 0, lb = 0;
    pb_fusion_spectral_to_matcher(pa, na, &ra, &la, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr);
    pb_fusion_spectral_to_matcher(pb, nb, &rb, &lb, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr);
    int16_t quick[2] = {};
    pb_spectral_quick_match(ra, la, rb, lb, quick);
    lib_free(ra);
    lib_free(rb);
    {
        Vector v;
        if (cheetah_verifier.extract_feature_scores(c.session(), a, b, &v.v, &v.n, nullptr) != PB_RC_OK ||
            v.v[0] != uint16_t(quick[0]) || v.v[1] != uint16_t(quick[1]) ||
            v.v[2] != (la == lb ? 300 - (na > nb ? na - nb : nb - na) : 0)) {
            state.SkipWithError("cheetah scores differ from the quick match");
            return;
        }
    }
    for (auto _ : state) {
        Vector v;
        uint16_t score = 0;
        cheetah_verifier.extract_feature_scores(c.session(), a, b, &v.v, &v.n, nullptr);
        cheetah_verifier.verify_feature_scores(c.session(), a, b, v.v, v.n, nullptr, &score);
        benchmark::DoNotOptimize(score);
    }
}
BENCHMARK(BM_CheetahVerifier160)->Unit(benchmark::kMicrosecond);

void ehm_bench(benchmark::State &state, bool genuine) {
    const Captures &c = captures();
    pb_template *a = nullptr, *b = nullptr;
    if (!find_pair(c, genuine, &a, &b)) {
        halvo::bench::skip_without_prints(state);
        return;
    }
    {
        Vector v;
        if (ehm_verifier.extract_feature_scores(c.session(), a, b, &v.v, &v.n, &v.alignment) != PB_RC_OK ||
            !minutiae_values_agree(a, b, v.v, pb_session_get_360_state(c.session()) ? 3 : 2)) {
            state.SkipWithError("ehm minutiae values differ from the linked-cluster match");
            return;
        }
    }
    const pb_vermodel *model = pb_vermodels_neo_xs[0];
    for (auto _ : state) {
        Vector v;
        uint16_t score = 0;
        ehm_verifier.extract_feature_scores(c.session(), a, b, &v.v, &v.n, &v.alignment);
        ehm_verifier.verify_feature_scores(c.session(), a, b, v.v, v.n, model, &score);
        benchmark::DoNotOptimize(score);
    }
}

void BM_EhmVerifierGivenAlignment160(benchmark::State &state) { ehm_bench(state, true); }
void BM_EhmVerifierFullTurnSearch160(benchmark::State &state) { ehm_bench(state, false); }
BENCHMARK(BM_EhmVerifierGivenAlignment160)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EhmVerifierFullTurnSearch160)->Unit(benchmark::kMicrosecond);

void BM_NeoVerifier160(benchmark::State &state) {
    const Captures &c = captures();
    pb_template *a = nullptr, *b = nullptr;
    if (!find_pair(c, true, &a, &b)) {
        halvo::bench::skip_without_prints(state);
        return;
    }
    {
        // The plain form: the ehm vector, then the high-resolution scores at its alignment.
        Vector e, h, n;
        bool ok =
            ehm_verifier.extract_feature_scores(c.session(), a, b, &e.v, &e.n, &e.alignment) == PB_RC_OK &&
            spectral_hr_verifier.extract_feature_scores(c.session(), a, b, &h.v, &h.n, &e.alignment) == PB_RC_OK &&
            neo_verifier.extract_feature_scores(c.session(), a, b, &n.v, &n.n, &n.alignment) == PB_RC_OK && n.n == 57;
        for (int i = 0; ok && i < 57; ++i) ok = n.v[i] == (i < 30 ? e.v[i] : h.v[i - 30]);
        if (!ok) {
            state.SkipWithError("neo scores differ from the ehm and high-resolution scores");
            return;
        }
    }
    const pb_vermodel *model = pb_vermodels_neo_xs[1];
    for (auto _ : state) {
        Vector v;
        uint16_t score = 0;
        neo_verifier.extract_feature_scores(c.session(), a, b, &v.v, &v.n, &v.alignment);
        neo_verifier.verify_feature_scores(c.session(), a, b, v.v, v.n, model, &score);
        benchmark::DoNotOptimize(score);
    }
}
BENCHMARK(BM_NeoVerifier160)->Unit(benchmark::kMicrosecond);

}  // namespace
