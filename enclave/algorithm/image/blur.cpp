// 3 x 3 box and binomial blurs, their upsampling, vertical and frame variants, and the
// selective mean.
//
// All 3 x 3 kernels walk the image top to bottom keeping a copy of the previous and of the
// current input row, and read the row below straight from the input. Output row y is written
// only after input row y has been copied, so the output may be the input buffer.
//
// Images below 2 x 2 follow the same clipped-window rule as every border pixel does: cells
// outside the image take no part and the divisor is the weight of the cells inside (a 1 x 1
// image is returned unchanged, a single row is blurred along the row only).

#include "bal_blur.h"

#include <string.h>

#include "bal_image.h"
#include "detail/row_walker.h"
#include "lib_memory.h"

namespace {

using halvo::detail::walk_rows;

// Window sums: wide enough that no 3 x 3 sum of the pixel type can wrap. The 8-bit members
// stay in 16 bits (at most 16 x 255), which doubles the vector lanes of the hot loops; the
// 32-bit members sum in 64 bits everywhere, so their results are exact for every input.
template <class P>
using Sum = typename halvo::detail::Wide<P, 16>::type;

enum class Kind { box, binomial, upsample };

// Weight of the centre row or column and of its neighbours: 1-1-1 or 1-2-1.
constexpr int centre_weight(Kind k) { return k == Kind::box ? 1 : 2; }
// Total weight of a line of 3 cells with `present` of the outer two inside the image.
constexpr int line_weight(Kind k, int present) { return centre_weight(k) + present; }

// One output row from the copy m of its input row and the NN (0..2) neighbour rows inside
// the image, n1 and n2. Column sums run down the rows first; each output pixel then adds the
// sums of its (clipped) three columns and divides, truncating toward zero.
template <class P, Kind K, int NN>
void blur_row(const P *__restrict m, const P *__restrict n1, const P *__restrict n2, P *__restrict out, uint32_t cols,
              bool last_row_even) {
    using A = Sum<P>;
    constexpr int cw = centre_weight(K);
    auto column = [&](uint32_t x) -> A {
        A s = A(m[x]) * cw;
        if constexpr (NN >= 1) s += A(n1[x]);
        if constexpr (NN >= 2) s += A(n2[x]);
        return s;
    };
    // Divisors of the three pixel classes. Box and binomial: row weight x column weight.
    // Upsample: 4 everywhere, halved on a last row of even count and on a last column of
    // even count (so the bottom-right corner of an even x even field is not divided).
    constexpr A rw = line_weight(K, NN);
    constexpr A div_inner_c = K == Kind::upsample ? 4 : rw * line_weight(K, 2);
    const A div_inner = K == Kind::upsample && last_row_even ? 2 : div_inner_c;
    const A div_left = K == Kind::upsample ? div_inner : rw * A(line_weight(K, 1));
    const A div_right = K == Kind::upsample ? (cols % 2 == 0 ? div_inner / 2 : div_inner) : div_left;
    const A div_single = K == Kind::upsample ? div_inner : rw * A(line_weight(K, 0));

    auto store = [](A v) { return static_cast<P>(v); };  // upsample wraps into int8 by design

    if (cols == 1) {
        out[0] = store(column(0) * cw / div_single);
        return;
    }
    out[0] = store((column(0) * cw + column(1)) / div_left);

    // Inner pixels in chunks: column sums once per column, then the horizontal pass. Plain
    // indexed loops (no captured pointers) so that both vectorise.
    constexpr uint32_t kChunk = 512;
    A cs[kChunk + 2];
    for (uint32_t x0 = 1; x0 + 1 < cols; x0 += kChunk) {
        const uint32_t x1 = x0 + kChunk < cols - 1 ? x0 + kChunk : cols - 1;
        const uint32_t n = x1 - x0;
        const P *mc = m + x0 - 1;
        const P *c1 = n1 + (NN >= 1 ? x0 - 1 : 0);
        const P *c2 = n2 + (NN >= 2 ? x0 - 1 : 0);
        for (uint32_t i = 0; i < n + 2; ++i) {
            A v = A(A(mc[i]) * cw);
            if constexpr (NN >= 1) v = A(v + A(c1[i]));
            if constexpr (NN >= 2) v = A(v + A(c2[i]));
            cs[i] = v;
        }
        P *o = out + x0;
        if (K == Kind::upsample && last_row_even) {
            for (uint32_t i = 0; i < n; ++i) o[i] = store(A(cs[i] + cs[i + 1] * cw + cs[i + 2]) / A(2));
        } else {
            for (uint32_t i = 0; i < n; ++i) o[i] = store(A(cs[i] + cs[i + 1] * cw + cs[i + 2]) / div_inner_c);
        }
    }
    out[cols - 1] = store((column(cols - 2) + column(cols - 1) * cw) / div_right);
}

template <class P, Kind K>
int32_t blur3x3(const P *in, uint32_t rows, uint32_t cols, P *out) {
    if (rows == 0 || cols == 0) return BAL_OK;
    const bool rows_even = rows % 2 == 0;
    return walk_rows(in, rows, cols, out, [&](uint32_t y, const P *above, const P *mid, const P *below, P *dst) {
        const bool last_even = rows_even && y + 1 == rows;
        if (above && below)
            blur_row<P, K, 2>(mid, above, below, dst, cols, last_even);
        else if (above || below)
            blur_row<P, K, 1>(mid, above ? above : below, nullptr, dst, cols, last_even);
        else
            blur_row<P, K, 0>(mid, nullptr, nullptr, dst, cols, last_even);
    });
}

}  // namespace

int32_t bal_blur_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    return blur3x3<uint8_t, Kind::box>(in, rows, cols, out);
}
int32_t bal_blur_int8(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out) {
    return blur3x3<int8_t, Kind::box>(in, rows, cols, out);
}
int32_t bal_blur_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, uint16_t *out) {
    return blur3x3<uint16_t, Kind::box>(in, rows, cols, out);
}
int32_t bal_blur_int16(const int16_t *in, uint32_t rows, uint32_t cols, int16_t *out) {
    return blur3x3<int16_t, Kind::box>(in, rows, cols, out);
}
int32_t bal_blur_int32(const int32_t *in, uint32_t rows, uint32_t cols, int32_t *out) {
    return blur3x3<int32_t, Kind::box>(in, rows, cols, out);
}

int32_t bal_blur_weighted_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    return blur3x3<uint8_t, Kind::binomial>(in, rows, cols, out);
}
int32_t bal_blur_weighted_int8(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out) {
    return blur3x3<int8_t, Kind::binomial>(in, rows, cols, out);
}
int32_t bal_blur_weighted_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, uint16_t *out) {
    return blur3x3<uint16_t, Kind::binomial>(in, rows, cols, out);
}
int32_t bal_blur_weighted_int16(const int16_t *in, uint32_t rows, uint32_t cols, int16_t *out) {
    return blur3x3<int16_t, Kind::binomial>(in, rows, cols, out);
}
int32_t bal_blur_weighted_int32(const int32_t *in, uint32_t rows, uint32_t cols, int32_t *out) {
    return blur3x3<int32_t, Kind::binomial>(in, rows, cols, out);
}

int32_t bal_blur_weighted_int8_upsample(const int8_t *in, uint32_t rows, uint32_t cols, int8_t *out) {
    return blur3x3<int8_t, Kind::upsample>(in, rows, cols, out);
}

int32_t bal_blur_vertically_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint32_t flags, uint8_t *out) {
    if (rows == 0 || cols == 0) return BAL_OK;
    return walk_rows(in, rows, cols, out,
                     [&](uint32_t y, const uint8_t *above, const uint8_t *mid, const uint8_t *below, uint8_t *dst) {
                         const uint32_t bit = y % 2 == 0 ? BAL_BLUR_EVEN_ROWS : BAL_BLUR_ODD_ROWS;
                         // Rounded down; a lone row has no vertical neighbour and is copied.
                         if (!(flags & bit) || (!above && !below)) {
                             memcpy(dst, mid, cols);
                         } else if (above && below) {
                             for (uint32_t x = 0; x < cols; ++x)
                                 dst[x] = uint8_t((above[x] + 2 * mid[x] + below[x]) / 4);
                         } else {
                             const uint8_t *other = above ? above : below;
                             for (uint32_t x = 0; x < cols; ++x) dst[x] = uint8_t((mid[x] + other[x]) / 2);
                         }
                     });
}

int32_t bal_blur_edge_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint32_t frame_width, uint8_t outside,
                            uint8_t *out) {
    if (frame_width == 0 || rows == 0 || cols == 0) return BAL_OK;
    const uint64_t n = frame_width;
    const uint32_t edge_col = 3u * outside;  // a column entirely outside the image
    return walk_rows(in, rows, cols, out,
                     [&](uint32_t y, const uint8_t *above, const uint8_t *mid, const uint8_t *below, uint8_t *dst) {
                         auto column = [&](uint32_t x) -> uint32_t {
                             return uint32_t(above ? above[x] : outside) + mid[x] + (below ? below[x] : outside);
                         };
                         auto pixel = [&](uint32_t x) {
                             const uint32_t left = x ? column(x - 1) : edge_col;
                             const uint32_t right = x + 1 < cols ? column(x + 1) : edge_col;
                             dst[x] = uint8_t((left + column(x) + right) / 9);  // rounded down
                         };
                         const bool whole_row = y < n || y + n >= rows;
                         if (whole_row || 2 * n >= cols) {
                             for (uint32_t x = 0; x < cols; ++x) pixel(x);
                             return;
                         }
                         // Frame columns only: x < n and x >= cols - n (here 2n < cols).
                         for (uint32_t x = 0; x < n; ++x) pixel(x);
                         for (uint32_t x = uint32_t(cols - n); x < cols; ++x) pixel(x);
                     });
}

int32_t bal_blur_selective_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t radius, uint8_t threshold,
                                 uint8_t *out) {
    if (rows == 0 || cols == 0) return BAL_OK;
    const size_t r = radius;
    const size_t prow = size_t(cols) + 2 * r;
    const size_t prows = size_t(rows) + 2 * r;
    if (prows > SIZE_MAX / prow) return BAL_NO_MEMORY;
    auto *pad = static_cast<uint8_t *>(lib_malloc(prows * prow));
    if (!pad) return BAL_NO_MEMORY;
    memset(pad, 255, prows * prow);
    for (size_t y = 0; y < rows; ++y) memcpy(pad + (y + r) * prow + r, in + y * cols, cols);

    const size_t side = 2 * r + 1;
    for (size_t y = 0; y < rows; ++y) {
        for (size_t x = 0; x < cols; ++x) {
            const uint8_t *window = pad + y * prow + x;  // top-left cell of the window
            const int c = window[r * prow + r];
            uint32_t sum = 0, count = 0;  // at most 511^2 cells of 255: fits 32 bits
            for (size_t wy = 0; wy < side; ++wy) {
                const uint8_t *line = window + wy * prow;
                for (size_t wx = 0; wx < side; ++wx) {
                    const int v = line[wx];
                    const int d = v > c ? v - c : c - v;
                    if (d <= threshold) {
                        sum += uint32_t(v);
                        ++count;
                    }
                }
            }
            out[y * cols + x] = uint8_t(sum / count);  // count >= 1: the centre always counts
        }
    }
    lib_free(pad);
    return BAL_OK;
}
