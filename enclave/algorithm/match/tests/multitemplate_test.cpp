/*
 * Exercises the store of templates and its blob format from both sides. Small writers build blobs
 * byte by byte, which the decoder must accept or refuse, while stores filled through the calls are
 * encoded, compared with expected bytes and decoded again. Other tests cover the editing calls for
 * instances and items, the limits of one-byte counts and 65535-byte lists, and the lookup of
 * sub-template tags straight from a blob. Ownership runs through all of it: reference counts show
 * whether a store aliases or copies its source, and forced allocation failures must leave no
 * output behind.
 */
#include "pb_multitemplate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halvo_test_alloc.h"
#include "halvo_test_bytes.h"
#include "lib_memory.h"
#include "multitemplate_fixtures.h"

using namespace halvo::test;

namespace {

// Test-side writers of blob fields, independent of the store's own.
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Tag, 16-bit length, then the data: item(1, {0x05}) gives 01 00 01 05.
Bytes item(uint8_t tag, const Bytes &data) { return concat({{tag}, be16(uint16_t(data.size())), data}); }
// Version 2 and 3 instance: tag, item count, type, u32 size, bytes, items.
Bytes instance(uint32_t tag, uint8_t type, const Bytes &data, const Bytes &items = {}, uint8_t nitems = 0) {
    // The item count is passed apart from the item bytes, so a case can claim more items than it
    // supplies. Without data and items the instance takes 4 + 1 + 1 + 4 = 10 bytes.
    return concat({be32(tag), {nitems, type}, be32(uint32_t(data.size())), data, items});
}
// Version 1 instance: 16-bit size.
Bytes instance_v1(uint32_t tag, uint8_t type, const Bytes &data, const Bytes &items = {}, uint8_t nitems = 0) {
    // With the shorter size field the fixed part takes 8 bytes instead of 10.
    return concat({be32(tag), {nitems, type}, be16(uint16_t(data.size())), data, items});
}
// Eight bytes. The count byte holds the number of instances, or 0xFF in version 3 when it is not
// given; globals is the number of global items, not their size.
Bytes header(uint8_t version, uint8_t count, uint8_t globals) {
    return {'P', 'B', 'M', 'T', 0, version, count, globals};
}

// Decodes a blob held as a private copy (constant data).
pb_rc decode(const Bytes &blob, Store &out) {
    Templ t = make(PB_TEMPLATE_TYPE_MULTI, blob);
    pb_multitemplate *s = nullptr;
    const pb_rc rc = pb_multitemplate_decode(t.get(), &s);
    // Runs on failure as well, so a Store reused across several decodes drops its earlier content
    // and ends up null after a refusal.
    out.reset(s);
    return rc;
}

// A failed encode is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value; the caller then gets empty Bytes.
Bytes encode(const pb_multitemplate *s) {
    pb_template *t = nullptr;
    EXPECT_EQ(pb_multitemplate_encode(s, &t), PB_RC_OK);
    Templ owned(t);
    return t ? data_of(t) : Bytes{};
}

// In store order, walking the list (tag iteration cannot step past a duplicate tag).
std::vector<int32_t> tags_of(const pb_multitemplate *s) {
    std::vector<int32_t> tags;
    for (const pb_multitemplate_instance *i = s->first; i; i = i->next) tags.push_back(i->tag);
    return tags;
}

// An absent instance and an empty template both come back as empty Bytes, so only the tag list
// tells the two apart.
Bytes instance_bytes(const pb_multitemplate *s, int32_t tag) {
    Templ t(pb_multitemplate_get_instance(s, tag));
    return t ? data_of(t.get()) : Bytes{};
}

Bytes metadata(const pb_multitemplate *s, int32_t instance_tag, int32_t item_tag) {
    // Starts at a length none of the items here has, so a getter that returned data without
    // writing the length would show.
    uint16_t length = 0xFFFF;
    const uint8_t *p = pb_multitemplate_get_metadata(s, instance_tag, item_tag, &length);
    return p ? bytes_of(p, length) : Bytes{};
}

const Bytes kA = {0xAA, 0xBB, 0xCC};
const Bytes kB = {0x01, 0x02};

}  // namespace

TEST(PbMultitemplateEncode, EmptyStoreIsEightBytes) {
    Store s(pb_multitemplate_create());
    EXPECT_EQ(pb_multitemplate_encode_size(s.get()), 8u);
    const Bytes blob = encode(s.get());
    // The count byte is FF even with no instances: the writer leaves the count out, and the reader
    // finds the end from the blob itself.
    EXPECT_EQ(blob, (Bytes{0x50, 0x42, 0x4D, 0x54, 0x00, 0x03, 0xFF, 0x00}));
    Store back;
    ASSERT_EQ(decode(blob, back), PB_RC_OK);
    EXPECT_EQ(pb_multitemplate_get_nbr_of_instances(back.get()), 0);
    EXPECT_EQ(back->global_items, nullptr);

    // Encoded once more without the helper, which hands back only the bytes and loses the template
    // type.
    pb_template *t = nullptr;
    ASSERT_EQ(pb_multitemplate_encode(s.get(), &t), PB_RC_OK);
    EXPECT_EQ(pb_template_get_type(t), PB_TEMPLATE_TYPE_MULTI);
    pb_template_delete(t);
}

// Compares with bytes written out by hand, since a field order that encoder and decoder both got
// wrong would still pass a round trip.
TEST(PbMultitemplateEncode, OneInstanceWithItemsByHand) {
    Store s(pb_multitemplate_create());
    Templ t = make(PB_TEMPLATE_TYPE_EHM, kA);
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 5, t.get()), PB_RC_OK);
    const uint8_t placement[6] = {0x00, 0x02, 0xFF, 0xFD, 0x40, 0x02};  // dx 2, dy -3, rotation 64, protected
    const uint8_t cls = 0;
    const uint8_t global = 0x01;
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), 5, PB_MT_ITEM_PLACEMENT, placement, 6), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), 5, PB_MT_ITEM_CLASS, &cls, 1), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), PB_MULTITEMPLATE_GLOBAL, 7, &global, 1), PB_RC_OK);

    const Bytes expected = {
        0x50, 0x42, 0x4D, 0x54, 0x00, 0x03,  // "PBMT", 0, version 3
        0xFF,                                // instance count not given
        0x01,                                // one global item
        0x07, 0x00, 0x01, 0x01,              // global item 7, length 1, 01
        0x00, 0x00, 0x00, 0x05,              // instance tag 5
        0x02,                                // two items
        0x43,                                // template type 67
        0x00, 0x00, 0x00, 0x03,              // template size 3
        0xAA, 0xBB, 0xCC,                    // template bytes
        0x02, 0x00, 0x01, 0x00,              // item 2 (added last, so first): class 0
        0x01, 0x00, 0x06,                    // item 1, length 6:
        0x00, 0x02, 0xFF, 0xFD, 0x40, 0x02,  //   dx 2, dy -3, rotation 64, flags 2
    };
    // 8 + (3 + 10 + (1 + 3) + (6 + 3)) + (1 + 3)
    EXPECT_EQ(pb_multitemplate_encode_size(s.get()), 38u);
    EXPECT_EQ(encode(s.get()), expected);
}

TEST(PbMultitemplateEncode, RoundTripKeepsOrderTagsItemsAndTemplates) {
    Store s(pb_multitemplate_create());
    // The third template is empty, so its instance is a bare 10-byte header at the end of the blob
    // and must still be read back.
    Templ a = make(PB_TEMPLATE_TYPE_EHM, kA), b = make(PB_TEMPLATE_TYPE_NEO, kB), e = make(PB_TEMPLATE_TYPE_EHM, {});
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 9, a.get()), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), -1, b.get()), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 3, e.get()), PB_RC_OK);
    const uint8_t x[2] = {7, 8};
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), -1, 1, x, 2), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), -1, 4, x, 1), PB_RC_OK);
    // Null data is allowed when the length is 0; with a nonzero length it is refused, as
    // AddFindCopyRemove checks.
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), 3, 9, nullptr, 0), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), PB_MULTITEMPLATE_GLOBAL, 1, x, 2), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), PB_MULTITEMPLATE_GLOBAL, 2, x, 1), PB_RC_OK);

    const Bytes blob = encode(s.get());
    ASSERT_EQ(blob.size(), pb_multitemplate_encode_size(s.get()));
    // Tag -1 is stored as 80 00 00 00: instance 2 starts after the header, the global items
    // (4 + 5 bytes) and instance 9 (10 + 3 bytes).
    EXPECT_EQ(Bytes(blob.begin() + 30, blob.begin() + 34), (Bytes{0x80, 0x00, 0x00, 0x00}));

    Store back;
    ASSERT_EQ(decode(blob, back), PB_RC_OK);
    // Negative and unsorted tags keep the order in which they were added; nothing sorts the list.
    EXPECT_EQ(tags_of(back.get()), (std::vector<int32_t>{9, -1, 3}));
    EXPECT_EQ(instance_bytes(back.get(), 9), kA);
    EXPECT_EQ(instance_bytes(back.get(), -1), kB);
    EXPECT_EQ(instance_bytes(back.get(), 3), Bytes{});
    Templ nb(pb_multitemplate_get_instance(back.get(), -1));
    EXPECT_EQ(pb_template_get_type(nb.get()), PB_TEMPLATE_TYPE_NEO);
    EXPECT_EQ(metadata(back.get(), -1, 1), Bytes(x, x + 2));
    EXPECT_EQ(metadata(back.get(), PB_MULTITEMPLATE_GLOBAL, 2), Bytes(x, x + 1));
    // Items keep their list order (the later addition first) through the round trip.
    int32_t item = 0;
    // Item tag 0 means before the first item, and each call replaces it with the tag that follows
    // in the list.
    ASSERT_TRUE(pb_multitemplate_next_metadata(back.get(), -1, &item));
    EXPECT_EQ(item, 4);
    ASSERT_TRUE(pb_multitemplate_next_metadata(back.get(), -1, &item));
    EXPECT_EQ(item, 1);
    EXPECT_FALSE(pb_multitemplate_next_metadata(back.get(), -1, &item));
    // Preset to 1 so that the 0 checked below must have been written by the call. The null result
    // alone would not tell an empty item from an absent one.
    uint16_t length = 1;
    EXPECT_EQ(pb_multitemplate_get_metadata(back.get(), 3, 9, &length), nullptr);  // present, empty
    EXPECT_EQ(length, 0);
    // Encoding puts items out in list order, so a decoder that put each item it read at the front
    // would reverse them and change these bytes.
    EXPECT_EQ(encode(back.get()), blob);
}

TEST(PbMultitemplateDecode, HeaderRefusals) {
    const Bytes good = header(3, 0xFF, 0);
    struct Case {
        const char *what;
        Bytes blob;
        int32_t type;
        pb_rc rc;
    } cases[] = {
        {"valid", good, PB_TEMPLATE_TYPE_MULTI, PB_RC_OK},
        {"version 0", header(0, 0, 0), PB_TEMPLATE_TYPE_MULTI, PB_RC_REFUSED},
        {"version 4", header(4, 0, 0), PB_TEMPLATE_TYPE_MULTI, PB_RC_REFUSED},
        {"byte 4", {'P', 'B', 'M', 'T', 1, 3, 0xFF, 0}, PB_TEMPLATE_TYPE_MULTI, PB_RC_REFUSED},
        {"magic", {'P', 'B', 'M', 'X', 0, 3, 0xFF, 0}, PB_TEMPLATE_TYPE_MULTI, PB_RC_REFUSED},
        {"seven bytes", Bytes(good.begin(), good.begin() + 7), PB_TEMPLATE_TYPE_MULTI, PB_RC_REFUSED},
        {"type 77", good, PB_TEMPLATE_TYPE_SPECTRAL_HR, PB_RC_FAILED},
    };
    // The codes differ by cause: malformed bytes are refused, a template of the wrong type fails
    // even though its bytes are valid, and a null template is a bad argument.
    for (const Case &c : cases) {
        Templ t = make(c.type, c.blob);
        // A non-null start value shows whether decode clears the output on failure. If it did not,
        // the delete below would be handed this invalid pointer.
        pb_multitemplate *s = reinterpret_cast<pb_multitemplate *>(1);
        EXPECT_EQ(pb_multitemplate_decode(t.get(), &s), c.rc) << c.what;
        EXPECT_EQ(s == nullptr, c.rc != PB_RC_OK) << c.what;
        pb_multitemplate_delete(s);
    }
    pb_multitemplate *s = nullptr;
    EXPECT_EQ(pb_multitemplate_decode(nullptr, &s), PB_RC_BAD_ARGUMENT);
}

TEST(PbMultitemplateDecode, VersionThreeEndRules) {
    // 13 + 12 + 10 = 35 bytes of instances. The last has no template bytes, so any bytes after it
    // follow its size field directly.
    const Bytes three = concat({instance(1, 67, kA), instance(2, 67, kB), instance(3, 67, {})});
    const Bytes empty_globals = item(1, {0x05});
    // When the count is not given, reading stops at the end of the blob or at FF bytes where a tag
    // would stand. The 12 bytes of padding are longer than an instance header, so they must be
    // recognised as the end and not parsed as an instance. A given count must match: with 2 of
    // three, the bytes left over begin with the 00 of tag 00000003, which is not padding. The
    // count column is used only where decoding succeeds.
    struct Case {
        const char *what;
        Bytes blob;
        pb_rc rc;
        int count;
    } cases[] = {
        {"count not given, no padding", concat({header(3, 0xFF, 0), three}), PB_RC_OK, 3},
        {"count not given, FF padding", concat({header(3, 0xFF, 0), three, Bytes(7, 0xFF)}), PB_RC_OK, 3},
        {"end marker then padding", concat({header(3, 0xFF, 0), instance(1, 67, kA), Bytes(12, 0xFF)}), PB_RC_OK, 1},
        {"trailing 00", concat({header(3, 0xFF, 0), three, {0x00}}), PB_RC_REFUSED, 0},
        {"count 2 of three", concat({header(3, 2, 0), three}), PB_RC_REFUSED, 0},
        {"count 3 of three", concat({header(3, 3, 0), three}), PB_RC_OK, 3},
        {"count 3 of one", concat({header(3, 3, 0), instance(1, 67, kA)}), PB_RC_REFUSED, 0},
        {"count 0, FF after items", concat({header(3, 0, 1), empty_globals, Bytes(3, 0xFF)}), PB_RC_OK, 0},
        {"count 0, 00 after items", concat({header(3, 0, 1), empty_globals, {0x00}}), PB_RC_REFUSED, 0},
        {"global items cut short", concat({header(3, 0xFF, 2), empty_globals}), PB_RC_REFUSED, 0},
    };
    for (const Case &c : cases) {
        Store s;
        EXPECT_EQ(decode(c.blob, s), c.rc) << c.what;
        if (c.rc == PB_RC_OK) {
            EXPECT_EQ(pb_multitemplate_get_nbr_of_instances(s.get()), c.count) << c.what;
        }
    }
}

TEST(PbMultitemplateDecode, VersionsOneAndTwo) {
    // Five bytes, 01 00 02 05 0C, used by both versions; in version 3 they would stand before the
    // instances.
    const Bytes globals = item(1, {0x05, 0x0C});
    // Version 1: 8-byte instance headers with 16-bit sizes, global items after the
    // instances, anything after them ignored.
    const Bytes v1 = concat({header(1, 2, 1),
                             instance_v1(4, 67, kA, item(2, {0x00}), 1),
                             instance_v1(0x80000000u, 78, kB),
                             globals,
                             {0x12, 0x34}});
    Store s;
    ASSERT_EQ(decode(v1, s), PB_RC_OK);
    // The stored tag 80000000 reads back as -1 in version 1 too.
    EXPECT_EQ(tags_of(s.get()), (std::vector<int32_t>{4, -1}));
    EXPECT_EQ(instance_bytes(s.get(), 4), kA);
    EXPECT_EQ(instance_bytes(s.get(), -1), kB);
    EXPECT_EQ(metadata(s.get(), 4, 2), Bytes{0x00});
    EXPECT_EQ(metadata(s.get(), PB_MULTITEMPLATE_GLOBAL, 1), (Bytes{0x05, 0x0C}));

    // Version 2: 10-byte headers, globals after the instances; a version 2 count is exact.
    const Bytes v2 = concat({header(2, 1, 1), instance(6, 67, kA), globals});
    ASSERT_EQ(decode(v2, s), PB_RC_OK);
    EXPECT_EQ(tags_of(s.get()), std::vector<int32_t>{6});
    EXPECT_EQ(metadata(s.get(), PB_MULTITEMPLATE_GLOBAL, 1), (Bytes{0x05, 0x0C}));
    // With no instances the globals follow the header; bytes after them are not examined.
    ASSERT_EQ(decode(concat({header(2, 0, 1), globals, {0x00}}), s), PB_RC_OK);
    // Version 3 refuses the same 00 after the global items, as VersionThreeEndRules shows, so the
    // end check depends on the version.
    EXPECT_EQ(pb_multitemplate_get_nbr_of_instances(s.get()), 0);

    // Every cut of a version 1 or 2 blob is refused, and nothing past it is read (each
    // prefix decodes from a heap copy of exactly its size).
    for (const Bytes *blob : {&v1, &v2}) {
        // The last two bytes of v1 are the ignored trailer, and cutting into them would still
        // decode. Its cuts therefore stop short of 40 - 2 = 38, and those of v2 short of 26.
        const size_t full = blob == &v1 ? v1.size() - 2 : v2.size();
        // Starts at the bare 8-byte header, which already promises instances and global items that
        // are not there; shorter input is covered by HeaderRefusals.
        for (size_t cut = 8; cut < full; ++cut)
            EXPECT_EQ(decode(Bytes(blob->begin(), blob->begin() + cut), s), PB_RC_REFUSED) << cut;
    }
}

TEST(PbMultitemplateDecode, SizesBeyondTheBlob) {
    // Each blob promises more than it holds. Size 4 stands before the 3 bytes of kA, the instance
    // with two items supplies only one, and the last case has 2 of the 3 bytes of an item header.
    struct Case {
        const char *what;
        Bytes blob;
    } cases[] = {
        // Sizes that would wrap a pointer or a 32-bit sum are compared with the bytes left.
        {"template size FFFFFFFF", concat({header(3, 0xFF, 0), be32(1), {0, 67}, be32(0xFFFFFFFFu), kA})},
        {"template size one past", concat({header(3, 0xFF, 0), be32(1), {0, 67}, be32(4), kA})},
        {"item length FFFF", concat({header(3, 0xFF, 1), {1}, be16(0xFFFF), kA})},
        {"instance item past end", concat({header(3, 0xFF, 0), instance(1, 67, kA, item(1, kA), 2)})},
        {"item header cut", concat({header(3, 0xFF, 0), instance(1, 67, kA, {1, 0}, 1)})},
    };
    for (const Case &c : cases) {
        Store s;
        EXPECT_EQ(decode(c.blob, s), PB_RC_REFUSED) << c.what;
        // No partly built store may come out, even where a whole item or the template was already
        // read before the bad size.
        EXPECT_EQ(s, nullptr) << c.what;
    }
}

TEST(PbMultitemplateDecode, DuplicateTags) {
    // Two instances of one tag are both kept and the first is found; of two items with one
    // tag the later is kept.
    const Bytes blob = concat({header(3, 0xFF, 2), item(3, {1}), item(3, {2}), instance(7, 67, kA),
                               instance(7, 67, kB, concat({item(1, {9}), item(1, {8, 8})}), 2)});
    Store s;
    ASSERT_EQ(decode(blob, s), PB_RC_OK);
    EXPECT_EQ(tags_of(s.get()), (std::vector<int32_t>{7, 7}));
    EXPECT_EQ(pb_multitemplate_get_nbr_of_instances(s.get()), 2);
    // Lookup by tag returns the first match, so the second instance, which holds kB, can be
    // reached only through the list.
    EXPECT_EQ(instance_bytes(s.get(), 7), kA);
    EXPECT_EQ(metadata(s.get(), PB_MULTITEMPLATE_GLOBAL, 3), Bytes{2});
    // The earlier item must be gone from the list, not merely hidden behind the later one, or
    // encoding would write both.
    EXPECT_EQ(s->global_items->next, nullptr);
    EXPECT_EQ(s->last->items->next, nullptr);
    // Read through last, because asking for the metadata of tag 7 would reach the first instance,
    // which has no items.
    EXPECT_EQ(bytes_of(s->last->items->data, s->last->items->length), (Bytes{8, 8}));
}

TEST(PbMultitemplateDecode, MutableSourceIsAliasedConstantSourceCopied) {
    const Bytes blob = concat({header(3, 0xFF, 0), instance(1, 67, kA)});
    // Mutable caller memory: the instance is a view of the blob that keeps the source alive.
    Bytes memory = blob;
    // The template refers to memory without taking it over, so the vector has to outlive both the
    // template and the store decoded from it.
    pb_template *source = pb_template_create_mr(PB_TEMPLATE_TYPE_MULTI, memory.data(), uint32_t(memory.size()));
    pb_multitemplate *s = nullptr;
    ASSERT_EQ(pb_multitemplate_decode(source, &s), PB_RC_OK);
    // One reference is the test's own, the other belongs to the view inside the store's instance.
    EXPECT_EQ(pb_template_get_num_refs(source), 2);
    // The template bytes begin after the 8-byte header and the 10-byte instance header.
    EXPECT_EQ(pb_template_get_data(s->first->templ), memory.data() + 18);
    EXPECT_EQ(pb_template_get_mr_const(s->first->templ), 0);
    pb_template_delete(source);  // the store's instance still holds it
    EXPECT_EQ(data_of(s->first->templ), kA);
    pb_multitemplate_delete(s);

    // Constant memory that is freed right after the decode: the store holds its own copies.
    auto *buffer = static_cast<uint8_t *>(lib_malloc(blob.size()));
    memcpy(buffer, blob.data(), blob.size());
    // The 1 marks the memory as constant, and free_mem is called with buffer when the last
    // reference goes.
    source = pb_template_create_mre(PB_TEMPLATE_TYPE_MULTI, buffer, uint32_t(blob.size()), 1, free_mem, buffer);
    ASSERT_EQ(pb_multitemplate_decode(source, &s), PB_RC_OK);
    // Still 1, so the store keeps no reference to the source and the next delete really frees the
    // buffer.
    EXPECT_EQ(pb_template_get_num_refs(source), 1);
    pb_template_delete(source);  // frees buffer
    // Compared after buffer has been freed; a store that had kept pointers into it would read
    // freed memory here.
    EXPECT_EQ(data_of(s->first->templ), kA);
    EXPECT_EQ(pb_template_get_mr_const(s->first->templ), 1);
    pb_multitemplate_delete(s);
}

TEST(PbMultitemplateInstances, AddRemoveAndTags) {
    Store s(pb_multitemplate_create());
    Templ t = make(67, kA);
    int32_t tag = 0;
    // PB_MULTITEMPLATE_GLOBAL is the starting value for walking the tags, which is why it cannot
    // be an instance's tag. An empty store ends the walk at once.
    EXPECT_EQ(pb_multitemplate_next_tag(s.get(), &(tag = PB_MULTITEMPLATE_GLOBAL)), 0);
    ASSERT_EQ(pb_multitemplate_add_instance_no_tag(s.get(), t.get(), &tag), PB_RC_OK);
    EXPECT_EQ(tag, 1);  // empty store
    ASSERT_EQ(pb_multitemplate_remove_instance(s.get(), 1), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), -5, t.get()), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_instance_no_tag(s.get(), t.get(), &tag), PB_RC_OK);
    EXPECT_EQ(tag, 1);  // all tags negative
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 7, t.get()), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 3, t.get()), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_instance_no_tag(s.get(), t.get(), &tag), PB_RC_OK);
    // One more than the highest tag, 7, and not than the tag added last, 3.
    EXPECT_EQ(tag, 8);
    EXPECT_EQ(pb_multitemplate_add_instance(s.get(), 7, t.get()), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_multitemplate_add_instance(s.get(), PB_MULTITEMPLATE_GLOBAL, t.get()), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(tags_of(s.get()), (std::vector<int32_t>{-5, 1, 7, 3, 8}));
    std::vector<int32_t> iterated;
    // Has no step expression because next_tag itself moves tag on, and returns 0 after the last
    // instance.
    for (tag = PB_MULTITEMPLATE_GLOBAL; pb_multitemplate_next_tag(s.get(), &tag);) iterated.push_back(tag);
    EXPECT_EQ(iterated, tags_of(s.get()));
    // A tag that is not in the store ends the walk; it does not start again from the first
    // instance.
    EXPECT_EQ(pb_multitemplate_next_tag(s.get(), &(tag = 99)), 0);

    // The largest tag has no successor: the smallest free positive tag is taken.
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), INT32_MAX, t.get()), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_instance_no_tag(s.get(), t.get(), &tag), PB_RC_OK);
    // Tags 1, 3, 7 and 8 are taken, which leaves 2 as the smallest free one.
    EXPECT_EQ(tag, 2);

    // Removing the last instance keeps appending right.
    ASSERT_EQ(pb_multitemplate_remove_instance(s.get(), 2), PB_RC_OK);
    EXPECT_EQ(pb_multitemplate_remove_instance(s.get(), 2), PB_RC_NOT_FOUND);
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 50, t.get()), PB_RC_OK);
    EXPECT_EQ(tags_of(s.get()), (std::vector<int32_t>{-5, 1, 7, 3, 8, INT32_MAX, 50}));
    EXPECT_EQ(pb_multitemplate_get_nbr_of_instances(s.get()), 7);

    tag = 0;
    // Indexes follow store order, starting with tag -5 at index 0, so index 1 is the instance with
    // tag 1. The returned reference belongs to the caller.
    Templ second(pb_multitemplate_get_instance_for_index(s.get(), 1, &tag));
    EXPECT_EQ(second.get(), t.get());
    EXPECT_EQ(tag, 1);
    // A negative index is treated as 0.
    Templ first(pb_multitemplate_get_instance_for_index(s.get(), -3, &tag));
    EXPECT_EQ(tag, -5);
    tag = 99;
    // Seven instances make 6 the last index; a failed lookup must also leave the caller's tag as
    // it was.
    EXPECT_EQ(pb_multitemplate_get_instance_for_index(s.get(), 7, &tag), nullptr);
    EXPECT_EQ(tag, 99);

    Templ other = make(78, kB);
    // Exchanges the template under an existing tag and never adds one, so tag 77 is not found.
    EXPECT_EQ(pb_multitemplate_update_instance(s.get(), other.get(), 7), PB_RC_OK);
    EXPECT_EQ(instance_bytes(s.get(), 7), kB);
    EXPECT_EQ(pb_multitemplate_update_instance(s.get(), other.get(), 77), PB_RC_NOT_FOUND);
    EXPECT_EQ(pb_multitemplate_update_instance(s.get(), nullptr, 7), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_multitemplate_remove_all_instances(s.get()), PB_RC_OK);
    EXPECT_EQ(pb_multitemplate_get_nbr_of_instances(s.get()), 0);
    EXPECT_EQ(pb_template_get_num_refs(t.get()), 3);  // the test's, second's and first's
}

TEST(PbMultitemplateInstances, The256thIsRefused) {
    Store s(pb_multitemplate_create());
    Templ t = make(67, kA);
    // Null is accepted for the tag output when the caller does not need the chosen tag. The tags
    // run from 1 to 255.
    for (int i = 0; i < 255; ++i) ASSERT_EQ(pb_multitemplate_add_instance_no_tag(s.get(), t.get(), nullptr), PB_RC_OK);
    int32_t tag = 0;
    EXPECT_EQ(pb_multitemplate_add_instance_no_tag(s.get(), t.get(), &tag), PB_RC_FAILED);
    EXPECT_EQ(tag, 256);  // written before the check
    EXPECT_EQ(pb_multitemplate_get_nbr_of_instances(s.get()), 255);
    // 255 instances round-trip in version 3 (the count is not written).
    Store back;
    ASSERT_EQ(decode(encode(s.get()), back), PB_RC_OK);
    EXPECT_EQ(pb_multitemplate_get_nbr_of_instances(back.get()), 255);
}

TEST(PbMultitemplateItems, AddFindCopyRemove) {
    Store s(pb_multitemplate_create()), d(pb_multitemplate_create());
    Templ t = make(67, kA);
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 4, t.get()), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_instance(d.get(), 4, t.get()), PB_RC_OK);
    const uint8_t x[3] = {1, 2, 3};
    EXPECT_EQ(pb_multitemplate_add_metadata(s.get(), 5, 1, x, 3), PB_RC_NOT_FOUND);
    // An item tag takes one byte in the blob and 0 starts the item walk, so 1 to 255 are valid;
    // both neighbours, 0 and 256, are refused.
    EXPECT_EQ(pb_multitemplate_add_metadata(s.get(), 4, 0, x, 3), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_multitemplate_add_metadata(s.get(), 4, 256, x, 3), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_multitemplate_add_metadata(s.get(), 4, 1, nullptr, 3), PB_RC_BAD_ARGUMENT);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), 4, 1, x, 3), PB_RC_OK);
    // Adding does not overwrite: the existing item of 3 bytes must survive the refused call, which
    // the check of its content below confirms. To replace an item, remove it first.
    EXPECT_EQ(pb_multitemplate_add_metadata(s.get(), 4, 1, x, 1), PB_RC_BAD_ARGUMENT);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), 4, 2, x, 1), PB_RC_OK);
    EXPECT_EQ(metadata(s.get(), 4, 1), Bytes(x, x + 3));
    EXPECT_EQ(pb_multitemplate_get_metadata(s.get(), 9, 1, nullptr), nullptr);

    // Copies go to the front of the destination's list; absent or empty items copy nothing.
    EXPECT_EQ(pb_multitemplate_copy_metadata(s.get(), d.get(), 4, 7), PB_RC_OK);
    EXPECT_EQ(d->first->items, nullptr);
    // Instance 9 is missing from both stores, yet the call succeeds, because with nothing to copy
    // the destination does not matter.
    EXPECT_EQ(pb_multitemplate_copy_metadata(s.get(), d.get(), 9, 1), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_copy_metadata(s.get(), d.get(), 4, 1), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_copy_metadata(s.get(), d.get(), 4, 2), PB_RC_OK);
    // The copy follows the rule for adding: an item tag already present in the destination is
    // refused.
    EXPECT_EQ(pb_multitemplate_copy_metadata(s.get(), d.get(), 4, 2), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(d->first->items->tag, 2);
    EXPECT_EQ(metadata(d.get(), 4, 1), Bytes(x, x + 3));
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), PB_MULTITEMPLATE_GLOBAL, 1, x, 2), PB_RC_OK);
    EXPECT_EQ(pb_multitemplate_copy_metadata(s.get(), d.get(), 5, 1), PB_RC_OK);  // source lacks instance 5
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 5, t.get()), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), 5, 1, x, 2), PB_RC_OK);
    // The same call succeeded above while the source had no instance 5. Now there is an item to
    // copy, and the missing instance in the destination becomes an error.
    EXPECT_EQ(pb_multitemplate_copy_metadata(s.get(), d.get(), 5, 1), PB_RC_NOT_FOUND);

    EXPECT_EQ(pb_multitemplate_remove_metadata(s.get(), 4, 1), PB_RC_OK);
    EXPECT_EQ(pb_multitemplate_remove_metadata(s.get(), 4, 1), PB_RC_NOT_FOUND);
    EXPECT_EQ(pb_multitemplate_remove_metadata(s.get(), 8, 1), PB_RC_NOT_FOUND);
    int32_t item = 0;
    ASSERT_TRUE(pb_multitemplate_next_metadata(s.get(), 4, &item));
    EXPECT_EQ(item, 2);
    EXPECT_FALSE(pb_multitemplate_next_metadata(s.get(), 4, &item));
    // Item 1 has just been removed, so a caller that deletes the item it stands on cannot continue
    // the walk from that tag.
    item = 1;
    EXPECT_FALSE(pb_multitemplate_next_metadata(s.get(), 4, &item));  // absent item
}

TEST(PbMultitemplateEncode, RefusesListsTheReaderCannotTakeBack) {
    Templ t = make(67, kA);
    const Bytes big(40000, 0x5A);
    // Both kinds of list obey the same limits; list selects the global items or those of instance
    // 1.
    for (int32_t list : {PB_MULTITEMPLATE_GLOBAL, 1}) {
        // 255 items round-trip; the 256th makes the list unreadable (its count is one byte).
        Store s(pb_multitemplate_create());
        ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 1, t.get()), PB_RC_OK);
        // 255 items of 3 + 1 bytes make 1020 bytes, far below the limit on a list's size, so only
        // the count is tested here.
        for (int32_t tag = 1; tag <= 255; ++tag)
            ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), list, tag, kA.data(), 1), PB_RC_OK);
        Store back;
        ASSERT_EQ(decode(encode(s.get()), back), PB_RC_OK);
        EXPECT_EQ(metadata(back.get(), list, 200), Bytes{0xAA});
        pb_multitemplate_item **head = list == 1 ? &s->first->items : &s->global_items;
        // Linked in by hand because the add call accepts only tags 1 to 255, each once, and so
        // cannot produce a 256th item. The store owns it from then on, hence the allocation with
        // lib_calloc.
        auto *extra = static_cast<pb_multitemplate_item *>(lib_calloc(1, sizeof(pb_multitemplate_item)));
        extra->tag = 1;  // a 256th item, as a store built by hand may hold
        extra->next = *head;
        *head = extra;
        // Set to a non-null value so that the check below proves the failed encode cleared it.
        pb_template *out = reinterpret_cast<pb_template *>(1);
        EXPECT_EQ(pb_multitemplate_encode(s.get(), &out), PB_RC_FAILED);
        EXPECT_EQ(out, nullptr);

        // Two items of 40000 bytes exceed the 65535 bytes a list may take; one fits.
        Store s2(pb_multitemplate_create());
        ASSERT_EQ(pb_multitemplate_add_instance(s2.get(), 1, t.get()), PB_RC_OK);
        ASSERT_EQ(pb_multitemplate_add_metadata(s2.get(), list, 1, big.data(), uint16_t(big.size())), PB_RC_OK);
        ASSERT_EQ(decode(encode(s2.get()), back), PB_RC_OK);
        EXPECT_EQ(metadata(back.get(), list, 1), big);
        // With the 3-byte item headers the list would come to 2 x 40003 = 80006 bytes. Adding
        // still succeeds, as the limit is enforced only when encoding.
        ASSERT_EQ(pb_multitemplate_add_metadata(s2.get(), list, 2, big.data(), uint16_t(big.size())), PB_RC_OK);
        EXPECT_EQ(pb_multitemplate_encode(s2.get(), &out), PB_RC_FAILED);
    }
}

TEST(PbMultitemplateTag, SubtemplateTagAndItsFailureValue) {
    // 21 bytes, with the version in byte 9; the copy below differs from it in that byte alone.
    const Bytes record_v2 = {5, 0x0C, 3, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes record_v1 = record_v2;
    record_v1[9] = 1;
    const Bytes body = concat({instance(0x80000000u, 67, kA), instance(12, 67, kB)});
    const Bytes good = concat({header(3, 0xFF, 1), item(1, record_v2), body});
    Templ t = make(PB_TEMPLATE_TYPE_MULTI, good);
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(t.get(), 0), -1);  // a tag, not a failure
    // Negative indexes mean the first sub-template, as in pb_multitemplate_get_instance_for_index.
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(t.get(), -4), -1);
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(t.get(), 1), 12);
    // The failure value has to differ from -1, which is a real tag in this very blob.
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(t.get(), 2), PB_MULTITEMPLATE_NO_TAG);
    // A short record is no refusal; a 21-byte record of version 1 is.
    Templ short_record = make(PB_TEMPLATE_TYPE_MULTI, concat({header(3, 0xFF, 1), item(1, {5, 0x0C, 3}), body}));
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(short_record.get(), 1), 12);
    Templ refused = make(PB_TEMPLATE_TYPE_MULTI, concat({header(3, 0xFF, 1), item(1, record_v1), body}));
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(refused.get(), 1), PB_MULTITEMPLATE_NO_TAG);
    // A stray 00 after the last instance makes the whole blob malformed, so even index 0, which
    // could be read, gives no tag.
    Templ malformed = make(PB_TEMPLATE_TYPE_MULTI, concat({header(3, 0xFF, 0), body, {0}}));
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(malformed.get(), 0), PB_MULTITEMPLATE_NO_TAG);
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(nullptr, 0), PB_MULTITEMPLATE_NO_TAG);

    // Sub-template indexes count as verification counts: an unenrolled (flag 1) and an
    // update-marked (flag 4) instance are passed over, a protected one (flag 2) and one with
    // a placement too short to carry flags are not.
    const auto placed = [](uint8_t flags) { return item(1, {0, 0, 0, 0, 0, flags}); };
    // In a placement item the flags are the sixth byte; instance 23 has only five and instance 24
    // has no placement at all.
    const Bytes mixed = concat({header(3, 0xFF, 1), item(1, record_v2), instance(20, 67, kA, placed(1), 1),
                                instance(21, 67, kA, placed(4), 1), instance(22, 67, kA, placed(2), 1),
                                instance(23, 67, kA, item(1, {0, 0, 0, 0, 0}), 1), instance(24, 67, kB)});
    Templ m = make(PB_TEMPLATE_TYPE_MULTI, mixed);
    // Instances 20 and 21 are passed over without using up an index, so 0, 1 and 2 fall on 22, 23
    // and 24.
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(m.get(), 0), 22);
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(m.get(), 1), 23);
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(m.get(), 2), 24);
    EXPECT_EQ(pb_multitemplate_get_subtemplate_tag(m.get(), 3), PB_MULTITEMPLATE_NO_TAG);
}

TEST(PbMultitemplateMemory, FailuresLeaveNoStoreAndNoLeak) {
    // The store and blob are set up before the failure loops, so each loop body holds just the
    // call under test and its checks.
    Templ t = make(67, kA);
    Store s(pb_multitemplate_create());
    ASSERT_EQ(pb_multitemplate_add_instance(s.get(), 1, t.get()), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), 1, 1, kA.data(), 3), PB_RC_OK);
    ASSERT_EQ(pb_multitemplate_add_metadata(s.get(), PB_MULTITEMPLATE_GLOBAL, 1, kA.data(), 2), PB_RC_OK);
    const Bytes blob = encode(s.get());
    Bytes mutable_blob = blob;

    for_each_allocation_failure([&](AllocHook &hook) {
        pb_template *out = nullptr;
        const pb_rc rc = pb_multitemplate_encode(s.get(), &out);
        // Failing at any allocation has to give the no-memory code and no template, never a
        // partial blob reported as success.
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(out == nullptr, hook.failures() > 0);
        pb_template_delete(out);
    });
    Templ constant(pb_template_create(PB_TEMPLATE_TYPE_MULTI, blob.data(), uint32_t(blob.size())));
    Templ aliased(pb_template_create_mr(PB_TEMPLATE_TYPE_MULTI, mutable_blob.data(), uint32_t(blob.size())));
    // Both sources are run because decoding differs: the constant one has its bytes copied, while
    // the mutable one gets views that hold references to it.
    for (pb_template *source : {constant.get(), aliased.get()}) {
        for_each_allocation_failure([&](AllocHook &hook) {
            pb_multitemplate *out = nullptr;
            const pb_rc rc = pb_multitemplate_decode(source, &out);
            EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
            EXPECT_EQ(out == nullptr, rc != PB_RC_OK);
            if (out) {
                EXPECT_EQ(instance_bytes(out, 1), kA);
            }
            // Must come before the count is read, since after a successful decode of the mutable
            // source the store still holds a reference to it. After a failed one the count shows
            // whether the references taken so far were given back.
            pb_multitemplate_delete(out);
            EXPECT_EQ(pb_template_get_num_refs(source), 1);
        });
    }
    for_each_allocation_failure([&](AllocHook &hook) {
        const pb_rc rc = pb_multitemplate_add_metadata(s.get(), 1, 9, kA.data(), 3);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        // A failed add must not leave a half-made item in the list.
        EXPECT_EQ(pb_multitemplate_get_metadata(s.get(), 1, 9, nullptr) != nullptr, rc == PB_RC_OK);
        // Puts the store back for the next run, which would otherwise be refused for a duplicate
        // tag. In the failing runs there is nothing to remove, so the result is ignored.
        pb_multitemplate_remove_metadata(s.get(), 1, 9);
    });
}
