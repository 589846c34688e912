/*
 * Packs an image with one byte per pixel into a single flat buffer and reads such a buffer back. A
 * 15-byte header holds the magic, four big-endian 16-bit values (rows, columns, vertical and
 * horizontal resolution) and the impression type; the pixels follow. Encoding allocates a buffer
 * that passes to the caller. Reading allocates nothing: the pixel pointer it returns points into
 * the input, which must outlive it.
 */
#include "pb_pbimage.h"

#include <string.h>

#include "../core/detail/pb_big_endian.h"
#include "lib_memory.h"
#include "pb_rc.h"

using halvo::detail::get_be16;
using halvo::detail::put_be16;

namespace {

constexpr uint8_t kMagic[6] = {'P', 'B', 'I', 'T', 0x00, 0x01};  // magic, 0, version 1

}  // namespace

int pb_fusion_pbimage_encode(const uint8_t *pixels, uint16_t rows, uint16_t cols, uint16_t vertical_resolution,
                             uint16_t horizontal_resolution, int32_t impression_type, uint8_t **out_data,
                             uint32_t *out_size) {
    // Cleared before the argument check, so each failure return leaves null and 0 behind.
    if (out_data) *out_data = nullptr;
    if (out_size) *out_size = 0;
    // 15 + 65535 x 65535 still fits 32 bits.
    const uint32_t area = uint32_t{rows} * cols;
    if (out_data == nullptr || out_size == nullptr || (pixels == nullptr && area != 0)) return PB_RC_BAD_ARGUMENT;
    const uint32_t size = PB_PBIMAGE_HEADER_SIZE + area;
    uint8_t *buffer = static_cast<uint8_t *>(lib_malloc(size));
    if (buffer == nullptr) return PB_RC_NO_MEMORY;
    memcpy(buffer, kMagic, sizeof kMagic);
    put_be16(buffer + 6, rows);
    put_be16(buffer + 8, cols);
    put_be16(buffer + 10, vertical_resolution);
    put_be16(buffer + 12, horizontal_resolution);
    // Keeps the low byte only: 300 would be stored as 44.
    buffer[14] = static_cast<uint8_t>(impression_type);
    if (area != 0) memcpy(buffer + PB_PBIMAGE_HEADER_SIZE, pixels, area);
    *out_data = buffer;
    *out_size = size;
    return PB_RC_OK;
}

int pb_fusion_pbimage_to_parts(const uint8_t *data, uint32_t size, const uint8_t **out_pixels, uint16_t *out_rows,
                               uint16_t *out_cols, uint16_t *out_horizontal_resolution,
                               uint16_t *out_vertical_resolution, uint8_t *out_impression_type) {
    if (out_pixels) *out_pixels = nullptr;
    if (out_rows) *out_rows = 0;
    if (out_cols) *out_cols = 0;
    if (out_pixels == nullptr || out_rows == nullptr || out_cols == nullptr) return PB_RC_BAD_ARGUMENT;
    if (data == nullptr || size < PB_PBIMAGE_HEADER_SIZE || memcmp(data, kMagic, sizeof kMagic) != 0)
        return PB_RC_MALFORMED;
    const uint16_t rows = get_be16(data + 6);
    const uint16_t cols = get_be16(data + 8);
    // The size check above keeps this subtraction from wrapping. The match is exact: a 2 x 3 image
    // takes 21 bytes, and 22 is malformed.
    if (size - PB_PBIMAGE_HEADER_SIZE != uint32_t{rows} * cols) return PB_RC_MALFORMED;
    *out_pixels = data + PB_PBIMAGE_HEADER_SIZE;
    *out_rows = rows;
    *out_cols = cols;
    // The buffer stores vertical first, while this signature lists horizontal first.
    if (out_vertical_resolution) *out_vertical_resolution = get_be16(data + 10);
    if (out_horizontal_resolution) *out_horizontal_resolution = get_be16(data + 12);
    if (out_impression_type) *out_impression_type = data[14];
    return PB_RC_OK;
}
