#ifndef HALVO_SPECTRAL_EXTRACTOR_H
#define HALVO_SPECTRAL_EXTRACTOR_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"
#include "stream_state.h"

// Spectral extractor: a grey image at 250 dpi becomes a spectral matcher record (template
// type 66, pb_spectral_template.h). The image is cut into square blocks of 6 pixels (12 at
// 500 dpi), the grid centred on the image; each block's cell holds the direction and the
// radius of the dominant peak of the power spectrum of the 16 x 16 window around it:
//   orientation  direction of the peak (the ridge normal), 256 units per half turn
//   frequency    32 x the peak radius in bins of the 16-point transform (1024 / ridge period
//                in pixels at 500 dpi), 0 for a block without a clear ridge pattern.

constexpr int32_t PB_SPECTRAL_DPI = 250;
constexpr uint8_t PB_SPECTRAL_BLOCK_STEP = 6;
constexpr uint32_t PB_SPECTRAL_MAX_BLOCKS = 80;  // block columns and block rows
constexpr uint32_t PB_SPECTRAL_SLICE_ROWS = 16;  // rows of the slice buffer

// Session keys written after each extraction.
#define PB_SPECTRAL_KEY_QUALITY "spectral.qual"  // the record's quality byte, 0..100
#define PB_SPECTRAL_KEY_AREA "spectral.area"     // fingerprint area, square millimetres

extern const pb_extractorI spectral_extractor;
extern const pb_extractorI spectral_slice_extractor;

// Extractor slots. 0 with a new template of type 66; 1 for another template type or a zero
// resolution (the slice form also for unequal resolutions); 2 without image or output;
// 4 when the image needs more than 80 block rows or columns at 250 dpi; 9 out of memory;
// 17 when the image has no pixels or the extraction fails. The output is null on failure.
// With a session, "spectral.qual" and "spectral.area" receive the quality and the smaller of
// the record's area and the image's own area.
pb_rc spectral_extract_template(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                pb_template **template_out);
pb_rc spectral_slice_extract_template(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                      pb_template **template_out);

// 250 dpi and the size scaled to it when either resolution differs from 250 by more than 9,
// else the input unchanged (also for a zero resolution, which the extractors refuse).
void spectral_pref_idim(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                        uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                        uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols);
void spectral_slice_pref_idim(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                              uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                              uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols);

// Work object. Block columns = (columns + step / 2) / step, block rows likewise. Call once
// without a buffer to learn the size (4 ceil(3 blocks / 4) + 1544 bytes, plus 16 x columns
// in slice mode; 0 when a side needs more than 80 blocks or the step is 0), then with a buffer
// of that size aligned as lib_malloc aligns. The size is written (when asked for) before the
// buffer is checked; null when it is missing, too small or misaligned.
spectral_stream_state *pb_spectral_extract_init_work(void *buffer, uint32_t buffer_size, int slice_mode,
                                                     uint16_t columns, uint16_t rows, uint8_t block_step,
                                                     uint32_t *out_size);

// Feeds image rows, top to bottom, and measures every block row whose window they complete.
// Outside slice mode pixels is the image from its first row and count the rows available
// (normally all); in slice mode each call passes the next count rows, which are copied. Rows
// beyond the image are ignored. Returns the image rows consumed so far.
uint16_t pb_spectral_extract_template_idata(spectral_stream_state *work, uint16_t count, const uint8_t *pixels);

// Thresholds, filters and crops the grid (to at most max_columns x max_rows cells) and writes
// the record inside the work object (valid while it lives). 0, or 1 when a block row has not
// been measured. A second call returns the same record. Every output may be null.
int pb_spectral_extract_template_finalize(spectral_stream_state *work, uint8_t max_columns, uint8_t max_rows,
                                          const uint8_t **out_record, uint16_t *out_length, uint8_t *out_quality,
                                          uint32_t *out_area);

int32_t pb_spectral_get_dpi(void);  // 250

// "spectral.area" and "spectral.qual" of the session (default 0), under both names in use.
int32_t pb_extractor_spectral_area(const pb_session *session);
int32_t pb_extractor_spectral_quality(const pb_session *session);
int32_t pb_slice_extractor_spectral_area(const pb_session *session);
int32_t pb_slice_extractor_spectral_quality(const pb_session *session);

// Image size at 500 dpi that a record's grid covers. Both outputs start at 192; 4 for a
// length of 9 or less, 13 when the record does not start 5B DA 02; else 0, the size being
// (W x cell size x 500 + resolution / 2) / resolution (H for the height) unless the
// resolution field is 0.
int pb_spectral_to_idim(const uint8_t *record, uint16_t length, uint32_t *out_width, uint32_t *out_height);

#endif
