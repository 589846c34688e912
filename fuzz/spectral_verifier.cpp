// The spectral verifier on two fuzzed templates: spectral matcher records (type 66) or fusion
// templates (type 67) whose spectral part becomes the record. Whatever the bytes, it hands out
// 17 scores and an alignment on success and nothing otherwise.
#include <stdint.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_session.h"
#include "pb_template.h"
#include "spectral_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 0x20000) return 0;
    // Byte 0: template types and the search mode; byte 1..2: where the first template ends.
    const uint8_t mode = data[0];
    const size_t split = 3 + ((size_t(data[1]) << 8 | data[2]) % (size - 2));
    const uint8_t *first = data + 3, *second = data + split;
    const uint32_t first_size = uint32_t(split - 3), second_size = uint32_t(size - split);

    static pb_session *session = pb_session_create();
    pb_session_set_int(session, "pb.algorithm.360", mode & 4 ? 1 : 0);
    pb_template *a = pb_template_create(mode & 1 ? PB_TEMPLATE_TYPE_EHM : PB_TEMPLATE_TYPE_SPECTRAL, first, first_size);
    pb_template *b =
        pb_template_create(mode & 2 ? PB_TEMPLATE_TYPE_EHM : PB_TEMPLATE_TYPE_SPECTRAL, second, second_size);
    if (a && b) {
        uint16_t *scores = nullptr;
        uint8_t count = 0;
        pb_alignment *alignment = nullptr;
        const pb_rc rc = pb_spectral_extract_feature_scores(session, a, b, &scores, &count, &alignment);
        if (rc == PB_RC_OK) {
            check(scores != nullptr && count == PB_SPECTRAL_FEATURE_SCORE_COUNT && alignment != nullptr);
        } else {
            check(scores == nullptr && count == 0 && alignment == nullptr);
        }
        lib_free(scores);
        pb_alignment_delete(alignment);
    }
    pb_template_delete(a);
    pb_template_delete(b);
    return 0;
}
