#ifndef HALVO_PB_ALGORITHM_RECORD_H
#define HALVO_PB_ALGORITHM_RECORD_H

// The algorithm record, shared by the algorithm's own translation units (creation and
// extraction here, verification elsewhere in core/). Everything outside uses the accessors.

#include "pb_algorithm.h"

struct pb_algorithm {
    int32_t refcount;
    pb_session *session;        // one reference held
    pb_algorithm_chain *chain;  // owned
    int32_t template_type;
    int32_t sensor_type;  // mirrored to "pb.algorithm.sensor_type"
    int32_t sensor_size;  // mirrored to "pb.algorithm.sensor_size"
    int32_t feature_state[PB_ALGORITHM_FEATURE_COUNT];
    int32_t feature_mutable[PB_ALGORITHM_FEATURE_COUNT];
    pb_algorithm_config config;
    pb_vermodel_list vermodels;  // constant, not owned
    void *ppmodel;               // liveness model, not owned
    pb_algorithm_callbacks callbacks;
    void (*destroy)(pb_algorithm *algorithm);
};

// Destroy function, called by pb_algorithm_delete when the last reference goes.
void delete_algorithm(pb_algorithm *algorithm);

#endif
