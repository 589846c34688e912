/*
 * Joins two matchers into one verifier and supplies an image normalization step. Extraction runs
 * the ehm verifier, then the high-resolution spectral one on the alignment found by the first, and
 * puts their scores into one vector of fixed length. Verification hands that vector and a vermodel
 * to the shared scoring function. Both functions are published in a verifier table, and the
 * enhancement in a null-terminated preprocessor list.
 */
#include "pb_neo_verifier.h"

#include "../image/detail/scratch.h"
#include "bal_normalize.h"
#include "detail/spectral_record.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_ehm_verifier.h"
#include "pb_image.h"
#include "pb_image_operations.h"
#include "pb_session.h"
#include "pb_spectral_hr_match.h"
#include "pb_vermodel.h"

namespace {

// Frees a partial vector on every path.
struct OwnedScores {
    uint16_t *p = nullptr;
    uint8_t n = 0;
    OwnedScores() = default;
    // A copy would free the same vector twice.
    OwnedScores(const OwnedScores &) = delete;
    OwnedScores &operator=(const OwnedScores &) = delete;
    ~OwnedScores() { lib_free(p); }
};

}  // namespace

pb_rc pb_neo_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                    uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment) {
    halvo::detail::clear_verifier_outputs(feature_scores, count, alignment);
    if (!feature_scores || !count) return PB_RC_BAD_ARGUMENT;

    OwnedScores ehm, hr;
    pb_alignment *found = nullptr;
    pb_rc rc = ehm_verifier.extract_feature_scores(session, enrolled, query, &ehm.p, &ehm.n, &found);
    // The high-resolution match refines the ehm alignment in place.
    if (rc == PB_RC_OK)
        rc = spectral_hr_verifier.extract_feature_scores(session, enrolled, query, &hr.p, &hr.n, &found);
    // The sum is computed as int, so it cannot wrap at 256. It has to match exactly, because the
    // buffer is allocated for that count while the copy loops run by ehm.n and hr.n.
    if (rc == PB_RC_OK && ehm.n + hr.n != PB_NEO_FEATURE_SCORE_COUNT) rc = PB_RC_NOT_SUPPORTED;
    uint16_t *scores = nullptr;
    if (rc == PB_RC_OK) {
        scores = static_cast<uint16_t *>(lib_malloc(PB_NEO_FEATURE_SCORE_COUNT * sizeof(uint16_t)));
        if (!scores) rc = PB_RC_NO_MEMORY;
    }
    if (rc != PB_RC_OK) {
        pb_alignment_delete(found);
        return rc;
    }
    for (uint8_t i = 0; i < ehm.n; ++i) scores[i] = ehm.p[i];
    // The ehm scores come first: with an ehm.n of 4, the first high-resolution score lands at
    // index 4.
    for (uint8_t i = 0; i < hr.n; ++i) scores[ehm.n + i] = hr.p[i];
    if (alignment) *alignment = pb_alignment_retain(found);
    // Releases the local reference; a caller that asked for the alignment has its own by now.
    pb_alignment_delete(found);
    *feature_scores = scores;
    *count = PB_NEO_FEATURE_SCORE_COUNT;
    return PB_RC_OK;
}

pb_rc pb_neo_verify_feature_scores(pb_session *session, pb_template *, pb_template *, const uint16_t *feature_scores,
                                   uint8_t count, const pb_vermodel *vermodel, uint16_t *score) {
    if (score) *score = 0;
    if (!score) return PB_RC_BAD_ARGUMENT;
    // Checked before scoring, so a vector from another verifier with a different length is refused
    // with a score of 0.
    if (count != PB_NEO_FEATURE_SCORE_COUNT) return PB_RC_NOT_SUPPORTED;
    return pb_verifier_verify_feature_scores(session, feature_scores, count, vermodel, score);
}

constinit const pb_verifierI neo_verifier = {pb_neo_extract_feature_scores, pb_neo_verify_feature_scores};

pb_rc enhance_image(pb_session *session, pb_image *image, pb_image **image_out) {
    if (image_out) *image_out = nullptr;
    if (!image_out || !image) return PB_RC_BAD_ARGUMENT;
    const int32_t spread = pb_session_get_int(session, "pb.neo.filter.std", 70);
    const int32_t mean = pb_session_get_int(session, "pb.neo.filter.mean", 127);
    // With the filter off the caller still receives a copy to own, so ownership is the same either
    // way.
    if (pb_session_get_int(session, "pb.neo.filter.enable", 1) == 0) {
        *image_out = pb_image_copy(image);
        return *image_out ? PB_RC_OK : PB_RC_NO_MEMORY;
    }
    const uint16_t rows = pb_image_get_rows(image);
    const uint16_t cols = pb_image_get_cols(image);
    const uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return PB_RC_BAD_ARGUMENT;
    halvo::detail::Scratch<uint8_t> buffer(halvo::detail::pixel_count(rows, cols));
    if (!buffer) return PB_RC_NO_MEMORY;
    bal_normalize_image_simple(pixels, rows, cols, static_cast<uint8_t>(mean), static_cast<uint32_t>(spread),
                               buffer.get());
    *image_out =
        pb_image_create(rows, cols, pb_image_get_vertical_resolution(image), pb_image_get_horizontal_resolution(image),
                        buffer.get(), pb_image_get_impression_type(image));
    return *image_out ? PB_RC_OK : PB_RC_NO_MEMORY;
}

namespace {
constexpr pb_preprocessor kEnhanceImage = {enhance_image};
}  // namespace

constinit const pb_preprocessor *const pb_neo_preprocessors[] = {&kEnhanceImage, nullptr};
