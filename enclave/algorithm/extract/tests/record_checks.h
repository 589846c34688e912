#ifndef HALVO_EXTRACT_TESTS_RECORD_CHECKS_H
#define HALVO_EXTRACT_TESTS_RECORD_CHECKS_H

// Checks of the records the extractors write.
//
// An independent structural check of ISO/IEC 19794-2 (2005 and 2011) and ANSI INCITS 378
// (2004 and "030") finger minutiae records, written from the records' byte layout, not from
// the library's readers: every length field agrees with the bytes, fixed fields hold their
// values, every minutia lies inside the image and has a valid type, and the ISO extended data
// area is a sequence of well-formed blocks that ends exactly at the record's end. On success
// the minutiae and image size read from the bytes are returned.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvo_test_bytes.h"
#include "minutiae.h"
#include "pb_compact_card.h"

namespace halvo::test {

enum class Layout { Iso2005, Iso2011, Ansi2004, Ansi030 };

struct LaidOut {
    uint32_t cols = 0, rows = 0;
    std::vector<bal_minutia> minutiae;  // angle: byte angle for ISO, the stored 2-degree unit for ANSI
    std::vector<uint16_t> block_types;  // ISO extended data blocks in order
};

namespace layout_detail {

inline uint32_t be16(const Bytes &b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
inline uint32_t be32(const Bytes &b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// Minutiae of n x 6 bytes at `at`.
inline testing::AssertionResult minutiae(const Bytes &b, size_t at, uint32_t n, bool ansi, LaidOut *out) {
    for (uint32_t i = 0; i < n; ++i) {
        const size_t p = at + 6 * size_t(i);
        const uint32_t type = b[p] >> 6, x = (b[p] & 0x3F) << 8 | b[p + 1], y = (b[p + 2] & 0x3F) << 8 | b[p + 3];
        if (type != 1 && type != 2) return testing::AssertionFailure() << "minutia " << i << " type " << type;
        if (b[p + 2] & 0xC0) return testing::AssertionFailure() << "minutia " << i << " reserved y bits set";
        if (x >= out->cols || y >= out->rows)
            return testing::AssertionFailure()
                   << "minutia " << i << " at (" << y << ", " << x << ") outside " << out->rows << " x " << out->cols;
        if (ansi && b[p + 4] > 179) return testing::AssertionFailure() << "minutia " << i << " direction " << +b[p + 4];
        if (b[p + 5] > 100) return testing::AssertionFailure() << "minutia " << i << " quality " << +b[p + 5];
        out->minutiae.push_back({int16_t(y), int16_t(x), b[p + 4], uint8_t(type), b[p + 5], 0});
    }
    return testing::AssertionSuccess();
}

// The data length a zonal quality block must have: its fixed part and the packed cells of a
// grid that covers the image.
inline uint32_t zonal_length(const uint8_t *d, uint32_t fixed, const LaidOut &r) {
    const uint32_t w = d[fixed - 3], h = d[fixed - 2], bits = d[fixed - 1];
    if (w == 0 || h == 0 || bits == 0 || bits > 8) return 0;
    const uint32_t cells = ((r.cols + w - 1) / w) * ((r.rows + h - 1) / h);
    return fixed + (bits * cells + 7) / 8;
}

// Core and delta data: a count nibble and 4 or 5 bytes per core, a count nibble and 4 or 7
// bytes per delta; the data must end exactly there.
inline bool ref_points_fit(const uint8_t *d, uint32_t length) {
    uint32_t at = 0;
    for (uint32_t extra : {1u, 3u}) {
        if (at >= length || (d[at] & 0xF0)) return false;
        const uint32_t n = d[at++] & 0x0F;
        for (uint32_t i = 0; i < n; ++i) {
            if (at + 4 > length) return false;
            at += (d[at] & 0xC0) ? 4 + extra : 4;
        }
    }
    return at == length;
}

inline testing::AssertionResult extended_data(const Bytes &b, size_t at, bool iso2011, LaidOut *out) {
    if (at + 2 > b.size()) return testing::AssertionFailure() << "no extended data length";
    const uint32_t total = be16(b, at);
    at += 2;
    if (at + total != b.size())
        return testing::AssertionFailure()
               << "extended data length " << total << " but " << (b.size() - at) << " bytes follow";
    while (at < b.size()) {
        if (at + 4 > b.size()) return testing::AssertionFailure() << "truncated block header";
        const uint32_t type = be16(b, at), length = be16(b, at + 2);
        const uint8_t *d = b.data() + at + 4;
        if (at + 4 + length > b.size()) return testing::AssertionFailure() << "block " << type << " runs past the end";
        bool ok = false;
        switch (type) {
            case 0x0002:
                ok = ref_points_fit(d, length);
                break;
            case 0x0003: {
                const uint32_t fixed = iso2011 ? 7 : 3;
                ok = length >= fixed && (!iso2011 || (d[0] == 0 && d[1] == 0x0B)) &&
                     zonal_length(d, fixed, *out) == length;
                break;
            }
            case 0xED0F:
            case 0xEDFF:
                ok = length >= 7 && length == 7u + uint32_t(d[5]) * d[6];
                break;
            default:
                return testing::AssertionFailure() << "unknown block type " << type;
        }
        if (!ok) return testing::AssertionFailure() << "block " << type << " of " << length << " bytes is malformed";
        out->block_types.push_back(uint16_t(type));
        at += 4 + length;
    }
    return testing::AssertionSuccess();
}

inline bool header(const Bytes &b, const char *version) {
    return b.size() >= 8 && b[0] == 'F' && b[1] == 'M' && b[2] == 'R' && b[3] == 0 && b[4] == uint8_t(version[0]) &&
           b[5] == uint8_t(version[1]) && b[6] == uint8_t(version[2]) && b[7] == 0;
}

}  // namespace layout_detail

inline testing::AssertionResult check_layout(const Bytes &b, Layout layout, LaidOut *out) {
    using namespace layout_detail;
    *out = LaidOut{};
    const bool ansi = layout == Layout::Ansi2004 || layout == Layout::Ansi030;
    const bool v3 = layout == Layout::Iso2011 || layout == Layout::Ansi030;
    if (!header(b, v3 ? "030" : " 20")) return testing::AssertionFailure() << "bad format identifier or version";
    // Offsets of the fixed fields: image size, resolutions, finger views, count, first minutia.
    size_t size_x = 0, res_x = 0, res_y = 0, count = 0;
    switch (layout) {
        case Layout::Iso2005:
            if (b.size() < 30 || be32(b, 8) != b.size()) return testing::AssertionFailure() << "record length";
            if (b[22] != 1 || b[23] != 0) return testing::AssertionFailure() << "finger views";
            size_x = 14, res_x = 18, res_y = 20, count = 27;
            break;
        case Layout::Iso2011:
            if (b.size() < 54 || be32(b, 8) != b.size()) return testing::AssertionFailure() << "record length";
            if (be16(b, 12) != 1 || b[14] != 0) return testing::AssertionFailure() << "representations";
            if (be32(b, 15) != b.size() - 15) return testing::AssertionFailure() << "representation length";
            if (b[33] != 1 || be16(b, 35) != 0x000B) return testing::AssertionFailure() << "quality block";
            if (b[50] >> 4 != 6) return testing::AssertionFailure() << "minutia field length";
            size_x = 46, res_x = 41, res_y = 43, count = 51;
            break;
        case Layout::Ansi2004:
            if (b.size() < 32 || be16(b, 8) != b.size()) return testing::AssertionFailure() << "record length";
            if (b[24] != 1) return testing::AssertionFailure() << "finger views";
            size_x = 16, res_x = 20, res_y = 22, count = 29;
            break;
        case Layout::Ansi030:
            if (b.size() < 40 || be32(b, 8) != b.size()) return testing::AssertionFailure() << "record length";
            if (b[19] != 1) return testing::AssertionFailure() << "finger views";
            size_x = 29, res_x = 33, res_y = 35, count = 37;
            break;
    }
    if (be16(b, res_x) != 197 || be16(b, res_y) != 197) return testing::AssertionFailure() << "resolution";
    out->cols = be16(b, size_x);
    out->rows = be16(b, size_x + 2);
    const uint32_t n = b[count];
    const size_t first = count + 1, ext = first + 6 * size_t(n);
    if (ext + 2 > b.size()) return testing::AssertionFailure() << n << " minutiae do not fit";
    testing::AssertionResult r = minutiae(b, first, n, ansi, out);
    if (!r) return r;
    if (ansi) {
        if (be16(b, ext) != 0 || ext + 2 != b.size()) return testing::AssertionFailure() << "ANSI extended data";
        return testing::AssertionSuccess();
    }
    return extended_data(b, ext, v3, out);
}

// What a format keeps of a minutia: ISO records all of it; ANSI records directions of 2 degrees
// (a byte angle moves by at most 1); cards positions of 0.1 mm (at most a pixel off), directions
// of 64ths of a turn (at most 2 off), no qualities, and at most 128 minutiae.
enum class Precision { Exact, AnsiAngle, Card };

// The minutiae read back from a record equal the ones written, in order, as far as the format
// keeps them.
inline void expect_same_minutiae(const minutiae_set &want, const minutiae_set &got, Precision p) {
    const int count = p == Precision::Card ? std::min<int>(want.count, PB_CC_MAX_MINUTIAE) : want.count;
    ASSERT_EQ(got.count, count);
    const int position = p == Precision::Card ? 1 : 0, angle = p == Precision::Exact ? 0 : p == Precision::Card ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        const bal_minutia &a = want.minutiae[i], &b = got.minutiae[i];
        SCOPED_TRACE(i);
        EXPECT_LE(std::abs(a.y - b.y), position);
        EXPECT_LE(std::abs(a.x - b.x), position);
        EXPECT_LE(std::abs(int8_t(uint8_t(a.angle - b.angle))), angle);
        EXPECT_EQ(a.type, b.type);
        if (p != Precision::Card) {
            EXPECT_EQ(a.quality, b.quality);
        }
    }
}

}  // namespace halvo::test

#endif
