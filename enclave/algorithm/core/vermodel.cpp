#include "pb_vermodel.h"

#include "lib_memory.h"
#include "pb_alignment.h"

namespace {

// 64-bit two's-complement product and sum without undefined behaviour: the accumulator is a
// 64-bit register, so values that do not fit wrap exactly as the stored models were tuned
// with. No model of the library comes near that.
int64_t wrap_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

enum class score_status { ok, no_weight };

// Shared scoring of the linear and the quadratic model. Every feature is clamped, put in
// 16.16 and measured from the entry's mean; terms are divided by the entry's scale with
// truncation toward zero; the weighted sum is normalised by the weight sum (divided by 8
// unless the weight mode is 0 or 2) and offset. A weight sum of 0 has no score.
score_status predict(const uint16_t *features, const pb_ml_linear_model *model, uint8_t count, bool quadratic,
                     int32_t weight_mode, int32_t offset, uint16_t *score) {
    int64_t acc = 0;
    int32_t weight_sum = 0;
    for (uint8_t i = 0; i < count; i++) {
        const pb_ml_linear_model &e = model[i];
        // Feature scores are read as unsigned: the strongest matches reach 65535.
        uint32_t v = features[i];
        if (v < e.low_clamp) v = e.low_clamp;
        if (v > e.high_clamp) v = e.high_clamp;
        v <<= 16;
        const bool below = v < e.mean;
        const uint32_t d = below ? e.mean - v : v - e.mean;

        if (e.scale != 0) {
            int64_t t = static_cast<int64_t>(e.linear_weight) * static_cast<int64_t>(d) / static_cast<int64_t>(e.scale);
            acc = wrap_add(acc, below ? -t : t);
        }
        weight_sum += weight_mode != 0 ? (e.linear_weight < 0 ? -e.linear_weight : e.linear_weight) : e.linear_weight;

        if (quadratic) {
            if (e.scale != 0) {
                const uint64_t dd = static_cast<uint64_t>(d) * d / e.scale;  // unsigned, truncating
                acc = wrap_add(acc, wrap_mul(static_cast<int64_t>(dd), e.quadratic_weight) /
                                        static_cast<int64_t>(e.scale));  // signed, truncating toward zero
            }
            weight_sum += weight_mode != 0 ? (e.quadratic_weight < 0 ? -e.quadratic_weight : e.quadratic_weight)
                                           : e.quadratic_weight;
        }
    }
    if (weight_mode != 0 && weight_mode != 2) weight_sum /= 8;
    if (weight_sum == 0) {
        *score = 0;
        return score_status::no_weight;
    }
    // Divided in 128 bits: INT64_MIN / -1 would trap (a signed weight mode can reach -1).
    const __int128 s = static_cast<__int128>(wrap_mul(acc, 4096)) / weight_sum + offset;
    *score = static_cast<uint16_t>(s < 0 ? 0 : (s > 65535 ? 65535 : s));
    return score_status::ok;
}

// Template counts of the threshold rows.
constexpr uint32_t row_templates[PB_THRESHOLD_ROWS] = {1, 2, 4, 8, 16, 32, 64};

}  // namespace

const pb_vermodel *pb_verifierI_get_vermodel(pb_vermodel_list vermodels, const pb_verifierI *verifier,
                                             uint16_t variant) {
    if (!vermodels) return nullptr;
    for (; *vermodels; vermodels++)
        if ((*vermodels)->verifier == verifier && (*vermodels)->variant == variant) return *vermodels;
    return nullptr;
}

pb_rc pb_verifier_threshold(const pb_threshold_row *threshold_table, uint8_t nbr_of_templates, int32_t far_level,
                            uint16_t *threshold) {
    if (threshold) *threshold = PB_THRESHOLD_NONE;
    if (!threshold_table) return PB_RC_FAILED;
    if (threshold_table[PB_THRESHOLD_ROWS - 1][PB_FAR_LEVEL_MAX] == 0) return PB_RC_NOT_SUPPORTED;
    if (!threshold || far_level < 0 || far_level > PB_FAR_LEVEL_MAX) return PB_RC_BAD_ARGUMENT;

    uint32_t t;
    const uint32_t n = nbr_of_templates;
    if (n <= 1) {
        t = threshold_table[0][far_level];
        if (t == PB_THRESHOLD_NONE) return PB_RC_FAILED;
    } else {
        // Upper row: the first whose template count reaches n; above 64 the last pair of
        // rows is extrapolated.
        int f = 1;
        while (f < PB_THRESHOLD_ROWS - 1 && row_templates[f] < n) f++;
        const uint32_t lo = threshold_table[f - 1][far_level];
        const uint32_t hi = threshold_table[f][far_level];
        if (lo == PB_THRESHOLD_NONE || hi == PB_THRESHOLD_NONE) return PB_RC_FAILED;
        // Rows never fall, so hi - lo >= 0; signed arithmetic keeps a malformed table from
        // wrapping. Truncating division. A threshold beyond 16 bits saturates at 0xFFFF so
        // that far extrapolation never wraps to a small, accepting value.
        const int64_t span = static_cast<int64_t>(hi) - static_cast<int64_t>(lo);
        int64_t v = static_cast<int64_t>(lo) + span * static_cast<int64_t>(n - row_templates[f - 1]) /
                                                   static_cast<int64_t>(row_templates[f] - row_templates[f - 1]);
        // Fail closed: a column that falls from 32 to 64 templates would extrapolate down to
        // 0 and accept every score, so above 64 the threshold stays at the 64-template row.
        if (n > row_templates[PB_THRESHOLD_ROWS - 1] && v < static_cast<int64_t>(hi)) v = hi;
        if (v < 0) v = 0;
        t = v > 0xFFFF ? 0xFFFFu : static_cast<uint32_t>(v);
    }
    *threshold = static_cast<uint16_t>(t);
    return PB_RC_OK;
}

pb_rc pb_verifier_decision_from_score(pb_session *, uint16_t score, uint8_t nbr_of_templates, int32_t far_level,
                                      const pb_threshold_row *threshold_table, int32_t *decision, uint16_t *threshold) {
    // Outputs are cleared only where they exist; the checks keep their order (a missing
    // table outranks a missing decision output).
    if (threshold) *threshold = PB_THRESHOLD_NONE;
    if (decision) *decision = 0;
    if (!threshold_table) return PB_RC_FAILED;
    if (threshold_table[PB_THRESHOLD_ROWS - 1][PB_FAR_LEVEL_MAX] == 0) return PB_RC_NOT_SUPPORTED;
    if (!decision) return PB_RC_BAD_ARGUMENT;
    uint16_t t;
    const pb_rc rc = pb_verifier_threshold(threshold_table, nbr_of_templates, far_level, &t);
    if (rc != PB_RC_OK) return rc;
    *decision = score > t ? 1 : 0;
    if (threshold) *threshold = t;
    return PB_RC_OK;
}

int32_t pb_far_shift(int32_t far_level, int16_t shift) {
    if (far_level == PB_FAR_NONE) return PB_FAR_NONE;
    // Summed in 64 bits: a wrap in a narrow type could turn a large upward shift into
    // level 0, which accepts everything.
    const int64_t level = static_cast<int64_t>(far_level) + shift;
    if (level < 0) return 0;
    if (level > PB_FAR_LEVEL_MAX) return PB_FAR_LEVEL_MAX;
    return static_cast<int32_t>(level);
}

uint16_t pb_ml_predict_linear_score(const uint16_t *feature_scores, const pb_ml_linear_model *linear_model,
                                    const pb_ml_linear_model *quadratic_model, uint8_t count, int32_t weight_mode) {
    if ((linear_model == nullptr) == (quadratic_model == nullptr) || count == 0 || !feature_scores) return 0;
    uint16_t score;
    const bool quadratic = quadratic_model != nullptr;
    predict(feature_scores, quadratic ? quadratic_model : linear_model, count, quadratic, weight_mode, 4096, &score);
    return score;
}

uint16_t pb_ml_predict_linear_score_ex(const uint16_t *feature_scores, uint8_t count, const pb_ml_linear_model *model,
                                       int32_t offset) {
    if (count == 0 || !model || !feature_scores) return 0;
    uint16_t score;
    predict(feature_scores, model, count, true, 1, offset, &score);
    return score;
}

pb_rc pb_verifier_verify_feature_scores(pb_session *, const uint16_t *feature_scores, uint8_t count,
                                        const pb_vermodel *vermodel, uint16_t *score) {
    if (!score) return PB_RC_BAD_ARGUMENT;
    *score = 0;
    // A missing vermodel has no model either (the chain verifier meets one for a verifier
    // the algorithm's list lacks).
    if (!vermodel || (!vermodel->linear_model && !vermodel->quadratic_model)) return PB_RC_NO_MODEL;
    if (count != 0 && !feature_scores) return PB_RC_BAD_ARGUMENT;
    // The models hold one entry per feature score; reading past them would overrun.
    if (count > vermodel->nbr_of_feature_scores) return PB_RC_NOT_SUPPORTED;
    if ((vermodel->linear_model == nullptr) == (vermodel->quadratic_model == nullptr) || count == 0)
        return PB_RC_OK;  // no single model to score with: score 0, as the predictor gives
    const bool quadratic = vermodel->quadratic_model != nullptr;
    if (predict(feature_scores, quadratic ? vermodel->quadratic_model : vermodel->linear_model, count, quadratic,
                vermodel->weight_mode, 4096, score) != score_status::ok)
        return PB_RC_NOT_SUPPORTED;  // weight sum 0: the model cannot score
    return PB_RC_OK;
}

pb_rc pb_verifier_get_raw_similarity_score(pb_session *session, const pb_verifierI *verifier,
                                           const pb_vermodel *vermodel, pb_template *first, pb_template *second,
                                           uint16_t *score, pb_alignment **alignment) {
    if (score) *score = 0;
    if (alignment) *alignment = nullptr;
    if (!verifier || !score) return PB_RC_BAD_ARGUMENT;
    if (!verifier->extract_feature_scores || !verifier->verify_feature_scores) return PB_RC_NOT_SUPPORTED;

    uint16_t *features = nullptr;
    uint8_t count = 0;
    pb_rc rc = verifier->extract_feature_scores(session, first, second, &features, &count, alignment);
    // A missing vermodel counts as one without a model.
    const bool modelled =
        vermodel && count == vermodel->nbr_of_feature_scores && (vermodel->linear_model || vermodel->quadratic_model);
    if (rc == PB_RC_OK)
        rc = modelled ? verifier->verify_feature_scores(session, first, second, features, count, vermodel, score)
                      : PB_RC_NOT_SUPPORTED;
    // A failing extraction may still have written its vector and alignment: both go below.
    lib_free(features);
    if (rc != PB_RC_OK) {
        // A failed comparison hands out neither score nor alignment: the caller would not
        // know to release the alignment.
        *score = 0;
        if (alignment) {
            pb_alignment_delete(*alignment);
            *alignment = nullptr;
        }
    }
    return rc;
}
