/*
 * Compares two templates by a quick match of their spectral records and by how close the sizes of
 * their spectral parts are. Extraction obtains a record for each template, runs the match and
 * hands the caller a newly allocated array of three values. The verify step folds that array into
 * one weighted 16-bit score and needs the same count back. The table at the end offers the two
 * steps as a pair.
 */
#include "pb_cheetah_verifier.h"

#include "detail/spectral_record.h"
#include "pb_alignment.h"
#include "pb_spectral_quick_match.h"

using halvo::detail::SpectralRecord;

// The incoming alignment is released, so the caller must initialise that pointer before the call.
// Running this ahead of the argument checks leaves the outputs empty on every early return.
void halvo::detail::clear_verifier_outputs(uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment) {
    if (feature_scores) *feature_scores = nullptr;
    if (count) *count = 0;
    if (alignment) {
        pb_alignment_delete(*alignment);
        *alignment = nullptr;
    }
}

namespace {

// Size agreement of two spectral parts whose records have the same layout.
constexpr int32_t kSizeAgreementTop = 300;

}  // namespace

pb_rc pb_cheetah_extract_feature_scores(pb_session *, pb_template *enrolled, pb_template *query,
                                        uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment) {
    halvo::detail::clear_verifier_outputs(feature_scores, count, alignment);
    // alignment is optional, and this verifier computes none: it is null afterwards even on
    // success.
    if (!enrolled || !query || !feature_scores || !count) return PB_RC_BAD_ARGUMENT;

    // A record built here is freed by its destructor on each return, while one used as is only
    // borrows the template's bytes.
    SpectralRecord a, b;
    int32_t size_agreement = 0;
    const bool a_is_record = pb_template_get_type(enrolled) == PB_TEMPLATE_TYPE_SPECTRAL;
    const bool b_is_record = pb_template_get_type(query) == PB_TEMPLATE_TYPE_SPECTRAL;
    const uint8_t *part_a = nullptr, *part_b = nullptr;
    uint32_t size_a = 0, size_b = 0;
    pb_rc rc = PB_RC_OK;
    // A type-66 template is a record; every other kind carries a spectral part to build one from.
    if (!a_is_record) rc = pb_template_convert(enrolled, PB_TEMPLATE_TYPE_SPECTRAL, &part_a, &size_a);
    if (rc == PB_RC_OK && !b_is_record) rc = pb_template_convert(query, PB_TEMPLATE_TYPE_SPECTRAL, &part_b, &size_b);
    if (rc != PB_RC_OK) return rc;
    rc = a_is_record ? a.use_as_is(enrolled) : a.build(part_a, size_a, false, nullptr);
    if (rc == PB_RC_OK) rc = b_is_record ? b.use_as_is(query) : b.build(part_b, size_b, false, nullptr);
    if (rc != PB_RC_OK) return rc;
    // Part sizes are known only when both records were built here; otherwise, or when the record
    // lengths differ, the agreement stays 0. Sizes 1200 and 1150 give 250, and a difference of 400
    // gives -100.
    if (!a_is_record && !b_is_record && a.length() == b.length()) {
        const int64_t difference = static_cast<int64_t>(size_a) - static_cast<int64_t>(size_b);
        size_agreement = kSizeAgreementTop - static_cast<int32_t>(difference < 0 ? -difference : difference);
    }

    int16_t values[2] = {};
    const int quick = pb_spectral_quick_match(a.data(), a.length(), b.data(), b.length(), values);
    if (quick != 0) return pb_rc_convert_from_pbi(quick);

    auto *scores = static_cast<uint16_t *>(lib_malloc(PB_CHEETAH_FEATURE_SCORE_COUNT * sizeof(uint16_t)));
    if (!scores) return PB_RC_NO_MEMORY;
    scores[0] = static_cast<uint16_t>(values[0]);
    scores[1] = static_cast<uint16_t>(values[1]);
    scores[2] = static_cast<uint16_t>(size_agreement);  // a negative agreement keeps its 16-bit pattern
    *feature_scores = scores;
    *count = PB_CHEETAH_FEATURE_SCORE_COUNT;
    return PB_RC_OK;
}

// Only the three values matter; session, templates and model are ignored. Values 100, 50 and 65436
// (-100 as 16 bits) sum to 196658, which is 50 modulo 2^16, the same as 200 + 150 - 300.
pb_rc pb_cheetah_verify_feature_scores(pb_session *, pb_template *, pb_template *, const uint16_t *feature_scores,
                                       uint8_t count, const pb_vermodel *, uint16_t *score) {
    // Cleared first so that each refusal below leaves a zero score.
    if (score) *score = 0;
    if (!score) return PB_RC_BAD_ARGUMENT;
    if (count != PB_CHEETAH_FEATURE_SCORE_COUNT) return PB_RC_NOT_SUPPORTED;
    if (!feature_scores) return PB_RC_BAD_ARGUMENT;
    // Modulo 2^16 the sum is the same whether the values are read signed or unsigned.
    const uint32_t sum = 2u * feature_scores[0] + 3u * feature_scores[1] + 3u * feature_scores[2];
    *score = static_cast<uint16_t>(sum);
    return PB_RC_OK;
}

constinit const pb_verifierI cheetah_verifier = {pb_cheetah_extract_feature_scores, pb_cheetah_verify_feature_scores};
