// Scoring models and threshold tables of the live algorithms' vermodels.
//
// Calibrated data: the full sensor xs (ehmhr) threshold table, the level-13 column of every
// other table, and the first two entries of the sensor xs quadratic model.
//
// PROVISIONAL data, to be calibrated on real prints once the verifiers exist:
// - Threshold tables other than sensor xs: each row of the sensor xs table is scaled so that
//   its level-13 value becomes the table's own calibrated level-13 value (rounded to
//   nearest), then every column is made non-decreasing from row to row. This keeps the shape
//   of the calibrated table (column 0 is 0, thresholds rise with the level and with the
//   number of templates, last entry non-zero) and reproduces every calibrated value exactly.
// - Model entries: see "Provisional scoring models" below. The sensor xs model keeps its two
//   known entries; every other model, and the rest of that one, is designed from what each
//   feature measures.
// The lists that the variant factories install reuse these models and tables for the
// geometries without calibrated data of their own (vermodel_lists.cpp says which).

#include "pb_vermodel.h"

namespace {

constexpr int kCalibratedLevel = 13;

// Level-13 thresholds for 1, 2, 4, 8, 16, 32 and 64 templates.
struct level13_column {
    uint16_t t[PB_THRESHOLD_ROWS];
};

constexpr pb_threshold_table sensor_xs_ehmhr = {{
    {0,    2520, 2965, 3199, 3387, 3592, 3724, 3844, 3992, 4104, 4212, 4359, 4463, 4581,
     4704, 4810, 4931, 5061, 5164, 5267, 5402, 5504, 5604, 5736, 5835, 5934, 6063, 6160},
    {0,    2957, 3386, 3611, 3792, 3993, 4124, 4245, 4398, 4512, 4621, 4772, 4887, 4987,
     5138, 5231, 5371, 5388, 5495, 5603, 5745, 5853, 5959, 6100, 6206, 6312, 6452, 6557},
    {0,    3175, 3568, 3774, 3943, 4130, 4256, 4375, 4528, 4644, 4758, 4912, 5018, 5121,
     5256, 5375, 5493, 5506, 5609, 5713, 5849, 5951, 6052, 6185, 6285, 6385, 6516, 6614},
    {0,    3369, 3735, 3925, 4080, 4255, 4377, 4493, 4643, 4754, 4868, 5011, 5115, 5219,
     5358, 5495, 5577, 5624, 5723, 5822, 5952, 6049, 6145, 6271, 6365, 6459, 6580, 6672},
    {0,    3514, 3854, 4028, 4171, 4338, 4453, 4565, 4709, 4816, 4922, 5055, 5161, 5252,
     5403, 5517, 5601, 5741, 5837, 5932, 6056, 6148, 6238, 6357, 6445, 6532, 6645, 6729},
    {0,    3634, 3958, 4123, 4259, 4417, 4529, 4636, 4775, 4879, 4982, 5115, 5212, 5325,
     5438, 5532, 5605, 5859, 5951, 6042, 6159, 6246, 6332, 6442, 6524, 6605, 6709, 6787},
    {0,    3938, 4231, 4379, 4502, 4649, 4757, 4863, 5004, 5108, 5213, 5343, 5442, 5542,
     5673, 5785, 5844, 5977, 6065, 6151, 6263, 6344, 6425, 6528, 6604, 6678, 6774, 6844},
}};

// Provisional: see the file comment.
constexpr pb_threshold_table derive_table(const level13_column &column) {
    pb_threshold_table out{};
    for (int r = 0; r < PB_THRESHOLD_ROWS; r++) {
        const uint32_t ref = sensor_xs_ehmhr.rows[r][kCalibratedLevel];
        for (int l = 0; l < PB_FAR_LEVEL_COUNT; l++) {
            uint32_t v = (sensor_xs_ehmhr.rows[r][l] * static_cast<uint32_t>(column.t[r]) + ref / 2) / ref;
            if (v > 0xFFFE) v = 0xFFFE;  // 0xFFFF would mean "no threshold"
            if (r > 0 && v < out.rows[r - 1][l]) v = out.rows[r - 1][l];
            out.rows[r][l] = static_cast<uint16_t>(v);
        }
    }
    return out;
}

constexpr level13_column sensor_m_ehm_13 = {{5112, 5608, 5782, 5898, 5997, 6049, 6196}};
constexpr level13_column sensor_m_spectral_13 = {{7476, 8254, 8568, 8826, 8979, 9110, 9596}};
constexpr level13_column sensor_m_ehmhr_13 = {{4849, 5299, 5437, 5556, 5600, 5659, 5907}};
constexpr level13_column neo_xs_ehm_13 = {{5210, 5673, 5853, 5951, 5996, 6062, 6183}};
constexpr level13_column neo_xs_neo_13 = {{4434, 4831, 4924, 5020, 5043, 5071, 5158}};
constexpr level13_column neo_s_ehm_13 = {{5067, 5594, 5739, 5830, 5911, 5992, 6104}};
constexpr level13_column neo_s_neo_13 = {{4497, 4923, 5027, 5112, 5145, 5239, 5315}};
constexpr level13_column neo_m_neo_13 = {{4292, 4704, 4805, 4883, 4919, 4925, 5014}};

// Provisional scoring models, designed until calibration on real prints.
//
// The score is 4096 + 4096 A / (W / 8) with A the sum of the weighted, scaled distances of
// each feature from its mean and W the sum of |weights|: a vector whose features all sit
// one scale above their means scores 4096 + 8 x 4096 = 36864, one at the means 4096. The
// level-13 thresholds (4300 to 6200) sit just above that base, so each weighted entry's mean
// is put where a stranger's feature rarely reaches (about the 99th percentile of impostor
// pairs of 160 x 160 crops of the dev prints: most strangers then score below the base) and
// its scale at about the distance from there to a typical mate.
// - Evidence of a mate weighs positive: the minutiae score (0), the confirmed neighbours
//   (1), the matched minutiae (2), the normalised spectral score (9), the mean ridge-flow
//   agreements (11, 12) and, in the neo vector, the high-resolution score (30) and its mean
//   agreement (32). Linear terms only: a quadratic term rewards distance from the mean on
//   either side, which would lift the many strangers far below it.
// - How far the minutiae and spectral alignments part (26 pixels, 27 byte angle) only
//   counts against a pair: its mean is 0 (the two agree), so a pair whose alignments part
//   loses score and one where they agree, or where either matcher found nothing and the
//   value is 0, neither gains nor loses.
// - The other features (counts of cells or minutiae, differences, entropies, image quality)
//   keep a clamp and a scale but no weight until calibration gives them one.
// Means and scales are given in the feature's unit and stored in 16.16; every scale is at
// least 1.0 and at least a 64th of the clamp range.

constexpr pb_ml_linear_model entry(uint16_t low, uint16_t high, uint32_t mean, uint32_t scale, int16_t w,
                                   int16_t q = 0) {
    return pb_ml_linear_model{low, high, mean << 16, scale << 16, w, q};
}
// A feature kept at its range without weight.
constexpr pb_ml_linear_model unweighted(uint16_t high) { return entry(0, high, 0, (high + 63u) / 64u, 0); }

// The two known entries of the sensor xs model (features 0 and 1), means and scales in 16.16.
constexpr pb_ml_linear_model kKnownScore = {0, 2864, 747785, 11913205, 4100, 1581};
constexpr pb_ml_linear_model kKnownConfirmations = {0, 222, 224716, 2360631, 11461, -4489};

// Features 2..29 of the ehm vector: 2 matched minutiae; 3..8 count disagreements of the
// cluster; 9 normalised spectral score; 10 compared cell pairs; 11 mean s_o s_f; 12 mean
// s_o + s_f; 13..15 orientation and frequency differences; 16..25 entropies and fullest
// bins; 26 alignment translation disagreement (pixels); 27 rotation disagreement (byte
// angle); 28, 29 qualities.
// clang-format off
#define HALVO_EHM_TAIL \
    entry(0, 40, 3, 3, 2048), \
    unweighted(1024), unweighted(256), unweighted(256), unweighted(256), unweighted(256), unweighted(256), \
    entry(0, 32767, 11000, 4000, 6144), \
    unweighted(4096), entry(0, 441, 170, 40, 2048), entry(0, 42, 25, 3, 1024), \
    unweighted(255), unweighted(255), unweighted(255), \
    unweighted(65535), unweighted(1000), unweighted(65535), unweighted(1000), unweighted(1000), \
    unweighted(1000), unweighted(1000), unweighted(32), unweighted(32), unweighted(32), \
    entry(0, 1024, 0, 20, -1024), entry(0, 255, 0, 16, -1024), \
    unweighted(100), unweighted(80)
// clang-format on

// Provisional stand-ins for features 0 and 1 of the models other than sensor xs.
#define HALVO_EHM_HEAD entry(0, 2864, 100, 120, 4096), entry(0, 222, 45, 20, 2048)

// Features 30..56 of the neo vector (the high-resolution 27).
#define HALVO_HR_TAIL                                                                                               \
    entry(0, 32767, 9000, 4500, 6144), /* 30 high-resolution score */                                               \
        unweighted(4096),              /* 31 compared block pairs */                                                \
        entry(0, 441, 170, 60, 2048),  /* 32 mean s_o s_f */                                                        \
        unweighted(10752), unweighted(255), unweighted(256), unweighted(1000), unweighted(256), unweighted(1000),   \
        unweighted(1000), unweighted(1000), unweighted(1000), unweighted(352), unweighted(352), unweighted(352),    \
        unweighted(441), unweighted(441), unweighted(5376), unweighted(5376), unweighted(65535), unweighted(65535), \
        unweighted(64), unweighted(65535), unweighted(65535), unweighted(65535), unweighted(65535),                 \
        unweighted(65535) /* 33..56 */

// Spectral vector: the normalised match score, then the 16 statistics (as 9 to 25 above).
#define HALVO_SPECTRAL_MODEL                                                                                       \
    entry(0, 32767, 11000, 4000, 6144), unweighted(4096), entry(0, 441, 170, 40, 2048), entry(0, 42, 25, 3, 1024), \
        unweighted(255), unweighted(255), unweighted(255), unweighted(65535), unweighted(1000), unweighted(65535), \
        unweighted(1000), unweighted(1000), unweighted(1000), unweighted(1000), unweighted(32), unweighted(32),    \
        unweighted(32)

}  // namespace

constinit const pb_threshold_table pb_vermodel_thresholds_sensor_xs_ehmhr = sensor_xs_ehmhr;
constinit const pb_threshold_table pb_vermodel_thresholds_sensor_m_ehm = derive_table(sensor_m_ehm_13);
constinit const pb_threshold_table pb_vermodel_thresholds_sensor_m_spectral = derive_table(sensor_m_spectral_13);
constinit const pb_threshold_table pb_vermodel_thresholds_sensor_m_ehmhr = derive_table(sensor_m_ehmhr_13);
constinit const pb_threshold_table pb_vermodel_thresholds_neo_xs_ehm = derive_table(neo_xs_ehm_13);
constinit const pb_threshold_table pb_vermodel_thresholds_neo_xs_neo = derive_table(neo_xs_neo_13);
constinit const pb_threshold_table pb_vermodel_thresholds_neo_s_ehm = derive_table(neo_s_ehm_13);
constinit const pb_threshold_table pb_vermodel_thresholds_neo_s_neo = derive_table(neo_s_neo_13);
constinit const pb_threshold_table pb_vermodel_thresholds_neo_m_neo = derive_table(neo_m_neo_13);

constinit const pb_ml_linear_model pb_vermodel_model_sensor_xs_ehmhr[30] = {kKnownScore, kKnownConfirmations,
                                                                            HALVO_EHM_TAIL};
constinit const pb_ml_linear_model pb_vermodel_model_sensor_m_ehm[30] = {HALVO_EHM_HEAD, HALVO_EHM_TAIL};
constinit const pb_ml_linear_model pb_vermodel_model_sensor_m_spectral[17] = {HALVO_SPECTRAL_MODEL};
constinit const pb_ml_linear_model pb_vermodel_model_sensor_m_ehmhr[30] = {HALVO_EHM_HEAD, HALVO_EHM_TAIL};
constinit const pb_ml_linear_model pb_vermodel_model_neo_xs_ehm[30] = {HALVO_EHM_HEAD, HALVO_EHM_TAIL};
constinit const pb_ml_linear_model pb_vermodel_model_neo_xs_neo[57] = {HALVO_EHM_HEAD, HALVO_EHM_TAIL, HALVO_HR_TAIL};
constinit const pb_ml_linear_model pb_vermodel_model_neo_s_ehm[30] = {HALVO_EHM_HEAD, HALVO_EHM_TAIL};
constinit const pb_ml_linear_model pb_vermodel_model_neo_s_neo[57] = {HALVO_EHM_HEAD, HALVO_EHM_TAIL, HALVO_HR_TAIL};
constinit const pb_ml_linear_model pb_vermodel_model_neo_m_neo[57] = {HALVO_EHM_HEAD, HALVO_EHM_TAIL, HALVO_HR_TAIL};

#undef HALVO_EHM_TAIL
#undef HALVO_EHM_HEAD
#undef HALVO_HR_TAIL
#undef HALVO_SPECTRAL_MODEL
