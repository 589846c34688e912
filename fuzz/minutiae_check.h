#ifndef HALVO_FUZZ_MINUTIAE_CHECK_H
#define HALVO_FUZZ_MINUTIAE_CHECK_H

// Round-trip checks of the record formats shared by the fuzz targets.

#include <string.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "minutiae.h"
#include "pb_compact_card.h"
#include "pb_iso19794.h"

// Field by field (memcmp would compare padding and the minutiae past count).
inline bool same_minutiae(const minutiae_set &a, const minutiae_set &b) {
    if (a.count != b.count || a.rows != b.rows || a.cols != b.cols || a.resolution != b.resolution ||
        a.product_id != b.product_id || a.finger_position != b.finger_position ||
        a.impression_type != b.impression_type || a.image_quality != b.image_quality)
        return false;
    for (int i = 0; i < a.count; ++i) {
        const bal_minutia &p = a.minutiae[i], &q = b.minutiae[i];
        if (p.x != q.x || p.y != q.y || p.angle != q.angle || p.type != q.type || p.quality != q.quality ||
            p.local_quality != q.local_quality)
            return false;
    }
    return true;
}

// A card that converts to a 2011 record converts back to the same minutiae bytes: card
// values map to pixels and back exactly, and a card keeps at most 128 minutiae. Only a
// shift of the record's minutiae (largest coordinate above 492 pixels within a span of at
// most 492) changes them, so such records are not compared.
inline void check_card_round_trip(const uint8_t *card, uint32_t card_length) {
    uint8_t *record = nullptr;
    if (pb_convert_iso_compactcard_to_standard_v3(card, card_length, &record) != PB_FMR_OK) return;
    const uint32_t record_length = pb_iso19794_2_get_length(record);
    static minutiae_set set;
    set = minutiae_set{};
    check(pb_iso19794_2_to_minutiastruct(record, record_length, &set) == PB_FMR_OK);
    int lo_x = 0x3FFF, hi_x = 0, lo_y = 0x3FFF, hi_y = 0;
    for (int i = 0; i < set.count && i < 128; ++i) {
        const bal_minutia &m = set.minutiae[i];
        lo_x = m.x < lo_x ? m.x : lo_x;
        hi_x = m.x > hi_x ? m.x : hi_x;
        lo_y = m.y < lo_y ? m.y : lo_y;
        hi_y = m.y > hi_y ? m.y : hi_y;
    }
    const bool shifted = (hi_x > 492 && hi_x - lo_x <= 492) || (hi_y > 492 && hi_y - lo_y <= 492);
    uint8_t *again = nullptr;
    uint64_t again_length = 0;
    if (!shifted &&
        pb_convert_iso_standard_to_compactcard(record, record_length, 255, &again, &again_length) == PB_FMR_OK) {
        tlv_object first{}, second{};
        check(pb_cc_read_minutiae_data(card, card_length, &first) == PB_FMR_OK);
        check(pb_cc_read_minutiae_data(again, uint32_t(again_length), &second) == PB_FMR_OK);
        const uint32_t kept = first.length < 3 * 128 ? first.length : 3 * 128;
        check(second.length == kept && memcmp(first.value, second.value, kept) == 0);
        lib_free(again);
    }
    lib_free(record);
}

#endif
