#ifndef HALVO_PB_CRC32_H
#define HALVO_PB_CRC32_H

#include <stdint.h>

// CRC-32 of ISO-HDLC (the zlib one): reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, all bits inverted at the end. Null data or a length of 0 gives 0.
uint32_t pb_crc32(const void *data, uint32_t length);

#endif
