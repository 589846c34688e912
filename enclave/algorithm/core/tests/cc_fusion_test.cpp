/*
 * Builds compact-card minutiae objects in memory, passes them through the extend, EHM, fusion,
 * insert and unpack functions, and compares the results byte for byte with nested tag-length-value
 * objects made by obj. A card has root 0x7F2E; extending adds the private object 0x82, the EHM
 * form wraps the card and its fields in 0xE1, and the fusion form sorts standard objects under
 * 0xA1 and the others under 0xA2. Insert needs a form that already has 0xA2. The memory tests
 * refuse allocations in turn and check the code, the outputs and who still owns the card.
 */
#include "pb_cc_fusion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "halvo_test_alloc.h"
#include "halvo_test_bytes.h"
#include "lib_memory.h"
#include "tlv.h"

namespace {

using namespace halvo::test;

// The same six bytes appear under 0x81 for the 2011 layout and under 0x90 for the 2005 layout, so
// a test can tell that the tag was kept.
const Bytes minutiae_81 = obj(0x81, {51, 25, 0x7F, 102, 152, 0x80});
const Bytes minutiae_90 = obj(0x90, {51, 25, 0x7F, 102, 152, 0x80});
const Bytes cores_92 = obj(0x92, {1, 0x40, 152, 0x00, 102, 10});
// These four bytes open the value of 0x82; the quality bytes, one per minutia, follow them.
const Bytes marker = {0x98, 0xEC, 0x15, 0xE1};

// A heap copy of a card, as the extender replaces it.
uint8_t *heap_copy(const Bytes &b) {
    // From the library's heap, since a successful extension replaces the caller's pointer with a
    // new card.
    auto *p = static_cast<uint8_t *>(lib_malloc(b.size()));
    memcpy(p, b.data(), b.size());
    return p;
}

Bytes extend(const Bytes &card, const minutiae_set &s) {
    uint8_t *p = heap_copy(card);
    uint32_t length = uint32_t(card.size());
    EXPECT_EQ(pb_iso_compactcard_extend_proprietary_data(&p, &s, &length), PB_FMR_OK);
    // Ownership is taken after the call because p may have changed; wrapping it earlier would free
    // the wrong block.
    Owned owned(p);
    return bytes_of(p, length);
}

minutiae_set qualities(std::initializer_list<std::pair<uint8_t, uint8_t>> q) {
    minutiae_set s{};
    for (const auto &[quality, local] : q) {
        // The running count doubles as the index of the next free minutia, so it goes up after
        // both fields are set.
        s.minutiae[s.count].quality = quality;
        s.minutiae[s.count].local_quality = local;
        ++s.count;
    }
    return s;
}

TEST(CcFusionProprietary, PerMinutiaQualityByte) {
    const Bytes card = obj(0x7F2E, minutiae_81);
    // A set without minutiae still gets the 0x82 object, holding the marker alone.
    EXPECT_EQ(extend(card, minutiae_set{}), obj(0x7F2E, concat({minutiae_81, obj(0x82, marker)})));
    // (16 x 63) / 100 = 10 over 21 AND 15; quality 100 (and above) stays at 15, not 0.
    const minutiae_set s = qualities({{63, 21}, {100, 5}, {0, 0x1F}, {255, 3}, {6, 0}, {7, 0}});
    // The scaled quality fills the high four bits and the local quality the low four. {63, 21}
    // gives 10 and 5, so 0xA5; {0, 0x1F} keeps 15 of 31, so 0x0F; 255 would scale to 40 and is
    // held at 15, so 0xF3; 6 scales to 96 / 100 = 0 and 7 to 112 / 100 = 1, so 0x00 and 0x10.
    EXPECT_EQ(extend(card, s),
              obj(0x7F2E, concat({minutiae_81, obj(0x82, concat({marker, {0xA5, 0xF5, 0x0F, 0xF3, 0x00, 0x10}}))})));
}

TEST(CcFusionProprietary, StandardObjectsKeepTheirPlace) {
    struct Case {
        const char *name;
        Bytes card, extended;
    };
    const Bytes data = obj(0x82, marker);
    // A lone 0x81 stays directly under the root, but once cores stand beside it both are gathered
    // in a new 0xA1. Cards that already have 0xA1 keep it without a second layer.
    const Case cases[] = {
        {"2011 minutiae only", obj(0x7F2E, minutiae_81), obj(0x7F2E, concat({minutiae_81, data}))},
        {"2011 with cores", obj(0x7F2E, concat({minutiae_81, cores_92})),
         obj(0x7F2E, concat({obj(0xA1, concat({minutiae_81, cores_92})), data}))},
        {"2005 layout", obj(0x7F2E, obj(0xA1, concat({minutiae_90, cores_92}))),
         obj(0x7F2E, concat({obj(0xA1, concat({minutiae_90, cores_92})), data}))},
        {"2005 minutiae only", obj(0x7F2E, obj(0xA1, minutiae_90)),
         obj(0x7F2E, concat({obj(0xA1, minutiae_90), data}))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extend(c.card, minutiae_set{}), c.extended);
    }
}

TEST(CcFusionProprietary, RefusesWhatIsNotACardWithinItsLength) {
    const Bytes good = obj(0x7F2E, minutiae_81);
    struct Case {
        const char *name;
        Bytes card;
        uint32_t length;
    };
    // The other-root card is one byte shorter because 0xE1 is a one-byte tag and 0x7F2E takes two.
    // Its length is therefore its full size, and the root alone causes the refusal.
    const Case cases[] = {
        {"length 0", good, 0},
        {"shorter than the card", good, uint32_t(good.size() - 1)},
        {"other root", obj(0xE1, minutiae_81), uint32_t(good.size() - 1)},
    };
    const minutiae_set s = qualities({{50, 5}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t *p = heap_copy(c.card);
        uint8_t *const before = p;
        uint32_t length = c.length;
        EXPECT_EQ(pb_iso_compactcard_extend_proprietary_data(&p, &s, &length), PB_FMR_BAD_RECORD);
        // Neither pointer nor length may change on refusal, since the caller goes on to free the
        // old block.
        EXPECT_EQ(p, before);
        EXPECT_EQ(length, c.length);
        lib_free(p);
    }
}

TEST(CcFusionProprietary, NoMemoryKeepsTheCard) {
    const Bytes card = obj(0x7F2E, concat({minutiae_81, cores_92}));
    const minutiae_set s = qualities({{50, 5}, {60, 6}});
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        uint8_t *p = static_cast<uint8_t *>(std::malloc(card.size()));  // outside the hook's count
        memcpy(p, card.data(), card.size());
        uint32_t length = uint32_t(card.size());
        const int rc = pb_iso_compactcard_extend_proprietary_data(&p, &s, &length);
        if (hook.failures()) {
            EXPECT_EQ(rc, PB_FMR_NO_MEMORY);
            // After a failure p and length still describe the original card, so it is compared
            // whole and then freed by the allocator it came from.
            EXPECT_EQ(bytes_of(p, length), card);
            std::free(p);
        } else {
            EXPECT_EQ(rc, PB_FMR_OK);
            // After success p is the library's new card and needs the library's free.
            lib_free(p);
        }
    });
}

// Orientation and frequency fields of rows x cols blocks, values from `first` upwards.
struct Fields {
    std::vector<uint8_t> o, f, fine_o, fine_f;
    // The data pointers refer to the vectors above. Copying a Fields or resizing o or f would
    // leave them pointing at other or freed storage.
    bal_feature_field orientation{}, frequency{};
    Fields(uint8_t rows, uint8_t cols, uint8_t freq_cols = 0) {
        // 0 stands for "as wide as the orientation field"; another value makes two fields that do
        // not fit together.
        if (!freq_cols) freq_cols = cols;
        o.resize(size_t(rows) * cols);
        f.resize(size_t(rows) * freq_cols);
        // Orientation counts from 100 and frequency from 20, so in the small fields that get
        // encoded a swapped pair shows at once.
        for (size_t i = 0; i < o.size(); ++i) o[i] = uint8_t(100 + i);
        for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(20 + i);
        orientation.data = o.data();
        frequency.data = f.data();
        orientation.rows = frequency.rows = rows;
        orientation.cols = cols;
        frequency.cols = freq_cols;
        orientation.block_size = frequency.block_size = 12;
        // Both offsets are chosen so that their low bytes differ from the whole value: -6 is
        // stored as 0xFA and 0x123 as 0x23.
        orientation.x_offset = frequency.x_offset = -6;  // low byte 0xFA
        orientation.y_offset = frequency.y_offset = 0x123;
    }
    // Coarse field object: 12, 0x23, rows, 0xFA, cols, then the (o, f) pairs.
    Bytes coarse() const {
        Bytes v = {12, 0x23, orientation.rows, 0xFA, orientation.cols};
        // Runs over o and reads f at the same index, so it may be called only when both fields
        // have the same size.
        for (size_t i = 0; i < o.size(); ++i) v.insert(v.end(), {o[i], f[i]});
        return v;
    }
};

TEST(CcFusionEhm, CardThenCoarseFields) {
    const Bytes card = obj(0x7F2E, concat({minutiae_81, obj(0x82, marker)}));
    Fields fields(2, 3);
    ASSERT_EQ(fields.coarse().size(), 17u);  // 5 + 2 x 6
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint32_t n = 0;
    ASSERT_EQ(
        pb_iso_compactcard_to_ehm(card.data(), uint32_t(card.size()), &fields.orientation, &fields.frequency, &out, &n),
        PB_FMR_OK);
    Owned owned(out);
    // The card goes in whole, with its own root and 0x82, and the field object follows it inside
    // 0xE1.
    EXPECT_EQ(bytes_of(out, n), obj(0xE1, concat({card, obj(0xC1, fields.coarse())})));
}

TEST(CcFusionEhm, RefusesFieldsItCannotDescribe) {
    const Bytes card = obj(0x7F2E, minutiae_81);
    const uint32_t n = uint32_t(card.size());
    Fields mismatch(10, 12, 11), empty(0, 0);
    struct Case {
        const char *name;
        const bal_feature_field *o, *f;
        uint32_t length;
        int expected;
    };
    // Fields that cannot be paired give PB_CC_REFUSED and a bad card length PB_FMR_MALFORMED. The
    // last two cases pass one field twice, so the fields agree and only the length is at fault.
    const Case cases[] = {
        {"10 x 12 with 10 x 11", &mismatch.orientation, &mismatch.frequency, n, PB_CC_REFUSED},
        {"no blocks", &empty.orientation, &empty.frequency, n, PB_CC_REFUSED},
        {"no frequency field", &mismatch.orientation, nullptr, n, PB_CC_REFUSED},
        {"card length 0", &mismatch.orientation, &mismatch.orientation, 0, PB_FMR_MALFORMED},
        {"card cut", &mismatch.orientation, &mismatch.orientation, n - 1, PB_FMR_MALFORMED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        halvo::test::AllocHook hook;
        uint8_t *out = reinterpret_cast<uint8_t *>(1);
        uint32_t length = 0;
        EXPECT_EQ(pb_iso_compactcard_to_ehm(card.data(), c.length, c.o, c.f, &out, &length), c.expected);
        EXPECT_EQ(out, nullptr);
        // Nothing allocated on the way to the refusal may remain.
        EXPECT_EQ(hook.live(), 0);
    }
}

// With the defaults there are no pixels and both sizes are 0, and the form then has neither an
// image object nor a size object.
Bytes fusion(const Bytes &card, const bal_feature_field *o, const bal_feature_field *f, const uint8_t *pixels = nullptr,
             uint16_t rows = 0, uint16_t cols = 0, uint8_t impression = 0, uint8_t quality = 0) {
    uint8_t *out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(pb_iso_compactcard_to_iso_fusion(card.data(), uint32_t(card.size()), o, f, pixels, rows, cols, impression,
                                               quality, &out, &n),
              PB_FMR_OK);
    Owned owned(out);
    return bytes_of(out, n);
}

TEST(CcFusionForm, StandardAndOwnObjects) {
    Fields fields(2, 3);
    const Bytes plain = obj(0x7F2E, minutiae_81);
    EXPECT_EQ(fusion(plain, &fields.orientation, &fields.frequency),
              obj(0x7F2E, concat({obj(0xA1, minutiae_81), obj(0xA2, obj(0xC1, fields.coarse()))})));

    // An extended 2005 card: the standard objects move to 0xA1, 0x82 to 0xA2; a 2 x 2 image
    // adds its "PBIT" record and its size (rows and cols little-endian, then the quality).
    const Bytes extended = obj(0x7F2E, concat({obj(0xA1, concat({minutiae_90, cores_92})), obj(0x82, marker)}));
    // The four pixels close the 0xC2 value; 77 does not appear there but ends the size object
    // 0xC3.
    const uint8_t pixels[4] = {1, 2, 3, 4};
    const Bytes image = {'P', 'B', 'I', 'T', 0, 1, 0, 2, 0, 2, 0x01, 0xF4, 0x01, 0xF4, 8, 1, 2, 3, 4};
    EXPECT_EQ(fusion(extended, &fields.orientation, &fields.frequency, pixels, 2, 2, 8, 77),
              obj(0x7F2E, concat({obj(0xA1, concat({minutiae_90, cores_92})),
                                  obj(0xA2, concat({obj(0x82, marker), obj(0xC1, fields.coarse()), obj(0xC2, image),
                                                    obj(0xC3, {1, 2, 0, 2, 0, 77})}))})));

    // Fields of other sizes give no field object; without pixels the size object stays.
    Fields mismatch(10, 12, 11);
    uint8_t *out = nullptr;
    uint32_t n = 0;
    // Unlike the 0xE1 form, which refuses such fields, this one succeeds and leaves 0xC1 out. Rows
    // 0x102 come out as 2, 1, which shows the low byte first.
    ASSERT_EQ(pb_iso_compactcard_to_iso_ehm(plain.data(), uint32_t(plain.size()), &mismatch.orientation,
                                            &mismatch.frequency, 0x102, 3, 50, &out, &n),
              PB_FMR_OK);
    Owned owned(out);
    EXPECT_EQ(bytes_of(out, n),
              obj(0x7F2E, concat({obj(0xA1, minutiae_81), obj(0xA2, obj(0xC3, {1, 2, 1, 3, 0, 50}))})));
}

TEST(CcFusionForm, FineDifferencesArePrefixCoded) {
    // One block, coarse orientation 100: fine cells 6 above (101), 5 above (01), 1 below (00),
    // 2 below (11), equal (00), equal (00), 6 below (100), 1 above (00); the centre is not
    // coded. 18 bits: 10101001 10000100 00(000000).
    Fields fields(1, 1);
    // The nine values are a 3 x 3 cell block read in order. Index 4 is the centre and is skipped,
    // which leaves eight differences.
    uint8_t fine_o[9] = {106, 105, 99, 98, 100, 100, 100, 94, 101};
    uint8_t fine_f[9] = {20, 20, 20, 20, 20, 20, 20, 20, 20};
    fields.orientation.fine_data = fine_o;
    fields.frequency.fine_data = fine_f;
    // The first four bytes give the coarse length, 7. The byte 0x02 opens the fine part; its
    // length is 3 + 2 + 4 = 9, the two streams plus a two-byte length for each.
    const Bytes value = {0,    0, 0,    7,    12,   0x23, 1, 0xFA, 1, 100, 20,  // coarse part, 7 bytes
                         0x02, 0, 9,                                            // i + u + 4
                         0,    3, 0xA9, 0x84, 0x00,                             // orientation stream
                         0,    2, 0x00, 0x00};                                  // frequency stream: 8 zeros
    const Bytes card = obj(0x7F2E, minutiae_81);
    EXPECT_EQ(fusion(card, &fields.orientation, &fields.frequency),
              obj(0x7F2E, concat({obj(0xA1, minutiae_81), obj(0xA2, obj(0xC1, value))})));
    int8_t symbols[8];
    int32_t produced = 0;
    // The orientation stream starts at 4 + 7 + 1 + 2 + 2 = 16. Unpacking gives the symbols 2, 1,
    // 0, -1 and -2 for the codes 101, 01, 00, 11 and 100, and not the original differences: 6
    // above comes back as 2.
    EXPECT_EQ(unpack5v(value.data() + 16, 3, 8, symbols, &produced), 0);
    ASSERT_EQ(produced, 8);
    // Symbols are signed; as unsigned bytes -1 reads 0xFF and -2 reads 0xFE.
    EXPECT_EQ(Bytes(symbols, symbols + 8), (Bytes{2, 1, 0, 0xFF, 0, 0, 0xFE, 0}));
}

// Orientation differences are taken around the circle, frequency differences are not.
// Coarse orientation 2: fine 254 (4 below: 11), 0 (2 below: 11), 8 (6 above: 101), 250 (8
// below: 100), 3, 2, 2 (00 each), 6 (4 above: 01); 18 bits 11111011 00000000 01(000000).
// A plain difference would code 254 and 250 as 252 and 248 above (101). Coarse frequency 20:
// fine 200 is 180 above (101), then seven equal (00); 17 bits 10100000 00000000 0(0000000).
TEST(CcFusionForm, OrientationDifferencesWrapAroundTheHalfTurn) {
    Fields fields(1, 1);
    // Reaches the encoder because orientation.data points at this vector's storage.
    fields.o[0] = 2;
    uint8_t fine_o[9] = {254, 0, 8, 250, 2, 3, 2, 2, 6};
    // 200 - 20 = 180 does not fit a signed byte, where it would turn into -76 and be coded 100
    // instead of 101.
    uint8_t fine_f[9] = {200, 20, 20, 20, 20, 20, 20, 20, 20};
    fields.orientation.fine_data = fine_o;
    fields.frequency.fine_data = fine_f;
    // Both streams need three bytes here, so the fine length is 3 + 3 + 4 = 10.
    const Bytes value = {0,    0, 0,    7,    12,   0x23, 1, 0xFA, 1, 2, 20,  // coarse part
                         0x02, 0, 10,                                         // i + u + 4
                         0,    3, 0xFB, 0x00, 0x40,                           // orientation stream
                         0,    3, 0xA0, 0x00, 0x00};                          // frequency stream
    const Bytes card = obj(0x7F2E, minutiae_81);
    EXPECT_EQ(fusion(card, &fields.orientation, &fields.frequency),
              obj(0x7F2E, concat({obj(0xA1, minutiae_81), obj(0xA2, obj(0xC1, value))})));
}

TEST(CcFusionForm, RefusesWhatIsNotACard) {
    Fields fields(1, 1);
    const Bytes card = obj(0x7F2E, minutiae_81);
    for (uint32_t length : {0u, uint32_t(card.size() - 1)}) {
        uint8_t *out = reinterpret_cast<uint8_t *>(1);
        uint32_t n = 9;
        // Unlike the 0xE1 form, which answers PB_FMR_MALFORMED, a card that cannot be read gives
        // PB_FMR_BAD_RECORD here. Both outputs are cleared: the marker pointer becomes null and
        // the 9 becomes 0.
        EXPECT_EQ(pb_iso_compactcard_to_iso_fusion(card.data(), length, &fields.orientation, &fields.frequency, nullptr,
                                                   0, 0, 0, 0, &out, &n),
                  PB_FMR_BAD_RECORD);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(n, 0u);
    }
}

TEST(CcFusionForm, NoMemoryLeavesNothing) {
    Fields fields(2, 2);
    // Four blocks of nine cells; both fields read the same zeros.
    uint8_t fine[36] = {};
    fields.orientation.fine_data = fields.frequency.fine_data = fine;
    const Bytes card = obj(0x7F2E, concat({obj(0xA1, concat({minutiae_90, cores_92})), obj(0x82, marker)}));
    const uint8_t pixels[4] = {1, 2, 3, 4};
    // Hides the helper of the same name, which expects success and so cannot be used in runs that
    // are made to fail.
    auto fusion = [&](const uint8_t *image, uint8_t **out, uint32_t *n) {
        return pb_iso_compactcard_to_iso_fusion(card.data(), uint32_t(card.size()), &fields.orientation,
                                                &fields.frequency, image, 2, 2, 0, 0, out, n);
    };
    auto written = [&](const uint8_t *image) {
        uint8_t *out = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(fusion(image, &out, &n), PB_FMR_OK);
        Owned owned(out);
        return bytes_of(out, n);
    };
    const Bytes full = written(pixels);
    const Bytes without_image = written(nullptr);
    // The two forms must differ, or the loop could not tell a missing image from a full form.
    ASSERT_LT(without_image.size(), full.size());

    // Every failed allocation gives 9 and no form, but for the image's encoding: the form
    // is then written without its 0xC2.
    int imageless = 0;
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        uint8_t *out = nullptr;
        uint32_t n = 0;
        const int rc = fusion(pixels, &out, &n);
        Owned owned(out);
        if (hook.failures() == 0) {
            EXPECT_EQ(rc, PB_FMR_OK);
            EXPECT_EQ(bytes_of(out, n), full);
        } else if (rc == PB_FMR_OK) {
            // A caller gets PB_FMR_OK here although the image is gone, so the code alone does not
            // prove that 0xC2 was written.
            ++imageless;
            EXPECT_EQ(bytes_of(out, n), without_image);
        } else {
            EXPECT_EQ(rc, PB_FMR_NO_MEMORY);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(n, 0u);
        }
    });
    // Exactly one allocation may fail with the form still delivered; a second would mean that some
    // other loss goes unreported.
    EXPECT_EQ(imageless, 1);

    // EHM form: the card's parse comes first (any failure there gives 5), then the tree is
    // built (3), and the last allocation is the written form's (9).
    auto ehm = [&](uint8_t **out, uint32_t *n) {
        return pb_iso_compactcard_to_ehm(card.data(), uint32_t(card.size()), &fields.orientation, &fields.frequency,
                                         out, n);
    };
    long parse_allocations = 0, ehm_allocations = 0;
    {
        // Measures a clean run first. The counts are reset after the separate parse, so
        // ehm_allocations covers one whole call, its own parse included.
        halvo::test::AllocHook hook;
        tlv_node *root = nullptr;
        ASSERT_EQ(tlv_parse_buffer(card.data(), &root, uint32_t(card.size())), TLV_OK);
        parse_allocations = hook.allocations();
        tlv_delete(root);
        hook.reset_counts();
        uint8_t *out = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(ehm(&out, &n), PB_FMR_OK);
        lib_free(out);
        ehm_allocations = hook.allocations();
    }
    long failing = 0;  // the allocation this run refuses
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        // Raised before the call, so it counts from 1 like the two totals it is compared with.
        ++failing;
        uint8_t *out = nullptr;
        uint32_t n = 0;
        const int rc = ehm(&out, &n);
        Owned owned(out);
        // With p parse allocations and e in all, runs 1 to p expect PB_FMR_MALFORMED, p + 1 to e -
        // 1 PB_CC_REFUSED and run e PB_FMR_NO_MEMORY. Callers therefore cannot tell a lack of
        // memory from a bad card or bad fields by the code alone.
        const int expected = hook.failures() == 0           ? PB_FMR_OK
                             : failing <= parse_allocations ? PB_FMR_MALFORMED
                             : failing < ehm_allocations    ? PB_CC_REFUSED
                                                            : PB_FMR_NO_MEMORY;
        EXPECT_EQ(rc, expected) << "allocation " << failing;
        EXPECT_EQ(out != nullptr, rc == PB_FMR_OK);
    });
}

TEST(CcFusionInsert, AppendsToTheOwnObjects) {
    const Bytes form = obj(0x7F2E, concat({obj(0xA1, minutiae_81), obj(0xA2, obj(0xC3, {1, 2, 0, 2, 0, 9}))}));
    const uint8_t curvature[4] = {10, 128, 20, 255};
    uint8_t *out = nullptr;
    uint32_t n = 0;
    // The new object goes behind those already in 0xA2, with its value unchanged, and the input
    // form is left as it was.
    ASSERT_EQ(pb_iso_fusion_insert(form.data(), uint32_t(form.size()), 0xC8, curvature, 4, &out, &n), PB_FMR_OK);
    Owned owned(out);
    EXPECT_EQ(bytes_of(out, n),
              obj(0x7F2E, concat({obj(0xA1, minutiae_81),
                                  obj(0xA2, concat({obj(0xC3, {1, 2, 0, 2, 0, 9}), obj(0xC8, {10, 128, 20, 255})}))})));
}

TEST(CcFusionInsert, RefusesFormsWithoutOwnObjectsOrBeyondTheirLength) {
    const Bytes no_a2 = obj(0x7F2E, obj(0xA1, minutiae_81));
    const uint8_t v[1] = {1};
    {
        halvo::test::AllocHook hook;
        uint8_t *out = nullptr;
        uint32_t n = 0;
        // The card is well formed but has no 0xA2, and insert does not create one; that gets its
        // own code, apart from the PB_FMR_MALFORMED for lengths that do not fit.
        EXPECT_EQ(pb_iso_fusion_insert(no_a2.data(), uint32_t(no_a2.size()), 0xC8, v, 1, &out, &n),
                  PB_FMR_OUT_OF_RANGE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(hook.live(), 0);
        EXPECT_EQ(pb_iso_fusion_insert(no_a2.data(), 0, 0xC8, v, 1, &out, &n), PB_FMR_MALFORMED);
        EXPECT_EQ(pb_iso_fusion_insert(no_a2.data(), uint32_t(no_a2.size() - 1), 0xC8, v, 1, &out, &n),
                  PB_FMR_MALFORMED);
        EXPECT_EQ(hook.live(), 0);
    }
    // An empty 0xA2 is enough to insert into.
    const Bytes form = obj(0x7F2E, obj(0xA2, {}));
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        uint8_t *out = nullptr;
        uint32_t n = 0;
        const int rc = pb_iso_fusion_insert(form.data(), uint32_t(form.size()), 0xC8, v, 1, &out, &n);
        Owned owned(out);
        if (hook.failures() > 0) {
            // Here a failed parse allocation also counts as lack of memory, whereas the 0xE1 form
            // reports it as a malformed card.
            EXPECT_EQ(rc, PB_FMR_NO_MEMORY);  // the parse's, the append's or the write's
            EXPECT_EQ(out, nullptr);
        } else {
            EXPECT_EQ(rc, PB_FMR_OK);
            EXPECT_EQ(bytes_of(out, n), obj(0x7F2E, obj(0xA2, obj(0xC8, {1}))));
        }
    });
}

TEST(CcFusionUnpack, DecodesDifferenceStreams) {
    struct Case {
        const char *name;
        Bytes bytes;
        int32_t asked;
        Bytes symbols;  // as signed bytes
        int result;
    };
    // 0 means that the symbols asked for used up the bytes but for padding, 1 that input is left
    // over, and -1 that it ran out. 0x70 is 01 11 00 00: three symbols leave two bits and give 0,
    // while a fifth finds none and gives -1. Three symbols from two zero bytes use 6 of 16 bits,
    // and the ten left give 1.
    const Case cases[] = {
        {"0x70, 3", {0x70}, 3, {1, 0xFF, 0}, 0},
        {"0x70, 4 (padding decodes as 0)", {0x70}, 4, {1, 0xFF, 0, 0}, 0},
        {"0x70, 5", {0x70}, 5, {1, 0xFF, 0, 0}, -1},
        {"0x6C, 3", {0x6C}, 3, {1, 2, 0xFE}, 0},
        {"bytes left over", {0x70, 0x00}, 2, {1, 0xFF}, 1},
        {"bits left over", {0x00, 0x00}, 3, {0, 0, 0}, 1},
        {"3-bit code cut at the end", {0x02}, 4, {0, 0, 0, 0xFE}, 0},  // 00 00 00 10(0): the missing bit reads 0
        {"3-bit code cut, one more asked", {0x02}, 5, {0, 0, 0, 0xFE}, -1},
        {"no bytes", {}, 2, {}, -1},
        {"nothing asked", {0x70}, 0, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int8_t out[8] = {};
        // A start value that no case expects, so the count must be written even when the result is
        // -1.
        int32_t produced = -7;
        EXPECT_EQ(unpack5v(c.bytes.data(), int32_t(c.bytes.size()), c.asked, out, &produced), c.result);
        ASSERT_EQ(produced, int32_t(c.symbols.size()));
        EXPECT_EQ(Bytes(out, out + produced), c.symbols);
    }
    // Nothing to read and nothing asked is a success, and no pointer is touched.
    EXPECT_EQ(unpack5v(nullptr, 0, 0, nullptr, nullptr), 0);
}

TEST(CcFusionPersistent, CopiesWithinTheWorkArea) {
    std::vector<uint8_t> area(PB_CC_PERSISTENT_SIZE, 0);
    const std::vector<uint8_t> source(71, 0xAB);
    // 2300 + 70 ends exactly at 2370, with the last byte at index 2369; one byte more is refused
    // below.
    EXPECT_EQ(write_persistent_mem(area.data(), 2300, source.data(), 70), 0);
    EXPECT_EQ(area[2369], 0xAB);
    area.assign(area.size(), 0);
    EXPECT_EQ(write_persistent_mem(area.data(), 2300, source.data(), 71), 1);
    // A refused write copies nothing, not even the 70 bytes that would have fitted.
    EXPECT_EQ(area[2300], 0);
    // The source holds just 71 bytes, so the range has to be checked before anything is read from
    // it.
    EXPECT_EQ(write_persistent_mem(area.data(), 65535, source.data(), 65535), 1);
}

}  // namespace
