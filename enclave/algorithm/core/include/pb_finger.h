#ifndef HALVO_PB_FINGER_H
#define HALVO_PB_FINGER_H

#include <stdint.h>

// Identity and quality records. PB_FINGER_ANONYMOUS and PB_USER_ANONYMOUS point at static
// all-zero records without destroy function; retain and delete leave them untouched, so they
// can be passed wherever a counted finger or user is expected.

struct pb_user {
    int32_t refcount;
    int32_t id;
    uint16_t year_of_birth;  // 0 when not given
    int32_t gender;          // 0 when not given
    void (*destroy)(pb_user *user);
};

struct pb_finger {
    int32_t refcount;
    int32_t position;
    pb_user *user;        // one reference held; null stands for PB_USER_ANONYMOUS
    int32_t acquisition;  // 0 when not given
    void (*destroy)(pb_finger *finger);
};

struct pb_quality {
    int32_t refcount;
    uint8_t image_quality;
    uint16_t area;
    uint8_t condition;
    void (*destroy)(pb_quality *quality);
};

extern pb_finger *const PB_FINGER_ANONYMOUS;
extern pb_user *const PB_USER_ANONYMOUS;

pb_user *pb_user_create(int32_t id);
pb_user *pb_user_create_ext(int32_t id, uint16_t year_of_birth, int32_t gender);
pb_user *pb_user_copy(const pb_user *user);
int32_t pb_user_is_copy(const pb_user *first, const pb_user *second);  // same id
int32_t pb_user_get_id(const pb_user *user);
uint16_t pb_user_get_year_of_birth(const pb_user *user);
int32_t pb_user_get_gender(const pb_user *user);
pb_user *pb_user_retain(pb_user *user);
// pb_user_delete releases one reference and is what callers use; delete_user is the destroy
// function it runs when the last reference goes, never called directly.
void pb_user_delete(pb_user *user);
void delete_user(pb_user *user);

pb_finger *pb_finger_create(int32_t position, pb_user *user);
pb_finger *pb_finger_create_acquisition(int32_t position, pb_user *user, int32_t acquisition);
pb_finger *pb_finger_copy(const pb_finger *finger);
int32_t pb_finger_is_copy(const pb_finger *first, const pb_finger *second);
// (unsigned user id << 32) | unsigned position.
uint64_t pb_finger_get_id(const pb_finger *finger);
pb_user *pb_finger_get_user(const pb_finger *finger);  // no reference added
int32_t pb_finger_get_user_id(const pb_finger *finger);
int32_t pb_finger_get_position(const pb_finger *finger);
int32_t pb_finger_get_acquisition(const pb_finger *finger);
pb_finger *pb_finger_retain(pb_finger *finger);
// pb_finger_delete releases one reference and is what callers use; delete_finger is the destroy
// function it runs when the last reference goes, never called directly.
void pb_finger_delete(pb_finger *finger);
void delete_finger(pb_finger *finger);

pb_quality *pb_quality_create(uint8_t image_quality, uint16_t area, uint8_t condition);
pb_quality *pb_quality_copy(const pb_quality *quality);
uint8_t pb_quality_get_image_quality(const pb_quality *quality);
uint16_t pb_quality_get_area(const pb_quality *quality);
uint8_t pb_quality_get_condition(const pb_quality *quality);
pb_quality *pb_quality_retain(pb_quality *quality);
// pb_quality_delete releases one reference and is what callers use; delete_quality is the destroy
// function it runs when the last reference goes, never called directly.
void pb_quality_delete(pb_quality *quality);
void delete_quality(pb_quality *quality);

#endif
