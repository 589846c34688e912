/*
 * Checks how sessions store integer properties and contexts, who destroys the data, and what is
 * left after a failed allocation. A session's properties sit in a list that is itself one of its
 * contexts, attached by the first write; a null session addresses a process-wide list, which
 * session reads fall back to. That list and the `destroyed` record outlive a single test, so they
 * are cleared where a test depends on them. The memory tests at the end repeat the writes under an
 * AllocHook and expect each to store everything or nothing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_session.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

// Counts destroy calls per data pointer.
std::vector<void *> destroyed;
// Stores the address without dereferencing it, so tests can attach stack variables even though
// TearDown deletes the session after they have gone out of scope.
void record_destroy(void *data) { destroyed.push_back(data); }

// Every test leaves the process-wide list empty, whatever it did.
class PbSession : public ::testing::Test {
protected:
    void SetUp() override {
        pb_session_clear_properties(nullptr);
        destroyed.clear();
        session = pb_session_create();
        ASSERT_NE(session, nullptr);
    }
    // Runs even when an assertion ends the test body early, so a process-wide value cannot leak
    // into the next test's lookups.
    void TearDown() override {
        pb_session_delete(session);
        pb_session_clear_properties(nullptr);
    }
    pb_session *session = nullptr;
};

// Borrowed from the session: null until the first write, and stale once the list is cleared or its
// context replaced.
pb_property_list *own_list(const pb_session *s) {
    return static_cast<pb_property_list *>(pb_session_get_context(s, PB_PROPERTY_CONTEXT));
}

}  // namespace

TEST_F(PbSession, LookupOrderSessionThenProcessThenDefault) {
    EXPECT_EQ(pb_session_get_int(session, "k", 42), 42);
    ASSERT_EQ(pb_session_set_int(nullptr, "k", 7), PB_RC_OK);
    EXPECT_EQ(pb_session_get_int(session, "k", 42), 7);
    EXPECT_EQ(pb_session_get_int(nullptr, "k", 42), 7);
    ASSERT_EQ(pb_session_set_int(session, "k", 9), PB_RC_OK);
    EXPECT_EQ(pb_session_get_int(session, "k", 42), 9);
    // The session's 9 only shadows the process-wide 7; writing to a session must not alter what
    // others read.
    EXPECT_EQ(pb_session_get_int(nullptr, "k", 42), 7);

    // Clearing the session's key uncovers the process-wide value again.
    pb_session_clear_property(session, "k");
    EXPECT_EQ(pb_session_get_int(session, "k", 42), 7);
    pb_session_clear_property(nullptr, "k");
    EXPECT_EQ(pb_session_get_int(session, "k", 42), 42);
}

TEST_F(PbSession, KeysCompareAsWholeCaseSensitiveStrings) {
    ASSERT_EQ(pb_session_set_int(session, "pb.a", 1), PB_RC_OK);
    // Near misses of "pb.a": another case, a prefix and a longer key. Each must give the default,
    // not the stored 1.
    EXPECT_EQ(pb_session_get_int(session, "pb.A", -1), -1);
    EXPECT_EQ(pb_session_get_int(session, "pb.", -1), -1);
    EXPECT_EQ(pb_session_get_int(session, "pb.ab", -1), -1);
    EXPECT_EQ(pb_session_get_int(session, nullptr, -1), -1);
    EXPECT_EQ(pb_session_set_int(session, nullptr, 1), PB_RC_BAD_ARGUMENT);
}

TEST_F(PbSession, OnePropertyPerKeyWithTheLastValue) {
    char key[] = "pb.twice";
    ASSERT_EQ(pb_session_set_int(session, key, 1), PB_RC_OK);
    key[0] = 'x';  // the list keeps its own copy of the key
    ASSERT_EQ(pb_session_set_int(session, "pb.twice", 2), PB_RC_OK);
    ASSERT_EQ(pb_session_set_int(session, "other", 3), PB_RC_OK);
    pb_property_list *list = own_list(session);
    ASSERT_NE(list, nullptr);
    // Three writes but two keys, since the second write of "pb.twice" overwrites the value in
    // place. Had the list kept the caller's buffer, its key would now read "xb.twice" and the
    // count would be 3.
    EXPECT_EQ(list->count, 2);
    EXPECT_STREQ(list->first->key, "other");  // new properties go to the head
    EXPECT_EQ(pb_session_get_int(session, "pb.twice", 0), 2);
}

TEST_F(PbSession, PreserveCopiesTheValueAReadWouldGive) {
    ASSERT_EQ(pb_session_set_int(nullptr, "global", 5), PB_RC_OK);
    ASSERT_EQ(pb_session_set_int(session, "mine", 6), PB_RC_OK);
    // The 100 is only a fallback: "global" reads 5 through the process-wide list and gets that 5
    // as its own copy, "mine" keeps 6, and only "fresh" takes 100. Clearing the process-wide list
    // afterwards proves that the 5 was copied.
    EXPECT_EQ(pb_session_set_int_preserve(session, "global", 100), PB_RC_OK);
    EXPECT_EQ(pb_session_set_int_preserve(session, "mine", 100), PB_RC_OK);
    EXPECT_EQ(pb_session_set_int_preserve(session, "fresh", 100), PB_RC_OK);
    pb_session_clear_properties(nullptr);
    // All three now live in the session's own list.
    EXPECT_EQ(pb_session_get_int(session, "global", 0), 5);
    EXPECT_EQ(pb_session_get_int(session, "mine", 0), 6);
    EXPECT_EQ(pb_session_get_int(session, "fresh", 0), 100);
    EXPECT_EQ(own_list(session)->count, 3);
}

TEST_F(PbSession, LockedPropertyReadsAsDefaultAndRefusesWrites) {
    ASSERT_EQ(pb_session_set_int(session, "locked", 5), PB_RC_OK);
    ASSERT_EQ(pb_session_set_int(nullptr, "locked", 8), PB_RC_OK);
    // The lock is set straight on the list node; `first` is the right one because the session
    // holds a single property.
    own_list(session)->first->locked = 1;
    // A locked session value hides the process-wide one too.
    EXPECT_EQ(pb_session_get_int(session, "locked", -3), -3);
    EXPECT_EQ(pb_session_set_int(session, "locked", 6), PB_RC_REFUSED);
    // Unlocking shows that the refused write left the stored 5 alone.
    own_list(session)->first->locked = 0;
    EXPECT_EQ(pb_session_get_int(session, "locked", -3), 5);
    own_list(session)->first->locked = 1;
    pb_session_clear_property(session, "locked");  // the lock does not protect from removal
    EXPECT_EQ(pb_session_get_int(session, "locked", -3), 8);
}

TEST_F(PbSession, ClearPropertiesDropsTheWholeList) {
    ASSERT_EQ(pb_session_set_int(session, "a", 1), PB_RC_OK);
    ASSERT_EQ(pb_session_set_int(nullptr, "a", 2), PB_RC_OK);
    pb_session_clear_properties(session);
    // The context goes together with its list, so the session's count drops to 0 instead of
    // keeping an empty list attached.
    EXPECT_EQ(own_list(session), nullptr);
    EXPECT_EQ(session->count, 0);
    EXPECT_EQ(pb_session_get_int(session, "a", 0), 2);
    pb_session_clear_properties(nullptr);
    EXPECT_EQ(pb_session_get_int(session, "a", 0), 0);
    pb_session_clear_property(session, "absent");  // no list: nothing happens
    pb_session_clear_property(nullptr, "absent");
}

TEST_F(PbSession, NamedAccessors) {
    // Ties a getter and setter pair to the key they share and to the value read when that key is
    // unset.
    struct Case {
        int32_t (*get)(const pb_session *);
        pb_rc (*set)(pb_session *, int32_t);
        const char *key;
        int32_t fallback;
    };
    const Case cases[] = {
        {pb_session_get_360_state, pb_session_set_360_state_, "pb.algorithm.360", 1},
        {pb_session_get_sensor_size, pb_session_set_sensor_size_, "pb.algorithm.sensor_size", 0},
        {pb_session_get_sensor_type, pb_session_set_sensor_type_, "pb.algorithm.sensor_type", 0},
        {pb_session_get_slice_rows, pb_session_set_slice_rows_, "slice_rows", 96},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.get(session), c.fallback) << c.key;
        EXPECT_EQ(c.set(session, 1234), PB_RC_OK) << c.key;
        // Reading by key proves where the setter stored the value; the getter is then checked
        // against the same entry. Without this step, a pair sharing a wrong key would pass.
        EXPECT_EQ(pb_session_get_int(session, c.key, -1), 1234) << c.key;
        EXPECT_EQ(c.get(session), 1234) << c.key;
    }
}

TEST_F(PbSession, ReplacingAContextDestroysTheOldDataOnce) {
    int a = 0, b = 0;
    pb_session_set_context(session, &a, 20, record_destroy);
    pb_session_set_context(session, &b, 20, record_destroy);
    EXPECT_EQ(destroyed, std::vector<void *>{&a});
    EXPECT_EQ(pb_session_get_context(session, 20), &b);
    EXPECT_EQ(session->count, 1);

    // Attaching the data already held only replaces the node: the data must survive it.
    pb_session_set_context(session, &b, 20, record_destroy);
    EXPECT_EQ(destroyed, std::vector<void *>{&a});
    EXPECT_EQ(pb_session_get_context(session, 20), &b);
    EXPECT_EQ(session->count, 1);
}

TEST_F(PbSession, ReplacingThePropertyContextDropsTheOldList) {
    ASSERT_EQ(pb_session_set_int(session, "a", 1), PB_RC_OK);
    // Must come from the library's heap, because the session takes ownership and
    // delete_property_context later frees it. The zeroed block is a valid empty list.
    pb_property_list *fresh = static_cast<pb_property_list *>(lib_calloc(1, sizeof(pb_property_list)));
    ASSERT_NE(fresh, nullptr);
    pb_session_set_context(session, fresh, PB_PROPERTY_CONTEXT, delete_property_context);
    EXPECT_EQ(own_list(session), fresh);
    EXPECT_EQ(session->count, 1);
    EXPECT_EQ(pb_session_get_int(session, "a", 0), 0);
}

TEST_F(PbSession, RemoveAndNullSessionChangeNothingElse) {
    int a = 0;
    pb_session_set_context(session, &a, 9, record_destroy);
    // No context has id 10, so the one under id 9 must stay attached and undestroyed.
    pb_session_remove_context(session, 10);
    EXPECT_EQ(session->count, 1);
    pb_session_set_context(nullptr, &a, 9, record_destroy);
    pb_session_remove_context(nullptr, 9);
    EXPECT_EQ(pb_session_get_context(nullptr, 9), nullptr);
    EXPECT_EQ(pb_session_get_algorithm(nullptr), nullptr);
    EXPECT_TRUE(destroyed.empty());  // a null session neither attaches nor destroys
    pb_session_remove_context(session, 9);
    EXPECT_EQ(destroyed, std::vector<void *>{&a});
    EXPECT_EQ(session->count, 0);
    EXPECT_EQ(session->first, nullptr);
    EXPECT_EQ(session->last, nullptr);
}

TEST_F(PbSession, ContextsWithoutDestroyAndTheAlgorithmContext) {
    int algorithm = 0;
    // A null destroy callback leaves ownership with the caller: removal only detaches the stack
    // variable.
    pb_session_set_context(session, &algorithm, PB_ALGORITHM_CONTEXT, nullptr);
    EXPECT_EQ(static_cast<void *>(pb_session_get_algorithm(session)), &algorithm);
    pb_session_remove_context(session, PB_ALGORITHM_CONTEXT);
    EXPECT_EQ(pb_session_get_algorithm(session), nullptr);
}

TEST(PbSessionLife, ReferencesAndDeleteDestroysEveryContext) {
    destroyed.clear();
    pb_session *session = pb_session_create();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(pb_session_create_or_retain(session), session);
    EXPECT_EQ(pb_session_retain(session), session);
    // One reference from creation, one from create_or_retain and one from retain; three deletes
    // are therefore needed below.
    EXPECT_EQ(session->refcount, 3);
    EXPECT_EQ(pb_session_retain(nullptr), nullptr);
    pb_session_delete(nullptr);

    int a = 0, b = 0, c = 0;
    pb_session_set_context(session, &a, 1, record_destroy);
    pb_session_set_context(session, &b, 2, nullptr);
    pb_session_set_context(session, &c, 3, record_destroy);
    ASSERT_EQ(pb_session_set_int(session, "k", 1), PB_RC_OK);
    pb_session_delete(session);
    pb_session_delete(session);
    EXPECT_TRUE(destroyed.empty());
    pb_session_delete(session);  // last reference: from the head, newest first
    // &b is missing because it was attached without a callback. The property list, attached last
    // by the set_int call, is freed by its own callback and so is not recorded either.
    EXPECT_EQ(destroyed, (std::vector<void *>{&c, &a}));

    pb_session *other = pb_session_create_or_retain(nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->refcount, 1);
    pb_session_delete(other);
}

TEST(PbSessionMemory, CreateFailsWhole) {
    for_each_allocation_failure([](AllocHook &hook) {
        pb_session *session = pb_session_create();
        // Holds in both directions: a failed allocation must give null, and a run without one must
        // give a session. The delete below then has to accept null.
        EXPECT_EQ(session == nullptr, hook.failures() > 0);
        pb_session_delete(session);
    });
}

TEST(PbSessionMemory, SetIntOnAFreshSessionStoresAllOrNothing) {
    // Allocations: the list, the node attaching it (a failure there must free the list),
    // the property, its key copy.
    for_each_allocation_failure([](AllocHook &hook) {
        pb_session *session = pb_session_create();
        // A failure inside creation is covered by the test above; here it only ends the run.
        if (!session) return;
        const pb_rc rc = pb_session_set_int(session, "pb.key", 77);
        if (hook.failures() > 0) {
            EXPECT_EQ(rc, PB_RC_NO_MEMORY);
            EXPECT_EQ(pb_session_get_int(session, "pb.key", -1), -1);
            // The count is 0 when the list or its node failed, and 1 when the property or its key
            // copy failed after the list was attached.
            EXPECT_LE(session->count, 1);
            // A list attached on the way stays, empty: no half-built property in it.
            if (const pb_property_list *list = own_list(session)) {
                EXPECT_EQ(list->count, 0);
                EXPECT_EQ(list->first, nullptr);
            }
        } else {
            EXPECT_EQ(rc, PB_RC_OK);
            EXPECT_EQ(pb_session_get_int(session, "pb.key", -1), 77);
        }
        pb_session_delete(session);
    });
}

TEST(PbSessionMemory, SetIntWithoutSessionStoresAllOrNothing) {
    pb_session_clear_properties(nullptr);
    for_each_allocation_failure([](AllocHook &hook) {
        const pb_rc rc = pb_session_set_int(nullptr, "pb.key", 5);
        EXPECT_EQ(rc, hook.failures() > 0 ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(pb_session_get_int(nullptr, "pb.key", -1), hook.failures() > 0 ? -1 : 5);
        // Each run needs an empty list: a 5 left by an earlier run would be read where a failed
        // write must give -1, and fewer allocations would be exercised.
        pb_session_clear_properties(nullptr);
    });
}

TEST(PbSessionMemory, FailedContextNodeDestroysTheData) {
    AllocHook hook;
    pb_session *session = pb_session_create();
    ASSERT_NE(session, nullptr);
    int old_data = 0;
    pb_session_set_context(session, &old_data, 4, record_destroy);
    // The record is shared by all tests, so entries from earlier ones must go before the exact
    // comparison below.
    destroyed.clear();

    auto *data = static_cast<int *>(lib_malloc(sizeof(int)));
    ASSERT_NE(data, nullptr);
    const long before = hook.live();
    // Restarts the counting, so that fail_at(1) means the next allocation, the new context's node,
    // and not one already made for the session.
    hook.reset_counts();
    hook.fail_at(1);
    // Using free_mem as the callback makes the destruction of the data visible in hook.live(),
    // which a recording callback would not do.
    pb_session_set_context(session, data, 4, free_mem);
    EXPECT_EQ(hook.failures(), 1);
    EXPECT_EQ(pb_session_get_context(session, 4), nullptr);  // no context of the id left
    EXPECT_EQ(destroyed, std::vector<void *>{&old_data});
    EXPECT_EQ(hook.live(), before - 2);  // the old node and the new data are gone
    EXPECT_EQ(session->count, 0);
    pb_session_delete(session);
    EXPECT_EQ(hook.live(), 0);
}
