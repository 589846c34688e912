/*
 * Pins down the exact bytes, status codes and field values of ISO/IEC 19794-2 minutiae records in
 * their 2005 and 2011 editions. Hand-written byte vectors are the reference: writer output is
 * compared with them, readers are fed them, and damaged copies must be refused. The tests patch
 * those vectors at fixed offsets, so a change of layout in expected_v2() or expected_v3() moves
 * the offsets used further down. The later tests append optional blocks, through the library's
 * extend calls or by hand with with_block(), and read them back. Around a successful extend call,
 * ownership leaves the Record guard and returns to it, because the call may replace the buffer.
 */
#include "pb_iso19794.h"
#include "pb_iso19794_ext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "halvo_test_alloc.h"
#include "halvo_test_bytes.h"
#include "lib_memory.h"
#include "minutiae_fixtures.h"

namespace {

using namespace halvo::test;

using Record = Owned;

// The size comes from the record's own length field, so a writer that stored a wrong length also
// fails the byte comparison.
Bytes record_bytes(const Record &r) { return bytes_of(r.get(), pb_iso19794_2_get_length(r.get())); }

// The two minutiae as both editions encode them: type in bits 7-6, 14-bit x and y,
// byte angle, quality.
const Bytes small_minutiae = {0x41, 0x23, 0x00, 0x45, 0xC8, 0x3C, 0xBF, 0xFF, 0x01, 0x00, 0x07, 0x64};

// Offsets that other tests patch: total length at 8 to 11, width 300 at 14, height 400 at 16, X
// and Y resolution at 18 and 20, finger position at 24, image quality at 26, minutia count at 27.
// Two minutiae of 6 bytes follow from 28, then the 2-byte extended data length at 40, which gives
// 28 + 12 + 2 = 42. Multi-byte numbers are big-endian.
Bytes expected_v2() {
    return concat({Bytes{'F', 'M',  'R',  0,    ' ',  '2',  '0',  0,    0,    0, 0, 42, 0,
                         0,   0x01, 0x2C, 0x01, 0x90, 0x00, 0xC5, 0x00, 0xC5, 1, 0, 3,  13 /* 29 AND 0x0F */,
                         77,  2},
                   small_minutiae, Bytes{0, 0}});
}

// The general header takes 15 bytes: total length at 8, number of representations at 12,
// certification flag at 14. The representation starts at 15 with its own length, 66 - 15 = 51. Its
// quality block count is at 33 and the one 5-byte block at 34 to 38, so the finger position falls
// at 39. The high half of byte 50 gives 6 bytes per minutia, byte 51 the count, and the minutiae
// start at 52.
Bytes expected_v3() {
    return concat({Bytes{'F', 'M', 'R', 0, '0', '3', '0', 0, 0, 0, 0, 66, 0, 1, 0, 0, 0, 0, 51}, Bytes(9, 0xFF),
                   Bytes{0, 0x00, 0x0B, 0x01, 0x20, 1,  77,   0x00, 0x0B, 0,    0,    3,
                         0, 0x00, 0xC5, 0x00, 0xC5, 29, 0x01, 0x2C, 0x01, 0x90, 0x60, 2},
                   small_minutiae, Bytes{0, 0}});
}

// The returned guard takes over the buffer. The check does not stop the caller, so after a failed
// write the guard may hold null.
Record write_v2(const minutiae_set &s) {
    uint8_t *r = nullptr;
    EXPECT_EQ(pb_minutiastruct_to_iso19794_2_v2(&s, &r), PB_FMR_OK);
    return Record(r);
}

Record write_v3(const minutiae_set &s) {
    uint8_t *r = nullptr;
    EXPECT_EQ(pb_minutiastruct_to_iso19794_2_v3(&s, &r), PB_FMR_OK);
    return Record(r);
}

// The order of the arguments matters: a is the reference and b is what a reader produced. Only b
// is checked for local quality, which the records do not carry, so a reader has to fill in 5
// itself. The fatal count check comes first because the loop indexes both arrays up to a.count.
void expect_same_minutiae(const minutiae_set &a, const minutiae_set &b) {
    ASSERT_EQ(a.count, b.count);
    for (int i = 0; i < a.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.minutiae[i].x, b.minutiae[i].x);
        EXPECT_EQ(a.minutiae[i].y, b.minutiae[i].y);
        EXPECT_EQ(a.minutiae[i].angle, b.minutiae[i].angle);
        EXPECT_EQ(a.minutiae[i].type, b.minutiae[i].type);
        EXPECT_EQ(a.minutiae[i].quality, b.minutiae[i].quality);
        EXPECT_EQ(b.minutiae[i].local_quality, 5);
    }
}

TEST(Iso19794Record, WritesKnownBytesInBothEditions) {
    const minutiae_set s = small_set();
    EXPECT_EQ(record_bytes(write_v2(s)), expected_v2());
    EXPECT_EQ(record_bytes(write_v3(s)), expected_v3());
    uint8_t *r = nullptr;
    ASSERT_EQ(pb_minutiastruct_to_iso19794_2(&s, &r), PB_FMR_OK);  // the unsuffixed writer is the 2005 one
    // This buffer has no Record guard, so the fixed size 42 is used here and the memory is
    // released by hand.
    EXPECT_EQ(bytes_of(r, 42), expected_v2());
    lib_free(r);
}

TEST(Iso19794Record, ReadsBackWhatWasWritten) {
    const minutiae_set s = small_set();
    const Bytes v2 = expected_v2(), v3 = expected_v3();

    minutiae_set a{};
    // The 2005 record keeps four bits of the impression type, so 29 in the source set comes back
    // as 13, while the 2011 reader below returns 29.
    ASSERT_EQ(pb_iso19794_2_v2_to_minutiastruct(v2.data(), uint32_t(v2.size()), &a), PB_FMR_OK);
    expect_same_minutiae(s, a);
    EXPECT_EQ(a.rows, 400);
    EXPECT_EQ(a.cols, 300);
    EXPECT_EQ(a.resolution, 197);
    EXPECT_EQ(a.product_id, 0x01030000u);  // the 2005 edition carries none
    EXPECT_EQ(a.finger_position, 3);
    EXPECT_EQ(a.impression_type, 13);
    EXPECT_EQ(a.image_quality, 77);

    minutiae_set b{};
    ASSERT_EQ(pb_iso19794_2_v3_to_minutiastruct(v3.data(), uint32_t(v3.size()), &b), PB_FMR_OK);
    expect_same_minutiae(s, b);
    EXPECT_EQ(b.rows, 400);
    EXPECT_EQ(b.cols, 300);
    EXPECT_EQ(b.product_id, 0x000B0120u);
    EXPECT_EQ(b.impression_type, 29);
    EXPECT_EQ(b.image_quality, 77);

    // The dispatcher picks the edition; each edition's reader refuses the other.
    minutiae_set c{};
    // The same struct is filled twice, so the second product id check also shows that a later read
    // replaces what an earlier one left behind.
    EXPECT_EQ(pb_iso19794_2_to_minutiastruct(v3.data(), uint32_t(v3.size()), &c), PB_FMR_OK);
    EXPECT_EQ(c.product_id, 0x000B0120u);
    EXPECT_EQ(pb_iso19794_2_to_minutiastruct(v2.data(), uint32_t(v2.size()), &c), PB_FMR_OK);
    EXPECT_EQ(c.product_id, 0x01030000u);
    EXPECT_EQ(pb_iso19794_2_v2_to_minutiastruct(v3.data(), uint32_t(v3.size()), &c), PB_FMR_BAD_RECORD);
    EXPECT_EQ(pb_iso19794_2_v3_to_minutiastruct(v2.data(), uint32_t(v2.size()), &c), PB_FMR_BAD_RECORD);
}

// With no minutiae the fixed parts remain: 28 + 2 = 30 bytes for 2005 and 52 + 2 = 54 for 2011,
// where the last two bytes are the extended data length.
TEST(Iso19794Record, EmptySetGivesMinimalRecords) {
    minutiae_set s = small_set();
    s.count = 0;
    Record v2 = write_v2(s), v3 = write_v3(s);
    ASSERT_EQ(pb_iso19794_2_get_length(v2.get()), 30u);
    ASSERT_EQ(pb_iso19794_2_get_length(v3.get()), 54u);
    // The target starts with a non-zero count, so the zero found afterwards must have been written
    // by the reader.
    minutiae_set a = small_set();
    EXPECT_EQ(pb_iso19794_2_to_minutiastruct(v2.get(), 30, &a), PB_FMR_OK);
    EXPECT_EQ(a.count, 0);
    a = small_set();
    EXPECT_EQ(pb_iso19794_2_to_minutiastruct(v3.get(), 54, &a), PB_FMR_OK);
    EXPECT_EQ(a.count, 0);
}

TEST(Iso19794Record, WritersRefuseOtherResolutionsWithoutAllocating) {
    minutiae_set s = small_set();
    s.resolution = 250;
    // The hook is created after the set is prepared, so its count covers the three writer calls.
    // Zero allocations means the resolution is checked before a buffer is requested.
    halvo::test::AllocHook hook;
    uint8_t *r = nullptr;
    EXPECT_EQ(pb_minutiastruct_to_iso19794_2_v2(&s, &r), PB_FMR_MALFORMED);
    EXPECT_EQ(pb_minutiastruct_to_iso19794_2(&s, &r), PB_FMR_MALFORMED);
    EXPECT_EQ(pb_minutiastruct_to_iso19794_2_v3(&s, &r), PB_FMR_MALFORMED);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(hook.allocations(), 0);
}

TEST(Iso19794Record, WritersReportNoMemoryAndLeakNothing) {
    const minutiae_set s = small_set();
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        uint8_t *a = nullptr, *b = nullptr;
        const int ra = pb_minutiastruct_to_iso19794_2_v2(&s, &a);
        // Sampled between the two calls to tell which writer met the failure. The expectations
        // assume at most one failure in a run: if the first writer was refused, the second one
        // must succeed.
        const bool a_refused = hook.failures() > 0;
        const int rb = pb_minutiastruct_to_iso19794_2_v3(&s, &b);
        EXPECT_EQ(ra, a_refused ? PB_FMR_NO_MEMORY : PB_FMR_OK);
        EXPECT_EQ(rb, hook.failures() > 0 && !a_refused ? PB_FMR_NO_MEMORY : PB_FMR_OK);
        // The output pointer must be null exactly when the call failed. That is why both pointers
        // can go to lib_free() below whatever happened.
        EXPECT_EQ(ra == PB_FMR_OK, a != nullptr);
        EXPECT_EQ(rb == PB_FMR_OK, b != nullptr);
        lib_free(a);
        lib_free(b);
    });
}

TEST(Iso19794Record, QualitiesAbove100ReadAsZeroIn2011Edition) {
    Bytes v3 = expected_v3();
    // Minutiae start at 52 and the quality is the sixth byte of a minutia, hence + 5. 101 is the
    // smallest value out of range, and the second minutia keeps 100 to show that the limit itself
    // is still accepted.
    v3[52 + 5] = 101;  // first minutia
    v3[34] = 150;      // quality score of the first quality block
    minutiae_set a{};
    ASSERT_EQ(pb_iso19794_2_v3_to_minutiastruct(v3.data(), uint32_t(v3.size()), &a), PB_FMR_OK);
    EXPECT_EQ(a.minutiae[0].quality, 0);
    EXPECT_EQ(a.minutiae[1].quality, 100);
    EXPECT_EQ(a.image_quality, 0);
}

TEST(Iso19794Record, NoQualityBlockMeansNoImageQuality) {
    // The 2011 record without its quality block: F moves from 39 to 34, and offset 34 is
    // then the finger position, not a quality score.
    Bytes v3 = expected_v3();
    // Removing 5 bytes leaves 61, so the total length becomes 61 and the representation length 61
    // - 15 = 46. Both must be corrected along with the block count, otherwise the record is
    // refused for its lengths and the missing quality is never tested.
    v3.erase(v3.begin() + 34, v3.begin() + 39);
    v3[33] = 0;
    v3[11] = uint8_t(v3.size());
    v3[18] = uint8_t(v3.size() - 15);
    ASSERT_EQ(pb_is_iso19794_2(v3.data(), uint32_t(v3.size())), PB_FMR_OK);
    minutiae_set a{};
    ASSERT_EQ(pb_iso19794_2_to_minutiastruct(v3.data(), uint32_t(v3.size()), &a), PB_FMR_OK);
    EXPECT_EQ(a.image_quality, 0);
    EXPECT_EQ(a.finger_position, 3);
    expect_same_minutiae(small_set(), a);
}

TEST(Iso19794Record, UnequalResolutionsGive13) {
    Bytes v2 = expected_v2();
    // Only the low byte of the big-endian value changes, giving 196 against 197 in X. The later
    // case with 200 in both directions shows that equality is not enough.
    v2[21] = 196;  // Y resolution
    minutiae_set a{};
    EXPECT_EQ(pb_iso19794_2_to_minutiastruct(v2.data(), uint32_t(v2.size()), &a), PB_FMR_BAD_RESOLUTION);
    v2[21] = 0xC5;
    v2[19] = v2[21] = 200;  // equal but not 197
    EXPECT_EQ(pb_iso19794_2_to_minutiastruct(v2.data(), uint32_t(v2.size()), &a), PB_FMR_BAD_RESOLUTION);
    Bytes v3 = expected_v3();
    v3[44] = 196;  // vertical sampling rate
    EXPECT_EQ(pb_iso19794_2_to_minutiastruct(v3.data(), uint32_t(v3.size()), &a), PB_FMR_BAD_RESOLUTION);
}

// The query receives no buffer size, so it has to rely on the header bytes. A result of 0 means
// that the format or version bytes were not recognised.
TEST(Iso19794Record, LengthQueryNeedsTheHeader) {
    Bytes v2 = expected_v2();
    EXPECT_EQ(pb_iso19794_2_get_length(v2.data()), 42u);
    v2[7] = 1;
    EXPECT_EQ(pb_iso19794_2_get_length(v2.data()), 0u);
    Bytes v3 = expected_v3();
    // A space is 0x20 and '0' is 0x30, so the two differ in one bit, which the mask has to ignore.
    // The digit '1' at offset 6 is still refused.
    v3[4] = ' ';  // " 30" passes the masked test as well
    EXPECT_EQ(pb_iso19794_2_get_length(v3.data()), 66u);
    v3[6] = '1';
    EXPECT_EQ(pb_iso19794_2_get_length(v3.data()), 0u);
}

// A 2011 record with a second representation: the first is the written one, the second a
// bare 34-byte representation.
Bytes two_representations() {
    Bytes b = expected_v3();
    b.insert(b.end(), 34, 0);
    // The second representation starts at 66 and its 4-byte length ends at 69, which is 100 - 34 +
    // 3. The total is then 66 + 34 = 100, small enough for the low byte of the length field.
    b[b.size() - 34 + 3] = 34;  // its length
    b[11] = uint8_t(b.size());
    b[13] = 2;
    return b;
}

// A valid 2011 record needs at least one representation, none shorter than 34 bytes, and their
// lengths must end exactly at the record's end. The damaged variants whose size changes also get a
// corrected total length, so that the representation check is what refuses them.
TEST(Iso19794Record, ValidationChecksLengthsAndRepresentations) {
    struct Case {
        const char *name;
        Bytes bytes;
        int expected;
    };
    Bytes long_field = expected_v2();
    long_field[11] = 43;
    Bytes no_reps = expected_v3();
    no_reps[13] = 0;
    Bytes short_rep = expected_v3();
    short_rep[18] = 33;
    Bytes cut_rep = two_representations();
    // 100 - 32 = 68, so two of the four bytes of the length at 66 to 69 remain. The validator must
    // notice this before reading the field.
    cut_rep.resize(cut_rep.size() - 32);  // the second length field lies partly outside
    cut_rep[11] = uint8_t(cut_rep.size());
    Bytes gap = two_representations();
    gap.push_back(0);
    gap[11] = uint8_t(gap.size());
    const Case cases[] = {
        {"2005 as written", expected_v2(), PB_FMR_OK},
        {"2011 as written", expected_v3(), PB_FMR_OK},
        {"two representations", two_representations(), PB_FMR_OK},
        {"11 bytes", Bytes(long_field.begin(), long_field.begin() + 11), PB_FMR_BAD_RECORD},
        {"length field one more", long_field, PB_FMR_BAD_RECORD},
        {"no representations", no_reps, PB_FMR_BAD_RECORD},
        {"representation below 34", short_rep, PB_FMR_BAD_RECORD},
        {"representation length cut", cut_rep, PB_FMR_BAD_RECORD},
        {"bytes after the last representation", gap, PB_FMR_BAD_RECORD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pb_is_iso19794_2(c.bytes.data(), uint32_t(c.bytes.size())), c.expected);
    }
}

// The size passed to the reader is kept apart from the vector's own size, because some cases
// present an intact record in a buffer that is one byte too small. It must not exceed the vector's
// size, since that many bytes are copied out of it.
TEST(Iso19794Record, ReadersRefuseRecordsThatContradictTheirLengths) {
    struct Case {
        const char *name;
        Bytes bytes;
        uint32_t size;
    };
    Bytes v2 = expected_v2(), v3 = expected_v3();
    Bytes v2_count = v2;
    v2_count[27] = 3;  // 3 minutiae need 48 bytes
    Bytes v2_short = v2;
    v2_short[11] = 41;  // one byte short of 6 x 2 + 30
    Bytes v3_count = v3;
    v3_count[51] = 3;
    Bytes v3_quality_blocks = v3;
    // The minutia data would start after 34 + 5 x 255 = 1309 bytes in a 66-byte record, so the
    // block count has to be checked against the length before anything behind the blocks is read.
    v3_quality_blocks[33] = 255;  // F far beyond the record: the count must not be read
    Bytes v3_certification = v3;
    // With this flag set, the byte after the quality blocks, at offset 39, is taken as the number
    // of certification blocks instead of the finger position.
    v3_certification[14] = 1;
    v3_certification[39] = 200;  // 200 certification blocks
    Bytes v3_narrow = v3;
    // The high half of the byte is the size of a minutia, normally 6. Decoding a type, x, y and
    // angle takes five bytes, so a smaller step would read past the end of the last minutia.
    v3_narrow[50] = 0x40;  // 4 bytes per minutia, but five are decoded
    const Case cases[] = {
        {"2005 shorter than its length field", v2, 41},
        {"2005 count beyond length", v2_count, 42},
        {"2005 length below 6n + 30", v2_short, 42},
        {"2011 shorter than its length field", v3, 65},
        {"2011 count beyond length", v3_count, 66},
        {"2011 quality blocks beyond length", v3_quality_blocks, 66},
        {"2011 certification blocks beyond length", v3_certification, 66},
        {"2011 minutia field below 5 bytes", v3_narrow, 66},
        {"no header", Bytes(12, 0), 12},
        {"7 bytes", Bytes(v2.begin(), v2.begin() + 7), 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Copy into an exact-size buffer so that any overread shows under the sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.size]);
        memcpy(exact.get(), c.bytes.data(), c.size);
        minutiae_set a{};
        EXPECT_EQ(pb_iso19794_2_to_minutiastruct(exact.get(), c.size, &a), PB_FMR_BAD_RECORD);
    }
}

// ---- extended data ----

minutiae_set ten_minutiae() {
    // Ten minutiae make a 2005 record of 6 x 10 + 30 = 90 bytes, so an appended block starts at an
    // offset that differs from the 42 of the small record. The entries are zeroed first, which
    // leaves angle and quality at 0.
    minutiae_set s = small_set();
    s.count = 10;
    for (int i = 0; i < 10; ++i) {
        s.minutiae[i] = bal_minutia{};
        s.minutiae[i].x = int16_t(10 * i);
        s.minutiae[i].y = int16_t(20 * i);
        s.minutiae[i].type = 1;
    }
    return s;
}

// The second and third angles lie about a third of a turn either side of the first, with 256 units
// to the turn and wrap-around: angle 200 gives 29 and 114. They are filled even when angle_valid
// is 0, so a round trip can show that angles of such points are dropped.
bal_ref_point point(int16_t x, int16_t y, uint8_t angle, uint32_t angle_valid) {
    bal_ref_point p{};
    p.x = x;
    p.y = y;
    p.angle = angle;
    p.angle2 = uint8_t(angle + 85);
    p.angle3 = uint8_t(angle - 86);
    p.angle_valid = angle_valid;
    return p;
}

// The reported position is that of the 2-byte big-endian length itself, not of the first block
// behind it.
uint32_t ext_length(const Record &r) {
    uint32_t position = 0;
    EXPECT_EQ(iso19794_2_get_extended_data_reference(r.get(), pb_iso19794_2_get_length(r.get()), &position), PB_FMR_OK);
    return uint32_t(r.get()[position]) << 8 | r.get()[position + 1];
}

TEST(Iso19794Extended, CoreBlockGrowsRecordByItsSize) {
    Record r = write_v2(ten_minutiae());
    ASSERT_EQ(pb_iso19794_2_get_length(r.get()), 90u);
    bal_ref_points cores{};
    cores.count = 2;
    cores.points[0] = point(0x0123, 0x0045, 9, 1);
    cores.points[1] = point(300, 16383, 250, 1);
    // The extend call may put a new buffer in p. The guard must let go first, or it would later
    // free a pointer that is no longer valid.
    uint8_t *p = r.release();
    ASSERT_EQ(pb_iso19794_2_extend_ref_points(&p, &cores, nullptr), PB_FMR_OK);
    r.reset(p);
    // s = 4 + 1 + 5 + 5 + 1
    ASSERT_EQ(pb_iso19794_2_get_length(r.get()), 106u);
    EXPECT_EQ(ext_length(r), 16u);
    // The block length 12 leaves out the 4-byte block header. Bit 0x40 in the first coordinate
    // byte marks a core that has an angle, so 300 = 0x012C is stored as 0x41 0x2C. The final 0 is
    // the delta count, written although no deltas were given.
    const Bytes block = {0x00, 0x02, 0x00, 12, 2, 0x41, 0x23, 0x00, 0x45, 9, 0x41, 0x2C, 0x3F, 0xFF, 250, 0};
    EXPECT_EQ(bytes_of(r.get() + 90, 16), block);
}

TEST(Iso19794Extended, BlockIn2011RecordRaisesBothLengths) {
    Record r = write_v3(small_set());
    bal_ref_points deltas{};
    deltas.count = 1;
    deltas.points[0] = point(40, 50, 100, 1);
    uint8_t *p = r.release();
    ASSERT_EQ(pb_iso19794_2_extend_ref_points(&p, nullptr, &deltas), PB_FMR_OK);
    r.reset(p);
    // Block header, core count, delta count, and one delta with 4 bytes of coordinates and three
    // angles: 13 bytes. The record grows to 79 and its representation to 64. If only one of the
    // two lengths were raised, the validation at the end would fail.
    const uint32_t s = 4 + 1 + 1 + 7;
    EXPECT_EQ(pb_iso19794_2_get_length(r.get()), 66 + s);
    const uint8_t *b = r.get();
    EXPECT_EQ(uint32_t(b[15]) << 24 | b[16] << 16 | b[17] << 8 | b[18], 51 + s);
    EXPECT_EQ(ext_length(r), s);
    EXPECT_EQ(pb_is_iso19794_2(b, 66 + s), PB_FMR_OK);
}

TEST(Iso19794Extended, ReferencePointsRoundTripInBothEditions) {
    bal_ref_points cores{}, deltas{};
    cores.count = 2;
    cores.points[0] = point(100, 200, 33, 1);
    // 16383 is the largest value that fits in the 14 coordinate bits beside the flag bits.
    cores.points[1] = point(16383, 0, 0, 0);  // without angle: 4 bytes
    deltas.count = 3;
    deltas.points[0] = point(5, 6, 7, 1);
    deltas.points[1] = point(8000, 9000, 200, 1);
    deltas.points[2] = point(1, 2, 0, 0);
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "2011" : "2005");
        Record r = v3 ? write_v3(small_set()) : write_v2(small_set());
        uint8_t *p = r.release();
        ASSERT_EQ(pb_iso19794_2_extend_ref_points(&p, &cores, &deltas), PB_FMR_OK);
        r.reset(p);
        // From here p is only a view of the buffer that r owns, so it stays valid until the end of
        // this pass and must not be freed.
        const uint32_t size = pb_iso19794_2_get_length(p);
        bal_ref_points c{}, d{};
        ASSERT_EQ(pb_iso19794_2_to_ref_points(p, size, &c, &d), PB_FMR_OK);
        ASSERT_EQ(c.count, 2);
        ASSERT_EQ(d.count, 3);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(c.points[i].x, cores.points[i].x);
            EXPECT_EQ(c.points[i].y, cores.points[i].y);
            // A point stored without an angle must read back with zero angles. For the last delta
            // the source still holds 85 and 170 in angle2 and angle3, which must not reappear.
            EXPECT_EQ(c.points[i].angle_valid, cores.points[i].angle_valid);
            EXPECT_EQ(c.points[i].angle, cores.points[i].angle_valid ? cores.points[i].angle : 0);
        }
        for (int i = 0; i < 3; ++i) {
            const bool a = deltas.points[i].angle_valid != 0;
            EXPECT_EQ(d.points[i].x, deltas.points[i].x);
            EXPECT_EQ(d.points[i].y, deltas.points[i].y);
            EXPECT_EQ(d.points[i].angle, a ? deltas.points[i].angle : 0);
            EXPECT_EQ(d.points[i].angle2, a ? deltas.points[i].angle2 : 0);
            EXPECT_EQ(d.points[i].angle3, a ? deltas.points[i].angle3 : 0);
        }
        // The minutiae are still read as before.
        minutiae_set m{};
        ASSERT_EQ(pb_iso19794_2_to_minutiastruct(p, size, &m), PB_FMR_OK);
        expect_same_minutiae(small_set(), m);
    }
}

TEST(Iso19794Extended, NoPointsAddNothing) {
    Record r = write_v2(small_set());
    bal_ref_points none{};
    // The guard keeps ownership here, unlike in the other extend tests, because with no points to
    // add the call must leave the pointer and the record unchanged.
    uint8_t *p = r.get();
    EXPECT_EQ(pb_iso19794_2_extend_ref_points(&p, &none, nullptr), PB_FMR_OK);
    EXPECT_EQ(p, r.get());
    EXPECT_EQ(pb_iso19794_2_get_length(p), 42u);
}

// A 2005 record whose core and delta block is written by hand.
Bytes with_block(const Bytes &block) {
    Bytes b = expected_v2();
    b.insert(b.end(), block.begin(), block.end());
    // Only the low bytes of the total and extended lengths are set, so the whole record must stay
    // below 256 bytes, which leaves at most 213 for the block.
    b[11] = uint8_t(b.size());
    b[41] = uint8_t(block.size());
    return b;
}

TEST(Iso19794Extended, MoreThanFourCoresYieldFourAndTheDeltasAfterThem) {
    Bytes block = {0x00, 0x02, 0x00, 0x00, 6};
    // Six cores without the angle bit take 4 bytes each, and core i sits at (i, 10 + i). The
    // reader stores four but must still step over the last two, otherwise it would take their
    // coordinates for the delta count and the delta.
    for (int i = 0; i < 6; ++i) block.insert(block.end(), {0x00, uint8_t(i), 0x00, uint8_t(10 + i)});
    block.insert(block.end(), {1, 0x40, 0x07, 0x00, 0x08, 1, 2, 3});
    block[3] = uint8_t(block.size() - 4);
    const Bytes b = with_block(block);
    bal_ref_points c{}, d{};
    ASSERT_EQ(pb_iso19794_2_to_ref_points(b.data(), uint32_t(b.size()), &c, &d), PB_FMR_OK);
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.points[3].x, 3);
    EXPECT_EQ(c.points[3].y, 13);
    ASSERT_EQ(d.count, 1);
    EXPECT_EQ(d.points[0].x, 7);
    EXPECT_EQ(d.points[0].angle3, 3);
}

TEST(Iso19794Extended, PointsRunningPastTheirBlockAreRefused) {
    // Two cores announced, one present.
    Bytes block = {0x00, 0x02, 0x00, 6, 2, 0x00, 0x01, 0x00, 0x02, 0};
    const Bytes b = with_block(block);
    bal_ref_points c{}, d{};
    // A leftover count shows that a refused read resets both outputs instead of leaving old points
    // visible.
    c.count = 3;
    EXPECT_EQ(pb_iso19794_2_to_ref_points(b.data(), uint32_t(b.size()), &c, &d), PB_FMR_BAD_RECORD);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(d.count, 0);
}

TEST(Iso19794Extended, ZonalQualityPacksKnownCodes) {
    // 3 x 4 cells of 2 bits: values 0, 34, 35, 100 give codes 1, 1, 2, 3.
    uint8_t cells[12] = {0, 34, 35, 100, 100, 35, 34, 0, 1, 68, 69, 33};
    bal_zonal_quality zq{};
    zq.data = cells;
    zq.rows = 3;
    zq.cols = 4;
    // The block stores the cell size but not the grid, so the reader works out rows and columns
    // from the image size, rounding up. The grid given here must agree with that calculation for
    // the round trip to return 3 x 4.
    zq.cell_width = 75;    // 300 / 75 = 4 across
    zq.cell_height = 134;  // ceiling(400 / 134) = 3 down
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "2011" : "2005");
        Record r = v3 ? write_v3(small_set()) : write_v2(small_set());
        const uint32_t before = pb_iso19794_2_get_length(r.get());
        uint8_t *p = r.release();
        ASSERT_EQ(pb_iso19794_2_extend_zonal_quality(&p, &zq, 2), PB_FMR_OK);
        r.reset(p);
        // A 4-byte header, cell width, cell height, bit depth and 12 cells x 2 bits = 3 bytes make
        // 10. The 2011 form puts four more bytes before the cell width.
        const uint32_t block_size = v3 ? 14 : 10;
        ASSERT_EQ(pb_iso19794_2_get_length(p), before + block_size);
        // Codes 1 1 2 3 | 3 2 1 1 | 1 2 3 1, least significant bits first.
        Bytes block = {0x00, 0x03, 0x00, uint8_t(block_size - 4)};
        if (v3) block.insert(block.end(), {0x00, 0x0B, 0x00, 0x00});
        // The first cell takes the lowest bits: codes 1, 1, 2, 3 give 1 + 4 + 32 + 192 = 0xE5.
        block.insert(block.end(), {75, 134, 2, 0xE5, 0x5B, 0x79});
        EXPECT_EQ(bytes_of(p + before, block_size), block);

        bal_zonal_quality back{};
        ASSERT_EQ(pb_iso19794_2_to_quality_field(p, before + block_size, &back), PB_FMR_OK);
        ASSERT_EQ(back.rows, 3);
        ASSERT_EQ(back.cols, 4);
        EXPECT_EQ(back.cell_width, 75);
        EXPECT_EQ(back.cell_height, 134);
        // Reading does not restore the original values: the codes 1, 2 and 3 come back as 33, 66
        // and 99, so even a stored 0 returns as 33.
        const Bytes values = {33, 33, 66, 99, 99, 66, 33, 33, 33, 66, 99, 33};
        EXPECT_EQ(bytes_of(back.data, 12), values);
        lib_free(back.data);
    }
}

TEST(Iso19794Extended, ZonalCodesReadBackAsThemselvesAtEveryDepth) {
    // One value per quality 0..100 on a 101 x 1 grid.
    uint8_t cells[101];
    for (int v = 0; v <= 100; ++v) cells[v] = uint8_t(v);
    // The image is resized to 101 x 1 pixels so that cells of one pixel give one cell per value
    // when the reader derives the grid.
    minutiae_set s = small_set();
    s.cols = 101;
    s.rows = 1;
    bal_zonal_quality zq{};
    zq.data = cells;
    zq.rows = 1;
    zq.cols = 101;
    zq.cell_width = 1;
    zq.cell_height = 1;
    // Performs one full write and read at the given depth. The second round below feeds the first
    // result back in and must return it unchanged, so repeated conversion does not drift.
    const auto write_read = [&](const uint8_t *values, int bits, uint8_t *out) {
        Record r = write_v2(s);
        zq.data = const_cast<uint8_t *>(values);
        uint8_t *p = r.release();
        ASSERT_EQ(pb_iso19794_2_extend_zonal_quality(&p, &zq, bits), PB_FMR_OK);
        r.reset(p);
        bal_zonal_quality back{};
        ASSERT_EQ(pb_iso19794_2_to_quality_field(p, pb_iso19794_2_get_length(p), &back), PB_FMR_OK);
        ASSERT_EQ(back.cols, 101);
        memcpy(out, back.data, 101);
        lib_free(back.data);
    };
    for (int bits = 1; bits <= 8; ++bits) {
        SCOPED_TRACE(bits);
        uint8_t once[101], twice[101];
        write_read(cells, bits, once);
        write_read(once, bits, twice);
        for (int v = 0; v <= 100; ++v) {
            EXPECT_EQ(twice[v], once[v]) << "value " << v;
            EXPECT_LE(once[v], 100);
            // Each value reads back within one quantisation step of itself.
            EXPECT_LE(std::abs(int(once[v]) - v), 100 / ((1 << bits) - 1) + 1) << "value " << v;
            if (bits >= 7) {
                EXPECT_EQ(once[v], v);
            }
        }
    }
}

TEST(Iso19794Extended, ZonalCodesAboveTheWritersLargestReadAsFullQuality) {
    // 5 bits: the writer's step is 4, its largest code 25, read back as 64 x code >> 4.
    // 2 x 2 cells of 255 pixels over 300 x 400; codes 31, 25, 24, 1 packed from bit 0 up.
    const Bytes block = {0x00, 0x03, 0x00, 6, 255, 255, 5, 0x3F, 0xE3, 0x00};
    const Bytes r = with_block(block);
    bal_zonal_quality zq{};
    ASSERT_EQ(pb_iso19794_2_to_quality_field(r.data(), uint32_t(r.size()), &zq), PB_FMR_OK);
    ASSERT_EQ(zq.rows * zq.cols, 4);
    // Code 31 would give 64 x 31 >> 4 = 124 and has to be capped at 100, while 24 and 1 stay
    // inside the range as 96 and 4.
    EXPECT_EQ(bytes_of(zq.data, 4), (Bytes{100, 100, 96, 4}));
    lib_free(zq.data);
}

TEST(Iso19794Extended, ZonalValuesAbove100DoNotSpillIntoTheNextCell) {
    uint8_t cells[4] = {255, 1, 101, 1};
    bal_zonal_quality zq{};
    zq.data = cells;
    zq.rows = 1;
    zq.cols = 4;
    zq.cell_width = 75;
    zq.cell_height = 200;
    minutiae_set s = small_set();
    s.rows = 200;  // one row of 200-pixel cells
    Record r = write_v2(s);
    uint8_t *p = r.release();
    ASSERT_EQ(pb_iso19794_2_extend_zonal_quality(&p, &zq, 2), PB_FMR_OK);
    r.reset(p);
    // Offset 42 is the end of the small record, then come 4 header bytes and 3 bytes for cell size
    // and depth. With a step of 34 an uncapped 255 would need code 8, whose fourth bit would alter
    // the neighbouring cell.
    EXPECT_EQ(p[42 + 4 + 3], 0x77);  // codes 3 1 3 1, as for 100
    bal_zonal_quality back{};
    ASSERT_EQ(pb_iso19794_2_to_quality_field(p, pb_iso19794_2_get_length(p), &back), PB_FMR_OK);
    EXPECT_EQ(bytes_of(back.data, 4), (Bytes{99, 33, 99, 33}));
    lib_free(back.data);
}

// The null record shows the order of the checks: the bit depth must be refused before the record
// is touched.
TEST(Iso19794Extended, ZonalBitsOutOfRangeAre14BeforeTheRecord) {
    bal_zonal_quality zq{};
    EXPECT_EQ(pb_iso19794_2_extend_zonal_quality(nullptr, &zq, 0), PB_FMR_OUT_OF_RANGE);
    EXPECT_EQ(pb_iso19794_2_extend_zonal_quality(nullptr, &zq, 9), PB_FMR_OUT_OF_RANGE);
}

TEST(Iso19794Extended, FieldsRoundTripWithTheirCoding) {
    uint8_t orientation[6] = {0, 100, 64, 191, 1, 255};
    uint8_t frequency[6] = {0, 40, 32, 31, 1, 255};
    bal_feature_field of{}, ff{};
    of.data = orientation;
    ff.data = frequency;
    of.rows = ff.rows = 2;
    of.cols = ff.cols = 3;
    of.block_size = ff.block_size = 12;
    of.x_offset = ff.x_offset = -6;
    of.y_offset = ff.y_offset = 300;
    Record r = write_v3(small_set());
    uint8_t *p = r.release();
    ASSERT_EQ(pb_iso19794_2_extend_orientation_field(&p, &of), PB_FMR_OK);
    ASSERT_EQ(pb_iso19794_2_extend_frequency_field(&p, &ff), PB_FMR_OK);
    r.reset(p);
    ASSERT_EQ(pb_iso19794_2_get_length(p), 66u + 2 * 17);
    // Orientation is stored as 191 minus the value, modulo 256: 100 becomes 91 and 255 becomes
    // 192, while 0 has its own code 0x80. The negative x offset is stored as 0, and the columns
    // come before the rows.
    const Bytes orientation_block = {0xED, 0x0F, 0, 13, 12, 0, 0, 0x01, 0x2C, 3, 2, 0x80, 91, 127, 0, 190, 192};
    // Frequencies are stored directly but capped at 32, so 40 and 255 both become 32.
    const Bytes frequency_block = {0xED, 0xFF, 0, 13, 12, 0, 0, 0x01, 0x2C, 3, 2, 0, 32, 32, 31, 1, 32};
    EXPECT_EQ(bytes_of(p + 66, 17), orientation_block);
    // The second block follows the first directly, at 66 + 17 = 83, because each extend call
    // appends to the same extended data area.
    EXPECT_EQ(bytes_of(p + 83, 17), frequency_block);

    bal_feature_field o{}, f{};
    const uint32_t size = pb_iso19794_2_get_length(p);
    ASSERT_EQ(pb_iso19794_2_to_orientation_field(p, size, &o), PB_FMR_OK);
    ASSERT_EQ(pb_iso19794_2_to_frequency_field(p, size, &f), PB_FMR_OK);
    EXPECT_EQ(o.rows, 2);
    EXPECT_EQ(o.cols, 3);
    EXPECT_EQ(o.block_size, 12);
    EXPECT_EQ(o.x_offset, 0);
    EXPECT_EQ(o.y_offset, 300);
    // 64 to 191 survive; 0 is no orientation; 1 and 255 are out of the stored range.
    EXPECT_EQ(bytes_of(o.data, 6), (Bytes{0, 100, 64, 191, 0, 0}));
    EXPECT_EQ(bytes_of(f.data, 6), (Bytes{0, 32, 32, 31, 1, 32}));
    lib_free(o.data);
    lib_free(f.data);
}

// A missing block is reported in different ways. The field readers return an error and a null
// pointer, whereas the zonal reader succeeds with a 0 x 0 grid and a non-null buffer that the
// caller still has to free. Missing reference points are also a success, with both counts at 0.
TEST(Iso19794Extended, RecordWithoutBlocksYieldsNothing) {
    const Bytes v2 = expected_v2();
    const uint32_t n = uint32_t(v2.size());
    bal_feature_field f{};
    // The pointer does not come from the allocator, so the reader has to overwrite it without
    // trying to free it.
    f.data = reinterpret_cast<uint8_t *>(&f);  // must be cleared
    EXPECT_EQ(pb_iso19794_2_to_orientation_field(v2.data(), n, &f), PB_FMR_MALFORMED);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(pb_iso19794_2_to_frequency_field(v2.data(), n, &f), PB_FMR_MALFORMED);
    EXPECT_EQ(f.data, nullptr);
    bal_zonal_quality zq{};
    zq.rows = zq.cols = 7;
    ASSERT_EQ(pb_iso19794_2_to_quality_field(v2.data(), n, &zq), PB_FMR_OK);
    EXPECT_EQ(zq.rows, 0);
    EXPECT_EQ(zq.cols, 0);
    EXPECT_NE(zq.data, nullptr);
    lib_free(zq.data);
    bal_ref_points c{}, d{};
    c.count = d.count = 2;
    EXPECT_EQ(pb_iso19794_2_to_ref_points(v2.data(), n, &c, &d), PB_FMR_OK);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(d.count, 0);
}

// The four readers run on the same bytes. Broken lengths must be refused even by those looking for
// another kind of block, since they walk the same area, whereas in the intact record only the
// orientation reader reports its block as missing.
TEST(Iso19794Extended, BlockWalkStaysInsideTheAreaAndTheRecord) {
    // One frequency block; the walk tolerates slack after the last block, but an area or a
    // block that runs past the record contradicts it.
    const Bytes frequency_block = {0xED, 0xFF, 0, 8, 12, 0, 0, 0, 0, 1, 1, 20};
    Bytes slack = frequency_block;
    slack.insert(slack.end(), {0, 0, 0});  // 3 bytes: too few for another block header
    Bytes area_past = with_block(frequency_block);
    area_past[40] = 0xFF;  // extended data length 0xFF0C
    Bytes block_past = with_block(frequency_block);
    // The block starts at 42, so its length is at 44 and 45 and this is the high byte.
    block_past[44] = 0x10;  // block length 0x1008
    struct Case {
        const char *name;
        Bytes bytes;
        int frequency, orientation, quality, points;
    };
    const Case cases[] = {
        {"slack after the last block", with_block(slack), PB_FMR_OK, PB_FMR_MALFORMED, PB_FMR_OK, PB_FMR_OK},
        {"area longer than the record", area_past, PB_FMR_BAD_RECORD, PB_FMR_BAD_RECORD, PB_FMR_BAD_RECORD,
         PB_FMR_BAD_RECORD},
        {"block longer than the record", block_past, PB_FMR_BAD_RECORD, PB_FMR_BAD_RECORD, PB_FMR_BAD_RECORD,
         PB_FMR_BAD_RECORD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
        memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        const uint32_t n = uint32_t(c.bytes.size());
        bal_feature_field f{};
        EXPECT_EQ(pb_iso19794_2_to_frequency_field(exact.get(), n, &f), c.frequency);
        EXPECT_EQ(f.data != nullptr, c.frequency == PB_FMR_OK);
        if (c.frequency == PB_FMR_OK) {
            EXPECT_EQ(f.data[0], 20);
        }
        // f is reused after this, with a pointer to freed memory in it. The next reader has to set
        // it to null, as the check after it requires, and must not follow it.
        lib_free(f.data);
        EXPECT_EQ(pb_iso19794_2_to_orientation_field(exact.get(), n, &f), c.orientation);
        EXPECT_EQ(f.data, nullptr);
        bal_zonal_quality zq{};
        EXPECT_EQ(pb_iso19794_2_to_quality_field(exact.get(), n, &zq), c.quality);
        lib_free(zq.data);
        bal_ref_points cp{}, dp{};
        EXPECT_EQ(pb_iso19794_2_to_ref_points(exact.get(), n, &cp, &dp), c.points);
    }
}

TEST(Iso19794Extended, ReadersRefuseBlocksShorterThanTheirContent) {
    // A 2 x 2 field announced in a block of 1 cell.
    const Bytes field_block = {0xED, 0x0F, 0, 8, 12, 0, 0, 0, 0, 2, 2, 20};
    const Bytes field_record = with_block(field_block);
    bal_feature_field f{};
    EXPECT_EQ(pb_iso19794_2_to_orientation_field(field_record.data(), uint32_t(field_record.size()), &f),
              PB_FMR_BAD_RECORD);
    EXPECT_EQ(f.data, nullptr);
    // Zonal blocks: cell width 0, and packed cells missing (300 x 400 in 100-pixel cells: 12 cells).
    struct Case {
        const char *name;
        Bytes block;
    };
    const Case cases[] = {
        {"fixed part cut", {0x00, 0x03, 0, 2, 100, 100}},
        {"cell width 0", {0x00, 0x03, 0, 4, 0, 100, 2, 0}},
        {"0 bits", {0x00, 0x03, 0, 6, 100, 100, 0, 0, 0, 0}},
        {"cells cut", {0x00, 0x03, 0, 5, 100, 100, 2, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes r = with_block(c.block);
        bal_zonal_quality zq{};
        // Bad content inside a zonal block is reported as malformed, unlike the short field block
        // above, which counts as a bad record.
        EXPECT_EQ(pb_iso19794_2_to_quality_field(r.data(), uint32_t(r.size()), &zq), PB_FMR_MALFORMED);
    }
    // The record's own length must fit the buffer.
    bal_zonal_quality zq{};
    EXPECT_EQ(pb_iso19794_2_to_quality_field(field_record.data(), uint32_t(field_record.size()) - 1, &zq),
              PB_FMR_BAD_RECORD);
}

TEST(Iso19794Extended, WritersKeepTheRecordWhenMemoryRunsOut) {
    bal_ref_points cores{};
    cores.count = 1;
    cores.points[0] = point(1, 2, 3, 1);
    const minutiae_set s = small_set();
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        uint8_t *r = nullptr;
        const int written = pb_minutiastruct_to_iso19794_2_v3(&s, &r);
        if (hook.failures() > 0) {
            EXPECT_EQ(written, PB_FMR_NO_MEMORY);
            // Leaves only this run of the callback. Past this point no failure has happened yet,
            // so one seen after the extend call must come from that call.
            return;
        }
        ASSERT_EQ(written, PB_FMR_OK);
        uint8_t *const before = r;
        const int rc = pb_iso19794_2_extend_ref_points(&r, &cores, nullptr);
        if (hook.failures() > 0) {
            EXPECT_EQ(rc, PB_FMR_NO_MEMORY);
            // After a refused extension the caller still owns the original record, with its old
            // length, and frees it through the same pointer as after a success.
            EXPECT_EQ(r, before);
            EXPECT_EQ(pb_iso19794_2_get_length(r), 66u);
        } else {
            EXPECT_EQ(rc, PB_FMR_OK);
        }
        lib_free(r);
    });
}

TEST(Iso19794Extended, AreaThatWouldOverflowItsLengthIsRefused) {
    // One such block takes 255 x 255 + 11 = 65036 bytes and just fits the 16-bit extended data
    // length, whose limit is 65535. A second one would need 130072, so it must be refused with the
    // pointer and the stored length unchanged.
    std::vector<uint8_t> cells(255 * 255, 50);
    bal_feature_field f{};
    f.data = cells.data();
    f.rows = f.cols = 255;
    f.block_size = 12;
    Record r = write_v2(small_set());
    uint8_t *p = r.release();
    ASSERT_EQ(pb_iso19794_2_extend_frequency_field(&p, &f), PB_FMR_OK);
    uint8_t *const before = p;
    EXPECT_EQ(pb_iso19794_2_extend_frequency_field(&p, &f), PB_FMR_OUT_OF_RANGE);
    EXPECT_EQ(p, before);
    r.reset(p);
    EXPECT_EQ(ext_length(r), 255u * 255 + 11);
}

}  // namespace
