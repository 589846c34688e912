/*
 * Builds reference-counted match records, sorts them into lists by score, and allocates match
 * results that carry a block of per-template records. A match holds its own references to its two
 * templates and its alignment, and gives them back in the function stored in its destroy field.
 * Copies and inverses go through the same constructor, so they share the templates with the match
 * they come from and differ from it only in order and alignment.
 */
#include "pb_match.h"

#include "../core/detail/pb_refcount.h"
#include "detail/node_list.h"
#include "lib_memory.h"

namespace {

void delete_match_result(pb_match_result *result) {
    pb_alignment_delete(result->alignment);
    pb_template_delete(result->query_template);
    pb_image_delete(result->query_image);
    lib_free(result);  // the per-template records live in the same allocation
}

}  // namespace

pb_match *pb_match_create(pb_template *template1, pb_template *template2, uint16_t score, int32_t decision,
                          pb_alignment *alignment) {
    auto *match = static_cast<pb_match *>(lib_calloc(1, sizeof(pb_match)));
    if (!match) return nullptr;
    match->refcount = 1;
    match->score = score;
    match->decision = decision;
    match->alignment = pb_alignment_retain(alignment);
    match->template1 = pb_template_retain(template1);
    match->template2 = pb_template_retain(template2);
    match->destroy = delete_match;
    return match;
}

pb_match *pb_match_retain(pb_match *match) { return halvo::detail::retain(match); }

void pb_match_delete(pb_match *match) { halvo::detail::release(match); }

void delete_match(pb_match *match) {
    pb_template_delete(match->template1);
    pb_template_delete(match->template2);
    pb_alignment_delete(match->alignment);
    lib_free(match);
}

pb_match *pb_match_create_inverse(const pb_match *match) {
    pb_alignment *inverse = match->alignment ? pb_alignment_inverse(match->alignment) : nullptr;
    // The templates change places to go with the inverted alignment, while score and decision
    // carry over unchanged.
    pb_match *swapped = pb_match_create(match->template2, match->template1, match->score, match->decision, inverse);
    pb_alignment_delete(inverse);  // the new match holds the only reference
    return swapped;
}

pb_match *pb_match_copy(const pb_match *match) {
    return pb_match_create(match->template1, match->template2, match->score, match->decision, match->alignment);
}

pb_alignment *pb_match_get_alignment(const pb_match *match) { return match->alignment; }
pb_template *pb_match_get_template1(const pb_match *match) { return match->template1; }
pb_template *pb_match_get_template2(const pb_match *match) { return match->template2; }
uint16_t pb_match_get_score(const pb_match *match) { return match->score; }
int32_t pb_match_get_decision(const pb_match *match) { return match->decision; }
int pb_match_is_accept(const pb_match *match) { return match->decision == 1; }
// Not the negation of the accept test: a decision other than 0 or 1 is neither accepted nor
// rejected.
int pb_match_is_reject(const pb_match *match) { return match->decision == 0; }

// Compares template pointers in order, so equal contents in separate objects do not count, and
// score, decision and alignment play no part.
int pb_match_is_copy(const pb_match *a, const pb_match *b) {
    return a->template1 == b->template1 && a->template2 == b->template2;
}

pb_match_list_node *pb_match_sort_into_list(pb_match *match, pb_match_list *list) {
    auto *node = static_cast<pb_match_list_node *>(lib_calloc(1, sizeof(pb_match_list_node)));
    if (!node) return nullptr;
    // The node keeps its own reference to the match, which clearing the list gives up.
    node->match = pb_match_retain(match);
    // Skips scores that are higher or equal, which keeps the list descending and leaves ties in
    // order of arrival: a new 50 in 70, 50, 30 lands just before the 30.
    pb_match_list_node *before = list->first;
    while (before && before->match->score >= match->score) before = before->next;
    halvo::detail::list_insert_before(list, before, node);
    return node;
}

void pb_match_list_clear(pb_match_list *list) {
    if (list) halvo::detail::list_clear(list, [](pb_match_list_node *node) { pb_match_delete(node->match); });
}

pb_match_result *pb_match_result_create(int32_t n) {
    // Checked before the size is computed, since a negative count cast to size_t would become
    // huge.
    if (n < 0 || n > PB_MATCH_RESULT_MAX_TEMPLATES) return nullptr;
    // The records start directly behind the header, so the header's size must be a multiple of
    // their alignment.
    static_assert(sizeof(pb_match_result) % alignof(pb_match_result_template) == 0);
    const size_t size = sizeof(pb_match_result) + static_cast<size_t>(n) * sizeof(pb_match_result_template);
    auto *result = static_cast<pb_match_result *>(lib_calloc(1, size));
    if (!result) return nullptr;
    result->refcount = 1;
    result->templates = reinterpret_cast<pb_match_result_template *>(result + 1);
    result->template_count = n;
    for (int32_t i = 0; i < n; ++i)
        for (pb_match_result_link &link : result->templates[i].links) link.first_accept = -1;
    result->destroy = delete_match_result;
    return result;
}

pb_match_result *pb_match_result_retain(pb_match_result *result) { return halvo::detail::retain(result); }

void pb_match_result_delete(pb_match_result *result) { halvo::detail::release(result); }
