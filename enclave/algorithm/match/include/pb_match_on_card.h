#ifndef HALVO_PB_MATCH_ON_CARD_H
#define HALVO_PB_MATCH_ON_CARD_H

// Match-on-card matcher for ISO compact-card minutiae templates (0x7F2E objects): the
// enrolled card becomes a reference record once, written piecewise through a callback
// (persistent memory on a card), and verification matches a query card against that record
// in a fixed work area with the linked-cluster matcher (pb_linked_cluster.h).
//
// Card units are 0.1 mm; angles are byte angles (256 a turn).

#include <stdint.h>

#include "pb_linked_cluster.h"

// Results.
enum {
    PB_MOC_OK = 0,
    PB_MOC_BAD_CARD = 4,  // no minutiae object, or an extension block of the wrong length
    PB_MOC_NO_MEMORY = 9,
    PB_MOC_BAD_FAR_INDEX = 14,     // a decision asked for with a FAR index outside 1..12
    PB_MOC_BUFFER_TOO_SMALL = 25,  // record buffer or work area
    PB_MOC_TARGET_TOO_SMALL = 26,
    PB_MOC_WRITE_FAILED = 27,
    PB_MOC_BAD_REFERENCE = 28,
};

constexpr uint16_t PB_MOC_TARGET_SIZE = 2370;         // room a reference record may need
constexpr uint16_t PB_MOC_RECORD_BUFFER_MIN = 1026;   // 258-byte header and 768 bytes of staging
constexpr uint16_t PB_MOC_RECORD_BUFFER_SIZE = 2064;  // what linked_cluster_match_iso_compact_card uses
constexpr uint16_t PB_MOC_WORK_SIZE = 2056;           // least work area of verification

// Verification flags.
constexpr uint32_t PB_MOC_FULL_TURN = 1;   // any rotation (else within 32 byte units, about 45 degrees)
constexpr uint32_t PB_MOC_STATISTICS = 2;  // fill the score record's statistics when it asks

// Highest FAR index of the decision; index i accepts from threshold i - 1 of
// 3, 31, 96, 124, 189, 217, 282, 310, 375, 403, 468, 496.
constexpr int32_t PB_MOC_MAX_FAR_INDEX = 12;

// Maps the reference minutiae onto the query minutiae: query = R(rotation) reference +
// (dx, dy), with R = [cos, -sin; sin, cos] along (byte 0, byte 1), in card units.
struct pb_moc_alignment {
    uint8_t rotation;
    int16_t dx;  // along byte 0
    int16_t dy;  // along byte 1
};

// Writes length bytes at target + offset; non-zero on failure. write_persistent_mem
// (pb_cc_fusion.h) is one.
typedef int (*pb_moc_write_fn)(uint8_t *target, uint16_t offset, const uint8_t *bytes, uint16_t length);

// Builds the reference record of a card and writes it through write: the 258-byte header,
// then the neighbour records, min(64, (capacity - 258) / 33) per write, staged in the
// record buffer. *written (when given) receives 258 + 33 n; 2370 with
// PB_MOC_TARGET_TOO_SMALL, 0 on any other failure.
// PB_MOC_TARGET_TOO_SMALL (target capacity below 2370 or no target), PB_MOC_BUFFER_TOO_SMALL
// (record buffer below 1026 bytes or none), PB_MOC_BAD_CARD, PB_MOC_WRITE_FAILED (a write
// failed or there is no callback; what was written before stays).
int pb_moc_enroll(uint8_t *record_buffer, uint16_t capacity, const uint8_t *card, uint32_t card_size, uint8_t *target,
                  uint16_t target_capacity, uint16_t *written, pb_moc_write_fn write);

// Matches a query card against a reference record of reference_size bytes. score (when
// given) receives the score; with PB_MOC_STATISTICS and a record whose size is 10 and
// status 0, also the statistics. decision (when given): 1 when the score reaches the FAR
// index's threshold. alignment (when given): from the first pass.
// PB_MOC_BAD_FAR_INDEX, PB_MOC_BUFFER_TOO_SMALL (work area), PB_MOC_BAD_REFERENCE (more than
// 64 minutiae, a neighbour record with more than 24 neighbours or a neighbour set whose bits
// differ from its count, a record shorter than its count says), PB_MOC_BAD_CARD.
int pb_moc_verify(uint8_t *work, uint16_t work_size, const uint8_t *reference, const uint8_t *query,
                  uint32_t query_size, pb_moc_score_record *score, int32_t far_index, uint8_t *decision,
                  pb_moc_alignment *alignment, uint32_t flags, uint32_t reference_size);

// decision = score >= threshold of the FAR index: PB_MOC_OK, or PB_MOC_BAD_FAR_INDEX for an
// index outside 1..12 or no decision output.
int pb_moc_decision_from_score(uint16_t score, int32_t far_index, uint8_t *decision);
uint8_t linked_cluster_decision_from_score(uint16_t score, int32_t far_index, uint8_t *decision);

// Enrolls the reference card into a fresh 2370-byte record (through write_persistent_mem)
// and verifies the query card against it: the first failing result, PB_MOC_NO_MEMORY when
// the buffers cannot be allocated.
int linked_cluster_match_iso_compact_card(const uint8_t *reference, uint32_t reference_size, const uint8_t *query,
                                          uint32_t query_size, pb_moc_score_record *score, int32_t far_index,
                                          uint8_t *decision, pb_moc_alignment *alignment, uint32_t flags);
// The same without decision, alignment or flags.
int linked_cluster_match_iso_compact_card_score(const uint8_t *reference, uint32_t reference_size, const uint8_t *query,
                                                uint32_t query_size, pb_moc_score_record *score);

#endif
