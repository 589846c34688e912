#ifndef HALVO_PB_EHM_VERIFIER_H
#define HALVO_PB_EHM_VERIFIER_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"

// The ehm and ehmhr verifiers compare two fusion templates (types 67, 74) by their minutiae
// (the linked-cluster match of the compact cards) and by their ridge flow (the spectral
// match, started at the minutiae alignment or searched afresh), and describe the pair with 30
// feature scores:
//   0        linked-cluster score        1..8  its cluster statistics (2: matched minutiae)
//   9        spectral score x 232 / T[q], T[q] = round(25 sqrt(q)), q = max(60, both qualities)
//   10..25   the spectral match's sixteen extra statistics
//   26       distance between the minutiae and spectral translations (pixels)
//   27       |minutiae rotation - spectral rotation|, both as signed byte angles
//   28       |enrolled quality - query quality|
//   29       sqrt(64 (100 - max quality))
// 26 and 27 are 0 when 0 or 9 is. The ehmhr form keeps the spectral parts' block-feature
// extensions, the ehm form drops them.

constexpr uint8_t PB_EHM_FEATURE_SCORE_COUNT = 30;

// Scores of the enrolled (first) and query (second) template. The alignment (in/out, may be
// null) is released first and then receives the minutiae alignment when the spectral match
// scored at it, else the spectral one, at "pb.extractor.dpi" (500). 0; 2 no sensor size in
// the session, or a missing template or output; 3 a spectral part that gives no record; 9
// out of memory; 17 no work size for the pair, or a matcher that did not answer the request
// for its statistics; a conversion's code; the minutiae match's code through
// pb_rc_convert_from_pbi; the spectral match's code. On failure there is no vector.
pb_rc pb_ehm_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                    uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment);
pb_rc pb_ehmhr_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                      uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment);

// Score of a 30-value vector with the vermodel's model (plain or quadratic); 0 when values 0
// and 9 are both 0. 0; 1 (score 0) when the vermodel has no model; 17 for another count; 2
// without a score output or vector.
pb_rc pb_ehm_verify_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                   const uint16_t *feature_scores, uint8_t count, const pb_vermodel *vermodel,
                                   uint16_t *score);

// Width (columns), height (rows) and quality of the capture a fusion template was made from,
// from its image-dimension part. The given outputs start at 192, 192 and 0. A generic
// container is read through its type-67 entry. 0; 2 without a template; the conversion's
// code; 5 for a malformed template or one without a well-formed image-dimension part (then
// width, height and quality are 0).
pb_rc pb_ehm_get_image_quality(const pb_template *templ, uint16_t *width, uint16_t *height, uint8_t *quality);

extern const pb_verifierI ehm_verifier;
extern const pb_verifierI ehmhr_verifier;

#endif
