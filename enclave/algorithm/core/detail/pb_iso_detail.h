#ifndef HALVO_PB_ISO_DETAIL_H
#define HALVO_PB_ISO_DETAIL_H

// Byte-level helpers shared by the finger minutiae record formats (ISO/IEC 19794-2, its
// extended data, ANSI INCITS 378 and the compact-card conversions). Not a public header.

#include <stdint.h>

#include "minutiae.h"

namespace halvo::fmr {

// Every multi-byte integer of these records is big-endian.
inline uint32_t get16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

enum class edition { none, v2, v3 };

// Header test on the first 8 bytes: "FMR\0", 0x20 or 0x30 (tested with mask 0xEF so that
// " 20", "020", " 30" and "030" all pass), '2' or '3', '0', 0.
inline edition header_edition(const uint8_t *r) {
    if (r[0] != 'F' || r[1] != 'M' || r[2] != 'R' || r[3] != 0) return edition::none;
    if ((r[4] & 0xEF) != 0x20 || r[6] != '0' || r[7] != 0) return edition::none;
    if (r[5] == '2') return edition::v2;
    if (r[5] == '3') return edition::v3;
    return edition::none;
}

// The part of a record that may be read: its 32-bit total length at offset 8 when that
// length lies within the size the caller gave; false when the bytes contradict it.
inline bool record_limit(const uint8_t *r, uint32_t size, uint32_t *limit) {
    if (!r || size < 12) return false;
    const uint32_t length = get32(r + 8);
    if (length > size) return false;
    *limit = length;
    return true;
}

// Where the finger data of the first representation of a 2011 record lies. Offsets move
// with the quality and certification blocks; every offset returned lies within `limit`
// except `extended`, which the caller checks against what it reads there.
struct v3_layout {
    uint32_t finger;  // F: finger position; size X at F+7, size Y at F+9
    uint32_t quality_blocks;
    uint32_t field_length;  // bytes per minutia (bits 7-4 of byte F+11)
    uint32_t count;         // byte F+12
    uint32_t minutiae;      // F+13
    uint32_t extended;      // position of the extended data length
};

inline bool locate_v3(const uint8_t *r, uint32_t limit, v3_layout *out) {
    if (limit < 34) return false;
    const uint32_t q = r[33];
    uint32_t f = 34 + 5 * q;
    if (r[14] != 0) {
        if (f >= limit) return false;
        f = 35 + 5 * q + 3 * uint32_t(r[f]);
    }
    if (f + 13 > limit) return false;
    out->finger = f;
    out->quality_blocks = q;
    out->field_length = r[f + 11] >> 4;
    out->count = r[f + 12];
    out->minutiae = f + 13;
    out->extended = f + 13 + out->field_length * out->count;
    return true;
}

// Minutia encoding common to both families: type in bits 7-6 of byte 0, 14-bit x and y,
// byte 4 the direction in the unit of the format, byte 5 the quality.
inline void put_minutia(uint8_t *p, const bal_minutia &m, uint8_t direction) {
    p[0] = uint8_t(((m.x >> 8) & 0x3F) | ((m.type << 6) & 0xFF));
    p[1] = uint8_t(m.x);
    p[2] = uint8_t((m.y >> 8) & 0x3F);
    p[3] = uint8_t(m.y);
    p[4] = direction;
    p[5] = m.quality;
}

// Decodes position and type; the caller sets angle and quality in its own units.
inline void get_minutia(const uint8_t *p, bal_minutia *m) {
    m->x = int16_t((p[0] & 0x3F) << 8 | p[1]);
    m->y = int16_t((p[2] & 0x3F) << 8 | p[3]);
    m->type = uint8_t(p[0] >> 6);
    m->angle = p[4];
    m->quality = p[5];
    m->local_quality = 5;  // records carry no local quality
}

// Position of the extended data length of a record, inside its first `limit` bytes (the
// 2005 rule for a 2005 header, the 2011 rule for anything else); false when the position
// or the 2-byte length there lies beyond `limit`.
bool extended_data_position(const uint8_t *r, uint32_t limit, uint32_t *position);

// One extended data block: its data and data length.
struct ext_block {
    const uint8_t *data;
    uint32_t length;
};

// Outcome of looking for a block.
enum class ext_find { found, absent, malformed };

// First block of the type in the extended data area at `position`. The walk never leaves
// the area, and stops when fewer than 4 bytes of it remain, even when the block lengths do
// not add up to the extended data length exactly. An area that runs past `limit`, or a
// block that runs past the area, contradicts the record: malformed.
ext_find find_ext_block(const uint8_t *r, uint32_t limit, uint32_t position, uint32_t type, ext_block *out);

// Block types of the extended data area.
constexpr uint32_t block_ref_points = 0x0002;
constexpr uint32_t block_zonal_quality = 0x0003;
constexpr uint32_t block_orientation = 0xED0F;
constexpr uint32_t block_frequency = 0xEDFF;

// Header fields of a record written by the library.
struct fmr_header {
    uint32_t product_id;  // 2011 edition only
    uint16_t cols, rows;
    uint8_t finger_position, impression_type, image_quality, count;
};
// Write the header of a 2005 (first 28 bytes) or 2011 (first 52 bytes) record of `total`
// bytes into zeroed memory.
void put_header_v2(uint8_t *r, uint32_t total, const fmr_header &h);
void put_header_v3(uint8_t *r, uint32_t total, const fmr_header &h);

// Writes the common minutiae record bodies; the resolution has been tested by the caller.
// Return 9 when the record cannot be allocated, else 0.
int write_iso_v2(const minutiae_set *set, uint8_t **record);
int write_iso_v3(const minutiae_set *set, uint8_t **record);

}  // namespace halvo::fmr

#endif
