// ANSI INCITS 378 readers and the conversion to ISO/IEC 19794-2 on arbitrary bytes; a
// record that reads writes back, in its own version, to one that reads the same.

#include <stddef.h>
#include <stdint.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "minutiae_check.h"
#include "pb_ansi378.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    const uint32_t n = uint32_t(size);
    static minutiae_set set;
    pb_ansi378_to_minutiastruct(data, n, &set);
    pb_ansi378_v2_to_minutiastruct(data, n, &set);
    pb_ansi378_v3_to_minutiastruct(data, n, &set);
    const int32_t maximum = size ? int32_t(int8_t(data[0])) : 0;  // negative maxima too
    using convert_fn = int (*)(const uint8_t *, uint32_t, int32_t, uint8_t **);
    static const convert_fn converters[] = {pb_convert_ansi378_to_iso19794_2_v2, pb_convert_ansi378_to_iso19794_2_v3};
    for (convert_fn convert : converters) {
        uint8_t *iso = nullptr;
        if (convert(data, n, maximum, &iso) == 0) {
            check(pb_iso19794_2_to_minutiastruct(iso, pb_iso19794_2_get_length(iso), &set) == PB_FMR_OK);
            lib_free(iso);
        }
    }

    static minutiae_set first, again;
    first = again = minutiae_set{};
    if (pb_ansi378_to_minutiastruct(data, n, &first) != PB_FMR_OK) return 0;
    const bool v3 = data[5] == '3';  // version "030"; the reader took " 20" otherwise
    uint8_t *record = nullptr;
    uint64_t length = 0;
    const int written = v3 ? pb_minutiastruct_to_ansi378_v3(&first, &record, &length)
                           : pb_minutiastruct_to_ansi378_v2(&first, &record, &length);
    if (written == PB_FMR_NO_MEMORY) return 0;
    check(written == PB_FMR_OK);
    check(pb_ansi378_to_minutiastruct(record, uint32_t(length), &again) == PB_FMR_OK);
    check(same_minutiae(first, again));
    lib_free(record);
    return 0;
}
