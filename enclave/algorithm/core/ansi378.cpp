// ANSI INCITS 378 finger minutiae records and their conversion to ISO/IEC 19794-2.

#include "pb_ansi378.h"

#include <string.h>

#include "detail/pb_iso_detail.h"
#include "lib_memory.h"

using namespace halvo::fmr;

namespace {

// Pixels per centimetre, about 500 per inch (197 * 2.54 = 500.4). Writers and readers refuse any
// other value, so coordinates are never rescaled.
constexpr uint16_t resolution_ppcm = 197;

// Byte angle (256 per turn) to the 2-degree direction, rounded to nearest.
constexpr uint8_t to_direction(uint8_t angle) { return uint8_t((angle * 180 + 128) >> 8); }
// 2-degree direction back to a byte angle, rounded; 180 (outside the range) wraps to 0.
constexpr uint8_t from_direction(uint8_t direction) { return uint8_t((direction * 256 + 90) / 180); }

// On success *record is a new buffer that passes to the caller; length is optional. On failure
// neither output is written.
int write_v2(const minutiae_set *set, uint8_t **record, uint64_t *length) {
    if (!set || !record) return PB_FMR_MALFORMED;
    if (set->resolution != resolution_ppcm) return PB_FMR_MALFORMED;
    const uint32_t n = set->count;
    const uint32_t size = 32 + 6 * n;  // at most 1562, fits the 16-bit length
    // Zeroed memory matters: header bytes not set below, and the two bytes after the last minutia,
    // are meant to read as zero.
    auto *r = static_cast<uint8_t *>(lib_calloc(size, 1));
    if (!r) return PB_FMR_NO_MEMORY;
    memcpy(r, "FMR", 4);
    memcpy(r + 4, " 20", 4);
    put16(r + 8, size);
    put32(r + 10, set->product_id);
    put16(r + 16, set->cols);
    put16(r + 18, set->rows);
    put16(r + 20, resolution_ppcm);
    put16(r + 22, resolution_ppcm);
    r[24] = 1;  // one finger view
    r[26] = set->finger_position;
    r[27] = set->impression_type & 0x0F;
    // Only the low four bits carry the impression type, so a larger value must not spill into the
    // upper half of the byte.
    r[28] = set->image_quality;
    r[29] = uint8_t(n);
    // Each minutia takes 6 bytes. Angles are halved in precision to 2-degree steps: byte angle 64,
    // a quarter turn, becomes 45.
    for (uint32_t i = 0; i < n; ++i)
        put_minutia(r + 30 + 6 * i, set->minutiae[i], to_direction(set->minutiae[i].angle));
    *record = r;
    if (length) *length = size;
    return PB_FMR_OK;
}

int write_v3(const minutiae_set *set, uint8_t **record, uint64_t *length) {
    if (!set || !record) return PB_FMR_MALFORMED;
    if (set->resolution != resolution_ppcm) return PB_FMR_MALFORMED;
    const uint32_t n = set->count;
    // 38 bytes up to the first minutia, 6 for each one and 2 zero bytes at the end: 100 for 10
    // minutiae.
    const uint32_t size = 40 + 6 * n;
    auto *r = static_cast<uint8_t *>(lib_calloc(size, 1));
    if (!r) return PB_FMR_NO_MEMORY;
    memcpy(r, "FMR", 4);
    memcpy(r + 4, "030", 4);
    put32(r + 8, size);
    put32(r + 12, set->product_id);
    r[19] = 1;
    r[21] = set->finger_position;
    r[23] = set->impression_type;
    r[24] = set->image_quality;
    put16(r + 25, 0x000B);
    put16(r + 29, set->cols);
    put16(r + 31, set->rows);
    put16(r + 33, resolution_ppcm);
    put16(r + 35, resolution_ppcm);
    r[37] = uint8_t(n);
    for (uint32_t i = 0; i < n; ++i)
        put_minutia(r + 38 + 6 * i, set->minutiae[i], to_direction(set->minutiae[i].angle));
    *record = r;
    if (length) *length = size;
    return PB_FMR_OK;
}

// Needs set->count filled in and 6 * count bytes already checked to lie behind p, since it tests
// no bounds itself.
void read_minutiae(const uint8_t *p, minutiae_set *set, bool limit_quality) {
    for (uint32_t i = 0; i < set->count; ++i, p += 6) {
        bal_minutia &m = set->minutiae[i];
        get_minutia(p, &m);
        m.angle = from_direction(p[4]);
        // An out-of-range quality becomes 0, not 100: a stored 254 reads as 0.
        if (limit_quality && m.quality > 100) m.quality = 0;
    }
}

// Fills set as it goes, so after an error set may be partly written and must not be used. The size
// test comes first because the length field ends at byte 9.
int read_v2(const uint8_t *r, uint32_t size, minutiae_set *set) {
    if (!r || !set || size < 10 || header_edition(r) != edition::v2) return PB_FMR_BAD_RECORD;
    const uint32_t length = get16(r + 8);
    // At least 30 bytes cover each fixed field read below, up to the count at byte 29. Bytes past
    // the stated length are ignored.
    if (length < 30 || length > size) return PB_FMR_BAD_RECORD;
    set->product_id = get32(r + 10);
    set->cols = uint16_t(get16(r + 16));
    set->rows = uint16_t(get16(r + 18));
    // Horizontal and vertical resolution must be equal, compared byte by byte.
    if (r[20] != r[22] || r[21] != r[23]) return PB_FMR_BAD_RESOLUTION;
    set->resolution = uint16_t(get16(r + 20));
    if (set->resolution != resolution_ppcm) return PB_FMR_BAD_RESOLUTION;
    set->count = r[29];
    // The count comes from the record, so it is checked against the length before any minutia is
    // read: 10 minutiae need 92 bytes.
    if (length < 6 * uint32_t(set->count) + 32) return PB_FMR_BAD_RECORD;
    read_minutiae(r + 30, set, false);
    set->finger_position = r[26];
    set->impression_type = r[27] & 0x0F;
    set->image_quality = r[28];
    return PB_FMR_OK;
}

int read_v3(const uint8_t *r, uint32_t size, minutiae_set *set) {
    if (!r || !set || size < 12 || header_edition(r) != edition::v3) return PB_FMR_BAD_RECORD;
    // Only the low half of the 4-byte length counts (no record of 255 minutiae comes near
    // 65535 bytes); the read stays within the size given.
    const uint32_t length = get16(r + 10);
    // 38 bytes reach the minutia count at byte 37, the last fixed field.
    if (length < 38 || length > size) return PB_FMR_BAD_RECORD;
    set->product_id = get32(r + 12);
    set->cols = uint16_t(get16(r + 29));
    set->rows = uint16_t(get16(r + 31));
    if (get16(r + 33) != get16(r + 35)) return PB_FMR_BAD_RESOLUTION;
    set->resolution = uint16_t(get16(r + 33));
    if (set->resolution != resolution_ppcm) return PB_FMR_BAD_RESOLUTION;
    set->count = r[37];
    if (length < 6 * uint32_t(set->count) + 40) return PB_FMR_BAD_RECORD;
    read_minutiae(r + 38, set, true);
    set->finger_position = r[21];
    set->impression_type = r[23] & 0x0F;
    // Same rule as for the minutiae: above 100 turns into 0.
    set->image_quality = r[24] <= 100 ? r[24] : 0;
    return PB_FMR_OK;
}

// The record's own header picks the reader, and v3 picks only the ISO edition written, so either
// input edition converts to either output. The set is a temporary, freed whether or not the
// conversion works.
int convert(const uint8_t *ansi, uint32_t size, int32_t max_minutiae, uint8_t **iso, bool v3) {
    if (!ansi || !iso) return PB_FMR_BAD_RECORD;
    auto *set = static_cast<minutiae_set *>(lib_calloc(1, sizeof(minutiae_set)));
    if (!set) return PB_FMR_NO_MEMORY;
    int rc = PB_FMR_BAD_RECORD;
    // The edition is told from the first 8 bytes, so a shorter input is rejected unread.
    const edition e = size >= 8 ? header_edition(ansi) : edition::none;
    if (e == edition::v2)
        rc = read_v2(ansi, size, set);
    else if (e == edition::v3)
        rc = read_v3(ansi, size, set);
    if (rc == PB_FMR_OK) {
        // A negative maximum keeps no minutiae (it must not turn into 255 as a byte).
        if (max_minutiae < int32_t(set->count)) set->count = uint8_t(max_minutiae < 0 ? 0 : max_minutiae);
        if (set->resolution != resolution_ppcm)
            rc = PB_FMR_MALFORMED;
        else
            rc = v3 ? write_iso_v3(set, iso) : write_iso_v2(set, iso);
    }
    lib_free(set);
    return rc;
}

}  // namespace

int pb_minutiastruct_to_ansi378_v2(const minutiae_set *set, uint8_t **record, uint64_t *length) {
    return write_v2(set, record, length);
}

// The call without an edition in its name writes the older edition, the same as the _v2 call.
int pb_minutiastruct_to_ansi378(const minutiae_set *set, uint8_t **record, uint64_t *length) {
    return write_v2(set, record, length);
}

int pb_minutiastruct_to_ansi378_v3(const minutiae_set *set, uint8_t **record, uint64_t *length) {
    return write_v3(set, record, length);
}

// Accepts either edition and fills the same structure. Use the calls below when just one edition
// is acceptable, as they refuse the other with PB_FMR_BAD_RECORD.
int pb_ansi378_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set) {
    if (!record || size < 8) return PB_FMR_BAD_RECORD;
    switch (header_edition(record)) {
        case edition::v2:
            return read_v2(record, size, set);
        case edition::v3:
            return read_v3(record, size, set);
        default:
            return PB_FMR_BAD_RECORD;
    }
}

int pb_ansi378_v2_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set) {
    return read_v2(record, size, set);
}

int pb_ansi378_v3_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set) {
    return read_v3(record, size, set);
}

int pb_convert_ansi378_to_iso19794_2_v2(const uint8_t *ansi, uint32_t size, int32_t max_minutiae, uint8_t **iso) {
    return convert(ansi, size, max_minutiae, iso, false);
}

// Without an edition in its name, the output is the v2 form of the ISO record.
int pb_convert_ansi378_to_iso19794_2(const uint8_t *ansi, uint32_t size, int32_t max_minutiae, uint8_t **iso) {
    return convert(ansi, size, max_minutiae, iso, false);
}

int pb_convert_ansi378_to_iso19794_2_v3(const uint8_t *ansi, uint32_t size, int32_t max_minutiae, uint8_t **iso) {
    return convert(ansi, size, max_minutiae, iso, true);
}
