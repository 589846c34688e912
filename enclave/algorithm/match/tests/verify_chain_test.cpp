#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_manager.h"
#include "pb_session.h"
#include "pb_template.h"
#include "pb_verify_chain.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

// ---- scripted fake verifiers --------------------------------------------------------------
//
// A fake subtemplate's bytes are its id, then per link k two big-endian scores {s, s2}. The
// feature-score extractor of link k hands out the vector {s, s2} and an alignment that moves
// by the id in x; the combined verifier of link k scores the sum of the accumulated even
// entries (primary model) or odd entries (a variant-2 model), so a passed-on vector shows in
// the next link's score.

struct Call {
    int link;
    int id;
};
std::vector<Call> g_calls;
int g_extra_features = 0;  // features added to every vector (the 128 limit)
bool g_no_alignment = false;

uint16_t read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

template <int K>
pb_rc fake_extract(pb_session *, pb_template *enrolled, pb_template *, uint16_t **scores, uint8_t *count,
                   pb_alignment **alignment) {
    const uint8_t *d = pb_template_get_data(enrolled);
    g_calls.push_back({K, d[0]});
    const int n = 2 + g_extra_features;
    auto *v = static_cast<uint16_t *>(lib_calloc(n, sizeof(uint16_t)));
    if (!v) return PB_RC_NO_MEMORY;
    v[0] = read16(d + 1 + 4 * K);
    v[1] = read16(d + 3 + 4 * K);
    if (alignment) {
        pb_alignment_delete(*alignment);
        *alignment = nullptr;
        if (!g_no_alignment) {
            *alignment = pb_alignment_create(static_cast<int16_t>(d[0]), 0, 0);
            if (!*alignment) {
                lib_free(v);
                return PB_RC_NO_MEMORY;
            }
        }
    }
    *scores = v;
    *count = static_cast<uint8_t>(n);
    return PB_RC_OK;
}

pb_rc fake_verify(pb_session *, pb_template *, pb_template *, const uint16_t *scores, uint8_t count,
                  const pb_vermodel *model, uint16_t *score) {
    const int first = model && model->variant == 2 ? 1 : 0;
    uint32_t sum = 0;
    for (int i = first; i < count; i += 2) sum += scores[i];
    *score = static_cast<uint16_t>(sum > 65535 ? 65535 : sum);
    return PB_RC_OK;
}

const pb_verifierI kLink0 = {fake_extract<0>, fake_verify};
const pb_verifierI kLink1 = {fake_extract<1>, fake_verify};
const pb_verifierI kLink2 = {fake_extract<2>, fake_verify};
const pb_verifierI *const kLinks[3] = {&kLink0, &kLink1, &kLink2};

// Table in which the false-accept score of a raw score r is r - 1000 for r from 1000 + 2048
// up to 1000 + 61229 (every row alike, so the subtemplate count does not matter).
constexpr pb_threshold_table offset_table() {
    pb_threshold_table t{};
    constexpr uint16_t far[28] = {0,     2048,  4755,  6803,  8851,  11558, 13606, 15654, 18361, 20409,
                                  22457, 25165, 27213, 29261, 31968, 34016, 36064, 38771, 40819, 42867,
                                  45575, 47623, 49671, 52378, 54426, 56474, 59181, 61229};
    for (auto &row : t.rows)
        for (int k = 1; k < 28; k++) row[k] = static_cast<uint16_t>(far[k] + 1000);
    return t;
}
constexpr pb_threshold_table kOffsetTable = offset_table();

pb_vermodel model_for(int link, uint16_t variant = 0) {
    return pb_vermodel{kLinks[link], variant, 128, nullptr, nullptr, 1, kOffsetTable.rows};
}

struct LinkSpec {
    int k;
    uint8_t nbr_of_subtemplates = PB_LINK_COUNT_NOT_SET;  // entries this link receives
    int32_t accept_shift = 0;
    int32_t reject_far = 0;
    uint16_t flags = 0;
    int32_t early_level = -1;  // -1: no early reject
    uint8_t early_count = 0;
};

struct Chain {
    pb_algorithm_chain *chain = pb_algorithm_chain_create();
    explicit Chain(std::initializer_list<LinkSpec> specs) {
        for (const LinkSpec &s : specs) {
            pb_algorithm_link *l =
                pb_algorithm_link_create(nullptr, PB_TEMPLATE_TYPE_EHM, PB_TEMPLATE_TYPE_EHM, nullptr, kLinks[s.k],
                                         kLinks[s.k], s.accept_shift, s.reject_far);
            pb_algorithm_link_set_nbr_of_subtemplates(l, s.nbr_of_subtemplates);
            if (s.flags) pb_algorithm_link_set_flag(l, s.flags);
            if (s.early_level >= 0) pb_algorithm_set_early_reject(l, s.early_level, s.early_count);
            pb_algorithm_chain_append_link(chain, l);
        }
    }
    ~Chain() { pb_algorithm_chain_delete(chain); }
};

// {s, s2} per link for one subtemplate.
struct Sub {
    int id;
    std::vector<std::pair<uint16_t, uint16_t>> links;
};

pb_template *make_sub(const Sub &s) {
    std::vector<uint8_t> d{static_cast<uint8_t>(s.id)};
    for (int k = 0; k < 3; k++) {
        const auto v = k < static_cast<int>(s.links.size()) ? s.links[k] : std::pair<uint16_t, uint16_t>{0, 0};
        d.insert(d.end(), {static_cast<uint8_t>(v.first >> 8), static_cast<uint8_t>(v.first),
                           static_cast<uint8_t>(v.second >> 8), static_cast<uint8_t>(v.second)});
    }
    return pb_template_create(PB_TEMPLATE_TYPE_EHM, d.data(), static_cast<uint32_t>(d.size()));
}

// Candidates for the caller's templates 0, 1, ... with identity stored alignments.
struct Candidates {
    pb_multitemplate_structure list{};
    explicit Candidates(const std::vector<std::vector<Sub>> &templates) {
        int32_t index = 0;
        for (const auto &subs : templates) {
            std::vector<pb_template *> t;
            std::vector<pb_alignment *> a;
            for (const Sub &s : subs) {
                t.push_back(make_sub(s));
                a.push_back(pb_alignment_create(0, 0, 0));
            }
            EXPECT_EQ(pb_chain_candidate_append(&list, index++, static_cast<uint8_t>(subs.size()), t.data(), a.data(),
                                                static_cast<int32_t>(t.size())),
                      PB_RC_OK);
            for (pb_template *x : t) pb_template_delete(x);
        }
    }
    ~Candidates() { delete_multitemplate_structure(&list); }
};

struct OwnedResult {
    pb_match_result *result;
    ~OwnedResult() { pb_match_result_delete(result); }
};

const uint8_t kQueryBytes[] = {0};

// One verification over the candidates with the query as a plain template.
pb_rc verify(Candidates &c, const Chain &chain, int32_t far_level, pb_match_result *result, pb_vermodel_list models,
             pb_session *session = nullptr, const pb_algorithm_config *config = nullptr,
             const pb_template *query = nullptr) {
    pb_template *q = query ? nullptr : pb_template_create(PB_TEMPLATE_TYPE_EHM, kQueryBytes, 1);
    const pb_rc rc =
        pb_multitemplate_verify_candidates(&c.list, static_cast<uint8_t>(c.list.count), chain.chain, session,
                                           query ? query : q, nullptr, far_level, result, models, config);
    pb_template_delete(q);
    return rc;
}

class VerifyChain : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_extra_features = 0;
        g_no_alignment = false;
        session = pb_session_create();
    }
    void TearDown() override { pb_session_delete(session); }
    pb_session *session = nullptr;
};

// ---- known answers --------------------------------------------------------------------------

TEST(VerifyChainKnownAnswers, FarTableIsFloorOf2048Log2) {
    const long double series[3] = {1, 2, 5};
    for (int level = 0; level < PB_FAR_LEVEL_COUNT; level++) {
        const long double n = level == 27 ? 1e9L : series[level % 3] * std::pow(10.0L, level / 3);
        EXPECT_EQ(pb_far_table[level], static_cast<uint16_t>(std::floor(2048.0L * std::log2(n)))) << level;
    }
}

TEST(VerifyChainKnownAnswers, FusedScore) {
    struct Case {
        uint16_t b0, b1;
        uint8_t n;
        uint16_t fused;
    };
    const Case cases[] = {
        {1000, 800, 2, 981},                                                  // w = 1: (800 + 10000) / 11
        {1000, 800, 40, 933},                                                 // w = 5: (4000 + 10000) / 15
        {1000, 800, 1, 1000},                                                 // one subtemplate: the best score alone
        {1000, 800, 0, 0},          {1000, 800, 35, (4 * 800 + 10000) / 14},  // w = (210 + 60) / 28 / 2 = 4
        {65535, 65535, 255, 65535},
    };
    for (const Case &c : cases) EXPECT_EQ(pb_chain_fused_score(c.b0, c.b1, c.n), c.fused) << int(c.n);
}

// The small-sensor table: level 13 accepts from 4582 for one subtemplate.
TEST(VerifyChainKnownAnswers, RawToLog2OnSmallSensorTable) {
    const pb_threshold_row *t = pb_vermodel_thresholds_sensor_xs_ehmhr.rows;
    EXPECT_EQ(raw_to_log2(4581, 1, t), 29261);
    EXPECT_EQ(raw_to_log2(4582, 1, t), 29283);  // 29261 + 2707 x 1 / (4704 - 4581)
    // n = 3: rows 1 and 2 half way (e = 128).
    auto mid = [&](int k) { return (128u * t[1][k] + 128u * t[2][k]) / 256u; };
    ASSERT_EQ(mid(13), 5054u);
    EXPECT_EQ(raw_to_log2(5054, 3, t), 29261);
    EXPECT_EQ(raw_to_log2(5055, 3, t), 29261 + 2707 * 1 / (mid(14) - mid(13)));
    // Top of the table: above the last threshold 63276; on it, the level-27 value.
    EXPECT_EQ(raw_to_log2(t[0][27] + 1, 1, t), PB_FAR_SCORE_MAX);
    EXPECT_EQ(raw_to_log2(t[0][27], 1, t), 61229);
    EXPECT_EQ(raw_to_log2(65535, 64, t), PB_FAR_SCORE_MAX);
    EXPECT_EQ(raw_to_log2(0, 1, t), 0);
    EXPECT_EQ(raw_to_log2(4581, 1, nullptr), 0);
}

// Above 64 subtemplates the thresholds are the decision's extrapolated ones; at n = 100 the
// level-16 and level-17 columns cross and take the running maximum.
TEST(VerifyChainKnownAnswers, RawToLog2Above64FollowsTheDecision) {
    const pb_threshold_row *t = pb_vermodel_thresholds_sensor_xs_ehmhr.rows;
    auto extrapolated = [&](int k) { return t[5][k] + (t[6][k] - t[5][k]) * (100 - 32) / 32; };
    const int t16 = extrapolated(16), t17 = extrapolated(17);
    ASSERT_GT(t16, t17);  // the columns cross here
    EXPECT_EQ(raw_to_log2(static_cast<uint16_t>(extrapolated(13)), 100, t), 29261);
    EXPECT_EQ(raw_to_log2(static_cast<uint16_t>(t16), 100, t), 36064);  // level 16, not 17
    // Just above: in the interval of level 17, whose upper end is level 18's threshold.
    EXPECT_EQ(raw_to_log2(static_cast<uint16_t>(t16 + 1), 100, t),
              38771 + (40819 - 38771) * 1 / (extrapolated(18) - t16));
}

// Whatever the count, a level accepts by false-accept score only what the decision accepts.
TEST(VerifyChainKnownAnswers, RawToLog2NeverAcceptsWhatTheDecisionRejects) {
    const pb_threshold_row *tables[] = {pb_vermodel_thresholds_sensor_xs_ehmhr.rows,
                                        pb_vermodel_thresholds_neo_s_neo.rows, kOffsetTable.rows};
    for (const pb_threshold_row *t : tables)
        for (uint8_t n : {1, 2, 3, 20, 64, 65, 100, 200, 255})
            for (uint32_t raw = 0; raw <= 65535; raw += 7) {
                const uint16_t f = raw_to_log2(static_cast<uint16_t>(raw), n, t);
                for (int level = 0; level < PB_FAR_LEVEL_COUNT; level++) {
                    if (f <= pb_far_table[level]) continue;
                    int32_t d = 0;
                    ASSERT_EQ(
                        pb_verifier_decision_from_score(nullptr, static_cast<uint16_t>(raw), n, level, t, &d, nullptr),
                        PB_RC_OK);
                    ASSERT_EQ(d, 1) << "raw " << raw << " n " << int(n) << " level " << level;
                }
            }
}

// ---- acceptance -------------------------------------------------------------------------------

// Level 0 with an accept shift of 2: the threshold is 4096, strictly exceeded.
TEST_F(VerifyChain, AcceptThresholdIsStrict) {
    const pb_vermodel m = model_for(0);
    const pb_vermodel *models[] = {&m, nullptr};
    Chain chain{{.k = 0, .accept_shift = 2}};
    for (const auto &[raw, accepted] : {std::pair{5096, 0}, std::pair{5097, 1}}) {
        Candidates c({{{7, {{static_cast<uint16_t>(raw), 0}}}}});
        OwnedResult r{pb_match_result_create(1)};
        EXPECT_EQ(verify(c, chain, 0, r.result, models, session), PB_RC_OK);
        EXPECT_EQ(r.result->decision, accepted) << raw;
        if (accepted) {
            EXPECT_EQ(r.result->similarity, 4097 - 4096);  // false-accept score less 2 x 2048
            EXPECT_EQ(pb_alignment_get_dx(r.result->alignment), 7);
            EXPECT_EQ(r.result->matching_subtemplate_index, 0);
        }
    }
}

// Level 28 accepts nothing but keeps the best similarity over all links, with its alignment.
TEST_F(VerifyChain, ScoresOnlyKeepsTheBestSubtemplate) {
    const pb_vermodel m0 = model_for(0), m1 = model_for(1);
    const pb_vermodel *models[] = {&m0, &m1, nullptr};
    Chain chain{{.k = 0, .flags = PB_LINK_FLAG_NO_PASS_ON}, {.k = 1, .nbr_of_subtemplates = 2}};
    Candidates c({{{1, {{9000, 0}, {5000, 0}}}, {2, {{6000, 0}, {30000, 0}}}},
                  {{3, {{8000, 0}, {20000, 0}}}, {4, {{2000, 0}, {4000, 0}}}}});
    OwnedResult r{pb_match_result_create(2)};
    EXPECT_EQ(verify(c, chain, PB_FAR_NONE, r.result, models, session), PB_RC_OK);
    EXPECT_EQ(r.result->decision, 0);
    // Template 0 in link 1: best 30000, second 5000, n = 2 (w = 1): (5000 + 300000) / 11.
    EXPECT_EQ(r.result->similarity, (5000 + 300000) / 11 - 1000);
    EXPECT_EQ(r.result->matching_template_index, 0);
    EXPECT_EQ(r.result->matching_subtemplate_index, 1);
    EXPECT_EQ(pb_alignment_get_dx(r.result->alignment), 2);
    EXPECT_EQ(r.result->far_level, PB_FAR_NONE);
    EXPECT_EQ(r.result->last_link, 1);
}

// Round-robin over the candidates in the order of the previous link's best score; each link
// hands its best m subtemplates on, sorted, with their feature scores.
TEST_F(VerifyChain, RoundRobinPruningAndPassOn) {
    const pb_vermodel m1 = model_for(1);
    const pb_vermodel *models[] = {&m1, nullptr};  // link 0 has no model: it only prunes
    Chain chain{{.k = 0}, {.k = 1, .nbr_of_subtemplates = 2}};
    Candidates c({{{10, {{100, 0}, {1, 0}}}, {11, {{300, 0}, {2, 0}}}, {12, {{200, 0}, {3, 0}}}},
                  {{20, {{900, 0}, {4, 0}}}, {21, {{50, 0}, {5, 0}}}}});
    OwnedResult r{pb_match_result_create(2)};
    EXPECT_EQ(verify(c, chain, 27, r.result, models, session), PB_RC_OK);
    const std::vector<std::pair<int, int>> expected = {
        {0, 10}, {0, 20}, {0, 11}, {0, 21}, {0, 12},  // link 0 in the caller's order
        {1, 20}, {1, 11}, {1, 21}, {1, 12},           // template 1 first (900), best two of each
    };
    ASSERT_EQ(g_calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(g_calls[i].link, expected[i].first) << i;
        EXPECT_EQ(g_calls[i].id, expected[i].second) << i;
    }
    // Passed-on scores add up: template 1's best in link 1 is 900 + 4.
    EXPECT_EQ(r.result->templates[1].links[1].best_score, (1 * 50 + 5 + 10 * (900 + 4)) / 11);
    EXPECT_EQ(r.result->templates[0].links[1].compared, 2);
    EXPECT_EQ(r.result->decision, 0);
}

// A link that does not pass its scores on starts the next link's vector afresh.
TEST_F(VerifyChain, NoPassOnClearsTheScores) {
    const pb_vermodel m1 = model_for(1);
    const pb_vermodel *models[] = {&m1, nullptr};
    Chain chain{{.k = 0, .flags = PB_LINK_FLAG_NO_PASS_ON}, {.k = 1, .nbr_of_subtemplates = 1}};
    Candidates c({{{10, {{900, 0}, {7, 0}}}}});
    OwnedResult r{pb_match_result_create(1)};
    EXPECT_EQ(verify(c, chain, 27, r.result, models, session), PB_RC_OK);
    EXPECT_EQ(r.result->templates[0].links[1].best_score, 7);
}

// Compared counts, inversions and the first-accept index of the early-reject model.
TEST_F(VerifyChain, PerTemplateRecords) {
    const pb_vermodel m0 = model_for(0), m0b = model_for(0, 2);
    const pb_vermodel *models[] = {&m0, &m0b, nullptr};
    // Second scores: only the third subtemplate passes the early-reject level 5 (11558 + 1000).
    Chain chain{{.k = 0, .early_level = 5, .early_count = 10}};
    Candidates c({{{1, {{500, 0}}}, {2, {{400, 0}}}, {3, {{600, 13000}}}, {4, {{100, 0}}}}});
    OwnedResult r{pb_match_result_create(1)};
    EXPECT_EQ(verify(c, chain, 27, r.result, models, session), PB_RC_OK);
    const pb_match_result_link &rec = r.result->templates[0].links[0];
    EXPECT_EQ(rec.compared, 4);
    EXPECT_EQ(rec.lower_than_previous, 2);  // 400 after 500, 100 after 600
    EXPECT_EQ(rec.first_accept, 2);
    EXPECT_EQ(r.result->early_reject, 0);
}

// Early rejection ends a template after the count of comparisons without an accept.
TEST_F(VerifyChain, EarlyRejectStopsATemplate) {
    const pb_vermodel m0 = model_for(0), m0b = model_for(0, 2);
    const pb_vermodel *models[] = {&m0, &m0b, nullptr};
    Chain chain{{.k = 0, .early_level = 5, .early_count = 2}};
    Candidates c({{{1, {{500, 0}}}, {2, {{400, 0}}}, {3, {{60000, 13000}}}}});
    OwnedResult r{pb_match_result_create(1)};
    EXPECT_EQ(verify(c, chain, 10, r.result, models, session), PB_RC_OK);
    EXPECT_EQ(r.result->early_reject, 1);
    EXPECT_EQ(r.result->templates[0].links[0].compared, 2);
    EXPECT_EQ(r.result->decision, 0);  // the strong third subtemplate was never compared
}

// The end-of-link reject drops a template; a low-quality query (40 < 55) skips it and turns
// early rejection off.
TEST_F(VerifyChain, LowQualityQuerySkipsRejection) {
    const pb_vermodel m0 = model_for(0), m1 = model_for(1);
    const pb_vermodel *models[] = {&m0, &m1, nullptr};
    Chain chain{{.k = 0, .reject_far = 20, .early_level = 20, .early_count = 1}, {.k = 1, .nbr_of_subtemplates = 1}};
    // 7F2E { A2 { C3 { version 1, rows 120, columns 100 (little-endian), quality } } }
    auto query = [](uint8_t quality) {
        const uint8_t d[] = {0x7F, 0x2E, 0x0A, 0xA2, 0x08, 0xC3, 0x06, 0x01, 120, 0, 100, 0, quality};
        return pb_template_create(PB_TEMPLATE_TYPE_EHM, d, sizeof d);
    };
    for (uint8_t quality : {70, 40}) {
        g_calls.clear();
        Candidates c({{{1, {{3000, 0}, {2000, 0}}}, {2, {{1000, 0}, {2000, 0}}}}});
        pb_template *q = query(quality);
        OwnedResult r{pb_match_result_create(1)};
        EXPECT_EQ(verify(c, chain, 27, r.result, models, session, nullptr, q), PB_RC_OK);
        EXPECT_EQ(r.result->quality, quality);
        EXPECT_EQ(r.result->query_width, 100);
        EXPECT_EQ(r.result->query_height, 120);
        if (quality == 70) {
            EXPECT_EQ(r.result->early_reject, 1);
            EXPECT_EQ(g_calls.size(), 1u);
        } else {
            EXPECT_EQ(r.result->early_reject, 0);
            EXPECT_EQ(g_calls.size(), 3u);  // both in link 0, the best one in link 1
        }
        pb_template_delete(q);
    }
}

// Coverage of the accepted query: a 100 x 120 query moved 10 pixels in x keeps 90 percent.
TEST_F(VerifyChain, CoverageThroughThePolygons) {
    const pb_vermodel m0 = model_for(0);
    const pb_vermodel *models[] = {&m0, nullptr};
    Chain chain{{.k = 0}};
    // A width from the template beyond any sensor is taken as 4096: 4086 x 120 of 4096 x 120.
    for (const auto &[width, expected] : {std::pair<uint16_t, int32_t>{100, 90}, {60000, 4086 * 100 / 4096}}) {
        const uint8_t w0 = static_cast<uint8_t>(width), w1 = static_cast<uint8_t>(width >> 8);
        const uint8_t d[] = {0x7F, 0x2E, 0x0A, 0xA2, 0x08, 0xC3, 0x06, 0x01, 120, 0, w0, w1, 0};
        pb_template *q = pb_template_create(PB_TEMPLATE_TYPE_EHM, d, sizeof d);
        Candidates c({{{10, {{40000, 0}}}}});
        OwnedResult r{pb_match_result_create(1)};
        EXPECT_EQ(verify(c, chain, 13, r.result, models, session, nullptr, q), PB_RC_OK);
        EXPECT_EQ(r.result->decision, 1);
        EXPECT_EQ(r.result->coverage, expected) << width;
        pb_template_delete(q);
    }
    Candidates c({{{10, {{40000, 0}}}}});
    OwnedResult r{pb_match_result_create(1)};
    EXPECT_EQ(verify(c, chain, 13, r.result, models, session), PB_RC_OK);
    EXPECT_EQ(r.result->coverage, -1);  // no image dimensions
}

// Forced pruning: by subtemplate false-accept score against the reject level (margin 0), and
// down to the best finger before the last link.
TEST_F(VerifyChain, ForcedPruning) {
    const pb_vermodel m0 = model_for(0), m1 = model_for(1);
    const pb_vermodel *models[] = {&m0, &m1, nullptr};
    auto link1_ids = [] {
        std::vector<int> ids;
        for (const Call &call : g_calls)
            if (call.link == 1) ids.push_back(call.id);
        return ids;
    };
    {
        ASSERT_EQ(pb_session_set_int(session, "pb.forcedpruning.templates", 0), PB_RC_OK);
        Chain chain{{.k = 0, .reject_far = 13}, {.k = 1}};
        // False-accept scores 30000, 19000 and 39000 against 29261 (level 13).
        Candidates c({{{1, {{31000, 0}}}, {2, {{20000, 0}}}, {3, {{40000, 0}}}}});
        OwnedResult r{pb_match_result_create(1)};
        EXPECT_EQ(verify(c, chain, 27, r.result, models, session), PB_RC_OK);
        EXPECT_EQ(link1_ids(), (std::vector<int>{3, 1}));
        pb_session_clear_property(session, "pb.forcedpruning.templates");
    }
    {
        g_calls.clear();
        ASSERT_EQ(pb_session_set_int(session, "pb.forcedpruning.fingers", 1), PB_RC_OK);
        Chain chain{{.k = 0}, {.k = 1}};
        Candidates c({{{1, {{500, 0}}}}, {{2, {{900, 0}}}}});
        OwnedResult r{pb_match_result_create(2)};
        EXPECT_EQ(verify(c, chain, 27, r.result, models, session), PB_RC_OK);
        EXPECT_EQ(link1_ids(), std::vector<int>{2});
        pb_session_clear_property(session, "pb.forcedpruning.fingers");
    }
    {
        // A low-quality query among several templates prunes by score with the default
        // margin of two levels: 29261 - 2 x 2048 = 25165 against false-accept scores 29000,
        // 26000, 25000 and 67 (2048 x 100 / 3048).
        g_calls.clear();
        const uint8_t d[] = {0x7F, 0x2E, 0x0A, 0xA2, 0x08, 0xC3, 0x06, 0x01, 120, 0, 100, 0, 40};
        pb_template *q = pb_template_create(PB_TEMPLATE_TYPE_EHM, d, sizeof d);
        Chain chain{{.k = 0, .reject_far = 13}, {.k = 1}};
        Candidates c({{{1, {{27000, 0}}}, {2, {{26000, 0}}}, {3, {{30000, 0}}}}, {{4, {{100, 0}}}}});
        OwnedResult r{pb_match_result_create(2)};
        EXPECT_EQ(verify(c, chain, 27, r.result, models, session, nullptr, q), PB_RC_OK);
        EXPECT_EQ(link1_ids(), (std::vector<int>{3, 1}));
        pb_template_delete(q);
    }
}

// ---- errors -----------------------------------------------------------------------------------

TEST_F(VerifyChain, ErrorsReachTheCaller) {
    const pb_vermodel m0 = model_for(0);
    const pb_vermodel *models[] = {&m0, nullptr};
    {  // 129 accumulated feature scores
        Chain chain{{.k = 0}};
        g_extra_features = 127;
        Candidates c({{{1, {{10, 0}}}}});
        OwnedResult r{pb_match_result_create(1)};
        EXPECT_EQ(verify(c, chain, 13, r.result, models, session), PB_RC_BAD_ARGUMENT);
        g_extra_features = 126;  // 128 fit
        Candidates c2({{{1, {{10, 0}}}}});
        EXPECT_EQ(verify(c2, chain, 13, r.result, models, session), PB_RC_OK);
        g_extra_features = 0;
    }
    {  // an accepting link without match alignment
        Chain chain{{.k = 0}};
        g_no_alignment = true;
        Candidates c({{{1, {{40000, 0}}}}});
        OwnedResult r{pb_match_result_create(1)};
        EXPECT_EQ(verify(c, chain, 13, r.result, models, session), PB_RC_NO_MEMORY);
        EXPECT_EQ(r.result->decision, 0);
        g_no_alignment = false;
    }
    {  // the abort check's code ends the call
        Chain chain{{.k = 0}};
        pb_algorithm_config config;
        pb_algorithm_default_config(&config);
        config.abort_check = [] { return int32_t{42}; };
        g_calls.clear();
        Candidates c({{{1, {{10, 0}}}, {2, {{10, 0}}}}});
        OwnedResult r{pb_match_result_create(1)};
        EXPECT_EQ(verify(c, chain, 13, r.result, models, session, &config), 42);
        EXPECT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(r.result->reserved[0], 0u);
    }
    {  // an early-reject model that cannot decide (level beyond the table)
        const pb_vermodel m0b = model_for(0, 2);
        const pb_vermodel *with_second[] = {&m0, &m0b, nullptr};
        Chain chain{{.k = 0, .early_level = 30, .early_count = 1}};
        Candidates c({{{1, {{40000, 0}}}}});
        OwnedResult r{pb_match_result_create(1)};
        EXPECT_EQ(verify(c, chain, 13, r.result, with_second, session), PB_RC_BAD_ARGUMENT);
    }
    {  // more links than the per-template records hold: the reserved words are cleared still
        Chain chain{{.k = 0}, {.k = 0}, {.k = 0}, {.k = 0}, {.k = 0}, {.k = 0}};
        Candidates c({{{1, {{10, 0}}}}});
        OwnedResult r{pb_match_result_create(1)};
        for (uint64_t &w : r.result->reserved) w = 5;
        g_calls.clear();
        EXPECT_EQ(verify(c, chain, 13, r.result, models, session), PB_RC_NOT_SUPPORTED);
        for (uint64_t w : r.result->reserved) EXPECT_EQ(w, 0u);
        EXPECT_TRUE(g_calls.empty());
    }
    {  // negative FAR level and reject FAR; both query forms
        Chain chain{{.k = 0}};
        Chain negative_reject{{.k = 0, .reject_far = -1}};
        Candidates c({{{1, {{10, 0}}}}});
        OwnedResult r{pb_match_result_create(1)};
        EXPECT_EQ(verify(c, chain, -1, r.result, models, session), PB_RC_BAD_ARGUMENT);
        EXPECT_EQ(verify(c, negative_reject, 13, r.result, models, session), PB_RC_BAD_ARGUMENT);
        pb_template *q = pb_template_create(PB_TEMPLATE_TYPE_EHM, kQueryBytes, 1);
        pb_image *image = pb_image_create(8, 8, 500, 500, nullptr, 0);
        EXPECT_EQ(pb_multitemplate_verify_candidates(&c.list, 1, chain.chain, session, q, image, 13, r.result, models,
                                                     nullptr),
                  PB_RC_BAD_ARGUMENT);
        pb_image_delete(image);
        pb_template_delete(q);
    }
}

// Every allocation failure gives 9 and leaks nothing.
TEST_F(VerifyChain, AllocationFailures) {
    const pb_vermodel m0 = model_for(0), m1 = model_for(1);
    const pb_vermodel *models[] = {&m0, &m1, nullptr};
    Chain chain{{.k = 0}, {.k = 1, .nbr_of_subtemplates = 1}};
    for_each_allocation_failure([&](AllocHook &hook) {
        pb_match_result *result = pb_match_result_create(2);
        pb_multitemplate_structure list{};
        pb_template *sub = make_sub({3, {{1000, 0}, {40000, 0}}});
        pb_alignment *stored = pb_alignment_create(0, 0, 0);
        pb_template *q = pb_template_create(PB_TEMPLATE_TYPE_EHM, kQueryBytes, 1);
        pb_rc rc = PB_RC_NO_MEMORY;
        if (result && sub && q && stored)
            rc = pb_chain_candidate_append(&list, 0, 1, &sub, &stored, 1);
        else
            pb_alignment_delete(stored);
        if (rc == PB_RC_OK)
            rc = pb_multitemplate_verify_candidates(&list, 1, chain.chain, session, q, nullptr, 13, result, models,
                                                    nullptr);
        if (hook.failures() > 0) {
            EXPECT_EQ(rc, PB_RC_NO_MEMORY);
        } else {
            EXPECT_EQ(rc, PB_RC_OK);
            EXPECT_EQ(result->decision, 1);
        }
        delete_multitemplate_structure(&list);
        EXPECT_EQ(list.first, nullptr);
        EXPECT_EQ(list.count, 0);
        pb_template_delete(q);
        pb_template_delete(sub);
        pb_match_result_delete(result);
    });
}

// ---- through encoded multi-templates -------------------------------------------------------

// A "PBMT" template of fake subtemplates under the given tags.
pb_template *encode_multitemplate(const std::vector<std::pair<int32_t, Sub>> &subs) {
    pb_multitemplate_manager *m = pb_multitemplate_manager_create(96);
    for (const auto &[tag, sub] : subs) {
        pb_template *t = make_sub(sub);
        EXPECT_EQ(pb_multitemplate_add_instance(pb_multitemplate_manager_get_multitemplate(m), tag, t), PB_RC_OK);
        pb_template_delete(t);
    }
    pb_template *out = pb_multitemplate_manager_encode(m, 0);
    pb_multitemplate_manager_delete(m);
    return out;
}

TEST_F(VerifyChain, EncodedMultiTemplates) {
    const pb_vermodel m0 = model_for(0);
    const pb_vermodel *models[] = {&m0, nullptr};
    Chain chain{{.k = 0}};
    pb_template *t[2] = {encode_multitemplate({{5, {1, {{100, 0}}}}, {6, {2, {{200, 0}}}}}),
                         encode_multitemplate({{7, {3, {{300, 0}}}}, {9, {4, {{40000, 0}}}}})};
    pb_template *q = pb_template_create(PB_TEMPLATE_TYPE_EHM, kQueryBytes, 1);
    {
        OwnedResult r{pb_match_result_create(2)};
        ASSERT_EQ(pb_multitemplate_verify_chain(t, 2, chain.chain, session, q, nullptr, 13, r.result, models, nullptr),
                  PB_RC_OK);
        EXPECT_EQ(r.result->decision, 1);
        EXPECT_EQ(r.result->matching_template_index, 1);
        EXPECT_EQ(r.result->matching_subtemplate_index, 1);
        EXPECT_EQ(r.result->matching_subtemplate_tag, 9);
        EXPECT_EQ(r.result->templates[0].links[0].compared, 2);
    }
    {  // an error after a recorded best (level 28) still stores that subtemplate's tag
        pb_algorithm_config config;
        pb_algorithm_default_config(&config);
        static int calls;
        calls = 0;
        config.abort_check = [] { return int32_t{++calls == 2 ? 42 : 0}; };
        OwnedResult r{pb_match_result_create(2)};
        EXPECT_EQ(pb_multitemplate_verify_chain(t, 2, chain.chain, session, q, nullptr, PB_FAR_NONE, r.result, models,
                                                &config),
                  42);
        // The second comparison (template 1's first subtemplate) was the best so far.
        EXPECT_EQ(r.result->matching_template_index, 1);
        EXPECT_EQ(r.result->matching_subtemplate_index, 0);
        EXPECT_EQ(r.result->matching_subtemplate_tag, 7);
    }
    {  // a plain template is no multi-template; a manager record the manager refuses (six
        // priority entries, record byte 10 after the 8-byte header and the item's 3) neither
        std::vector<uint8_t> bytes(pb_template_get_data(t[0]),
                                   pb_template_get_data(t[0]) + pb_template_get_data_size(t[0]));
        ASSERT_EQ(bytes[8], 1);  // global item 1 first
        bytes[8 + 3 + 10] = 6;
        pb_template *refused = pb_template_create(PB_TEMPLATE_TYPE_MULTI, bytes.data(), uint32_t(bytes.size()));
        for (pb_template *bad : {q, refused}) {
            pb_template *mixed[2] = {t[0], bad};
            OwnedResult r{pb_match_result_create(2)};
            EXPECT_EQ(pb_multitemplate_verify_chain(mixed, 2, chain.chain, session, q, nullptr, 13, r.result, models,
                                                    nullptr),
                      PB_RC_REFUSED);
        }
        pb_template_delete(refused);
    }
    for_each_allocation_failure([&](AllocHook &hook) {
        pb_match_result *result = pb_match_result_create(2);
        const pb_rc rc =
            result ? pb_multitemplate_verify_chain(t, 2, chain.chain, session, q, nullptr, 13, result, models, nullptr)
                   : PB_RC_NO_MEMORY;
        EXPECT_EQ(rc, hook.failures() > 0 ? PB_RC_NO_MEMORY : PB_RC_OK);
        pb_match_result_delete(result);
    });
    pb_template_delete(q);
    for (pb_template *x : t) pb_template_delete(x);
}

// ---- ranking ------------------------------------------------------------------------------------

TEST_F(VerifyChain, RankCapacities) {
    const pb_vermodel m0 = model_for(0);
    const pb_vermodel *models[] = {&m0, nullptr};
    Chain chain{{.k = 0}};
    pb_template *t[4] = {make_sub({1, {{2000, 0}}}), make_sub({2, {{9000, 0}}}), make_sub({3, {{5000, 0}}}), nullptr};
    t[3] = t[0];  // the query object itself is not ranked
    pb_rank_record records[4] = {};
    for (const auto &[capacity, written] : {std::pair<uint8_t, uint8_t>{0, 4}, {2, 2}}) {
        uint8_t n = capacity;
        ASSERT_EQ(pb_multitemplate_verify_chain_rank(t, 4, chain.chain, session, t[0], 13, &n, records, models),
                  PB_RC_OK);
        ASSERT_EQ(n, written);
        const int order[4] = {1, 2, 0, 3};
        const uint16_t scores[4] = {9000, 5000, 0, 0};
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(records[i].index, order[i]);
            EXPECT_EQ(records[i].score, scores[i]);
            pb_alignment_delete(records[i].alignment);
        }
        // Level 13 for one template on the offset table: above 30261.
        EXPECT_EQ(records[0].decision, 0);
    }
    uint8_t n = 0;
    EXPECT_EQ(pb_multitemplate_verify_chain_rank(t, 3, chain.chain, session, t[0], -1, &n, records, models),
              PB_RC_BAD_ARGUMENT);
    for_each_allocation_failure([&](AllocHook &hook) {
        uint8_t written = 0;
        const pb_rc rc =
            pb_multitemplate_verify_chain_rank(t, 3, chain.chain, session, t[0], 13, &written, records, models);
        EXPECT_EQ(rc, hook.failures() > 0 ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(written, hook.failures() > 0 ? 0 : 3);
        for (int i = 0; i < written; i++) pb_alignment_delete(records[i].alignment);
    });
    for (int i = 0; i < 3; i++) pb_template_delete(t[i]);
}

// The rank keeps max(requested, next link's count) after a link and stops before a link
// flagged as its end.
TEST_F(VerifyChain, RankPrunesBetweenLinks) {
    const pb_vermodel m0 = model_for(0), m1 = model_for(1);
    const pb_vermodel *models[] = {&m0, &m1, nullptr};
    Chain chain{{.k = 0, .flags = PB_LINK_FLAG_NO_PASS_ON}, {.k = 1, .nbr_of_subtemplates = 2}, {.k = 2, .flags = 1}};
    pb_template *t[3] = {make_sub({1, {{100, 0}, {40000, 0}}}), make_sub({2, {{300, 0}, {10, 0}}}),
                         make_sub({3, {{200, 0}, {20, 0}}})};
    pb_template *q = pb_template_create(PB_TEMPLATE_TYPE_EHM, kQueryBytes, 1);
    pb_rank_record records[3] = {};
    uint8_t n = 1;
    ASSERT_EQ(pb_multitemplate_verify_chain_rank(t, 3, chain.chain, session, q, 13, &n, records, models), PB_RC_OK);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(records[0].index, 2);  // template 0 was pruned after link 0
    EXPECT_EQ(records[0].score, 20);
    for (const Call &call : g_calls) EXPECT_NE(call.link, 2);
    pb_alignment_delete(records[0].alignment);
    pb_template_delete(q);
    for (pb_template *x : t) pb_template_delete(x);
}

}  // namespace
