/*
 * Assembles nested tag-length-value objects and checks that the fusion functions find the right
 * parts in them. There are two layouts: a 7F2E card with its parts under A2, and an E1 wrapper
 * holding the card first and the parts beside it. pb_fusion_to_parts fills several views in one
 * call, while the pb_ehm_to_* converters each return one. Results point into the input buffer, so
 * that buffer must outlive them; absent or refused parts come back as null and 0.
 */
#include "pb_fusion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "halvo_test_bytes.h"
#include "pb_pbimage.h"

namespace {

using namespace halvo::test;

const Bytes kMinutiae = {0x10, 0x20, 0x41};
const Bytes kSpectral = {0x13, 0xFE, 0x01, 0x03, 0x01, 0x40, 0x08};  // 1 x 1 cells of 2 bytes
const Bytes kImage = {'P', 'B', 'I', 'T', 0, 1, 0, 1, 0, 2, 0x01, 0xF4, 0x01, 0xF4, 0, 0x7F, 0x80};
// In the layout that pb_fusion_idim_to_parts reads, this is 1 row, 2 columns (low byte first) and
// a quality of 0x37 = 55.
const Bytes kDimensions = {0x01, 0x01, 0x00, 0x02, 0x00, 0x37};
const Bytes kHighRes = {0x5B, 0xDB, 0x01};
const Bytes kGlobal = {0x40, 0x10, 0x20, 0x30};

// Card form: 7F2E { A1 { 81 }, A2 { C1, C2, C3, C5, C8 } }.
Bytes card_form() {
    // The children take 7 bytes (A1) and 49 bytes (A2), so the content is 56 bytes long and one
    // length byte is enough. It sits at index 2, behind the two tag bytes, which Refusals depends
    // on.
    return obj(0x7F2E, concat({obj(0xA1, obj(0x81, kMinutiae)),
                               obj(0xA2, concat({obj(0xC1, kSpectral), obj(0xC2, kImage), obj(0xC3, kDimensions),
                                                 obj(0xC5, kHighRes), obj(0xC8, kGlobal)}))}));
}

// Card form with nothing under A2 but the global part.
Bytes bare_card_form() { return obj(0x7F2E, concat({obj(0x81, kMinutiae), obj(0xA2, obj(0xC8, kGlobal))})); }

// Wrapped form: E1 { 7F2E { 81 }, C1, C5 }.
Bytes inner_card() { return obj(0x7F2E, obj(0x81, kMinutiae)); }
Bytes wrapped_form() { return obj(0xE1, concat({inner_card(), obj(0xC1, kSpectral), obj(0xC5, kHighRes)})); }

// Copies a view for comparison. An absent part and a present one of no bytes both become an empty
// vector, so tests for absence look at the pointer itself.
Bytes part(const pb_fusion_part &p) { return p.data ? Bytes(p.data, p.data + p.size) : Bytes{}; }

uint32_t size_of(const Bytes &b) { return static_cast<uint32_t>(b.size()); }

TEST(FusionToParts, CardForm) {
    const Bytes t = card_form();
    pb_fusion_part card, spectral, image, dims;
    ASSERT_EQ(pb_fusion_to_parts(t.data(), size_of(t), &card, &spectral, &image, &dims), PB_FUSION_OK);
    // In this layout the card is the entire input, returned in place and not copied.
    EXPECT_EQ(card.data, t.data());
    EXPECT_EQ(card.size, t.size());
    EXPECT_EQ(part(spectral), kSpectral);
    EXPECT_EQ(part(image), kImage);
    EXPECT_EQ(part(dims), kDimensions);

    // The image part is a "PBIT" image of its own.
    const uint8_t *pixels = nullptr;
    uint16_t rows = 0, cols = 0;
    ASSERT_EQ(pb_fusion_pbimage_to_parts(image.data, image.size, &pixels, &rows, &cols, nullptr, nullptr, nullptr),
              PB_RC_OK);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(cols, 2);

    // Absent parts are no error and stay empty; every output is optional.
    const Bytes bare = bare_card_form();
    // Filled with stale values first, to show that an absent part is actively cleared.
    spectral = pb_fusion_part{5, t.data()};
    ASSERT_EQ(pb_fusion_to_parts(bare.data(), size_of(bare), nullptr, &spectral, nullptr, nullptr), PB_FUSION_OK);
    EXPECT_EQ(spectral.data, nullptr);
    EXPECT_EQ(spectral.size, 0u);
}

TEST(FusionToParts, WrappedForm) {
    const Bytes t = wrapped_form();
    pb_fusion_part card, spectral, image;
    ASSERT_EQ(pb_fusion_to_parts(t.data(), size_of(t), &card, &spectral, &image, nullptr), PB_FUSION_OK);
    EXPECT_EQ(card.data, t.data() + 2);  // the nested 7F2E object, behind E1's tag and length
    EXPECT_EQ(part(card), inner_card());
    EXPECT_EQ(part(spectral), kSpectral);
    EXPECT_EQ(image.data, nullptr);

    // In the wrapped form parts are direct children of E1, not under the card's A2.
    const Bytes nested = obj(0xE1, obj(0x7F2E, obj(0xA2, obj(0xC1, kSpectral))));
    // The variable still holds the part found by the call above, so a null pointer here is a fresh
    // result.
    ASSERT_EQ(pb_fusion_to_parts(nested.data(), size_of(nested), nullptr, &spectral, nullptr, nullptr), PB_FUSION_OK);
    EXPECT_EQ(spectral.data, nullptr);
}

TEST(FusionToParts, Refusals) {
    struct Case {
        const char *what;
        Bytes bytes;
    };
    // The top object has to fill the input exactly: one byte more or one byte less is refused.
    Bytes trailing = card_form();
    trailing.push_back(0x00);
    Bytes cut = card_form();
    cut.pop_back();
    Bytes bad_length = card_form();
    bad_length[2] = 0x80;  // invalid length byte of the top object
    // The E1 cases show that the wrapper needs a complete 7F2E object as its first child. In the
    // last one the card announces 5 bytes and only 1 follows.
    const Case cases[] = {
        {"empty", {}},
        {"trailing byte", trailing},
        {"cut short", cut},
        {"invalid length", bad_length},
        {"other top tag", obj(0xE2, inner_card())},
        {"primitive top", obj(0xC1, kSpectral)},
        {"E1 not starting with 7F2E", obj(0xE1, concat({obj(0xC1, kSpectral), inner_card()}))},
        {"empty E1", obj(0xE1, {})},
        {"E1 with a cut 7F2E", obj(0xE1, {0x7F, 0x2E, 0x05, 0x81})},
    };
    for (const Case &c : cases) {
        // The outputs start out non-empty, so the checks below prove that a refusal resets them.
        pb_fusion_part card{1, c.bytes.data()}, spectral{1, c.bytes.data()};
        EXPECT_EQ(pb_fusion_to_parts(c.bytes.data(), size_of(c.bytes), &card, &spectral, nullptr, nullptr),
                  PB_FUSION_MALFORMED)
            << c.what;
        EXPECT_EQ(card.data, nullptr) << c.what;
        EXPECT_EQ(spectral.size, 0u) << c.what;
    }
    // A null input is refused even with a non-zero size and no outputs to fill.
    EXPECT_EQ(pb_fusion_to_parts(nullptr, 10, nullptr, nullptr, nullptr, nullptr), PB_FUSION_MALFORMED);
}

using Converter = int (*)(const uint8_t *, uint32_t, uint16_t, const uint8_t **, uint32_t *);

// Runs converters of the same signature through one table. Those that take no part tag from the
// caller's choice are simply given 0.
TEST(FusionConverters, Table) {
    const Bytes card = card_form();
    const Bytes bare = bare_card_form();
    const Bytes wrapped = wrapped_form();
    Bytes malformed = card_form();
    malformed.push_back(0);
    struct Case {
        const char *what;
        Converter convert;
        const Bytes *input;
        uint16_t tag;
        int rc;
        Bytes expected;  // empty with PB_RC_OK: the whole input
    };
    // The bare card has only C8 under A2, which makes it the input for absent parts. Spectral data
    // is found in both layouts, whereas neo and the tag lookup find nothing in the wrapped one,
    // although it does contain a C5.
    const Case cases[] = {
        {"ehm", pb_ehm_to_ehm, &bare, 0, PB_RC_OK, {}},
        {"iso_cc card form", pb_ehm_to_iso_cc, &card, 0, PB_RC_OK, {}},
        {"iso_cc wrapped", pb_ehm_to_iso_cc, &wrapped, 0, PB_RC_OK, inner_card()},
        {"iso_cc malformed", pb_ehm_to_iso_cc, &malformed, 0, PB_RC_REFUSED, {}},
        {"spectral card form", pb_ehm_to_spectral, &card, 0xC1, PB_RC_OK, kSpectral},
        {"spectral wrapped", pb_ehm_to_spectral, &wrapped, 0xC1, PB_RC_OK, kSpectral},
        {"spectral absent", pb_ehm_to_spectral, &bare, 0xC1, PB_RC_REFUSED, {}},
        {"spectral malformed", pb_ehm_to_spectral, &malformed, 0xC1, PB_RC_REFUSED, {}},
        {"neo", pb_ehm_to_neo, &card, 0, PB_RC_OK, {}},
        {"neo without C5", pb_ehm_to_neo, &bare, 0, PB_RC_REFUSED, {}},
        {"neo wrapped", pb_ehm_to_neo, &wrapped, 0, PB_RC_REFUSED, {}},  // C5 is not under 7F2E / A2
        {"tag C5", pb_ehm_to_tag, &card, 0xC5, PB_RC_OK, kHighRes},
        {"tag C8", pb_ehm_to_tag, &bare, 0xC8, PB_RC_OK, kGlobal},
        {"tag C6 absent", pb_ehm_to_tag, &card, 0xC6, PB_RC_REFUSED, {}},
        {"tag C5 wrapped", pb_ehm_to_tag, &wrapped, 0xC5, PB_RC_REFUSED, {}},
    };
    for (const Case &c : cases) {
        // Both outputs start at 1, so a refusal that left them alone would fail the checks for
        // null and 0.
        const uint8_t *out = reinterpret_cast<const uint8_t *>(1);
        uint32_t size = 1;
        ASSERT_EQ(c.convert(c.input->data(), size_of(*c.input), c.tag, &out, &size), c.rc) << c.what;
        // Refused cases must be split off first, because an empty expectation means the whole
        // input only when the call succeeds.
        if (c.rc != PB_RC_OK) {
            EXPECT_EQ(out, nullptr) << c.what;
            EXPECT_EQ(size, 0u) << c.what;
        } else if (c.expected.empty()) {
            EXPECT_EQ(out, c.input->data()) << c.what;
            EXPECT_EQ(size, c.input->size()) << c.what;
        } else {
            EXPECT_GE(out, c.input->data()) << c.what;  // a view into the input
            EXPECT_EQ(Bytes(out, out + size), c.expected) << c.what;
        }
    }
    uint32_t size = 0;
    // C5 is present in this card, so the null output pointer alone causes the error.
    EXPECT_EQ(pb_ehm_to_tag(card.data(), size_of(card), 0xC5, nullptr, &size), PB_RC_BAD_ARGUMENT);
}

}  // namespace
