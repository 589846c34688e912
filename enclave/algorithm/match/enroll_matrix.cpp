/*
 * Enrols new templates into a multitemplate by comparing them with the stored ones and grouping
 * those that match. One list of records, stored first and new after, is paired with an n by n
 * matrix of matches, filled row by row from stored alignments or from ranking. Accepted matches
 * form islands, and an island gives its records a common class and alignments to a shared top
 * frame. Points are made from those alignments, so classes must come first; selection and the
 * final update then work on the same records.
 */
#include "pb_enroll_matrix.h"

#include "detail/enroll_matrix_detail.h"
#include "lib_memory.h"
#include "minutiae.h"
#include "pb_angles.h"
#include "pb_ansi378.h"
#include "pb_compact_card.h"
#include "pb_fusion.h"
#include "pb_iso19794.h"
#include "pb_verify_chain.h"

namespace {

// Minutiae of a template by type; 1 when the type has no minutiae form here.
int read_minutiae(const pb_template *templ, minutiae_set *set) {
    const uint8_t *data = pb_template_get_data(templ);
    const uint32_t size = pb_template_get_data_size(templ);
    switch (pb_template_get_type(templ)) {
        case PB_TEMPLATE_TYPE_ISO:
            return pb_iso19794_2_to_minutiastruct(data, size, set);
        case PB_TEMPLATE_TYPE_ISO_CC:
            return pb_convert_iso_compactcard_to_minutiastruct(data, size, set);
        case PB_TEMPLATE_TYPE_ANSI:
            return pb_ansi378_to_minutiastruct(data, size, set);
        case PB_TEMPLATE_TYPE_EHM:
        case PB_TEMPLATE_TYPE_NEO:
            return pb_ehm_to_minutiastruct(data, size, set);
        case PB_TEMPLATE_TYPE_EHM_FUSION:
            return pb_fusion_to_minutiastruct(data, size, set);
        case PB_TEMPLATE_TYPE_GENERIC: {
            const uint8_t *part = nullptr;
            uint32_t part_size = 0;
            if (pb_template_generic_extract(templ, PB_TEMPLATE_TYPE_EHM, &part, &part_size) != 0) return 1;
            return pb_ehm_to_minutiastruct(part, part_size, set);
        }
        default:
            return 1;
    }
}

// Moves the points from the record's own frame into its island's top frame. The alignment
// maps the top frame onto the record, so a point p of the record lies at R^-1 (p - d) in
// the top frame; points are (row, column), so the row pairs with dy. Q14 sine and cosine,
// arithmetic shifts.
void move_into_island_frame(pb_mtm_point *points, int32_t count, const pb_alignment *alignment) {
    int16_t dx = 0, dy = 0;
    uint8_t rotation = 0;
    pb_alignment_get(alignment, &dx, &dy, &rotation, 500);
    if (dx == 0 && dy == 0 && rotation == 0) return;
    // The inverse turn is the negated angle modulo 256: a rotation of 64 gives 192. With s then at
    // -1.0 and c at 0, a point at a = 10 and b = 0 lands at row 0, column 10.
    const uint8_t back = static_cast<uint8_t>(-rotation);
    const int32_t s = pb_sin_(back), c = pb_cos_(back);
    for (int32_t i = 0; i < count; ++i) {
        // Both differences are taken before either coordinate is written, because each result
        // mixes the two.
        const int32_t a = points[i].first - dy;
        const int32_t b = points[i].second - dx;
        points[i].first = static_cast<int16_t>((c * a + s * b) >> 14);
        points[i].second = static_cast<int16_t>((c * b - s * a) >> 14);
        points[i].angle = static_cast<uint8_t>(points[i].angle + rotation);
    }
}

// Gives every record without a class the next class number and the identity.
pb_rc classes_for_untouched(pb_mtm_template **records, uint16_t n, int32_t *next_class) {
    for (uint16_t i = 0; i < n; ++i) {
        if (records[i]->class_id != PB_MTM_NO_CLASS) continue;
        // Class numbers stay below PB_MTM_NO_CLASS; reaching it would give a record the very value
        // that means no class.
        if (*next_class >= PB_MTM_NO_CLASS) return PB_RC_NOT_SUPPORTED;
        // The new alignment is created before the old one is released, so running out of memory
        // leaves this record unchanged.
        pb_alignment *identity = pb_alignment_create(0, 0, 0);
        if (!identity) return PB_RC_NO_MEMORY;
        pb_alignment_delete(records[i]->alignment_to_write);
        records[i]->alignment_to_write = identity;
        records[i]->class_id = static_cast<uint8_t>((*next_class)++);
    }
    return PB_RC_OK;
}

}  // namespace

// Visitor for one leaf of an island's tree: it stores the island number and alignment on the
// record holding the leaf's template. The comparison is by pointer, so matches must be made from
// the same template objects the records hold; a copy with equal content would be passed over.
int process_leaf_template(pb_subtemplate_leaf **, pb_subtemplate_leaf *leaf, pb_alignment *accumulated,
                          void *user_data) {
    auto *data = static_cast<pb_mtm_leaf_data *>(user_data);
    const pb_template *templ = leaf->subtemplate->templ;
    for (uint16_t i = 0; i < data->nbr_of_records; ++i) {
        pb_mtm_template *record = data->records[i];
        if (record->templ != templ) continue;
        // The accumulated alignment maps the top frame onto this template, which is what a
        // stored alignment means to its readers.
        pb_alignment_delete(record->alignment_to_write);
        // The record takes its own reference, so the alignment outlives the deletion of the
        // islands.
        record->alignment_to_write = pb_alignment_retain(accumulated);
        record->class_id = static_cast<uint8_t>(data->island_number);
        break;
    }
    return 0;
}

// Turns the matrix into numbered classes and a table of their sizes. With four records and one
// accepted match, between 0 and 2, that island becomes class 0, records 1 and 3 become classes 1
// and 2, and the counts are 2, 1 and 1. The caller frees the table with lib_free. On failure the
// outputs stay null and 0, though some records may already have changed.
pb_rc pb_mtm_classes_from_match_matrix(pb_match *const *matrix, pb_mtm_template **records, uint16_t n,
                                       pb_mtm_class **classes, int32_t *nbr_of_classes) {
    *classes = nullptr;
    *nbr_of_classes = 0;
    pb_match_list accepted = {};
    const size_t cells = static_cast<size_t>(n) * n;
    for (size_t i = 0; i < cells; ++i) {
        if (!matrix[i] || !pb_match_is_accept(matrix[i])) continue;
        if (!pb_match_sort_into_list(matrix[i], &accepted)) {
            pb_match_list_clear(&accepted);
            return PB_RC_NO_MEMORY;
        }
    }
    pb_island_list islands = {};
    pb_rc rc = pb_island_list_from_match_list(&accepted, &islands);
    pb_match_list_clear(&accepted);
    int32_t next_class = 0;
    for (pb_island_list_node *node = islands.first; rc == PB_RC_OK && node; node = node->next) {
        if (next_class >= PB_MTM_NO_CLASS) {
            rc = PB_RC_NOT_SUPPORTED;
            break;
        }
        pb_mtm_leaf_data data = {records, n, next_class++};
        rc = pb_subtemplate_tree_traverse(pb_island_get_subtemplate_tree(node->island), process_leaf_template, &data);
    }
    pb_island_list_delete(&islands);
    // Numbering continues where the islands stopped, which keeps class ids contiguous from 0 and
    // usable as table indexes.
    if (rc == PB_RC_OK) rc = classes_for_untouched(records, n, &next_class);
    if (rc != PB_RC_OK) return rc;
    auto *table = static_cast<pb_mtm_class *>(lib_calloc(next_class > 0 ? next_class : 1, sizeof(pb_mtm_class)));
    if (!table) return PB_RC_NO_MEMORY;
    for (int32_t c = 0; c < next_class; ++c) table[c].id = static_cast<uint8_t>(c);
    // Records must arrive with class_id set to PB_MTM_NO_CLASS: an older id on a record outside
    // the islands would be kept and could index past the table's end.
    for (uint16_t i = 0; i < n; ++i) table[records[i]->class_id].count++;
    *classes = table;
    *nbr_of_classes = next_class;
    return PB_RC_OK;
}

// Rebuilds a record's points from its minutiae plus a 5 by 5 grid over the image area. The old
// points go first, so a failure leaves none rather than stale ones. It reads alignment_to_write,
// so the classes must already be assigned.
pb_rc pb_mtm_make_points(pb_mtm_template *record) {
    lib_free(record->points);
    record->points = nullptr;
    record->nbr_of_points = 0;
    const int32_t type = pb_template_get_type(record->templ);
    if (type == PB_TEMPLATE_TYPE_SPECTRAL || type == 68) return PB_RC_OK;
    minutiae_set *set = static_cast<minutiae_set *>(lib_calloc(1, sizeof(minutiae_set)));
    if (!set) return PB_RC_NO_MEMORY;
    if (read_minutiae(record->templ, set) != 0) {
        lib_free(set);
        return PB_RC_NOT_SUPPORTED;
    }
    // The count is one byte: the grid points always, the minutiae as many as fit.
    const int32_t minutiae =
        set->count < PB_MTM_MAX_POINTS - PB_MTM_GRID_POINTS ? set->count : PB_MTM_MAX_POINTS - PB_MTM_GRID_POINTS;
    const int32_t count = minutiae + PB_MTM_GRID_POINTS;
    auto *points = static_cast<pb_mtm_point *>(lib_calloc(static_cast<size_t>(count), sizeof(pb_mtm_point)));
    if (!points) {
        lib_free(set);
        return PB_RC_NO_MEMORY;
    }
    for (int32_t i = 0; i < minutiae; ++i) points[i] = {set->minutiae[i].y, set->minutiae[i].x, set->minutiae[i].angle};
    // The grid fills 25 entries, which PB_MTM_GRID_POINTS must equal. For 400 rows and 300
    // columns, rows step through 0, 100, 200, 300, 400 and columns through 0, 75, 150, 225, 300;
    // entry 7, with j = 1 and k = 2, is (200, 75).
    pb_mtm_point *grid = points + minutiae;
    for (int32_t j = 0; j < 5; ++j)
        for (int32_t k = 0; k < 5; ++k)
            grid[j * 5 + k] = {static_cast<int16_t>(k * set->rows / 4), static_cast<int16_t>(j * set->cols / 4), 0};
    lib_free(set);
    if (record->alignment_to_write) move_into_island_frame(points, count, record->alignment_to_write);
    record->points = points;
    record->nbr_of_points = static_cast<uint8_t>(count);
    return PB_RC_OK;
}

namespace {

constexpr uint16_t kStoredPairScore = 0xFFFF;  // ahead of every ranked match
constexpr uint8_t kMaxRanked = 8;

// A stored record whose class is known keeps its place through the stored pairs; any other
// record is placed by ranking.
bool placed_by_store(const pb_mtm_template *record) {
    return record->origin == PB_MTM_ORIGIN_STORED && record->stored_class != PB_MTM_NO_CLASS;
}

// Fills row r from stored data without running the matcher. Only columns after r are written, so a
// pair of stored records appears once.
pb_rc stored_pairs(pb_match **matrix, pb_mtm_template **records, uint16_t n, uint16_t r) {
    for (uint16_t c = r + 1; c < n; ++c) {
        if (!placed_by_store(records[c])) continue;
        // Stored classes 3, 3 and 5 give the first pair score 0xFFFF and decision 1, which keeps
        // them together, while either one paired with the third gets score 0, decision 0 and an
        // identity alignment.
        const bool same = records[r]->stored_class == records[c]->stored_class;
        // r onto c: the top frame onto c after r back onto the top frame.
        pb_alignment *alignment =
            same ? pb_alignment_difference(records[c]->stored_alignment, records[r]->stored_alignment)
                 : pb_alignment_create(0, 0, 0);
        pb_match *m = alignment ? pb_match_create(records[r]->templ, records[c]->templ, same ? kStoredPairScore : 0,
                                                  same ? 1 : 0, alignment)
                                : nullptr;
        pb_alignment_delete(alignment);
        if (!m) return PB_RC_NO_MEMORY;
        matrix[static_cast<size_t>(r) * n + c] = m;
    }
    return PB_RC_OK;
}

pb_rc ranked_row(pb_match **matrix, pb_mtm_template **records, pb_template **templates, uint16_t n, uint16_t r,
                 const pb_algorithm_chain *chain, pb_session *session, int32_t far_level, pb_rank_record *ranked,
                 pb_vermodel_list vermodels) {
    if (n < 2) return PB_RC_OK;
    // A record has n - 1 others to match: 5 records ask for 4 results, 20 records for 8, the size
    // of the ranked buffer.
    uint8_t count = static_cast<uint8_t>(n - 1 < kMaxRanked ? n - 1 : kMaxRanked);
    pb_rc rc = pb_multitemplate_verify_chain_rank(templates, static_cast<uint8_t>(n), chain, session, records[r]->templ,
                                                  far_level, &count, ranked, vermodels);
    if (rc != PB_RC_OK) return rc;
    for (uint8_t i = 0; i < count; ++i) {
        const pb_rank_record &result = ranked[i];
        // After a failure the loop goes on without storing, because the alignment in each
        // remaining entry still has to be released.
        if (rc == PB_RC_OK && result.index >= 0 && result.index < n) {
            pb_match *&cell = matrix[static_cast<size_t>(r) * n + result.index];
            // Only this call writes row r, so an occupied cell means the ranking named the same
            // index twice; the later result replaces the earlier.
            pb_match_delete(cell);
            // The match runs from the column's template to the row's, the reverse of the order in
            // stored_pairs.
            cell = pb_match_create(templates[result.index], records[r]->templ, result.score, result.decision,
                                   result.alignment);
            if (!cell) rc = PB_RC_NO_MEMORY;
        }
        pb_alignment_delete(result.alignment);
    }
    return rc;
}

}  // namespace

// Common path of both public entries, in a fixed order. The first failure skips the rest, so the
// multitemplate is updated only after the chosen states have passed their check.
pb_rc enroll_from_match_matrix(pb_multitemplate_manager *manager, pb_match *const *matrix, pb_mtm_template **records,
                               uint16_t n, int32_t flags, int32_t *updated) {
    pb_mtm_class *classes = nullptr;
    int32_t nbr_of_classes = 0;
    pb_rc rc = pb_mtm_classes_from_match_matrix(matrix, records, n, &classes, &nbr_of_classes);
    for (uint16_t i = 0; rc == PB_RC_OK && i < n; ++i) rc = pb_mtm_make_points(records[i]);
    if (rc == PB_RC_OK) {
        for (uint16_t i = 0; i < n; ++i)
            records[i]->state = records[i]->is_protected ? PB_MTM_SELECTED : PB_MTM_CANDIDATE;
        // Only random picking needs a seed. It comes from the last record, a new template when new
        // ones are listed after stored ones.
        if (manager->pick == pick_random_template && n > 0) pb_mtm_seed_random(manager, records[n - 1]->templ);
        rc = pb_mtm_select_by_priority(manager, records, n, classes, nbr_of_classes);
    }
    if (rc == PB_RC_OK) rc = pb_mtm_check_states(records, n);
    if (rc == PB_RC_OK) rc = update_multitemplate_from_list(manager->multitemplate, records, n, flags, updated);
    lib_free(classes);
    return rc;
}

pb_rc pb_mtm_enroll_templates_from_match_matrix(pb_multitemplate_manager *manager, pb_match *const *matrix,
                                                pb_mtm_template **records, uint16_t n, int32_t flags,
                                                int32_t *updated) {
    int32_t ignored = 0;
    return enroll_from_match_matrix(manager, matrix, records, n, flags, updated ? updated : &ignored);
}

pb_rc pb_mtm_enroll_by_match_matrix(pb_multitemplate_manager *manager, const pb_algorithm_chain *chain,
                                    pb_template *const *templates, uint8_t nbr_of_templates, pb_session *session,
                                    int32_t flags, int32_t mark, int32_t *updated, pb_vermodel_list vermodels) {
    const int32_t stored = pb_multitemplate_get_nbr_of_instances(manager->multitemplate);
    const int32_t total = stored + nbr_of_templates;
    if (total == 0) return PB_RC_BAD_ARGUMENT;
    if (total > UINT8_MAX) return PB_RC_NOT_SUPPORTED;  // the ranking takes at most 255 templates
    for (uint8_t i = 0; i < nbr_of_templates; ++i)
        if (!templates[i]) return PB_RC_BAD_ARGUMENT;
    const uint16_t n = static_cast<uint16_t>(total);
    const size_t cells = static_cast<size_t>(n) * n;
    auto **records = static_cast<pb_mtm_template **>(lib_calloc(n, sizeof(pb_mtm_template *)));
    auto **matrix = static_cast<pb_match **>(lib_calloc(cells, sizeof(pb_match *)));
    auto **list = static_cast<pb_template **>(lib_calloc(n, sizeof(pb_template *)));
    auto *ranked = static_cast<pb_rank_record *>(lib_calloc(kMaxRanked, sizeof(pb_rank_record)));
    pb_rc rc = records && matrix && list && ranked ? PB_RC_OK : PB_RC_NO_MEMORY;
    for (int32_t i = 0; rc == PB_RC_OK && i < total; ++i) {
        records[i] =
            i < stored ? extract_template(manager->multitemplate, i) : pb_mtm_template_create(templates[i - stored]);
        if (!records[i])
            rc = PB_RC_NO_MEMORY;
        else if (i >= stored)
            records[i]->update_mark = mark;
        // The list shares the records' own pointers, and process_leaf_template relies on that
        // identity to find the record of a match.
        if (records[i]) list[i] = records[i]->templ;
    }
    // The stored pairs of one class are rebuilt before any ranked match joins them.
    const int32_t far_level = flags & PB_MTM_ENROLL_CLASS_0_ONLY ? 15 : 12;
    // New templates reach stored classes through their own rows, which are ranked against the full
    // list; a stored record with a known class is not ranked again.
    for (uint16_t r = 0; rc == PB_RC_OK && r < n; ++r)
        rc = placed_by_store(records[r])
                 ? stored_pairs(matrix, records, n, r)
                 : ranked_row(matrix, records, list, n, r, chain, session, far_level, ranked, vermodels);
    if (rc == PB_RC_OK) rc = enroll_from_match_matrix(manager, matrix, records, n, flags, updated);
    // Partial results arrive here too: an array may be null after a failed allocation, and entries
    // not yet filled are null from the zeroed allocation.
    if (matrix)
        for (size_t i = 0; i < cells; ++i) pb_match_delete(matrix[i]);
    if (records)
        for (uint16_t i = 0; i < n; ++i) pb_mtm_template_delete(records[i]);
    lib_free(records);
    lib_free(matrix);
    lib_free(list);
    lib_free(ranked);
    return rc;
}
