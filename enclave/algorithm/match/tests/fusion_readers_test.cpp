// The fusion-template readers that re-encode or convert: the template without its image and
// the minutiae through the compact card.
#include <gtest/gtest.h>

#include <cstring>

#include "halvo_test_alloc.h"
#include "halvo_test_bytes.h"
#include "pb_compact_card.h"
#include "pb_fusion.h"
#include "tlv.h"

using namespace halvo::test;

namespace {

const Bytes kImage = {'P', 'B', 'I', 'T', 0, 1, 0, 1, 0, 1, 0x01, 0xF4, 0x01, 0xF4, 0, 0x80};
const Bytes kSpectral = {0x13, 0xFE, 0x01, 0x03, 0x01, 0x40, 0x08};
const Bytes kDims = {1, 1, 0, 1, 0, 50};

minutiae_set three_minutiae() {
    minutiae_set s{};
    const bal_minutia m[3] = {{40, 30, 10, 1, 60, 0}, {120, 200, 100, 2, 80, 0}, {350, 250, 240, 1, 40, 0}};
    memcpy(s.minutiae, m, sizeof m);
    s.count = 3;
    s.rows = 400;
    s.cols = 300;
    s.resolution = BAL_RESOLUTION_PPCM;
    return s;
}

// The compact card written by the library's converter, and its value.
Bytes card_of(const minutiae_set &s) {
    uint8_t *card = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(pb_convert_minutiastruct_to_iso_compactcard_v2(&s, 128, &card, &length), 0);
    Bytes out = bytes_of(card, size_t(length));
    lib_free(card);
    return out;
}

Bytes value_of(const Bytes &object) {
    tlv_object o;
    EXPECT_EQ(tlv_read_validate(object.data(), &o, uint32_t(object.size())), object.size());
    return bytes_of(o.value, o.length);
}

uint32_t size_of(const Bytes &b) { return uint32_t(b.size()); }

struct Stripped {
    int rc;
    Bytes bytes;
};

Stripped to_ehm(const Bytes &t) {
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint32_t size = 1;
    Stripped s{pb_fusion_to_ehm(t.data(), size_of(t), &out, &size), {}};
    if (out) s.bytes = bytes_of(out, size);
    EXPECT_EQ(out == nullptr, s.rc != 0);
    lib_free(out);
    return s;
}

}  // namespace

TEST(FusionToEhm, DropsOnlyTheImagePart) {
    const Bytes card = card_of(three_minutiae()), inner = value_of(card);
    // Card form: 7F2E { card objects, A2 { C1, C2, C3 } } loses A2's C2.
    const Bytes card_form =
        obj(0x7F2E, concat({inner, obj(0xA2, concat({obj(0xC1, kSpectral), obj(0xC2, kImage), obj(0xC3, kDims)}))}));
    const Stripped a = to_ehm(card_form);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.bytes, obj(0x7F2E, concat({inner, obj(0xA2, concat({obj(0xC1, kSpectral), obj(0xC3, kDims)}))})));
    // Wrapped form: E1 { 7F2E, C2, C1 } loses its C2.
    const Stripped b = to_ehm(obj(0xE1, concat({card, obj(0xC2, kImage), obj(0xC1, kSpectral)})));
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.bytes, obj(0xE1, concat({card, obj(0xC1, kSpectral)})));

    // No image part, not a fusion template, or one cut short: 5 and no output.
    const Bytes refused[] = {
        obj(0x7F2E, concat({inner, obj(0xA2, obj(0xC1, kSpectral))})),
        obj(0xE1, concat({obj(0xC1, kSpectral), obj(0xC2, kImage)})),
        Bytes(card_form.begin(), card_form.end() - 1),
        obj(0xE2, obj(0xC2, kImage)),
    };
    for (const Bytes &t : refused) EXPECT_EQ(to_ehm(t).rc, 5);

    for_each_allocation_failure([&](AllocHook &hook) {
        const Stripped s = to_ehm(card_form);
        EXPECT_EQ(s.rc, hook.failures() ? 9 : 0);
    });
}

TEST(FusionToMinutiae, BothFormsReadTheCard) {
    const Bytes card = card_of(three_minutiae()), inner = value_of(card);
    minutiae_set expected{};
    ASSERT_EQ(pb_convert_iso_compactcard_to_minutiastruct(card.data(), size_of(card), &expected), 0);
    ASSERT_EQ(expected.count, 3);

    const Bytes forms[] = {
        obj(0x7F2E, concat({inner, obj(0xA2, obj(0xC2, kImage))})),
        obj(0xE1, concat({card, obj(0xC1, kSpectral)})),
    };
    for (const Bytes &t : forms)
        for (auto reader : {pb_fusion_to_minutiastruct, pb_ehm_to_minutiastruct}) {
            minutiae_set got{};
            ASSERT_EQ(reader(t.data(), size_of(t), &got), 0);
            ASSERT_EQ(got.count, expected.count);
            EXPECT_EQ(memcmp(got.minutiae, expected.minutiae, sizeof(bal_minutia) * got.count), 0);
            EXPECT_EQ(got.rows, expected.rows);
            EXPECT_EQ(got.cols, expected.cols);
        }

    // An E1 that does not begin with the card, another top object, or bytes beyond the
    // object: 5 from both readers.
    const Bytes refused[] = {
        obj(0xE1, concat({obj(0xC1, kSpectral), card})),
        obj(0xA2, inner),
        concat({card, {0x00}}),
    };
    for (const Bytes &t : refused)
        for (auto reader : {pb_fusion_to_minutiastruct, pb_ehm_to_minutiastruct}) {
            minutiae_set got{};
            EXPECT_EQ(reader(t.data(), size_of(t), &got), 5);
        }
}
