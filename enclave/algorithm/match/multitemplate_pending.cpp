// Weak stand-ins for the manager's update entry points, so the library links before the
// update strategies exist; their real definitions replace these. Every update is refused.

#include "detail/multitemplate_pending.h"

#define HALVO_WEAK __attribute__((weak))

HALVO_WEAK pb_rc pb_multitemplate_manager_enroll_templates(pb_multitemplate_manager *, const pb_algorithm_chain *,
                                                           pb_template *const *, uint8_t, pb_session *, int32_t,
                                                           int32_t *updated, pb_vermodel_list) {
    if (updated) *updated = 0;
    return PB_RC_NOT_SUPPORTED;
}

HALVO_WEAK void pb_mtm_set_replacement_strategy(pb_session *, pb_multitemplate_manager *, int32_t) {}
