#ifndef HALVO_MULTITEMPLATE_PENDING_H
#define HALVO_MULTITEMPLATE_PENDING_H

// Store and manager operations the verification chain reads multi-templates with. Declared
// here until the store's and manager's own headers carry them; multitemplate_pending.cpp
// holds weak stand-ins that refuse every template.

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_manager.h"
#include "pb_vermodel.h"

pb_rc pb_multitemplate_decode(const pb_template *templ, pb_multitemplate **multitemplate);
const uint8_t *pb_multitemplate_get_metadata(const pb_multitemplate *multitemplate, int32_t instance_tag,
                                             int32_t item_tag, uint16_t *length);
int32_t pb_multitemplate_get_subtemplate_tag(const pb_template *templ, int32_t index);
pb_multitemplate_manager *pb_multitemplate_manager_create_with_template(const pb_template *templ);
int32_t pb_multitemplate_manager_get_nbr_of_templates(const pb_multitemplate_manager *manager);
pb_template *pb_multitemplate_manager_get_template(const pb_multitemplate_manager *manager, int32_t index,
                                                   pb_alignment **alignment, uint8_t *class_id);
pb_rc pb_multitemplate_manager_verify_template(pb_multitemplate_manager *manager, const pb_verifierI *verifier,
                                               pb_session *session, pb_template *query, int32_t far_level,
                                               uint16_t *scores, int32_t *decision, pb_alignment **alignment,
                                               int32_t *index, const pb_vermodel *vermodel);

pb_multitemplate_manager *pb_multitemplate_manager_create(uint8_t max_templates);
void pb_multitemplate_manager_set_max_template_size(pb_multitemplate_manager *manager, int32_t size);
pb_rc pb_multitemplate_manager_set_template_priority(pb_multitemplate_manager *manager, const pb_mtm_priority *entries,
                                                     int32_t nbr_of_entries);
void pb_multitemplate_manager_set_incremental_mode(pb_multitemplate_manager *manager);
pb_template *pb_multitemplate_manager_encode(pb_multitemplate_manager *manager, int32_t final_flag);
void pb_mtm_set_replacement_strategy(pb_session *session, pb_multitemplate_manager *manager, int32_t value);
void pb_mtm_set_matching_tag(pb_multitemplate_manager *manager, int32_t tag);
void pb_mtm_set_image_quality(pb_multitemplate_manager *manager, int32_t quality);
void pb_mtm_set_area_overlap(pb_multitemplate_manager *manager, int32_t area);
pb_rc pb_multitemplate_manager_enroll_templates(pb_multitemplate_manager *manager, const pb_algorithm_chain *chain,
                                                pb_template *const *templates, uint8_t count, pb_session *session,
                                                int32_t flags, int32_t *updated, pb_vermodel_list vermodels);

#endif
