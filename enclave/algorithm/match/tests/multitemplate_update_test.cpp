/*
 * Builds small template stores in memory, runs enrollment or the write-back step on them and
 * checks which tags remain, in what order, and which metadata bytes each one carries. Most cases
 * pass no algorithm chain, so the outcome rests on the limits, the replacement strategy and the
 * stored items. The fixture at the end passes a chain with a place-based verifier, so there the
 * offsets of new captures come from comparison. Two cases skip enrollment and hand working records
 * with preset states straight to the write-back. Stores, templates and records are raw pointers
 * released by the helper destructors or by hand, and each case starts from a store of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvo_test_alloc.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_update.h"
#include "pb_session.h"
#include "pb_template_convert.h"
#include "place_fixture.h"

namespace {

// A manager record over its own store, set up as a fresh manager would be.
struct Manager {
    // Value-initialized first, so the fields the constructor leaves alone, such as incremental,
    // max_size, matching_tag and replacement_strategy, start at zero. The destructor deletes the
    // store, so pass a Manager by reference: a copy would delete the same store twice.
    pb_multitemplate_manager m = {};
    explicit Manager(uint8_t max_templates) {
        m.multitemplate = pb_multitemplate_create();
        m.max_templates = max_templates;
        m.updates_allowed = 1;
        // A single catch-all entry, so template types play no part in the selection unless a test
        // replaces the priorities.
        m.priorities[0] = {0, 255};
        m.nbr_of_priorities = 1;
        m.pick = find_least_contributing_template;
        m.prune = prune_template_1;
        m.random_state = 1;
    }
    ~Manager() { pb_multitemplate_delete(m.multitemplate); }
    pb_multitemplate *store() const { return m.multitemplate; }
    // Stores a template of the given size under the tag, with item 1 {dx, dy, rotation,
    // flags} and item 2 {class} unless told otherwise.
    void add(int32_t tag, uint32_t size, uint8_t flags = 0, int16_t dx = 0, int16_t dy = 0, uint8_t class_id = 0,
             bool items = true) {
        // The bytes repeat the tag, so templates stored under different tags also differ in
        // content. The function must return void because the ASSERT macros return from it on
        // failure; such a failure ends only this call, not the calling test.
        std::vector<uint8_t> bytes(size, static_cast<uint8_t>(tag));
        pb_template *t = pb_template_create(67, bytes.data(), size);
        ASSERT_EQ(pb_multitemplate_add_instance(store(), tag, t), PB_RC_OK);
        pb_template_delete(t);
        // Leaving here gives an instance with neither item 1 nor item 2, a case that the
        // enrollment has to cope with.
        if (!items) return;
        pb_alignment *a = pb_alignment_create(dx, dy, 0);
        ASSERT_EQ(pb_mtm_add_metadata(store(), tag, flags, a, class_id), PB_RC_OK);
        pb_alignment_delete(a);
    }
    std::vector<int32_t> tags() const {
        std::vector<int32_t> out;
        // The list is walked in store order and not sorted, so comparing the result also shows
        // where an instance was put: one that is removed and added again moves to the end.
        for (pb_multitemplate_instance *i = store()->first; i; i = i->next) out.push_back(i->tag);
        return out;
    }
    std::vector<uint8_t> item(int32_t tag, int32_t item_tag) const {
        uint16_t length = 0;
        const uint8_t *data = pb_multitemplate_get_metadata(store(), tag, item_tag, &length);
        // A missing item comes back as an empty vector, so a comparison with expected bytes fails
        // instead of reading through null.
        return data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{};
    }
};

// Owns the templates offered to an enrollment. The destructor deletes them after the call, so the
// enrollment only borrows the list. Anything pushed onto the list by a test is deleted here too
// and must not be deleted elsewhere.
struct NewTemplates {
    std::vector<pb_template *> list;
    explicit NewTemplates(std::vector<uint32_t> sizes) {
        for (uint32_t size : sizes) {
            std::vector<uint8_t> bytes(size, 0xA0);
            list.push_back(pb_template_create(67, bytes.data(), size));
        }
    }
    ~NewTemplates() {
        for (pb_template *t : list) pb_template_delete(t);
    }
};

// Passes null for both the chain and the models, so nothing can be compared and new templates get
// no measured offset. The count is narrowed to uint8_t, which limits a list to 255 templates.
pb_rc enroll(Manager &manager, const NewTemplates &fresh, int32_t flags, int32_t *updated,
             pb_session *session = nullptr) {
    return pb_multitemplate_manager_enroll_templates(&manager.m, nullptr, fresh.list.data(),
                                                     static_cast<uint8_t>(fresh.list.size()), session, flags, updated,
                                                     nullptr);
}

TEST(UpdatePaths, NoUpdatesAllowedChangesNothing) {
    Manager manager(4);
    manager.add(1, 10);
    manager.m.updates_allowed = 0;
    NewTemplates fresh({10});
    // Starts at a nonzero value so that the 0 checked below proves the call wrote the output even
    // though it stored nothing.
    int32_t updated = 7;
    EXPECT_EQ(enroll(manager, fresh, 0, &updated), PB_RC_OK);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(manager.tags(), std::vector<int32_t>{1});
}

TEST(UpdatePaths, IncrementalAddsUpToTheMaximumAndTheSize) {
    Manager manager(3);
    manager.m.incremental = 1;
    manager.add(1, 10, 0, 0, 0, 0, false);
    manager.add(2, 10, 0, 0, 0, 0, false);
    // Two templates for one free place: with a maximum of 3 and tags 1 and 2 stored, only one is
    // added, as tag 3. The call still returns PB_RC_OK, because part of the list was taken.
    NewTemplates two({10, 10});
    int32_t updated = 0;
    EXPECT_EQ(enroll(manager, two, 0, &updated), PB_RC_OK);
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{1, 2, 3}));

    // Here the size is the limit and not the count. One instance would need 8 + 10 + 10 = 28 bytes
    // against a maximum of 20, so nothing fits and the result is PB_RC_ENROLLMENT_FULL, with the
    // store still empty.
    Manager tiny(3);
    tiny.m.incremental = 1;
    tiny.m.max_size = 20;  // an instance alone takes 8 + 10 + its bytes
    NewTemplates one({10});
    updated = 0;
    EXPECT_EQ(enroll(tiny, one, 0, &updated), PB_RC_ENROLLMENT_FULL);
    EXPECT_EQ(updated, 0);
    EXPECT_TRUE(tiny.tags().empty());
}

TEST(UpdatePaths, BudgetFirstStrategyDropsTheFirstAndKeepsStoredPlacements) {
    // Four stored and one new make five for four places, so exactly one has to go, and the first
    // strategy takes tag 1. The new template gets 7, one above the largest tag; the gap at 3 and 4
    // is not filled.
    Manager manager(4);
    manager.m.pick = pick_first_template;
    manager.m.replacement_strategy = PB_MTM_STRATEGY_FIRST;
    // Stored at their island places with their classes (the third is an island of its own).
    manager.add(1, 10, 0, 0, 0, 0);
    manager.add(2, 10, 0, -20, 10, 0);
    manager.add(5, 10, 0, 0, 0, 1);
    manager.add(6, 10, 0, 7, -3, 0);
    NewTemplates fresh({10});
    int32_t updated = 0;
    ASSERT_EQ(enroll(manager, fresh, 0, &updated), PB_RC_OK);
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{2, 5, 6, 7}));
    // Rewritten stored instances keep offset and class (dx -20 = FF EC, dy 10 = 00 0A).
    EXPECT_EQ(manager.item(2, 1), (std::vector<uint8_t>{0xFF, 0xEC, 0x00, 0x0A, 0, 0}));
    EXPECT_EQ(manager.item(5, 2), std::vector<uint8_t>{1});
    // Item 1 holds dx and dy as big-endian 16-bit two's complement, then rotation and flags: 7 is
    // 00 07 and -3 is FF FD.
    EXPECT_EQ(manager.item(6, 1), (std::vector<uint8_t>{0x00, 0x07, 0xFF, 0xFD, 0, 0}));
    // The new one at the origin in class 0.
    EXPECT_EQ(manager.item(7, 1), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(manager.item(7, 2), std::vector<uint8_t>{0});
}

// The random pick is seeded with the CRC-32 of the last record's bytes: "123456789" gives
// 0xCBF43926. Two xorshift steps from there (worked out apart) give 0x0197F10C3306A7E5 and
// 0xE7D06340C7C9FC08, whose products with 0x2545F4914F6CDD1D are 1 mod 4 and 1 mod 3: of
// the candidates 1, 2, 3, new, the second goes (tag 2), then the second of 1, 3, new (tag 3).
TEST(UpdatePaths, BudgetRandomStrategyDropsWhatTheSeededGeneratorPicks) {
    // Three stored and one new against a maximum of 2, so two draws are needed. The order of the
    // candidates matters as much as the generator: stored ones in store order, then the new one.
    Manager manager(2);
    manager.m.pick = pick_random_template;
    manager.m.replacement_strategy = PB_MTM_STRATEGY_RANDOM;
    for (int32_t tag : {1, 2, 3}) manager.add(tag, 10);
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    NewTemplates fresh({});
    fresh.list.push_back(pb_template_create(67, digits, sizeof digits));
    int32_t updated = 0;
    ASSERT_EQ(enroll(manager, fresh, 0, &updated), PB_RC_OK);
    EXPECT_EQ(updated, 1);
    // The state equals the second xorshift value, so exactly two steps were taken, and the seed
    // from the new template replaced the 1 set by the constructor.
    EXPECT_EQ(manager.m.random_state, 0xE7D06340C7C9FC08ULL);
    ASSERT_EQ(manager.tags().size(), 2u);
    EXPECT_EQ(manager.tags()[0], 1);
    // The survivor is looked up by position and recognized by its size of 9 bytes, since the
    // stored templates have 10. The returned template belongs to the caller and is deleted below.
    pb_template *added = pb_multitemplate_get_instance(manager.store(), manager.tags()[1]);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(pb_template_get_data_size(added), sizeof digits);
    pb_template_delete(added);
}

TEST(UpdatePaths, BudgetStrategyFourDropsTheMatchedTemplateFirst) {
    Manager manager(4);
    manager.m.pick = pick_first_template;
    // Tag 7 is neither first nor last in the store, so its removal can only come from
    // matching_tag. Picking by position alone would have dropped tag 3.
    manager.m.replacement_strategy = PB_MTM_STRATEGY_FIRST_MATCHED;
    manager.m.matching_tag = 7;
    for (int32_t tag : {3, 7, 9, 11}) manager.add(tag, 10);
    NewTemplates fresh({10});
    int32_t updated = 0;
    ASSERT_EQ(enroll(manager, fresh, 0, &updated), PB_RC_OK);
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{3, 9, 11, 12}));
}

TEST(UpdatePaths, ProtectedTemplatesStayAndAnUnmeetableLimitChangesNothing) {
    // Three stored and one new exceed the maximum by two. Tags 1 and 3 are protected, which leaves
    // tag 2 and the new template as the only ones that can go, so the result is the same whatever
    // the random pick returns. PB_MTM_ENROLL_PROTECT does not shield the new template from being
    // dropped in the same call.
    Manager manager(2);
    manager.m.pick = pick_random_template;
    manager.add(1, 10, PB_MTM_FLAG_PROTECTED);
    manager.add(2, 10);
    manager.add(3, 10, PB_MTM_FLAG_PROTECTED);
    NewTemplates fresh({10});
    int32_t updated = 0;
    ASSERT_EQ(enroll(manager, fresh, PB_MTM_ENROLL_PROTECT, &updated), PB_RC_OK);
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(updated, 3);  // only stored templates were rewritten
    EXPECT_EQ(manager.item(1, 1)[5], PB_MTM_FLAG_PROTECTED);

    // Two protected templates cannot fit a maximum of 1, even after the new one is dropped. The
    // call must find this out before it writes, so both the tags and the item bytes are compared
    // with their earlier values.
    manager.m.max_templates = 1;
    const std::vector<uint8_t> before = manager.item(3, 1);
    EXPECT_EQ(enroll(manager, fresh, 0, &updated), PB_RC_NOT_SUPPORTED);
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(manager.item(3, 1), before);
}

TEST(UpdatePaths, AnInstanceWithoutItemsIsSeenAndWrittenBack) {
    Manager manager(3);
    manager.m.pick = pick_first_template;
    manager.add(4, 10, 0, 0, 0, 0, false);
    pb_mtm_template *record = extract_template(manager.store(), 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->tag, 4);
    EXPECT_EQ(record->origin, PB_MTM_ORIGIN_STORED);
    // Without items the record still gets an alignment, at offset zero, while its class is
    // PB_MTM_NO_CLASS. This differs from an unenrolled instance, whose alignment is null.
    ASSERT_NE(record->stored_alignment, nullptr);
    EXPECT_EQ(record->stored_alignment->dx, 0);
    EXPECT_EQ(record->stored_class, PB_MTM_NO_CLASS);
    pb_mtm_template_delete(record);
    // Only index 0 exists, so one past the end and a negative index both give null. The argument
    // is a position in the store, not a tag: the instance at 0 has tag 4.
    EXPECT_EQ(extract_template(manager.store(), 1), nullptr);
    EXPECT_EQ(extract_template(manager.store(), -1), nullptr);

    NewTemplates fresh({10});
    int32_t updated = 0;
    ASSERT_EQ(enroll(manager, fresh, 0, &updated), PB_RC_OK);
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{4, 5}));
    // The write-back gives the old instance the six-byte item 1 it lacked, so it has a placement
    // from now on.
    EXPECT_EQ(manager.item(4, 1).size(), 6u);
}

TEST(UpdatePaths, WorkingRecordsReadTheStoredItems) {
    Manager manager(3);
    // A negative offset and one above 255 check the sign and both bytes of the stored 16-bit
    // values: 300 is 01 2C.
    manager.add(1, 10, PB_MTM_FLAG_PROTECTED | PB_MTM_FLAG_UPDATE_MARK, -5, 300, 2);
    // Offset 9, 9 and class 3 are stored here, yet the unenrolled flag makes the record ignore
    // them: its alignment stays null and its class is PB_MTM_NO_CLASS.
    manager.add(2, 10, PB_MTM_FLAG_UNENROLLED, 9, 9, 3);
    pb_mtm_template *placed = extract_template(manager.store(), 0);
    pb_mtm_template *unenrolled = extract_template(manager.store(), 1);
    ASSERT_NE(placed, nullptr);
    ASSERT_NE(unenrolled, nullptr);
    EXPECT_EQ(pb_alignment_get_dx(placed->stored_alignment), -5);
    EXPECT_EQ(pb_alignment_get_dy(placed->stored_alignment), 300);
    EXPECT_EQ(placed->stored_class, 2);
    EXPECT_EQ(placed->is_protected, 1);
    EXPECT_EQ(placed->update_mark, 1);
    EXPECT_EQ(unenrolled->origin, PB_MTM_ORIGIN_STORED_UNENROLLED);
    EXPECT_EQ(unenrolled->stored_alignment, nullptr);
    EXPECT_EQ(unenrolled->stored_class, PB_MTM_NO_CLASS);
    pb_mtm_template_delete(placed);
    pb_mtm_template_delete(unenrolled);
}

TEST(WriteBack, StatesFlagsAndTheUpdatedOutput) {
    Manager manager(8);
    manager.add(1, 10);
    NewTemplates fresh({10, 10, 10});
    // The stored record comes first and the new ones follow in list order. States and classes are
    // set by hand below, so this checks the write-back alone, without any selection.
    std::vector<pb_mtm_template *> records = {extract_template(manager.store(), 0)};
    for (pb_template *t : fresh.list) records.push_back(pb_mtm_template_create(t));
    // Stored: removed. New: kept in class 0, kept in class 2 (unenrolled), a candidate left.
    records[0]->state = PB_MTM_REMOVED;
    records[1]->state = PB_MTM_SELECTED;
    records[1]->class_id = 0;
    records[1]->update_mark = 1;
    records[2]->state = PB_MTM_SELECTED;
    records[2]->class_id = 2;
    records[3]->state = PB_MTM_CANDIDATE;
    int32_t updated = 0;
    ASSERT_EQ(update_multitemplate_from_list(manager.store(), records.data(), 4,
                                             PB_MTM_ENROLL_CLASS_0_ONLY | PB_MTM_ENROLL_PROTECT, &updated),
              PB_RC_OK);
    EXPECT_EQ(updated, 1);
    // The stored instance went first, so the new ones take tags from 1 again.
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{1, 2}));
    // The tag chosen for a new template is also written back into its record.
    EXPECT_EQ(records[1]->tag, 1);
    EXPECT_EQ(manager.item(1, 1)[5], PB_MTM_FLAG_PROTECTED | PB_MTM_FLAG_UPDATE_MARK);
    // With PB_MTM_ENROLL_CLASS_0_ONLY, a kept template of class 2 is stored but flagged
    // unenrolled. It does not get the protected flag, although the call asks for protection; only
    // the class 0 template does.
    EXPECT_EQ(manager.item(2, 1)[5], PB_MTM_FLAG_UNENROLLED);
    EXPECT_EQ(manager.item(2, 2), std::vector<uint8_t>{2});
    // An empty list is valid and succeeds. The records stay with the caller, which deletes them
    // next.
    EXPECT_EQ(update_multitemplate_from_list(manager.store(), records.data(), 0, 0, &updated), PB_RC_OK);
    for (pb_mtm_template *r : records) pb_mtm_template_delete(r);
}

// A kept template whose addition runs out of memory is reported, never lost with result 0.
TEST(WriteBack, RunningOutOfMemoryIsReported) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Both templates are made before the failure loop, so its injected failures can strike only
    // the store, the record and the write-back.
    pb_template *stored = pb_template_create(67, bytes, 8);
    pb_template *fresh = pb_template_create(67, bytes, 4);
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        pb_multitemplate *store = pb_multitemplate_create();
        pb_mtm_template *record = store ? pb_mtm_template_create(fresh) : nullptr;
        if (!record || pb_multitemplate_add_instance(store, 1, stored) != PB_RC_OK) {
            EXPECT_GT(hook.failures(), 0);  // the failure struck the fixture
            // Either pointer may be null here: without a store there is no record, and the record
            // itself may have failed. Both delete functions therefore have to accept null.
            pb_mtm_template_delete(record);
            pb_multitemplate_delete(store);
            return;
        }
        record->state = PB_MTM_SELECTED;
        record->class_id = 0;
        int32_t updated = 0;
        const pb_rc rc = update_multitemplate_from_list(store, &record, 1, 0, &updated);
        // The fixture was complete by this point, so a counted failure must have happened inside
        // the write-back. It has to surface as PB_RC_NO_MEMORY with updated at 0; with no failure
        // the one record is stored and updated is 1.
        EXPECT_EQ(rc, hook.failures() > 0 ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(updated, hook.failures() > 0 ? 0 : 1);
        pb_mtm_template_delete(record);
        pb_multitemplate_delete(store);
    });
    pb_template_delete(stored);
    pb_template_delete(fresh);
}

// A container with parts of types 77 and 67, picked under a {77, 1} entry, loses its 77
// part, comes back as a candidate of the catch-all entry and is stored again under its tag.
TEST(UpdatePaths, ATrimmedContainerIsStoredAgainUnderItsTag) {
    Manager manager(4);
    manager.m.pick = pick_first_template;
    // The entry for type 77 allows one template, and the catch-all after it takes the rest. The
    // container and the new template both offer type 77, so one must give up that part.
    manager.m.priorities[0] = {77, 1};
    manager.m.priorities[1] = {0, 255};
    manager.m.nbr_of_priorities = 2;
    const uint8_t hr[20] = {0x77}, ehm[10] = {0x67};
    pb_template *part77 = pb_template_create(77, hr, sizeof hr);
    pb_template *part67 = pb_template_create(67, ehm, sizeof ehm);
    pb_template *container = pb_template_merge(part77, part67);
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(pb_multitemplate_add_instance(manager.store(), 1, container), PB_RC_OK);
    // The null alignment stands for a container stored without a given offset; the flags and class
    // are 0.
    ASSERT_EQ(pb_mtm_add_metadata(manager.store(), 1, 0, nullptr, 0), PB_RC_OK);
    manager.add(2, 30);
    // A new high-resolution template: two of type 77 for one place.
    NewTemplates fresh({});
    // A copy, because the list deletes its entries while part77 is deleted separately at the end.
    fresh.list.push_back(pb_template_copy(part77));
    int32_t updated = 0;
    ASSERT_EQ(enroll(manager, fresh, 0, &updated), PB_RC_OK);
    // Tag 1 now comes after 2: the container was removed and its trimmed form added at the end
    // under the old tag. The new template gets 3, one above the largest tag.
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{2, 1, 3}));
    pb_template *stored = pb_multitemplate_get_instance(manager.store(), 1);
    ASSERT_NE(stored, nullptr);
    EXPECT_FALSE(pb_template_is_compatible(stored, 77));
    EXPECT_TRUE(pb_template_is_compatible(stored, 67));
    EXPECT_EQ(manager.item(1, 1).size(), 6u);
    pb_template_delete(stored);
    pb_template_delete(container);
    pb_template_delete(part77);
    pb_template_delete(part67);
}

// Stored captures A, B (island 0, B stored 20 right of and 10 above A's frame origin) and C
// (island 1); a new capture N near A and B. Spectral-type captures carry no coverage points.
struct MatrixPath : ::testing::Test {
    // Ten places for three stored captures and one new one, so nothing is dropped unless a test
    // lowers the maximum.
    Manager manager{10};
    pb_algorithm_chain *chain = pb_algorithm_chain_create();
    pb_template *fresh = nullptr;

    void SetUp() override {
        using namespace halvo::test::place;
        pb_algorithm_chain_append_link(
            chain, pb_algorithm_link_create(nullptr, PB_TEMPLATE_TYPE_SPECTRAL, PB_TEMPLATE_TYPE_SPECTRAL, nullptr,
                                            &kPlaceVerifier, &kPlaceVerifier, 0, 0));
        store(1, {100, 100}, 0, 0, 0);
        // The offset is A's place less B's: 100 - 120 = -20 and 100 - 90 = 10. Stored offsets must
        // agree with the places in this way, or the new capture's expected offset would not share
        // their frame.
        store(2, {120, 90}, -20, 10, 0);
        store(3, {600, 600}, 0, 0, 1);
        fresh = capture({130, 130}, PB_TEMPLATE_TYPE_SPECTRAL);
    }
    void TearDown() override {
        pb_template_delete(fresh);
        pb_algorithm_chain_delete(chain);
    }
    // Unlike Manager::add, this builds the template from a place, which the verifier needs in
    // order to compare captures.
    void store(int32_t tag, halvo::test::place::Place at, int16_t dx, int16_t dy, uint8_t class_id) {
        pb_template *t = halvo::test::place::capture(at, PB_TEMPLATE_TYPE_SPECTRAL);
        ASSERT_EQ(pb_multitemplate_add_instance(manager.store(), tag, t), PB_RC_OK);
        pb_template_delete(t);
        pb_alignment *a = pb_alignment_create(dx, dy, 0);
        ASSERT_EQ(pb_mtm_add_metadata(manager.store(), tag, 0, a, class_id), PB_RC_OK);
        pb_alignment_delete(a);
    }
    // Hides the free enroll function inside the fixture's tests, so these calls always carry the
    // chain and the models.
    pb_rc enroll(int32_t flags, int32_t *updated) {
        return pb_multitemplate_manager_enroll_templates(&manager.m, chain, &fresh, 1, nullptr, flags, updated,
                                                         halvo::test::place::kModels);
    }
};

TEST_F(MatrixPath, StoredIslandsAreRebuiltAndTheNewCaptureJoinsInTheTopFrame) {
    int32_t updated = 0;
    ASSERT_EQ(enroll(0, &updated), PB_RC_OK);
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(manager.item(1, 1), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(manager.item(2, 1), (std::vector<uint8_t>{0xFF, 0xEC, 0x00, 0x0A, 0, 0}));
    // N at (130, 130) in the print seen from A's frame: A's place less N's.
    EXPECT_EQ(manager.item(4, 1), (std::vector<uint8_t>{0xFF, 0xE2, 0xFF, 0xE2, 0, 0}));
    EXPECT_EQ(manager.item(4, 2), std::vector<uint8_t>{0});
    // C's island joined nothing (its stored pairs reject): a class of its own.
    EXPECT_EQ(manager.item(3, 2), std::vector<uint8_t>{1});
}

TEST_F(MatrixPath, ClassZeroOnlyKeepsTheOthersUnenrolled) {
    int32_t updated = 0;
    ASSERT_EQ(enroll(PB_MTM_ENROLL_CLASS_0_ONLY, &updated), PB_RC_OK);
    // C is alone in class 1, so it stays in the store but is flagged unenrolled. The new capture
    // joined class 0 and has no flags.
    EXPECT_EQ(manager.item(3, 1)[5], PB_MTM_FLAG_UNENROLLED);
    EXPECT_EQ(manager.item(4, 1)[5], 0);
}

TEST_F(MatrixPath, AFullManagerDropsFromTheSmallestClass) {
    // Four captures for three places: class 0 holds A, B and N, while class 1 holds only C, so C
    // is dropped.
    manager.m.max_templates = 3;
    int32_t updated = 0;
    ASSERT_EQ(enroll(0, &updated), PB_RC_OK);
    // C goes first, so N takes the tag after the largest left.
    EXPECT_EQ(manager.tags(), (std::vector<int32_t>{1, 2, 3}));
    // Tag 3 belonged to C before the call, so the tag list alone cannot show the exchange. The
    // offset can: 100 - 130 = -30, or FF E2, on both axes is N's, whereas C was stored at zero.
    EXPECT_EQ(manager.item(3, 1), (std::vector<uint8_t>{0xFF, 0xE2, 0xFF, 0xE2, 0, 0}));
}

}  // namespace
