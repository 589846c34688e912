#ifndef HALVO_STREAM_STATE_H
#define HALVO_STREAM_STATE_H

#include <stdint.h>

// Row-streaming state of the spectral extractor's incremental path: image rows are appended
// to a row buffer as they arrive. The state owns that buffer; fftn2d8rw_spectrum only reads
// the fields below.
struct spectral_stream_state {
    uint16_t columns;    // image width; columns 0..columns - 1 exist
    uint16_t pitch;      // bytes from one buffered row to the next
    uint8_t block_size;  // pixels
    uint16_t first_row;  // image row held at the start of the buffer
    uint16_t row_count;  // image rows held
};

#endif
