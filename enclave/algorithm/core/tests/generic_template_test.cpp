/*
 * Pins the byte layout and the rules of the generic container, which packs up to ten typed entries
 * into one template, closed by "FOOF". Known byte strings check the writer; hand-built or damaged
 * ones check the reader, the integrity levels and the queries. Insert and remove return a new
 * template, while parsed entries and extracted data point into the bytes of the template they came
 * from, so that template must outlive their use. The last test runs insert, remove and parsing
 * under allocation failures.
 */
#include "pb_generic_template.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_crc32.h"
#include "pb_image.h"
#include "pb_template.h"
#include "template_fixtures.h"

namespace {

using namespace halvo::test;

// Wraps raw bytes, well-formed or not, in an owned template. Callers pass temporaries such as
// container(...), so this relies on pb_template_create keeping its own copy of the bytes.
Template make(const Bytes &b, int32_t type = PB_TEMPLATE_TYPE_GENERIC) {
    return Template(pb_template_create(type, b.data(), static_cast<uint32_t>(b.size())));
}

const uint8_t kAbc[] = {'A', 'B', 'C'};

// "GENERIC" 00, version 1, count 0, CRC of the 114-byte block 01 00 00..., "FOOF".
const Bytes kEmpty = {0x47, 0x45, 0x4E, 0x45, 0x52, 0x49, 0x43, 0x00, 0x01,
                      0x00, 0xC6, 0xD2, 0x2D, 0x89, 0x46, 0x4F, 0x4F, 0x46};

// One entry {type 67, size 3, CRC-32("ABC") = A3830348, "ABC"}; header CRC 9F719804 is the
// CRC of the block 01 01 00 43 00 00 00 03 A3 83 03 48 followed by 102 zeros.
const Bytes kOneEntry = {0x47, 0x45, 0x4E, 0x45, 0x52, 0x49, 0x43, 0x00, 0x01, 0x01, 0x9F, 0x71, 0x98, 0x04, 0x00, 0x43,
                         0x00, 0x00, 0x00, 0x03, 0xA3, 0x83, 0x03, 0x48, 0x41, 0x42, 0x43, 0x46, 0x4F, 0x4F, 0x46};
// Magic 8 + version 1 + count 1 + header CRC 4 = 14, where the first entry starts. Its header is
// type 2 + size 4 + CRC 4 = 10 bytes, so its data starts at 24. Both offsets hold for the first
// entry only.
constexpr size_t kEntryHeaderAt = 14;
constexpr size_t kEntryDataAt = 24;

// Container bytes with the given version and entries, header CRC left 0 (the reader
// checks no CRC).
Bytes container(uint8_t version, const std::vector<std::pair<uint16_t, Bytes>> &entries, uint8_t count_byte = 0xFF) {
    // A count_byte of 0xFF means "use the real number of entries"; another value is written as it
    // stands, which lets a test claim more entries than it stores.
    Bytes b = {'G', 'E', 'N', 'E',     'R',
               'I', 'C', 0,   version, count_byte == 0xFF ? static_cast<uint8_t>(entries.size()) : count_byte,
               0,   0,   0,   0};
    for (const auto &[type, data] : entries) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        const uint32_t crc = pb_crc32(data.data(), n);
        // Type, size and CRC are written high byte first: type 67 becomes 00 43 and size 3 becomes
        // 00 00 00 03.
        b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(n >> 24),
                           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                           static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
        b.insert(b.end(), data.begin(), data.end());
    }
    b.insert(b.end(), {'F', 'O', 'O', 'F'});
    return b;
}

bool parses(const Bytes &b) {
    generic_template g;
    return generic_template_parse(b.data(), static_cast<uint32_t>(b.size()), &g);
}

TEST(Crc32, KnownAnswers) {
    struct Case {
        const char *text;
        uint32_t crc;
    };
    // CBF43926 for "123456789" is the usual check value of CRC-32. The value for "ABC" is the
    // entry CRC that kOneEntry contains.
    const Case cases[] = {{"123456789", 0xCBF43926u}, {"", 0u}, {"a", 0xE8B7BE43u}, {"ABC", 0xA3830348u}};
    for (const Case &c : cases)
        EXPECT_EQ(pb_crc32(c.text, static_cast<uint32_t>(std::strlen(c.text))), c.crc) << c.text;
    // Null data gives 0 even with a nonzero length, so the pointer is not read.
    EXPECT_EQ(pb_crc32(nullptr, 5), 0u);
}

TEST(GenericContainer, EmptyAndOneEntryKnownAnswers) {
    generic_template empty{};
    // The writer accepts version 1 but refuses 2, as InsertRefusals shows, so the zeroed struct
    // needs its version set first.
    empty.version = 1;
    Template t(serialize_template(&empty));
    ASSERT_TRUE(t);
    EXPECT_EQ(pb_template_get_type(t.get()), 84);
    EXPECT_EQ(bytes_of(t.get()), kEmpty);
    // The parsed struct is released with lib_free, separately from the template it was read from.
    std::unique_ptr<generic_template, decltype(&lib_free)> g(deserialize_template(t.get()), &lib_free);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->version, 1);
    EXPECT_EQ(g->count, 0);

    Template one(pb_template_generic_insert(nullptr, 67, kAbc, 3));
    ASSERT_TRUE(one);
    EXPECT_EQ(bytes_of(one.get()), kOneEntry);
    g.reset(deserialize_template(one.get()));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->count, 1);
    EXPECT_EQ(g->header_crc, 0x9F719804u);
    EXPECT_EQ(g->entries[0].type, 67);
    EXPECT_EQ(g->entries[0].size, 3u);
    EXPECT_EQ(g->entries[0].crc, 0xA3830348u);
    // The entry is not copied out: its data pointer is the address inside the template's own
    // buffer.
    EXPECT_EQ(g->entries[0].data, pb_template_get_data(one.get()) + kEntryDataAt);

    // A null template, or one without data, reads as the empty container.
    g.reset(deserialize_template(nullptr));
    ASSERT_TRUE(g);
    // Version 0 tells this result apart from a container that was really read, such as the empty
    // one above with version 1.
    EXPECT_EQ(g->version, 0);
    EXPECT_EQ(g->count, 0);
}

TEST(GenericContainer, ReaderRefusals) {
    struct Case {
        const char *what;
        Bytes bytes;
        bool parses;
    };
    Bytes trailing = kOneEntry;
    trailing.push_back(0x00);
    Bytes no_trailer = kOneEntry;
    no_trailer.back() = 'X';
    Bytes bad_magic = kOneEntry;
    // The zero byte after "GENERIC" is part of the magic, so changing it alone is enough for a
    // refusal.
    bad_magic[7] = ' ';
    const Bytes one = {1};
    // Entry size field at offset 16: 3 is exact; 4 reaches into "FOOF"; 7 leaves no trailer.
    auto with_size = [](uint32_t n) {
        // The whole of kOneEntry is 31 bytes and its data starts at 24, so "FOOF" begins at 27.
        // Size 4 would end the data at 28, inside the trailer, and size 8 at 32, past the buffer.
        // With 0xFFFFFFF6 a 32-bit sum 24 + size wraps to 14, which looks in range, so a bounds
        // check must not add before it compares.
        Bytes b = kOneEntry;
        b[16] = static_cast<uint8_t>(n >> 24);
        b[17] = static_cast<uint8_t>(n >> 16);
        b[18] = static_cast<uint8_t>(n >> 8);
        b[19] = static_cast<uint8_t>(n);
        return b;
    };
    Bytes type_zero = kOneEntry;
    // The high type byte is already 0, so clearing the low one, 0x43, makes the type 0.
    type_zero[kEntryHeaderAt + 1] = 0;
    std::vector<std::pair<uint16_t, Bytes>> eleven;
    // Eleven is one more than a container may hold. Dropping the last entry in the table below
    // gives the largest count that parses.
    for (uint16_t i = 1; i <= 11; ++i) eleven.push_back({i, {static_cast<uint8_t>(i)}});

    // The shortest container is 18 bytes, a 14-byte header plus the trailer, hence the refusal at
    // 17. An entry of size 0 and an unfamiliar version are both accepted by the reader.
    const Case cases[] = {
        {"one entry", kOneEntry, true},
        {"17 bytes", Bytes(kEmpty.begin(), kEmpty.end() - 1), false},
        {"byte after FOOF", trailing, false},
        {"missing trailer", no_trailer, false},
        {"wrong magic", bad_magic, false},
        {"count 11", container(1, eleven), false},
        {"count 10", container(1, std::vector<std::pair<uint16_t, Bytes>>(eleven.begin(), eleven.end() - 1)), true},
        {"count past the entries", container(1, {{67, one}}, 2), false},
        {"entry type 0", type_zero, false},
        {"entry size into the trailer", with_size(4), false},
        {"entry size past the trailer", with_size(8), false},
        {"entry size wrapping 32 bits", with_size(0xFFFFFFF6u), false},
        {"entry size 0", container(1, {{67, {}}}), true},
        {"version 7", container(7, {{67, one}}), true},
    };
    // Each case goes through the raw parser and through deserialize_template, which must agree; a
    // refusal by the latter is a null result.
    for (const Case &c : cases) {
        EXPECT_EQ(parses(c.bytes), c.parses) << c.what;
        Template t = make(c.bytes);
        generic_template *g = deserialize_template(t.get());
        EXPECT_EQ(g != nullptr, c.parses) << c.what;
        lib_free(g);
    }
    // An entry whose data reaches exactly to "FOOF" parses: a one-byte entry whose size
    // claims one more byte than it has would take the first trailer byte.
    Bytes exact = container(1, {{67, {1, 2}}});
    EXPECT_TRUE(parses(exact));
    // Offset 19 is the low byte of the size. Raising it from 2 to 3 stretches the data from 24..25
    // to 24..26, and 26 holds the first "F" of the trailer.
    exact[19] = 3;
    EXPECT_FALSE(parses(exact));
}

TEST(GenericContainer, IntegrityLevels) {
    Template intact = make(kOneEntry);
    // Level -1 asks whether the container parses, 0 looks at magic and trailer, 1 adds the header
    // CRC and 2 the CRC of each entry's data. The levels are not strictly ordered: the unparsable
    // case below fails at -1 but passes at 0.
    for (int level : {-1, 0, 1, 2}) EXPECT_EQ(pb_template_generic_verify_integrity(intact.get(), level), 1) << level;

    Bytes data_flip = kOneEntry;
    data_flip[kEntryDataAt] ^= 0x01;
    Bytes header_flip = kOneEntry;
    // Offset 20 is the first byte of the stored entry CRC, after 2 bytes of type and 4 of size.
    // The header CRC covers it, so level 1 notices the change, while a flipped data byte shows up
    // only at level 2.
    header_flip[kEntryHeaderAt + 6] ^= 0x01;  // the entry's CRC: still parses
    Bytes unparsable = kOneEntry;
    unparsable[9] = 2;  // count beyond the entries, magic and trailer intact
    Bytes no_trailer = kOneEntry;
    no_trailer[no_trailer.size() - 1] = 'X';  // level 0 already looks at the trailer
    struct Case {
        const char *what;
        const Bytes *bytes;
        int level_minus1, level0, level1, level2;
    };
    const Case cases[] = {
        {"data byte", &data_flip, 1, 1, 1, 0},
        {"entry header byte", &header_flip, 1, 1, 0, 0},
        {"unparsable", &unparsable, 0, 1, 0, 0},
        {"trailer", &no_trailer, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Template t = make(*c.bytes);
        EXPECT_EQ(pb_template_generic_verify_integrity(t.get(), -1), c.level_minus1) << c.what;
        EXPECT_EQ(pb_template_generic_verify_integrity(t.get(), 0), c.level0) << c.what;
        EXPECT_EQ(pb_template_generic_verify_integrity(t.get(), 1), c.level1) << c.what;
        EXPECT_EQ(pb_template_generic_verify_integrity(t.get(), 2), c.level2) << c.what;
    }
    // Seven bytes end before the magic does, so even level 0 has to check the length first.
    Template short_one = make(Bytes(kOneEntry.begin(), kOneEntry.begin() + 7));
    EXPECT_EQ(pb_template_generic_verify_integrity(short_one.get(), 0), 0);
    EXPECT_EQ(pb_template_generic_verify_integrity(nullptr, 0), 0);

    // The header CRC is checked with the container's own version byte.
    Template v7(pb_template_generic_insert(nullptr, 67, kAbc, 3));
    Bytes b = bytes_of(v7.get());
    // The version is the first byte of the block under the header CRC. Version 7 itself would
    // parse; the check fails because the stored CRC was computed with version 1.
    b[8] = 7;
    Template stale = make(b);
    EXPECT_EQ(pb_template_generic_verify_integrity(stale.get(), 1), 0);
}

TEST(GenericContainer, InsertReplacesOrAppends) {
    const uint8_t second[] = {'X', 'Y'};
    Template t1(pb_template_generic_insert(nullptr, 67, kAbc, 3));
    Template t2(pb_template_generic_insert(t1.get(), 67, second, 2));
    // 77 + 0x10000 is 0x1004D, and its low half 0x004D is 77 again. That type is new to the
    // container, so the entry is appended behind 67.
    Template t3(pb_template_generic_insert(t2.get(), 77 + 0x10000, kAbc, 3));  // low 16 bits: 77
    ASSERT_TRUE(t3);
    generic_template g;
    const Bytes b2 = bytes_of(t2.get());
    ASSERT_TRUE(generic_template_parse(b2.data(), static_cast<uint32_t>(b2.size()), &g));
    EXPECT_EQ(g.count, 1);  // inserting 67 twice keeps one entry, with the second data
    const Bytes b3 = bytes_of(t3.get());
    ASSERT_TRUE(generic_template_parse(b3.data(), static_cast<uint32_t>(b3.size()), &g));
    ASSERT_EQ(g.count, 2);
    EXPECT_EQ(g.entries[0].type, 67);
    EXPECT_EQ(Bytes(g.entries[0].data, g.entries[0].data + g.entries[0].size), (Bytes{'X', 'Y'}));
    EXPECT_EQ(g.entries[1].type, 77);
    EXPECT_EQ(pb_template_generic_verify_integrity(t3.get(), 2), 1);
    EXPECT_EQ(bytes_of(t1.get()), kOneEntry);  // the source is unchanged

    // Version 7 is kept when read and replaced by 1 on writing.
    const Bytes v7 = container(7, {{67, {1}}});
    Template old = make(v7);
    std::unique_ptr<generic_template, decltype(&lib_free)> parsed(deserialize_template(old.get()), &lib_free);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, 7);
    Template renewed(pb_template_generic_insert(old.get(), 66, kAbc, 3));
    ASSERT_TRUE(renewed);
    EXPECT_EQ(pb_template_get_data(renewed.get())[8], 1);
    EXPECT_EQ(pb_template_generic_verify_integrity(renewed.get(), 2), 1);
}

TEST(GenericContainer, InsertRefusals) {
    std::vector<std::pair<uint16_t, Bytes>> ten;
    for (uint16_t i = 1; i <= 10; ++i) ten.push_back({i, {static_cast<uint8_t>(i)}});
    Template full = make(container(1, ten));
    EXPECT_EQ(pb_template_generic_insert(full.get(), 11, kAbc, 3), nullptr);
    // A replacement would leave the count at ten, yet a full container is refused before that
    // matters. Callers must remove an entry first.
    EXPECT_EQ(pb_template_generic_insert(full.get(), 1, kAbc, 3), nullptr);  // not even a replacement

    // Type 0 would make a container that no reader accepts.
    EXPECT_EQ(pb_template_generic_insert(nullptr, 0, kAbc, 3), nullptr);
    // The type is cut to 16 bits before it is tested, so 0x10000 counts as type 0.
    EXPECT_EQ(pb_template_generic_insert(nullptr, 0x10000, kAbc, 3), nullptr);
    EXPECT_EQ(pb_template_generic_insert(nullptr, 67, nullptr, 3), nullptr);
    Template garbage = make({1, 2, 3});
    // A source that does not parse is refused and not taken for an empty container, unlike a null
    // source.
    EXPECT_EQ(pb_template_generic_insert(garbage.get(), 67, kAbc, 3), nullptr);

    generic_template g{};
    g.version = 2;
    EXPECT_EQ(serialize_template(&g), nullptr);
    g.version = 1;
    g.count = 1;
    // Type 0 first, then null data with a size of 3: the writer checks entries itself, so a struct
    // filled by hand gets no further than one built by insert.
    g.entries[0] = generic_template_entry{0, 3, kAbc, 0};
    EXPECT_EQ(serialize_template(&g), nullptr);
    g.entries[0] = generic_template_entry{67, 3, nullptr, 0};
    EXPECT_EQ(serialize_template(&g), nullptr);
    g.count = 11;
    EXPECT_EQ(serialize_template(&g), nullptr);
}

TEST(GenericContainer, QueriesAndExtract) {
    Template only_empty = make(container(1, {{67, {}}}));
    // An entry of size 0 still counts as present: emptiness is about the number of entries, not
    // their bytes.
    EXPECT_EQ(pb_template_generic_has_data(only_empty.get(), 67), 1);
    EXPECT_EQ(pb_template_generic_has_data(only_empty.get(), 77), 0);
    EXPECT_EQ(pb_template_generic_is_empty(only_empty.get()), 0);
    Template empty = make(kEmpty);
    EXPECT_EQ(pb_template_generic_is_empty(empty.get()), 1);
    EXPECT_EQ(pb_template_generic_is_empty(nullptr), 1);
    Template garbage = make({1, 2, 3});
    // Unreadable bytes also report as empty, so this answer alone does not show that a container
    // is intact; extract tells the two apart with PB_RC_REFUSED.
    EXPECT_EQ(pb_template_generic_is_empty(garbage.get()), 1);
    EXPECT_EQ(pb_template_generic_has_data(garbage.get(), 67), 0);

    Template one = make(kOneEntry);
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    // 67 + 0x30000 is cut to its low 16 bits, 67, just as insert does.
    ASSERT_EQ(pb_template_generic_extract(one.get(), 67 + 0x30000, &data, &size), PB_RC_OK);
    EXPECT_EQ(data, pb_template_get_data(one.get()) + kEntryDataAt);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(pb_template_generic_extract(one.get(), 77, &data, &size), PB_RC_NOT_FOUND);
    // The pointer from the successful call above must be cleared, or a caller that ignores the
    // result would use the wrong entry.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(pb_template_generic_extract(garbage.get(), 67, &data, &size), PB_RC_REFUSED);
    EXPECT_EQ(pb_template_generic_extract(one.get(), 67, nullptr, &size), PB_RC_BAD_ARGUMENT);
}

TEST(GenericContainer, RemoveMovesLastEntryAndKeepsImage) {
    Image image(pb_image_create(2, 2, 500, 500, nullptr, 0));
    ASSERT_TRUE(image);
    Template source = make(container(1, {{1, {0x11}}, {2, {0x22}}, {3, {0x33}}}));
    pb_template_set_image(source.get(), image.get());

    const uint8_t *data = nullptr;
    uint32_t size = 0;
    Template removed(pb_template_generic_remove(source.get(), 1, &data, &size));
    ASSERT_TRUE(removed);
    EXPECT_EQ(size, 1u);
    // The removed entry's data is handed out from the source, not from the new template, so it
    // stays usable only as long as source lives.
    EXPECT_EQ(data, pb_template_get_data(source.get()) + kEntryDataAt);
    EXPECT_EQ(pb_template_get_image(removed.get()), image.get());
    generic_template g;
    const Bytes b = bytes_of(removed.get());
    ASSERT_TRUE(generic_template_parse(b.data(), static_cast<uint32_t>(b.size()), &g));
    ASSERT_EQ(g.count, 2);
    // Entries 1, 2, 3 become 3, 2: removal does not keep the order, so entries must be looked up
    // by type and not by index.
    EXPECT_EQ(g.entries[0].type, 3);  // the last entry took the removed one's slot
    EXPECT_EQ(g.entries[1].type, 2);
    EXPECT_EQ(pb_template_generic_verify_integrity(removed.get(), 2), 1);

    EXPECT_EQ(pb_template_generic_remove(source.get(), 9, &data, &size), nullptr);
    // A type that is not found gives no new template and resets both outputs left over from the
    // earlier call.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    Template inserted(pb_template_generic_insert(source.get(), 9, kAbc, 3));
    ASSERT_TRUE(inserted);
    EXPECT_EQ(pb_template_get_image(inserted.get()), image.get());
}

TEST(GenericContainer, NoMemoryLeavesNothingBehind) {
    // Built before the failure runs start, so the source is whole in each of them.
    Template source = make(kOneEntry);
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        pb_template *inserted = pb_template_generic_insert(source.get(), 77, kAbc, 3);
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        pb_template *removed = pb_template_generic_remove(source.get(), 67, &data, &size);
        generic_template *parsed = deserialize_template(source.get());
        if (hook.failures() == 0) {
            EXPECT_NE(inserted, nullptr);
            EXPECT_NE(removed, nullptr);
            EXPECT_NE(parsed, nullptr);
        }
        // When removal fails for lack of memory, the data pointer must not be left set although
        // the entry exists in the source.
        if (removed == nullptr) {
            EXPECT_EQ(data, nullptr);
        }
        pb_template_delete(inserted);
        pb_template_delete(removed);
        lib_free(parsed);
    });
}

}  // namespace
