/*
 * Checks the encoding, reading, validation, search, tree editing and writing of tag-length-value
 * data. The flat tests compare single tags, lengths and objects with literal bytes, refusals
 * included. The tree tests send bytes through parse() into a tree held by a Tree and back out
 * through write(), so the parser and the writer check each other. Malformed and non-shortest input
 * is spelled out byte by byte or cut from a good encoding. Allocation hooks count allocations or
 * make one fail, and are set up after the work they must not affect.
 */
#include "tlv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "halvo_test_alloc.h"
#include "halvo_test_bytes.h"
#include "lib_memory.h"

namespace {

using namespace halvo::test;

// 7F2E { A1 { C5 = 11 }, A2 { 81 = 22, C5 = 33 44 }, C6 = 55 }
Bytes card_fixture() {
    // The contents take 5 + 9 + 3 = 17 bytes, and the two-byte tag and one length byte bring the
    // whole to 20. C5 occurs under both A1 and A2 with different values, so a search that enters
    // the wrong branch returns a visibly wrong value.
    return obj(0x7F2E, concat({obj(0xA1, obj(0xC5, {0x11})),
                               obj(0xA2, concat({obj(0x81, {0x22}), obj(0xC5, {0x33, 0x44})})), obj(0xC6, {0x55})}));
}

// The first byte is class << 6, constructed << 5 and the number: class 2, constructed, number 2
// gives 0x80 + 0x20 + 0x02 = 0xA2. Numbers from 31 to 127 put 0x1F in the low five bits and move
// to a second byte.
TEST(TlvTag, ConstructTag) {
    struct Case {
        int cls, constructed;
        uint32_t number;
        uint16_t tag;
    };
    // The edge rows pin how out-of-range arguments behave. Class 7 keeps its low two bits and acts
    // as 3. Number 128 does not fit the second byte and gives tag 0, while 0x105 gives the same
    // tag as 5.
    const Case cases[] = {
        {1, 1, 0x2E, 0x7F2E}, {2, 1, 2, 0xA2}, {3, 0, 5, 0xC5},     {2, 0, 1, 0x81}, {0, 0, 30, 0x1E},
        {0, 0, 31, 0x1F1F},   {7, 0, 1, 0xC1}, {1, 0, 127, 0x5F7F}, {2, 1, 128, 0},  {0, 0, 0x105, 0x05},
    };
    for (const Case &c : cases) EXPECT_EQ(tlv_construct_tag(c.cls, c.constructed, c.number), c.tag) << c.number;
}

TEST(TlvTag, Properties) {
    EXPECT_TRUE(tlv_is_constructed(0x7F2E));
    EXPECT_EQ(tlv_get_bytes_for_tag(0x7F2E), 2u);
    EXPECT_EQ(tlv_get_tag_class(0x7F2E), 1);
    // These tags have both top bits set and bit 0x20 clear, hence class 3 and primitive. Their low
    // five bits stay below 0x1F, so one byte holds each.
    for (uint16_t tag = 0xC1; tag <= 0xC8; ++tag) {
        EXPECT_EQ(tlv_is_primitive(tag), 1);
        EXPECT_EQ(tlv_get_tag_class(tag), 3);
        EXPECT_EQ(tlv_get_bytes_for_tag(tag), 1u);
    }
    // Invalid tags: a lone 0x1F form, second byte 0 or >= 0x80, two-byte value without 0x1F.
    for (uint16_t tag : {uint16_t{0x1F}, uint16_t{0x3F}, uint16_t{0x1F00}, uint16_t{0x1F80}, uint16_t{0x0141}}) {
        // A size of 0 is what marks a tag as invalid. The class and primitive queries still give
        // ordinary answers, 3 and 1, so a caller cannot detect a bad tag from those.
        EXPECT_EQ(tlv_get_bytes_for_tag(tag), 0u) << tag;
        EXPECT_EQ(tlv_get_tag_class(tag), 3) << tag;
        EXPECT_EQ(tlv_is_constructed(tag), 0) << tag;
        EXPECT_EQ(tlv_is_primitive(tag), 1) << tag;
        // The 0xEE filler shows that a refused tag leaves the output untouched.
        uint8_t buf[2] = {0xEE, 0xEE};
        EXPECT_EQ(tlv_write_tag(buf, tag), 0u);
        EXPECT_EQ(buf[0], 0xEE);
    }
}

// Lengths sit on both sides of each change of form: up to 127 the byte is the length itself, and
// from 128 on a first byte of 0x81 to 0x83 tells how many length bytes follow. So 256 becomes 82
// 01 00.
TEST(TlvLength, ShortestFormsRoundTrip) {
    struct Case {
        uint32_t length;
        Bytes encoded;
    };
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x80}},
        {255, {0x81, 0xFF}},
        {256, {0x82, 0x01, 0x00}},
        {65535, {0x82, 0xFF, 0xFF}},
        {65536, {0x83, 0x01, 0x00, 0x00}},
        {0xFFFFFF, {0x83, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        uint8_t buf[8] = {};
        ASSERT_EQ(tlv_write_length(buf, c.length), c.encoded.size()) << c.length;
        EXPECT_EQ(Bytes(buf, buf + c.encoded.size()), c.encoded) << c.length;
        EXPECT_EQ(tlv_get_bytes_for_length(c.length), c.encoded.size());
        // Starting at 1, a value not among the cases, makes a reader that reports success without
        // storing the length fail even for length 0.
        uint32_t back = 1;
        EXPECT_EQ(tlv_read_length(buf, &back, static_cast<uint32_t>(c.encoded.size())), c.encoded.size());
        EXPECT_EQ(back, c.length);
    }
}

TEST(TlvLength, RefusesWhatCannotBeEncodedOrRead) {
    uint8_t buf[8] = {0xEE};
    // 0x1000000 is one more than three length bytes can hold. The write is refused, yet the size
    // query below still answers 4, so a nonzero size is no promise that the length can be written.
    EXPECT_EQ(tlv_write_length(buf, 0x1000000), 0u);  // would lose its top byte
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(tlv_get_bytes_for_length(0x1000000), 4u);

    struct Case {
        Bytes bytes;
        uint32_t available;
    };
    // The refusals are of two kinds: first bytes outside the accepted forms (80, 84, FF) and
    // fields that end too early. In the row with 83 all four bytes exist but only three are
    // declared available, so the declared bound must decide.
    const Case refused[] = {
        {{0x80}, 1}, {{0x84, 0, 0, 0, 0}, 5}, {{0xFF}, 1}, {{0x82, 0x01}, 2}, {{0x83, 0, 0, 0}, 3}, {{0x05}, 0},
    };
    for (const Case &c : refused) {
        // The preset 7 shows that a refusal also clears the output.
        uint32_t length = 7;
        EXPECT_EQ(tlv_read_length(c.bytes.data(), &length, c.available), 0u);
        EXPECT_EQ(length, 0u);
    }
}

TEST(TlvRead, ValidateRefusesMalformedObjects) {
    struct Case {
        const char *what;
        Bytes bytes;
        uint32_t available;
        uint32_t size;
    };
    const Case cases[] = {
        {"no bytes", {}, 0, 0},
        {"two-byte tag cut short", {0x5F}, 1, 0},
        {"no length byte", {0x5F, 0x01}, 2, 0},
        {"invalid second tag byte", {0x1F, 0x80, 0x00}, 3, 0},
        {"second tag byte zero", {0x1F, 0x00, 0x00}, 3, 0},
        {"value cut short", {0x04, 0x82, 0x00, 0x05, 0xAA}, 5, 0},
        {"invalid length 80", {0x04, 0x80, 0x00}, 3, 0},
        {"invalid length 84", {0x04, 0x84, 0, 0, 0, 1, 0xAA}, 7, 0},
        {"long form cut short", {0x04, 0x83, 0x00, 0x00}, 4, 0},
        {"huge length", {0x04, 0x83, 0xFF, 0xFF, 0xFF, 0xAA}, 6, 0},
        {"bound inside the header", {0x04, 0x01, 0xAA}, 1, 0},
        {"empty value", {0x04, 0x00}, 2, 2},
        {"two-byte tag", {0x5F, 0x01, 0x01, 0xAA}, 4, 4},
        {"non-shortest form", {0x04, 0x81, 0x02, 0xAA, 0xBB, 0xCC}, 6, 5},
    };
    for (const Case &c : cases) {
        // The object starts with junk in its tag and length, so the zero checks below prove that a
        // refusal resets it instead of leaving old contents behind.
        tlv_object o{0x1234, 99, nullptr};
        // The result is the full size of the object, not the bytes available. In the non-shortest
        // case 04 81 02 AA BB is 1 + 2 + 2 = 5 bytes, and the trailing CC is left for the next
        // read.
        EXPECT_EQ(tlv_read_validate(c.bytes.data(), &o, c.available), c.size) << c.what;
        EXPECT_EQ(tlv_read(c.bytes.data(), &o, c.available), c.size) << c.what;
        if (c.size == 0) {
            EXPECT_EQ(o.tag, 0) << c.what;
            EXPECT_EQ(o.length, 0u) << c.what;
            EXPECT_EQ(o.value, nullptr) << c.what;
        }
    }
    const Bytes b = {0x5F, 0x01, 0x02, 0xAA, 0xBB};
    tlv_object o;
    ASSERT_EQ(tlv_read_validate(b.data(), &o, 5), 5u);
    EXPECT_EQ(o.tag, 0x5F01);
    EXPECT_EQ(o.length, 2u);
    // The value points into the input, past two tag bytes and one length byte. Nothing is copied,
    // so the input must outlive the object.
    EXPECT_EQ(o.value, b.data() + 3);
}

TEST(TlvRead, BufferLength) {
    const Bytes long_form = {0x04, 0x81, 0x05, 1, 2, 3, 4, 5};
    // The 7 covers two length bytes and five value bytes; the tag byte is not part of it.
    EXPECT_EQ(tlv_get_buffer_length(long_form.data(), 8), 7u);
    EXPECT_EQ(tlv_get_buffer_length(long_form.data(), 7), 0u);  // value not all there
    const Bytes bad_tag = {0x1F, 0x80, 0x00};
    // A bad tag or a bad length gives 2 here, not 0, so a nonzero result does not show that the
    // object is well formed.
    EXPECT_EQ(tlv_get_buffer_length(bad_tag.data(), 3), 2u);
    const Bytes bad_length = {0x04, 0x80, 0x00};
    EXPECT_EQ(tlv_get_buffer_length(bad_length.data(), 3), 2u);
    EXPECT_EQ(tlv_get_buffer_length(long_form.data(), 1), 0u);
}

TEST(TlvValidate, SmallCases) {
    struct Case {
        Bytes bytes;
        int result;
    };
    // A run of objects side by side is valid as long as the last one ends exactly at the end of
    // the buffer. An empty constructed object (30 00) is invalid here, although the tree parser
    // accepts one, as the round-trip test below shows with an empty 7F2E.
    const Case cases[] = {
        {{}, TLV_INVALID},
        {{0x04, 0x00}, TLV_VALID},
        {{0x30, 0x00}, TLV_INVALID},
        {{0x30, 0x02, 0x04, 0x00}, TLV_VALID},
        {{0x04, 0x00, 0x04}, TLV_INVALID},
        {{0x04, 0x00, 0x04, 0x00}, TLV_VALID},
        {{0x30, 0x03, 0x04, 0x00}, TLV_INVALID},
        {{0x30, 0x02, 0x04, 0x01}, TLV_INVALID},
        {{0x04, 0x80}, TLV_INVALID},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tlv_validate(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.result)
            << testing::PrintToString(c.bytes);
}

// k constructed objects, each followed by a primitive sibling, so that every level stays
// open while the next is read.
Bytes open_levels(int k) {
    // For k = 1 the result is 30 02 04 00 04 00. Each further level adds four bytes, so even k =
    // 8, at 34 bytes, stays within one-byte lengths.
    Bytes inner = obj(0x04, {});
    for (int i = 0; i < k; ++i) inner = concat({obj(0x30, inner), obj(0x04, {})});
    return inner;
}

TEST(TlvValidate, EightOpenLevelsButAnyDepthOfSingleNesting) {
    // Seven wrapped objects pass and eight fail, which matches a limit of eight open levels if the
    // buffer itself counts as the outermost one.
    const Bytes seven = open_levels(7);
    const Bytes eight = open_levels(8);
    EXPECT_EQ(tlv_validate(seven.data(), static_cast<uint32_t>(seven.size())), TLV_VALID);
    EXPECT_EQ(tlv_validate(eight.data(), static_cast<uint32_t>(eight.size())), TLV_INVALID);

    // Here each object ends exactly where its only child ends, so no outer level has anything left
    // to read. Forty levels therefore pass, which shows that the limit concerns unfinished levels
    // and not depth.
    Bytes chain = obj(0x04, {0x01});
    for (int i = 0; i < 40; ++i) chain = obj(0x30, chain);
    EXPECT_EQ(tlv_validate(chain.data(), static_cast<uint32_t>(chain.size())), TLV_VALID);
}

TEST(TlvFind, NestedPathOnlyAlongDirectChildren) {
    const Bytes card = card_fixture();
    const uint32_t n = static_cast<uint32_t>(card.size());
    const uint16_t path[] = {0x7F2E, 0xA2, 0xC5};
    tlv_object o;
    // The path names one tag per level, starting at the top. The search must pass over A1 and its
    // C5, then over 81 inside A2, to reach 33 44.
    ASSERT_EQ(tlv_find_nested_tag(card.data(), n, path, 3, &o), 1);
    EXPECT_EQ(o.tag, 0xC5);
    EXPECT_EQ(Bytes(o.value, o.value + o.length), (Bytes{0x33, 0x44}));

    const uint16_t skip_level[] = {0x7F2E, 0xC5};  // C5 lies one level deeper
    EXPECT_EQ(tlv_find_nested_tag(card.data(), n, skip_level, 2, &o), 0);
    EXPECT_EQ(o.tag, 0x7F2E);  // the last object found
    const uint16_t other[] = {0x7F2E, 0xA1, 0xC5};
    ASSERT_EQ(tlv_find_nested_tag(card.data(), n, other, 3, &o), 1);
    EXPECT_EQ(o.value[0], 0x11);
    // An empty path counts as found.
    EXPECT_EQ(tlv_find_nested_tag(card.data(), n, path, 0, &o), 1);

    // C5 as a grandchild of A2 is not on the path.
    const Bytes deeper = obj(0x7F2E, obj(0xA2, obj(0xA3, obj(0xC5, {0x01}))));
    EXPECT_EQ(tlv_find_nested_tag(deeper.data(), static_cast<uint32_t>(deeper.size()), path, 3, &o), 0);

    // A length running past the buffer ends the search instead of being followed.
    Bytes cut = card;
    // The lost byte is the 55 of C6, which lies after the wanted C5. The search still fails
    // because 7F2E claims 17 bytes of contents and only 16 remain.
    cut.resize(cut.size() - 1);
    EXPECT_EQ(tlv_find_nested_tag(cut.data(), static_cast<uint32_t>(cut.size()), path, 3, &o), 0);
}

TEST(TlvFind, TopLevelSearch) {
    const Bytes b = concat({obj(0x81, {1}), obj(0x82, {2, 3}), obj(0x83, {})});
    tlv_object o;
    ASSERT_EQ(tlv_find_tag(b.data(), static_cast<uint32_t>(b.size()), 0x82, &o), 1);
    EXPECT_EQ(o.length, 2u);
    // A miss still fills the output object, so callers must go by the return value and not by the
    // object.
    EXPECT_EQ(tlv_find_tag(b.data(), static_cast<uint32_t>(b.size()), 0x84, &o), 0);
    EXPECT_EQ(o.tag, 0x83);  // the last object read
}

// Holds a root and releases it through tlv_delete. A node that has been linked under a parent
// belongs to that tree and must not get a Tree of its own.
struct TreeDeleter {
    void operator()(tlv_node *n) const { tlv_delete(n); }
};
using Tree = std::unique_ptr<tlv_node, TreeDeleter>;

Tree parse(const Bytes &b, int expected_rc = 0) {
    // The non-null start value shows that a failed parse sets the root to null itself. The
    // expectations do not stop the test, so callers that expect success check the returned Tree
    // before using it.
    tlv_node *root = reinterpret_cast<tlv_node *>(1);
    EXPECT_EQ(tlv_parse_buffer(b.data(), &root, static_cast<uint32_t>(b.size())), expected_rc);
    if (expected_rc != 0) {
        EXPECT_EQ(root, nullptr);
    }
    return Tree(root);
}

// The writer allocates the buffer and the caller must release it with lib_free, so the bytes are
// copied out first.
Bytes write(tlv_node *root) {
    uint8_t *buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(tlv_write_tree(root, &buffer, &size), TLV_OK);
    Bytes out(buffer, buffer + size);
    lib_free(buffer);
    return out;
}

TEST(TlvTree, ParseThenWriteReproducesInput) {
    const Bytes big(300, 0x5A);
    const Bytes medium(200, 0xA5);
    // Between them the inputs need short, 81 and 82 lengths: 200 value bytes take 81 C8 and 300
    // take 82 01 2C. The outer lengths must grow with the headers inside them, giving E1 contents
    // of 209 + 304 = 513 bytes.
    const Bytes inputs[] = {
        card_fixture(),
        obj(0x04, {1, 2, 3}),
        obj(0x7F2E, {}),
        obj(0xE1, concat({obj(0x7F2E, concat({obj(0x81, medium), obj(0xA2, {})})), obj(0xC1, big)})),
    };
    for (const Bytes &in : inputs) {
        Tree t = parse(in);
        ASSERT_TRUE(t);
        EXPECT_EQ(write(t.get()), in);
        uint32_t size = 0;
        // Without a buffer pointer the writer only reports the size.
        EXPECT_EQ(tlv_write_tree(t.get(), nullptr, &size), TLV_OK);
        EXPECT_EQ(size, in.size());
    }

    Tree t = parse(card_fixture());
    EXPECT_EQ(tlv_get_tag(t.get()), 0x7F2E);
    EXPECT_EQ(t->child_count, 3);
    EXPECT_EQ(t->length, 0u);
    EXPECT_EQ(t->value, nullptr);
    // The length is worked out from the children: 20 bytes less a 3-byte header leaves 17.
    EXPECT_EQ(tlv_get_length(t.get()), card_fixture().size() - 3);
    tlv_node *a2 = tlv_find_child(t.get(), 0xA2);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(a2->length, 0u);  // constructed nodes keep no length of their own
    EXPECT_EQ(tlv_get_length(a2), 7u);
}

TEST(TlvTree, NonShortestLengthIsRewrittenShort) {
    // The tree does not remember how a length was encoded, so a byte-for-byte round trip holds
    // only for input that already uses the shortest forms.
    const Bytes in = {0x30, 0x81, 0x03, 0x04, 0x01, 0xAA};
    Tree t = parse(in);
    ASSERT_TRUE(t);
    EXPECT_EQ(write(t.get()), (Bytes{0x30, 0x03, 0x04, 0x01, 0xAA}));
}

TEST(TlvTree, ParseRefusesMalformedAndBoundsEveryRead) {
    const Bytes cases[] = {
        {},
        {0x30, 0x05, 0x04, 0x01, 0xAA},                    // outer length past the buffer
        {0x30, 0x03, 0x04, 0x02, 0xAA},                    // inner object past the outer value
        {0x30, 0x02, 0x04, 0x80},                          // invalid inner length byte
        {0x30, 0x03, 0x1F, 0x80, 0x00},                    // invalid inner tag
        {0x30, 0x04, 0x04, 0x83, 0xFF, 0xFF},              // inner long form cut short
        {0x30, 0x06, 0x31, 0x02, 0x04, 0x00, 0x04, 0x05},  // last object runs past
        {0x04, 0x80, 0x00},                                // invalid root length: no empty node
    };
    for (const Bytes &in : cases) parse(in, 5);
    // The bound is the size given, not the first object's own claim.
    const Bytes ok = {0x30, 0x02, 0x04, 0x00};
    tlv_node *root = nullptr;
    // The object is whole in memory at four bytes, but only three are declared, so the parser must
    // refuse it.
    EXPECT_EQ(tlv_parse_buffer(ok.data(), &root, 3), TLV_MALFORMED);
    EXPECT_EQ(root, nullptr);
}

TEST(TlvTree, DeepNestingNeedsNoRecursion) {
    // 20000 nested constructed objects around one primitive, built inside out.
    const Bytes leaf = obj(0x04, {0x42});
    std::vector<Bytes> headers;
    size_t inner = leaf.size();
    // A header can be made only once the size of everything inside it is known, so the loop runs
    // from the innermost object outward. The total passes 65536, so all four length forms occur.
    for (int i = 0; i < 20000; ++i) {
        Bytes h = {0x30};
        if (inner < 0x80) {
            h.push_back(static_cast<uint8_t>(inner));
        } else if (inner < 0x100) {
            h.insert(h.end(), {0x81, static_cast<uint8_t>(inner)});
        } else if (inner < 0x10000) {
            h.insert(h.end(), {0x82, static_cast<uint8_t>(inner >> 8), static_cast<uint8_t>(inner)});
        } else {
            h.insert(h.end(), {0x83, static_cast<uint8_t>(inner >> 16), static_cast<uint8_t>(inner >> 8),
                               static_cast<uint8_t>(inner)});
        }
        inner += h.size();
        headers.push_back(h);
    }
    Bytes chain;
    // The headers were collected innermost first, but the encoding starts with the outermost,
    // hence the reverse order.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) chain.insert(chain.end(), it->begin(), it->end());
    chain.insert(chain.end(), leaf.begin(), leaf.end());
    ASSERT_EQ(chain.size(), inner);

    Tree t = parse(chain);
    ASSERT_TRUE(t);
    EXPECT_EQ(write(t.get()), chain);
    tlv_node *found = tlv_find_tag_in_tree(t.get(), 0x04);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value[0], 0x42);
}

TEST(TlvTree, Editing) {
    Tree root(tlv_create(0x7F2E, 5, reinterpret_cast<const uint8_t *>("x")));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->length, 0u);  // a constructed tag ignores length and value
    EXPECT_EQ(root->value, nullptr);

    static const uint8_t v1[] = {0x01};
    static const uint8_t v2[] = {0x02, 0x03};
    tlv_node *a = tlv_create(0xC1, 1, v1);
    tlv_node *b = tlv_create(0xC2, 2, v2);
    tlv_node *a2 = tlv_create(0xA2, 0, nullptr);
    ASSERT_EQ(tlv_append_child(root.get(), a), TLV_OK);
    ASSERT_EQ(tlv_append_child(root.get(), a2), TLV_OK);
    ASSERT_EQ(tlv_insert_child(root.get(), b), TLV_OK);  // becomes the first child
    // Appending null reports lack of memory, so the result of tlv_create can be passed straight
    // in, as a later test does, and a null from it still surfaces as an error.
    EXPECT_EQ(tlv_append_child(root.get(), nullptr), TLV_NO_MEMORY);

    // A primitive parent refuses and nothing changes.
    tlv_node *c = tlv_create(0xC3, 0, nullptr);
    EXPECT_EQ(tlv_append_child(a, c), TLV_OUT_OF_RANGE);
    EXPECT_EQ(a->child_count, 0);
    EXPECT_EQ(c->parent, nullptr);
    // Linking a node twice, or under its own descendant, would corrupt the tree.
    EXPECT_EQ(tlv_append_child(a2, a), TLV_BAD_ARGUMENT);
    EXPECT_EQ(tlv_append_child(a2, root.get()), TLV_BAD_ARGUMENT);
    ASSERT_EQ(tlv_append_child(a2, c), TLV_OK);

    EXPECT_EQ(root->child_count, 3);
    EXPECT_EQ(write(root.get()), obj(0x7F2E, concat({obj(0xC2, {2, 3}), obj(0xC1, {1}), obj(0xA2, obj(0xC3, {}))})));
    // Parent before children, in sibling order.
    EXPECT_EQ(tlv_find_tag_in_tree(root.get(), 0xC3), c);
    EXPECT_EQ(tlv_find_child(root.get(), 0xC3), nullptr);
    // The search starts at the given node and follows later siblings, here from b over a to a2.
    EXPECT_EQ(tlv_find_tag_amongst_children(b, 0xA2), a2);
    EXPECT_EQ(tlv_find_tag_amongst_children(a2, 0xC1), nullptr);  // only a2 and what follows

    // Removing only unlinks: the neighbours are joined and the node is the caller's again, so it
    // has to be deleted separately.
    tlv_remove(a);  // the middle child
    EXPECT_EQ(root->child_count, 2);
    EXPECT_EQ(b->next_sibling, a2);
    EXPECT_EQ(a2->previous_sibling, b);
    EXPECT_EQ(a->parent, nullptr);
    tlv_delete(a);
    tlv_remove(b);
    tlv_delete(b);
    EXPECT_EQ(root->first_child, a2);
    EXPECT_EQ(write(root.get()), obj(0x7F2E, obj(0xA2, obj(0xC3, {}))));
    tlv_remove(root.get());  // a root is left alone

    // Deleting a node that is still linked unlinks it first: the parent keeps no dangling child.
    tlv_delete(a2);
    EXPECT_EQ(root->first_child, nullptr);
    EXPECT_EQ(root->child_count, 0);
    EXPECT_EQ(write(root.get()), obj(0x7F2E, {}));
}

TEST(TlvTree, WriterRefusesLengthsItCannotEncode) {
    static const uint8_t dummy[1] = {0};  // never read: the writer refuses first
    Tree big(tlv_create(0x04, 0x1000000, dummy));
    uint8_t *buffer = reinterpret_cast<uint8_t *>(1);
    uint32_t size = 1;
    // The hook is set up after the oversized node exists, so it counts only what the writer
    // allocates. Zero allocations mean that sizes are checked before a buffer is requested.
    halvo::test::AllocHook hook;
    EXPECT_EQ(tlv_write_tree(big.get(), &buffer, &size), TLV_OUT_OF_RANGE);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(hook.allocations(), 0);

    // Two children that each fit, but whose sum does not.
    Tree root(tlv_create(0x30, 0, nullptr));
    // 0x800000 twice is 0x1000000, already one too many for three length bytes before the
    // children's own headers are added.
    ASSERT_EQ(tlv_append_child(root.get(), tlv_create(0x04, 0x800000, dummy)), TLV_OK);
    ASSERT_EQ(tlv_append_child(root.get(), tlv_create(0x04, 0x800000, dummy)), TLV_OK);
    EXPECT_EQ(tlv_write_tree(root.get(), &buffer, &size), TLV_OUT_OF_RANGE);
    uint8_t out[8];
    // The output holds only eight bytes, so this call too must refuse before it copies a value.
    EXPECT_EQ(tlv_write_tlv(out, root.get()), 0u);
    EXPECT_EQ(root->length, 0u);

    Tree bad_tag(tlv_create(0x1F80, 1, dummy));
    EXPECT_EQ(tlv_write_tree(bad_tag.get(), nullptr, &size), TLV_OUT_OF_RANGE);
    const tlv_object o{0x04, 0x1000000, dummy};
    EXPECT_EQ(tlv_write(out, &o), 0u);
}

TEST(TlvTree, NoMemoryLeavesNothingBehind) {
    const Bytes in = card_fixture();
    // A parse that loses a node must say so, never return a cut-short tree: a parse that
    // succeeds writes the input back byte for byte.
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        tlv_node *root = nullptr;
        const int rc = tlv_parse_buffer(in.data(), &root, static_cast<uint32_t>(in.size()));
        // A failure counted at this point struck the parse, which leaves no tree to release.
        // Otherwise the failure may still strike the write below, or not occur at all.
        if (hook.failures() > 0) {
            EXPECT_EQ(rc, TLV_NO_MEMORY);
            EXPECT_EQ(root, nullptr);
            return;
        }
        ASSERT_EQ(rc, TLV_OK);
        uint8_t *buffer = nullptr;
        uint32_t size = 0;
        const int wrc = tlv_write_tree(root, &buffer, &size);
        if (hook.failures() > 0) {
            EXPECT_EQ(wrc, TLV_NO_MEMORY);
            EXPECT_EQ(buffer, nullptr);
        } else {
            EXPECT_EQ(wrc, TLV_OK);
            EXPECT_EQ(bytes_of(buffer, size), in);
        }
        // A failed write does not consume the tree, so it is deleted on both paths.
        lib_free(buffer);
        tlv_delete(root);
    });
    Tree t = parse(in);
    halvo::test::AllocHook hook;
    // The parse above ran before the hook existed, so the failure can only strike the writer.
    hook.fail_at(1);
    uint8_t *buffer = nullptr;
    uint32_t size = 7;
    EXPECT_EQ(tlv_write_tree(t.get(), &buffer, &size), TLV_NO_MEMORY);
    EXPECT_EQ(buffer, nullptr);
}

}  // namespace
