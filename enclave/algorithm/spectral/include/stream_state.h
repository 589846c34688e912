#ifndef HALVO_STREAM_STATE_H
#define HALVO_STREAM_STATE_H

#include <stdint.h>

// Work object of the spectral extractor (spectral_extractor.h), laid out at the start of one
// caller-sized buffer by pb_spectral_extract_init_work. Its first five fields are the
// row-streaming state that fftn2d8rw_spectrum reads: image rows arrive in order and are held
// in a row buffer (the caller's image outside slice mode, the 16-row slice buffer in slice
// mode) while the block rows whose spectral windows they cover are measured. The state owns
// the slice buffer; the spectrum only reads it.
struct spectral_stream_state {
    uint16_t columns;    // image width; columns 0..columns - 1 exist
    uint16_t pitch;      // bytes from one buffered row to the next
    uint8_t block_size;  // pixels; also the block step of the grid
    uint16_t first_row;  // image row held at the start of the buffer (rows already dropped)
    uint16_t row_count;  // image rows held

    uint16_t rows;           // image height
    int16_t x0;              // pixel column of the first block: (columns - step x block columns) / 2
    int16_t y0;              // pixel row of the first block
    uint16_t block_row;      // next block row to measure
    uint8_t block_columns;   // at most 80
    uint8_t block_rows;      // at most 80
    uint32_t ratio_sum;      // sum over valid cells of floor(log2(total / peak energy))
    uint8_t *slice;          // 16 rows at a pitch of columns; null outside slice mode
    const uint8_t *rows_in;  // outside slice mode: the caller's image, row 0 first
    uint8_t *scratch;        // the finished record is written here
    uint8_t *cells;          // 3 bytes a block, row-major: orientation, frequency, contrast
    uint16_t record_length;  // 0 until finalised
    uint8_t quality;         // valid once finalised
    uint32_t area;           // square millimetres, valid once finalised
};

#endif
