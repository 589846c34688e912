#ifndef HALVO_PB_MULTITEMPLATE_H
#define HALVO_PB_MULTITEMPLATE_H

#include <stdint.h>

#include "pb_rc.h"
#include "pb_template.h"

// Multi-template store: the enrolled templates of one finger (instances, each a template
// under a tag with its own metadata items) and a list of global metadata items. One owner,
// no reference count. Encoded it is the "PBMT" blob (template type 80):
//
//   "PBMT" 00 version(3) FF(count not given) nbr_of_global_items
//   global items: u8 tag, u16 length, bytes
//   instances:    i32 tag, u8 nbr_of_items, u8 template type, u32 size, bytes, items
//
// All integers big-endian. Version 1 has 16-bit template sizes and versions 1 and 2 put the
// global items after the instances; the writer writes version 3 only. In the blob the
// in-memory tag -1 is stored as 0x80000000, since in version 3 a tag of 0xFFFFFFFF ends the
// instance list (all bytes from there to the end must be 0xFF).
//
// Results are pb_rc codes: 0, 1 refused (wrong template type, store or list full, a list
// that the format cannot carry), 2 bad argument or duplicate tag, 3 malformed blob, 6 not
// found, 9 out of memory (the store is then unchanged).

// Tag selecting the global item list wherever an item operation takes an instance tag, and
// the start value of tag iteration; never an instance tag.
constexpr int32_t PB_MULTITEMPLATE_GLOBAL = INT32_MIN;  // 0x80000000
// What pb_multitemplate_get_subtemplate_tag returns when it finds no tag (-1 is a tag).
constexpr int32_t PB_MULTITEMPLATE_NO_TAG = INT32_MIN;

enum {
    PB_MULTITEMPLATE_MAX_INSTANCES = 255,
    PB_MULTITEMPLATE_MAX_ITEMS = 255,          // items in one list
    PB_MULTITEMPLATE_MAX_LIST_BYTES = 0xFFFF,  // one list in encoded form (3 + length per item)
    PB_MULTITEMPLATE_HEADER_SIZE = 8,
    PB_MULTITEMPLATE_INSTANCE_HEADER_SIZE = 10,  // versions 2 and 3; 8 in version 1
    PB_MULTITEMPLATE_ITEM_HEADER_SIZE = 3,
};

// Items of this system. Global item 1 is the manager's record; instance item 1 is
// {i16 dx, i16 dy (pixels at 500 dpi), u8 rotation (byte angle), u8 flags}, instance item
// 2 the instance's class (255 = none).
enum {
    PB_MT_ITEM_MANAGER_RECORD = 1,
    PB_MT_ITEM_PLACEMENT = 1,
    PB_MT_ITEM_CLASS = 2,
    PB_MT_PLACEMENT_SIZE = 6,
};
// Flags of instance item 1.
enum : uint8_t {
    PB_MT_FLAG_UNENROLLED = 1,  // kept, but takes no part in verification
    PB_MT_FLAG_PROTECTED = 2,   // never dropped by the replacement strategies
    PB_MT_FLAG_UPDATE = 4,      // marked by a dynamic update
};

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

// Instances. add_instance retains the template and appends it: 2 for a used tag, the
// global tag or no template; 1 when the store holds 255 instances. add_instance_no_tag
// takes the largest tag + 1 (at least 1), or, when the largest tag is INT32_MAX, the
// smallest positive tag not in use; the tag is written to *tag (may be null) before the
// checks.
pb_rc pb_multitemplate_add_instance(pb_multitemplate *multitemplate, int32_t tag, pb_template *templ);
pb_rc pb_multitemplate_add_instance_no_tag(pb_multitemplate *multitemplate, pb_template *templ, int32_t *tag);
// The instance takes the new template (2 no template, 6 no such tag).
pb_rc pb_multitemplate_update_instance(pb_multitemplate *multitemplate, pb_template *templ, int32_t tag);
// Frees the instance's items and releases its template; 6 when absent.
pb_rc pb_multitemplate_remove_instance(pb_multitemplate *multitemplate, int32_t tag);
pb_rc pb_multitemplate_remove_all_instances(pb_multitemplate *multitemplate);
// The first instance with the tag: its template with a new reference, or null.
pb_template *pb_multitemplate_get_instance(const pb_multitemplate *multitemplate, int32_t tag);
// The instance at that position (an index of 0 or less gives the first) with a new
// reference, and its tag (written only when found); null past the last instance.
pb_template *pb_multitemplate_get_instance_for_index(const pb_multitemplate *multitemplate, int32_t index,
                                                     int32_t *tag);
uint8_t pb_multitemplate_get_nbr_of_instances(const pb_multitemplate *multitemplate);
// PB_MULTITEMPLATE_GLOBAL in: the first tag; otherwise the tag after the first instance with
// the given one. 1 when a tag was written, 0 at the end or when the given tag is absent.
// A decoded blob may repeat a tag, and iteration by tag never steps past a repeated one:
// code that must visit every instance of outside data walks first / next instead.
int pb_multitemplate_next_tag(const pb_multitemplate *multitemplate, int32_t *tag);

// Metadata items of an instance, or of the global list (instance tag
// PB_MULTITEMPLATE_GLOBAL). add puts a private copy at the front of the list: 6 no such
// instance, 2 an item tag outside 1..255, one already in the list, or bytes missing.
pb_rc pb_multitemplate_add_metadata(pb_multitemplate *multitemplate, int32_t instance_tag, int32_t item_tag,
                                    const uint8_t *data, uint16_t length);
// The store's own bytes (not to be freed) and their length; null and 0 when absent.
const uint8_t *pb_multitemplate_get_metadata(const pb_multitemplate *multitemplate, int32_t instance_tag,
                                             int32_t item_tag, uint16_t *length);
// 0 in: the first item tag; otherwise the one after the given one. 1 when written, else 0.
int pb_multitemplate_next_metadata(const pb_multitemplate *multitemplate, int32_t instance_tag, int32_t *item_tag);
pb_rc pb_multitemplate_remove_metadata(pb_multitemplate *multitemplate, int32_t instance_tag, int32_t item_tag);
// Copies one item to the destination's list of the same instance tag: 0 also when the
// source has no such list or item or the item is empty (nothing copied); 6 the destination
// lacks the instance; 2 it already holds the item tag; 9.
pb_rc pb_multitemplate_copy_metadata(const pb_multitemplate *source, pb_multitemplate *destination,
                                     int32_t instance_tag, int32_t item_tag);

// Encoding. The blob is a new type-80 template owning its buffer. 9 out of memory; 1 when
// the store holds what the format cannot carry back: a list of more than 255 items or of
// more than 65535 encoded bytes, a template type above 255, or a blob beyond 32-bit sizes.
pb_rc pb_multitemplate_encode(const pb_multitemplate *multitemplate, pb_template **out);
// Bytes pb_multitemplate_encode would write (64-bit: no store size wraps).
uint64_t pb_multitemplate_encode_size(const pb_multitemplate *multitemplate);

// Decoding (versions 1, 2 and 3): 2 no template, 1 a template of another type than 80, 3 a
// malformed blob (nothing read past it), 9. Over a template whose data is not constant
// (pb_template_get_mr_const 0) the instances are made over the blob's own bytes and hold a
// reference to the source template; over constant data they are private copies.
pb_rc pb_multitemplate_decode(pb_template *templ, pb_multitemplate **out);

// The tag of the index-th sub-template of the multi-template in the template, counted as
// verification counts them (pb_multitemplate_manager_get_template: unenrolled and
// update-marked instances are passed over; an index below 0 counts as 0). PB_MULTITEMPLATE_NO_TAG when the template does
// not decode, its manager record is refused, or there is no such sub-template.
int32_t pb_multitemplate_get_subtemplate_tag(pb_template *templ, int32_t index);

#endif
