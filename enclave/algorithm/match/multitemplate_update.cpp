#include "pb_multitemplate_update.h"

#include "lib_memory.h"
#include "pb_crc32.h"
#include "pb_session.h"
#include "pb_template_convert.h"

namespace {

// Encoded cost of one instance beyond its template bytes, and of the store itself, as the
// selection counts them.
constexpr int32_t kInstanceOverhead = 23;
constexpr int32_t kStoreOverhead = 32;
constexpr int32_t kNoSizeLimit = 0x40000000;

int32_t record_cost(const pb_mtm_template *record) {
    return static_cast<int32_t>(pb_template_get_data_size(record->templ)) + kInstanceOverhead;
}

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

void pb_mtm_template_delete(pb_mtm_template *record) {
    if (!record) return;
    pb_template_delete(record->templ);
    pb_alignment_delete(record->alignment_to_write);
    pb_alignment_delete(record->stored_alignment);
    lib_free(record->points);
    lib_free(record);
}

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
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        manager->random_state = x;
        int32_t k = static_cast<int32_t>((x * 0x2545F4914F6CDD1DULL) % static_cast<uint64_t>(m));
        for (int32_t i = 0; i < nbr_of_candidates; ++i)
            if (eligible(candidates[i], c) && k-- == 0) return candidates[i];
    }
    return nullptr;
}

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

void prune_template_2(pb_multitemplate_manager *manager, pb_mtm_template *record) {
    manager->running_size += record_cost(record);
    record->state = PB_MTM_CANDIDATE;
}

void pb_mtm_seed_random(pb_multitemplate_manager *manager, const pb_template *templ) {
    const uint32_t crc = pb_crc32(pb_template_get_data(templ), pb_template_get_data_size(templ));
    manager->random_state = crc ? crc : 1;
}

pb_rc pb_mtm_select_by_priority(pb_multitemplate_manager *manager, pb_mtm_template **records, int32_t count,
                                pb_mtm_class *classes, int32_t nbr_of_classes) {
    auto *candidates = static_cast<pb_mtm_template **>(
        lib_calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(pb_mtm_template *)));
    if (!candidates) return PB_RC_NO_MEMORY;
    const int32_t max_size = manager->max_size ? manager->max_size : kNoSizeLimit;
    pb_rc rc = PB_RC_OK;
    for (int32_t e = 0; rc == PB_RC_OK && e < manager->nbr_of_priorities; ++e) {
        const pb_mtm_priority &entry = manager->priorities[e];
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
        while (manager->running_size > max_size || manager->running_count > limit) {
            pb_mtm_template *dropped = manager->pick(manager, classes, nbr_of_classes, candidates, nbr_of_candidates);
            if (!dropped) {
                rc = PB_RC_NOT_SUPPORTED;
                break;
            }
            const uint8_t class_id = dropped->class_id;
            dropped->state = PB_MTM_REMOVED;
            dropped->class_id = PB_MTM_NO_CLASS;
            if (pb_mtm_class *cls = class_entry(classes, nbr_of_classes, class_id)) cls->count--;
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
