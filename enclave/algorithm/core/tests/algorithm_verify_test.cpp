/*
 * Drives the verify, score and update calls of pb_algorithm with faked inner stages, so that the
 * checks fall on how arguments, outputs and ownership pass through those calls. The fixture
 * replaces the chain match by scripted_match, which notes its arguments in g_script and answers
 * with fixed values; a test sets g_script before a call and reads it afterwards. The raw score
 * test keeps the real chain match and fakes the verifier instead, feeding it subtemplates whose
 * bytes spell out their own score. Calls that judge or compute raw scores need models set on the
 * algorithm first.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "lib_memory.h"
#include "pb_algorithm_verify.h"
#include "pb_match.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_manager.h"
#include "pb_session.h"
#include "pb_template.h"

namespace {

const pb_verifierI kVerifier = {nullptr, nullptr};

// Threshold 500 up to level 13, 700 above; rows alike.
constexpr pb_threshold_table make_table() {
    // Value initialisation zeroes the table and the loop starts at level 1, so entry 0 of each row
    // stays 0.
    pb_threshold_table t{};
    for (auto &row : t.rows)
        for (int k = 1; k < 28; k++) row[k] = k <= 13 ? 500 : 700;
    return t;
}
constexpr pb_threshold_table kTable = make_table();
// kVerifier holds two null functions, so this model suits calls that just compare with thresholds;
// extracting or verifying through it would call a null pointer.
const pb_vermodel kVariant1 = {&kVerifier, 1, 0, nullptr, nullptr, 1, kTable.rows};
constexpr uint8_t kRawQuery[1] = {1};

// What the scripted chain match saw, and what it answers.
struct Script {
    // Stays 0 when an entry point refuses its arguments before it reaches the match.
    int calls = 0;
    // Starts at -1, outside the levels used here, so a level that was passed on can be told from
    // one that was not.
    int32_t far_level = -1;
    pb_image *image = nullptr;
    // Returned after the result has been filled, so a test can pair a failure code with a complete
    // result.
    pb_rc rc = PB_RC_OK;
} g_script;

pb_rc scripted_match(pb_algorithm *, pb_template *const *, uint8_t, pb_template *query, pb_image *image,
                     int32_t far_level, pb_match_result *result) {
    g_script.calls++;
    g_script.far_level = far_level;
    g_script.image = image;
    result->decision = 1;
    result->similarity = 1234;
    result->alignment = pb_alignment_create(5, 6, 7);
    // Retaining gives the result its own reference: deleting the result then leaves the fixture's
    // query alive for TearDown.
    result->query_template = pb_template_retain(query);
    result->matching_template_index = 2;
    result->matching_subtemplate_index = 3;
    return g_script.rc;
}

class AlgorithmVerify : public ::testing::Test {
protected:
    void SetUp() override {
        // g_script is shared by the whole program, so counts and a failure code left by an earlier
        // test must be wiped here.
        g_script = Script{};
        pb_algorithm_chain *chain = pb_algorithm_chain_create();
        // The chain has a single link, which makes it the last link too, the one whose model the
        // raw score calls use.
        pb_algorithm_chain_append_link(
            chain, pb_algorithm_link_create(nullptr, 67, 67, nullptr, &kVerifier, &kVerifier, 0, 0));
        algorithm = pb_algorithm_create(nullptr, chain, 67, 0, 0, nullptr, 0, nullptr, 0, nullptr);
        ASSERT_NE(algorithm, nullptr);
        const pb_algorithm_callbacks callbacks = {scripted_match, nullptr};
        pb_algorithm_override(algorithm, &callbacks);
        query = pb_template_create(67, kBytes, 1);
    }
    void TearDown() override {
        pb_template_delete(query);
        pb_algorithm_delete(algorithm);
    }
    static constexpr uint8_t kBytes[1] = {1};
    pb_algorithm *algorithm = nullptr;
    pb_template *query = nullptr;
};

TEST_F(AlgorithmVerify, ArgumentsAreCheckedBeforeAnyOutput) {
    int32_t decision = 77, index = 77, sub = 77;
    // A marker address that is compared but never dereferenced. If a refused call cleared its
    // outputs first, this would turn null and the 77s would turn 0.
    pb_alignment *alignment = reinterpret_cast<pb_alignment *>(0x1);
    pb_template *list[1] = {query};
    EXPECT_EQ(pb_algorithm_verify_templates(algorithm, list, 0, query, 13, &decision, &alignment, &index, &sub),
              PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_algorithm_verify_templates(algorithm, list, 1, nullptr, 13, &decision, &alignment, &index, &sub),
              PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(decision, 77);
    EXPECT_EQ(index, 77);
    EXPECT_EQ(alignment, reinterpret_cast<pb_alignment *>(0x1));
    EXPECT_EQ(g_script.calls, 0);
}

TEST_F(AlgorithmVerify, OutputsComeFromTheMatchResult) {
    pb_template *list[1] = {query};
    int32_t decision = 0, index = 0, sub = 0;
    pb_alignment *alignment = nullptr;
    // The match ran once with decision 1, template 2 and subtemplate 3, and each value must arrive
    // in its own output. The list has one entry, yet index 2 is reported: the callback's index is
    // passed on without a range check.
    ASSERT_EQ(pb_algorithm_verify_templates(algorithm, list, 1, query, 13, &decision, &alignment, &index, &sub),
              PB_RC_OK);
    EXPECT_EQ(decision, 1);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(sub, 3);
    ASSERT_NE(alignment, nullptr);
    EXPECT_EQ(pb_alignment_get_dx(alignment), 5);
    EXPECT_EQ(alignment->refcount, 1);  // the result's reference went with it
    // From here the variable dangles. The failing call below has to overwrite it with null without
    // releasing what it points to, since outputs are write-only.
    pb_alignment_delete(alignment);
    EXPECT_EQ(g_script.far_level, 13);
    EXPECT_EQ(g_script.image, nullptr);

    // A failing callback leaves the cleared outputs.
    g_script.rc = PB_RC_NOT_SUPPORTED;
    decision = 5;
    EXPECT_EQ(pb_algorithm_verify_templates(algorithm, list, 1, query, 13, &decision, &alignment, &index, &sub),
              PB_RC_NOT_SUPPORTED);
    // The callback did store decision 1 and template 2 before it failed, so the zeros show that a
    // result is read only after a successful return.
    EXPECT_EQ(decision, 0);
    EXPECT_EQ(alignment, nullptr);
    EXPECT_EQ(index, 0);

    // The image form hands the extracted query back; the _ex form the result.
    g_script.rc = PB_RC_OK;
    pb_image *image = pb_image_create(4, 4, 500, 500, nullptr, 0);
    pb_template *extracted = nullptr;
    pb_match_result *result = nullptr;
    // The three null arguments are the alignment and the two index outputs, which a caller may
    // leave out.
    EXPECT_EQ(
        pb_algorithm_verify_image(algorithm, list, 1, image, 13, &decision, nullptr, nullptr, nullptr, &extracted),
        PB_RC_OK);
    EXPECT_EQ(g_script.image, image);
    EXPECT_EQ(extracted, nullptr);  // the scripted match was given no query template
    EXPECT_EQ(pb_algorithm_verify_image_ex(algorithm, list, 1, image, 13, &result), PB_RC_OK);
    ASSERT_NE(result, nullptr);
    // A count of 1 means that the caller is the sole owner, so the single delete below frees the
    // result with its alignment.
    EXPECT_EQ(result->refcount, 1);
    EXPECT_EQ(result->similarity, 1234);
    pb_match_result_delete(result);
    pb_image_delete(image);
}

TEST_F(AlgorithmVerify, SimilarityScoreVerifiesAtLevel28) {
    pb_template *list[1] = {query};
    uint16_t score = 0;
    EXPECT_EQ(pb_algorithm_get_similarity_score(algorithm, list, 1, query, &score), PB_RC_OK);
    // The caller gives no level: the score call picks PB_FAR_NONE, beyond the 27 levels of the
    // threshold table, and returns the similarity of the result.
    EXPECT_EQ(g_script.far_level, PB_FAR_NONE);
    EXPECT_EQ(score, 1234);
}

// The last link's model (variant 1 found as the fallback of variant 0), one template.
TEST_F(AlgorithmVerify, DecisionFromRawScore) {
    int32_t decision = 5;
    // No models are set yet, so there is no threshold to compare with and the call fails instead
    // of deciding 0.
    EXPECT_EQ(pb_algorithm_get_decision_from_raw_similarity_score(algorithm, 900, 13, &decision), PB_RC_FAILED);
    // Ended by a null entry. Static storage keeps the array valid until TearDown deletes the
    // algorithm, after this body has returned.
    static const pb_vermodel *const models[] = {&kVariant1, nullptr};
    pb_algorithm_set_vermodels(algorithm, models);
    // A score must exceed its threshold: at level 13 the limit is 500, so 500 gives 0 and 501
    // gives 1; at level 14 it is 700. The element type is deduced from the first entry, and the
    // others convert to it.
    for (const auto &[score, level, expected] : {std::tuple{500, 13, 0}, {501, 13, 1}, {701, 14, 1}, {700, 14, 0}}) {
        ASSERT_EQ(pb_algorithm_get_decision_from_raw_similarity_score(algorithm, static_cast<uint16_t>(score), level,
                                                                      &decision),
                  PB_RC_OK);
        EXPECT_EQ(decision, expected) << score;
    }
}

// With "pb.dynupdate.mode" set, minimum quality 10 and area 15: quality 15 and area 20 skip,
// 20 and 20 go on to the update (which then refuses the plain template given as enrolled).
TEST_F(AlgorithmVerify, DynamicUpdateGate) {
    pb_session *session = pb_algorithm_get_session(algorithm);
    ASSERT_EQ(pb_session_set_int(session, "pb.dynupdate.mode", 1), PB_RC_OK);
    pb_match_result *result = pb_match_result_create(1);
    // In the third case an area of 100 does not make up for a quality of 9.
    for (const auto &[quality, area, updates] : {std::tuple{15, 20, false}, {20, 20, true}, {9, 100, false}}) {
        result->quality = quality;
        result->coverage = area;
        pb_template *out = reinterpret_cast<pb_template *>(0x1);
        const pb_rc rc = pb_algorithm_update_multitemplate_ex(algorithm, query, result, &out);
        // A skipped update also returns PB_RC_OK, so a caller has to look at the output, null
        // here, to learn whether there is a new template. The error code in the second case shows
        // that the gate was passed.
        EXPECT_EQ(rc, updates ? PB_RC_NO_MEMORY : PB_RC_OK) << quality;
        EXPECT_EQ(out, nullptr);
    }
    pb_match_result_delete(result);
}

// ---- default raw similarity score ----------------------------------------------------------

// A fake subtemplate is {id, score high byte, score low byte}: the vector {score, 7}, scored
// as its first entry, with an alignment that moves by the id in x.
pb_rc raw_extract(pb_session *, pb_template *enrolled, pb_template *, uint16_t **scores, uint8_t *count,
                  pb_alignment **alignment) {
    // Works on the enrolled side alone; the query has no influence on the scores.
    const uint8_t *d = pb_template_get_data(enrolled);
    auto *v = static_cast<uint16_t *>(lib_calloc(2, sizeof(uint16_t)));
    if (!v) return PB_RC_NO_MEMORY;
    // High byte first, as raw_multitemplate writes it: bytes 0x01 and 0x2C give 256 + 44 = 300.
    v[0] = static_cast<uint16_t>(d[1] << 8 | d[2]);
    v[1] = 7;
    // The alignment is optional, as callers that want just the scores pass null.
    if (alignment) *alignment = pb_alignment_create(d[0], 0, 0);
    *scores = v;
    *count = 2;
    return PB_RC_OK;
}
pb_rc raw_verify(pb_session *, pb_template *, pb_template *, const uint16_t *scores, uint8_t, const pb_vermodel *,
                 uint16_t *score) {
    *score = scores[0];
    return PB_RC_OK;
}
const pb_verifierI kRawVerifier = {raw_extract, raw_verify};
const pb_ml_linear_model kRawLinear[2] = {};  // present, never read by the fake verifier
const pb_vermodel kRawModel = {&kRawVerifier, 0, 2, kRawLinear, nullptr, 1, kTable.rows};

// An encoded multi-template of fake subtemplates {id, score} under the given tags.
pb_template *raw_multitemplate(std::initializer_list<std::tuple<int32_t, uint8_t, uint16_t>> subs) {
    pb_multitemplate_manager *m = pb_multitemplate_manager_create(8);
    for (const auto &[tag, id, score] : subs) {
        // Must mirror the byte order in raw_extract, or the fused scores below change.
        const uint8_t d[3] = {id, static_cast<uint8_t>(score >> 8), static_cast<uint8_t>(score)};
        pb_template *t = pb_template_create(67, d, 3);
        EXPECT_EQ(pb_multitemplate_add_instance(pb_multitemplate_manager_get_multitemplate(m), tag, t), PB_RC_OK);
        // Drops the local reference; the multi-template has to keep the instance alive by itself
        // until it is encoded.
        pb_template_delete(t);
    }
    pb_template *out = pb_multitemplate_manager_encode(m, 0);
    pb_multitemplate_manager_delete(m);
    // The encoded template outlives the manager and belongs to the caller, who deletes it.
    return out;
}

// The best fused raw score over the list, ties to the later template, with that template's
// subtemplate, tag, alignment and feature scores; a missing link or model gives 17.
TEST(AlgorithmRawScore, BestTemplateOfTheLastLink) {
    pb_algorithm_chain *chain = pb_algorithm_chain_create();
    pb_algorithm_chain_append_link(
        chain, pb_algorithm_link_create(nullptr, 67, 67, nullptr, &kRawVerifier, &kRawVerifier, 0, 0));
    pb_algorithm *algorithm = pb_algorithm_create(nullptr, chain, 67, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_NE(algorithm, nullptr);
    static const pb_vermodel *const models[] = {&kRawModel, nullptr};
    pb_algorithm_set_vermodels(algorithm, models);
    // Two subtemplates each (weight (12 + 60) / 56 = 1): both fuse to (10 x 300 + 100) / 11 = 281.
    pb_template *list[2] = {raw_multitemplate({{4, 11, 100}, {5, 12, 300}}),
                            raw_multitemplate({{8, 21, 300}, {9, 22, 100}})};
    // Both templates reach 3100 / 11 = 281.8, cut to 281, so just the tie rule separates them.
    // Were the first one kept, the checks below would see template 0, subtemplate 1, tag 5 and dx
    // 12 instead of 1, 0, 8 and 21.
    pb_template *query = pb_template_create(67, kRawQuery, 1);

    pb_match_result *result = pb_match_result_create(2);
    ASSERT_EQ(pb_algorithm_get_raw_score_ex(algorithm, list, 2, query, result), PB_RC_OK);
    EXPECT_EQ(result->raw_similarity, 281);
    EXPECT_EQ(result->matching_template_index, 1);
    EXPECT_EQ(result->matching_subtemplate_index, 0);
    EXPECT_EQ(result->matching_subtemplate_tag, 8);
    ASSERT_EQ(result->feature_count, 2);
    // The feature scores are those of the best subtemplate, 300 and not 100, and they are not
    // fused.
    EXPECT_EQ(result->feature_scores[0], 300);
    EXPECT_EQ(result->feature_scores[1], 7);
    ASSERT_NE(result->alignment, nullptr);
    EXPECT_EQ(pb_alignment_get_dx(result->alignment), 21);
    ASSERT_NE(result->query_template, nullptr);
    EXPECT_NE(result->query_template, query);  // a copy
    pb_match_result_delete(result);

    uint16_t score = 0;
    pb_alignment *alignment = nullptr;
    ASSERT_EQ(pb_algorithm_get_raw_similarity_score(algorithm, list, 2, query, &score, &alignment), PB_RC_OK);
    EXPECT_EQ(score, 281);
    EXPECT_EQ(pb_alignment_get_dx(alignment), 21);
    pb_alignment_delete(alignment);

    pb_session *session = pb_algorithm_get_session(algorithm);
    // The chain has link 0 alone and the model list has variant 0 alone, so link 1, link -1 and
    // variant 1 each name something absent.
    for (const auto &[key, value] : {std::pair{"pb.verifier.force_raw_link", 1},
                                     {"pb.verifier.force_raw_link", -1},
                                     {"pb.verifier.force_model_variant", 1}}) {
        ASSERT_EQ(pb_session_set_int(session, key, value), PB_RC_OK);
        score = 5;
        EXPECT_EQ(pb_algorithm_get_raw_similarity_score(algorithm, list, 2, query, &score, nullptr),
                  PB_RC_NOT_SUPPORTED)
            << key << " " << value;
        EXPECT_EQ(score, 0);
        // Cleared so that the next case fails through its own property and not through this one.
        pb_session_clear_property(session, key);
    }
    pb_template_delete(query);
    for (pb_template *t : list) pb_template_delete(t);
    pb_algorithm_delete(algorithm);
}

}  // namespace
