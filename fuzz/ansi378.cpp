// ANSI INCITS 378 readers and the conversion to ISO/IEC 19794-2 on arbitrary bytes.

#include <stddef.h>
#include <stdint.h>

#include "lib_memory.h"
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
            if (pb_iso19794_2_to_minutiastruct(iso, pb_iso19794_2_get_length(iso), &set) != 0) __builtin_trap();
            lib_free(iso);
        }
    }
    return 0;
}
