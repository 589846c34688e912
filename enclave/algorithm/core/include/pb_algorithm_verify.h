#ifndef HALVO_PB_ALGORITHM_VERIFY_H
#define HALVO_PB_ALGORITHM_VERIFY_H

#include <stdint.h>

#include "pb_algorithm.h"

// What an algorithm does with templates once they exist: verification of a query (template,
// or image extracted link by link) against enrolled templates, raw and similarity scores,
// decisions from raw scores, and building and updating enrolled multi-templates.
//
// Enrolled templates are "PBMT" multi-templates (type 80); any other template in an
// enrolled list is wrapped on the fly into a one-template multi-template with the
// algorithm's configuration (the caller's templates are not changed). Lists hold 1..255
// templates. Results are pb_rc values; on any failure after the argument checks the outputs
// keep their cleared values.

struct pb_match_result;

// Decision (non-zero: accepted), the query's alignment onto the matched template (one
// reference, the caller's), the matched template's index in the list and the subtemplate's
// index in it. 2 for a missing algorithm, list, query or decision output or count 0, before
// any output is written; 9 no memory; otherwise the chain-match callback's result.
pb_rc pb_algorithm_verify_templates(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                    pb_template *query, int32_t far_level, int32_t *decision, pb_alignment **alignment,
                                    int32_t *template_index, int32_t *subtemplate_index);
// The whole match result (one reference, the caller's; null on failure).
pb_rc pb_algorithm_verify_templates_ex(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                       pb_template *query, int32_t far_level, pb_match_result **result);
// From an image; the query template the chain extracted comes back too (one reference).
pb_rc pb_algorithm_verify_image(pb_algorithm *algorithm, pb_template *const *list, uint8_t count, pb_image *image,
                                int32_t far_level, int32_t *decision, pb_alignment **alignment, int32_t *template_index,
                                int32_t *subtemplate_index, pb_template **query_template);
pb_rc pb_algorithm_verify_image_ex(pb_algorithm *algorithm, pb_template *const *list, uint8_t count, pb_image *image,
                                   int32_t far_level, pb_match_result **result);

// The callbacks themselves, with the caller's result (2 for a missing algorithm, list,
// result or query, or count 0).
pb_rc pb_algorithm_get_match_decision_ex(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                         pb_template *query, pb_image *image, int32_t far_level,
                                         pb_match_result *result);
pb_rc pb_algorithm_get_raw_score_ex(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                    pb_template *query, pb_match_result *result);

// Best raw score of the raw-score link over the list, and its alignment (one reference).
pb_rc pb_algorithm_get_raw_similarity_score(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                            pb_template *query, uint16_t *score, pb_alignment **alignment);
// Similarity level of the best subtemplate over the whole chain (no decision is taken).
pb_rc pb_algorithm_get_similarity_score(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                        pb_template *query, uint16_t *score);
// Decision for a raw score of the last link's verifier as one template: 1 when there is no
// model with a threshold table, else pb_verifier_decision_from_score's result.
pb_rc pb_algorithm_get_decision_from_raw_similarity_score(pb_algorithm *algorithm, uint16_t score, int32_t far_level,
                                                          int32_t *decision);

// One new multi-template from count plain templates (one enrollment); *out one reference.
// 9 no manager or encoding, otherwise the priority or enrollment failure.
pb_rc pb_algorithm_create_multitemplate(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                        pb_template **out);
// The same in the manager's incremental mode (templates appended as they come).
pb_rc pb_algorithm_create_incr_multitemplate(pb_algorithm *algorithm, pb_template *const *list, uint8_t count,
                                             pb_template **out);
// Merges new templates into an enrolled multi-template. 0 with no template out when the
// manager keeps the multi-template as it was.
pb_rc pb_algorithm_update_multitemplate(pb_algorithm *algorithm, pb_template *multitemplate, pb_template *const *list,
                                        uint8_t count, pb_template **out);
// Updates with the query of a verification (its match result, whose query template is
// completed from the query image when the result holds one). With "pb.dynupdate.mode" set,
// a query of too little quality or overlap is skipped (0, no template).
pb_rc pb_algorithm_update_multitemplate_ex(pb_algorithm *algorithm, pb_template *multitemplate, pb_match_result *result,
                                           pb_template **out);

// New array of count multi-templates (one reference each; free the array with lib_free after
// releasing them), or null on any failure.
pb_template **create_enrolled_multitemplates(pb_algorithm *algorithm, pb_template *const *list, uint8_t count);

// The default callbacks of every algorithm.
pb_rc default_get_chain_match(pb_algorithm *algorithm, pb_template *const *enrolled, uint8_t count, pb_template *query,
                              pb_image *query_image, int32_t far_level, pb_match_result *result);
pb_rc default_get_raw_similarity_score(pb_algorithm *algorithm, pb_template *const *enrolled, uint8_t count,
                                       pb_template *query, pb_match_result *result);

#endif
