/*
 * Reads, writes, checks and searches tag-length-value objects with one- or two-byte tags and
 * lengths of up to four bytes, both directly in a byte buffer and as a tree of linked nodes. The
 * buffer functions all rest on tlv_read_validate, which bounds one object against the bytes
 * available; tlv_parse_children repeats it to build nodes, and the write functions turn nodes back
 * into bytes. Nodes borrow their value pointers, so the parsed bytes must outlive the tree.
 * Constructed nodes normally hold length 0: their real length is computed from the children,
 * stored in the nodes for one operation and then cleared again.
 */
#include "tlv.h"

#include <string.h>

#include "lib_memory.h"

// Tree walks are iterative (parent links, no stack): a parsed tree from outside bytes can be
// as deep as half its size, which recursion would turn into a stack overflow.

namespace {

// Limits the levels tlv_validate holds open at once, the buffer itself included. It is not a plain
// nesting limit, because a level is closed before its last object is opened.
constexpr int kMaxOpenLevels = 8;

// Low five bits all set in the first byte announce a second byte, so 0x1F alone is invalid while
// 0x7F21 is valid. The second byte must be 0x01 to 0x7F. Tag 0 passes as a one-byte tag.
bool tag_is_valid(uint16_t tag) {
    if (tag <= 0xFFu) return (tag & 0x1Fu) != 0x1Fu;
    const uint32_t first = tag >> 8;
    const uint32_t second = tag & 0xFFu;
    return (first & 0x1Fu) == 0x1Fu && second >= 0x01u && second <= 0x7Fu;
}

// Encoded size of an object with this tag and value length; saturates instead of wrapping.
uint32_t encoded_size(uint16_t tag, uint32_t length) {
    // An invalid tag contributes 0 bytes here. The sum is made in 64 bits because a length near
    // the 32-bit limit plus its header would wrap.
    const uint64_t total = uint64_t{tlv_get_bytes_for_tag(tag)} + tlv_get_bytes_for_length(length) + uint64_t{length};
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

// Next node of a parent-before-children walk of root's subtree (root's siblings excluded).
tlv_node *subtree_next_preorder(tlv_node *n, const tlv_node *root) {
    if (n->first_child) return n->first_child;
    // Testing for root before looking at a sibling is what keeps the climb inside the subtree.
    while (n != root) {
        if (n->next_sibling) return n->next_sibling;
        n = n->parent;
    }
    return nullptr;
}

tlv_node *deepest_first(tlv_node *n) {
    while (n->first_child) n = n->first_child;
    return n;
}

// Stores every constructed node's computed value length in its own length field (children
// first, so each sum reads finished children). Returns false when the subtree cannot be
// encoded: an invalid tag, a primitive without its value, or a length above TLV_MAX_LENGTH.
// The caller must call clear_cached_lengths afterwards to restore the 0 of constructed nodes.
bool cache_lengths(tlv_node *root) {
    // A failed check only clears this flag and the walk goes on, so every constructed node still
    // gets a length; tlv_compute_length uses the result without looking at the flag.
    bool encodable = true;
    tlv_node *n = deepest_first(root);
    for (;;) {
        if (!tag_is_valid(n->tag)) encodable = false;
        if (tlv_is_constructed(n->tag)) {
            uint64_t sum = 0;
            // Children with one-byte tags and lengths 3 and 200 give (1 + 1 + 3) + (1 + 2 + 200) =
            // 208.
            for (const tlv_node *c = n->first_child; c; c = c->next_sibling) sum += encoded_size(c->tag, c->length);
            if (sum > 0xFFFFFFFFu) sum = 0xFFFFFFFFu;
            n->length = static_cast<uint32_t>(sum);
        } else if (n->length != 0 && n->value == nullptr) {
            encodable = false;
        }
        if (n->length > TLV_MAX_LENGTH) encodable = false;
        if (n == root) break;
        // A sibling's subtree must be finished before the parent is summed, so the walk drops to
        // that sibling's deepest first child and climbs only after the last sibling.
        n = n->next_sibling ? deepest_first(n->next_sibling) : n->parent;
    }
    return encodable;
}

// Needs only the links and tags, so it works on a subtree whether or not cache_lengths found it
// encodable.
void clear_cached_lengths(tlv_node *root) {
    for (tlv_node *n = root; n; n = subtree_next_preorder(n, root)) {
        if (tlv_is_constructed(n->tag)) n->length = 0;
    }
}

// Does no checks: the child must be unlinked and the parent constructed. tlv_append_child gets
// that from check_link, the parser from creating the child itself.
void link_last(tlv_node *parent, tlv_node *child) {
    child->parent = parent;
    child->previous_sibling = parent->last_child;
    child->next_sibling = nullptr;
    if (parent->last_child)
        parent->last_child->next_sibling = child;
    else
        parent->first_child = child;
    parent->last_child = child;
    ++parent->child_count;
}

int check_link(const tlv_node *parent, const tlv_node *child) {
    // Tested first, so that passing a failed tlv_create straight to an append or insert reports
    // the lack of memory.
    if (child == nullptr) return TLV_NO_MEMORY;
    if (parent == nullptr) return TLV_BAD_ARGUMENT;
    if (!tlv_is_constructed(parent->tag)) return TLV_OUT_OF_RANGE;
    // A child that is linked elsewhere, or an ancestor of the parent, would corrupt a tree.
    if (child->parent || child->next_sibling || child->previous_sibling) return TLV_BAD_ARGUMENT;
    // The root of the parent's own tree has no links and passes the test above, so only this climb
    // stops a cycle. It starts at the parent, which also rejects adding a node to itself.
    for (const tlv_node *a = parent; a; a = a->parent) {
        if (a == child) return TLV_BAD_ARGUMENT;
    }
    return TLV_OK;
}

}  // namespace

// ---- tags and lengths ----

uint16_t tlv_construct_tag(int tag_class, int constructed, uint32_t number) {
    // Only the low 8 bits of the number count. Class 2, constructed, number 5 gives 0x80 + 0x20 +
    // 5 = 0xA5; class 1, constructed, number 33 needs the two-byte form and gives 0x7F21. Numbers
    // 128 to 255 give 0, and any class other than 0, 1 or 2 is taken as 3.
    const uint32_t n = number & 0xFFu;
    const uint32_t cls = (tag_class == 0 || tag_class == 1 || tag_class == 2) ? uint32_t(tag_class) : 3u;
    if (n <= 30) return static_cast<uint16_t>(n | (constructed ? 0x20u : 0u) | (cls << 6));
    if (n <= 127) return static_cast<uint16_t>(0x1F00u | n | (constructed ? 0x2000u : 0u) | (cls << 14));
    return 0;
}

// An invalid tag also reports 3, so the result alone does not tell it from a real class 3 tag.
int tlv_get_tag_class(uint16_t tag) {
    if (!tag_is_valid(tag)) return 3;
    return tag <= 0xFFu ? (tag >> 6) & 3 : (tag >> 14) & 3;
}

int tlv_is_constructed(uint16_t tag) {
    // Invalid tags count as primitive throughout, so tlv_create keeps their value and length and
    // cache_lengths does not sum children for them.
    if (!tag_is_valid(tag)) return 0;
    return tag <= 0xFFu ? (tag & 0x20u) != 0 : (tag & 0x2000u) != 0;
}

int tlv_is_primitive(uint16_t tag) { return tlv_is_constructed(tag) ? 0 : 1; }

uint32_t tlv_get_bytes_for_tag(uint16_t tag) {
    if (!tag_is_valid(tag)) return 0;
    return tag <= 0xFFu ? 1 : 2;
}

// Sizes the shortest form: one byte below 0x80, otherwise a count byte plus one to three length
// bytes. Values too large for three bytes still report 4, so callers that encode check
// TLV_MAX_LENGTH separately.
uint32_t tlv_get_bytes_for_length(uint32_t length) {
    if (length < 0x80u) return 1;
    if (length < 0x100u) return 2;
    if (length < 0x10000u) return 3;
    return 4;
}

// Failure is shown by the return value 0, not by the tag, since a 0x00 byte reads as tag 0 with
// one byte used.
uint32_t tlv_read_tag(const uint8_t *bytes, uint16_t *tag, uint32_t available) {
    uint16_t value = 0;
    uint32_t used = 0;
    if (bytes != nullptr && available >= 1) {
        if ((bytes[0] & 0x1Fu) != 0x1Fu) {
            value = bytes[0];
            used = 1;
        } else if (available >= 2 && bytes[1] >= 0x01u && bytes[1] <= 0x7Fu) {
            value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
            used = 2;
        }
    }
    if (tag) *tag = value;
    return used;
}

uint32_t tlv_read_length(const uint8_t *bytes, uint32_t *length, uint32_t available) {
    uint32_t value = 0;
    uint32_t used = 0;
    if (bytes != nullptr && available >= 1) {
        const uint8_t first = bytes[0];
        if (first < 0x80u) {
            value = first;
            // Below 0x80 the byte is the length itself; 0x81 to 0x83 announce one to three
            // big-endian bytes. 82 01 2C reads as 300 with 3 bytes used, and a longer form than
            // needed, such as 81 05, is accepted. First bytes 0x80 and 0x84 upwards are refused.
            used = 1;
        } else if (first >= 0x81u && first <= 0x83u) {
            const uint32_t count = first - 0x80u;
            if (available - 1 >= count) {
                for (uint32_t i = 1; i <= count; ++i) value = (value << 8) | bytes[i];
                used = 1 + count;
            }
        }
    }
    if (length) *length = value;
    return used;
}

// There is no capacity argument: the caller must leave room for tlv_get_bytes_for_tag bytes.
uint32_t tlv_write_tag(uint8_t *buffer, uint16_t tag) {
    if (buffer == nullptr || !tag_is_valid(tag)) return 0;
    if (tag <= 0xFFu) {
        buffer[0] = static_cast<uint8_t>(tag);
        return 1;
    }
    buffer[0] = static_cast<uint8_t>(tag >> 8);
    buffer[1] = static_cast<uint8_t>(tag);
    return 2;
}

uint32_t tlv_write_length(uint8_t *buffer, uint32_t length) {
    if (buffer == nullptr || length > TLV_MAX_LENGTH) return 0;
    const uint32_t count = tlv_get_bytes_for_length(length) - 1;  // bytes after the first
    if (count == 0) {
        buffer[0] = static_cast<uint8_t>(length);
        return 1;
    }
    buffer[0] = static_cast<uint8_t>(0x80u + count);
    // Most significant byte first: for 300 the count is 2, the shifts are 8 and 0, and the output
    // is 82 01 2C.
    for (uint32_t i = 0; i < count; ++i) buffer[1 + i] = static_cast<uint8_t>(length >> (8 * (count - 1 - i)));
    return 1 + count;
}

// ---- objects in a buffer ----

uint32_t tlv_read_validate(const uint8_t *bytes, tlv_object *object, uint32_t available) {
    tlv_object found{0, 0, nullptr};
    uint32_t total = 0;
    uint16_t tag = 0;
    const uint32_t tag_bytes = tlv_read_tag(bytes, &tag, available);
    if (tag_bytes != 0) {
        uint32_t length = 0;
        const uint32_t length_bytes = tlv_read_length(bytes + tag_bytes, &length, available - tag_bytes);
        if (length_bytes != 0) {
            const uint32_t header = tag_bytes + length_bytes;
            // The header never exceeds the available bytes, so the subtraction cannot wrap, and an
            // accepted value ends inside the buffer.
            if (length <= available - header) {
                found = tlv_object{tag, length, bytes + header};
                total = header + length;
            }
        }
    }
    if (object) *object = found;
    return total;
}

uint32_t tlv_read(const uint8_t *bytes, tlv_object *object, uint32_t available) {
    return tlv_read_validate(bytes, object, available);
}

uint32_t tlv_get_buffer_length(const uint8_t *bytes, uint32_t available) {
    // Here 0 means that the bytes end before the object does, or that there are none. A malformed
    // header gives a nonzero size instead, so the two cases can be told apart.
    if (bytes == nullptr || available == 0) return 0;
    uint16_t tag = 0;
    const uint32_t tag_bytes = tlv_read_tag(bytes, &tag, available);
    if (tag_bytes == 0) return available >= 2 ? 2 : 0;  // a two-byte tag with an invalid second byte
    if (available - tag_bytes == 0) return 0;
    const uint8_t first = bytes[tag_bytes];
    if (first == 0x80u || first >= 0x84u) return tag_bytes + 1;  // an invalid length byte counts as value length 0
    uint32_t length = 0;
    const uint32_t length_bytes = tlv_read_length(bytes + tag_bytes, &length, available - tag_bytes);
    if (length_bytes == 0 || length > available - tag_bytes - length_bytes) return 0;
    // The length field is counted in its shortest form, not as it was read: 04 81 05 with five
    // value bytes gives 1 + 1 + 5 = 7.
    return tag_bytes + tlv_get_bytes_for_length(length) + length;
}

int tlv_validate(const uint8_t *bytes, uint32_t length) {
    // One open region of the buffer: start is an offset from bytes, and consumed counts how much
    // of length has been read. Several objects in a row are accepted at each level.
    struct level {
        uint32_t start;
        uint32_t length;
        uint32_t consumed;
    };
    if (bytes == nullptr) return TLV_INVALID;
    level levels[kMaxOpenLevels];
    int open = 1;
    levels[0] = level{0, length, 0};
    for (;;) {
        level &top = levels[open - 1];
        const uint32_t remaining = top.length - top.consumed;
        // Levels are closed as soon as they are used up, so only a level that was just opened can
        // have nothing remaining.
        if (remaining == 0) return TLV_INVALID;  // an empty buffer or an empty constructed value
        tlv_object object;
        const uint32_t size = tlv_read_validate(bytes + top.start + top.consumed, &object, remaining);
        if (size == 0) return TLV_INVALID;
        top.consumed += size;
        // Closing here lets a chain of last objects reuse one slot. In 30 03 04 01 FF the outer
        // object uses up the whole buffer, so open drops to 0, its value is opened as level 0, and
        // the inner object closes that again. It also means that each level still open has bytes
        // left, so one decrement is enough and open == 0 after a primitive means all is read.
        if (top.consumed == top.length) --open;  // closed before the object's own value is opened
        if (tlv_is_constructed(object.tag)) {
            if (open == kMaxOpenLevels) return TLV_INVALID;
            levels[open++] = level{static_cast<uint32_t>(object.value - bytes), object.length, 0};
        } else if (open == 0) {
            return TLV_VALID;
        }
    }
}

// Looks at the objects side by side in the buffer without descending into them, and stops at the
// first malformed one. On a miss the object receives the last one read, or zeros if there was
// none, so callers must go by the return value.
int tlv_find_tag(const uint8_t *bytes, uint32_t length, uint16_t tag, tlv_object *object) {
    tlv_object last{0, 0, nullptr};
    int found = 0;
    uint32_t offset = 0;
    while (bytes != nullptr && offset < length) {
        tlv_object current;
        const uint32_t size = tlv_read_validate(bytes + offset, &current, length - offset);
        if (size == 0) break;
        last = current;
        if (current.tag == tag) {
            found = 1;
            break;
        }
        offset += size;
    }
    if (object) *object = last;
    return found;
}

// Each match narrows the search to its value, so path[i + 1] is looked for only inside the object
// found for path[i]. If a step fails, the object is the last one that did match; an empty path
// returns found with a cleared object.
int tlv_find_nested_tag(const uint8_t *bytes, uint32_t length, const uint16_t *path, uint32_t count,
                        tlv_object *object) {
    tlv_object current{0, 0, nullptr};
    int found = 1;
    if (count != 0 && path == nullptr) found = 0;
    for (uint32_t i = 0; found && i < count; ++i) {
        tlv_object next;
        found = tlv_find_tag(bytes, length, path[i], &next);
        if (found) {
            current = next;
            bytes = next.value;
            length = next.length;
        }
    }
    if (object) *object = current;
    return found;
}

// ---- trees ----

tlv_node *tlv_create(uint16_t tag, uint32_t length, const uint8_t *value) {
    tlv_node *node = static_cast<tlv_node *>(lib_calloc(1, sizeof(tlv_node)));
    if (node == nullptr) return nullptr;
    node->tag = tag;
    if (!tlv_is_constructed(tag)) {
        node->length = length;
        node->value = value;
    }
    return node;
}

// Once linked, the child is freed with its parent by tlv_delete. On any error nothing has changed
// and the child still belongs to the caller.
int tlv_append_child(tlv_node *parent, tlv_node *child) {
    const int rc = check_link(parent, child);
    if (rc != TLV_OK) return rc;
    link_last(parent, child);
    return TLV_OK;
}

// The same rules as tlv_append_child, with the child placed before the existing ones.
int tlv_insert_child(tlv_node *parent, tlv_node *child) {
    const int rc = check_link(parent, child);
    if (rc != TLV_OK) return rc;
    child->parent = parent;
    child->previous_sibling = nullptr;
    child->next_sibling = parent->first_child;
    if (parent->first_child)
        parent->first_child->previous_sibling = child;
    else
        parent->last_child = child;
    parent->first_child = child;
    ++parent->child_count;
    return TLV_OK;
}

// Unlinks the node with its whole subtree, which then belongs to the caller. Does nothing for null
// or for a node without a parent.
void tlv_remove(tlv_node *node) {
    if (node == nullptr || node->parent == nullptr) return;
    tlv_node *parent = node->parent;
    if (node->previous_sibling)
        node->previous_sibling->next_sibling = node->next_sibling;
    else
        parent->first_child = node->next_sibling;
    if (node->next_sibling)
        node->next_sibling->previous_sibling = node->previous_sibling;
    else
        parent->last_child = node->previous_sibling;
    --parent->child_count;
    node->parent = nullptr;
    node->next_sibling = nullptr;
    node->previous_sibling = nullptr;
}

void tlv_delete(tlv_node *node) {
    if (node == nullptr) return;
    // A node still linked to a parent is unlinked first, so that the parent keeps no
    // pointer to freed memory.
    tlv_remove(node);
    // Children before their parent: always free the deepest first child, then climb.
    tlv_node *n = node;
    // Each node freed below the start is its parent's first child at that moment, so moving
    // first_child on to the sibling is all the unlinking needed. Once the last child is gone, the
    // parent has no children and is itself the next to be freed. The child counts are left alone
    // because those parents are freed too.
    for (;;) {
        n = deepest_first(n);
        if (n == node) {
            lib_free(n);
            return;
        }
        // Both links are read before the node is freed.
        tlv_node *parent = n->parent;
        tlv_node *next = n->next_sibling;
        lib_free(n);
        parent->first_child = next;
        if (next) {
            next->previous_sibling = nullptr;
            n = next;
        } else {
            parent->last_child = nullptr;
            n = parent;
        }
    }
}

tlv_node *tlv_find_child(const tlv_node *node, uint16_t tag) {
    if (node == nullptr) return nullptr;
    for (tlv_node *c = node->first_child; c; c = c->next_sibling) {
        if (c->tag == tag) return c;
    }
    return nullptr;
}

// Searches the given node, the siblings after it and all their descendants, parents before
// children. Siblings before it are not visited.
tlv_node *tlv_find_tag_amongst_children(tlv_node *first, uint16_t tag) {
    if (first == nullptr) return nullptr;
    const tlv_node *stop = first->parent;  // the walk never climbs to the list's parent
    tlv_node *n = first;
    while (n) {
        if (n->tag == tag) return n;
        if (n->first_child) {
            n = n->first_child;
            continue;
        }
        while (n && n->next_sibling == nullptr) {
            n = n->parent;
            // When first has no parent, stop is null and the climb ends here as well.
            if (n == stop) return nullptr;
        }
        if (n) n = n->next_sibling;
    }
    return nullptr;
}

// The walk is the shared one, so siblings that follow the node are searched too, not just its
// subtree.
tlv_node *tlv_find_tag_in_tree(tlv_node *node, uint16_t tag) { return tlv_find_tag_amongst_children(node, tag); }

uint16_t tlv_get_tag(const tlv_node *node) { return node ? node->tag : 0; }
// Null for constructed nodes made by tlv_create or the parser; their content is in the children.
const uint8_t *tlv_get_value(const tlv_node *node) { return node ? node->value : nullptr; }
tlv_node *tlv_get_parent(const tlv_node *node) { return node ? node->parent : nullptr; }
tlv_node *tlv_get_first_child(const tlv_node *node) { return node ? node->first_child : nullptr; }
tlv_node *tlv_get_last_child(const tlv_node *node) { return node ? node->last_child : nullptr; }
tlv_node *tlv_get_next_sibling(const tlv_node *node) { return node ? node->next_sibling : nullptr; }
tlv_node *tlv_get_previous_sibling(const tlv_node *node) { return node ? node->previous_sibling : nullptr; }

// Returns the value length without the node's own header. For a constructed node it writes to the
// whole subtree and restores it, so the tree must not be read elsewhere meanwhile, and the cost
// grows with the subtree at each call. The length is returned even if the subtree could not be
// encoded.
uint32_t tlv_compute_length(tlv_node *node) {
    if (node == nullptr) return 0;
    if (!tlv_is_constructed(node->tag)) return node->length;
    cache_lengths(node);
    const uint32_t length = node->length;
    clear_cached_lengths(node);
    return length;
}

uint32_t tlv_get_length(tlv_node *node) { return tlv_compute_length(node); }

int tlv_parse_children(tlv_node *node, const uint8_t *value, uint32_t length) {
    if (node == nullptr) return TLV_BAD_ARGUMENT;
    if (!tlv_is_constructed(node->tag)) return TLV_OK;
    if (value == nullptr && length != 0) return TLV_MALFORMED;

    // While a nested constructed node is open its value and length fields hold its value
    // region, so that closing it knows where the parent's region continues; they are reset
    // to null and 0 when it closes.
    tlv_node *const before = node->last_child;
    const uint8_t *const node_end = value + length;
    tlv_node *current = node;
    const uint8_t *pos = value;
    const uint8_t *end = node_end;
    int rc = TLV_OK;
    for (;;) {
        // Several levels may end at the same byte, and an empty constructed value ends where it
        // starts, so closing repeats until some level has bytes left or only node itself remains.
        while (pos == end && current != node) {
            tlv_node *closed = current;
            current = closed->parent;
            closed->value = nullptr;
            closed->length = 0;
            end = current == node ? node_end : current->value + current->length;
        }
        if (pos == end) break;
        tlv_object object;
        // Bounded by the innermost open region, so a child cannot reach past its parent's value.
        const uint32_t size = tlv_read_validate(pos, &object, static_cast<uint32_t>(end - pos));
        if (size == 0) {
            rc = TLV_MALFORMED;
            break;
        }
        tlv_node *child = tlv_create(object.tag, object.length, object.value);
        if (child == nullptr) {
            rc = TLV_NO_MEMORY;
            break;
        }
        link_last(current, child);
        if (tlv_is_constructed(object.tag)) {
            // tlv_create dropped these for a constructed tag; they are put back only while the
            // node is open.
            child->value = object.value;
            child->length = object.length;
            current = child;
            pos = object.value;
            end = object.value + object.length;
        } else {
            pos += size;
        }
    }
    if (rc != TLV_OK) {
        // Everything after the remembered last child came from this call and is removed, so
        // children that node had before are kept. Nodes still open at the failure lie below these
        // and are freed with them.
        tlv_node *c = before ? before->next_sibling : node->first_child;
        while (c) {
            tlv_node *next = c->next_sibling;
            tlv_remove(c);
            tlv_delete(c);
            c = next;
        }
    }
    return rc;
}

// Parses only the first object and ignores bytes after it. On success the caller owns the root and
// frees it with tlv_delete; on failure the root is null and no nodes are left.
int tlv_parse_buffer(const uint8_t *bytes, tlv_node **root, uint32_t size) {
    if (root == nullptr) return TLV_BAD_ARGUMENT;
    *root = nullptr;
    tlv_object object;
    if (tlv_read(bytes, &object, size) == 0) return TLV_MALFORMED;
    tlv_node *node = tlv_create(object.tag, object.length, object.value);
    if (node == nullptr) return TLV_NO_MEMORY;
    const int rc = tlv_parse_children(node, object.value, object.length);
    if (rc != TLV_OK) {
        tlv_delete(node);
        return rc;
    }
    *root = node;
    return TLV_OK;
}

uint32_t tlv_write(uint8_t *buffer, const tlv_object *object) {
    // All checks come before the first byte is written, so a result of 0 means the buffer is
    // untouched. The buffer must have room for the header and the value.
    if (buffer == nullptr || object == nullptr || !tag_is_valid(object->tag) || object->length > TLV_MAX_LENGTH ||
        (object->length != 0 && object->value == nullptr))
        return 0;
    uint32_t n = tlv_write_tag(buffer, object->tag);
    n += tlv_write_length(buffer + n, object->length);
    if (object->length != 0) memcpy(buffer + n, object->value, object->length);
    return n + object->length;
}

uint32_t tlv_write_tlv(uint8_t *buffer, tlv_node *node) {
    if (buffer == nullptr || node == nullptr) return 0;
    const bool encodable = cache_lengths(node);
    uint32_t written = 0;
    if (encodable) {
        // Parents come before children, so each header is written with its cached length and the
        // children follow as its value. A 30 node with children 04 01 FF and 05 00 is written as
        // 30 05 04 01 FF 05 00. The caller must supply enough room, which tlv_write_tree can
        // report.
        for (tlv_node *n = node; n; n = subtree_next_preorder(n, node)) {
            written += tlv_write_tag(buffer + written, n->tag);
            written += tlv_write_length(buffer + written, n->length);
            if (!tlv_is_constructed(n->tag) && n->length != 0) {
                memcpy(buffer + written, n->value, n->length);
                written += n->length;
            }
        }
    }
    clear_cached_lengths(node);
    return written;
}

// With a null buffer it only reports the encoded size; otherwise the caller owns the allocated
// buffer. Both outputs are cleared first and keep that state on every error.
int tlv_write_tree(tlv_node *node, uint8_t **buffer, uint32_t *size) {
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    if (node == nullptr || (buffer == nullptr && size == nullptr)) return TLV_BAD_ARGUMENT;
    const bool encodable = cache_lengths(node);
    // Must be read before the lengths are cleared, since a constructed node would then count as
    // empty.
    const uint32_t total = encoded_size(node->tag, node->length);
    clear_cached_lengths(node);
    if (!encodable) return TLV_OUT_OF_RANGE;
    if (buffer) {
        uint8_t *out = static_cast<uint8_t *>(lib_malloc(total));
        if (out == nullptr) return TLV_NO_MEMORY;
        // Computes the lengths once more from the unchanged tree, so it writes exactly total
        // bytes.
        tlv_write_tlv(out, node);
        *buffer = out;
    }
    if (size) *size = total;
    return TLV_OK;
}
