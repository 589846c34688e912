// Spectral matcher record reader: every part it finds lies inside the record, and the readers
// that build on it (work size, quick match, match of the record with itself) stay inside their
// inputs and buffers.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "fuzz_check.h"
#include "pb_spectral_match.h"
#include "pb_spectral_quick_match.h"
#include "pb_spectral_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > PB_SPECTRAL_MAX_LENGTH) return 0;
    // An exact copy, so that any read past the record is caught.
    const std::vector<uint8_t> record(data, data + size);
    const uint16_t length = uint16_t(size);
    const uint8_t *begin = record.data(), *end = begin + size;

    pb_spectral_record r;
    if (pb_spectral_record_unpack(begin, length, &r) == 0) {
        const uint32_t cells = uint32_t{r.columns} * r.rows;
        check(r.cells == begin + PB_SPECTRAL_HEADER_SIZE && r.cells + 2 * cells <= end);
        check(!r.extension || (r.extension >= r.cells + 2 * cells && r.extension + 18 * cells <= end));
        check(!r.global || (r.global >= r.cells && r.global + 4 <= end));
        check(r.resolution != 0 && r.cell_size != 0);
    }

    int16_t values[2];
    if (pb_spectral_quick_match(begin, length, begin, length, values) == 0) check(values[0] == values[1]);

    const uint32_t flags = size ? uint32_t(data[size - 1]) << 1 : 0;
    const uint32_t need = pb_spectral_match_required_mem(begin, length, begin, length, flags);
    if (need == 0 || need > 0xFFFF) return 0;
    std::vector<uint8_t> work(need);
    uint16_t score[PB_SPECTRAL_SCORE_RECORD_SIZE] = {0, PB_SPECTRAL_EXTRA_CAPACITY, 0};
    int32_t decision = -1;
    pb_spectral_alignment alignment{};
    check(pb_spectral_match(work.data(), uint16_t(need), begin, length, begin, length, 1, score, &decision, &alignment,
                            flags) == 0);
    check(decision >= 0 && decision <= 2);
    return 0;
}
