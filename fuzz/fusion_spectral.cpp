// Spectral part and image-dimension part readers of fusion templates: whatever the bytes, the
// record made from a spectral part is as long as it says and, when its cell size is not 0,
// passes the record check that every spectral matcher applies.
#include <stdint.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "pb_fusion.h"
#include "pb_spectral_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 0x20000) return 0;
    // First byte: which optional inputs to pass; the rest is the part.
    const uint8_t mode = data[0];
    const uint8_t *part = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    const uint8_t quality = 42;
    const uint8_t global[4] = {1, 2, 3, 4};

    uint8_t *record = nullptr;
    uint16_t length = 0;
    int32_t y = 0, x = 0;
    uint16_t h = 0, w = 0;
    const int rc = pb_fusion_spectral_to_matcher(part, n, &record, &length, &y, &x, &h, &w, mode & 1,
                                                 (mode & 2) ? &quality : nullptr, (mode & 4) ? global : nullptr);
    check((rc == 0) == (record != nullptr));
    if (record) {
        check(length >= PB_SPECTRAL_HEADER_SIZE + 2u * w * h);
        pb_spectral_record view;
        const int unpacked = pb_spectral_record_unpack(record, length, &view);
        if (record[PB_SPECTRAL_OFFSET_CELL_SIZE] != 0) {
            check(unpacked == 0);
            check(view.columns == w && view.rows == h);
            check(view.quality == ((mode & 2) ? quality : 0));
            check((view.global != nullptr) == ((mode & 4) != 0));
        }
        lib_free(record);
    }

    uint16_t rows = 0, cols = 0;
    uint8_t image_quality = 0;
    if (pb_fusion_idim_to_parts(part, n, &rows, &cols, &image_quality) != 0) check(rows == 0 && cols == 0);
    return 0;
}
