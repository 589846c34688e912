#include "pb_template_convert.h"

#include "detail/pb_generic_template_detail.h"
#include "pb_crc32.h"
#include "pb_fusion.h"
#include "pb_generic_template.h"
#include "pb_rc.h"
#include "pb_template.h"

using halvo::detail::find_entry;
using halvo::detail::parse_template;

namespace {

// Slots of the conversion table for fusion templates; the target type picks the slot.
constexpr pb_template_conversion_fn kConversions[8] = {
    pb_ehm_to_iso_cc,    // 0: type 2, the compact-card object
    pb_ehm_to_spectral,  // 1: type 66, the field object C1
    pb_ehm_to_tag,       // 2: type 77, 7F2E / A2 / C5
    pb_ehm_to_tag,       // 3: type 79, 7F2E / A2 / C6
    pb_ehm_to_ehm,       // 4: types 67, 73, 74, the source unchanged
    pb_ehm_to_neo,       // 5: type 78, the source when it holds C5
    pb_ehm_to_tag,       // 6: type 81, 7F2E / A2 / C7
    pb_ehm_to_tag,       // 7: type 83, 7F2E / A2 / C8
};

struct type_slot {
    int32_t type;
    int slot;
};
constexpr type_slot kSlotOfType[] = {
    {PB_TEMPLATE_TYPE_ISO_CC, 0},      {PB_TEMPLATE_TYPE_SPECTRAL, 1},
    {PB_TEMPLATE_TYPE_SPECTRAL_HR, 2}, {PB_TEMPLATE_TYPE_C6, 3},
    {PB_TEMPLATE_TYPE_EHM, 4},         {PB_TEMPLATE_TYPE_EHM_CC, 4},
    {PB_TEMPLATE_TYPE_EHM_HR, 4},      {PB_TEMPLATE_TYPE_NEO, 5},
    {PB_TEMPLATE_TYPE_C7, 6},          {PB_TEMPLATE_TYPE_RIDGE_CURVATURE, 7},
};

// The data object that stands for a type inside a fusion template.
struct tag_type {
    uint16_t tag;
    int32_t type;
};
constexpr tag_type kTagOfType[] = {
    {0xC1, PB_TEMPLATE_TYPE_SPECTRAL}, {0xC5, PB_TEMPLATE_TYPE_SPECTRAL_HR},     {0xC6, PB_TEMPLATE_TYPE_C6},
    {0xC7, PB_TEMPLATE_TYPE_C7},       {0xC8, PB_TEMPLATE_TYPE_RIDGE_CURVATURE},
};

// Converts fusion-template bytes by the table; 3 when the type has no slot.
int convert_fusion(const uint8_t *data, uint32_t size, int32_t type, const uint8_t **out_data, uint32_t *out_size) {
    for (const type_slot &s : kSlotOfType) {
        if (s.type != type) continue;
        uint16_t tag = 0;
        for (const tag_type &t : kTagOfType) {
            if (t.type == type) tag = t.tag;
        }
        return kConversions[s.slot](data, size, tag, out_data, out_size);
    }
    return PB_RC_REFUSED;
}

bool is_fusion_type(int32_t reported) { return reported == PB_TEMPLATE_TYPE_EHM || reported == PB_TEMPLATE_TYPE_NEO; }

// Steps shared by conversion and compatibility for a template that is not a container.
int convert_plain(const pb_template *templ, int32_t reported, int32_t type, const uint8_t **out_data,
                  uint32_t *out_size) {
    if (reported == type) {
        *out_data = pb_template_get_data(templ);
        *out_size = pb_template_get_data_size(templ);
        return PB_RC_OK;
    }
    if (is_fusion_type(reported))
        return convert_fusion(pb_template_get_data(templ), pb_template_get_data_size(templ), type, out_data, out_size);
    return PB_RC_REFUSED;
}

// One side of a merge as a parsed container.
bool as_container(const pb_template *templ, generic_template *out) {
    const int32_t reported = pb_template_get_type(templ);
    if (reported == PB_TEMPLATE_TYPE_GENERIC) return parse_template(templ, out);
    // A type whose low 16 bits are 0 cannot be read back from a container.
    if (static_cast<uint16_t>(reported) == 0) return false;
    *out = generic_template{};
    out->count = 1;
    const uint8_t *data = pb_template_get_data(templ);
    const uint32_t size = pb_template_get_data_size(templ);
    out->entries[0] = generic_template_entry{static_cast<uint16_t>(reported), size, data, pb_crc32(data, size)};
    return true;
}

}  // namespace

int pb_template_convert(const pb_template *templ, int32_t type, const uint8_t **out_data, uint32_t *out_size) {
    if (out_data == nullptr || out_size == nullptr || templ == nullptr) return PB_RC_BAD_ARGUMENT;
    *out_data = nullptr;
    *out_size = 0;
    const int32_t reported = pb_template_get_type(templ);
    if (reported != PB_TEMPLATE_TYPE_GENERIC || type == PB_TEMPLATE_TYPE_GENERIC)
        return convert_plain(templ, reported, type, out_data, out_size);

    generic_template g;
    if (!parse_template(templ, &g)) return PB_RC_REFUSED;
    int i = find_entry(g, type);
    if (i >= 0) {
        *out_data = g.entries[i].data;
        *out_size = g.entries[i].size;
        return PB_RC_OK;
    }
    i = find_entry(g, PB_TEMPLATE_TYPE_EHM);
    if (i < 0) return PB_RC_NOT_FOUND;
    return convert_fusion(g.entries[i].data, g.entries[i].size, type, out_data, out_size);
}

int pb_template_is_compatible(const pb_template *templ, int32_t type) {
    if (templ == nullptr) return 0;
    const int32_t reported = pb_template_get_type(templ);
    if (reported == PB_TEMPLATE_TYPE_GENERIC) {
        generic_template g;
        return parse_template(templ, &g) && find_entry(g, type) >= 0 ? 1 : 0;
    }
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    return convert_plain(templ, reported, type, &data, &size) == PB_RC_OK && data != nullptr && size != 0 ? 1 : 0;
}

pb_template *pb_template_merge(pb_template *first, pb_template *second) {
    if (first == nullptr || second == nullptr) return pb_template_retain(first ? first : second);

    generic_template merged;
    generic_template other;
    if (!as_container(first, &merged) || !as_container(second, &other)) return nullptr;
    for (int i = 0; i < other.count; ++i) {
        if (find_entry(merged, other.entries[i].type) >= 0) continue;  // the first side wins
        if (merged.count >= GENERIC_TEMPLATE_MAX_ENTRIES) return nullptr;
        merged.entries[merged.count++] = other.entries[i];
    }
    merged.version = 1;
    pb_template *result = serialize_template(&merged);
    if (result == nullptr) return nullptr;
    if (pb_template_get_image(first)) pb_template_set_image(result, pb_template_get_image(first));
    if (pb_template_get_image(second)) pb_template_set_image(result, pb_template_get_image(second));
    return result;
}

pb_template *pb_template_remove_data_of_type(const pb_template *templ, int32_t type) {
    if (templ == nullptr || pb_template_get_type(templ) != PB_TEMPLATE_TYPE_GENERIC) return nullptr;
    return pb_template_generic_remove(templ, type, nullptr, nullptr);
}
