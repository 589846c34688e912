#ifndef HALVO_PB_SPECTRAL_MATCH_H
#define HALVO_PB_SPECTRAL_MATCH_H

#include <stdint.h>

#include "pb_spectral_statistics.h"

// Spectral match with alignment search: record A (the moved one) is rotated, scaled into
// record B's cell size and shifted over record B until their cells agree best. Angles inside
// the search are 1/512 turn (the unit of the orientation byte), sub-cell shifts 1/32 cell.
// The match allocates nothing: the caller passes a work buffer of the size
// pb_spectral_match_required_mem gives.

// Alignment of A onto B: a pixel (x, y) of A's image maps to B's image as
//   x' = x cos - y sin + dx, y' = x sin + y cos + dy (rotation about A's pixel origin).
// On output dx, dy are pixels at 500 dpi; as input (PB_SPECTRAL_GIVEN_ALIGNMENT) B's pixels.
struct pb_spectral_alignment {
    uint8_t rotation;  // byte angle, 256 a turn
    int32_t dx;
    int32_t dy;
};

enum : uint32_t {
    PB_SPECTRAL_GIVEN_ALIGNMENT = 0x1,    // with an alignment record: score at it, no search
    PB_SPECTRAL_SQUARE_CANVAS = 0x2,      // canvas side from the larger of W_A, H_A
    PB_SPECTRAL_FULL_TURN = 0x4,          // 24 coarse rotations and the full-turn thresholds
    PB_SPECTRAL_EXTRA_SCORES = 0x8,       // fill the extra statistics (record capacity 18, status 0)
    PB_SPECTRAL_RAW_SCORE = 0x10,         // no quality normalisation of the score
    PB_SPECTRAL_WIDE_FINE_SEARCH = 0x20,  // on extensions, refine over +-2 fine cells instead of +-1
    PB_SPECTRAL_NO_SPARSE = 0x40,         // never sample the correlation sparsely
    PB_SPECTRAL_LOW_LATENCY = 0x100,      // stricter histogram and global-direction pre-filters
};

// Decision thresholds on the raw score by FAR index 0..12; index 0 (32768) never accepts.
constexpr uint32_t PB_SPECTRAL_FAR_INDEX_MAX = 12;
extern const uint32_t pb_spectral_far_threshold[PB_SPECTRAL_FAR_INDEX_MAX + 1];
extern const uint32_t pb_spectral_far_threshold_full_turn[PB_SPECTRAL_FAR_INDEX_MAX + 1];

// Coarse rotations (1/512 turn) in the order tried: 0, +-21, +-43, ... +-235, -256; the first 3
// without PB_SPECTRAL_FULL_TURN.
constexpr int SPECTRAL_COARSE_ROTATIONS = 24;
extern const int16_t spectral_coarse_rotation[SPECTRAL_COARSE_ROTATIONS];

// Decision values.
enum { PB_SPECTRAL_NO_DECISION = 0, PB_SPECTRAL_ACCEPT = 1, PB_SPECTRAL_REJECT = 2 };

// Result 0 when the comparison ran (its score may be 0), 1 for a FAR index above 12, a
// malformed record, a record pair whose geometry leaves the ranges of the stored strides (see
// pb_spectral_match_required_mem), or a work buffer smaller than that function gives.
// score_record (PB_SPECTRAL_SCORE_RECORD_SIZE values, or none): [0] the raw score 0..32767 with
// PB_SPECTRAL_RAW_SCORE, else the score normalised by the better of the two quality bytes;
// the extra statistics when asked for. decision (or none): 0 for FAR index 0 or when nothing
// was compared, else 1 when the raw score exceeds the index's threshold, 2 when it does not.
// alignment (or none): the alignment found, or with PB_SPECTRAL_GIVEN_ALIGNMENT the given one
// as the match settled on it; untouched when nothing was compared. The given-alignment mode
// always computes the statistics; without a record of capacity 18 it keeps only the score.
int pb_spectral_match(uint8_t *work, uint16_t work_size, const uint8_t *record_a, uint16_t length_a,
                      const uint8_t *record_b, uint16_t length_b, uint32_t far_index, uint16_t *score_record,
                      int32_t *decision, pb_spectral_alignment *alignment, uint32_t flags);

// Bytes of work buffer pb_spectral_match needs for these records and flags (only
// PB_SPECTRAL_SQUARE_CANVAS counts): max(48, (2K + 16) R + (2 W_B + 16) H_B) with the canvas of
// A of K x R cells, every grid dimension tripled when A carries an extension. 1 when the canvas
// of A has no cell. 0 when a record is malformed, or when the pair cannot be matched: a scale
// beyond 16 bits, a canvas wider than 119 cells or taller than 255, a source grid wider than 127
// cells, a grid of B wider than 119, or a size beyond 65535 bytes.
uint32_t pb_spectral_match_required_mem(const uint8_t *record_a, uint16_t length_a, const uint8_t *record_b,
                                        uint16_t length_b, uint32_t flags);

#endif
