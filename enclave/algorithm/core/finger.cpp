/*
 * Creates, copies, compares and releases the reference-counted user, finger and quality records. A
 * finger holds one reference on its user, taken at creation and given back when the finger is
 * destroyed, so a caller may drop its own user reference once the finger exists. A null user
 * inside a finger reads as the static anonymous user, and the getters turn a null record into zero
 * values. Counts are plain integers changed without locking, so threads sharing a record must
 * synchronise around retain and delete.
 */
#include "pb_finger.h"

#include "detail/pb_refcount.h"
#include "lib_memory.h"

namespace {

// All-zero and without destroy function: retain and delete pass them by.
pb_user anonymous_user = {};
pb_finger anonymous_finger = {};

// No constructor runs, so T must be a plain record; each creator then sets refcount to 1 and
// installs the destroy function.
template <typename T>
T *alloc_record() {
    return static_cast<T *>(lib_calloc(1, sizeof(T)));
}

const pb_user *user_or_anonymous(const pb_finger *finger) { return finger->user ? finger->user : PB_USER_ANONYMOUS; }

}  // namespace

pb_finger *const PB_FINGER_ANONYMOUS = &anonymous_finger;
pb_user *const PB_USER_ANONYMOUS = &anonymous_user;

pb_user *pb_user_create(int32_t id) { return pb_user_create_ext(id, 0, 0); }

pb_user *pb_user_create_ext(int32_t id, uint16_t year_of_birth, int32_t gender) {
    auto *user = alloc_record<pb_user>();
    if (!user) return nullptr;
    user->refcount = 1;
    user->id = id;
    user->year_of_birth = year_of_birth;
    user->gender = gender;
    user->destroy = delete_user;
    return user;
}

// The copy is independent, with its own count of 1. Copying the anonymous user gives an ordinary
// counted record with id 0, which must be deleted.
pb_user *pb_user_copy(const pb_user *user) {
    if (!user) return nullptr;
    return pb_user_create_ext(user->id, user->year_of_birth, user->gender);
}

// Only the id decides; year of birth and gender may differ. Null matches nothing, not even another
// null.
int32_t pb_user_is_copy(const pb_user *first, const pb_user *second) {
    if (!first || !second) return 0;
    return first->id == second->id ? 1 : 0;
}

int32_t pb_user_get_id(const pb_user *user) { return user ? user->id : 0; }
uint16_t pb_user_get_year_of_birth(const pb_user *user) { return user ? user->year_of_birth : 0; }
int32_t pb_user_get_gender(const pb_user *user) { return user ? user->gender : 0; }

pb_user *pb_user_retain(pb_user *user) { return halvo::detail::retain(user); }

void pb_user_delete(pb_user *user) { halvo::detail::release(user); }

void delete_user(pb_user *user) { lib_free(user); }

pb_finger *pb_finger_create(int32_t position, pb_user *user) { return pb_finger_create_acquisition(position, user, 0); }

pb_finger *pb_finger_create_acquisition(int32_t position, pb_user *user, int32_t acquisition) {
    auto *finger = alloc_record<pb_finger>();
    if (!finger) return nullptr;
    finger->refcount = 1;
    finger->position = position;
    // Retain returns its argument, so a null user is stored as null and the anonymous user is
    // stored without being counted.
    finger->user = pb_user_retain(user);
    finger->acquisition = acquisition;
    finger->destroy = delete_finger;
    return finger;
}

pb_finger *pb_finger_copy(const pb_finger *finger) {
    if (!finger) return nullptr;
    // The user is duplicated as well, so the two fingers share no record. Its count goes from 1 to
    // 2 when the new finger retains it and back to 1 at the delete below; if the finger could not
    // be allocated, that delete frees it.
    pb_user *user = pb_user_copy(user_or_anonymous(finger));
    if (!user) return nullptr;
    pb_finger *copy = pb_finger_create_acquisition(finger->position, user, finger->acquisition);
    pb_user_delete(user);  // the copy holds its own reference, or nothing was made
    return copy;
}

int32_t pb_finger_is_copy(const pb_finger *first, const pb_finger *second) {
    if (!first || !second) return 0;
    if (first->position != second->position || first->acquisition != second->acquisition) return 0;
    return pb_user_is_copy(user_or_anonymous(first), user_or_anonymous(second));
}

uint64_t pb_finger_get_id(const pb_finger *finger) {
    if (!finger) return 0;
    // Going through uint32_t keeps a negative id or position from sign-extending into the other
    // half. User 3 with position 2 gives 0x0000000300000002. The acquisition is left out, so
    // acquisitions of one finger share an id.
    const auto user_id = static_cast<uint32_t>(user_or_anonymous(finger)->id);
    return (static_cast<uint64_t>(user_id) << 32) | static_cast<uint32_t>(finger->position);
}

// The result is never null and is borrowed: no reference is added, so a caller that outlives the
// finger must retain it.
pb_user *pb_finger_get_user(const pb_finger *finger) {
    return finger && finger->user ? finger->user : PB_USER_ANONYMOUS;
}
int32_t pb_finger_get_user_id(const pb_finger *finger) { return pb_finger_get_user(finger)->id; }
int32_t pb_finger_get_position(const pb_finger *finger) { return finger ? finger->position : 0; }
int32_t pb_finger_get_acquisition(const pb_finger *finger) { return finger ? finger->acquisition : 0; }

pb_finger *pb_finger_retain(pb_finger *finger) { return halvo::detail::retain(finger); }

void pb_finger_delete(pb_finger *finger) { halvo::detail::release(finger); }

void delete_finger(pb_finger *finger) {
    // The user goes first because its pointer is read from the finger's memory. The anonymous user
    // has no destroy function, so releasing it does nothing.
    pb_user_delete(finger->user ? finger->user : PB_USER_ANONYMOUS);
    lib_free(finger);
}

pb_quality *pb_quality_create(uint8_t image_quality, uint16_t area, uint8_t condition) {
    auto *quality = alloc_record<pb_quality>();
    if (!quality) return nullptr;
    quality->refcount = 1;
    quality->image_quality = image_quality;
    quality->area = area;
    quality->condition = condition;
    quality->destroy = delete_quality;
    return quality;
}

pb_quality *pb_quality_copy(const pb_quality *quality) {
    if (!quality) return nullptr;
    return pb_quality_create(quality->image_quality, quality->area, quality->condition);
}

uint8_t pb_quality_get_image_quality(const pb_quality *quality) { return quality ? quality->image_quality : 0; }
uint16_t pb_quality_get_area(const pb_quality *quality) { return quality ? quality->area : 0; }
uint8_t pb_quality_get_condition(const pb_quality *quality) { return quality ? quality->condition : 0; }

pb_quality *pb_quality_retain(pb_quality *quality) { return halvo::detail::retain(quality); }

void pb_quality_delete(pb_quality *quality) { halvo::detail::release(quality); }

void delete_quality(pb_quality *quality) { lib_free(quality); }
