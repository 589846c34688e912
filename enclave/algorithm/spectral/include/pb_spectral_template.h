#ifndef HALVO_PB_SPECTRAL_TEMPLATE_H
#define HALVO_PB_SPECTRAL_TEMPLATE_H

#include <stdint.h>

// Spectral matcher record (template type 66): a grid of square image cells, each two bytes
// (orientation, frequency), optionally refined by a three-times finer grid, optionally
// followed by a four-byte global-feature block and a quality byte. Multi-byte fields are
// big-endian. The record's length travels beside it as an unsigned 16-bit count.
//
//   offset        width     field
//   0             1         0x5B
//   1             1         0xDA
//   2             1         version, 2
//   3             1         cell size, image pixels (not 0)
//   4             2         resolution, dpi (not 0)
//   6             1         W, cell columns
//   7             1         H, cell rows
//   8             1         check byte 1
//   9             1         check byte 2
//   10            2 W H     cell grid, row-major
//   10 + 2 W H    18 W H    block-feature extension: 3H rows of 3W sub-cells (optional)
//   next          4         global-feature block (optional)
//   last          1         quality byte (optional)
//
// Cells: byte 0 the ridge orientation, 256 units per half turn (a difference of two is a
// signed byte); byte 1 the ridge frequency, 0 marking a cell without ridge information,
// which every matcher ignores. Sub-cell (3i + a, 3j + b) lies inside cell (i, j).
//
// Check bytes: both 0 means no check; otherwise the exclusive-or of every byte of the record
// is 0. Presence of the optional parts is not flagged; the reader takes them greedily from
// the length of the tail (see verify_unpack_template).

constexpr uint8_t PB_SPECTRAL_MAGIC_0 = 0x5B;
constexpr uint8_t PB_SPECTRAL_MAGIC_1 = 0xDA;
constexpr uint8_t PB_SPECTRAL_VERSION = 2;

constexpr uint32_t PB_SPECTRAL_OFFSET_CELL_SIZE = 3;
constexpr uint32_t PB_SPECTRAL_OFFSET_RESOLUTION = 4;
constexpr uint32_t PB_SPECTRAL_OFFSET_COLUMNS = 6;
constexpr uint32_t PB_SPECTRAL_OFFSET_ROWS = 7;
constexpr uint32_t PB_SPECTRAL_OFFSET_CHECK_1 = 8;
constexpr uint32_t PB_SPECTRAL_OFFSET_CHECK_2 = 9;
constexpr uint32_t PB_SPECTRAL_HEADER_SIZE = 10;  // the cell grid starts here

constexpr uint32_t PB_SPECTRAL_CELL_BYTES = 2;
constexpr uint32_t PB_SPECTRAL_EXTENSION_FACTOR = 3;  // sub-cells per cell side
constexpr uint32_t PB_SPECTRAL_EXTENSION_BYTES_PER_CELL = 18;
constexpr uint32_t PB_SPECTRAL_GLOBAL_SIZE = 4;
constexpr uint32_t PB_SPECTRAL_MAX_LENGTH = 0xFFFF;

// Global-feature block: a global finger direction (256 units a full turn) and its weight, a
// second global value and its weight.
constexpr uint32_t PB_SPECTRAL_GLOBAL_DIRECTION = 0;
constexpr uint32_t PB_SPECTRAL_GLOBAL_DIRECTION_WEIGHT = 1;
constexpr uint32_t PB_SPECTRAL_GLOBAL_VALUE = 2;
constexpr uint32_t PB_SPECTRAL_GLOBAL_VALUE_WEIGHT = 3;

// Feature canvas: the in-memory form of a cell grid that the matchers correlate. Every row
// holds the W cells of the grid and then 8 zero (invalid) cells, so that a kernel may read
// eight cells at a time past the end of a row without leaving the canvas.
constexpr uint32_t PB_SPECTRAL_CANVAS_PAD = 8;

inline uint32_t pb_spectral_canvas_row_bytes(uint32_t columns) {
    return PB_SPECTRAL_CELL_BYTES * (columns + PB_SPECTRAL_CANVAS_PAD);
}
inline uint32_t pb_spectral_canvas_bytes(uint32_t columns, uint32_t rows) {
    return pb_spectral_canvas_row_bytes(columns) * rows;
}

// A checked record's parts; the pointers point into the record.
struct pb_spectral_record {
    uint8_t columns;           // W
    uint8_t rows;              // H
    uint8_t cell_size;         // image pixels
    uint16_t resolution;       // dpi
    uint8_t quality;           // 0 when absent
    const uint8_t *cells;      // 2 W H bytes
    const uint8_t *extension;  // 18 W H bytes, or null when absent
    const uint8_t *global;     // 4 bytes, or null when absent
};

// The record check that every reader applies, in this order: length at least 10, magic and
// version (else 1); quality out = 0; the exclusive-or check when a check byte is set (else
// 1); W, H, cell size, resolution and the cell reference out; cell size 0 or resolution 0
// gives 1; the cells must fit; then the tail after the cells is read greedily: the extension
// when at least 18 W H bytes remain, the global block when more than 3 remain, the quality
// byte when exactly one remains; any other tail gives 1. Every size is computed in 32 bits.
// Outs written before a failing test keep their values. Every out may be null (the optional
// parts are skipped all the same). 0 when well formed, 1 otherwise (also for no record).
int verify_unpack_template(const uint8_t *record, uint16_t length, uint8_t *columns, uint8_t *rows, uint8_t *cell_size,
                           uint16_t *resolution, const uint8_t **cells, const uint8_t **extension, uint8_t *quality,
                           const uint8_t **global);

// verify_unpack_template into one record view; on failure the view's contents are
// unspecified (its quality is 0 after any failure from the check byte test on).
int pb_spectral_record_unpack(const uint8_t *record, uint16_t length, pb_spectral_record *out);

// Bytes of a record with these parts; may exceed PB_SPECTRAL_MAX_LENGTH, which no record
// can hold.
uint32_t pb_spectral_record_size(uint8_t columns, uint8_t rows, bool extension, bool global, bool quality);

// Writes the 10-byte header with both check bytes 0 (the fusion writer's form).
void pb_spectral_record_write_header(uint8_t *record, uint8_t cell_size, uint16_t resolution, uint8_t columns,
                                     uint8_t rows);

// Makes the record carry a check: check byte 1 becomes 0 and check byte 2 the exclusive-or of
// all other bytes (the extractor's form). length must be at least 10.
void pb_spectral_record_seal(uint8_t *record, uint32_t length);

// Copies a W x H cell grid into a feature canvas of 2 (W + 8) H bytes, all of which it writes
// (the padding zero). Returns the bytes written, 2 (W + 8) H.
uint32_t align8_feature_canvas(const uint8_t *cells, uint8_t columns, uint8_t rows, uint8_t *canvas);

#endif
