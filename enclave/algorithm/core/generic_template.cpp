/*
 * Parses, writes, checks and edits a container of typed entries framed by a magic and a trailer,
 * with one CRC over the headers and one per payload. A parsed container is a view: its entries
 * point into the template's bytes, so the template must outlive it and every pointer handed out
 * from it. Edits parse the source, change the view and serialise it into a new template, leaving
 * the source's bytes alone. Parsing tests structure only; CRCs are compared solely by the
 * integrity check.
 */
#include "pb_generic_template.h"

#include <string.h>

#include "detail/pb_big_endian.h"
#include "detail/pb_generic_template_detail.h"
#include "lib_memory.h"
#include "pb_crc32.h"
#include "pb_rc.h"
#include "pb_template.h"

using halvo::detail::find_entry;
using halvo::detail::get_be16;
using halvo::detail::get_be32;
using halvo::detail::parse_template;
using halvo::detail::put_be16;
using halvo::detail::put_be32;

namespace {

constexpr uint8_t kMagic[8] = {'G', 'E', 'N', 'E', 'R', 'I', 'C', 0x00};
constexpr uint8_t kTrailer[4] = {'F', 'O', 'O', 'F'};
constexpr uint32_t kHeaderSize = 14;       // magic, version, count, header CRC
constexpr uint32_t kEntryHeaderSize = 10;  // type, size, CRC
// 14 + 4 = 18 bytes, the size of a container without entries and the least the parser accepts.
constexpr uint32_t kFrameSize = kHeaderSize + sizeof kTrailer;
// The header CRC block has room for the version, the count and ten entry headers plus
// twelve bytes that stay zero; its size is part of the format.
constexpr uint32_t kCrcBlockSize = 114;

void put_entry_header(uint8_t *p, const generic_template_entry &e) {
    put_be16(p, e.type);
    put_be32(p + 2, e.size);
    put_be32(p + 6, e.crc);
}

// Packs the entry headers without their payloads, which are covered indirectly through the CRC in
// each header. Ten entries fill 2 + 10 x 10 = 102 of the 114 bytes. The count must have been
// checked against the maximum beforehand, or the writes would leave the block.
uint32_t header_crc(const generic_template &g, uint8_t version) {
    uint8_t block[kCrcBlockSize] = {};
    block[0] = version;
    block[1] = g.count;
    for (uint32_t i = 0; i < g.count; ++i) put_entry_header(block + 2 + i * kEntryHeaderSize, g.entries[i]);
    return pb_crc32(block, kCrcBlockSize);
}

// Resets the optional outputs of an entry.
void clear_outputs(const uint8_t **data, uint32_t *size) {
    if (data) *data = nullptr;
    if (size) *size = 0;
}

// Serialises an edited container into a new template that takes the source's image.
pb_template *serialize_edited(generic_template &g, const pb_template *source) {
    // The writer accepts version 1 only, while a parsed container keeps whatever version byte it
    // was read with.
    g.version = 1;
    pb_template *result = serialize_template(&g);
    if (result && source) pb_template_set_image(result, pb_template_get_image(source));
    return result;
}

}  // namespace

// Fills the output only when the whole container is well formed; on failure it stays untouched.
bool generic_template_parse(const uint8_t *data, uint32_t size, generic_template *out) {
    if (data == nullptr || out == nullptr || size < kFrameSize || memcmp(data, kMagic, sizeof kMagic) != 0)
        return false;
    generic_template g{};
    g.version = data[8];
    g.count = data[9];
    g.header_crc = get_be32(data + 10);
    if (g.count > GENERIC_TEMPLATE_MAX_ENTRIES) return false;
    // With one 5-byte payload, the entry header is at 14, the data at 24 and the trailer at 29,
    // for 33 bytes in total. Offset never passes size, so the subtractions cannot wrap.
    uint32_t offset = kHeaderSize;
    for (uint32_t i = 0; i < g.count; ++i) {
        // Compare against what remains; offset + size could wrap.
        if (size - offset < kEntryHeaderSize) return false;
        const uint8_t *h = data + offset;
        generic_template_entry &e = g.entries[i];
        e.type = get_be16(h);
        e.size = get_be32(h + 2);
        e.crc = get_be32(h + 6);
        if (e.type == 0) return false;
        offset += kEntryHeaderSize;
        if (e.size > size - offset) return false;
        // An entry of size 0 still gets a non-null pointer, to the byte where the next header or
        // the trailer begins.
        e.data = data + offset;
        offset += e.size;
    }
    // Exactly the trailer must remain, so extra bytes before or after it are refused.
    if (size - offset != sizeof kTrailer || memcmp(data + offset, kTrailer, sizeof kTrailer) != 0) return false;
    *out = g;
    return true;
}

// The caller owns the returned record but not the payloads, which stay inside the template. Null
// means a malformed container or a failed allocation.
generic_template *deserialize_template(const pb_template *templ) {
    generic_template parsed;
    if (!parse_template(templ, &parsed)) return nullptr;
    generic_template *record = static_cast<generic_template *>(lib_malloc(sizeof(generic_template)));
    if (record) *record = parsed;
    return record;
}

pb_template *serialize_template(const generic_template *container) {
    if (container == nullptr || container->version != 1 || container->count > GENERIC_TEMPLATE_MAX_ENTRIES)
        return nullptr;
    // Summed in 64 bits because entry sizes can together exceed 32 bits; a wrapped total would
    // make the buffer too small for the copies below.
    uint64_t total = kFrameSize;
    for (uint32_t i = 0; i < container->count; ++i) {
        const generic_template_entry &e = container->entries[i];
        // The reader refuses type 0; so does the writer, rather than write what cannot be read.
        if (e.type == 0 || (e.size != 0 && e.data == nullptr)) return nullptr;
        total += kEntryHeaderSize + uint64_t{e.size};
    }
    if (total > 0xFFFFFFFFu) return nullptr;
    uint8_t *buffer = static_cast<uint8_t *>(lib_malloc(static_cast<size_t>(total)));
    if (buffer == nullptr) return nullptr;
    memcpy(buffer, kMagic, sizeof kMagic);
    buffer[8] = 1;
    buffer[9] = container->count;
    put_be32(buffer + 10, header_crc(*container, 1));
    uint32_t offset = kHeaderSize;
    for (uint32_t i = 0; i < container->count; ++i) {
        const generic_template_entry &e = container->entries[i];
        // The payload CRC is written as the entry carries it, not recomputed, so a payload damaged
        // before an edit still fails the level 2 check afterwards.
        put_entry_header(buffer + offset, e);
        offset += kEntryHeaderSize;
        if (e.size != 0) memcpy(buffer + offset, e.data, e.size);
        offset += e.size;
    }
    memcpy(buffer + offset, kTrailer, sizeof kTrailer);
    pb_template *result = pb_template_create(PB_TEMPLATE_TYPE_GENERIC, buffer, static_cast<uint32_t>(total));
    lib_free(buffer);
    return result;
}

// Level 0 looks at the magic and trailer alone, level 1 adds the parse and the header CRC, and
// level 2 adds every payload CRC.
int pb_template_generic_verify_integrity(const pb_template *templ, int level) {
    if (templ == nullptr) return 0;
    const uint8_t *data = pb_template_get_data(templ);
    const uint32_t size = pb_template_get_data_size(templ);
    if (data == nullptr || size < sizeof kMagic || memcmp(data, kMagic, sizeof kMagic) != 0 ||
        memcmp(data + size - sizeof kTrailer, kTrailer, sizeof kTrailer) != 0)
        return 0;
    if (level == 0) return 1;
    generic_template g;
    if (!generic_template_parse(data, size, &g)) return 0;
    if (level >= 1 && header_crc(g, g.version) != g.header_crc) return 0;
    if (level >= 2) {
        for (uint32_t i = 0; i < g.count; ++i) {
            if (pb_crc32(g.entries[i].data, g.entries[i].size) != g.entries[i].crc) return 0;
        }
    }
    return 1;
}

int pb_template_generic_extract(const pb_template *templ, int32_t type, const uint8_t **data, uint32_t *size) {
    // Cleared before any test, so a caller that ignores the return code sees null and 0 rather
    // than stale values.
    clear_outputs(data, size);
    if (data == nullptr || size == nullptr) return PB_RC_BAD_ARGUMENT;
    generic_template g;
    // A null template parses as an empty container and so ends in PB_RC_NOT_FOUND; PB_RC_REFUSED
    // means malformed bytes.
    if (!parse_template(templ, &g)) return PB_RC_REFUSED;
    const int i = find_entry(g, type);
    if (i < 0) return PB_RC_NOT_FOUND;
    *data = g.entries[i].data;
    *size = g.entries[i].size;
    return PB_RC_OK;
}

int pb_template_generic_has_data(const pb_template *templ, int32_t type) {
    generic_template g;
    return parse_template(templ, &g) && find_entry(g, type) >= 0 ? 1 : 0;
}

// Null and malformed templates also count as empty, so a result of 1 does not show that the
// container can be read.
int pb_template_generic_is_empty(const pb_template *templ) {
    generic_template g;
    return templ != nullptr && parse_template(templ, &g) && g.count > 0 ? 0 : 1;
}

pb_template *pb_template_generic_insert(const pb_template *templ, int32_t type, const uint8_t *data, uint32_t size) {
    generic_template g;
    if (!parse_template(templ, &g) || g.count >= GENERIC_TEMPLATE_MAX_ENTRIES) return nullptr;
    // Tested after narrowing to 16 bits: 0x10000 becomes 0 and is refused, while 0x10005 is stored
    // as type 5.
    if (static_cast<uint16_t>(type) == 0 || (data == nullptr && size != 0)) return nullptr;
    // An existing entry of the type is replaced in its place; otherwise the new one goes at the
    // end. The view borrows the caller's data until serialisation copies it into the output
    // buffer.
    int i = find_entry(g, type);
    if (i < 0) i = g.count++;
    g.entries[i] = generic_template_entry{static_cast<uint16_t>(type), size, data, pb_crc32(data, size)};
    return serialize_edited(g, templ);
}

pb_template *pb_template_generic_remove(const pb_template *templ, int32_t type, const uint8_t **data, uint32_t *size) {
    clear_outputs(data, size);
    generic_template g;
    if (!parse_template(templ, &g)) return nullptr;
    const int i = find_entry(g, type);
    if (i < 0) return nullptr;
    // Taken before the slot is overwritten. These pointers lead into the source template, not the
    // result, and last only as long as the source's bytes.
    if (data) *data = g.entries[i].data;
    if (size) *size = g.entries[i].size;
    // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
    g.entries[i] = g.entries[g.count - 1];
    --g.count;
    pb_template *result = serialize_edited(g, templ);
    if (result == nullptr) clear_outputs(data, size);
    return result;
}
