#include "bal_scale.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <optional>
#include <type_traits>

#include "bal_image.h"
#include "detail/scratch.h"
#include "lib_memory.h"

namespace {

using halvo::detail::Scratch;

// ---------------------------------------------------------------------------------------------
// Bilinear resampling (16.16 positions, 1/256 weights)

// Direct form, used when the scratch of the separable form is not available. Output columns
// are processed in strips so that the column index/weight table lives on the stack.
constexpr uint32_t kStrip = 512;

void resample_direct(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst, uint32_t dst_rows,
                     uint32_t dst_cols, uint32_t step_y, uint32_t step_x) {
    uint32_t x0[kStrip];
    uint32_t x1[kStrip];
    uint16_t wx[kStrip];
    for (uint32_t j0 = 0; j0 < dst_cols; j0 += kStrip) {
        const uint32_t n = dst_cols - j0 < kStrip ? dst_cols - j0 : kStrip;
        uint32_t X = step_x / 2 + j0 * step_x;
        for (uint32_t k = 0; k < n; ++k, X += step_x) {
            x0[k] = X >> 16;
            // The second neighbour has weight 0 whenever it would lie past the last column
            // (single-column sources); pointing it at the first keeps every read inside.
            x1[k] = x0[k] + 1 < cols ? x0[k] + 1 : x0[k];
            wx[k] = uint16_t((X & 0xFFFF) >> 8);
        }
        uint32_t Y = step_y / 2;
        for (uint32_t i = 0; i < dst_rows; ++i, Y += step_y) {
            const uint32_t y0 = Y >> 16;
            const uint32_t y1 = y0 + 1 < rows ? y0 + 1 : y0;
            const uint32_t wy = (Y & 0xFFFF) >> 8;
            const uint8_t *r0 = src + size_t(y0) * cols;
            const uint8_t *r1 = src + size_t(y1) * cols;
            uint8_t *out = dst + size_t(i) * dst_cols + j0;
            for (uint32_t k = 0; k < n; ++k) {
                const uint32_t w = wx[k];
                const uint32_t top = (256 - w) * r0[x0[k]] + w * r0[x1[k]];
                const uint32_t bottom = (256 - w) * r1[x0[k]] + w * r1[x1[k]];
                out[k] = uint8_t(((256 - wy) * top + wy * bottom) >> 16);
            }
        }
    }
}

// Column tap: first source column and the weights of it and its right neighbour (1/256).
struct Tap {
    uint32_t x0;
    uint16_t w0, w1;
};

// Separable form: each output row first blends its two source rows into one row of 16-bit
// sums (256 - wy) * r0 + wy * r1 (at most 65280), then blends neighbouring sums with the
// column table. (256 - wx) * v0 + wx * v1 multiplies out to the four-weight sum, so the
// truncating >> 16 gives exactly the direct form's value.
void resample_bilinear(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst, uint32_t dst_rows,
                       uint32_t dst_cols) {
    // Steps between pixel centres; the products are unsigned 32-bit as the stored values
    // expect (they cannot wrap below 65537 source rows or columns).
    const uint32_t step_y = ((rows - 1) * 65536u) / dst_rows;
    const uint32_t step_x = ((cols - 1) * 65536u) / dst_cols;

    // One extra sum past the last column: a single-column source's second neighbour, weight 0.
    Scratch<Tap> tap_table(dst_cols);
    Scratch<uint16_t> sum_row(size_t(cols) + 1);
    if (!tap_table || !sum_row) {
        resample_direct(src, rows, cols, dst, dst_rows, dst_cols, step_y, step_x);
        return;
    }
    Tap *taps = tap_table.get();
    uint16_t *sums = sum_row.get();
    uint32_t X = step_x / 2;
    for (uint32_t j = 0; j < dst_cols; ++j, X += step_x) {
        const uint32_t w = (X & 0xFFFF) >> 8;
        taps[j] = {X >> 16, uint16_t(256 - w), uint16_t(w)};
    }
    sums[cols] = 0;
    // Only the source columns some sample touches need a sum.
    const uint32_t c_lo = taps[0].x0;
    const uint32_t c_hi = taps[dst_cols - 1].x0 + 1 < cols ? taps[dst_cols - 1].x0 + 1 : cols - 1;

    uint32_t Y = step_y / 2;
    uint32_t last_y0 = UINT32_MAX, last_wy = 0;
    for (uint32_t i = 0; i < dst_rows; ++i, Y += step_y) {
        const uint32_t y0 = Y >> 16;
        const uint32_t wy = (Y & 0xFFFF) >> 8;
        if (y0 != last_y0 || wy != last_wy) {
            const uint8_t *r0 = src + size_t(y0) * cols;
            // A zero weight never reads the next row (it may not exist).
            const uint8_t *r1 = wy ? r0 + cols : r0;
            const uint16_t a = uint16_t(256 - wy), b = uint16_t(wy);
            for (uint32_t x = c_lo; x <= c_hi; ++x) sums[x] = uint16_t(a * r0[x] + b * r1[x]);
            last_y0 = y0;
            last_wy = wy;
        }
        uint8_t *out = dst + size_t(i) * dst_cols;
        for (uint32_t j = 0; j < dst_cols; ++j) {
            const Tap t = taps[j];
            const uint16_t *v = sums + t.x0;
            out[j] = uint8_t((uint32_t(t.w0) * v[0] + uint32_t(t.w1) * v[1]) >> 16);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Smoothing halving

// 16 bits for the 8-bit members (every sum is at most 16 x 255 in magnitude), so that rows run in
// 16-bit lanes.
template <typename T>
using acc_t = std::conditional_t<sizeof(T) == 1, std::conditional_t<std::is_signed_v<T>, int16_t, uint16_t>,
                                 std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>>;

// Smooths source row y into out (columns 0..n-1), given the 1-2-1 column sums of that row
// (or the 2-1 sums of a border row) in col. Interior columns divide by 16 (a shift: arithmetic
// for the signed members), border columns by 12 (9 in a border row's corners), truncating.
template <typename T>
void smooth_row(const acc_t<T> *col, uint32_t cols, uint32_t n, bool border_row, T *out) {
    using A = acc_t<T>;
    const A edge_div = border_row ? 9 : 12;
    const A left = (2 * col[0] + col[1]) / edge_div;
    out[0] = T(left);
    const uint32_t end = n < cols - 1 ? n : cols - 1;  // columns 1 .. end - 1 (a plain count vectorises)
    if (border_row) {
        for (uint32_t x = 1; x < end; ++x) out[x] = T((col[x - 1] + 2 * col[x] + col[x + 1]) / A(12));
    } else {
        for (uint32_t x = 1; x < end; ++x) out[x] = T((col[x - 1] + 2 * col[x] + col[x + 1]) >> 4);
    }
    if (n == cols) out[cols - 1] = T((2 * col[cols - 1] + col[cols - 2]) / edge_div);
}

template <typename T>
void column_sums(const T *src, uint32_t rows, uint32_t cols, uint32_t y, acc_t<T> *col) {
    using A = acc_t<T>;
    const T *c = src + size_t(y) * cols;
    if (y == 0 || y == rows - 1) {
        const T *nb = y == 0 ? c + cols : c - cols;
        for (uint32_t x = 0; x < cols; ++x) col[x] = 2 * A(c[x]) + A(nb[x]);
    } else {
        const T *a = c - cols;
        const T *b = c + cols;
        for (uint32_t x = 0; x < cols; ++x) col[x] = A(a[x]) + 2 * A(c[x]) + A(b[x]);
    }
}

template <typename T>
int32_t scale_down_2(const T *src, uint32_t rows, uint32_t cols, T *dst) {
    using A = acc_t<T>;
    if (rows < 2 || cols < 2) return BAL_OUT_OF_RANGE;
    // Four rolling rows: the column sums and the smoothed values of the two source rows that
    // feed one output row.
    Scratch<A> g0(cols), g1(cols);
    Scratch<T> g2(cols), g3(cols);
    if (!g0 || !g1 || !g2 || !g3) return BAL_NO_MEMORY;
    A *col[2] = {g0.get(), g1.get()};
    T *smooth[2] = {g2.get(), g3.get()};

    const uint32_t out_rows = rows / 2;
    const uint32_t out_cols = cols / 2;
    // Only the columns that feed a 2x2 mean are smoothed; an odd last column (and an odd last
    // row) only takes part in its neighbour's window.
    const uint32_t n = 2 * out_cols;
    for (uint32_t i = 0; i < out_rows; ++i) {
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t y = 2 * i + k;
            column_sums(src, rows, cols, y, col[k]);
            smooth_row<T>(col[k], cols, n, y == 0 || y == rows - 1, smooth[k]);
        }
        T *out = dst + size_t(i) * out_cols;
        const T *a = smooth[0];
        const T *b = smooth[1];
        for (uint32_t j = 0; j < out_cols; ++j) {
            out[j] = T((A(a[2 * j]) + A(a[2 * j + 1]) + A(b[2 * j]) + A(b[2 * j + 1])) >> 2);
        }
    }
    return BAL_OK;
}

// ---------------------------------------------------------------------------------------------
// Block-field up-scaling

struct UpGeometry {
    int32_t h;        // half block: the first block centre
    int32_t inner_r;  // h + (rows - 1) * n: first row past the interpolated band
    int32_t inner_c;
};

bool up_geometry(int32_t field_rows, int32_t field_cols, int32_t n, int32_t dst_rows, int32_t dst_cols, UpGeometry &g) {
    if (field_rows < 2 || field_cols < 2 || n < 1) return false;
    const int64_t h = n / 2;
    const int64_t inner_r = h + int64_t(field_rows - 1) * n;
    const int64_t inner_c = h + int64_t(field_cols - 1) * n;
    if (inner_r > dst_rows || inner_c > dst_cols) return false;
    g = {int32_t(h), int32_t(inner_r), int32_t(inner_c)};
    return true;
}

// Margins: the rows of the interpolated band take their first and last interpolated value out
// to the sides; the rows above and below copy the band's first and last row.
template <typename T>
void fill_margins(T *dst, int32_t rows, int32_t cols, const UpGeometry &g) {
    for (int32_t y = g.h; y < g.inner_r; ++y) {
        T *row = dst + size_t(y) * cols;
        for (int32_t x = 0; x < g.h; ++x) row[x] = row[g.h];
        for (int32_t x = g.inner_c; x < cols; ++x) row[x] = row[g.inner_c - 1];
    }
    const T *first = dst + size_t(g.h) * cols;
    const T *last = dst + size_t(g.inner_r - 1) * cols;
    for (int32_t y = 0; y < g.h; ++y) memcpy(dst + size_t(y) * cols, first, size_t(cols) * sizeof(T));
    for (int32_t y = g.inner_r; y < rows; ++y) memcpy(dst + size_t(y) * cols, last, size_t(cols) * sizeof(T));
}

// Interpolation of the cells between block centres. value = ((n-m)((n-l)a + l b) +
// m((n-l)d + l e)) / n^2, a signed division truncating toward zero; it is evaluated as
// ((n-l) left + l right) / n^2 with left = (n-m)a + m d, right = (n-m)b + m e, the same integer.
// N > 0 fixes the block size at compile time so that the division becomes a multiplication;
// N = 0 is the generic form, in 64-bit so that no block size overflows.
template <typename T, typename A, int N>
void interpolate_cells(const T *field, int32_t field_rows, int32_t field_cols, int32_t n_arg, T *dst, int32_t cols,
                       const UpGeometry &g) {
    const A n = N ? A(N) : A(n_arg);
    const A nn = n * n;
    for (int32_t r = 0; r + 1 < field_rows; ++r) {
        const T *f0 = field + size_t(r) * field_cols;
        const T *f1 = f0 + field_cols;
        for (A m = 0; m < n; ++m) {
            T *out = dst + size_t(g.h + r * int32_t(n) + int32_t(m)) * cols + g.h;
            for (int32_t c = 0; c + 1 < field_cols; ++c) {
                const A left = (n - m) * A(f0[c]) + m * A(f1[c]);
                const A right = (n - m) * A(f0[c + 1]) + m * A(f1[c + 1]);
                T *cell = out + size_t(c) * size_t(n);
                for (A l = 0; l < n; ++l) cell[l] = T(((n - l) * left + l * right) / nn);
            }
        }
    }
}

#if defined(__SSE2__)
// Division of x in 0 .. 255 n^2 by n^2 as (x M) >> (16 + S) with a 16-bit multiplier: the
// smallest shift whose rounded-up multiplier is exact over that whole range, checked at compile
// time.
struct Reciprocal {
    uint16_t m;
    int s;
};
constexpr Reciprocal reciprocal_of(uint32_t d) {
    for (int s = 0; s < 16; ++s) {
        const uint64_t m = ((uint64_t(1) << (16 + s)) + d - 1) / d;
        if (m > 0xFFFF) break;
        bool exact = true;
        for (uint32_t x = 0; x <= 255 * d && exact; ++x) exact = ((x * m) >> (16 + s)) == x / d;
        if (exact) return {uint16_t(m), s};
    }
    return {0, -1};
}

// The unsigned 8-bit form for blocks of at most 16: every numerator is at most n^2 x 255 <
// 2^16, so a cell row is formed in 16-bit lanes, all n columns at once.
template <int N>
void interpolate_cells_u8(const uint8_t *field, int32_t field_rows, int32_t field_cols, uint8_t *dst, int32_t cols,
                          const UpGeometry &g) {
    static_assert(N <= 16 && N * N * 255 < 65536);
    constexpr Reciprocal kDiv = reciprocal_of(N * N);
    static_assert(kDiv.s >= 0);
    // n - l and l for the columns l of a cell (lanes from n on are not stored).
    const __m128i to_left0 = _mm_setr_epi16(N, N - 1, N - 2, N - 3, N - 4, N - 5, N - 6, N - 7);
    const __m128i to_left1 = _mm_setr_epi16(N - 8, N - 9, N - 10, N - 11, N - 12, N - 13, N - 14, N - 15);
    const __m128i to_right0 = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i to_right1 = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i m = _mm_set1_epi16(int16_t(kDiv.m));
    for (int32_t r = 0; r + 1 < field_rows; ++r) {
        const uint8_t *f0 = field + size_t(r) * field_cols;
        const uint8_t *f1 = f0 + field_cols;
        for (int k = 0; k < N; ++k) {
            uint8_t *out = dst + size_t(g.h + r * N + k) * cols + g.h;
            __m128i left = _mm_set1_epi16(int16_t((N - k) * f0[0] + k * f1[0]));
            for (int32_t c = 0; c + 1 < field_cols; ++c) {
                const __m128i right = _mm_set1_epi16(int16_t((N - k) * f0[c + 1] + k * f1[c + 1]));
                auto lanes = [&](__m128i tl, __m128i tr) {
                    const __m128i x = _mm_add_epi16(_mm_mullo_epi16(tl, left), _mm_mullo_epi16(tr, right));
                    return _mm_srli_epi16(_mm_mulhi_epu16(x, m), kDiv.s);
                };
                const __m128i lo = lanes(to_left0, to_right0);
                const __m128i hi = N > 8 ? lanes(to_left1, to_right1) : _mm_setzero_si128();
                const __m128i bytes = _mm_packus_epi16(lo, hi);
                memcpy(out + size_t(c) * N, &bytes, N);
                left = right;
            }
        }
    }
}
#endif

template <typename T>
void scale_up_bilinear(const T *field, int32_t field_rows, int32_t field_cols, int32_t n, T *dst, int32_t rows,
                       int32_t cols) {
    UpGeometry g;
    if (!up_geometry(field_rows, field_cols, n, rows, cols, g)) return;
    constexpr bool is_signed = std::is_signed_v<T>;
    using A32 = std::conditional_t<is_signed, int32_t, uint32_t>;
    using A64 = std::conditional_t<is_signed, int64_t, uint64_t>;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, uint8_t>) {
        using Cells = void (*)(const uint8_t *, int32_t, int32_t, uint8_t *, int32_t, const UpGeometry &);
        const Cells cells = n == 6    ? interpolate_cells_u8<6>
                            : n == 8  ? interpolate_cells_u8<8>
                            : n == 12 ? interpolate_cells_u8<12>
                            : n == 16 ? interpolate_cells_u8<16>
                                      : nullptr;
        if (cells) {
            cells(field, field_rows, field_cols, dst, cols, g);
            return fill_margins(dst, rows, cols, g);
        }
    }
#endif
    switch (n) {
        case 6:
            interpolate_cells<T, A32, 6>(field, field_rows, field_cols, n, dst, cols, g);
            break;
        case 8:
            interpolate_cells<T, A32, 8>(field, field_rows, field_cols, n, dst, cols, g);
            break;
        case 12:
            interpolate_cells<T, A32, 12>(field, field_rows, field_cols, n, dst, cols, g);
            break;
        case 16:
            interpolate_cells<T, A32, 16>(field, field_rows, field_cols, n, dst, cols, g);
            break;
        default:
            interpolate_cells<T, A64, 0>(field, field_rows, field_cols, n, dst, cols, g);
            break;
    }
    fill_margins(dst, rows, cols, g);
}

// Shorter-arc direction from u toward v on the circle of byte angles: values exactly half a
// turn apart go through the wrap (upward from the larger, downward from the smaller).
struct Arc {
    uint32_t from;
    uint32_t length;
    bool up;
};

inline Arc arc(uint32_t u, uint32_t v) {
    if (v >= u) {
        const bool up = v - u < 128;
        return {u, up ? v - u : 256 - (v - u), up};
    }
    const bool up = u - v >= 128;
    return {u, up ? 256 - (u - v) : u - v, up};
}

// k/n of the way along the arc: the step floor(k * length / n) truncates; the result wraps
// modulo 256.
inline uint8_t arc_at(const Arc &a, uint32_t k, uint32_t n) {
    const uint32_t delta = (k * a.length) / n;
    return uint8_t(a.up ? a.from + delta : a.from - delta);
}

// N > 0 fixes the block size at compile time (the divisions become multiplications).
template <int N>
void cyclic_cells(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t n_arg, uint8_t *dst,
                  int32_t cols, const UpGeometry &g) {
    const uint32_t n = N ? uint32_t(N) : uint32_t(n_arg);
    for (int32_t r = 0; r + 1 < field_rows; ++r) {
        const uint8_t *f0 = field + size_t(r) * field_cols;
        const uint8_t *f1 = f0 + field_cols;
        for (int32_t c = 0; c + 1 < field_cols; ++c) {
            const Arc top = arc(f0[c], f0[c + 1]);
            const Arc bottom = arc(f1[c], f1[c + 1]);
            uint8_t *cell = dst + size_t(g.h + int64_t(r) * n) * cols + g.h + size_t(c) * n;
            // Columns first (top and bottom values at offset l), then down the column from the
            // top value toward the bottom value.
            for (uint32_t l = 0; l < n; ++l) {
                const Arc down = arc(arc_at(top, l, n), arc_at(bottom, l, n));
                for (uint32_t m = 0; m < n; ++m) cell[size_t(m) * cols + l] = arc_at(down, m, n);
            }
        }
    }
}

#if defined(__SSE2__)
// The same cells a row at a time: the arcs down the n columns of a cell first, then each cell
// row from them in 16-bit lanes (steps m x length / n below 128 n, the division an exact
// multiply-high), wrapped to bytes.
template <int N>
void cyclic_cells_rows(const uint8_t *field, int32_t field_rows, int32_t field_cols, uint8_t *dst, int32_t cols,
                       const UpGeometry &g) {
    static_assert(N <= 16);
    constexpr Reciprocal kDiv = reciprocal_of(N);
    static_assert(kDiv.s >= 0);
    const __m128i m = _mm_set1_epi16(int16_t(kDiv.m));
    const __m128i low_byte = _mm_set1_epi16(0xFF);
    for (int32_t r = 0; r + 1 < field_rows; ++r) {
        const uint8_t *f0 = field + size_t(r) * field_cols;
        const uint8_t *f1 = f0 + field_cols;
        for (int32_t c = 0; c + 1 < field_cols; ++c) {
            const Arc top = arc(f0[c], f0[c + 1]);
            const Arc bottom = arc(f1[c], f1[c + 1]);
            // Per column l: where the arc down starts, its length, and its sense (+1 or -1).
            alignas(16) int16_t from[16] = {}, length[16] = {}, sense[16] = {};
            for (uint32_t l = 0; l < uint32_t(N); ++l) {
                const Arc down = arc(arc_at(top, l, N), arc_at(bottom, l, N));
                from[l] = int16_t(down.from);
                length[l] = int16_t(down.length);
                sense[l] = int16_t(down.up ? 1 : -1);
            }
            uint8_t *cell = dst + size_t(g.h + int64_t(r) * N) * cols + g.h + size_t(c) * N;
            for (int half = 0; half < (N > 8 ? 2 : 1); ++half) {
                const __m128i f = _mm_load_si128(reinterpret_cast<const __m128i *>(from + 8 * half));
                const __m128i len = _mm_load_si128(reinterpret_cast<const __m128i *>(length + 8 * half));
                const __m128i sg = _mm_load_si128(reinterpret_cast<const __m128i *>(sense + 8 * half));
                const int width = N > 8 ? (half ? N - 8 : 8) : N;
                for (int k = 0; k < N; ++k) {
                    const __m128i step = _mm_mullo_epi16(len, _mm_set1_epi16(int16_t(k)));
                    const __m128i delta = _mm_srli_epi16(_mm_mulhi_epu16(step, m), kDiv.s);
                    const __m128i v = _mm_and_si128(_mm_add_epi16(f, _mm_mullo_epi16(delta, sg)), low_byte);
                    const __m128i bytes = _mm_packus_epi16(v, v);
                    memcpy(cell + size_t(k) * cols + 8 * half, &bytes, size_t(width));
                }
            }
        }
    }
}
#endif

void scale_up_cyclic(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t n, uint8_t *dst,
                     int32_t rows, int32_t cols, const UpGeometry &g) {
    switch (n) {
#if defined(__SSE2__)
        case 6:
            cyclic_cells_rows<6>(field, field_rows, field_cols, dst, cols, g);
            break;
        case 12:
            cyclic_cells_rows<12>(field, field_rows, field_cols, dst, cols, g);
            break;
#else
        case 6:
            cyclic_cells<6>(field, field_rows, field_cols, n, dst, cols, g);
            break;
        case 12:
            cyclic_cells<12>(field, field_rows, field_cols, n, dst, cols, g);
            break;
#endif
        default:
            cyclic_cells<0>(field, field_rows, field_cols, n, dst, cols, g);
            break;
    }
    fill_margins(dst, rows, cols, g);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void bal_scale_bilinear(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst, uint32_t dst_rows,
                        uint32_t dst_cols) {
    if (dst_rows == rows && dst_cols == cols) {
        memcpy(dst, src, size_t(rows) * cols);
        return;
    }
    if (dst_rows == 0 || dst_cols == 0 || rows == 0 || cols == 0) return;
    if (uint64_t(rows) == 2 * uint64_t(dst_rows) && uint64_t(cols) == 2 * uint64_t(dst_cols)) {
        for (uint32_t i = 0; i < dst_rows; ++i) {
            const uint8_t *a = src + size_t(2 * i) * cols;
            const uint8_t *b = a + cols;
            uint8_t *out = dst + size_t(i) * dst_cols;
            for (uint32_t j = 0; j < dst_cols; ++j) {
                out[j] = uint8_t((uint32_t(a[2 * j]) + a[2 * j + 1] + b[2 * j] + b[2 * j + 1]) >> 2);
            }
        }
        return;
    }
    // Large reductions in both directions: halve with smoothing while both sides stay more than
    // twice the target. Each half replaces the previous one. Without memory for a half the
    // resampling proceeds from the best image already made, so the destination is always filled.
    const uint8_t *cur = src;
    uint32_t cur_rows = rows;
    uint32_t cur_cols = cols;
    // Two slots used in turn: the newest half and the one it was made from.
    std::optional<Scratch<uint8_t>> halves[2];
    for (int k = 0; uint64_t(cur_rows) > 2 * uint64_t(dst_rows) && uint64_t(cur_cols) > 2 * uint64_t(dst_cols);
         k ^= 1) {
        const uint32_t half_rows = cur_rows / 2;
        const uint32_t half_cols = cur_cols / 2;
        halves[k].emplace(size_t(half_rows) * half_cols);
        uint8_t *half = halves[k]->get();
        if (!half || bal_scale_down_bilinear_2_uint8(cur, cur_rows, cur_cols, half) != BAL_OK) break;
        halves[k ^ 1].reset();
        cur = half;
        cur_rows = half_rows;
        cur_cols = half_cols;
    }
    resample_bilinear(cur, cur_rows, cur_cols, dst, dst_rows, dst_cols);
}

int32_t bal_scale_down_bilinear_2_uint8(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst) {
    return scale_down_2(src, rows, cols, dst);
}
int32_t bal_scale_down_bilinear_2_int8(const int8_t *src, uint32_t rows, uint32_t cols, int8_t *dst) {
    return scale_down_2(src, rows, cols, dst);
}
int32_t bal_scale_down_bilinear_2_uint16(const uint16_t *src, uint32_t rows, uint32_t cols, uint16_t *dst) {
    return scale_down_2(src, rows, cols, dst);
}
int32_t bal_scale_down_bilinear_2_int16(const int16_t *src, uint32_t rows, uint32_t cols, int16_t *dst) {
    return scale_down_2(src, rows, cols, dst);
}

void bal_scale_up_bilinear_uint8(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                 uint8_t *dst, int32_t dst_rows, int32_t dst_cols) {
    scale_up_bilinear(field, field_rows, field_cols, block_size, dst, dst_rows, dst_cols);
}
void bal_scale_up_bilinear_int8(const int8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                int8_t *dst, int32_t dst_rows, int32_t dst_cols) {
    scale_up_bilinear(field, field_rows, field_cols, block_size, dst, dst_rows, dst_cols);
}
void bal_scale_up_bilinear_uint16(const uint16_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                  uint16_t *dst, int32_t dst_rows, int32_t dst_cols) {
    scale_up_bilinear(field, field_rows, field_cols, block_size, dst, dst_rows, dst_cols);
}
void bal_scale_up_bilinear_int16(const int16_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                 int16_t *dst, int32_t dst_rows, int32_t dst_cols) {
    scale_up_bilinear(field, field_rows, field_cols, block_size, dst, dst_rows, dst_cols);
}

int32_t bal_scale_up_bilinear_pad_uint8(const uint8_t *field, int32_t field_rows, int32_t field_cols,
                                        int32_t block_size, uint8_t frame_value, uint8_t *dst, int32_t dst_rows,
                                        int32_t dst_cols) {
    UpGeometry g;
    if (!up_geometry(field_rows, field_cols, block_size, dst_rows, dst_cols, g)) return BAL_OUT_OF_RANGE;
    const int64_t frame_rows = int64_t(field_rows) + 2;
    const int64_t frame_cols = int64_t(field_cols) + 2;
    const int64_t work_rows = int64_t(dst_rows) + 2 * int64_t(block_size);
    const int64_t work_cols = int64_t(dst_cols) + 2 * int64_t(block_size);
    if (frame_rows > INT32_MAX || frame_cols > INT32_MAX || work_rows > INT32_MAX || work_cols > INT32_MAX) {
        return BAL_OUT_OF_RANGE;
    }
    Scratch<uint8_t> frame(size_t(frame_rows * frame_cols));
    Scratch<uint8_t> work(size_t(work_rows) * size_t(work_cols));
    if (!frame || !work) return BAL_NO_MEMORY;
    uint8_t *fr = frame.get();
    memset(fr, frame_value, size_t(frame_rows * frame_cols));
    for (int32_t r = 0; r < field_rows; ++r) {
        memcpy(fr + size_t(r + 1) * size_t(frame_cols) + 1, field + size_t(r) * field_cols, size_t(field_cols));
    }
    uint8_t *wk = work.get();
    bal_scale_up_bilinear_uint8(fr, int32_t(frame_rows), int32_t(frame_cols), block_size, wk, int32_t(work_rows),
                                int32_t(work_cols));
    for (int32_t y = 0; y < dst_rows; ++y) {
        memcpy(dst + size_t(y) * dst_cols, wk + size_t(y + block_size) * size_t(work_cols) + block_size,
               size_t(dst_cols));
    }
    return BAL_OK;
}

void bal_scale_up_bilinear_cyclic(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                  uint8_t *dst, int32_t dst_rows, int32_t dst_cols) {
    UpGeometry g;
    if (!up_geometry(field_rows, field_cols, block_size, dst_rows, dst_cols, g)) return;
    scale_up_cyclic(field, field_rows, field_cols, block_size, dst, dst_rows, dst_cols, g);
}

int32_t bal_scale_up_orientation(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                                 uint8_t *dst, int32_t dst_rows, int32_t dst_cols) {
    UpGeometry g;
    if (!up_geometry(field_rows, field_cols, block_size, dst_rows, dst_cols, g)) return BAL_OUT_OF_RANGE;
    const size_t count = size_t(field_rows) * size_t(field_cols);
    Scratch<uint8_t> angles(count);
    if (!angles) return BAL_NO_MEMORY;
    uint8_t *a = angles.get();
    // Orientations (half turn) to full-turn byte angles, so that the cyclic interpolation
    // treats o and o + 128 alike.
    for (size_t k = 0; k < count; ++k) a[k] = uint8_t(2 * field[k] - 128);
    scale_up_cyclic(a, field_rows, field_cols, block_size, dst, dst_rows, dst_cols, g);
    const size_t pixels = size_t(dst_rows) * size_t(dst_cols);
    for (size_t k = 0; k < pixels; ++k) dst[k] = uint8_t((dst[k] >> 1) + 64);
    return BAL_OK;
}

uint8_t *bal_scale_up_blocks(const uint8_t *field, int32_t field_rows, int32_t field_cols, int32_t block_size,
                             int32_t *out_rows, int32_t *out_cols) {
    if (field_rows <= 0 || field_cols <= 0 || block_size <= 0) return nullptr;
    const int64_t rows = int64_t(field_rows) * block_size;
    const int64_t cols = int64_t(field_cols) * block_size;
    if (rows > INT32_MAX || cols > INT32_MAX) return nullptr;
    auto *out = static_cast<uint8_t *>(lib_malloc(size_t(rows) * size_t(cols)));
    if (!out) return nullptr;
    const size_t n = size_t(block_size);
    for (int32_t r = 0; r < field_rows; ++r) {
        uint8_t *first = out + size_t(r) * n * size_t(cols);
        const uint8_t *f = field + size_t(r) * field_cols;
        for (int32_t c = 0; c < field_cols; ++c) memset(first + size_t(c) * n, f[c], n);
        for (size_t m = 1; m < n; ++m) memcpy(first + m * size_t(cols), first, size_t(cols));
    }
    if (out_rows) *out_rows = int32_t(rows);
    if (out_cols) *out_cols = int32_t(cols);
    return out;
}

void bal_scale_blocks_nearest_neighbour(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t divisor,
                                        uint8_t *dst, uint32_t dst_rows, uint32_t dst_cols, uint32_t multiplier) {
    if (divisor == 0) {
        memset(dst, 0, size_t(dst_rows) * dst_cols);
        return;
    }
    for (uint32_t i = 0; i < dst_rows; ++i) {
        const uint32_t y = (i * multiplier) / divisor;  // unsigned 32-bit, truncated
        uint8_t *out = dst + size_t(i) * dst_cols;
        if (y >= rows) {
            memset(out, 0, dst_cols);
            continue;
        }
        const uint8_t *row = src + size_t(y) * cols;
        for (uint32_t j = 0; j < dst_cols; ++j) {
            const uint32_t x = (j * multiplier) / divisor;
            out[j] = x < cols ? row[x] : 0;
        }
    }
}

int32_t bal_resize_to_500(const uint8_t *src, int32_t rows, int32_t cols, int32_t dpi, uint8_t **out, int32_t *out_rows,
                          int32_t *out_cols) {
    *out = nullptr;
    *out_rows = 0;
    *out_cols = 0;
    // A resolution of 0 would make the step 0 and the output size a division by zero.
    if (dpi <= 0 || rows < 2 || cols < 2) return BAL_OUT_OF_RANGE;
    const int64_t d = int64_t(dpi) * 512 / 500;  // source pixels per output pixel, 1/512 pixel
    if (d == 0) return BAL_OUT_OF_RANGE;
    // The largest count c <= floor(L * 512 / d) with ((c - 1) * d) >> 9 < L - 1, that is
    // (c - 1) * d < (L - 1) * 512: c = ceil((L - 1) * 512 / d). Every sample then has its right
    // and lower neighbour inside the source.
    auto count = [d](int64_t len) {
        const int64_t full = len * 512 / d;
        const int64_t fit = ((len - 1) * 512 + d - 1) / d;
        return full < fit ? full : fit;
    };
    const int64_t n_rows = count(rows);
    const int64_t n_cols = count(cols);
    if (n_rows <= 0 || n_cols <= 0) return BAL_OUT_OF_RANGE;
    if (n_rows > INT32_MAX || n_cols > INT32_MAX || n_rows * n_cols > INT32_MAX) return BAL_OUT_OF_RANGE;
    auto *dst = static_cast<uint8_t *>(lib_malloc(size_t(n_rows * n_cols)));
    if (!dst) return BAL_NO_MEMORY;
    for (int64_t i = 0; i < n_rows; ++i) {
        const int64_t Y = i * d;
        const int32_t ty = int32_t((Y & 511) >> 1);  // 1/256
        const uint8_t *r0 = src + size_t(Y >> 9) * size_t(cols);
        const uint8_t *r1 = r0 + cols;
        uint8_t *o = dst + size_t(i * n_cols);
        int64_t X = 0;
        for (int64_t j = 0; j < n_cols; ++j, X += d) {
            const size_t x0 = size_t(X >> 9);
            const int32_t tx = int32_t((X & 511) >> 1);
            // Differences may be negative: >> 8 is floor division by 256.
            const int32_t top = r0[x0] + (((r0[x0 + 1] - r0[x0]) * tx) >> 8);
            const int32_t bottom = r1[x0] + (((r1[x0 + 1] - r1[x0]) * tx) >> 8);
            o[j] = uint8_t(top + (((bottom - top) * ty) >> 8));
        }
    }
    *out = dst;
    *out_rows = int32_t(n_rows);
    *out_cols = int32_t(n_cols);
    return BAL_OK;
}

int32_t bal_increase_image_size(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst, uint32_t dst_rows,
                                uint32_t dst_cols, uint32_t row_offset, uint32_t col_offset, uint8_t fill) {
    // Sums in 64 bits: an offset near 2^32 must not wrap around into "fits".
    if (uint64_t(rows) + row_offset > dst_rows || uint64_t(cols) + col_offset > dst_cols) return BAL_OUT_OF_RANGE;
    memset(dst, fill, size_t(dst_rows) * dst_cols);
    for (uint32_t y = 0; y < rows; ++y) {
        memcpy(dst + size_t(y + row_offset) * dst_cols + col_offset, src + size_t(y) * cols, cols);
    }
    return BAL_OK;
}
