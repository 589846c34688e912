#ifndef HALVO_PB_ANSI378_H
#define HALVO_PB_ANSI378_H

// ANSI INCITS 378 finger minutiae records, version " 20" (functions _v2) and "030" (_v3),
// and their conversion into ISO/IEC 19794-2 records. Same conventions and result codes as
// pb_iso19794.h: big-endian records from the library heap, readers bounded by the size
// they are given. The minutia direction is stored in units of 2 degrees (0 to 179).

#include <stdint.h>

#include "minutiae.h"
#include "pb_iso19794.h"

// Writers: 5 when resolution is not 197 (nothing allocated), 9 out of memory, else 0 with
// the record in *record and, when length is not null, its size in *length.
int pb_minutiastruct_to_ansi378_v2(const minutiae_set *set, uint8_t **record, uint64_t *length);
int pb_minutiastruct_to_ansi378(const minutiae_set *set, uint8_t **record, uint64_t *length);
int pb_minutiastruct_to_ansi378_v3(const minutiae_set *set, uint8_t **record, uint64_t *length);

// Readers: fill minutiae, count, rows, cols, resolution, product_id, finger_position,
// impression_type (its low 4 bits) and image_quality. 4 wrong version or inconsistent
// lengths, 13 bad resolutions.
int pb_ansi378_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set);
int pb_ansi378_v2_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set);
int pb_ansi378_v3_to_minutiastruct(const uint8_t *record, uint32_t size, minutiae_set *set);

// ANSI record (either version) to an ISO/IEC 19794-2 record of the 2005 (_v2) or 2011 (_v3)
// edition, keeping the first max_minutiae minutiae (a negative maximum keeps none).
int pb_convert_ansi378_to_iso19794_2_v2(const uint8_t *ansi, uint32_t size, int32_t max_minutiae, uint8_t **iso);
int pb_convert_ansi378_to_iso19794_2(const uint8_t *ansi, uint32_t size, int32_t max_minutiae, uint8_t **iso);
int pb_convert_ansi378_to_iso19794_2_v3(const uint8_t *ansi, uint32_t size, int32_t max_minutiae, uint8_t **iso);

#endif
