/*
 * Exercises the multitemplate manager from the outside: the policy record it stores as global item
 * 1, the set of instances it picks for verification, score fusion and the decision, conversion and
 * image access. Helpers build a store by hand, and a scripted verifier stands in for real
 * matching, so each expected score can be worked out on paper. The script, the call log and the
 * result of the final extraction are globals shared by the verification tests. verify() clears the
 * log, but only scored() resets the other two, so a test that builds its own manager has to reset
 * them before it verifies.
 */
#include "pb_multitemplate_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "halvo_test_alloc.h"
#include "halvo_test_bytes.h"
#include "lib_memory.h"
#include "multitemplate_fixtures.h"
#include "pb_fusion.h"

using namespace halvo::test;

namespace {

// Encoding also rewrites global item 1 in the manager's own store, so record_of() after this call
// sees the current policy. A failed encode gives empty bytes, which match no expected blob.
Bytes blob_of(pb_multitemplate_manager *m, int32_t final = 0) {
    Templ t(pb_multitemplate_manager_encode(m, final));
    return t ? data_of(t.get()) : Bytes{};
}
// The source template is freed on return, while the manager lives on in the test. A refused blob
// gives an empty Manager, which the tests check as false.
Manager open(const Bytes &blob) {
    Templ t = make(PB_TEMPLATE_TYPE_MULTI, blob);
    return Manager(pb_multitemplate_manager_create_with_template(t.get()));
}
// Reads the record as the store holds it now. Policy changes made through the setters show up here
// after the next encode, not at once.
Bytes record_of(const pb_multitemplate_manager *m) {
    uint16_t length = 0;
    const uint8_t *p = pb_multitemplate_get_metadata(m->multitemplate, PB_MULTITEMPLATE_GLOBAL, 1, &length);
    return p ? bytes_of(p, length) : Bytes{};
}
// Builds placement item 1: dx and dy as signed 16-bit values, high byte first, then rotation and
// flags, 6 bytes in all. For dx = -3 the first two bytes are 0xFF 0xFD.
Bytes placement(int16_t dx, int16_t dy, uint8_t rotation, uint8_t flags) {
    return {uint8_t(dx >> 8), uint8_t(dx), uint8_t(dy >> 8), uint8_t(dy), rotation, flags};
}

// Adds an instance whose template is the one byte id, with optional placement and class items.
void add(pb_multitemplate *s, int32_t tag, uint8_t id, const Bytes &place, int cls = -1) {
    // The ASSERT macros below return from add() alone, so after a failure here the calling test
    // still runs on with an incomplete instance.
    Templ t = make(PB_TEMPLATE_TYPE_EHM, {id});
    ASSERT_EQ(pb_multitemplate_add_instance(s, tag, t.get()), PB_RC_OK);
    // With the default cls of -1 this becomes 255, but the value is not used, as no class item is
    // then written.
    const uint8_t c = uint8_t(cls);
    if (!place.empty()) {
        ASSERT_EQ(pb_multitemplate_add_metadata(s, tag, 1, place.data(), uint16_t(place.size())), PB_RC_OK);
    }
    if (cls >= 0) {
        ASSERT_EQ(pb_multitemplate_add_metadata(s, tag, 2, &c, 1), PB_RC_OK);
    }
}

// Tests index into these bytes. The store header takes 8 bytes and the item header 3, so the
// record starts at offset 11 and runs for 21 bytes, 32 in total. Offset 13 is the flags byte;
// inside the record, byte 9 is the version and byte 10 the number of entries.
const Bytes kFreshFive = {0x50, 0x42, 0x4D, 0x54, 0x00, 0x03, 0xFF, 0x01,   // "PBMT" 0 3, no count, 1 global item
                          0x01, 0x00, 0x15,                                 // item 1, 21 bytes:
                          0x05, 0x0C, 0x03,                                 //   max 5, marker, updates + carried
                          0x00, 0x00, 0x00, 0x00,                           //   no size limit
                          0x00, 0x00, 0x02,                                 //   0, 0, version 2
                          0x01, 0x00, 0xFF,                                 //   one entry {0, 255}
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  //   four unused entries

// Scripted verifier: the enrolled template's first byte selects a script entry (result, raw
// score, optional match alignment); the raw score travels as the first feature score and the
// combined step hands it back unchanged.
struct Script {
    // The defaults describe a successful match with score 0 and no alignment, so a test sets just
    // the fields it cares about.
    pb_rc rc = PB_RC_OK;
    uint16_t score = 0;
    bool aligned = false;
    int16_t dx = 0, dy = 0;
    uint8_t rotation = 0;
};
// Looked up with operator[], so an id without an entry gets a default Script instead of an error.
std::map<uint8_t, Script> g_script;
std::vector<uint8_t> g_calls;  // enrolled ids in call order (0xEE for a missing template)
pb_rc g_final_rc = PB_RC_OK;   // result of an extraction called without alignment output
constexpr uint8_t kFeatures = 2;

// Serves two kinds of call. With an alignment output it is the comparison of one enrolled template
// and follows the script; without one it is the last extraction, which fetches the best template's
// features, and g_final_rc decides its result. On success the score buffer and any alignment pass
// to the caller.
pb_rc fake_extract(pb_session *, pb_template *enrolled, pb_template *, uint16_t **scores, uint8_t *count,
                   pb_alignment **alignment) {
    const uint8_t id = enrolled ? pb_template_get_data(enrolled)[0] : 0xEE;
    // Logged before any failure is returned, so refused and failed comparisons count in g_calls
    // too.
    g_calls.push_back(id);
    const Script s = g_script[id];
    const pb_rc rc = alignment ? s.rc : g_final_rc;
    if (rc != PB_RC_OK) return rc;
    *scores = static_cast<uint16_t *>(lib_malloc(kFeatures * sizeof(uint16_t)));
    // The buffer comes from lib_malloc, so the allocation failure runs reach this branch as well.
    // The second feature written below is id + 1000, which shows whose features end up in the
    // scores record: 1002 means template 2.
    if (!*scores) return PB_RC_NO_MEMORY;
    (*scores)[0] = s.score;
    (*scores)[1] = uint16_t(id + 1000);
    *count = kFeatures;
    // An alignment is made only when asked for and scripted. If that fails, the scores have to be
    // released first, because a failing call hands nothing to its caller.
    if (alignment && s.aligned && !(*alignment = pb_alignment_create(s.dx, s.dy, s.rotation))) {
        lib_free(*scores);
        *scores = nullptr;
        return PB_RC_NO_MEMORY;
    }
    return PB_RC_OK;
}

// Returns the first feature unchanged and cannot fail, so a failing verification in these tests
// comes from extraction, the decision step or memory.
pb_rc fake_verify(pb_session *, pb_template *, pb_template *, const uint16_t *scores, uint8_t, const pb_vermodel *,
                  uint16_t *score) {
    *score = scores[0];
    return PB_RC_OK;
}

const pb_verifierI kFake = {fake_extract, fake_verify};
// The weights can stay zero because fake_verify does not read the model.
const pb_ml_linear_model kModel[kFeatures] = {};

// Every threshold 1000: accept above a fused score of 1000 at any level and count.
pb_threshold_table flat_table() {
    // Starts uninitialised; the loops below fill each cell, so level and template count make no
    // difference to the decision.
    pb_threshold_table t;
    for (auto &row : t.rows)
        for (auto &v : row) v = 1000;
    return t;
}
const pb_threshold_table kTable = flat_table();
// Holds pointers to objects that last for the whole run. One test copies it and clears the
// threshold table in the copy to make the decision step fail.
const pb_vermodel kVermodel = {&kFake, 0, kFeatures, kModel, nullptr, 1, kTable.rows};

// The value -7 is one the manager does not produce here, so it tells an output left untouched from
// one cleared to 0.
struct Verified {
    pb_rc rc;
    int32_t decision = -7;
    Align alignment;
    int32_t index = -7;
    std::vector<uint16_t> scores;
};

// Runs one verification with recognisable values in the outputs: 0xBEEF in the scores, -7 in
// decision and index, and address 1 as the alignment. The score buffer keeps its full size
// whatever capacity is passed, so a test can look just past the part the manager was allowed to
// write.
Verified verify(pb_multitemplate_manager *m, uint32_t capacity = PB_MTM_SCORES_MAX, int32_t far = 13,
                const pb_vermodel *model = &kVermodel) {
    // Made on the first call and then reused. A test that counts allocations must call verify()
    // once beforehand, or this template would be counted in its first run.
    static const Templ query = make(PB_TEMPLATE_TYPE_EHM, {0x77});
    g_calls.clear();
    Verified v;
    v.scores.assign(PB_MTM_SCORES_MAX, 0xBEEF);
    pb_alignment *a = reinterpret_cast<pb_alignment *>(1);
    v.rc = pb_multitemplate_manager_verify_template(m, &kFake, nullptr, query.get(), far, v.scores.data(), capacity,
                                                    &v.decision, &a, &v.index, model);
    // Address 1 means the manager did not write the output. It must not reach the owner, which
    // would try to free it.
    if (a != reinterpret_cast<pb_alignment *>(1)) v.alignment.reset(a);
    return v;
}

// A manager over instances with ids 1..n and the given raw scores.
Manager scored(const std::vector<uint16_t> &scores) {
    // The maximum of 255 leaves room for the largest case, 40 instances. Ids start at 1 and
    // indexes at 0, so the template with id 2 is reported as index 1.
    Manager m(pb_multitemplate_manager_create(255));
    g_script.clear();
    g_final_rc = PB_RC_OK;
    for (size_t i = 0; i < scores.size(); ++i) {
        add(m->multitemplate, int32_t(i + 1), uint8_t(i + 1), {}, 0);
        g_script[uint8_t(i + 1)].score = scores[i];
    }
    return m;
}

}  // namespace

// Checks both directions against fixed bytes rather than against each other, so an error made
// alike in writing and reading still shows.
TEST(PbMultitemplateManager, FreshManagerOfFiveIs32Bytes) {
    Manager m(pb_multitemplate_manager_create(5));
    ASSERT_TRUE(m);
    EXPECT_EQ(blob_of(m.get()), kFreshFive);

    Manager back = open(kFreshFive);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->max_templates, 5);
    EXPECT_EQ(back->updates_allowed, 1);
    EXPECT_EQ(back->carried_flag, 1);
    EXPECT_EQ(back->max_size, 0);
    ASSERT_EQ(back->nbr_of_priorities, 1);
    EXPECT_EQ(back->priorities[0].template_type, 0);
    EXPECT_EQ(back->priorities[0].count, 255);
    EXPECT_EQ(back->incremental, 0);  // no instances
    EXPECT_EQ(back->random_state, 1u);
    // Function pointers cannot come from the stored bytes, so opening has to install the defaults
    // itself.
    EXPECT_EQ(back->prune, prune_template_1);
    EXPECT_EQ(back->pick, find_least_contributing_template);
    EXPECT_TRUE(pb_multitemplate_manager_is_copy(m.get(), back.get()));

    // Final: the written copy forbids updates, the manager keeps its flag.
    Bytes closed = kFreshFive;
    // Flags 0x03 become 0x01: the bit that allows updates is cleared and the carried bit stays.
    closed[13] = 0x01;
    EXPECT_EQ(blob_of(m.get(), 1), closed);
    EXPECT_EQ(pb_multitemplate_manager_allows_further_updates(m.get()), 1);
    EXPECT_EQ(pb_multitemplate_manager_allows_further_updates(open(closed).get()), 0);
    // The final encode left a closed record in the store. A normal encode must write the open one
    // again from the manager's own flag.
    EXPECT_EQ(blob_of(m.get()), kFreshFive);
}

// Follows the policy through setter, record, reopened manager and copy, then checks how priority
// lists are normalised.
TEST(PbMultitemplateManager, RecordRoundTripAndPolicy) {
    Manager m(pb_multitemplate_manager_create(7));
    pb_multitemplate_manager_set_max_template_size(m.get(), 0x01020304);
    const pb_mtm_priority entries[2] = {{77, 3}, {0x143, 0}};  // only the type's low byte is written
    ASSERT_EQ(pb_multitemplate_manager_set_template_priority(m.get(), entries, 2), PB_RC_OK);
    add(m->multitemplate, 4, 1, placement(0, 0, 0, 0), 0);
    const Bytes blob = blob_of(m.get());
    // Size limit 0x01020304 is stored high byte first. The two entries become three: {77, 3} is
    // kept, a count of 0 turns into 255, and a catch-all {0, 255} is appended. Two unused slots
    // fill the record to its fixed 21 bytes.
    EXPECT_EQ(record_of(m.get()), (Bytes{0x07, 0x0C, 0x03, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x02, 0x03,
                                         0x4D, 0x03, 0x43, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00}));
    Manager back = open(blob);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->max_templates, 7);
    EXPECT_EQ(back->max_size, 0x01020304);
    ASSERT_EQ(back->nbr_of_priorities, 3);
    EXPECT_EQ(back->priorities[0].template_type, 77);
    // The type was set as 0x143 and comes back as 0x43, so a reopened manager can differ from the
    // one that wrote it.
    EXPECT_EQ(back->priorities[1].template_type, 0x43);
    EXPECT_EQ(back->priorities[1].count, 255);
    EXPECT_EQ(blob_of(back.get()), blob);
    Manager copy(pb_multitemplate_manager_copy(m.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->max_size, 0x01020304);
    EXPECT_EQ(pb_multitemplate_get_nbr_of_instances(copy->multitemplate), 1);
    EXPECT_TRUE(pb_multitemplate_manager_is_copy(m.get(), copy.get()));
    pb_multitemplate_manager_set_max_template_size(copy.get(), 9);
    EXPECT_FALSE(pb_multitemplate_manager_is_copy(m.get(), copy.get()));

    // Priority list rules.
    EXPECT_EQ(pb_multitemplate_manager_set_template_priority(m.get(), entries, 5), PB_RC_BAD_ARGUMENT);
    // A negative count is refused like the 5 above. The record has five slots and the catch-all
    // needs one, so a list of 5 cannot fit; entries itself holds just 2, so the refusal has to
    // come before the list is read.
    EXPECT_EQ(pb_multitemplate_manager_set_template_priority(m.get(), entries, -1), PB_RC_BAD_ARGUMENT);
    // An empty list is valid and leaves the catch-all alone, so null is accepted together with a
    // count of 0.
    ASSERT_EQ(pb_multitemplate_manager_set_template_priority(m.get(), nullptr, 0), PB_RC_OK);
    EXPECT_EQ(m->nbr_of_priorities, 1);
    EXPECT_EQ(m->priorities[0].count, 255);
    // The entries past the catch-all are written as they stand: here those of the list of 3.
    blob_of(m.get());
    const Bytes shorter = record_of(m.get());
    ASSERT_EQ(shorter.size(), 21u);
    // Compared from the entry count on. The catch-all overwrote slot 0, while slots 1 and 2 keep
    // {0x43, 255} and {0, 255} from the earlier list; the count of 1 is what makes a reader ignore
    // them.
    EXPECT_EQ(Bytes(shorter.begin() + 10, shorter.end()),
              (Bytes{0x01, 0x00, 0xFF, 0x43, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00}));
    const pb_mtm_priority one = {77, 0};
    ASSERT_EQ(pb_multitemplate_manager_set_template_priority(m.get(), &one, 1), PB_RC_OK);
    ASSERT_EQ(m->nbr_of_priorities, 2);
    EXPECT_EQ(m->priorities[0].template_type, 77);
    EXPECT_EQ(m->priorities[0].count, 255);
    EXPECT_EQ(m->priorities[1].template_type, 0);
    EXPECT_EQ(m->priorities[1].count, 255);
}

// Separates records that are tolerated from those that make opening fail. A missing or too short
// record falls back to defaults, whereas a wrong version or an impossible entry count refuses the
// whole template.
TEST(PbMultitemplateManager, RecordsReadAndRefused) {
    const Bytes v2(kFreshFive.begin() + 11, kFreshFive.end());
    // Wraps a bare record in a store without instances. The high length byte is fixed at 0, so
    // this works for records of up to 255 bytes.
    auto blob = [](const Bytes &record) {
        Bytes b = {0x50, 0x42, 0x4D, 0x54, 0x00, 0x03, 0xFF, 0x01, 0x01, 0x00, uint8_t(record.size())};
        return concat({b, record});
    };
    // No record: maximum 0, updates forbidden, and a fill grade of 0 rather than a division by 0.
    Manager bare = open({0x50, 0x42, 0x4D, 0x54, 0x00, 0x03, 0xFF, 0x00});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->max_templates, 0);
    EXPECT_EQ(bare->updates_allowed, 0);
    // One instance makes the count nonzero, so the fill grade really meets a maximum of 0.
    add(bare->multitemplate, 1, 1, {});
    EXPECT_EQ(pb_multitemplate_manager_get_fill_grade(bare.get()), 0);

    // The policy part takes 7 bytes: three single bytes and a 4-byte size limit. Six bytes are
    // treated as no record at all, not as an error.
    Manager six = open(blob(Bytes(v2.begin(), v2.begin() + 6)));  // too short to read
    ASSERT_TRUE(six);
    EXPECT_EQ(six->max_templates, 0);
    // Seven bytes are enough for the policy, and the priority list then defaults to the catch-all.
    // Flags 0x02 set updates without carried, which shows the two bits are read separately.
    Manager seven = open(blob({9, 0x0C, 0x02, 0x00, 0x00, 0x10, 0x00}));  // policy only
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->max_templates, 9);
    EXPECT_EQ(seven->updates_allowed, 1);
    EXPECT_EQ(seven->carried_flag, 0);
    EXPECT_EQ(seven->max_size, 0x1000);
    EXPECT_EQ(seven->nbr_of_priorities, 1);

    Bytes version1 = v2, six_entries = v2;
    version1[9] = 1;
    six_entries[10] = 6;  // more entries than the record holds
    EXPECT_FALSE(open(blob(version1)));
    EXPECT_FALSE(open(blob(six_entries)));
    // The same 8 bytes as the bare store above plus one left over, which the store decoder does
    // not accept.
    EXPECT_FALSE(open({0x50, 0x42, 0x4D, 0x54, 0x00, 0x03, 0xFF, 0x00, 0x00}));  // does not decode
    EXPECT_EQ(pb_multitemplate_manager_create_with_template(nullptr), nullptr);
}

// The flag is derived from the instances, not stored: an instance without a class turns it on. It
// is worked out on opening and again by pb_multitemplate_manager_set_incremental_mode, so changing
// items alone does not update it.
TEST(PbMultitemplateManager, IncrementalFlagFollowsClassItems) {
    Manager m(pb_multitemplate_manager_create(5));
    add(m->multitemplate, 1, 1, placement(0, 0, 0, 0));
    EXPECT_EQ(open(blob_of(m.get()))->incremental, 1);
    const uint8_t c = 3;
    ASSERT_EQ(pb_multitemplate_add_metadata(m->multitemplate, 1, 2, &c, 1), PB_RC_OK);
    EXPECT_EQ(open(blob_of(m.get()))->incremental, 0);
    pb_multitemplate_manager_set_incremental_mode(m.get());
    EXPECT_EQ(m->incremental, 0);
    ASSERT_EQ(pb_multitemplate_remove_metadata(m->multitemplate, 1, 2), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(m->multitemplate, 1, 2, nullptr, 0), PB_RC_OK);  // empty: no class
    pb_multitemplate_manager_set_incremental_mode(m.get());
    EXPECT_EQ(m->incremental, 1);
}

// Two different sets are in play. The template count leaves out unenrolled instances only, while
// the set used for verification also leaves out those marked for update, so here the counts are 4
// and 3.
TEST(PbMultitemplateManager, QueriesOverPlacementFlags) {
    Manager m(pb_multitemplate_manager_create(4));
    pb_multitemplate *s = m->multitemplate;
    add(s, 10, 1, {}, -1);                             // no placement: counts, identity, class 255
    add(s, 11, 2, {0x00, 0x01, 0x00, 0x01, 0x10}, 4);  // 5 bytes: unusable, counts as identity
    add(s, 12, 3, placement(0, 0, 0, PB_MT_FLAG_UNENROLLED), 1);
    add(s, 13, 4, placement(0, 0, 0, PB_MT_FLAG_UPDATE), 2);
    add(s, 14, 5, placement(-3, 7, 200, PB_MT_FLAG_PROTECTED), 6);
    EXPECT_EQ(pb_multitemplate_manager_get_nbr_of_templates(m.get()), 4);  // all but the unenrolled
    EXPECT_EQ(pb_multitemplate_manager_get_nbr_of_unenrolled_templates(m.get()), 1);
    EXPECT_EQ(pb_multitemplate_manager_get_fill_grade(m.get()), 100);
    // The mask matches an instance that has at least one of the flags: tag 13 has the first and
    // tag 14 the second, which gives 2.
    EXPECT_EQ(pb_mtm_get_nbr_of_templates_flag(s, PB_MT_FLAG_UPDATE | PB_MT_FLAG_PROTECTED), 2);
    const Bytes p = placement(0, 0, 0, 9);
    EXPECT_EQ(pb_mtm_decode_flags(p.data(), 6), 9);
    EXPECT_EQ(pb_mtm_decode_flags(p.data(), 5), 0);

    // Verification set: ids 1, 2, 5 (unenrolled and update-marked instances are left out).
    const struct {
        uint8_t id, cls;
        int16_t dx, dy;
        uint8_t rotation;
    } expected[] = {{1, 255, 0, 0, 0}, {2, 4, 0, 0, 0}, {5, 6, -3, 7, 200}};
    // The index counts within the verification set, not the store: index 2 yields the fifth
    // instance, because the third and fourth are passed over.
    for (int i = 0; i < 3; ++i) {
        pb_alignment *a = nullptr;
        uint8_t cls = 0;
        Templ t(pb_multitemplate_manager_get_template(m.get(), i, &a, &cls));
        // Takes ownership before the assertion, so an early return does not leak the alignment.
        Align owned(a);
        ASSERT_TRUE(t && a) << i;
        EXPECT_EQ(data_of(t.get())[0], expected[i].id);
        EXPECT_EQ(cls, expected[i].cls);
        EXPECT_EQ(pb_alignment_get_dx(a), expected[i].dx);
        EXPECT_EQ(pb_alignment_get_dy(a), expected[i].dy);
        EXPECT_EQ(pb_alignment_get_rotation(a), expected[i].rotation);
    }
    // Starts non-null to prove that a fetch past the end clears the output. The same call shows
    // that the class output may be null.
    pb_alignment *a = reinterpret_cast<pb_alignment *>(1);
    EXPECT_EQ(pb_multitemplate_manager_get_template(m.get(), 3, &a, nullptr), nullptr);
    EXPECT_EQ(a, nullptr);

    uint8_t cls = 0;
    // The instance is found by the address of its template object, not by its contents, so the
    // pointer must come from this manager's store.
    Align sub(pb_multitemplate_manager_get_subtemplate_alignment(m.get(), s->last->templ, &cls));
    ASSERT_TRUE(sub);
    EXPECT_EQ(pb_alignment_get_dx(sub.get()), -3);
    EXPECT_EQ(cls, 6);
    Templ stranger = make(PB_TEMPLATE_TYPE_EHM, {5});  // same bytes, other object
    EXPECT_EQ(pb_multitemplate_manager_get_subtemplate_alignment(m.get(), stranger.get(), &cls), nullptr);
}

// Pins the weight on both sides of each step. It rises at 9, 18, 28 and 36 templates, which is not
// an even spacing, so the cases sit at 8 and 9, 17 and 18, 27 and 28, 35 and 36.
TEST(PbMultitemplateManagerVerify, FusionWeights) {
    // Scores arrive 600 then 900 then zeros: the best fused score is (10 x 900 + w x 600) / (w + 10).
    struct Case {
        // n is the number of templates and fused the expected score after integer division. For n
        // = 9, w is 2 and (9000 + 1200) / 12 = 850; for n = 8, w is 1 and 9600 / 11 gives 872.
        int n;
        uint16_t fused;
    } cases[] = {
        {1, 600},                        // the best score alone
        {2, (10 * 900 + 1 * 600) / 11},  // w = 1 up to 8
        {8, (10 * 900 + 1 * 600) / 11},
        {9, (10 * 900 + 2 * 600) / 12},
        {17, (10 * 900 + 2 * 600) / 12},
        {18, (10 * 900 + 3 * 600) / 13},
        {27, (10 * 900 + 3 * 600) / 13},
        {28, (10 * 900 + 4 * 600) / 14},
        {35, (10 * 900 + 4 * 600) / 14},
        {36, (10 * 900 + 5 * 600) / 15},
        {40, (10 * 900 + 5 * 600) / 15},
    };
    for (const Case &c : cases) {
        // The remaining zeros must not lower the result: the best and second best scores stay 900
        // and 600 however many weaker templates follow.
        std::vector<uint16_t> scores(c.n, 0);
        scores[0] = 600;
        if (c.n > 1) scores[1] = 900;
        Manager m = scored(scores);
        const Verified v = verify(m.get());
        ASSERT_EQ(v.rc, PB_RC_OK) << c.n;
        EXPECT_EQ(v.scores[0], c.fused) << c.n;
        EXPECT_EQ(v.scores[1], 1);
        EXPECT_EQ(v.scores[2], kFeatures);
        EXPECT_EQ(v.scores[3], c.n > 1 ? 900 : 600);  // the best template's feature scores
        EXPECT_EQ(v.scores[4], c.n > 1 ? 1002 : 1001);
        EXPECT_EQ(v.scores[5], 0xBEEF);
        EXPECT_EQ(v.index, c.n > 1 ? 1 : 0);
        EXPECT_EQ(v.decision, 0);  // below the threshold of 1000
        // One comparison for each template, plus the last extraction for the best one.
        EXPECT_EQ(g_calls.size(), size_t(c.n) + 1);
    }
}

TEST(PbMultitemplateManagerVerify, DecisionAlignmentAndIndex) {
    // Template 2 matches best; its stored placement (10, -2) is combined with the match (3, 0).
    Manager m(pb_multitemplate_manager_create(5));
    // This manager is not built by scored(), so script entries and the final result left by an
    // earlier test have to be cleared here.
    g_script.clear();
    g_final_rc = PB_RC_OK;
    add(m->multitemplate, 1, 1, placement(0, 0, 0, 0), 0);
    add(m->multitemplate, 2, 2, placement(10, -2, 0, 0), 0);
    add(m->multitemplate, 3, 3, placement(0, 0, 0, 0), 0);
    g_script[1] = {PB_RC_OK, 1500, true, 1, 1, 0};
    g_script[2] = {PB_RC_OK, 2000, true, 3, 0, 0};
    g_script[3] = {PB_RC_OK, 100, true, 9, 9, 0};
    Verified v = verify(m.get());
    ASSERT_EQ(v.rc, PB_RC_OK);
    EXPECT_EQ(v.decision, 1);  // (10 x 1500) / 11 > 1000 already at the first template
    // Acceptance does not end the search. Template 1 already passes with 15000 / 11 = 1363, yet
    // template 2 is still compared and takes over as the best.
    EXPECT_EQ(v.index, 1);
    ASSERT_TRUE(v.alignment);
    // Without rotation the offsets simply add: 10 + 3 = 13 and -2 + 0 = -2.
    EXPECT_EQ(pb_alignment_get_dx(v.alignment.get()), 13);
    EXPECT_EQ(pb_alignment_get_dy(v.alignment.get()), -2);
    EXPECT_EQ(v.scores[0], (10 * 2000 + 1500) / 11);

    // A new best without a match alignment leaves none, not the previous template's.
    g_script[3] = {PB_RC_OK, 2500, false};
    v = verify(m.get());
    ASSERT_EQ(v.rc, PB_RC_OK);
    EXPECT_EQ(v.index, 2);
    EXPECT_FALSE(v.alignment);

    // A failing decision step (no threshold table) is the result; outputs cleared.
    pb_vermodel no_table = kVermodel;
    no_table.threshold_table = nullptr;
    v = verify(m.get(), PB_MTM_SCORES_MAX, 13, &no_table);
    EXPECT_EQ(v.rc, PB_RC_FAILED);
    EXPECT_EQ(v.decision, 0);
    EXPECT_FALSE(v.alignment);
    // Cleared to 0 rather than left at -7, so an index of 0 means something only when the call
    // succeeded.
    EXPECT_EQ(v.index, 0);
    EXPECT_EQ(g_calls.size(), 1u);  // nothing examined after the failure
}

// Covers the ways a comparison can fail. PB_RC_REFUSED moves on to the next template, another code
// ends the loop, and what the caller gets depends on whether a template had been verified by then.
TEST(PbMultitemplateManagerVerify, SkipsFailuresAndEmptySets) {
    Manager m = scored({700, 800, 900});
    g_script[2].rc = PB_RC_REFUSED;  // skipped
    Verified v = verify(m.get());
    ASSERT_EQ(v.rc, PB_RC_OK);
    // A skipped template keeps its place in the numbering, so the third one is still index 2. Its
    // score of 800 plays no part in the fusion below.
    EXPECT_EQ(v.index, 2);
    EXPECT_EQ(v.scores[0], (10 * 900 + 700) / 11);

    for (auto &entry : g_script) entry.second.rc = PB_RC_REFUSED;
    v = verify(m.get());
    EXPECT_EQ(v.rc, PB_RC_REFUSED);  // nothing verified
    EXPECT_EQ(v.decision, 0);
    EXPECT_EQ(v.index, 0);
    EXPECT_FALSE(v.alignment);
    EXPECT_EQ(v.scores[0], 0xBEEF);

    // Another failure ends the loop: before anything was verified the result is still 3,
    // after a verified template it is the failure's own code; the outputs are cleared.
    g_script[1].rc = PB_RC_NO_MEMORY;
    v = verify(m.get());
    EXPECT_EQ(v.rc, PB_RC_REFUSED);
    // One logged call shows that the loop stopped at template 1 instead of moving on as it does
    // after a refusal.
    EXPECT_EQ(g_calls.size(), 1u);
    // Template 1 now succeeds with an alignment and a score above the threshold, so there is a
    // real acceptance for the later failure to take back.
    g_script[1] = {PB_RC_OK, 1500, true};
    g_script[2].rc = PB_RC_NO_MEMORY;
    v = verify(m.get());
    EXPECT_EQ(v.rc, PB_RC_NO_MEMORY);
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(v.decision, 0);
    EXPECT_EQ(v.index, 0);
    EXPECT_FALSE(v.alignment);
    EXPECT_EQ(v.scores[0], 0xBEEF);

    // The final feature extraction's failure is the result.
    m = scored({700});
    // Must come after scored(), which sets this result back to PB_RC_OK.
    g_final_rc = PB_RC_NOT_SUPPORTED;
    v = verify(m.get());
    EXPECT_EQ(v.rc, PB_RC_NOT_SUPPORTED);
    EXPECT_EQ(v.scores[0], 0xBEEF);

    // All instances unenrolled: no templates, result 1, nothing written.
    m.reset(pb_multitemplate_manager_create(5));
    add(m->multitemplate, 1, 1, placement(0, 0, 0, PB_MT_FLAG_UNENROLLED));
    add(m->multitemplate, 2, 2, placement(0, 0, 0, PB_MT_FLAG_UNENROLLED | PB_MT_FLAG_PROTECTED));
    EXPECT_EQ(pb_multitemplate_manager_get_nbr_of_templates(m.get()), 0);
    v = verify(m.get());
    EXPECT_EQ(v.rc, PB_RC_FAILED);
    // With no templates the call returns before it touches the outputs, so they keep -7, unlike
    // the failures above that reset them to 0.
    EXPECT_EQ(v.decision, -7);
    EXPECT_EQ(v.index, -7);
    EXPECT_TRUE(g_calls.empty());
}

// The store has three enrolled instances but only two are fetched for verification. Looping over
// the larger number would ask for a template that is not there and log 0xEE.
TEST(PbMultitemplateManagerVerify, CountsTheSetItFetches) {
    // An update-marked instance between two others: two comparisons, weights for n = 2,
    // and never a call without a template.
    Manager m(pb_multitemplate_manager_create(5));
    g_script.clear();
    g_final_rc = PB_RC_OK;
    add(m->multitemplate, 1, 1, placement(0, 0, 0, 0), 0);
    add(m->multitemplate, 2, 2, placement(0, 0, 0, PB_MT_FLAG_UPDATE), 0);
    add(m->multitemplate, 3, 3, placement(0, 0, 0, 0), 0);
    g_script[1].score = 400;
    // By far the highest score, so comparing the update-marked template by mistake would change
    // both index and result.
    g_script[2].score = 5000;
    g_script[3].score = 800;
    const Verified v = verify(m.get());
    ASSERT_EQ(v.rc, PB_RC_OK);
    // The second 3 is the last extraction, run on the best template.
    EXPECT_EQ(g_calls, (std::vector<uint8_t>{1, 3, 3}));
    // Template 3 is third in the store but second in the verification set, and the index refers to
    // the set.
    EXPECT_EQ(v.index, 1);
    EXPECT_EQ(v.scores[0], (10 * 800 + 400) / 11);
}

// A small buffer shortens the scores record without failing the call. The third value is the
// number of features actually written, so it drops from 2 to 1 to 0 as the capacity goes from 5 to
// 3.
TEST(PbMultitemplateManagerVerify, ScoresRecordCapacity) {
    Manager m = scored({300, 500});
    struct Case {
        uint32_t capacity;
        std::vector<uint16_t> written;
    } cases[] = {
        {5, {(10 * 500 + 300) / 11, 1, 2, 500, 1002}},
        {4, {(10 * 500 + 300) / 11, 1, 1, 500}},
        {3, {(10 * 500 + 300) / 11, 1, 0}},
        {1, {(10 * 500 + 300) / 11}},
        {0, {}},
    };
    for (const Case &c : cases) {
        const Verified v = verify(m.get(), c.capacity);
        ASSERT_EQ(v.rc, PB_RC_OK);
        for (size_t k = 0; k < c.written.size(); ++k) EXPECT_EQ(v.scores[k], c.written[k]) << c.capacity << " " << k;
        // The first value past the expected part must still hold the marker, which catches a write
        // beyond the capacity.
        EXPECT_EQ(v.scores[c.written.size()], 0xBEEF) << c.capacity;
    }
    // Every output is optional.
    Templ query = make(PB_TEMPLATE_TYPE_EHM, {0x77});
    EXPECT_EQ(pb_multitemplate_manager_verify_template(m.get(), &kFake, nullptr, query.get(), 13, nullptr, 0, nullptr,
                                                       nullptr, nullptr, &kVermodel),
              PB_RC_OK);
}

// Repeats each operation with allocations made to fail, and expects either a clean failure or full
// success. Objects are deleted inside the callbacks, so each run gives back its blocks before it
// ends.
TEST(PbMultitemplateManager, AllocationFailures) {
    for_each_allocation_failure([](AllocHook &hook) {
        pb_multitemplate_manager *m = pb_multitemplate_manager_create(5);
        EXPECT_EQ(m == nullptr, hook.failures() > 0);
        // m is null in the runs where creation failed, so this also relies on delete accepting
        // null.
        pb_multitemplate_manager_delete(m);
    });
    Manager m(pb_multitemplate_manager_create(5));
    add(m->multitemplate, 1, 1, placement(1, 2, 3, 0), 0);
    Templ source(pb_multitemplate_manager_encode(m.get(), 0));
    // Opened and encoded again in one run, so that every block of the run is counted.
    for_each_allocation_failure([&](AllocHook &hook) {
        pb_multitemplate_manager *opened = pb_multitemplate_manager_create_with_template(source.get());
        if (!opened) {
            EXPECT_GT(hook.failures(), 0);
            return;
        }
        // Encoded as final on purpose: the new record then differs from the old one in its flags
        // byte, and the check below can tell which of them the store holds.
        pb_template *t = pb_multitemplate_manager_encode(opened, 1);
        EXPECT_EQ(t == nullptr, hook.failures() > 0);
        // The store always holds one record: the old one when its rewrite failed, else the new.
        Bytes old_record = bytes_of(kFreshFive.data() + 11, 21), new_record = old_record;
        new_record[2] = 0x01;
        const Bytes record = record_of(opened);
        // Encoding first rewrites the record and then builds the template. A failure in the second
        // step leaves the new record with no template, so both records are allowed when t is null,
        // but success demands the new one.
        EXPECT_TRUE(record == new_record || (!t && record == old_record));
        pb_template_delete(t);
        pb_multitemplate_manager_delete(opened);
    });
    // Rising scores make each template the new best in turn, so alignments are combined and
    // replaced during a run, not just set once.
    Manager scripted = scored({100, 200, 300});
    for (auto &entry : g_script) entry.second.aligned = true;
    ASSERT_EQ(verify(scripted.get()).rc, PB_RC_OK);  // makes the shared query before counting
    for_each_allocation_failure([&](AllocHook &hook) {
        const Verified v = verify(scripted.get());
        // Fake extractions that run out of memory report it, as does a failed combination,
        // unless it hit the first template: then nothing was verified.
        const pb_rc expected = !hook.failures() ? PB_RC_OK : g_calls.size() == 1 ? PB_RC_REFUSED : PB_RC_NO_MEMORY;
        // A single logged call means the failure hit the first template, before anything was
        // verified, and that is reported as PB_RC_REFUSED.
        EXPECT_EQ(v.rc, expected);
        EXPECT_EQ(bool(v.alignment), v.rc == PB_RC_OK);
    });
}

// Conversion keeps enrolled instances, drops unenrolled ones, removes the image from fusion
// templates and numbers the results from 1 in store order. Items and the global record move along
// with them.
TEST(PbMultitemplateManager, ConvertToEhmInstances) {
    const Bytes card = obj(0x7F2E, obj(0xA1, obj(0x90, {0x10, 0x20, 0x41})));
    const Bytes pbit = {'P', 'B', 'I', 'T', 0, 1, 0, 1, 0, 1, 0x01, 0xF4, 0x01, 0xF4, 0, 0x42};
    const Bytes fusion = obj(0x7F2E, concat({obj(0xA1, obj(0x90, {0x10, 0x20, 0x41})),
                                             obj(0xA2, concat({obj(0xC1, {1, 2}), obj(0xC2, pbit)}))}));
    // The expected result loses just the 0xC2 image object. 0xA2 stays with its 0xC1 part, and its
    // length and that of the outer object shrink to match.
    const Bytes stripped =
        obj(0x7F2E, concat({obj(0xA1, obj(0x90, {0x10, 0x20, 0x41})), obj(0xA2, obj(0xC1, {1, 2}))}));
    Manager m(pb_multitemplate_manager_create(5));
    Templ ehm = make(PB_TEMPLATE_TYPE_EHM, card), fused = make(PB_TEMPLATE_TYPE_EHM_FUSION, fusion);
    // Tags 9, 3 and 5 are added out of order, so the new tags 1 and 2 can be seen to follow the
    // store order, not the old tag values. Each class value equals its old tag, which shows where
    // an item came from.
    ASSERT_EQ(pb_multitemplate_add_instance(m->multitemplate, 9, fused.get()), PB_RC_OK);
    add(m->multitemplate, 3, 1, placement(0, 0, 0, PB_MT_FLAG_UNENROLLED), 0);
    ASSERT_EQ(pb_multitemplate_add_instance(m->multitemplate, 5, ehm.get()), PB_RC_OK);
    const Bytes p9 = placement(4, 4, 4, 0), p5 = placement(5, 5, 5, 0);
    const uint8_t c9 = 9, c5 = 5;
    ASSERT_EQ(pb_multitemplate_add_metadata(m->multitemplate, 9, 1, p9.data(), 6), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(m->multitemplate, 9, 2, &c9, 1), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(m->multitemplate, 5, 1, p5.data(), 6), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(m->multitemplate, 5, 2, &c5, 1), PB_RC_OK);
    Templ enrolled(pb_multitemplate_manager_encode(m.get(), 0));

    pb_template *out = nullptr;
    ASSERT_EQ(pb_multitemplate_manager_convert(enrolled.get(), PB_TEMPLATE_TYPE_EHM, &out), PB_RC_OK);
    Templ converted(out);
    pb_multitemplate *s = nullptr;
    ASSERT_EQ(pb_multitemplate_decode(out, &s), PB_RC_OK);
    ASSERT_EQ(s->count, 2);
    // New tags 1 and 2, each with the items of the instance it came from.
    EXPECT_EQ(s->first->tag, 1);
    EXPECT_EQ(pb_template_get_type(s->first->templ), PB_TEMPLATE_TYPE_EHM);
    EXPECT_EQ(data_of(s->first->templ), stripped);
    EXPECT_EQ(bytes_of(pb_multitemplate_get_metadata(s, 1, 1, nullptr), 6), p9);
    EXPECT_EQ(*pb_multitemplate_get_metadata(s, 1, 2, nullptr), 9);
    EXPECT_EQ(data_of(s->last->templ), card);
    EXPECT_EQ(*pb_multitemplate_get_metadata(s, 2, 2, nullptr), 5);
    EXPECT_EQ(bytes_of(pb_multitemplate_get_metadata(s, PB_MULTITEMPLATE_GLOBAL, 1, nullptr), 21), record_of(m.get()));
    pb_multitemplate_delete(s);

    // The earlier result already belongs to converted, so out can be reused here without losing
    // it.
    EXPECT_EQ(pb_multitemplate_manager_convert(enrolled.get(), PB_TEMPLATE_TYPE_NEO, &out), PB_RC_FAILED);
    EXPECT_EQ(pb_multitemplate_manager_convert(ehm.get(), PB_TEMPLATE_TYPE_EHM, &out), PB_RC_REFUSED);
    Templ neo = make(PB_TEMPLATE_TYPE_NEO, {1});
    ASSERT_EQ(pb_multitemplate_add_instance(m->multitemplate, 6, neo.get()), PB_RC_OK);
    Templ with_neo(pb_multitemplate_manager_encode(m.get(), 0));
    // An enrolled instance that cannot be converted fails the whole call. It is not dropped
    // quietly, and out ends up null.
    EXPECT_EQ(pb_multitemplate_manager_convert(with_neo.get(), PB_TEMPLATE_TYPE_EHM, &out), PB_RC_FAILED);
    EXPECT_EQ(out, nullptr);
}

// The image can be a template of its own or the 0xC2 object inside a fusion template; both have to
// give the same size and pixels.
TEST(PbMultitemplateManager, ImageDataAndDebugBuffer) {
    const Bytes pbit = {'P', 'B', 'I', 'T', 0, 1, 0, 1, 0, 2, 0x01, 0xF4, 0x01, 0xF4, 0, 0x42, 0x43};
    const Bytes fusion = obj(0x7F2E, concat({obj(0xA1, obj(0x90, {1})), obj(0xA2, obj(0xC2, pbit))}));
    Templ image = make(PB_TEMPLATE_TYPE_IMAGE, pbit), fused = make(PB_TEMPLATE_TYPE_EHM_FUSION, fusion);
    for (const pb_template *t : {image.get(), fused.get()}) {
        const uint8_t *pixels = nullptr;
        uint16_t rows = 0, cols = 0;
        ASSERT_EQ(pb_mtm_get_image_data_from_template(t, &pixels, &rows, &cols), PB_RC_OK);
        EXPECT_EQ(rows, 1);
        EXPECT_EQ(cols, 2);
        EXPECT_EQ(pixels[1], 0x43);
    }
    const uint8_t *pixels = reinterpret_cast<const uint8_t *>(1);
    uint16_t rows = 1, cols = 1;
    Templ other = make(PB_TEMPLATE_TYPE_NEO, {1});
    // For a type without an image the function returns the template's own type as its result, not
    // one of the usual codes, and clears the pixel pointer.
    EXPECT_EQ(pb_mtm_get_image_data_from_template(other.get(), &pixels, &rows, &cols), PB_TEMPLATE_TYPE_NEO);
    EXPECT_EQ(pixels, nullptr);

    EXPECT_EQ(pb_mtm_get_debug_info(), nullptr);
    pb_mtm_enable_debug_info();
    uint8_t *buffer = pb_mtm_get_debug_info();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer[PB_MTM_DEBUG_INFO_SIZE - 1], 0);
    // Enabling again keeps the existing buffer, so pointers fetched earlier stay usable. Calls are
    // not counted: one disable below undoes both.
    pb_mtm_enable_debug_info();
    EXPECT_EQ(pb_mtm_get_debug_info(), buffer);
    pb_mtm_disable_debug_info();
    EXPECT_EQ(pb_mtm_get_debug_info(), nullptr);
}
