// Extended data blocks of ISO/IEC 19794-2 records.

#include "pb_iso19794_ext.h"

#include <string.h>

#include "detail/pb_iso_detail.h"
#include "lib_memory.h"

using namespace halvo::fmr;

namespace halvo::fmr {

// Finds the 16-bit length that opens the extended data area, right behind the minutiae. Only the
// two length bytes are checked against limit here; whether the announced area fits is left to
// find_ext_block and add_block. *position is written on success only.
bool extended_data_position(const uint8_t *r, uint32_t limit, uint32_t *position) {
    if (limit < 12) return false;
    uint32_t pos = 0;
    if (header_edition(r) == edition::v2) {
        if (limit < 28) return false;
        // A v2 record has 28 fixed bytes, the last being the minutia count, then 6 bytes per
        // minutia: 10 minutiae put the area at 88, so limit must be at least 90.
        pos = 28 + 6 * uint32_t(r[27]);
    } else {
        v3_layout at{};
        if (!locate_v3(r, limit, &at)) return false;
        pos = at.extended;
    }
    if (pos + 2 > limit) return false;
    *position = pos;
    return true;
}

// Walks the blocks of the area and returns the first one of the type. The position must come from
// extended_data_position with the same limit, because its two bytes are read unchecked. out is
// filled only when a block is found and points into the record, so it lives no longer than the
// record does.
ext_find find_ext_block(const uint8_t *r, uint32_t limit, uint32_t position, uint32_t type, ext_block *out) {
    const uint32_t end = position + 2 + get16(r + position);
    if (end > limit) return ext_find::malformed;
    uint32_t p = position + 2;
    // One to three stray bytes at the end cannot hold a block header and are ignored.
    while (p + 4 <= end) {
        const uint32_t length = get16(r + p + 2);
        // Tested before the type, so a damaged block ahead of the wanted one makes the result
        // malformed, while damage behind it goes unnoticed.
        if (p + 4 + length > end) return ext_find::malformed;
        if (get16(r + p) == type) {
            out->data = r + p + 4;
            out->length = length;
            return ext_find::found;
        }
        // The length excludes the 4 header bytes, so even an empty block moves p forward and the
        // walk ends.
        p += 4 + length;
    }
    return ext_find::absent;
}

}  // namespace halvo::fmr

namespace {

// A null list counts as empty, and a larger count is cut to the 4 points the struct holds.
constexpr uint32_t point_count(const bal_ref_points *points) {
    if (!points) return 0;
    return points->count < 4 ? points->count : 4;
}

// Bytes of one reference point: 4, plus its angles when it has them.
constexpr uint32_t point_size(const bal_ref_point &p, uint32_t angles) { return p.angle_valid ? 4 + angles : 4; }

// Writes one point and returns the place after it. It must advance by exactly what point_size
// reports, since the block is allocated from that sum. Coordinates keep 14 bits: x = 300 gives the
// bytes 0x01 0x2C, or 0x41 0x2C when an angle follows.
uint8_t *put_point(uint8_t *p, const bal_ref_point &pt, bool delta) {
    p[0] = uint8_t(((pt.x >> 8) & 0x3F) | (pt.angle_valid ? 0x40 : 0));
    p[1] = uint8_t(pt.x);
    p[2] = uint8_t((pt.y >> 8) & 0x3F);
    p[3] = uint8_t(pt.y);
    p += 4;
    if (pt.angle_valid) {
        *p++ = pt.angle;
        if (delta) {
            *p++ = pt.angle2;
            *p++ = pt.angle3;
        }
    }
    return p;
}

// Cell codes of the zonal grid with b bits: step d = (M + 99) / M with M = 2^b - 1,
// code = (value - 1) / d + 1 truncating toward zero (so 0 gives 1 while d >= 2).
struct zonal_coding {
    int32_t step;
    int32_t top;  // the writer's largest code, that of 100
    // For 4 bits M is 15, so step is 114 / 15 = 7 and top is 106 / 7 = 15. For 5 bits step is 130
    // / 31 = 4 and top is 103 / 4 = 25, well below the 31 that would fit.
    explicit constexpr zonal_coding(int32_t bits)
        : step((((1 << bits) - 1) + 99) / ((1 << bits) - 1)), top((100 + step - 1) / step) {}
    // With 4 bits a value of 50 becomes 49 / 7 + 1 = 8.
    constexpr uint32_t encode(int32_t value) const {
        if (value > 100) value = 100;  // a wider code would spill into the next cell
        return uint32_t((value - 1) / step + 1);
    }
    // Codes are scaled back by the writer's largest code, so that every depth reads its own
    // codes back: for b up to 4 it equals M, for b = 7 and 8 a code is the value itself.
    // Codes above it (from other writers, b of 5 and more) read as 100, not as 0.
    constexpr uint8_t decode(uint32_t code) const {
        // Fixed-point scaling in sixteenths: with 4 bits code 8 gives (106 * 8) >> 4 = 53, and the
        // top code 15 gives 99 because 1600 / 15 is rounded down.
        const uint32_t value = ((1600 / uint32_t(top)) * code) >> 4;
        return value > 100 ? 100 : uint8_t(value);
    }
};

// Grows the record by one block of `size` bytes and lets fill() write it at the old end.
template <typename Fill>
int add_block(uint8_t **record, uint32_t size, Fill fill) {
    if (!record || !*record) return PB_FMR_BAD_RECORD;
    const uint8_t *old = *record;
    const edition e = header_edition(old);
    if (e == edition::none) return PB_FMR_BAD_RECORD;
    // The record's own length field is the only size known here, so the caller's buffer must
    // really hold that many bytes.
    const uint32_t length = get32(old + 8);
    uint32_t position = 0;
    if (!extended_data_position(old, length, &position)) return PB_FMR_BAD_RECORD;
    const uint32_t extended = get16(old + position);
    // New blocks go at the end of the record, which must be the end of the area.
    if (position + 2 + extended != length) return PB_FMR_BAD_RECORD;
    // The area length is a 16-bit field, so all blocks together with their headers must stay
    // within 65535 bytes.
    if (extended + size > 0xFFFF) return PB_FMR_OUT_OF_RANGE;
    // The enlarged record is built beside the old one. Until the swap at the end nothing of the
    // caller's has changed, so every error return leaves the old record valid; after success,
    // pointers into it are stale.
    auto *r = static_cast<uint8_t *>(lib_malloc(length + size));
    if (!r) return PB_FMR_NO_MEMORY;
    memcpy(r, old, length);
    // The fill functions rely on zeroed bytes: the zonal writer ORs its codes in and leaves two
    // header bytes untouched.
    memset(r + length, 0, size);
    put32(r + 8, length + size);
    // A v3 record carries a second length at byte 15 that must grow by the same amount.
    if (e == edition::v3) put32(r + 15, get32(r + 15) + size);
    put16(r + position, extended + size);
    fill(r + length);
    lib_free(*record);
    *record = r;
    return PB_FMR_OK;
}

// Writes 4 header bytes, 7 bytes of grid description and one byte per cell, so the block needs
// cells + 11 bytes. The length field leaves out the first 4.
void put_field(uint8_t *block, uint32_t type, const bal_feature_field *field, bool orientation) {
    const uint32_t cells = uint32_t(field->rows) * field->cols;
    put16(block, type);
    put16(block + 2, cells + 7);
    uint8_t *d = block + 4;
    d[0] = field->block_size;
    // A negative offset is stored as 0.
    put16(d + 1, field->x_offset < 0 ? 0 : uint32_t(field->x_offset));
    put16(d + 3, field->y_offset < 0 ? 0 : uint32_t(field->y_offset));
    d[5] = field->cols;
    d[6] = field->rows;
    for (uint32_t i = 0; i < cells; ++i) {
        const uint8_t v = field->data[i];
        // Values 64 to 191 turn into 127 down to 0, for example 100 into 91, and read_field undoes
        // this with the same subtraction.
        if (orientation)
            d[7 + i] = v == 0 ? 0x80 : uint8_t(191 - v);  // 0x80: no orientation
        else
            d[7 + i] = v > 32 ? 32 : v;
    }
}

// An 8 by 10 grid grows the record by 80 + 11 = 91 bytes. A grid without cells may have null data
// and still produces a block.
int extend_field(uint8_t **record, const bal_feature_field *field, uint32_t type, bool orientation) {
    if (!field) return PB_FMR_MALFORMED;
    const uint32_t cells = uint32_t(field->rows) * field->cols;
    if (cells > 0 && !field->data) return PB_FMR_MALFORMED;
    return add_block(record, cells + 11, [&](uint8_t *block) { put_field(block, type, field, orientation); });
}

// Bound and position of the extended data of a record given with its size.
bool locate(const uint8_t *record, uint32_t size, uint32_t *limit, uint32_t *position) {
    // The order matters: record_limit has to supply the limit that extended_data_position then
    // works with.
    return record_limit(record, size, limit) && extended_data_position(record, *limit, position);
}

// Reads one reference point of `angles` extra bytes; null when it runs past end.
const uint8_t *get_point(const uint8_t *p, const uint8_t *end, bal_ref_point *pt, uint32_t angles) {
    if (end - p < 4) return nullptr;
    // Either of the two top bits announces angles, and angle_valid receives both as a number from
    // 0 to 3.
    const bool has_angles = p[0] >= 0x40;
    // Both length checks come before the first store, so a truncated point leaves the target
    // untouched.
    if (has_angles && uint32_t(end - p) < 4 + angles) return nullptr;
    pt->angle_valid = p[0] >> 6;
    pt->x = int16_t((p[0] & 0x3F) << 8 | p[1]);
    pt->y = int16_t((p[2] & 0x3F) << 8 | p[3]);
    // Clears angles the point does not carry, so a reused target shows no old ones.
    pt->angle = pt->angle2 = pt->angle3 = 0;
    p += 4;
    if (has_angles) {
        pt->angle = p[0];
        if (angles == 3) {
            pt->angle2 = p[1];
            pt->angle3 = p[2];
        }
        p += angles;
    }
    return p;
}

// Reads a count byte and its points; the points beyond the 4 that the target holds are
// skipped so that the next part is found where it is.
const uint8_t *get_points(const uint8_t *p, const uint8_t *end, bal_ref_points *points, uint32_t angles) {
    if (p >= end) return nullptr;
    // Only the low four bits count, so at most 15 points are read. With 6 announced, 4 are kept
    // and 2 go through scratch.
    const uint32_t announced = *p++ & 0x0F;
    uint8_t kept = 0;
    for (uint32_t i = 0; i < announced; ++i) {
        bal_ref_point scratch{};
        bal_ref_point *target = i < 4 ? &points->points[i] : &scratch;
        p = get_point(p, end, target, angles);
        if (!p) return nullptr;
        if (i < 4) ++kept;
    }
    // Set last: when a point is cut off the count keeps the caller's value, although some points
    // may already be overwritten.
    points->count = kept;
    return p;
}

// Reads a field block into a new grid that the caller must free. A grid the struct held before is
// not released, as data is set to null at once; the other members change only on success.
int read_field(const uint8_t *record, uint32_t size, bal_feature_field *field, uint32_t type, bool orientation) {
    if (!field) return PB_FMR_MALFORMED;
    field->data = nullptr;
    uint32_t limit = 0, position = 0;
    if (!locate(record, size, &limit, &position)) return PB_FMR_BAD_RECORD;
    ext_block b{};
    const ext_find found = find_ext_block(record, limit, position, type, &b);
    if (found == ext_find::malformed) return PB_FMR_BAD_RECORD;
    // A missing field is an error here, unlike missing reference points or zonal quality, which
    // give PB_FMR_OK with an empty result.
    if (found == ext_find::absent) return PB_FMR_MALFORMED;
    if (b.length < 7) return PB_FMR_BAD_RECORD;
    const uint8_t *d = b.data;
    const uint32_t cells = uint32_t(d[5]) * d[6];
    // A block longer than its grid is accepted and the surplus ignored.
    if (b.length < 7 + cells) return PB_FMR_BAD_RECORD;
    // An empty grid still gets one byte, so a null pointer can only mean that memory ran out.
    auto *grid = static_cast<uint8_t *>(lib_malloc(cells ? cells : 1));
    if (!grid) return PB_FMR_NO_MEMORY;
    for (uint32_t i = 0; i < cells; ++i) {
        const uint8_t v = d[7 + i];
        grid[i] = orientation ? (v >= 128 ? 0 : uint8_t(191 - v)) : v;
    }
    field->block_size = d[0];
    field->x_offset = int16_t(get16(d + 1));
    field->y_offset = int16_t(get16(d + 3));
    field->cols = d[5];
    field->rows = d[6];
    field->data = grid;
    return PB_FMR_OK;
}

}  // namespace

int iso19794_2_get_extended_data_reference(const uint8_t *record, uint32_t size, uint32_t *position) {
    uint32_t limit = 0;
    if (!position || !locate(record, size, &limit, position)) return PB_FMR_BAD_RECORD;
    return PB_FMR_OK;
}

// Changes nothing but the area's length field. The record's own length stays as it is and no bytes
// are added, so the caller has to do both.
int iso19794_2_increase_extended_data_block_length(uint8_t *record, uint32_t size, uint32_t amount) {
    uint32_t limit = 0, position = 0;
    if (!locate(record, size, &limit, &position)) return PB_FMR_BAD_RECORD;
    put16(record + position, get16(record + position) + amount);  // 16-bit, wraps
    return PB_FMR_OK;
}

int pb_iso19794_2_extend_ref_points(uint8_t **record, const bal_ref_points *cores, const bal_ref_points *deltas) {
    if (!record || !*record || header_edition(*record) == edition::none) return PB_FMR_BAD_RECORD;
    const uint32_t ncores = point_count(cores), ndeltas = point_count(deltas);
    // With nothing to store the record stays as it is and gets no empty block.
    if (ncores == 0 && ndeltas == 0) return PB_FMR_OK;
    // Block header plus the two count bytes, both present even if one list is empty. One core with
    // an angle and one delta without make 6 + 5 + 4 = 15 bytes, stored as length 11.
    uint32_t size = 4 + 1 + 1;
    for (uint32_t i = 0; i < ncores; ++i) size += point_size(cores->points[i], 1);
    for (uint32_t i = 0; i < ndeltas; ++i) size += point_size(deltas->points[i], 3);
    return add_block(record, size, [&](uint8_t *block) {
        put16(block, block_ref_points);
        put16(block + 2, size - 4);
        uint8_t *p = block + 4;
        *p++ = uint8_t(ncores);
        for (uint32_t i = 0; i < ncores; ++i) p = put_point(p, cores->points[i], false);
        *p++ = uint8_t(ndeltas);
        for (uint32_t i = 0; i < ndeltas; ++i) p = put_point(p, deltas->points[i], true);
    });
}

int pb_iso19794_2_extend_zonal_quality(uint8_t **record, const bal_zonal_quality *quality, int32_t bits_per_cell) {
    if (bits_per_cell < 1 || bits_per_cell > 8) return PB_FMR_OUT_OF_RANGE;
    if (!record || !*record) return PB_FMR_BAD_RECORD;
    const edition e = header_edition(*record);
    if (e == edition::none) return PB_FMR_BAD_RECORD;
    if (!quality) return PB_FMR_MALFORMED;
    const uint32_t cells = uint32_t(quality->rows) * quality->cols;
    if (cells > 0 && !quality->data) return PB_FMR_MALFORMED;
    const uint32_t bits = uint32_t(bits_per_cell);
    // Rounded up to whole bytes: 10 cells of 3 bits are 30 bits and take 4 bytes.
    const uint32_t packed = (bits * cells + 7) / 8;
    // The v3 block starts with 4 bytes naming the quality algorithm, which v2 lacks.
    const uint32_t fixed = e == edition::v3 ? 7 : 3;
    const uint32_t size = 4 + fixed + packed;
    return add_block(record, size, [&](uint8_t *block) {
        put16(block, block_zonal_quality);
        put16(block + 2, size - 4);
        uint8_t *d = block + 4;
        if (e == edition::v3) {
            put16(d, 0x000B);  // quality algorithm owner, then algorithm 0
            d += 4;
        }
        d[0] = quality->cell_width;
        d[1] = quality->cell_height;
        d[2] = uint8_t(bits);
        uint8_t *cells_out = d + 3;  // zeroed by add_block
        const zonal_coding coding(bits_per_cell);
        // Codes packed from the least significant bit of the first byte upwards.
        for (uint32_t i = 0, bit = 0; i < cells; ++i, bit += bits) {
            // With 3 bits the third cell starts at bit 6: code 5 shifted by 6 is 0x140, so 0x40
            // goes into this byte and 0x01 into the next.
            const uint32_t code = coding.encode(quality->data[i]) << (bit & 7);
            cells_out[bit >> 3] |= uint8_t(code);
            // The test also keeps the last cell from touching a byte behind the block when it ends
            // exactly on a byte boundary.
            if ((bit & 7) + bits > 8) cells_out[(bit >> 3) + 1] |= uint8_t(code >> 8);
        }
    });
}

int pb_iso19794_2_extend_orientation_field(uint8_t **record, const bal_feature_field *field) {
    return extend_field(record, field, block_orientation, true);
}

// Cells above 32 are stored as 32; the reader returns the bytes as they stand.
int pb_iso19794_2_extend_frequency_field(uint8_t **record, const bal_feature_field *field) {
    return extend_field(record, field, block_frequency, false);
}

int pb_iso19794_2_to_ref_points(const uint8_t *record, uint32_t size, bal_ref_points *cores, bal_ref_points *deltas) {
    // Cleared before any check, so no failure leaves an old count behind. A record without the
    // block succeeds with both counts 0.
    if (cores) cores->count = 0;
    if (deltas) deltas->count = 0;
    if (!cores || !deltas) return PB_FMR_BAD_RECORD;
    if (!record || size < 8 || header_edition(record) == edition::none) return PB_FMR_BAD_RECORD;
    uint32_t limit = 0, position = 0;
    if (!locate(record, size, &limit, &position)) return PB_FMR_BAD_RECORD;
    ext_block b{};
    const ext_find found = find_ext_block(record, limit, position, block_ref_points, &b);
    if (found == ext_find::malformed) return PB_FMR_BAD_RECORD;
    if (found == ext_find::absent) return PB_FMR_OK;
    const uint8_t *end = b.data + b.length;
    const uint8_t *p = get_points(b.data, end, cores, 1);
    // The deltas begin where the cores end, with no offset stored, so the cores have to be read to
    // their last byte.
    if (p) p = get_points(p, end, deltas, 3);
    // A fault in the deltas also discards cores that were read completely.
    if (!p) {
        cores->count = 0;
        deltas->count = 0;
        return PB_FMR_BAD_RECORD;
    }
    return PB_FMR_OK;
}

// The block stores the cell size but not the number of cells, so the grid is worked out from the
// image size in the record's header. On success the caller owns the grid, including the one-byte
// buffer returned when the block is absent.
int pb_iso19794_2_to_quality_field(const uint8_t *record, uint32_t size, bal_zonal_quality *quality) {
    if (!quality) return PB_FMR_MALFORMED;
    if (!record || size < 8) return PB_FMR_BAD_RECORD;
    const edition e = header_edition(record);
    if (e == edition::none) return PB_FMR_BAD_RECORD;
    uint32_t limit = 0, position = 0;
    if (!locate(record, size, &limit, &position)) return PB_FMR_BAD_RECORD;
    ext_block b{};
    const ext_find found = find_ext_block(record, limit, position, block_zonal_quality, &b);
    if (found == ext_find::malformed) return PB_FMR_BAD_RECORD;
    if (found == ext_find::absent) {
        quality->rows = quality->cols = 0;
        quality->data = static_cast<uint8_t *>(lib_malloc(1));
        return quality->data ? PB_FMR_OK : PB_FMR_NO_MEMORY;
    }
    uint32_t size_x = 0, size_y = 0;
    if (e == edition::v2) {
        size_x = get16(record + 14);
        size_y = get16(record + 16);
    } else {
        v3_layout at{};
        locate_v3(record, limit, &at);  // succeeded inside locate()
        size_x = get16(record + at.finger + 7);
        size_y = get16(record + at.finger + 9);
    }
    const uint32_t fixed = e == edition::v3 ? 7 : 3;
    if (b.length < fixed) return PB_FMR_MALFORMED;
    // Skips the 4 algorithm bytes of v3, so the rest is the same for both editions.
    const uint8_t *d = b.data + (fixed - 3);
    const uint32_t width = d[0], height = d[1], bits = d[2];
    // A zero cell size or depth would divide by zero; more than 255 cells do not fit the grid.
    if (width == 0 || height == 0 || bits == 0 || bits > 8) return PB_FMR_MALFORMED;
    // Partly covered cells at the edge count: 300 pixels with cells of 14 give 313 / 14 = 22
    // columns.
    const uint32_t cols = (size_x + width - 1) / width, rows = (size_y + height - 1) / height;
    if (cols > 255 || rows > 255) return PB_FMR_MALFORMED;
    // These are set before the length check and the allocation, so only PB_FMR_OK says that data
    // matches them.
    quality->cell_width = uint8_t(width);
    quality->cell_height = uint8_t(height);
    quality->cols = uint8_t(cols);
    quality->rows = uint8_t(rows);
    const uint32_t cells = rows * cols;
    if (b.length < fixed + (bits * cells + 7) / 8) return PB_FMR_MALFORMED;
    auto *grid = static_cast<uint8_t *>(lib_malloc(cells ? cells : 1));
    if (!grid) return PB_FMR_NO_MEMORY;
    const uint8_t *packed = d + 3;
    const zonal_coding coding{int32_t(bits)};
    const uint32_t mask = (1u << bits) - 1;
    for (uint32_t i = 0, bit = 0; i < cells; ++i, bit += bits) {
        uint32_t word = packed[bit >> 3];
        // The second byte is read only when the code crosses into it, which keeps the last cell
        // inside the checked length.
        if ((bit & 7) + bits > 8) word |= uint32_t(packed[(bit >> 3) + 1]) << 8;
        grid[i] = coding.decode((word >> (bit & 7)) & mask);
    }
    quality->data = grid;
    return PB_FMR_OK;
}

// Stored codes of 128 and above come back as 0.
int pb_iso19794_2_to_orientation_field(const uint8_t *record, uint32_t size, bal_feature_field *field) {
    return read_field(record, size, field, block_orientation, true);
}

int pb_iso19794_2_to_frequency_field(const uint8_t *record, uint32_t size, bal_feature_field *field) {
    return read_field(record, size, field, block_frequency, false);
}
