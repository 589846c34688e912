// Compact-card fusion and EHM forms, the fine-field difference decoder and the bounded
// persistent-memory copy.

#include "pb_cc_fusion.h"

#include <string.h>

#include "detail/pb_card_detail.h"
#include "lib_memory.h"
#include "pb_pbimage.h"
#include "pb_rc.h"
#include "tlv.h"

using namespace halvo::card;

namespace {

// Fields that the field object can describe: both present, equal sizes, blocks and data.
bool fields_match(const bal_feature_field *o, const bal_feature_field *f) {
    return o && f && o->rows && o->cols && o->rows == f->rows && o->cols == f->cols && o->data && f->data;
}

// Coarse field object: block size, low bytes of the offsets around rows, cols, then
// (orientation, frequency) per block, row-major. 5 + 2c bytes.
void put_coarse(uint8_t *v, const bal_feature_field &o, const bal_feature_field &f) {
    const uint32_t cells = uint32_t(o.rows) * o.cols;
    v[0] = o.block_size;
    v[1] = uint8_t(o.y_offset);
    v[2] = o.rows;
    v[3] = uint8_t(o.x_offset);
    v[4] = o.cols;
    for (uint32_t i = 0; i < cells; ++i) {
        v[5 + 2 * i] = o.data[i];
        v[6 + 2 * i] = f.data[i];
    }
}

// Appends prefix codes most significant bit first into zeroed bytes.
struct bit_writer {
    uint8_t *bytes;
    uint32_t bit = 0;
    void put(uint32_t code, uint32_t length) {
        for (uint32_t i = length; i-- > 0; ++bit)
            if ((code >> i) & 1) bytes[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
    }
    uint32_t size() const { return (bit + 7) / 8; }
};

// Differences of the 8 outer fine cells of each block to the block's coarse value,
// quantised to -2..2 (|d| 0-1: 0, 2-5: 1, 6 and more: 2) and prefix coded. At most 3 bits
// per symbol, so 3 bytes per block always suffice. Orientation bytes are cyclic (256 a half
// turn) and the reader adds the differences modulo 256, so a cyclic field takes the
// difference as a signed byte: fine 254 under coarse 2 is 4 below, not 252 above.
uint32_t pack_differences(const bal_feature_field &field, bool cyclic, uint8_t *out) {
    static constexpr uint8_t cell_order[8][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
    const uint32_t rows = field.rows, cols = field.cols, fine_cols = 3 * cols;
    bit_writer w{out};
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            const int32_t coarse = field.data[r * cols + c];
            for (const auto &cell : cell_order) {
                const int32_t plain = field.fine_data[(3 * r + cell[0]) * fine_cols + 3 * c + cell[1]] - coarse;
                const int32_t d = cyclic ? int8_t(uint8_t(plain)) : plain;
                const int32_t magnitude = d < 0 ? -d : d;
                const int32_t q = magnitude > 5 ? 2 : (magnitude + 2) >> 2;
                if (q == 0)
                    w.put(0b00, 2);
                else if (q == 1)
                    w.put(d > 0 ? 0b01 : 0b11, 2);
                else
                    w.put(d > 0 ? 0b101 : 0b100, 3);
            }
        }
    }
    return w.size();
}

// The field object with fine differences: 0 0, coarse length (16-bit), the coarse part,
// 0x02, the length of what follows (16-bit), then each stream with its 16-bit byte count.
// Falls back to the coarse part alone when the lengths do not fit their 16-bit fields.
int build_field_object(const bal_feature_field &o, const bal_feature_field &f, heap_bytes *value, uint32_t *length) {
    const uint32_t cells = uint32_t(o.rows) * o.cols;
    const uint32_t coarse = 5 + 2 * cells;
    const bool fine = o.fine_data && f.fine_data;
    const auto coarse_only = [&] {
        value->p = static_cast<uint8_t *>(lib_malloc(coarse));
        if (!value->p) return PB_FMR_NO_MEMORY;
        put_coarse(value->p, o, f);
        *length = coarse;
        return PB_FMR_OK;
    };
    if (!fine || coarse > 0xFFFF) return coarse_only();
    heap_bytes streams;
    streams.p = static_cast<uint8_t *>(lib_calloc(2, size_t(3) * cells));
    if (!streams.p) return PB_FMR_NO_MEMORY;
    uint8_t *orientation_stream = streams.p, *frequency_stream = streams.p + 3 * cells;
    const uint32_t i = pack_differences(o, true, orientation_stream);
    const uint32_t u = pack_differences(f, false, frequency_stream);
    if (i + u + 4 > 0xFFFF) return coarse_only();
    const uint32_t total = 4 + coarse + 3 + 2 + i + 2 + u;
    value->p = static_cast<uint8_t *>(lib_malloc(total));
    if (!value->p) return PB_FMR_NO_MEMORY;
    uint8_t *v = value->p;
    v[0] = v[1] = 0;
    v[2] = uint8_t(coarse >> 8);
    v[3] = uint8_t(coarse);
    put_coarse(v + 4, o, f);
    v += 4 + coarse;
    const uint32_t rest = i + u + 4;
    *v++ = 0x02;
    *v++ = uint8_t(rest >> 8);
    *v++ = uint8_t(rest);
    *v++ = uint8_t(i >> 8);
    *v++ = uint8_t(i);
    memcpy(v, orientation_stream, i);
    v += i;
    *v++ = uint8_t(u >> 8);
    *v++ = uint8_t(u);
    memcpy(v, frequency_stream, u);
    *length = total;
    return PB_FMR_OK;
}

}  // namespace

int pb_iso_compactcard_extend_proprietary_data(uint8_t **card, const minutiae_set *set, uint32_t *length) {
    if (!card || !set || !length) return PB_FMR_BAD_RECORD;
    tlv_object root{};
    if (!card_root(*card, *length, &root)) return PB_FMR_BAD_RECORD;

    uint8_t data[4 + 255];
    memcpy(data, PB_CC_PROPRIETARY_MARKER, 4);
    for (uint32_t i = 0; i < set->count; ++i) {
        const bal_minutia &m = set->minutiae[i];
        uint32_t high = (16u * m.quality) / 100;
        if (high > 15) high = 15;  // quality 100 would wrap to 0
        data[4 + i] = uint8_t(high << 4 | (m.local_quality & 0x0F));
    }

    static constexpr uint16_t standard_tags[] = {0x81, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95};
    tlv_object found[7]{};
    bool present[7]{};
    tlv_object scratch{};
    uint32_t count = find_in(root, PB_CC_TAG_STANDARD, PB_CC_TAG_STANDARD, &scratch) ? 1 : 0;
    for (uint32_t i = 0; i < 7; ++i) {
        present[i] = find_in(root, PB_CC_TAG_STANDARD, standard_tags[i], &found[i]);
        count += present[i];
    }

    tree_guard tree;
    tree.root = tlv_create(PB_CC_TAG_CARD, 0, nullptr);
    if (!tree.root) return PB_FMR_NO_MEMORY;
    tlv_node *parent = tree.root;
    int rc = count >= 2 ? append(tree.root, PB_CC_TAG_STANDARD, 0, nullptr, &parent) : PB_FMR_OK;
    for (uint32_t i = 0; i < 7 && rc == PB_FMR_OK; ++i)
        if (present[i]) rc = append(parent, standard_tags[i], found[i].length, found[i].value);
    if (rc == PB_FMR_OK) rc = append(tree.root, PB_CC_TAG_PROPRIETARY_MINUTIAE, 4 + set->count, data);
    if (rc != PB_FMR_OK) return rc;
    uint8_t *fresh = nullptr;
    uint32_t size = 0;
    rc = write_out(tree.root, &fresh, &size);
    if (rc != PB_FMR_OK) return rc;
    lib_free(*card);  // the tree's values pointed into it until written
    *card = fresh;
    *length = size;
    return PB_FMR_OK;
}

int pb_iso_compactcard_to_ehm(const uint8_t *card, uint32_t card_length, const bal_feature_field *orientation,
                              const bal_feature_field *frequency, uint8_t **out, uint32_t *out_length) {
    if (!out || !out_length) return PB_CC_REFUSED;
    *out = nullptr;
    tree_guard parsed;
    if (!card) return PB_FMR_MALFORMED;
    const int parse = tlv_parse_buffer(card, &parsed.root, card_length);
    if (parse != TLV_OK) return PB_FMR_MALFORMED;
    if (!fields_match(orientation, frequency)) return PB_CC_REFUSED;
    tree_guard tree;
    tree.root = tlv_create(PB_CC_TAG_EHM, 0, nullptr);
    if (!tree.root) return PB_CC_REFUSED;
    const uint32_t length = 5 + 2 * uint32_t(orientation->rows) * orientation->cols;
    heap_bytes value;
    value.p = static_cast<uint8_t *>(lib_malloc(length));
    if (!value.p) return PB_CC_REFUSED;
    put_coarse(value.p, *orientation, *frequency);
    tlv_node *fields = tlv_create(PB_CC_TAG_FIELDS, length, value.p);
    if (!fields) return PB_CC_REFUSED;
    if (tlv_insert_child(tree.root, fields) != TLV_OK) {
        tlv_delete(fields);
        return PB_CC_REFUSED;
    }
    // Inserted in front of the field object: the card comes first.
    if (tlv_insert_child(tree.root, parsed.root) != TLV_OK) return PB_CC_REFUSED;
    parsed.root = nullptr;
    return write_out(tree.root, out, out_length);
}

int pb_iso_compactcard_to_iso_fusion(const uint8_t *card, uint32_t card_length, const bal_feature_field *orientation,
                                     const bal_feature_field *frequency, const uint8_t *pixels, uint16_t rows,
                                     uint16_t cols, uint8_t impression_type, uint8_t image_quality, uint8_t **out,
                                     uint32_t *out_length) {
    if (!out || !out_length) return PB_FMR_BAD_RECORD;
    *out = nullptr;
    *out_length = 0;
    tlv_object root{};
    if (!card_root(card, card_length, &root)) return PB_FMR_BAD_RECORD;

    tree_guard tree;
    tree.root = tlv_create(PB_CC_TAG_CARD, 0, nullptr);
    if (!tree.root) return PB_FMR_NO_MEMORY;
    tlv_node *standard = nullptr, *own = nullptr;
    int rc = append(tree.root, PB_CC_TAG_STANDARD, 0, nullptr, &standard);
    if (rc == PB_FMR_OK) rc = append(tree.root, PB_CC_TAG_PROPRIETARY, 0, nullptr, &own);
    static constexpr uint16_t standard_tags[] = {0x81, 0x90, 0x92, 0x93, 0x94};
    for (uint16_t tag : standard_tags) {
        tlv_object o{};
        if (rc == PB_FMR_OK && find_in(root, PB_CC_TAG_STANDARD, tag, &o))
            rc = append(standard, tag, o.length, o.value);
    }
    tlv_object proprietary{};
    if (rc == PB_FMR_OK && find_in(root, PB_CC_TAG_PROPRIETARY, PB_CC_TAG_PROPRIETARY_MINUTIAE, &proprietary))
        rc = append(own, PB_CC_TAG_PROPRIETARY_MINUTIAE, proprietary.length, proprietary.value);

    heap_bytes field_value;
    if (rc == PB_FMR_OK && fields_match(orientation, frequency)) {
        uint32_t length = 0;
        rc = build_field_object(*orientation, *frequency, &field_value, &length);
        if (rc == PB_FMR_OK) rc = append(own, PB_CC_TAG_FIELDS, length, field_value.p);
    }

    heap_bytes image;
    const uint32_t pixel_count = uint32_t(rows) * cols;
    if (rc == PB_FMR_OK && pixels && pixel_count) {
        uint32_t image_size = 0;
        // An image that cannot be encoded is left out; the form is still written.
        if (pb_fusion_pbimage_encode(pixels, rows, cols, 500, 500, impression_type, &image.p, &image_size) == PB_RC_OK)
            rc = append(own, PB_CC_TAG_IMAGE, image_size, image.p);
    }
    // Image size: 1, rows and cols little-endian, image quality.
    const uint8_t size_value[6] = {
        1, uint8_t(rows), uint8_t(rows >> 8), uint8_t(cols), uint8_t(cols >> 8), image_quality};
    if (rc == PB_FMR_OK && pixel_count) rc = append(own, PB_CC_TAG_IMAGE_SIZE, 6, size_value);
    if (rc != PB_FMR_OK) return rc;
    return write_out(tree.root, out, out_length);
}

int pb_iso_compactcard_to_iso_ehm(const uint8_t *card, uint32_t card_length, const bal_feature_field *orientation,
                                  const bal_feature_field *frequency, uint16_t rows, uint16_t cols,
                                  uint8_t image_quality, uint8_t **out, uint32_t *out_length) {
    return pb_iso_compactcard_to_iso_fusion(card, card_length, orientation, frequency, nullptr, rows, cols, 0,
                                            image_quality, out, out_length);
}

int pb_iso_fusion_insert(const uint8_t *form, uint32_t form_length, uint16_t tag, const uint8_t *value,
                         uint32_t value_length, uint8_t **out, uint32_t *out_length) {
    if (!form || !out || !out_length) return PB_FMR_MALFORMED;
    tree_guard tree;
    const int parsed = tlv_parse_buffer(form, &tree.root, form_length);
    if (parsed != TLV_OK) return parsed;
    tlv_node *own = tlv_find_tag_in_tree(tree.root, PB_CC_TAG_PROPRIETARY);
    if (!own) return PB_FMR_OUT_OF_RANGE;
    const int rc = append(own, tag, value_length, value);
    if (rc != PB_FMR_OK) return rc;
    return write_out(tree.root, out, out_length);
}

int unpack5v(const uint8_t *bytes, int32_t byte_count, int32_t symbol_count, int8_t *symbols, int32_t *produced) {
    if (produced) *produced = 0;
    if (byte_count <= 0 || !bytes) return symbol_count > 0 ? -1 : 0;
    if (symbol_count <= 0) return 1;
    if (!symbols) return -1;
    // 16-bit window: its top `bits` bits are the next bits of the stream.
    uint32_t window = 0;
    int32_t bits = 0, next = 0, done = 0;
    while (done < symbol_count) {
        if (bits <= 8 && next < byte_count) {
            window |= uint32_t(bytes[next++]) << (8 - bits);
            bits += 8;
        }
        if (bits <= 1) break;
        const uint32_t top = (window >> 13) & 7;
        int32_t length = 2;
        int8_t symbol = 0;
        switch (top >> 1) {
            case 0:
                symbol = 0;
                break;
            case 1:
                symbol = 1;
                break;
            case 3:
                symbol = -1;
                break;
            default:
                length = 3;
                symbol = (top & 1) ? 2 : -2;
                break;
        }
        // A 3-bit code with only 2 bits left reads its last bit from the zeros below them.
        symbols[done++] = symbol;
        window = (window << length) & 0xFFFF;
        bits -= length;
    }
    if (produced) *produced = done;
    if (done < symbol_count) return -1;
    return (bits > 7 || next < byte_count) ? 1 : 0;
}

int write_persistent_mem(uint8_t *base, uint16_t offset, const uint8_t *source, uint16_t length) {
    if (uint32_t(offset) + length > PB_CC_PERSISTENT_SIZE) return 1;
    if (length == 0) return 0;
    if (!base || !source) return 1;
    memcpy(base + offset, source, length);
    return 0;
}
