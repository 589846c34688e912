/*
 * Parses, sizes and writes the packed spectral record: a header, the cell grid, then optional
 * extension, global and quality parts. Parsing copies no cells; the pointers it hands out lead
 * into the caller's record, which has to outlive them. To build a record, write the header, fill
 * in the parts and seal last, as the seal covers all bytes. A grid can also be spread onto a
 * canvas with padded rows.
 */
#include "pb_spectral_template.h"

#include <string.h>

namespace {

uint8_t xor_of(const uint8_t *bytes, uint32_t length) {
    uint8_t x = 0;
    for (uint32_t i = 0; i < length; ++i) x ^= bytes[i];
    return x;
}

template <typename T>
void put(T *out, T value) {
    // Outputs are optional: a null pointer skips the store.
    if (out) *out = value;
}

}  // namespace

int verify_unpack_template(const uint8_t *record, uint16_t length, uint8_t *columns, uint8_t *rows, uint8_t *cell_size,
                           uint16_t *resolution, const uint8_t **cells, const uint8_t **extension, uint8_t *quality,
                           const uint8_t **global) {
    if (!record || length < PB_SPECTRAL_HEADER_SIZE) return 1;
    if (record[0] != PB_SPECTRAL_MAGIC_0 || record[1] != PB_SPECTRAL_MAGIC_1 || record[2] != PB_SPECTRAL_VERSION)
        return 1;
    put<uint8_t>(quality, 0);
    // A record with both check bytes 0, as the header writer leaves them, is taken without the XOR
    // test; otherwise all its bytes must XOR to 0.
    if ((record[PB_SPECTRAL_OFFSET_CHECK_1] | record[PB_SPECTRAL_OFFSET_CHECK_2]) != 0 && xor_of(record, length) != 0)
        return 1;

    const uint8_t w = record[PB_SPECTRAL_OFFSET_COLUMNS];
    const uint8_t h = record[PB_SPECTRAL_OFFSET_ROWS];
    const uint8_t size = record[PB_SPECTRAL_OFFSET_CELL_SIZE];
    const uint16_t dpi =
        uint16_t(record[PB_SPECTRAL_OFFSET_RESOLUTION] << 8 | record[PB_SPECTRAL_OFFSET_RESOLUTION + 1]);
    put(columns, w);
    put(rows, h);
    put(cell_size, size);
    put(resolution, dpi);
    put(cells, record + PB_SPECTRAL_HEADER_SIZE);
    // The outputs above are already stored at this point, so after a return of 1 they may hold
    // values of a rejected record.
    if (size == 0 || dpi == 0) return 1;

    // 32-bit sizes: 10 + 2 W H alone reaches 130060, so a 16-bit form would wrap and let a
    // short record pass.
    const uint32_t cell_count = uint32_t{w} * h;
    const uint32_t grid_end = PB_SPECTRAL_HEADER_SIZE + PB_SPECTRAL_CELL_BYTES * cell_count;
    if (length < grid_end) return 1;
    uint32_t rest = length - grid_end;

    const uint32_t extension_bytes = PB_SPECTRAL_EXTENSION_BYTES_PER_CELL * cell_count;
    // No flag says which parts follow the grid: the remaining length alone decides, with the
    // extension tried first. A grid of 0 cells needs 0 extension bytes, so its extension pointer
    // is set although there is no extension data.
    if (rest >= extension_bytes) {
        put(extension, record + grid_end);
        rest -= extension_bytes;
    } else {
        put<const uint8_t *>(extension, nullptr);
    }
    if (rest > PB_SPECTRAL_GLOBAL_SIZE - 1) {
        put(global, record + length - rest);
        rest -= PB_SPECTRAL_GLOBAL_SIZE;
    } else {
        put<const uint8_t *>(global, nullptr);
    }
    // A single byte left over is the quality; more than one fits no layout and rejects the record.
    if (rest == 1) {
        put(quality, record[length - 1]);
        return 0;
    }
    return rest == 0 ? 0 : 1;
}

int pb_spectral_record_unpack(const uint8_t *record, uint16_t length, pb_spectral_record *out) {
    pb_spectral_record r{};
    const int rc = verify_unpack_template(record, length, &r.columns, &r.rows, &r.cell_size, &r.resolution, &r.cells,
                                          &r.extension, &r.quality, &r.global);
    if (out) *out = r;
    return rc;
}

// Has to follow the same layout as verify_unpack_template. A 10 x 10 grid with quality takes 10 +
// 200 + 1 = 211 bytes; large grids exceed the 16-bit length the parser takes.
uint32_t pb_spectral_record_size(uint8_t columns, uint8_t rows, bool extension, bool global, bool quality) {
    const uint32_t cells = uint32_t{columns} * rows;
    return PB_SPECTRAL_HEADER_SIZE + PB_SPECTRAL_CELL_BYTES * cells +
           (extension ? PB_SPECTRAL_EXTENSION_BYTES_PER_CELL * cells : 0) + (global ? PB_SPECTRAL_GLOBAL_SIZE : 0) +
           (quality ? 1 : 0);
}

void pb_spectral_record_write_header(uint8_t *record, uint8_t cell_size, uint16_t resolution, uint8_t columns,
                                     uint8_t rows) {
    record[0] = PB_SPECTRAL_MAGIC_0;
    record[1] = PB_SPECTRAL_MAGIC_1;
    record[2] = PB_SPECTRAL_VERSION;
    record[PB_SPECTRAL_OFFSET_CELL_SIZE] = cell_size;
    // High byte first, as the parser reads it: 500 is stored as 1, 244.
    record[PB_SPECTRAL_OFFSET_RESOLUTION] = uint8_t(resolution >> 8);
    record[PB_SPECTRAL_OFFSET_RESOLUTION + 1] = uint8_t(resolution);
    record[PB_SPECTRAL_OFFSET_COLUMNS] = columns;
    record[PB_SPECTRAL_OFFSET_ROWS] = rows;
    record[PB_SPECTRAL_OFFSET_CHECK_1] = 0;
    record[PB_SPECTRAL_OFFSET_CHECK_2] = 0;
}

void pb_spectral_record_seal(uint8_t *record, uint32_t length) {
    record[PB_SPECTRAL_OFFSET_CHECK_1] = 0;
    record[PB_SPECTRAL_OFFSET_CHECK_2] = 0;
    // Both check bytes are 0 while the XOR is taken, so storing the result brings the XOR of the
    // whole record to 0, as the parser wants.
    record[PB_SPECTRAL_OFFSET_CHECK_2] = xor_of(record, length);
}

uint32_t align8_feature_canvas(const uint8_t *cells, uint8_t columns, uint8_t rows, uint8_t *canvas) {
    const uint32_t row_bytes = pb_spectral_canvas_row_bytes(columns);
    const uint32_t grid_row_bytes = PB_SPECTRAL_CELL_BYTES * columns;
    // The canvas must hold row_bytes * rows bytes. Frequency 0 marks an invalid cell, so the
    // cleared padding does not count in comparisons.
    memset(canvas, 0, row_bytes * rows);
    if (grid_row_bytes != 0)
        for (uint32_t i = 0; i < rows; ++i) memcpy(canvas + i * row_bytes, cells + i * grid_row_bytes, grid_row_bytes);
    return row_bytes * rows;
}
