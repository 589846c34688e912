// ISO/IEC 19794-2 finger minutiae records, 2005 and 2011 editions.

#include "pb_iso19794.h"

#include <string.h>

#include "detail/pb_iso_detail.h"
#include "lib_memory.h"

using namespace halvo::fmr;

namespace {

// Reads and writes finger minutiae records in two binary editions, converting between their bytes
// and a minutiae_set. Reading goes through an entry point that picks read_v2 or read_v3 by the
// edition in the header; each checks the record's length before it decodes the minutiae. Writing
// checks the set's resolution, allocates a zeroed record of the exact size, fills the header for
// the edition and appends six bytes per minutia. Both directions accept one resolution only, the
// constant below. A separate check walks the representation lengths of a record without decoding
// minutiae.
constexpr uint16_t resolution_ppcm = 197;
constexpr uint32_t product_id_2005 = 0x01030000;  // the 2005 edition carries none

// 28 header bytes, six per minutia and a two-byte extended data length: 10 minutiae give 90 bytes.
constexpr uint32_t v2_size(uint32_t n) { return 30 + 6 * n; }
// The same sum with a 52-byte header: 10 minutiae give 114 bytes.
constexpr uint32_t v3_size(uint32_t n) { return 54 + 6 * n; }

void put_format(uint8_t *r, const char version[4]) {
    // Four bytes are copied each time, so the terminating zero of each literal becomes part of the
    // record.
    memcpy(r, "FMR", 4);
    memcpy(r + 4, version, 4);
}

// Fields are stored as they are checked, so after a failure the set may be partly overwritten; use
// it only when the result is PB_FMR_OK.
int read_v2(const uint8_t *r, uint32_t size, minutiae_set *set) {
    uint32_t length = 0;
    if (!set || !record_limit(r, size, &length) || header_edition(r) != edition::v2) return PB_FMR_BAD_RECORD;
    // Makes the fixed header readable up to the count at offset 27; the count then decides how
    // much more is needed.
    if (length < 28) return PB_FMR_BAD_RECORD;
    set->cols = uint16_t(get16(r + 14));
    set->rows = uint16_t(get16(r + 16));
    // The horizontal and vertical resolutions must agree byte for byte, since the set keeps a
    // single value.
    if (r[18] != r[20] || r[19] != r[21]) return PB_FMR_BAD_RESOLUTION;
    set->resolution = uint16_t(get16(r + 18));
    if (set->resolution != resolution_ppcm) return PB_FMR_BAD_RESOLUTION;
    set->count = r[27];
    // Room for the minutiae and the extended data length: a count of 3 needs 48 bytes.
    if (length < 6 * uint32_t(set->count) + 30) return PB_FMR_BAD_RECORD;
    const uint8_t *p = r + 28;
    for (uint32_t i = 0; i < set->count; ++i, p += 6) get_minutia(p, &set->minutiae[i]);
    set->finger_position = r[24];
    set->impression_type = r[25] & 0x0F;
    set->image_quality = r[26];
    set->product_id = product_id_2005;
    return PB_FMR_OK;
}

int read_v3(const uint8_t *r, uint32_t size, minutiae_set *set) {
    uint32_t length = 0;
    if (!set || !record_limit(r, size, &length) || header_edition(r) != edition::v3) return PB_FMR_BAD_RECORD;
    // 49 is the smallest record without quality blocks or minutiae: the finger fields start at 34
    // and take 15 bytes with the extended data length.
    if (length < 49) return PB_FMR_BAD_RECORD;
    // The count at F+12 is read only once F+13 is known to lie inside the record.
    v3_layout at{};
    if (!locate_v3(r, length, &at)) return PB_FMR_BAD_RECORD;
    const uint32_t f = at.finger, m = at.field_length, n = at.count;
    // With one quality block f is 39, so 10 minutiae of six bytes need 39 + 15 + 60 = 114 bytes,
    // the size v3_size gives.
    if (length < f + 15 + m * n) return PB_FMR_BAD_RECORD;
    // Each minutia is decoded from five bytes; a shorter field would let the last one run
    // past the area that the length check covers.
    if (n > 0 && m < 5) return PB_FMR_BAD_RECORD;
    set->cols = uint16_t(get16(r + f + 7));
    set->rows = uint16_t(get16(r + f + 9));
    if (get16(r + f + 2) != get16(r + f + 4)) return PB_FMR_BAD_RESOLUTION;
    set->resolution = uint16_t(get16(r + f + 2));
    if (set->resolution != resolution_ppcm) return PB_FMR_BAD_RESOLUTION;
    set->count = uint8_t(n);
    const uint8_t *p = r + at.minutiae;
    // The step is the record's own field length, not a fixed six as in read_v2.
    for (uint32_t i = 0; i < n; ++i, p += m) {
        bal_minutia &mi = set->minutiae[i];
        get_minutia(p, &mi);
        // Only a six-byte field has a quality byte; a value above 100 is stored as 0, like a
        // missing one.
        mi.quality = (m == 6 && p[5] <= 100) ? p[5] : 0;
    }
    set->finger_position = r[f];
    set->impression_type = r[f + 6];
    // Without quality blocks offset 34 belongs to the next field: no image quality then.
    set->image_quality = (at.quality_blocks > 0 && r[34] <= 100) ? r[34] : 0;
    set->product_id = get32(r + 29);
    return PB_FMR_OK;
}

}  // namespace

namespace halvo::fmr {

// Bytes not assigned here must already be zero, which write_record ensures by allocating cleared
// memory. The same holds for put_header_v3.
void put_header_v2(uint8_t *r, uint32_t total, const fmr_header &h) {
    put_format(r, " 20");
    put32(r + 8, total);
    put16(r + 14, h.cols);
    put16(r + 16, h.rows);
    put16(r + 18, resolution_ppcm);
    put16(r + 20, resolution_ppcm);
    r[22] = 1;  // one finger view
    r[24] = h.finger_position;
    r[25] = h.impression_type & 0x0F;  // view number 0 in the high nibble
    r[26] = h.image_quality;
    r[27] = h.count;
}

void put_header_v3(uint8_t *r, uint32_t total, const fmr_header &h) {
    put_format(r, "030");
    put32(r + 8, total);
    put16(r + 12, 1);           // one finger representation
    // Counted from offset 15, where this length itself starts: a 114-byte record stores 99, and
    // pb_is_iso19794_2 adds 15 + 99 to arrive at the end.
    put32(r + 15, total - 15);  // representation length
    memset(r + 19, 0xFF, 9);    // capture date and time not given
    put32(r + 29, h.product_id);
    r[33] = 1;  // one quality block
    r[34] = h.image_quality;
    put16(r + 35, 0x000B);  // quality algorithm owner; algorithm 0
    r[39] = h.finger_position;
    put16(r + 41, resolution_ppcm);
    put16(r + 43, resolution_ppcm);
    r[45] = h.impression_type;
    put16(r + 46, h.cols);
    put16(r + 48, h.rows);
    r[50] = 0x60;  // 6 bytes per minutia, ridge ending type 0
    r[51] = h.count;
}

namespace {

fmr_header header_of(const minutiae_set *set) {
    return fmr_header{set->product_id,      set->cols,          set->rows, set->finger_position,
                      set->impression_type, set->image_quality, set->count};
}

// Minutiae in the order of the set, then the extended data length 0 (zeroed memory).
int write_record(const minutiae_set *set, uint8_t **record, bool v3) {
    const uint32_t n = set->count;
    const uint32_t size = v3 ? v3_size(n) : v2_size(n);
    auto *r = static_cast<uint8_t *>(lib_calloc(size, 1));
    if (!r) return PB_FMR_NO_MEMORY;
    if (v3)
        put_header_v3(r, size, header_of(set));
    else
        put_header_v2(r, size, header_of(set));
    uint8_t *p = r + (v3 ? 52 : 28);
    for (uint32_t i = 0; i < n; ++i, p += 6) put_minutia(p, set->minutiae[i], set->minutiae[i].angle);
    *record = r;
    return PB_FMR_OK;
}

}  // namespace

// Neither writer checks its pointers or the resolution; the public functions below do so first.
int write_iso_v2(const minutiae_set *set, uint8_t **record) { return write_record(set, record, false); }
int write_iso_v3(const minutiae_set *set, uint8_t **record) { return write_record(set, record, true); }

}  // namespace halvo::fmr

int pb_minutiastruct_to_iso19794_2_v2(const minutiae_set *set, uint8_t **record) {
    if (!set || !record) return PB_FMR_MALFORMED;
    // The header writers put the constant resolution into the record, so a set with another one
    // would be mislabelled.
    if (set->resolution != resolution_ppcm) return PB_FMR_MALFORMED;
    return write_iso_v2(set, record);
}

int pb_minutiastruct_to_iso19794_2(const minutiae_set *set, uint8_t **record) {
    return pb_minutiastruct_to_iso19794_2_v2(set, record);
}

int pb_minutiastruct_to_iso19794_2_v3(const minutiae_set *set, uint8_t **record) {
    if (!set || !record) return PB_FMR_MALFORMED;
    if (set->resolution != resolution_ppcm) return PB_FMR_MALFORMED;
    return write_iso_v3(set, record);
}

// Takes no size, so the caller must guarantee 12 readable bytes. The result is the length the
// header states, not a verified one.
uint32_t pb_iso19794_2_get_length(const uint8_t *record) {
    if (!record || header_edition(record) == edition::none) return 0;
    return get32(record + 8);
}

int pb_is_iso19794_2(const uint8_t *bytes, uint32_t size) {
    if (!bytes || size < 12) return PB_FMR_BAD_RECORD;
    const edition e = header_edition(bytes);
    // The stated length must equal size exactly, so trailing bytes are refused. For the 2005
    // edition nothing further is examined, not even the minutia count.
    if (e == edition::none || get32(bytes + 8) != size) return PB_FMR_BAD_RECORD;
    if (e == edition::v2) return PB_FMR_OK;
    if (size < 47) return PB_FMR_BAD_RECORD;
    const uint32_t representations = get16(bytes + 12);
    if (representations < 1 || representations > 8192) return PB_FMR_BAD_RECORD;
    // 64 bits keep a huge length from wrapping: 15 + 0xFFFFFFF5 would become 4 in 32 bits, but
    // here lands beyond size and is rejected.
    uint64_t offset = 15;
    for (uint32_t i = 0; i < representations; ++i) {
        // The whole 4-byte length must lie inside the buffer, not only its first byte.
        if (offset + 4 > size) return PB_FMR_BAD_RECORD;
        const uint32_t length = get32(bytes + offset);
        if (length < 34) return PB_FMR_BAD_RECORD;
        offset += length;
    }
    // The representations must fill the record completely, with neither a gap nor an overrun at
    // the end.
    return offset == size ? PB_FMR_OK : PB_FMR_BAD_RECORD;
}

int pb_iso19794_2_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set) {
    // The edition is read from the first eight bytes, so they must exist before the switch.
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

// Accepts the 2005 edition alone; a 2011 record gives PB_FMR_BAD_RECORD instead of being passed to
// the other reader.
int pb_iso19794_2_v2_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set) {
    return read_v2(record, size, set);
}

int pb_iso19794_2_v3_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set) {
    return read_v3(record, size, set);
}
