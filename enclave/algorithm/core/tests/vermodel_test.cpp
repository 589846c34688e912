#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_vermodel.h"

namespace {

const pb_threshold_row *xs_table() { return pb_vermodel_thresholds_sensor_xs_ehmhr.rows; }

// ---------------------------------------------------------------------------------------
// Decision from a score with the sensor xs table.

struct ThresholdCase {
    uint8_t templates;
    int32_t level;
    uint16_t threshold;
};

// Rows are for 1, 2, 4, 8, 16, 32, 64 templates; counts in between interpolate with
// truncation, counts above 64 extrapolate from the rows for 32 and 64.
constexpr ThresholdCase kThresholdCases[] = {
    {0, 13, 4581},                                    // no count reads row 0
    {1, 13, 4581},   {2, 13, 4987},   {3, 13, 5054},  // 4987 + (5121 - 4987) * 1 / 2
    {5, 13, 5145},                                    // 5121 + (5219 - 5121) * 1 / 4 = 5121 + 24 (truncated from 24.5)
    {64, 13, 5542},  {100, 13, 5786},                 // 5325 + (5542 - 5325) * 68 / 32 = 5325 + 461
    {255, 27, 7184},                                  // 6787 + (6844 - 6787) * 223 / 32 = 6787 + 397
    {1, 0, 0},       {64, 27, 6844},
};

class DecisionThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(DecisionThreshold, StrictlyAboveAccepts) {
    const ThresholdCase c = GetParam();
    int32_t decision = -1;
    uint16_t threshold = 0;
    ASSERT_EQ(
        pb_verifier_decision_from_score(nullptr, c.threshold, c.templates, c.level, xs_table(), &decision, &threshold),
        PB_RC_OK);
    EXPECT_EQ(threshold, c.threshold);
    EXPECT_EQ(decision, 0) << "a score equal to the threshold is rejected";

    ASSERT_EQ(pb_verifier_decision_from_score(nullptr, static_cast<uint16_t>(c.threshold + 1), c.templates, c.level,
                                              xs_table(), &decision, nullptr),
              PB_RC_OK);
    EXPECT_EQ(decision, 1);
}

INSTANTIATE_TEST_SUITE_P(SensorXs, DecisionThreshold, ::testing::ValuesIn(kThresholdCases));

TEST(DecisionFromScore, ErrorsClearOutputsAndNeverCrash) {
    pb_threshold_table empty_last = pb_vermodel_thresholds_sensor_xs_ehmhr;
    empty_last.rows[6][27] = 0;

    struct Case {
        const pb_threshold_row *table;
        int32_t level;
        pb_rc rc;
    } cases[] = {
        {nullptr, 13, PB_RC_FAILED},
        {empty_last.rows, 13, PB_RC_NOT_SUPPORTED},
        {xs_table(), 28, PB_RC_BAD_ARGUMENT},
        {xs_table(), -1, PB_RC_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        int32_t decision = 1;
        uint16_t threshold = 0;
        EXPECT_EQ(pb_verifier_decision_from_score(nullptr, 60000, 1, c.level, c.table, &decision, &threshold), c.rc);
        EXPECT_EQ(decision, 0);
        EXPECT_EQ(threshold, 0xFFFF);
    }

    // No decision output: never written through, and the table checks still come first.
    for (const Case &c : {Case{nullptr, 13, PB_RC_FAILED}, Case{empty_last.rows, 13, PB_RC_NOT_SUPPORTED},
                          Case{xs_table(), 13, PB_RC_BAD_ARGUMENT}}) {
        uint16_t threshold = 0;
        EXPECT_EQ(pb_verifier_decision_from_score(nullptr, 60000, 1, c.level, c.table, nullptr, &threshold), c.rc);
        EXPECT_EQ(threshold, 0xFFFF);
    }
}

TEST(DecisionFromScore, MissingThresholdInEitherRowFails) {
    pb_threshold_table t = pb_vermodel_thresholds_sensor_xs_ehmhr;
    t.rows[0][5] = PB_THRESHOLD_NONE;  // used alone for 1 template, as lower row for 2
    t.rows[3][7] = PB_THRESHOLD_NONE;  // upper row for 5..8, lower for 9..16
    int32_t decision;
    EXPECT_EQ(pb_verifier_decision_from_score(nullptr, 100, 1, 5, t.rows, &decision, nullptr), PB_RC_FAILED);
    EXPECT_EQ(pb_verifier_decision_from_score(nullptr, 100, 2, 5, t.rows, &decision, nullptr), PB_RC_FAILED);
    EXPECT_EQ(pb_verifier_decision_from_score(nullptr, 100, 3, 5, t.rows, &decision, nullptr), PB_RC_OK);
    EXPECT_EQ(pb_verifier_decision_from_score(nullptr, 100, 6, 7, t.rows, &decision, nullptr), PB_RC_FAILED);
    EXPECT_EQ(pb_verifier_decision_from_score(nullptr, 100, 12, 7, t.rows, &decision, nullptr), PB_RC_FAILED);
    EXPECT_EQ(pb_verifier_decision_from_score(nullptr, 100, 17, 7, t.rows, &decision, nullptr), PB_RC_OK);
}

TEST(DecisionFromScore, ExtrapolationSaturatesInsteadOfWrapping) {
    // Rows for 32 and 64 templates at 30000 and 60000 (level 20): for 255 templates the line
    // reaches 60000 + 30000 * 223 / 32 = 269062, whose low 16 bits (6918) would accept a
    // score of 7000.
    pb_threshold_table t = pb_vermodel_thresholds_sensor_xs_ehmhr;
    t.rows[5][20] = 30000;
    t.rows[6][20] = 60000;
    int32_t decision = 1;
    uint16_t threshold = 0;
    ASSERT_EQ(pb_verifier_decision_from_score(nullptr, 7000, 255, 20, t.rows, &decision, &threshold), PB_RC_OK);
    EXPECT_EQ(threshold, 0xFFFF);
    EXPECT_EQ(decision, 0);
    ASSERT_EQ(pb_verifier_decision_from_score(nullptr, 0xFFFF, 255, 20, t.rows, &decision, &threshold), PB_RC_OK);
    EXPECT_EQ(decision, 0) << "no score exceeds a saturated threshold";
    // Inside 16 bits the extrapolation is exact: 60000 + 1000 * 68 / 32 = 62125.
    t.rows[5][21] = 60000;
    t.rows[6][21] = 61000;
    ASSERT_EQ(pb_verifier_decision_from_score(nullptr, 62126, 100, 21, t.rows, &decision, &threshold), PB_RC_OK);
    EXPECT_EQ(threshold, 62125);
    EXPECT_EQ(decision, 1);
}

// A column that falls between the rows for 32 and 64 templates (our tables never do) must
// not extrapolate below the 64-template row: 5000 + (3000 - 5000) * 223 / 32 is negative
// and would accept every score.
TEST(DecisionFromScore, FallingColumnAbove64TemplatesFailsClosed) {
    pb_threshold_table t = pb_vermodel_thresholds_sensor_xs_ehmhr;
    t.rows[5][20] = 5000;
    t.rows[6][20] = 3000;
    const struct {
        uint8_t templates;
        uint16_t threshold;
    } cases[] = {
        {48, 4000},  // between the rows: 5000 - 2000 * 16 / 32
        {64, 3000},
        {65, 3000},  // extrapolated to 2938
        {255, 3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.templates));
        int32_t decision = 1;
        uint16_t threshold = 0;
        ASSERT_EQ(pb_verifier_decision_from_score(nullptr, c.threshold, c.templates, 20, t.rows, &decision, &threshold),
                  PB_RC_OK);
        EXPECT_EQ(threshold, c.threshold);
        EXPECT_EQ(decision, 0);
    }
}

// ---------------------------------------------------------------------------------------
// FAR shift.

TEST(FarShift, ClampsToLevelsAndKeepsNoLevel) {
    struct Case {
        int32_t level;
        int16_t shift;
        int32_t expected;
    } cases[] = {
        {28, 5, 28}, {28, -30, 28},   {26, 5, 27},    {1, -3, 0}, {13, 2, 15},   {13, 0, 13},
        {0, -1, 0},  {27, 32767, 27}, {0, -32768, 0}, {-5, 7, 2}, {40, -20, 20},  // no level is only 28 itself
    };
    for (const Case &c : cases)
        EXPECT_EQ(pb_far_shift(c.level, c.shift), c.expected) << c.level << " shifted by " << c.shift;
}

// ---------------------------------------------------------------------------------------
// Linear scoring.

// The two known entries of the ehm-family model: means and scales in 16.16.
constexpr pb_ml_linear_model kTwoEntries[2] = {
    {0, 2864, 747785, 11913205, 4100, 1581},
    {0, 222, 224716, 2360631, 11461, -4489},
};

struct PredictCase {
    uint16_t f0, f1;
    uint16_t linear;     // linear model, weight mode 1, offset 4096
    uint16_t quadratic;  // quadratic model, weight mode 1, offset 4096
};

// Worked by hand, e.g. {100, 10}:
//   d0 = 100<<16 - 747785 = 5805815, t0 = 4100 * d0 / 11913205 = 1998
//   d1 = 10<<16 - 224716 = 430644,   t1 = 11461 * d1 / 2360631 = 2090
//   linear: W = (4100 + 11461) / 8 = 1945, 4088 * 4096 / 1945 = 8608, + 4096 = 12704
//   q0 = (d0 * d0 / 11913205) * 1581 / 11913205 = 2829422 * 1581 / 11913205 = 375
//   q1 = (d1 * d1 / 2360631) * -4489 / 2360631 = 78561 * -4489 / 2360631 = -149 (toward 0)
//   quadratic: W = 21631 / 8 = 2703, 4314 * 4096 / 2703 = 6537, + 4096 = 10633
// and {5, 1}, both below the mean: t0 = -(4100 * 420105 / 11913205) = -144,
//   t1 = -(11461 * 159180 / 2360631) = -772, -916 * 4096 / 1945 = -1929 (toward 0) -> 2167.
constexpr PredictCase kPredictCases[] = {
    {100, 10, 12704, 10633},      {5, 1, 2167, 2680},        {0, 0, 1258, 2002},
    {400, 40, 47056, 38944},      {2864, 222, 65535, 65535},  // clamped to 0..65535
    {5000, 300, 65535, 65535},                                // above the high clamps: same as the clamps
    {65535, 65535, 65535, 65535},                             // strongest features read as unsigned, not as -1
};

class PredictLinearScore : public ::testing::TestWithParam<PredictCase> {};

TEST_P(PredictLinearScore, MatchesHandComputation) {
    const PredictCase c = GetParam();
    const uint16_t f[2] = {c.f0, c.f1};
    EXPECT_EQ(pb_ml_predict_linear_score(f, kTwoEntries, nullptr, 2, 1), c.linear);
    EXPECT_EQ(pb_ml_predict_linear_score(f, nullptr, kTwoEntries, 2, 1), c.quadratic);
    // The _ex form is the quadratic form with the caller's offset.
    const int32_t without_offset = c.quadratic == 65535 ? 65535 : c.quadratic - 4096;
    EXPECT_EQ(pb_ml_predict_linear_score_ex(f, 2, kTwoEntries, 0), without_offset < 0 ? 0 : without_offset);
}

INSTANTIATE_TEST_SUITE_P(EhmEntries, PredictLinearScore, ::testing::ValuesIn(kPredictCases));

TEST(PredictLinearScoreRules, ModelChoiceAndCount) {
    const uint16_t f[2] = {100, 10};
    EXPECT_EQ(pb_ml_predict_linear_score(f, kTwoEntries, kTwoEntries, 2, 1), 0) << "both models";
    EXPECT_EQ(pb_ml_predict_linear_score(f, nullptr, nullptr, 2, 1), 0) << "no model";
    EXPECT_EQ(pb_ml_predict_linear_score(f, kTwoEntries, nullptr, 0, 1), 0) << "no features";
    EXPECT_EQ(pb_ml_predict_linear_score_ex(f, 0, kTwoEntries, 4096), 0);
    EXPECT_EQ(pb_ml_predict_linear_score_ex(f, 2, nullptr, 4096), 0);
    // One feature only: the first entry alone, linear: 1998 * 4096 / (4100 / 8 = 512) + 4096.
    EXPECT_EQ(pb_ml_predict_linear_score(f, kTwoEntries, nullptr, 1, 1), 1998 * 4096 / 512 + 4096);
}

TEST(PredictLinearScoreRules, LowClampAndWeightModes) {
    // Entry centred on 100 with spread 50 (16.16), clamped to 40..160, weight 64.
    const pb_ml_linear_model m[1] = {{40, 160, 100u << 16, 50u << 16, 64, 0}};
    const uint16_t below[1] = {3};  // counts as 40: (64 * 60 / 50) -> -76, W = 64 / 8 = 8
    const uint16_t at_low[1] = {40};
    EXPECT_EQ(pb_ml_predict_linear_score(below, m, nullptr, 1, 1),
              pb_ml_predict_linear_score(at_low, m, nullptr, 1, 1));
    EXPECT_EQ(pb_ml_predict_linear_score(below, m, nullptr, 1, 1), 0) << "-76 * 4096 / 8 + 4096 clamps to 0";
    // Weight mode 2 keeps W = 64: -76 * 4096 / 64 + 4096 = -768.
    EXPECT_EQ(pb_ml_predict_linear_score(below, m, nullptr, 1, 2), 0);
    const uint16_t near[1] = {99};  // d = 1.0 -> 64 / 50 = 1 (truncated), negated
    EXPECT_EQ(pb_ml_predict_linear_score(near, m, nullptr, 1, 2), -1 * 4096 / 64 + 4096);
    // Weight mode 0 sums signed weights and does not divide by 8.
    const pb_ml_linear_model neg[1] = {{0, 1000, 0, 100u << 16, -64, 0}};
    const uint16_t f[1] = {50};  // t = -64 * 50 / 100 = -32; W = -64
    EXPECT_EQ(pb_ml_predict_linear_score(f, neg, nullptr, 1, 0), -32 * 4096 / -64 + 4096);
    // Weight mode 1 takes |w| / 8 = 8: -32 * 4096 / 8 + 4096 < 0.
    EXPECT_EQ(pb_ml_predict_linear_score(f, neg, nullptr, 1, 1), 0);
}

TEST(PredictLinearScoreRules, ZeroScaleDropsTermsButNotWeight) {
    const pb_ml_linear_model m[2] = {kTwoEntries[0], {0, 222, 224716, 0, 11461, -4489}};
    const uint16_t f[2] = {100, 10};
    // Only t0 = 1998 and q0 = 375 remain; W still counts all four weights: 2703.
    EXPECT_EQ(pb_ml_predict_linear_score(f, nullptr, m, 2, 1), (1998 + 375) * 4096 / 2703 + 4096);
}

TEST(PredictLinearScoreRules, ZeroWeightSumGivesZeroNotACrash) {
    // |4| + |3| = 7, divided by 8 truncates to 0.
    const pb_ml_linear_model m[2] = {{0, 100, 0, 1u << 16, 4, 0}, {0, 100, 0, 1u << 16, 3, 0}};
    const uint16_t f[2] = {50, 50};
    EXPECT_EQ(pb_ml_predict_linear_score(f, m, nullptr, 2, 1), 0);
    EXPECT_EQ(pb_ml_predict_linear_score_ex(f, 2, m, 4096), 0);
    const pb_ml_linear_model cancel[2] = {{0, 100, 0, 1u << 16, 40, 0}, {0, 100, 0, 1u << 16, -40, 0}};
    EXPECT_EQ(pb_ml_predict_linear_score(f, cancel, nullptr, 2, 0), 0) << "signed weights summing to 0";

    const pb_vermodel vm = {nullptr, 0, 2, m, nullptr, 1, nullptr};
    uint16_t score = 1;
    EXPECT_EQ(pb_verifier_verify_feature_scores(nullptr, f, 2, &vm, &score), PB_RC_NOT_SUPPORTED);
    EXPECT_EQ(score, 0);
}

TEST(PredictLinearScoreRules, ExtremeModelsWrapInsteadOfTrapping) {
    // Signed weights summing to -1 with A = 32 * 2^46 = 2^51: A * 4096 is INT64_MIN, whose
    // division by -1 traps in 64 bits; the true quotient 2^63 clamps to 65535.
    pb_ml_linear_model m[65];
    for (int i = 0; i < 32; i++) m[i] = {0, 0, 1u << 31, 1, -32768, 0};  // feature 0 below the mean: +32768 * 2^31
    for (int i = 32; i < 64; i++) m[i] = {0, 0, 0, 0, 32767, 0};         // weight only
    m[64] = {0, 0, 0, 0, 31, 0};
    const uint16_t zeros[65] = {};
    EXPECT_EQ(pb_ml_predict_linear_score(zeros, m, nullptr, 65, 0), 65535);

    // Quadratic terms near 2^61 each: eight of them overflow the 64-bit accumulator, which
    // wraps as a 64-bit register does (here to a score of 0) instead of overflowing.
    pb_ml_linear_model q[8];
    for (auto &e : q) e = {0, 0, 0xFFFFFFFFu, 4, 0, 32767};
    EXPECT_EQ(pb_ml_predict_linear_score(zeros, nullptr, q, 8, 1), 0);
}

// ---------------------------------------------------------------------------------------
// Vermodel lookup and the verifier steps, with fake verifier tables.

uint16_t g_fake_count;
pb_rc g_fake_extract_rc;
pb_alignment *g_made_alignment;
bool g_fake_fail_after_outputs;  // fails although it has written its outputs

// In/out alignment: the one held is released before a new one is written.
pb_rc fake_extract(pb_session *, pb_template *, pb_template *, uint16_t **scores, uint8_t *count,
                   pb_alignment **alignment) {
    if (alignment) {
        pb_alignment_delete(*alignment);
        *alignment = nullptr;
    }
    if (g_fake_extract_rc != PB_RC_OK) return g_fake_extract_rc;
    auto *v = static_cast<uint16_t *>(lib_malloc(g_fake_count * sizeof(uint16_t)));
    if (!v) return PB_RC_NO_MEMORY;
    for (uint16_t i = 0; i < g_fake_count; i++) v[i] = i < 2 ? (i == 0 ? 100 : 10) : 0;
    if (alignment && !(*alignment = g_made_alignment = pb_alignment_create(3, 4, 5))) {
        lib_free(v);
        return PB_RC_NO_MEMORY;
    }
    *scores = v;
    *count = static_cast<uint8_t>(g_fake_count);
    return g_fake_fail_after_outputs ? PB_RC_MALFORMED : PB_RC_OK;
}

pb_rc fake_verify(pb_session *session, pb_template *, pb_template *, const uint16_t *scores, uint8_t count,
                  const pb_vermodel *vermodel, uint16_t *score) {
    return pb_verifier_verify_feature_scores(session, scores, count, vermodel, score);
}

const pb_verifierI kFakeA = {fake_extract, fake_verify};
const pb_verifierI kFakeB = {fake_extract, fake_verify};

const pb_vermodel kModelA0 = {&kFakeA, 0, 2, nullptr, kTwoEntries, 1, nullptr};
const pb_vermodel kModelB0 = {&kFakeB, 0, 2, kTwoEntries, nullptr, 1, nullptr};
const pb_vermodel kModelB1 = {&kFakeB, 1, 2, nullptr, kTwoEntries, 1, nullptr};
const pb_vermodel kModelA0Again = {&kFakeA, 0, 2, kTwoEntries, nullptr, 1, nullptr};
const pb_vermodel kNoModel = {&kFakeA, 0, 2, nullptr, nullptr, 1, nullptr};
const pb_vermodel *const kList[] = {&kModelA0, &kModelB0, &kModelB1, &kModelA0Again, nullptr};

TEST(VermodelLookup, FirstRecordOfVerifierAndVariant) {
    EXPECT_EQ(pb_verifierI_get_vermodel(kList, &kFakeA, 0), &kModelA0);
    EXPECT_EQ(pb_verifierI_get_vermodel(kList, &kFakeB, 0), &kModelB0);
    EXPECT_EQ(pb_verifierI_get_vermodel(kList, &kFakeB, 1), &kModelB1);
    EXPECT_EQ(pb_verifierI_get_vermodel(kList, &kFakeA, 1), nullptr) << "only variant 0 records";
    EXPECT_EQ(pb_verifierI_get_vermodel(nullptr, &kFakeA, 0), nullptr);
    // Identity is the table's address, not its contents.
    const pb_verifierI copy = kFakeA;
    EXPECT_EQ(pb_verifierI_get_vermodel(kList, &copy, 0), nullptr);
}

TEST(VerifyFeatureScores, ScoresWithTheVermodelsModel) {
    const uint16_t f[2] = {100, 10};
    uint16_t score = 1;
    EXPECT_EQ(pb_verifier_verify_feature_scores(nullptr, f, 2, &kModelA0, &score), PB_RC_OK);
    EXPECT_EQ(score, 10633);
    EXPECT_EQ(pb_verifier_verify_feature_scores(nullptr, f, 2, &kModelB0, &score), PB_RC_OK);
    EXPECT_EQ(score, 12704);
    EXPECT_EQ(pb_verifier_verify_feature_scores(nullptr, f, 2, &kNoModel, &score), PB_RC_NO_MODEL);
    EXPECT_EQ(score, 0);
    // More scores than the model has entries would read past the model.
    const uint16_t f3[3] = {100, 10, 7};
    score = 1;
    EXPECT_EQ(pb_verifier_verify_feature_scores(nullptr, f3, 3, &kModelA0, &score), PB_RC_NOT_SUPPORTED);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(pb_verifier_verify_feature_scores(nullptr, f, 2, nullptr, &score), PB_RC_NO_MODEL);
    EXPECT_EQ(pb_verifier_verify_feature_scores(nullptr, f, 2, &kModelA0, nullptr), PB_RC_BAD_ARGUMENT);
}

TEST(RawSimilarityScore, BothStepsAndTheVectorIsFreed) {
    halvo::test::AllocHook hook;
    struct Case {
        uint16_t count;
        pb_rc extract_rc;
        const pb_vermodel *vermodel;
        pb_rc rc;
        uint16_t score;
    } cases[] = {
        {2, PB_RC_OK, &kModelA0, PB_RC_OK, 10633},
        {3, PB_RC_OK, &kModelA0, PB_RC_NOT_SUPPORTED, 0},  // count differs from the model's
        {2, PB_RC_OK, &kNoModel, PB_RC_NOT_SUPPORTED, 0},
        {2, PB_RC_OK, nullptr, PB_RC_NOT_SUPPORTED, 0},       // no vermodel: no model either
        {2, PB_RC_MALFORMED, &kModelA0, PB_RC_MALFORMED, 0},  // extraction failure passed on
    };
    for (const Case &c : cases) {
        g_fake_count = c.count;
        g_fake_extract_rc = c.extract_rc;
        uint16_t score = 1;
        // The output starts from none: what the slot held is not passed to the verifier.
        static bool stale_released;
        stale_released = false;
        pb_alignment stale{1, 0, 0, 0, [](pb_alignment *) { stale_released = true; }};
        pb_alignment *alignment = &stale;
        g_made_alignment = nullptr;
        EXPECT_EQ(
            pb_verifier_get_raw_similarity_score(nullptr, &kFakeA, c.vermodel, nullptr, nullptr, &score, &alignment),
            c.rc);
        EXPECT_EQ(score, c.score);
        EXPECT_FALSE(stale_released);
        if (c.rc == PB_RC_OK) {
            ASSERT_NE(alignment, nullptr);
            EXPECT_EQ(alignment, g_made_alignment);
            pb_alignment_delete(alignment);
        } else {
            EXPECT_EQ(alignment, nullptr) << "a failure hands out no alignment";
        }
        EXPECT_EQ(hook.live(), 0);
    }
    g_fake_count = 2;
    g_fake_extract_rc = PB_RC_OK;
    uint16_t score;
    EXPECT_EQ(pb_verifier_get_raw_similarity_score(nullptr, &kFakeA, &kModelA0, nullptr, nullptr, &score, nullptr),
              PB_RC_OK);
    EXPECT_EQ(score, 10633);
    EXPECT_EQ(pb_verifier_get_raw_similarity_score(nullptr, nullptr, &kModelA0, nullptr, nullptr, &score, nullptr),
              PB_RC_BAD_ARGUMENT);
    hook.reset_counts();
    hook.fail_at(1);
    EXPECT_EQ(pb_verifier_get_raw_similarity_score(nullptr, &kFakeA, &kModelA0, nullptr, nullptr, &score, nullptr),
              PB_RC_NO_MEMORY);
    EXPECT_EQ(hook.live(), 0);
    // An extraction that fails after writing its vector and alignment: both are released and
    // neither is handed out.
    hook.fail_at(0);
    hook.reset_counts();
    g_fake_fail_after_outputs = true;
    pb_alignment *alignment = nullptr;
    EXPECT_EQ(pb_verifier_get_raw_similarity_score(nullptr, &kFakeA, &kModelA0, nullptr, nullptr, &score, &alignment),
              PB_RC_MALFORMED);
    g_fake_fail_after_outputs = false;
    EXPECT_EQ(alignment, nullptr);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(hook.live(), 0);
}

// ---------------------------------------------------------------------------------------
// Tables and models of the live algorithms.

struct LiveTable {
    const char *name;
    const pb_threshold_table *table;
    uint16_t level13[PB_THRESHOLD_ROWS];
};

const LiveTable kLiveTables[] = {
    {"sensor_xs_ehmhr", &pb_vermodel_thresholds_sensor_xs_ehmhr, {4581, 4987, 5121, 5219, 5252, 5325, 5542}},
    {"sensor_m_ehm", &pb_vermodel_thresholds_sensor_m_ehm, {5112, 5608, 5782, 5898, 5997, 6049, 6196}},
    {"sensor_m_spectral", &pb_vermodel_thresholds_sensor_m_spectral, {7476, 8254, 8568, 8826, 8979, 9110, 9596}},
    {"sensor_m_ehmhr", &pb_vermodel_thresholds_sensor_m_ehmhr, {4849, 5299, 5437, 5556, 5600, 5659, 5907}},
    {"neo_xs_ehm", &pb_vermodel_thresholds_neo_xs_ehm, {5210, 5673, 5853, 5951, 5996, 6062, 6183}},
    {"neo_xs_neo", &pb_vermodel_thresholds_neo_xs_neo, {4434, 4831, 4924, 5020, 5043, 5071, 5158}},
    {"neo_s_ehm", &pb_vermodel_thresholds_neo_s_ehm, {5067, 5594, 5739, 5830, 5911, 5992, 6104}},
    {"neo_s_neo", &pb_vermodel_thresholds_neo_s_neo, {4497, 4923, 5027, 5112, 5145, 5239, 5315}},
    {"neo_m_neo", &pb_vermodel_thresholds_neo_m_neo, {4292, 4704, 4805, 4883, 4919, 4925, 5014}},
};

class LiveThresholdTable : public ::testing::TestWithParam<LiveTable> {};

TEST_P(LiveThresholdTable, ShapeAndCalibratedColumn) {
    const LiveTable &t = GetParam();
    const pb_threshold_row *rows = t.table->rows;
    EXPECT_NE(rows[PB_THRESHOLD_ROWS - 1][PB_FAR_LEVEL_MAX], 0) << "usable table";
    for (int r = 0; r < PB_THRESHOLD_ROWS; r++) {
        EXPECT_EQ(rows[r][0], 0) << "row " << r;
        EXPECT_EQ(rows[r][13], t.level13[r]) << "row " << r;
        for (int l = 0; l < PB_FAR_LEVEL_COUNT; l++) {
            EXPECT_NE(rows[r][l], PB_THRESHOLD_NONE);
            if (r > 0) {
                EXPECT_GE(rows[r][l], rows[r - 1][l]) << "row " << r << " level " << l;
            }
            if (l > 0) {
                EXPECT_GE(rows[r][l], rows[r][l - 1]) << "row " << r << " level " << l;
            }
        }
    }
}

std::string live_table_name(const ::testing::TestParamInfo<LiveTable> &p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(All, LiveThresholdTable, ::testing::ValuesIn(kLiveTables), live_table_name);

TEST(LiveVermodelData, SensorXsTableAndKnownModelEntries) {
    // Spot checks of the calibrated table, one per row.
    const pb_threshold_row *x = xs_table();
    EXPECT_EQ(x[0][1], 2520);
    EXPECT_EQ(x[1][17], 5388);
    EXPECT_EQ(x[2][27], 6614);
    EXPECT_EQ(x[3][16], 5577);
    EXPECT_EQ(x[4][14], 5403);
    EXPECT_EQ(x[5][17], 5859);
    EXPECT_EQ(x[6][27], 6844);

    static_assert(sizeof(pb_ml_linear_model) == 16);
    static_assert(sizeof(pb_vermodel_model_sensor_xs_ehmhr) / sizeof(pb_ml_linear_model) == 30);
    static_assert(sizeof(pb_vermodel_model_sensor_m_spectral) / sizeof(pb_ml_linear_model) == 17);
    static_assert(sizeof(pb_vermodel_model_neo_m_neo) / sizeof(pb_ml_linear_model) == 57);
    EXPECT_EQ(std::memcmp(pb_vermodel_model_sensor_xs_ehmhr, kTwoEntries, sizeof(kTwoEntries)), 0);

    // Every live model gives a positive weight sum, so scoring never meets a zero divisor.
    const struct {
        const pb_ml_linear_model *model;
        uint8_t count;
    } models[] = {
        {pb_vermodel_model_sensor_xs_ehmhr, 30},   {pb_vermodel_model_sensor_m_ehm, 30},
        {pb_vermodel_model_sensor_m_spectral, 17}, {pb_vermodel_model_sensor_m_ehmhr, 30},
        {pb_vermodel_model_neo_xs_ehm, 30},        {pb_vermodel_model_neo_xs_neo, 57},
        {pb_vermodel_model_neo_s_ehm, 30},         {pb_vermodel_model_neo_s_neo, 57},
        {pb_vermodel_model_neo_m_neo, 57},
    };
    const uint16_t features[57] = {};
    for (const auto &m : models) {
        const pb_vermodel vm = {nullptr, 0, m.count, nullptr, m.model, 1, nullptr};
        uint16_t score;
        EXPECT_EQ(pb_verifier_verify_feature_scores(nullptr, features, m.count, &vm, &score), PB_RC_OK);
    }
}

// The lists link (they name every verifier table by address) and hold, in order, the
// verifier, feature count, model and table of each live algorithm.
TEST(LiveVermodelData, ListsNameTheirVerifiersModelsAndTables) {
    struct Entry {
        const pb_verifierI *verifier;
        uint16_t count;
        const pb_ml_linear_model *model;
        const pb_threshold_table *table;
    };
    const struct {
        pb_vermodel_list list;
        std::vector<Entry> entries;
    } lists[] = {
        {pb_vermodels_sensor_xs,
         {{&ehmhr_verifier, 30, pb_vermodel_model_sensor_xs_ehmhr, &pb_vermodel_thresholds_sensor_xs_ehmhr}}},
        {pb_vermodels_sensor_m,
         {{&ehm_verifier, 30, pb_vermodel_model_sensor_m_ehm, &pb_vermodel_thresholds_sensor_m_ehm},
          {&spectral_verifier, 17, pb_vermodel_model_sensor_m_spectral, &pb_vermodel_thresholds_sensor_m_spectral},
          {&ehmhr_verifier, 30, pb_vermodel_model_sensor_m_ehmhr, &pb_vermodel_thresholds_sensor_m_ehmhr}}},
        {pb_vermodels_neo_xs,
         {{&ehm_verifier, 30, pb_vermodel_model_neo_xs_ehm, &pb_vermodel_thresholds_neo_xs_ehm},
          {&neo_verifier, 57, pb_vermodel_model_neo_xs_neo, &pb_vermodel_thresholds_neo_xs_neo}}},
        {pb_vermodels_neo_s,
         {{&ehm_verifier, 30, pb_vermodel_model_neo_s_ehm, &pb_vermodel_thresholds_neo_s_ehm},
          {&neo_verifier, 57, pb_vermodel_model_neo_s_neo, &pb_vermodel_thresholds_neo_s_neo}}},
        {pb_vermodels_neo_m,
         {{&ehm_verifier, 30, pb_vermodel_model_sensor_m_ehm, &pb_vermodel_thresholds_sensor_m_ehm},
          {&neo_verifier, 57, pb_vermodel_model_neo_m_neo, &pb_vermodel_thresholds_neo_m_neo}}},
    };
    for (const auto &l : lists) {
        size_t i = 0;
        for (; l.list[i] != nullptr; ++i) {
            SCOPED_TRACE(i);
            ASSERT_LT(i, l.entries.size());
            const pb_vermodel &v = *l.list[i];
            const Entry &e = l.entries[i];
            EXPECT_EQ(v.verifier, e.verifier);
            EXPECT_EQ(v.variant, 0);
            EXPECT_EQ(v.nbr_of_feature_scores, e.count);
            EXPECT_EQ(v.linear_model, nullptr);
            EXPECT_EQ(v.quadratic_model, e.model);
            EXPECT_EQ(v.weight_mode, 1);
            EXPECT_EQ(v.threshold_table, e.table->rows);
            EXPECT_EQ(pb_verifierI_get_vermodel(l.list, e.verifier, 0), l.list[i]);
        }
        EXPECT_EQ(i, l.entries.size());
    }
    EXPECT_EQ(pb_vermodels_neo_m[0], pb_vermodels_sensor_m[0]) << "neo m shares sensor m's ehm record";
}

}  // namespace
