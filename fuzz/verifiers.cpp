// The cheetah, ehm, ehmhr and neo verifiers on two fuzzed templates (fusion templates of
// type 67, or spectral matcher records of type 66 for the cheetah verifier), and their
// verify slots on the vectors they hand out. Whatever the bytes, a verifier hands out a
// vector of its own length (and, when asked, an alignment) on success and nothing otherwise.
#include <stdint.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_cheetah_verifier.h"
#include "pb_ehm_verifier.h"
#include "pb_neo_verifier.h"
#include "pb_session.h"
#include "pb_template.h"
#include "pb_vermodel.h"

namespace {

void run(pb_session *session, const pb_verifierI &verifier, uint8_t want, const pb_vermodel *model, pb_template *a,
         pb_template *b, bool with_alignment) {
    uint16_t *scores = nullptr;
    uint8_t count = 0;
    pb_alignment *alignment = nullptr;
    const pb_rc rc =
        verifier.extract_feature_scores(session, a, b, &scores, &count, with_alignment ? &alignment : nullptr);
    if (rc == PB_RC_OK) {
        check(scores != nullptr && count == want);
        check(!with_alignment || &verifier == &cheetah_verifier || alignment != nullptr);
        uint16_t score = 0;
        verifier.verify_feature_scores(session, a, b, scores, count, model, &score);
    } else {
        check(scores == nullptr && count == 0 && alignment == nullptr);
    }
    lib_free(scores);
    pb_alignment_delete(alignment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 0x20000) return 0;
    // Byte 0: types, sensor size and 360 state; bytes 1..2: where the first template ends.
    const uint8_t mode = data[0];
    const size_t split = 3 + ((size_t(data[1]) << 8 | data[2]) % (size - 2));
    const uint8_t *first = data + 3, *second = data + split;
    const uint32_t first_size = uint32_t(split - 3), second_size = uint32_t(size - split);

    static pb_session *session = pb_session_create();
    pb_session_set_int(session, "pb.algorithm.360", mode & 4 ? 1 : 0);
    pb_session_set_int(session, "pb.algorithm.sensor_size", (mode >> 4) % 10);
    pb_template *a = pb_template_create(mode & 1 ? PB_TEMPLATE_TYPE_SPECTRAL : PB_TEMPLATE_TYPE_EHM, first, first_size);
    pb_template *b =
        pb_template_create(mode & 2 ? PB_TEMPLATE_TYPE_SPECTRAL : PB_TEMPLATE_TYPE_EHM, second, second_size);
    if (a && b) {
        const bool with_alignment = mode & 8;
        run(session, cheetah_verifier, PB_CHEETAH_FEATURE_SCORE_COUNT, nullptr, a, b, with_alignment);
        run(session, ehm_verifier, PB_EHM_FEATURE_SCORE_COUNT, pb_vermodels_sensor_m[0], a, b, with_alignment);
        run(session, ehmhr_verifier, PB_EHM_FEATURE_SCORE_COUNT, pb_vermodels_sensor_xs[0], a, b, with_alignment);
        run(session, neo_verifier, PB_NEO_FEATURE_SCORE_COUNT, pb_vermodels_neo_xs[1], a, b, with_alignment);
        uint16_t w, h;
        uint8_t q;
        pb_ehm_get_image_quality(a, &w, &h, &q);
    }
    pb_template_delete(a);
    pb_template_delete(b);
    return 0;
}
