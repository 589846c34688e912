#ifndef HALVO_MULTITEMPLATE_PENDING_H
#define HALVO_MULTITEMPLATE_PENDING_H

// Manager operations the verification chain reads multi-templates with. Declared
// here until the store's and manager's own headers carry them; multitemplate_pending.cpp
// holds weak stand-ins that refuse every template.

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_manager.h"
#include "pb_vermodel.h"

pb_multitemplate_manager *pb_multitemplate_manager_create_with_template(const pb_template *templ);
int32_t pb_multitemplate_manager_get_nbr_of_templates(const pb_multitemplate_manager *manager);
pb_template *pb_multitemplate_manager_get_template(const pb_multitemplate_manager *manager, int32_t index,
                                                   pb_alignment **alignment, uint8_t *class_id);
pb_rc pb_multitemplate_manager_verify_template(const pb_multitemplate_manager *manager, const pb_verifierI *verifier,
                                               const pb_session *session, const pb_template *query, int32_t far_level,
                                               uint16_t *scores, int32_t *decision, pb_alignment **alignment,
                                               int32_t *index, const pb_vermodel *vermodel);

pb_multitemplate_manager *pb_multitemplate_manager_create(uint8_t max_templates);
void pb_multitemplate_manager_set_max_template_size(const pb_multitemplate_manager *manager, int32_t size);
pb_rc pb_multitemplate_manager_set_template_priority(const pb_multitemplate_manager *manager,
                                                     const pb_mtm_priority *entries, int32_t nbr_of_entries);
void pb_multitemplate_manager_set_incremental_mode(const pb_multitemplate_manager *manager);
pb_template *pb_multitemplate_manager_encode(const pb_multitemplate_manager *manager, int32_t final_flag);
void pb_mtm_set_replacement_strategy(const pb_session *session, const pb_multitemplate_manager *manager, int32_t value);
void pb_mtm_set_matching_tag(const pb_multitemplate_manager *manager, int32_t tag);
void pb_mtm_set_image_quality(const pb_multitemplate_manager *manager, int32_t quality);
void pb_mtm_set_area_overlap(const pb_multitemplate_manager *manager, int32_t area);
pb_rc pb_multitemplate_manager_enroll_templates(const pb_multitemplate_manager *manager,
                                                const pb_algorithm_chain *chain, pb_template *const *templates,
                                                uint8_t count, const pb_session *session, int32_t flags,
                                                int32_t *updated, pb_vermodel_list vermodels);

#endif
