#ifndef HALVO_PB_VERIFY_CHAIN_H
#define HALVO_PB_VERIFY_CHAIN_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_match.h"
#include "pb_vermodel.h"

// Verification of a query against up to 255 enrolled multi-templates through an algorithm's
// chain of links. Each link scores the query against the subtemplates still in play
// (round-robin over the templates, best-ranked first), fuses each template's two best
// scores into a false-accept score, and accepts at once, rejects the template, or passes its
// best subtemplates on to the next, more expensive link.

// False-accept scores are 2048 x log2 N for a false-accept rate of 1 in N (1/2048 of a
// doubling). pb_far_table[L] is that value, floored, for FAR level L.
extern const uint16_t pb_far_table[PB_FAR_LEVEL_COUNT];
// Largest false-accept score a conversion produces; the next value means "no threshold".
constexpr uint16_t PB_FAR_SCORE_MAX = 63276;
constexpr uint16_t PB_FAR_SCORE_NONE = 63277;

enum {
    PB_CHAIN_MAX_FEATURE_SCORES = 128,  // accumulated over the links that pass their scores on
    PB_CHAIN_BEST_SCORES = 20,          // link scores kept per template
};

// One subtemplate still in play.
struct pb_chain_entry {
    pb_chain_entry *next;
    pb_chain_entry *previous;
    int32_t index;                   // subtemplate index in its multi-template (rank: template index)
    pb_template *templ;              // one reference held
    pb_alignment *stored_alignment;  // subtemplate onto its multi-template; one reference, or null
    uint16_t feature_scores[PB_CHAIN_MAX_FEATURE_SCORES];  // accumulated vectors
    int32_t nbr_of_feature_scores;
    uint16_t score;                 // link score of the current link
    pb_alignment *match_alignment;  // from the link's feature-score extractor; one reference, or null
    int32_t decision;               // rank only
};

struct pb_chain_entry_list {
    pb_chain_entry *first;
    pb_chain_entry *last;
    int32_t count;
};

// One enrolled template.
struct pb_chain_candidate {
    pb_chain_candidate *next;
    pb_chain_candidate *previous;
    pb_chain_entry_list entries;
    int32_t template_index;                 // in the caller's list
    uint8_t n;                              // subtemplates of the enrolled multi-template
    int32_t done;                           // 1: out of the verification
    pb_chain_entry *cursor;                 // next entry to score in the current link, or null
    uint16_t best[PB_CHAIN_BEST_SCORES];    // highest link scores of the link, descending
    uint16_t fused;                         // highest fused score of the link
    uint16_t second[PB_CHAIN_BEST_SCORES];  // the same with the second model
    uint16_t fused_second;
    uint16_t last_score;  // link score of the entry scored before, 0 at the start of a link
};

// The candidate list of one verification (the caller's template order).
struct pb_multitemplate_structure {
    pb_chain_candidate *first;
    pb_chain_candidate *last;
    int32_t count;
};

// Frees every candidate with its entries (templates and both alignments released) and leaves
// the list empty. Null is ignored.
void delete_multitemplate_structure(pb_multitemplate_structure *list);

// Removes every entry whose template the link cannot compare (not compatible with the link's
// extract type), releasing the entry's template and alignments. Null arguments are ignored.
void pb_mtm_remove_non_supported_subtemplates(const pb_algorithm_link *link, pb_chain_entry_list *entries);

// Output of the rank operation, one per ranked template. The alignment is the caller's
// reference (released with pb_alignment_delete), or null.
struct pb_rank_record {
    uint16_t score;
    int32_t decision;  // 1 accept, 0 reject
    pb_alignment *alignment;
    int32_t index;  // template in the caller's list
};

// Weight of the second-best score against 10 for the best one: grows with the number of
// subtemplates n, 5 from 36 on.
uint16_t pb_chain_fused_score(uint16_t best, uint16_t second_best, uint8_t n);

// False-accept score of a raw score for n subtemplates: the raw score placed among the
// thresholds of the 28 levels (those pb_verifier_decision_from_score compares with, made
// non-decreasing across levels) and interpolated linearly between the two FAR table values
// around it (truncating). A score exactly at a threshold gives the FAR table value of the
// lowest level with that threshold, and one above the level-27 threshold gives
// PB_FAR_SCORE_MAX, so a level accepts (false-accept score above the level's value) only
// what the decision accepts. 0 for no table, or one the decision cannot use.
uint16_t raw_to_log2(uint16_t raw_score, uint8_t n, const pb_threshold_row *threshold_table);

// Records a match in the result: the query's alignment onto the enrolled template (the
// entry's stored alignment followed by its match alignment), the similarity level, the
// decision, the query (retained), the indices, and the coverage of the query's rectangle
// (-1 when its size is unknown). 9 when the alignment cannot be formed (no match alignment,
// or no memory); the result is then unchanged.
pb_rc accept_subtemplate(pb_match_result *result, const pb_chain_candidate *candidate, const pb_chain_entry *entry,
                         pb_template *query, int32_t decision, uint16_t similarity);

// Verifies the query (exactly one of query template and query image; both or neither give 2)
// against count (1..255) encoded multi-templates and fills the caller's match result, which
// must have been created for at least count templates. FAR level 0..27, 28 or more for
// scores only (negative: 2). 0 with the decision in the result, or: 2 bad argument, also
// more than 128 accumulated feature scores; 3 an enrolled template that is not a
// multi-template; 9 no memory; 17 a chain of more than 5 links or a link without its verifiers; the
// codes of the query extraction, the verifiers, a decision of the early-reject rule that
// cannot be made, and a non-zero return of the configuration's abort check. On every return
// the reserved words are cleared and the matched subtemplate's tag is stored.
pb_rc pb_multitemplate_verify_chain(pb_template *const *templates, uint8_t count, const pb_algorithm_chain *chain,
                                    pb_session *session, const pb_template *query_template, pb_image *query_image,
                                    int32_t far_level, pb_match_result *result, pb_vermodel_list vermodels,
                                    const pb_algorithm_config *config);

// The chain's run over a candidate list built by the caller (pb_multitemplate_verify_chain
// builds it from the multi-templates); the list stays the caller's. Same results apart
// from the template-opening ones; the subtemplate tag is not touched.
pb_rc pb_multitemplate_verify_candidates(pb_multitemplate_structure *candidates, uint8_t count,
                                         const pb_algorithm_chain *chain, pb_session *session,
                                         const pb_template *query_template, pb_image *query_image, int32_t far_level,
                                         pb_match_result *result, pb_vermodel_list vermodels,
                                         const pb_algorithm_config *config);

// Appends a candidate for the caller's template template_index with n subtemplates; each
// given template becomes an entry with index 0, 1, ... (the template retained; the stored
// alignment's reference passes to the entry even on failure). 0, or 9 (nothing appended).
pb_rc pb_chain_candidate_append(pb_multitemplate_structure *list, int32_t template_index, uint8_t n,
                                pb_template *const *subtemplates, pb_alignment *const *stored_alignments,
                                int32_t nbr_of_subtemplates);

// Ranks count single templates against the query through the chain's links up to the first
// one flagged as the rank's end. *n is the capacity of records on input (0: one record per
// template, so records must then hold count) and the number written on output, in score
// order. 0, 2 bad argument (a missing template or output, a negative FAR level, more than
// 128 accumulated feature scores), 9, or the verifiers' codes.
pb_rc pb_multitemplate_verify_chain_rank(pb_template *const *templates, uint8_t count, const pb_algorithm_chain *chain,
                                         pb_session *session, const pb_template *query_template, int32_t far_level,
                                         uint8_t *n, pb_rank_record *records, pb_vermodel_list vermodels);

// Scores one multi-template with one verifier (the multi-template manager's verification):
// the score record (PB_MTM_SCORES_MAX entries, or null) gets the best fused score, 1, the
// number of feature scores and the feature scores of the best subtemplate. The first score value and
// *decision are cleared first. 3 when the template does not open as a multi-template, else
// the manager's result.
pb_rc pb_multitemplate_verify_template(pb_template *multitemplate, const pb_verifierI *verifier, pb_session *session,
                                       pb_template *query_template, int32_t flags, uint16_t *scores, int32_t *decision,
                                       pb_alignment **alignment, int32_t *subtemplate_index,
                                       const pb_vermodel *vermodel);

#endif
