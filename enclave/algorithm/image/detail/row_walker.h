#ifndef HALVO_IMAGE_DETAIL_ROW_WALKER_H
#define HALVO_IMAGE_DETAIL_ROW_WALKER_H

// Private helpers of the 3 x 3 kernels: the two row copies that let a kernel write its output
// over its input, the top-to-bottom row walk built on them, and the sum types of the kernels.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <utility>

#include "bal_image.h"
#include "lib_memory.h"

namespace halvo::detail {

// Previous-row and current-row copies of cols pixels each, allocated one after the other and
// checked together (lib_memory_check, count 2); freed on every path.
template <class P>
class RowPair {
public:
    explicit RowPair(uint32_t cols) {
        a_ = static_cast<P *>(lib_malloc(size_t(cols) * sizeof(P)));
        b_ = static_cast<P *>(lib_malloc(size_t(cols) * sizeof(P)));
        if (lib_memory_check(a_, b_, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != BAL_OK)
            a_ = b_ = nullptr;  // already released
    }
    ~RowPair() {
        lib_free(a_);
        lib_free(b_);
    }
    RowPair(const RowPair &) = delete;
    RowPair &operator=(const RowPair &) = delete;
    bool ok() const { return a_ != nullptr; }
    P *a() const { return a_; }
    P *b() const { return b_; }

private:
    P *a_;
    P *b_;
};

// Calls row(y, above, mid, below, out_row) for every row y, top to bottom: above is the copy of
// input row y - 1 (null on row 0), mid the copy of input row y, below input row y + 1 (null on
// the last row). Input row y is copied before output row y is written and none of the three
// overlaps out_row, so the output may be the input. Needs rows and cols of at least 1 (the
// callers return early on an empty image). BAL_NO_MEMORY, output untouched, when the row
// copies cannot be allocated.
template <class P, class RowFn>
int32_t walk_rows(const P *in, uint32_t rows, uint32_t cols, P *out, RowFn &&row) {
    RowPair<P> scratch(cols);
    if (!scratch.ok()) return BAL_NO_MEMORY;
    P *prev = scratch.a();
    P *cur = scratch.b();
    const size_t n = cols;
    for (uint32_t y = 0; y < rows; ++y) {
        memcpy(cur, in + y * n, n * sizeof(P));
        const P *below = y + 1 < rows ? in + (y + 1) * n : nullptr;
        row(y, y ? prev : nullptr, cur, below, out + y * n);
        std::swap(prev, cur);
    }
    return BAL_OK;
}

// Sum type of a pixel type: twice its width and at least MinBits, same signedness. With the
// default of 32 bits, sums of a few 8- or 16-bit pixels (or of nine weight x pixel products)
// stay in 32 bits and those of 32-bit pixels in 64 bits; none of them can wrap.
template <class P, int MinBits = 32>
struct Wide {
    static_assert(std::is_integral_v<P> && sizeof(P) <= 4);
    static constexpr int bits = 16 * int(sizeof(P)) > MinBits ? 16 * int(sizeof(P)) : MinBits;
    using unsigned_type = std::conditional_t<bits <= 16, uint16_t, std::conditional_t<bits <= 32, uint32_t, uint64_t>>;
    using type = std::conditional_t<std::is_signed_v<P>, std::make_signed_t<unsigned_type>, unsigned_type>;
};

}  // namespace halvo::detail

#endif
