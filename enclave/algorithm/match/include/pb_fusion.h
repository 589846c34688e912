#ifndef HALVO_PB_FUSION_H
#define HALVO_PB_FUSION_H

#include <stdint.h>

// Fusion templates (types 67 and 78): one BER-TLV object holding an ISO compact-card
// template and further parts of the same capture. Two forms:
//   card form     7F2E { A1 {...}, A2 { parts } }   the parts are children of A2
//   wrapped form  E1 { 7F2E {...}, parts }          the parts are children of E1
// Parts: C1 spectral part (type 66), C2 "PBIT" image, C3 image dimensions, C5 high-resolution
// spectral template (77), C6 (79), C7 (81), C8 4-byte global part (83).

constexpr uint16_t PB_FUSION_TAG_CARD = 0x7F2E;
constexpr uint16_t PB_FUSION_TAG_WRAPPED = 0xE1;
constexpr uint16_t PB_FUSION_TAG_EXTENSION = 0xA2;
constexpr uint16_t PB_FUSION_TAG_SPECTRAL = 0xC1;
constexpr uint16_t PB_FUSION_TAG_IMAGE = 0xC2;
constexpr uint16_t PB_FUSION_TAG_IMAGE_DIMENSIONS = 0xC3;

// Results of pb_fusion_to_parts (image-layer numbers: a caller that answers with a pb_rc
// converts them with pb_rc_convert_from_pbi, which makes PB_FUSION_MALFORMED PB_RC_REFUSED).
enum {
    PB_FUSION_OK = 0,
    PB_FUSION_MALFORMED = 5,
};

// A part found in a template: points into the template's bytes; empty (0, null) when absent.
struct pb_fusion_part {
    uint32_t size;
    const uint8_t *data;
};

// Splits a fusion template; every output is optional and cleared first. The card output is
// the whole template (card form) or the nested 7F2E object (wrapped form); the others are
// the values of the parts, empty when absent. PB_FUSION_OK, or PB_FUSION_MALFORMED when the
// template is not exactly one well-formed object of the given size, its tag is neither 7F2E
// nor E1, or an E1 does not begin with a 7F2E object.
int pb_fusion_to_parts(const uint8_t *data, uint32_t size, pb_fusion_part *card, pb_fusion_part *spectral,
                       pb_fusion_part *image, pb_fusion_part *image_dimensions);

// Converters of fusion templates to other template types (the conversion table's slots):
// (bytes, size, tag, out data, out size) -> pb_rc. The output points into the input; nothing
// is allocated. The outputs are cleared first; 2 when one is missing.

// The input unchanged.
int pb_ehm_to_ehm(const uint8_t *data, uint32_t size, uint16_t tag, const uint8_t **out_data, uint32_t *out_size);
// The compact-card object (type 2); a refused template gives the reader's code mapped to a
// pb_rc (3).
int pb_ehm_to_iso_cc(const uint8_t *data, uint32_t size, uint16_t tag, const uint8_t **out_data, uint32_t *out_size);
// The input unchanged when it holds 7F2E / A2 / C5 (a neo template), else 3.
int pb_ehm_to_neo(const uint8_t *data, uint32_t size, uint16_t tag, const uint8_t **out_data, uint32_t *out_size);
// The value of the spectral part C1; 3 when absent; a refused template as pb_ehm_to_iso_cc.
int pb_ehm_to_spectral(const uint8_t *data, uint32_t size, uint16_t tag, const uint8_t **out_data, uint32_t *out_size);
// The value of 7F2E / A2 / tag; 3 when absent.
int pb_ehm_to_tag(const uint8_t *data, uint32_t size, uint16_t tag, const uint8_t **out_data, uint32_t *out_size);

#endif
