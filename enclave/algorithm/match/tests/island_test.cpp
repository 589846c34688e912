/*
 * Tests how a score-ordered match list is turned into islands, each a tree of templates placed
 * relative to their parents. Fixture creates templates named by letters and the matches between
 * them, and prints an island as text, so that the tests can compare whole trees as strings. From
 * there the tests cover joining and sorting islands, moving another leaf to the top, accumulating
 * alignments during a traversal, and running out of memory. The last tests check the match list
 * itself: inverse matches and the sort order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "halvo_test_alloc.h"
#include "pb_island.h"

using halvo::test::for_each_allocation_failure;

namespace {

const uint8_t bytes[1] = {0};

// "(dx,dy)" or "(dx,dy,rotation)" in pixels and byte angle.
std::string placement(const pb_alignment *a, bool with_rotation) {
    // Three ints of at most 11 characters with brackets and commas make 37 characters, or 38 with
    // the terminator, so 48 are enough.
    char text[48];
    if (with_rotation)
        std::snprintf(text, sizeof text, "(%d,%d,%d)", pb_alignment_get_dx(a), pb_alignment_get_dy(a),
                      pb_alignment_get_rotation(a));
    else
        std::snprintf(text, sizeof text, "(%d,%d)", pb_alignment_get_dx(a), pb_alignment_get_dy(a));
    return text;
}

// Named templates A, B, C, ... and matches between them.
struct Fixture {
    // The fixture holds one reference to each template for its whole life, so islands must be
    // deleted before it goes out of scope only to free themselves, not to keep the templates
    // valid.
    std::vector<pb_template *> templates;
    pb_match_list matches = {};

    explicit Fixture(int count) {
        for (int i = 0; i < count; ++i) templates.push_back(pb_template_create(67, bytes, 1));
    }
    ~Fixture() {
        pb_match_list_clear(&matches);
        for (pb_template *t : templates) pb_template_delete(t);
    }
    // The letter is used as an index without a range check: a fixture of 4 accepts 'A' to 'D'.
    pb_template *operator[](char name) const { return templates[name - 'A']; }
    char name_of(const pb_template *t) const {
        for (size_t i = 0; i < templates.size(); ++i)
            if (templates[i] == t) return static_cast<char>('A' + i);
        return '?';
    }
    // Adds a match that is always accepted. The list keeps its own reference to the match, and the
    // match one to the alignment, so both local references are dropped here.
    void match(char a, char b, uint16_t score, int16_t dx, int16_t dy, uint8_t rotation = 0) {
        pb_alignment *alignment = pb_alignment_create(dx, dy, rotation);
        pb_match *m = pb_match_create((*this)[a], (*this)[b], score, 1, alignment);
        pb_match_sort_into_list(m, &matches);
        pb_match_delete(m);
        pb_alignment_delete(alignment);
    }
    // Breadth first: "name<parent(dx,dy,r)" per leaf, the top without a parent.
    std::string describe(pb_island *island) const {
        std::string out;
        struct Walk {
            const Fixture *fixture;
            std::string *out;
        } walk = {this, &out};
        // The traversal takes a plain function pointer, so the lambda may capture nothing. What it
        // needs travels through the user pointer as a Walk.
        pb_subtemplate_tree_traverse(
            pb_island_get_subtemplate_tree(island),
            [](pb_subtemplate_leaf **, pb_subtemplate_leaf *leaf, pb_alignment *, void *user) {
                auto *w = static_cast<Walk *>(user);
                // This is the leaf's own alignment relative to its parent. The accumulated one,
                // passed as the third argument, is ignored here.
                const pb_alignment *a = leaf->subtemplate->alignment;
                if (!w->out->empty()) *w->out += ' ';
                *w->out += w->fixture->name_of(leaf->subtemplate->templ);
                if (leaf->parent) {
                    *w->out += '<';
                    *w->out += w->fixture->name_of(leaf->parent->subtemplate->templ);
                    *w->out += placement(a, true);
                }
                // Zero lets the traversal go on; another value ends it.
                return 0;
            },
            &walk);
        return out;
    }
};

std::vector<std::string> islands_of(const Fixture &f, const pb_island_list &list) {
    std::vector<std::string> out;
    for (pb_island_list_node *node = list.first; node; node = node->next) out.push_back(f.describe(node->island));
    return out;
}

// Matches are taken by falling score. The first two create the islands A-B and C-D, and the third
// joins them: D becomes the top of its island, which reverses the edge to C, and is then hung
// under B. The quarter turn 64 becomes 256 - 64 = 192 in the reversed edge.
TEST(IslandList, ThreeMatchesMakeOneTreeWithATopAndTheEdgesReversedWhereTheyJoin) {
    Fixture f(4);
    f.match('A', 'B', 300, 10, 0);
    f.match('C', 'D', 200, 0, 20, 64);
    f.match('B', 'D', 100, -5, 7);
    // A and C are already in one island by then: nothing changes.
    f.match('A', 'C', 50, 99, 99);
    pb_island_list list = {};
    ASSERT_EQ(pb_island_list_from_match_list(&f.matches, &list), PB_RC_OK);
    // D carries the alignment of (B, D); C the inverse of (C, D): a quarter turn back, with
    // the translation (0, 20) turned along to (-20, 0).
    EXPECT_EQ(islands_of(f, list), std::vector<std::string>{"A B<A(10,0,0) D<B(-5,7,0) C<D(-20,0,192)"});
    EXPECT_EQ(pb_island_get_nbr_of_subtemplates(list.first->island), 4);
    EXPECT_EQ(pb_island_get_top_subtemplate(list.first->island)->templ, f['A']);
    pb_island_list_delete(&list);
    // Deleting also resets the list, so it can be deleted or filled again.
    EXPECT_EQ(list.count, 0);
}

TEST(IslandList, EveryCaseOfJoining) {
    struct Case {
        const char *name;
        std::vector<std::tuple<char, char, int16_t>> matches;  // score order, dx only
        std::vector<std::string> islands;
    };
    // An edge keeps the alignment of its match when the parent is the first template, and takes
    // the inverse when the parent is the second. So (C, B) with dx 4 hangs C under B with -4,
    // while (A, C) with dx 3 keeps its 3.
    const Case cases[] = {
        {"disjoint pairs stay apart, numbered by creation",
         {{'A', 'B', 1}, {'C', 'D', 2}},
         {"A B<A(1,0,0)", "C D<C(2,0,0)"}},
        {"second template known: the first hangs under it, inverted",
         {{'A', 'B', 1}, {'C', 'B', 4}},
         {"A B<A(1,0,0) C<B(-4,0,0)"}},
        {"first template known: newest child in front", {{'A', 'B', 1}, {'A', 'C', 3}}, {"A C<A(3,0,0) B<A(1,0,0)"}},
        // The island of D is re-rooted at D and hangs under B; C's edge reverses.
        {"two islands merge at the second template",
         {{'A', 'B', 1}, {'C', 'D', 2}, {'B', 'D', 5}},
         {"A B<A(1,0,0) D<B(5,0,0) C<D(-2,0,0)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(4);
        uint16_t score = 1000;
        // Falling scores make the match list keep the order in which the case lists its matches.
        for (auto [a, b, dx] : c.matches) f.match(a, b, score--, dx, 0);
        pb_island_list list = {};
        ASSERT_EQ(pb_island_list_from_match_list(&f.matches, &list), PB_RC_OK);
        EXPECT_EQ(islands_of(f, list), c.islands);
        EXPECT_EQ(list.count, static_cast<int32_t>(c.islands.size()));
        pb_island_list_delete(&list);
    }
}

TEST(IslandList, SortIsStableLargestFirst) {
    // Islands of sizes 2, 5, 2, 5 made from chains of matches.
    Fixture f(14);
    // The sizes add up to the 14 templates A to N, and the chains start at A, C, H and J. Those
    // letters end up as the tops, because every later template of a chain hangs under the one
    // before it.
    const int sizes[] = {2, 5, 2, 5};
    char next = 'A';
    uint16_t score = 1000;
    for (int size : sizes) {
        // A chain of n templates takes n - 1 matches, so a chain of 5 is built from 4.
        for (int i = 1; i < size; ++i)
            f.match(static_cast<char>(next + i - 1), static_cast<char>(next + i), score--, 1, 0);
        next = static_cast<char>(next + size);
    }
    pb_island_list list = {};
    ASSERT_EQ(pb_island_list_from_match_list(&f.matches, &list), PB_RC_OK);
    pb_island_list_sort(&list);
    std::vector<std::pair<int32_t, char>> order;
    for (pb_island_list_node *node = list.first; node; node = node->next)
        order.push_back({pb_island_get_nbr_of_subtemplates(node->island),
                         f.name_of(pb_island_get_top_subtemplate(node->island)->templ)});
    // C stays before J and A before H, the order in which islands of equal size were created.
    EXPECT_EQ(order, (std::vector<std::pair<int32_t, char>>{{5, 'C'}, {5, 'J'}, {2, 'A'}, {2, 'H'}}));
    // Sorting must also mend the last pointer and the backward links, not just the forward ones.
    EXPECT_EQ(list.last->island, list.first->next->next->next->island);
    EXPECT_EQ(list.last->previous->next, list.last);
    pb_island_list_delete(&list);
}

// Accumulated alignments keep the relation between any two leaves when a tree is re-rooted.
TEST(SubtemplateTree, ReRootingReversesThePathAndKeepsEveryPlacement) {
    Fixture f(5);
    f.match('A', 'B', 50, 10, 0);
    f.match('B', 'C', 40, 0, 20);
    f.match('A', 'D', 30, -7, 3);
    f.match('C', 'E', 20, 1, 1);
    pb_island_list list = {};
    ASSERT_EQ(pb_island_list_from_match_list(&f.matches, &list), PB_RC_OK);
    pb_island *island = list.first->island;
    // D comes before B because A's newest child stands in front.
    ASSERT_EQ(f.describe(island), "A D<A(-7,3,0) B<A(10,0,0) C<B(0,20,0) E<C(1,1,0)");
    pb_subtemplate_leaf *c = pb_subtemplate_tree_find_leaf_for_template(pb_island_get_subtemplate_tree(island), f['C']);
    ASSERT_NE(c, nullptr);
    // Only the path from C up to the old top is turned round: C-B and B-A get inverse alignments.
    // D is not on that path and keeps its place under A.
    ASSERT_EQ(pb_subtemplate_leaf_make_top_leaf(pb_island_get_subtemplate_tree(island), c), PB_RC_OK);
    // C on top; its old child E stays first, the old parent B follows as the last child.
    EXPECT_EQ(f.describe(island), "C E<C(1,1,0) B<C(0,-20,0) A<B(-10,0,0) D<A(-7,3,0)");
    // The top of the frame: with translations only, accumulated = position relative to C.
    std::string placed;
    pb_subtemplate_tree_traverse(
        pb_island_get_subtemplate_tree(island),
        [](pb_subtemplate_leaf **, pb_subtemplate_leaf *, pb_alignment *a, void *out) {
            *static_cast<std::string *>(out) += placement(a, false);
            return 0;
        },
        &placed);
    // Each position is the parent's plus the leaf's own step: A lies at (0,-20) + (-10,0) =
    // (-10,-20), and D at (-10,-20) + (-7,3) = (-17,-17).
    EXPECT_EQ(placed, "(0,0)(1,1)(0,-20)(-10,-20)(-17,-17)");
    // A top leaf stays as it is.
    ASSERT_EQ(pb_subtemplate_leaf_make_top_leaf(pb_island_get_subtemplate_tree(island), c), PB_RC_OK);
    // The leaf found earlier is still the same object, so re-rooting relinks leaves and does not
    // replace them.
    EXPECT_EQ(island->top, c);
    pb_island_list_delete(&list);
}

// A onto B turns a quarter and moves (10, 0); B onto C moves (0, 20). A onto C is the first
// then the second: R p + (10, 20). The other order would give R p + R (0, 20) + (10, 0) =
// R p + (-10, 0).
TEST(SubtemplateTree, TraversalAccumulatesTheParentFirst) {
    Fixture f(3);
    // The higher score puts this match first, which makes A the top and the tree a plain chain
    // from A to B to C.
    f.match('A', 'B', 2, 10, 0, 64);
    f.match('B', 'C', 1, 0, 20);
    pb_island_list list = {};
    ASSERT_EQ(pb_island_list_from_match_list(&f.matches, &list), PB_RC_OK);
    std::string placed;
    pb_subtemplate_tree_traverse(
        pb_island_get_subtemplate_tree(list.first->island),
        [](pb_subtemplate_leaf **, pb_subtemplate_leaf *, pb_alignment *a, void *out) {
            *static_cast<std::string *>(out) += placement(a, true);
            return 0;
        },
        &placed);
    EXPECT_EQ(placed, "(0,0,0)(10,0,64)(10,20,64)");
    pb_island_list_delete(&list);
}

TEST(SubtemplateTree, TraversalOfOneLeafAndEarlyStop) {
    Fixture f(3);
    pb_island *island = pb_island_create();
    pb_subtemplate *sub = pb_subtemplate_create(f['A'], island, nullptr);
    ASSERT_EQ(pb_island_set_top_subtemplate(island, sub), PB_RC_OK);
    // The island holds its own reference to the sub-template, so the local one can go before the
    // traversal.
    pb_subtemplate_delete(sub);
    int calls = 0;
    // The top leaf has no parent, yet the callback gets a real alignment with all values 0 and not
    // a null pointer.
    auto count_identity = [](pb_subtemplate_leaf **, pb_subtemplate_leaf *, pb_alignment *a, void *n) {
        EXPECT_EQ(a->dx, 0);
        EXPECT_EQ(a->dy, 0);
        EXPECT_EQ(a->rotation, 0);
        ++*static_cast<int *>(n);
        return 0;
    };
    EXPECT_EQ(pb_subtemplate_tree_traverse(pb_island_get_subtemplate_tree(island), count_identity, &calls), PB_RC_OK);
    EXPECT_EQ(calls, 1);
    pb_island_delete(island);

    f.match('A', 'B', 2, 1, 0);
    f.match('A', 'C', 1, 2, 0);
    pb_island_list list = {};
    ASSERT_EQ(pb_island_list_from_match_list(&f.matches, &list), PB_RC_OK);
    calls = 0;
    auto stop_at_second = [](pb_subtemplate_leaf **, pb_subtemplate_leaf *, pb_alignment *, void *n) {
        // Stops at the second of three leaves. The traversal still reports success, so a caller
        // that needs to know about the stop has to record it through the user pointer.
        return ++*static_cast<int *>(n) == 2 ? 1 : 0;
    };
    EXPECT_EQ(pb_subtemplate_tree_traverse(pb_island_get_subtemplate_tree(list.first->island), stop_at_second, &calls),
              PB_RC_OK);
    EXPECT_EQ(calls, 2);
    pb_island_list_delete(&list);
    // A tree is passed as the address of its top pointer, which is how re-rooting can replace the
    // top. With a null top, traversal succeeds and the search finds nothing.
    pb_island empty = {};
    EXPECT_EQ(pb_subtemplate_tree_traverse(&empty.top, stop_at_second, &calls), PB_RC_OK);
    EXPECT_EQ(pb_subtemplate_tree_find_leaf_for_template(&empty.top, f['A']), nullptr);
}

TEST(IslandList, RunningOutOfMemoryLeavesNoIslands) {
    Fixture f(5);
    // These matches reach each way of building: two new islands, E hung under the known D with an
    // inverse alignment, and a merge through (B, D) that re-roots C-D-E at D. The fixture is
    // filled outside the loop, so the failures hit only the building of the list.
    f.match('A', 'B', 50, 10, 0);
    f.match('C', 'D', 40, 0, 20, 30);
    f.match('E', 'D', 35, 3, 3);
    f.match('B', 'D', 30, -7, 3);
    for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        pb_island_list list = {};
        const pb_rc rc = pb_island_list_from_match_list(&f.matches, &list);
        // A failure at any point must also discard the islands finished before it, leaving an
        // empty list that can still be deleted.
        if (hook.failures() > 0) {
            EXPECT_EQ(rc, PB_RC_NO_MEMORY);
            EXPECT_EQ(list.count, 0);
            EXPECT_EQ(list.first, nullptr);
        } else {
            EXPECT_EQ(rc, PB_RC_OK);
            EXPECT_EQ(list.count, 1);
            EXPECT_EQ(pb_island_get_nbr_of_subtemplates(list.first->island), 5);
        }
        pb_island_list_delete(&list);
    });
}

TEST(MatchList, InverseSwapsTheTemplatesAndInvertsTheAlignment) {
    Fixture f(2);
    pb_alignment *a = pb_alignment_create(12, -3, 40);
    pb_match *m = pb_match_create(f['A'], f['B'], 77, 1, a);
    pb_match *inverse = pb_match_create_inverse(m);
    ASSERT_NE(inverse, nullptr);
    EXPECT_EQ(inverse->template1, f['B']);
    EXPECT_EQ(inverse->template2, f['A']);
    EXPECT_EQ(inverse->score, 77);
    EXPECT_TRUE(pb_match_is_accept(inverse));
    // The inverse owns a new alignment and does not share the one of the original match.
    EXPECT_EQ(inverse->alignment->refcount, 1);
    pb_alignment *expected = pb_alignment_inverse(a);
    EXPECT_EQ(inverse->alignment->dx, expected->dx);
    EXPECT_EQ(inverse->alignment->dy, expected->dy);
    EXPECT_EQ(inverse->alignment->rotation, expected->rotation);
    pb_alignment_delete(expected);
    pb_match_delete(inverse);
    // A match without an alignment can be inverted too: the alignment stays null and the rejection
    // carries over.
    pb_match *bare = pb_match_create(f['A'], f['B'], 1, 0, nullptr);
    pb_match *bare_inverse = pb_match_create_inverse(bare);
    EXPECT_EQ(bare_inverse->alignment, nullptr);
    EXPECT_TRUE(pb_match_is_reject(bare_inverse));
    pb_match_delete(bare_inverse);
    pb_match_delete(bare);
    pb_match_delete(m);
    pb_alignment_delete(a);
}

TEST(MatchList, OrderByUnsignedScoreEarlierFirstAmongEquals) {
    Fixture f(2);
    // 40000 exceeds the signed 16-bit range and would sort last if it were compared as -25536. The
    // two fives test the order among equals.
    const uint16_t scores[] = {5, 9, 5, 7, 30000, 40000};
    std::vector<pb_match *> made;
    pb_match_list list = {};
    for (uint16_t s : scores) {
        made.push_back(pb_match_create(f['A'], f['B'], s, 1, nullptr));
        ASSERT_NE(pb_match_sort_into_list(made.back(), &list), nullptr);
    }
    std::vector<pb_match *> order;
    for (pb_match_list_node *node = list.first; node; node = node->next) order.push_back(node->match);
    EXPECT_EQ(order, (std::vector<pb_match *>{made[5], made[4], made[1], made[3], made[0], made[2]}));
    EXPECT_EQ(list.last->match, made[2]);
    EXPECT_EQ(list.count, 6);
    pb_match_list_clear(&list);
    for (pb_match *m : made) {
        // The list took one reference per match and gave it back when cleared, which leaves the
        // one held here.
        EXPECT_EQ(m->refcount, 1);
        pb_match_delete(m);
    }
}

}  // namespace
