#ifndef HALVO_PB_CARD_DETAIL_H
#define HALVO_PB_CARD_DETAIL_H

// BER-TLV helpers shared by the compact-card conversions and the forms built around a card.
// Not a public header.

#include <stdint.h>

#include "lib_memory.h"
#include "pb_compact_card.h"
#include "tlv.h"

namespace halvo::card {

// A buffer from the allocation shim, freed on every return path unless released.
struct heap_bytes {
    uint8_t *p = nullptr;
    heap_bytes() = default;
    heap_bytes(const heap_bytes &) = delete;
    heap_bytes &operator=(const heap_bytes &) = delete;
    ~heap_bytes() { lib_free(p); }
    uint8_t *release() {
        uint8_t *q = p;
        p = nullptr;
        return q;
    }
};

// A tree under construction, deleted on every return path unless taken (root set to null).
struct tree_guard {
    tlv_node *root = nullptr;
    tree_guard() = default;
    tree_guard(const tree_guard &) = delete;
    tree_guard &operator=(const tree_guard &) = delete;
    ~tree_guard() { tlv_delete(root); }
};

// Appends a new node; the node is freed when it cannot be linked.
inline int append(tlv_node *parent, uint16_t tag, uint32_t length, const uint8_t *value, tlv_node **added = nullptr) {
    tlv_node *child = tlv_create(tag, length, value);
    if (!child) return PB_FMR_NO_MEMORY;
    const int rc = tlv_append_child(parent, child);
    if (rc != 0) {
        tlv_delete(child);
        return rc;
    }
    if (added) *added = child;
    return PB_FMR_OK;
}

// The outer object of a card, when it is a 0x7F2E object within card_length.
inline bool card_root(const uint8_t *card, uint32_t card_length, tlv_object *root) {
    return card && tlv_read_validate(card, root, card_length) != 0 && root->tag == PB_CC_TAG_CARD;
}

// An object directly under the root, else under root / `group`.
inline bool find_in(const tlv_object &root, uint16_t group, uint16_t tag, tlv_object *out) {
    const uint16_t path[2] = {group, tag};
    return tlv_find_tag(root.value, root.length, tag, out) ||
           tlv_find_nested_tag(root.value, root.length, path, 2, out);
}

// Writes the tree to a new buffer; the outputs are set only on success. The callers' size
// outputs differ in width.
template <typename Length>
int write_out(tlv_node *root, uint8_t **out, Length *out_length) {
    uint8_t *buffer = nullptr;
    uint32_t size = 0;
    const int rc = tlv_write_tree(root, &buffer, &size);
    if (rc != 0) return rc;
    *out = buffer;
    *out_length = size;
    return PB_FMR_OK;
}

}  // namespace halvo::card

#endif
