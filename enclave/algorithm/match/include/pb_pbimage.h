#ifndef HALVO_PB_PBIMAGE_H
#define HALVO_PB_PBIMAGE_H

#include <stdint.h>

#include "pb_rc.h"

// "PBIT" grey image (template type 71), all multi-byte fields big-endian:
//   0 "PBIT", 4 0x00, 5 version 1, 6 rows, 8 cols, 10 vertical dpi, 12 horizontal dpi,
//   14 impression type (low byte), 15 rows x cols 8-bit pixels, row-major.
// The size is exactly 15 + rows x cols.

constexpr uint32_t PB_PBIMAGE_HEADER_SIZE = 15;

// Results are pb_rc codes. Writes a new lib_malloc buffer (the caller frees it with
// lib_free). Outputs are cleared first. PB_RC_OK; PB_RC_BAD_ARGUMENT without outputs, or
// without pixels for a non-empty image; PB_RC_NO_MEMORY when the buffer cannot be allocated.
int pb_fusion_pbimage_encode(const uint8_t *pixels, uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                             uint16_t horizontal_resolution, int32_t impression_type, uint8_t **out_data,
                             uint32_t *out_size);

// Splits "PBIT" bytes; pixels points into data at offset 15. Pixels, rows and cols are
// required and cleared first; the resolutions and the impression type are optional. The
// outputs are written only on success. PB_RC_OK; PB_RC_BAD_ARGUMENT without the required
// outputs; PB_RC_MALFORMED for size 14 or less, a wrong magic or version, or a size other
// than 15 + rows x cols.
int pb_fusion_pbimage_to_parts(const uint8_t *data, uint32_t size, const uint8_t **out_pixels, uint16_t *out_rows,
                               uint16_t *out_cols, uint16_t *out_horizontal_resolution,
                               uint16_t *out_vertical_resolution, uint8_t *out_impression_type);

#endif
