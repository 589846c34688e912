#ifndef HALVO_PB_RC_H
#define HALVO_PB_RC_H

#include <stdint.h>

// Result code of the public layer. The image layer (bal_*) has codes of its own; they are
// turned into these with pb_rc_convert_from_pbi.
typedef int32_t pb_rc;

enum {
    PB_RC_OK = 0,
    PB_RC_FAILED = 1,        // failed, or the thing asked for is not available
    PB_RC_BAD_ARGUMENT = 2,  // missing object or argument outside its domain
    PB_RC_REFUSED = 3,       // refused (e.g. a locked property was written)
    PB_RC_MALFORMED = 5,     // malformed container or record
    PB_RC_NOT_FOUND = 6,
    PB_RC_NO_MEMORY = 9,
    PB_RC_OUT_OF_RANGE = 14,
    PB_RC_NOT_SUPPORTED = 17,  // type, verifier or model not supported, no usable model
    PB_RC_NO_MODEL = 18,       // no scoring model fits the input
    PB_RC_ENROLLMENT_FULL = 19,
};
// Codes 4, 7, 8 and 13 carry image-layer failures through unnamed; 25 to 28 belong to the
// match-on-card matcher.

// Maps an image-layer code (0..32) to a pb_rc; anything outside 0..32 gives 17.
pb_rc pb_rc_convert_from_pbi(int32_t code);

#endif
