// Match-on-card matcher: reading and pruning compact cards, the reference record and its
// staged writes, and verification with its direction-repairing second pass.

#include "pb_match_on_card.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "detail/lc_minutiae.h"
#include "detail/lc_shell_sort.h"
#include "lib_memory.h"
#include "pb_cc_fusion.h"
#include "pb_compact_card.h"

using lc::angle;
using lc::b0;
using lc::b1;

namespace {

// Minimum scores by far_index - 1, rising with the index. A score of 100 passes at index 3 (96)
// but not at index 4 (124).
constexpr uint16_t kThresholds[PB_MOC_MAX_FAR_INDEX] = {3, 31, 96, 124, 189, 217, 282, 310, 375, 403, 468, 496};

// Below this first-pass score a query whose extension flag differs from the reference's is
// matched again with re-estimated directions.
constexpr uint16_t kSecondPassBelow = 403;

// Two minutiae within this box (card units) and squared distance are close enough to be
// looked at as a pair.
constexpr int32_t kPairBox = 20;
// The comparison with this bound is strict, so two minutiae exactly 20 units apart along one axis
// (400) are already too far.
constexpr int32_t kPairD2 = 400;

// A minutia is four bytes: two for position, one for direction, one for the extension value.
// memmove allows for a record being moved onto itself, as happens in keep_band until the first one
// is dropped.
void move_minutia(uint8_t *m, uint32_t to, uint32_t from) { memmove(m + 4 * to, m + 4 * from, 4); }

// The values are swapped along with the records so that values[k] keeps describing minutia k.
void swap_minutiae(uint8_t *m, uint8_t *values, uint32_t a, uint32_t b) {
    uint8_t t[4];
    memcpy(t, m + 4 * a, 4);
    memcpy(m + 4 * a, m + 4 * b, 4);
    memcpy(m + 4 * b, t, 4);
    std::swap(values[a], values[b]);
}

// Removes, for each minutia in turn, the first later one at the same place. New count.
uint32_t remove_duplicates(uint8_t *m, uint32_t n) {
    // With three minutiae at one place, the first removes the second, the third moves up to index
    // 1 and finds no later twin, so two remain.
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j)
            if (b0(m, j) == b0(m, i) && b1(m, j) == b1(m, i)) {
                for (uint32_t k = j + 1; k < n; ++k) move_minutia(m, k - 1, k);
                --n;
                break;
            }
    return n;
}

// Keeps the minutiae of a band 151 units wide along byte 0 around the middle of the print,
// and along byte 1 those within 180 units of a low quantile. New count.
uint32_t keep_band(uint8_t *m, uint32_t n, uint8_t *sorted) {
    for (uint32_t k = 0; k < n; ++k) sorted[k] = b0(m, k);
    std::sort(sorted, sorted + n);
    // The middle is taken between two near-extreme values, leaving a sixteenth out at each end so
    // that a few strays cannot shift it. For n = 64 these are entries 59 and 4. The list must not
    // be empty here; the caller gets here only with more minutiae than its maximum.
    const int32_t g = (sorted[n - n / 16 - 1] + sorted[n / 16]) / 2;
    // Both bounds are held within a byte: g = 100 gives 25 to 175, while g = 40 gives 0 to 115.
    const int32_t low = g < 75 ? 0 : g - 75;
    const int32_t high = g >= 181 ? 255 : g + 75;
    // The byte-1 values that fall within the band's bounds; their quantile at n / 32
    // (clamped to the list, which can be short or empty: then byte 1 is not bounded).
    uint32_t listed = 0;
    for (uint32_t k = 0; k < n; ++k)
        if (b1(m, k) >= low && b1(m, k) <= high) sorted[listed++] = b1(m, k);
    std::sort(sorted, sorted + listed);
    // For n = 64 and a long enough list this takes entry 2; a value of 40 there sets the limit at
    // 220.
    const int32_t limit = listed ? sorted[std::min(n / 32, listed - 1)] + 180 : 255;
    uint32_t kept = 0;
    // Compacts in place: kept never runs ahead of k, so no record is overwritten before it has
    // been read.
    for (uint32_t k = 0; k < n; ++k)
        if (b0(m, k) >= low && b0(m, k) <= high && b1(m, k) <= limit) move_minutia(m, kept++, k);
    return kept;
}

// Unpaired minutiae first in their order, then the paired ones, farthest partner first.
void order_by_partners(uint8_t *m, uint32_t n, uint32_t maximum, uint8_t *values) {
    // The values written here drive both the split and the sort below.
    lc_find_minutiae_pairs(m, n, values);
    uint32_t unpaired = 0;
    for (uint32_t k = 0; k < n; ++k)
        if (values[k] == LC_NO_PARTNER) swap_minutiae(m, values, k, unpaired++);
    // The caller cuts the list at maximum, so when the unpaired minutiae alone exceed it the order
    // of the rest has no effect.
    if (unpaired > maximum) return;
    // Insertion sort, descending by value. The strict comparison leaves equal values in their
    // order, and the minutiae with the smallest values end up last, where the cut takes them
    // first.
    for (uint32_t i = unpaired + 1; i < n; ++i)
        for (uint32_t j = i; j > unpaired && values[j - 1] < values[j]; --j) swap_minutiae(m, values, j - 1, j);
}

// Consists of byte arrays alone, so it can be laid over a caller's byte buffer at any address.
struct prune_scratch {
    uint8_t minutiae[LC_MAX_CARD_MINUTIAE * 4];
    uint8_t values[LC_MAX_CARD_MINUTIAE];
    uint8_t sorted[LC_MAX_CARD_MINUTIAE];
};
static_assert(sizeof(prune_scratch) == LC_PRUNE_SCRATCH);

uint32_t popcount8(const uint8_t *set) {
    uint32_t bits = 0;
    for (uint32_t k = 0; k < 8; ++k) bits += uint32_t(__builtin_popcount(set[k]));
    return bits;
}

// Checks a stored reference before the matcher indexes into it: the header must fit before the
// count is read, the count must be in range and its records must fit, and the number of set bits
// in a record's neighbour set must equal its stated neighbour count. Extra bytes after the records
// are accepted.
bool reference_is_sound(const uint8_t *reference, uint32_t size) {
    if (!reference || size < LC_REF_HEADER) return false;
    const uint32_t n = reference[0];
    if (n > LC_MAX_MINUTIAE || size < LC_REF_HEADER + LC_REF_NEIGHBOURS * n) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *record = reference + LC_REF_HEADER + LC_REF_NEIGHBOURS * i;
        if (record[0] > LC_MAX_NEIGHBOURS || popcount8(record + 1 + LC_MAX_NEIGHBOURS) != record[0]) return false;
    }
    return true;
}

// The work area's matcher state, placed at its first suitably aligned byte.
lc_work *place_work(uint8_t *area, uint16_t size) {
    void *p = area;
    size_t room = size;
    return static_cast<lc_work *>(std::align(alignof(lc_work), sizeof(lc_work), p, room));
}
// Alignment can skip at most alignof - 1 bytes, so an area of PB_MOC_WORK_SIZE has room for the
// state wherever it starts and std::align does not return null.
static_assert(sizeof(lc_work) + alignof(lc_work) - 1 <= PB_MOC_WORK_SIZE);

// Cluster rotation and mean translation, mapping reference onto query.
pb_moc_alignment cluster_alignment(const lc_work *w) {
    const uint32_t size = w->cluster_size;
    if (size == 0) return {0, 0, 0};
    // The reference starts with its count byte; stepping over it puts minutia k at offset 4 * k,
    // as in the query.
    const uint8_t *q = w->query, *r = w->reference + 1;
    const uint8_t rotation = lc_cluster_rotation(w);
    const int32_t c = lc_cos_(rotation), s = lc_sin_(rotation);
    int32_t dx = 0, dy = 0;
    for (uint32_t m = 0; m < size; ++m) {
        const uint32_t i = w->cluster[m].query, k = w->cluster[m].reference;
        // Sums the query position minus the rotated reference position over the cluster. Sine and
        // cosine are scaled by 16384, hence the shifts by 14: with c = 16384 and s = 0, a
        // reference at 100 and a query at 110 add 10.
        dx += b0(q, i) - (((c * b0(r, k)) >> 14) - ((s * b1(r, k)) >> 14));
        dy += b1(q, i) - (((c * b1(r, k)) >> 14) + ((s * b0(r, k)) >> 14));
    }
    // The size is cast to a signed type because dividing a negative sum by an unsigned value would
    // convert the sum to a huge positive number.
    return {rotation, int16_t(dx / int32_t(size)), int16_t(dy / int32_t(size))};
}

// Re-estimates each query direction from the ridge flow ahead of the minutia: the
// inverse-distance weighted mean of the doubled directions of the query minutiae near a
// point 12 units ahead (behind, when the card carries the extension block), weighted from a
// point 6 units ahead; the half-turn ambiguity is resolved towards the old direction.
void reestimate_directions(lc_work *w) {
    uint8_t *q = w->query;
    const uint32_t n = w->query_count;
    const int32_t sign = w->query_extension ? -1 : 1;
    // New directions are gathered apart and stored after the loop, so each estimate is made from
    // the old directions and does not depend on the order of the minutiae.
    uint8_t fresh[LC_MAX_MINUTIAE];
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t c = lc_cos_(angle(q, i)), s = lc_sin_(angle(q, i));
        // At c = 16384 the shifts give 49152 >> 12 = 12 and 49152 >> 13 = 6, the two distances
        // ahead.
        const int32_t a12 = (3 * c) >> 12, b12 = (3 * s) >> 12, a6 = (3 * c) >> 13, b6 = (3 * s) >> 13;
        // Byte 1 runs against the sine, so its step has the opposite sign to that of byte 0.
        const int32_t p12x = b0(q, i) + sign * a12, p12y = b1(q, i) - sign * b12;
        const int32_t p6x = b0(q, i) + sign * a6, p6y = b1(q, i) - sign * b6;
        int32_t x = 0, y = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const int32_t u = p12x - b0(q, k), v = p12y - b1(q, k);
            // Limits the neighbourhood to less than 25 units. The minutia itself lies about 12
            // units from the point, so it contributes to its own mean.
            if (u * u + v * v >= 625) continue;
            const int32_t e = p6x - b0(q, k), f = p6y - b1(q, k);
            // The squared distance is capped to fit the 16-bit root, and the result is at least 1
            // because it is used as a divisor.
            const int32_t d = std::max<int32_t>(1, lc_sqrt16_(uint16_t(std::min(e * e + f * f, 0xFFFF))));
            // Doubling makes opposite directions equal modulo 256: 10 and 138 both become 20, so
            // they reinforce rather than cancel each other.
            const uint8_t doubled = uint8_t(2 * angle(q, k));
            x += lc_cos_(doubled) / d;
            y += lc_sin_(doubled) / d;
        }
        lc_scale_to_byte(&x, &y);
        // Halving undoes the doubling but yields only 0 to 127; which of the two opposite
        // directions is meant is settled below. With a fresh 20 and an old 150, the half turn is
        // added and 148 is stored.
        fresh[i] = uint8_t(uint8_t(lc_atan2f_(y, x)) >> 1);
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t a = fresh[i];
        if (lc_angle_difference(a, angle(q, i)) > 63) a = uint8_t(a + 128);
        q[4 * i + 2] = a;
    }
}

uint16_t match_once(lc_work *w, uint8_t range, pb_moc_score_record *record) {
    // Pairs and cluster from an earlier pass must not leak into this one. If either side has no
    // minutiae the matcher is not called, the score stays 0 and the cluster stays empty.
    w->pair_count = 0;
    w->cluster_size = 0;
    uint16_t score = 0;
    if (w->reference[0] && w->query_count) lc_match(w, range, &score, record);
    return score;
}

}  // namespace

// Gives each minutia the smallest value found among its partners, or LC_NO_PARTNER. Taking the
// minimum relies on LC_NO_PARTNER being larger than any real value.
void lc_find_minutiae_pairs(const uint8_t *m, uint32_t count, uint8_t *values) {
    memset(values, LC_NO_PARTNER, count);
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = i + 1; j < count; ++j) {
            const int32_t u = int32_t(b0(m, i)) - b0(m, j), v = int32_t(b1(m, i)) - b1(m, j);
            const int32_t d2 = u * u + v * v;
            if (abs(u) > kPairBox || abs(v) > kPairBox || d2 >= kPairD2) continue;
            const uint8_t difference = lc_angle_difference(angle(m, i), angle(m, j));
            uint32_t value = LC_NO_PARTNER;
            // A half turn is 128 steps, so this admits directions within 13 steps of opposite. The
            // second direction is turned round before averaging, so that two nearly equal angles
            // are averaged.
            if (difference > 114) {
                // Nearly opposite: the two ends of a broken ridge when each lies on the
                // other's line of direction.
                const uint8_t mean = lc_angle_average(angle(m, i), uint8_t(angle(m, j) - 128));
                const int32_t o = lc_sqrt16_(uint16_t(d2));
                // Walks from minutia i along the mean direction by the pair's distance and
                // measures how far from j it ends. From (100, 100) to (110, 100) with a cosine of
                // 16384, the step is 10, the miss is 0 and the value becomes 10.
                const int32_t e = b0(m, i) + ((lc_cos_(mean) * o) >> 14) - b0(m, j);
                const int32_t f = b1(m, i) - ((lc_sin_(mean) * o) >> 14) - b1(m, j);
                if (e * e + f * f <= 24) value = uint32_t(o);
            } else if (difference <= 13 && d2 < 64) {
                // The added 20 ranks such a pair above an opposed one at the same distance: 25
                // against 5 at distance 5, so it outlasts the other when the list is cut.
                value = lc_sqrt16_(uint16_t(d2)) + 20u;
            }
            if (value == LC_NO_PARTNER) continue;
            values[i] = uint8_t(std::min<uint32_t>(values[i], value));
            values[j] = uint8_t(std::min<uint32_t>(values[j], value));
        }
}

// Unpacks a compact card into four-byte minutiae and thins them to at most maximum. The output
// buffer needs room for four bytes per kept minutia, and count and flag stay 0 when the card is
// refused.
int lc_prune(const uint8_t *card, uint32_t size, uint8_t maximum, uint8_t *scratch, uint8_t *minutiae, uint8_t *count,
             uint8_t *extension_flag) {
    *count = 0;
    *extension_flag = 0;
    tlv_object object{};
    if (!card || pb_cc_read_minutiae_data(card, size, &object) != PB_FMR_OK) return PB_MOC_BAD_CARD;
    // Three bytes make a minutia on the card; a remainder of one or two bytes is ignored.
    const uint32_t total = object.length / 3;

    const uint8_t *extension = nullptr;
    tlv_object block{};
    // The length is tested before the four marker bytes are compared. A block without the marker
    // is treated as absent, whereas one with it must supply exactly one byte per minutia or the
    // card is refused.
    if (pb_cc_read_extended_data(card, size, 0, PB_CC_TAG_PROPRIETARY_MINUTIAE, &block) == PB_FMR_OK &&
        block.length > 3 && memcmp(block.value, PB_CC_PROPRIETARY_MARKER, 4) == 0) {
        if (block.length != total + 4) return PB_MOC_BAD_CARD;
        extension = block.value + 4;
    }

    auto *s = reinterpret_cast<prune_scratch *>(scratch);
    // The length check above uses the full total; only the working copy is limited to what the
    // scratch can hold.
    uint32_t n = std::min<uint32_t>(total, LC_MAX_CARD_MINUTIAE);
    for (uint32_t k = 0; k < n; ++k) {
        const uint8_t *c = object.value + 3 * k;
        s->minutiae[4 * k] = c[0];
        s->minutiae[4 * k + 1] = c[1];
        // Scales a direction of 64 steps per turn to 256. The top two bits of the byte fall out:
        // 0xC5 becomes 20, just as 0x05 does.
        s->minutiae[4 * k + 2] = uint8_t(c[2] * 4);
        s->minutiae[4 * k + 3] = extension ? extension[k] : LC_NO_EXTENSION;
    }
    // A card that already fits keeps its minutiae and their order. Otherwise duplicates go first,
    // the band is applied if there are still too many, and the final cut removes from the end of
    // the partner ordering.
    if (n > maximum) {
        n = remove_duplicates(s->minutiae, n);
        if (n > maximum) n = keep_band(s->minutiae, n, s->sorted);
        order_by_partners(s->minutiae, n, maximum, s->values);
        n = std::min<uint32_t>(n, maximum);
    }
    memcpy(minutiae, s->minutiae, 4 * n);
    *count = uint8_t(n);
    *extension_flag = extension ? 1 : 0;
    return PB_MOC_OK;
}

int pb_moc_enroll(uint8_t *record_buffer, uint16_t capacity, const uint8_t *card, uint32_t card_size, uint8_t *target,
                  uint16_t target_capacity, uint16_t *written, pb_moc_write_fn write) {
    if (written) *written = 0;
    if (!target || target_capacity < PB_MOC_TARGET_SIZE) {
        // Tells the caller how large the target must be, so here a nonzero value does not mean
        // that bytes were written.
        if (written) *written = PB_MOC_TARGET_SIZE;
        return PB_MOC_TARGET_TOO_SMALL;
    }
    if (!record_buffer || capacity < PB_MOC_RECORD_BUFFER_MIN) return PB_MOC_BUFFER_TOO_SMALL;
    uint8_t *header = record_buffer;
    // The area behind the header serves twice: as scratch for pruning, then as the staging area
    // for neighbour records.
    uint8_t *staging = record_buffer + LC_REF_HEADER;
    memset(header, 0, LC_REF_HEADER);
    const int rc =
        lc_prune(card, card_size, LC_MAX_MINUTIAE, staging, header + 1, &header[0], &header[LC_REF_EXTENSION_FLAG]);
    if (rc != PB_MOC_OK) return rc;
    const uint32_t slots = std::min<uint32_t>(LC_MAX_MINUTIAE, (capacity - LC_REF_HEADER) / LC_REF_NEIGHBOURS);
    // Clears what pruning left behind, because the neighbour bits are set with OR and expect
    // zeroed records.
    memset(staging, 0, slots * LC_REF_NEIGHBOURS);
    // The header, holding count, minutiae and extension flag, goes out first; the neighbour
    // records follow it at increasing offsets.
    if (!write || write(target, 0, header, LC_REF_HEADER) != 0) return PB_MOC_WRITE_FAILED;

    const uint8_t *minutiae = header + 1;
    const uint32_t n = header[0];
    uint32_t offset = LC_REF_HEADER, used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t *record = staging + LC_REF_NEIGHBOURS * used++;
        uint8_t neighbours[LC_MAX_NEIGHBOURS], distances[LC_MAX_NEIGHBOURS];
        const uint32_t count = lc_collect_neighbours(minutiae, n, i, neighbours, distances);
        // Neighbours are put in index order before their angles are stored, which ties an angle's
        // position in the record to the order of the bits in the neighbour set.
        lc_shell_sort(neighbours, count, [](uint8_t a, uint8_t b) { return a > b; });
        record[0] = uint8_t(count);
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t j = neighbours[k];
            const int32_t y = int32_t(minutiae[4 * i]) - minutiae[4 * j];
            const int32_t x = int32_t(minutiae[4 * i + 1]) - minutiae[4 * j + 1];
            // The bearing between the two minutiae is stored relative to the minutia's own
            // direction, wrapping modulo 256, so turning the whole print changes it little.
            record[1 + k] = uint8_t(minutiae[4 * i + 2] - lc_atan2f_(y, x));
            // Neighbour 10 sets bit 2 of byte 1 in the set.
            record[1 + LC_MAX_NEIGHBOURS + j / 8] |= uint8_t(1u << (j % 8));
        }
        // Writes when the staging area is full or the last minutia is done. With 4 slots and 10
        // minutiae there are writes after the 4th, 8th and 10th, the last one being shorter.
        if (used == slots || i + 1 == n) {
            const uint32_t length = used * LC_REF_NEIGHBOURS;
            if (write(target, uint16_t(offset), staging, uint16_t(length)) != 0) return PB_MOC_WRITE_FAILED;
            offset += length;
            used = 0;
            // The next batch again sets bits with OR, so no bits of this one may remain.
            memset(staging, 0, slots * LC_REF_NEIGHBOURS);
        }
    }
    if (written) *written = uint16_t(offset);
    return PB_MOC_OK;
}

int pb_moc_verify(uint8_t *work, uint16_t work_size, const uint8_t *reference, const uint8_t *query,
                  uint32_t query_size, pb_moc_score_record *score, int32_t far_index, uint8_t *decision,
                  pb_moc_alignment *alignment, uint32_t flags, uint32_t reference_size) {
    // The index matters only when a decision is wanted; callers after a bare score may pass any
    // value.
    if (decision && (far_index < 1 || far_index > PB_MOC_MAX_FAR_INDEX)) return PB_MOC_BAD_FAR_INDEX;
    if (!work || work_size < PB_MOC_WORK_SIZE) return PB_MOC_BUFFER_TOO_SMALL;
    if (!reference_is_sound(reference, reference_size)) return PB_MOC_BAD_REFERENCE;
    lc_work *w = place_work(work, work_size);
    w->reference = reference;
    w->flags = uint8_t(flags);
    const int rc =
        lc_prune(query, query_size, LC_MAX_MINUTIAE, w->prune_scratch, w->query, &w->query_count, &w->query_extension);
    if (rc != PB_MOC_OK) return rc;

    pb_moc_score_record *statistics = nullptr;
    // Statistics need the flag, a record of the expected size and a status of 0; otherwise the
    // match runs without them.
    if ((flags & PB_MOC_STATISTICS) && score && score->size == PB_MOC_SCORE_RECORD_SIZE && score->status == 0) {
        score->status = PB_MOC_STATUS_ACCEPTED;
        statistics = score;
    }
    // In steps of 256 per turn, 128 is half a turn and 32 an eighth.
    const uint8_t range = (flags & PB_MOC_FULL_TURN) ? 128 : 32;
    uint16_t result = match_once(w, range, statistics);
    // Must come before the second pass, which clears the cluster. The alignment therefore
    // describes the first pass even when the second one scores higher.
    if (alignment) *alignment = cluster_alignment(w);

    if (w->query_extension != reference[LC_REF_EXTENSION_FLAG] && result < kSecondPassBelow) {
        reestimate_directions(w);
        // The second pass can only raise the score, and it is given no statistics record, so the
        // figures from the first pass stand.
        result = std::max(result, match_once(w, range, nullptr));
    }
    if (score) score->score = result;
    // The threshold itself passes: at index 4, 124 is accepted and 123 is not.
    if (decision) *decision = result >= kThresholds[far_index - 1] ? 1 : 0;
    return PB_MOC_OK;
}

// Applies the same threshold as verification to a score obtained earlier. A null decision pointer
// is reported with the same code as an index out of range.
int pb_moc_decision_from_score(uint16_t score, int32_t far_index, uint8_t *decision) {
    if (!decision || far_index < 1 || far_index > PB_MOC_MAX_FAR_INDEX) return PB_MOC_BAD_FAR_INDEX;
    *decision = score >= kThresholds[far_index - 1] ? 1 : 0;
    return PB_MOC_OK;
}

uint8_t linked_cluster_decision_from_score(uint16_t score, int32_t far_index, uint8_t *decision) {
    return uint8_t(pb_moc_decision_from_score(score, far_index, decision));
}

int linked_cluster_match_iso_compact_card(const uint8_t *reference, uint32_t reference_size, const uint8_t *query,
                                          uint32_t query_size, pb_moc_score_record *score, int32_t far_index,
                                          uint8_t *decision, pb_moc_alignment *alignment, uint32_t flags) {
    // Enrols the reference card into a temporary target, then verifies the query against it. The
    // buffer can be reused as the work area because enrolment has written everything it produced
    // to the target by then.
    auto *buffer = static_cast<uint8_t *>(lib_malloc(PB_MOC_RECORD_BUFFER_SIZE));
    auto *target = static_cast<uint8_t *>(lib_malloc(PB_MOC_TARGET_SIZE));
    // Stands if either allocation fails; both buffers are released on every path.
    int rc = PB_MOC_NO_MEMORY;
    if (buffer && target) {
        uint16_t written = 0;
        rc = pb_moc_enroll(buffer, PB_MOC_RECORD_BUFFER_SIZE, reference, reference_size, target, PB_MOC_TARGET_SIZE,
                           &written, write_persistent_mem);
        if (rc == PB_MOC_OK)
            rc = pb_moc_verify(buffer, PB_MOC_RECORD_BUFFER_SIZE, target, query, query_size, score, far_index, decision,
                               alignment, flags, written);
    }
    lib_free(buffer);
    lib_free(target);
    return rc;
}

int linked_cluster_match_iso_compact_card_score(const uint8_t *reference, uint32_t reference_size, const uint8_t *query,
                                                uint32_t query_size, pb_moc_score_record *score) {
    // Index 0 is accepted here because no decision is requested.
    return linked_cluster_match_iso_compact_card(reference, reference_size, query, query_size, score, 0, nullptr,
                                                 nullptr, 0);
}
