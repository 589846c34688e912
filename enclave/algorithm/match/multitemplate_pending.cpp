// Weak stand-ins for the manager operations the verification chain calls, so the
// library links before those operations exist; the real definitions replace them. Every
// template is refused.

#include "detail/multitemplate_pending.h"

#define HALVO_WEAK __attribute__((weak))

HALVO_WEAK pb_multitemplate_manager *pb_multitemplate_manager_create_with_template(const pb_template *) {
    return nullptr;
}

HALVO_WEAK int32_t pb_multitemplate_manager_get_nbr_of_templates(const pb_multitemplate_manager *) { return 0; }

HALVO_WEAK pb_template *pb_multitemplate_manager_get_template(const pb_multitemplate_manager *, int32_t,
                                                              pb_alignment **alignment, uint8_t *class_id) {
    if (alignment) *alignment = nullptr;
    if (class_id) *class_id = 255;
    return nullptr;
}

HALVO_WEAK pb_rc pb_multitemplate_manager_verify_template(const pb_multitemplate_manager *, const pb_verifierI *,
                                                          const pb_session *, const pb_template *, int32_t, uint16_t *,
                                                          int32_t *, pb_alignment **, int32_t *, const pb_vermodel *) {
    return PB_RC_REFUSED;
}

HALVO_WEAK pb_multitemplate_manager *pb_multitemplate_manager_create(uint8_t) { return nullptr; }

HALVO_WEAK void pb_multitemplate_manager_set_max_template_size(const pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK pb_rc pb_multitemplate_manager_set_template_priority(const pb_multitemplate_manager *,
                                                                const pb_mtm_priority *, int32_t) {
    return PB_RC_NOT_SUPPORTED;
}

HALVO_WEAK void pb_multitemplate_manager_set_incremental_mode(const pb_multitemplate_manager *) {}

HALVO_WEAK pb_template *pb_multitemplate_manager_encode(const pb_multitemplate_manager *, int32_t) { return nullptr; }

HALVO_WEAK void pb_mtm_set_replacement_strategy(const pb_session *, const pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK void pb_mtm_set_matching_tag(const pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK void pb_mtm_set_image_quality(const pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK void pb_mtm_set_area_overlap(const pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK pb_rc pb_multitemplate_manager_enroll_templates(const pb_multitemplate_manager *, const pb_algorithm_chain *,
                                                           pb_template *const *, uint8_t, const pb_session *, int32_t,
                                                           int32_t *updated, pb_vermodel_list) {
    if (updated) *updated = 0;
    return PB_RC_NOT_SUPPORTED;
}
