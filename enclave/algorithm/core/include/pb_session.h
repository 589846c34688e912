#ifndef HALVO_PB_SESSION_H
#define HALVO_PB_SESSION_H

#include <stdint.h>

#include "pb_rc.h"

// Session: the object every library call takes. It holds a list of contexts (objects
// attached under a small id) and the library's tunables, string-keyed 32-bit settings read
// at their point of use with a caller-supplied default. A process-wide property list stands
// behind every session for keys a session does not hold itself.

struct pb_algorithm;

// Context ids in use.
enum {
    PB_PROPERTY_CONTEXT = 8,    // the session's pb_property_list (destroyed with the session)
    PB_ENROLL_CONTEXT = 9,      // running multi-template enrollment; removes itself
    PB_ALGORITHM_CONTEXT = 11,  // the pb_algorithm built on this session; removes itself
};

typedef void (*pb_session_context_destroy_fn)(void *data);

struct pb_session_context {
    int32_t id;
    void *data;
    pb_session_context_destroy_fn destroy;  // or null
    pb_session_context *next;
    pb_session_context *previous;
};

struct pb_session {
    int32_t refcount;
    pb_session_context *first;  // newest context
    pb_session_context *last;
    int32_t count;
    void (*destroy)(pb_session *session);
};

struct pb_property {
    pb_property *next;
    pb_property *previous;
    int32_t locked;  // no operation of the library sets it; a locked value reads as the default
    char *key;       // private heap copy, NUL-terminated
    int32_t value;
};

struct pb_property_list {
    pb_property *first;  // newest property
    pb_property *last;
    int32_t count;
};

// Life cycle.
pb_session *pb_session_create(void);
pb_session *pb_session_create_or_retain(pb_session *session);
pb_session *pb_session_retain(pb_session *session);
// pb_session_delete releases one reference and is what callers use. delete_session and
// delete_property_context are destroy functions: the session's and its property list's,
// run when the last reference goes (or the context is removed), never called directly.
void pb_session_delete(pb_session *session);
void delete_session(pb_session *session);
void delete_property_context(void *property_list);

// Contexts. A null session makes every call do nothing.
// The new context goes to the head of the list after any context of the same id has been
// destroyed. When the node cannot be allocated the data is destroyed with its destroy
// function (if any), so that ownership passed in is never lost silently; no context of the
// id is attached afterwards.
void pb_session_set_context(pb_session *session, void *data, int32_t id, pb_session_context_destroy_fn destroy);
void *pb_session_get_context(const pb_session *session, int32_t id);
pb_algorithm *pb_session_get_algorithm(const pb_session *session);
void pb_session_remove_context(pb_session *session, int32_t id);

// Settings. Lookup order: the session's own list, then the process-wide list, then the
// default. A locked property reads as the default in either list. A null key reads as
// the default; writing one gives PB_RC_BAD_ARGUMENT.
int32_t pb_session_get_int(const pb_session *session, const char *key, int32_t default_value);
// With no session the process-wide list is written. Results: 0, 3 (locked), 9 (no memory;
// the value is not stored).
pb_rc pb_session_set_int(pb_session *session, const char *key, int32_t value);
// Writes into the session's own list the value a read would give now (or value).
pb_rc pb_session_set_int_preserve(pb_session *session, const char *key, int32_t value);
void pb_session_clear_property(pb_session *session, const char *key);
void pb_session_clear_properties(pb_session *session);

// Named accessors.
int32_t pb_session_get_360_state(const pb_session *session);  // "pb.algorithm.360", 1
pb_rc pb_session_set_360_state_(pb_session *session, int32_t value);
int32_t pb_session_get_sensor_size(const pb_session *session);  // "pb.algorithm.sensor_size", 0
pb_rc pb_session_set_sensor_size_(pb_session *session, int32_t value);
int32_t pb_session_get_sensor_type(const pb_session *session);  // "pb.algorithm.sensor_type", 0
pb_rc pb_session_set_sensor_type_(pb_session *session, int32_t value);
int32_t pb_session_get_slice_rows(const pb_session *session);  // "slice_rows", 96
pb_rc pb_session_set_slice_rows_(pb_session *session, int32_t value);

#endif
