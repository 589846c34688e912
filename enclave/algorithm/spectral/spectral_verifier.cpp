/*
 * Fits the spectral matcher to the common verifier table and adds a threshold decision. Extraction
 * turns both templates into matcher records, runs one match and hands back an array with the match
 * score followed by the extra statistics. Verification feeds that array to a linear or quadratic
 * model and needs neither the templates nor the session. The decision function stands outside the
 * table and compares a raw score with the threshold for a given index.
 */
#include "spectral_verifier.h"

#include "../image/detail/scratch.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_fusion.h"
#include "pb_generic_template.h"
#include "pb_session.h"
#include "pb_spectral_match.h"
#include "pb_spectral_template.h"
#include "pb_template.h"
#include "pb_template_convert.h"

namespace {

// A template's spectral matcher record: the template's own bytes, or a record built from
// its fusion form and owned here.
class Record {
public:
    Record() = default;
    // A copy would share owned_, and both destructors would free it.
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    ~Record() { lib_free(owned_); }

    const uint8_t *data() const { return data_; }
    uint16_t length() const { return length_; }

    // Load an object only once: a second fusion load would overwrite owned_ and lose the first
    // buffer. In the first branch data_ merely borrows the bytes, so the template must outlive
    // this object.
    pb_rc load(pb_template *templ) {
        const int32_t type = pb_template_get_type(templ);
        if (type == PB_TEMPLATE_TYPE_SPECTRAL || type == PB_TEMPLATE_TYPE_GENERIC) {
            const uint8_t *bytes = nullptr;
            uint32_t size = 0;
            const int rc = pb_template_convert(templ, PB_TEMPLATE_TYPE_SPECTRAL, &bytes, &size);
            if (rc != PB_RC_OK) return rc;
            // The bound is tested on the 32-bit size, before narrowing to 16 bits could hide an
            // excess.
            if (size > PB_SPECTRAL_MAX_LENGTH) return PB_RC_REFUSED;
            data_ = bytes;
            length_ = static_cast<uint16_t>(size);
            return PB_RC_OK;
        }
        // A fusion template: the quality byte of its image-dimension part (0 when absent) goes
        // into the record built from its spectral part.
        pb_fusion_part dimensions;
        if (pb_fusion_to_parts(pb_template_get_data(templ), pb_template_get_data_size(templ), nullptr, nullptr, nullptr,
                               &dimensions) != PB_RC_OK)
            return PB_RC_REFUSED;
        uint8_t quality = 0;
        if (dimensions.data) pb_fusion_idim_to_parts(dimensions.data, dimensions.size, nullptr, nullptr, &quality);
        const uint8_t *part = nullptr;
        uint32_t part_size = 0;
        const int rc = pb_template_convert(templ, PB_TEMPLATE_TYPE_SPECTRAL, &part, &part_size);
        if (rc != PB_RC_OK) return rc;
        const int built = pb_fusion_spectral_to_matcher(part, part_size, &owned_, &length_, nullptr, nullptr, nullptr,
                                                        nullptr, 1, &quality, nullptr);
        // Running out of memory keeps its own code; other build errors count as a refused
        // template.
        if (built == PB_RC_NO_MEMORY) return PB_RC_NO_MEMORY;
        if (built != PB_RC_OK) return PB_RC_REFUSED;
        data_ = owned_;
        return PB_RC_OK;
    }

private:
    const uint8_t *data_ = nullptr;
    uint16_t length_ = 0;
    uint8_t *owned_ = nullptr;
};

}  // namespace

pb_rc pb_spectral_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                         uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment) {
    // Outputs are cleared before the argument check so that a failure leaves no stale results. An
    // alignment passed in is deleted here, so *alignment must be initialised on entry.
    if (feature_scores) *feature_scores = nullptr;
    if (count) *count = 0;
    if (alignment) {
        pb_alignment_delete(*alignment);
        *alignment = nullptr;
    }
    if (!enrolled || !query || !feature_scores || !count) return PB_RC_BAD_ARGUMENT;

    Record a, b;
    pb_rc rc = a.load(enrolled);
    if (rc == PB_RC_OK) rc = b.load(query);
    if (rc != PB_RC_OK) return rc;

    // The same flags go to the memory estimate and to the match, so that the work area is sized
    // for the search that is run.
    const uint32_t flags =
        PB_SPECTRAL_EXTRA_SCORES | (pb_session_get_360_state(session) ? uint32_t{PB_SPECTRAL_FULL_TURN} : 0u);
    const uint32_t need = pb_spectral_match_required_mem(a.data(), a.length(), b.data(), b.length(), flags);
    // The match takes its work size as 16 bits, so a larger need is refused instead of cut: 65536
    // would become 0.
    if (need == 0 || need > 0xFFFF) return PB_RC_REFUSED;
    halvo::detail::Scratch<uint8_t> work(need);
    auto *scores = static_cast<uint16_t *>(lib_malloc(PB_SPECTRAL_FEATURE_SCORE_COUNT * sizeof(uint16_t)));
    // scores is a raw allocation, so each failure path from here on has to free it by hand.
    if (!work || !scores) {
        lib_free(scores);
        return PB_RC_NO_MEMORY;
    }

    // Zeroed so that entries the match does not write read as 0; the capacity entry is the only
    // one set before the call.
    uint16_t record[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};
    record[PB_SPECTRAL_CAPACITY_INDEX] = PB_SPECTRAL_EXTRA_CAPACITY;
    pb_spectral_alignment found{};
    if (pb_spectral_match(work.get(), static_cast<uint16_t>(need), a.data(), a.length(), b.data(), b.length(), 0,
                          record, nullptr, &found, flags) != 0) {
        // The library's verifier contract hands out scores only on success.
        lib_free(scores);
        return PB_RC_NOT_SUPPORTED;
    }
    scores[0] = record[PB_SPECTRAL_SCORE_INDEX];
    // The extras follow the match score in slot 0, so PB_SPECTRAL_FEATURE_SCORE_COUNT has to cover
    // 1 + PB_SPECTRAL_EXTRA_COUNT entries. The model sees them in this order.
    for (int i = 0; i < PB_SPECTRAL_EXTRA_COUNT; ++i) scores[1 + i] = record[PB_SPECTRAL_EXTRA_INDEX + i];

    if (alignment) {
        const int32_t dpi = pb_session_get_int(session, "pb.extractor.dpi", 500);
        *alignment = pb_alignment_create_ex(static_cast<int16_t>(found.dx), static_cast<int16_t>(found.dy),
                                            found.rotation, static_cast<int16_t>(dpi));
        // This is the last step that can fail. The score pointer and count are handed over only
        // after it, and from then on the array belongs to the caller.
        if (!*alignment) {
            lib_free(scores);
            return PB_RC_NO_MEMORY;
        }
    }
    *feature_scores = scores;
    *count = PB_SPECTRAL_FEATURE_SCORE_COUNT;
    return PB_RC_OK;
}

pb_rc pb_spectral_verify_feature_scores(pb_session *, pb_template *, pb_template *, const uint16_t *feature_scores,
                                        uint8_t count, const pb_vermodel *vermodel, uint16_t *score) {
    if (score) *score = 0;
    if (!score) return PB_RC_BAD_ARGUMENT;
    // Either form of linear model scores (the live lists carry quadratic ones only).
    if (!vermodel || (!vermodel->linear_model && !vermodel->quadratic_model)) return PB_RC_NO_MODEL;
    // The array has to have exactly the length that extraction reports.
    if (count != PB_SPECTRAL_FEATURE_SCORE_COUNT || !feature_scores) return PB_RC_NOT_SUPPORTED;
    // A match score of 0 skips the model: the result stays 0 and the call still succeeds.
    if (feature_scores[0] != 0)
        *score = pb_ml_predict_linear_score(feature_scores, vermodel->linear_model, vermodel->quadratic_model, count,
                                            vermodel->weight_mode);
    return PB_RC_OK;
}

// A far_index outside 1..PB_SPECTRAL_FAR_INDEX_MAX returns 1 and leaves *decision untouched. flags
// should carry the full-turn setting the score was matched with, since that search has its own
// thresholds. A score equal to the threshold is rejected; it has to be larger to be accepted.
int pb_spectral_decision(int32_t raw_score, uint32_t far_index, int32_t *decision, uint32_t flags) {
    if (!decision || far_index < 1 || far_index > PB_SPECTRAL_FAR_INDEX_MAX) return 1;
    const uint32_t threshold = (flags & PB_SPECTRAL_FULL_TURN) ? pb_spectral_far_threshold_full_turn[far_index]
                                                               : pb_spectral_far_threshold[far_index];
    *decision = threshold < static_cast<uint16_t>(raw_score) ? PB_SPECTRAL_ACCEPT : PB_SPECTRAL_REJECT;
    return 0;
}

// constinit has the table filled at compile time, so code that runs during static initialisation
// can already use it.
constinit const pb_verifierI spectral_verifier = {pb_spectral_extract_feature_scores,
                                                  pb_spectral_verify_feature_scores};
