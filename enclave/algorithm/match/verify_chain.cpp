/*
 * Matches a query, given as a template or an image, against enrolled multi-templates by running a
 * chain of verifier links over them. Multi-templates become candidates, each with a list of
 * entries; every link scores entries in turn, fuses a candidate's two best scores and compares the
 * result with a false-accept threshold. An acceptance ends the run at once; otherwise weak entries
 * and candidates are pruned before the next link. The match result is shared by all steps and
 * holds its own references. A separate path ranks plain templates, and another checks one
 * multi-template with one verifier.
 */
#include "pb_verify_chain.h"

#include <algorithm>

#include "bal_polygon.h"
#include "detail/mtm_record.h"
#include "detail/node_list.h"
#include "lib_memory.h"
#include "pb_algorithm.h"
#include "pb_finger.h"
#include "pb_fusion.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_manager.h"
#include "pb_session.h"
#include "pb_template.h"
#include "pb_template_convert.h"

// floor(2048 x log2 N) for N = 1, 2, 5, 10, 20, 50, ..., 10^9.
constinit const uint16_t pb_far_table[PB_FAR_LEVEL_COUNT] = {
    0,     2048,  4755,  6803,  8851,  11558, 13606, 15654, 18361, 20409, 22457, 25165, 27213, 29261,
    31968, 34016, 36064, 38771, 40819, 42867, 45575, 47623, 49671, 52378, 54426, 56474, 59181, 61229,
};

namespace {

// Bounds the per-template link records of the match result; chain_fits refuses longer chains so
// that Verification::record stays inside the array.
constexpr int32_t kMaxLinks = PB_MATCH_RESULT_MAX_LINKS;
// Query images from template data larger than any sensor are taken at this size: it keeps
// the mapped corners in 16 bits and the coverage arithmetic exact.
constexpr int32_t kMaxQueryDimension = 4096;
// Used when the session sets no "pb.algorithm.quality_passon". A query of quality 40 then counts
// as low quality, one of 55 does not.
constexpr int32_t kDefaultQualityPassOn = 55;
// Ranking ends before the first link whose flags contain this bit, so the link that carries it is
// not run.
constexpr uint16_t kRankStopFlag = 1;

// FAR table value of a level; PB_FAR_SCORE_NONE at 28 and above (no lower bound: callers
// refuse negative levels).
uint32_t far_score(int32_t level) { return level >= PB_FAR_LEVEL_COUNT ? PB_FAR_SCORE_NONE : pb_far_table[level]; }

// Takes 64 bits so that a negative shift can go below zero before the cast to 16 bits. Level 3
// with a shift of -4 gives 6803 - 8192 = -1389, which becomes 0 instead of wrapping to a large
// threshold.
uint16_t clamp_far(int64_t v) {
    return static_cast<uint16_t>(v < 0 ? 0 : (v > PB_FAR_SCORE_MAX ? PB_FAR_SCORE_MAX : v));
}

// ---- lists ----------------------------------------------------------------------------

using halvo::detail::list_insert_before;
using halvo::detail::list_unlink;

template <typename List, typename Node>
void list_append(List &list, Node *node) {
    // No node to insert before means the end of the list.
    list_insert_before(&list, static_cast<Node *>(nullptr), node);
}

// Stable insertion sort, descending by key: a node goes after every node whose key is at
// least its own. The lists are short (at most 255 nodes).
template <typename List, typename Key>
void list_sort_descending(List &list, Key key) {
    // The list is emptied and rebuilt from its own nodes, so nothing is allocated and pointers to
    // nodes stay valid.
    auto *node = list.first;
    list.first = list.last = nullptr;
    list.count = 0;
    while (node) {
        // Read before the insertion, which rewrites the node's links.
        auto *next = node->next;
        // The search runs back from the tail, so a list already in order costs one comparison per
        // node. Keys 5, 7, 7 end as 7, 7, 5 with the two sevens in their old order.
        auto *after = list.last;
        while (after && key(after) < key(node)) after = after->previous;
        // With no node of at least the same key, the node becomes the new head; this also covers
        // the empty list.
        list_insert_before(&list, after ? after->next : list.first, node);
        node = next;
    }
}

// Gives up the entry's references; the template itself lives on if the caller or the match result
// still holds one. The entry must already be out of its list.
void entry_free(pb_chain_entry *entry) {
    pb_template_delete(entry->templ);
    pb_alignment_delete(entry->stored_alignment);
    pb_alignment_delete(entry->match_alignment);
    lib_free(entry);
}

// The entry is gone afterwards, so a loop over the list has to read the next pointer before
// calling this.
void entry_remove(pb_chain_entry_list &entries, pb_chain_entry *entry) {
    list_unlink(&entries, entry);
    entry_free(entry);
}

void entries_clear(pb_chain_entry_list &entries) {
    while (entries.first) entry_remove(entries, entries.first);
}

// New entry holding the template (retained) and the alignment reference given; null when
// memory runs out (the alignment is then released).
pb_chain_entry *entry_create(int32_t index, pb_template *templ, pb_alignment *stored_alignment) {
    // Zeroed memory is relied on: an entry starts with no match alignment, no accumulated feature
    // scores and a decision of 0.
    auto *entry = static_cast<pb_chain_entry *>(lib_calloc(1, sizeof(pb_chain_entry)));
    if (!entry) {
        pb_alignment_delete(stored_alignment);
        return nullptr;
    }
    entry->index = index;
    // The entry takes a reference of its own, so the caller still has to release the one it holds.
    // The alignment, by contrast, is handed over.
    entry->templ = pb_template_retain(templ);
    entry->stored_alignment = stored_alignment;
    return entry;
}

// Keeps the PB_CHAIN_BEST_SCORES highest values, descending; an equal value goes after those
// already there.
void insert_best(uint16_t (&best)[PB_CHAIN_BEST_SCORES], uint16_t score) {
    // Finds the rank of the new score. With 900 and 700 stored, 800 gets index 1 and 700 moves
    // down one place, or drops out when there is no place left.
    int i = 0;
    while (i < PB_CHAIN_BEST_SCORES && best[i] >= score) i++;
    // Lower than or equal to everything kept in a full array: nothing changes.
    if (i == PB_CHAIN_BEST_SCORES) return;
    // Copies from the end backwards so that no value is overwritten before it has moved.
    for (int j = PB_CHAIN_BEST_SCORES - 1; j > i; j--) best[j] = best[j - 1];
    best[i] = score;
}

// ---- one link's scoring of one entry ----------------------------------------------------

// The verifiers and models of one link.
struct LinkSetup {
    const pb_algorithm_link *link;
    // Position of the link in the chain, counted from 0; selects the link's record in the match
    // result.
    int32_t index;
    const pb_verifierI *feature_score_extractor;
    const pb_verifierI *combined_verifier;
    // Its threshold table decides acceptance. It may be null, in which case raw_to_log2 yields 0
    // and no score can be accepted.
    const pb_vermodel *primary;
    // Its scores drive early decisions, rejection and pruning. Null when ranking, which asks for
    // no second score.
    const pb_vermodel *second;
    // Tells whether the feature scores gathered so far stay in the entry for the next link.
    bool pass_on;
};

const pb_threshold_row *table_of(const pb_vermodel *model) { return model ? model->threshold_table : nullptr; }

// Resolves everything a link needs before an entry is scored, so a link with a missing verifier
// function fails with PB_RC_NOT_SUPPORTED and not in the middle of a comparison.
pb_rc setup_link(const pb_algorithm_link *link, int32_t index, pb_session *session, pb_vermodel_list vermodels,
                 bool with_second, LinkSetup &s) {
    s.link = link;
    s.index = index;
    s.feature_score_extractor = pb_algorithm_link_get_feature_score_extractor(link);
    s.combined_verifier = pb_algorithm_link_get_combined_feature_score_verifier(link);
    if (!s.feature_score_extractor || !s.combined_verifier || !s.feature_score_extractor->extract_feature_scores ||
        !s.combined_verifier->verify_feature_scores)
        return PB_RC_NOT_SUPPORTED;
    // Model 0 is preferred when the session's 360 state is set, model 1 otherwise. The other one
    // of the two is the fallback; finding neither is not an error here.
    const uint16_t preferred = pb_session_get_360_state(session) != 0 ? 0 : 1;
    s.primary = pb_verifierI_get_vermodel(vermodels, s.combined_verifier, preferred);
    if (!s.primary) s.primary = pb_verifierI_get_vermodel(vermodels, s.combined_verifier, 1 - preferred);
    s.second = nullptr;
    if (with_second) {
        // Model 2 is optional. Falling back to the primary lets score_entry reuse the first score
        // instead of running the verifier twice.
        s.second = pb_verifierI_get_vermodel(vermodels, s.combined_verifier, 2);
        if (!s.second) s.second = s.primary;
    }
    s.pass_on = pb_algorithm_link_pass_on_feature_scores(link) != 0;
    return PB_RC_OK;
}

// Slot 0 into the entry's accumulated scores, then slot 1 with the model. The second score
// is computed only when asked for (and only once when both models are the same record).
pb_rc score_entry(pb_session *session, const LinkSetup &s, pb_chain_entry *entry, pb_template *query,
                  const pb_vermodel *model, uint16_t *score, const pb_vermodel *second_model, uint16_t *second_score,
                  int32_t *compared) {
    // The extractor's vector belongs to this function from here on and is freed on each way out, a
    // failed extraction included.
    uint16_t *vector = nullptr;
    uint8_t count = 0;
    pb_rc rc = s.feature_score_extractor->extract_feature_scores(session, entry->templ, query, &vector, &count,
                                                                 &entry->match_alignment);
    if (rc != PB_RC_OK) {
        lib_free(vector);
        return rc;
    }
    // Counts a comparison once its extraction has succeeded, even if the verifier then fails.
    // Ranking passes no counter.
    if (compared) ++*compared;
    // A chain whose vectors outgrow the record is misconfigured, not short of memory.
    if (entry->nbr_of_feature_scores + count > PB_CHAIN_MAX_FEATURE_SCORES) {
        lib_free(vector);
        return PB_RC_BAD_ARGUMENT;
    }
    // Appends after the scores of earlier links. With 3 scores kept and 4 new ones, slots 3 to 6
    // are filled and the verifier sees all 7.
    for (uint8_t i = 0; i < count; i++) entry->feature_scores[entry->nbr_of_feature_scores + i] = vector[i];
    entry->nbr_of_feature_scores += count;
    lib_free(vector);

    const auto n = static_cast<uint8_t>(entry->nbr_of_feature_scores);
    rc = s.combined_verifier->verify_feature_scores(session, entry->templ, query, entry->feature_scores, n, model,
                                                    score);
    if (rc == PB_RC_OK && second_score) {
        if (second_model == model)
            *second_score = *score;
        else
            rc = s.combined_verifier->verify_feature_scores(session, entry->templ, query, entry->feature_scores, n,
                                                            second_model, second_score);
    }
    // Resetting the count is enough to drop the scores, since the next link writes from slot 0
    // again.
    if (!s.pass_on) entry->nbr_of_feature_scores = 0;
    return rc;
}

// ---- query information --------------------------------------------------------------------

// Rows, columns and quality of the query's image-dimension part (of its type-67 part when it
// is a generic container); false when it has none.
bool query_dimensions(const pb_template *query, uint16_t &rows, uint16_t &cols, uint8_t &quality) {
    if (!query) return false;
    const uint8_t *data = pb_template_get_data(query);
    uint32_t size = pb_template_get_data_size(query);
    if (pb_template_get_type(query) == PB_TEMPLATE_TYPE_GENERIC &&
        pb_template_generic_extract(query, PB_TEMPLATE_TYPE_EHM, &data, &size) != PB_RC_OK)
        return false;
    if (!data || size == 0) return false;
    // Only the image-dimension part is asked for; the other outputs are passed as null.
    pb_fusion_part idim{};
    if (pb_fusion_to_parts(data, size, nullptr, nullptr, nullptr, &idim) != PB_FUSION_OK || !idim.data) return false;
    return pb_fusion_idim_to_parts(idim.data, idim.size, &rows, &cols, &quality) == PB_FUSION_OK;
}

// Percentage of the query rectangle that stays inside it under the alignment; -1 when the
// size is unknown or the polygons cannot be built.
int32_t coverage(const pb_alignment *alignment, uint16_t width, uint16_t height) {
    // A size of 0 is how the result shows that the query carried no dimensions.
    if (width == 0 || height == 0 || !alignment) return -1;
    const auto w = static_cast<int16_t>(width > kMaxQueryDimension ? kMaxQueryDimension : width);
    const auto h = static_cast<int16_t>(height > kMaxQueryDimension ? kMaxQueryDimension : height);
    const bal_point corners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    bal_point mapped[4];
    // Moves each corner of the query rectangle by the alignment; the overlap of the moved and the
    // unmoved rectangle is what gets measured.
    for (int i = 0; i < 4; i++)
        pb_alignment_transform_point(alignment, corners[i].x, corners[i].y, &mapped[i].x, &mapped[i].y);
    // Each polygon is built only if the one before it exists, so a failure at any step leaves the
    // intersection null and the result at -1.
    bal_polygon *p0 = bal_polygon_from_points(corners, 4);
    bal_polygon *p1 = p0 ? bal_polygon_from_points(mapped, 4) : nullptr;
    bal_polygon *both = p1 ? bal_convex_hull_intersection(p0, p1) : nullptr;
    // A 200 by 300 query shifted sideways by 50 overlaps on 150 x 300 = 45000, and 45000 x 100 /
    // 300 / 200 gives 75. Width and height cannot be 0 here.
    const int32_t result = both ? static_cast<int32_t>(static_cast<int64_t>(bal_polygon_area(both)) * 100 / h / w) : -1;
    bal_polygon_delete(both);
    bal_polygon_delete(p1);
    bal_polygon_delete(p0);
    return result;
}

// ---- the verification ---------------------------------------------------------------------

enum class outcome { go_on, accepted };

// State of one verification, set up by pb_multitemplate_verify_candidates and driven by run(). The
// fields without initializers are filled by position there, so their order must not change on its
// own. Fields from s onwards are recomputed for each link.
struct Verification {
    pb_multitemplate_structure *candidates;
    const pb_algorithm_chain *chain;
    pb_session *session;
    pb_image *query_image;
    pb_template *query;  // owned copy, replaced as links extract
    pb_finger *finger;
    int32_t far_level;
    pb_match_result *result;
    pb_vermodel_list vermodels;
    const pb_algorithm_config *config;

    LinkSetup s{};
    // Null while the last link runs; end_of_candidate_link takes that as the end for the
    // candidate.
    const pb_algorithm_link *next_link = nullptr;
    // A converted score must lie strictly above this value to be accepted.
    uint32_t accept_threshold = 0;
    int32_t accept_shift = 0;
    bool low_quality = false;
    // True when the current link may settle a candidate before all its entries are scored.
    bool early_on = false;
    int32_t early_level = 0;
    uint8_t early_count = PB_LINK_COUNT_NOT_SET;
    int32_t reject_far = 0;

    // Goes through template_index and not the list position, because candidates are re-sorted
    // between links. The index was checked against the template count and the link number by
    // chain_fits.
    pb_match_result_link &record(const pb_chain_candidate *c) const {
        return result->templates[c->template_index].links[s.index];
    }

    void start_link_state(const pb_algorithm_link *link) {
        next_link = pb_algorithm_link_get_next(link);
        accept_shift = pb_algorithm_link_get_accept_far_shift(link);
        // A shift of 1 adds 2048, which doubles the odds demanded: level 10 goes from 22457 to
        // 24505. Levels beyond the table take PB_FAR_SCORE_NONE and no shift.
        accept_threshold = far_level >= PB_FAR_LEVEL_COUNT
                               ? PB_FAR_SCORE_NONE
                               : clamp_far(int64_t{far_score(far_level)} + int64_t{2048} * accept_shift);
        reject_far = pb_algorithm_link_get_reject_far(link);
        pb_algorithm_get_early_reject(link, &early_level, &early_count);
    }

    // Clears the scores of the previous link, since fusing mixes only scores of the same link. The
    // done mark, match alignments and accumulated feature scores are kept. Must run before
    // all_done, because it also retires candidates whose entries were all pruned.
    void reset_candidates() {
        for (pb_chain_candidate *c = candidates->first; c; c = c->next) {
            for (uint16_t &v : c->best) v = 0;
            for (uint16_t &v : c->second) v = 0;
            c->fused = c->fused_second = 0;
            c->last_score = 0;
            c->cursor = nullptr;
            if (!c->entries.first) c->done = 1;
            // A finished candidate keeps a null cursor, so the scoring loop passes over it.
            if (c->done) continue;
            c->cursor = c->entries.first;
            for (pb_chain_entry *e = c->entries.first; e; e = e->next) e->score = 0;
        }
    }

    // True for an empty list as well, which ends the run without an extraction.
    bool all_done() const {
        for (const pb_chain_candidate *c = candidates->first; c; c = c->next)
            if (!c->done) return false;
        return true;
    }

    // Has to follow the link's extraction, which may have replaced the query. The width and height
    // stored here are what accept_subtemplate later uses for the coverage.
    void read_query_quality() {
        uint16_t rows = 0, cols = 0;
        uint8_t quality = 0;
        low_quality = false;
        if (query_dimensions(query, rows, cols, quality)) {
            result->query_height = rows;
            result->query_width = cols;
            result->quality = quality;
            const int32_t pass_on = pb_session_get_int(session, "pb.algorithm.quality_passon", kDefaultQualityPassOn);
            // Quality 0 is not treated as low, so such a query goes through the normal pruning.
            low_quality = quality != 0 && quality < pass_on;
        } else {
            // Only the quality is cleared; height and width keep what an earlier link may have
            // found.
            result->quality = 0;
        }
        // Early decisions are switched off for a low-quality query, giving all its entries a
        // chance.
        early_on = !low_quality && s.second != nullptr;
    }

    // The candidate's entries after its link, for the next one.
    void end_of_candidate_link(pb_chain_candidate *c) {
        // 0 means there is nothing to prepare: either this was the last link or the next one takes
        // no subtemplates.
        const uint8_t m = next_link ? pb_algorithm_link_get_nbr_of_subtemplates(next_link) : 0;
        int32_t d = 0;
        // A decision that cannot be computed does not count as a rejection; the candidate then
        // goes on to the next link.
        const bool rejected = pb_verifier_decision_from_score(session, c->fused_second, c->n, reject_far,
                                                              table_of(s.second), &d, nullptr) == PB_RC_OK &&
                              d == 0;
        // A low-quality query is spared the rejection but not the end of the chain.
        if (m == 0 || (rejected && !low_quality)) {
            c->done = 1;
            return;
        }
        const int32_t p = pb_session_get_int(session, "pb.forcedpruning.templates", -1);
        // Done before the cut to m entries, so that entries the next link cannot use do not take
        // places from usable ones. If none is left, reset_candidates retires the candidate.
        pb_mtm_remove_non_supported_subtemplates(next_link, &c->entries);
        list_sort_descending(c->entries, [](const pb_chain_entry *e) { return e->score; });
        // The normal case keeps the m best entries whatever their scores. Forced pruning, or a
        // low-quality query with several candidates, also demands a minimum score below.
        if (p < 0 && !(low_quality && candidates->count > 1)) {
            while (c->entries.count > m) entry_remove(c->entries, c->entries.last);
            return;
        }
        const int64_t margin = p < 0 ? 2 : p;
        // The bar lies some powers of two under the reject level. For level 5 and the default
        // margin of 2 it is 11558 - 4096 = 7462; small levels stop at 0.
        const int64_t threshold = reject_far >= PB_FAR_LEVEL_COUNT
                                      ? int64_t{PB_FAR_SCORE_NONE}
                                      : std::max<int64_t>(0, int64_t{pb_far_table[reject_far]} - 2048 * margin);
        // The list is sorted, so trimming the tail until it meets both limits is sufficient. Each
        // entry is converted with a count of 1 because it is judged alone here. No cursor can
        // point at a removed entry: it is already null at this stage.
        while (c->entries.last &&
               (c->entries.count > m || raw_to_log2(c->entries.last->score, 1, table_of(s.second)) < threshold))
            entry_remove(c->entries, c->entries.last);
    }

    // Scores the entry at the candidate's cursor (steps of one comparison).
    pb_rc score_one(pb_chain_candidate *c, outcome &out) {
        // The caller has checked that the cursor is not null.
        pb_chain_entry *e = c->cursor;
        pb_match_result_link &rec = record(c);
        uint16_t score = 0, score2 = 0;
        pb_rc rc = score_entry(session, s, e, query, s.primary, &score, s.second ? s.second : s.primary, &score2,
                               &rec.compared);
        if (rc != PB_RC_OK) return rc;
        e->score = score;
        // last_score starts at 0 for each link, so the first entry is never counted as a drop.
        if (score < c->last_score) rec.lower_than_previous++;
        c->last_score = score;

        insert_best(c->best, score);
        insert_best(c->second, score2);
        // Uses the candidate's enrolled count, not the number of entries that survived pruning.
        // The fused values are only ever raised, so a weak entry cannot undo what earlier ones
        // reached.
        const uint16_t fused = pb_chain_fused_score(c->best[0], c->best[1], c->n);
        const uint16_t fused2 = pb_chain_fused_score(c->second[0], c->second[1], c->n);
        if (fused > c->fused) c->fused = fused;
        if (fused2 > c->fused_second) c->fused_second = fused2;
        if (c->fused > rec.best_score) rec.best_score = c->fused;

        if (early_on) {
            int32_t d = 0;
            // A model that cannot decide would silently stop every acceptance: the caller
            // hears of it instead.
            rc = pb_verifier_decision_from_score(session, score2, c->n, early_level, table_of(s.second), &d, nullptr);
            if (rc != PB_RC_OK) return rc;
            // The early decision looks at this entry's second score alone, not at the fused one.
            if (d == 1) {
                // The counter was already raised by score_entry, hence the minus one for a
                // zero-based index. The result must arrive with first_accept negative; a zeroed
                // record would read as a pass at comparison 0.
                if (rec.first_accept < 0) rec.first_accept = rec.compared - 1;
            } else if (rec.compared >= early_count && rec.first_accept < 0) {
                // With an early_count of 5, five comparisons without a single pass drop the
                // candidate for this and all later links. The acceptance test below is then not
                // reached for this entry.
                result->early_reject = 1;
                c->done = 1;
                c->cursor = nullptr;
                return PB_RC_OK;
            }
        }

        // Puts the raw score on the logarithmic scale of pb_far_table, where scores of links with
        // different models can be compared.
        const uint16_t f = raw_to_log2(c->fused, c->n, table_of(s.primary));
        // Takes the link's shift out again, so similarities of different links share one scale.
        // With a shift of 1, a value of 25000 is reported as 22952.
        const uint16_t similarity =
            f > PB_FAR_SCORE_MAX ? PB_FAR_SCORE_NONE : clamp_far(int64_t{f} - int64_t{2048} * accept_shift);
        // The first crossing ends the whole run, so the entry at the cursor is the one that lifted
        // the candidate over the threshold and is the right one to report.
        if (f > accept_threshold) {
            rc = accept_subtemplate(result, c, e, query, 1, similarity);
            if (rc != PB_RC_OK) return rc;
            result->last_link = s.index;
            out = outcome::accepted;
            return PB_RC_OK;
        }
        // At these levels the best comparison so far is recorded with decision 0. Ties keep the
        // earlier one, and a later acceptance replaces it.
        if (far_level >= PB_FAR_NONE && similarity > result->similarity) {
            rc = accept_subtemplate(result, c, e, query, 0, similarity);
            if (rc != PB_RC_OK) return rc;
        }
        if (config && config->abort_check) {
            // Asked after each comparison that did not end the candidate or the run; a nonzero
            // answer is returned unchanged as the result code.
            const int32_t abort = config->abort_check();
            if (abort != 0) return abort;
        }
        // Advanced before the end-of-link work, which may free the entry just scored.
        c->cursor = e->next;
        if (!c->cursor) end_of_candidate_link(c);
        return PB_RC_OK;
    }

    // Runs the links in order. Each one is set up, the candidates are reset, the query is
    // extracted and the entries are scored; the run ends on an acceptance, an error or when no
    // candidate is left.
    pb_rc run() {
        int32_t index = 0;
        for (const pb_algorithm_link *link = pb_algorithm_chain_get_first_link(chain); link;
             link = pb_algorithm_link_get_next(link), index++) {
            pb_rc rc = setup_link(link, index, session, vermodels, true, s);
            if (rc != PB_RC_OK) return rc;
            start_link_state(link);
            // end_of_candidate_link indexes the FAR table with this level, so a negative one has
            // to be refused first.
            if (reject_far < 0) return PB_RC_BAD_ARGUMENT;
            reset_candidates();
            // Checked before the extraction to save its cost when pruning left nothing to compare.
            if (all_done()) {
                result->last_link = index;
                return PB_RC_OK;
            }
            // May replace the query through the pointer; the caller of run() releases whichever
            // template it holds at the end.
            rc = pb_algorithm_helper_extract_link(session, link, chain, query_image, finger, &query);
            if (rc != PB_RC_OK) return rc;
            read_query_quality();

            // Takes one entry from each open candidate per round, so the strongest entries of all
            // templates are tried early. With three entries in A and one in B the order is A0, B0,
            // A1, A2.
            for (bool any = true; any;) {
                any = false;
                for (pb_chain_candidate *c = candidates->first; c; c = c->next) {
                    if (c->done || !c->cursor) continue;
                    any = true;
                    outcome out = outcome::go_on;
                    rc = score_one(c, out);
                    if (rc != PB_RC_OK) return rc;
                    if (out == outcome::accepted) return PB_RC_OK;
                }
            }
            if (all_done()) {
                result->last_link = index;
                return PB_RC_OK;
            }
            // Puts the most promising candidates first for the next link and for the cut below.
            list_sort_descending(*candidates, [](const pb_chain_candidate *c) { return c->best[0]; });
            const int32_t nf = pb_session_get_int(session, "pb.forcedpruning.fingers", 0);
            // Limits the number of candidates just before the last link. Candidates already done
            // also count towards the limit, as they keep their place in the sorted list.
            if (nf > 0 && (!next_link || next_link == pb_algorithm_chain_get_last_link(chain))) {
                int32_t kept = 0;
                for (pb_chain_candidate *c = candidates->first; c; c = c->next)
                    if (kept++ >= nf) c->done = 1;
            }
        }
        return PB_RC_OK;
    }
};

void record_query(pb_match_result *result, int32_t far_level, pb_image *query_image) {
    result->far_level = far_level;
    // The new image is retained before the old one is released. pb_multitemplate_verify_chain
    // records the same image twice, and releasing first could destroy it in between.
    pb_image *previous = result->query_image;
    result->query_image = pb_image_retain(query_image);
    pb_image_delete(previous);
}

// A chain without links is refused too.
bool chain_fits(const pb_algorithm_chain *chain) {
    const int32_t links = pb_algorithm_chain_get_nbr_of_links(chain);
    return links >= 1 && links <= kMaxLinks;
}

// Leaves the list structure itself in place and empty, as it may live on the caller's stack.
void candidates_free(pb_multitemplate_structure *list) {
    while (list->first) {
        pb_chain_candidate *c = list->first;
        list_unlink(list, c);
        entries_clear(c->entries);
        lib_free(c);
    }
}

// Why a template did not open as a manager: 9 when memory ran out, 3 when it is no
// multi-template or the manager refuses its record.
pb_rc open_failure(pb_template *templ) {
    // The manager's constructor reports failure only as null, so the template is decoded once more
    // to find the cause.
    pb_multitemplate *store = nullptr;
    const pb_rc rc = pb_multitemplate_decode(templ, &store);
    if (rc != PB_RC_OK) {
        pb_multitemplate_delete(store);
        return rc == PB_RC_NO_MEMORY ? PB_RC_NO_MEMORY : PB_RC_REFUSED;
    }
    uint16_t length = 0;
    const uint8_t *record =
        pb_multitemplate_get_metadata(store, PB_MULTITEMPLATE_GLOBAL, PB_MT_ITEM_MANAGER_RECORD, &length);
    // Must be evaluated before the store that owns the record is deleted.
    const bool refused = halvo::detail::record_refused(record, length);
    pb_multitemplate_delete(store);
    return refused ? PB_RC_REFUSED : PB_RC_NO_MEMORY;
}

// Candidates from the encoded multi-templates, in the caller's order.
pb_rc build_candidates(pb_template *const *templates, uint8_t count, pb_multitemplate_structure *list) {
    // On failure the candidates built so far stay in the list, and the caller has to free them.
    for (uint8_t i = 0; i < count; i++) {
        pb_multitemplate_manager *manager = pb_multitemplate_manager_create_with_template(templates[i]);
        if (!manager) return open_failure(templates[i]);
        auto *c = static_cast<pb_chain_candidate *>(lib_calloc(1, sizeof(pb_chain_candidate)));
        if (!c) {
            pb_multitemplate_manager_delete(manager);
            return PB_RC_NO_MEMORY;
        }
        c->template_index = i;
        // Linked in right away, so that any later error leaves the candidate where the caller's
        // cleanup finds it.
        list_append(*list, c);
        const int32_t n = pb_multitemplate_manager_get_nbr_of_templates(manager);
        // The count is held in 8 bits; 256 would otherwise wrap to 0 and make every fused score 0.
        c->n = static_cast<uint8_t>(n > 255 ? 255 : n);
        // The count includes instances marked by an update (flag 4), which yield no template;
        // below the number of the others, no template means memory ran out.
        const pb_multitemplate *store = pb_multitemplate_manager_get_multitemplate(manager);
        // With 10 instances of which 2 are marked, 8 are verifiable: a missing template at index 7
        // is an error, at index 8 it is skipped.
        const int32_t verifiable =
            n - (pb_mtm_get_nbr_of_templates_flag(store, 5) - pb_mtm_get_nbr_of_templates_flag(store, 1));
        for (int32_t j = 0; j < n; j++) {
            pb_alignment *stored = nullptr;
            pb_template *sub = pb_multitemplate_manager_get_template(manager, j, &stored, nullptr);
            if (!sub) {
                pb_alignment_delete(stored);
                if (j < verifiable) {
                    pb_multitemplate_manager_delete(manager);
                    return PB_RC_NO_MEMORY;
                }
                continue;
            }
            // A subtemplate without its alignment is treated as a memory failure. When
            // entry_create fails it has already released the alignment.
            pb_chain_entry *e = stored ? entry_create(j, sub, stored) : nullptr;
            // The entry holds its own reference by now, so this one is dropped whether or not the
            // entry was made.
            pb_template_delete(sub);
            if (!e) {
                pb_multitemplate_manager_delete(manager);
                return PB_RC_NO_MEMORY;
            }
            list_append(c->entries, e);
        }
        pb_multitemplate_manager_delete(manager);
    }
    return PB_RC_OK;
}

}  // namespace

// ---- public operations ------------------------------------------------------------------------

pb_rc accept_subtemplate(pb_match_result *result, const pb_chain_candidate *candidate, const pb_chain_entry *entry,
                         pb_template *query, int32_t decision, uint16_t similarity) {
    // A link whose extractor gives no match alignment cannot place the query. A subtemplate
    // without stored alignment lies at the origin of its multi-template.
    if (!entry->match_alignment) return PB_RC_NO_MEMORY;
    // Either way the result gets a reference of its own and stays valid after the entry is freed.
    pb_alignment *a = entry->stored_alignment ? pb_alignment_combine(entry->stored_alignment, entry->match_alignment)
                                              : pb_alignment_retain(entry->match_alignment);
    if (!a) return PB_RC_NO_MEMORY;
    // The old values are released only once the new alignment exists, so a failure leaves the
    // previous match in the result intact.
    pb_alignment_delete(result->alignment);
    pb_template_delete(result->query_template);
    result->alignment = a;
    result->similarity = similarity;
    result->decision = decision;
    result->query_template = pb_template_retain(query);
    result->matching_subtemplate_index = entry->index;
    result->matching_template_index = candidate->template_index;
    // Uses the alignment to the matched subtemplate, not the combined one, and the dimensions read
    // for the current link. It is -1 when those are unknown.
    result->coverage = coverage(entry->match_alignment, result->query_width, result->query_height);
    return PB_RC_OK;
}

// Weighted mean of the two best scores, with weight 10 for the best. For n = 10 the second weighs
// 120 / 28 / 2 = 2 in integer steps, so 1000 and 700 give (1400 + 10000) / 12 = 950. The second's
// weight grows from 1 at n = 2 to 5 above 35.
uint16_t pb_chain_fused_score(uint16_t best, uint16_t second_best, uint8_t n) {
    if (n == 0) return 0;
    if (n == 1) return best;
    const uint32_t w = n <= 35 ? (6u * n + 60u) / 28u / 2u : 5u;
    return static_cast<uint16_t>((w * second_best + 10u * best) / (w + 10u));
}

// Converts a raw score to the scale of pb_far_table by finding the two thresholds around it and
// interpolating. Without a table the result is 0, which exceeds no acceptance threshold.
uint16_t raw_to_log2(uint16_t raw_score, uint8_t n, const pb_threshold_row *threshold_table) {
    if (!threshold_table) return 0;
    // The thresholds the decision uses, as a running maximum across the levels: the interval
    // search needs them non-decreasing (extrapolated columns above 64 subtemplates can cross).
    uint32_t r[PB_FAR_LEVEL_COUNT];
    // Level 0 accepts any raw score as its lower bound, so the interval search below has a place
    // to start for every score.
    r[0] = 0;
    for (int32_t k = 1; k < PB_FAR_LEVEL_COUNT; k++) {
        uint16_t t;
        if (pb_verifier_threshold(threshold_table, n, k, &t) != PB_RC_OK) return 0;  // fails closed
        r[k] = t > r[k - 1] ? t : r[k - 1];
    }
    const uint32_t score = raw_score;
    int32_t k = 0;
    // Nothing lies above the top threshold to interpolate towards, so the maximum is returned.
    if (score > r[PB_FAR_LEVEL_MAX]) return PB_FAR_SCORE_MAX;
    if (score == r[PB_FAR_LEVEL_MAX]) {
        k = PB_FAR_LEVEL_MAX;
    } else {
        while (!(r[k] <= score && score < r[k + 1])) k++;
        // With thresholds 1000 at level 5 and 1200 at level 6, a score of 1050 becomes 11558 +
        // 2048 x 50 / 200 = 12070. The search guarantees that the upper threshold is larger, so
        // the divisor is not 0.
        if (score != r[k])
            return static_cast<uint16_t>(pb_far_table[k] + (uint32_t{pb_far_table[k + 1]} - pb_far_table[k]) *
                                                               (score - r[k]) / (r[k + 1] - r[k]));
    }
    // On a threshold: the lowest level with that threshold, whose decision rejects the score
    // as every higher one does.
    while (k > 0 && r[k - 1] == score) k--;
    // If levels 3, 4 and 5 share the threshold 800, the search stops at 5 for a score of 800 and
    // the walk back returns level 3, that is 6803.
    return pb_far_table[k];
}

void delete_multitemplate_structure(pb_multitemplate_structure *list) {
    if (list) candidates_free(list);
}

// Does nothing without a link, as after the last one. May empty the list.
void pb_mtm_remove_non_supported_subtemplates(const pb_algorithm_link *link, pb_chain_entry_list *entries) {
    if (!link || !entries) return;
    const int32_t type = pb_algorithm_link_get_extract_template_type(link);
    for (pb_chain_entry *e = entries->first; e;) {
        // Saved first because the entry may be freed in the next step.
        pb_chain_entry *next = e->next;
        if (!pb_template_is_compatible(e->templ, type)) entry_remove(*entries, e);
        e = next;
    }
}

// Takes over the stored alignments in every outcome, failures included, while subtemplates are
// only retained. The list is changed only on success. The template index is checked later, by
// pb_multitemplate_verify_candidates.
pb_rc pb_chain_candidate_append(pb_multitemplate_structure *list, int32_t template_index, uint8_t n,
                                pb_template *const *subtemplates, pb_alignment *const *stored_alignments,
                                int32_t nbr_of_subtemplates) {
    auto release_from = [&](int32_t j) {
        for (; stored_alignments && j < nbr_of_subtemplates; j++) pb_alignment_delete(stored_alignments[j]);
    };
    if (!list || (nbr_of_subtemplates > 0 && !subtemplates)) {
        release_from(0);
        return PB_RC_BAD_ARGUMENT;
    }
    auto *c = static_cast<pb_chain_candidate *>(lib_calloc(1, sizeof(pb_chain_candidate)));
    if (!c) {
        release_from(0);
        return PB_RC_NO_MEMORY;
    }
    c->template_index = template_index;
    c->n = n;
    for (int32_t j = 0; j < nbr_of_subtemplates; j++) {
        pb_chain_entry *e = entry_create(j, subtemplates[j], stored_alignments ? stored_alignments[j] : nullptr);
        if (!e) {
            // entry_create has released alignment j itself, and the earlier ones go with their
            // entries, so only those after j remain.
            release_from(j + 1);
            entries_clear(c->entries);
            lib_free(c);
            return PB_RC_NO_MEMORY;
        }
        list_append(c->entries, e);
    }
    list_append(*list, c);
    return PB_RC_OK;
}

// Needs exactly one of query template and query image. Argument errors return before the result is
// touched; after that point each path clears the reserved words and frees the working query.
pb_rc pb_multitemplate_verify_candidates(pb_multitemplate_structure *candidates, uint8_t count,
                                         const pb_algorithm_chain *chain, pb_session *session,
                                         const pb_template *query_template, pb_image *query_image, int32_t far_level,
                                         pb_match_result *result, pb_vermodel_list vermodels,
                                         const pb_algorithm_config *config) {
    // The last comparison is true when both queries are given or neither is.
    if (!candidates || !chain || !result || count == 0 || far_level < 0 || result->template_count < count ||
        (query_template == nullptr) == (query_image == nullptr))
        return PB_RC_BAD_ARGUMENT;
    // record() uses this index unchecked, so it is verified once for all candidates here.
    for (const pb_chain_candidate *c = candidates->first; c; c = c->next)
        if (c->template_index < 0 || c->template_index >= count) return PB_RC_BAD_ARGUMENT;

    record_query(result, far_level, query_image);

    Verification v{candidates, chain, session, query_image, nullptr, nullptr, far_level, result, vermodels, config};
    // A chain too long for the per-template records ends like any other error: the reserved
    // words are cleared all the same.
    pb_rc rc = chain_fits(chain) ? PB_RC_OK : PB_RC_NOT_SUPPORTED;
    if (rc == PB_RC_OK && query_template) {
        // Links may replace the query, so they work on a copy and the caller's template stays as
        // it is.
        v.query = pb_template_copy(query_template);
        if (!v.query) rc = PB_RC_NO_MEMORY;
    } else if (rc == PB_RC_OK) {
        v.finger = pb_finger_create(0, PB_USER_ANONYMOUS);
        if (!v.finger) rc = PB_RC_NO_MEMORY;
    }
    if (rc == PB_RC_OK) rc = v.run();
    for (uint64_t &w : result->reserved) w = 0;
    pb_finger_delete(v.finger);
    // A recorded match is not affected: accept_subtemplate retained the query template for the
    // result.
    pb_template_delete(v.query);
    return rc;
}

// Builds the candidates, verifies them and then looks up the tag of the matched subtemplate. The
// result must arrive with a negative matching_template_index, since that field is read even when
// nothing matched.
pb_rc pb_multitemplate_verify_chain(pb_template *const *templates, uint8_t count, const pb_algorithm_chain *chain,
                                    pb_session *session, const pb_template *query_template, pb_image *query_image,
                                    int32_t far_level, pb_match_result *result, pb_vermodel_list vermodels,
                                    const pb_algorithm_config *config) {
    if (query_template && query_image) return PB_RC_BAD_ARGUMENT;
    if (!templates || !chain || !result || count == 0 || far_level < 0 || result->template_count < count ||
        (!query_template && !query_image))
        return PB_RC_BAD_ARGUMENT;
    // Recorded here as well, because building the candidates can fail before the verification does
    // it.
    record_query(result, far_level, query_image);
    pb_multitemplate_structure candidates{};
    pb_rc rc = build_candidates(templates, count, &candidates);
    if (rc == PB_RC_OK)
        rc = pb_multitemplate_verify_candidates(&candidates, count, chain, session, query_template, query_image,
                                                far_level, result, vermodels, config);
    else
        for (uint64_t &w : result->reserved) w = 0;
    const int32_t matched = result->matching_template_index;
    if (matched >= 0 && matched < count) {
        result->matching_subtemplate_tag =
            pb_multitemplate_get_subtemplate_tag(templates[matched], result->matching_subtemplate_index);
        // A recorded match lies in a multi-template that opened: no tag for it means the
        // lookup ran out of memory, and an update would go to the wrong subtemplate.
        if (rc == PB_RC_OK && result->alignment && result->matching_subtemplate_tag == PB_MULTITEMPLATE_NO_TAG)
            rc = PB_RC_NO_MEMORY;
    }
    delete_multitemplate_structure(&candidates);
    return rc;
}

// Ranks plain templates instead of multi-templates. On entry n holds the capacity of records, on
// return the number written; a capacity of 0 means no limit, so records must then have room for
// count entries. An error leaves n at 0 once the arguments have passed.
pb_rc pb_multitemplate_verify_chain_rank(pb_template *const *templates, uint8_t count, const pb_algorithm_chain *chain,
                                         pb_session *session, const pb_template *query_template, int32_t far_level,
                                         uint8_t *n, pb_rank_record *records, pb_vermodel_list vermodels) {
    if (!templates || !chain || !query_template || !n || !records || far_level < 0) return PB_RC_BAD_ARGUMENT;
    for (uint8_t i = 0; i < count; i++)
        if (!templates[i]) return PB_RC_BAD_ARGUMENT;
    const uint8_t capacity = *n;
    *n = 0;
    pb_chain_entry_list entries{};
    pb_rc rc = PB_RC_OK;
    for (uint8_t i = 0; i < count && rc == PB_RC_OK; i++) {
        // The index keeps the caller's position, which the records report after sorting.
        pb_chain_entry *e = entry_create(i, templates[i], nullptr);
        if (e)
            list_append(entries, e);
        else
            rc = PB_RC_NO_MEMORY;
    }
    // The query is compared as given: a template the caller passes is never changed, but
    // the verifier slots take it as a plain pointer.
    auto *query = const_cast<pb_template *>(query_template);
    int32_t index = 0;
    for (const pb_algorithm_link *link = pb_algorithm_chain_get_first_link(chain);
         rc == PB_RC_OK && link && !(pb_algorithm_link_get_flags(link) & kRankStopFlag);
         link = pb_algorithm_link_get_next(link), index++) {
        LinkSetup s{};
        rc = setup_link(link, index, session, vermodels, false, s);
        for (pb_chain_entry *e = entries.first; rc == PB_RC_OK && e; e = e->next) {
            e->score = 0;
            // The query itself may be among the templates. It is not compared and keeps score 0
            // and decision 0.
            if (e->templ == query_template) continue;
            rc = score_entry(session, s, e, query, s.primary, &e->score, nullptr, nullptr, nullptr);
            if (rc != PB_RC_OK) break;
            // The count is 1 because each template stands on its own here, with no fusing.
            pb_verifier_decision_from_score(session, e->score, 1, far_level, table_of(s.primary), &e->decision,
                                            nullptr);
        }
        if (rc != PB_RC_OK) break;
        const pb_algorithm_link *next = pb_algorithm_link_get_next(link);
        auto by_score = [](const pb_chain_entry *e) { return e->score; };
        // This was the last link to run, so all entries are kept and only put in order.
        if (!next || (pb_algorithm_link_get_flags(next) & kRankStopFlag)) {
            list_sort_descending(entries, by_score);
        } else {
            const uint8_t m = pb_algorithm_link_get_nbr_of_subtemplates(next);
            // Keeps enough entries to fill the caller's records even if the next link wants fewer:
            // capacity 10 and m = 5 keep 10.
            const int32_t keep = capacity > m ? capacity : m;
            pb_mtm_remove_non_supported_subtemplates(link, &entries);
            list_sort_descending(entries, by_score);
            while (entries.count > keep) entry_remove(entries, entries.last);
        }
    }
    if (rc == PB_RC_OK) {
        uint8_t written = 0;
        for (pb_chain_entry *e = entries.first; e && (capacity == 0 || written < capacity); e = e->next) {
            // Each record receives its own reference to the alignment, which the caller has to
            // release; the entries are freed right after.
            records[written] = {e->score, e->decision, pb_alignment_retain(e->match_alignment), e->index};
            written++;
        }
        *n = written;
    }
    entries_clear(entries);
    return rc;
}

pb_rc pb_multitemplate_verify_template(pb_template *multitemplate, const pb_verifierI *verifier, pb_session *session,
                                       pb_template *query_template, int32_t flags, uint16_t *scores, int32_t *decision,
                                       pb_alignment **alignment, int32_t *subtemplate_index,
                                       const pb_vermodel *vermodel) {
    // Cleared before the multi-template is opened, so a refused one reads as score 0 and not
    // accepted. The alignment and index outputs are not touched in that case.
    if (scores) scores[0] = 0;
    if (decision) *decision = 0;
    pb_multitemplate_manager *manager = pb_multitemplate_manager_create_with_template(multitemplate);
    if (!manager) return PB_RC_REFUSED;
    // Without a score array the capacity passed is 0, so the manager is told there is no room to
    // write.
    const pb_rc rc = pb_multitemplate_manager_verify_template(manager, verifier, session, query_template, flags, scores,
                                                              scores ? PB_MTM_SCORES_MAX : 0, decision, alignment,
                                                              subtemplate_index, vermodel);
    pb_multitemplate_manager_delete(manager);
    return rc;
}
