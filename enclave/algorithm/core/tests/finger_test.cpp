/*
 * Exercises the reference-counted finger, user and quality objects: their ids, who holds a
 * reference on whom, what a copy duplicates and what a failed allocation leaves behind. The tests
 * build objects through the create calls and read the refcount fields directly to see who still
 * holds what. A finger takes its own reference on its user, so finger and user are released
 * separately. The anonymous finger and user are shared objects whose count stays 0. The last test
 * repeats constructors and copies under allocation failures.
 */
#include <gtest/gtest.h>

#include "halvo_test_alloc.h"
#include "pb_finger.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

TEST(PbFinger, IdIsUserIdHighAndPositionLow) {
    struct Case {
        int32_t user_id;  // -1: no user
        int32_t position;
        uint64_t id;
    };
    const Case cases[] = {
        {7, 3, 0x0000000700000003ull},
        {-1, 3, 3},
        {0, 10, 10},
        {-2, -1, 0xFFFFFFFEFFFFFFFFull},  // both halves as unsigned 32 bits
    };
    for (const Case &c : cases) {
        pb_user *user = c.user_id == -1 ? nullptr : pb_user_create(c.user_id);
        // With -1 the finger gets a null user, so the high half of the id is 0 and the id equals
        // the position.
        pb_finger *finger = pb_finger_create(c.position, user);
        ASSERT_NE(finger, nullptr);
        // The position has to be widened as unsigned: sign-extending -1 would fill the high half
        // too and turn FFFFFFFE into FFFFFFFF.
        EXPECT_EQ(pb_finger_get_id(finger), c.id);
        EXPECT_EQ(pb_finger_get_user_id(finger), c.user_id == -1 ? 0 : c.user_id);
        pb_finger_delete(finger);
        pb_user_delete(user);
    }
    EXPECT_EQ(pb_finger_get_id(PB_FINGER_ANONYMOUS), 0u);
}

TEST(PbFinger, AnonymousIdentitiesAreNeverCounted) {
    // One retain against two deletes would take an ordinary count from 0 to -1; here it must still
    // read 0.
    pb_finger_retain(PB_FINGER_ANONYMOUS);
    pb_finger_delete(PB_FINGER_ANONYMOUS);
    pb_finger_delete(PB_FINGER_ANONYMOUS);
    pb_user_retain(PB_USER_ANONYMOUS);
    pb_user_delete(PB_USER_ANONYMOUS);
    EXPECT_EQ(PB_FINGER_ANONYMOUS->refcount, 0);
    EXPECT_EQ(PB_USER_ANONYMOUS->refcount, 0);
    EXPECT_EQ(pb_finger_get_user(PB_FINGER_ANONYMOUS), PB_USER_ANONYMOUS);

    // A finger built on the anonymous user releases it without touching it.
    pb_finger *finger = pb_finger_create(2, PB_USER_ANONYMOUS);
    ASSERT_NE(finger, nullptr);
    pb_finger_delete(finger);
    EXPECT_EQ(PB_USER_ANONYMOUS->refcount, 0);
    // Null has to be accepted by these calls, because cleanup after a failed constructor passes on
    // whatever it got.
    pb_finger_retain(nullptr);
    pb_finger_delete(nullptr);
    pb_user_delete(nullptr);
}

TEST(PbFinger, HoldsAReferenceOnItsUser) {
    pb_user *user = pb_user_create_ext(5, 1980, 2);
    ASSERT_NE(user, nullptr);
    pb_finger *finger = pb_finger_create_acquisition(1, user, 4);
    ASSERT_NE(finger, nullptr);
    // One reference belongs to this test, the other was taken by the finger.
    EXPECT_EQ(user->refcount, 2);
    EXPECT_EQ(pb_finger_get_user(finger), user);
    EXPECT_EQ(pb_finger_get_acquisition(finger), 4);
    // The finger now has two references. The first delete only lowers its count, so the user stays
    // at 2; the second destroys the finger and gives back its reference on the user, leaving 1.
    EXPECT_EQ(pb_finger_retain(finger), finger);
    pb_finger_delete(finger);
    EXPECT_EQ(user->refcount, 2);
    pb_finger_delete(finger);
    EXPECT_EQ(user->refcount, 1);
    EXPECT_EQ(pb_user_get_year_of_birth(user), 1980);
    EXPECT_EQ(pb_user_get_gender(user), 2);
    pb_user_delete(user);
}

TEST(PbFinger, CopiesHoldTheirOwnUser) {
    pb_user *user = pb_user_create(9);
    pb_finger *finger = pb_finger_create_acquisition(6, user, 2);
    pb_finger *copy = pb_finger_copy(finger);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(pb_finger_is_copy(finger, copy), 1);
    // The copy gets a new user object instead of another reference on the old one, so its user
    // starts at 1 and the original stays at 2.
    EXPECT_NE(copy->user, user);
    EXPECT_EQ(copy->user->refcount, 1);
    EXPECT_EQ(user->refcount, 2);

    // Same position and user, but acquisition 3 against 2 is enough to make it no copy.
    pb_finger *other_acquisition = pb_finger_create_acquisition(6, user, 3);
    EXPECT_EQ(pb_finger_is_copy(finger, other_acquisition), 0);
    EXPECT_EQ(pb_finger_is_copy(finger, nullptr), 0);
    EXPECT_EQ(pb_finger_is_copy(nullptr, finger), 0);

    // No user reads as the anonymous user (id 0).
    pb_finger *anonymous = pb_finger_create(6, nullptr);
    pb_user *zero = pb_user_create(0);
    pb_finger *zero_user = pb_finger_create(6, zero);
    EXPECT_EQ(pb_finger_is_copy(anonymous, zero_user), 1);
    pb_finger *anonymous_copy = pb_finger_copy(anonymous);
    ASSERT_NE(anonymous_copy, nullptr);
    EXPECT_EQ(pb_finger_is_copy(anonymous, anonymous_copy), 1);

    for (pb_finger *f : {finger, copy, other_acquisition, anonymous, zero_user, anonymous_copy}) pb_finger_delete(f);
    pb_user_delete(zero);
    // finger and other_acquisition each held a reference on user; with both gone only this test's
    // own is left.
    EXPECT_EQ(user->refcount, 1);
    pb_user_delete(user);
}

TEST(PbUser, IsCopyComparesIdsOnly) {
    pb_user *a = pb_user_create_ext(3, 1970, 1);
    pb_user *b = pb_user_create_ext(3, 1999, 2);
    pb_user *c = pb_user_create(4);
    EXPECT_EQ(pb_user_is_copy(a, b), 1);
    EXPECT_EQ(pb_user_is_copy(a, c), 0);
    pb_user *copy = pb_user_copy(b);
    ASSERT_NE(copy, nullptr);
    // The comparison ignores these fields, so they need their own checks to show that the copy
    // carried them over.
    EXPECT_EQ(pb_user_get_year_of_birth(copy), 1999);
    EXPECT_EQ(pb_user_get_gender(copy), 2);
    for (pb_user *u : {a, b, c, copy}) pb_user_delete(u);
}

TEST(PbQuality, ValuesCopyAndReferences) {
    pb_quality *q = pb_quality_create(0, 0, 50);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(pb_quality_get_condition(q), 50);
    pb_quality *r = pb_quality_create(88, 40000, 7);
    pb_quality *copy = pb_quality_copy(r);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(pb_quality_get_image_quality(copy), 88);
    EXPECT_EQ(pb_quality_get_area(copy), 40000);
    EXPECT_EQ(pb_quality_get_condition(copy), 7);
    EXPECT_EQ(pb_quality_retain(r), r);
    EXPECT_EQ(r->refcount, 2);
    // Two deletes, one for the creation and one for the retain above.
    pb_quality_delete(r);
    pb_quality_delete(r);
    pb_quality_delete(nullptr);
    pb_quality_delete(copy);
    pb_quality_delete(q);
}

TEST(PbFingerMemory, ConstructorsAndCopiesFailWhole) {
    for_each_allocation_failure([](AllocHook &hook) {
        // Results go unchecked from call to call, so after a failed allocation the later calls
        // receive null and have to cope with it.
        pb_user *user = pb_user_create(1);
        pb_finger *finger = pb_finger_create(2, user);
        pb_finger *copy = pb_finger_copy(finger);
        pb_quality *quality = pb_quality_create(1, 2, 3);
        pb_quality *quality_copy = pb_quality_copy(quality);
        if (hook.failures() == 0) {
            EXPECT_NE(copy, nullptr);
            EXPECT_NE(quality_copy, nullptr);
        }
        // A finger that could not be built must not keep a reference on the user: the count is 2
        // with a finger and 1 without, whether or not the finger's copy succeeded.
        if (user) {
            EXPECT_EQ(user->refcount, finger ? 2 : 1);
        }
        if (quality) {
            EXPECT_EQ(quality->refcount, 1);  // a copy never shares its source
        }
        pb_finger_delete(copy);
        pb_finger_delete(finger);
        pb_user_delete(user);
        pb_quality_delete(quality_copy);
        pb_quality_delete(quality);
    });
}
