// Weak stand-ins for the store and manager operations the verification chain calls, so the
// library links before those operations exist; the real definitions replace them. Every
// template is refused.

#include "detail/multitemplate_pending.h"

#define HALVO_WEAK __attribute__((weak))

HALVO_WEAK pb_rc pb_multitemplate_decode(const pb_template *, pb_multitemplate **multitemplate) {
    if (multitemplate) *multitemplate = nullptr;
    return PB_RC_REFUSED;
}

HALVO_WEAK const uint8_t *pb_multitemplate_get_metadata(const pb_multitemplate *, int32_t, int32_t, uint16_t *length) {
    if (length) *length = 0;
    return nullptr;
}

HALVO_WEAK int32_t pb_multitemplate_get_subtemplate_tag(const pb_template *, int32_t) { return 0; }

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

HALVO_WEAK pb_rc pb_multitemplate_manager_verify_template(pb_multitemplate_manager *, const pb_verifierI *,
                                                          pb_session *, pb_template *, int32_t, uint16_t *, int32_t *,
                                                          pb_alignment **, int32_t *, const pb_vermodel *) {
    return PB_RC_REFUSED;
}

HALVO_WEAK pb_multitemplate_manager *pb_multitemplate_manager_create(uint8_t) { return nullptr; }

HALVO_WEAK void pb_multitemplate_manager_set_max_template_size(pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK pb_rc pb_multitemplate_manager_set_template_priority(pb_multitemplate_manager *, const pb_mtm_priority *,
                                                                int32_t) {
    return PB_RC_NOT_SUPPORTED;
}

HALVO_WEAK void pb_multitemplate_manager_set_incremental_mode(pb_multitemplate_manager *) {}

HALVO_WEAK pb_template *pb_multitemplate_manager_encode(pb_multitemplate_manager *, int32_t) { return nullptr; }

HALVO_WEAK void pb_mtm_set_replacement_strategy(pb_session *, pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK void pb_mtm_set_matching_tag(pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK void pb_mtm_set_image_quality(pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK void pb_mtm_set_area_overlap(pb_multitemplate_manager *, int32_t) {}

HALVO_WEAK pb_rc pb_multitemplate_manager_enroll_templates(pb_multitemplate_manager *, const pb_algorithm_chain *,
                                                           pb_template *const *, uint8_t, pb_session *, int32_t,
                                                           int32_t *updated, pb_vermodel_list) {
    if (updated) *updated = 0;
    return PB_RC_NOT_SUPPORTED;
}
