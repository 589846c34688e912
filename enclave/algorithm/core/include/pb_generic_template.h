#ifndef HALVO_PB_GENERIC_TEMPLATE_H
#define HALVO_PB_GENERIC_TEMPLATE_H

#include <stdint.h>

struct pb_template;

// Generic container (template type 84): up to ten templates of different types, each with
// its CRC-32. Big-endian bytes:
//   0 "GENERIC" 00, 8 version, 9 count (0..10), 10 header CRC,
//   14 entries {u16 type (never 0), u32 size s, u32 CRC-32 of the data, s data bytes},
//   end - 4 "FOOF".
// The header CRC is pb_crc32 over a zeroed 114-byte block holding the version, the count
// and the ten-byte headers of the entries in order.

constexpr int GENERIC_TEMPLATE_MAX_ENTRIES = 10;
constexpr int PB_TEMPLATE_TYPE_GENERIC = 84;

struct generic_template_entry {
    uint16_t type;
    uint32_t size;
    const uint8_t *data;  // into the parsed template's bytes, or caller memory being added
    uint32_t crc;
};

// Parsed container: one lib_malloc record that owns nothing; free it with lib_free. Its
// entries point into the source template, which must outlive it.
struct generic_template {
    uint8_t version;
    uint8_t count;
    uint32_t header_crc;  // as stored
    generic_template_entry entries[GENERIC_TEMPLATE_MAX_ENTRIES];
};

// Null template or null data: an empty record (version 0, count 0). Any format error, or no
// memory for the record: null. The reader checks neither CRC.
generic_template *deserialize_template(const pb_template *templ);
// New type-84 template (one reference), or null when the version is not 1, an entry has type
// 0 or misses its data, the total exceeds 32 bits, or memory runs out. Entry CRCs are
// written as recorded.
pb_template *serialize_template(const generic_template *container);

// 1 valid, 0 not. Level 0 checks magic and trailer only, 1 also parses and checks the header
// CRC, 2 also the entry CRCs; a negative level checks like 0 but needs a successful parse.
int pb_template_generic_verify_integrity(const pb_template *templ, int level);
// First entry of the type (low 16 bits compared): its data (into the template's bytes) and
// size. 0; 2 without outputs; 3 when the container does not parse; 6 no such entry.
int pb_template_generic_extract(const pb_template *templ, int32_t type, const uint8_t **data, uint32_t *size);
// 1 when an entry of the type is present, even an empty one; 0 otherwise.
int pb_template_generic_has_data(const pb_template *templ, int32_t type);
// 0 only for a container that parses and holds at least one entry.
int pb_template_generic_is_empty(const pb_template *templ);
// New container with the entry of the type replaced in place or appended (a copy of data);
// it takes the source's image. Null for an unparsable source, a full container (even for a
// replacement), type 0 or no memory. A null source is an empty container.
pb_template *pb_template_generic_insert(const pb_template *templ, int32_t type, const uint8_t *data, uint32_t size);
// New container without the first entry of the type (the last entry moves into its slot);
// the removed entry is reported through the optional outputs (into the source's bytes).
pb_template *pb_template_generic_remove(const pb_template *templ, int32_t type, const uint8_t **data, uint32_t *size);

// Parses container bytes into *out without allocating; false on any format error.
bool generic_template_parse(const uint8_t *data, uint32_t size, generic_template *out);

#endif
