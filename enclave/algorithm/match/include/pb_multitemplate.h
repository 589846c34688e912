#ifndef HALVO_PB_MULTITEMPLATE_H
#define HALVO_PB_MULTITEMPLATE_H

#include <stdint.h>

#include "pb_template.h"

// Multi-template store: the enrolled templates of one finger (instances, each a template
// under a tag with its own metadata items) and a list of global metadata items. One owner,
// no reference count. Encoded it is the "PBMT" blob (template type 80).

// Tag selecting the global item list; never an instance tag.
constexpr int32_t PB_MULTITEMPLATE_GLOBAL = INT32_MIN;  // 0x80000000

struct pb_multitemplate_item {
    pb_multitemplate_item *next;
    int32_t tag;      // 1..255 (only the low byte is encoded)
    uint16_t length;  // bytes
    uint8_t *data;    // owned private copy, or null when length is 0
};

struct pb_multitemplate_instance {
    pb_multitemplate_instance *next;
    int32_t tag;
    pb_template *templ;            // one reference held
    pb_multitemplate_item *items;  // singly linked, first item first
};

struct pb_multitemplate {
    uint8_t count;                     // instances, 0..255
    pb_multitemplate_instance *first;  // insertion order
    pb_multitemplate_instance *last;
    pb_multitemplate_item *global_items;  // singly linked
};

// Empty store, or null when memory runs out.
pb_multitemplate *pb_multitemplate_create(void);
// Releases every instance's template, frees all items and the store; null is ignored.
void pb_multitemplate_delete(pb_multitemplate *multitemplate);

#endif
