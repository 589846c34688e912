#ifndef HALVO_BAL_EXTRACT_H
#define HALVO_BAL_EXTRACT_H

#include <stdint.h>

#include "minutiae.h"

// The minutiae extraction pipeline: from an 8-bit grey image to a filled minutiastruct
// (minutiae, cores and deltas, fields, zonal quality, quality, centre, area, curvature).
//
// The record's request fields come from bal_extract_template: flags (the extraction flag word,
// BAL_EXTRACT_* of bal_extract_template.h: mode, wanted features, pixel ownership),
// max_minutiae, order, and the wanted bits of the optional blocks. Modes: full (12-pixel
// blocks), speed (0x0800: wavelengths estimated on a half-size copy, no oriented smoothing)
// and half resolution (0x1000: the input is at 250 dpi, 6-pixel blocks; every position, size
// and block size is doubled on the way out, so the record refers to the 500 dpi image).
//
// Results: BAL_OK; BAL_BAD_FLAGS when speed and half resolution are both set (nothing
// allocated); BAL_OUT_OF_RANGE when the image has fewer than three blocks in either direction,
// when its record size (doubled at half resolution) exceeds 32767 in either direction (positions
// are signed 16-bit), or without pixels or record; BAL_NO_MEMORY; or the result of the failing
// stage. On failure the minutiae are not moved to
// input coordinates and not sorted; buffers already stored in the record stay there and the
// caller releases the record.
//
// On entry whatever record->output_image holds (a reserve block) is released. With
// BAL_EXTRACT_OWNS_PIXELS in record->flags the pixels belong to the call and are lib_free'd on
// every path, right after the first stage; otherwise they are only read.
int bal_extract(uint8_t *pixels, uint16_t rows, uint16_t cols, minutiastruct *record);

#endif
