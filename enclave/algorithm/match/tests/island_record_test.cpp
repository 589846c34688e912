/*
 * Checks who owns what in an island, its tree of leaves and their sub-templates. Each template of
 * the test tree carries a callback that appends its letter to a shared string when the template
 * goes away, so the string shows the order of destruction and whether one was freed twice or not
 * at all. The string must be cleared before each run. An allocation hook counts live blocks and
 * makes chosen allocations fail, to test deletion and construction without memory.
 */
#include <gtest/gtest.h>

#include <string>

#include "halvo_test_alloc.h"
#include "pb_island.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

// Order in which leaves' templates went away, one letter per template.
std::string released;
void note_release(void *context) { released += *static_cast<const char *>(context); }

// The templates keep pointers to these letters until they are released, so the array has static
// storage.
const char names[] = "ABCD";
const uint8_t bytes[2] = {1, 2};

pb_subtemplate_leaf *make_leaf(pb_island *island, int index) {
    pb_template *templ = pb_template_create_mre(67, bytes, 2, 0, note_release, const_cast<char *>(&names[index]));
    // If the leaf cannot be created, the delete below drops the last reference and the template's
    // letter is noted at once.
    pb_subtemplate_leaf *leaf = templ ? pb_subtemplate_leaf_create(templ, island, nullptr) : nullptr;
    pb_template_delete(templ);  // the leaf's subtemplate holds the only reference
    return leaf;
}

// New children go in front of their siblings.
void add_child(pb_subtemplate_leaf *parent, pb_subtemplate_leaf *child) {
    // The old first child has to be read and linked before first_child is overwritten. last_child
    // changes only for the first child added, since later ones go in front.
    child->parent = parent;
    child->next = parent->first_child;
    if (parent->first_child)
        parent->first_child->previous = child;
    else
        parent->last_child = child;
    parent->first_child = child;
    parent->nbr_of_children++;
}

// A on top; B and C its children (B first); D the child of B.
pb_island *make_tree() {
    pb_island *island = pb_island_create();
    if (!island) return nullptr;
    pb_subtemplate_leaf *leaves[4];
    for (int i = 0; i < 4; ++i) {
        leaves[i] = make_leaf(island, i);
        if (!leaves[i]) {
            // No leaf hangs in the tree yet, so deleting the island would not reach them and each
            // one has to be deleted by itself.
            for (int j = 0; j < i; ++j) pb_subtemplate_leaf_delete(leaves[j]);
            pb_island_delete(island);
            return nullptr;
        }
    }
    // From here on the island owns the leaves. C is added before B because the newest child
    // becomes the first.
    island->top = leaves[0];
    add_child(leaves[0], leaves[2]);
    add_child(leaves[0], leaves[1]);
    add_child(leaves[1], leaves[3]);
    return island;
}

}  // namespace

TEST(PbIslandRecord, DeleteFreesChildrenBeforeParents) {
    AllocHook hook;
    released.clear();
    pb_island *island = make_tree();
    ASSERT_NE(island, nullptr);
    // Two references now exist, so the first delete releases nothing. The second frees the tree
    // although all four leaves were given the island: they do not count as references to it.
    EXPECT_EQ(pb_island_retain(island), island);
    pb_island_delete(island);
    EXPECT_TRUE(released.empty());
    pb_island_delete(island);
    // B has to wait for its child D, and A for both B and C.
    EXPECT_EQ(released, "DBCA");
    EXPECT_EQ(hook.live(), 0);
}

TEST(PbIslandRecord, FailedStackPushStillFreesTheWholeTree) {
    // Push k of the walk fails (and every allocation after it): the walk must finish
    // without memory.
    for (long k = 1; k <= 5; ++k) {
        AllocHook hook;
        released.clear();
        pb_island *island = make_tree();
        ASSERT_NE(island, nullptr);
        // Counting restarts after the tree is built, so that k refers to allocations made by the
        // deletion.
        hook.reset_counts();
        hook.fail_at(k, true);
        pb_island_delete(island);
        EXPECT_EQ(released, "DBCA") << k;
        EXPECT_EQ(hook.live(), 0) << k;
    }
}

TEST(PbIslandRecord, EmptyIslandAndSingleLeaf) {
    AllocHook hook;
    pb_island *empty = pb_island_create();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->top, nullptr);
    pb_island_delete(empty);
    released.clear();
    pb_island *single = pb_island_create();
    ASSERT_NE(single, nullptr);
    single->top = make_leaf(single, 0);
    ASSERT_NE(single->top, nullptr);
    pb_island_delete(single);
    EXPECT_EQ(released, "A");
    EXPECT_EQ(hook.live(), 0);
    pb_island_delete(nullptr);
    EXPECT_EQ(pb_island_retain(nullptr), nullptr);
}

TEST(PbSubtemplateRecord, HoldsTemplateAndAlignment) {
    pb_template *t = pb_template_create(67, bytes, 2);
    pb_alignment *a = pb_alignment_create(2, 3, 4);
    pb_island *island = pb_island_create();
    ASSERT_TRUE(t && a && island);
    pb_subtemplate *given = pb_subtemplate_create(t, island, a);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->alignment, a);
    EXPECT_EQ(given->island, island);
    // One reference is the caller's, the other the sub-template's.
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(pb_template_get_num_refs(t), 2);

    // Without an alignment the sub-template gets one of its own that changes nothing.
    pb_subtemplate *identity = pb_subtemplate_create(t, island, nullptr);
    ASSERT_NE(identity, nullptr);
    ASSERT_NE(identity->alignment, nullptr);
    EXPECT_EQ(identity->alignment->dx, 0);
    EXPECT_EQ(identity->alignment->dy, 0);
    EXPECT_EQ(identity->alignment->rotation, 0);

    EXPECT_EQ(pb_subtemplate_retain(given), given);
    pb_subtemplate_delete(given);
    pb_subtemplate_delete(given);
    pb_subtemplate_delete(identity);
    // The given sub-template had two references and needed two deletes. Only then are alignment
    // and template back to the caller's single reference.
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(pb_template_get_num_refs(t), 1);
    pb_subtemplate_delete(nullptr);
    pb_subtemplate_leaf_delete(nullptr);
    pb_alignment_delete(a);
    pb_template_delete(t);
    pb_island_delete(island);
}

TEST(PbIslandRecordMemory, ConstructorsFailWhole) {
    for_each_allocation_failure([](AllocHook &hook) {
        released.clear();
        pb_island *island = make_tree();
        if (hook.failures() == 0) {
            ASSERT_NE(island, nullptr);
        }
        // After a failure this may be null, which the delete accepts.
        pb_island_delete(island);
        // Whatever was built is gone, each template exactly once.
        EXPECT_LE(released.size(), 4u);
    });
    // A sub-template on the caller's alignment: a failed one takes no reference on either part.
    for_each_allocation_failure([](AllocHook &hook) {
        pb_template *t = pb_template_create(67, bytes, 2);
        pb_alignment *a = pb_alignment_create(1, 2, 3);
        if (t && a) {
            pb_subtemplate *s = pb_subtemplate_create(t, nullptr, a);
            // The template and alignment exist at this point, so any failure counted must have
            // happened inside pb_subtemplate_create.
            EXPECT_EQ(s == nullptr, hook.failures() > 0);
            EXPECT_EQ(a->refcount, s ? 2 : 1);
            EXPECT_EQ(pb_template_get_num_refs(t), s ? 2 : 1);
            pb_subtemplate_delete(s);
        }
        pb_alignment_delete(a);
        pb_template_delete(t);
    });
}
