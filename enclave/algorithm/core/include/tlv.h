#ifndef HALVO_TLV_H
#define HALVO_TLV_H

#include <stdint.h>

// BER-TLV codec for smart-card data objects: tags of one or two bytes, lengths of one to
// four bytes (short form, 0x81, 0x82, 0x83). Reading never copies values: every object and
// node refers into the caller's buffer, which must outlive it.
//
// Every reader is bounded. Functions that read outside bytes take the number of bytes
// available; where the classic interface took none (tlv_read, tlv_read_tag, tlv_read_length,
// tlv_get_buffer_length, tlv_parse_buffer) the bound is the last argument. Nothing is read
// at or past the bound, and an object whose length runs past it is malformed.

// tlv_validate results.
enum {
    TLV_VALID = 0,
    TLV_INVALID = 4,
};

// Results of the tree functions (the same numbers as the pb_rc codes of those names).
enum {
    TLV_OK = 0,
    TLV_BAD_ARGUMENT = 2,
    TLV_MALFORMED = 5,
    TLV_NO_MEMORY = 9,
    TLV_OUT_OF_RANGE = 14,
};

// Longest value a writer can encode (the 0x83 form carries three length bytes).
constexpr uint32_t TLV_MAX_LENGTH = 0xFFFFFFu;

// One object read from a buffer.
struct tlv_object {
    uint16_t tag;
    uint32_t length;       // value length
    const uint8_t *value;  // first value byte, inside the caller's buffer
};

// One node of a parsed or built tree. A constructed node's content is its children: its
// length is 0 and its value null; tlv_get_length computes its value length. Nodes own their
// descendants, never the bytes their values point to.
struct tlv_node {
    uint16_t tag;
    uint32_t length;       // value length of a primitive node; 0 for a constructed node
    const uint8_t *value;  // value of a primitive node (caller's memory); null when constructed
    tlv_node *parent;
    tlv_node *next_sibling;
    tlv_node *previous_sibling;
    tlv_node *first_child;
    tlv_node *last_child;
    int32_t child_count;
};

// Tags and lengths.
// class: 0 universal, 1 application, 2 context-specific, anything else private. Numbers up
// to 30 give a one-byte tag, 31 to 127 a two-byte tag (0x1F00 | number | class and
// constructed bits), 128 and above give 0.
uint16_t tlv_construct_tag(int tag_class, int constructed, uint32_t number);
int tlv_get_tag_class(uint16_t tag);                 // 0..3; 3 for an invalid tag
int tlv_is_constructed(uint16_t tag);                // non-zero when constructed; 0 for an invalid tag
int tlv_is_primitive(uint16_t tag);                  // 1 when not constructed, also for an invalid tag
uint32_t tlv_get_bytes_for_tag(uint16_t tag);        // 1, 2, or 0 for an invalid tag
uint32_t tlv_get_bytes_for_length(uint32_t length);  // 1, 2, 3 or 4 (shortest form)

// Bytes used (1 or 2), or 0 with tag 0 when the tag is cut short or its second byte is invalid.
uint32_t tlv_read_tag(const uint8_t *bytes, uint16_t *tag, uint32_t available);
// Bytes used (1 to 4), or 0 with length 0 for an invalid first byte or a cut-short long form.
uint32_t tlv_read_length(const uint8_t *bytes, uint32_t *length, uint32_t available);
// Bytes written (0 and nothing written for an invalid tag).
uint32_t tlv_write_tag(uint8_t *buffer, uint16_t tag);
// Bytes written in the shortest form; 0 and nothing written for a length above TLV_MAX_LENGTH.
uint32_t tlv_write_length(uint8_t *buffer, uint32_t length);

// Objects in a buffer.
// Total encoded size of the object at bytes, or 0 with an empty object when it is malformed
// or does not fit in the available bytes. tlv_read is the same bounded read.
uint32_t tlv_read(const uint8_t *bytes, tlv_object *object, uint32_t available);
uint32_t tlv_read_validate(const uint8_t *bytes, tlv_object *object, uint32_t available);
// Size of the object at bytes re-encoded with the shortest length form. An invalid length
// byte counts as value length 0 and an invalid second tag byte gives 2; 0 when the header
// is cut short or the value runs past the available bytes.
uint32_t tlv_get_buffer_length(const uint8_t *bytes, uint32_t available);
// TLV_VALID when the buffer is a sequence of well-formed objects whose constructed values
// are themselves well-formed and not empty, at most 8 unfinished levels deep; else TLV_INVALID.
int tlv_validate(const uint8_t *bytes, uint32_t length);
// 1 when a top-level object of the buffer has the tag (object receives it), else 0 (object
// holds the last object read). A malformed object ends the search.
int tlv_find_tag(const uint8_t *bytes, uint32_t length, uint16_t tag, tlv_object *object);
// 1 when each tag of the path is found among the top-level objects of the previous one's
// value (the first in the buffer); object receives the last object found (empty when none
// was). count 0 gives 1.
int tlv_find_nested_tag(const uint8_t *bytes, uint32_t length, const uint16_t *path, uint32_t count,
                        tlv_object *object);

// Trees. Results are TLV_OK, TLV_BAD_ARGUMENT, TLV_MALFORMED, TLV_NO_MEMORY, TLV_OUT_OF_RANGE.
tlv_node *tlv_create(uint16_t tag, uint32_t length, const uint8_t *value);
// 0; 9 for a null child (so that tlv_create's result can be passed directly); 14 when the
// parent is not constructed; 2 for a null parent or a child that is already linked or is
// an ancestor of the parent.
int tlv_append_child(tlv_node *parent, tlv_node *child);
int tlv_insert_child(tlv_node *parent, tlv_node *child);
void tlv_remove(tlv_node *node);  // unlinks from the parent; a root is left alone
void tlv_delete(tlv_node *node);  // frees the subtree; a linked node is unlinked first
tlv_node *tlv_find_child(const tlv_node *node, uint16_t tag);
// Depth-first, parent before children, over the sibling list from first on and all its
// descendants; the first node with the tag or null.
tlv_node *tlv_find_tag_amongst_children(tlv_node *first, uint16_t tag);
tlv_node *tlv_find_tag_in_tree(tlv_node *node, uint16_t tag);

uint16_t tlv_get_tag(const tlv_node *node);
const uint8_t *tlv_get_value(const tlv_node *node);
tlv_node *tlv_get_parent(const tlv_node *node);
tlv_node *tlv_get_first_child(const tlv_node *node);
tlv_node *tlv_get_last_child(const tlv_node *node);
tlv_node *tlv_get_next_sibling(const tlv_node *node);
tlv_node *tlv_get_previous_sibling(const tlv_node *node);
// Value length: a primitive node's stored length; for a constructed node the sum of its
// children's encoded sizes (saturating at 0xFFFFFFFF). The walk is iterative and briefly
// caches lengths in the subtree's constructed nodes, so the tree must not be shared with a
// concurrent reader.
uint32_t tlv_get_length(tlv_node *node);
uint32_t tlv_compute_length(tlv_node *node);

// Parses the first object of the buffer (trailing bytes are ignored) into a new tree: 0, 5
// for a malformed object (anything that does not fit in size), 9; on failure *root is null.
int tlv_parse_buffer(const uint8_t *bytes, tlv_node **root, uint32_t size);
// Appends the objects of value (length bytes) as children of a constructed node, each
// parsed in turn; nothing for a primitive node. On failure the children added are deleted.
int tlv_parse_children(tlv_node *node, const uint8_t *value, uint32_t length);

// Writers: bytes written, 0 (nothing usable written) for an invalid tag, a length above
// TLV_MAX_LENGTH or a missing value. The buffer must hold the encoded size.
uint32_t tlv_write(uint8_t *buffer, const tlv_object *object);
uint32_t tlv_write_tlv(uint8_t *buffer, tlv_node *node);
// Encoded size of the tree into *size and, when buffer is given, a new heap buffer of
// exactly that size holding the encoding (the caller frees it with lib_free). 0, 2 for no
// node or no output, 9, 14 when a tag is invalid or a length cannot be encoded.
int tlv_write_tree(tlv_node *node, uint8_t **buffer, uint32_t *size);

#endif
