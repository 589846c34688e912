#ifndef HALVO_PB_SPECTRAL_HR_MATCH_H
#define HALVO_PB_SPECTRAL_HR_MATCH_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"

// High-resolution spectral match: from a given alignment, a hill climb over rotation and
// shift (pb_spectral_hr_search.h) refines how the first template lies on the second, and 27
// feature scores describe how well the two agree there. The verifier table reaches it from
// the neo chain with the alignment of the ehm verifier.

// Alignment of the first template onto the second: rotation (256 a turn) and translation in
// pixels at the extractor's resolution, a first-template pixel p landing at R p + (dx, dy)
// (R = [cos, -sin; sin, cos], x along columns, y down the rows). Inside the match dx is
// combined with the templates' row offsets and dy with their column offsets, as stored
// templates and peers expect.
struct pb_spectral_hr_alignment {
    uint8_t rotation;
    int32_t dx;
    int32_t dy;
};

// Eleven signed 16-bit values, in this order.
struct pb_spectral_hr_match_params {
    int16_t min_dominance;          // both blocks of a scored pair need at least this dominance (4)
    int16_t coherence_tolerance;    // coherence agreement max(0, tol - |difference|) (16)
    int16_t strength_tolerance;     // peak-strength agreement (32)
    int16_t rotation_range;         // search limit either side of the start, 1/512 turn, 0..31 (7)
    int16_t shift_range;            // search limit each way, 1/32 block, 0..511 (96)
    int16_t canvas_scale;           // resampled canvas side = max(R1, W1) x scale / 256, 1..4096 cells (256)
    int16_t min_pairs;              // cells a candidate needs; pairs the scores need (1)
    int16_t frequency_tolerance;    // s_f = max(0, tol - |df|), positive (21)
    int16_t orientation_tolerance;  // s_o = max(0, tol - |do|), positive (21)
    int16_t dominance_tolerance;    // (21)
    int16_t contrast_tolerance;     // (64)
};

extern const pb_spectral_hr_match_params pb_spectral_hr_default_match_params;

constexpr uint8_t PB_SPECTRAL_HR_SCORE_COUNT = 27;

// Result code for missing arguments, a count other than 27, unusable parameters, and
// templates whose block sizes differ or are 0 (image layer, as the decoder's codes).
constexpr int32_t PB_SPECTRAL_HR_BAD_ARGUMENT = 13;

// Feature scores, index: meaning. n compared pairs, N = max(n, 20), s_o and s_f the
// orientation and frequency agreements, S_of the sum of s_o s_f, integer divisions, isqrt
// pb_sqrt_32; each value kept as its low 16 bits; all 0 when n is below the minimum pairs.
//  0  J = S_of 32768 / (f tol o tol N), X = isqrt(59 isqrt(4096 n)); min(32767, ((J >> 1) X) >> 8)
//  1  n                      2  S_of / N                3  sum(s_o + s_f) 256 / N
//  4  isqrt(64 sum(|do| |df|) / N)
//  5  isqrt((|E2 - E1| << 16) / (E2 + E1 + 1)), E2 and E1 the entropies of the second's and the
//     rotated first's 32-bin orientation histograms      6  min(E2, E1)
//  7, 8  the same over groups of 4 bins
//  9, 10, 11  entropies of the 22-bin histograms of |df|, |do| and s_o s_f / 21
//  12, 13, 14  their medians in 1/16 bin (calculate_median_score)
//  15  S_of / N              16  sum(|df| |do|) / N
//  17  sum(s_o) 256 / N      18  sum(s_f) 256 / N
//  19, 20, 22  dominance, coherence, contrast agreement sums x 256 / N
//  21  sum(isqrt(4096 strength agreement)) / N
//  23..26  (sum((x2 x1 s_o s_f) >> 8) / 8) / N for contrast, dominance, strength, coherence
//
// Decodes both templates (first, then second), refines the alignment from its given value
// and writes the 27 scores and the refined alignment; the count becomes 27. 0; the decoder's
// code (PB_SPECTRAL_HR_FOREIGN, PB_SPECTRAL_HR_MALFORMED, BAL_NO_MEMORY);
// PB_SPECTRAL_HR_BAD_ARGUMENT; BAL_NO_MEMORY. params may be null (the defaults). With too few
// pairs the scores are 0 and the result is still 0.
int32_t pb_spectral_hr_match(const uint8_t *first, uint16_t first_length, const uint8_t *second, uint16_t second_length,
                             uint16_t *scores, uint8_t *count, pb_spectral_hr_alignment *alignment,
                             const pb_spectral_hr_match_params *params);

// The median of a 22-bin histogram in 1/16 bin; 0 for an empty one.
int32_t calculate_median_score(const uint32_t hist[22]);

// Verifier slot 0: the two templates' type-77 parts (pb_template_convert), matched from the
// alignment at "pb.extractor.dpi" (500), which is replaced by the refined one. 0; 1 without
// an alignment or when the match gives another count; 2 without a template or output; the
// conversion's code; the match's code through pb_rc_convert_from_pbi; 9 out of memory. On
// success *feature_scores (lib_free) holds 27 values and *count is 27; on failure there are
// none, and the alignment is untouched unless the new one could not be made (then null).
pb_rc pb_spectral_hr_extract_feature_scores(pb_session *session, pb_template *first, pb_template *second,
                                            uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment);
// Verifier slot 1: *score = 0 and 1 whatever it is given; chains score the link with the
// neo verifier.
pb_rc pb_spectral_hr_verify_feature_scores(pb_session *session, pb_template *first, pb_template *second,
                                           const uint16_t *feature_scores, uint8_t count, const pb_vermodel *vermodel,
                                           uint16_t *score);

extern const pb_verifierI spectral_hr_verifier;

#endif
