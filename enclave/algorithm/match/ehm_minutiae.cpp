#include "detail/ehm_features.h"
#include "pb_match_on_card.h"

// The compact cards through the match-on-card matcher: enrolled card as the reference record,
// FAR index 0 (no decision), the statistics asked for in the score record.
int32_t halvo::detail::ehm_linked_cluster_match(const uint8_t *enrolled_card, uint32_t enrolled_size,
                                                const uint8_t *query_card, uint32_t query_size, uint32_t mode,
                                                ehm_minutiae_match *match) {
    pb_moc_score_record record{};
    record.size = match->record[1];
    record.status = match->record[2];
    pb_moc_alignment alignment{};
    const int rc = linked_cluster_match_iso_compact_card(enrolled_card, enrolled_size, query_card, query_size, &record,
                                                         0, nullptr, &alignment, mode);
    match->record[0] = record.score;
    match->record[1] = record.size;
    match->record[2] = record.status;
    for (int i = 0; i < 8; ++i) match->record[3 + i] = record.statistics[i];
    match->rotation = alignment.rotation;
    match->dx = alignment.dx;
    match->dy = alignment.dy;
    return rc;
}
