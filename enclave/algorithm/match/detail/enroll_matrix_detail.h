#ifndef HALVO_ENROLL_MATRIX_DETAIL_H
#define HALVO_ENROLL_MATRIX_DETAIL_H

#include "pb_algorithm_chain.h"
#include "pb_enroll_matrix.h"
#include "pb_session.h"

// Steps of the match-matrix enrollment, apart so that tests can look between them.

// Classes from the accepted cells of the n x n matrix: island members get the island
// number and the accumulated alignment of their leaf as alignment to write; every other
// record its own class (after the islands, in record order) and the identity. *classes
// (lib_free) gets one entry per class {id, number of records}. 0, 9, or 17 when the
// classes do not fit a byte.
pb_rc pb_mtm_classes_from_match_matrix(pb_match *const *matrix, pb_mtm_template **records, uint16_t n,
                                       pb_mtm_class **classes, int32_t *nbr_of_classes);

// The match-matrix path of pb_multitemplate_manager_enroll_templates: working records of the
// stored instances and the new templates (new ones get the update mark), the stored pairs of
// one class rebuilt from their stored alignments, every other record ranked against all,
// then enroll_from_match_matrix. 2 without any record or with a missing template; 9; the
// ranking's failure; or that of the enrollment.
pb_rc pb_mtm_enroll_by_match_matrix(pb_multitemplate_manager *manager, const pb_algorithm_chain *chain,
                                    pb_template *const *templates, uint8_t nbr_of_templates, pb_session *session,
                                    int32_t flags, int32_t mark, int32_t *updated, pb_vermodel_list vermodels);

#endif
