#ifndef HALVO_MATCH_DETAIL_LC_MINUTIAE_H
#define HALVO_MATCH_DETAIL_LC_MINUTIAE_H

#include <stdint.h>

// Fields of minutia k of a 4-byte-per-minutia array (pb_linked_cluster.h).
namespace lc {

inline uint8_t b0(const uint8_t *m, uint32_t k) { return m[4 * k]; }
inline uint8_t b1(const uint8_t *m, uint32_t k) { return m[4 * k + 1]; }
inline uint8_t angle(const uint8_t *m, uint32_t k) { return m[4 * k + 2]; }
inline uint8_t extension(const uint8_t *m, uint32_t k) { return m[4 * k + 3]; }

}  // namespace lc

#endif
