#ifndef HALVO_PB_GENERIC_TEMPLATE_DETAIL_H
#define HALVO_PB_GENERIC_TEMPLATE_DETAIL_H

// Container look-ups shared by the generic container and the template conversions. Not a
// public header.

#include <stdint.h>

#include "pb_generic_template.h"
#include "pb_template.h"

namespace halvo::detail {

// A template's container; a null template or one without data is the empty container.
inline bool parse_template(const pb_template *templ, generic_template *out) {
    const uint8_t *data = pb_template_get_data(templ);
    if (data == nullptr) {
        *out = generic_template{};
        return true;
    }
    return generic_template_parse(data, pb_template_get_data_size(templ), out);
}

// Index of the first entry of the type (low 16 bits compared), or -1.
inline int find_entry(const generic_template &g, int32_t type) {
    const uint16_t key = static_cast<uint16_t>(type);
    for (int i = 0; i < g.count; ++i) {
        if (g.entries[i].type == key) return i;
    }
    return -1;
}

}  // namespace halvo::detail

#endif
