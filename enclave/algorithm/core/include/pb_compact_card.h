#ifndef HALVO_PB_COMPACT_CARD_H
#define HALVO_PB_COMPACT_CARD_H

// ISO compact cards: a BER-TLV object 0x7F2E holding up to 128 minutiae of 3 bytes in
// units of 0.1 mm, and optionally cores (0x92), deltas (0x93) and zonal quality (0x94).
// A card made from a 2005 record is 0x7F2E { 0xA1 { 0x90, ... } }, one made from a 2011
// record 0x7F2E { 0x81, ... }. Result codes as in pb_iso19794.h; codes of the BER-TLV
// operations are passed on.
//
// Every reader takes the size of the bytes it is given and refuses (4) a card whose outer
// object does not fit in it; a size of 0 is refused, so callers pass the real size.

#include <stdint.h>

#include "minutiae.h"
#include "pb_iso19794.h"
#include "tlv.h"

// Card tags.
enum : uint16_t {
    PB_CC_TAG_CARD = 0x7F2E,
    PB_CC_TAG_STANDARD = 0xA1,     // constructed: the standard card objects
    PB_CC_TAG_PROPRIETARY = 0xA2,  // constructed: the library's own objects
    PB_CC_TAG_MINUTIAE = 0x81,     // minutiae, 2011 layout
    PB_CC_TAG_PROPRIETARY_MINUTIAE = 0x82,
    PB_CC_TAG_MINUTIAE_V2 = 0x90,  // minutiae, 2005 layout
    PB_CC_TAG_CORES = 0x92,
    PB_CC_TAG_DELTAS = 0x93,
    PB_CC_TAG_ZONAL_QUALITY = 0x94,
};

// Most minutiae a card holds.
constexpr int32_t PB_CC_MAX_MINUTIAE = 128;

// ISO/IEC 19794-2 record (size bytes) to a card of at most max_minutiae minutiae (and at
// most 128; a maximum of 0 or less gives an empty minutiae object). 4 the record is not
// usable (header, lengths, not exactly one finger view or representation), 14 a zonal
// quality grid that the card's one-byte fields cannot describe.
int pb_convert_iso_standard_to_compactcard(const uint8_t *record, uint32_t size, int32_t max_minutiae, uint8_t **card,
                                           uint64_t *card_length);
int pb_convert_iso_v2_standard_to_compactcard(const uint8_t *record, uint32_t size, int32_t max_minutiae,
                                              uint8_t **card, uint64_t *card_length);
int pb_convert_iso_v3_standard_to_compactcard(const uint8_t *record, uint32_t size, int32_t max_minutiae,
                                              uint8_t **card, uint64_t *card_length);
// Second half of both: the tree from the converted minutiae (3 bytes each) and the record's
// extended data, with the shifts (pixels) already applied to the minutiae. The record has
// passed the first half's checks and size bounds it.
int complete_iso_standard_to_cards(const uint8_t *record, uint32_t size, const uint8_t *minutiae,
                                   uint32_t minutiae_length, uint32_t x_shift, uint32_t y_shift, uint8_t **card,
                                   uint64_t *card_length);

// Card (card_length bytes) to a 2005 (_v2, and the unsuffixed form) or 2011 (_v3) record.
int pb_convert_iso_compactcard_to_standard_v2(const uint8_t *card, uint32_t card_length, uint8_t **record);
int pb_convert_iso_compactcard_to_standard(const uint8_t *card, uint32_t card_length, uint8_t **record);
int pb_convert_iso_compactcard_to_standard_v3(const uint8_t *card, uint32_t card_length, uint8_t **record);
// Writes the extended data length and blocks at `extended` (room for them reserved by the
// caller) from the card objects (length 0 when absent), edition 20 or 30; a zonal object
// replaces *size_x and *size_y by the grid's extent. 0, or 4 for an object the block
// cannot carry (the converters have refused those before).
int complete_iso_cards_to_standard(uint8_t *extended, int32_t edition, const tlv_object *cores,
                                   const tlv_object *deltas, const tlv_object *zonal, uint32_t *size_x,
                                   uint32_t *size_y);
// Card to a minutiae set through a 2005 record; the result is the reader's.
int pb_convert_iso_compactcard_to_minutiastruct(const uint8_t *card, uint32_t card_length, minutiae_set *set);

// Minutiae set to a card through a record without extended data (2005 for _v2 and the
// unsuffixed form, 2011 for _v3): 5 when resolution is not 197. No normalisation.
int pb_convert_minutiastruct_to_iso_compactcard_v2(const minutiae_set *set, int32_t max_minutiae, uint8_t **card,
                                                   uint64_t *card_length);
int pb_convert_minutiastruct_to_iso_compactcard(const minutiae_set *set, int32_t max_minutiae, uint8_t **card,
                                                uint64_t *card_length);
int pb_convert_minutiastruct_to_iso_compactcard_v3(const minutiae_set *set, int32_t max_minutiae, uint8_t **card,
                                                   uint64_t *card_length);

// Card access. 0 when found (object receives it, pointing into the card), else 4.
// The path is looked for inside the value of the outer object, which must be 0x7F2E.
int pb_cc_read_tag(const uint8_t *card, uint32_t card_length, const uint16_t *path, uint32_t path_length,
                   tlv_object *object);
// Minutiae under 0x81, 0xA1/0x81, 0x90, 0xA1/0x90, the first found.
int pb_cc_read_minutiae_data(const uint8_t *card, uint32_t card_length, tlv_object *object);
// With `standard` set, or for tag 0x82, the tag is looked for directly under 0x7F2E first;
// then under 0xA1 (standard set) or 0xA2 (standard clear).
int pb_cc_read_extended_data(const uint8_t *card, uint32_t card_length, int standard, uint8_t tag, tlv_object *object);
// Shortest-form size of the first object when it is a 0x7F2E object that fits in size, else 0.
uint32_t pb_iso19794_2_compact_card_get_length(const uint8_t *bytes, uint32_t size);

#endif
