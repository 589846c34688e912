// High-resolution spectral template decoder: it never reads past the input (the sanitizers
// watch), a decoded template re-encodes to a stream that decodes to the same validity and
// encodes again to the same bytes, and a small decoded template matches itself or is refused.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "pb_spectral_hr_extract.h"
#include "pb_spectral_hr_match.h"
#include "pb_spectral_hr_template.h"

namespace {

// Blocks up to which the match of the input against itself runs (the search costs about
// 300 passes over the grid).
constexpr uint32_t kMatchBlocks = 48 * 48;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFF) return 0;
    const uint16_t length = static_cast<uint16_t>(size);
    pb_spectral_hr_template *t = nullptr;
    const int32_t rc = spectral_hr_template_decode(data, length, &t);
    check((rc == 0) == (t != nullptr));
    if (rc != 0) return 0;
    const uint32_t blocks = uint32_t(t->block_rows) * t->block_cols;

    pb_spectral_hr_extract_params params;
    pb_spectral_hr_get_default_extract_params(&params);
    uint8_t *bytes = nullptr;
    uint16_t n = 0;
    const int32_t encoded = spectral_hr_template_encode(t, &bytes, &n, &params);
    check(encoded == 0 || encoded == 14);
    if (encoded == 0) {
        pb_spectral_hr_template *again = nullptr;
        check(spectral_hr_template_decode(bytes, n, &again) == 0);
        for (uint32_t k = 0; k < blocks; ++k) check(again->blocks[k].valid == t->blocks[k].valid);
        uint8_t *bytes2 = nullptr;
        uint16_t n2 = 0;
        check(spectral_hr_template_encode(again, &bytes2, &n2, &params) == 0);
        check(n2 == n && memcmp(bytes, bytes2, n) == 0);
        lib_free(bytes2);
        pb_spectral_hr_destroy_template(again);
    }
    lib_free(bytes);

    if (blocks <= kMatchBlocks) {
        uint16_t scores[PB_SPECTRAL_HR_SCORE_COUNT];
        uint8_t count = PB_SPECTRAL_HR_SCORE_COUNT;
        pb_spectral_hr_alignment alignment = {uint8_t(size), int32_t(size) - 300, 7};
        const int32_t matched = pb_spectral_hr_match(data, length, data, length, scores, &count, &alignment, nullptr);
        check(matched == 0 ? count == PB_SPECTRAL_HR_SCORE_COUNT
                           : matched == PB_SPECTRAL_HR_BAD_ARGUMENT && t->block_size == 0);
    }
    pb_spectral_hr_destroy_template(t);
    return 0;
}
