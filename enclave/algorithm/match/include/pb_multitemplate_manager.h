#ifndef HALVO_PB_MULTITEMPLATE_MANAGER_H
#define HALVO_PB_MULTITEMPLATE_MANAGER_H

#include <stdint.h>

#include "pb_multitemplate.h"

// Manager of one multi-template: the policy (size and count budget, type priorities,
// whether updates are allowed) that travels in the store as global item 1, and the state of
// the update strategies.

struct pb_multitemplate_manager;
struct pb_mtm_template;  // working record of one template during an update
struct pb_mtm_class;     // class table entry {u8 class id, i32 count}

// Pick strategy: the candidate to drop, or null.
typedef pb_mtm_template *(*pb_mtm_pick_fn)(pb_multitemplate_manager *manager, pb_mtm_class *classes,
                                           int32_t nbr_of_classes, pb_mtm_template **candidates,
                                           int32_t nbr_of_candidates);
// Prune callback: hands a trimmed record back to the candidates.
typedef void (*pb_mtm_prune_fn)(pb_multitemplate_manager *manager, pb_mtm_template *record);

enum { PB_MTM_PRIORITY_ENTRIES = 5 };

struct pb_mtm_priority {
    int32_t template_type;  // 0 = any type
    uint8_t count;          // 255 = any number
};

struct pb_multitemplate_manager {
    int32_t refcount;
    pb_multitemplate *multitemplate;  // owned
    uint8_t max_templates;
    uint8_t updates_allowed;  // 1: enroll_templates may still change the store
    uint8_t carried_flag;     // kept and written back only
    int32_t max_size;         // encoded bytes; 0 = no limit
    int32_t incremental;
    pb_mtm_priority priorities[PB_MTM_PRIORITY_ENTRIES];
    uint8_t nbr_of_priorities;  // 1..5
    pb_mtm_prune_fn prune;
    pb_mtm_pick_fn pick;
    int32_t running_size;  // scratch of the selection
    int32_t running_count;
    int32_t matching_tag;
    int32_t replacement_strategy;
    int32_t image_quality;
    int32_t area_overlap;
    uint64_t random_state;  // 1 at creation
    void (*destroy)(pb_multitemplate_manager *manager);
};

pb_multitemplate_manager *pb_multitemplate_manager_retain(pb_multitemplate_manager *manager);
// pb_multitemplate_manager_delete releases one reference and is what callers use;
// delete_multitemplate_manager is the destroy function it runs when the last reference goes
// (deletes the store, frees the record; null is ignored), never called directly.
void pb_multitemplate_manager_delete(pb_multitemplate_manager *manager);
void delete_multitemplate_manager(pb_multitemplate_manager *manager);

#endif
