// The verification chain over an enrolled "PBMT" blob: two links of scripted verifiers that
// score a subtemplate by its first two bytes. The blob is verified alone and beside itself;
// the call answers 0 or refuses (3), and a result stays within the list and the records: a
// decision names a template of the list and carries an alignment, and the per-template
// records count consistently.
#include <stdint.h>

#include <vector>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "pb_session.h"
#include "pb_verify_chain.h"

namespace {

// Reads the first two data bytes as one big-endian number: 0x12 0x34 gives 0x1234, a lone 0x12
// gives 0x12, and an empty template gives 0 without touching d.
uint16_t first_bytes(const pb_template *t) {
    const uint8_t *d = pb_template_get_data(t);
    const uint32_t n = pb_template_get_data_size(t);
    return static_cast<uint16_t>(n >= 2 ? d[0] << 8 | d[1] : (n == 1 ? d[0] : 0));
}

// Scores the enrolled side alone and ignores the query, so the fuzzed bytes steer the chain
// directly. The one-element array comes from lib_malloc and passes to the caller; when that
// allocation fails, the output slots are left as they were.
pb_rc fuzz_extract(pb_session *, pb_template *enrolled, pb_template *, uint16_t **scores, uint8_t *count,
                   pb_alignment **alignment) {
    auto *v = static_cast<uint16_t *>(lib_malloc(sizeof(uint16_t)));
    if (!v) return PB_RC_NO_MEMORY;
    v[0] = first_bytes(enrolled);
    // The slot may still hold an alignment from an earlier call, so that one is deleted before it
    // is overwritten. A score of 0x12F4 gives 0x34 as first argument (0xF4 & 0x3F) and 0x12 as
    // last.
    if (alignment) {
        pb_alignment_delete(*alignment);
        *alignment = pb_alignment_create(static_cast<int16_t>(v[0] & 0x3F), 0, static_cast<uint8_t>(v[0] >> 8));
    }
    *scores = v;
    *count = 1;
    return PB_RC_OK;
}

// The last score is the result, which for fuzz_extract's single entry is the template's own first
// bytes; an empty vector scores 0.
pb_rc fuzz_verify(pb_session *, pb_template *, pb_template *, const uint16_t *scores, uint8_t count,
                  const pb_vermodel *, uint16_t *score) {
    *score = count ? scores[count - 1] : 0;
    return PB_RC_OK;
}

// Both objects hold the same two functions and differ only by address; kModel points at kSecond.
const pb_verifierI kFirst = {fuzz_extract, fuzz_verify};
const pb_verifierI kSecond = {fuzz_extract, fuzz_verify};
const pb_vermodel kModel = {&kSecond, 0, 128, nullptr, nullptr, 1, pb_vermodel_thresholds_sensor_xs_ehmhr.rows};
const pb_vermodel *const kModels[] = {&kModel, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x100000) return 0;
    // The blob is made over a copy of the input, and the vector outlives it: blob is deleted
    // before the function returns.
    std::vector<uint8_t> memory(data, data + size);
    pb_template *blob = pb_template_create_mr(PB_TEMPLATE_TYPE_MULTI, memory.data(), uint32_t(size));
    const uint8_t q[1] = {0};
    // The content of the query does not matter, as fuzz_extract never reads it.
    pb_template *query = pb_template_create(PB_TEMPLATE_TYPE_EHM, q, 1);
    pb_algorithm_chain *chain = pb_algorithm_chain_create();
    check(blob && query && chain);
    for (const pb_verifierI *v : {&kFirst, &kSecond}) {
        pb_algorithm_link *link =
            pb_algorithm_link_create(nullptr, PB_TEMPLATE_TYPE_EHM, PB_TEMPLATE_TYPE_EHM, nullptr, v, v, 0, 0);
        check(link != nullptr);
        pb_algorithm_link_set_nbr_of_subtemplates(link, 4);
        pb_algorithm_chain_append_link(chain, link);
    }
    pb_session *session = pb_session_create();
    // Both entries are the same pointer, so blob is deleted once at the end, not once per entry.
    pb_template *list[2] = {blob, blob};
    for (uint8_t count : {1, 2})
        for (int32_t level : {13, PB_FAR_NONE}) {
            // Each of the four calls (count 1 or 2, level 13 or PB_FAR_NONE) gets a fresh result,
            // so no decision or record carries over.
            pb_match_result *result = pb_match_result_create(count);
            check(result != nullptr);
            const pb_rc rc = pb_multitemplate_verify_chain(list, count, chain, session, query, nullptr, level, result,
                                                           kModels, nullptr);
            check(rc == PB_RC_OK || rc == PB_RC_REFUSED);
            if (rc == PB_RC_OK) {
                check(result->matching_template_index >= 0 && result->matching_template_index < count);
                // A non-zero decision is accepted only at level 13 and only with an alignment;
                // with PB_FAR_NONE it has to be 0.
                check(result->decision == 0 || (level == 13 && result->alignment != nullptr));
                for (int i = 0; i < count; i++)
                    for (const pb_match_result_link &l : result->templates[i].links) {
                        check(l.compared >= 0 && l.compared <= 255);
                        check(l.lower_than_previous <= l.compared);
                        // An index below the count: after 4 comparisons it is at most 3, and after
                        // none it has to be negative.
                        check(l.first_accept < l.compared);
                    }
            }
            pb_match_result_delete(result);
        }
    pb_session_delete(session);
    pb_algorithm_chain_delete(chain);
    pb_template_delete(query);
    pb_template_delete(blob);
    return 0;
}
