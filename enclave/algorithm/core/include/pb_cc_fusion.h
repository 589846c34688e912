#ifndef HALVO_PB_CC_FUSION_H
#define HALVO_PB_CC_FUSION_H

// Forms built around a compact card (pb_compact_card.h):
// - extended card: 0x7F2E { [0xA1 { standard objects }] or the one standard object, 0x82 }
// - EHM form:      0xE1 { 0x7F2E card, 0xC1 coarse field object }
// - fusion form:   0x7F2E { 0xA1 { 0x81, 0x90, 0x92, 0x93, 0x94 as found },
//                           0xA2 { 0x82, 0xC1 fields, 0xC2 image, 0xC3 image size, later 0xC8 } }
// plus the decoder of the fields' fine difference streams and the bounded copy that the
// match-on-card enrollment writes its reference record through. Every input form is read
// within the size given with it; a size of 0 is refused.

#include <stdint.h>

#include "minutiae.h"
#include "pb_compact_card.h"

enum : uint16_t {
    PB_CC_TAG_EHM = 0xE1,
    PB_CC_TAG_FIELDS = 0xC1,
    PB_CC_TAG_IMAGE = 0xC2,
    PB_CC_TAG_IMAGE_SIZE = 0xC3,
    PB_CC_TAG_RIDGE_CURVATURE = 0xC8,
};

// Results: the format codes of pb_iso19794.h (PB_FMR_*), the BER-TLV codes of tlv.h that
// the writers pass on (the same numbers), and one of the EHM writer's own: every failure
// after the card is parsed.
constexpr int PB_CC_REFUSED = 3;

// Marker that opens the proprietary minutiae data (0x82).
constexpr uint8_t PB_CC_PROPRIETARY_MARKER[4] = {0x98, 0xEC, 0x15, 0xE1};

// Size of the work area that write_persistent_mem writes into.
constexpr uint32_t PB_CC_PERSISTENT_SIZE = 2370;

// Adds 0x82: the marker and one byte per minutia, bits 7-4 (16 x quality) / 100 (at most
// 15, so that quality 100 is not stored as 0), bits 3-0 local_quality. *length is the
// card's size on input and the new card's size on success, when *card has been replaced
// (the old buffer freed). 4 not a 0x7F2E object within *length, 9 out of memory.
int pb_iso_compactcard_extend_proprietary_data(uint8_t **card, const minutiae_set *set, uint32_t *length);

// EHM form. *out is set to null first. 5 the card cannot be parsed within card_length
// (whatever the parse's own code); 3 a field is missing or has no blocks, the fields differ
// in size, or memory ran out while building; else the result of writing the tree.
int pb_iso_compactcard_to_ehm(const uint8_t *card, uint32_t card_length, const bal_feature_field *orientation,
                              const bal_feature_field *frequency, uint8_t **out, uint32_t *out_length);

// Fusion form. Outputs set to null and 0 first. The field object is added when both fields
// are given with equal, non-zero sizes (with the fine difference streams when both carry
// fine_data); the image (pixels, rows x cols, 500 dpi) and its size object when rows x cols
// is not 0. 4 not a 0x7F2E card within card_length, 9 out of memory, a BER-TLV code, else
// the result of writing the tree.
int pb_iso_compactcard_to_iso_fusion(const uint8_t *card, uint32_t card_length, const bal_feature_field *orientation,
                                     const bal_feature_field *frequency, const uint8_t *pixels, uint16_t rows,
                                     uint16_t cols, uint8_t impression_type, uint8_t image_quality, uint8_t **out,
                                     uint32_t *out_length);
// The fusion form without image and with impression type 0.
int pb_iso_compactcard_to_iso_ehm(const uint8_t *card, uint32_t card_length, const bal_feature_field *orientation,
                                  const bal_feature_field *frequency, uint16_t rows, uint16_t cols,
                                  uint8_t image_quality, uint8_t **out, uint32_t *out_length);

// Appends {tag, value} as the last child of the first 0xA2 of the form and writes the
// result to a new buffer; the input is not freed. The parse error for a form that does not
// parse within form_length, 14 without 0xA2, else the BER-TLV code.
int pb_iso_fusion_insert(const uint8_t *form, uint32_t form_length, uint16_t tag, const uint8_t *value,
                         uint32_t value_length, uint8_t **out, uint32_t *out_length);

// Decodes symbol_count symbols of a difference stream (codes 00 0, 01 1, 11 -1, 100 -2,
// 101 2, most significant bit first). -1 when the bytes end first, 0 when exactly the input
// was used, 1 when input is left over. Decoding stops when at most one bit is left; the
// bits past the end of the stream read as 0.
int unpack5v(const uint8_t *bytes, int32_t byte_count, int32_t symbol_count, int8_t *symbols, int32_t *produced);

// Copies length bytes to base + offset: 0, or 1 (nothing copied) when offset + length
// exceeds PB_CC_PERSISTENT_SIZE.
int write_persistent_mem(uint8_t *base, uint16_t offset, const uint8_t *source, uint16_t length);

#endif
