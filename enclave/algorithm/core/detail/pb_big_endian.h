#ifndef HALVO_PB_BIG_ENDIAN_H
#define HALVO_PB_BIG_ENDIAN_H

// Big-endian field access for the library's own containers (generic container, "PBIT"
// image). Not a public header. The finger minutiae records have their own in
// pb_iso_detail.h, whose 16-bit read is 32 bits wide for the record arithmetic.

#include <stdint.h>

namespace halvo::detail {

inline uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t get_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace halvo::detail

#endif
