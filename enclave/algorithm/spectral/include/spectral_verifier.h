#ifndef HALVO_SPECTRAL_VERIFIER_H
#define HALVO_SPECTRAL_VERIFIER_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"
#include "pb_vermodel.h"

// Spectral verifier: compares two templates through their spectral matcher records with the
// alignment search (pb_spectral_match.h) and scores the agreement with a linear model.
// A template of type 66 is the record itself (also as the type-66 entry of a generic
// container); any other template is read as a fusion template whose spectral part becomes
// the record (without extension, with the image-dimension part's quality byte).

constexpr uint8_t PB_SPECTRAL_FEATURE_SCORE_COUNT = 17;  // the match score, then 16 statistics

extern const pb_verifierI spectral_verifier;

// The enrolled template's record is the match's record A, the query's record B; full-turn
// search when the session's "pb.algorithm.360" is set. Scores: the quality-normalised match
// score and the 16 extra statistics, in a vector the caller frees with lib_free. The
// alignment (in/out, may be null) is released first and then receives the match's alignment,
// its translation read at "pb.extractor.dpi" (500). 0; 2 a missing template or output; 3 when
// a template yields no record or the pair cannot be matched; 9 out of memory; 17 when the
// match fails; or pb_template_convert's code. On failure no scores and no alignment are
// handed out.
pb_rc pb_spectral_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                         uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment);

// score = the vermodel's linear model (plain or quadratic) over the 17 scores (0 when the match
// score is 0). 0; 2 without a score output; 18 when the vermodel has neither model; 17 unless
// there are 17 scores.
pb_rc pb_spectral_verify_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                        const uint16_t *feature_scores, uint8_t count, const pb_vermodel *vermodel,
                                        uint16_t *score);

// Decision on a raw match score (its low 16 bits, unsigned) at FAR index 1..12, with the
// full-turn thresholds when flag PB_SPECTRAL_FULL_TURN is set: 1 accept when the threshold is
// below the score, 2 reject. 0, or 1 without a decision output or for another index.
int pb_spectral_decision(int32_t raw_score, uint32_t far_index, int32_t *decision, uint32_t flags);

#endif
