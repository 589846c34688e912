/*
 * Checks the shipped lists of verifier models, both as data and by the scores they produce.
 * validate() turns one record into a list of problem texts, validate_list() runs it over a
 * null-terminated list and looks for duplicates, and a parameterised test applies that to each
 * list in kShipped. A second test damages copies of a good record to show that validate() notices.
 * The last test runs the real scoring function on made-up features. A new list is covered only
 * once it is added to kShipped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pb_vermodel.h"

namespace {

// Feature count each combined verifier delivers.
int feature_count(const pb_verifierI *v) {
    if (v == &ehm_verifier || v == &ehmhr_verifier) return 30;
    if (v == &neo_verifier) return 57;
    if (v == &spectral_verifier) return 17;
    // An unknown verifier gives -1, which matches no real count, so it surfaces as a feature count
    // problem.
    return -1;
}

// What every shipped model must satisfy until, and after, calibration. Returns the problems.
std::vector<std::string> validate(const pb_vermodel &m) {
    std::vector<std::string> bad;
    const pb_ml_linear_model *model = m.quadratic_model ? m.quadratic_model : m.linear_model;
    // Equal answers mean that both pointers are set or both are null, and each is a fault. With
    // both set, the checks below use the quadratic model.
    if ((m.linear_model != nullptr) == (m.quadratic_model != nullptr)) bad.push_back("not exactly one model");
    if (feature_count(m.verifier) != m.nbr_of_feature_scores) bad.push_back("feature count");
    if (m.weight_mode != 1) bad.push_back("weight mode");
    if (!m.threshold_table) {
        bad.push_back("no threshold table");
    } else {
        // Each cell is compared with the one above and the one to its left, so a clean table never
        // falls in either direction, though equal neighbours are allowed. The last cell is then
        // the largest, which the score test below relies on.
        const pb_threshold_row *t = m.threshold_table;
        if (t[PB_THRESHOLD_ROWS - 1][PB_FAR_LEVEL_MAX] == 0) bad.push_back("last entry 0");
        for (int r = 0; r < PB_THRESHOLD_ROWS; ++r) {
            if (t[r][0] != 0) bad.push_back("column 0 of row " + std::to_string(r));
            for (int l = 0; l < PB_FAR_LEVEL_COUNT; ++l) {
                const std::string at = " at row " + std::to_string(r) + " level " + std::to_string(l);
                if (t[r][l] == PB_THRESHOLD_NONE) bad.push_back("no threshold" + at);
                if (r > 0 && t[r][l] < t[r - 1][l]) bad.push_back("falls down the column" + at);
                if (l > 0 && t[r][l] < t[r][l - 1]) bad.push_back("falls along the row" + at);
            }
        }
    }
    // The problems found so far are still returned; without a model there are no entries to check.
    if (!model) return bad;
    int64_t weights = 0;
    for (int i = 0; i < m.nbr_of_feature_scores; ++i) {
        const pb_ml_linear_model &e = model[i];
        const std::string at = " of entry " + std::to_string(i);
        if (e.low_clamp > e.high_clamp) bad.push_back("clamps" + at);
        // If the clamps are the wrong way round, this difference wraps to a huge number and the
        // entry is reported for its scale as well.
        const uint64_t range = (uint64_t{e.high_clamp} - e.low_clamp) << 16;
        if (e.scale < 65536u || e.scale < range / 64) bad.push_back("scale" + at);
        // Weights count by size, not sign, so that large opposite weights do not cancel: -3 and 5
        // add 8 to the sum.
        weights += e.linear_weight < 0 ? -e.linear_weight : e.linear_weight;
        if (m.quadratic_model) weights += e.quadratic_weight < 0 ? -e.quadratic_weight : e.quadratic_weight;
    }
    // The divisor of the score is W / 8; far above 0 keeps the score's steps fine.
    if (weights / 8 < 1024) bad.push_back("weight sum " + std::to_string(weights));
    return bad;
}

std::vector<std::string> validate_list(pb_vermodel_list list) {
    std::vector<std::string> bad;
    for (size_t i = 0; list[i]; ++i) {
        for (const std::string &b : validate(*list[i])) bad.push_back("record " + std::to_string(i) + ": " + b);
        // Comparing only with earlier records reports each repeated pair once, at the later
        // record.
        for (size_t j = 0; j < i; ++j) {
            if (list[j]->verifier == list[i]->verifier && list[j]->variant == list[i]->variant)
                bad.push_back("record " + std::to_string(i) + " repeats a verifier and variant");
        }
    }
    return bad;
}

// The name becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
struct Shipped {
    const char *name;
    pb_vermodel_list list;
};

const Shipped kShipped[] = {
    {"sensor_xs", pb_vermodels_sensor_xs},
    {"sensor_m", pb_vermodels_sensor_m},
    {"neo_xs", pb_vermodels_neo_xs},
    {"neo_s", pb_vermodels_neo_s},
    {"neo_m", pb_vermodels_neo_m},
    {"square_xl", pb_vermodels_square_xl},
    {"square_l", pb_vermodels_square_l},
    {"swipe", pb_vermodels_swipe},
    {"square_m_ehmhr", pb_vermodels_square_m_ehmhr},
    {"square_m_ehm", pb_vermodels_square_m_ehm},
    {"square_s_ehmhr", pb_vermodels_square_s_ehmhr},
    {"square_s_ehm", pb_vermodels_square_s_ehm},
    {"square_s_fehm", pb_vermodels_square_s_fehm},
    {"square_xs_ehm", pb_vermodels_square_xs_ehm},
    {"square_xxs_ehm", pb_vermodels_square_xxs_ehm},
    {"rectangular_m", pb_vermodels_rectangular_m},
    {"rectangular_m_ehm", pb_vermodels_rectangular_m_ehm},
    {"rectangular_s", pb_vermodels_rectangular_s},
    {"rectangular_s_ehm", pb_vermodels_rectangular_s_ehm},
    {"spectral", pb_vermodels_spectral},
    {"spectral_linear", pb_vermodels_spectral_linear},
};

class ShippedVermodels : public ::testing::TestWithParam<Shipped> {};

TEST_P(ShippedVermodels, PassTheValidator) {
    const std::vector<std::string> bad = validate_list(GetParam().list);
    for (const std::string &b : bad) ADD_FAILURE() << b;
    // An empty list gives no problems above, so it has to be caught here.
    EXPECT_NE(GetParam().list[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(All, ShippedVermodels, ::testing::ValuesIn(kShipped),
                         [](const ::testing::TestParamInfo<Shipped> &p) { return std::string(p.param.name); });

// The validator itself sees each kind of fault.
TEST(VermodelValidator, FindsBrokenTablesAndModels) {
    // The copies below read 30 quadratic entries, so the chosen record must have a quadratic model
    // of that size. It must also pass unchanged, or the faults planted later would prove nothing.
    const pb_vermodel &good = *pb_vermodels_sensor_m[0];
    for (const std::string &b : validate(good)) ADD_FAILURE() << b;

    pb_threshold_table table;
    for (int r = 0; r < PB_THRESHOLD_ROWS; ++r)
        for (int l = 0; l < PB_FAR_LEVEL_COUNT; ++l) table.rows[r][l] = good.threshold_table[r][l];
    pb_ml_linear_model model[30];
    for (int i = 0; i < 30; ++i) model[i] = good.quadratic_model[i];

    // Each call starts from fresh copies, so one planted fault cannot hide behind another. The
    // record points at the local table and model, which last until validate() has returned. The
    // result only says how many problems were found, not which ones.
    auto with = [&](auto change) {
        pb_threshold_table t = table;
        pb_ml_linear_model m[30];
        for (int i = 0; i < 30; ++i) m[i] = model[i];
        pb_vermodel v = good;
        v.threshold_table = t.rows;
        v.quadratic_model = m;
        change(v, t, m);
        return validate(v).size();
    };
    EXPECT_GT(with([](pb_vermodel &, pb_threshold_table &t, pb_ml_linear_model *) { t.rows[3][0] = 1; }), 0u);
    EXPECT_GT(with([](pb_vermodel &, pb_threshold_table &t, pb_ml_linear_model *) { t.rows[6][27] = 0; }), 0u);
    EXPECT_GT(with([](pb_vermodel &, pb_threshold_table &t, pb_ml_linear_model *) { t.rows[2][9] = 0xFFFF; }), 0u);
    EXPECT_GT(with([](pb_vermodel &, pb_threshold_table &t, pb_ml_linear_model *) { t.rows[4][13] = 1; }), 0u);
    // One below the fixed minimum of 65536.
    EXPECT_GT(with([](pb_vermodel &, pb_threshold_table &, pb_ml_linear_model *m) { m[5].scale = 65535; }), 0u);
    EXPECT_GT(with([](pb_vermodel &, pb_threshold_table &, pb_ml_linear_model *m) {
                  // For a clamp range of 32767 the limit is 33553408, and this gives 33037201,
                  // just under it.
                  m[9].scale = (32767u << 16) / 65;  // below a 64th of the range
              }),
              0u);
    EXPECT_GT(with([](pb_vermodel &v, pb_threshold_table &, pb_ml_linear_model *m) { v.linear_model = m; }), 0u);
    // 29 no longer matches the verifier's 30, and being smaller it keeps the loop over the entries
    // inside the copied model.
    EXPECT_GT(with([](pb_vermodel &v, pb_threshold_table &, pb_ml_linear_model *) { v.nbr_of_feature_scores = 29; }),
              0u);
    EXPECT_GT(with([](pb_vermodel &, pb_threshold_table &, pb_ml_linear_model *m) {
                  for (int i = 0; i < 30; ++i) m[i].linear_weight = m[i].quadratic_weight = 0;
              }),
              0u);
}

// A pair whose features sit at the models' means (where strangers rarely reach) scores the
// 4096 base, below every level-13 threshold; one with a typical mate's evidence (mated
// minutiae, ridge-flow scores well above a stranger's, alignments that agree) scores above
// every threshold, and less when its two alignments part.
TEST(VermodelValidator, ProvisionalModelsOrderMatesAboveStrangers) {
    for (const Shipped &s : kShipped) {
        for (size_t i = 0; s.list[i]; ++i) {
            const pb_vermodel &m = *s.list[i];
            const pb_ml_linear_model *model = m.quadratic_model ? m.quadratic_model : m.linear_model;
            const auto n = static_cast<uint8_t>(m.nbr_of_feature_scores);
            // 57 is the largest feature count among the verifiers, so the arrays fit each record.
            uint16_t stranger[57] = {}, mate[57] = {};
            // The means carry 16 fraction bits, and the shift keeps the whole part. Both pairs
            // start out equal, so only the values set below separate their scores.
            for (int f = 0; f < n; ++f) stranger[f] = mate[f] = static_cast<uint16_t>(model[f].mean >> 16);
            // The spectral features use other positions: 15000, 210 and 28 go to 0, 2 and 3 here
            // and to 9, 11 and 12 in the other models.
            if (m.verifier == &spectral_verifier) {
                mate[0] = 15000;
                mate[2] = 210;
                mate[3] = 28;
            } else {
                mate[0] = 250;
                mate[1] = 60;
                mate[2] = 8;
                mate[9] = 15000;
                mate[11] = 210;
                mate[12] = 28;
                // Index 30 exists only in the 57-feature model; the others end at 29.
                if (n == 57) mate[30] = 13500;
            }
            uint16_t low = 0, high = 0;
            ASSERT_EQ(pb_verifier_verify_feature_scores(nullptr, stranger, n, &m, &low), PB_RC_OK);
            ASSERT_EQ(pb_verifier_verify_feature_scores(nullptr, mate, n, &m, &high), PB_RC_OK);
            // Thresholds do not fall down a column, so row 0 holds the lowest one for level 13,
            // and a score below it is below them all.
            EXPECT_LT(low, m.threshold_table[0][13]) << s.name << " " << i;
            EXPECT_GT(high, m.threshold_table[PB_THRESHOLD_ROWS - 1][PB_FAR_LEVEL_MAX]) << s.name << " " << i;
            // Alignments that part cost score.
            mate[n == 17 ? 0 : 26] = n == 17 ? mate[0] : 60;
            uint16_t parted = 0;
            ASSERT_EQ(pb_verifier_verify_feature_scores(nullptr, mate, n, &m, &parted), PB_RC_OK);
            if (n != 17) {
                EXPECT_LT(parted, high) << s.name << " " << i;
            }
        }
    }
}

}  // namespace
