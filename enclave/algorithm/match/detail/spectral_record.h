#ifndef HALVO_MATCH_DETAIL_SPECTRAL_RECORD_H
#define HALVO_MATCH_DETAIL_SPECTRAL_RECORD_H

// A spectral matcher record that the verifiers build from a template's spectral part, or
// take as it is from a template that already is one (type 66). Freed on every path.

#include <stdint.h>

#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_fusion.h"
#include "pb_rc.h"
#include "pb_spectral_template.h"
#include "pb_template.h"
#include "pb_template_convert.h"

namespace halvo::detail {

class SpectralRecord {
public:
    SpectralRecord() = default;
    SpectralRecord(const SpectralRecord &) = delete;
    SpectralRecord &operator=(const SpectralRecord &) = delete;
    ~SpectralRecord() { lib_free(owned_); }

    const uint8_t *data() const { return data_; }
    uint16_t length() const { return length_; }
    int32_t x_offset() const { return x_offset_; }
    int32_t y_offset() const { return y_offset_; }

    // The template's own bytes as the record; 3 when they cannot be one.
    pb_rc use_as_is(const pb_template *templ) {
        const uint32_t size = pb_template_get_data_size(templ);
        if (size == 0 || size > PB_SPECTRAL_MAX_LENGTH) return PB_RC_REFUSED;
        data_ = pb_template_get_data(templ);
        length_ = static_cast<uint16_t>(size);
        return PB_RC_OK;
    }

    // A record built from a spectral part (the data of a template's type-66 conversion),
    // with the part's grid offsets. 3 when the part gives none, 9 without memory.
    pb_rc build(const uint8_t *part, uint32_t part_size, bool keep_extension, const uint8_t *global) {
        const int rc = pb_fusion_spectral_to_matcher(part, part_size, &owned_, &length_, &y_offset_, &x_offset_,
                                                     nullptr, nullptr, keep_extension ? 0 : 1, nullptr, global);
        if (rc == PB_RC_NO_MEMORY) return PB_RC_NO_MEMORY;
        if (rc != PB_RC_OK) return PB_RC_REFUSED;
        data_ = owned_;
        return PB_RC_OK;
    }

private:
    const uint8_t *data_ = nullptr;
    uint16_t length_ = 0;
    uint8_t *owned_ = nullptr;
    int32_t x_offset_ = 0;
    int32_t y_offset_ = 0;
};

// Clears a verifier's outputs and releases the alignment it was handed.
void clear_verifier_outputs(uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment);

}  // namespace halvo::detail

#endif
