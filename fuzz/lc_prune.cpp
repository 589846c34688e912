// Card reading of the match-on-card matcher on arbitrary bytes: lc_prune within the size
// given, and enrollment of whatever it reads. Properties: at most 64 minutiae; a card that
// reads also enrolls, into a record of exactly 258 + 33 n bytes whose neighbour sets agree
// with their counts, so that verification accepts it.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_check.h"
#include "pb_cc_fusion.h"
#include "pb_match_on_card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    const uint32_t n = uint32_t(size);
    // An exact-size copy, so that any read past the size is caught.
    std::vector<uint8_t> card(data, data + size);
    uint8_t scratch[LC_PRUNE_SCRATCH], minutiae[4 * LC_MAX_MINUTIAE], count = 0, flag = 0;
    const int rc = lc_prune(card.data(), n, LC_MAX_MINUTIAE, scratch, minutiae, &count, &flag);
    check(rc == PB_MOC_OK || rc == PB_MOC_BAD_CARD);
    if (rc != PB_MOC_OK) return 0;
    check(count <= LC_MAX_MINUTIAE && flag <= 1);
    // A smaller maximum keeps fewer.
    uint8_t few = 0;
    check(lc_prune(card.data(), n, 10, scratch, minutiae, &few, &flag) == PB_MOC_OK && few <= 10);

    std::vector<uint8_t> buffer(PB_MOC_RECORD_BUFFER_MIN), target(PB_MOC_TARGET_SIZE);
    uint16_t written = 0;
    check(pb_moc_enroll(buffer.data(), uint16_t(buffer.size()), card.data(), n, target.data(), uint16_t(target.size()),
                        &written, write_persistent_mem) == PB_MOC_OK);
    check(target[0] == count && written == 258 + 33 * count);
    std::vector<uint8_t> work(PB_MOC_WORK_SIZE);
    pb_moc_score_record record{};
    check(pb_moc_verify(work.data(), uint16_t(work.size()), target.data(), card.data(), n, &record, 0, nullptr, nullptr,
                        0, written) == PB_MOC_OK);
    return 0;
}
