#ifndef HALVO_MULTITEMPLATE_PENDING_H
#define HALVO_MULTITEMPLATE_PENDING_H

// The update entry points of the multi-template manager, which the algorithm's creation and
// update calls use. Declared here, as the update strategies declare them, until those land;
// multitemplate_pending.cpp holds weak stand-ins that refuse every update.

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_multitemplate_manager.h"
#include "pb_vermodel.h"

pb_rc pb_multitemplate_manager_enroll_templates(pb_multitemplate_manager *manager, const pb_algorithm_chain *chain,
                                                pb_template *const *templates, uint8_t nbr_of_templates,
                                                pb_session *session, int32_t flags, int32_t *updated,
                                                pb_vermodel_list vermodels);
void pb_mtm_set_replacement_strategy(pb_session *session, pb_multitemplate_manager *manager, int32_t value);

#endif
