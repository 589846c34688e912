#include "pb_island.h"

#include "../core/detail/pb_refcount.h"
#include "lib_memory.h"

namespace {

// Takes a leaf out of its parent's child list; a leaf without parent is the island's top.
void unlink_leaf(pb_island *island, pb_subtemplate_leaf *leaf) {
    pb_subtemplate_leaf *parent = leaf->parent;
    if (!parent) {
        if (island->top == leaf) island->top = nullptr;
        return;
    }
    if (leaf->previous)
        leaf->previous->next = leaf->next;
    else
        parent->first_child = leaf->next;
    if (leaf->next)
        leaf->next->previous = leaf->previous;
    else
        parent->last_child = leaf->previous;
    parent->nbr_of_children--;
    leaf->parent = leaf->next = leaf->previous = nullptr;
}

// Children-first release without any allocation: repeatedly free the first leaf reached by
// following first children from the top. Quadratic in the depth, used only when the stack
// walk cannot get memory, so that destroying never fails.
void delete_tree_without_stack(pb_island *island) {
    while (pb_subtemplate_leaf *leaf = island->top) {
        while (leaf->first_child) leaf = leaf->first_child;
        unlink_leaf(island, leaf);
        pb_subtemplate_leaf_delete(leaf);
    }
}

}  // namespace

pb_subtemplate *pb_subtemplate_create(pb_template *templ, pb_island *island, pb_alignment *alignment) {
    auto *subtemplate = static_cast<pb_subtemplate *>(lib_calloc(1, sizeof(pb_subtemplate)));
    if (!subtemplate) return nullptr;
    pb_alignment *own = alignment ? pb_alignment_retain(alignment) : pb_alignment_create(0, 0, 0);
    if (!own) {
        lib_free(subtemplate);
        return nullptr;
    }
    subtemplate->refcount = 1;
    subtemplate->templ = pb_template_retain(templ);
    subtemplate->island = island;
    subtemplate->alignment = own;
    subtemplate->destroy = delete_subtemplate;
    return subtemplate;
}

pb_subtemplate *pb_subtemplate_retain(pb_subtemplate *subtemplate) { return halvo::detail::retain(subtemplate); }

void pb_subtemplate_delete(pb_subtemplate *subtemplate) { halvo::detail::release(subtemplate); }

void delete_subtemplate(pb_subtemplate *subtemplate) {
    pb_template_delete(subtemplate->templ);
    pb_alignment_delete(subtemplate->alignment);
    lib_free(subtemplate);
}

pb_subtemplate_leaf *pb_subtemplate_leaf_create(pb_template *templ, pb_island *island, pb_alignment *alignment) {
    auto *leaf = static_cast<pb_subtemplate_leaf *>(lib_calloc(1, sizeof(pb_subtemplate_leaf)));
    if (!leaf) return nullptr;
    leaf->subtemplate = pb_subtemplate_create(templ, island, alignment);
    if (!leaf->subtemplate) {
        lib_free(leaf);
        return nullptr;
    }
    return leaf;
}

void pb_subtemplate_leaf_delete(pb_subtemplate_leaf *leaf) {
    if (!leaf) return;
    pb_subtemplate_delete(leaf->subtemplate);
    lib_free(leaf);
}

pb_island *pb_island_create(void) {
    auto *island = static_cast<pb_island *>(lib_calloc(1, sizeof(pb_island)));
    if (!island) return nullptr;
    island->refcount = 1;
    island->destroy = delete_island;
    return island;
}

pb_island *pb_island_retain(pb_island *island) { return halvo::detail::retain(island); }

void pb_island_delete(pb_island *island) { halvo::detail::release(island); }

void delete_island(pb_island *island) {
    // Depth-first with the stack holding the path from the top: a leaf with children gets
    // its first child pushed; a leaf without children is popped, unlinked and freed, so its
    // parent ends up childless and follows.
    lib_tree_stack stack = {};
    bool stack_ok = !island->top || lib_tree_push_stack(&stack, island->top, nullptr);
    while (stack_ok && stack.count > 0) {
        auto *leaf = static_cast<pb_subtemplate_leaf *>(lib_tree_peek_stack_tail(&stack, nullptr));
        if (leaf->first_child) {
            stack_ok = lib_tree_push_stack(&stack, leaf->first_child, nullptr) != nullptr;
            continue;
        }
        lib_tree_pop_stack_tail(&stack, nullptr);
        unlink_leaf(island, leaf);
        pb_subtemplate_leaf_delete(leaf);
    }
    // A failed push leaves a consistent, partly freed tree; the stack only holds its path.
    while (stack.count > 0) lib_tree_pop_stack_head(&stack, nullptr);
    delete_tree_without_stack(island);
    lib_free(island);
}
