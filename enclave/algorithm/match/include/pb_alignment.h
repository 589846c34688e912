#ifndef HALVO_PB_ALIGNMENT_H
#define HALVO_PB_ALIGNMENT_H

#include <stdint.h>

// Rigid transform of one template's coordinates onto another's:
// p -> R(rotation) p + (dx, dy), p in 1/256 pixel at 500 dpi.
struct pb_alignment {
    int32_t refcount;
    int32_t dx;        // 1/256 pixel at 500 dpi
    int32_t dy;        // 1/256 pixel at 500 dpi
    int32_t rotation;  // [0, 2^24), 2^24 = one turn; a byte angle is stored << 16
    void (*destroy)(pb_alignment *alignment);
};

// dx, dy in pixels at 500 dpi, rotation a byte angle; null when memory runs out.
pb_alignment *pb_alignment_create(int16_t dx, int16_t dy, uint8_t rotation);
pb_alignment *pb_alignment_retain(pb_alignment *alignment);
// pb_alignment_delete releases one reference and is what callers use; delete_alignment is the destroy
// function it runs when the last reference goes, never called directly.
void pb_alignment_delete(pb_alignment *alignment);
void delete_alignment(pb_alignment *alignment);

#endif
