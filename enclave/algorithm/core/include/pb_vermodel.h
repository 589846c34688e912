#ifndef HALVO_PB_VERMODEL_H
#define HALVO_PB_VERMODEL_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"

// False-accept levels. Level L asks for a false-accept rate of 1 in N, N running through the
// 1-2-5 series: level 0 is 1 in 1, level 13 is 1 in 20,000, level 27 is 1 in 10^9.
#define PB_FAR_LEVEL_COUNT 28
#define PB_FAR_LEVEL_MAX 27
// Not a level: the caller wants the score, not a decision.
#define PB_FAR_NONE 28

// Threshold tables: row r is for 2^r templates (1, 2, 4, ..., 64), column L for FAR level L.
#define PB_THRESHOLD_ROWS 7
// No threshold for that level.
#define PB_THRESHOLD_NONE ((uint16_t)0xFFFF)

typedef uint16_t pb_threshold_row[PB_FAR_LEVEL_COUNT];

// A whole table as one object (the vermodel and the decision take its rows).
struct pb_threshold_table {
    pb_threshold_row rows[PB_THRESHOLD_ROWS];
};

// One entry per feature score, in feature order (16 bytes).
struct pb_ml_linear_model {
    uint16_t low_clamp;        // smallest feature value used
    uint16_t high_clamp;       // largest feature value used
    uint32_t mean;             // centre of the feature, 16.16
    uint32_t scale;            // spread, 16.16; 0 drops the entry's terms
    int16_t linear_weight;     // weight of the signed distance from the mean
    int16_t quadratic_weight;  // weight of the squared distance from the mean
};

// Binds a verifier to its scoring model and its threshold table.
struct pb_vermodel {
    const pb_verifierI *verifier;
    uint16_t variant;                           // 0: 360-degree search, 1: without
    uint16_t nbr_of_feature_scores;             // entries of the model(s)
    const pb_ml_linear_model *linear_model;     // quadratic weights ignored, or null
    const pb_ml_linear_model *quadratic_model;  // linear and quadratic terms, or null
    int32_t weight_mode;                        // 1 for every model of the library
    const pb_threshold_row *threshold_table;    // PB_THRESHOLD_ROWS rows, or null
};

// Null-terminated list of vermodels.
typedef const pb_vermodel *const *pb_vermodel_list;

// First record of the list for that verifier table and variant, or null.
const pb_vermodel *pb_verifierI_get_vermodel(pb_vermodel_list vermodels, const pb_verifierI *verifier,
                                             uint16_t variant);

// Accept (1) when the score is strictly above the threshold for the level and the number of
// templates compared (interpolated between the rows; above 64 extrapolated from the rows
// for 32 and 64, saturating at 0xFFFF and never below the row for 64). Results: 0; 1 no
// table or no threshold for the level; 17 the table's last entry is 0; 2 no decision output
// or a level outside 0..27. The session is not used.
pb_rc pb_verifier_decision_from_score(pb_session *session, uint16_t score, uint8_t nbr_of_templates, int32_t far_level,
                                      const pb_threshold_row *threshold_table, int32_t *decision, uint16_t *threshold);

// The threshold that decision compares with: 0; 1 no table or no threshold for the level; 17
// the table's last entry is 0; 2 no output or a level outside 0..27 (*threshold is then
// PB_THRESHOLD_NONE).
pb_rc pb_verifier_threshold(const pb_threshold_row *threshold_table, uint8_t nbr_of_templates, int32_t far_level,
                            uint16_t *threshold);

// Level 28 stays 28; any other level becomes level + shift clamped to 0..27.
int32_t pb_far_shift(int32_t far_level, int16_t shift);

// Feature scores are unsigned 16-bit values (the strongest matches reach 65535); a vector
// stored as int16_t is read through a const uint16_t pointer, never sign-extended.
//
// Linear score with offset 4096 from exactly one of the two models (else 0); the quadratic
// terms count only for the quadratic model. 0 also for count 0 or a model whose weight sum
// is 0.
uint16_t pb_ml_predict_linear_score(const uint16_t *feature_scores, const pb_ml_linear_model *linear_model,
                                    const pb_ml_linear_model *quadratic_model, uint8_t count, int32_t weight_mode);

// The same scoring with the model taken as quadratic, weight mode 1 and the caller's offset.
uint16_t pb_ml_predict_linear_score_ex(const uint16_t *feature_scores, uint8_t count, const pb_ml_linear_model *model,
                                       int32_t offset);

// Combined-verifier step for verifiers that score with their vermodel's model. Results: 0;
// 18 no vermodel or one with neither model; 17 more scores than the model has entries, or a
// model whose weight sum is 0; 2 a missing argument.
pb_rc pb_verifier_verify_feature_scores(pb_session *session, const uint16_t *feature_scores, uint8_t count,
                                        const pb_vermodel *vermodel, uint16_t *score);

// Both verifier steps on one template pair. The alignment output (may be null) is set to
// null first and then receives the verifier's alignment; on any failure score and alignment
// are cleared again (the alignment released). Results: the verifier's codes; 17 when the
// feature count differs from the vermodel's or there is no vermodel or model.
pb_rc pb_verifier_get_raw_similarity_score(pb_session *session, const pb_verifierI *verifier,
                                           const pb_vermodel *vermodel, pb_template *first, pb_template *second,
                                           uint16_t *score, pb_alignment **alignment);

// Models and threshold tables of the live algorithms. In every table column 0 is 0 (level 0
// accepts any positive score), no column falls from one row to the next, and the last entry
// is non-zero. Calibrated: the sensor xs table, the level-13 column of the others and the
// first two entries of the sensor xs model. Everything else is provisional until the
// verifiers exist to calibrate it on real prints, including the copies of those two
// entries that the other ehm-family and neo models start from.
extern const pb_ml_linear_model pb_vermodel_model_sensor_xs_ehmhr[30];
extern const pb_ml_linear_model pb_vermodel_model_sensor_m_ehm[30];
extern const pb_ml_linear_model pb_vermodel_model_sensor_m_spectral[17];
extern const pb_ml_linear_model pb_vermodel_model_sensor_m_ehmhr[30];
extern const pb_ml_linear_model pb_vermodel_model_neo_xs_ehm[30];
extern const pb_ml_linear_model pb_vermodel_model_neo_xs_neo[57];
extern const pb_ml_linear_model pb_vermodel_model_neo_s_ehm[30];
extern const pb_ml_linear_model pb_vermodel_model_neo_s_neo[57];
extern const pb_ml_linear_model pb_vermodel_model_neo_m_neo[57];

extern const pb_threshold_table pb_vermodel_thresholds_sensor_xs_ehmhr;
extern const pb_threshold_table pb_vermodel_thresholds_sensor_m_ehm;
extern const pb_threshold_table pb_vermodel_thresholds_sensor_m_spectral;
extern const pb_threshold_table pb_vermodel_thresholds_sensor_m_ehmhr;
extern const pb_threshold_table pb_vermodel_thresholds_neo_xs_ehm;
extern const pb_threshold_table pb_vermodel_thresholds_neo_xs_neo;
extern const pb_threshold_table pb_vermodel_thresholds_neo_s_ehm;
extern const pb_threshold_table pb_vermodel_thresholds_neo_s_neo;
extern const pb_threshold_table pb_vermodel_thresholds_neo_m_neo;

// Vermodel lists of the live algorithms (all variant 0, weight mode 1, quadratic model
// only). They refer to the verifier tables by address.
//   sensor xs: ehmhr (30)                        square_xs_speed_mem_create
//   sensor m:  ehm (30), spectral (17), ehmhr (30)  square_m_speed_mem_create
//   neo xs:    ehm (30), neo (57)                neo_square_xs_create
//   neo s:     ehm (30), neo (57)                neo_square_s_speed_create
//   neo m:     ehm (sensor m's), neo (57)        neo_square_m_create
extern const pb_vermodel *const pb_vermodels_sensor_xs[];
extern const pb_vermodel *const pb_vermodels_sensor_m[];
extern const pb_vermodel *const pb_vermodels_neo_xs[];
extern const pb_vermodel *const pb_vermodels_neo_s[];
extern const pb_vermodel *const pb_vermodels_neo_m[];

// Lists of the other variant factories (pb_algorithm_variants.h), every one carrying a model
// for each combined verifier its chain scores with (the cheetah link needs none). Geometries
// without calibrated data of their own borrow the nearest calibrated model and table.
//   square xl, square l, swipe:      ehm (30, linear model)
//   square m ehmhr / ehm:            ehmhr / ehm
//   square s ehmhr / ehm / three-link: ehmhr / ehm / ehm, spectral, ehmhr
//   square xs ehm, square xxs ehm:   ehm
//   rectangular m, rectangular s:    ehmhr, ehm (also the three-link ones); their ehm lists: ehm
//   spectral, spectral linear:       spectral variants 0 and 1 (17; quadratic / linear model)
extern const pb_vermodel *const pb_vermodels_square_xl[];
extern const pb_vermodel *const pb_vermodels_square_l[];
extern const pb_vermodel *const pb_vermodels_swipe[];
extern const pb_vermodel *const pb_vermodels_square_m_ehmhr[];
extern const pb_vermodel *const pb_vermodels_square_m_ehm[];
extern const pb_vermodel *const pb_vermodels_square_s_ehmhr[];
extern const pb_vermodel *const pb_vermodels_square_s_ehm[];
extern const pb_vermodel *const pb_vermodels_square_s_fehm[];
extern const pb_vermodel *const pb_vermodels_square_xs_ehm[];
extern const pb_vermodel *const pb_vermodels_square_xxs_ehm[];
extern const pb_vermodel *const pb_vermodels_rectangular_m[];
extern const pb_vermodel *const pb_vermodels_rectangular_m_ehm[];
extern const pb_vermodel *const pb_vermodels_rectangular_s[];
extern const pb_vermodel *const pb_vermodels_rectangular_s_ehm[];
extern const pb_vermodel *const pb_vermodels_spectral[];
extern const pb_vermodel *const pb_vermodels_spectral_linear[];

#endif
