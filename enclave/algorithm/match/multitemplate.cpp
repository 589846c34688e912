/*
 * Keeps tagged templates together with small tagged byte items, either global or belonging to one
 * instance, and turns the whole store into a single blob and back. Instances are appended and so
 * keep their order, while added items go to the front of their list. Encoding first checks that
 * the contents fit the blob's narrow fields, then writes version 3 with the global items ahead of
 * the instances. Decoding reads versions 1 to 3 into a fresh store, which is discarded whole on
 * any error. Decoded templates can be views into the source blob, which they then keep alive.
 */
#include "pb_multitemplate.h"

#include <string.h>

#include "../core/detail/pb_big_endian.h"
#include "detail/mtm_record.h"
#include "lib_memory.h"

using halvo::detail::get_be16;
using halvo::detail::get_be32;
using halvo::detail::put_be16;
using halvo::detail::put_be32;

namespace {

constexpr uint8_t kMagic[4] = {'P', 'B', 'M', 'T'};
constexpr uint8_t kWriterVersion = 3;
// Written in place of the instance count. The decoder then takes as many instances as it finds,
// rather than insisting on an exact number.
constexpr uint8_t kCountNotGiven = 0xFF;
// The blob's stand-in for the in-memory tag -1 (0xFFFFFFFF ends a version 3 instance list).
constexpr uint32_t kBlobTagMinusOne = 0x80000000u;
constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

// Frees the whole chain from the given item on, so a caller removing a single item must first
// clear its next pointer.
void free_items(pb_multitemplate_item *item) {
    while (item) {
        pb_multitemplate_item *next = item->next;
        lib_free(item->data);
        lib_free(item);
        item = next;
    }
}

// Does not touch the list or the count; the caller unlinks the instance or is discarding the
// entire store.
void free_instance(pb_multitemplate_instance *instance) {
    pb_template_delete(instance->templ);
    free_items(instance->items);
    lib_free(instance);
}

pb_multitemplate_instance *find_instance(const pb_multitemplate *store, int32_t tag) {
    for (pb_multitemplate_instance *i = store->first; i; i = i->next)
        if (i->tag == tag) return i;
    return nullptr;
}

// The list an item operation addresses: the global list or an instance's; null when the
// instance is absent.
pb_multitemplate_item **find_list(pb_multitemplate *store, int32_t instance_tag) {
    if (instance_tag == PB_MULTITEMPLATE_GLOBAL) return &store->global_items;
    pb_multitemplate_instance *instance = find_instance(store, instance_tag);
    return instance ? &instance->items : nullptr;
}

const pb_multitemplate_item *const *find_list(const pb_multitemplate *store, int32_t instance_tag) {
    // The lookup only reads the store, so the const version borrows it and returns the result as
    // read-only.
    return find_list(const_cast<pb_multitemplate *>(store), instance_tag);
}

// Returns the address of the pointer that leads to the item, either the list head or the previous
// item's next, so a caller can unlink it without tracking its predecessor.
pb_multitemplate_item **find_item_link(pb_multitemplate_item **list, int32_t tag) {
    for (; *list; list = &(*list)->next)
        if ((*list)->tag == tag) return list;
    return nullptr;
}

const pb_multitemplate_item *find_item(const pb_multitemplate *store, int32_t instance_tag, int32_t item_tag) {
    const pb_multitemplate_item *const *list = find_list(store, instance_tag);
    if (!list) return nullptr;
    for (const pb_multitemplate_item *item = *list; item; item = item->next)
        if (item->tag == item_tag) return item;
    return nullptr;
}

// A new unlinked item holding a copy of the bytes; null when memory runs out.
pb_multitemplate_item *make_item(int32_t tag, const uint8_t *data, uint16_t length) {
    auto *item = static_cast<pb_multitemplate_item *>(lib_calloc(1, sizeof(pb_multitemplate_item)));
    if (!item) return nullptr;
    item->tag = tag;
    item->length = length;
    // An empty item keeps the null data pointer from the zeroed allocation.
    if (length) {
        item->data = static_cast<uint8_t *>(lib_malloc(length));
        if (!item->data) {
            lib_free(item);
            return nullptr;
        }
        memcpy(item->data, data, length);
    }
    return item;
}

// Refuses a tag already in the list instead of replacing it. The new item goes to the front, so
// adding 1 and then 2 enumerates as 2, 1; encoding writes that order and decoding appends, so it
// survives a round trip.
pb_rc push_item(pb_multitemplate_item **list, int32_t tag, const uint8_t *data, uint16_t length) {
    if (find_item_link(list, tag)) return PB_RC_BAD_ARGUMENT;
    pb_multitemplate_item *item = make_item(tag, data, length);
    if (!item) return PB_RC_NO_MEMORY;
    item->next = *list;
    *list = item;
    return PB_RC_OK;
}

uint64_t list_bytes(const pb_multitemplate_item *item, uint32_t *count) {
    uint64_t bytes = 0;
    uint32_t n = 0;
    // Summed in 64 bits, so long lists cannot wrap before the limits are tested.
    for (; item; item = item->next, ++n) bytes += PB_MULTITEMPLATE_ITEM_HEADER_SIZE + uint64_t{item->length};
    if (count) *count = n;
    return bytes;
}

// The reader of a list counts items in one byte and can take back only what the limits allow.
bool list_encodable(const pb_multitemplate_item *items) {
    uint32_t count;
    const uint64_t bytes = list_bytes(items, &count);
    return count <= PB_MULTITEMPLATE_MAX_ITEMS && bytes <= PB_MULTITEMPLATE_MAX_LIST_BYTES;
}

// Writes tag, big-endian length and bytes for each item and returns the position behind the last.
// It checks no bounds: the buffer must have been sized with list_bytes.
uint8_t *write_items(uint8_t *at, const pb_multitemplate_item *item) {
    for (; item; item = item->next) {
        *at++ = static_cast<uint8_t>(item->tag);
        put_be16(at, item->length);
        at += 2;
        // An empty item has a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (item->length) memcpy(at, item->data, item->length);
        at += item->length;
    }
    return at;
}

// Bounded cursor over a blob: every read is checked against the bytes left, never by
// forming a pointer past the end.
struct Cursor {
    const uint8_t *data;
    size_t size;
    size_t at;

    // Relies on at never passing size, or the subtraction would wrap.
    size_t left() const { return size - at; }
    // Compares with the bytes left rather than adding n to the position, a sum that could overflow
    // for a large n.
    bool has(size_t n) const { return n <= left(); }
    const uint8_t *here() const { return data + at; }
    // This and the wider reads advance without a check of their own; the caller must have asked
    // has() for the bytes first.
    uint8_t u8() { return data[at++]; }
    uint16_t u16() {
        const uint16_t v = get_be16(here());
        at += 2;
        return v;
    }
    uint32_t u32() {
        const uint32_t v = get_be32(here());
        at += 4;
        return v;
    }
    // True as well when nothing is left.
    bool rest_is_padding() const {
        for (size_t i = at; i < size; ++i)
            if (data[i] != 0xFF) return false;
        return true;
    }
};

// Reads count items and appends them to the list; a later item replaces an earlier one of
// the same tag. 0, 3 malformed, 9 (also for the global list: no memory is not a malformed
// blob).
pb_rc read_items(Cursor &c, uint32_t count, pb_multitemplate_item **list) {
    // Points at the link where the next item will be hung, so the blob's order is kept and the
    // first item needs no special case.
    pb_multitemplate_item **tail = list;
    while (*tail) tail = &(*tail)->next;
    for (uint32_t k = 0; k < count; ++k) {
        if (!c.has(PB_MULTITEMPLATE_ITEM_HEADER_SIZE)) return PB_RC_REFUSED;
        const int32_t tag = c.u8();
        const uint16_t length = c.u16();
        if (pb_multitemplate_item **earlier = find_item_link(list, tag)) {
            pb_multitemplate_item *old = *earlier;
            *earlier = old->next;
            // Cut off from its successors, so that only the replaced item is freed.
            old->next = nullptr;
            free_items(old);
            // The freed item may have been the one holding the link that tail pointed to, so the
            // end is looked up again from the head.
            for (tail = list; *tail;) tail = &(*tail)->next;
        }
        // By now an earlier item of the same tag is gone even if this one is refused; that does no
        // harm because the decoder discards the store on failure.
        if (!c.has(length)) return PB_RC_REFUSED;
        pb_multitemplate_item *item = make_item(tag, c.here(), length);
        if (!item) return PB_RC_NO_MEMORY;
        c.at += length;
        *tail = item;
        tail = &item->next;
    }
    return PB_RC_OK;
}

void release_source(void *source) { pb_template_delete(static_cast<pb_template *>(source)); }

// An instance's template: a private copy over constant data, else a view of the source's
// bytes that keeps the source alive.
pb_template *instance_template(pb_template *source, int32_t type, const uint8_t *bytes, uint32_t size) {
    if (pb_template_get_mr_const(source)) return pb_template_create(type, bytes, size);
    pb_template *view =
        pb_template_create_mre(type, bytes, size, pb_template_get_mr_const(source), release_source, source);
    // The reference is taken only once the view exists. It is the one release_source gives back,
    // so a failed creation must leave the source's count alone.
    if (view) pb_template_retain(source);
    return view;
}

// Keeps first, last and count in step. An empty store is recognised by a null last.
void append_instance(pb_multitemplate *store, pb_multitemplate_instance *instance) {
    if (store->last)
        store->last->next = instance;
    else
        store->first = instance;
    store->last = instance;
    store->count++;
}

// Fills an empty store from a blob. The caller must already have checked the header's length,
// magic and version, since the header bytes are read here without a test. On failure the store is
// left partly filled for the caller to delete.
pb_rc decode_blob(pb_template *source, pb_multitemplate *store) {
    const uint8_t *data = pb_template_get_data(source);
    Cursor c{data, pb_template_get_data_size(source), PB_MULTITEMPLATE_HEADER_SIZE};
    const uint8_t version = data[5];
    const uint32_t n = data[6];
    const uint32_t g = data[7];

    // Version 3 has the global items before the instances; the older versions have them at the
    // end.
    if (version == 3) {
        const pb_rc rc = read_items(c, g, &store->global_items);
        if (rc != PB_RC_OK) return rc;
        if (n == 0) return c.rest_is_padding() ? PB_RC_OK : PB_RC_REFUSED;
    } else if (n == 0) {
        return read_items(c, g, &store->global_items);  // bytes after the items are not examined
    }

    // Version 1 stores the template size in two bytes, later versions in four, hence the different
    // header lengths.
    const size_t header = version == 1 ? 8 : PB_MULTITEMPLATE_INSTANCE_HEADER_SIZE;
    uint32_t read = 0;
    while (read < n) {
        if (!c.has(header)) {
            // In version 3, too few bytes for another header simply end the list, and the padding
            // check after the loop judges what remains. Older versions promise exactly n
            // instances, so running short is an error.
            if (version == 3) break;
            return PB_RC_REFUSED;
        }
        const uint32_t blob_tag = get_be32(c.here());
        // The cursor stays in front of the marker: its four 0xFF bytes then pass as padding in the
        // check after the loop.
        if (version == 3 && blob_tag == kEndMarker) break;
        c.at += 4;

        auto *instance = static_cast<pb_multitemplate_instance *>(lib_calloc(1, sizeof(pb_multitemplate_instance)));
        if (!instance) return PB_RC_NO_MEMORY;
        instance->tag = blob_tag == kBlobTagMinusOne ? -1 : static_cast<int32_t>(blob_tag);
        // Linked in before it is complete, so the store owns it and deleting the store cleans up
        // after any of the error returns below.
        append_instance(store, instance);

        const uint32_t items = c.u8();
        const int32_t type = c.u8();
        const uint32_t size = version == 1 ? c.u16() : c.u32();
        // The size comes from the blob and must be checked before a template is built over those
        // bytes.
        if (!c.has(size)) return PB_RC_REFUSED;
        instance->templ = instance_template(source, type, c.here(), size);
        if (!instance->templ) return PB_RC_NO_MEMORY;
        c.at += size;
        const pb_rc rc = read_items(c, items, &instance->items);
        if (rc != PB_RC_OK) return rc;
        ++read;
    }

    if (version != 3) return read_items(c, g, &store->global_items);
    // A stated count must match the number read, while 0xFF accepts any. A blob stating 3 that
    // ends after 2 instances is refused.
    if (!c.rest_is_padding() || (n != kCountNotGiven && read != n)) return PB_RC_REFUSED;
    return PB_RC_OK;
}

}  // namespace

// Zeroed memory is already a valid empty store: no instances, no items, count 0.
pb_multitemplate *pb_multitemplate_create(void) {
    return static_cast<pb_multitemplate *>(lib_calloc(1, sizeof(pb_multitemplate)));
}

void pb_multitemplate_delete(pb_multitemplate *multitemplate) {
    if (!multitemplate) return;
    pb_multitemplate_instance *instance = multitemplate->first;
    while (instance) {
        // Read before the instance is freed, as its memory is gone afterwards.
        pb_multitemplate_instance *next = instance->next;
        free_instance(instance);
        instance = next;
    }
    free_items(multitemplate->global_items);
    lib_free(multitemplate);
}

// The tag must be unused and must not be PB_MULTITEMPLATE_GLOBAL, which addresses the global
// items. These checks come before the limit, so a duplicate tag in a full store is reported as a
// bad argument.
pb_rc pb_multitemplate_add_instance(pb_multitemplate *multitemplate, int32_t tag, pb_template *templ) {
    if (!multitemplate || !templ || tag == PB_MULTITEMPLATE_GLOBAL || find_instance(multitemplate, tag))
        return PB_RC_BAD_ARGUMENT;
    if (multitemplate->count >= PB_MULTITEMPLATE_MAX_INSTANCES) return PB_RC_FAILED;
    auto *instance = static_cast<pb_multitemplate_instance *>(lib_calloc(1, sizeof(pb_multitemplate_instance)));
    if (!instance) return PB_RC_NO_MEMORY;
    instance->tag = tag;
    // The store takes its own reference; the caller keeps and must still release the one it has.
    instance->templ = pb_template_retain(templ);
    append_instance(multitemplate, instance);
    return PB_RC_OK;
}

pb_rc pb_multitemplate_add_instance_no_tag(pb_multitemplate *multitemplate, pb_template *templ, int32_t *tag) {
    if (!multitemplate) return PB_RC_BAD_ARGUMENT;
    // Starting from 0 leaves negative tags out of account: tags -5, 3 and 7 give 8, and an empty
    // store gives 1.
    int32_t largest = 0;
    for (const pb_multitemplate_instance *i = multitemplate->first; i; i = i->next)
        if (i->tag > largest) largest = i->tag;
    int32_t chosen;
    if (largest < INT32_MAX) {
        chosen = largest + 1;
    } else {
        // No next tag: the smallest free positive tag, which exists among 1..256 since a store
        // holds at most 255 instances.
        chosen = 1;
        while (find_instance(multitemplate, chosen)) ++chosen;
    }
    // Set before the instance is added, so it holds a value even if adding fails; the return code
    // decides whether the tag is in use.
    if (tag) *tag = chosen;
    return pb_multitemplate_add_instance(multitemplate, chosen, templ);
}

pb_rc pb_multitemplate_update_instance(pb_multitemplate *multitemplate, pb_template *templ, int32_t tag) {
    if (!multitemplate || !templ) return PB_RC_BAD_ARGUMENT;
    pb_multitemplate_instance *instance = find_instance(multitemplate, tag);
    if (!instance) return PB_RC_NOT_FOUND;
    // Setting the same template again must change nothing: releasing it first could destroy it, if
    // the store held the last reference, before it was retained again.
    if (instance->templ != templ) {
        pb_template_delete(instance->templ);
        instance->templ = pb_template_retain(templ);
    }
    return PB_RC_OK;
}

pb_rc pb_multitemplate_remove_instance(pb_multitemplate *multitemplate, int32_t tag) {
    if (!multitemplate) return PB_RC_BAD_ARGUMENT;
    pb_multitemplate_instance *previous = nullptr;
    for (pb_multitemplate_instance *i = multitemplate->first; i; previous = i, i = i->next) {
        if (i->tag != tag) continue;
        if (previous)
            previous->next = i->next;
        else
            multitemplate->first = i->next;
        // When the last instance goes, its predecessor takes over. For a sole instance that is
        // null, which the next append needs to see.
        if (multitemplate->last == i) multitemplate->last = previous;
        multitemplate->count--;
        free_instance(i);
        return PB_RC_OK;
    }
    return PB_RC_NOT_FOUND;
}

pb_rc pb_multitemplate_remove_all_instances(pb_multitemplate *multitemplate) {
    if (!multitemplate) return PB_RC_BAD_ARGUMENT;
    while (multitemplate->first) pb_multitemplate_remove_instance(multitemplate, multitemplate->first->tag);
    return PB_RC_OK;
}

// The returned template carries a new reference that the caller must release.
pb_template *pb_multitemplate_get_instance(const pb_multitemplate *multitemplate, int32_t tag) {
    if (!multitemplate) return nullptr;
    pb_multitemplate_instance *instance = find_instance(multitemplate, tag);
    return instance ? pb_template_retain(instance->templ) : nullptr;
}

pb_template *pb_multitemplate_get_instance_for_index(const pb_multitemplate *multitemplate, int32_t index,
                                                     int32_t *tag) {
    if (!multitemplate) return nullptr;
    const pb_multitemplate_instance *instance = multitemplate->first;
    // A negative index skips the loop and yields the first instance; one past the end runs off the
    // list and yields null, leaving the tag untouched.
    for (int32_t i = 0; instance && i < index; ++i) instance = instance->next;
    if (!instance) return nullptr;
    if (tag) *tag = instance->tag;
    return pb_template_retain(instance->templ);
}

uint8_t pb_multitemplate_get_nbr_of_instances(const pb_multitemplate *multitemplate) {
    return multitemplate ? multitemplate->count : 0;
}

// Steps through the instances: start with PB_MULTITEMPLATE_GLOBAL and pass the tag back in until 0
// is returned. At the end, or for an unknown tag, the value is left as it was. Removing the
// current instance between calls ends the walk, because its successor is found through it.
int pb_multitemplate_next_tag(const pb_multitemplate *multitemplate, int32_t *tag) {
    if (!multitemplate || !tag) return 0;
    const pb_multitemplate_instance *next = nullptr;
    if (*tag == PB_MULTITEMPLATE_GLOBAL) {
        next = multitemplate->first;
    } else if (const pb_multitemplate_instance *current = find_instance(multitemplate, *tag)) {
        next = current->next;
    }
    if (!next) return 0;
    *tag = next->tag;
    return 1;
}

// Copies the bytes, so the caller's buffer may go afterwards. An absent instance is reported
// before a bad item tag, and a tag already present is refused.
pb_rc pb_multitemplate_add_metadata(pb_multitemplate *multitemplate, int32_t instance_tag, int32_t item_tag,
                                    const uint8_t *data, uint16_t length) {
    if (!multitemplate) return PB_RC_BAD_ARGUMENT;
    pb_multitemplate_item **list = find_list(multitemplate, instance_tag);
    if (!list) return PB_RC_NOT_FOUND;
    // Only the low byte of an item tag is encoded: a wider tag would come back as another.
    if (item_tag < 1 || item_tag > 255 || (!data && length)) return PB_RC_BAD_ARGUMENT;
    return push_item(list, item_tag, data, length);
}

// The pointer belongs to the store and lasts until the item is removed or the store deleted. An
// empty item gives null and length 0, the same answer as a missing one.
const uint8_t *pb_multitemplate_get_metadata(const pb_multitemplate *multitemplate, int32_t instance_tag,
                                             int32_t item_tag, uint16_t *length) {
    if (length) *length = 0;
    if (!multitemplate) return nullptr;
    const pb_multitemplate_item *item = find_item(multitemplate, instance_tag, item_tag);
    if (!item) return nullptr;
    if (length) *length = item->length;
    return item->data;
}

int pb_multitemplate_next_metadata(const pb_multitemplate *multitemplate, int32_t instance_tag, int32_t *item_tag) {
    if (!multitemplate || !item_tag) return 0;
    const pb_multitemplate_item *const *list = find_list(multitemplate, instance_tag);
    if (!list) return 0;
    const pb_multitemplate_item *next = nullptr;
    // Zero can mark the start because items cannot be added with a tag below 1.
    if (*item_tag == 0) {
        next = *list;
    } else if (const pb_multitemplate_item *current = find_item(multitemplate, instance_tag, *item_tag)) {
        next = current->next;
    }
    if (!next) return 0;
    *item_tag = next->tag;
    return 1;
}

pb_rc pb_multitemplate_remove_metadata(pb_multitemplate *multitemplate, int32_t instance_tag, int32_t item_tag) {
    if (!multitemplate) return PB_RC_BAD_ARGUMENT;
    pb_multitemplate_item **list = find_list(multitemplate, instance_tag);
    pb_multitemplate_item **link = list ? find_item_link(list, item_tag) : nullptr;
    if (!link) return PB_RC_NOT_FOUND;
    pb_multitemplate_item *item = *link;
    *link = item->next;
    // Without this, freeing the item would take the rest of the list with it.
    item->next = nullptr;
    free_items(item);
    return PB_RC_OK;
}

pb_rc pb_multitemplate_copy_metadata(const pb_multitemplate *source, pb_multitemplate *destination,
                                     int32_t instance_tag, int32_t item_tag) {
    if (!source || !destination) return PB_RC_BAD_ARGUMENT;
    const pb_multitemplate_item *item = find_item(source, instance_tag, item_tag);
    // Nothing to copy counts as success, so callers can pass on optional items without testing for
    // them.
    if (!item || item->length == 0) return PB_RC_OK;
    pb_multitemplate_item **list = find_list(destination, instance_tag);
    if (!list) return PB_RC_NOT_FOUND;
    // The destination gets its own copy of the bytes. If it already has this item the call fails
    // with a bad argument and the existing item stays.
    return push_item(list, item->tag, item->data, item->length);
}

// Must agree byte for byte with what encoding writes, since the buffer is allocated from it. The
// sum is kept in 64 bits so that the encoder can detect a blob too large for a 32-bit size.
uint64_t pb_multitemplate_encode_size(const pb_multitemplate *multitemplate) {
    if (!multitemplate) return 0;
    uint64_t size = PB_MULTITEMPLATE_HEADER_SIZE + list_bytes(multitemplate->global_items, nullptr);
    for (const pb_multitemplate_instance *i = multitemplate->first; i; i = i->next)
        size += PB_MULTITEMPLATE_INSTANCE_HEADER_SIZE + uint64_t{pb_template_get_data_size(i->templ)} +
                list_bytes(i->items, nullptr);
    return size;
}

pb_rc pb_multitemplate_encode(const pb_multitemplate *multitemplate, pb_template **out) {
    if (out) *out = nullptr;
    if (!multitemplate || !out) return PB_RC_BAD_ARGUMENT;
    // Everything that could be cut short by a one-byte field is checked before the buffer is
    // allocated: item counts here and below, and template types along with them.
    if (!list_encodable(multitemplate->global_items)) return PB_RC_FAILED;
    for (const pb_multitemplate_instance *i = multitemplate->first; i; i = i->next) {
        const int32_t type = pb_template_get_type(i->templ);
        if (!list_encodable(i->items) || type < 0 || type > 255) return PB_RC_FAILED;
    }
    const uint64_t size = pb_multitemplate_encode_size(multitemplate);
    if (size > UINT32_MAX) return PB_RC_FAILED;

    auto *buffer = static_cast<uint8_t *>(lib_malloc(static_cast<size_t>(size)));
    if (!buffer) return PB_RC_NO_MEMORY;
    uint8_t *at = buffer;
    memcpy(at, kMagic, 4);
    // The decoder insists on this byte being zero.
    at[4] = 0;
    at[5] = kWriterVersion;
    at[6] = kCountNotGiven;
    uint32_t globals;
    list_bytes(multitemplate->global_items, &globals);
    at[7] = static_cast<uint8_t>(globals);
    at = write_items(at + PB_MULTITEMPLATE_HEADER_SIZE, multitemplate->global_items);
    // No end marker is written after the last instance; the end of the blob ends the list for the
    // reader.
    for (const pb_multitemplate_instance *i = multitemplate->first; i; i = i->next) {
        uint32_t items;
        list_bytes(i->items, &items);
        put_be32(at, i->tag == -1 ? kBlobTagMinusOne : static_cast<uint32_t>(i->tag));
        at[4] = static_cast<uint8_t>(items);
        at[5] = static_cast<uint8_t>(pb_template_get_type(i->templ));
        const uint32_t n = pb_template_get_data_size(i->templ);
        put_be32(at + 6, n);
        at += PB_MULTITEMPLATE_INSTANCE_HEADER_SIZE;
        if (n) memcpy(at, pb_template_get_data(i->templ), n);
        at = write_items(at + n, i->items);
    }

    *out = pb_template_create_mre(PB_TEMPLATE_TYPE_MULTI, buffer, static_cast<uint32_t>(size), 1, free_mem, buffer);
    // Once created, the template owns the buffer and frees it through free_mem; if creation fails
    // it must be freed here.
    if (!*out) {
        lib_free(buffer);
        return PB_RC_NO_MEMORY;
    }
    return PB_RC_OK;
}

// Hands out a store only after the whole blob has been read; on any failure the output stays null.
// The caller deletes the store.
pb_rc pb_multitemplate_decode(pb_template *templ, pb_multitemplate **out) {
    if (out) *out = nullptr;
    if (!templ || !out) return PB_RC_BAD_ARGUMENT;
    if (pb_template_get_type(templ) != PB_TEMPLATE_TYPE_MULTI) return PB_RC_FAILED;
    const uint8_t *data = pb_template_get_data(templ);
    const uint32_t size = pb_template_get_data_size(templ);
    // The size is tested first so that the magic and version bytes are known to exist.
    if (size < PB_MULTITEMPLATE_HEADER_SIZE || memcmp(data, kMagic, 4) != 0 || data[4] != 0 || data[5] < 1 ||
        data[5] > 3)
        return PB_RC_REFUSED;

    pb_multitemplate *store = pb_multitemplate_create();
    if (!store) return PB_RC_NO_MEMORY;
    const pb_rc rc = decode_blob(templ, store);
    if (rc != PB_RC_OK) {
        pb_multitemplate_delete(store);
        return rc;
    }
    *out = store;
    return PB_RC_OK;
}

// Decodes the entire blob to translate a verifier's index into an instance tag. A blob that cannot
// be decoded, a refused manager record or an index with no instance behind it gives
// PB_MULTITEMPLATE_NO_TAG, while a negative index is taken as 0.
int32_t pb_multitemplate_get_subtemplate_tag(pb_template *templ, int32_t index) {
    pb_multitemplate *store = nullptr;
    if (pb_multitemplate_decode(templ, &store) != PB_RC_OK) return PB_MULTITEMPLATE_NO_TAG;
    uint16_t length = 0;
    const uint8_t *record =
        pb_multitemplate_get_metadata(store, PB_MULTITEMPLATE_GLOBAL, PB_MT_ITEM_MANAGER_RECORD, &length);
    int32_t tag = PB_MULTITEMPLATE_NO_TAG;
    // The index counts the instances that take part in verification, as the manager hands them
    // to the verifiers; counting every instance would name another one whenever an unenrolled
    // or update-marked instance stands before the match.
    if (!halvo::detail::record_refused(record, length))
        if (const pb_multitemplate_instance *found = halvo::detail::verifiable_at(store, index < 0 ? 0 : index))
            tag = found->tag;
    // The record and the instance found both live in the store, so it is deleted only after the
    // tag has been copied out.
    pb_multitemplate_delete(store);
    return tag;
}
