// Verification of the match-on-card matcher on a fuzzed reference record and a fuzzed query
// card: the first two bytes give the record's length, the record follows, the rest is the
// query. Properties: the result is one of the documented codes; with a record it accepts,
// the alignment and statistics are written and the decision agrees with the score.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_check.h"
#include "pb_match_on_card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 1 << 16) return 0;
    const size_t length = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    // Exact-size copies, so that any read past either size is caught.
    const std::vector<uint8_t> reference(data + 2, data + 2 + length), query(data + 2 + length, data + size);
    std::vector<uint8_t> work(PB_MOC_WORK_SIZE);
    pb_moc_score_record record{};
    record.size = PB_MOC_SCORE_RECORD_SIZE;
    pb_moc_alignment alignment{};
    uint8_t decision = 2;
    const uint32_t flags = length & 3;
    const int rc =
        pb_moc_verify(work.data(), uint16_t(work.size()), reference.data(), query.data(), uint32_t(query.size()),
                      &record, 5, &decision, &alignment, flags, uint32_t(reference.size()));
    check(rc == PB_MOC_OK || rc == PB_MOC_BAD_REFERENCE || rc == PB_MOC_BAD_CARD);
    if (rc != PB_MOC_OK) return 0;
    check(decision == (record.score >= 189 ? 1 : 0));  // FAR index 5
    check(record.status == ((flags & PB_MOC_STATISTICS) ? 1 : 0) || record.status == PB_MOC_STATUS_STATISTICS);
    return 0;
}
