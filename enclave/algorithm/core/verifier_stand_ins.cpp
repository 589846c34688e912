// Stand-ins for the verifier tables whose verifiers are not built yet, so that the library
// links on its own (the vermodel lists and the chain builders name the tables by address).
// Each stand-in answers PB_RC_NOT_SUPPORTED and writes nothing but cleared outputs. The
// file that defines a real verifier removes that verifier's line here.

#include "pb_algorithm_chain.h"

namespace {

pb_rc no_feature_scores(pb_session *, pb_template *, pb_template *, uint16_t **feature_scores, uint8_t *count,
                        pb_alignment **) {
    if (feature_scores) *feature_scores = nullptr;
    if (count) *count = 0;
    return PB_RC_NOT_SUPPORTED;
}

pb_rc no_score(pb_session *, pb_template *, pb_template *, const uint16_t *, uint8_t, const pb_vermodel *,
               uint16_t *score) {
    if (score) *score = 0;
    return PB_RC_NOT_SUPPORTED;
}

}  // namespace

const pb_verifierI cheetah_verifier = {no_feature_scores, no_score};
const pb_verifierI ehm_verifier = {no_feature_scores, no_score};
const pb_verifierI ehmhr_verifier = {no_feature_scores, no_score};
const pb_verifierI neo_verifier = {no_feature_scores, no_score};
