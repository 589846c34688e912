// Fusion-template reader, its converters and the "PBIT" reader: every part found lies
// inside the input, and a "PBIT" image that reads encodes back to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "pb_fusion.h"
#include "pb_pbimage.h"

namespace {

// Bounds of the current input, set at the start of each run before check_inside is first used.
const uint8_t *g_begin;
const uint8_t *g_end;

// A null pointer stands for an absent part and passes with any size. The size is compared with the
// bytes left instead of forming p + n, which could overflow: in a 10-byte input, offset 8 passes
// with 2 bytes and aborts with 3. A pointer at the very end passes only with size 0.
void check_inside(const uint8_t *p, uint32_t n) {
    if (p == nullptr) return;
    if (p < g_begin || p > g_end || n > static_cast<size_t>(g_end - p)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFu) return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    g_begin = data;
    g_end = data + size;

    pb_fusion_part card, spectral, image, dims;
    // The parts are not initialised, so they may be read only after success.
    if (pb_fusion_to_parts(data, n, &card, &spectral, &image, &dims) == PB_FUSION_OK) {
        check_inside(card.data, card.size);
        check_inside(spectral.data, spectral.size);
        check_inside(image.data, image.size);
        check_inside(dims.data, dims.size);
        // An image part is itself parsed, and its pixels must lie in the input as well; the
        // resolutions and impression are not wanted here, hence the null outputs.
        if (image.data) {
            const uint8_t *pixels = nullptr;
            uint16_t rows = 0, cols = 0;
            if (pb_fusion_pbimage_to_parts(image.data, image.size, &pixels, &rows, &cols, nullptr, nullptr, nullptr) ==
                PB_RC_OK)
                check_inside(pixels, uint32_t{rows} * cols);
        }
    }

    using converter = int (*)(const uint8_t *, uint32_t, uint16_t, const uint8_t **, uint32_t *);
    // One signature covers all converters; the two pb_ehm_to_tag rows differ only in the tag
    // passed.
    const struct {
        converter fn;
        uint16_t tag;
    } converters[] = {{pb_ehm_to_iso_cc, 0},
                      {pb_ehm_to_spectral, 0xC1},
                      {pb_ehm_to_neo, 0},
                      {pb_ehm_to_tag, 0xC5},
                      {pb_ehm_to_tag, 0xC8}};
    for (const auto &c : converters) {
        const uint8_t *out = nullptr;
        uint32_t out_size = 0;
        if (c.fn(data, n, c.tag, &out, &out_size) == 0) check_inside(out, out_size);
    }

    // The input as a "PBIT" image of its own.
    const uint8_t *pixels = nullptr;
    uint16_t rows = 0, cols = 0, hres = 0, vres = 0;
    uint8_t impression = 0;
    if (pb_fusion_pbimage_to_parts(data, n, &pixels, &rows, &cols, &hres, &vres, &impression) == PB_RC_OK) {
        // Widening rows first keeps the product unsigned: 65535 * 65535 = 4294836225 still fits in
        // 32 bits but not in an int.
        check_inside(pixels, uint32_t{rows} * cols);
        uint8_t *encoded = nullptr;
        uint32_t encoded_size = 0;
        const int rc = pb_fusion_pbimage_encode(pixels, rows, cols, vres, hres, impression, &encoded, &encoded_size);
        check(rc == PB_RC_OK || rc == PB_RC_NO_MEMORY);
        // Equal size is part of the property, so an image that reads may not have bytes after its
        // end that the encoder would leave out.
        if (rc == PB_RC_OK) check(encoded_size == n && memcmp(encoded, data, n) == 0);
        lib_free(encoded);
    }
    return 0;
}
