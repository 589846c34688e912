#ifndef HALVO_PB_ISO19794_H
#define HALVO_PB_ISO19794_H

// ISO/IEC 19794-2 finger minutiae records, 2005 edition (version " 20", functions _v2) and
// 2011 edition (version "030", functions _v3). Records are big-endian byte arrays taken from
// the library heap (lib_malloc); the caller owns a record it is given and frees it with
// lib_free.
//
// Readers take the size of the bytes they are given and never read beyond it; a record
// whose length fields, counts or block lengths contradict that size is refused with 4.

#include <stdint.h>

#include "minutiae.h"

// Result codes of the standard-format functions (their own small set, not pb_rc).
enum {
    PB_FMR_OK = 0,
    PB_FMR_BAD_RECORD = 4,  // not a record of the expected kind, or inconsistent lengths
    PB_FMR_MALFORMED = 5,   // resolution not 197 to write, or a required block is missing
    PB_FMR_NO_MEMORY = 9,
    PB_FMR_BAD_RESOLUTION = 13,  // the record's resolutions differ or are not 197
    PB_FMR_OUT_OF_RANGE = 14,
};

// Writers: the set is not changed; on success the new record is stored in *record. Its
// length is pb_iso19794_2_get_length(record). 5 when resolution is not 197 (nothing
// allocated), 9 out of memory; on failure *record is not touched.
int pb_minutiastruct_to_iso19794_2_v2(const minutiae_set *set, uint8_t **record);
int pb_minutiastruct_to_iso19794_2(const minutiae_set *set, uint8_t **record);
int pb_minutiastruct_to_iso19794_2_v3(const minutiae_set *set, uint8_t **record);

// Total length from offset 8 when the first 8 bytes are a record header, else 0. Reads
// bytes 0 to 11 only; meant for records the library wrote (the writers report no length).
uint32_t pb_iso19794_2_get_length(const uint8_t *record);

// 0 when the bytes are exactly one well-formed record of `size` bytes, else 4.
int pb_is_iso19794_2(const uint8_t *bytes, uint32_t size);

// Readers: fill minutiae, count, rows, cols, resolution, product_id, finger_position,
// impression_type and image_quality. 4 wrong edition or inconsistent lengths, 13 bad
// resolutions. A failing reader may have written rows, cols, resolution and count.
int pb_iso19794_2_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set);
int pb_iso19794_2_v2_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set);
int pb_iso19794_2_v3_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set);

#endif
