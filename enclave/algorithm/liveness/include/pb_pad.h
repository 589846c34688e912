#ifndef HALVO_PB_PAD_H
#define HALVO_PB_PAD_H

#include <stdint.h>

#include "pb_session.h"

// Presentation-attack detection object: a session bound to a trained model that the caller
// builds, owns and keeps alive as long as any pad refers to it.

struct mlp_model;

struct pb_pad_model {
    int32_t model_present;      // 0: no trained model loaded
    mlp_model *mlp;             // 720 inputs, one per liveness feature
    const int32_t *thresholds;  // 7 entries, levels 0..6; low 16 bits used
    uint16_t min_rows;
    uint16_t max_rows;
    uint16_t vertical_resolution;  // dpi an image must have
    uint16_t max_cols;
    uint16_t min_cols;
    uint16_t horizontal_resolution;  // dpi an image must have
};

struct pb_pad {
    int32_t refcount;
    pb_session *session;        // one reference held, or null
    const pb_pad_model *model;  // not owned
    void (*destroy)(pb_pad *pad);
};

// Null when model is null or memory runs out.
pb_pad *pb_pad_create(pb_session *session, const pb_pad_model *model);
pb_pad *pb_pad_retain(pb_pad *pad);
// pb_pad_delete releases one reference and is what callers use; delete_pad is the destroy
// function it runs when the last reference goes (releases the session reference, frees the
// record), never called directly.
void pb_pad_delete(pb_pad *pad);
void delete_pad(pb_pad *pad);

#endif
