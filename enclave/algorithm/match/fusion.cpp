/*
 * Splits fusion templates, which are nested tag-length-value data, into a compact card and
 * optional spectral, image and image-dimension parts, and converts them for the matchers.
 * pb_fusion_to_parts does the splitting for several converters and returns views into the caller's
 * buffer, valid only as long as that buffer. Minutiae are read from the card by way of a standard
 * record, while pb_fusion_spectral_to_matcher turns an already located spectral part into a newly
 * allocated record.
 */
#include "pb_fusion.h"

#include <string.h>

#include "../core/detail/pb_big_endian.h"
#include "../image/detail/scratch.h"
#include "lib_memory.h"
#include "pb_cc_fusion.h"
#include "pb_compact_card.h"
#include "pb_iso19794.h"
#include "pb_rc.h"
#include "pb_spectral_template.h"
#include "tlv.h"

namespace {

void clear(pb_fusion_part *part) {
    if (part) *part = pb_fusion_part{0, nullptr};
}

// Finds a part along the path below the region; leaves the output empty when absent.
void find_part(const uint8_t *region, uint32_t length, const uint16_t *path, uint32_t count, pb_fusion_part *out) {
    if (out == nullptr) return;
    tlv_object found;
    if (tlv_find_nested_tag(region, length, path, count, &found)) *out = pb_fusion_part{found.length, found.value};
}

// Clears whichever output exists before testing for a missing one, so a converter that fails later
// still returns null and 0.
bool begin_conversion(const uint8_t **out_data, uint32_t *out_size) {
    if (out_data) *out_data = nullptr;
    if (out_size) *out_size = 0;
    return out_data != nullptr && out_size != nullptr;
}

}  // namespace

// An output may be null when the caller does not want that part. An absent part comes back empty
// with PB_FUSION_OK, so callers must test its data pointer.
int pb_fusion_to_parts(const uint8_t *data, uint32_t size, pb_fusion_part *card, pb_fusion_part *spectral,
                       pb_fusion_part *image, pb_fusion_part *image_dimensions) {
    clear(card);
    clear(spectral);
    clear(image);
    clear(image_dimensions);

    tlv_object top;
    // The outer object must cover the input exactly, which rejects trailing bytes. The test for 0
    // is needed because a failed read, returning 0, would equal an empty input's size.
    if (tlv_read_validate(data, &top, size) != size || size == 0) return PB_FUSION_MALFORMED;

    pb_fusion_part card_part;
    uint32_t depth;  // path length: A2 then the tag in the card form, the tag alone when wrapped
    if (top.tag == PB_FUSION_TAG_CARD) {
        card_part = pb_fusion_part{size, data};
        depth = 2;
    } else if (top.tag == PB_FUSION_TAG_WRAPPED) {
        tlv_object first;
        const uint32_t first_size = tlv_read_validate(top.value, &first, top.length);
        if (first_size == 0 || first.tag != PB_FUSION_TAG_CARD) return PB_FUSION_MALFORMED;
        // The card view starts at its own tag and spans first_size bytes, header included, so it
        // reads as a complete card.
        card_part = pb_fusion_part{first_size, top.value};
        depth = 1;
    } else {
        return PB_FUSION_MALFORMED;
    }
    if (card) *card = card_part;

    struct wanted {
        uint16_t tag;
        pb_fusion_part *out;
    };
    const wanted parts[] = {
        {PB_FUSION_TAG_SPECTRAL, spectral},
        {PB_FUSION_TAG_IMAGE, image},
        {PB_FUSION_TAG_IMAGE_DIMENSIONS, image_dimensions},
    };
    for (const wanted &w : parts) {
        const uint16_t path[2] = {PB_FUSION_TAG_EXTENSION, w.tag};
        // With depth 2 the path is the extension tag then the part tag, searched inside the card;
        // with depth 1 the pointer skips the first entry and looks for the part beside the card.
        find_part(top.value, top.length, path + (2 - depth), depth, w.out);
    }
    return PB_FUSION_OK;
}

int pb_ehm_to_ehm(const uint8_t *data, uint32_t size, uint16_t, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    *out_data = data;
    *out_size = size;
    return PB_RC_OK;
}

int pb_ehm_to_iso_cc(const uint8_t *data, uint32_t size, uint16_t, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    pb_fusion_part card;
    const int rc = pb_fusion_to_parts(data, size, &card, nullptr, nullptr, nullptr);
    if (rc != PB_FUSION_OK) return pb_rc_convert_from_pbi(rc);
    *out_data = card.data;
    *out_size = card.size;
    return PB_RC_OK;
}

// Tests for one tag but returns the whole input, not the tag's value. The path begins at the outer
// card tag, so the wrapped form is refused.
int pb_ehm_to_neo(const uint8_t *data, uint32_t size, uint16_t, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    static constexpr uint16_t path[] = {PB_FUSION_TAG_CARD, PB_FUSION_TAG_EXTENSION, 0xC5};
    tlv_object found;
    if (!tlv_find_nested_tag(data, size, path, 3, &found)) return PB_RC_REFUSED;
    *out_data = data;
    *out_size = size;
    return PB_RC_OK;
}

int pb_ehm_to_spectral(const uint8_t *data, uint32_t size, uint16_t, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    pb_fusion_part spectral;
    const int rc = pb_fusion_to_parts(data, size, nullptr, &spectral, nullptr, nullptr);
    if (rc != PB_FUSION_OK) return pb_rc_convert_from_pbi(rc);
    if (spectral.data == nullptr) return PB_RC_REFUSED;
    *out_data = spectral.data;
    *out_size = spectral.size;
    return PB_RC_OK;
}

int pb_ehm_to_tag(const uint8_t *data, uint32_t size, uint16_t tag, const uint8_t **out_data, uint32_t *out_size) {
    if (!begin_conversion(out_data, out_size)) return PB_RC_BAD_ARGUMENT;
    const uint16_t path[] = {PB_FUSION_TAG_CARD, PB_FUSION_TAG_EXTENSION, tag};
    tlv_object found;
    if (!tlv_find_nested_tag(data, size, path, 3, &found)) return PB_RC_REFUSED;
    *out_data = found.value;
    *out_size = found.length;
    return PB_RC_OK;
}

// Writes a new buffer without the image, which the caller then owns, unlike the views the
// pb_ehm_to_ converters give. Input without an image is an error, not a plain copy. Failures may
// carry pb_rc, fusion or TLV numbers.
int pb_fusion_to_ehm(const uint8_t *data, uint32_t size, uint8_t **out_data, uint32_t *out_size) {
    if (out_data) *out_data = nullptr;
    if (out_size) *out_size = 0;
    if (!out_data || !out_size) return PB_RC_BAD_ARGUMENT;
    pb_fusion_part image;
    if (pb_fusion_to_parts(data, size, nullptr, nullptr, &image, nullptr) != PB_FUSION_OK || !image.data)
        return PB_FUSION_MALFORMED;

    tlv_node *root = nullptr;
    int rc = tlv_parse_buffer(data, &root, size);
    if (rc != TLV_OK) return rc;
    // The node pb_fusion_to_parts found: A2 / C2 in the card form, C2 directly under E1.
    tlv_node *parent = tlv_get_tag(root) == PB_FUSION_TAG_CARD ? tlv_find_child(root, PB_FUSION_TAG_EXTENSION) : root;
    tlv_node *node = tlv_find_child(parent, PB_FUSION_TAG_IMAGE);
    if (node) {
        // The node is unlinked before it is deleted, so the tree written next no longer refers to
        // it.
        tlv_remove(node);
        tlv_delete(node);
        rc = tlv_write_tree(root, out_data, out_size);
    } else {
        rc = PB_FUSION_MALFORMED;
    }
    tlv_delete(root);
    return rc;
}

namespace {

// Result of the minutiae readers for an ISO record of another edition.
constexpr int kUnknownEdition = 4;

}  // namespace

int pb_fusion_to_minutiastruct(const uint8_t *data, uint32_t size, minutiae_set *set) {
    pb_fusion_part card;
    if (pb_fusion_to_parts(data, size, &card, nullptr, nullptr, nullptr) != PB_FUSION_OK) return PB_FUSION_MALFORMED;
    uint8_t *record = nullptr;
    int rc = pb_convert_iso_compactcard_to_standard_v2(card.data, card.size, &record);
    if (rc != 0) return rc;
    const uint32_t length = pb_iso19794_2_get_length(record);
    // "FMR" 00, then the version: a space or '0', "20" or "30", 00.
    const bool header = length >= 8 && memcmp(record, "FMR", 4) == 0 && (record[4] == ' ' || record[4] == '0') &&
                        record[6] == '0' && record[7] == 0;
    // The edition comes from the record itself: bytes 4 to 7 as space, '2', '0', 00 choose the v2
    // reader, and '0', '3', '0', 00 the v3 reader.
    if (header && record[5] == '2')
        rc = pb_iso19794_2_v2_to_minutiastruct(record, length, set);
    else if (header && record[5] == '3')
        rc = pb_iso19794_2_v3_to_minutiastruct(record, length, set);
    else
        rc = kUnknownEdition;
    lib_free(record);
    return rc;
}

int pb_ehm_to_minutiastruct(const uint8_t *data, uint32_t size, minutiae_set *set) {
    return pb_fusion_to_minutiastruct(data, size, set);
}

namespace {

// Results of the part readers below (image-layer numbers, as pb_fusion_to_parts gives them).
constexpr int kPartMalformed = 5;

}  // namespace

// Rows and columns are filled only as a pair: if either pointer is null, neither is written. The
// bytes 01 90 01 2C 01 give 400 rows and 300 columns, and with only those 5 bytes quality stays 0.
int pb_fusion_idim_to_parts(const uint8_t *data, uint32_t size, uint16_t *rows, uint16_t *columns, uint8_t *quality) {
    const bool both = rows && columns;
    if (both) *rows = *columns = 0;
    if (quality) *quality = 0;
    if (!data || size <= 4 || data[0] != 1) return kPartMalformed;
    if (both) {
        *rows = static_cast<uint16_t>(data[1] | data[2] << 8);  // little-endian
        *columns = static_cast<uint16_t>(data[3] | data[4] << 8);
    }
    if (quality && size > 5) *quality = data[5];
    return PB_RC_OK;
}

namespace {

constexpr int kTooShort = 1;
constexpr int kBadPrefix = 4;
constexpr int kExtensionBeyondPart = 6;
constexpr uint8_t kExtensionRaw = 1;
constexpr uint8_t kExtensionCoded = 2;

// Sub-cells of a cell other than the middle one, in the order the coded streams give them.
constexpr uint8_t kSubcellOrder[8][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};

// One coded stream of the extension: 16-bit length, then the bytes. Kept within the
// extension: a stream that runs past its end is cut there, and its missing symbols decode
// as 0 (the sub-cell equals its cell). Advances the read position.
void decode_stream(const uint8_t *extension, uint32_t length, uint32_t &at, int8_t *symbols, int32_t count) {
    if (at + 2 > length) return;
    const uint32_t declared = halvo::detail::get_be16(extension + at);
    at += 2;
    // The check above keeps the read position within length, so the subtraction cannot wrap. With
    // length 10, a first stream declaring 12 bytes has 8 decoded.
    const uint32_t available = length - at < declared ? length - at : declared;
    int32_t produced = 0;
    unpack5v(extension + at, static_cast<int32_t>(available), count, symbols, &produced);
    // Moves by the declared size, not the decoded one: in that case the position becomes 14, and
    // the next stream returns at once with its symbols untouched.
    at += declared;
}

// Expands the coded extension: the middle sub-cell of cell (i, j) is the cell, the other eight
// add 4 x the decoded differences to its orientation and frequency (modulo 256).
int expand_coded(const uint8_t *cells, uint32_t w, uint32_t h, const uint8_t *extension, uint32_t length,
                 uint8_t *out) {
    const uint32_t n = w * h;
    halvo::detail::Scratch<int8_t> d1(8 * size_t(n)), d2(8 * size_t(n));
    if (!d1 || !d2) return PB_RC_NO_MEMORY;
    // The decoder may stop early, yet the loop below reads 8 symbols per cell from both arrays, so
    // they start at 0.
    memset(d1.get(), 0, 8 * size_t(n));
    memset(d2.get(), 0, 8 * size_t(n));
    uint32_t at = 0;
    decode_stream(extension, length, at, d1.get(), static_cast<int32_t>(8 * n));
    decode_stream(extension, length, at, d2.get(), static_cast<int32_t>(8 * n));
    // The output is a grid of 3h by 3w two-byte sub-cells. For w = 2 a row takes 12 bytes, and the
    // middle of cell (0, 1) is at 12 + 2 * 4 = 20.
    const uint32_t row_bytes = 2 * 3 * w;
    for (uint32_t i = 0; i < h; ++i)
        for (uint32_t j = 0; j < w; ++j) {
            const uint32_t cell = i * w + j;
            const uint8_t o = cells[2 * cell], f = cells[2 * cell + 1];
            uint8_t *middle = out + (3 * i + 1) * row_bytes + 2 * (3 * j + 1);
            middle[0] = o;
            middle[1] = f;
            for (int k = 0; k < 8; ++k) {
                uint8_t *sub = out + (3 * i + kSubcellOrder[k][0]) * row_bytes + 2 * (3 * j + kSubcellOrder[k][1]);
                // The first stream changes orientation, the second frequency. An orientation of
                // 250 with a difference of 3 wraps from 262 to 6.
                sub[0] = static_cast<uint8_t>(o + 4 * d1.get()[8 * cell + k]);
                sub[1] = static_cast<uint8_t>(f + 4 * d2.get()[8 * cell + k]);
            }
        }
    return PB_RC_OK;
}

}  // namespace

// Checks the part, reports its geometry, and builds a record only if record is set, so a null
// record makes this a query. Offsets and dimensions are written before the cell data is checked
// and can hold values after a failure. The inputs quality and global may be null; the caller frees
// the record.
int pb_fusion_spectral_to_matcher(const uint8_t *part, uint32_t part_size, uint8_t **record, uint16_t *record_length,
                                  int32_t *y_offset, int32_t *x_offset, uint16_t *rows, uint16_t *columns,
                                  int drop_extension, const uint8_t *quality, const uint8_t *global) {
    if (record) *record = nullptr;
    if (record_length) *record_length = 0;
    if (y_offset) *y_offset = 0;
    if (x_offset) *x_offset = 0;
    if (rows) *rows = 0;
    if (columns) *columns = 0;
    if (!part || part_size <= 3) return kTooShort;

    const uint8_t *body = part;
    uint32_t main_size = part_size;
    // A leading 0 marks the prefixed layout: 00 00, a 16-bit main size, the main part, then an
    // optional extension. Otherwise the whole part is the main part.
    const bool prefixed = part[0] == 0;
    if (prefixed) {
        if (part[1] != 0) return kBadPrefix;
        main_size = halvo::detail::get_be16(part + 2);
        if (uint64_t{part_size} < uint64_t{main_size} + 4) return kPartMalformed;
        body = part + 4;
    }
    if (main_size <= 4) return kTooShort;
    const uint32_t h = body[2], w = body[4];
    if (y_offset) *y_offset = static_cast<int8_t>(body[1]);
    if (x_offset) *x_offset = static_cast<int8_t>(body[3]);
    if (rows) *rows = static_cast<uint16_t>(h);
    if (columns) *columns = static_cast<uint16_t>(w);

    const uint32_t n = h * w;
    uint32_t cell_bytes;
    // The size must fit the grid exactly: 2 by 3 cells need 23 bytes with three-byte cells or 17
    // with two-byte ones.
    if (main_size == 5 + 3 * n)
        cell_bytes = 3;
    else if (main_size == 5 + 2 * n)
        cell_bytes = 2;
    else
        return kTooShort;
    if (!record) return PB_RC_OK;

    // Extension: only in the prefixed form, after the main part.
    const uint8_t *extension = nullptr;
    uint32_t extension_size = 0;
    uint8_t extension_type = 0;
    // Sizes as 64-bit sums: no length field can make a comparison wrap.
    const uint64_t after = 4 + uint64_t{main_size};
    if (!drop_extension && prefixed && part_size >= after + 3) {
        extension_type = part[after];
        extension_size = halvo::detail::get_be16(part + after + 1);
        if (part_size < after + 3 + uint64_t{extension_size}) return kExtensionBeyondPart;
        extension = part + after + 3;
        // A raw extension must hold 18 bytes per cell, so 6 cells need 108. A raw one of another
        // size, or an unknown type, is dropped and the record is built without it.
        if (!(extension_type == kExtensionRaw && extension_size == 18 * n) && extension_type != kExtensionCoded)
            extension = nullptr;
    }

    // These flags must agree with the blocks appended below, since they fix the size of the
    // allocation.
    const uint32_t size = pb_spectral_record_size(static_cast<uint8_t>(w), static_cast<uint8_t>(h),
                                                  extension != nullptr, global != nullptr, quality != nullptr);
    if (size > PB_SPECTRAL_MAX_LENGTH) return kTooShort;  // its length could not be carried
    auto *out = static_cast<uint8_t *>(lib_calloc(1, size));
    if (!out) return PB_RC_NO_MEMORY;

    pb_spectral_record_write_header(out, body[0] & 0x0F, 500, static_cast<uint8_t>(w), static_cast<uint8_t>(h));
    uint8_t *cells = out + PB_SPECTRAL_HEADER_SIZE;
    for (uint32_t i = 0; i < n; ++i) {
        // Two bytes of a cell are kept; in the three-byte form the third is skipped.
        cells[2 * i] = body[5 + cell_bytes * i];
        cells[2 * i + 1] = body[5 + cell_bytes * i + 1];
    }
    // From here the write position moves forward in a fixed order: sub-cells, global block,
    // quality byte.
    uint8_t *at = cells + 2 * n;
    if (extension) {
        if (extension_type == kExtensionRaw) {
            memcpy(at, extension, 18 * size_t(n));
        } else if (expand_coded(cells, w, h, extension, extension_size, at) != PB_RC_OK) {
            // The caller's pointer is set only at the end, so after this failure it is still null.
            lib_free(out);
            return PB_RC_NO_MEMORY;
        }
        at += 18 * n;
    }
    if (global) {
        memcpy(at, global, PB_SPECTRAL_GLOBAL_SIZE);
        at += PB_SPECTRAL_GLOBAL_SIZE;
    }
    if (quality) *at = *quality;
    *record = out;
    if (record_length) *record_length = static_cast<uint16_t>(size);
    return PB_RC_OK;
}
