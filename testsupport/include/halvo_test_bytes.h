#ifndef HALVO_TEST_BYTES_H
#define HALVO_TEST_BYTES_H

// Byte-level fixtures shared by the tests of the record, card and TLV formats: byte
// vectors, ownership of buffers the library allocates, and a test-side BER-TLV writer.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "lib_memory.h"

namespace halvo::test {

using Bytes = std::vector<uint8_t>;

// Owns a buffer the library allocated through its shim.
struct LibFree {
    void operator()(uint8_t *p) const { lib_free(p); }
};
using Owned = std::unique_ptr<uint8_t, LibFree>;

inline Bytes bytes_of(const uint8_t *p, size_t n) { return Bytes(p, p + n); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One BER-TLV object with the shortest length form: a reference writer independent of the
// library's own.
inline Bytes obj(uint16_t tag, const Bytes &value) {
    Bytes out;
    if (tag > 0xFF) out.push_back(uint8_t(tag >> 8));
    out.push_back(uint8_t(tag));
    const size_t n = value.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, uint8_t(n)});
    } else {
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

}  // namespace halvo::test

#endif
