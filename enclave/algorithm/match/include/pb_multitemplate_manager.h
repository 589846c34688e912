#ifndef HALVO_PB_MULTITEMPLATE_MANAGER_H
#define HALVO_PB_MULTITEMPLATE_MANAGER_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_alignment.h"
#include "pb_multitemplate.h"
#include "pb_vermodel.h"

// Manager of one multi-template: the policy (size and count budget, type priorities,
// whether updates are allowed) that travels in the store as global item 1, and the state of
// the update strategies.
//
// The record (global item 1, 21 bytes): maximum number of templates, 0x0C, flags (bit 1
// updates allowed, bit 0 carried flag), maximum encoded size (u32 big-endian, 0 = no limit),
// 0, 0, record version 2, number of priority entries, five entries {u8 template type, u8
// count}. Every encoding and copy writes it afresh from the manager's fields.

struct pb_session;
struct pb_multitemplate_manager;
struct pb_mtm_template;  // working record of one template during an update
struct pb_mtm_class;     // class table entry {u8 class id, i32 count}

// Pick strategy: the candidate to drop, or null.
typedef pb_mtm_template *(*pb_mtm_pick_fn)(pb_multitemplate_manager *manager, pb_mtm_class *classes,
                                           int32_t nbr_of_classes, pb_mtm_template **candidates,
                                           int32_t nbr_of_candidates);
// Prune callback: hands a trimmed record back to the candidates.
typedef void (*pb_mtm_prune_fn)(pb_multitemplate_manager *manager, pb_mtm_template *record);

// The default callbacks a new manager holds; defined with the update strategies.
pb_mtm_template *find_least_contributing_template(pb_multitemplate_manager *manager, pb_mtm_class *classes,
                                                  int32_t nbr_of_classes, pb_mtm_template **candidates,
                                                  int32_t nbr_of_candidates);
void prune_template_1(pb_multitemplate_manager *manager, pb_mtm_template *record);

enum { PB_MTM_PRIORITY_ENTRIES = 5 };

struct pb_mtm_priority {
    int32_t template_type;  // 0 = any type
    uint8_t count;          // 255 = any number
};

struct pb_multitemplate_manager {
    int32_t refcount;
    pb_multitemplate *multitemplate;  // owned
    uint8_t max_templates;
    uint8_t updates_allowed;  // 1: enroll_templates may still change the store
    uint8_t carried_flag;     // kept and written back only
    int32_t max_size;         // encoded bytes; 0 = no limit
    int32_t incremental;
    pb_mtm_priority priorities[PB_MTM_PRIORITY_ENTRIES];
    uint8_t nbr_of_priorities;  // 1..5
    pb_mtm_prune_fn prune;
    pb_mtm_pick_fn pick;
    int32_t running_size;  // scratch of the selection
    int32_t running_count;
    int32_t matching_tag;
    int32_t replacement_strategy;
    int32_t image_quality;
    int32_t area_overlap;
    uint64_t random_state;  // 1 at creation
    void (*destroy)(pb_multitemplate_manager *manager);
};

// Lifecycle. create: the given maximum, updates allowed, carried flag set, no size limit,
// the catch-all priority {0, 255}, the default callbacks, random state 1, and an empty
// store holding the record; null when memory runs out.
pb_multitemplate_manager *pb_multitemplate_manager_create(uint8_t max_templates);
// A manager over the decoded blob with the policy read from its record: none or one of 6
// bytes or less leaves maximum 0, updates forbidden, no size limit and {0, 255}; 7 bytes or
// more give the maximum, flags and size; 21 bytes or more also the entries, and are refused
// unless the version is above 1 and the entry count at most 5. The incremental flag is set
// when the store has instances and none carries a non-empty class item. Null for no
// template, no memory, a blob that does not decode or a refused record.
pb_multitemplate_manager *pb_multitemplate_manager_create_with_template(pb_template *templ);
// Writes the record (final non-zero clears the updates-allowed bit in the written copy
// only) and encodes the store as a new type-80 template; null on any failure.
pb_template *pb_multitemplate_manager_encode(pb_multitemplate_manager *manager, int32_t final);
// A new manager from this one's encoding: policy and instances, all else the defaults.
pb_multitemplate_manager *pb_multitemplate_manager_copy(pb_multitemplate_manager *manager);
// 1 when both encode to the same bytes, else 0.
int pb_multitemplate_manager_is_copy(pb_multitemplate_manager *a, pb_multitemplate_manager *b);
pb_multitemplate_manager *pb_multitemplate_manager_retain(pb_multitemplate_manager *manager);
// pb_multitemplate_manager_delete releases one reference and is what callers use;
// delete_multitemplate_manager is the destroy function it runs when the last reference goes
// (deletes the store, frees the record; null is ignored), never called directly.
void pb_multitemplate_manager_delete(pb_multitemplate_manager *manager);
void delete_multitemplate_manager(pb_multitemplate_manager *manager);

// Replaces the store's global item 1 with the manager's record; final as in _encode.
pb_rc encode_metadata(pb_multitemplate_manager *manager, int32_t final);

// Policy.
void pb_multitemplate_manager_set_max_template_size(pb_multitemplate_manager *manager, int32_t size);
// 2 when n > 4 (as unsigned); else the n entries (a count of 0 becomes 255) and the
// catch-all {0, 255}; 0.
pb_rc pb_multitemplate_manager_set_template_priority(pb_multitemplate_manager *manager, const pb_mtm_priority *entries,
                                                     int32_t n);
// Sets the incremental flag unless some instance carries a non-empty class item.
void pb_multitemplate_manager_set_incremental_mode(pb_multitemplate_manager *manager);
void pb_mtm_set_matching_tag(pb_multitemplate_manager *manager, int32_t tag);
void pb_mtm_set_image_quality(pb_multitemplate_manager *manager, int32_t quality);  // null ignored
void pb_mtm_set_area_overlap(pb_multitemplate_manager *manager, int32_t overlap);   // null ignored
uint8_t pb_multitemplate_manager_get_max_nbr_of_templates(const pb_multitemplate_manager *manager);
pb_multitemplate *pb_multitemplate_manager_get_multitemplate(const pb_multitemplate_manager *manager);
uint8_t pb_multitemplate_manager_allows_further_updates(const pb_multitemplate_manager *manager);

// Queries. An instance is unenrolled when its placement item has 6 bytes or more and flag
// bit 0; it takes part in verification when it has neither bit 0 nor bit 2.
int32_t pb_multitemplate_manager_get_nbr_of_templates(const pb_multitemplate_manager *manager);
uint8_t pb_multitemplate_manager_get_nbr_of_unenrolled_templates(const pb_multitemplate_manager *manager);
// Templates (as get_nbr_of_templates counts them) x 100 / maximum; 0 with a maximum of 0.
int32_t pb_multitemplate_manager_get_fill_grade(const pb_multitemplate_manager *manager);
// The index-th instance that takes part in verification, with a new reference; its
// placement as a new alignment (identity without a usable placement item) and its class
// (255 without a non-empty class item). Null (alignment output null) when there is none
// or memory runs out.
pb_template *pb_multitemplate_manager_get_template(const pb_multitemplate_manager *manager, int32_t index,
                                                   pb_alignment **alignment, uint8_t *cls);
// Placement and class of the instance holding this very template object; null when none.
pb_alignment *pb_multitemplate_manager_get_subtemplate_alignment(const pb_multitemplate_manager *manager,
                                                                 const pb_template *templ, uint8_t *cls);

// Entries of the scores record of verify_template: fused score, 1, count, count scores.
enum {
    PB_MTM_SCORES_HEADER = 3,
    PB_MTM_SCORES_MAX = PB_MTM_SCORES_HEADER + 255,  // room for any feature-score vector
};

// Verifies the query against the templates that take part in verification, with one
// verifier and its model. The best two raw scores are fused as (10 best + w second) /
// (w + 10), w = (6n + 60) / 56 for n <= 35 sub-templates, else 5; the decision is the
// model's at the FAR level for the fused score and n, and stays accept once reached.
// The scores record (capacity entries; may be null) receives the best fused score, 1, and
// the feature scores of the best template (as many as fit, their number in entry 2). The
// decision, alignment (the best template's placement combined with its match alignment, a
// new reference) and index outputs may be null. 1 no template; 3 none could be verified;
// else the first failure of a comparison, a decision or the final feature extraction
// (outputs then decision 0, no alignment, index 0); 0.
pb_rc pb_multitemplate_manager_verify_template(pb_multitemplate_manager *manager, const pb_verifierI *verifier,
                                               pb_session *session, pb_template *query, int32_t far_level,
                                               uint16_t *scores, uint32_t scores_capacity, int32_t *decision,
                                               pb_alignment **alignment, int32_t *index, const pb_vermodel *vermodel);

// Flags byte of a placement item: 0 unless the bytes are given and longer than 5.
uint8_t pb_mtm_decode_flags(const uint8_t *placement, int32_t length);
// Instances whose placement item has 6 bytes or more and a flag of the mask.
int32_t pb_mtm_get_nbr_of_templates_flag(const pb_multitemplate *multitemplate, int32_t mask);
// The "PBIT" image of a fusion template (type 72) or image template (type 71): the result
// of pb_fusion_pbimage_to_parts; another type returns its type code. Outputs cleared first.
int32_t pb_mtm_get_image_data_from_template(const pb_template *templ, const uint8_t **pixels, uint16_t *rows,
                                            uint16_t *cols);

// Process-wide debug buffer (2120 zeroed bytes) that the verification chain fills when it
// exists. Nothing in the library creates it.
enum { PB_MTM_DEBUG_INFO_SIZE = 2120 };
void pb_mtm_enable_debug_info(void);
void pb_mtm_disable_debug_info(void);
uint8_t *pb_mtm_get_debug_info(void);

// An enrolled multi-template as one of type-67 instances (the verification set only): 1
// another target type or an instance of another type than 67 or 72; 3 no manager can be
// made of the template or a fusion template cannot be converted; else the encoder's result.
// Each converted instance carries the placement and class items of the instance it came
// from; the record is copied.
pb_rc pb_multitemplate_manager_convert(pb_template *templ, int32_t target_type, pb_template **out);

#endif
