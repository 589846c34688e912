#ifndef HALVO_PB_MULTITEMPLATE_UPDATE_H
#define HALVO_PB_MULTITEMPLATE_UPDATE_H

#include <stdint.h>

#include "pb_alignment.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_manager.h"
#include "pb_rc.h"
#include "pb_template.h"
#include "pb_vermodel.h"

// Adding templates of one finger to a manager's multi-template: which of the stored and the
// new templates stay. Three paths: the match matrix (islands of overlapping captures, chosen
// by coverage), a size and count budget with a pick strategy, and plain appending in
// incremental mode.

struct pb_session;
struct pb_algorithm_chain;

// Tag of a working record whose template is not stored yet.
constexpr int32_t PB_MTM_NOT_STORED = INT32_MIN;
constexpr uint8_t PB_MTM_NO_CLASS = 255;

enum pb_mtm_origin : uint8_t {
    PB_MTM_ORIGIN_NEW = 0,
    PB_MTM_ORIGIN_STORED = 1,             // stored with an alignment
    PB_MTM_ORIGIN_STORED_UNENROLLED = 2,  // stored with flag bit 0; no alignment read
};

enum pb_mtm_state : uint8_t {
    PB_MTM_DROPPED = 0,
    PB_MTM_KEEP = 1,
    PB_MTM_KEEP_UNENROLLED = 2,
    PB_MTM_SELECTED = 4,
    PB_MTM_REMOVED = 5,  // by the pick strategy
    PB_MTM_CANDIDATE = 6,
};

// Instance item 1 flags.
enum {
    PB_MTM_FLAG_UNENROLLED = 1,
    PB_MTM_FLAG_PROTECTED = 2,
    PB_MTM_FLAG_UPDATE_MARK = 4,
};

// Flags of pb_multitemplate_manager_enroll_templates.
enum {
    PB_MTM_ENROLL_CLASS_0_ONLY = 1,  // other classes kept unenrolled; ranking at FAR level 15
    PB_MTM_ENROLL_PROTECT = 2,       // new kept templates are protected
};

// Pick strategies kept as the manager's replacement strategy.
enum {
    PB_MTM_STRATEGY_RANDOM = 2,
    PB_MTM_STRATEGY_FIRST = 3,
    PB_MTM_STRATEGY_FIRST_MATCHED = 4,  // first, and the matched template and new ones in class 1
};

// One coverage point: minutiae and grid points, row (y) first, then column (x), at 500 dpi.
struct pb_mtm_point {
    int16_t first;
    int16_t second;
    uint8_t angle;  // byte angle
};

// Working record of one template during an update (one zeroed heap record).
struct pb_mtm_template {
    pb_template *templ;  // one reference held
    int32_t tag;         // PB_MTM_NOT_STORED until stored
    int32_t is_protected;
    int32_t update_mark;
    pb_alignment *alignment_to_write;  // top frame onto this template; one reference or null
    pb_alignment *stored_alignment;    // from the stored item 1; one reference or null
    uint8_t origin;                    // pb_mtm_origin
    uint8_t state;                     // pb_mtm_state
    uint8_t class_id;                  // PB_MTM_NO_CLASS = none
    uint8_t stored_class;              // stored item 2, PB_MTM_NO_CLASS when absent
    pb_mtm_point *points;              // owned
    uint8_t nbr_of_points;
    int32_t modified;  // replaced by a trimmed copy
};

// Class table entry: count = this pass's candidates in the class.
struct pb_mtm_class {
    uint8_t id;
    int32_t count;
};

// Entry point. Result 0, 2 (a new template missing), 9, 17, 19 (incremental path only) or a
// failure of the ranking step. updated (may be null) is cleared first: 1 a new template
// was kept enrolled, 2 kept unenrolled, 3 only stored ones were rewritten.
pb_rc pb_multitemplate_manager_enroll_templates(pb_multitemplate_manager *manager, const pb_algorithm_chain *chain,
                                                pb_template *const *templates, uint8_t nbr_of_templates,
                                                pb_session *session, int32_t flags, int32_t *updated,
                                                pb_vermodel_list vermodels);

// Strategy from "pb.dynupdate.fast" (default 2; 4 takes the caller's value): 2 random, 3 or 4
// first, anything else least contributing. The chosen value becomes the manager's strategy.
void pb_mtm_set_replacement_strategy(pb_session *session, pb_multitemplate_manager *manager, int32_t value);
void pb_mtm_set_replace_strategy_random(pb_multitemplate_manager *manager);
void pb_mtm_set_replace_strategy_oldest(pb_multitemplate_manager *manager);
void pb_mtm_set_enroll_strategy_1(pb_multitemplate_manager *manager);
void pb_mtm_set_enroll_strategy_2(pb_multitemplate_manager *manager);

// Working record for the instance at the index (store order); null when the index is out
// of range or memory runs out. An instance without item 1 gets a record with the identity
// as stored alignment.
pb_mtm_template *extract_template(pb_multitemplate *store, int32_t index);
// New template: tag PB_MTM_NOT_STORED, origin new, state dropped, no classes; null on no memory.
pb_mtm_template *pb_mtm_template_create(pb_template *templ);
void pb_mtm_template_delete(pb_mtm_template *record);

// Adds item 1 {dx, dy big-endian, rotation, flags} (offsets 0 without alignment) and, when
// that succeeded, item 2 {class} to the instance of the tag.
pb_rc pb_mtm_add_metadata(pb_multitemplate *store, int32_t tag, uint8_t flags, const pb_alignment *alignment,
                          uint8_t class_id);
// Writes the outcome of a selection into the store; 0 or 17 (a state that cannot be written;
// the records before it were written).
pb_rc update_multitemplate_from_list(pb_multitemplate *store, pb_mtm_template **records, uint16_t count, int32_t flags,
                                     int32_t *updated);

// Pick strategies: the record to drop, or null.
pb_mtm_template *find_least_contributing_template(pb_multitemplate_manager *manager, pb_mtm_class *classes,
                                                  int32_t nbr_of_classes, pb_mtm_template **candidates,
                                                  int32_t nbr_of_candidates);
pb_mtm_template *pick_first_template(pb_multitemplate_manager *manager, pb_mtm_class *classes, int32_t nbr_of_classes,
                                     pb_mtm_template **candidates, int32_t nbr_of_candidates);
pb_mtm_template *pick_random_template(pb_multitemplate_manager *manager, pb_mtm_class *classes, int32_t nbr_of_classes,
                                      pb_mtm_template **candidates, int32_t nbr_of_candidates);
// Prune callbacks: hand a trimmed record back to the candidates (state 6); the second also
// adds its size back to the manager's running size.
void prune_template_1(pb_multitemplate_manager *manager, pb_mtm_template *record);
void prune_template_2(pb_multitemplate_manager *manager, pb_mtm_template *record);

// Seeds the manager's random state from the template bytes (CRC-32, 1 when that is 0).
void pb_mtm_seed_random(pb_multitemplate_manager *manager, const pb_template *templ);

// Selection by priority over the records (states 4 and 6 on entry): once per priority
// entry, candidates compatible with its type are selected and the pick strategy drops
// records until the size and count fit. 0, or 17 when the strategy finds nothing to drop
// or a trimmed container cannot be made.
pb_rc pb_mtm_select_by_priority(pb_multitemplate_manager *manager, pb_mtm_template **records, int32_t count,
                                pb_mtm_class *classes, int32_t nbr_of_classes);
// 0 when every record is selected with a class, or removed or left a candidate without
// one; else 17.
pb_rc pb_mtm_check_states(pb_mtm_template *const *records, int32_t count);

#endif
