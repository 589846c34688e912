#ifndef HALVO_MATCH_NODE_LIST_H
#define HALVO_MATCH_NODE_LIST_H

// Doubly linked lists of nodes {next, previous, ...} held by a record {first, last, count}.

#include "lib_memory.h"

namespace halvo::detail {

// Puts the node in front of `before`, or at the end when `before` is null.
template <typename List, typename Node>
void list_insert_before(List *list, Node *before, Node *node) {
    node->next = before;
    node->previous = before ? before->previous : list->last;
    if (node->previous)
        node->previous->next = node;
    else
        list->first = node;
    if (before)
        before->previous = node;
    else
        list->last = node;
    list->count++;
}

template <typename List, typename Node>
void list_unlink(List *list, Node *node) {
    if (node->previous)
        node->previous->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->previous = node->previous;
    else
        list->last = node->previous;
    node->next = node->previous = nullptr;
    list->count--;
}

// Frees every node front first after handing its payload to release; the list ends empty.
template <typename List, typename Release>
void list_clear(List *list, Release release) {
    while (auto *node = list->first) {
        list->first = node->next;
        release(node);
        lib_free(node);
    }
    list->last = nullptr;
    list->count = 0;
}

}  // namespace halvo::detail

#endif
