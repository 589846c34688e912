/*
 * Groups templates that matched each other into islands, each a tree whose leaves hold one
 * template and the alignment from the parent leaf's template onto their own.
 * pb_island_list_from_match_list feeds the matches one at a time to join_match, which starts an
 * island, hangs a new leaf in an existing one, or merges two by re-rooting the second tree. An
 * island owns its leaves, a leaf holds a reference to its subtemplate, and the subtemplate points
 * back to the island without a reference, so that pointer must be rewritten when leaves change
 * islands. Tree changes allocate before they relink, which keeps a tree intact when memory runs
 * out.
 */
#include "pb_island.h"

#include "../core/detail/pb_refcount.h"
#include "detail/node_list.h"
#include "lib_memory.h"

namespace {

// Cuts the leaf together with its whole subtree: its own child pointers are not touched. A leaf
// without a parent has no siblings to repair, so nothing happens.
void detach_from_parent(pb_subtemplate_leaf *leaf) {
    if (!leaf->parent) return;
    pb_subtemplate_leaf *parent = leaf->parent;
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

// Takes a leaf out of its parent's child list; a leaf without parent is the island's top.
void unlink_leaf(pb_island *island, pb_subtemplate_leaf *leaf) {
    // Clearing the top is what ends the loop in delete_tree_without_stack and keeps the island
    // from pointing at a leaf the caller is about to free.
    if (!leaf->parent && island->top == leaf) island->top = nullptr;
    detach_from_parent(leaf);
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

// Pre-order successor within the subtree of root (children in child-list order); null at
// the end. Needs no memory, so walks that only read the tree cannot fail.
pb_subtemplate_leaf *next_preorder(pb_subtemplate_leaf *leaf, const pb_subtemplate_leaf *root) {
    // The leaf must still be linked and lie within root's subtree. A caller that frees or moves
    // leaves cannot continue the walk from them.
    if (leaf->first_child) return leaf->first_child;
    // Climbs until an ancestor has a next sibling. The test against root comes before root's own
    // siblings are looked at, so walking a subtree does not spill into its neighbours.
    while (leaf != root) {
        if (leaf->next) return leaf->next;
        leaf = leaf->parent;
    }
    return nullptr;
}

// Distance to the real top of the tree, 0 for the top itself; it climbs the parents anew on every
// call because no depth is stored.
int32_t depth_of(const pb_subtemplate_leaf *leaf) {
    int32_t depth = 0;
    for (; leaf->parent; leaf = leaf->parent) depth++;
    return depth;
}

// Puts an unlinked leaf in front of the parent's children.
void add_first_child(pb_subtemplate_leaf *parent, pb_subtemplate_leaf *child) {
    child->parent = parent;
    child->previous = nullptr;
    child->next = parent->first_child;
    // An empty child list has no first child to link back to, so the new child becomes the last
    // one as well.
    if (parent->first_child)
        parent->first_child->previous = child;
    else
        parent->last_child = child;
    parent->first_child = child;
    parent->nbr_of_children++;
}

// Counterpart of add_first_child for re-rooting: a former parent goes behind the children the leaf
// already has.
void add_last_child(pb_subtemplate_leaf *parent, pb_subtemplate_leaf *child) {
    child->parent = parent;
    child->next = nullptr;
    child->previous = parent->last_child;
    if (parent->last_child)
        parent->last_child->next = child;
    else
        parent->first_child = child;
    parent->last_child = child;
    parent->nbr_of_children++;
}

// The back pointers are plain pointers, so this must run over every moved leaf before the old
// island's address is used through them again.
void set_island_of_tree(pb_subtemplate_leaf *top, pb_island *island) {
    for (pb_subtemplate_leaf *leaf = top; leaf; leaf = next_preorder(leaf, top)) leaf->subtemplate->island = island;
}

// The first island of the list whose tree holds the template, with its leaf.
pb_island_list_node *find_island(const pb_island_list *islands, const pb_template *templ,
                                 pb_subtemplate_leaf **leaf_out) {
    for (pb_island_list_node *node = islands->first; node; node = node->next) {
        *leaf_out = pb_subtemplate_tree_find_leaf_for_template(&node->island->top, templ);
        if (*leaf_out) return node;
    }
    *leaf_out = nullptr;
    return nullptr;
}

// Joins one match into the islands.
pb_rc join_match(pb_island_list *islands, const pb_match *match) {
    // A match without an alignment places its templates on each other.
    if (!match->alignment) {
        // The shallow copy leaves the caller's match unchanged. The recursion goes one level deep,
        // since the copy has an alignment.
        pb_match placed = *match;
        placed.alignment = pb_alignment_create(0, 0, 0);
        if (!placed.alignment) return PB_RC_NO_MEMORY;
        const pb_rc rc = join_match(islands, &placed);
        pb_alignment_delete(placed.alignment);
        return rc;
    }
    pb_subtemplate_leaf *leaf1 = nullptr, *leaf2 = nullptr;
    pb_island_list_node *node1 = find_island(islands, match->template1, &leaf1);
    pb_island_list_node *node2 = find_island(islands, match->template2, &leaf2);
    // Both templates are already connected through earlier matches. Another link would close a
    // cycle, so this match and its alignment are ignored and the earlier path stands.
    if (node1 && node1 == node2) return PB_RC_OK;
    if (node1 && node2) {
        pb_island *merged = node2->island;
        // leaf2 has to be a top before it can hang under leaf1, as a leaf has one parent. This is
        // the only step of the merge that can fail, and it runs before either island is altered.
        if (pb_subtemplate_leaf_make_top_leaf(&merged->top, leaf2) != PB_RC_OK) return PB_RC_NO_MEMORY;
        // Replaces the identity that re-rooting gave leaf2: as a child of leaf1 it needs the
        // alignment from template1 onto template2, which is what the match holds.
        pb_subtemplate_set_alignment(leaf2->subtemplate, match->alignment);
        halvo::detail::list_unlink(islands, node2);
        // The leaves now belong to node1's island. Without clearing the top, deleting the merged
        // island would free them too.
        merged->top = nullptr;
        pb_island_delete(merged);
        lib_free(node2);
        set_island_of_tree(leaf2, node1->island);
        add_first_child(leaf1, leaf2);
        return PB_RC_OK;
    }
    if (node1 || node2) {
        // One template joins the island of the other; the new leaf carries the alignment from
        // the leaf it hangs under onto its own template.
        pb_alignment *inverse = nullptr;
        // The match aligns template1 onto template2. When template2 is the one already stored,
        // template1 becomes the child and needs the opposite direction.
        if (!node1 && !(inverse = pb_alignment_inverse(match->alignment))) return PB_RC_NO_MEMORY;
        pb_island *island = (node1 ? node1 : node2)->island;
        pb_subtemplate_leaf *leaf = node1 ? pb_subtemplate_leaf_create(match->template2, island, match->alignment)
                                          : pb_subtemplate_leaf_create(match->template1, island, inverse);
        // The new leaf holds its own reference, so the local one is dropped whether or not the
        // leaf was made.
        pb_alignment_delete(inverse);
        if (!leaf) return PB_RC_NO_MEMORY;
        add_first_child(node1 ? leaf1 : leaf2, leaf);
        return PB_RC_OK;
    }
    pb_island *island = pb_island_create();
    pb_subtemplate_leaf *top = island ? pb_subtemplate_leaf_create(match->template1, island, nullptr) : nullptr;
    pb_subtemplate_leaf *child = top ? pb_subtemplate_leaf_create(match->template2, island, match->alignment) : nullptr;
    // The leaves are not linked to each other or to the island yet, so on failure each is released
    // on its own and deleting the island does not free them a second time.
    if (!child || pb_island_list_append(islands, island) != PB_RC_OK) {
        pb_subtemplate_leaf_delete(child);
        pb_subtemplate_leaf_delete(top);
        pb_island_delete(island);
        return PB_RC_NO_MEMORY;
    }
    island->top = top;
    add_first_child(top, child);
    return PB_RC_OK;
}

}  // namespace

// Starts with one reference. It retains the template and a given alignment; a null alignment
// becomes a new identity. The island is stored without a reference, because the island owns the
// tree and a reference back would keep both alive.
pb_subtemplate *pb_subtemplate_create(pb_template *templ, pb_island *island, pb_alignment *alignment) {
    auto *subtemplate = static_cast<pb_subtemplate *>(lib_calloc(1, sizeof(pb_subtemplate)));
    if (!subtemplate) return nullptr;
    // Obtained before the template is retained, so the failure path has only the record to free.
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

// The copy is a separate record that shares the template and alignment objects. Setting another
// alignment on one of them later does not affect the other.
pb_subtemplate *pb_subtemplate_copy(const pb_subtemplate *subtemplate) {
    return pb_subtemplate_create(subtemplate->templ, subtemplate->island, subtemplate->alignment);
}

pb_template *pb_subtemplate_get_template(const pb_subtemplate *subtemplate) { return subtemplate->templ; }
pb_island *pb_subtemplate_get_island(const pb_subtemplate *subtemplate) { return subtemplate->island; }
pb_alignment *pb_subtemplate_get_alignment(const pb_subtemplate *subtemplate) { return subtemplate->alignment; }

void pb_subtemplate_set_alignment(pb_subtemplate *subtemplate, pb_alignment *alignment) {
    pb_alignment *old = subtemplate->alignment;
    // The new alignment is retained before the old one is released, so setting the alignment
    // already held does not destroy it in between.
    subtemplate->alignment = pb_alignment_retain(alignment);
    pb_alignment_delete(old);
}

// Compares object identity, not contents, and leaves the alignment out: two placements of one
// template in one island count as copies.
int pb_subtemplate_is_copy(const pb_subtemplate *a, const pb_subtemplate *b) {
    return a->templ == b->templ && a->island == b->island;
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

// Frees this leaf alone. Parent, siblings and children keep their pointers, so the leaf must be
// unlinked and childless, or never linked at all.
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
    // An island without a top skips the walk and counts as success.
    bool stack_ok = !island->top || lib_tree_push_stack(&stack, island->top, nullptr);
    while (stack_ok && stack.count > 0) {
        auto *leaf = static_cast<pb_subtemplate_leaf *>(lib_tree_peek_stack_tail(&stack, nullptr));
        if (leaf->first_child) {
            // The leaf stays on the stack while its child is handled and is looked at again
            // afterwards; by then that child is unlinked, so first_child has moved on to the next
            // one.
            stack_ok = lib_tree_push_stack(&stack, leaf->first_child, nullptr) != nullptr;
            continue;
        }
        lib_tree_pop_stack_tail(&stack, nullptr);
        unlink_leaf(island, leaf);
        pb_subtemplate_leaf_delete(leaf);
    }
    // A failed push leaves a consistent, partly freed tree; the stack only holds its path.
    while (stack.count > 0) lib_tree_pop_stack_head(&stack, nullptr);
    // After a complete walk the top is already null and this does nothing. It frees the remainder
    // when a push failed.
    delete_tree_without_stack(island);
    lib_free(island);
}

// Reverses the path from the leaf up to the old top; side branches stay with their ancestors. For
// A over B over C with C as the new top, the result is C over B over A: C gets the identity, B the
// inverse of C's old alignment and A the inverse of B's. A leaf without a parent is already the
// top, and *top is then not written.
pb_rc pb_subtemplate_leaf_make_top_leaf(pb_subtemplate_leaf **top, pb_subtemplate_leaf *leaf) {
    if (!leaf->parent) return PB_RC_OK;
    // Every alignment is made before any link changes, so that running out of memory
    // leaves the tree as it was. reversed[i] is the new alignment of the i-th ancestor.
    const int32_t depth = depth_of(leaf);
    // One slot for the leaf and one per ancestor, zeroed so that the failure path can go over all
    // of them, including those not reached.
    auto *reversed = static_cast<pb_alignment **>(lib_calloc(static_cast<size_t>(depth) + 1, sizeof(pb_alignment *)));
    bool ok = reversed != nullptr;
    if (ok) ok = (reversed[0] = pb_alignment_create(0, 0, 0)) != nullptr;
    int32_t i = 1;
    for (pb_subtemplate_leaf *below = leaf; ok && below->parent; below = below->parent, ++i)
        ok = (reversed[i] = pb_alignment_inverse(below->subtemplate->alignment)) != nullptr;
    if (!ok) {
        if (reversed)
            for (int32_t j = 0; j <= depth; ++j) pb_alignment_delete(reversed[j]);
        lib_free(reversed);
        return PB_RC_NO_MEMORY;
    }
    pb_subtemplate_leaf *below = leaf;
    // Read before the leaf is detached, which clears its parent pointer. The loop saves each
    // ancestor's parent for the same reason.
    pb_subtemplate_leaf *ancestor = leaf->parent;
    detach_from_parent(leaf);
    pb_subtemplate_set_alignment(leaf->subtemplate, reversed[0]);
    for (i = 1; ancestor; ++i) {
        pb_subtemplate_leaf *next = ancestor->parent;
        detach_from_parent(ancestor);
        add_last_child(below, ancestor);
        pb_subtemplate_set_alignment(ancestor->subtemplate, reversed[i]);
        below = ancestor;
        ancestor = next;
    }
    // The subtemplates took their own references, so the array's are released here.
    for (int32_t j = 0; j <= depth; ++j) pb_alignment_delete(reversed[j]);
    lib_free(reversed);
    *top = leaf;
    return PB_RC_OK;
}

// Matches the template by pointer and returns the leaf nearest the top, or null. It needs no
// memory and so has no failure result, at the price of walking the whole tree once per level. A
// top with one child takes two walks: level 0 tests the top and sees depth 1, level 1 tests the
// child and finds nothing deeper.
pb_subtemplate_leaf *pb_subtemplate_tree_find_leaf_for_template(pb_subtemplate_leaf *const *top,
                                                                const pb_template *templ) {
    // Breadth first without a queue: the leaves of each depth in pre-order are the leaves of
    // that depth in breadth-first order.
    pb_subtemplate_leaf *root = *top;
    bool deeper = root != nullptr;
    for (int32_t level = 0; deeper; ++level) {
        deeper = false;
        for (pb_subtemplate_leaf *leaf = root; leaf; leaf = next_preorder(leaf, root)) {
            const int32_t depth = depth_of(leaf);
            if (depth == level && leaf->subtemplate->templ == templ) return leaf;
            if (depth > level) deeper = true;
        }
    }
    return nullptr;
}

// Calls back breadth first with the alignment accumulated along the path; with an identity at the
// top, that is the top's frame onto the leaf. A non-zero return from the callback ends the walk
// and still gives PB_RC_OK. When memory runs out midway, the callback has already seen the earlier
// leaves.
pb_rc pb_subtemplate_tree_traverse(pb_subtemplate_leaf **top, pb_subtemplate_tree_callback callback, void *user_data) {
    if (!*top) return PB_RC_OK;
    lib_tree_stack queue = {};
    pb_rc rc = PB_RC_OK;
    pb_alignment *start = pb_alignment_retain((*top)->subtemplate->alignment);
    // Each queue entry owns one alignment reference. It passes to the loop when popped, and has to
    // be released here if the push fails.
    if (!lib_tree_push_stack(&queue, *top, start)) {
        pb_alignment_delete(start);
        return PB_RC_NO_MEMORY;
    }
    while (queue.count > 0) {
        void *value = nullptr;
        auto *leaf = static_cast<pb_subtemplate_leaf *>(lib_tree_pop_stack_head(&queue, &value));
        auto *parent_value = static_cast<pb_alignment *>(value);
        pb_alignment *accumulated = pb_alignment_combine(parent_value, leaf->subtemplate->alignment);
        pb_alignment_delete(parent_value);
        if (!accumulated) {
            rc = PB_RC_NO_MEMORY;
            break;
        }
        // The accumulated alignment is only lent to the callback, which must retain it to keep it.
        // The leaf's children are read afterwards, so the callback must not free the leaf.
        bool stop = callback(top, leaf, accumulated, user_data) != 0;
        for (pb_subtemplate_leaf *child = stop ? nullptr : leaf->first_child; child; child = child->next) {
            pb_alignment *shared = pb_alignment_retain(accumulated);
            if (!lib_tree_push_stack(&queue, child, shared)) {
                pb_alignment_delete(shared);
                rc = PB_RC_NO_MEMORY;
                stop = true;
                break;
            }
        }
        pb_alignment_delete(accumulated);
        if (stop) break;
    }
    // A stop or a failure can leave entries queued, and their alignment references would leak
    // without this loop.
    while (queue.count > 0) {
        void *value = nullptr;
        lib_tree_pop_stack_head(&queue, &value);
        pb_alignment_delete(static_cast<pb_alignment *>(value));
    }
    return rc;
}

// Gives a new empty island; no leaves are carried over. In keeping with that, pb_island_is_copy
// answers 0 for any pair.
pb_island *pb_island_copy(const pb_island *) { return pb_island_create(); }

int pb_island_is_copy(const pb_island *, const pb_island *) { return 0; }

// The new leaf shares the given subtemplate through a reference instead of making a second one. A
// null subtemplate leaves the island as it is and counts as success.
pb_rc pb_island_set_top_subtemplate(pb_island *island, pb_subtemplate *subtemplate) {
    if (!subtemplate) return PB_RC_OK;
    auto *leaf = static_cast<pb_subtemplate_leaf *>(lib_calloc(1, sizeof(pb_subtemplate_leaf)));
    if (!leaf) return PB_RC_NO_MEMORY;
    leaf->subtemplate = pb_subtemplate_retain(subtemplate);
    island->top = leaf;
    return PB_RC_OK;
}

pb_subtemplate *pb_island_get_top_subtemplate(const pb_island *island) {
    return island->top ? island->top->subtemplate : nullptr;
}

// Hands out the address of the top pointer, so that pb_subtemplate_leaf_make_top_leaf can replace
// the island's root through it.
pb_subtemplate_leaf **pb_island_get_subtemplate_tree(pb_island *island) { return &island->top; }

// Counted by a full walk on each call, since no total is stored; 0 for an island without a top.
int32_t pb_island_get_nbr_of_subtemplates(const pb_island *island) {
    int32_t count = 0;
    for (pb_subtemplate_leaf *leaf = island->top; leaf; leaf = next_preorder(leaf, island->top)) count++;
    return count;
}

// The list takes over the caller's island reference without retaining it. On failure the caller
// still owns the island, which join_match relies on in its cleanup.
pb_rc pb_island_list_append(pb_island_list *list, pb_island *island) {
    auto *node = static_cast<pb_island_list_node *>(lib_calloc(1, sizeof(pb_island_list_node)));
    if (!node) return PB_RC_NO_MEMORY;
    node->island = island;
    halvo::detail::list_insert_before(list, static_cast<pb_island_list_node *>(nullptr), node);
    return PB_RC_OK;
}

// Replaces the list's content; on failure the list is left empty. The order of the matches shapes
// the trees: (A, B), (C, D), (B, D) first give two islands, then the third match re-roots the
// second to D over C and hangs D under B, leaving one island A over B over D over C.
pb_rc pb_island_list_from_match_list(const pb_match_list *matches, pb_island_list *islands) {
    pb_island_list_delete(islands);
    for (pb_match_list_node *node = matches->first; node; node = node->next) {
        if (join_match(islands, node->match) != PB_RC_OK) {
            pb_island_list_delete(islands);
            return PB_RC_NO_MEMORY;
        }
    }
    return PB_RC_OK;
}

// Largest island first, with equal sizes in their earlier order. Sizes 2, 3, 2, 4 become 3, 2, 2,
// 4 and then 4, 3, 2, 2.
void pb_island_list_sort(pb_island_list *islands) {
    // Stable insertion sort: each node moves in front of the first earlier node that is
    // strictly smaller.
    pb_island_list_node *node = islands->first ? islands->first->next : nullptr;
    while (node) {
        // Saved before the node moves, because relinking changes its next pointer.
        pb_island_list_node *next = node->next;
        const int32_t size = pb_island_get_nbr_of_subtemplates(node->island);
        pb_island_list_node *before = islands->first;
        while (before != node && pb_island_get_nbr_of_subtemplates(before->island) >= size) before = before->next;
        // Reaching the node itself means everything before it is at least as large and it stays
        // put. Unlinking it and then inserting it in front of itself would break the list.
        if (before != node) {
            halvo::detail::list_unlink(islands, node);
            halvo::detail::list_insert_before(islands, before, node);
        }
        node = next;
    }
}

// Releases one reference per island; the list itself stays usable, and
// pb_island_list_from_match_list fills it again after this call.
void pb_island_list_delete(pb_island_list *islands) {
    if (islands) halvo::detail::list_clear(islands, [](pb_island_list_node *node) { pb_island_delete(node->island); });
}
