// Feature-score verifiers in the evaluation program: the templates of two production
// algorithms of the small square sensor (the ehm one, type 74, and the neo one, minutiae
// fusion template and high-resolution template) and, per verifier, the provisional model's
// score and the whole feature-score vector of every pair, for calibrating the models.

#include <memory>
#include <string>

#include "comparisons.h"
#include "lib_memory.h"
#include "pb_algorithm.h"
#include "pb_algorithm_variants.h"
#include "pb_alignment.h"
#include "pb_cheetah_verifier.h"
#include "pb_ehm_verifier.h"
#include "pb_image.h"
#include "pb_neo_verifier.h"
#include "pb_template.h"
#include "pb_vermodel.h"

namespace halvo::eval {

namespace {

// The algorithm whose session the verifiers read (sensor size, 360 state, resolution): the
// one that extracted the prints. One record source runs per program run.
struct AlgorithmDeleter {
    void operator()(pb_algorithm *a) const { pb_algorithm_delete(a); }
};
std::unique_ptr<pb_algorithm, AlgorithmDeleter> g_algorithm;

pb_session *verifier_session() { return g_algorithm ? pb_algorithm_get_session(g_algorithm.get()) : nullptr; }

bool extract_with(pb_algorithm_factory factory, const Grey &image, int dpi, Print &print, std::string &error) {
    if (!g_algorithm) g_algorithm.reset(factory(nullptr));
    if (!g_algorithm) {
        error = "cannot create the algorithm";
        return false;
    }
    pb_image *im = pb_image_create(uint16_t(image.rows), uint16_t(image.cols), uint16_t(dpi), uint16_t(dpi),
                                   image.pixels.data(), 0);
    if (!im) {
        error = "out of memory creating an image";
        return false;
    }
    pb_template *t = nullptr;
    if (pb_algorithm_extract_template(g_algorithm.get(), im, nullptr, &t) != PB_RC_OK) {
        pb_template_delete(t);
        t = nullptr;
    }
    pb_image_delete(im);
    print.templ = t;
    print.failed = t == nullptr;
    return true;
}

bool extract_ehm_xs(Context &, const Grey &image, int dpi, Print &print, std::string &error) {
    return extract_with(square_xs_speed_mem_create, image, dpi, print, error);
}

bool extract_neo_xs(Context &, const Grey &image, int dpi, Print &print, std::string &error) {
    return extract_with(neo_square_xs_create, image, dpi, print, error);
}

// Slot 0 of a verifier; a pair the verifier refuses (a template without minutiae, say) has
// no vector and scores 0, as a failure to extract does.
bool vector_of(const pb_verifierI &verifier, const Print &a, const Print &b, std::vector<uint16_t> &scores,
               std::string &error) {
    scores.clear();
    if (!a.templ || !b.templ) return true;
    uint16_t *v = nullptr;
    uint8_t n = 0;
    const pb_rc rc = verifier.extract_feature_scores(verifier_session(), a.templ, b.templ, &v, &n, nullptr);
    if (rc == PB_RC_NO_MEMORY) {
        error = "out of memory";
        return false;
    }
    if (rc == PB_RC_OK) scores.assign(v, v + n);
    lib_free(v);
    return true;
}

// The verifier's own score with the list's model for it (cheetah needs none).
bool score_of(const pb_verifierI &verifier, pb_vermodel_list list, const Print &a, const Print &b, double &score,
              std::string &error) {
    score = 0;
    std::vector<uint16_t> v;
    if (!vector_of(verifier, a, b, v, error)) return false;
    if (v.empty()) return true;
    const pb_vermodel *model = list ? pb_verifierI_get_vermodel(list, &verifier, 0) : nullptr;
    uint16_t s = 0;
    verifier.verify_feature_scores(verifier_session(), a.templ, b.templ, v.data(), uint8_t(v.size()), model, &s);
    score = s;
    return true;
}

template <const pb_verifierI *V>
bool features_of(Context &, const Print &a, const Print &b, std::vector<uint16_t> &scores, std::string &error) {
    return vector_of(*V, a, b, scores, error);
}

bool compare_cheetah(Context &, const Print &a, const Print &b, double &score, std::string &error) {
    return score_of(cheetah_verifier, nullptr, a, b, score, error);
}
bool compare_ehm(Context &, const Print &a, const Print &b, double &score, std::string &error) {
    return score_of(ehm_verifier, pb_vermodels_neo_xs, a, b, score, error);
}
bool compare_ehmhr(Context &, const Print &a, const Print &b, double &score, std::string &error) {
    return score_of(ehmhr_verifier, pb_vermodels_sensor_xs, a, b, score, error);
}
bool compare_neo(Context &, const Print &a, const Print &b, double &score, std::string &error) {
    return score_of(neo_verifier, pb_vermodels_neo_xs, a, b, score, error);
}

}  // namespace

void add_verifier_record_sources(std::vector<RecordSource> &table) {
    table.push_back(
        {"ehm-xs", "the small square sensor's ehm algorithm (square_xs_speed_mem_create), type 74", extract_ehm_xs});
    table.push_back(
        {"neo-xs", "the small square sensor's neo algorithm (neo_square_xs_create): types 67 and 77", extract_neo_xs});
}

void add_verifier_comparisons(std::vector<Comparison> &table) {
    table.push_back({"cheetah", "cheetah verifier: 2 x orientation + 3 x frequency overlap + 3 x size agreement",
                     compare_cheetah, features_of<&cheetah_verifier>, PB_CHEETAH_FEATURE_SCORE_COUNT});
    table.push_back({"ehm", "ehm verifier, provisional model of the neo xs list (30 features)", compare_ehm,
                     features_of<&ehm_verifier>, PB_EHM_FEATURE_SCORE_COUNT});
    table.push_back({"ehmhr", "ehmhr verifier, model of the sensor xs list (30 features)", compare_ehmhr,
                     features_of<&ehmhr_verifier>, PB_EHM_FEATURE_SCORE_COUNT});
    table.push_back({"neo", "neo verifier, provisional model of the neo xs list (57 features)", compare_neo,
                     features_of<&neo_verifier>, PB_NEO_FEATURE_SCORE_COUNT});
}

}  // namespace halvo::eval
