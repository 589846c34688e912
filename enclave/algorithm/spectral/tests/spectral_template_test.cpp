/*
 * Checks how a spectral record is unpacked, sealed, sized and laid out as a padded canvas. A
 * record is a 10-byte header, a grid of two-byte cells and an optional tail, and the tail carries
 * no tags: its length alone decides which parts are present. The tests therefore build records
 * with chosen tails, damaged bytes or sizes near the 16-bit limit, and compare the return code and
 * the pointers into the record with hand-computed offsets.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "halvo_spectral_records.h"
#include "halvo_test_bytes.h"
#include "pb_spectral_template.h"

using halvo::test::Bytes;
using halvo::test::length_of;
using halvo::test::spectral_record;
using halvo::test::uniform_cells;

namespace {

// One tail length and what unpacking must make of it. In rows with rc 1 only the return code and
// the quality are checked; extension and global there just show how far the reading gets.
struct TailCase {
    const char *name;
    uint8_t w, h;
    uint32_t tail;  // bytes after the cell grid
    int rc;
    bool extension, global;
    uint8_t quality;
};

// Greedy reading of the tail: extension (18 W H bytes) first, then the global block when more
// than 3 bytes remain, then exactly one quality byte or nothing.
const TailCase kTails[] = {
    {"empty grid", 0, 0, 0, 0, true, false, 0},  // a zero-byte extension is always present
    {"empty grid, quality", 0, 0, 1, 0, true, false, 0x77},
    {"no tail", 2, 1, 0, 0, false, false, 0},
    {"quality", 2, 1, 1, 0, false, false, 0x77},
    {"two bytes", 2, 1, 2, 1, false, false, 0},
    {"three bytes", 2, 1, 3, 1, false, false, 0},
    {"global", 2, 1, 4, 0, false, true, 0},
    {"global, quality", 2, 1, 5, 0, false, true, 0x77},
    {"six bytes", 2, 1, 6, 1, false, true, 0},
    {"extension", 2, 1, 36, 0, true, false, 0},
    {"extension, quality", 2, 1, 37, 0, true, false, 0x77},
    {"extension, two bytes", 2, 1, 38, 1, true, false, 0},
    {"extension, global", 2, 1, 40, 0, true, true, 0},
    {"extension, global, quality", 2, 1, 41, 0, true, true, 0x77},
    {"extension, six bytes", 2, 1, 42, 1, true, true, 0},
};

// Empty fixture that only carries the table row into the test body.
class RecordTail : public testing::TestWithParam<TailCase> {};

TEST_P(RecordTail, PartsFollowFromTheTailLength) {
    const TailCase &c = GetParam();
    Bytes tail(c.tail, 0x11);
    // Only the last byte is 0x77, so a quality read from any other place in the tail would show up
    // as 0x11.
    if (c.tail) tail.back() = 0x77;
    const Bytes r = spectral_record(c.w, c.h, uniform_cells(c.w, c.h, 3, 40), tail, 6, 250);
    pb_spectral_record v{};
    ASSERT_EQ(pb_spectral_record_unpack(r.data(), length_of(r), &v), c.rc);
    // Checked before the early return because a refused record must report 0 as well: with a
    // two-byte tail the last byte is 0x77, yet the quality stays 0.
    EXPECT_EQ(v.quality, c.quality);
    if (c.rc != 0) return;
    EXPECT_EQ(v.columns, c.w);
    EXPECT_EQ(v.rows, c.h);
    EXPECT_EQ(v.cell_size, 6);
    EXPECT_EQ(v.resolution, 250);
    // For the 2 x 1 grid this is 14. With a 36-byte extension the global block then starts at 50.
    const uint32_t grid_end = 10 + 2u * c.w * c.h;
    EXPECT_EQ(v.cells, r.data() + 10);
    // For an empty grid the extension pointer is set although the part has no bytes, so a pointer
    // that is not null does not mean there is something to read.
    EXPECT_EQ(v.extension, c.extension ? r.data() + grid_end : nullptr);
    EXPECT_EQ(v.global, c.global ? r.data() + grid_end + (c.extension ? 18u * c.w * c.h : 0) : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Spectral, RecordTail, testing::ValuesIn(kTails),
                         [](const testing::TestParamInfo<TailCase> &i) {
                             std::string s = i.param.name;
                             // Test names may hold only letters, digits and underscores, so
                             // "global, quality" becomes "global__quality". Names must stay
                             // distinct after this replacement. The cast is needed because isalnum
                             // is undefined for negative char values.
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

TEST(SpectralRecord, HeaderRefusals) {
    const Bytes good = spectral_record(1, 1, {10, 40}, {}, 8, 250);
    // The unchanged record has to pass first, otherwise the refusals below would prove nothing.
    // The call also shows that every output may be null.
    ASSERT_EQ(verify_unpack_template(good.data(), length_of(good), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
              0);
    struct {
        const char *name;
        size_t offset;
        uint8_t value;
    } const cases[] = {{"magic 0", 0, 0x5C},  {"magic 1", 1, 0xDB},   {"version 3", 2, 3},
                       {"cell size 0", 3, 0}, {"resolution 0", 5, 0}, {"rows beyond the length", 7, 2}};
    // Each case changes one byte of a fresh copy. Clearing byte 5 is enough for resolution 0
    // because 250 is stored as 00 FA; two rows would need 14 bytes where the record has 12.
    for (const auto &c : cases) {
        Bytes r = good;
        r[c.offset] = c.value;
        EXPECT_EQ(pb_spectral_record_unpack(r.data(), length_of(r), nullptr), 1) << c.name;
    }
    // One byte short of the header.
    EXPECT_EQ(pb_spectral_record_unpack(good.data(), 9, nullptr), 1);
    EXPECT_EQ(pb_spectral_record_unpack(nullptr, 12, nullptr), 1);
}

// Sizes that a 16-bit computation wraps: 10 + 2 x 255 x 255 = 130060 is 64524 modulo 65536, and
// 18 x 61 x 61 = 66978 is 1442 modulo 65536. Read in 16 bits, both records would pass and the
// matcher would read beyond them.
TEST(SpectralRecord, SizesDoNotWrapAt16Bits) {
    // The buffer is exactly as long as the wrapped size, so a 16-bit length check would accept it.
    Bytes big(64524, 0);
    big[0] = 0x5B, big[1] = 0xDA, big[2] = 2, big[3] = 8, big[5] = 250, big[6] = 255, big[7] = 255;
    EXPECT_EQ(pb_spectral_record_unpack(big.data(), length_of(big), nullptr), 1);

    // The tail is exactly the wrapped extension size. Computed in full, the extension does not
    // fit, so the 1442 bytes are too many for a global block and a quality byte.
    const Bytes r = spectral_record(61, 61, uniform_cells(61, 61, 0, 50), Bytes(1442, 0));
    pb_spectral_record v{};
    EXPECT_EQ(pb_spectral_record_unpack(r.data(), length_of(r), &v), 1);
    EXPECT_EQ(v.extension, nullptr);
}

TEST(SpectralRecord, CheckByte) {
    // 5B ^ DA ^ 02 ^ 08 ^ 00 ^ FA ^ 01 ^ 01 ^ 10 ^ 40 = 21.
    Bytes r = spectral_record(1, 1, {0x10, 0x40}, {}, 8, 250);
    // Sealing must come last, since the check covers the header and the cells; a later change to
    // either makes the record unreadable.
    pb_spectral_record_seal(r.data(), length_of(r));
    EXPECT_EQ(r[8], 0x00);
    EXPECT_EQ(r[9], 0x21);
    EXPECT_EQ(r, spectral_record(1, 1, {0x10, 0x40}, {}, 8, 250, true));
    ASSERT_EQ(pb_spectral_record_unpack(r.data(), length_of(r), nullptr), 0);
    // The loop includes bytes 8 and 9, so the stored check is itself protected, its zero high byte
    // too.
    for (size_t i = 0; i < r.size(); ++i) {
        Bytes bad = r;
        bad[i] ^= 0x80;
        EXPECT_EQ(pb_spectral_record_unpack(bad.data(), length_of(bad), nullptr), 1) << "byte " << i;
    }
    // A failure from the check on keeps the quality 0.
    Bytes q = spectral_record(1, 1, {0x10, 0x40}, {0x55}, 8, 250, true);
    // Changes a cell byte only, which leaves the sizes sound, so it is the check that refuses the
    // record.
    q[10] ^= 1;
    pb_spectral_record v{};
    v.quality = 9;
    EXPECT_EQ(pb_spectral_record_unpack(q.data(), length_of(q), &v), 1);
    EXPECT_EQ(v.quality, 0);
    uint8_t quality = 9;  // the reader itself clears it before the check
    EXPECT_EQ(verify_unpack_template(q.data(), length_of(q), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     &quality, nullptr),
              1);
    EXPECT_EQ(quality, 0);
}

TEST(SpectralRecord, WriterHelpers) {
    uint8_t header[10];
    pb_spectral_record_write_header(header, 6, 0x01F4, 13, 12);
    // The resolution is stored high byte first, and the two check bytes are written as 0 for
    // sealing to fill in.
    EXPECT_EQ(Bytes(header, header + 10), (Bytes{0x5B, 0xDA, 0x02, 6, 0x01, 0xF4, 13, 12, 0, 0}));
    EXPECT_EQ(pb_spectral_record_size(13, 12, false, false, true), 10u + 312 + 1);
    EXPECT_EQ(pb_spectral_record_size(13, 12, true, true, false), 10u + 312 + 2808 + 4);
    // The largest grid with every part takes 1300515 bytes, so the size has to be computed in 32
    // bits.
    EXPECT_EQ(pb_spectral_record_size(255, 255, true, true, true), 10u + 20 * 65025 + 5);
}

TEST(SpectralCanvas, RowsArePaddedWithEightZeroCells) {
    const Bytes cells = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 3 x 2
    // The 0xEE filling reveals padding that is left unwritten. The size is 2 x (3 + 8) x 2 = 44.
    Bytes canvas(44, 0xEE);
    ASSERT_EQ(align8_feature_canvas(cells.data(), 3, 2, canvas.data()), 44u);
    Bytes expected(44, 0);
    // A padded row is 22 bytes long, so the second row starts there and not at 6.
    for (int i = 0; i < 6; ++i) expected[i] = cells[i], expected[22 + i] = cells[6 + i];
    EXPECT_EQ(canvas, expected);
    EXPECT_EQ(align8_feature_canvas(cells.data(), 3, 0, canvas.data()), 0u);
    // With no columns there are no cells to read, so a null source is accepted, but both rows
    // still get their 16 bytes of padding.
    EXPECT_EQ(align8_feature_canvas(nullptr, 0, 2, canvas.data()), 32u);
    EXPECT_EQ(pb_spectral_canvas_bytes(13, 13), 546u);
}

}  // namespace
