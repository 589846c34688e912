#ifndef HALVO_PB_ENROLL_MATRIX_H
#define HALVO_PB_ENROLL_MATRIX_H

#include <stdint.h>

#include "pb_island.h"
#include "pb_match.h"
#include "pb_multitemplate_manager.h"
#include "pb_multitemplate_update.h"

// Enrollment from an all-against-all match matrix: the accepted matches join the templates
// into islands, every member is placed in its island's top frame, and the selection keeps
// the templates that cover the finger best.

// Largest number of coverage points of one record (minutiae first, then the 25 grid points).
constexpr int32_t PB_MTM_MAX_POINTS = 230;
constexpr int32_t PB_MTM_GRID_POINTS = 25;

// N x N matrix of matches (row-major, cells may be null) among the N records. Every record
// gets its class (island number, then one class per untouched record) and its alignment to
// write (the island's top frame onto its template), then the selection by priority runs and
// its outcome is written into the manager's store. 0, 9, 17 or the write-back's result;
// the store is unchanged on failure.
pb_rc enroll_from_match_matrix(pb_multitemplate_manager *manager, pb_match *const *matrix, pb_mtm_template **records,
                               uint16_t n, int32_t flags, int32_t *updated);
// The same with updated optional.
pb_rc pb_mtm_enroll_templates_from_match_matrix(pb_multitemplate_manager *manager, pb_match *const *matrix,
                                                pb_mtm_template **records, uint16_t n, int32_t flags, int32_t *updated);

// Traversal callback: the first record holding the leaf's template takes the accumulated
// alignment as its alignment to write and the island number as its class.
struct pb_mtm_leaf_data {
    pb_mtm_template **records;
    uint16_t nbr_of_records;
    int32_t island_number;
};
int process_leaf_template(pb_subtemplate_leaf **top, pb_subtemplate_leaf *leaf, pb_alignment *accumulated,
                          void *user_data);

// The record's coverage points from its template's minutiae and a 5 x 5 grid over the
// minutiae record's area, moved into the island frame with the alignment to write. Types
// 66 and 68 have no points. 0; 17 for a type without minutiae or a conversion failure; 9.
pb_rc pb_mtm_make_points(pb_mtm_template *record);

#endif
