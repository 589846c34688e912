#ifndef HALVO_EXTRACT_DETAIL_TEMPLATE_OUTPUT_H
#define HALVO_EXTRACT_DETAIL_TEMPLATE_OUTPUT_H

// The second half of bal_extract_template: a filled minutiastruct to the bytes of an output
// format. Not a public header.

#include <stdint.h>

#include "minutiae.h"
#include "pb_rc.h"

struct pb_template;

namespace halvo::detail {

// Writes the record in format 1 to 4 (BAL_FORMAT_*) as the flag word asks; any other format
// gives 0 with *out null. Formats 2 and 4 first normalise the record for the card's range (in
// place). pixels (rows x cols, the extractor's input) go into the fusion form when the flags
// embed the image and pixels is not null; rows and cols also give the form's image size. On
// success *out is a library-heap buffer of *out_length bytes; on failure both are cleared and
// the writer's result returned.
int write_template(minutiastruct *record, uint16_t flags, uint8_t format, uint8_t max_minutiae, const uint8_t *pixels,
                   uint16_t rows, uint16_t cols, uint8_t **out, uint32_t *out_length);

// A finger position or impression type for bal_extract_template: values outside a byte become
// 255, which it refuses.
inline uint8_t request_byte(int32_t v) { return v < 0 || v > UINT8_MAX ? UINT8_MAX : uint8_t(v); }

// Leaves out the minutiae a compact card cannot place where they are: its coordinates are one
// byte of 0.1 mm, so beyond 503 pixels a position keeps only its low 8 bits, and beyond 492 the
// card conversion moves every minutia toward the origin (away from the fields and the image
// size that go with the card). Run after the normalisation for cards, which has moved what a
// card can hold into range. The others keep their order.
void keep_card_range(minutiae_set *set);

// The template an extractor hands out for a writer's or extraction's result and output: a
// non-zero result gives pb_rc_convert_from_pbi(result), success without output PB_RC_FAILED,
// else PB_RC_OK with a new template of `type` holding a copy of the bytes (PB_RC_NO_MEMORY
// when it cannot be made). The buffer (library heap, may be null) is released in every case;
// *out is written only on success.
pb_rc template_from_output(int result, uint8_t *buffer, uint32_t length, int32_t type, pb_template **out);

}  // namespace halvo::detail

#endif
