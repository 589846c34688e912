/*
 * Tests the spectral verifier in its three stages: two templates become 17 feature scores, a
 * linear model turns those into one score, and a threshold turns a score into a decision. The
 * feature scores are compared with a direct call of the spectral match on the same records, so the
 * tests check what the verifier adds around it: reading session settings, converting fusion
 * templates and replacing the alignment. The remaining tests cover refusals and failed
 * allocations, where no result may be handed out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "halvo_spectral_records.h"
#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_session.h"
#include "pb_spectral_match.h"
#include "pb_template.h"
#include "spectral_test_handles.h"
#include "spectral_verifier.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;
using halvo::test::Session;
using halvo::test::SpectralBytes;
using halvo::test::Template;

namespace {

Template make_template(int32_t type, const SpectralBytes &bytes) {
    return Template(pb_template_create(type, bytes.data(), uint32_t(bytes.size())));
}

// Record of a 13 x 13 grid of the synthetic loop at 250 dpi, 6-pixel cells, seen under a pose.
SpectralBytes loop_record(double rotation = 0, double dx = 0, double dy = 0, int quality = -1, int resolution = 250) {
    // With the default arguments this is the unmoved reference record; the other side of a
    // comparison uses a small rotation and shift of the same field, so the two should match.
    halvo::test::SpectralField field;
    field.core = true;
    halvo::test::SpectralGrid grid;
    grid.quality = quality;
    grid.resolution = resolution;
    return halvo::test::field_record(field, grid, {rotation, dx, dy});
}

// Return code and a copy of the scores, empty when none were handed out.
struct Scores {
    pb_rc rc;
    std::vector<uint16_t> values;
};

// Runs the extraction and takes over its result: the scores are copied and the library's array is
// released here, so callers have nothing to free. It also checks on every call that an array comes
// back exactly when the code is PB_RC_OK. The alignment is passed straight through and stays the
// caller's to delete.
Scores feature_scores(pb_session *session, pb_template *a, pb_template *b, pb_alignment **alignment = nullptr) {
    uint16_t *scores = nullptr;
    uint8_t count = 0;
    Scores s;
    s.rc = pb_spectral_extract_feature_scores(session, a, b, &scores, &count, alignment);
    if (scores) s.values.assign(scores, scores + count);
    EXPECT_EQ(scores == nullptr, s.rc != PB_RC_OK);
    lib_free(scores);
    return s;
}

// What the verifier should hand out: the match's score record with flag 8 (and 4 for a full
// turn), its score and then its 16 statistics.
std::vector<uint16_t> direct_match(const SpectralBytes &a, const SpectralBytes &b, uint32_t flags,
                                   pb_spectral_alignment *alignment = nullptr) {
    const uint32_t need =
        pb_spectral_match_required_mem(a.data(), uint16_t(a.size()), b.data(), uint16_t(b.size()), flags);
    // The workspace has exactly the size asked for. Sizes reach the match as 16-bit values, so the
    // records and this workspace must stay below 65536 bytes.
    std::vector<uint8_t> work(need);
    uint16_t record[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};
    // The capacity is an input that travels inside the output record, so it has to be set before
    // the call.
    record[PB_SPECTRAL_CAPACITY_INDEX] = PB_SPECTRAL_EXTRA_CAPACITY;
    pb_spectral_alignment found{};
    EXPECT_EQ(pb_spectral_match(work.data(), uint16_t(need), a.data(), uint16_t(a.size()), b.data(), uint16_t(b.size()),
                                0, record, nullptr, &found, flags),
              0);
    if (alignment) *alignment = found;
    // One match score and 16 statistics give the 17 values in the order the verifier uses; the
    // rest of the record is dropped.
    std::vector<uint16_t> out = {record[0]};
    out.insert(out.end(), record + PB_SPECTRAL_EXTRA_INDEX, record + PB_SPECTRAL_EXTRA_INDEX + 16);
    return out;
}

// A fusion template in card form: 7F2E { A2 { C1 part, C3 image dimensions } }.
SpectralBytes tlv(uint16_t tag, const SpectralBytes &value) {
    // Encodes one tag, length and value. Tags above 0xFF take two bytes, and nesting is done by
    // passing one result as the value of the next call.
    SpectralBytes out;
    if (tag > 0xFF) out.push_back(uint8_t(tag >> 8));
    out.push_back(uint8_t(tag));
    const size_t n = value.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        // From 128 bytes on the length takes three bytes, even where two would do: 343 becomes 82
        // 01 57. Header sizes thus stay predictable for longer values, which the offset into the
        // broken part in Refusals relies on. Values must stay below 65536 bytes.
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Rebuilds a record as a fusion template. Byte 6 of the record is W and byte 7 is H, and the cells
// start at byte 10; the header's resolution and the record's tail are not carried over. A negative
// quality leaves out the C3 part altogether.
SpectralBytes fusion_template(const SpectralBytes &record, int quality) {
    // Spectral part: cell size 6, offsets 0, H, W, then the record's two-byte cells.
    SpectralBytes part = {0x06, 0, record[7], 0, record[6]};
    part.insert(part.end(), record.begin() + 10, record.begin() + 10 + 2 * record[6] * record[7]);
    SpectralBytes extension = tlv(0xC1, part);
    if (quality >= 0) {
        // The quality is the sixth byte of the value and has to fit in one byte.
        const SpectralBytes dims = tlv(0xC3, {1, 100, 0, 80, 0, uint8_t(quality)});
        extension.insert(extension.end(), dims.begin(), dims.end());
    }
    return tlv(0x7F2E, tlv(0xA2, extension));
}

}  // namespace

TEST(SpectralVerifier, FeatureScoresAreTheMatchScoreAndItsStatistics) {
    Session session(pb_session_create());
    const SpectralBytes a = loop_record();
    const SpectralBytes b = loop_record(0.1, 7, -4);
    Template ta = make_template(PB_TEMPLATE_TYPE_SPECTRAL, a), tb = make_template(PB_TEMPLATE_TYPE_SPECTRAL, b);
    for (int full_turn : {1, 0}) {
        // The session setting, not an argument, selects the full turn, so the same session is used
        // for both values.
        pb_session_set_int(session.get(), "pb.algorithm.360", full_turn);
        const Scores s = feature_scores(session.get(), ta.get(), tb.get());
        ASSERT_EQ(s.rc, PB_RC_OK);
        ASSERT_EQ(s.values.size(), 17u);
        // Guards the comparison below: two failed matches could agree as well.
        EXPECT_GT(s.values[0], 0);
        const uint32_t flags = PB_SPECTRAL_EXTRA_SCORES | (full_turn ? uint32_t{PB_SPECTRAL_FULL_TURN} : 0u);
        EXPECT_EQ(s.values, direct_match(a, b, flags)) << "full turn " << full_turn;
    }
}

// The alignment output replaces (and releases) what it held; its translation is read at
// "pb.extractor.dpi".
TEST(SpectralVerifier, AlignmentIsReplacedAndReadAtTheSessionResolution) {
    Session session(pb_session_create());
    const SpectralBytes a = loop_record(), b = loop_record(0.05, 12, 6);
    Template ta = make_template(PB_TEMPLATE_TYPE_SPECTRAL, a), tb = make_template(PB_TEMPLATE_TYPE_SPECTRAL, b);
    pb_spectral_alignment found{};
    // Only the alignment is wanted here; it is the reference for both resolutions below.
    direct_match(a, b, PB_SPECTRAL_EXTRA_SCORES | PB_SPECTRAL_FULL_TURN, &found);

    // Both records say 250 dpi, yet the expected translation changes with the session's value, so
    // the record's own resolution must not be used for it.
    for (int dpi : {500, 250}) {
        pb_session_set_int(session.get(), "pb.extractor.dpi", dpi);
        pb_alignment *held = pb_alignment_create(1, 2, 3);
        // The second reference keeps the old object alive after the verifier releases the first,
        // so its count can be read. It also means that the new alignment cannot reuse the old
        // address, which makes the comparison of the two pointers meaningful.
        pb_alignment *mine = pb_alignment_retain(held);
        ASSERT_EQ(feature_scores(session.get(), ta.get(), tb.get(), &held).rc, PB_RC_OK);
        EXPECT_EQ(mine->refcount, 1);  // the verifier let go of the one it was given
        ASSERT_NE(held, mine);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(pb_alignment_get_rotation(held), found.rotation);
        // Pixels at dpi to 1/256 pixel at 500 dpi, rounded half away from zero.
        EXPECT_EQ(held->dx, int32_t(std::lround(found.dx * 128000.0 / dpi)));
        // 128000 is 500 x 256. A shift of 10 pixels gives 10 x 128000 / 250 = 5120 at 250 dpi,
        // which is 20 pixels at 500 dpi, and 2560 at 500 dpi.
        EXPECT_EQ(held->dy, int32_t(std::lround(found.dy * 128000.0 / dpi)));
        // Two different objects by now: the new alignment and the old one kept through the extra
        // reference.
        pb_alignment_delete(held);
        pb_alignment_delete(mine);
    }
}

// A fusion template's spectral part gives the record the fusion writer makes: resolution 500,
// no check, the quality byte of the image-dimension part.
TEST(SpectralVerifier, FusionTemplatesAreReadThroughTheirSpectralPart) {
    Session session(pb_session_create());
    for (int quality : {80, -1}) {
        // A fusion template without a C3 part is compared with a record of quality 0, hence the
        // mapping of -1 to 0.
        const SpectralBytes a = loop_record(0, 0, 0, quality < 0 ? 0 : quality, 500);
        const SpectralBytes b = loop_record(0.08, -5, 9, quality < 0 ? 0 : quality, 500);
        Template fa = make_template(PB_TEMPLATE_TYPE_EHM, fusion_template(a, quality));
        Template fb = make_template(PB_TEMPLATE_TYPE_EHM, fusion_template(b, quality));
        Template ra = make_template(PB_TEMPLATE_TYPE_SPECTRAL, a), rb = make_template(PB_TEMPLATE_TYPE_SPECTRAL, b);
        const Scores fused = feature_scores(session.get(), fa.get(), fb.get());
        // Must hold before the scores are compared, since two refusals would both give empty lists
        // and look equal.
        ASSERT_EQ(fused.rc, PB_RC_OK) << quality;
        EXPECT_EQ(fused.values, feature_scores(session.get(), ra.get(), rb.get()).values) << quality;
        // Mixed: a record against a fusion template.
        EXPECT_EQ(feature_scores(session.get(), ra.get(), fb.get()).values, fused.values);
    }
}

TEST(SpectralVerifier, Refusals) {
    Session session(pb_session_create());
    Template good = make_template(PB_TEMPLATE_TYPE_SPECTRAL, loop_record());
    SpectralBytes bad_bytes = loop_record();
    bad_bytes[2] = 3;  // version
    // Creating a template from malformed bytes is expected to work; the refusal comes when the
    // scores are extracted.
    Template bad = make_template(PB_TEMPLATE_TYPE_SPECTRAL, bad_bytes);
    Template not_fusion = make_template(PB_TEMPLATE_TYPE_EHM, {1, 2, 3, 4});
    // Well-formed nesting with image dimensions but no C1 part.
    const SpectralBytes no_spectral = tlv(0x7F2E, tlv(0xA2, tlv(0xC3, {1, 100, 0, 80, 0})));
    Template without_part = make_template(PB_TEMPLATE_TYPE_EHM, no_spectral);
    SpectralBytes broken_part = fusion_template(loop_record(0, 0, 0, -1, 500), -1);
    // The 7F2E header takes 2 + 3 bytes, A2 and C1 take 1 + 3 each, and H is byte 2 of the part,
    // so this is byte 15. H = 7 would need 2 x 7 x 13 = 182 cell bytes where 338 follow.
    broken_part[5 + 4 + 4 + 2] = 7;  // after the 7F2E, A2 and C1 headers: H, no longer matching the cells
    Template broken = make_template(PB_TEMPLATE_TYPE_EHM, broken_part);

    EXPECT_EQ(feature_scores(session.get(), bad.get(), good.get()).rc, PB_RC_REFUSED);
    EXPECT_EQ(feature_scores(session.get(), good.get(), bad.get()).rc, PB_RC_REFUSED);
    EXPECT_EQ(feature_scores(session.get(), not_fusion.get(), good.get()).rc, PB_RC_REFUSED);
    EXPECT_EQ(feature_scores(session.get(), good.get(), without_part.get()).rc, PB_RC_REFUSED);
    EXPECT_EQ(feature_scores(session.get(), broken.get(), good.get()).rc, PB_RC_REFUSED);
    // A missing template is a caller's error and has its own code, apart from a template that
    // cannot be read.
    EXPECT_EQ(feature_scores(session.get(), nullptr, good.get()).rc, PB_RC_BAD_ARGUMENT);

    // On failure the alignment given is still released and nothing replaces it.
    pb_alignment *held = pb_alignment_create(1, 1, 1);
    // The only reference is given away here, so there is nothing left to delete afterwards.
    EXPECT_EQ(feature_scores(session.get(), bad.get(), good.get(), &held).rc, PB_RC_REFUSED);
    EXPECT_EQ(held, nullptr);
}

TEST(SpectralVerifier, VerifyWithEitherLinearModel) {
    // One linear entry on the match score (clamp 0..1000, mean and scale 500 in 16.16): the
    // score is the model's linear score over the 17 values, above its offset of 4096 for a
    // match score above the mean.
    const pb_ml_linear_model entries[17] = {{0, 1000, 500u << 16, 500u << 16, 4096, 0}};
    const pb_vermodel linear = {&spectral_verifier, 0, 17, entries, nullptr, 1, nullptr};
    const pb_vermodel quadratic_only = {&spectral_verifier, 0, 17, nullptr, entries, 1, nullptr};
    std::vector<uint16_t> scores(17, 0);
    // 750 lies inside the clamp and half a scale above the mean, so the entry should push the
    // score over the offset of 4096.
    scores[0] = 750;
    uint16_t score = 1;
    ASSERT_EQ(pb_spectral_verify_feature_scores(nullptr, nullptr, nullptr, scores.data(), 17, &linear, &score),
              PB_RC_OK);
    EXPECT_EQ(score, pb_ml_predict_linear_score(scores.data(), entries, nullptr, 17, 1));
    EXPECT_GT(score, 4096);

    scores[0] = 0;  // no match: score 0 whatever the model says
    ASSERT_EQ(pb_spectral_verify_feature_scores(nullptr, nullptr, nullptr, scores.data(), 17, &linear, &score),
              PB_RC_OK);
    EXPECT_EQ(score, 0);

    // The quadratic form scores too (the sensor m list's spectral model is one); a vermodel with
    // neither model gives 18.
    scores[0] = 750;
    score = 9;
    ASSERT_EQ(pb_spectral_verify_feature_scores(nullptr, nullptr, nullptr, scores.data(), 17, &quadratic_only, &score),
              PB_RC_OK);
    EXPECT_EQ(score, pb_ml_predict_linear_score(scores.data(), nullptr, entries, 17, 1));
    EXPECT_GT(score, 4096);
    const pb_vermodel none = {&spectral_verifier, 0, 17, nullptr, nullptr, 1, nullptr};
    // Starts at 9 so that the 0 expected below shows that the failing call clears the score.
    score = 9;
    EXPECT_EQ(pb_spectral_verify_feature_scores(nullptr, nullptr, nullptr, scores.data(), 17, &none, &score),
              PB_RC_NO_MODEL);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(pb_spectral_verify_feature_scores(nullptr, nullptr, nullptr, scores.data(), 17, nullptr, &score),
              PB_RC_NO_MODEL);
    // The count must equal the 17 the vermodel declares; a shorter list is turned away rather than
    // scored in part.
    EXPECT_EQ(pb_spectral_verify_feature_scores(nullptr, nullptr, nullptr, scores.data(), 16, &linear, &score),
              PB_RC_NOT_SUPPORTED);
    // Callers reach the two functions through this table, so it has to name the same ones that are
    // tested directly.
    EXPECT_EQ(spectral_verifier.extract_feature_scores, &pb_spectral_extract_feature_scores);
    EXPECT_EQ(spectral_verifier.verify_feature_scores, &pb_spectral_verify_feature_scores);
}

TEST(SpectralVerifier, Decision) {
    // One call and its expected outcome; rc is the return code, separate from the decision written
    // through the pointer.
    struct Case {
        int32_t score;
        uint32_t index, flags;
        int rc;
        int32_t decision;
    };
    // A score must exceed its threshold, as equality rejects. Indexes 1 and 12 are usable while 0
    // and 13 are refused, and only the low 16 bits of the score count.
    const Case cases[] = {
        {6079, 1, 0, 0, PB_SPECTRAL_ACCEPT},  // normal threshold at index 1: 6078
        {6078, 1, 0, 0, PB_SPECTRAL_REJECT},
        {6699, 1, PB_SPECTRAL_FULL_TURN, 0, PB_SPECTRAL_REJECT},  // full turn: 6699
        {6700, 1, PB_SPECTRAL_FULL_TURN, 0, PB_SPECTRAL_ACCEPT},
        {12777, 12, 0, 0, PB_SPECTRAL_ACCEPT},
        {12776, 12, 0, 0, PB_SPECTRAL_REJECT},
        {-1, 12, 0, 0, PB_SPECTRAL_ACCEPT},          // read as 65535
        {0x10000 + 5, 1, 0, 0, PB_SPECTRAL_REJECT},  // low 16 bits: 5
        {40000, 0, 0, 1, -7},
        {40000, 13, 0, 1, -7},
    };
    for (const Case &c : cases) {
        // The refused indexes expect -7 back, so on failure the caller's variable must stay
        // untouched.
        int32_t decision = -7;
        EXPECT_EQ(pb_spectral_decision(c.score, c.index, &decision, c.flags), c.rc) << c.score << " " << c.index;
        EXPECT_EQ(decision, c.decision) << c.score << " " << c.index;
    }
    EXPECT_EQ(pb_spectral_decision(40000, 1, nullptr, 0), 1);
}

TEST(SpectralVerifierMemory, FailuresHandOutNothing) {
    Session session(pb_session_create());
    pb_session_set_int(session.get(), "pb.extractor.dpi", 500);
    // One fusion template and one plain record, so that allocations made while converting the
    // fusion side are among those that fail.
    Template fa = make_template(PB_TEMPLATE_TYPE_EHM, fusion_template(loop_record(0, 0, 0, 60, 500), 60));
    Template rb = make_template(PB_TEMPLATE_TYPE_SPECTRAL, loop_record(0.1, 3, 3, 60, 500));
    // Worked out before any allocation is made to fail, as the reference for the pass that
    // succeeds.
    const std::vector<uint16_t> expected = feature_scores(session.get(), fa.get(), rb.get()).values;
    ASSERT_EQ(expected.size(), 17u);
    // The body runs repeatedly with the hook deciding whether an allocation fails. A pass with a
    // failure must report it and leave the alignment null; a pass without one must give the
    // reference scores, so earlier failures may not have left the session or the templates
    // changed.
    for_each_allocation_failure([&](AllocHook &hook) {
        pb_alignment *alignment = nullptr;
        const Scores s = feature_scores(session.get(), fa.get(), rb.get(), &alignment);
        if (hook.failures() > 0) {
            EXPECT_EQ(s.rc, PB_RC_NO_MEMORY);
            EXPECT_EQ(alignment, nullptr);
        } else {
            EXPECT_EQ(s.rc, PB_RC_OK);
            EXPECT_EQ(s.values, expected);
            EXPECT_NE(alignment, nullptr);
        }
        // Also reached after failed passes, where the alignment is null.
        pb_alignment_delete(alignment);
    });
}
