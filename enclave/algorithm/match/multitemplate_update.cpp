/*
 * Decides which stored and new templates stay in a multitemplate store and writes the result back.
 * On the budget path each template gets a working record, a selection by priority drops records
 * through the manager's pick function until count and size fit, a check validates the states, and
 * one pass then adds, rewrites or removes store instances. The record state carries the decision
 * between these steps, so their order is fixed. The manager holds the running totals, the random
 * state and the strategy pointers they share. Incremental updates append until a limit is reached,
 * and the least-contributing pick hands over to the match-matrix enrollment.
 */
#include "pb_multitemplate_update.h"

#include "detail/enroll_matrix_detail.h"
#include "lib_memory.h"
#include "pb_crc32.h"
#include "pb_session.h"
#include "pb_template_convert.h"

namespace {

// Encoded cost of one instance beyond its template bytes, and of the store itself, as the
// selection counts them.
constexpr int32_t kInstanceOverhead = 23;
// The selection starts from this amount and adds the instances: templates of 1000 and 500 bytes
// count as 32 + 1023 + 523 = 1578.
constexpr int32_t kStoreOverhead = 32;
constexpr int32_t kNoSizeLimit = 0x40000000;

int32_t record_cost(const pb_mtm_template *record) {
    return static_cast<int32_t>(pb_template_get_data_size(record->templ)) + kInstanceOverhead;
}

// Protected records fail this test in every class, so the first and random picks cannot return
// them. The state test skips candidates that were already dropped.
bool eligible(const pb_mtm_template *record, int32_t class_id) {
    return !record->is_protected && record->state == PB_MTM_SELECTED && record->class_id == class_id;
}

pb_mtm_class *class_entry(pb_mtm_class *classes, int32_t nbr_of_classes, uint8_t id) {
    for (int32_t i = 0; i < nbr_of_classes; ++i)
        if (classes[i].id == id) return &classes[i];
    return nullptr;
}

// Non-empty 20 x 20 pixel cells under the points of every candidate but the one skipped.
int32_t coverage_without(pb_mtm_template *const *candidates, int32_t count, int32_t skipped) {
    constexpr int32_t kCell = 20;
    bool any = false;
    int32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (i == skipped) continue;
        for (int32_t p = 0; p < candidates[i]->nbr_of_points; ++p) {
            const pb_mtm_point &point = candidates[i]->points[p];
            if (!any) {
                min_x = max_x = point.first;
                min_y = max_y = point.second;
                any = true;
            }
            if (point.first < min_x) min_x = point.first;
            if (point.first > max_x) max_x = point.first;
            if (point.second < min_y) min_y = point.second;
            if (point.second > max_y) max_y = point.second;
        }
    }
    if (!any) return 0;
    // Truncating divisions, as the grid has always been laid.
    const int32_t x0 = min_x / kCell * kCell, y0 = min_y / kCell * kCell;
    // One more cell is added so that the largest point falls inside the grid. With x from 15 to 47
    // and y from 25 to 61, x spans 0 to 60 and y 20 to 80: 3 by 3 cells, and the point (47, 61)
    // gets index 2 * 3 + 2 = 8, the last one.
    const int32_t x1 = max_x / kCell * kCell + kCell, y1 = max_y / kCell * kCell + kCell;
    const int32_t columns = (y1 - y0) / kCell;
    const int32_t cells = (x1 - x0) / kCell * columns;
    if (cells <= 0) return 0;
    auto *grid = static_cast<uint8_t *>(lib_calloc(static_cast<size_t>(cells), 1));
    if (!grid) return 0;
    int32_t covered = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (i == skipped) continue;
        for (int32_t p = 0; p < candidates[i]->nbr_of_points; ++p) {
            const pb_mtm_point &point = candidates[i]->points[p];
            const int32_t cell = (point.first - x0) / kCell * columns + (point.second - y0) / kCell;
            if (cell < 0 || cell >= cells) continue;  // only a point left of a negative origin
            if (!grid[cell]) covered++;
            grid[cell] = 1;
        }
    }
    lib_free(grid);
    return covered;
}

}  // namespace

// The record takes its own reference to the template. Zeroed memory leaves the points and both
// alignments null and the record unprotected. It starts as dropped and without a class, so state
// and class have to be set before a selection can use it.
pb_mtm_template *pb_mtm_template_create(pb_template *templ) {
    auto *record = static_cast<pb_mtm_template *>(lib_calloc(1, sizeof(pb_mtm_template)));
    if (!record) return nullptr;
    record->templ = pb_template_retain(templ);
    record->tag = PB_MTM_NOT_STORED;
    record->origin = PB_MTM_ORIGIN_NEW;
    record->state = PB_MTM_DROPPED;
    record->class_id = PB_MTM_NO_CLASS;
    record->stored_class = PB_MTM_NO_CLASS;
    return record;
}

// Releases all that the record owns, including both alignment fields, so an alignment held in both
// of them needs two references.
void pb_mtm_template_delete(pb_mtm_template *record) {
    if (!record) return;
    pb_template_delete(record->templ);
    pb_alignment_delete(record->alignment_to_write);
    pb_alignment_delete(record->stored_alignment);
    lib_free(record->points);
    lib_free(record);
}

// The session setting decides first; only when it asks for first-matched does the caller's value
// take over. Without a setting the strategy is random, whatever value says. A number outside the
// named cases installs the least-contributing pick, which also routes enrollment to the match
// matrix.
void pb_mtm_set_replacement_strategy(pb_session *session, pb_multitemplate_manager *manager, int32_t value) {
    int32_t strategy = pb_session_get_int(session, "pb.dynupdate.fast", PB_MTM_STRATEGY_RANDOM);
    if (strategy == PB_MTM_STRATEGY_FIRST_MATCHED) strategy = value;
    switch (strategy) {
        case PB_MTM_STRATEGY_RANDOM:
            manager->pick = pick_random_template;
            break;
        case PB_MTM_STRATEGY_FIRST:
        case PB_MTM_STRATEGY_FIRST_MATCHED:
            manager->pick = pick_first_template;
            break;
        default:
            manager->pick = find_least_contributing_template;
            manager->prune = prune_template_1;
            break;
    }
    manager->replacement_strategy = strategy;
}

void pb_mtm_set_replace_strategy_random(pb_multitemplate_manager *manager) { manager->pick = pick_random_template; }

void pb_mtm_set_replace_strategy_oldest(pb_multitemplate_manager *manager) { manager->pick = pick_first_template; }

void pb_mtm_set_enroll_strategy_1(pb_multitemplate_manager *manager) {
    manager->pick = find_least_contributing_template;
    manager->prune = prune_template_1;
}

void pb_mtm_set_enroll_strategy_2(pb_multitemplate_manager *manager) {
    manager->pick = find_least_contributing_template;
    manager->prune = prune_template_2;
}

// Walks from the highest class down and takes the earliest candidate in it. The loop index doubles
// as the class id, so the ids have to run from 0 to nbr_of_classes - 1.
pb_mtm_template *pick_first_template(pb_multitemplate_manager *, pb_mtm_class *, int32_t nbr_of_classes,
                                     pb_mtm_template **candidates, int32_t nbr_of_candidates) {
    for (int32_t c = nbr_of_classes - 1; c >= 0; --c)
        for (int32_t i = 0; i < nbr_of_candidates; ++i)
            if (eligible(candidates[i], c)) return candidates[i];
    return nullptr;
}

pb_mtm_template *pick_random_template(pb_multitemplate_manager *manager, pb_mtm_class *, int32_t nbr_of_classes,
                                      pb_mtm_template **candidates, int32_t nbr_of_candidates) {
    for (int32_t c = nbr_of_classes - 1; c >= 0; --c) {
        int32_t m = 0;
        for (int32_t i = 0; i < nbr_of_candidates; ++i) m += eligible(candidates[i], c);
        if (m == 0) continue;
        // xorshift64*: the state advances, the multiplied value picks.
        uint64_t x = manager->random_state;
        // Needs a nonzero state: zero would stay zero through each shift and xor, and the index
        // drawn would always be 0. pb_mtm_seed_random keeps zero out.
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        manager->random_state = x;
        // k lies in 0 to m - 1 and counts down over eligible candidates alone: with m = 5 and a
        // remainder of 2, the third eligible one is returned.
        int32_t k = static_cast<int32_t>((x * 0x2545F4914F6CDD1DULL) % static_cast<uint64_t>(m));
        for (int32_t i = 0; i < nbr_of_candidates; ++i)
            if (eligible(candidates[i], c) && k-- == 0) return candidates[i];
    }
    return nullptr;
}

// Returns the candidate whose absence leaves the most cells covered, which is the one that adds
// least of its own. It searches a single class, chosen by count: counts of 3, 2 and 0 choose the
// second. The starting value of -1 lets a coverage of 0 win, so a lone candidate is returned
// without building a grid.
pb_mtm_template *find_least_contributing_template(pb_multitemplate_manager *, pb_mtm_class *classes,
                                                  int32_t nbr_of_classes, pb_mtm_template **candidates,
                                                  int32_t nbr_of_candidates) {
    if (nbr_of_classes <= 0) return nullptr;
    // The last class with the smallest positive count (the last class when all are 0).
    const pb_mtm_class *chosen = &classes[0];
    for (int32_t i = 1; i < nbr_of_classes; ++i)
        if (chosen->count == 0 || (classes[i].count > 0 && classes[i].count <= chosen->count)) chosen = &classes[i];
    pb_mtm_template *best = nullptr;
    int32_t best_coverage = -1;
    for (int32_t i = 0; i < nbr_of_candidates; ++i) {
        pb_mtm_template *candidate = candidates[i];
        if (candidate->state != PB_MTM_SELECTED || candidate->class_id != chosen->id) continue;
        const int32_t coverage = nbr_of_candidates > 1 ? coverage_without(candidates, nbr_of_candidates, i) : 0;
        if (coverage >= best_coverage) {  // a later candidate wins ties
            best_coverage = coverage;
            best = candidate;
        }
    }
    return best;
}

void prune_template_1(pb_multitemplate_manager *, pb_mtm_template *record) { record->state = PB_MTM_CANDIDATE; }

// Lets the remainder go on counting in the current entry. Dropping a container of 500 bytes takes
// 523 off the running size; if 200 bytes remain after trimming, 223 come back, so the entry gains
// 300. The record must already hold the trimmed template, since the cost is read from it.
void prune_template_2(pb_multitemplate_manager *manager, pb_mtm_template *record) {
    manager->running_size += record_cost(record);
    record->state = PB_MTM_CANDIDATE;
}

// Seeding from the template's bytes makes the random picks repeatable for the same data.
void pb_mtm_seed_random(pb_multitemplate_manager *manager, const pb_template *templ) {
    const uint32_t crc = pb_crc32(pb_template_get_data(templ), pb_template_get_data_size(templ));
    manager->random_state = crc ? crc : 1;
}

// Each priority entry takes in the undecided records of its type, then drops picks until the
// limits hold. Records that are protected or were kept by an earlier entry stay selected: they
// count toward the totals but are not offered for dropping again. The records remain the caller's,
// and the counts in classes are reset for each entry.
pb_rc pb_mtm_select_by_priority(pb_multitemplate_manager *manager, pb_mtm_template **records, int32_t count,
                                pb_mtm_class *classes, int32_t nbr_of_classes) {
    auto *candidates = static_cast<pb_mtm_template **>(
        lib_calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(pb_mtm_template *)));
    if (!candidates) return PB_RC_NO_MEMORY;
    const int32_t max_size = manager->max_size ? manager->max_size : kNoSizeLimit;
    pb_rc rc = PB_RC_OK;
    for (int32_t e = 0; rc == PB_RC_OK && e < manager->nbr_of_priorities; ++e) {
        const pb_mtm_priority &entry = manager->priorities[e];
        // This bounds all selected records together, not just those of this entry's type: with two
        // kept so far and a limit of 5, this entry can keep at most three.
        const int32_t limit = entry.count < manager->max_templates ? entry.count : manager->max_templates;
        for (int32_t c = 0; c < nbr_of_classes; ++c) classes[c].count = 0;
        int32_t nbr_of_candidates = 0;
        for (int32_t i = 0; i < count; ++i) {
            pb_mtm_template *record = records[i];
            if (record->state != PB_MTM_CANDIDATE) continue;
            if (entry.template_type != 0 && !pb_template_is_compatible(record->templ, entry.template_type)) continue;
            record->state = PB_MTM_SELECTED;
            candidates[nbr_of_candidates++] = record;
            if (pb_mtm_class *cls = class_entry(classes, nbr_of_classes, record->class_id)) cls->count++;
        }
        manager->running_size = kStoreOverhead;
        manager->running_count = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (records[i]->state != PB_MTM_SELECTED) continue;
            manager->running_size += record_cost(records[i]);
            manager->running_count++;
        }
        // Each pass takes one record out of the selected state, so the loop ends. When protected
        // and earlier records alone exceed a limit, pick runs out of candidates and returns null,
        // and the selection fails.
        while (manager->running_size > max_size || manager->running_count > limit) {
            pb_mtm_template *dropped = manager->pick(manager, classes, nbr_of_classes, candidates, nbr_of_candidates);
            if (!dropped) {
                rc = PB_RC_NOT_SUPPORTED;
                break;
            }
            // Saved because a removed record must have no class to pass pb_mtm_check_states, while
            // a trimmed container needs its class back.
            const uint8_t class_id = dropped->class_id;
            dropped->state = PB_MTM_REMOVED;
            dropped->class_id = PB_MTM_NO_CLASS;
            if (pb_mtm_class *cls = class_entry(classes, nbr_of_classes, class_id)) cls->count--;
            // Must come before any trimming, while the record still holds the template whose cost
            // was added.
            manager->running_size -= record_cost(dropped);
            manager->running_count--;
            if (entry.template_type == 0 || pb_template_get_type(dropped->templ) != PB_TEMPLATE_TYPE_GENERIC) continue;
            // A container loses only its part of this entry's type and goes back to the
            // candidates of the later entries while it still holds data.
            pb_template *trimmed = pb_template_remove_data_of_type(dropped->templ, entry.template_type);
            if (!trimmed) {
                rc = PB_RC_NOT_SUPPORTED;
                break;
            }
            pb_template_delete(dropped->templ);
            dropped->templ = trimmed;
            if (!pb_template_generic_is_empty(trimmed)) {
                dropped->modified = 1;
                dropped->class_id = class_id;
                manager->prune(manager, dropped);
            }
        }
    }
    lib_free(candidates);
    return rc;
}

// A selected record needs a class and one that was not selected must have none. A record still in
// its initial dropped state is refused too.
pb_rc pb_mtm_check_states(pb_mtm_template *const *records, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const pb_mtm_template *record = records[i];
        switch (record->state) {
            case PB_MTM_SELECTED:
                if (record->class_id == PB_MTM_NO_CLASS) return PB_RC_NOT_SUPPORTED;
                break;
            case PB_MTM_REMOVED:
            case PB_MTM_CANDIDATE:
                if (record->class_id != PB_MTM_NO_CLASS) return PB_RC_NOT_SUPPORTED;
                break;
            default:
                return PB_RC_NOT_SUPPORTED;
        }
    }
    return PB_RC_OK;
}

namespace {

pb_rc add_new_instance(pb_multitemplate *store, pb_mtm_template *record, uint8_t item_flags) {
    pb_rc rc = pb_multitemplate_add_instance_no_tag(store, record->templ, &record->tag);
    if (rc == PB_RC_OK)
        rc = pb_mtm_add_metadata(store, record->tag, item_flags, record->alignment_to_write, record->class_id);
    return rc;
}

pb_rc rewrite_stored_instance(pb_multitemplate *store, pb_mtm_template *record, uint8_t item_flags) {
    pb_rc rc = PB_RC_OK;
    if (record->modified) {
        // The trimmed container replaces the stored one under the same tag.
        rc = pb_multitemplate_remove_instance(store, record->tag);
        if (rc == PB_RC_OK) rc = pb_multitemplate_add_instance(store, record->tag, record->templ);
        if (rc != PB_RC_OK) return rc;
    }
    pb_multitemplate_remove_metadata(store, record->tag, PB_MT_ITEM_PLACEMENT);
    pb_multitemplate_remove_metadata(store, record->tag, PB_MT_ITEM_CLASS);
    return pb_mtm_add_metadata(store, record->tag, item_flags, record->alignment_to_write, record->class_id);
}

// Frees the first count records and the array.
void delete_records(pb_mtm_template **records, int32_t count) {
    if (!records) return;
    for (int32_t i = 0; i < count; ++i) pb_mtm_template_delete(records[i]);
    lib_free(records);
}

// The configured mode reaches new templates only when the store is not empty and the image is at
// or below both limits: with the defaults, quality 60 and overlap 75 pass, while quality 61 gives
// 0. Mode itself defaults to 0, so nothing is marked unless the session sets it.
int32_t update_mark_for_new(pb_session *session, const pb_multitemplate_manager *manager) {
    const int32_t mode = pb_session_get_int(session, "pb.dynupdate.mode", 0);
    const int32_t max_quality = pb_session_get_int(session, "pb.dynupdate.maxquality", 60);
    const int32_t max_area = pb_session_get_int(session, "pb.dynupdate.maxarea", 75);
    if (pb_multitemplate_get_nbr_of_instances(manager->multitemplate) == 0) return 0;
    return manager->image_quality <= max_quality && manager->area_overlap <= max_area ? mode : 0;
}

bool over_budget(const pb_multitemplate_manager *manager) {
    return manager->max_size &&
           pb_multitemplate_encode_size(manager->multitemplate) > static_cast<uint64_t>(manager->max_size);
}

// Appends templates in order and drops no stored instance. The count limit cuts the list up front:
// with 8 stored, 5 offered and a maximum of 10, two are added. No placement or class is written,
// which extract_template reads back as an alignment at the origin.
pb_rc enroll_incremental(pb_multitemplate_manager *manager, pb_template *const *templates, uint8_t n,
                         int32_t *updated) {
    pb_multitemplate *store = manager->multitemplate;
    const int32_t stored = pb_multitemplate_get_nbr_of_instances(store);
    const int32_t total = stored + n < manager->max_templates ? stored + n : manager->max_templates;
    pb_rc rc = PB_RC_OK;
    for (int32_t i = 0; i < total - stored; ++i) {
        int32_t tag = 0;
        rc = pb_multitemplate_add_instance_no_tag(store, templates[i], &tag);
        if (rc != PB_RC_OK) break;
        if (over_budget(manager)) {
            // The encoded size is known only after adding, so the template that exceeded the
            // budget is taken out again and the rest are skipped; those added before it stay.
            pb_multitemplate_remove_instance(store, tag);
            break;
        }
        *updated = 1;
    }
    if (rc != PB_RC_OK) return rc;
    if (pb_multitemplate_get_nbr_of_instances(store) == 0 || over_budget(manager)) return PB_RC_ENROLLMENT_FULL;
    return PB_RC_OK;
}

// Working records of the stored instances (store order), then of the new templates.
pb_rc make_records(pb_multitemplate_manager *manager, pb_template *const *templates, uint8_t n, int32_t mark,
                   pb_mtm_template ***out, int32_t *count) {
    const int32_t stored = pb_multitemplate_get_nbr_of_instances(manager->multitemplate);
    const int32_t total = stored + n;
    *count = 0;
    auto **records = static_cast<pb_mtm_template **>(lib_calloc(total > 0 ? total : 1, sizeof(pb_mtm_template *)));
    if (!records) return PB_RC_NO_MEMORY;
    for (int32_t i = 0; i < total; ++i) {
        pb_mtm_template *record =
            i < stored ? extract_template(manager->multitemplate, i) : pb_mtm_template_create(templates[i - stored]);
        if (!record) {
            delete_records(records, i);
            return PB_RC_NO_MEMORY;
        }
        if (i >= stored) record->update_mark = mark;
        records[i] = record;
    }
    *out = records;
    *count = total;
    return PB_RC_OK;
}

// Protected records enter the selection already chosen, so they use up count and size but never
// become candidates.
void start_states(pb_mtm_template **records, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        records[i]->state = records[i]->is_protected ? PB_MTM_SELECTED : PB_MTM_CANDIDATE;
}

void seed_if_random(pb_multitemplate_manager *manager, pb_mtm_template **records, int32_t count) {
    if (manager->pick == pick_random_template && count > 0) pb_mtm_seed_random(manager, records[count - 1]->templ);
}

pb_rc enroll_budget(pb_multitemplate_manager *manager, pb_template *const *templates, uint8_t n, int32_t flags,
                    int32_t mark, int32_t *updated) {
    pb_mtm_template **records = nullptr;
    int32_t count = 0;
    pb_rc rc = make_records(manager, templates, n, mark, &records, &count);
    if (rc != PB_RC_OK) return rc;
    const bool by_match = manager->replacement_strategy == PB_MTM_STRATEGY_FIRST_MATCHED;
    for (int32_t i = 0; i < count; ++i) {
        pb_mtm_template *record = records[i];
        if (!record->templ) rc = PB_RC_BAD_ARGUMENT;
        const bool matched =
            record->origin != PB_MTM_ORIGIN_NEW && manager->matching_tag > 0 && record->tag == manager->matching_tag;
        // First-matched replacement puts the matched stored template and the new ones in class 1,
        // which pick_first_template empties first. With stored tags 5, 7 and 9, a match on 7 and
        // one new template, the classes are 0, 1, 0, 1; at a limit of three, tag 7 goes, since
        // stored records precede new ones.
        record->class_id = by_match && (record->origin == PB_MTM_ORIGIN_NEW || matched) ? 1 : 0;
    }
    if (rc == PB_RC_OK) {
        start_states(records, count);
        seed_if_random(manager, records, count);
        pb_mtm_class classes[2] = {{0, 0}, {1, 0}};
        rc = pb_mtm_select_by_priority(manager, records, count, classes, 2);
    }
    if (rc == PB_RC_OK) rc = pb_mtm_check_states(records, count);
    if (rc == PB_RC_OK) {
        // Kept stored instances keep their placement and class.
        for (int32_t i = 0; i < count; ++i) {
            pb_mtm_template *record = records[i];
            if (record->origin == PB_MTM_ORIGIN_NEW || record->state != PB_MTM_SELECTED) continue;
            pb_alignment_delete(record->alignment_to_write);
            record->alignment_to_write = pb_alignment_retain(record->stored_alignment);
            // Restored only after pb_mtm_check_states, because the stored class may be
            // PB_MTM_NO_CLASS, which that check refuses for a selected record. The class used for
            // selecting is thus not written to a stored instance.
            record->class_id = record->stored_class;
        }
        rc = update_multitemplate_from_list(manager->multitemplate, records, static_cast<uint16_t>(count), flags,
                                            updated);
    }
    delete_records(records, count);
    return rc;
}

}  // namespace

// Rebuilds a working record from one stored instance and its metadata. The record holds its own
// template reference, so the one obtained from the store is released at once. Null covers a
// missing instance as well as a failed allocation.
pb_mtm_template *extract_template(pb_multitemplate *store, int32_t index) {
    if (index < 0) return nullptr;
    int32_t tag = 0;
    pb_template *templ = pb_multitemplate_get_instance_for_index(store, index, &tag);
    if (!templ) return nullptr;
    pb_mtm_template *record = pb_mtm_template_create(templ);
    pb_template_delete(templ);
    if (!record) return nullptr;
    record->tag = tag;
    record->origin = PB_MTM_ORIGIN_STORED;
    uint16_t length = 0;
    const uint8_t *placement = pb_multitemplate_get_metadata(store, tag, PB_MT_ITEM_PLACEMENT, &length);
    if (placement && length >= PB_MT_PLACEMENT_SIZE) {
        const uint8_t item_flags = placement[5];
        record->is_protected = (item_flags & PB_MTM_FLAG_PROTECTED) != 0;
        record->update_mark = (item_flags & PB_MTM_FLAG_UPDATE_MARK) != 0;
        // An unenrolled instance returns early, with no alignment and with PB_MTM_NO_CLASS.
        if (item_flags & PB_MTM_FLAG_UNENROLLED) {
            record->origin = PB_MTM_ORIGIN_STORED_UNENROLLED;
            return record;
        }
        // High byte first and signed: 0xFF, 0xF6 gives -10.
        const int16_t dx = static_cast<int16_t>(placement[0] << 8 | placement[1]);
        const int16_t dy = static_cast<int16_t>(placement[2] << 8 | placement[3]);
        record->stored_alignment = pb_alignment_create(dx, dy, placement[4]);
    } else {
        // Also an instance without item 1: it sits at the origin of the frame.
        record->stored_alignment = pb_alignment_create(0, 0, 0);
    }
    if (!record->stored_alignment) {
        pb_mtm_template_delete(record);
        return nullptr;
    }
    const uint8_t *class_item = pb_multitemplate_get_metadata(store, tag, PB_MT_ITEM_CLASS, &length);
    if (class_item && length > 0) record->stored_class = class_item[0];
    return record;
}

// Writes the layout that extract_template reads, so byte order and positions must change in both
// together. Without an alignment, shifts and rotation are stored as zero.
pb_rc pb_mtm_add_metadata(pb_multitemplate *store, int32_t tag, uint8_t flags, const pb_alignment *alignment,
                          uint8_t class_id) {
    const int16_t dx = alignment ? pb_alignment_get_dx(alignment) : 0;
    const int16_t dy = alignment ? pb_alignment_get_dy(alignment) : 0;
    const uint8_t placement[PB_MT_PLACEMENT_SIZE] = {
        static_cast<uint8_t>(static_cast<uint16_t>(dx) >> 8),          static_cast<uint8_t>(dx),
        static_cast<uint8_t>(static_cast<uint16_t>(dy) >> 8),          static_cast<uint8_t>(dy),
        alignment ? pb_alignment_get_rotation(alignment) : uint8_t{0}, flags};
    pb_rc rc = pb_multitemplate_add_metadata(store, tag, PB_MT_ITEM_PLACEMENT, placement, PB_MT_PLACEMENT_SIZE);
    if (rc == PB_RC_OK) rc = pb_multitemplate_add_metadata(store, tag, PB_MT_ITEM_CLASS, &class_id, 1);
    return rc;
}

// Works in two passes: the first turns selection states into keep or drop, the second changes the
// store. enroll_budget lists stored records first, so removals reach the store before additions
// do. An empty list leaves updated as it was.
pb_rc update_multitemplate_from_list(pb_multitemplate *store, pb_mtm_template **records, uint16_t count, int32_t flags,
                                     int32_t *updated) {
    if (count == 0) return PB_RC_OK;
    for (uint16_t i = 0; i < count; ++i) {
        pb_mtm_template *record = records[i];
        if (record->state == PB_MTM_REMOVED || record->state == PB_MTM_CANDIDATE)
            record->state = PB_MTM_DROPPED;
        else if (record->state != PB_MTM_DROPPED)
            record->state =
                record->class_id != 0 && (flags & PB_MTM_ENROLL_CLASS_0_ONLY) ? PB_MTM_KEEP_UNENROLLED : PB_MTM_KEEP;
    }
    bool new_kept = false, new_unenrolled = false, stored_seen = false;
    pb_rc rc = PB_RC_OK;
    for (uint16_t i = 0; rc == PB_RC_OK && i < count; ++i) {
        pb_mtm_template *record = records[i];
        const bool keep = record->state == PB_MTM_KEEP || record->state == PB_MTM_KEEP_UNENROLLED;
        if (record->state != PB_MTM_DROPPED && !keep) return PB_RC_NOT_SUPPORTED;
        if (record->origin == PB_MTM_ORIGIN_NEW) {
            if (!keep) continue;
            if (record->state == PB_MTM_KEEP && (flags & PB_MTM_ENROLL_PROTECT)) record->is_protected = 1;
        }
        const uint8_t item_flags = (record->state == PB_MTM_KEEP_UNENROLLED ? PB_MTM_FLAG_UNENROLLED : 0) |
                                   (record->is_protected ? PB_MTM_FLAG_PROTECTED : 0) |
                                   (record->update_mark ? PB_MTM_FLAG_UPDATE_MARK : 0);
        if (record->origin == PB_MTM_ORIGIN_NEW) {
            // A failed addition is reported: a kept template must never vanish silently.
            rc = add_new_instance(store, record, item_flags);
            (record->state == PB_MTM_KEEP ? new_kept : new_unenrolled) = true;
        } else {
            stored_seen = true;
            rc = keep ? rewrite_stored_instance(store, record, item_flags)
                      : pb_multitemplate_remove_instance(store, record->tag);
        }
    }
    if (rc != PB_RC_OK) return rc;
    // 1 means that a new template was kept as enrolled, 2 that new ones were kept only as
    // unenrolled, 3 that only stored instances were handled, even if they were merely rewritten.
    if (updated) {
        if (new_kept)
            *updated = 1;
        else if (new_unenrolled)
            *updated = 2;
        else if (stored_seen)
            *updated = 3;
    }
    return PB_RC_OK;
}

// Chooses one of three paths from the manager's settings. A manager that does not allow updates
// returns success with updated at 0, so a caller has to read updated to learn whether anything
// changed. chain and vermodels matter only to the match-matrix path.
pb_rc pb_multitemplate_manager_enroll_templates(pb_multitemplate_manager *manager, const pb_algorithm_chain *chain,
                                                pb_template *const *templates, uint8_t nbr_of_templates,
                                                pb_session *session, int32_t flags, int32_t *updated,
                                                pb_vermodel_list vermodels) {
    if (updated) *updated = 0;
    if (!manager || (!templates && nbr_of_templates > 0)) return PB_RC_BAD_ARGUMENT;
    const int32_t mark = update_mark_for_new(session, manager);
    if (!manager->updates_allowed) return PB_RC_OK;
    int32_t ignored = 0;
    int32_t *out = updated ? updated : &ignored;
    if (manager->incremental) return enroll_incremental(manager, templates, nbr_of_templates, out);
    if (manager->pick == find_least_contributing_template)
        return pb_mtm_enroll_by_match_matrix(manager, chain, templates, nbr_of_templates, session, flags, mark, out,
                                             vermodels);
    return enroll_budget(manager, templates, nbr_of_templates, flags, mark, out);
}
