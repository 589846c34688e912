#ifndef HALVO_PB_ISLAND_H
#define HALVO_PB_ISLAND_H

#include <stdint.h>

#include "pb_alignment.h"
#include "pb_match.h"
#include "pb_rc.h"
#include "pb_template.h"

// An island is a group of overlapping captures of one finger, kept as a tree of
// subtemplates whose edges carry the alignment from parent to child.

struct pb_island;

struct pb_subtemplate {
    int32_t refcount;
    pb_template *templ;       // one reference held
    pb_island *island;        // not a counted reference
    pb_alignment *alignment;  // parent leaf's template onto this one; one reference held
    void (*destroy)(pb_subtemplate *subtemplate);
};

// Tree node; owned by its tree. New children go in front of their siblings.
struct pb_subtemplate_leaf {
    pb_subtemplate_leaf *next;      // next sibling
    pb_subtemplate_leaf *previous;  // previous sibling
    pb_subtemplate_leaf *first_child;
    pb_subtemplate_leaf *last_child;
    int32_t nbr_of_children;
    pb_subtemplate_leaf *parent;  // null for the top leaf
    pb_subtemplate *subtemplate;  // one reference held
};

struct pb_island {
    int32_t refcount;
    pb_subtemplate_leaf *top;  // null for an empty island
    void (*destroy)(pb_island *island);
};

// Retains the template and the alignment (the identity when alignment is null); null when
// memory runs out.
pb_subtemplate *pb_subtemplate_create(pb_template *templ, pb_island *island, pb_alignment *alignment);
pb_subtemplate *pb_subtemplate_retain(pb_subtemplate *subtemplate);
// pb_subtemplate_delete releases one reference and is what callers use; delete_subtemplate is the destroy
// function it runs when the last reference goes, never called directly.
void pb_subtemplate_delete(pb_subtemplate *subtemplate);
void delete_subtemplate(pb_subtemplate *subtemplate);

pb_subtemplate *pb_subtemplate_copy(const pb_subtemplate *subtemplate);
// Stored references, not retained.
pb_template *pb_subtemplate_get_template(const pb_subtemplate *subtemplate);
pb_island *pb_subtemplate_get_island(const pb_subtemplate *subtemplate);
pb_alignment *pb_subtemplate_get_alignment(const pb_subtemplate *subtemplate);
// Releases the old alignment and retains the new one.
void pb_subtemplate_set_alignment(pb_subtemplate *subtemplate, pb_alignment *alignment);
// 1 when both hold the same template object and the same island.
int pb_subtemplate_is_copy(const pb_subtemplate *a, const pb_subtemplate *b);

// A new unlinked leaf holding a new subtemplate; null when memory runs out.
pb_subtemplate_leaf *pb_subtemplate_leaf_create(pb_template *templ, pb_island *island, pb_alignment *alignment);
// Releases the leaf's subtemplate and frees the leaf; links are not followed.
void pb_subtemplate_leaf_delete(pb_subtemplate_leaf *leaf);

// Re-roots the tree at the leaf: every edge on the path from the leaf up to the old top is
// reversed (each ancestor becomes the last child of the leaf below it and takes the inverse
// of that leaf's old alignment); the leaf gets the identity. Nothing happens for a leaf
// without parent. 9 and the tree unchanged when memory runs out.
pb_rc pb_subtemplate_leaf_make_top_leaf(pb_subtemplate_leaf **top, pb_subtemplate_leaf *leaf);
// The first leaf, breadth first, whose subtemplate holds this very template object; null
// when none.
pb_subtemplate_leaf *pb_subtemplate_tree_find_leaf_for_template(pb_subtemplate_leaf *const *top,
                                                                const pb_template *templ);

// Called once per leaf, breadth first, with the accumulated alignment (the top frame onto
// the leaf's template; the identity for the top leaf, valid during the call only). A
// non-zero return stops the walk.
typedef int (*pb_subtemplate_tree_callback)(pb_subtemplate_leaf **top, pb_subtemplate_leaf *leaf,
                                            pb_alignment *accumulated, void *user_data);
// 0 (also when the callback stopped the walk), or 9 when memory ran out on the way (the
// leaves visited so far were visited).
pb_rc pb_subtemplate_tree_traverse(pb_subtemplate_leaf **top, pb_subtemplate_tree_callback callback, void *user_data);

pb_island *pb_island_create(void);
// A new empty island, as pb_island_create.
pb_island *pb_island_copy(const pb_island *island);
int pb_island_is_copy(const pb_island *a, const pb_island *b);  // always 0
pb_island *pb_island_retain(pb_island *island);
// pb_island_delete releases one reference and is what callers use; delete_island is the destroy
// function it runs when the last reference goes, never called directly.
void pb_island_delete(pb_island *island);
// Frees every leaf of the tree, children before their parent, then the record.
void delete_island(pb_island *island);

// The island's tree (which must be empty) becomes one top leaf holding the subtemplate
// (retained); with null it stays empty. 9 when the leaf cannot be allocated.
pb_rc pb_island_set_top_subtemplate(pb_island *island, pb_subtemplate *subtemplate);
pb_subtemplate *pb_island_get_top_subtemplate(const pb_island *island);  // not retained
// The address of the island's top-leaf pointer, the form the tree operations take.
pb_subtemplate_leaf **pb_island_get_subtemplate_tree(pb_island *island);
int32_t pb_island_get_nbr_of_subtemplates(const pb_island *island);

struct pb_island_list_node {
    pb_island_list_node *next;
    pb_island_list_node *previous;
    pb_island *island;  // one reference held
};

// Owned by its user.
struct pb_island_list {
    pb_island_list_node *first;
    pb_island_list_node *last;
    int32_t count;
};

// Appends a node holding the island (the list takes over the caller's reference); 9 and
// nothing taken when the node cannot be allocated.
pb_rc pb_island_list_append(pb_island_list *list, pb_island *island);
// Joins the templates of the matches, taken in list order (highest score first), into
// islands; islands are numbered in order of creation, less those merged away. The output
// is cleared first. 9 when memory runs out (the output is then empty).
pb_rc pb_island_list_from_match_list(const pb_match_list *matches, pb_island_list *islands);
// Largest island first; islands of equal size keep their order.
void pb_island_list_sort(pb_island_list *islands);
// Releases every island front first and frees the nodes; the list record stays, empty.
void pb_island_list_delete(pb_island_list *islands);

#endif
