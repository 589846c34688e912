// Linked-cluster matching: every query minutia looks for the reference minutia whose
// neighbourhood (distance, bearing and relative direction of up to 24 neighbours) agrees
// best, strong matches hint at their neighbours' partners, a running mean of the matched
// rotations narrows the rotation tolerance, and the largest cluster of mutually consistent
// matches is grown and scored against the geometry of both sides.

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "detail/lc_minutiae.h"
#include "detail/lc_shell_sort.h"
#include "pb_linked_cluster.h"

using lc::angle;
using lc::b0;
using lc::b1;
using lc::extension;

namespace {

constexpr uint32_t kStrongPairs = 6;  // a neighbourhood match this large hints and counts for the rotation

// Each coordinate difference is at most 255, so the result reaches 130050: it fits 32 bits but not
// 16. A caller that narrows it to uint16_t has to bound it first, as the range check in
// lc_collect_neighbours and the quartering in pair_distance do.
uint32_t squared_distance(const uint8_t *m, uint32_t i, uint32_t k) {
    const int32_t u = int32_t(b0(m, i)) - b0(m, k), v = int32_t(b1(m, i)) - b1(m, k);
    return uint32_t(u * u + v * v);
}

// Byte angle of the direction from k towards i, byte 0 difference first.
uint8_t direction_from(const uint8_t *m, uint32_t i, uint32_t k) {
    // The arctangent lies in -127..128 and the cast wraps it into a byte, so -64 becomes 192.
    // Coincident points give 0.
    return uint8_t(lc_atan2f_(int32_t(b0(m, i)) - b0(m, k), int32_t(b1(m, i)) - b1(m, k)));
}

// Wraps a difference of byte angles to the shorter turn, -128..127: 250 becomes -6. Its absolute
// value can therefore be 128.
int32_t signed_byte(int32_t v) { return int8_t(uint8_t(v)); }

// Byte 0 of the reference is its minutia count; the minutiae follow, four bytes each.
const uint8_t *reference_minutiae(const lc_work *w) { return w->reference + 1; }
// A record holds a count, then LC_MAX_NEIGHBOURS bearings, then an eight-byte bit set of neighbour
// indices; lc_prepare_reference unpacks it.
const uint8_t *neighbour_record(const lc_work *w, uint32_t l) {
    return w->reference + LC_REF_HEADER + LC_REF_NEIGHBOURS * l;
}

// v / 32 rounded half away from zero.
int32_t div32_round(int32_t v) { return v >= 0 ? (v + 16) >> 5 : -((-v + 16) >> 5); }

// Distance of two points for the pair residuals: squares of 65536 and more are rooted
// from a quarter, so that lc_sqrt16_ sees a 16-bit value.
uint32_t pair_distance(uint32_t d2) {
    // For example 70000 / 4 = 17500 has the integer root 132, which gives 264. The largest input,
    // 130050, quarters to 32512.
    return d2 >= 65536 ? 2u * lc_sqrt16_(uint16_t(d2 / 4)) : lc_sqrt16_(uint16_t(d2));
}

uint16_t saturate16(uint32_t v) { return uint16_t(std::min<uint32_t>(v, 0xFFFF)); }

// Takes in the result of query j - 1, so it has to run after that query is finished and before
// query j is matched. A sample is reference angle minus query angle, the turn that carries the
// query onto the reference.
void update_rotation(lc_work *w, uint32_t j) {
    const lc_match_record &previous = w->matches.records[j - 1];
    if (previous.count <= kStrongPairs - 1) return;
    const uint8_t a = uint8_t(angle(reference_minutiae(w), previous.reference) - angle(w->query, j - 1));
    // A sample adds at most 16384 / 32 = 512 in magnitude to either sum, so an int16_t holds 63
    // fully aligned samples (32256) but not 64.
    w->cos_sum = int16_t(w->cos_sum + div32_round(lc_cos_(a)));
    w->sin_sum = int16_t(w->sin_sum + div32_round(lc_sin_(a)));
    ++w->samples;
    // Until three samples are in, the mean rotation stays 0 and the tolerance stays at the
    // caller's search range.
    if (w->samples < 3) return;
    int32_t x = w->cos_sum, y = w->sin_sum;
    lc_scale_to_byte(&x, &y);
    w->mean_rotation = uint8_t(lc_atan2f_(y, x));
    // The more the samples agree (the longer their mean vector), the tighter the tolerance.
    const int32_t mc = w->cos_sum / w->samples, ms = w->sin_sum / w->samples;
    // q is a quarter of the squared mean vector length, so its root runs from 0 to 255. Full
    // agreement has length 512: 262144 / 4 = 65536, capped to 65535 to fit 16 bits.
    const uint32_t q = std::min<uint32_t>(65535, uint32_t(mc * mc + ms * ms) / 4);
    uint32_t tolerance = w->initial_tolerance;
    // At q = 32768 the root is 181 and the tolerance is the root of 75 * 52 = 3900, which is 62.
    // At q = 65535 the root is 255 and the tolerance is the root of 52, which is 7. Below the
    // threshold the samples scatter too much to narrow anything.
    if (q >= 32768) tolerance = lc_sqrt16_(uint16_t((256 - lc_sqrt16_(uint16_t(q))) * 52));
    // The tolerance is worked out afresh from the initial one each time, so it can widen again
    // when later samples disagree, but not past the search range. The floor of 4 comes last and so
    // wins over a smaller search range.
    tolerance = std::min<uint32_t>(tolerance, w->initial_tolerance);
    w->tolerance = uint8_t(std::max<uint32_t>(tolerance, 4));
}

// The cluster grown from the best match; L and the confirmation count.
void grow_cluster(lc_work *w, uint32_t best) {
    // Breadth-first growth: each round reads the pair lists of the members that the previous round
    // added, and growth stops when a round adds none. The caller must pass a best record with a
    // nonzero count, after duplicate references have been cleared.
    const lc_match_record *records = w->matches.records;
    w->cluster[0] = {uint8_t(best), records[best].reference};
    uint32_t size = 1, round_start = 0;
    uint32_t confirmations = 0;
    while (round_start < size) {
        const uint32_t round_end = size;
        for (uint32_t m = round_start; m < round_end; ++m) {
            const lc_pair member = w->cluster[m];
            const lc_match_record &record = records[member.query];
            if (record.count == 0 || record.reference != member.reference) continue;
            for (uint32_t p = 0; p < record.count; ++p) {
                const lc_pair pair = w->matches.pairs[record.start + p];
                // k stops at the first member that shares either side with the pair. Members are
                // unique in both query and reference, so an exact hit confirms the pair, while a
                // hit on one side only is a conflict that neither counts nor joins.
                uint32_t k = 0;
                while (k < size && w->cluster[k].query != pair.query && w->cluster[k].reference != pair.reference) ++k;
                if (k < size) {
                    if (w->cluster[k].query == pair.query && w->cluster[k].reference == pair.reference) ++confirmations;
                    continue;
                }
                // A pair without conflict counts even if it does not join below. Two members that
                // list each other yield two confirmations: one when the second is found, one when
                // it points back.
                ++confirmations;
                const lc_match_record &other = records[pair.query];
                // A pair joins only if the query's own surviving match names the same reference.
                // This keeps the members consistent with the records, so their pair lists can be
                // followed in the next round.
                if (other.count && other.reference == pair.reference && size < LC_MAX_MINUTIAE)
                    w->cluster[size++] = pair;
            }
        }
        round_start = round_end;
    }
    w->cluster_size = uint8_t(size);
    w->confirmations = saturate16(confirmations);
}

// Spread of the cluster: how far matched directions, pair distances and pair bearings
// disagree between the two sides once the cluster's rotation is taken out; 3..64.
uint8_t cluster_spread(const lc_work *w) {
    // The rotation is added to query angles before they are compared with reference angles. The
    // size must not be zero because it divides below; lc_match calls this with at least two
    // members.
    const uint8_t *q = w->query, *r = reference_minutiae(w);
    const uint32_t size = w->cluster_size;
    const uint8_t rotation = lc_cluster_rotation(w);

    uint32_t direction_sum = 0;
    for (uint32_t m = 0; m < size; ++m) {
        const uint32_t d =
            lc_angle_difference(uint8_t(rotation + angle(q, w->cluster[m].query)), angle(r, w->cluster[m].reference));
        // An angle difference is at most 128, so the mean square is at most 16384 and fits the
        // 16-bit root.
        direction_sum += d * d;
    }
    // The 1 added to each root keeps one perfect component from wiping out the others in the
    // product.
    uint32_t h = lc_sqrt16_(uint16_t(direction_sum / size)) + 1u;

    uint32_t distance_sum = 0, bearing_sum = 0, pairs = 0;
    for (uint32_t u = 0; u < size; ++u)
        for (uint32_t v = u + 1; v < size; ++v) {
            const lc_pair a = w->cluster[u], b = w->cluster[v];
            const int32_t dq = int32_t(pair_distance(squared_distance(q, a.query, b.query)));
            const int32_t dr = int32_t(pair_distance(squared_distance(r, a.reference, b.reference)));
            // Distances can differ by more than 255, so this mean square may exceed 16 bits and is
            // saturated before its root; the bearing mean cannot.
            distance_sum += uint32_t((dq - dr) * (dq - dr));
            const uint32_t d = lc_angle_difference(uint8_t(rotation + direction_from(q, a.query, b.query)),
                                                   direction_from(r, a.reference, b.reference));
            bearing_sum += d * d;
            ++pairs;
        }
    if (pairs)
        h = h * (lc_sqrt16_(saturate16(distance_sum / pairs)) + 1u) * (lc_sqrt16_(uint16_t(bearing_sum / pairs)) + 1u);
    else
        h *= 400;
    // Mean squares of 4, 9 and 16 give (2 + 1) * (3 + 1) * (4 + 1) = 60, whose rounded root is 8.
    // A perfect fit gives 1 and is raised to 3.
    return uint8_t(std::clamp<uint32_t>(lc_sqrt16_(uint16_t(h & 0xFFFF)), 3, 64));
}

uint16_t abs_difference(uint32_t a, uint32_t b) { return uint16_t(a > b ? a - b : b - a); }

// Ratios are scaled by 65536 before the root, so they come out as 256 times the root of the ratio:
// a count difference of 4 over n = 64 gives the root of 4096, 64. The 1 in each divisor prevents
// division by zero.
void write_statistics(const lc_work *w, uint32_t n_q, uint32_t n_r, pb_moc_score_record *record) {
    const lc_geometry &gq = w->query_geometry, &gr = w->reference_geometry;
    const uint32_t k = abs_difference(n_q, n_r), v = abs_difference(gq.outside, gr.outside),
                   x = abs_difference(gq.inside, gr.inside), n = n_q + n_r + 1;
    record->status = PB_MOC_STATUS_STATISTICS;
    uint16_t *s = record->statistics;
    // Sixteen times the root of the confirmations: 9 gives 48. The count is saturated to 16 bits,
    // so the product fits 32 bits.
    s[0] = lc_sqrt_32(uint32_t(w->confirmations) * 256);
    s[1] = w->cluster_size;
    s[2] = lc_sqrt_32(v * x * k);
    s[3] = lc_sqrt_32(k * 65536 / (gq.outside + gr.outside + 1u));
    s[4] = lc_sqrt_32(k * 65536 / (gq.inside + gr.inside + 1u));
    s[5] = lc_sqrt_32(k * 65536 / n);
    s[6] = lc_sqrt_32(v * 65536 / n);
    s[7] = lc_sqrt_32(x * 65536 / n);
}

}  // namespace

// Returns how many neighbours were held; both output arrays need room for LC_MAX_NEIGHBOURS
// entries and run in parallel. Their order is not by distance, since a nearer minutia overwrites
// the slot of the farthest one.
uint32_t lc_collect_neighbours(const uint8_t *minutiae, uint32_t count, uint32_t i, uint8_t *indices,
                               uint8_t *distance) {
    // far: the first of the farthest held neighbours, kept up to date once 24 are held.
    auto farthest = [distance]() {
        uint32_t far = 0;
        for (uint32_t k = 1; k < LC_MAX_NEIGHBOURS; ++k)
            if (distance[k] > distance[far]) far = k;
        return far;
    };
    uint32_t held = 0, far = 0;
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t d2 = squared_distance(minutiae, i, j);
        // The range check has to precede the casts below, which rely on the upper limit to keep
        // the squared distance in 16 bits and its root in a byte.
        if (j == i || d2 < LC_MIN_NEIGHBOUR_D2 || d2 > LC_MAX_NEIGHBOUR_D2) continue;
        const uint8_t d = uint8_t(lc_sqrt16_(uint16_t(d2)));
        if (held < LC_MAX_NEIGHBOURS) {
            distance[held] = d;
            indices[held++] = uint8_t(j);
            if (held == LC_MAX_NEIGHBOURS) far = farthest();
            continue;
        }
        // Rounded distances are compared, and on a tie the later minutia replaces the held one.
        if (distance[far] >= d) {
            distance[far] = d;
            indices[far] = uint8_t(j);
            far = farthest();
        }
    }
    return held;
}

// Fills w->current for query j; lc_match_clusters reads it for every reference tried, so it must
// be rebuilt before moving to another query.
void lc_build_neighbour_list(lc_work *w, uint32_t j) {
    const uint8_t *q = w->query;
    uint8_t indices[LC_MAX_NEIGHBOURS], distances[LC_MAX_NEIGHBOURS];
    const uint32_t count = lc_collect_neighbours(q, w->query_count, j, indices, distances);
    lc_neighbour *list = w->current.neighbours;
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t k = indices[n];
        // Bearing and direction are taken relative to j's own angle, so turning the whole print
        // leaves them unchanged. The byte cast wraps: angle 10 and direction 200 give 66.
        list[n] = {distances[n], uint8_t(angle(q, j) - direction_from(q, j, k)), uint8_t(angle(q, j) - angle(q, k)),
                   uint8_t(k)};
    }
    // Ascending bearings are what both the index below and the circular walk in lc_match_clusters
    // depend on.
    lc_shell_sort(list, count, [](const lc_neighbour &a, const lc_neighbour &b) { return a.bearing > b.bearing; });
    w->current.neighbour_count = uint8_t(count);
    // Entry b is the first neighbour with a bearing of at least 8 * b, or 0 when there is none,
    // because the walk wraps round. Bearings 5, 20, 200 give 0 for b = 0, 1 for b = 1 and 2, 2 for
    // b = 3 to 25, then 0.
    uint32_t first = 0;
    for (uint32_t b = 0; b < 32; ++b) {
        while (first < count && list[first].bearing < 8 * b) ++first;
        w->current.bearing_index[b] = uint8_t(first < count ? first : 0);
    }
}

// Resumes from the state in walk, so ordinals must rise from call to call, starting at 1. With
// bits 0, 2 and 8 set, ordinals 1, 2, 3 return 0, 2, 8 and ordinal 4 returns 255.
uint8_t lc_bset_index(lc_bset_walk *walk, uint32_t ordinal) {
    uint64_t bits = 0;
    for (uint32_t k = 0; k < 8; ++k) bits |= uint64_t(walk->set[k]) << (8 * k);
    while (walk->bit < 64) {
        const uint64_t ahead = bits >> walk->bit;
        // Counting trailing zeros of 0 is undefined, so an empty remainder has to leave the loop
        // first; the loop condition likewise prevents a shift by 64.
        if (ahead == 0) break;
        walk->bit += uint32_t(__builtin_ctzll(ahead));
        if (++walk->found == ordinal) return uint8_t(walk->bit++);
        ++walk->bit;
    }
    walk->bit = 64;
    return 255;
}

// Lower is better. Differences of 3 in direction, 2 in bearing and 1 in distance score 9 + 2 * 4 +
// 4 * 1 = 21.
uint32_t lc_satellite_score(const lc_work *w, uint8_t reference_bearing, const lc_neighbour *e, uint32_t l,
                            uint32_t d) {
    const uint8_t *r = reference_minutiae(w);
    const int32_t b = lc_sqrt16_(uint16_t(squared_distance(r, l, d)));
    const int32_t de = abs(signed_byte(e->direction + angle(r, d) - angle(r, l)));
    const int32_t f = abs(signed_byte(e->bearing - reference_bearing));
    const int32_t h = abs(int32_t(e->distance) - b);
    return uint32_t(de * de + 2 * f * f + 4 * h * h);
}

// Keeps the ratio of the two while bringing the larger magnitude to 255: 1000 and 300 become 255
// and 77. Vectors already below 256 are left alone.
void lc_scale_to_byte(int32_t *x, int32_t *y) {
    const int32_t m = std::max(abs(*x), abs(*y));
    if (m < 256) return;
    *x = (*x * 255 + m / 2) / m;
    *y = (*y * 255 + m / 2) / m;
}

// Averages the member rotations as vectors, which handles the wrap at 256: 250 and 10 average to
// 2, not 130. An empty cluster gives 0.
uint8_t lc_cluster_rotation(const lc_work *w) {
    const uint8_t *q = w->query, *r = reference_minutiae(w);
    int32_t x = 0, y = 0;
    for (uint32_t m = 0; m < w->cluster_size; ++m) {
        const uint8_t a = lc_angle_difference_signed(angle(q, w->cluster[m].query), angle(r, w->cluster[m].reference));
        x += lc_cos_(a);
        y += lc_sin_(a);
    }
    lc_scale_to_byte(&x, &y);
    return uint8_t(lc_atan2f_(y, x));
}

// Unpacks the stored records once per match, so that the inner loop of lc_match_clusters reads
// plain arrays. The work area keeps only a pointer, so the caller's table must outlive its use.
void lc_prepare_reference(lc_work *w, lc_reference_neighbours *table) {
    const uint8_t *r = reference_minutiae(w);
    const uint32_t n = std::min<uint32_t>(w->reference[0], LC_MAX_MINUTIAE);
    for (uint32_t l = 0; l < n; ++l) {
        const uint8_t *record = neighbour_record(w, l);
        lc_reference_neighbours &t = table[l];
        t.count = 0;
        lc_bset_walk walk{record + 1 + LC_MAX_NEIGHBOURS, 0, 0};
        const uint32_t count = std::min<uint32_t>(record[0], LC_MAX_NEIGHBOURS);
        for (uint32_t pos = 0; pos < count; ++pos) {
            const uint8_t d = lc_bset_index(&walk, pos + 1);
            // The bit set may hold fewer bits than the count claims; the walk then returns 255 and
            // the list ends with the entries so far.
            if (d >= LC_MAX_MINUTIAE) break;
            t.index[pos] = d;
            // Bearings are stored in ascending order of neighbour index, so the one at pos belongs
            // to set bit number pos + 1.
            t.bearing[pos] = record[1 + pos];
            t.distance[pos] = uint8_t(lc_sqrt16_(uint16_t(squared_distance(r, l, d))));
            t.direction[pos] = uint8_t(angle(r, l) - angle(r, d));
            t.count = uint8_t(pos + 1);
        }
    }
    w->reference_neighbours = table;
}

// Pairs the neighbours of query j with those of reference l and keeps the result if it beats j's
// best so far. It needs lc_build_neighbour_list for j and lc_prepare_reference beforehand.
// LC_NO_MATCH leaves j's earlier record in place.
int lc_match_clusters(lc_work *w, uint32_t j, uint32_t l) {
    const uint8_t *q = w->query, *r = reference_minutiae(w);
    const uint8_t a = lc_angle_difference_signed(angle(q, j), angle(r, l));
    if (lc_angle_difference(a, w->mean_rotation) > w->tolerance) return LC_NO_MATCH;
    if (w->query_extension && w->reference[LC_REF_EXTENSION_FLAG] &&
        abs(int32_t(extension(q, j) & 15) - int32_t(extension(r, l) & 15)) > 1)
        return LC_NO_MATCH;

    // slot_owner[e]: the reference neighbour holding query neighbour e (255: free);
    // slot_pair[e]: the pair it holds it with.
    const lc_neighbour *list = w->current.neighbours;
    const uint32_t list_count = w->current.neighbour_count;
    uint8_t slot_owner[LC_MAX_NEIGHBOURS], slot_pair[LC_MAX_NEIGHBOURS];
    // Only the owners need a start value: slot_pair[e] is written whenever slot e is taken and
    // read only while it is held.
    memset(slot_owner, 255, sizeof slot_owner);
    uint8_t owner_index[LC_MAX_NEIGHBOURS], owner_bearing[LC_MAX_NEIGHBOURS];
    lc_pair pairs[LC_MAX_NEIGHBOURS];
    uint32_t n = 0;

    const lc_reference_neighbours &neighbours = w->reference_neighbours[l];
    for (uint32_t pos = 0; pos < neighbours.count && list_count; ++pos) {
        const uint8_t d = neighbours.index[pos];
        const uint8_t rb = neighbours.bearing[pos];
        owner_index[pos] = d;
        owner_bearing[pos] = rb;
        const int32_t distance = neighbours.distance[pos];
        const uint8_t direction = neighbours.direction[pos];
        uint32_t partner = 255;
        // Starts at the bucket holding rb - 8, wrapped. For rb = 100 that is 92 / 8 = 11, the
        // first neighbour with a bearing of 88 or more.
        uint32_t e = w->current.bearing_index[uint8_t(rb - 8) / 8];
        for (uint32_t visit = 0; visit < list_count; ++visit, e = e + 1 == list_count ? 0 : e + 1) {
            const lc_neighbour &cand = list[e];
            // Evaluated whole (&, not &&): one branch instead of three unpredictable ones.
            const int compatible = int(abs(signed_byte(rb - cand.bearing)) < 9) &
                                   int(abs(signed_byte(direction - cand.direction)) <= 8) &
                                   int(abs(signed_byte(distance - cand.distance)) <= 2);
            if (!compatible) {
                // Entries of the start bucket lie at most 15 below rb and are merely skipped. An
                // incompatible entry past rb wraps to a large value, 100 - 109 giving 247, and
                // ends the walk.
                if (uint8_t(rb - cand.bearing) > 15) break;
                continue;
            }
            // Without a partner yet, this neighbour takes a free slot or contests a held one. With
            // a partner, it moves only to free slots that score better.
            if (partner == 255) {
                if (slot_owner[e] == 255) {
                    slot_owner[e] = uint8_t(pos);
                    slot_pair[e] = uint8_t(n);
                    pairs[n++] = {cand.index, d};
                    partner = e;
                } else {
                    const uint32_t other = slot_owner[e];
                    // The holder keeps the slot on a tie. A displaced holder is not searched for
                    // again: its pair entry is overwritten, so n still equals the number of slots
                    // held.
                    if (lc_satellite_score(w, rb, &cand, l, d) <
                        lc_satellite_score(w, owner_bearing[other], &cand, l, owner_index[other])) {
                        slot_owner[e] = uint8_t(pos);
                        pairs[slot_pair[e]] = {cand.index, d};
                        partner = e;
                    }
                }
            } else if (slot_owner[e] == 255 &&
                       lc_satellite_score(w, rb, &cand, l, d) < lc_satellite_score(w, rb, &list[partner], l, d)) {
                // A better free query neighbour: the pair moves with the slot.
                slot_owner[e] = uint8_t(pos);
                slot_pair[e] = slot_pair[partner];
                slot_owner[partner] = 255;
                pairs[slot_pair[e]] = {cand.index, d};
                partner = e;
            }
        }
    }

    lc_match_record &own = w->matches.records[j];
    // One agreeing neighbour is no evidence, and a tie keeps the earlier reference, so the order
    // in which lc_match tries them matters.
    if (n <= 1 || own.count >= n) return LC_NO_MATCH;
    if (own.count) w->pair_count = own.start;  // j's pairs are the last ones
    // The old pairs have already been released by the line above, so the record is cleared too;
    // otherwise it would point at pairs beyond pair_count.
    if (w->pair_count + n > LC_MAX_PAIRS) {
        own = {0, 0, 0};
        return LC_PAIRS_FULL;
    }
    own = {w->pair_count, uint8_t(n), uint8_t(l)};
    memcpy(w->matches.pairs + w->pair_count, pairs, n * sizeof(lc_pair));
    w->pair_count = uint16_t(w->pair_count + n);
    if (n < kStrongPairs) return LC_WEAK_MATCH;
    // Only later queries can still use a hint. A later strong match may overwrite it.
    for (uint32_t p = 0; p < n; ++p)
        if (pairs[p].query > j) w->hints[pairs[p].query] = pairs[p].reference;
    return LC_STRONG_MATCH;
}

// The ranges cover all minutiae, whereas the inside and outside counts refer to the bounding box
// of the cluster members alone.
void lc_compute_geometrics(const uint8_t *minutiae, uint32_t count, const uint8_t *cluster_indices, uint32_t size,
                           lc_geometry *out) {
    uint8_t lo0 = 255, hi0 = 0, lo1 = 255, hi1 = 0;
    for (uint32_t k = 0; k < count; ++k) {
        lo0 = std::min(lo0, b0(minutiae, k));
        hi0 = std::max(hi0, b0(minutiae, k));
        lo1 = std::min(lo1, b1(minutiae, k));
        hi1 = std::max(hi1, b1(minutiae, k));
    }
    *out = {};
    if (count) out->range0 = uint8_t(hi0 - lo0), out->range1 = uint8_t(hi1 - lo1);

    uint8_t box_lo0 = 255, box_hi0 = 0, box_lo1 = 255, box_hi1 = 0;
    bool member[LC_MAX_MINUTIAE] = {};
    for (uint32_t c = 0; c < size; ++c) {
        const uint32_t k = cluster_indices[c];
        member[k] = true;
        box_lo0 = std::min(box_lo0, b0(minutiae, k));
        box_hi0 = std::max(box_hi0, b0(minutiae, k));
        box_lo1 = std::min(box_lo1, b1(minutiae, k));
        box_hi1 = std::max(box_hi1, b1(minutiae, k));
    }

    // Minutiae inside the cluster's box that it did not match, and whether a likely
    // spurious one among them counts as outside instead.
    uint8_t listed[LC_MAX_MINUTIAE * 4] = {};
    uint32_t listed_count = 0;
    uint32_t inside = 0, outside = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const bool in = b0(minutiae, k) >= box_lo0 && b0(minutiae, k) <= box_hi0 && b1(minutiae, k) >= box_lo1 &&
                        b1(minutiae, k) <= box_hi1;
        if (!in) {
            // A minutia beyond the box with an extension of 96 or more enters neither count.
            if (extension(minutiae, k) < 96) ++outside;
            continue;
        }
        ++inside;
        if (!member[k]) memcpy(listed + 4 * listed_count++, minutiae + 4 * k, 4);
    }
    uint8_t values[LC_MAX_MINUTIAE];
    lc_find_minutiae_pairs(listed, listed_count, values);
    // What stays inside is the cluster itself plus unmatched minutiae with an extension above 95
    // and no partner value. Members are not listed, so they are never moved out.
    for (uint32_t k = 0; k < listed_count; ++k)
        if (values[k] != LC_NO_PARTNER || extension(listed, k) <= 95) {
            --inside;
            ++outside;
        }
    out->inside = uint8_t(inside);
    out->outside = uint8_t(outside);
}

// With 20 confirmations, size 8, area 160, counted 40, inside 20 and spread 16, b is 64, so 20 * 8
// * 64 * 160 = 1638400 over 40 * 20 * 64 / 4 = 12800 scores 128. A larger spread lowers the score.
uint16_t lc_score(uint32_t confirmations, uint32_t size, uint32_t area, uint32_t counted, uint32_t inside,
                  uint8_t spread) {
    if (counted == 0 || inside == 0) return 0;
    const uint32_t b = lc_sqrt16_(uint16_t(spread << 8));
    // 64-bit numerator: the product of confirmations, size and area must not wrap.
    const uint64_t numerator = uint64_t(confirmations) * size * 64 * area;
    const uint64_t denominator = uint64_t(counted) * inside * b / 4;
    if (denominator == 0) return 0xFFFF;
    return uint16_t(std::min<uint64_t>(65535, numerator / denominator));
}

// Resets the matching state, so a work area can be used again. The score stays 0 on every early
// return, and the record is then left untouched.
void lc_match(lc_work *w, uint8_t search_range, uint16_t *score, pb_moc_score_record *record) {
    *score = 0;
    const uint32_t n_q = w->query_count, n_r = w->reference[0];
    lc_match_record *records = w->matches.records;
    memset(records, 0, sizeof w->matches.records);
    memset(w->hints, LC_NO_HINT, sizeof w->hints);
    w->mean_rotation = 0;
    w->tolerance = w->initial_tolerance = search_range;
    w->cos_sum = w->sin_sum = 0;
    w->samples = 0;
    w->confirmations = 0;
    w->cluster_size = 0;
    lc_reference_neighbours table[LC_MAX_MINUTIAE];
    lc_prepare_reference(w, table);
    // A destructor clears the pointer on the early returns as well as at the end.
    struct Unpoint {  // the table lives only as long as this call
        lc_work *w;
        ~Unpoint() { w->reference_neighbours = nullptr; }
    } unpoint{w};

    bool full = false;
    for (uint32_t j = 0; j < n_q && !full; ++j) {
        lc_build_neighbour_list(w, j);
        if (j > 0) update_rotation(w, j);
        const uint32_t hint = w->hints[j];
        int rc = 0;
        // The hinted reference goes first, since a strong match there spares the scan of all the
        // others.
        if (hint != LC_NO_HINT && hint < n_r) rc = lc_match_clusters(w, j, hint);
        for (uint32_t l = 0; l < n_r && rc != LC_PAIRS_FULL && rc != LC_STRONG_MATCH; ++l)
            if (l != hint) rc = lc_match_clusters(w, j, l);
        // When the pair store is full the remaining queries are skipped, but the matches found so
        // far are still clustered and scored.
        full = rc == LC_PAIRS_FULL;
    }

    uint32_t best = 0;
    for (uint32_t j = 1; j < n_q; ++j)
        if (records[j].count > records[best].count) best = j;
    if (n_q == 0 || records[best].count == 0) return;

    // One reference minutia, one query minutia: the one with more pairs keeps it, the
    // earlier one on a tie.
    for (uint32_t j = 0; j < n_q; ++j) {
        if (records[j].count == 0) continue;
        for (uint32_t k = j + 1; k < n_q; ++k) {
            if (records[k].count == 0 || records[k].reference != records[j].reference) continue;
            // The best record survives this pass: it is the earliest with the highest count, so it
            // wins against earlier queries outright and against later ones at least on a tie.
            // grow_cluster can therefore start from it.
            if (records[k].count > records[j].count) {
                records[j] = {0, 0, 0};
                break;
            }
            records[k] = {0, 0, 0};
        }
    }

    grow_cluster(w, best);
    const uint32_t size = w->cluster_size;
    if (size <= 1) return;

    uint8_t query_indices[LC_MAX_MINUTIAE], reference_indices[LC_MAX_MINUTIAE];
    for (uint32_t m = 0; m < size; ++m) {
        query_indices[m] = w->cluster[m].query;
        reference_indices[m] = w->cluster[m].reference;
    }
    lc_compute_geometrics(w->query, n_q, query_indices, size, &w->query_geometry);
    lc_compute_geometrics(reference_minutiae(w), n_r, reference_indices, size, &w->reference_geometry);
    w->spread = cluster_spread(w);

    const lc_geometry &gq = w->query_geometry, &gr = w->reference_geometry;
    const uint32_t areas = (uint32_t(gr.range0) * gr.range1 + uint32_t(gq.range0) * gq.range1) / 2;
    // A fourth root scaled by 16, so the score grows slowly with area: a mean area of 10000 has
    // root 100, and the root of 100 * 256 = 25600 is 160.
    const uint32_t a = lc_sqrt16_(uint16_t(((lc_sqrt16_(uint16_t(areas)) & 0xFF) << 8)));
    const uint32_t s = uint32_t(gq.inside) + gr.inside;
    // Minutiae of both sides less those counted as outside; the ones that entered neither count
    // remain in this total.
    const uint32_t u = (n_r - gr.outside) + (n_q - gq.outside);
    if (s == 0 || u == 0) return;
    *score = lc_score(w->confirmations, size, a, u, s, w->spread);
    if (record) write_statistics(w, n_q, n_r, record);
}
