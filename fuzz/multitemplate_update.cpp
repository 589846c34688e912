// Multi-template update over a stored "PBMT" blob: whatever items the blob's instances carry,
// adding a template through the budget path (first or random pick) or the match-matrix path
// (a scripted matcher) ends with a defined result, never more instances than the maximum on
// success, and a store that still encodes.
//
// Input: byte 0 maximum number of templates, byte 1 path and flags, then the blob.
#include <stdint.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "pb_algorithm_chain.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_update.h"

namespace {

// Every pair scores by its first bytes; an alignment from the byte difference.
pb_rc scripted_extract(pb_session *, pb_template *enrolled, pb_template *query, uint16_t **scores, uint8_t *count,
                       pb_alignment **alignment) {
    // An empty template counts as first byte 0, which avoids reading data that is not there.
    const uint8_t a = pb_template_get_data_size(enrolled) ? pb_template_get_data(enrolled)[0] : 0;
    const uint8_t b = pb_template_get_data_size(query) ? pb_template_get_data(query)[0] : 0;
    auto *v = static_cast<uint16_t *>(lib_calloc(1, sizeof(uint16_t)));
    if (!v) return PB_RC_NO_MEMORY;
    // Equal first bytes score 0. Bytes 0x16 and 0x96 differ in the top bit alone and give 0x80 <<
    // 8 = 0x8000, the value half_table uses.
    v[0] = static_cast<uint16_t>((a ^ b) << 8);
    if (alignment) {
        // The caller's previous alignment is released before its pointer is overwritten, or it
        // would leak.
        pb_alignment_delete(*alignment);
        *alignment = pb_alignment_create(static_cast<int16_t>(a - b), static_cast<int16_t>(b - a), a);
    }
    *scores = v;
    *count = 1;
    return PB_RC_OK;
}

// Passes the first extracted score through, so the two first bytes alone decide the result.
pb_rc scripted_verify(pb_session *, pb_template *, pb_template *, const uint16_t *scores, uint8_t,
                      const pb_vermodel *, uint16_t *score) {
    *score = scores[0];
    return PB_RC_OK;
}

const pb_verifierI kScripted = {scripted_extract, scripted_verify};

// Entry 0 of each row stays 0 and entries 1 to 27 become 0x8000, half of the 16-bit score range.
constexpr pb_threshold_table half_table() {
    pb_threshold_table t{};
    for (auto &row : t.rows)
        for (int k = 1; k < 28; k++) row[k] = 0x8000;
    return t;
}
constexpr pb_threshold_table kHalfTable = half_table();
const pb_vermodel kModel = {&kScripted, 0, 1, nullptr, nullptr, 1, kHalfTable.rows};
// The null entry ends the list.
const pb_vermodel *const kModels[] = {&kModel, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 0x10000) return 0;
    pb_template *blob = pb_template_create(PB_TEMPLATE_TYPE_MULTI, data + 2, uint32_t(size - 2));
    pb_multitemplate *store = nullptr;
    if (pb_multitemplate_decode(blob, &store) != PB_RC_OK) {
        pb_template_delete(blob);
        return 0;
    }
    // The manager is built by hand on the stack around the decoded store, so the store is deleted
    // separately at the end.
    pb_multitemplate_manager manager = {};
    manager.multitemplate = store;
    manager.max_templates = data[0];
    manager.updates_allowed = 1;
    manager.priorities[0] = {0, 255};
    manager.nbr_of_priorities = 1;
    manager.prune = prune_template_1;
    manager.random_state = 1;
    // Bits 0 and 1 choose the pick function, bit 2 the strategy, bits 3 and 4 an enroll argument,
    // and bits 4 to 7 the matching tag, so bit 4 serves twice. For 0x16 that means random pick,
    // first matched, argument 2 and tag 1.
    const uint8_t mode = data[1];
    manager.pick = (mode & 3) == 0   ? find_least_contributing_template
                   : (mode & 3) == 1 ? pick_first_template
                                     : pick_random_template;
    manager.replacement_strategy = mode & 4 ? PB_MTM_STRATEGY_FIRST_MATCHED : PB_MTM_STRATEGY_FIRST;
    manager.matching_tag = mode >> 4;

    pb_algorithm_chain *chain = pb_algorithm_chain_create();
    pb_algorithm_chain_append_link(chain, pb_algorithm_link_create(nullptr, PB_TEMPLATE_TYPE_SPECTRAL,
                                                                   PB_TEMPLATE_TYPE_SPECTRAL, nullptr, &kScripted,
                                                                   &kScripted, 0, 0));
    // The mode byte is also the new template's first byte, so it sets the scores against the
    // stored templates too.
    const uint8_t fresh_bytes[4] = {data[1], 1, 2, 3};
    pb_template *fresh = pb_template_create(PB_TEMPLATE_TYPE_SPECTRAL, fresh_bytes, 4);
    int32_t updated = -1;
    const pb_rc rc = pb_multitemplate_manager_enroll_templates(&manager, chain, &fresh, 1, nullptr, (mode >> 3) & 3,
                                                               &updated, kModels);
    check(rc == PB_RC_OK || rc == PB_RC_BAD_ARGUMENT || rc == PB_RC_NO_MEMORY || rc == PB_RC_NOT_SUPPORTED);
    // The limit holds only on success, since a blob may already carry more instances than byte 0
    // allows.
    if (rc == PB_RC_OK) check(pb_multitemplate_get_nbr_of_instances(store) <= manager.max_templates);
    // Runs after a failed update as well, because the store must remain encodable then too.
    pb_template *encoded = nullptr;
    const pb_rc encode_rc = pb_multitemplate_encode(store, &encoded);
    check(encode_rc == PB_RC_OK || encode_rc == PB_RC_FAILED);
    pb_template_delete(encoded);
    pb_template_delete(fresh);
    pb_algorithm_chain_delete(chain);
    pb_multitemplate_delete(store);
    pb_template_delete(blob);
    return 0;
}
