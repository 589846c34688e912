#ifndef HALVO_PB_FUSION_H
#define HALVO_PB_FUSION_H

#include <stdint.h>

#include "minutiae.h"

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

// Image-dimension part: version 1, rows and columns (16-bit little-endian), an optional
// quality byte. Rows and columns (written only when both outputs are given) and the quality
// start at 0. 0, or 5 for a part of 4 bytes or less or another version. size is the part's
// real length.
int pb_fusion_idim_to_parts(const uint8_t *data, uint32_t size, uint16_t *rows, uint16_t *columns, uint8_t *quality);

// Spectral part (C1) to spectral matcher record (pb_spectral_template.h). The part is an
// optional length prefix (00 00 and a 16-bit big-endian length L of the main part), the main
// part (byte 0: cell size in its low four bits; signed y offset, H, signed x offset, W; then
// H x W cells of 2 or 3 bytes whose first two are orientation and frequency) and, in the
// prefixed form only, an optional extension (type 1 raw 18 x H x W bytes, type 2 two coded
// difference streams; a 16-bit big-endian length). The record: resolution 500, no check,
// the cells, the extension (unless drop_extension), the four global bytes and the quality
// byte when given. It is allocated with lib_malloc and freed by the caller with lib_free.
// The header outputs (offsets in pixels, H, W) are written once the main part's header is
// read; all outputs are optional, and without a record output only they are produced.
// 0; 1 a part too short, a main part whose length fits neither cell size, or a record that
// would exceed 65535 bytes; 4 a prefix whose second byte is not 0; 5 a prefix length beyond
// the part; 6 an extension beyond the part; 9 out of memory (no record).
int pb_fusion_spectral_to_matcher(const uint8_t *part, uint32_t part_size, uint8_t **record, uint16_t *record_length,
                                  int32_t *y_offset, int32_t *x_offset, uint16_t *rows, uint16_t *columns,
                                  int drop_extension, const uint8_t *quality, const uint8_t *global);

// The template without its image part (C2), re-encoded into a new lib_malloc buffer that the
// caller frees with lib_free; outputs cleared first. 5 when the template is not a fusion
// template holding an image part; else the TLV codec's code (5 malformed, 9 no memory, 14 a
// length it cannot encode).
int pb_fusion_to_ehm(const uint8_t *data, uint32_t size, uint8_t **out_data, uint32_t *out_size);

// Minutiae of a fusion template (either form) through its compact card: the card becomes a
// 2005 ISO/IEC 19794-2 record, which the matching edition's reader turns into the set. 5 not
// a fusion template; the card converter's code; 4 a record of another edition; else the
// reader's result. pb_ehm_to_minutiastruct is the same reader under the ehm template's name.
int pb_fusion_to_minutiastruct(const uint8_t *data, uint32_t size, minutiae_set *set);
int pb_ehm_to_minutiastruct(const uint8_t *data, uint32_t size, minutiae_set *set);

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
