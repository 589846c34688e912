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
