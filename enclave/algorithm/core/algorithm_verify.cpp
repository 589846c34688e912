/*
 * Matches a query template or image against a list of enrolled templates, and builds or updates
 * the multi-templates that such matching runs on. The public matching calls check their arguments
 * and reach the matcher through callbacks stored in the algorithm object; several then hand out
 * parts of the match result as retained references. The two default functions do the matching:
 * they turn each list entry into a multi-template, then run the whole verify chain or score with
 * one link's verifier. Creation and update configure a short-lived multi-template manager, enroll
 * into it and encode the outcome. Chain, session, configuration and models come from the algorithm
 * object.
 */
#include "pb_algorithm_verify.h"

#include <algorithm>

#include "detail/pb_algorithm_record.h"
#include "lib_memory.h"
#include "pb_finger.h"
#include "pb_match.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_manager.h"
#include "pb_multitemplate_update.h"
#include "pb_session.h"
#include "pb_template.h"
#include "pb_verify_chain.h"

namespace {

// A match result for the call, released on every path.
struct ScopedResult {
    // Null after a failed create, which the users of this struct test for before going on, and
    // null again after take().
    pb_match_result *r;
    explicit ScopedResult(uint8_t count) : r(pb_match_result_create(count)) {}
    ~ScopedResult() { pb_match_result_delete(r); }
    // Moves the reference out to the caller. Clearing r keeps the destructor from dropping a
    // reference that is no longer its own.
    pb_match_result *take() {
        pb_match_result *out = r;
        r = nullptr;
        return out;
    }
};

// The converted list, released on every path.
struct ScopedList {
    // Null when the conversion failed, and then there is nothing to release. Otherwise the struct
    // owns the array itself and one reference on each of the first count entries.
    pb_template **t;
    // The number of leading entries to release, which may be less than the array's length when a
    // list is given up halfway.
    uint8_t count;
    ~ScopedList() {
        if (!t) return;
        for (uint8_t i = 0; i < count; i++) pb_template_delete(t[i]);
        lib_free(t);
    }
};

// Goes through the callback, so the algorithm object decides which matcher runs. The arguments are
// passed on untested; checking them is left to the public calls and to the callback.
pb_rc run_chain_match(pb_algorithm *a, pb_template *const *list, uint8_t count, pb_template *query, pb_image *image,
                      int32_t far_level, pb_match_result *result) {
    if (!a->callbacks.chain_match) return PB_RC_NOT_SUPPORTED;
    return a->callbacks.chain_match(a, list, count, query, image, far_level, result);
}

// The common frame of the verify calls: the result of one chain match (the caller's
// reference) or null, and the callback's code.
pb_rc verify_common(pb_algorithm *a, pb_template *const *list, uint8_t count, pb_template *query, pb_image *image,
                    int32_t far_level, pb_match_result **out) {
    ScopedResult result(count);
    if (!result.r) return PB_RC_NO_MEMORY;
    const pb_rc rc = run_chain_match(a, list, count, query, image, far_level, result.r);
    // Ownership leaves this scope on success alone; after an error the destructor releases the
    // result. *out is not written then, which is why the callers set their pointer to null
    // beforehand.
    if (rc == PB_RC_OK) *out = result.take();
    return rc;
}

// Run before the match, so that a failed match leaves zeros and null pointers instead of old
// values. Null is accepted for each output here, but verify_to_outputs later writes *decision
// untested and relies on its callers having checked it.
void clear_outputs(int32_t *decision, pb_alignment **alignment, int32_t *template_index, int32_t *subtemplate_index,
                   pb_template **query_template) {
    if (decision) *decision = 0;
    if (alignment) *alignment = nullptr;
    if (template_index) *template_index = 0;
    if (subtemplate_index) *subtemplate_index = 0;
    if (query_template) *query_template = nullptr;
}

pb_rc verify_to_outputs(pb_algorithm *a, pb_template *const *list, uint8_t count, pb_template *query, pb_image *image,
                        int32_t far_level, int32_t *decision, pb_alignment **alignment, int32_t *template_index,
                        int32_t *subtemplate_index, pb_template **query_template) {
    clear_outputs(decision, alignment, template_index, subtemplate_index, query_template);
    pb_match_result *r = nullptr;
    const pb_rc rc = verify_common(a, list, count, query, image, far_level, &r);
    if (rc != PB_RC_OK) return rc;
    *decision = r->decision;
    // The alignment and the query template are held by r, which is released below. The caller
    // therefore gets references of its own first, and has to release them itself.
    if (alignment) *alignment = pb_alignment_retain(r->alignment);
    if (template_index) *template_index = r->matching_template_index;
    if (subtemplate_index) *subtemplate_index = r->matching_subtemplate_index;
    if (query_template) *query_template = pb_template_retain(r->query_template);
    pb_match_result_delete(r);
    return PB_RC_OK;
}

// Manager flags of the configuration's two enrollment flags.
int32_t enroll_flags(const pb_algorithm_config &c) {
    // Any nonzero setting counts as set, whatever its value: 5 and 0 give 1, 0 and 7 give 2, 5 and
    // 7 give 3.
    return (c.enroll_flags != 0 ? 1 : 0) | (c.second_enroll_flag != 0 ? 2 : 0);
}

// One enrollment of count templates into a new multi-template.
pb_rc enroll_new(pb_algorithm *a, pb_template *const *templates, uint8_t count, bool incremental, pb_template **out) {
    *out = nullptr;
    const pb_algorithm_config &c = a->config;
    // Once the manager exists there is no early return: a failure is kept in rc, the remaining
    // steps are skipped, and control still reaches the delete at the end.
    pb_multitemplate_manager *m = pb_multitemplate_manager_create(c.max_templates);
    if (!m) return PB_RC_NO_MEMORY;
    // The size limit, the mode and the priority have to be in place before the enroll call that
    // works under them.
    pb_multitemplate_manager_set_max_template_size(m, c.max_template_size);
    if (incremental) pb_multitemplate_manager_set_incremental_mode(m);
    // A priority list of a single entry, hence the count of 1 in the next call.
    const pb_mtm_priority priority = {c.priority_type, c.priority_count};
    pb_rc rc = pb_multitemplate_manager_set_template_priority(m, &priority, 1);
    if (rc == PB_RC_OK)
        rc = pb_multitemplate_manager_enroll_templates(m, a->chain, templates, count, a->session, enroll_flags(c),
                                                       nullptr, a->vermodels);
    // Encoding is tried only after a complete enrollment. A null from the encoder is reported as
    // lack of memory, so PB_RC_OK from this function implies a template in *out.
    if (rc == PB_RC_OK) {
        *out = pb_multitemplate_manager_encode(m, c.final_flag);
        if (!*out) rc = PB_RC_NO_MEMORY;
    }
    pb_multitemplate_manager_delete(m);
    return rc;
}

pb_rc create_multitemplate(pb_algorithm *a, pb_template *const *list, uint8_t count, bool incremental,
                           pb_template **out) {
    // Cleared ahead of the argument check, so that a caller passing a bad argument reads null and
    // not a stale pointer.
    if (out) *out = nullptr;
    if (!a || !list || !out || count == 0) return PB_RC_BAD_ARGUMENT;
    return enroll_new(a, list, count, incremental, out);
}

}  // namespace

// Builds an array parallel to list in which each entry is a multi-template: one that already is
// gets another reference, any other type is enrolled alone into a new one. Order is kept, so an
// index into the array is also an index into list. The caller owns the array and one reference per
// entry. Any failure, a null entry included, gives up the whole list and returns null with no
// code.
pb_template **create_enrolled_multitemplates(pb_algorithm *algorithm, pb_template *const *list, uint8_t count) {
    if (!algorithm || !list || count == 0) return nullptr;
    auto *out = static_cast<pb_template **>(lib_calloc(count, sizeof(pb_template *)));
    if (!out) return nullptr;
    for (uint8_t i = 0; i < count; i++) {
        pb_rc rc = PB_RC_OK;
        if (list[i] && pb_template_get_type(list[i]) == PB_TEMPLATE_TYPE_MULTI)
            out[i] = pb_template_retain(list[i]);
        else
            rc = list[i] ? enroll_new(algorithm, &list[i], 1, false, &out[i]) : PB_RC_BAD_ARGUMENT;
        if (rc != PB_RC_OK) {
            // Entries 0 to i - 1 hold references, while entry i is still null because its
            // enrollment failed. A failure at i = 2 thus releases entries 0 and 1 and then the
            // array.
            ScopedList release{out, i};
            return nullptr;
        }
    }
    return out;
}

pb_rc default_get_chain_match(pb_algorithm *algorithm, pb_template *const *enrolled, uint8_t count, pb_template *query,
                              pb_image *query_image, int32_t far_level, pb_match_result *result) {
    // The two null tests being equal means that both or neither of query and query_image were
    // given, and either is refused: exactly one must be set.
    if (!algorithm || !enrolled || count == 0 || (query == nullptr) == (query_image == nullptr) || !result)
        return PB_RC_BAD_ARGUMENT;
    // Lives until the function returns, so the converted templates outlast the verify call that
    // reads them.
    ScopedList converted{create_enrolled_multitemplates(algorithm, enrolled, count), count};
    if (!converted.t) return PB_RC_NO_MEMORY;
    return pb_multitemplate_verify_chain(converted.t, count, algorithm->chain, algorithm->session, query, query_image,
                                         far_level, result, algorithm->vermodels, &algorithm->config);
}

// Scores the query against each template with one verifier and one model, and keeps the best match
// in result. No threshold is applied here. An error partway returns at once, and result then still
// holds the best of the templates done before it.
pb_rc default_get_raw_similarity_score(pb_algorithm *algorithm, pb_template *const *enrolled, uint8_t count,
                                       pb_template *query, pb_match_result *result) {
    if (!algorithm || !enrolled || count == 0 || !query || !result) return PB_RC_BAD_ARGUMENT;
    ScopedList converted{create_enrolled_multitemplates(algorithm, enrolled, count), count};
    if (!converted.t) return PB_RC_NO_MEMORY;
    pb_session *session = algorithm->session;
    // Without an override in the session the last link of the chain is used, such as index 2 for
    // three links.
    const int32_t index =
        pb_session_get_int(session, "pb.verifier.force_raw_link", pb_algorithm_get_nbr_of_links(algorithm) - 1);
    const int32_t variant = pb_session_get_int(session, "pb.verifier.force_model_variant", 0);
    const pb_verifierI *verifier =
        pb_algorithm_link_get_combined_feature_score_verifier(pb_algorithm_get_link_at_index(algorithm, index));
    // The range is checked before the cast, since 65536 would otherwise wrap to variant 0 and
    // silently pick another model. A missing verifier and a variant out of range both end as
    // PB_RC_NOT_SUPPORTED.
    const pb_vermodel *model =
        verifier && variant >= 0 && variant <= 0xFFFF
            ? pb_verifierI_get_vermodel(algorithm->vermodels, verifier, static_cast<uint16_t>(variant))
            : nullptr;
    if (!model) return PB_RC_NOT_SUPPORTED;

    // Best fused score, 1, the feature-score count and up to 255 feature scores.
    uint16_t scores[3 + 255];
    for (uint8_t i = 0; i < count; i++) {
        pb_alignment *alignment = nullptr;
        int32_t subtemplate = 0;
        // Reset for each template, so that the feature count of the previous one cannot carry
        // over.
        scores[2] = 0;
        const pb_rc rc = pb_multitemplate_verify_template(converted.t[i], verifier, session, query, 0, scores, nullptr,
                                                          &alignment, &subtemplate, model);
        if (rc != PB_RC_OK) {
            pb_alignment_delete(alignment);
            return rc;
        }
        // Only a strictly lower score is skipped, so on a tie the later template wins: scores 40,
        // 70, 70 end with index 2. The comparison starts from the raw_similarity the caller's
        // result came in with; if no template reaches it, result stays as it was and the call
        // still succeeds.
        if (scores[0] < result->raw_similarity) {
            pb_alignment_delete(alignment);
            continue;
        }
        // Copied before result is touched, so that running out of memory here leaves the previous
        // best match whole. The result owns this copy, apart from the caller's query.
        pb_template *copy = pb_template_copy(query);
        if (!copy) {
            pb_alignment_delete(alignment);
            return PB_RC_NO_MEMORY;
        }
        // The former best alignment is released and the new one moves in without a retain, because
        // this loop already owns it.
        pb_alignment_delete(result->alignment);
        result->alignment = alignment;
        result->raw_similarity = scores[0];
        // Limits the copy to what the result can hold. Scores past that limit are dropped, and
        // feature_count states the number kept.
        const int32_t n = std::min<int32_t>(scores[2], PB_MATCH_RESULT_MAX_FEATURES);
        for (int32_t k = 0; k < n; k++) result->feature_scores[k] = scores[3 + k];
        result->feature_count = n;
        pb_template_delete(result->query_template);
        result->query_template = copy;
        result->matching_template_index = i;
        result->matching_subtemplate_index = subtemplate;
        result->matching_subtemplate_tag = pb_multitemplate_get_subtemplate_tag(converted.t[i], subtemplate);
        // The template opened and verified: no tag means the lookup ran out of memory.
        if (result->matching_subtemplate_tag == PB_MULTITEMPLATE_NO_TAG) return PB_RC_NO_MEMORY;
    }
    return PB_RC_OK;
}

// Bad arguments are refused before any output is cleared, so after PB_RC_BAD_ARGUMENT the outputs
// hold whatever they held before. Only decision is required among them.
pb_rc pb_algorithm_verify_templates(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                    pb_template *query, int32_t far_level, int32_t *decision, pb_alignment **alignment,
                                    int32_t *template_index, int32_t *subtemplate_index) {
    if (!algorithm || !list || !query || !decision || count == 0) return PB_RC_BAD_ARGUMENT;
    return verify_to_outputs(algorithm, list, count, query, nullptr, far_level, decision, alignment, template_index,
                             subtemplate_index, nullptr);
}

// Hands over the whole match result instead of single values. On success the caller owns it and
// releases it with pb_match_result_delete; on a failed match *result is null.
pb_rc pb_algorithm_verify_templates_ex(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                       pb_template *query, int32_t far_level, pb_match_result **result) {
    if (!algorithm || !list || !query || !result || count == 0) return PB_RC_BAD_ARGUMENT;
    *result = nullptr;
    return verify_common(algorithm, list, count, query, nullptr, far_level, result);
}

// Like the template call with an image as the query, plus an optional reference to the query
// template that the match left in its result.
pb_rc pb_algorithm_verify_image(pb_algorithm *algorithm, pb_template *const *list, uint8_t count, pb_image *image,
                                int32_t far_level, int32_t *decision, pb_alignment **alignment, int32_t *template_index,
                                int32_t *subtemplate_index, pb_template **query_template) {
    if (!algorithm || !list || !image || !decision || count == 0) return PB_RC_BAD_ARGUMENT;
    return verify_to_outputs(algorithm, list, count, nullptr, image, far_level, decision, alignment, template_index,
                             subtemplate_index, query_template);
}

// The image counterpart of pb_algorithm_verify_templates_ex, with the same ownership of *result.
pb_rc pb_algorithm_verify_image_ex(pb_algorithm *algorithm, pb_template *const *list, uint8_t count, pb_image *image,
                                   int32_t far_level, pb_match_result **result) {
    if (!algorithm || !list || !image || !result || count == 0) return PB_RC_BAD_ARGUMENT;
    *result = nullptr;
    return verify_common(algorithm, list, count, nullptr, image, far_level, result);
}

// Fills a result that the caller created and keeps, so nothing is allocated or released here. Only
// the lack of both query and image is refused; a callback may be stricter, as
// default_get_chain_match is when given both.
pb_rc pb_algorithm_get_match_decision_ex(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                         pb_template *query, pb_image *image, int32_t far_level,
                                         pb_match_result *result) {
    if (!algorithm || !list || !result || count == 0 || (!query && !image)) return PB_RC_BAD_ARGUMENT;
    return run_chain_match(algorithm, list, count, query, image, far_level, result);
}

// Uses the raw score callback, which is set separately from the chain match one, so an algorithm
// may support one and not the other.
pb_rc pb_algorithm_get_raw_score_ex(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                    pb_template *query, pb_match_result *result) {
    if (!algorithm || !list || !query || !result || count == 0) return PB_RC_BAD_ARGUMENT;
    if (!algorithm->callbacks.raw_similarity_score) return PB_RC_NOT_SUPPORTED;
    return algorithm->callbacks.raw_similarity_score(algorithm, list, count, query, result);
}

pb_rc pb_algorithm_get_raw_similarity_score(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                            pb_template *query, uint16_t *score, pb_alignment **alignment) {
    if (!algorithm || !list || !query || !score || count == 0) return PB_RC_BAD_ARGUMENT;
    *score = 0;
    if (alignment) *alignment = nullptr;
    ScopedResult result(count);
    if (!result.r) return PB_RC_NO_MEMORY;
    const pb_rc rc = pb_algorithm_get_raw_score_ex(algorithm, list, count, query, result.r);
    if (rc != PB_RC_OK) return rc;
    *score = result.r->raw_similarity;
    // The result is released on return, so the alignment needs a reference for the caller.
    if (alignment) *alignment = pb_alignment_retain(result.r->alignment);
    return PB_RC_OK;
}

// Takes the similarity from a full chain match with PB_FAR_NONE as the level, not from the raw
// score callback, and ignores the decision.
pb_rc pb_algorithm_get_similarity_score(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                        pb_template *query, uint16_t *score) {
    if (!algorithm || !list || !query || !score || count == 0) return PB_RC_BAD_ARGUMENT;
    *score = 0;
    ScopedResult result(count);
    if (!result.r) return PB_RC_NO_MEMORY;
    const pb_rc rc = run_chain_match(algorithm, list, count, query, nullptr, PB_FAR_NONE, result.r);
    if (rc == PB_RC_OK) *score = result.r->similarity;
    return rc;
}

// Turns a score obtained earlier into a decision through the threshold table of a verification
// model, with no template involved.
pb_rc pb_algorithm_get_decision_from_raw_similarity_score(pb_algorithm *algorithm, uint16_t score, int32_t far_level,
                                                          int32_t *decision) {
    if (!algorithm || !decision) return PB_RC_BAD_ARGUMENT;
    const pb_verifierI *verifier = pb_algorithm_get_verifier(algorithm);
    // Model variant 1 is preferred when the session's 360 state is 0, and variant 0 otherwise.
    const uint16_t preferred = pb_session_get_360_state(algorithm->session) == 0 ? 1 : 0;
    const pb_vermodel *model = pb_verifierI_get_vermodel(algorithm->vermodels, verifier, preferred);
    // Falls back to the other of the two variants: 1 - 1 = 0, 1 - 0 = 1.
    if (!model) model = pb_verifierI_get_vermodel(algorithm->vermodels, verifier, 1 - preferred);
    // Without a threshold table no decision is possible. *decision is not yet written at this
    // point, so it keeps the caller's value.
    if (!model || !model->threshold_table) return PB_RC_FAILED;
    *decision = 0;
    return pb_verifier_decision_from_score(algorithm->session, score, 1, far_level, model->threshold_table, decision,
                                           nullptr);
}

pb_rc pb_algorithm_create_multitemplate(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                        pb_template **out) {
    return create_multitemplate(algorithm, list, count, false, out);
}

pb_rc pb_algorithm_create_incr_multitemplate(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                             pb_template **out) {
    return create_multitemplate(algorithm, list, count, true, out);
}

// Enrolls the list into a manager that starts from an existing multi-template, and returns the
// outcome as a new template in *out.
pb_rc pb_algorithm_update_multitemplate(pb_algorithm *algorithm, pb_template *multitemplate, pb_template *const *list,
                                        uint8_t count, pb_template **out) {
    if (out) *out = nullptr;
    if (!algorithm || !multitemplate || !list || !out || count == 0) return PB_RC_BAD_ARGUMENT;
    pb_multitemplate_manager *m = pb_multitemplate_manager_create_with_template(multitemplate);
    if (!m) return PB_RC_NO_MEMORY;
    pb_mtm_set_replacement_strategy(algorithm->session, m, 0);
    int32_t updated = 0;
    pb_rc rc =
        pb_multitemplate_manager_enroll_templates(m, algorithm->chain, list, count, algorithm->session,
                                                  algorithm->config.enroll_flags, &updated, algorithm->vermodels);
    // PB_RC_OK with *out still null means that the enrollment changed nothing, and the caller goes
    // on with the template it has. Callers must therefore test *out as well as the code.
    if (rc == PB_RC_OK && updated) {
        *out = pb_multitemplate_manager_encode(m, 0);
        if (!*out) rc = PB_RC_NO_MEMORY;
    }
    pb_multitemplate_manager_delete(m);
    return rc;
}

// Feeds the query of a finished match back into the multi-template it matched. The result is also
// changed: its query template may be replaced by a completed one.
pb_rc pb_algorithm_update_multitemplate_ex(pb_algorithm *algorithm, pb_template *multitemplate, pb_match_result *result,
                                           pb_template **out) {
    if (out) *out = nullptr;
    if (!algorithm || !multitemplate || !result || !out) return PB_RC_BAD_ARGUMENT;
    pb_session *session = algorithm->session;
    const int32_t quality = result->quality;
    const int32_t area = result->coverage;
    // The quality gate applies only while this mode is nonzero. A query that fails it is no error:
    // the call returns PB_RC_OK with *out null.
    if (pb_session_get_int(session, "pb.dynupdate.mode", 0) != 0) {
        const int32_t min_quality = pb_session_get_int(session, "pb.dynupdate.minquality", 10);
        const int32_t min_area = pb_session_get_int(session, "pb.dynupdate.minarea", 15);
        // Both minimums must be met and at least one of them twice over. With the defaults 10 and
        // 15, quality 12 and area 30 pass, while quality 15 and area 20 do not. The 64-bit
        // products keep large session values from overflowing when doubled.
        const bool enough = quality >= min_quality && area >= min_area &&
                            (int64_t{quality} >= 2 * int64_t{min_quality} || int64_t{area} >= 2 * int64_t{min_area});
        if (!enough) return PB_RC_OK;
    }
    pb_multitemplate_manager *m = pb_multitemplate_manager_create_with_template(multitemplate);
    if (!m) return PB_RC_NO_MEMORY;
    pb_rc rc = PB_RC_OK;
    if (result->query_image) {
        // Every link's part, so that the stored subtemplate serves the whole chain.
        pb_template *completed = pb_template_retain(result->query_template);
        rc = pb_algorithm_extract_template_ex(algorithm, result->query_image, PB_FINGER_ANONYMOUS, &completed);
        // Extraction works on its own reference. Success swaps it into the result and releases the
        // old one; failure drops it, and the result keeps the template it had.
        if (rc == PB_RC_OK) {
            pb_template_delete(result->query_template);
            result->query_template = completed;
        } else {
            pb_template_delete(completed);
        }
    }
    // Tested only after the extraction, which can supply a template the result lacked. The code
    // goes into rc so that the manager is still deleted.
    if (rc == PB_RC_OK && !result->query_template) rc = PB_RC_BAD_ARGUMENT;
    if (rc == PB_RC_OK) {
        // The strategy, the matched subtemplate's tag and the two measures are given to the
        // manager before the enroll call, whose choice of what to replace depends on them.
        pb_mtm_set_replacement_strategy(session, m, 4);
        pb_mtm_set_matching_tag(m, result->matching_subtemplate_tag);
        pb_mtm_set_image_quality(m, quality);
        pb_mtm_set_area_overlap(m, area);
        int32_t updated = 0;
        rc = pb_multitemplate_manager_enroll_templates(m, algorithm->chain, &result->query_template, 1, session,
                                                       algorithm->config.enroll_flags, &updated, algorithm->vermodels);
    }
    if (rc == PB_RC_OK) {
        *out = pb_multitemplate_manager_encode(m, 0);
        if (!*out) rc = PB_RC_NO_MEMORY;
    }
    pb_multitemplate_manager_delete(m);
    return rc;
}
