#ifndef HALVO_COUNTING_HEAP_H
#define HALVO_COUNTING_HEAP_H

// A heap behind the library's allocation shim that counts the bytes it holds, for the
// benchmarks' peak-memory figures. Single-threaded; one at a time.

#include <cstddef>

namespace halvo::test {

class CountingHeap {
public:
    CountingHeap();   // installs it
    ~CountingHeap();  // restores the C heap
    CountingHeap(const CountingHeap &) = delete;
    CountingHeap &operator=(const CountingHeap &) = delete;

    size_t live() const;  // bytes allocated and not yet freed
    size_t peak() const;  // most bytes live at once since install or reset_peak
    void reset_peak();    // peak = live
};

}  // namespace halvo::test

#endif
