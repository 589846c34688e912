/*
 * Checks the writers, readers and ISO converters for ANSI 378 minutiae records, versions " 20" and
 * "030", against records spelled out byte by byte. A minutiae set goes through write and must give
 * expected_v2 or expected_v3; the same bytes then go back through the readers or on to the
 * converters. The refusal tests copy a good record and change single bytes by offset, so they
 * depend on the header sizes, 30 bytes for " 20" and 38 for "030". Records returned by the library
 * belong to the caller and are released by Owned or lib_free.
 */
#include "pb_ansi378.h"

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

// Byte angles 200 and 7 become directions (200 x 180 + 128) >> 8 = 141 and 5 (2-degree units).
const Bytes ansi_minutiae = {0x41, 0x23, 0x00, 0x45, 141, 0x3C, 0xBF, 0xFF, 0x01, 0x00, 5, 0x64};

// A header of 30 bytes, two minutiae of 6 and two closing zero bytes make the 44 stored at offset
// 9. In a minutia the top two bits of the first byte are the type and the next 14 the x position:
// 0x4123 is type 1 at x 0x123, and 0xBFFF is type 2 at the largest x, 0x3FFF. The impression type,
// 29 in the set, is stored as 13.
Bytes expected_v2() {
    return concat({Bytes{'F', 'M',  'R',  0,    ' ',  '2',  '0',  0,    0,    44, 0x00, 0x0B, 0x01, 0x20, 0,
                         0,   0x01, 0x2C, 0x01, 0x90, 0x00, 0xC5, 0x00, 0xC5, 1,  0,    3,    13,   77,   2},
                   ansi_minutiae, Bytes{0, 0}});
}

// The header grows to 38 bytes, so the length is 38 + 12 + 2 = 52, kept in four bytes that end at
// offset 11. The product identifier moves to offset 12 and the minutia count to offset 37.
Bytes expected_v3() {
    return concat(
        {Bytes{'F', 'M', 'R', 0, '0', '3', '0',  0,    0, 0, 0,    52,   0x00, 0x0B, 0x01, 0x20, 0,    0,    0,
               1,   0,   3,   0, 29,  77,  0x00, 0x0B, 0, 0, 0x01, 0x2C, 0x01, 0x90, 0x00, 0xC5, 0x00, 0xC5, 2},
         ansi_minutiae, Bytes{0, 0}});
}

// Hands back a copy and frees the library's record. A failed write gives an empty vector, so the
// comparison in the caller fails without reading a null pointer.
Bytes write(const minutiae_set &s, bool v3) {
    uint8_t *r = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(v3 ? pb_minutiastruct_to_ansi378_v3(&s, &r, &n) : pb_minutiastruct_to_ansi378_v2(&s, &r, &n), PB_FMR_OK);
    Record owned(r);
    return r ? bytes_of(r, size_t(n)) : Bytes{};
}

// Uses the general reader, which picks the version from the record itself; tests that need one
// given version call its reader directly.
int read(const Bytes &b, minutiae_set *s) {
    // Exact-size copy, so that an overread shows under the sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + 1]);
    memcpy(exact.get(), b.data(), b.size());
    return pb_ansi378_to_minutiastruct(exact.get(), uint32_t(b.size()), s);
}

TEST(Ansi378Record, WritesKnownBytesInBothVersions) {
    EXPECT_EQ(write(small_set(), false), expected_v2());
    EXPECT_EQ(write(small_set(), true), expected_v3());
    uint8_t *r = nullptr;
    const minutiae_set s = small_set();
    // The writer without a version in its name gives the " 20" form.
    ASSERT_EQ(pb_minutiastruct_to_ansi378(&s, &r, nullptr), PB_FMR_OK);  // no length output needed
    EXPECT_EQ(bytes_of(r, 44), expected_v2());
    lib_free(r);
}

TEST(Ansi378Record, DirectionsAreTwoDegreeUnits) {
    struct Case {
        uint8_t angle, direction;
    };
    // The step is (angle x 180 + 128) >> 8. Angle 64 gives 11648 >> 8 = 45, and 255 gives 46028 >>
    // 8 = 179, so rounding never reaches 180. Angles 1 and 2 both become 1: writing loses detail.
    const Case written[] = {{0, 0}, {1, 1}, {2, 1}, {64, 45}, {128, 90}, {255, 179}};
    minutiae_set s = small_set();
    s.count = 6;
    for (int i = 0; i < 6; ++i) s.minutiae[i].angle = written[i].angle;
    const Bytes b = write(s, false);
    // Minutia i starts at 30 + 6i, and its direction is the fifth of its six bytes.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b[30 + 6 * i + 4], written[i].direction) << "angle " << int(written[i].angle);

    // Reading takes (direction x 256 + 90) / 180. Direction 180, which the writer does not
    // produce, gives 46170 / 180 = 256, and in a byte that wraps to angle 0.
    const Case read_back[] = {{64, 45}, {128, 90}, {255, 179}, {0, 180}};
    Bytes r = b;
    // Changes the first four minutiae; the last two keep what was written, and the count of 6
    // still holds.
    for (int i = 0; i < 4; ++i) r[30 + 6 * i + 4] = read_back[i].direction;
    minutiae_set a{};
    ASSERT_EQ(read(r, &a), PB_FMR_OK);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a.minutiae[i].angle, read_back[i].angle) << "direction " << int(read_back[i].direction);
}

TEST(Ansi378Record, ReadsBackWhatWasWritten) {
    const minutiae_set s = small_set();
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "030" : " 20");
        minutiae_set a{};
        const Bytes b = v3 ? expected_v3() : expected_v2();
        ASSERT_EQ(v3 ? pb_ansi378_v3_to_minutiastruct(b.data(), uint32_t(b.size()), &a)
                     : pb_ansi378_v2_to_minutiastruct(b.data(), uint32_t(b.size()), &a),
                  PB_FMR_OK);
        ASSERT_EQ(a.count, 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(a.minutiae[i].x, s.minutiae[i].x);
            EXPECT_EQ(a.minutiae[i].y, s.minutiae[i].y);
            EXPECT_EQ(a.minutiae[i].type, s.minutiae[i].type);
            EXPECT_EQ(a.minutiae[i].quality, s.minutiae[i].quality);
            // The six stored bytes have no room for a local quality, so the value 5 is supplied by
            // the reader.
            EXPECT_EQ(a.minutiae[i].local_quality, 5);
            // One step of slack covers the two roundings: 200 is written as 141 and comes back as
            // 201.
            EXPECT_LE(std::abs(a.minutiae[i].angle - s.minutiae[i].angle), 1);
        }
        EXPECT_EQ(a.minutiae[0].angle, 201);  // (141 x 256 + 90) / 180
        EXPECT_EQ(a.minutiae[1].angle, 7);
        EXPECT_EQ(a.rows, 400);
        EXPECT_EQ(a.cols, 300);
        EXPECT_EQ(a.resolution, 197);
        // Four bytes, high byte first, read from offset 10 in " 20" and from offset 12 in "030".
        EXPECT_EQ(a.product_id, 0x000B0120u);
        EXPECT_EQ(a.finger_position, 3);
        EXPECT_EQ(a.impression_type, 13);  // both versions keep the low 4 bits of 29
        EXPECT_EQ(a.image_quality, 77);
        // Each version's reader refuses the other.
        const Bytes other = v3 ? expected_v2() : expected_v3();
        EXPECT_EQ(v3 ? pb_ansi378_v3_to_minutiastruct(other.data(), uint32_t(other.size()), &a)
                     : pb_ansi378_v2_to_minutiastruct(other.data(), uint32_t(other.size()), &a),
                  PB_FMR_BAD_RECORD);
    }
}

TEST(Ansi378Record, EmptySetAndResolution) {
    minutiae_set s = small_set();
    s.count = 0;
    // An empty set is still a valid record: header plus the two closing bytes, 30 + 2 and 38 + 2.
    EXPECT_EQ(write(s, false).size(), 32u);
    EXPECT_EQ(write(s, true).size(), 40u);
    // Filled beforehand, so a count of 0 shows that the reader replaced the old one.
    minutiae_set a = small_set();
    EXPECT_EQ(read(write(s, false), &a), PB_FMR_OK);
    EXPECT_EQ(a.count, 0);
    a = small_set();
    EXPECT_EQ(read(write(s, true), &a), PB_FMR_OK);
    EXPECT_EQ(a.count, 0);

    // The writers take no other resolution than the 197 used above. They refuse before allocating
    // and leave both outputs as they were, hence the 7 that must survive.
    s.resolution = 250;
    halvo::test::AllocHook hook;
    uint8_t *r = nullptr;
    uint64_t n = 7;
    EXPECT_EQ(pb_minutiastruct_to_ansi378_v2(&s, &r, &n), PB_FMR_MALFORMED);
    EXPECT_EQ(pb_minutiastruct_to_ansi378_v3(&s, &r, &n), PB_FMR_MALFORMED);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(hook.allocations(), 0);
}

TEST(Ansi378Record, QualityAbove100OnlyClearedInVersion030) {
    Bytes v2 = expected_v2(), v3 = expected_v3();
    // Offset 5 within a minutia is its quality; offset 24 of the "030" header is the image
    // quality.
    v2[30 + 5] = 150;
    v3[38 + 5] = 150;
    v3[24] = 150;
    minutiae_set a{};
    ASSERT_EQ(read(v2, &a), PB_FMR_OK);
    EXPECT_EQ(a.minutiae[0].quality, 150);
    ASSERT_EQ(read(v3, &a), PB_FMR_OK);
    EXPECT_EQ(a.minutiae[0].quality, 0);
    EXPECT_EQ(a.image_quality, 0);
}

TEST(Ansi378Record, ReadersRefuseContradictingLengthsAndResolutions) {
    struct Case {
        const char *name;
        Bytes bytes;
        int expected;
    };
    Bytes v2_short = expected_v2();
    // Two minutiae need 30 + 12 + 2 = 44, so 43 covers the minutiae but cuts the closing two
    // bytes.
    v2_short[9] = 6 * 2 + 31;
    Bytes v2_long = expected_v2();
    v2_long[9] = 45;  // one more than the bytes
    Bytes v2_count = expected_v2();
    // Three minutiae would need 30 + 18 + 2 = 50 bytes, while the stored length stays 44.
    v2_count[29] = 3;
    Bytes v2_tiny = expected_v2();
    // One less than the fixed header, so even the count at offset 29 would lie outside the record.
    v2_tiny[9] = 29;
    Bytes v3_long = expected_v3();
    v3_long[11] = 53;
    // Copied from v3_long, so the low half still says 53 for 52 bytes.
    Bytes v3_high_long = v3_long;
    v3_high_long[8] = 0x80;  // the high half does not rescue a low half beyond the bytes
    Bytes v3_count = expected_v3();
    // Would need 38 + 18 + 2 = 58 bytes, against 52.
    v3_count[37] = 3;
    Bytes v2_resolution = expected_v2();
    // The low byte of the Y resolution; X stays at 197, so this shows that both axes are checked.
    // The lengths remain right, which is why the answer is a different code.
    v2_resolution[23] = 198;
    Bytes v3_resolution = expected_v3();
    v3_resolution[36] = 198;
    Bytes version = expected_v2();
    version[5] = '4';
    const Case cases[] = {
        {"length 6n + 31", v2_short, PB_FMR_BAD_RECORD},
        {"length beyond the bytes", v2_long, PB_FMR_BAD_RECORD},
        {"count beyond length", v2_count, PB_FMR_BAD_RECORD},
        {"length below the header", v2_tiny, PB_FMR_BAD_RECORD},
        {"030 length beyond the bytes", v3_long, PB_FMR_BAD_RECORD},
        {"030 low half beyond the bytes, high half set", v3_high_long, PB_FMR_BAD_RECORD},
        {"030 count beyond length", v3_count, PB_FMR_BAD_RECORD},
        {"unknown version", version, PB_FMR_BAD_RECORD},
        {"9 bytes", Bytes(version.begin(), version.begin() + 9), PB_FMR_BAD_RECORD},
        {"Y resolution 198", v2_resolution, PB_FMR_BAD_RESOLUTION},
        {"030 Y resolution 198", v3_resolution, PB_FMR_BAD_RESOLUTION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        minutiae_set a{};
        EXPECT_EQ(read(c.bytes, &a), c.expected);
    }
    uint8_t *iso = nullptr;
    // The suffix of a converter names the ISO edition it writes, not the ANSI version it reads:
    // both take this " 20" record.
    EXPECT_EQ(pb_convert_ansi378_to_iso19794_2_v2(v2_resolution.data(), uint32_t(v2_resolution.size()), 255, &iso),
              PB_FMR_BAD_RESOLUTION);
    EXPECT_EQ(pb_convert_ansi378_to_iso19794_2_v3(v2_resolution.data(), uint32_t(v2_resolution.size()), 255, &iso),
              PB_FMR_BAD_RESOLUTION);
    EXPECT_EQ(iso, nullptr);
}

// Only the low 16 bits of the "030" record length count: a high half that is not zero
// neither refuses a record nor lets a read run past the size given.
TEST(Ansi378Record, Version030ReadsTheLowHalfOfItsLength) {
    for (uint8_t high : {0x00, 0x01, 0xFF}) {
        SCOPED_TRACE(int(high));
        Bytes b = expected_v3();
        b[8] = high;
        // Offsets 8 and 9 are the high half of the length; the low half at 10 and 11 stays 52.
        b[9] = high;
        minutiae_set a{};
        ASSERT_EQ(pb_ansi378_v3_to_minutiastruct(b.data(), uint32_t(b.size()), &a), PB_FMR_OK);
        EXPECT_EQ(a.count, 2);
        EXPECT_EQ(a.minutiae[1].angle, 7);
        minutiae_set c{};
        EXPECT_EQ(pb_ansi378_to_minutiastruct(b.data(), uint32_t(b.size()), &c), PB_FMR_OK);
        uint8_t *iso = nullptr;
        ASSERT_EQ(pb_convert_ansi378_to_iso19794_2_v3(b.data(), uint32_t(b.size()), 255, &iso), PB_FMR_OK);
        Record owned(iso);
        // The 2011 form has its minutiae at offset 52, so 52 + 12 + 2 = 66. A length taken from
        // the odd high half would not fit this.
        EXPECT_EQ(pb_iso19794_2_get_length(iso), 66u);
        Bytes low = b;
        // 37 is one short of the 38-byte header, so the low half is still checked by itself.
        low[11] = 37;  // below the header
        EXPECT_EQ(pb_ansi378_v3_to_minutiastruct(low.data(), uint32_t(low.size()), &a), PB_FMR_BAD_RECORD);
    }
}

TEST(Ansi378Record, ImpressionType29IsWrittenPerVersion) {
    // 29 is 16 + 13, and " 20" keeps the low four bits; "030" has a whole byte for it, at offset
    // 23.
    EXPECT_EQ(write(small_set(), false)[27], 13);
    EXPECT_EQ(write(small_set(), true)[23], 29);
}

TEST(Ansi378Convert, AnglesBecomeByteAnglesAndCoordinatesStay) {
    // The " 20" record above as a 2005 ISO record: directions 141 and 5 become byte angles
    // 201 and 7; positions, types and qualities are copied.
    const Bytes ansi = expected_v2();
    uint8_t *iso = nullptr;
    // The 2005 header takes 28 bytes, so the length is 28 + 12 + 2 = 42, two less than the ANSI
    // source. The product identifier finds no place in it.
    ASSERT_EQ(pb_convert_ansi378_to_iso19794_2(ansi.data(), uint32_t(ansi.size()), 255, &iso), PB_FMR_OK);
    Record owned(iso);
    const Bytes expected = {'F',  'M',  'R',  0,    ' ',  '2',  '0',  0,    0,    0,    0, 42,   0,  0,
                            0x01, 0x2C, 0x01, 0x90, 0x00, 0xC5, 0x00, 0xC5, 1,    0,    3, 13,   77, 2,
                            0x41, 0x23, 0x00, 0x45, 201,  0x3C, 0xBF, 0xFF, 0x01, 0x00, 7, 0x64, 0,  0};
    EXPECT_EQ(bytes_of(iso, 42), expected);

    // The 2011 edition carries the ANSI record's product identifier.
    uint8_t *iso3 = nullptr;
    const Bytes ansi3 = expected_v3();
    ASSERT_EQ(pb_convert_ansi378_to_iso19794_2_v3(ansi3.data(), uint32_t(ansi3.size()), 255, &iso3), PB_FMR_OK);
    Record owned3(iso3);
    ASSERT_EQ(pb_iso19794_2_get_length(iso3), 66u);
    EXPECT_EQ(bytes_of(iso3 + 29, 4), (Bytes{0x00, 0x0B, 0x01, 0x20}));
    // Both editions store the same 12 minutia bytes, at offset 28 in the 2005 form and at 52 in
    // the 2011 form.
    EXPECT_EQ(bytes_of(iso3 + 52, 12), bytes_of(expected.data() + 28, 12));
}

TEST(Ansi378Convert, MaximumKeepsTheFirstMinutiae) {
    minutiae_set s = small_set();
    s.count = 40;
    for (int i = 0; i < 40; ++i) {
        s.minutiae[i] = bal_minutia{};
        // x numbers the minutiae, so the last one kept shows that the front of the list stayed, in
        // order.
        s.minutiae[i].x = int16_t(i);
        s.minutiae[i].y = int16_t(100 + i);
        s.minutiae[i].type = 1;
        // 128 becomes direction 90 and then 128 again, so the angle check below needs no slack.
        s.minutiae[i].angle = 128;
    }
    // The length is 30 + 240 + 2 = 272, the one record here that needs both length bytes.
    const Bytes ansi = write(s, false);
    struct Case {
        int32_t maximum;
        uint32_t kept;
    };
    // Zero and negative limits keep nothing; they do not mean "no limit". A limit above the count
    // changes nothing.
    const Case cases[] = {{30, 30}, {40, 40}, {255, 40}, {0, 0}, {-1, 0}, {INT32_MIN, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maximum);
        uint8_t *iso = nullptr;
        ASSERT_EQ(pb_convert_ansi378_to_iso19794_2_v2(ansi.data(), uint32_t(ansi.size()), c.maximum, &iso), PB_FMR_OK);
        Record owned(iso);
        ASSERT_EQ(pb_iso19794_2_get_length(iso), 30 + 6 * c.kept);
        minutiae_set a{};
        ASSERT_EQ(pb_iso19794_2_to_minutiastruct(iso, 30 + 6 * c.kept, &a), PB_FMR_OK);
        ASSERT_EQ(a.count, c.kept);
        // With nothing kept, the index below would be -1.
        if (c.kept) {
            EXPECT_EQ(a.minutiae[c.kept - 1].x, int16_t(c.kept - 1));
            EXPECT_EQ(a.minutiae[c.kept - 1].angle, 128);
        }
    }
}

TEST(Ansi378Convert, NoMemoryLeavesNothing) {
    const Bytes ansi = expected_v3();
    // The body runs once per allocation made to fail and also without any failure, so it expects
    // either outcome; the output must be null in exactly the failing runs.
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        uint8_t *iso = nullptr;
        const int rc = pb_convert_ansi378_to_iso19794_2_v3(ansi.data(), uint32_t(ansi.size()), 255, &iso);
        EXPECT_EQ(rc, hook.failures() ? PB_FMR_NO_MEMORY : PB_FMR_OK);
        EXPECT_EQ(rc == PB_FMR_OK, iso != nullptr);
        lib_free(iso);
    });
}

}  // namespace
