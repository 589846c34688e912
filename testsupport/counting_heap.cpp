/*
 * Counts the payload bytes the library holds by storing each block's size in a header before it.
 * Every request goes through count_malloc and every release through count_free, which keep the two
 * global totals without locking. Blocks taken while it is installed must be freed before the
 * CountingHeap goes, since their pointers lie past the start of the C heap's block.
 */
#include "halvo_counting_heap.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib_memory.h"

namespace halvo::test {

namespace {

size_t g_live = 0, g_peak = 0;

// Each block carries its size in front; the payload stays 16-byte aligned.
struct Header {
    size_t size;
    size_t pad;
};

void *count_malloc(size_t size) {
    if (size > SIZE_MAX - sizeof(Header)) return nullptr;
    auto *h = static_cast<Header *>(std::malloc(sizeof(Header) + size));
    if (!h) return nullptr;
    h->size = size;
    g_live += size;
    g_peak = std::max(g_peak, g_live);
    return h + 1;
}
void count_free(void *p) {
    if (!p) return;
    Header *h = static_cast<Header *>(p) - 1;
    g_live -= h->size;
    std::free(h);
}
void *count_calloc(size_t n, size_t size) {
    if (size && n > SIZE_MAX / size) return nullptr;
    void *p = count_malloc(n * size);
    if (p) std::memset(p, 0, n * size);
    return p;
}
void *count_realloc(void *p, size_t size) {
    if (!p) return count_malloc(size);
    // Old and new blocks are live together during the copy, so growing 100 bytes to 200 can raise
    // the peak to 300.
    void *q = count_malloc(size);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(size, (static_cast<Header *>(p) - 1)->size));
    count_free(p);
    return q;
}
const lib_allocator kCounting = {count_malloc, count_calloc, count_realloc, count_free};

}  // namespace

CountingHeap::CountingHeap() {
    g_live = g_peak = 0;
    lib_set_allocator(&kCounting);
}
CountingHeap::~CountingHeap() { lib_set_allocator(nullptr); }
size_t CountingHeap::live() const { return g_live; }
size_t CountingHeap::peak() const { return g_peak; }
void CountingHeap::reset_peak() { g_peak = g_live; }

}  // namespace halvo::test
