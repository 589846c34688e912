/*
 * Tests the conversions between minutiae sets, ISO 19794-2 records and compact cards, and the
 * shift that pb_normalize_for_isocc applies to wide sets. Inputs come from base_set() and add();
 * card_of() and record_of() run a converter in the 2005 (v2) or 2011 (v3) edition and return the
 * bytes, which are compared with objects nested by obj(). The converters allocate their output, so
 * each successful result has to be released with lib_free or held by an Owned. A minutia
 * coordinate has one byte in units of 0.1 mm, which is why 492 pixels, value 250, keeps coming
 * back as the limit for shifting.
 */
#include "pb_compact_card.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "halvo_test_alloc.h"
#include "halvo_test_bytes.h"
#include "lib_memory.h"
#include "pb_cc_normalize.h"
#include "pb_iso19794_ext.h"

namespace {

using namespace halvo::test;

// A set with no minutiae yet: the {} leaves count at 0, which add() builds on. At 197 pixels per
// centimetre one card unit is 1.97 pixels, and the expected coordinates in the tests below follow
// from that, so changing the resolution invalidates them.
minutiae_set base_set() {
    minutiae_set s{};
    s.rows = 400;
    s.cols = 400;
    s.resolution = 197;
    s.product_id = 0x000B0120;
    return s;
}

// Appends at s.count, so the call order is the order of the three-byte entries in the card. The
// caller must keep the number of calls within the array. The slot is cleared first, so fields not
// set here are zero; the quality of 50 has no place in a card.
void add(minutiae_set &s, int16_t x, int16_t y, uint8_t angle = 0, uint8_t type = 1) {
    bal_minutia &m = s.minutiae[s.count++];
    m = bal_minutia{};
    m.x = x;
    m.y = y;
    m.angle = angle;
    m.type = type;
    m.quality = 50;
}

// Two minutiae: (100, 50) at angle 253 and a bifurcation at (200, 300) at angle 254.
minutiae_set two_minutiae() {
    minutiae_set s = base_set();
    add(s, 100, 50, 253, 1);
    add(s, 200, 300, 254, 2);
    return s;
}

// Their card value: x and y in 0.1 mm, ((px x 800 / 197) + 4) / 8; type bits and 64ths of
// a turn in byte 2 (253 gives 63, 254 wraps to 0).
const Bytes two_minutiae_value = {51, 25, 0x40 | 63, 102, 152, 0x80 | 0};

// The default maximum of 255 lies above the 128 minutiae a card takes, so it does not limit by
// itself. A failed conversion is reported by EXPECT and gives empty Bytes, so the caller's
// comparison goes on without touching a null pointer.
Bytes card_of(const minutiae_set &s, bool v3, int32_t maximum = 255) {
    uint8_t *card = nullptr;
    uint64_t n = 0;
    const int rc = v3 ? pb_convert_minutiastruct_to_iso_compactcard_v3(&s, maximum, &card, &n)
                      : pb_convert_minutiastruct_to_iso_compactcard_v2(&s, maximum, &card, &n);
    EXPECT_EQ(rc, PB_FMR_OK);
    Owned owned(card);
    return card ? bytes_of(card, size_t(n)) : Bytes{};
}

// Either function reads either card layout; v3 here chooses the edition of the record. The
// converter returns no size, so the length is taken from the record itself.
Bytes record_of(const Bytes &card, bool v3) {
    uint8_t *r = nullptr;
    const int rc = v3 ? pb_convert_iso_compactcard_to_standard_v3(card.data(), uint32_t(card.size()), &r)
                      : pb_convert_iso_compactcard_to_standard_v2(card.data(), uint32_t(card.size()), &r);
    EXPECT_EQ(rc, PB_FMR_OK);
    Owned owned(r);
    return r ? bytes_of(r, pb_iso19794_2_get_length(r)) : Bytes{};
}

// The function without a suffix must write the same bytes as v2: the minutiae in 0x90 inside 0xA1,
// where v3 puts them in 0x81 directly under the root.
TEST(CompactCard, KnownCardsFromBothEditions) {
    EXPECT_EQ(card_of(two_minutiae(), false), obj(0x7F2E, obj(0xA1, obj(0x90, two_minutiae_value))));
    EXPECT_EQ(card_of(two_minutiae(), true), obj(0x7F2E, obj(0x81, two_minutiae_value)));
    uint8_t *card = nullptr;
    uint64_t n = 0;
    minutiae_set s = two_minutiae();
    ASSERT_EQ(pb_convert_minutiastruct_to_iso_compactcard(&s, 255, &card, &n), PB_FMR_OK);
    EXPECT_EQ(bytes_of(card, size_t(n)), obj(0x7F2E, obj(0xA1, obj(0x90, two_minutiae_value))));
    lib_free(card);
    // Only the resolution changes in a set that has just converted, so the refusal can come from
    // nothing else.
    s.resolution = 250;
    EXPECT_EQ(pb_convert_minutiastruct_to_iso_compactcard_v3(&s, 255, &card, &n), PB_FMR_MALFORMED);
}

TEST(CompactCard, KnownRecordFromCard) {
    // Card values back to pixels, (v x 1576 / 100 + 4) >> 3: 51 -> 100, 25 -> 49, 102 -> 201,
    // 152 -> 299; directions 63 -> 252, 0 -> 0; the size is the smallest even number above
    // the largest coordinate.
    const Bytes minutiae = {0x40, 100, 0x00, 49, 252, 0, 0x80, 201, 0x01, 0x2B, 0, 0};
    // 28 header bytes, two minutiae of 6 bytes and the 2-byte length of the extended data give the
    // 42 in the length field. Byte 22 is the number of finger views and byte 27 the number of
    // minutiae; the tests of damaged records change these same offsets.
    Bytes v2 = {'F',  'M', 'R',  0,    ' ',  '2',  '0',  0,    0, 0, 0, 42, 0, 0,
                0x00, 202, 0x01, 0x2C, 0x00, 0xC5, 0x00, 0xC5, 1, 0, 0, 0,  0, 2};
    v2.insert(v2.end(), minutiae.begin(), minutiae.end());
    // The extended data is empty, so its length is 0. The last byte of each minutia is 0 as well,
    // because the quality of 50 was lost in the card.
    v2.insert(v2.end(), {0, 0});
    // Both layouts convert with either function.
    for (bool from_v3 : {false, true}) {
        SCOPED_TRACE(from_v3 ? "2011 layout" : "2005 layout");
        const Bytes card = card_of(two_minutiae(), from_v3);
        EXPECT_EQ(record_of(card, false), v2);
        const Bytes v3 = record_of(card, true);
        // 52 bytes before the minutiae, 12 for the two of them and 2 for the empty extended data.
        // The image size moves from byte 14 to byte 46 in this edition.
        ASSERT_EQ(v3.size(), 66u);
        EXPECT_EQ(bytes_of(v3.data() + 29, 4), (Bytes{0x01, 0x03, 0x00, 0x00}));
        EXPECT_EQ(bytes_of(v3.data() + 46, 4), (Bytes{0x00, 202, 0x01, 0x2C}));
        EXPECT_EQ(bytes_of(v3.data() + 52, 12), minutiae);

        // The direct way into a struct must give the same rounded values as the way through a
        // record: 200 comes back as 201, 300 as 299 and angle 253 as 252.
        minutiae_set back{};
        ASSERT_EQ(pb_convert_iso_compactcard_to_minutiastruct(card.data(), uint32_t(card.size()), &back), PB_FMR_OK);
        ASSERT_EQ(back.count, 2);
        EXPECT_EQ(back.minutiae[1].x, 201);
        EXPECT_EQ(back.minutiae[1].y, 299);
        EXPECT_EQ(back.minutiae[1].type, 2);
        EXPECT_EQ(back.minutiae[0].angle, 252);
    }
}

// One unit is almost two pixels, so rounding to the nearest unit costs up to one pixel. For
// example 492 gives (1997 + 4) / 8 = 250, and 250 gives (3940 + 4) >> 3 = 493.
TEST(CompactCard, PixelCoordinatesSurviveWithinOnePixel) {
    for (int p = 0; p <= 492; ++p) {
        minutiae_set s = base_set();
        // x rises while y falls, so both axes go through the whole range 0 to 492. Most of these
        // points lie outside the 400 x 400 of base_set(), which must not matter here. The angle
        // wraps above 255 and is not checked.
        add(s, int16_t(p), int16_t(492 - p), uint8_t(p));
        const Bytes card = card_of(s, true);
        minutiae_set back{};
        ASSERT_EQ(pb_convert_iso_compactcard_to_minutiastruct(card.data(), uint32_t(card.size()), &back), PB_FMR_OK);
        EXPECT_LE(std::abs(back.minutiae[0].x - p), 1) << p;
        EXPECT_LE(std::abs(back.minutiae[0].y - (492 - p)), 1) << p;
    }
}

// A set reaching beyond 492 is moved so that its largest coordinate lands on 492, but only if the
// smallest stays at 0 or above. Moving 560 takes 68 pixels: 100 can give them, 40 cannot.
TEST(CompactCard, WideSetsShiftOnlyWhenTheSpanFits) {
    struct Case {
        int16_t lo, hi;
        uint8_t lo_card, hi_card;
    };
    const Case cases[] = {
        {100, 560, 16, 250},  // shifted by 68: 32 -> 16, 492 -> 250
        {40, 560, 20, 28},    // span 520: not shifted, 560 keeps the low byte of 284
        {100, 492, 51, 250},  // nothing to shift
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hi - c.lo);
        minutiae_set s = base_set();
        s.cols = 600;
        // The y values of 10 and 20 need no shift, so only the x bytes tell the cases apart.
        add(s, c.lo, 10);
        add(s, c.hi, 20);
        const Bytes card = card_of(s, true);
        ASSERT_EQ(card.size(), 5u + 6);  // 7F 2E n 81 6, then the minutiae
        EXPECT_EQ(card[5], c.lo_card);
        EXPECT_EQ(card[8], c.hi_card);
    }
}

// 200 minutiae with a maximum of 255 leave 128, taken from the front: the last entry is input 127
// with x = 254, which gives (1031 + 4) / 8 = 129. The largest x is 398, so no shift disturbs the
// value.
TEST(CompactCard, AtMost128AndTheCallersMaximum) {
    minutiae_set s = base_set();
    for (int i = 0; i < 200; ++i) add(s, int16_t(2 * i), int16_t(i));
    const Bytes card = card_of(s, false, 255);
    tlv_object m{};
    ASSERT_EQ(pb_cc_read_minutiae_data(card.data(), uint32_t(card.size()), &m), PB_FMR_OK);
    ASSERT_EQ(m.length, 3u * 128);
    EXPECT_EQ(m.value[3 * 127], uint8_t((254 * 800 / 197 + 4) / 8));  // x of minutia 127

    // Zero and negative maxima both mean no minutiae, not no limit. The card keeps its full
    // nesting around an empty 0x90.
    for (int32_t maximum : {0, -5}) {
        const Bytes empty = card_of(s, false, maximum);
        EXPECT_EQ(empty, obj(0x7F2E, obj(0xA1, obj(0x90, {}))));
        const Bytes r = record_of(empty, false);
        // 28 header bytes and the 2-byte length of the extended data. With no coordinates the
        // largest counts as 0, and the smallest even number above it gives an image of 2 x 2.
        ASSERT_EQ(r.size(), 30u);
        EXPECT_EQ(bytes_of(r.data() + 14, 4), (Bytes{0, 2, 0, 2}));
    }
}

// The expected codes are (angle + 2) / 4 modulo 64, and reading back multiplies by 4. So 2 rounds
// up to code 1 and returns as 4, while 254 gives 64, which must wrap to 0 and not spill into the
// type bits above.
TEST(CompactCard, AngleConversion) {
    struct Case {
        uint8_t angle, card, back;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 4}, {253, 63, 252}, {254, 0, 0}, {255, 0, 0}, {128, 32, 128}};
    for (const Case &c : cases) {
        minutiae_set s = base_set();
        add(s, 10, 10, c.angle, 2);
        const Bytes card = card_of(s, true);
        // Byte 7 is the third byte of the first minutia, after five bytes of tags and lengths.
        // Type 2 supplies the 0x80.
        EXPECT_EQ(card[7], 0x80 | c.card) << int(c.angle);
        minutiae_set back{};
        ASSERT_EQ(pb_convert_iso_compactcard_to_minutiastruct(card.data(), uint32_t(card.size()), &back), PB_FMR_OK);
        EXPECT_EQ(back.minutiae[0].angle, c.back) << int(c.angle);
    }
}

// A 2005 record of the two minutiae (300 x 400 image) with one core, one delta and a
// zonal grid of 12-pixel cells, 2 bits, every cell 50.
struct ExtendedRecord {
    Owned record;
    uint32_t size = 0;
};

// The reference points are added before the grid, so their block comes first in the extended data;
// the byte offsets in RecordsThatAreNotUsableGive4 depend on that order. The extend functions take
// the address of r and may replace the buffer, so the owner receives the pointer only after the
// last call.
ExtendedRecord extended_record(bool v3, uint8_t cell = 12) {
    minutiae_set s = two_minutiae();
    s.cols = 300;
    uint8_t *r = nullptr;
    EXPECT_EQ(v3 ? pb_minutiastruct_to_iso19794_2_v3(&s, &r) : pb_minutiastruct_to_iso19794_2_v2(&s, &r), PB_FMR_OK);
    bal_ref_points cores{}, deltas{};
    cores.count = 1;
    cores.points[0].x = 300;
    cores.points[0].y = 200;
    cores.points[0].angle = 10;
    cores.points[0].angle_valid = 1;
    // angle_valid stays 0 from the {}, so this delta has no angle, unlike the core.
    deltas.count = 1;
    deltas.points[0].x = 40;
    deltas.points[0].y = 80;
    EXPECT_EQ(pb_iso19794_2_extend_ref_points(&r, &cores, &deltas), PB_FMR_OK);
    // Sized for the largest grid that byte counts can describe, so it serves for whatever cell
    // size is passed. zq only borrows it, and it is gone when this function returns.
    std::vector<uint8_t> cells(255 * 255, 50);
    bal_zonal_quality zq{};
    zq.data = cells.data();
    zq.cell_width = zq.cell_height = cell;
    // Rounded up so that a partly covered cell counts: (300 + 11) / 12 = 25 columns and (400 + 11)
    // / 12 = 34 rows.
    zq.cols = uint8_t((300 + cell - 1) / cell);
    zq.rows = uint8_t((400 + cell - 1) / cell);
    EXPECT_EQ(pb_iso19794_2_extend_zonal_quality(&r, &zq, 2), PB_FMR_OK);
    ExtendedRecord out;
    out.record.reset(r);
    out.size = pb_iso19794_2_get_length(r);
    return out;
}

// 0x94 of that grid: 1970 / 12 = 164 cells per decimetre, 25 across, 34 down, 2 bits, then
// 850 codes 2 packed: 212 bytes 0xAA and 0x0A.
Bytes zonal_value() {
    Bytes z = {164, 25, 34, 2};
    z.insert(z.end(), 212, 0xAA);
    // The last two of the 850 codes sit in the low half of the byte, so packing starts at the low
    // bits and the rest is zero.
    z.push_back(0x0A);
    return z;
}

// The record alone decides the layout of the card: a 2005 record puts all four objects inside
// 0xA1, a 2011 record puts them directly under the root. 0x40 in the first byte of the core marks
// the angle that follows its coordinates; the delta has 0x00 there and ends after y.
TEST(CompactCard, CarriesCoresDeltasAndZonalQuality) {
    // Core (300, 200) with angle 10: 152 and 102 units; delta (40, 80) without angle: 20, 41.
    const Bytes cores = {1, 0x40, 152, 0x00, 102, 10};
    const Bytes deltas = {1, 0x00, 20, 0x00, 41};
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "2011" : "2005");
        ExtendedRecord e = extended_record(v3);
        uint8_t *card = nullptr;
        uint64_t n = 0;
        ASSERT_EQ(pb_convert_iso_standard_to_compactcard(e.record.get(), e.size, 255, &card, &n), PB_FMR_OK);
        Owned owned(card);
        const Bytes objects = concat(
            {obj(v3 ? 0x81 : 0x90, two_minutiae_value), obj(0x92, cores), obj(0x93, deltas), obj(0x94, zonal_value())});
        EXPECT_EQ(bytes_of(card, size_t(n)), v3 ? obj(0x7F2E, objects) : obj(0x7F2E, obj(0xA1, objects)));

        // Back to a record: points in pixels again, cells of 1970 / 164 = 12 pixels, the
        // image size from the grid (12 x 25 by 12 x 34).
        for (bool to_v3 : {false, true}) {
            uint8_t *r = nullptr;
            ASSERT_EQ(to_v3 ? pb_convert_iso_compactcard_to_standard_v3(card, uint32_t(n), &r)
                            : pb_convert_iso_compactcard_to_standard_v2(card, uint32_t(n), &r),
                      PB_FMR_OK);
            Owned record(r);
            const uint32_t size = pb_iso19794_2_get_length(r);
            EXPECT_EQ(pb_is_iso19794_2(r, size), PB_FMR_OK);
            bal_ref_points c{}, d{};
            ASSERT_EQ(pb_iso19794_2_to_ref_points(r, size, &c, &d), PB_FMR_OK);
            ASSERT_EQ(c.count, 1);
            ASSERT_EQ(d.count, 1);
            // Points are rounded like minutiae: 300 becomes 152 and returns as (2395 + 4) >> 3 =
            // 299, 40 becomes 20 and returns as (315 + 4) >> 3 = 39.
            EXPECT_EQ(c.points[0].x, 299);
            EXPECT_EQ(c.points[0].y, 201);
            EXPECT_EQ(c.points[0].angle, 10);
            EXPECT_EQ(d.points[0].x, 39);
            EXPECT_EQ(d.points[0].y, 81);
            EXPECT_EQ(d.points[0].angle_valid, 0u);
            bal_zonal_quality zq{};
            ASSERT_EQ(pb_iso19794_2_to_quality_field(r, size, &zq), PB_FMR_OK);
            EXPECT_EQ(zq.cell_width, 12);
            EXPECT_EQ(zq.cell_height, 12);
            // ASSERT, because the index 849 below is the last cell of a 25 x 34 grid.
            ASSERT_EQ(zq.cols, 25);
            ASSERT_EQ(zq.rows, 34);
            // With 2 bits a quality of 50 is stored as code 2 of 0 to 3, and 2 x 100 / 3 reads
            // back as 66.
            EXPECT_EQ(zq.data[849], 66);
            lib_free(zq.data);
            minutiae_set m{};
            ASSERT_EQ(pb_iso19794_2_to_minutiastruct(r, size, &m), PB_FMR_OK);
            EXPECT_EQ(m.cols, 300);
            // 34 rows of 12 pixels: the card has no image size of its own, so the 400 rows of the
            // source come back rounded up to whole cells.
            EXPECT_EQ(m.rows, 408);
        }
    }
}

TEST(CompactCard, ZonalGridThatABytesCannotDescribeIsRefused) {
    // 1970 / 4 = 492 cells per decimetre do not fit the byte; 1970 / 250 = 7 would read back
    // as cells of 1970 / 7 = 281 pixels, which do not fit the record's cell byte.
    for (uint8_t cell : {4, 250}) {
        SCOPED_TRACE(int(cell));
        ExtendedRecord e = extended_record(false, cell);
        uint8_t *card = nullptr;
        uint64_t n = 0;
        // The whole conversion fails; the grid is not silently left out of a card that would
        // otherwise be complete.
        EXPECT_EQ(pb_convert_iso_standard_to_compactcard(e.record.get(), e.size, 255, &card, &n), PB_FMR_OUT_OF_RANGE);
        EXPECT_EQ(card, nullptr);
    }
}

TEST(CompactCard, RecordsThatAreNotUsableGive4) {
    struct Case {
        const char *name;
        Bytes bytes;
        uint32_t size;
    };
    // Both records are intact, and each case below changes one byte of a copy or shortens the size
    // by one, so a refusal has a single cause.
    ExtendedRecord v2 = extended_record(false), v3 = extended_record(true);
    const Bytes b2 = bytes_of(v2.record.get(), v2.size), b3 = bytes_of(v3.record.get(), v3.size);
    Bytes views = b2;
    views[22] = 2;
    Bytes representations = b3;
    representations[13] = 2;
    Bytes count = b2;
    // 60 minutiae would need 360 bytes after the 28-byte header.
    count[27] = 60;  // minutiae beyond the record
    Bytes block = b2;
    // The extended data starts at 28 + 12 + 2 = 42 with a 2-byte type and a 2-byte length. This is
    // the low byte of that length, and the next byte, changed below, is the number of cores.
    block[28 + 12 + 2 + 3] = 0xF0;  // core and delta block longer than the area
    Bytes points = b2;
    points[28 + 12 + 2 + 4] = 3;  // 3 cores announced in a block that holds one
    Bytes header = b2;
    // Turns the version text from 20 into 21.
    header[6] = '1';
    const Case cases[] = {
        {"two finger views", views, v2.size},
        {"two representations", representations, v3.size},
        {"count beyond the record", count, v2.size},
        {"points beyond their block", points, v2.size},
        {"block beyond the extended data", block, v2.size},
        {"cut 2005 record", b2, v2.size - 1},
        {"cut 2011 record", b3, v3.size - 1},
        {"header", header, v2.size},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Allocated to the exact size, so a read past the end leaves the allocation and memory
        // checking tools can notice it.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.size]);
        memcpy(exact.get(), c.bytes.data(), c.size);
        uint8_t *card = nullptr;
        uint64_t n = 0;
        EXPECT_EQ(pb_convert_iso_standard_to_compactcard(exact.get(), c.size, 255, &card, &n), PB_FMR_BAD_RECORD);
        EXPECT_EQ(card, nullptr);
    }
}

TEST(CompactCard, CardsThatAreNotUsableGive4) {
    const Bytes minutiae = obj(0x81, two_minutiae_value);
    struct Case {
        const char *name;
        Bytes card;
        uint32_t size;
    };
    const Bytes good = obj(0x7F2E, minutiae);
    const Case cases[] = {
        {"length 0", good, 0},
        {"shorter than the card", good, uint32_t(good.size() - 1)},
        {"other root", obj(0x7F2F, minutiae), uint32_t(good.size())},
        {"no minutiae", obj(0x7F2E, obj(0x92, {0})), 5},
        {"minutiae of 10 bytes", obj(0x7F2E, obj(0x81, Bytes(10, 1))), 14},
        {"cores announced beyond the object", obj(0x7F2E, concat({minutiae, obj(0x92, {2, 0, 1, 0, 2})})), 17},
        {"bytes after the cores", obj(0x7F2E, concat({minutiae, obj(0x92, {1, 0, 1, 0, 2, 9})})), 18},
        {"zonal cell byte 0", obj(0x7F2E, concat({minutiae, obj(0x94, {0, 1, 1, 2, 0})})), 17},
        {"zonal cells wider than a byte", obj(0x7F2E, concat({minutiae, obj(0x94, {7, 1, 1, 2, 0})})), 17},
        {"zonal object cut", obj(0x7F2E, concat({minutiae, obj(0x94, {164, 1, 1})})), 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.card.size()]);
        // Copies the whole card even where a case passes a smaller size. The converters must go by
        // the size they are given, not by the bytes that happen to follow.
        memcpy(exact.get(), c.card.data(), c.card.size());
        ASSERT_LE(c.size, c.card.size());
        uint8_t *r = nullptr;
        EXPECT_EQ(pb_convert_iso_compactcard_to_standard_v2(exact.get(), c.size, &r), PB_FMR_BAD_RECORD);
        EXPECT_EQ(pb_convert_iso_compactcard_to_standard_v3(exact.get(), c.size, &r), PB_FMR_BAD_RECORD);
        // Both converters were given the same r, so this covers the two calls at once.
        EXPECT_EQ(r, nullptr);
        minutiae_set s{};
        EXPECT_EQ(pb_convert_iso_compactcard_to_minutiastruct(exact.get(), c.size, &s), PB_FMR_BAD_RECORD);
    }
}

// The lookups follow a path of tags one level at a time from the root. The fourth argument of
// pb_cc_read_extended_data selects where to look: 1 finds 0x92 under 0xA1, 0 finds 0xC1 under
// 0xA2.
TEST(CompactCard, CardAccess) {
    const Bytes card = obj(0x7F2E, concat({obj(0xA1, concat({obj(0x90, {1, 2, 3}), obj(0x92, {0})})),
                                           obj(0xA2, obj(0xC1, {7})), obj(0x82, {9, 9})}));
    const uint32_t n = uint32_t(card.size());
    tlv_object o{};
    const uint16_t path[] = {0xA1, 0x92};
    EXPECT_EQ(pb_cc_read_tag(card.data(), n, path, 2, &o), PB_FMR_OK);
    EXPECT_EQ(o.length, 1u);
    EXPECT_EQ(pb_cc_read_tag(card.data(), n, path + 1, 1, &o), PB_FMR_BAD_RECORD);  // not a direct child
    ASSERT_EQ(pb_cc_read_minutiae_data(card.data(), n, &o), PB_FMR_OK);
    EXPECT_EQ(o.tag, 0x90);
    EXPECT_EQ(pb_cc_read_extended_data(card.data(), n, 1, 0x92, &o), PB_FMR_OK);
    EXPECT_EQ(pb_cc_read_extended_data(card.data(), n, 0, 0x92, &o), PB_FMR_BAD_RECORD);  // only under 0xA2
    EXPECT_EQ(pb_cc_read_extended_data(card.data(), n, 0, 0xC1, &o), PB_FMR_OK);
    EXPECT_EQ(pb_cc_read_extended_data(card.data(), n, 0, 0x82, &o), PB_FMR_OK);  // 0x82 directly too
    EXPECT_EQ(o.length, 2u);
    EXPECT_EQ(pb_cc_read_tag(card.data(), n - 1, path, 2, &o), PB_FMR_BAD_RECORD);
    // The length counts the root's own tag and length bytes too, so it equals the full size. Zero
    // is the answer for a cut card and for another root tag.
    EXPECT_EQ(pb_iso19794_2_compact_card_get_length(card.data(), n), n);
    EXPECT_EQ(pb_iso19794_2_compact_card_get_length(card.data(), n - 1), 0u);
    const Bytes other = obj(0xE1, {});
    EXPECT_EQ(pb_iso19794_2_compact_card_get_length(other.data(), 2), 0u);
}

// The record is built before the sweep, so only the allocations of the two conversions can fail.
TEST(CompactCard, NoMemoryLeavesNothing) {
    ExtendedRecord e = extended_record(true);
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        uint8_t *card = nullptr;
        uint64_t n = 0;
        int rc = pb_convert_iso_standard_to_compactcard(e.record.get(), e.size, 255, &card, &n);
        EXPECT_EQ(rc == PB_FMR_OK, card != nullptr);
        uint8_t *r = nullptr;
        // Runs only after a successful first step, so rc keeps the first error. If this step
        // fails, card is still set and must be released, while r has to stay null.
        if (rc == PB_FMR_OK) rc = pb_convert_iso_compactcard_to_standard_v3(card, uint32_t(n), &r);
        if (hook.failures()) {
            EXPECT_EQ(rc, PB_FMR_NO_MEMORY);
        } else {
            EXPECT_EQ(rc, PB_FMR_OK);
        }
        EXPECT_EQ(rc == PB_FMR_OK, r != nullptr);
        lib_free(card);
        lib_free(r);
    });
}

// ---- normalisation ----

// A record of a 600 x 600 image with 12-pixel blocks: the orientation field holds its block
// index, the frequency field the index + 1, both with fine data.
struct Normalised {
    minutiastruct m{};
    std::vector<uint8_t *> owned;
    // with_fields = false leaves all the pointers null from m{}, which stands for a record without
    // any orientation or frequency field.
    Normalised(uint8_t rows, uint8_t cols, bool with_fields = true) {
        m.set = base_set();
        m.set.rows = 600;
        m.set.cols = 600;
        if (!with_fields) return;
        for (bal_feature_field *f : {&m.orientation_field, &m.frequency_field}) {
            f->rows = rows;
            f->cols = cols;
            f->block_size = 12;
            f->x_offset = -3;
            // lib_malloc is required: the normalisation may drop or replace these arrays, and the
            // destructor releases whatever pointers are left with lib_free. The fixture must not
            // be copied, since both copies would release the same arrays.
            f->data = static_cast<uint8_t *>(lib_malloc(size_t(rows) * cols));
            f->fine_data = static_cast<uint8_t *>(lib_malloc(size_t(9) * rows * cols));
            // Each cell tells where it came from, modulo 256, and the + 1 tells the two fields
            // apart. A crop that starts at the wrong cell or mixes up the fields therefore shows
            // in the values.
            for (int i = 0; i < rows * cols; ++i) f->data[i] = uint8_t(i + (f == &m.frequency_field));
            // Nine fine cells per block, three across and three down, so a fine row is 3 x cols
            // long. Three neighbours share one value.
            for (int i = 0; i < 9 * rows * cols; ++i) f->fine_data[i] = uint8_t(i / 3);
        }
    }
    ~Normalised() {
        for (bal_feature_field *f : {&m.orientation_field, &m.frequency_field}) {
            lib_free(f->data);
            lib_free(f->fine_data);
        }
    }
};

TEST(CcNormalize, SmallImagesAndNarrowSetsStay) {
    Normalised a(50, 50);
    a.m.set.rows = a.m.set.cols = 400;
    add(a.m.set, 100, 100);
    add(a.m.set, 1000, 1000);  // whatever the minutiae
    pb_normalize_for_isocc(&a.m);
    EXPECT_EQ(a.m.set.minutiae[1].x, 1000);
    EXPECT_EQ(a.m.orientation_field.cols, 50);

    Normalised b(50, 50);
    add(b.m.set, 20, 100);
    // 560 is beyond 492, but no shift brings a span of 540 below it, so neither the minutiae nor
    // the image size may change.
    add(b.m.set, 560, 300);  // span 540
    pb_normalize_for_isocc(&b.m);
    EXPECT_EQ(b.m.set.minutiae[1].x, 560);
    EXPECT_EQ(b.m.set.cols, 600);
    // Only has to return; there is no result to look at.
    pb_normalize_for_isocc(nullptr);
}

// The shift is a whole number of blocks so that the fields can be cropped by complete rows and
// columns and still line up with the minutiae. Minutiae, cores, deltas, image size and both fields
// must all move by the same amount: 560 - 72 = 488 and 600 - 72 = 528.
TEST(CcNormalize, ShiftsByWholeBlocksAndCropsTheFields) {
    struct Case {
        int16_t hi_y;
        int32_t dy, row_blocks;
    };
    // (560 - 492) / 12 + 1 = 6 column blocks, dx 72; rows: (300 - 492) / 12 + 1 < 0 gives
    // none, (485 - 492) / 12 truncates to 0, so one row block goes.
    const Case cases[] = {{300, 0, 0}, {485, 12, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hi_y);
        Normalised n(50, 50);
        add(n.m.set, 100, 20);
        add(n.m.set, 560, c.hi_y);
        n.m.cores.count = 1;
        n.m.cores.points[0].x = 300;
        n.m.cores.points[0].y = 250;
        n.m.cores.points[1].x = 333;  // beyond the count: untouched
        n.m.deltas.count = 1;
        n.m.deltas.points[0].x = 30;  // left of the new origin: placed on it
        n.m.deltas.points[0].y = 40;
        pb_normalize_for_isocc(&n.m);
        EXPECT_EQ(n.m.set.minutiae[0].x, 28);
        EXPECT_EQ(n.m.set.minutiae[1].x, 488);
        EXPECT_EQ(n.m.set.minutiae[1].y, c.hi_y - c.dy);
        EXPECT_EQ(n.m.set.cols, 528);
        EXPECT_EQ(n.m.set.rows, 600 - c.dy);
        EXPECT_EQ(n.m.cores.points[0].x, 228);
        EXPECT_EQ(n.m.cores.points[0].y, 250 - c.dy);
        EXPECT_EQ(n.m.cores.points[1].x, 333);
        EXPECT_EQ(n.m.deltas.points[0].x, 0);
        for (const bal_feature_field *f : {&n.m.orientation_field, &n.m.frequency_field}) {
            const int extra = f == &n.m.frequency_field;
            EXPECT_EQ(f->cols, 44);
            EXPECT_EQ(f->rows, 50 - c.row_blocks);
            EXPECT_EQ(f->x_offset, -3);
            // The first cell kept is row row_blocks, column 6 of the old 50-column grid: 6 without
            // a row cut, 56 with one. The check below uses the new width of 44, so it also proves
            // that the rows were packed closer together.
            EXPECT_EQ(f->data[0], uint8_t(c.row_blocks * 50 + 6 + extra));
            EXPECT_EQ(f->data[44 + 1], uint8_t((c.row_blocks + 1) * 50 + 7 + extra));
            // Fine cells follow: 132 per fine row, cropped by 18 columns and 3 rows per block.
            EXPECT_EQ(f->fine_data[0], uint8_t((3 * c.row_blocks * 150 + 18) / 3));
            EXPECT_EQ(f->fine_data[132 * 2 + 5], uint8_t(((3 * c.row_blocks + 2) * 150 + 18 + 5) / 3));
        }
    }
}

TEST(CcNormalize, WithoutOrientationFieldTheUnitIsOnePixel) {
    Normalised n(0, 0, false);
    add(n.m.set, 200, 10);
    add(n.m.set, 600, 20);
    pb_normalize_for_isocc(&n.m);
    // With no blocks to respect, the cut is 109 single pixels, and 600 lands on 491.
    EXPECT_EQ(n.m.set.minutiae[1].x, 491);  // dx = 600 - 492 + 1
    EXPECT_EQ(n.m.set.cols, 600 - 109);
}

// A field with nothing left is emptied completely, its arrays released and its pointers null, yet
// the minutiae are still shifted by the 72 pixels that the block size gives.
TEST(CcNormalize, GridsSmallerThanTheCutBecomeEmpty) {
    Normalised n(50, 3);  // 3 block columns, 6 to cut
    add(n.m.set, 100, 20);
    add(n.m.set, 560, 300);
    pb_normalize_for_isocc(&n.m);
    for (const bal_feature_field *f : {&n.m.orientation_field, &n.m.frequency_field}) {
        EXPECT_EQ(f->rows, 0);
        EXPECT_EQ(f->cols, 0);
        EXPECT_EQ(f->data, nullptr);
        EXPECT_EQ(f->fine_data, nullptr);
    }
    EXPECT_EQ(n.m.set.minutiae[1].x, 488);
}

TEST(CcNormalize, NoMemoryChangesNothing) {
    // The fixture allocates too, so the sweep is run by hand: build, then fail the n-th.
    halvo::test::AllocHook hook;
    for (long n = 1;; ++n) {
        SCOPED_TRACE(n);
        Normalised fixture(50, 50);
        add(fixture.m.set, 100, 20);
        add(fixture.m.set, 560, 300);
        // Taken after the fixture is built, so it includes the fixture's own arrays. The counters
        // are reset next, which makes n count only the allocations of the normalisation.
        const long live = hook.live();
        hook.reset_counts();
        hook.fail_at(n);
        pb_normalize_for_isocc(&fixture.m);
        // Switched off before the checks, so that the next fixture can allocate normally.
        hook.fail_at(0);
        // Holds in both outcomes: on success each replaced array must be released, on failure each
        // new one.
        EXPECT_EQ(hook.live(), live);
        // No failure means that n went past the last allocation, so this run must succeed and the
        // sweep ends.
        if (hook.failures() == 0) {
            EXPECT_EQ(fixture.m.set.minutiae[1].x, 488);
            break;
        }
        // All or nothing: one field cropped without the other, or shifted minutiae over uncropped
        // fields, would no longer describe the same image.
        EXPECT_EQ(fixture.m.set.minutiae[1].x, 560);
        EXPECT_EQ(fixture.m.orientation_field.cols, 50);
        EXPECT_EQ(fixture.m.frequency_field.cols, 50);
        // Stops the open-ended loop if every n keeps producing a failure.
        ASSERT_LT(n, 10);
    }
}

}  // namespace
