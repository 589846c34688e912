#ifndef HALVO_EXTRACT_DETAIL_WAVELENGTH_BLOCKS_H
#define HALVO_EXTRACT_DETAIL_WAVELENGTH_BLOCKS_H

// The block loops of the ridge-wavelength estimators (see wavelength.cpp). This header is compiled
// once per instruction set (wavelength.cpp, wavelength_avx2.cpp); everything in it has internal
// linkage and it uses no library function templates, so the two builds never share code.
//
// Frequency grids are indexed (fr, fc): fr the vertical frequency (spectrum row), fc the
// horizontal one (spectrum column), both in bins; a real image has power(-fr, -fc) =
// power(fr, fc), so the half spectrum (fc >= 0) holds every bin.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../../image/math/detail/window_products.h"
#include "bal_image.h"
#include "pb_angles.h"
#include "pb_fft.h"
#include "pb_roots.h"
#include "wavelength_kernels.h"

namespace {

using Geometry = halvo::detail::WavelengthGeometry;
using Outputs = halvo::detail::WavelengthOutputs;

// Window taper of the 32-point estimator, rows and columns alike: round(248 k / 15).
constexpr int32_t kTaper[32] = {0,   17,  33,  50,  66,  83,  99,  116, 132, 149, 165, 182, 198, 215, 231, 248,
                                248, 231, 215, 198, 182, 165, 149, 132, 116, 99,  83,  66,  50,  33,  17,  0};

// Taper products / 16 as exact floats (window_products.h).
constexpr WindowProducts<32> kTaper2(kTaper);

// Sum, sum of squares and count of the window pixels that lie inside the image.
struct WindowStats {
    uint32_t n = 0;
    uint32_t s = 0;
    uint32_t q = 0;
};

// Statistics of the windows of one row of blocks, from sums over the window's rows of each image
// column, prefix-summed along the row: a window's sums are then two differences. The prefix
// sums may wrap in 32 bits on wide images; their differences are still exact, since a window's
// own sums stay below 2^32 (at most 32 x 32 x 255^2).
class WindowRows {
public:
    // sums holds 2 (cols + 1) words.
    WindowRows(const uint8_t *pixels, int32_t rows, int32_t cols, uint32_t *sums)
        : pixels_(pixels), rows_(rows), cols_(cols), s_(sums), q_(sums + cols + 1) {}

    // Window rows y0 .. y0 + size - 1, those inside the image.
    void set_rows(int32_t y0, int32_t size) {
        ya_ = y0 < 0 ? 0 : y0;
        yb_ = y0 + size < rows_ ? y0 + size : rows_;
        for (int32_t x = 0; x <= cols_; ++x) s_[x] = q_[x] = 0;
        for (int32_t y = ya_; y < yb_; ++y) {
            const uint8_t *row = pixels_ + size_t(y) * size_t(cols_);
            for (int32_t x = 0; x < cols_; ++x) {
                const uint32_t p = row[x];
                s_[x + 1] += p;
                q_[x + 1] += p * p;
            }
        }
        for (int32_t x = 0; x < cols_; ++x) {
            s_[x + 1] += s_[x];
            q_[x + 1] += q_[x];
        }
    }

    // The window of columns x0 .. x0 + size - 1 on the current rows.
    WindowStats stats(int32_t x0, int32_t size) const {
        WindowStats st;
        const int32_t xa = x0 < 0 ? 0 : x0;
        const int32_t xb = x0 + size < cols_ ? x0 + size : cols_;
        if (ya_ >= yb_ || xa >= xb) return st;
        st.s = s_[xb] - s_[xa];
        st.q = q_[xb] - q_[xa];
        st.n = uint32_t(yb_ - ya_) * uint32_t(xb - xa);
        return st;
    }

private:
    const uint8_t *pixels_;
    int32_t rows_, cols_;
    uint32_t *s_, *q_;
    int32_t ya_ = 0, yb_ = 0;
};

// 16 x variance of the window, in unsigned arithmetic: (16 q - (16 s / n) s) / n. Never
// negative, since (16 s / n) s <= 16 s^2 / n <= 16 q.
inline uint32_t contrast16(const WindowStats &st) { return (16 * st.q - (16 * st.s / st.n) * st.s) / st.n; }

// The fixed-point details that differ between the two estimators.
struct Fft32Traits {
    static constexpr int kCentroidShift = 12;       // refined positions in 1/4096 bin
    static constexpr uint32_t kMinR = 47586034;     // (1.684 bins)^2 in those units
    static constexpr bool kEightNeighbours = true;  // peak test and sharpening footprint
};
struct Fft16Traits {
    static constexpr int kCentroidShift = 11;  // 1/2048 bin
    static constexpr uint32_t kMinR = 11896508;
    static constexpr bool kEightNeighbours = false;
};

// Power grid over -9 <= fr <= 8, -3 <= fc <= 8, and the sharpened grid over -7 <= fr <= 7,
// -2 <= fc <= 7 (zero outside the sharpened region, so peak tests read 0 off its edge).
struct Grids {
    static constexpr int kFr0 = 9, kFc0 = 3, kPw = 12;
    static constexpr int kSr0 = 7, kSc0 = 2, kSw = 10;
    int32_t p[18 * kPw];
    int32_t s[15 * kSw];
    // Bins of the peak region with S > 0, in row-major order: the only ones that can be peaks.
    int8_t cand_fr[13 * 7], cand_fc[13 * 7];
    int candidates;
    int32_t P(int fr, int fc) const { return p[(fr + kFr0) * kPw + fc + kFc0]; }
    int32_t &S(int fr, int fc) { return s[(fr + kSr0) * kSw + fc + kSc0]; }
    int32_t S(int fr, int fc) const { return s[(fr + kSr0) * kSw + fc + kSc0]; }
};

struct Peak {
    int32_t s;
    int8_t fr;
    int8_t fc;
};

// What the spectrum says about one block.
struct BlockResult {
    uint32_t R = 0;           // squared refined distance of that peak, in centroid units
    uint8_t direction = 0;    // doubled angle of the peak
    bool wavelength = false;  // the peak carries enough of the band energy
    int32_t dominance = -1;   // 0..255 when computed
};

// Band energy: the half plane of the 17 x 17 square around the centre.
inline int64_t band_energy(const Grids &g) {
    int64_t e = 0;
    for (int fr = -8; fr <= 8; ++fr)
        for (int fc = 1; fc <= 8; ++fc) e += g.P(fr, fc);
    for (int fr = 1; fr <= 8; ++fr) e += g.P(fr, 0);
    return e;
}

// A row of the sharpened region (fc = -1..6) in one vector under AVX2, two otherwise.
constexpr int kSharpenLanes = halvo::detail::kVectorBytes / 4;
typedef uint32_t u32xn __attribute__((vector_size(4 * kSharpenLanes)));
typedef int32_t i32xn __attribute__((vector_size(4 * kSharpenLanes)));

inline u32xn load_lanes(const int32_t *p) {
    u32xn v;
    memcpy(&v, p, sizeof v);
    return v;
}

// S = 16 P - 2 (edge neighbours) - (corner neighbours) - (neighbours two away along the axes)
// (eight-neighbour form) or 4 P - (edge neighbours), over -6 <= fr <= 6 and -1 (or 0) <= fc <=
// 6 where P exceeds E >> 7, else 0; a vector of bins at a time, in wrapping 32-bit arithmetic.
// Then the bins of the peak region with S > 0, in row-major order.
template <class T>
void sharpen(Grids &g, int64_t e) {
    memset(g.s, 0, sizeof g.s);
    const int64_t floor_power = e >> 7;
    // P > E >> 7 as a 32-bit test: the floor clamped into int32, and every P passing when it
    // lies below that range.
    const int32_t t = floor_power > INT32_MAX ? INT32_MAX : floor_power < INT32_MIN ? INT32_MIN : int32_t(floor_power);
    const u32xn every = floor_power < INT32_MIN ? ~u32xn{} : u32xn{};
    for (int fr = -6; fr <= 6; ++fr) {
        for (int fc = -1; fc <= 6; fc += kSharpenLanes) {
            const int32_t *c = g.p + (fr + Grids::kFr0) * Grids::kPw + fc + Grids::kFc0;
            constexpr int w = Grids::kPw;
            const u32xn p = load_lanes(c);
            const u32xn direct = load_lanes(c - w) + load_lanes(c + w) + load_lanes(c - 1) + load_lanes(c + 1);
            u32xn v;
            if constexpr (T::kEightNeighbours) {
                const u32xn diagonal =
                    load_lanes(c - w - 1) + load_lanes(c - w + 1) + load_lanes(c + w - 1) + load_lanes(c + w + 1);
                const u32xn far = load_lanes(c - 2 * w) + load_lanes(c + 2 * w) + load_lanes(c - 2) + load_lanes(c + 2);
                v = (p << 4) - (direct << 1) - diagonal - far;
            } else {
                v = (p << 2) - direct;
            }
            const u32xn keep = u32xn(i32xn(p) > t) | every;
            v &= keep;
            memcpy(&g.S(fr, fc), &v, sizeof v);
        }
        if constexpr (!T::kEightNeighbours) g.S(fr, -1) = 0;
    }
    int n = 0;
    for (int fr = -6; fr <= 6; ++fr) {
        unsigned positive = 0;  // bit fc: S(fr, fc) > 0
        for (int fc = 0; fc <= 6; ++fc) positive |= unsigned(g.S(fr, fc) > 0) << fc;
        if (fr <= 0) positive &= ~1u;
        for (; positive; positive &= positive - 1) {
            g.cand_fr[n] = int8_t(fr);
            g.cand_fc[n++] = int8_t(__builtin_ctz(positive));
        }
    }
    g.candidates = n;
}

// The five largest local maxima of S over the peak region (-6 <= fr <= 6, 0 <= fc <= 6 but not
// fc = 0 with fr <= 0), in descending order, a later equal value behind. The list starts as
// five entries of S = 0, so every peak listed has S > 0, hence power above the floor
// E >> 7 >= 0 and a non-zero 3 x 3 energy.
template <class T>
int find_peaks(const Grids &g, Peak (&list)[5]) {
    for (Peak &p : list) p = {0, 0, 0};
    int count = 0;
    for (int i = 0; i < g.candidates; ++i) {
        const int fr = g.cand_fr[i], fc = g.cand_fc[i];
        const int32_t v = g.S(fr, fc);
        if (v <= list[4].s) continue;
        bool maximum = v >= g.S(fr - 1, fc) && v >= g.S(fr + 1, fc) && v >= g.S(fr, fc - 1) && v >= g.S(fr, fc + 1);
        if constexpr (T::kEightNeighbours)
            maximum = maximum && v >= g.S(fr - 1, fc - 1) && v >= g.S(fr - 1, fc + 1) && v >= g.S(fr + 1, fc - 1) &&
                      v >= g.S(fr + 1, fc + 1);
        if (!maximum) continue;
        int at = 4;
        while (at > 0 && list[at - 1].s < v) {
            list[at] = list[at - 1];
            --at;
        }
        list[at] = {v, int8_t(fr), int8_t(fc)};
        if (count < 5) ++count;
    }
    return count;
}

// pos + d / A in 1/2^Shift bin, the quotient formed with the normalising shift of A
// (t = 30 - log2 A); A >= 1.
template <int Shift>
inline int32_t refine(int pos, int32_t d, uint32_t a) {
    const int32_t t = 30 - pb_log2_32(a);
    int32_t num = d;
    if (t >= 0) num = int32_t(uint32_t(d) << t);  // |d| <= A, so this stays below 2^31
    const int32_t den = t >= Shift ? int32_t(a << (t - Shift)) : int32_t(a >> (Shift - t));
    return (pos << Shift) + num / den;
}

// Byte angle of the doubled vector (X^2 - Y^2, 2 X Y), both components brought to about
// 2^15 by the shift w = 30 - log2 R and the divisor R 2^(w - 15).
inline uint8_t doubled_angle(int32_t x, int32_t y, uint32_t r) {
    const int32_t w = 30 - pb_log2_32(r);
    int64_t sy = 2 * int64_t(x) * y;
    int64_t sx = int64_t(x) * x - int64_t(y) * y;
    if (w >= 0) {
        sy = int64_t(uint64_t(sy) << w);
        sx = int64_t(uint64_t(sx) << w);
    }
    const int64_t den = w >= 15 ? int64_t(r) << (w - 15) : int64_t(r >> (15 - w));
    return pb_atan2_(int32_t(sy / den), int32_t(sx / den));
}

template <class T>
BlockResult analyse(Grids &g, bool want_dominance) {
    BlockResult out;
    const int64_t e = band_energy(g);
    sharpen<T>(g, e);
    Peak list[5];
    const int count = find_peaks<T>(g, list);
    for (int k = 0; k < count; ++k) {
        const int fr = list[k].fr, fc = list[k].fc;
        uint32_t a = 0;
        int32_t col_lo = 0, col_hi = 0, row_lo = 0, row_hi = 0;
        for (int d = -1; d <= 1; ++d) {
            col_lo += g.P(fr + d, fc - 1);
            col_hi += g.P(fr + d, fc + 1);
            row_lo += g.P(fr - 1, fc + d);
            row_hi += g.P(fr + 1, fc + d);
            for (int c = -1; c <= 1; ++c) a += uint32_t(g.P(fr + d, fc + c));
        }
        const int32_t x = refine<T::kCentroidShift>(fc, col_hi - col_lo, a);
        const int32_t y = refine<T::kCentroidShift>(fr, row_hi - row_lo, a);
        const uint32_t r = uint32_t(x) * uint32_t(x) + uint32_t(y) * uint32_t(y);
        if (r <= T::kMinR) continue;
        if (int64_t(a) < (e >> 3)) break;
        out.wavelength = true;
        out.R = r;
        out.direction = doubled_angle(x, y, r);
        const int32_t u = list[k].s >> 8;
        if (want_dominance && u > 0) {
            const int32_t v = k + 1 < count ? list[k + 1].s >> 8 : 0;
            out.dominance = (u - v) * 255 / u;
        }
        break;
    }
    return out;
}

// Power grid of the 32-point estimator from a 32 x 17 half spectrum: the bins fc >= 0 straight
// from spectrum row fr mod 32, those with fc < 0 as their mirrors (-fr, -fc), copied from the
// grid where -fr lies on it.
void power_grid_32(const int32_t *re, const int32_t *im, Grids &g) {
    for (int fr = -9; fr <= 8; ++fr) {
        const int32_t *sr = re + (fr & 31) * 17, *si = im + (fr & 31) * 17;
        int32_t *row = g.p + (fr + Grids::kFr0) * Grids::kPw + Grids::kFc0;
        for (int fc = 0; fc <= 8; ++fc) row[fc] = power_of(sr[fc], si[fc]);
    }
    for (int fr = -9; fr <= 8; ++fr) {
        int32_t *row = g.p + (fr + Grids::kFr0) * Grids::kPw + Grids::kFc0;
        if (fr == -9) {
            for (int fc = -3; fc < 0; ++fc) row[fc] = power_of(re[9 * 17 - fc], im[9 * 17 - fc]);
            continue;
        }
        const int32_t *mirror = g.p + (-fr + Grids::kFr0) * Grids::kPw + Grids::kFc0;
        for (int fc = -3; fc < 0; ++fc) row[fc] = mirror[-fc];
    }
}

// Power grid of the 16-point estimator from fftn2d8rw_spectrum16's folded layout (row
// (u + 8) mod 16, pitch 22); fr = +-8 both read the Nyquist row.
void power_grid_16(const int32_t *power, Grids &g) {
    for (int fr = -9; fr <= 8; ++fr) {
        int32_t *row = g.p + (fr + Grids::kFr0) * Grids::kPw + Grids::kFc0;
        memcpy(row, power + ((fr + 8) & 15) * 22, 9 * sizeof(int32_t));  // fc = 0..8
        const int32_t *mirror = power + ((8 - fr) & 15) * 22;            // (-fr, -fc)
        for (int fc = -3; fc < 0; ++fc) row[fc] = mirror[-fc];
    }
}

// Visits every block in row-major order with the statistics of its Window x Window window
// (centred on the block); blocks without contrast get raw wavelength 0 and frequency code 0,
// their direction and dominance stay as they were.
template <int Window, class Contrast, class Measure>
void for_each_block(const Geometry &geo, uint32_t block_rows, uint32_t block_cols, const Outputs &o, uint16_t *raw,
                    uint32_t *sums, Contrast has_contrast, Measure measure) {
    const int32_t off = (Window - geo.block) / 2;
    WindowRows windows(geo.pixels, geo.rows, geo.cols, sums);
    for (uint32_t i = 0; i < block_rows; ++i) {
        const int32_t y0 = int32_t(i) * geo.block - off;
        windows.set_rows(y0, Window);
        for (uint32_t j = 0; j < block_cols; ++j) {
            const size_t b = size_t(i) * block_cols + j;
            const int32_t x0 = int32_t(j) * geo.block - off;
            const WindowStats st = windows.stats(x0, Window);
            if (st.n == 0 || !has_contrast(st)) {
                raw[b] = 0;
                if (o.frequency) o.frequency[b] = 0;
                continue;
            }
            measure(b, i, j, y0, x0, st);
        }
    }
}

// (pixel - m) x taper(row) x taper(column) / 16 (toward zero) over the 32 x 32 window at
// (y0, x0); 0 outside the image.
void tapered_window(const Geometry &geo, int32_t y0, int32_t x0, int32_t m, int32_t *window) {
    const bool inside = y0 >= 0 && x0 >= 0 && y0 + 32 <= geo.rows && x0 + 32 <= geo.cols;
    for (int r = 0; r < 32; ++r) {
        const int32_t y = y0 + r;
        int32_t *wr = window + r * 32;
        const float *taper = kTaper2.w + r * 32;
        if (inside) {
            const uint8_t *row = geo.pixels + size_t(y) * size_t(geo.cols) + x0;
            for (int c = 0; c < 32; ++c) wr[c] = int32_t(float(int32_t(row[c]) - m) * taper[c]);
            continue;
        }
        if (y < 0 || y >= geo.rows) {
            memset(wr, 0, 32 * sizeof(int32_t));
            continue;
        }
        // The columns of the window inside the image, then zeros on either side.
        const int32_t ca = x0 < 0 ? -x0 : 0, cb = geo.cols - x0 < 32 ? geo.cols - x0 : 32;
        const uint8_t *row = geo.pixels + size_t(y) * size_t(geo.cols);
        for (int c = 0; c < 32; ++c) wr[c] = 0;
        for (int c = ca; c < cb; ++c) wr[c] = int32_t(float(int32_t(row[x0 + c]) - m) * taper[c]);
    }
}

void estimate_32(const Geometry &geo, uint32_t block_rows, uint32_t block_cols, const Outputs &o, uint16_t *raw,
                 int32_t *work) {
    int32_t *window = work;
    int32_t *re = window + 32 * 32;
    int32_t *im = re + 32 * 17;
    uint32_t *sums = reinterpret_cast<uint32_t *>(im + 32 * 17);
    Grids g;
    auto contrast = [](const WindowStats &st) { return contrast16(st) > 255; };
    for_each_block<32>(geo, block_rows, block_cols, o, raw, sums, contrast,
                       [&](size_t b, uint32_t, uint32_t, int32_t y0, int32_t x0, const WindowStats &st) {
                           tapered_window(geo, y0, x0, int32_t((st.s + st.n / 2) / st.n), window);
                           pb_fftn2d32_columns(window, re, im, 9);  // the power grid reads columns 0..8
                           power_grid_32(re, im, g);
                           if (o.dominance) o.dominance[b] = 0;
                           const BlockResult res = analyse<Fft32Traits>(g, o.dominance != nullptr);
                           uint32_t wl = res.wavelength ? 0x2000000u / pb_sqrt_32(res.R) : 0;
                           if (o.dominance && res.dominance >= 0) o.dominance[b] = uint8_t(res.dominance);
                           if (wl > geo.longest * 256 || wl < geo.shortest * 256) {
                               wl = 0;
                               if (o.frequency) {
                                   o.frequency[b] = 0;
                                   if (o.dominance) o.dominance[b] = 0;
                               }
                           } else if (o.frequency) {
                               const uint32_t code = (wl / 2 + 0x40000) / wl;
                               o.frequency[b] = uint8_t(code < 255 ? code : 255);
                           }
                           raw[b] = uint16_t(wl);
                           if (o.direction) o.direction[b] = res.wavelength ? res.direction : 0;
                       });
}

void estimate_16(const Geometry &geo, uint32_t block_rows, uint32_t block_cols, const Outputs &o, uint16_t *raw,
                 int32_t *work) {
    int32_t *power = work;
    int32_t *scratch = power + 16 * 22;
    uint32_t *sums = reinterpret_cast<uint32_t *>(scratch + 16 * 22);
    Grids g;
    auto contrast = [](const WindowStats &st) { return uint16_t(contrast16(st) >> 4) > 15; };
    for_each_block<16>(geo, block_rows, block_cols, o, raw, sums, contrast,
                       [&](size_t b, uint32_t i, uint32_t j, int32_t, int32_t, const WindowStats &st) {
                           const uint8_t m = uint8_t((st.s + st.n / 2) / st.n);
                           fftn2d8rw_spectrum16(geo.pixels, uint16_t(geo.rows), uint16_t(geo.cols), uint8_t(geo.block),
                                                int16_t(int32_t(i) * geo.block), int16_t(int32_t(j) * geo.block), m,
                                                power, scratch);
                           power_grid_16(power, g);
                           const BlockResult res = analyse<Fft16Traits>(g, false);
                           uint32_t code = 0;
                           if (res.wavelength) {
                               code = (pb_sqrt_32(res.R) * 250 / 500 + 16) >> 5;
                               if (code > 255) code = 255;
                           }
                           uint32_t wl = code ? (code / 2 + 0x40000) / code : 0;
                           if (wl > geo.longest * 256 || wl < geo.shortest * 256) wl = 0;
                           raw[b] = uint16_t(wl);
                           if (o.frequency) o.frequency[b] = uint8_t(code);
                           if (o.direction) o.direction[b] = res.wavelength ? res.direction : 0;
                       });
}

constexpr halvo::detail::WavelengthKernels kWavelengthKernels = {estimate_32, estimate_16};

}  // namespace

#endif
