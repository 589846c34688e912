#ifndef HALVO_BAL_EXTRACT_TEMPLATE_H
#define HALVO_BAL_EXTRACT_TEMPLATE_H

#include <stdint.h>

#include "minutiae.h"

// The minutiae extractor's entry on raw pixels: it fills a minutiastruct through the
// extraction pipeline (bal_extract) and turns it into a standard template. Result codes are
// the image layer's (bal_image.h) or, for a failing writer, the writer's own (PB_FMR_* of
// pb_iso19794.h and the BER-TLV codes).

// Extraction flag word (16 bits); stored zero-extended in minutiastruct::flags.
enum : uint16_t {
    BAL_EXTRACT_CORES = 0x0002,              // cores; ISO records carry them as reference points
    BAL_EXTRACT_DELTAS = 0x0004,             // deltas, likewise
    BAL_EXTRACT_ZONAL_QUALITY = 0x0008,      // ISO records carry it as extended data
    BAL_EXTRACT_ORIENTATION_FIELD = 0x0010,  // format 1 carries it as extended data
    BAL_EXTRACT_FREQUENCY_FIELD = 0x0020,    // likewise
    BAL_EXTRACT_PROPRIETARY = 0x0040,        // formats 2 and 4: the card's proprietary extension
    BAL_EXTRACT_FINE_FIELDS = 0x0080,        // both fields also three times finer
    BAL_EXTRACT_OUTPUT_IMAGE = 0x0100,       // the binarised ridge image into the record
    BAL_EXTRACT_EMBED_IMAGE = 0x0200,        // format 2 fusion form: the input image inside
    BAL_EXTRACT_VERSION_3 = 0x0400,          // ISO/IEC 19794-2:2011 and ANSI INCITS 378-2009 records
    BAL_EXTRACT_SPEED = 0x0800,              // speed mode of the pipeline
    BAL_EXTRACT_HALF_RESOLUTION = 0x1000,    // half-resolution mode (a 250 dpi input)
    BAL_EXTRACT_OWNS_PIXELS = 0x2000,        // the call owns the pixels and lib_free's them
    BAL_EXTRACT_RIDGE_CURVATURE = 0x4000,    // the fusion form gets the curvature summary (0xC8)
};

// Output formats.
enum : uint8_t {
    BAL_FORMAT_ISO = 1,           // ISO/IEC 19794-2 record with the asked extended data
    BAL_FORMAT_COMPACT_CARD = 2,  // ISO compact card; with both fields, the fusion form
    BAL_FORMAT_ANSI = 3,          // ANSI INCITS 378 record
    BAL_FORMAT_EHM = 4,           // compact card in the EHM form (always with both fields)
    BAL_FORMAT_RECORD = 8,        // the minutiastruct itself
};

// Minutiae order codes. Every ordering is a stable insertion sort.
enum : uint8_t {
    BAL_ORDER_X = 1,            // x ascending, equal x by y ascending
    BAL_ORDER_Y = 2,            // y ascending, equal y by x ascending
    BAL_ORDER_ANGLE = 3,        // angle ascending
    BAL_ORDER_DISTANCE = 4,     // squared distance from the centre ascending
    BAL_ORDER_QUALITY = 5,      // quality ascending
    BAL_ORDER_DESCENDING = 16,  // added to 1..5: the same key descending (17 to 21)
};

// Extracts the minutiae of rows x cols 8-bit grey pixels (row-major) and writes them in the
// given format into *out, a buffer from the library heap (release it with bal_free_template),
// or for BAL_FORMAT_RECORD the record itself (release it with pb_template_container_free).
// *out_length (when given) receives the size in bytes. Any other format code gives 0 and no
// output. The request: finger position 0..10, impression type 0, 1, 2, 3, 8 or 29, order code
// 1..5 or 17..21; at most max_minutiae minutiae are kept, fewer than min_minutiae give 24.
// The reserved argument is ignored.
//
// Results: 0; 9 out of memory; 13 contradictory flags (speed and half resolution); 14 a bad
// request, no pixels or output pointer, or an image below three blocks; 24 too few minutiae;
// or a writer's result. On every failure *out is null and *out_length 0.
//
// With BAL_EXTRACT_OWNS_PIXELS the pixels are released on every path, as early as the
// pipeline allows; when the fusion form embeds them (format 2, both fields and
// BAL_EXTRACT_EMBED_IMAGE) they are kept until it is written and released right after.
int bal_extract_template(uint8_t *pixels, uint16_t rows, uint16_t cols, uint8_t finger_position,
                         uint8_t impression_type, int32_t reserved, uint8_t min_minutiae, uint8_t max_minutiae,
                         uint8_t order, uint16_t flags, uint8_t format, void **out, uint32_t *out_length);

// Releases a buffer of formats 1 to 4; null is ignored. Always 0.
int bal_free_template(void *buffer);

// Orders the first count minutiae of the set by the order code (any other code leaves them as
// they are). The centre (row, column) is used by the distance orders only; squared distances
// are 32-bit signed.
void bal_sort_minutiae(minutiae_set *set, uint8_t order, int32_t centre_y, int32_t centre_x);

// Compact card with the proprietary extension in one call: at most 64 minutiae ordered by
// quality descending, finger position and impression type 0, 2005 records. Results and
// outputs as bal_extract_template; the pixels stay the caller's.
int BAL_EXTRACT_TEMPLATE_MOC(uint8_t *pixels, uint16_t rows, uint16_t cols, uint8_t **out, uint32_t *out_length);

#endif
