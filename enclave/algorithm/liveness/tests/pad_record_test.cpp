/*
 * Checks the reference counting of the pad record: what creating, retaining and deleting it do to
 * its session's count, and what happens with null arguments or failed allocations.
 */
#include <gtest/gtest.h>

#include "halvo_test_alloc.h"
#include "pb_pad.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

TEST(PbPadRecord, HoldsTheSessionNotTheModel) {
    const int32_t thresholds[7] = {};
    const pb_pad_model model = {1, nullptr, thresholds, 100, 200, 500, 200, 100, 500};
    pb_session *session = pb_session_create();
    ASSERT_NE(session, nullptr);
    pb_pad *pad = pb_pad_create(session, &model);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->refcount, 1);
    EXPECT_EQ(pad->model, &model);
    // One reference is the test's own, the other the pad's.
    EXPECT_EQ(session->refcount, 2);
    EXPECT_EQ(pb_pad_retain(pad), pad);
    pb_pad_delete(pad);
    // The first delete only undoes the retain, so the pad still holds its session.
    EXPECT_EQ(session->refcount, 2);
    pb_pad_delete(pad);
    EXPECT_EQ(session->refcount, 1);
    pb_session_delete(session);

    pb_pad *sessionless = pb_pad_create(nullptr, &model);
    ASSERT_NE(sessionless, nullptr);
    EXPECT_EQ(sessionless->session, nullptr);
    pb_pad_delete(sessionless);
    pb_pad_delete(nullptr);
    EXPECT_EQ(pb_pad_retain(nullptr), nullptr);
}

TEST(PbPadRecord, NullModelAllocatesNothing) {
    AllocHook hook;
    EXPECT_EQ(pb_pad_create(nullptr, nullptr), nullptr);
    EXPECT_EQ(hook.allocations(), 0);
}

TEST(PbPadRecord, AllocFailureLeavesTheSessionAlone) {
    const pb_pad_model model = {};
    for_each_allocation_failure([&model](AllocHook &hook) {
        pb_session *session = pb_session_create();
        // The failing allocation may be the session's own, which leaves nothing to check. Past
        // this point, a recorded failure must be the pad's.
        if (!session) return;
        pb_pad *pad = pb_pad_create(session, &model);
        EXPECT_EQ(pad == nullptr, hook.failures() > 0);
        EXPECT_EQ(session->refcount, pad ? 2 : 1);
        // The pad may be null here, which the delete accepts.
        pb_pad_delete(pad);
        pb_session_delete(session);
    });
}
