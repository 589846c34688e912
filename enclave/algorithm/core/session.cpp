/*
 * Manages reference-counted sessions, each with a linked list of contexts found by id, and stores
 * named integers in one of those contexts. A context owns its data through its destroy function,
 * which runs when the context is replaced, removed or the session ends. Reading an integer tries
 * the session's list first and the process-wide list second, while writing touches only the list
 * of the session given, or the process-wide one without a session. Nothing here takes a lock.
 */
#include "pb_session.h"

#include <string.h>

#include "detail/pb_refcount.h"
#include "lib_memory.h"

namespace {

// Process-wide properties behind every session; created by the first write without a
// session, destroyed by pb_session_clear_properties(nullptr). The library's one piece of
// global mutable state: writers must not overlap any other library call.
pb_property_list *global_properties = nullptr;

pb_session_context *find_context(const pb_session *session, int32_t id) {
    for (pb_session_context *node = session->first; node; node = node->next)
        if (node->id == id) return node;
    return nullptr;
}

// Takes the node out and keeps first, last and count right; freeing the node and its data is left
// to the caller.
void unlink_context(pb_session *session, pb_session_context *node) {
    if (node->previous)
        node->previous->next = node->next;
    else
        session->first = node->next;
    if (node->next)
        node->next->previous = node->previous;
    else
        session->last = node->previous;
    session->count--;
}

// Unlinks the first context of the id and destroys its data, unless the data is the one
// being attached in its place.
void drop_context(pb_session *session, int32_t id, bool keep_data, const void *keep) {
    pb_session_context *node = find_context(session, id);
    if (!node) return;
    // Unlinked first, so a destroy function that looks into the session no longer finds this
    // context.
    unlink_context(session, node);
    // The flag is needed besides the pointer: a plain removal passes null for keep, and a context
    // with null data would otherwise match it and miss its destroy call.
    if (node->destroy && !(keep_data && node->data == keep)) node->destroy(node->data);
    lib_free(node);
}

// Replaces the context of the id. When the node cannot be allocated the data is destroyed
// with its own destroy function: the caller handed its ownership over and must not be left
// with a leak it cannot see. Returns false then.
bool attach_context(pb_session *session, void *data, int32_t id, pb_session_context_destroy_fn destroy) {
    // Re-attaching the data the context already holds must not destroy it under the new node.
    drop_context(session, id, true, data);
    auto *node = static_cast<pb_session_context *>(lib_malloc(sizeof(pb_session_context)));
    if (!node) {
        // The previous context is gone by now, so after a failure the id has no context at all.
        if (destroy) destroy(data);
        return false;
    }
    node->id = id;
    node->data = data;
    node->destroy = destroy;
    node->previous = nullptr;
    node->next = session->first;
    if (session->first)
        session->first->previous = node;
    else
        session->last = node;
    session->first = node;
    session->count++;
    return true;
}

pb_property_list *session_properties(const pb_session *session) {
    return static_cast<pb_property_list *>(pb_session_get_context(session, PB_PROPERTY_CONTEXT));
}

// A null list counts as empty. Keys are compared by content, so the caller's string need not be
// the stored one.
pb_property *find_property(const pb_property_list *list, const char *key) {
    if (!list) return nullptr;
    for (pb_property *p = list->first; p; p = p->next)
        if (strcmp(p->key, key) == 0) return p;
    return nullptr;
}

void remove_property(pb_property_list *list, pb_property *p) {
    if (p->previous)
        p->previous->next = p->next;
    else
        list->first = p->next;
    if (p->next)
        p->next->previous = p->previous;
    else
        list->last = p->previous;
    list->count--;
    lib_free(p->key);
    lib_free(p);
}

pb_property_list *new_property_list() {
    // Zeroed memory is already a valid empty list.
    return static_cast<pb_property_list *>(lib_calloc(1, sizeof(pb_property_list)));
}

// The list a write goes to, created (and attached) when missing; null when out of memory.
pb_property_list *writable_properties(pb_session *session) {
    if (!session) {
        if (!global_properties) global_properties = new_property_list();
        return global_properties;
    }
    pb_property_list *list = session_properties(session);
    if (list) return list;
    list = new_property_list();
    if (!list) return nullptr;
    // A failed attach has already freed the list through delete_property_context.
    if (!attach_context(session, list, PB_PROPERTY_CONTEXT, delete_property_context)) return nullptr;
    return list;
}

}  // namespace

// The caller holds the first reference and gives it back with pb_session_delete.
pb_session *pb_session_create(void) {
    auto *session = static_cast<pb_session *>(lib_calloc(1, sizeof(pb_session)));
    if (!session) return nullptr;
    session->refcount = 1;
    session->destroy = delete_session;
    return session;
}

// Either way the caller ends up with one reference to give back.
pb_session *pb_session_create_or_retain(pb_session *session) {
    return session ? pb_session_retain(session) : pb_session_create();
}

pb_session *pb_session_retain(pb_session *session) { return halvo::detail::retain(session); }

void pb_session_delete(pb_session *session) { halvo::detail::release(session); }

void delete_session(pb_session *session) {
    // Reads the head afresh each time, so the loop stays right even if a destroy function changes
    // the list. The newest context goes first, as attach_context inserts at the head.
    while (pb_session_context *node = session->first) {
        unlink_context(session, node);
        if (node->destroy) node->destroy(node->data);
        lib_free(node);
    }
    lib_free(session);
}

// Has the shape of a context destroy function so that a session can own the list; the process-wide
// list is freed by a direct call.
void delete_property_context(void *property_list) {
    auto *list = static_cast<pb_property_list *>(property_list);
    if (!list) return;
    pb_property *p = list->first;
    while (p) {
        pb_property *next = p->next;
        lib_free(p->key);
        lib_free(p);
        p = next;
    }
    lib_free(list);
}

// The session takes over the data, and when memory runs out it is destroyed without any report to
// the caller. With a null session nothing is taken and the data stays the caller's.
void pb_session_set_context(pb_session *session, void *data, int32_t id, pb_session_context_destroy_fn destroy) {
    if (!session) return;
    attach_context(session, data, id, destroy);
}

// The result still belongs to the session. Null can mean a missing context or one attached with
// null data.
void *pb_session_get_context(const pb_session *session, int32_t id) {
    if (!session) return nullptr;
    pb_session_context *node = find_context(session, id);
    return node ? node->data : nullptr;
}

pb_algorithm *pb_session_get_algorithm(const pb_session *session) {
    return static_cast<pb_algorithm *>(pb_session_get_context(session, PB_ALGORITHM_CONTEXT));
}

void pb_session_remove_context(pb_session *session, int32_t id) {
    if (session) drop_context(session, id, false, nullptr);
}

// The session's value hides the process-wide one. A locked property yields the default, and a
// locked one in the session does not fall through to the process-wide list.
int32_t pb_session_get_int(const pb_session *session, const char *key, int32_t default_value) {
    if (!key) return default_value;
    const pb_property *p = find_property(session ? session_properties(session) : nullptr, key);
    if (!p) p = find_property(global_properties, key);
    if (!p || p->locked) return default_value;
    return p->value;
}

pb_rc pb_session_set_int(pb_session *session, const char *key, int32_t value) {
    if (!key) return PB_RC_BAD_ARGUMENT;
    pb_property_list *list = writable_properties(session);
    if (!list) return PB_RC_NO_MEMORY;
    if (pb_property *p = find_property(list, key)) {
        if (p->locked) return PB_RC_REFUSED;
        p->value = value;
        return PB_RC_OK;
    }
    auto *p = static_cast<pb_property *>(lib_calloc(1, sizeof(pb_property)));
    const size_t length = strlen(key) + 1;
    char *copy = static_cast<char *>(lib_malloc(length));
    // Both allocations are made before this test, and since lib_free skips null either one may
    // have failed.
    if (!p || !copy) {
        lib_free(p);
        lib_free(copy);
        return PB_RC_NO_MEMORY;
    }
    // The key is copied, so the caller's string may go away afterwards.
    memcpy(copy, key, length);
    p->key = copy;
    p->value = value;
    p->next = list->first;
    if (list->first)
        list->first->previous = p;
    else
        list->last = p;
    list->first = p;
    list->count++;
    return PB_RC_OK;
}

// Writes back what a read returns now and uses value only if nothing is readable. With 72 in the
// process-wide list and none in the session, a call with 96 stores 72 in the session, where later
// process-wide changes no longer show.
pb_rc pb_session_set_int_preserve(pb_session *session, const char *key, int32_t value) {
    return pb_session_set_int(session, key, pb_session_get_int(session, key, value));
}

// Removes from one list only, so clearing a session's key can make the process-wide value visible
// again. A locked property is removed too.
void pb_session_clear_property(pb_session *session, const char *key) {
    if (!key) return;
    pb_property_list *list = session ? session_properties(session) : global_properties;
    if (pb_property *p = find_property(list, key)) remove_property(list, p);
}

void pb_session_clear_properties(pb_session *session) {
    if (session) {
        pb_session_remove_context(session, PB_PROPERTY_CONTEXT);
        return;
    }
    delete_property_context(global_properties);
    // Without this the next access would follow a freed list; null lets the next write create a
    // new one.
    global_properties = nullptr;
}

int32_t pb_session_get_360_state(const pb_session *session) {
    return pb_session_get_int(session, "pb.algorithm.360", 1);
}
pb_rc pb_session_set_360_state_(pb_session *session, int32_t value) {
    return pb_session_set_int(session, "pb.algorithm.360", value);
}
int32_t pb_session_get_sensor_size(const pb_session *session) {
    return pb_session_get_int(session, "pb.algorithm.sensor_size", 0);
}
pb_rc pb_session_set_sensor_size_(pb_session *session, int32_t value) {
    return pb_session_set_int(session, "pb.algorithm.sensor_size", value);
}
int32_t pb_session_get_sensor_type(const pb_session *session) {
    return pb_session_get_int(session, "pb.algorithm.sensor_type", 0);
}
pb_rc pb_session_set_sensor_type_(pb_session *session, int32_t value) {
    return pb_session_set_int(session, "pb.algorithm.sensor_type", value);
}
// The default is also the tallest slice make_plan allows. Values are stored unchecked and brought
// into range there.
int32_t pb_session_get_slice_rows(const pb_session *session) { return pb_session_get_int(session, "slice_rows", 96); }
pb_rc pb_session_set_slice_rows_(pb_session *session, int32_t value) {
    return pb_session_set_int(session, "slice_rows", value);
}
