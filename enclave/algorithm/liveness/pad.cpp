/*
 * Ties a counted record to one session reference, taken on creation and given back by delete_pad
 * when the last holder releases the record.
 */
#include "pb_pad.h"

#include "../core/detail/pb_refcount.h"
#include "lib_memory.h"

pb_pad *pb_pad_create(pb_session *session, const pb_pad_model *model) {
    if (!model) return nullptr;
    auto *pad = static_cast<pb_pad *>(lib_calloc(1, sizeof(pb_pad)));
    if (!pad) return nullptr;
    pad->refcount = 1;
    // Taken only after the allocation succeeded, so a failed create leaves the session's count
    // unchanged.
    pad->session = pb_session_retain(session);
    pad->model = model;
    pad->destroy = delete_pad;
    return pad;
}

pb_pad *pb_pad_retain(pb_pad *pad) { return halvo::detail::retain(pad); }

void pb_pad_delete(pb_pad *pad) { halvo::detail::release(pad); }

void delete_pad(pb_pad *pad) {
    pb_session_delete(pad->session);
    lib_free(pad);
}
