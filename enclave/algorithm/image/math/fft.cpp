#include "pb_fft.h"

#include <stddef.h>
#include <string.h>

#include <utility>

#include "stream_state.h"

// Every transform is straight-line code for its size: the twiddle stages are expanded at
// compile time over their (r, k) indices, so each constant and each rounding choice is an
// immediate of the generated code and nothing is looked up at run time.

namespace {

// The 1-D cores are written once over a value type V: a plain int32_t for one sequence, or
// a vector of int32 lanes that runs several independent sequences (columns or row pairs of a
// block) through exactly the same operations, lane by lane, so both give the same bits. The
// vector is one register of the target: eight lanes where AVX2 is enabled, four otherwise.
#if defined(__AVX2__)
constexpr int kLanes = 8;
#else
constexpr int kLanes = 4;
#endif
typedef int32_t lanes __attribute__((vector_size(4 * kLanes)));

template <typename V>
struct cpx {
    V re;
    V im;
};

// 1024 cos(j 2pi/32) and 1024 sin(j 2pi/32), rounded; j = 8 (90 degrees) is applied exactly.
constexpr int32_t kCos[19] = {1024, 1004, 946,  851,  724,  569,   392,   200,   0,   -200,
                              -392, -569, -724, -851, -946, -1004, -1024, -1004, -946};
constexpr int32_t kSin[19] = {0,   200, 392, 569, 724, 851, 946, 1004, 1024, 1004,
                              946, 851, 724, 569, 392, 200, 0,   -200, -392};

// Division by 1024: floor (arithmetic shift) or, where the transform prescribes it, the
// ceiling form -((-v) >> 10).
template <bool Ceil, typename V>
inline V shr10(V v) {
    if constexpr (Ceil)
        return -((-v) >> 10);
    else
        return v >> 10;
}

// z * e^(-i theta_J): P = a C + b S, Q = b C - a S, each / 1024.
template <int J, bool CeilRe, bool CeilIm, typename V>
inline cpx<V> twiddle(cpx<V> z) {
    if constexpr (J == 0) {
        return z;
    } else if constexpr (J == 8) {
        return {z.im, -z.re};
    } else {
        constexpr int32_t c = kCos[J];
        constexpr int32_t s = kSin[J];
        return {shr10<CeilRe>(z.re * c + z.im * s), shr10<CeilIm>(z.im * c - z.re * s)};
    }
}

template <typename V>
inline cpx<V> shr1(cpx<V> z) {
    return {z.re >> 1, z.im >> 1};
}
template <typename V>
inline cpx<V> add(cpx<V> a, cpx<V> b) {
    return {a.re + b.re, a.im + b.im};
}
template <typename V>
inline cpx<V> sub(cpx<V> a, cpx<V> b) {
    return {a.re - b.re, a.im - b.im};
}

// Four-point DFT, the four terms summed and then shifted by 2 once:
// o[q] = (a + (-i)^q b + (-i)^2q c + (-i)^3q d) >> 2.
template <typename V>
inline void radix4(cpx<V> a, cpx<V> b, cpx<V> c, cpx<V> d, cpx<V> &o0, cpx<V> &o1, cpx<V> &o2, cpx<V> &o3) {
    o0 = {(a.re + b.re + c.re + d.re) >> 2, (a.im + b.im + c.im + d.im) >> 2};
    o1 = {(a.re + b.im - c.re - d.im) >> 2, (a.im - b.re - c.im + d.re) >> 2};
    o2 = {(a.re - b.re + c.re - d.re) >> 2, (a.im - b.im + c.im - d.im) >> 2};
    o3 = {(a.re - b.im - c.re + d.im) >> 2, (a.im + b.re - c.im - d.re) >> 2};
}

// Ceiling-form parts of the twiddle products, by (r, k) of the 16-point step and (s, k)
// of the 32-point step 2, and by k of the 32-point step 3.
constexpr bool ceil16_im(int r, int k) {
    return (r == 3 && k == 1) || (r == 1 && k == 3) || (r == 3 && k == 2) || (r == 2 && k == 3) || (r == 3 && k == 3);
}
constexpr bool ceil32_im(int s, int k) {
    return (s == 3 && k == 1) || (s == 1 && k == 3) || (s == 2 && k == 3) || (s == 3 && k == 3);
}
constexpr bool ceil32_re(int s, int k) { return s == 3 && (k == 2 || k == 3); }
constexpr bool ceil32_final_im(int k) { return k == 5 || k == 6 || k == 7 || k == 12; }
constexpr bool ceil32_final_re(int k) { return k == 13 || k == 14 || k == 15; }

// ---- 16 points: radix 4, then a radix-4 step made of two radix-2 levels ----

template <int K, typename V>
inline void fft16_step(const cpx<V> (&y)[4][4], V *out_re, V *out_im) {
    const cpx<V> t0 = y[0][K];
    const cpx<V> t1 = twiddle<2 * K, false, ceil16_im(1, K)>(y[1][K]);
    const cpx<V> t2 = twiddle<4 * K, false, ceil16_im(2, K)>(y[2][K]);
    const cpx<V> t3 = twiddle<6 * K, false, ceil16_im(3, K)>(y[3][K]);
    const cpx<V> a0 = shr1(add(t0, t2));
    const cpx<V> a1 = shr1(add(t1, t3));
    const cpx<V> b0 = shr1(sub(t0, t2));
    const cpx<V> b1 = shr1(sub(t1, t3));
    out_re[K] = (a0.re + a1.re) >> 1;
    out_im[K] = (a0.im + a1.im) >> 1;
    out_re[K + 8] = (a0.re - a1.re) >> 1;
    out_im[K + 8] = (a0.im - a1.im) >> 1;
    out_re[K + 4] = (b0.re + b1.im) >> 1;  // b0 - i b1
    out_im[K + 4] = (b0.im - b1.re) >> 1;
    out_re[K + 12] = (b0.re - b1.im) >> 1;  // b0 + i b1
    out_im[K + 12] = (b0.im + b1.re) >> 1;
}

template <typename V, size_t... K>
inline void fft16_steps(const cpx<V> (&y)[4][4], V *out_re, V *out_im, std::index_sequence<K...>) {
    (fft16_step<K>(y, out_re, out_im), ...);
}

template <typename V>
inline void fft16(const V *in_re, const V *in_im, V *out_re, V *out_im) {
    cpx<V> y[4][4];
    for (int r = 0; r < 4; ++r)
        radix4<V>({in_re[r], in_im[r]}, {in_re[r + 4], in_im[r + 4]}, {in_re[r + 8], in_im[r + 8]},
                  {in_re[r + 12], in_im[r + 12]}, y[r][0], y[r][1], y[r][2], y[r][3]);
    fft16_steps(y, out_re, out_im, std::make_index_sequence<4>{});
}

// ---- 32 points: radix 4, two 16-point halves, one radix-2 combination ----

template <int K, typename V>
inline void fft32_half_step(const cpx<V> (&y)[8][4], int p, cpx<V> *h) {
    const cpx<V> t0 = y[p][K];
    const cpx<V> t1 = twiddle<2 * K, ceil32_re(1, K), ceil32_im(1, K)>(y[2 + p][K]);
    const cpx<V> t2 = twiddle<4 * K, ceil32_re(2, K), ceil32_im(2, K)>(y[4 + p][K]);
    const cpx<V> t3 = twiddle<6 * K, ceil32_re(3, K), ceil32_im(3, K)>(y[6 + p][K]);
    radix4(t0, t1, t2, t3, h[K], h[K + 4], h[K + 8], h[K + 12]);
}

template <typename V, size_t... K>
inline void fft32_halves(const cpx<V> (&y)[8][4], cpx<V> *e, cpx<V> *o, std::index_sequence<K...>) {
    (fft32_half_step<K>(y, 0, e), ...);
    (fft32_half_step<K>(y, 1, o), ...);
}

template <int K, typename V>
inline void fft32_combine(const cpx<V> *e, const cpx<V> *o, V *out_re, V *out_im) {
    const cpx<V> u = twiddle<K, ceil32_final_re(K), ceil32_final_im(K)>(o[K]);
    out_re[K] = (e[K].re + u.re) >> 1;
    out_im[K] = (e[K].im + u.im) >> 1;
    out_re[K + 16] = (e[K].re - u.re) >> 1;
    out_im[K + 16] = (e[K].im - u.im) >> 1;
}

template <typename V, size_t... K>
inline void fft32_combines(const cpx<V> *e, const cpx<V> *o, V *out_re, V *out_im, std::index_sequence<K...>) {
    (fft32_combine<K>(e, o, out_re, out_im), ...);
}

template <typename V>
inline void fft32(const V *in_re, const V *in_im, V *out_re, V *out_im) {
    cpx<V> y[8][4];
    for (int r = 0; r < 8; ++r)
        radix4<V>({in_re[r], in_im[r]}, {in_re[r + 8], in_im[r + 8]}, {in_re[r + 16], in_im[r + 16]},
                  {in_re[r + 24], in_im[r + 24]}, y[r][0], y[r][1], y[r][2], y[r][3]);
    cpx<V> e[16];
    cpx<V> o[16];
    fft32_halves(y, e, o, std::make_index_sequence<4>{});
    fft32_combines(e, o, out_re, out_im, std::make_index_sequence<16>{});
}

template <int N, typename V>
inline void fft(const V *in_re, const V *in_im, V *out_re, V *out_im) {
    if constexpr (N == 16)
        fft16(in_re, in_im, out_re, out_im);
    else
        fft32(in_re, in_im, out_re, out_im);
}

inline lanes load_lanes(const int32_t *p) {
    lanes v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void store_lanes(int32_t *p, lanes v) { memcpy(p, &v, sizeof v); }

// In-register transpose of kLanes vectors: lane j of r[i] becomes lane i of r[j].
inline void transpose(lanes *r) {
#if defined(__AVX2__)
    lanes t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
#else
    const lanes t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const lanes t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const lanes t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const lanes t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
#endif
}

// kLanes rows (row j at base + j * stride) as vectors: element k + t of row j in lane j of
// dst[t], for t = 0 .. kLanes - 1.
inline void gather(const int32_t *base, ptrdiff_t stride, int k, lanes *dst) {
    for (int j = 0; j < kLanes; ++j) dst[j] = load_lanes(base + j * stride + k);
    transpose(dst);
}

// The inverse of gather.
inline void scatter(int32_t *base, ptrdiff_t stride, int k, const lanes *src) {
    lanes r[kLanes];
    for (int j = 0; j < kLanes; ++j) r[j] = src[j];
    transpose(r);
    for (int j = 0; j < kLanes; ++j) store_lanes(base + j * stride + k, r[j]);
}

// Element k of kLanes rows as one vector, and back.
inline lanes gather1(const int32_t *base, ptrdiff_t stride, int k) {
    lanes v;
    for (int j = 0; j < kLanes; ++j) v[j] = base[j * stride + k];
    return v;
}
inline void scatter1(int32_t *base, ptrdiff_t stride, int k, lanes v) {
    for (int j = 0; j < kLanes; ++j) base[j * stride + k] = v[j];
}

// Transforms columns v0 .. v0 + kLanes - 1 (or the single column v0) of an N-row array pair at
// the given row pitch. Row (N - m) mod N feeds element m when Reversed. Results go to the
// row-pitched output pair (out pitch may differ from the input's).
template <int N, bool Reversed, int Count>
inline void column_group(const int32_t *re, const int32_t *im, int in_pitch, int32_t *out_re, int out_re_pitch,
                         int32_t *out_im, int out_im_pitch, int v0, lanes keep = ~lanes{}) {
    if constexpr (Count == kLanes) {
        lanes cr[N], ci[N], tr[N], ti[N];
        for (int m = 0; m < N; ++m) {
            const int u = Reversed ? (N - m) % N : m;
            cr[m] = load_lanes(re + u * in_pitch + v0) & keep;
            ci[m] = load_lanes(im + u * in_pitch + v0) & keep;
        }
        fft<N>(cr, ci, tr, ti);
        for (int u = 0; u < N; ++u) {
            store_lanes(out_re + u * out_re_pitch + v0, tr[u]);
            store_lanes(out_im + u * out_im_pitch + v0, ti[u]);
        }
    } else {
        int32_t cr[N], ci[N], tr[N], ti[N];
        for (int m = 0; m < N; ++m) {
            const int u = Reversed ? (N - m) % N : m;
            cr[m] = re[u * in_pitch + v0];
            ci[m] = im[u * in_pitch + v0];
        }
        fft<N>(cr, ci, tr, ti);
        for (int u = 0; u < N; ++u) {
            out_re[u * out_re_pitch + v0] = tr[u];
            out_im[u * out_im_pitch + v0] = ti[u];
        }
    }
}

// Columns 0 .. count - 1 of a half spectrum (N / 2 + 1 columns): groups of kLanes columns,
// then the rest one by one. The last group may reach past the count while it stays inside
// the half spectrum: its columns from the count on are read as 0 and come out as 0.
template <int N, bool Reversed>
void half_spectrum_columns(const int32_t *re, const int32_t *im, int in_pitch, int32_t *out_re, int out_re_pitch,
                           int32_t *out_im, int out_im_pitch, int count) {
    constexpr int H = N / 2 + 1;
    int v0 = 0;
    for (; v0 < count && v0 + kLanes <= H; v0 += kLanes) {
        lanes keep;
        for (int j = 0; j < kLanes; ++j) keep[j] = v0 + j < count ? -1 : 0;
        column_group<N, Reversed, kLanes>(re, im, in_pitch, out_re, out_re_pitch, out_im, out_im_pitch, v0, keep);
    }
    for (; v0 < count; ++v0)
        column_group<N, Reversed, 1>(re, im, in_pitch, out_re, out_re_pitch, out_im, out_im_pitch, v0);
}

// Steps 1 and 2 of the 2-D forward transform: two real rows per complex transform (row 2m
// as the real part, row 2m + 1 as the imaginary part), then unpacked into two half rows.
// The unpacking halves with division truncating toward zero, not with a shift. kLanes row
// pairs run side by side; only the half-row columns 0 .. count - 1 are written.
template <int N, int Pitch>
void real_row_pairs(const int32_t *block, int32_t *re, int32_t *im, int count) {
    constexpr int Half = N / 2;
    static_assert(Half % kLanes == 0, "row pairs come in whole groups");
    const int grouped = (count < Half ? count : Half) & ~(kLanes - 1);
    const lanes zero = {};
    for (int m0 = 0; m0 < Half; m0 += kLanes) {
        lanes xr[N], xi[N], zr[N], zi[N];
        const int32_t *even = block + 2 * m0 * N;  // row 2m of pair m0 + j at even + j * 2N
        for (int n = 0; n < N; n += kLanes) {
            gather(even, 2 * N, n, xr + n);
            gather(even + N, 2 * N, n, xi + n);
        }
        fft<N>(xr, xi, zr, zi);
        int32_t *re0 = re + 2 * m0 * Pitch, *im0 = im + 2 * m0 * Pitch;
        int32_t *re1 = re0 + Pitch, *im1 = im0 + Pitch;
        // Half-row element k of the pairs.
        auto r0 = [&](int k) { return k == 0 || k == Half ? zr[k] : (zr[k] + zr[N - k]) / 2; };
        auto i0 = [&](int k) { return k == 0 || k == Half ? zero : (zi[k] - zi[N - k]) / 2; };
        auto r1 = [&](int k) { return k == 0 || k == Half ? zi[k] : (zi[k] + zi[N - k]) / 2; };
        auto i1 = [&](int k) { return k == 0 || k == Half ? zero : (zr[N - k] - zr[k]) / 2; };
        int k = 0;
        lanes t[kLanes];
        for (; k < grouped; k += kLanes) {
            for (int q = 0; q < kLanes; ++q) t[q] = r0(k + q);
            scatter(re0, 2 * Pitch, k, t);
            for (int q = 0; q < kLanes; ++q) t[q] = i0(k + q);
            scatter(im0, 2 * Pitch, k, t);
            for (int q = 0; q < kLanes; ++q) t[q] = r1(k + q);
            scatter(re1, 2 * Pitch, k, t);
            for (int q = 0; q < kLanes; ++q) t[q] = i1(k + q);
            scatter(im1, 2 * Pitch, k, t);
        }
        for (; k < count; ++k) {
            scatter1(re0, 2 * Pitch, k, r0(k));
            scatter1(im0, 2 * Pitch, k, i0(k));
            scatter1(re1, 2 * Pitch, k, r1(k));
            scatter1(im1, 2 * Pitch, k, i1(k));
        }
    }
}

template <int N>
void forward_2d(const int32_t *block, int32_t *out_re, int32_t *out_im, int count) {
    constexpr int H = N / 2 + 1;
    real_row_pairs<N, H>(block, out_re, out_im, count);
    half_spectrum_columns<N, false>(out_re, out_im, H, out_re, H, out_im, H, count);
}

// The inverse is the forward transform applied to index-reversed data. Only the spectrum
// columns 0 .. count - 1 are used (the others count as 0), and only the output rows first ..
// first + rows - 1 are formed, widened to whole groups of row pairs where the block allows
// (first and rows even); the other rows are scratch.
template <int N>
void inverse_2d(const int32_t *in_re, const int32_t *in_im, int32_t *out, int32_t *scratch, int count, int first,
                int rows) {
    constexpr int H = N / 2 + 1;
    // Columns, rows read in the order 0, N-1, ..., 1. Real parts are parked in the first H
    // entries of the output rows, imaginary parts in the scratch rows.
    half_spectrum_columns<N, true>(in_re, in_im, H, out, N, scratch, H, count);
    int end = first + rows;
    while (((end - first) / 2) % kLanes != 0 && (end < N || first > 0)) {
        if (end < N)
            end += 2;
        else
            first -= 2;
    }
    // Row pairs: two half rows packed into one full complex row (plain sums, no halving),
    // whose transform yields row i as its real part and row i + 1 as its imaginary part.
    // kLanes pairs run side by side; parked columns from count on read as 0.
    const lanes zero = {};
    const int grouped = (count < N / 2 ? count : N / 2) & ~(kLanes - 1);
    int i = first;
    for (; i + 2 * kLanes <= end; i += 2 * kLanes) {
        lanes ar[N / 2 + 1], ai[N / 2 + 1], br[N / 2 + 1], bi[N / 2 + 1];
        int k = 0;
        for (; k < grouped; k += kLanes) {
            gather(out + i * N, 2 * N, k, ar + k);
            gather(scratch + i * H, 2 * H, k, ai + k);
            gather(out + (i + 1) * N, 2 * N, k, br + k);
            gather(scratch + (i + 1) * H, 2 * H, k, bi + k);
        }
        for (; k < count; ++k) {
            ar[k] = gather1(out + i * N, 2 * N, k);
            ai[k] = gather1(scratch + i * H, 2 * H, k);
            br[k] = gather1(out + (i + 1) * N, 2 * N, k);
            bi[k] = gather1(scratch + (i + 1) * H, 2 * H, k);
        }
        for (; k <= N / 2; ++k) ar[k] = ai[k] = br[k] = bi[k] = zero;
        lanes cr[N], ci[N], tr[N], ti[N];
        cr[0] = ar[0] - bi[0];
        ci[0] = ai[0] + br[0];
        cr[N / 2] = ar[N / 2] - bi[N / 2];
        ci[N / 2] = ai[N / 2] + br[N / 2];
        for (int q = 1; q < N / 2; ++q) {
            cr[N - q] = ar[q] - bi[q];
            ci[N - q] = ai[q] + br[q];
            cr[q] = ar[q] + bi[q];
            ci[q] = br[q] - ai[q];
        }
        fft<N>(cr, ci, tr, ti);
        for (int m = 0; m < N; m += kLanes) {
            scatter(out + i * N, 2 * N, m, tr + m);
            scatter(out + (i + 1) * N, 2 * N, m, ti + m);
        }
    }
    int32_t cr[N], ci[N];
    for (; i < end; i += 2) {
        const int32_t *ar = out + i * N;
        const int32_t *ai = scratch + i * H;
        const int32_t *br = out + (i + 1) * N;
        const int32_t *bi = scratch + (i + 1) * H;
        auto a_re = [&](int k) { return k < count ? ar[k] : 0; };
        auto a_im = [&](int k) { return k < count ? ai[k] : 0; };
        auto b_re = [&](int k) { return k < count ? br[k] : 0; };
        auto b_im = [&](int k) { return k < count ? bi[k] : 0; };
        cr[0] = a_re(0) - b_im(0);
        ci[0] = a_im(0) + b_re(0);
        cr[N / 2] = a_re(N / 2) - b_im(N / 2);
        ci[N / 2] = a_im(N / 2) + b_re(N / 2);
        for (int k = 1; k < N / 2; ++k) {
            cr[N - k] = a_re(k) - b_im(k);
            ci[N - k] = a_im(k) + b_re(k);
            cr[k] = a_re(k) + b_im(k);
            ci[k] = b_re(k) - a_im(k);
        }
        fft<N>(cr, ci, out + i * N, out + (i + 1) * N);
    }
}

// Tent window of the power spectra, for rows and columns alike.
constexpr int32_t spectrum_window[16] = {0, 34, 68, 102, 137, 171, 205, 239, 239, 205, 171, 137, 102, 68, 34, 0};
constexpr int kSpectrumPitch = 22;

// RowOf(R) gives the first pixel of image row R, or null when the row is not available.
template <typename RowOf>
void power_spectrum(RowOf row_of, int32_t cols, int32_t block_size, int32_t y, int32_t x, int32_t mean, int32_t *power,
                    int32_t *scratch) {
    const int32_t off = (16 - block_size) / 2;  // truncating
    int32_t window[16 * 16];
    const int32_t x0 = x - off;
    const bool whole_rows = x0 >= 0 && x0 + 16 <= cols;
    for (int r = 0; r < 16; ++r) {
        const uint8_t *row = row_of(y - off + r);
        int32_t *w = window + r * 16;
        if (!row) {
            memset(w, 0, 16 * sizeof(int32_t));
            continue;
        }
        const int32_t wr = spectrum_window[r];
        if (whole_rows) {
            for (int c = 0; c < 16; ++c) w[c] = (spectrum_window[c] * wr * (row[x0 + c] - mean)) / 16;  // toward zero
            continue;
        }
        for (int c = 0; c < 16; ++c) {
            const int32_t col = x0 + c;
            w[c] = col >= 0 && col < cols ? (spectrum_window[c] * wr * (row[col] - mean)) / 16 : 0;
        }
    }
    real_row_pairs<16, kSpectrumPitch>(window, power, scratch, 9);
    // Column transforms into a packed 16 x 9 pair, then the power folded so that row 8
    // holds vertical frequency 0.
    int32_t col_re[16 * 9], col_im[16 * 9];
    half_spectrum_columns<16, false>(power, scratch, kSpectrumPitch, col_re, 9, col_im, 9, 9);
    for (int u = 0; u < 16; ++u) {
        int32_t *dst = power + ((u + 8) & 15) * kSpectrumPitch;
        for (int v = 0; v < 9; ++v) {
            // (re^2 + im^2) >> 10 in 64 bits, from the magnitudes (unsigned 32 x 32 -> 64-bit
            // products, the same value).
            const int32_t re = col_re[u * 9 + v], im = col_im[u * 9 + v];
            const uint64_t a = re < 0 ? 0u - uint32_t(re) : uint32_t(re);
            const uint64_t b = im < 0 ? 0u - uint32_t(im) : uint32_t(im);
            dst[v] = static_cast<int32_t>((a * a + b * b) >> 10);
        }
    }
}

}  // namespace

void pb_fftn16(const int32_t *in_re, const int32_t *in_im, int32_t *out_re, int32_t *out_im) {
    fft16(in_re, in_im, out_re, out_im);
}

void pb_fftn32(const int32_t *in_re, const int32_t *in_im, int32_t *out_re, int32_t *out_im) {
    fft32(in_re, in_im, out_re, out_im);
}

void pb_fftn2d16(const int32_t *block, int32_t *out_re, int32_t *out_im) { forward_2d<16>(block, out_re, out_im, 9); }

void pb_fftn2d32(const int32_t *block, int32_t *out_re, int32_t *out_im) { forward_2d<32>(block, out_re, out_im, 17); }

void pb_fftni2d16(const int32_t *in_re, const int32_t *in_im, int32_t *out_block, int32_t *scratch) {
    inverse_2d<16>(in_re, in_im, out_block, scratch, 9, 0, 16);
}

void pb_fftni2d32(const int32_t *in_re, const int32_t *in_im, int32_t *out_block, int32_t *scratch) {
    inverse_2d<32>(in_re, in_im, out_block, scratch, 17, 0, 32);
}

namespace {

inline int clamp_columns(uint32_t columns, int h) { return columns < uint32_t(h) ? int(columns) : h; }

// An even row range inside 0 .. n - 1, as (first, count).
inline bool row_range(uint32_t first, uint32_t count, int n, int &f, int &c) {
    if (first % 2 || count % 2 || first >= uint32_t(n)) return false;
    f = int(first);
    c = count > uint32_t(n) - first ? n - f : int(count);
    return c > 0;
}

}  // namespace

void pb_fftn2d16_columns(const int32_t *block, int32_t *out_re, int32_t *out_im, uint32_t columns) {
    forward_2d<16>(block, out_re, out_im, clamp_columns(columns, 9));
}

void pb_fftn2d32_columns(const int32_t *block, int32_t *out_re, int32_t *out_im, uint32_t columns) {
    forward_2d<32>(block, out_re, out_im, clamp_columns(columns, 17));
}

void pb_fftni2d16_rows(const int32_t *in_re, const int32_t *in_im, uint32_t columns, uint32_t first_row,
                       uint32_t row_count, int32_t *out_block, int32_t *scratch) {
    int f, c;
    if (row_range(first_row, row_count, 16, f, c))
        inverse_2d<16>(in_re, in_im, out_block, scratch, clamp_columns(columns, 9), f, c);
}

void pb_fftni2d32_rows(const int32_t *in_re, const int32_t *in_im, uint32_t columns, uint32_t first_row,
                       uint32_t row_count, int32_t *out_block, int32_t *scratch) {
    int f, c;
    if (row_range(first_row, row_count, 32, f, c))
        inverse_2d<32>(in_re, in_im, out_block, scratch, clamp_columns(columns, 17), f, c);
}

void fftn2d8rw_spectrum16(const uint8_t *pixels, uint16_t rows, uint16_t cols, uint8_t block_size, int16_t y, int16_t x,
                          uint8_t mean, int32_t *power, int32_t *scratch) {
    if (!power || !scratch) return;
    auto row_of = [pixels, rows, cols](int32_t r) -> const uint8_t * {
        if (!pixels || r < 0 || r >= rows) return nullptr;
        return pixels + static_cast<ptrdiff_t>(r) * cols;
    };
    power_spectrum(row_of, cols, block_size, y, x, mean, power, scratch);
}

void fftn2d8rw_spectrum(const spectral_stream_state *state, int16_t y, int16_t x, const uint8_t *buffer, uint8_t mean,
                        int32_t *power, int32_t *scratch) {
    if (!state || !power || !scratch) return;
    const int32_t first = state->first_row;
    const int32_t held = state->row_count;
    const int32_t pitch = state->pitch;
    auto row_of = [buffer, first, held, pitch](int32_t r) -> const uint8_t * {
        if (!buffer || r < first || r >= first + held) return nullptr;
        return buffer + static_cast<ptrdiff_t>(r - first) * pitch;
    };
    // A buffered row never reaches past its pitch into the next one.
    const int32_t cols = state->columns < pitch ? state->columns : pitch;
    power_spectrum(row_of, cols, state->block_size, y, x, mean, power, scratch);
}
