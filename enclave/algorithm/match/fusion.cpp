#include "pb_fusion.h"

#include "pb_rc.h"
#include "tlv.h"

namespace {

void clear(pb_fusion_part *part) {
    if (part) *part = pb_fusion_part{0, nullptr};
}

// Finds a part along the path below the region; leaves the output empty when absent.
void find_part(const uint8_t *region, uint32_t length, const uint16_t *path, uint32_t count, pb_fusion_part *out) {
    if (out == nullptr) return;
    tlv_object found;
    if (tlv_find_nested_tag(region, length, path, count, &found)) *out = pb_fusion_part{found.length, found.value};
}

bool begin_conversion(const uint8_t **out_data, uint32_t *out_size) {
    if (out_data) *out_data = nullptr;
    if (out_size) *out_size = 0;
    return out_data != nullptr && out_size != nullptr;
}

}  // namespace

int pb_fusion_to_parts(const uint8_t *data, uint32_t size, pb_fusion_part *card, pb_fusion_part *spectral,
                       pb_fusion_part *image, pb_fusion_part *image_dimensions) {
    clear(card);
    clear(spectral);
    clear(image);
    clear(image_dimensions);

    tlv_object top;
    if (tlv_read_validate(data, &top, size) != size || size == 0) return PB_FUSION_MALFORMED;

    pb_fusion_part card_part;
    uint32_t depth;  // path length: A2 then the tag in the card form, the tag alone when wrapped
    if (top.tag == PB_FUSION_TAG_CARD) {
        card_part = pb_fusion_part{size, data};
        depth = 2;
    } else if (top.tag == PB_FUSION_TAG_WRAPPED) {
        tlv_object first;
        const uint32_t first_size = tlv_read_validate(top.value, &first, top.length);
        if (first_size == 0 || first.tag != PB_FUSION_TAG_CARD) return PB_FUSION_MALFORMED;
        card_part = pb_fusion_part{first_size, top.value};
        depth = 1;
    } else {
        return PB_FUSION_MALFORMED;
    }
    if (card) *card = card_part;

    struct wanted {
        uint16_t tag;
        pb_fusion_part *out;
    };
    const wanted parts[] = {
        {PB_FUSION_TAG_SPECTRAL, spectral},
        {PB_FUSION_TAG_IMAGE, image},
        {PB_FUSION_TAG_IMAGE_DIMENSIONS, image_dimensions},
    };
    for (const wanted &w : parts) {
        const uint16_t path[2] = {PB_FUSION_TAG_EXTENSION, w.tag};
        find_part(top.value, top.length, path + (2 - depth), depth, w.out);
    }
    return PB_FUSION_OK;
}

int pb_ehm_to_ehm(const uint8_t *data, uint32_t size, uint16_t, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    *out_data = data;
    *out_size = size;
    return PB_RC_OK;
}

int pb_ehm_to_iso_cc(const uint8_t *data, uint32_t size, uint16_t, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    pb_fusion_part card;
    const int rc = pb_fusion_to_parts(data, size, &card, nullptr, nullptr, nullptr);
    if (rc != PB_FUSION_OK) return pb_rc_convert_from_pbi(rc);
    *out_data = card.data;
    *out_size = card.size;
    return PB_RC_OK;
}

int pb_ehm_to_neo(const uint8_t *data, uint32_t size, uint16_t, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    static constexpr uint16_t path[] = {PB_FUSION_TAG_CARD, PB_FUSION_TAG_EXTENSION, 0xC5};
    tlv_object found;
    if (!tlv_find_nested_tag(data, size, path, 3, &found)) return PB_RC_REFUSED;
    *out_data = data;
    *out_size = size;
    return PB_RC_OK;
}

int pb_ehm_to_spectral(const uint8_t *data, uint32_t size, uint16_t, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    pb_fusion_part spectral;
    const int rc = pb_fusion_to_parts(data, size, nullptr, &spectral, nullptr, nullptr);
    if (rc != PB_FUSION_OK) return pb_rc_convert_from_pbi(rc);
    if (spectral.data == nullptr) return PB_RC_REFUSED;
    *out_data = spectral.data;
    *out_size = spectral.size;
    return PB_RC_OK;
}

int pb_ehm_to_tag(const uint8_t *data, uint32_t size, uint16_t tag, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    const uint16_t path[] = {PB_FUSION_TAG_CARD, PB_FUSION_TAG_EXTENSION, tag};
    tlv_object found;
    if (!tlv_find_nested_tag(data, size, path, 3, &found)) return PB_RC_REFUSED;
    *out_data = found.value;
    *out_size = found.length;
    return PB_RC_OK;
}
