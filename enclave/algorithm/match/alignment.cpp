#include "pb_alignment.h"

#include "../core/detail/pb_refcount.h"
#include "lib_memory.h"

pb_alignment *pb_alignment_create(int16_t dx, int16_t dy, uint8_t rotation) {
    auto *alignment = static_cast<pb_alignment *>(lib_calloc(1, sizeof(pb_alignment)));
    if (!alignment) return nullptr;
    alignment->refcount = 1;
    alignment->dx = dx * 256;  // pixels -> 1/256 pixel
    alignment->dy = dy * 256;
    alignment->rotation = static_cast<int32_t>(rotation) << 16;  // byte angle -> 2^24 per turn
    alignment->destroy = delete_alignment;
    return alignment;
}

pb_alignment *pb_alignment_retain(pb_alignment *alignment) { return halvo::detail::retain(alignment); }

void pb_alignment_delete(pb_alignment *alignment) { halvo::detail::release(alignment); }

void delete_alignment(pb_alignment *alignment) { lib_free(alignment); }
