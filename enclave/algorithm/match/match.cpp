#include "pb_match.h"

#include "../core/detail/pb_refcount.h"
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

pb_match_result *pb_match_result_create(int32_t n) {
    if (n < 0 || n > PB_MATCH_RESULT_MAX_TEMPLATES) return nullptr;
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
