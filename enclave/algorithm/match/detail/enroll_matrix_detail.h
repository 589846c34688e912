#ifndef HALVO_ENROLL_MATRIX_DETAIL_H
#define HALVO_ENROLL_MATRIX_DETAIL_H

#include "pb_enroll_matrix.h"

// Steps of the match-matrix enrollment, apart so that tests can look between them.

// Classes from the accepted cells of the n x n matrix: island members get the island
// number and the accumulated alignment of their leaf as alignment to write; every other
// record its own class (after the islands, in record order) and the identity. *classes
// (lib_free) gets one entry per class {id, number of records}. 0, 9, or 17 when the
// classes do not fit a byte.
pb_rc pb_mtm_classes_from_match_matrix(pb_match *const *matrix, pb_mtm_template **records, uint16_t n,
                                       pb_mtm_class **classes, int32_t *nbr_of_classes);

#endif
