// Spectral match of two fuzzed records: the input is
//   flags (2 bytes), FAR index (1), given rotation (1), given dx (1), given dy (1),
//   length of record A (2), record A, record B (the rest).
// The match gets a work buffer of exactly the size it asks for; it must stay inside it and the
// records, and its outputs must lie in their ranges.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "fuzz_check.h"
#include "pb_spectral_match.h"
#include "pb_spectral_quick_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    const uint32_t flags = uint32_t(data[0]) | uint32_t(data[1] & 0x01) << 8;
    const uint32_t far_index = data[2] % 14;
    // Offsets of a few pixels, or (odd rotation bytes) far beyond any record.
    const int32_t scale = data[3] & 1 ? 0x1000000 : 1;
    const pb_spectral_alignment given{data[3], int8_t(data[4]) * scale, int8_t(data[5]) * scale};
    size_t length_a = size_t(data[6]) << 8 | data[7];
    data += 8, size -= 8;
    if (length_a > size) length_a = size;
    if (size - length_a > 0xFFFF) return 0;
    const std::vector<uint8_t> a(data, data + length_a), b(data + length_a, data + size);
    const uint16_t la = uint16_t(a.size()), lb = uint16_t(b.size());

    int16_t ab[2] = {}, ba[2] = {};
    const int qa = pb_spectral_quick_match(a.data(), la, b.data(), lb, ab);
    const int qb = pb_spectral_quick_match(b.data(), lb, a.data(), la, ba);
    check(qa == qb);
    if (qa == 0) check(ab[0] == ba[0] && ab[1] == ba[1]);

    const uint32_t need = pb_spectral_match_required_mem(a.data(), la, b.data(), lb, flags);
    std::vector<uint8_t> work(need ? need : 1);
    uint16_t score[PB_SPECTRAL_SCORE_RECORD_SIZE] = {0, PB_SPECTRAL_EXTRA_CAPACITY, 0};
    int32_t decision = -1;
    pb_spectral_alignment alignment = given;
    const int rc = pb_spectral_match(work.data(), uint16_t(need), a.data(), la, b.data(), lb, far_index, score,
                                     &decision, &alignment, flags);
    check(rc == 0 || rc == 1);
    if (need == 0 || far_index > PB_SPECTRAL_FAR_INDEX_MAX) check(rc == 1);
    check(decision >= 0 && decision <= 2);
    if (rc == 1) check(decision == 0 && score[0] == 0);
    if (flags & PB_SPECTRAL_RAW_SCORE) check(score[0] <= 0x7FFF);
    check(score[PB_SPECTRAL_STATUS_INDEX] == 0 || score[PB_SPECTRAL_STATUS_INDEX] == PB_SPECTRAL_STATUS_ACCEPTED ||
          score[PB_SPECTRAL_STATUS_INDEX] == PB_SPECTRAL_STATUS_COMPUTED);
    return 0;
}
