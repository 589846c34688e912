#ifndef HALVO_MATCH_DETAIL_EHM_FEATURES_H
#define HALVO_MATCH_DETAIL_EHM_FEATURES_H

// The ehm feature extraction with its minutiae matcher as a parameter, so that tests can
// script the minutiae side (matched counts, alignments) and check the spectral side against it.

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"

namespace halvo::detail {

// Score record of the minutiae match: score, size (10 asks for the statistics), status (1
// request accepted, 9 statistics written), then the eight cluster statistics.
constexpr int kMinutiaeRecordSize = 11;

struct ehm_minutiae_match {
    uint16_t record[kMinutiaeRecordSize];  // record[1] = 10 and record[2] = 0 on entry
    uint8_t rotation;                      // byte angle, enrolled onto query
    int16_t dx;                            // compact-card units (0.1 mm) along the card's first coordinate
    int16_t dy;                            // along the second
};

// Matches the enrolled card with the query card; mode 3 rotates all round, 2 within the
// narrow range (both ask for the statistics). Returns an image-layer code.
typedef int32_t (*ehm_minutiae_matcher)(const uint8_t *enrolled_card, uint32_t enrolled_size, const uint8_t *query_card,
                                        uint32_t query_size, uint32_t mode, ehm_minutiae_match *match);

// The linked-cluster match of the two cards.
int32_t ehm_linked_cluster_match(const uint8_t *enrolled_card, uint32_t enrolled_size, const uint8_t *query_card,
                                 uint32_t query_size, uint32_t mode, ehm_minutiae_match *match);

// pb_ehm_extract_feature_scores (keep_extension false) and pb_ehmhr_extract_feature_scores
// (true) with the given minutiae matcher.
pb_rc ehm_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query, bool keep_extension,
                                 ehm_minutiae_matcher matcher, uint16_t **feature_scores, uint8_t *count,
                                 pb_alignment **alignment);

// T[q] = round(25 sqrt(q)), q = 0..100.
uint32_t ehm_quality_norm(uint32_t q);

}  // namespace halvo::detail

#endif
