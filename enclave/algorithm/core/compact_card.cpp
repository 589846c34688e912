// ISO compact cards and their conversion from and to ISO/IEC 19794-2 records.

#include "pb_compact_card.h"

#include <string.h>

#include "detail/pb_card_detail.h"
#include "detail/pb_iso_detail.h"
#include "lib_memory.h"

using namespace halvo::card;
using namespace halvo::fmr;

namespace {

// Largest coordinate that is not shifted: 492 pixels convert to 250 units of 0.1 mm.
constexpr uint32_t card_span_px = 492;

// Pixels at 197 per cm to units of 0.1 mm, rounded; both divisions truncate.
constexpr uint32_t px_to_card(uint32_t px) { return (px * 800 / 197 + 4) / 8; }
// Units of 0.1 mm back to pixels, rounded.
constexpr uint32_t card_to_px(uint32_t v) { return (v * 1576 / 100 + 4) >> 3; }
// Byte angle to 64ths of a turn, rounded; 254 and 255 wrap to 0.
constexpr uint8_t direction_to_card(uint32_t angle) { return uint8_t(((angle + 2) >> 2) & 0x3F); }
constexpr uint8_t direction_from_card(uint32_t direction) { return uint8_t((direction << 2) & 0xFF); }

uint32_t position_x(const uint8_t *p) { return uint32_t(p[0] & 0x3F) << 8 | p[1]; }
uint32_t position_y(const uint8_t *p) { return uint32_t(p[2] & 0x3F) << 8 | p[3]; }

// One point of a core or delta part with new 14-bit coordinates; angle flag and angles kept.
template <typename Convert>
void convert_point(const uint8_t *in, uint8_t *out, uint32_t size, Convert convert) {
    const uint32_t x = convert(position_x(in), true) & 0x3FFF;
    const uint32_t y = convert(position_y(in), false) & 0x3FFF;
    out[0] = uint8_t((in[0] & 0xC0) | (x >> 8));
    out[1] = uint8_t(x);
    out[2] = uint8_t(y >> 8);
    out[3] = uint8_t(y);
    memcpy(out + 4, in + 4, size - 4);
}

// Size of a core (angles 1) or delta (angles 3) part at p: the count byte and the points
// it announces, 4 bytes each or 4 + angles when the angle bits are set; 0 when the points
// run past end.
uint32_t part_size(const uint8_t *p, const uint8_t *end, uint32_t angles) {
    if (p >= end) return 0;
    const uint32_t count = p[0] & 0x0F;
    uint32_t offset = 1;
    const uint32_t available = uint32_t(end - p);
    for (uint32_t i = 0; i < count; ++i) {
        if (offset + 4 > available) return 0;
        offset += (p[offset] & 0xC0) ? 4 + angles : 4;
        if (offset > available) return 0;
    }
    return offset;
}

// Copies a part with converted coordinates, keeping at most the 4 points a card holds;
// returns the bytes written.
template <typename Convert>
uint32_t convert_part(const uint8_t *in, uint8_t *out, uint32_t angles, uint32_t keep, Convert convert) {
    const uint32_t count = in[0] & 0x0F;
    const uint32_t kept = count < keep ? count : keep;
    out[0] = uint8_t(kept);
    uint32_t i_off = 1, o_off = 1;
    for (uint32_t i = 0; i < kept; ++i) {
        const uint32_t size = (in[i_off] & 0xC0) ? 4 + angles : 4;
        convert_point(in + i_off, out + o_off, size, convert);
        i_off += size;
        o_off += size;
    }
    return o_off;
}

// Record facts the card conversion needs beyond the minutiae.
struct record_view {
    const uint8_t *r;
    uint32_t limit;     // the record's length, within the caller's size
    uint32_t extended;  // position of the extended data length
    uint32_t size_x, size_y, resolution;
    int32_t edition;  // 20 or 30
};

bool view_record(const uint8_t *r, uint32_t limit, record_view *v) {
    v->r = r;
    v->limit = limit;
    if (!extended_data_position(r, limit, &v->extended)) return false;
    if (header_edition(r) == edition::v2) {
        v->edition = 20;
        v->size_x = get16(r + 14);
        v->size_y = get16(r + 16);
        v->resolution = get16(r + 18);
    } else {
        v3_layout at{};
        if (!locate_v3(r, limit, &at)) return false;
        v->edition = 30;
        v->size_x = get16(r + at.finger + 7);
        v->size_y = get16(r + at.finger + 9);
        v->resolution = get16(r + at.finger + 2);
    }
    return true;
}

// Shift of one axis: moves the largest value onto 492 when the set is wider in range but
// spans at most 492 pixels; a wider set is not shifted at all.
uint32_t axis_shift(uint32_t lo, uint32_t hi) {
    return (hi > card_span_px && hi - lo <= card_span_px) ? hi - card_span_px : 0;
}

// Converts m minutiae found every `stride` bytes from `first`, then builds the card.
int record_to_card(const uint8_t *r, uint32_t limit, const uint8_t *first, uint32_t stride, uint32_t m, uint8_t **card,
                   uint64_t *card_length) {
    uint32_t lo_x = 0x3FFF, hi_x = 0, lo_y = 0x3FFF, hi_y = 0;
    for (uint32_t i = 0; i < m; ++i) {
        const uint8_t *p = first + i * stride;
        const uint32_t x = position_x(p), y = position_y(p);
        lo_x = x < lo_x ? x : lo_x;
        hi_x = x > hi_x ? x : hi_x;
        lo_y = y < lo_y ? y : lo_y;
        hi_y = y > hi_y ? y : hi_y;
    }
    const uint32_t shift_x = m ? axis_shift(lo_x, hi_x) : 0, shift_y = m ? axis_shift(lo_y, hi_y) : 0;
    uint8_t value[3 * PB_CC_MAX_MINUTIAE];
    for (uint32_t i = 0; i < m; ++i) {
        const uint8_t *p = first + i * stride;
        uint8_t *v = value + 3 * i;
        // Never below 0: the shift is at most the smallest coordinate. Beyond 503 pixels only
        // the low byte is kept; callers bring the set into range first.
        v[0] = uint8_t(px_to_card(position_x(p) - shift_x));
        v[1] = uint8_t(px_to_card(position_y(p) - shift_y));
        v[2] = uint8_t((p[0] & 0xC0) | direction_to_card(p[4]));
    }
    return complete_iso_standard_to_cards(r, limit, value, 3 * m, shift_x, shift_y, card, card_length);
}

uint32_t kept_minutiae(int32_t max_minutiae, uint32_t in_record) {
    if (max_minutiae <= 0) return 0;
    uint32_t m = uint32_t(max_minutiae);
    if (m > uint32_t(PB_CC_MAX_MINUTIAE)) m = PB_CC_MAX_MINUTIAE;
    return m < in_record ? m : in_record;
}

// Card objects, found directly under 0x7F2E, else under 0x7F2E / 0xA1.
bool find_object(const tlv_object &root, uint16_t tag, tlv_object *out) {
    if (find_in(root, PB_CC_TAG_STANDARD, tag, out)) return true;
    *out = tlv_object{0, 0, nullptr};
    return false;
}

bool find_minutiae(const tlv_object &root, tlv_object *out) {
    return find_object(root, PB_CC_TAG_MINUTIAE, out) || find_object(root, PB_CC_TAG_MINUTIAE_V2, out);
}

// The extended data that a card's cores, deltas and zonal quality become; 0 when the
// objects cannot be carried (points that do not fill their object exactly, a zonal cell
// size that is 0 or does not fit the block's byte). Includes the 2-byte area length.
uint32_t extended_size(const tlv_object &cores, const tlv_object &deltas, const tlv_object &zonal, int32_t edition) {
    uint32_t size = 2;
    if (cores.length || deltas.length) {
        if (cores.length && part_size(cores.value, cores.value + cores.length, 1) != cores.length) return 0;
        if (deltas.length && part_size(deltas.value, deltas.value + deltas.length, 3) != deltas.length) return 0;
        size += 4 + (cores.length ? cores.length : 1) + (deltas.length ? deltas.length : 1);
    }
    if (zonal.length) {
        if (zonal.length < 4 || zonal.value[0] < 8) return 0;  // 1970 / byte 0 must fit a byte
        size += zonal.length + (edition == 30 ? 7 : 3);
    }
    return size - 2 > 0xFFFF ? 0 : size;
}

int card_to_record(const uint8_t *card, uint32_t card_length, uint8_t **record, uint32_t *record_size, bool v3) {
    if (!record) return PB_FMR_BAD_RECORD;
    tlv_object root{}, minutiae{}, cores{}, deltas{}, zonal{};
    if (!card_root(card, card_length, &root) || !find_minutiae(root, &minutiae)) return PB_FMR_BAD_RECORD;
    if (minutiae.length % 3 != 0 || minutiae.length / 3 > 255) return PB_FMR_BAD_RECORD;
    const uint32_t n = minutiae.length / 3;
    find_object(root, PB_CC_TAG_CORES, &cores);
    find_object(root, PB_CC_TAG_DELTAS, &deltas);
    find_object(root, PB_CC_TAG_ZONAL_QUALITY, &zonal);
    const int32_t edition = v3 ? 30 : 20;
    const uint32_t extended = extended_size(cores, deltas, zonal, edition);
    if (extended == 0) return PB_FMR_BAD_RECORD;
    const uint32_t first = v3 ? 52 : 28;
    const uint32_t total = first + 6 * n + extended;
    heap_bytes r;
    r.p = static_cast<uint8_t *>(lib_calloc(total, 1));
    if (!r.p) return PB_FMR_NO_MEMORY;
    const fmr_header header{0x01030000, 0, 0, 0, 0, 0, uint8_t(n)};
    if (v3)
        put_header_v3(r.p, total, header);
    else
        put_header_v2(r.p, total, header);
    uint32_t hi_x = 0, hi_y = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *c = minutiae.value + 3 * i;
        uint8_t *p = r.p + first + 6 * i;
        const uint32_t x = card_to_px(c[0]), y = card_to_px(c[1]);
        hi_x = x > hi_x ? x : hi_x;
        hi_y = y > hi_y ? y : hi_y;
        p[0] = uint8_t((c[2] & 0xC0) | (x >> 8));
        p[1] = uint8_t(x);
        p[2] = uint8_t(y >> 8);
        p[3] = uint8_t(y);
        p[4] = direction_from_card(c[2] & 0x3F);
        // p[5], the quality, stays 0: cards carry none.
    }
    // The smallest even size above the largest coordinate.
    uint32_t size_x = n ? (hi_x + 2) & ~1u : 2, size_y = n ? (hi_y + 2) & ~1u : 2;
    const int rc =
        complete_iso_cards_to_standard(r.p + first + 6 * n, edition, &cores, &deltas, &zonal, &size_x, &size_y);
    if (rc != PB_FMR_OK) return rc;
    put16(r.p + (v3 ? 46 : 14), size_x);
    put16(r.p + (v3 ? 48 : 16), size_y);
    *record = r.release();
    if (record_size) *record_size = total;
    return PB_FMR_OK;
}

int set_to_card(const minutiae_set *set, int32_t max_minutiae, uint8_t **card, uint64_t *card_length, bool v3) {
    if (!set || set->resolution != 197) return PB_FMR_MALFORMED;
    heap_bytes r;
    int rc = v3 ? write_iso_v3(set, &r.p) : write_iso_v2(set, &r.p);
    if (rc != PB_FMR_OK) return rc;
    const uint32_t size = get32(r.p + 8);
    return v3 ? pb_convert_iso_v3_standard_to_compactcard(r.p, size, max_minutiae, card, card_length)
              : pb_convert_iso_v2_standard_to_compactcard(r.p, size, max_minutiae, card, card_length);
}

}  // namespace

int pb_convert_iso_standard_to_compactcard(const uint8_t *record, uint32_t size, int32_t max_minutiae, uint8_t **card,
                                           uint64_t *card_length) {
    if (!record || size < 8) return PB_FMR_BAD_RECORD;
    switch (header_edition(record)) {
        case edition::v2:
            return pb_convert_iso_v2_standard_to_compactcard(record, size, max_minutiae, card, card_length);
        case edition::v3:
            return pb_convert_iso_v3_standard_to_compactcard(record, size, max_minutiae, card, card_length);
        default:
            return PB_FMR_BAD_RECORD;
    }
}

int pb_convert_iso_v2_standard_to_compactcard(const uint8_t *record, uint32_t size, int32_t max_minutiae,
                                              uint8_t **card, uint64_t *card_length) {
    uint32_t length = 0;
    if (!card || !card_length || !record_limit(record, size, &length)) return PB_FMR_BAD_RECORD;
    if (length < 28 || record[22] != 1) return PB_FMR_BAD_RECORD;  // exactly one finger view
    const uint32_t m = kept_minutiae(max_minutiae, record[27]);
    if (length < 6 * m + 30) return PB_FMR_BAD_RECORD;
    return record_to_card(record, length, record + 28, 6, m, card, card_length);
}

int pb_convert_iso_v3_standard_to_compactcard(const uint8_t *record, uint32_t size, int32_t max_minutiae,
                                              uint8_t **card, uint64_t *card_length) {
    uint32_t length = 0;
    if (!card || !card_length || !record_limit(record, size, &length) || length < 49) return PB_FMR_BAD_RECORD;
    v3_layout at{};
    if (!locate_v3(record, length, &at)) return PB_FMR_BAD_RECORD;
    if (length < at.finger + 15 + at.field_length * at.count) return PB_FMR_BAD_RECORD;
    if (get16(record + 12) != 1) return PB_FMR_BAD_RECORD;  // exactly one representation
    const uint32_t m = kept_minutiae(max_minutiae, at.count);
    if (m > 0 && at.field_length < 5) return PB_FMR_BAD_RECORD;  // five bytes are decoded
    return record_to_card(record, length, record + at.minutiae, at.field_length, m, card, card_length);
}

int complete_iso_standard_to_cards(const uint8_t *record, uint32_t size, const uint8_t *minutiae,
                                   uint32_t minutiae_length, uint32_t x_shift, uint32_t y_shift, uint8_t **card,
                                   uint64_t *card_length) {
    if (!record || !card || !card_length || (minutiae_length && !minutiae)) return PB_FMR_BAD_RECORD;
    record_view v{};
    uint32_t limit = 0;
    if (!record_limit(record, size, &limit) || !view_record(record, limit, &v)) return PB_FMR_BAD_RECORD;

    // Pixels to card units after the shift, in unsigned arithmetic; a point left of or
    // above the shifted origin is placed on it rather than wrapping.
    const auto to_card = [&](uint32_t px, bool is_x) -> uint32_t {
        const uint32_t shift = is_x ? x_shift : y_shift;
        return px < shift ? 0 : ((px - shift) * 800 / 197 + 4) >> 3;
    };
    uint8_t core_part[1 + 4 * 5], delta_part[1 + 4 * 7];
    uint32_t core_length = 0, delta_length = 0;
    ext_block points{}, quality{};
    const ext_find has_points = find_ext_block(record, limit, v.extended, block_ref_points, &points);
    const ext_find has_quality = find_ext_block(record, limit, v.extended, block_zonal_quality, &quality);
    if (has_points == ext_find::malformed || has_quality == ext_find::malformed) return PB_FMR_BAD_RECORD;
    if (has_points == ext_find::found) {
        const uint8_t *end = points.data + points.length;
        const uint32_t cores = part_size(points.data, end, 1);
        const uint32_t deltas = cores ? part_size(points.data + cores, end, 3) : 0;
        if (!cores || !deltas) return PB_FMR_BAD_RECORD;
        if (points.data[0] & 0x0F) core_length = convert_part(points.data, core_part, 1, 4, to_card);
        if (points.data[cores] & 0x0F) delta_length = convert_part(points.data + cores, delta_part, 3, 4, to_card);
    }

    heap_bytes zonal;
    uint32_t zonal_length = 0;
    if (has_quality == ext_find::found) {
        const uint8_t *d = quality.data;
        uint32_t length = quality.length;
        if (v.edition == 30 && length > 3) {  // quality algorithm owner and algorithm
            d += 4;
            length -= 4;
        }
        if (length < 3) return PB_FMR_BAD_RECORD;
        const uint32_t width = d[0], height = d[1];
        if (width == 0 || height == 0) return PB_FMR_BAD_RECORD;
        // Cells per decimetre (pixels per cm x 10, a 16-bit value, over the cell width); the
        // card keeps one byte of it and of each cell count, so wider values are refused. A
        // scale below 8 is refused too: its cell size, 1970 / scale, no longer fits a byte
        // when the card is read back (and 0 would divide by zero).
        const uint32_t scale = ((v.resolution * 10) & 0xFFFF) / width;
        const uint32_t across = (v.size_x + width - 1) / width, down = (v.size_y + height - 1) / height;
        if (scale < 8 || scale > 255 || across > 255 || down > 255) return PB_FMR_OUT_OF_RANGE;
        zonal_length = 4 + (length - 3);
        zonal.p = static_cast<uint8_t *>(lib_malloc(zonal_length));
        if (!zonal.p) return PB_FMR_NO_MEMORY;
        zonal.p[0] = uint8_t(scale);
        zonal.p[1] = uint8_t(across);
        zonal.p[2] = uint8_t(down);
        zonal.p[3] = d[2];  // bits per cell
        memcpy(zonal.p + 4, d + 3, length - 3);
    }

    tree_guard tree;
    tree.root = tlv_create(PB_CC_TAG_CARD, 0, nullptr);
    if (!tree.root) return PB_FMR_NO_MEMORY;
    tlv_node *parent = tree.root;
    int rc = PB_FMR_OK;
    if (v.edition == 20) {
        rc = append(tree.root, PB_CC_TAG_STANDARD, 0, nullptr, &parent);
        if (rc == PB_FMR_OK) rc = append(parent, PB_CC_TAG_MINUTIAE_V2, minutiae_length, minutiae);
    } else {
        rc = append(parent, PB_CC_TAG_MINUTIAE, minutiae_length, minutiae);
    }
    if (rc == PB_FMR_OK && core_length) rc = append(parent, PB_CC_TAG_CORES, core_length, core_part);
    if (rc == PB_FMR_OK && delta_length) rc = append(parent, PB_CC_TAG_DELTAS, delta_length, delta_part);
    if (rc == PB_FMR_OK && zonal_length) rc = append(parent, PB_CC_TAG_ZONAL_QUALITY, zonal_length, zonal.p);
    if (rc != PB_FMR_OK) return rc;
    return write_out(tree.root, card, card_length);
}

int complete_iso_cards_to_standard(uint8_t *extended, int32_t edition, const tlv_object *cores,
                                   const tlv_object *deltas, const tlv_object *zonal, uint32_t *size_x,
                                   uint32_t *size_y) {
    if (!extended || !cores || !deltas || !zonal || !size_x || !size_y) return PB_FMR_BAD_RECORD;
    if (extended_size(*cores, *deltas, *zonal, edition) == 0) return PB_FMR_BAD_RECORD;
    const auto to_px = [](uint32_t v, bool) -> uint32_t { return card_to_px(v); };
    uint8_t *p = extended + 2;
    if (cores->length || deltas->length) {
        put16(p, block_ref_points);
        put16(p + 2, (cores->length ? cores->length : 1) + (deltas->length ? deltas->length : 1));
        p += 4;
        // An absent part is a single count byte 0.
        if (cores->length)
            p += convert_part(cores->value, p, 1, 15, to_px);
        else
            *p++ = 0;
        if (deltas->length)
            p += convert_part(deltas->value, p, 3, 15, to_px);
        else
            *p++ = 0;
    }
    if (zonal->length) {
        const uint8_t *z = zonal->value;
        const uint32_t cell = 1970 / z[0];  // both cell sizes, pixels
        put16(p, block_zonal_quality);
        put16(p + 2, edition == 30 ? zonal->length + 3 : zonal->length - 1);
        p += 4;
        if (edition == 30) {
            put16(p, 0x000B);  // quality algorithm owner, then algorithm 0
            put16(p + 2, 0);
            p += 4;
        }
        p[0] = uint8_t(cell);
        p[1] = uint8_t(cell);
        p[2] = z[3];
        memcpy(p + 3, z + 4, zonal->length - 4);
        p += 3 + zonal->length - 4;
        *size_x = cell * z[1];
        *size_y = cell * z[2];
    }
    put16(extended, uint32_t(p - (extended + 2)));
    return PB_FMR_OK;
}

int pb_convert_iso_compactcard_to_standard_v2(const uint8_t *card, uint32_t card_length, uint8_t **record) {
    return card_to_record(card, card_length, record, nullptr, false);
}

int pb_convert_iso_compactcard_to_standard(const uint8_t *card, uint32_t card_length, uint8_t **record) {
    return card_to_record(card, card_length, record, nullptr, false);
}

int pb_convert_iso_compactcard_to_standard_v3(const uint8_t *card, uint32_t card_length, uint8_t **record) {
    return card_to_record(card, card_length, record, nullptr, true);
}

int pb_convert_iso_compactcard_to_minutiastruct(const uint8_t *card, uint32_t card_length, minutiae_set *set) {
    heap_bytes r;
    uint32_t size = 0;
    const int rc = card_to_record(card, card_length, &r.p, &size, false);
    if (rc != PB_FMR_OK) return rc;
    return pb_iso19794_2_v2_to_minutiastruct(r.p, size, set);
}

int pb_convert_minutiastruct_to_iso_compactcard_v2(const minutiae_set *set, int32_t max_minutiae, uint8_t **card,
                                                   uint64_t *card_length) {
    return set_to_card(set, max_minutiae, card, card_length, false);
}

int pb_convert_minutiastruct_to_iso_compactcard(const minutiae_set *set, int32_t max_minutiae, uint8_t **card,
                                                uint64_t *card_length) {
    return set_to_card(set, max_minutiae, card, card_length, false);
}

int pb_convert_minutiastruct_to_iso_compactcard_v3(const minutiae_set *set, int32_t max_minutiae, uint8_t **card,
                                                   uint64_t *card_length) {
    return set_to_card(set, max_minutiae, card, card_length, true);
}

int pb_cc_read_tag(const uint8_t *card, uint32_t card_length, const uint16_t *path, uint32_t path_length,
                   tlv_object *object) {
    tlv_object root{};
    if (!object || (path_length && !path) || !card_root(card, card_length, &root)) return PB_FMR_BAD_RECORD;
    return tlv_find_nested_tag(root.value, root.length, path, path_length, object) ? PB_FMR_OK : PB_FMR_BAD_RECORD;
}

int pb_cc_read_minutiae_data(const uint8_t *card, uint32_t card_length, tlv_object *object) {
    tlv_object root{};
    if (!object || !card_root(card, card_length, &root)) return PB_FMR_BAD_RECORD;
    return find_minutiae(root, object) ? PB_FMR_OK : PB_FMR_BAD_RECORD;
}

int pb_cc_read_extended_data(const uint8_t *card, uint32_t card_length, int standard, uint8_t tag, tlv_object *object) {
    tlv_object root{};
    if (!object || !card_root(card, card_length, &root)) return PB_FMR_BAD_RECORD;
    if ((standard || tag == PB_CC_TAG_PROPRIETARY_MINUTIAE) && tlv_find_tag(root.value, root.length, tag, object))
        return PB_FMR_OK;
    const uint16_t path[2] = {uint16_t(standard ? PB_CC_TAG_STANDARD : PB_CC_TAG_PROPRIETARY), tag};
    return tlv_find_nested_tag(root.value, root.length, path, 2, object) ? PB_FMR_OK : PB_FMR_BAD_RECORD;
}

uint32_t pb_iso19794_2_compact_card_get_length(const uint8_t *bytes, uint32_t size) {
    uint16_t tag = 0;
    if (!bytes || tlv_read_tag(bytes, &tag, size) == 0 || tag != PB_CC_TAG_CARD) return 0;
    return tlv_get_buffer_length(bytes, size);
}
