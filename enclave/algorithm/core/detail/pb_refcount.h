#ifndef HALVO_PB_REFCOUNT_H
#define HALVO_PB_REFCOUNT_H

// The reference counting that every counted record of the library follows: an int32_t
// `refcount` (1 when created) and the `destroy` function the record was created with.
// Retain and delete accept null; the delete that takes the count to 0 hands the record to
// `destroy`. Not a public header: the objects' own _retain/_delete wrap these.

struct pb_user;
struct pb_finger;

namespace halvo::detail {

// Record types that also exist as statics without destroy function (the anonymous user and
// finger): such a record is never counted and never destroyed, so it may be passed
// wherever a counted one is expected.
template <typename T>
inline constexpr bool has_static_records = false;
template <>
inline constexpr bool has_static_records<pb_user> = true;
template <>
inline constexpr bool has_static_records<pb_finger> = true;

template <typename T>
bool is_counted(const T *record) {
    if constexpr (has_static_records<T>)
        return record && record->destroy;
    else
        return record != nullptr;
}

template <typename T>
T *retain(T *record) {
    if (is_counted(record)) record->refcount++;
    return record;
}

template <typename T>
void release(T *record) {
    if (is_counted(record) && --record->refcount == 0) record->destroy(record);
}

}  // namespace halvo::detail

#endif
