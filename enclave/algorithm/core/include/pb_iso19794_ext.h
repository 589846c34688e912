#ifndef HALVO_PB_ISO19794_EXT_H
#define HALVO_PB_ISO19794_EXT_H

// Extended data of ISO/IEC 19794-2 records: core and delta block (type 00 02), zonal quality
// (00 03), orientation field (ED 0F) and ridge-frequency field (ED FF). The area follows the
// last minutia: a 16-bit length of all blocks, then blocks of {16-bit type, 16-bit data
// length, data}. Result codes as in pb_iso19794.h.

#include <stdint.h>

#include "minutiae.h"
#include "pb_iso19794.h"

// Position of the extended data length of the record (2005 rule for a 2005 header, the
// 2011 rule for any other). 4 when the record's length field exceeds size or the position
// lies beyond the record.
int iso19794_2_get_extended_data_reference(const uint8_t *record, uint32_t size, uint32_t *position);

// Adds amount to the 16-bit extended data length (wrapping); 4 as above.
int iso19794_2_increase_extended_data_block_length(uint8_t *record, uint32_t size, uint32_t amount);

// Writers append one block to a record written by pb_minutiastruct_to_iso19794_2* (and
// possibly extended before); the record's length field gives its size. On success the
// record is replaced by a larger copy (the old one freed); on failure it is left as it
// was. 4 header test failed or the extended data area is not at the end of the record,
// 9 out of memory, 14 the blocks would not fit the 16-bit extended data length.
//
// Cores and deltas: either may be null or empty; when both are, nothing is added (0).
// At most 4 points of each are written; angles only for points with angle_valid.
int pb_iso19794_2_extend_ref_points(uint8_t **record, const bal_ref_points *cores, const bal_ref_points *deltas);
// bits_per_cell 1 to 8, else 14 before the record is looked at. Cell values above 100 are
// written as 100.
int pb_iso19794_2_extend_zonal_quality(uint8_t **record, const bal_zonal_quality *quality, int32_t bits_per_cell);
int pb_iso19794_2_extend_orientation_field(uint8_t **record, const bal_feature_field *field);
int pb_iso19794_2_extend_frequency_field(uint8_t **record, const bal_feature_field *field);

// Readers: the first block of their type; the record is not changed. 4 when the record's
// length fields contradict the size, or when the extended data area runs past the record
// or a block on the way to the one looked for runs past the area.
//
// Sets both counts to 0, then fills them from the block (at most 4 points each). 4 header
// test failed or the block's points run past its length, else 0 (also without a block).
int pb_iso19794_2_to_ref_points(const uint8_t *record, uint32_t size, bal_ref_points *cores, bal_ref_points *deltas);
// Fills the grid (data allocated, the caller frees it). 5 the block is shorter than its
// fixed part or its packed cells, or has 0 bits or cell size; 9 out of memory. Without a
// block: rows and cols 0, data a 1-byte allocation, 0.
int pb_iso19794_2_to_quality_field(const uint8_t *record, uint32_t size, bal_zonal_quality *quality);
// Fill block_size, offsets, rows, cols and data (allocated rows x cols bytes); 5 with data
// null when there is no such block, 9 out of memory. flags and fine_data are not touched.
int pb_iso19794_2_to_orientation_field(const uint8_t *record, uint32_t size, bal_feature_field *field);
int pb_iso19794_2_to_frequency_field(const uint8_t *record, uint32_t size, bal_feature_field *field);

#endif
