#ifndef HALVO_PB_CHEETAH_VERIFIER_H
#define HALVO_PB_CHEETAH_VERIFIER_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"

// Cheetah verifier: the cheap first link of the ehm, neo and spectral chains. It compares
// the spectral parts of two templates without any alignment search (pb_spectral_quick_match)
// and scores the result itself, without a scoring model.

constexpr uint8_t PB_CHEETAH_FEATURE_SCORE_COUNT = 3;

// Scores: [0] the rotation-free orientation-histogram overlap, [1] the frequency-histogram
// overlap (both cell counts), [2] size agreement: 300 - |enrolled part size - query part size|
// (bytes) when the matcher records built from the two spectral parts have the same length,
// else 0. A template of type 66 is a matcher record already and is used as it is; when
// either template is one, [2] is 0. Produces no alignment: the caller's (may be null) is
// released and cleared. 0; 2 a missing template or output; 3 a spectral part that gives no
// record; 9 out of memory; a conversion's code; the quick match's code through
// pb_rc_convert_from_pbi. On failure there is no vector.
pb_rc pb_cheetah_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                        uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment);

// score = 2 [0] + 3 [1] + 3 [2], kept to 16 bits; the vermodel is not used. 0; 2 without a
// score output or vector; 17 (score 0) for a count other than 3.
pb_rc pb_cheetah_verify_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                       const uint16_t *feature_scores, uint8_t count, const pb_vermodel *vermodel,
                                       uint16_t *score);

extern const pb_verifierI cheetah_verifier;

#endif
