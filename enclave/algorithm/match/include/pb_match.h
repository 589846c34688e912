#ifndef HALVO_PB_MATCH_H
#define HALVO_PB_MATCH_H

#include <stdint.h>

#include "pb_alignment.h"
#include "pb_image.h"
#include "pb_template.h"

// One pairwise comparison.
struct pb_match {
    int32_t refcount;
    uint16_t score;
    int32_t decision;         // 1 accept, 0 reject
    pb_alignment *alignment;  // template 1 onto template 2; one reference held
    pb_template *template1;   // one reference held
    pb_template *template2;   // one reference held
    void (*destroy)(pb_match *match);
};

// Retains both templates and the alignment (each may be null); null when memory runs out.
pb_match *pb_match_create(pb_template *template1, pb_template *template2, uint16_t score, int32_t decision,
                          pb_alignment *alignment);
pb_match *pb_match_retain(pb_match *match);
// pb_match_delete releases one reference and is what callers use; delete_match is the destroy
// function it runs when the last reference goes, never called directly.
void pb_match_delete(pb_match *match);
void delete_match(pb_match *match);

// The same templates swapped, the same score and decision, and the inverse alignment (none
// when the inverse cannot be made); null when the match cannot be allocated.
pb_match *pb_match_create_inverse(const pb_match *match);
pb_match *pb_match_copy(const pb_match *match);
pb_alignment *pb_match_get_alignment(const pb_match *match);  // not retained
pb_template *pb_match_get_template1(const pb_match *match);   // not retained
pb_template *pb_match_get_template2(const pb_match *match);   // not retained
uint16_t pb_match_get_score(const pb_match *match);
int32_t pb_match_get_decision(const pb_match *match);
int pb_match_is_accept(const pb_match *match);
int pb_match_is_reject(const pb_match *match);
// 1 when both hold the same template objects (identity, not content).
int pb_match_is_copy(const pb_match *a, const pb_match *b);

// Matches kept in descending order of score (unsigned 16-bit compare); among equal scores
// the earlier insertion stays first. The list holds one reference per node.
struct pb_match_list_node {
    pb_match_list_node *next;
    pb_match_list_node *previous;
    pb_match *match;
};

struct pb_match_list {
    pb_match_list_node *first;  // highest score
    pb_match_list_node *last;
    int32_t count;
};

// Inserts a node holding a new reference; the node, or null (list and match unchanged)
// when it cannot be allocated.
pb_match_list_node *pb_match_sort_into_list(pb_match *match, pb_match_list *list);
// Releases every node's match and frees the nodes; the list record stays with the caller,
// empty. A null list is ignored.
void pb_match_list_clear(pb_match_list *list);

enum {
    PB_MATCH_RESULT_MAX_TEMPLATES = 255,
    PB_MATCH_RESULT_MAX_FEATURES = 128,
    PB_MATCH_RESULT_MAX_LINKS = 5,  // chains have at most 5 links
};

// One link slot of a per-template record.
struct pb_match_result_link {
    int32_t compared;             // subtemplates compared in the link
    uint16_t best_score;          // best fused score of the template in the link
    int32_t lower_than_previous;  // subtemplates scoring below the one compared just before
    int32_t first_accept;         // compared count - 1 at the first accept, -1 when never
};

struct pb_match_result_template {
    pb_match_result_link links[PB_MATCH_RESULT_MAX_LINKS];
};

// Result of one verification of a query against up to 255 enrolled templates. One zeroed
// allocation: the record, then the per-template records.
struct pb_match_result {
    int32_t refcount;
    int32_t far_level;      // 0..27, 28 = scores only
    uint16_t early_reject;  // 1 when a link's early-reject rule ended a template
    uint16_t similarity;    // false-accept score less the accept shift, 1/2048 log2
    uint16_t raw_similarity;
    int32_t decision;             // 1 accept, 0 reject
    pb_alignment *alignment;      // query onto the matched template; one reference held
    pb_template *query_template;  // one reference held
    pb_image *query_image;        // one reference held, or null
    int32_t quality;              // 0..255
    int32_t coverage;             // percent; -1 when the query's dimensions are unknown
    uint16_t query_width;         // columns
    uint16_t query_height;        // rows
    uint16_t feature_scores[PB_MATCH_RESULT_MAX_FEATURES];
    int32_t feature_count;
    int32_t last_link;  // 0 = first link
    int32_t matching_subtemplate_tag;
    int32_t matching_subtemplate_index;
    int32_t matching_template_index;  // into the caller's list
    uint64_t reserved[5];
    pb_match_result_template *templates;  // the per-template records behind the record
    int32_t template_count;
    void (*destroy)(pb_match_result *result);
};

// n = number of enrolled templates (0..255); every first-accept index starts at -1. Null for
// n outside 0..255 or when memory runs out.
pb_match_result *pb_match_result_create(int32_t n);
pb_match_result *pb_match_result_retain(pb_match_result *result);
void pb_match_result_delete(pb_match_result *result);

#endif
