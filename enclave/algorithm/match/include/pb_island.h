#ifndef HALVO_PB_ISLAND_H
#define HALVO_PB_ISLAND_H

#include <stdint.h>

#include "pb_alignment.h"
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

// A new unlinked leaf holding a new subtemplate; null when memory runs out.
pb_subtemplate_leaf *pb_subtemplate_leaf_create(pb_template *templ, pb_island *island, pb_alignment *alignment);
// Releases the leaf's subtemplate and frees the leaf; links are not followed.
void pb_subtemplate_leaf_delete(pb_subtemplate_leaf *leaf);

pb_island *pb_island_create(void);
pb_island *pb_island_retain(pb_island *island);
// pb_island_delete releases one reference and is what callers use; delete_island is the destroy
// function it runs when the last reference goes, never called directly.
void pb_island_delete(pb_island *island);
// Frees every leaf of the tree, children before their parent, then the record.
void delete_island(pb_island *island);

#endif
