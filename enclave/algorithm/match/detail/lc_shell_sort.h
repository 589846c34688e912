#ifndef HALVO_MATCH_DETAIL_LC_SHELL_SORT_H
#define HALVO_MATCH_DETAIL_LC_SHELL_SORT_H

#include <stdint.h>

// Shell sort with the gaps count / 2, count / 4, ..., 1. It is not stable, and stored
// records and scores depend on the order it leaves equal keys in, so the linked-cluster
// matcher sorts with exactly this form. after(a, b): a belongs after b.
template <typename T, typename After>
void lc_shell_sort(T *items, uint32_t count, After after) {
    for (uint32_t gap = count / 2; gap > 0; gap /= 2)
        for (uint32_t i = gap; i < count; ++i) {
            const T item = items[i];
            uint32_t j = i;
            for (; j >= gap && after(items[j - gap], item); j -= gap) items[j] = items[j - gap];
            items[j] = item;
        }
}

#endif
