#include "pb_algorithm.h"

#include "pb_algorithm_verify.h"

#include "detail/pb_algorithm_record.h"
#include "detail/pb_refcount.h"
#include "lib_memory.h"
#include "pb_finger.h"
#include "pb_image.h"
#include "pb_session.h"
#include "pb_template.h"
#include "pb_template_convert.h"

namespace {

constexpr const char kKeySensorType[] = "pb.algorithm.sensor_type";
constexpr const char kKeySensorSize[] = "pb.algorithm.sensor_size";

// Session key of each feature, by feature index.
constexpr const char *kFeatureKeys[PB_ALGORITHM_FEATURE_COUNT] = {
    "pb.algorithm.360",
    "pb.ehm.spectral_fullsearch",
    "pb.ehm.spectral_increase_hr_search_range",
};

// The verification layer's defaults: the multi-template chain and the raw score of one link.
constexpr pb_algorithm_callbacks kDefaultCallbacks = {default_get_chain_match, default_get_raw_similarity_score};

bool valid_feature(int32_t feature) { return feature >= 0 && feature < PB_ALGORITHM_FEATURE_COUNT; }

void clear_algorithm_keys(pb_session *session) {
    pb_session_clear_property(session, kKeySensorSize);
    pb_session_clear_property(session, kKeySensorType);
    pb_session_clear_property(session, kFeatureKeys[PB_ALGORITHM_FEATURE_SPECTRAL_FULLSEARCH]);
    pb_session_clear_property(session, kFeatureKeys[PB_ALGORITHM_FEATURE_INCREASE_HR_RANGE]);
    pb_session_clear_property(session, kFeatureKeys[PB_ALGORITHM_FEATURE_360]);
}

// Writes the keys an algorithm mirrors into its session. Only running out of memory
// counts as failure: a key that silently went missing would let the verifiers run with
// their defaults instead of the algorithm's state. Other results (a locked property) are
// the caller's choice and are ignored.
bool write_algorithm_keys(const pb_algorithm *a) {
    const struct {
        const char *key;
        int32_t value;
    } keys[] = {
        {kKeySensorType, a->sensor_type},
        {kKeySensorSize, a->sensor_size},
        {kFeatureKeys[PB_ALGORITHM_FEATURE_SPECTRAL_FULLSEARCH],
         a->feature_state[PB_ALGORITHM_FEATURE_SPECTRAL_FULLSEARCH]},
        {kFeatureKeys[PB_ALGORITHM_FEATURE_INCREASE_HR_RANGE],
         a->feature_state[PB_ALGORITHM_FEATURE_INCREASE_HR_RANGE]},
        {kFeatureKeys[PB_ALGORITHM_FEATURE_360], a->feature_state[PB_ALGORITHM_FEATURE_360]},
    };
    for (const auto &k : keys)
        if (pb_session_set_int(a->session, k.key, k.value) == PB_RC_NO_MEMORY) return false;
    return true;
}

void mark_features(int32_t *flags, const int32_t *features, int32_t count) {
    if (!features) return;
    for (int32_t i = 0; i < count; i++)
        if (valid_feature(features[i])) flags[features[i]] = 1;
}

// Whether a link after this one still runs an extractor and so still needs the pixels.
bool later_link_extracts(const pb_algorithm_link *link) {
    for (const pb_algorithm_link *l = pb_algorithm_link_get_next(link); l; l = pb_algorithm_link_get_next(l))
        if (pb_algorithm_link_get_extractor(l)) return true;
    return false;
}

// Runs the preprocessors in order over a memory-reference view of the caller's pixels.
// Returns the last image (one reference, the caller's) or null when any step fails.
pb_image *preprocess(pb_session *session, pb_image *image, pb_preprocessor_list preprocessors) {
    uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return nullptr;
    pb_image *current =
        pb_image_create_mr(pb_image_get_rows(image), pb_image_get_cols(image), pb_image_get_vertical_resolution(image),
                           pb_image_get_horizontal_resolution(image), pixels, pb_image_get_impression_type(image));
    for (pb_preprocessor_list p = preprocessors; current && *p; p++) {
        pb_image *next = nullptr;
        const pb_rc rc = (*p)->preprocess ? (*p)->preprocess(session, current, &next) : PB_RC_NOT_SUPPORTED;
        pb_image_delete(current);
        current = next;
        if (rc != PB_RC_OK) {
            // A failed step's output is not trusted for extraction.
            pb_image_delete(current);
            current = nullptr;
        }
    }
    return current;
}

// Extraction over the whole chain, from the template built so far (*templ, owned).
pb_rc extract_chain(pb_algorithm *algorithm, pb_image *image, pb_finger *finger, pb_template **templ) {
    const pb_algorithm_chain *chain = algorithm->chain;
    if (pb_algorithm_chain_get_nbr_of_links(chain) == 0) return PB_RC_NOT_SUPPORTED;
    for (const pb_algorithm_link *link = pb_algorithm_chain_get_first_link(chain); link;
         link = pb_algorithm_link_get_next(link)) {
        const pb_rc rc = pb_algorithm_helper_extract_link(algorithm->session, link, chain, image, finger, templ);
        if (rc != PB_RC_OK) return rc;
    }
    return PB_RC_OK;
}

}  // namespace

pb_algorithm *pb_algorithm_create(pb_session *session, pb_algorithm_chain *chain, int32_t template_type,
                                  int32_t sensor_type, int32_t sensor_size, const int32_t *features_on,
                                  int32_t nbr_of_features_on, const int32_t *features_mutable,
                                  int32_t nbr_of_features_mutable, const pb_algorithm_config *config) {
    if (!chain) return nullptr;
    // A session made here is held by the algorithm alone: its creation reference is the
    // algorithm's, so no further reference is taken on it.
    const bool own_session = session == nullptr;
    if (own_session) {
        session = pb_session_create();
        if (!session) return nullptr;
    } else if (pb_session_get_algorithm(session)) {
        return nullptr;  // one algorithm per session
    }

    auto *a = static_cast<pb_algorithm *>(lib_calloc(1, sizeof(pb_algorithm)));
    if (!a) {
        if (own_session) pb_session_delete(session);
        return nullptr;
    }
    // The context points back at its holder and so carries no destroy function.
    pb_session_set_context(session, a, PB_ALGORITHM_CONTEXT, nullptr);
    if (pb_session_get_algorithm(session) != a) {
        lib_free(a);
        if (own_session) pb_session_delete(session);
        return nullptr;
    }

    a->refcount = 1;
    a->session = own_session ? session : pb_session_retain(session);
    a->template_type = template_type;
    a->sensor_type = sensor_type;
    a->sensor_size = sensor_size;
    mark_features(a->feature_state, features_on, nbr_of_features_on);
    mark_features(a->feature_mutable, features_mutable, nbr_of_features_mutable);
    if (config)
        a->config = *config;
    else
        pb_algorithm_default_config(&a->config);
    a->vermodels = nullptr;
    a->ppmodel = nullptr;
    a->callbacks = kDefaultCallbacks;
    a->destroy = delete_algorithm;

    // These writes replace whatever the caller had put under the keys.
    if (!write_algorithm_keys(a)) {
        // Undo without taking the chain: on failure it stays the caller's.
        clear_algorithm_keys(a->session);
        pb_session_remove_context(a->session, PB_ALGORITHM_CONTEXT);
        pb_session_delete(a->session);
        lib_free(a);
        return nullptr;
    }
    a->chain = chain;
    return a;
}

void delete_algorithm(pb_algorithm *algorithm) {
    pb_algorithm_chain_delete(algorithm->chain);
    clear_algorithm_keys(algorithm->session);
    pb_session_remove_context(algorithm->session, PB_ALGORITHM_CONTEXT);
    pb_session_delete(algorithm->session);
    lib_free(algorithm);
}

pb_algorithm *pb_algorithm_retain(pb_algorithm *algorithm) { return halvo::detail::retain(algorithm); }

void pb_algorithm_delete(pb_algorithm *algorithm) { halvo::detail::release(algorithm); }

pb_session *pb_algorithm_get_session(const pb_algorithm *algorithm) { return algorithm ? algorithm->session : nullptr; }

pb_algorithm_chain *pb_algorithm_get_algorithm_chain(const pb_algorithm *algorithm) {
    return algorithm ? algorithm->chain : nullptr;
}

int32_t pb_algorithm_get_template_type(const pb_algorithm *algorithm) {
    return algorithm ? algorithm->template_type : 0;
}

int32_t pb_algorithm_get_sensor_type(const pb_algorithm *algorithm) { return algorithm ? algorithm->sensor_type : 0; }

int32_t pb_algorithm_get_sensor_size(const pb_algorithm *algorithm) { return algorithm ? algorithm->sensor_size : 0; }

pb_algorithm_config *pb_algorithm_get_config(pb_algorithm *algorithm) {
    return algorithm ? &algorithm->config : nullptr;
}

int32_t pb_algorithm_get_nbr_of_links(const pb_algorithm *algorithm) {
    return algorithm ? pb_algorithm_chain_get_nbr_of_links(algorithm->chain) : 0;
}

pb_algorithm_link *pb_algorithm_get_link_at_index(const pb_algorithm *algorithm, int32_t index) {
    if (!algorithm || index < 0 || index >= pb_algorithm_chain_get_nbr_of_links(algorithm->chain)) return nullptr;
    pb_algorithm_link *link = pb_algorithm_chain_get_first_link(algorithm->chain);
    for (int32_t i = 0; i < index && link; i++) link = pb_algorithm_link_get_next(link);
    return link;
}

const pb_verifierI *pb_algorithm_get_verifier(const pb_algorithm *algorithm) {
    if (!algorithm) return nullptr;
    return pb_algorithm_link_get_combined_feature_score_verifier(pb_algorithm_chain_get_last_link(algorithm->chain));
}

pb_vermodel_list pb_algorithm_get_vermodels(const pb_algorithm *algorithm) {
    return algorithm ? algorithm->vermodels : nullptr;
}

void *pb_algorithm_get_ppmodel(const pb_algorithm *algorithm) { return algorithm ? algorithm->ppmodel : nullptr; }

int32_t pb_algorithm_get_slice_rows(const pb_algorithm *algorithm) {
    return pb_session_get_slice_rows(algorithm ? algorithm->session : nullptr);
}

int32_t pb_algorithm_get_feature_state(const pb_algorithm *algorithm, int32_t feature) {
    return algorithm && valid_feature(feature) ? algorithm->feature_state[feature] : 0;
}

int32_t pb_algorithm_feature_is_mutable(const pb_algorithm *algorithm, int32_t feature) {
    return algorithm && valid_feature(feature) ? algorithm->feature_mutable[feature] : 0;
}

void pb_algorithm_set_vermodels(pb_algorithm *algorithm, pb_vermodel_list vermodels) {
    if (algorithm) algorithm->vermodels = vermodels;
}

void pb_algorithm_set_ppmodel(pb_algorithm *algorithm, void *ppmodel) {
    if (algorithm) algorithm->ppmodel = ppmodel;
}

pb_rc pb_algorithm_set_slice_rows(pb_algorithm *algorithm, int32_t rows) {
    if (algorithm) pb_session_set_slice_rows_(algorithm->session, rows);
    return PB_RC_OK;
}

pb_rc pb_algorithm_set_feature_state(pb_algorithm *algorithm, int32_t feature, int32_t state) {
    if (!algorithm || !valid_feature(feature) || !algorithm->feature_mutable[feature]) return PB_RC_FAILED;
    // The verifiers read the key, so the state only counts as changed once the key holds it.
    if (pb_session_set_int(algorithm->session, kFeatureKeys[feature], state) == PB_RC_NO_MEMORY) return PB_RC_NO_MEMORY;
    algorithm->feature_state[feature] = state;
    return PB_RC_OK;
}

void pb_algorithm_override(pb_algorithm *algorithm, const pb_algorithm_callbacks *callbacks) {
    if (!algorithm) return;
    algorithm->callbacks.chain_match =
        callbacks && callbacks->chain_match ? callbacks->chain_match : kDefaultCallbacks.chain_match;
    algorithm->callbacks.raw_similarity_score = callbacks && callbacks->raw_similarity_score
                                                    ? callbacks->raw_similarity_score
                                                    : kDefaultCallbacks.raw_similarity_score;
}

pb_algorithm_callbacks *get_default_algorithm_override(pb_algorithm_callbacks *callbacks) {
    if (callbacks) *callbacks = kDefaultCallbacks;
    return callbacks;
}

pb_rc pb_algorithm_extract_template(pb_algorithm *algorithm, pb_image *image, pb_finger *finger,
                                    pb_template **template_out) {
    if (!template_out) return PB_RC_BAD_ARGUMENT;
    *template_out = nullptr;
    if (!algorithm || !image) return PB_RC_BAD_ARGUMENT;
    return extract_chain(algorithm, image, finger, template_out);
}

pb_rc pb_algorithm_extract_template_ex(pb_algorithm *algorithm, pb_image *image, pb_finger *finger,
                                       pb_template **template_inout) {
    if (!template_inout || !algorithm || !image) return PB_RC_BAD_ARGUMENT;
    return extract_chain(algorithm, image, finger, template_inout);
}

pb_rc pb_algorithm_helper_extract_link(pb_session *session, const pb_algorithm_link *link,
                                       const pb_algorithm_chain *chain, pb_image *image, pb_finger *finger,
                                       pb_template **template_inout) {
    (void)chain;  // a link's successors are its chain's later links: the look-ahead follows them
    if (!template_inout || !link) return PB_RC_BAD_ARGUMENT;
    if (!image) return PB_RC_OK;
    pb_template *built = *template_inout;
    const pb_extractorI *extractor = pb_algorithm_link_get_extractor(link);
    if (!extractor) return built ? PB_RC_OK : PB_RC_BAD_ARGUMENT;  // a verification-only link
    const int32_t type = pb_algorithm_link_get_extract_template_type(link);
    if (pb_template_is_compatible(built, type)) return PB_RC_OK;  // links of one type share one extraction
    if (!extractor->extract_template) return PB_RC_NOT_SUPPORTED;
    if (!finger) finger = PB_FINGER_ANONYMOUS;

    // The image handed to the extractor, and whether this step holds a reference on it.
    pb_image *input = image;
    bool owned = false;
    const pb_preprocessor_list preprocessors = pb_algorithm_link_get_preprocessors(link);
    if (preprocessors) {
        input = preprocess(session, image, preprocessors);
        if (!input) return PB_RC_NO_MEMORY;
        owned = true;
    } else if (pb_image_is_mr_weak(image) && later_link_extracts(link)) {
        // A weak image held once may be taken over by the extractor; a later extractor
        // still needs the pixels, so hold one more reference, which makes the hand-over
        // refuse. The last extractor gets the image as it is and may take the pixels.
        input = pb_image_retain(image);
        owned = true;
    }

    pb_template *extracted = nullptr;
    const pb_rc rc = extractor->extract_template(session, input, finger, type, &extracted);
    if (rc != PB_RC_OK) {
        pb_template_delete(extracted);
        if (owned) pb_image_delete(input);
        return rc;
    }

    pb_template *merged = pb_template_merge(built, extracted);
    pb_template_delete(extracted);
    if (owned) pb_image_delete(input);
    if (!merged) return PB_RC_NOT_SUPPORTED;  // the template built so far stays with the caller
    pb_template_delete(built);
    *template_inout = merged;
    return PB_RC_OK;
}

void pb_algorithm_get_pref_idim(const pb_algorithm *algorithm, uint16_t vertical_resolution,
                                uint16_t horizontal_resolution, uint16_t rows, uint16_t cols,
                                uint16_t *out_vertical_resolution, uint16_t *out_horizontal_resolution,
                                uint16_t *out_rows, uint16_t *out_cols) {
    uint16_t best[4] = {vertical_resolution, horizontal_resolution, rows, cols};
    uint16_t highest = 0;
    if (algorithm) {
        for (const pb_algorithm_link *link = pb_algorithm_chain_get_first_link(algorithm->chain); link;
             link = pb_algorithm_link_get_next(link)) {
            const pb_extractorI *e = pb_algorithm_link_get_extractor(link);
            if (!e || !e->pref_idim) continue;
            uint16_t wish[4] = {vertical_resolution, horizontal_resolution, rows, cols};
            e->pref_idim(algorithm->session, vertical_resolution, horizontal_resolution, rows, cols, &wish[0], &wish[1],
                         &wish[2], &wish[3]);
            // The highest resolution decides; of equal wishes the later link.
            if (wish[0] >= highest) {
                highest = wish[0];
                for (int i = 0; i < 4; i++) best[i] = wish[i];
            }
        }
    }
    if (out_vertical_resolution) *out_vertical_resolution = best[0];
    if (out_horizontal_resolution) *out_horizontal_resolution = best[1];
    if (out_rows) *out_rows = best[2];
    if (out_cols) *out_cols = best[3];
}
