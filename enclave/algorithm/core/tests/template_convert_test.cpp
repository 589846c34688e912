/*
 * Tests converting templates between type codes, asking whether a type is available, merging two
 * templates into a container, and removing a type from one. fusion() and container() build the
 * input bytes by hand and make() wraps them in an owning handle. Conversion results are compared
 * as bytes, while merge and removal results are read back through entries_of(), which also
 * recomputes the entry CRCs. The payloads differ from one another, so a comparison shows which
 * object or entry an answer came from.
 */
#include "pb_template_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "halvo_test_alloc.h"
#include "pb_crc32.h"
#include "pb_generic_template.h"
#include "pb_image.h"
#include "pb_template.h"
#include "template_fixtures.h"

namespace {

using namespace halvo::test;

// The type is stored as given, so callers can pass legacy codes such as 4 or 74.
// pb_template_create copies the bytes, which is why a temporary may be passed for b.
Template make(int32_t type, const Bytes &b) {
    return Template(pb_template_create(type, b.data(), static_cast<uint32_t>(b.size())));
}

// These three payloads must stay different from one another: the conversion cases tell the objects
// C1, C5 and C8 apart by their contents alone.
const Bytes kSpectral = {0x13, 0xFE, 0x01, 0x03, 0x01, 0x40, 0x08};
const Bytes kHighRes = {0x5B, 0xDB, 0x01};
const Bytes kGlobal = {0x40, 0x10, 0x20, 0x30};

// ehm fusion template in the card form: 7F2E { A1 { 81 }, A2 { C1, C5, C8 } }.
Bytes fusion() {
    // C6 and C7 are left out on purpose, so that targets 79 and 81 have nothing to return. Adding
    // either object here would turn those refusals in the case tables into successes.
    return obj(0x7F2E, concat({obj(0xA1, obj(0x81, {0x10, 0x20, 0x41})),
                               obj(0xA2, concat({obj(0xC1, kSpectral), obj(0xC5, kHighRes), obj(0xC8, kGlobal)}))}));
}

// Container bytes with entry CRCs (header CRC 0: conversion and merge read none).
Bytes container(const std::vector<std::pair<uint16_t, Bytes>> &entries) {
    // The header takes 14 bytes: eight for the name with its zero, then 1, the entry count and
    // four zero bytes. The count is a single byte, so it holds at most 255 entries.
    Bytes b = {'G', 'E', 'N', 'E', 'R', 'I', 'C', 0, 1, static_cast<uint8_t>(entries.size()), 0, 0, 0, 0};
    for (const auto &[type, data] : entries) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        const uint32_t crc = pb_crc32(data.data(), n);
        // An entry head takes 10 bytes, high bytes first: type, two zero bytes, the low 16 bits of
        // the size, CRC. The first payload therefore starts at 14 + 10 = 24. A payload above 65535
        // bytes would get a wrong size here.
        b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0,
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(crc >> 24),
                           static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
        b.insert(b.end(), data.begin(), data.end());
    }
    b.insert(b.end(), {'F', 'O', 'O', 'F'});
    return b;
}

// Parses a copy of the container's bytes and returns type and payload in stored order, so callers
// can check the order of entries as well. Payloads are copied into the result because b ends with
// this function.
std::vector<std::pair<uint16_t, Bytes>> entries_of(const pb_template *t) {
    generic_template g;
    const Bytes b = bytes_of(t);
    EXPECT_TRUE(generic_template_parse(b.data(), static_cast<uint32_t>(b.size()), &g));
    std::vector<std::pair<uint16_t, Bytes>> out;
    for (int i = 0; i < g.count; ++i) {
        out.push_back({g.entries[i].type, Bytes(g.entries[i].data, g.entries[i].data + g.entries[i].size)});
        // The CRC is recomputed from the payload, so a test that lists the entries of a merged
        // container also checks the CRCs that the merge wrote.
        EXPECT_EQ(g.entries[i].crc, pb_crc32(g.entries[i].data, g.entries[i].size));
    }
    return out;
}

// One conversion request and its outcome. The expected bytes are looked at only when rc is
// PB_RC_OK.
struct ConvertCase {
    const char *what;
    int32_t target;
    int rc;
    Bytes expected;  // empty with PB_RC_OK: the template's own bytes
};

// Runs one table of targets over the same bytes under several stored types. Own type, ehm slots,
// compact card and neo give back the whole 7F2E object; part targets give the contents of one
// inner object without its tag and length.
TEST(TemplateConvert, FusionTemplateByTargetType) {
    const Bytes f = fusion();
    const ConvertCase cases[] = {
        {"own type", 67, PB_RC_OK, {}},
        {"ehm slot 74", 74, PB_RC_OK, {}},
        {"ehm slot 73", 73, PB_RC_OK, {}},
        {"compact card", 2, PB_RC_OK, {}},  // the card form is its own 7F2E object
        {"spectral part", 66, PB_RC_OK, kSpectral},
        {"high-res part", 77, PB_RC_OK, kHighRes},
        {"ridge curvature", 83, PB_RC_OK, kGlobal},
        {"absent C6", 79, PB_RC_REFUSED, {}},
        {"absent C7", 81, PB_RC_REFUSED, {}},
        {"neo (holds C5)", 78, PB_RC_OK, {}},
        {"container", 84, PB_RC_REFUSED, {}},
        {"image", 71, PB_RC_REFUSED, {}},
        {"ISO record", 1, PB_RC_REFUSED, {}},
    };
    for (int32_t stored : {67, 73, 74}) {  // all reported as 67
        Template t = make(stored, f);
        for (const ConvertCase &c : cases) {
            // Both outputs start at nonzero values so that a refusal is seen to clear them;
            // starting from null and 0 would hide a function that leaves them untouched.
            const uint8_t *data = reinterpret_cast<const uint8_t *>(1);
            uint32_t size = 1;
            ASSERT_EQ(pb_template_convert(t.get(), c.target, &data, &size), c.rc) << stored << " " << c.what;
            if (c.rc != PB_RC_OK) {
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(size, 0u);
                continue;
            }
            EXPECT_EQ(Bytes(data, data + size), c.expected.empty() ? f : c.expected) << stored << " " << c.what;
            EXPECT_GE(data, pb_template_get_data(t.get()));  // a view, nothing copied
        }
    }
    // A neo template (78) converts through the same table.
    Template neo = make(78, f);
    for (const ConvertCase &c : cases) {
        // The table's 78 row shows that C5 is present, which says nothing for a template already
        // typed 78. Asking for 67 instead tests the opposite direction, and the expected bytes are
        // still the whole object.
        const int32_t target = c.target == 78 ? 67 : c.target;  // 78 is its own type
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(pb_template_convert(neo.get(), target, &data, &size), c.rc) << "neo " << c.what;
        if (c.rc == PB_RC_OK) {
            EXPECT_EQ(Bytes(data, data + size), c.expected.empty() ? f : c.expected) << "neo " << c.what;
        }
    }
    // A neo template without C5 does not convert to 78.
    const Bytes no_c5 = obj(0x7F2E, obj(0xA2, obj(0xC1, kSpectral)));
    // Stored as 67 with C1 alone. The same request succeeds in the table above, where the object
    // also holds C5.
    Template ehm = make(67, no_c5);
    const uint8_t *data;
    uint32_t size;
    EXPECT_EQ(pb_template_convert(ehm.get(), 78, &data, &size), PB_RC_REFUSED);
    // A malformed fusion template: the reader's refusal comes back as 3.
    Bytes broken = f;
    // A single byte after the end of the 7F2E object is enough for a refusal, both for the target
    // that would return the whole object and for one that would return a part.
    broken.push_back(0);
    Template bad = make(67, broken);
    EXPECT_EQ(pb_template_convert(bad.get(), 2, &data, &size), PB_RC_REFUSED);
    EXPECT_EQ(pb_template_convert(bad.get(), 66, &data, &size), PB_RC_REFUSED);
}

// The three bytes are not a valid ISO record, so the successful call shows that conversion to the
// template's own type does not check the contents. Null arguments are passed one at a time and
// give a different code from a refused conversion.
TEST(TemplateConvert, ArgumentsAndOtherTypes) {
    Template iso = make(4, {1, 2, 3});  // legacy ISO code, reported as 1
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(pb_template_convert(iso.get(), 1, &data, &size), PB_RC_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(pb_template_convert(iso.get(), 2, &data, &size), PB_RC_REFUSED);
    EXPECT_EQ(pb_template_convert(nullptr, 1, &data, &size), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_template_convert(iso.get(), 1, nullptr, &size), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_template_convert(iso.get(), 1, &data, nullptr), PB_RC_BAD_ARGUMENT);
}

// A container is searched for an entry of the target type first; without one, its 67 entry is
// converted as a fusion template would be.
TEST(TemplateConvert, ContainerEntriesFirstThenEhmEntry) {
    const Bytes f = fusion();
    // Differs from kHighRes in its last byte, 0x99 against 0x01, so the result for 77 shows
    // whether the entry or the C5 object inside the 67 entry was used.
    const Bytes spectral_hr = {0x5B, 0xDB, 0x99};
    Template both = make(84, container({{77, spectral_hr}, {67, f}}));
    const uint8_t *data = nullptr;
    uint32_t size = 0;

    ASSERT_EQ(pb_template_convert(both.get(), 77, &data, &size), PB_RC_OK);
    EXPECT_EQ(Bytes(data, data + size), spectral_hr);  // the entry itself, not the 67 entry's C5
    // The view points into the container itself: 14 header bytes plus the 10-byte head of the
    // first entry.
    EXPECT_EQ(data, pb_template_get_data(both.get()) + 24);
    ASSERT_EQ(pb_template_convert(both.get(), 2, &data, &size), PB_RC_OK);
    EXPECT_EQ(Bytes(data, data + size), f);
    ASSERT_EQ(pb_template_convert(both.get(), 66, &data, &size), PB_RC_OK);
    EXPECT_EQ(Bytes(data, data + size), kSpectral);
    EXPECT_EQ(pb_template_convert(both.get(), 80, &data, &size), PB_RC_REFUSED);  // no slot
    ASSERT_EQ(pb_template_convert(both.get(), 84, &data, &size), PB_RC_OK);
    EXPECT_EQ(size, pb_template_get_data_size(both.get()));

    Template no_ehm = make(84, container({{77, spectral_hr}}));
    // A readable container without an ehm entry gives PB_RC_NOT_FOUND, whereas one that cannot be
    // parsed gives PB_RC_REFUSED, so callers can tell the two apart.
    EXPECT_EQ(pb_template_convert(no_ehm.get(), 2, &data, &size), PB_RC_NOT_FOUND);
    Template broken = make(84, {'G', 'E', 'N'});
    EXPECT_EQ(pb_template_convert(broken.get(), 2, &data, &size), PB_RC_REFUSED);
}

// For a fusion template the answer follows what conversion can deliver, but for a container it
// depends on the entries alone. The two functions can therefore disagree about the same container,
// as the last step shows.
TEST(TemplateCompatible, Cases) {
    const Bytes f = fusion();
    Template ehm_hr = make(74, f);
    Template container_67 = make(84, container({{67, f}}));
    Template empty_iso = make(1, {});
    Template broken = make(84, {'G'});
    struct Case {
        const char *what;
        const pb_template *t;
        int32_t type;
        int compatible;
    };
    // In the high-bits case 67 + 0x10000 is 65603, whose low 16 bits are again 67, so it matches
    // the entry. The size 0 case asks for the template's own type and still gets 0, because there
    // are no bytes to offer.
    const Case cases[] = {
        {"74 through the ehm slot", ehm_hr.get(), 74, 1},
        {"74 to compact card", ehm_hr.get(), 2, 1},
        {"74 to absent C6", ehm_hr.get(), 79, 0},
        {"74 to PBIT", ehm_hr.get(), 71, 0},
        {"container entry", container_67.get(), 67, 1},
        {"container entry, high bits ignored", container_67.get(), 67 + 0x10000, 1},
        {"container lacks 2: no conversion tried", container_67.get(), 2, 0},
        {"size 0, own type", empty_iso.get(), 1, 0},
        {"unparsable container", broken.get(), 84, 0},
        {"null", nullptr, 67, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(pb_template_is_compatible(c.t, c.type), c.compatible) << c.what;

    // ... while the conversion of the same container to 2 succeeds through its 67 entry.
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(pb_template_convert(container_67.get(), 2, &data, &size), PB_RC_OK);
    EXPECT_EQ(size, f.size());
}

// The first template's entries come first, then those of the second whose type is not yet present.
// For a type held by both, the first template's data wins.
TEST(TemplateMerge, Combinations) {
    const Bytes f = fusion();
    Template ehm_hr = make(74, f);
    Template spectral = make(77, kHighRes);

    // A type-74 template enters as an entry of type 67.
    Template merged(pb_template_merge(ehm_hr.get(), spectral.get()));
    ASSERT_TRUE(merged);
    EXPECT_EQ(pb_template_get_type(merged.get()), 84);
    EXPECT_EQ(entries_of(merged.get()), (std::vector<std::pair<uint16_t, Bytes>>{{67, f}, {77, kHighRes}}));
    EXPECT_EQ(pb_template_generic_verify_integrity(merged.get(), 2), 1);

    // With itself: one entry.
    Template self(pb_template_merge(spectral.get(), spectral.get()));
    ASSERT_TRUE(self);
    EXPECT_EQ(entries_of(self.get()), (std::vector<std::pair<uint16_t, Bytes>>{{77, kHighRes}}));

    // Two containers sharing every type: the first one's entries, in a new container.
    Template a = make(84, container({{1, {0xA1}}, {2, {0xA2}}}));
    // Holds the same types as a, in the opposite order and with other bytes, so the result shows
    // that both the data and the order come from the first container.
    Template b = make(84, container({{2, {0xB2}}, {1, {0xB1}}}));
    Template ab(pb_template_merge(a.get(), b.get()));
    ASSERT_TRUE(ab);
    EXPECT_NE(ab.get(), a.get());
    EXPECT_EQ(entries_of(ab.get()), (std::vector<std::pair<uint16_t, Bytes>>{{1, {0xA1}}, {2, {0xA2}}}));

    // A container plus a new type appends it after the container's entries.
    Template abs(pb_template_merge(ab.get(), spectral.get()));
    ASSERT_TRUE(abs);
    EXPECT_EQ(entries_of(abs.get()).size(), 3u);
    EXPECT_EQ(entries_of(abs.get())[2].first, 77);
}

// Covers the inputs for which no new container is built, then which image a merged template
// carries.
TEST(TemplateMerge, NullsRefusalsAndImages) {
    Template t = make(77, kHighRes);
    EXPECT_EQ(pb_template_merge(nullptr, nullptr), nullptr);
    pb_template *same = pb_template_merge(nullptr, t.get());
    EXPECT_EQ(same, t.get());
    // With one input null the merge returns the other one with an extra reference, not a copy. The
    // caller must delete the result as well, or the count never falls back to 1.
    EXPECT_EQ(pb_template_get_num_refs(t.get()), 2);
    pb_template_delete(same);
    same = pb_template_merge(t.get(), nullptr);
    EXPECT_EQ(same, t.get());
    pb_template_delete(same);

    // An eleventh entry fails the whole merge; neither input changes.
    std::vector<std::pair<uint16_t, Bytes>> ten;
    // Types 1 to 10 fill the container without using 77, so merging t would need an eleventh
    // entry.
    for (uint16_t i = 1; i <= 10; ++i) ten.push_back({i, {static_cast<uint8_t>(i)}});
    const Bytes full_bytes = container(ten);
    Template full = make(84, full_bytes);
    EXPECT_EQ(pb_template_merge(full.get(), t.get()), nullptr);
    EXPECT_EQ(bytes_of(full.get()), full_bytes);
    Template full_again(pb_template_merge(full.get(), full.get()));  // nothing new to add
    ASSERT_TRUE(full_again);
    EXPECT_EQ(entries_of(full_again.get()).size(), 10u);

    // A type the container reader rejects (low 16 bits 0) is refused, not written.
    Template zero = make(0x10000, {1});
    // 0x10000 does not fit the 16-bit type field and would be written as 0. Both argument orders
    // are tried because either input can supply the bad type.
    EXPECT_EQ(pb_template_merge(zero.get(), t.get()), nullptr);
    EXPECT_EQ(pb_template_merge(t.get(), zero.get()), nullptr);
    Template broken = make(84, {'G'});
    EXPECT_EQ(pb_template_merge(broken.get(), t.get()), nullptr);

    // The image: the second's when it has one, else the first's.
    Image i1(pb_image_create(1, 1, 500, 500, nullptr, 0));
    Image i2(pb_image_create(1, 1, 500, 500, nullptr, 0));
    Template with1 = make(67, fusion());
    Template with2 = make(78, fusion());
    pb_template_set_image(with1.get(), i1.get());
    // t has no image, so the first template's is kept; the next merge has an image on both sides
    // and takes the second's.
    Template m1(pb_template_merge(with1.get(), t.get()));
    ASSERT_TRUE(m1);
    EXPECT_EQ(pb_template_get_image(m1.get()), i1.get());
    pb_template_set_image(with2.get(), i2.get());
    Template m2(pb_template_merge(with1.get(), with2.get()));
    ASSERT_TRUE(m2);
    EXPECT_EQ(pb_template_get_image(m2.get()), i2.get());
}

// The merge is repeated under allocation failures and must return either a whole template or null.
TEST(TemplateMerge, NoMemoryLeavesNothingBehind) {
    Template a = make(67, fusion());
    Template b = make(77, kHighRes);
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        pb_template *m = pb_template_merge(a.get(), b.get());
        if (hook.failures() == 0) {
            EXPECT_NE(m, nullptr);
        } else {
            EXPECT_EQ(m, nullptr);
        }
        // Runs on failure too, since deleting null does nothing.
        pb_template_delete(m);
    });
}

TEST(TemplateRemoveDataOfType, Cases) {
    Image image(pb_image_create(1, 1, 500, 500, nullptr, 0));
    Template c = make(84, container({{67, {1}}, {77, {2}}, {83, {3}}}));
    pb_template_set_image(c.get(), image.get());
    Template removed(pb_template_remove_data_of_type(c.get(), 67));
    ASSERT_TRUE(removed);
    // The order of the remaining entries is not kept: 67, 77, 83 without 67 comes back as 83, 77,
    // as when the last entry fills the gap.
    EXPECT_EQ(entries_of(removed.get()), (std::vector<std::pair<uint16_t, Bytes>>{{83, {3}}, {77, {2}}}));
    EXPECT_EQ(pb_template_get_image(removed.get()), image.get());
    // Null is the answer when there is nothing to remove: an absent type, a template that is not a
    // container even if its own type is named, and an empty container.
    EXPECT_EQ(pb_template_remove_data_of_type(c.get(), 66), nullptr);
    Template plain = make(67, fusion());
    EXPECT_EQ(pb_template_remove_data_of_type(plain.get(), 67), nullptr);
    Template empty = make(84, container({}));
    EXPECT_EQ(pb_template_remove_data_of_type(empty.get(), 67), nullptr);
}

}  // namespace
