// Ridge wavelength per block from the power spectrum of a window centred on the block: the
// spectrum is sharpened, its strongest peaks away from the centre are ranked, the best one
// is refined to a sub-bin position by a 3 x 3 centroid, and its distance from the centre
// gives the wavelength, its doubled angle the ridge-normal direction.
//
// Frequency grids are indexed (fr, fc): fr the vertical frequency (spectrum row), fc the
// horizontal one (spectrum column), both in bins; a real image has power(-fr, -fc) =
// power(fr, fc), so the half spectrum (fc >= 0) holds every bin.

#include "bal_wavelength.h"

#include <stddef.h>
#include <string.h>

#include "../image/detail/scratch.h"
#include "bal_image.h"
#include "pb_angles.h"
#include "pb_fft.h"
#include "pb_roots.h"
#include "pb_wavelength_postprocess.h"

namespace {

using halvo::detail::Scratch;

// Window taper of the 32-point estimator, rows and columns alike: round(248 k / 15).
constexpr int32_t kTaper[32] = {0,   17,  33,  50,  66,  83,  99,  116, 132, 149, 165, 182, 198, 215, 231, 248,
                                248, 231, 215, 198, 182, 165, 149, 132, 116, 99,  83,  66,  50,  33,  17,  0};

// Products taper(row) x taper(column) of the 32 x 32 window.
struct TaperTable {
    int32_t w[32 * 32];
    constexpr TaperTable() : w() {
        for (int r = 0; r < 32; ++r)
            for (int c = 0; c < 32; ++c) w[r * 32 + c] = kTaper[r] * kTaper[c];
    }
};
constexpr TaperTable kTaper2;

// Sum, sum of squares and count of the window pixels that lie inside the image.
struct WindowStats {
    uint32_t n = 0;
    uint32_t s = 0;
    uint32_t q = 0;
};

WindowStats window_stats(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t y0, int32_t x0, int32_t size) {
    WindowStats st;
    const int32_t ya = y0 < 0 ? 0 : y0;
    const int32_t yb = y0 + size < rows ? y0 + size : rows;
    const int32_t xa = x0 < 0 ? 0 : x0;
    const int32_t xb = x0 + size < cols ? x0 + size : cols;
    if (ya >= yb || xa >= xb) return st;
    for (int32_t y = ya; y < yb; ++y) {
        const uint8_t *row = pixels + size_t(y) * size_t(cols);
        uint32_t s = 0, q = 0;
        for (int32_t x = xa; x < xb; ++x) {
            const uint32_t p = row[x];
            s += p;
            q += p * p;
        }
        st.s += s;
        st.q += q;
    }
    st.n = uint32_t(yb - ya) * uint32_t(xb - xa);
    return st;
}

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

template <class T>
void sharpen(Grids &g, int64_t e) {
    memset(g.s, 0, sizeof g.s);
    g.candidates = 0;
    const int64_t floor_power = e >> 7;
    const int fc_lo = T::kEightNeighbours ? -1 : 0;
    for (int fr = -6; fr <= 6; ++fr) {
        for (int fc = fc_lo; fc <= 6; ++fc) {
            const int32_t p = g.P(fr, fc);
            if (p <= floor_power) continue;
            const int32_t direct = g.P(fr - 1, fc) + g.P(fr + 1, fc) + g.P(fr, fc - 1) + g.P(fr, fc + 1);
            if constexpr (T::kEightNeighbours) {
                const int32_t diagonal =
                    g.P(fr - 1, fc - 1) + g.P(fr - 1, fc + 1) + g.P(fr + 1, fc - 1) + g.P(fr + 1, fc + 1);
                const int32_t far = g.P(fr - 2, fc) + g.P(fr + 2, fc) + g.P(fr, fc - 2) + g.P(fr, fc + 2);
                g.S(fr, fc) = 16 * p - 2 * direct - diagonal - far;
            } else {
                g.S(fr, fc) = 4 * p - direct;
            }
            if (g.S(fr, fc) > 0 && fc >= 0 && !(fc == 0 && fr <= 0)) {
                g.cand_fr[g.candidates] = int8_t(fr);
                g.cand_fc[g.candidates++] = int8_t(fc);
            }
        }
    }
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

struct Outputs {
    uint8_t *dominance;
    uint8_t *frequency;
    uint8_t *direction;
};

// Power grid of the 32-point estimator from a 32 x 17 half spectrum.
void power_grid_32(const int32_t *re, const int32_t *im, Grids &g) {
    for (int fr = -9; fr <= 8; ++fr) {
        for (int fc = -3; fc <= 8; ++fc) {
            const int u = (fc >= 0 ? fr : -fr) & 31;
            const int v = fc >= 0 ? fc : -fc;
            const int64_t a = re[u * 17 + v], b = im[u * 17 + v];
            g.p[(fr + Grids::kFr0) * Grids::kPw + fc + Grids::kFc0] = int32_t((a * a + b * b) >> 10);
        }
    }
}

// Power grid of the 16-point estimator from fftn2d8rw_spectrum16's folded layout (row
// (u + 8) mod 16, pitch 22); fr = +-8 both read the Nyquist row.
void power_grid_16(const int32_t *power, Grids &g) {
    for (int fr = -9; fr <= 8; ++fr) {
        for (int fc = -3; fc <= 8; ++fc) {
            const int u = fc >= 0 ? fr : -fr;
            const int v = fc >= 0 ? fc : -fc;
            g.p[(fr + Grids::kFr0) * Grids::kPw + fc + Grids::kFc0] = power[((u + 8) & 15) * 22 + v];
        }
    }
}

struct Geometry {
    const uint8_t *pixels;
    int32_t rows, cols, block;
    uint32_t longest, shortest;
};

// Visits every block in row-major order with the statistics of its Window x Window window
// (centred on the block); blocks without contrast get raw wavelength 0 and frequency code 0,
// their direction and dominance stay as they were.
template <int Window, class Contrast, class Measure>
void for_each_block(const Geometry &geo, uint32_t block_rows, uint32_t block_cols, const Outputs &o, uint16_t *raw,
                    Contrast has_contrast, Measure measure) {
    const int32_t off = (Window - geo.block) / 2;
    for (uint32_t i = 0; i < block_rows; ++i) {
        for (uint32_t j = 0; j < block_cols; ++j) {
            const size_t b = size_t(i) * block_cols + j;
            const int32_t y0 = int32_t(i) * geo.block - off;
            const int32_t x0 = int32_t(j) * geo.block - off;
            const WindowStats st = window_stats(geo.pixels, geo.rows, geo.cols, y0, x0, Window);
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
        const int32_t *taper = kTaper2.w + r * 32;
        if (inside) {
            const uint8_t *row = geo.pixels + size_t(y) * size_t(geo.cols) + x0;
            for (int c = 0; c < 32; ++c) wr[c] = (int32_t(row[c]) - m) * taper[c] / 16;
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
        for (int c = ca; c < cb; ++c) wr[c] = (int32_t(row[x0 + c]) - m) * taper[c] / 16;
    }
}

int32_t estimate_32(const Geometry &geo, uint32_t block_rows, uint32_t block_cols, const Outputs &o, uint16_t *raw,
                    int32_t *work) {
    int32_t *window = work;
    int32_t *re = window + 32 * 32;
    int32_t *im = re + 32 * 17;
    Grids g;
    auto contrast = [](const WindowStats &st) { return contrast16(st) > 255; };
    for_each_block<32>(geo, block_rows, block_cols, o, raw, contrast,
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
    return BAL_OK;
}

int32_t estimate_16(const Geometry &geo, uint32_t block_rows, uint32_t block_cols, const Outputs &o, uint16_t *raw,
                    int32_t *work) {
    int32_t *power = work;
    int32_t *scratch = power + 16 * 22;
    Grids g;
    auto contrast = [](const WindowStats &st) { return uint16_t(contrast16(st) >> 4) > 15; };
    for_each_block<16>(geo, block_rows, block_cols, o, raw, contrast,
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
    return BAL_OK;
}

using Estimator = int32_t (*)(const Geometry &, uint32_t, uint32_t, const Outputs &, uint16_t *, int32_t *);

int32_t run(Estimator estimate, size_t work_words, const uint8_t *pixels, uint32_t rows, uint32_t cols,
            uint32_t block_size, uint32_t longest, uint32_t shortest, uint32_t block_rows, uint32_t block_cols,
            uint8_t *dominance, uint8_t *wavelength, uint8_t *frequency, uint8_t *direction) {
    Scratch<int32_t> work(work_words);
    Scratch<uint16_t> raw(size_t(block_rows) * block_cols);
    if (!work || !raw) return BAL_NO_MEMORY;
    const Geometry geo{pixels, int32_t(rows), int32_t(cols), int32_t(block_size), longest, shortest};
    estimate(geo, block_rows, block_cols, Outputs{dominance, frequency, direction}, raw.get(), work.get());
    return postprocess_frequency_field(raw.get(), block_rows, block_cols, wavelength);
}

}  // namespace

int32_t bal_ridge_wavelengths_fft(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                  uint32_t longest, uint32_t shortest, const uint8_t * /*reserved*/,
                                  uint32_t block_rows, uint32_t block_cols, uint8_t *dominance, uint8_t *wavelength,
                                  uint8_t *frequency, uint8_t *direction) {
    return run(estimate_32, 32 * 32 + 2 * 32 * 17, pixels, rows, cols, block_size, longest, shortest, block_rows,
               block_cols, dominance, wavelength, frequency, direction);
}

int32_t bal_ridge_wavelengths_fft16(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                    uint32_t longest, uint32_t shortest, const uint8_t * /*reserved*/,
                                    uint32_t block_rows, uint32_t block_cols, uint8_t * /*dominance*/,
                                    uint8_t *wavelength, uint8_t *frequency, uint8_t *direction) {
    // The spectrum kernel takes the image size in 16 bits and block positions as signed 16-bit.
    if (rows > 32767 || cols > 32767 || block_size > 255) return BAL_OUT_OF_RANGE;
    return run(estimate_16, 2 * 16 * 22, pixels, rows, cols, block_size, longest, shortest, block_rows, block_cols,
               nullptr, wavelength, frequency, direction);
}

int32_t bal_SFT_8(const uint8_t *samples, int32_t kmin, int32_t kmax, int32_t n) {
    if (kmin > kmax || n <= 0) return 0;
    __int128 best_energy = 0;
    int32_t best_k = 0;
    for (int32_t k = kmin; k <= kmax; ++k) {
        // The angle -k 2 pi i / n in 16.16 radians, accumulated and divided by n each step.
        const int64_t step = -int64_t(k) * 411774;
        int64_t acc = 0;
        int64_t c = 0, d = 0;
        for (int32_t i = 0; i < n; ++i, acc += step) {
            const int32_t angle = int32_t((acc / n) % 411774);  // the sine reduces modulo 2 pi anyway
            c += int64_t(samples[i]) * pb_cos_14(angle);
            d += int64_t(samples[i]) * pb_sin_14(angle);
        }
        const __int128 ch = c >> 8, dh = d >> 8;
        const __int128 energy = ch * ch + dh * dh;
        if (energy > best_energy) {
            best_energy = energy;
            best_k = k;
        }
    }
    if (best_energy <= 0 || best_k == 0) return 0;
    return int32_t(int64_t(n) * 256 / best_k);
}
