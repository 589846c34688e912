/*
 * Sends the library's allocations through one replaceable table of functions and builds on it a
 * doubly linked list that grows at the tail and can be popped at both ends. The table is shared by
 * all callers, so it must not change while blocks are live, or they would reach another
 * allocator's free function. The list owns its nodes only; items and companions stay the caller's.
 */
#include "lib_memory.h"

#include <stdlib.h>

#include "bal_image.h"

namespace {

const lib_allocator c_heap = {malloc, calloc, realloc, free};
const lib_allocator *heap = &c_heap;

}  // namespace

// The pointer is kept, not the contents, so the table must outlive its use. Null returns to the C
// heap.
void lib_set_allocator(const lib_allocator *allocator) { heap = allocator ? allocator : &c_heap; }

void *lib_malloc(size_t size) { return heap->malloc_fn(size); }
void *lib_calloc(size_t count, size_t size) { return heap->calloc_fn(count, size); }
void *lib_realloc(void *p, size_t size) { return heap->realloc_fn(p, size); }

void lib_free(void *p) {
    if (p) heap->free_fn(p);
}

void free_mem(void *p) { lib_free(p); }

// If one of the first n pointers is null, all seven are freed, also those beyond n. Unused places
// must therefore be null.
int lib_memory_check(void *p1, void *p2, void *p3, void *p4, void *p5, void *p6, void *p7, uint8_t n) {
    void *const all[7] = {p1, p2, p3, p4, p5, p6, p7};
    const int tested = n < 7 ? n : 7;
    bool missing = false;
    for (int i = 0; i < tested; ++i) missing |= all[i] == nullptr;
    if (!missing) return BAL_OK;
    for (void *p : all) lib_free(p);
    return BAL_NO_MEMORY;
}

lib_tree_stack_node *lib_tree_push_stack(lib_tree_stack *stack, void *item, void *companion) {
    auto *node = static_cast<lib_tree_stack_node *>(lib_malloc(sizeof(lib_tree_stack_node)));
    if (!node) return nullptr;
    node->next = nullptr;
    node->previous = stack->tail;
    node->item = item;
    node->companion = companion;
    if (stack->tail)
        stack->tail->next = node;
    else
        stack->head = node;
    stack->tail = node;
    stack->count++;
    return node;
}

// Null means an empty list or a null item; companion is untouched when the list is empty.
void *lib_tree_pop_stack_head(lib_tree_stack *stack, void **companion) {
    lib_tree_stack_node *node = stack->head;
    if (!node) return nullptr;
    if (companion) *companion = node->companion;
    stack->head = node->next;
    if (stack->head)
        stack->head->previous = nullptr;
    else
        stack->tail = nullptr;
    stack->count--;
    void *item = node->item;
    lib_free(node);
    return item;
}

void *lib_tree_pop_stack_tail(lib_tree_stack *stack, void **companion) {
    lib_tree_stack_node *node = stack->tail;
    if (!node) return nullptr;
    if (companion) *companion = node->companion;
    stack->tail = node->previous;
    if (stack->tail)
        stack->tail->next = nullptr;
    else
        stack->head = nullptr;
    stack->count--;
    void *item = node->item;
    lib_free(node);
    return item;
}

void *lib_tree_peek_stack_tail(lib_tree_stack *stack, void **companion) {
    lib_tree_stack_node *node = stack->tail;
    if (!node) return nullptr;
    if (companion) *companion = node->companion;
    return node->item;
}
