#ifndef HALVO_IMAGE_DETAIL_SCRATCH_H
#define HALVO_IMAGE_DETAIL_SCRATCH_H

// Private helpers of the image kernels: an owned scratch array that is released on every
// return path, and the pixel count of an image whose sides may be zero or negative.

#include <stddef.h>
#include <stdint.h>

#include "lib_memory.h"

namespace halvo::detail {

// count elements of T from the allocation shim. A count of zero still allocates one byte,
// so that success and failure read the same way; a count whose byte size does not fit a
// size_t fails like an exhausted heap.
template <typename T>
class Scratch {
public:
    explicit Scratch(size_t count)
        : p_(count > SIZE_MAX / sizeof(T) ? nullptr : static_cast<T *>(lib_malloc(count ? count * sizeof(T) : 1))) {}
    ~Scratch() { lib_free(p_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_;
};

// rows * cols, or 0 when either side is not positive.
inline size_t pixel_count(int32_t rows, int32_t cols) { return rows > 0 && cols > 0 ? size_t(rows) * size_t(cols) : 0; }

}  // namespace halvo::detail

#endif
