// 3 x 3 and cross-shaped median filters, and the single-pixel 3 x 3 median.
//
// Inner pixels of the 3 x 3 filter: each column of three is sorted with a three-element
// exchange network, and the median of nine given three sorted columns is the median of
// (largest column minimum, median of the column medians, smallest column maximum). Border
// pixels have clipped windows of 6 or 4 cells (3 or 4 for the cross) and take the mean of
// the two middle values from small sorting networks. Everything is min/max without
// branches, so the row loops vectorise.

#include "bal_median.h"

#include <string.h>

#include <algorithm>

#include "bal_image.h"
#include "detail/row_walker.h"

namespace {

using halvo::detail::walk_rows;

// Sum of two middle values: never wraps (32-bit for 8- and 16-bit pixels, 64-bit for 32-bit).
template <class P>
using Sum = typename halvo::detail::Wide<P>::type;

// Unsigned: rounded down; signed: truncated toward zero (-35 / 2 = -17).
template <class P>
P mean2(P a, P b) {
    using W = Sum<P>;
    return P((W(a) + W(b)) / 2);
}

template <class P>
P med3(P a, P b, P c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

template <class P>
void exchange(P &a, P &b) {
    const P lo = std::min(a, b);
    b = std::max(a, b);
    a = lo;
}

// Two middle values of four: with the pairs sorted, the smaller maximum and the larger
// minimum are the middle two (in either order, which the mean does not care about).
template <class P>
P middle_of4(P a, P b, P c, P d) {
    exchange(a, b);
    exchange(c, d);
    return mean2(std::max(a, c), std::min(b, d));
}

// Mean of the 3rd and 4th smallest of six: a 12-exchange sorting network, branch-free.
template <class P>
P middle_of6(P v0, P v1, P v2, P v3, P v4, P v5) {
    exchange(v0, v5);
    exchange(v1, v3);
    exchange(v2, v4);
    exchange(v1, v2);
    exchange(v3, v4);
    exchange(v0, v3);
    exchange(v2, v5);
    exchange(v0, v1);
    exchange(v2, v3);
    exchange(v4, v5);
    exchange(v1, v2);
    exchange(v3, v4);
    return mean2(v2, v3);
}

// 3 x 3 medians of the border pixels of a row whose window has the rows m and o (the first
// or last image row): corners of 4 cells, the others of 6.
template <class P>
void square_edge_row(const P *__restrict m, const P *__restrict o, P *__restrict out, uint32_t cols) {
    out[0] = middle_of4(m[0], m[1], o[0], o[1]);
    for (uint32_t x = 1; x + 1 < cols; ++x) out[x] = middle_of6(m[x - 1], m[x], m[x + 1], o[x - 1], o[x], o[x + 1]);
    out[cols - 1] = middle_of4(m[cols - 2], m[cols - 1], o[cols - 2], o[cols - 1]);
}

// Sorted triple (lo, mid, hi) of one column.
template <class P>
struct Sorted3 {
    P lo, mid, hi;
};

template <class P>
Sorted3<P> sort3(P a, P b, P c) {
    const P p = std::min(a, b), q = std::max(a, b);
    return {std::min(p, c), std::max(p, std::min(q, c)), std::max(q, c)};
}

// Every pixel sorts its three columns afresh. Sorting each column once into stack arrays and
// sharing the triples was measured about ten times slower: the compiler turns that form into
// branchy scalar code, while this one vectorises (16 pixels per step for 8-bit pixels).
template <class P>
void square_inner_row(const P *__restrict a, const P *__restrict m, const P *__restrict b, P *__restrict out,
                      uint32_t cols) {
    for (uint32_t x = 1; x + 1 < cols; ++x) {
        const Sorted3<P> l = sort3(a[x - 1], m[x - 1], b[x - 1]);
        const Sorted3<P> c = sort3(a[x], m[x], b[x]);
        const Sorted3<P> r = sort3(a[x + 1], m[x + 1], b[x + 1]);
        const P max_lo = std::max(std::max(l.lo, c.lo), r.lo);
        const P min_hi = std::min(std::min(l.hi, c.hi), r.hi);
        out[x] = med3(max_lo, med3(l.mid, c.mid, r.mid), min_hi);
    }
}

// The row walk both filters share: inner(above, mid, below, out_row) on rows with a neighbour
// row on each side, edge(mid, other, out_row) on the first and last row. A single row or column
// has no window to take a median over and is copied unchanged.
template <class P, class Inner, class Edge>
int32_t median_rows(const P *in, uint32_t rows, uint32_t cols, P *out, Inner &&inner, Edge &&edge) {
    if (rows == 0 || cols == 0) return BAL_OK;
    if (rows == 1 || cols == 1) {
        if (out != in) memmove(out, in, size_t(rows) * cols * sizeof(P));
        return BAL_OK;
    }
    return walk_rows(in, rows, cols, out, [&](uint32_t, const P *above, const P *mid, const P *below, P *dst) {
        if (above && below) {
            inner(above, mid, below, dst);
        } else {
            edge(mid, above ? above : below, dst);
        }
    });
}

template <class P>
int32_t median3x3(const P *in, uint32_t rows, uint32_t cols, P *out) {
    return median_rows(
        in, rows, cols, out,
        [cols](const P *above, const P *mid, const P *below, P *dst) {
            square_inner_row(above, mid, below, dst, cols);
            // First and last column: 6 cells of 3 rows by 2 columns.
            dst[0] = middle_of6(above[0], mid[0], below[0], above[1], mid[1], below[1]);
            const uint32_t l = cols - 1;
            dst[l] = middle_of6(above[l - 1], mid[l - 1], below[l - 1], above[l], mid[l], below[l]);
        },
        [cols](const P *mid, const P *other, P *dst) { square_edge_row(mid, other, dst, cols); });
}

// Cross medians of the first or last row (o is its only vertical neighbour row): 3 cells at
// the corners, 4 along the row.
template <class P>
void cross_edge_row(const P *__restrict m, const P *__restrict o, P *__restrict out, uint32_t cols) {
    out[0] = med3(m[0], m[1], o[0]);
    for (uint32_t x = 1; x + 1 < cols; ++x) out[x] = middle_of4(m[x - 1], m[x], m[x + 1], o[x]);
    out[cols - 1] = med3(m[cols - 2], m[cols - 1], o[cols - 1]);
}

// Median of five from the sorted triple (up, left, centre) and the sorted pair (right,
// down): med3(middle of the triple, max(triple low, pair low), min(triple high, pair high)).
template <class P>
void cross_inner_row(const P *__restrict a, const P *__restrict m, const P *__restrict b, P *__restrict out,
                     uint32_t cols) {
    for (uint32_t x = 1; x + 1 < cols; ++x) {
        const P u = a[x], l = m[x - 1], c = m[x], r = m[x + 1], d = b[x];
        const P p = std::min(u, l), q = std::max(u, l);
        const P lo = std::min(p, c), hi = std::max(q, c), md = std::max(p, std::min(q, c));
        const P s = std::min(r, d), t = std::max(r, d);
        out[x] = med3(md, std::max(lo, s), std::min(hi, t));
    }
}

template <class P>
int32_t median_cross(const P *in, uint32_t rows, uint32_t cols, P *out) {
    return median_rows(
        in, rows, cols, out,
        [cols](const P *above, const P *mid, const P *below, P *dst) {
            cross_inner_row(above, mid, below, dst, cols);
            // First and last column: 4 cells.
            const uint32_t l = cols - 1;
            dst[0] = middle_of4(above[0], mid[0], below[0], mid[1]);
            dst[l] = middle_of4(above[l], mid[l], below[l], mid[l - 1]);
        },
        [cols](const P *mid, const P *other, P *dst) { cross_edge_row(mid, other, dst, cols); });
}

}  // namespace

int32_t bal_median_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    return median3x3(in, rows, cols, out);
}
int32_t bal_median_int8(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out) {
    return median3x3(in, rows, cols, out);
}
int32_t bal_median_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, uint16_t *out) {
    return median3x3(in, rows, cols, out);
}
int32_t bal_median_int16(const int16_t *in, uint32_t rows, uint32_t cols, int16_t *out) {
    return median3x3(in, rows, cols, out);
}
int32_t bal_median_uint32(const uint32_t *in, uint32_t rows, uint32_t cols, uint32_t *out) {
    return median3x3(in, rows, cols, out);
}
int32_t bal_median_int32(const int32_t *in, uint32_t rows, uint32_t cols, int32_t *out) {
    return median3x3(in, rows, cols, out);
}

int32_t bal_median_small_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    return median_cross(in, rows, cols, out);
}
int32_t bal_median_small_int8(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out) {
    return median_cross(in, rows, cols, out);
}
int32_t bal_median_small_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, uint16_t *out) {
    return median_cross(in, rows, cols, out);
}
int32_t bal_median_small_int16(const int16_t *in, uint32_t rows, uint32_t cols, int16_t *out) {
    return median_cross(in, rows, cols, out);
}
int32_t bal_median_small_uint32(const uint32_t *in, uint32_t rows, uint32_t cols, uint32_t *out) {
    return median_cross(in, rows, cols, out);
}
int32_t bal_median_small_int32(const int32_t *in, uint32_t rows, uint32_t cols, int32_t *out) {
    return median_cross(in, rows, cols, out);
}

void bal_median_pixel(const uint8_t *in, uint32_t rows, uint32_t cols, uint32_t y, uint32_t x, uint8_t *out) {
    // Compared in 64 bits so that rows or cols of 0 cannot wrap into a bound that lets a
    // pixel outside the image through.
    if (y == 0 || uint64_t(y) + 1 >= rows || x == 0 || uint64_t(x) + 1 >= cols) return;
    const size_t n = cols;
    const uint8_t *c = in + size_t(y) * n + x;
    uint8_t lo[3], mi[3], hi[3];
    for (int r = 0; r < 3; ++r) {
        const uint8_t *line = c + (r - 1) * ptrdiff_t(n);
        const uint8_t p = std::min(line[-1], line[0]), q = std::max(line[-1], line[0]);
        lo[r] = std::min(p, line[1]);
        hi[r] = std::max(q, line[1]);
        mi[r] = std::max(p, std::min(q, line[1]));
    }
    const uint8_t max_lo = std::max(std::max(lo[0], lo[1]), lo[2]);
    const uint8_t min_hi = std::min(std::min(hi[0], hi[1]), hi[2]);
    out[size_t(y) * n + x] = med3(max_lo, med3(mi[0], mi[1], mi[2]), min_hi);
}
