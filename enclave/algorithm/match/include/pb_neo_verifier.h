#ifndef HALVO_PB_NEO_VERIFIER_H
#define HALVO_PB_NEO_VERIFIER_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"

// The neo verifier fuses the ehm comparison with the high-resolution spectral comparison
// refined from the ehm alignment: 57 scores, the ehm verifier's 30 then the high-resolution
// verifier's 27 (pb_spectral_hr_match.h).

constexpr uint8_t PB_NEO_FEATURE_SCORE_COUNT = 57;

// The alignment (in/out, may be null) is released first and then receives the refined
// alignment. 0; the ehm or high-resolution verifier's code; 17 when their counts do not add
// up to 57; 9 out of memory. On failure there is no vector.
pb_rc pb_neo_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                    uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment);

// Score of a 57-value vector with the vermodel's model (pb_verifier_verify_feature_scores):
// 0; 18 without a model; 17 for another count.
pb_rc pb_neo_verify_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                   const uint16_t *feature_scores, uint8_t count, const pb_vermodel *vermodel,
                                   uint16_t *score);

extern const pb_verifierI neo_verifier;

// The neo chain's image preprocessor: a new image of the same size, resolutions and
// impression type, normalised by bal_normalize_image_simple to mean "pb.neo.filter.mean"
// (127) and spread "pb.neo.filter.std" (70); a copy of the image when "pb.neo.filter.enable"
// (1) is 0. 0; 2 without an image or output; 9 out of memory (no image).
pb_rc enhance_image(pb_session *session, pb_image *image, pb_image **image_out);

// The library's one preprocessor list, null-terminated: enhance_image.
extern const pb_preprocessor *const pb_neo_preprocessors[];

#endif
