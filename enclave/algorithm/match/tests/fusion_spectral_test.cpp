/*
 * Builds spectral parts byte by byte and checks what pb_fusion_spectral_to_matcher makes of them:
 * a 10-byte header, two bytes per cell, then the optional extension, global part and quality. The
 * input helpers lay a part out with or without a length prefix; convert runs the call, copies the
 * record out and frees it, so the tests can compare plain vectors with expected bytes. Later tests
 * cover the codes of refused parts, failing allocations and the short rows-and-columns part read
 * by pb_fusion_idim_to_parts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_fusion.h"
#include "pb_spectral_template.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

using Bytes = std::vector<uint8_t>;

// Main part: byte 0, y offset, H, x offset, W, then H x W cells of cell_bytes bytes, cell k
// being (k, 100 + k[, 0xEE]).
Bytes main_part(uint8_t byte0, int8_t y, uint8_t h, int8_t x, uint8_t w, int cell_bytes) {
    Bytes b = {byte0, uint8_t(y), h, uint8_t(x), w};
    // The counter is an int but the cell bytes are not, so large parts wrap: cell 256 is (0, 100)
    // again. That does no harm to the 200 x 200 part in Refusals, where only the size matters.
    for (int k = 0; k < h * w; ++k) {
        b.push_back(uint8_t(k));
        b.push_back(uint8_t(100 + k));
        if (cell_bytes == 3) b.push_back(0xEE);
    }
    return b;
}

// Puts four bytes before the main part: two zeros left by the vector's zero fill, then the main
// part's length, high byte first. A 2 x 2 part with two-byte cells has 5 + 8 = 13 bytes and gets
// 00 00 00 0D. The extension follows directly and is not counted in that length.
Bytes prefixed(const Bytes &main, const Bytes &extension = {}) {
    Bytes b(4 + main.size() + extension.size());
    b[2] = uint8_t(main.size() >> 8);
    b[3] = uint8_t(main.size());
    std::copy(main.begin(), main.end(), b.begin() + 4);
    std::copy(extension.begin(), extension.end(), b.begin() + 4 + long(main.size()));
    return b;
}

// The outputs start at 99, so one that the converter leaves unwritten does not look like a result
// of 0.
struct Converted {
    int rc;
    Bytes record;
    int32_t y = 99, x = 99;
    uint16_t h = 99, w = 99;
};

Converted convert(const Bytes &part, bool drop = false, const uint8_t *quality = nullptr,
                  const uint8_t *global = nullptr) {
    Converted c;
    uint8_t *record = nullptr;
    uint16_t length = 0;
    c.rc = pb_fusion_spectral_to_matcher(part.data(), uint32_t(part.size()), &record, &length, &c.y, &c.x, &c.h, &c.w,
                                         drop, quality, global);
    // The caller owns the record and must release it with lib_free, so it is copied first. If the
    // pointer is still null after a refusal, the copy stays empty, which is what the refusal tests
    // look for.
    if (record) c.record.assign(record, record + length);
    lib_free(record);
    return c;
}

// Width comes before height here, the reverse of the main part. The offsets are not in the header;
// they come back through y and x.
Bytes record_header(uint8_t cell, uint8_t w, uint8_t h) { return {0x5B, 0xDA, 0x02, cell, 0x01, 0xF4, w, h, 0, 0}; }

// Cells as the record holds them: two bytes each, without the 0xEE of a three-byte input cell.
Bytes cells_of(int n) {
    Bytes b;
    for (int k = 0; k < n; ++k) b.insert(b.end(), {uint8_t(k), uint8_t(100 + k)});
    return b;
}

}  // namespace

// Header (0x13, -2, 6, 3, 4): cell size 3, 6 rows of 4 cells; 58 bytes with either cell form.
TEST(FusionSpectralToMatcher, CellsOfTwoOrThreeBytes) {
    Bytes expected = record_header(3, 4, 6);
    const Bytes cells = cells_of(24);
    expected.insert(expected.end(), cells.begin(), cells.end());
    for (int cell_bytes : {2, 3}) {
        const Bytes part = main_part(0x13, -2, 6, 3, 4, cell_bytes);
        ASSERT_EQ(part.size(), size_t(5 + cell_bytes * 24));
        // The part goes in bare (53 or 77 bytes) and behind its prefix. All four inputs must give
        // the same 10 + 2 * 24 = 58 bytes, because the third byte of a cell is dropped.
        for (const Bytes &form : {part, prefixed(part)}) {
            const Converted c = convert(form);
            ASSERT_EQ(c.rc, 0);
            EXPECT_EQ(c.record.size(), 58u);
            EXPECT_EQ(c.record, expected);
            // The offset byte 0xFE has to be read as signed.
            EXPECT_EQ(c.y, -2);
            EXPECT_EQ(c.x, 3);
            EXPECT_EQ(c.h, 6);
            EXPECT_EQ(c.w, 4);
            EXPECT_EQ(verify_unpack_template(c.record.data(), uint16_t(c.record.size()), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr),
                      0);
        }
    }
    // Without a record output only the header is read.
    const Bytes part = main_part(0x13, -2, 6, 3, 4, 2);
    int32_t y = 0, x = 0;
    uint16_t h = 0, w = 0;
    EXPECT_EQ(pb_fusion_spectral_to_matcher(part.data(), uint32_t(part.size()), nullptr, nullptr, &y, &x, &h, &w, 0,
                                            nullptr, nullptr),
              0);
    EXPECT_EQ(y, -2);
    EXPECT_EQ(w, 4);
}

TEST(FusionSpectralToMatcher, GlobalPartAndQualityFollowTheCells) {
    const uint8_t quality = 77;
    const uint8_t global[4] = {1, 2, 3, 4};
    const Converted c = convert(main_part(0x06, 0, 1, 0, 2, 2), false, &quality, global);
    ASSERT_EQ(c.rc, 0);
    // After the header come four cell bytes, four global bytes and, last, the quality: 19 bytes in
    // all.
    Bytes expected = record_header(6, 2, 1);
    expected.insert(expected.end(), {0, 100, 1, 101, 1, 2, 3, 4, 77});
    EXPECT_EQ(c.record, expected);
    pb_spectral_record view;
    ASSERT_EQ(pb_spectral_record_unpack(c.record.data(), uint16_t(c.record.size()), &view), 0);
    EXPECT_EQ(view.quality, 77);
    ASSERT_NE(view.global, nullptr);
    EXPECT_EQ(view.global[3], 4);
}

TEST(FusionSpectralToMatcher, RawExtensionKeptOrDropped) {
    const uint8_t h = 2, w = 3;
    const int n = h * w;
    // An extension starts with its type, here 1 for raw, and a two-byte length, high byte first.
    // Six cells need 18 * 6 = 108 bytes, which fits the low length byte.
    Bytes extension = {1, 0, uint8_t(18 * n)};
    for (int i = 0; i < 18 * n; ++i) extension.push_back(uint8_t(200 + i % 50));
    const Bytes part = prefixed(main_part(0x08, 0, h, 0, w, 2), extension);
    const Converted kept = convert(part);
    ASSERT_EQ(kept.rc, 0);
    ASSERT_EQ(kept.record.size(), size_t(10 + 20 * n));
    // The extension's own three header bytes are not copied. Its data starts at byte 10 + 2 * 6 =
    // 22 of a 130-byte record.
    EXPECT_TRUE(std::equal(extension.begin() + 3, extension.end(), kept.record.begin() + 10 + 2 * n));
    EXPECT_EQ(convert(part, true).record.size(), size_t(10 + 2 * n));

    // A raw extension of another length, or an unknown type, is no extension.
    Bytes short_ext = extension;
    // Length field and data shrink together to 107, so the extension still lies inside the part.
    // It is passed over for its size and not refused with code 6 as in Refusals.
    short_ext[2] = uint8_t(18 * n - 1);
    short_ext.pop_back();
    EXPECT_EQ(convert(prefixed(main_part(0x08, 0, h, 0, w, 2), short_ext)).record.size(), size_t(10 + 2 * n));
    Bytes other = extension;
    other[0] = 7;
    EXPECT_EQ(convert(prefixed(main_part(0x08, 0, h, 0, w, 2), other)).record.size(), size_t(10 + 2 * n));
}

// One cell (2, 100). Stream 1 codes 01 11 101 100 then four 00: differences 1, -1, 2, -2, 0,
// 0, 0, 0 (bytes 7B 00); stream 2 all 00. Sub-cells (0,0), (0,1), (0,2), (1,0) get the
// orientations 2 + 4, 2 - 4, 2 + 8, 2 - 8 (modulo 256); the rest keep the cell.
TEST(FusionSpectralToMatcher, CodedExtensionExpandsAroundTheCell) {
    const Bytes main = {0x06, 0, 1, 0, 1, 2, 100};
    // The length 8 covers both streams, each a two-byte length followed by two bytes of codes.
    const Bytes coded = {2, 0, 8, /* L1 */ 0, 2, 0x7B, 0x00, /* L2 */ 0, 2, 0x00, 0x00};
    const Converted c = convert(prefixed(main, coded));
    ASSERT_EQ(c.rc, 0);
    Bytes expected = record_header(6, 1, 1);
    expected.insert(expected.end(), {2, 100});
    // A difference moves the first byte of a sub-cell by four times its value, so 2 - 4 wraps to
    // 254 and 2 - 8 to 250. The second byte stays 100.
    expected.insert(expected.end(),
                    {6, 100, 254, 100, 10, 100, /**/ 250, 100, 2, 100, 2, 100, /**/ 2, 100, 2, 100, 2, 100});
    EXPECT_EQ(c.record, expected);

    // All-zero streams: nine sub-cells equal to their cell, for every cell.
    const Bytes two = main_part(0x06, 0, 2, 0, 2, 2);
    // Four cells with eight symbols of two bits each fill 8 bytes per stream, and 2 * (2 + 8) = 20
    // is the length of the extension.
    Bytes zeros = {2, 0, 20, 0, 8};  // 32 symbols of 00 in each stream
    zeros.insert(zeros.end(), 8, 0);
    zeros.insert(zeros.end(), {0, 8});
    zeros.insert(zeros.end(), 8, 0);
    const Converted z = convert(prefixed(two, zeros));
    ASSERT_EQ(z.rc, 0);
    ASSERT_EQ(z.record.size(), size_t(10 + 20 * 4));
    for (int r = 0; r < 6; ++r)
        for (int col = 0; col < 6; ++col) {
            // Sub-cells are stored row by row over the whole 6 x 6 grid, not cell by cell. Row 4,
            // column 1 belongs to cell 1 * 2 + 0 = 2 and sits at byte 10 + 8 + 2 * 25 = 68.
            const int cell = (r / 3) * 2 + col / 3;
            EXPECT_EQ(z.record[10 + 8 + 2 * (r * 6 + col)], cell);
            EXPECT_EQ(z.record[10 + 8 + 2 * (r * 6 + col) + 1], 100 + cell);
        }

    // A stream that claims more bytes than the extension holds is cut at its end; missing
    // symbols are 0, and the second stream (beyond the extension) is absent.
    const Bytes runaway = {2, 0, 4, 0, 200, 0x7B, 0x00};
    const Converted r = convert(prefixed(main, runaway));
    ASSERT_EQ(r.rc, 0);
    // The sub-cells start at byte 12, behind the header and the single cell. They match those of
    // the complete extension because its second stream held only zeros.
    EXPECT_EQ(Bytes(r.record.begin() + 12, r.record.end()), Bytes(expected.begin() + 12, expected.end()));

    // Exactly three bytes after the main part are enough for an extension: a coded one of no
    // bytes, whose missing symbols leave all nine sub-cells equal to the cell.
    const Converted bare = convert(prefixed(main, {2, 0, 0}));
    ASSERT_EQ(bare.rc, 0);
    Bytes nine = record_header(6, 1, 1);
    // Ten pairs: the cell itself and its nine sub-cells.
    for (int k = 0; k < 10; ++k) nine.insert(nine.end(), {2, 100});
    EXPECT_EQ(bare.record, nine);
}

TEST(FusionSpectralToMatcher, Refusals) {
    struct Case {
        const char *name;
        Bytes part;
        int rc;
    };
    const Bytes good = main_part(0x06, 0, 2, 0, 2, 2);
    Bytes beyond = prefixed(good);
    beyond[3] = uint8_t(good.size() + 1);  // L one more than there is
    Bytes ext_beyond = prefixed(good, {2, 0, 9, 1, 2, 3});
    // Fourteen bytes leave nine behind the header, while four cells take 8 or 12.
    Bytes odd = good;
    odd.push_back(0);
    // The codes tell the refusals apart: 4 for the start of the prefix, 5 for the main length, 6
    // for the extension length, and 1 for a main part of the wrong size or a record too long for
    // its 16-bit length.
    const Case cases[] = {
        {"three bytes", {1, 2, 3}, 1},
        {"main part of four bytes", {0, 0, 0, 4, 6, 0, 1, 0}, 1},
        {"length fits neither cell size", odd, 1},
        {"prefix 00 01", {0, 1, 0, 0, 6, 0, 0, 0, 0}, 4},
        {"prefix length beyond the part", beyond, 5},
        {"extension beyond the part", ext_beyond, 6},
        {"record beyond 65535 bytes", main_part(0x06, 0, 200, 0, 200, 2), 1},  // 10 + 80000
    };
    for (const Case &c : cases) {
        const Converted r = convert(c.part);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        EXPECT_TRUE(r.record.empty()) << c.name;
    }
    // Dropping the extension does not look at it.
    EXPECT_EQ(convert(ext_beyond, true).rc, 0);
}

TEST(FusionSpectralToMatcher, AllocationFailuresGiveNoRecord) {
    const Bytes coded = prefixed(main_part(0x06, 0, 2, 0, 3, 2), {2, 0, 8, 0, 2, 0x7B, 0, 0, 2, 0, 0});
    for_each_allocation_failure([&](AllocHook &hook) {
        const Converted c = convert(coded);
        // The run without a failure proves that this input does convert, to 10 + 20 * 6 = 130
        // bytes.
        if (hook.failures() > 0) {
            EXPECT_EQ(c.rc, 9);
            EXPECT_TRUE(c.record.empty());
        } else {
            EXPECT_EQ(c.rc, 0);
            EXPECT_EQ(c.record.size(), size_t(10 + 20 * 6));
        }
    });
}

TEST(FusionIdimToParts, RowsColumnsAndOptionalQuality) {
    struct Case {
        Bytes part;
        int rc;
        uint16_t rows, cols;
        uint8_t quality;
    };
    // Rows and columns are stored low byte first, unlike the lengths in a spectral part: 2C 01 is
    // 0x012C = 300. The last two cases are refused, one for having four bytes and one for starting
    // with 2.
    const Case cases[] = {
        {{1, 0x2C, 0x01, 0xC8, 0x00}, 0, 300, 200, 0},  // exactly 5 bytes: no quality
        {{1, 0x2C, 0x01, 0xC8, 0x00, 61}, 0, 300, 200, 61},
        {{1, 0x2C, 0x01, 0xC8}, 5, 0, 0, 0},
        {{2, 0x2C, 0x01, 0xC8, 0x00, 61}, 5, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Starting at 9 shows that a refused part sets all three outputs to 0.
        uint16_t rows = 9, cols = 9;
        uint8_t quality = 9;
        EXPECT_EQ(pb_fusion_idim_to_parts(c.part.data(), uint32_t(c.part.size()), &rows, &cols, &quality), c.rc);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(cols, c.cols);
        EXPECT_EQ(quality, c.quality);
    }
    // Rows and columns only as a pair.
    const Bytes part = {1, 0x2C, 0x01, 0xC8, 0x00, 61};
    uint16_t rows = 9;
    uint8_t quality = 0;
    // Without a columns pointer the rows stay untouched, yet the call succeeds and still delivers
    // the quality.
    EXPECT_EQ(pb_fusion_idim_to_parts(part.data(), 6, &rows, nullptr, &quality), 0);
    EXPECT_EQ(rows, 9);
    EXPECT_EQ(quality, 61);
}
