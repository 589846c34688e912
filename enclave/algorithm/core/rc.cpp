/*
 * Translates the image layer's result codes into public ones by table lookup, as the slice
 * extractor does with a failed extraction.
 */
#include "pb_rc.h"

namespace {

// Public code of each image-layer code 0..32.
constexpr pb_rc pbi_to_rc[33] = {
    PB_RC_OK,             // 0
    4,                    // 1
    7,                    // 2
    PB_RC_NOT_SUPPORTED,  // 3
    PB_RC_REFUSED,        // 4
    PB_RC_REFUSED,        // 5
    13,                   // 6
    PB_RC_NOT_SUPPORTED,  // 7
    PB_RC_NOT_SUPPORTED,  // 8
    PB_RC_NO_MEMORY,      // 9
    PB_RC_NOT_SUPPORTED,  // 10
    PB_RC_NOT_SUPPORTED,  // 11
    PB_RC_MALFORMED,      // 12
    PB_RC_FAILED,         // 13 contradictory extraction flags
    PB_RC_BAD_ARGUMENT,   // 14 image or parameter out of range
    PB_RC_OUT_OF_RANGE,   // 15
    8,                    // 16
    PB_RC_NOT_SUPPORTED,  // 17
    PB_RC_NOT_SUPPORTED,  // 18
    PB_RC_NOT_SUPPORTED,  // 19
    PB_RC_NOT_SUPPORTED,  // 20
    PB_RC_NOT_SUPPORTED,  // 21
    PB_RC_NOT_SUPPORTED,  // 22
    PB_RC_NOT_SUPPORTED,  // 23
    PB_RC_NOT_SUPPORTED,  // 24 too few minutiae
    4,                    // 25
    4,                    // 26
    PB_RC_NOT_SUPPORTED,  // 27
    PB_RC_NOT_SUPPORTED,  // 28
    PB_RC_NOT_SUPPORTED,  // 29
    PB_RC_NOT_SUPPORTED,  // 30
    PB_RC_NOT_SUPPORTED,  // 31
    PB_RC_NOT_SUPPORTED,  // 32
};

}  // namespace

pb_rc pb_rc_convert_from_pbi(int32_t code) {
    // Guards the table index, which runs from 0 to 32; a code outside it becomes
    // PB_RC_NOT_SUPPORTED. Different codes share one result, for example 4 and 5 both give
    // PB_RC_REFUSED, so the original code cannot be recovered from the answer.
    if (code < 0 || code > 32) return PB_RC_NOT_SUPPORTED;
    return pbi_to_rc[code];
}
