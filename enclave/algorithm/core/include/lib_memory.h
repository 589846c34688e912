#ifndef HALVO_LIB_MEMORY_H
#define HALVO_LIB_MEMORY_H

#include <stddef.h>
#include <stdint.h>

// The library's one allocation shim. Every record and scratch buffer of the library goes
// through these calls so that the enclave heap can be swapped in one place and tests can
// make any single allocation fail.
void *lib_malloc(size_t size);
void *lib_calloc(size_t count, size_t size);
void *lib_realloc(void *p, size_t size);
void lib_free(void *p);

// Heap behind the shim. Installing one is a start-up action (like the enclave's heap
// selection); it must not overlap any other library call. Null restores the C heap.
struct lib_allocator {
    void *(*malloc_fn)(size_t size);
    void *(*calloc_fn)(size_t count, size_t size);
    void *(*realloc_fn)(void *p, size_t size);
    void (*free_fn)(void *p);
};
void lib_set_allocator(const lib_allocator *allocator);

// Frees all seven pointers that are not null and returns BAL_NO_MEMORY (9, bal_image.h)
// when any of the first min(n, 7) is null; returns BAL_OK (0) and frees nothing otherwise.
int lib_memory_check(void *p1, void *p2, void *p3, void *p4, void *p5, void *p6, void *p7, uint8_t n);

// Null-safe release callback.
void free_mem(void *p);

// Double-ended list of pointer pairs for walking trees without recursion. The user owns the
// record, zeroes it before the first push and empties it before dropping it.
struct lib_tree_stack_node {
    lib_tree_stack_node *next;      // toward the tail
    lib_tree_stack_node *previous;  // toward the head
    void *item;
    void *companion;
};

struct lib_tree_stack {
    lib_tree_stack_node *head;  // oldest
    lib_tree_stack_node *tail;  // newest
    int32_t count;
};

lib_tree_stack_node *lib_tree_push_stack(lib_tree_stack *stack, void *item, void *companion);
void *lib_tree_pop_stack_head(lib_tree_stack *stack, void **companion);
void *lib_tree_pop_stack_tail(lib_tree_stack *stack, void **companion);
void *lib_tree_peek_stack_tail(lib_tree_stack *stack, void **companion);

#endif
