#ifndef HALVO_PB_LINKED_CLUSTER_H
#define HALVO_PB_LINKED_CLUSTER_H

// Linked-cluster minutiae matching, the engine of the match-on-card matcher
// (pb_match_on_card.h). Everything is integer arithmetic on bytes, sized for a smart card.
//
// Minutiae are 4 bytes: byte 0 and byte 1 the card coordinates (0.1 mm), byte 2 the
// direction as a byte angle (256 a turn; the direction vector is (cos a, -sin a) along
// (byte 0, byte 1)), byte 3 the extension byte (quality nibble high, local quality low;
// 240 when the card carries no extension block).
//
// Reference record (written by pb_moc_enroll, at most 2370 bytes, 258 + 33 n used):
//   0        n, at most 64
//   1        64 minutiae of 4 bytes, the first n used, the rest 0
//   257      1 when the card carried the extension block
//   258+33i  neighbour count of minutia i (at most 24), its relative angles in ascending
//            neighbour order (24 bytes, the unused ones 0), its neighbour set (8 bytes,
//            bit j mod 8 of byte j / 8 for neighbour j)

#include <stddef.h>
#include <stdint.h>

// Sizes of the matcher.
constexpr int LC_MAX_MINUTIAE = 64;              // per side
constexpr int LC_MAX_CARD_MINUTIAE = 128;        // read from a card before pruning
constexpr int LC_MAX_NEIGHBOURS = 24;            // per minutia
constexpr int LC_MAX_PAIRS = 614;                // pair list of one match
constexpr uint8_t LC_NO_PARTNER = 255;           // lc_find_minutiae_pairs: no close partner
constexpr uint8_t LC_NO_HINT = 255;              // no reference minutia to try first
constexpr uint8_t LC_NO_EXTENSION = 240;         // extension byte of a card without the block
constexpr uint32_t LC_MIN_NEIGHBOUR_D2 = 31;     // squared card units: about 5.6
constexpr uint32_t LC_MAX_NEIGHBOUR_D2 = 12209;  // about 110.5
constexpr uint32_t LC_PRUNE_SCRATCH = 768;       // bytes of scratch lc_prune needs

// Reference record layout.
constexpr uint32_t LC_REF_HEADER = 258;
constexpr uint32_t LC_REF_EXTENSION_FLAG = 257;
constexpr uint32_t LC_REF_NEIGHBOURS = 33;  // bytes of one neighbour record
constexpr uint32_t LC_REF_MAX_SIZE = LC_REF_HEADER + LC_REF_NEIGHBOURS * LC_MAX_MINUTIAE;  // 2370

// Match-on-card score record: score, size (10 asks for the statistics), status (0 from the
// caller, 1 once verification takes the request, 9 once the statistics are written) and
// the eight cluster statistics.
struct pb_moc_score_record {
    uint16_t score;
    uint16_t size;
    uint16_t status;
    uint16_t statistics[8];
};
constexpr uint16_t PB_MOC_SCORE_RECORD_SIZE = 10;
constexpr uint16_t PB_MOC_STATUS_ACCEPTED = 1;
constexpr uint16_t PB_MOC_STATUS_STATISTICS = 9;

// Fixed-point helpers (byte angles; sines scaled by 16384).
uint8_t lc_angle_average(uint8_t a, uint8_t b);            // circular mean
uint8_t lc_angle_difference(uint8_t a, uint8_t b);         // |b - a| the short way, 0..128
uint8_t lc_angle_difference_signed(uint8_t a, uint8_t b);  // b - a
int16_t lc_sin_(uint8_t a);
int16_t lc_cos_(uint8_t a);
// Byte angle of the vector (x, y), -127..128 (callers keep the low byte): 0 along +x, 64
// along +y, -64 along -y; (0, 0) gives 0.
int16_t lc_atan2f_(int32_t y, int32_t x);
// Square root rounded to nearest below 16384, truncated from 16384 on.
uint16_t lc_sqrt16_(uint16_t v);
uint16_t lc_sqrt_32(uint32_t v);  // truncated

// Card reading. Reads the minutiae object (0x81 or 0xA1/0x81 under 0x7F2E, else the same
// with 0x90) and the extension block (0x82 or 0xA2/0x82) within size bytes, and writes at
// most `maximum` (1..64) minutiae, 4 bytes each. More than `maximum`: duplicates, then the
// minutiae outside a band around the print go, then unpaired minutiae are kept first and
// paired ones by partner distance, farthest first. scratch: LC_PRUNE_SCRATCH bytes.
// 0, or 4 for a card without minutiae or whose extension block has the wrong length.
int lc_prune(const uint8_t *card, uint32_t size, uint8_t maximum, uint8_t *scratch, uint8_t *minutiae, uint8_t *count,
             uint8_t *extension_flag);
// values[i]: distance to the closest minutia that forms a likely spurious pair with i (a
// broken ridge, or two nearby minutiae of one direction), LC_NO_PARTNER when none.
void lc_find_minutiae_pairs(const uint8_t *minutiae, uint32_t count, uint8_t *values);

// Neighbours of minutia i among count minutiae: candidates in index order within the
// neighbour distance band, at most 24, a candidate replacing the farthest held one (the
// first of equal distances) when it is not farther. indices and distance (lc_sqrt16_ of the
// squared distance) receive them in the order held; their number is returned.
uint32_t lc_collect_neighbours(const uint8_t *minutiae, uint32_t count, uint32_t i, uint8_t *indices,
                               uint8_t *distance);

// Matching state. The verification work area holds one of these.
struct lc_neighbour {
    uint8_t distance;   // card units, lc_sqrt16_ of the squared distance
    uint8_t bearing;    // angle_j - direction towards the neighbour
    uint8_t direction;  // angle_j - angle_k
    uint8_t index;      // k
};
struct lc_match_record {
    uint16_t start;  // first pair in the pair list
    uint8_t count;   // number of pairs; 0 when unmatched
    uint8_t reference;
};
struct lc_pair {
    uint8_t query;
    uint8_t reference;
};
struct lc_geometry {
    uint8_t range0, range1;  // extent of the side's minutiae along byte 0 and byte 1
    uint8_t inside, outside;
};

// The neighbours of one reference minutia l as the neighbourhood match reads them: in
// record order, the neighbour's index d, its relative angle, lc_sqrt16_ of the squared
// distance of l and d, and angle_l - angle_d.
struct lc_reference_neighbours {
    uint8_t count;
    uint8_t index[LC_MAX_NEIGHBOURS];
    uint8_t bearing[LC_MAX_NEIGHBOURS];
    uint8_t distance[LC_MAX_NEIGHBOURS];
    uint8_t direction[LC_MAX_NEIGHBOURS];
};

struct lc_work {
    const uint8_t *reference;  // reference record
    // Its neighbourhoods, unpacked once per match (lc_prepare_reference); caller's memory.
    const lc_reference_neighbours *reference_neighbours;
    uint8_t flags;
    uint8_t query_count;
    uint8_t query_extension;
    uint8_t query[LC_MAX_MINUTIAE * 4];

    // Rotation estimate.
    uint8_t mean_rotation;
    uint8_t tolerance;
    uint8_t initial_tolerance;
    uint8_t samples;
    int16_t cos_sum, sin_sum;

    uint8_t hints[LC_MAX_MINUTIAE];
    uint16_t confirmations;
    uint8_t cluster_size;
    uint8_t spread;
    lc_geometry query_geometry, reference_geometry;
    uint16_t pair_count;  // pairs in use; cleared by the caller before each match

    union {
        // While one query minutia is matched: its neighbours by bearing and the bearing
        // index (entry b: the first neighbour with bearing >= 8 b).
        struct {
            lc_neighbour neighbours[LC_MAX_NEIGHBOURS];
            uint8_t neighbour_count;
            uint8_t bearing_index[32];
        } current;
        // After matching: the cluster.
        lc_pair cluster[LC_MAX_MINUTIAE];
    };
    union {
        struct {
            lc_match_record records[LC_MAX_MINUTIAE];
            lc_pair pairs[LC_MAX_PAIRS];
        } matches;
        uint8_t prune_scratch[LC_PRUNE_SCRATCH];  // only while the query is read
    };
};

// lc_match_clusters results.
enum {
    LC_NO_MATCH = 1,
    LC_WEAK_MATCH = 2,    // fewer than 6 pairs, recorded
    LC_PAIRS_FULL = 3,    // the pair list is full: matching stops
    LC_STRONG_MATCH = 4,  // 6 pairs or more, recorded, hints set
};

// Brings sums of Q14 cosines and sines to at most 255 in magnitude when the larger is 256
// or more: (v 255 + m / 2) / m, truncating, m the larger magnitude.
void lc_scale_to_byte(int32_t *x, int32_t *y);
// Rotation of the cluster: the angle of the summed directions of (reference less query
// angle) over its members (0 for an empty cluster).
uint8_t lc_cluster_rotation(const lc_work *w);
// Unpacks the reference record's neighbourhoods into table (64 entries) and points the work
// area at it; lc_match does this itself.
void lc_prepare_reference(lc_work *w, lc_reference_neighbours *table);
// Builds query minutia j's neighbour list (sorted by bearing) and bearing index.
void lc_build_neighbour_list(lc_work *w, uint32_t j);
// Matches the neighbourhoods of query minutia j (its list built) and reference minutia l
// (the reference prepared).
int lc_match_clusters(lc_work *w, uint32_t j, uint32_t l);
// Mismatch of pairing query neighbour e with neighbour d of reference minutia l that has
// relative angle reference_bearing; lower is better.
uint32_t lc_satellite_score(const lc_work *w, uint8_t reference_bearing, const lc_neighbour *e, uint32_t l, uint32_t d);
// Index of the ordinal-th (1-based) set bit of an 8-byte neighbour set, walking on from
// where the last call stopped; 255 when there are fewer bits. Start with {set, 0, 0}.
struct lc_bset_walk {
    const uint8_t *set;
    uint32_t bit;    // next bit to look at
    uint32_t found;  // set bits passed
};
uint8_t lc_bset_index(lc_bset_walk *walk, uint32_t ordinal);
// Ranges, inside and outside counts of one side for the cluster's indices on that side.
void lc_compute_geometrics(const uint8_t *minutiae, uint32_t count, const uint8_t *cluster_indices, uint32_t size,
                           lc_geometry *out);
// Cluster score: confirmations x size x 64 x area / (counted x inside x sqrt(256 spread) / 4),
// at most 65535; 0 when counted (minutiae not counted as outside, both sides) or inside is 0.
// area: the root of the mean extent of the two sides, rooted again at 256 units.
uint16_t lc_score(uint32_t confirmations, uint32_t size, uint32_t area, uint32_t counted, uint32_t inside,
                  uint8_t spread);
// Full match: fills the cluster and the score; with a score record, the statistics when a
// score is computed. search_range: 128 for any rotation, else 32.
void lc_match(lc_work *w, uint8_t search_range, uint16_t *score, pb_moc_score_record *record);

#endif
