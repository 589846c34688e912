/*
 * Estimates the ridge wavelength of each block from the strongest suitable peak of its local power
 * spectrum. Blocks with too little contrast are dropped first; for the others a window around the
 * block is transformed, its power is copied into a Grid, and analyse finds the peak, its distance
 * from the centre and its direction. The distance becomes a wavelength in 1/256 units, kept in a
 * raw field that is postprocessed once all blocks are done. The 32-point and 16-point versions
 * share this course but differ in sharpening, fixed-point scale and the way the frequency code is
 * derived.
 */
#include "halvo_reference_wavelength.h"

#include <cstddef>
#include <vector>

#include "bal_image.h"
#include "halvo_reference_fft.h"
#include "pb_angles.h"
#include "pb_fft.h"
#include "pb_roots.h"
#include "pb_wavelength_postprocess.h"

namespace halvo::test {

namespace {

constexpr int32_t kTaper[32] = {0,   17,  33,  50,  66,  83,  99,  116, 132, 149, 165, 182, 198, 215, 231, 248,
                                248, 231, 215, 198, 182, 165, 149, 132, 116, 99,  83,  66,  50,  33,  17,  0};

struct Stats {
    uint32_t n = 0, s = 0, q = 0;
};

// Pixels of the size x size window at (y0, x0) that lie inside the image.
Stats window_stats(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t y0, int32_t x0, int32_t size) {
    Stats st;
    for (int32_t y = y0; y < y0 + size; ++y)
        for (int32_t x = x0; x < x0 + size; ++x) {
            if (y < 0 || y >= rows || x < 0 || x >= cols) continue;
            const uint32_t p = pixels[size_t(y) * size_t(cols) + size_t(x)];
            ++st.n;
            st.s += p;
            st.q += p * p;
        }
    return st;
}

// Sixteen times the variance, in integers. Half the pixels at 100 and half at 110 give 400, a flat
// window gives 0. The callers test n first, since n = 0 would divide by zero. For a 32 x 32 window
// the products still fit 32 bits.
uint32_t contrast16(const Stats &st) { return (16 * st.q - (16 * st.s / st.n) * st.s) / st.n; }

// Power over -9 <= fr <= 8, -3 <= fc <= 8 (power(fr, fc) = power(-fr, -fc)).
struct Grid {
    int32_t p[18][12] = {};
    int32_t P(int fr, int fc) const { return p[fr + 9][fc + 3]; }
};

struct Result {
    bool wavelength = false;
    uint32_t R = 0;
    uint8_t direction = 0;
    int32_t dominance = -1;
};

int32_t sharpened(const Grid &g, bool eight, int64_t floor_power, int fr, int fc) {
    // These limits keep all neighbours inside the Grid: fr = 6 reaches 8, and fc = -1 reaches -3
    // in the eight-neighbour form.
    if (fr < -6 || fr > 6 || fc < (eight ? -1 : 0) || fc > 6) return 0;
    const int32_t p = g.P(fr, fc);
    if (p <= floor_power) return 0;
    const int32_t direct = g.P(fr - 1, fc) + g.P(fr + 1, fc) + g.P(fr, fc - 1) + g.P(fr, fc + 1);
    if (!eight) return 4 * p - direct;
    const int32_t diagonal = g.P(fr - 1, fc - 1) + g.P(fr - 1, fc + 1) + g.P(fr + 1, fc - 1) + g.P(fr + 1, fc + 1);
    const int32_t far = g.P(fr - 2, fc) + g.P(fr + 2, fc) + g.P(fr, fc - 2) + g.P(fr, fc + 2);
    // The weights sum to zero here and in the four-neighbour form, so level power gives 0 and only
    // a bump stands out.
    return 16 * p - 2 * direct - diagonal - far;
}

// Returns pos + d / a scaled by 2^shift. Shifting d up by t before dividing keeps precision. With
// shift 12, pos 4 and d / a = 1/4 the result is 16384 + 1024 = 17408, that is 4.25.
int32_t refine(int shift, int pos, int32_t d, uint32_t a) {
    const int32_t t = 30 - pb_log2_32(a);
    int32_t num = d;
    if (t >= 0) num = int32_t(uint32_t(d) << t);
    const int32_t den = t >= shift ? int32_t(a << (t - shift)) : int32_t(a >> (shift - t));
    return (pos << shift) + num / den;
}

// Divides 2xy and x² - y² by r, which gives the sine and cosine of twice the angle scaled by 2^15.
// Doubling makes (x, y) and (-x, -y) agree, as they stand for the same ridge direction.
uint8_t doubled_angle(int32_t x, int32_t y, uint32_t r) {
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

// Sharpening, the five strongest local maxima of the peak region in row-major order (a later
// equal value behind), then the first of them far enough from the centre with enough energy.
Result analyse(const Grid &g, bool eight, int shift, uint32_t min_r, bool want_dominance) {
    Result out;
    // Energy of one half-plane without the centre; the other half mirrors it. A bin must exceed
    // 1/128 of this to count in the sharpening.
    int64_t e = 0;
    for (int fr = -8; fr <= 8; ++fr)
        for (int fc = 1; fc <= 8; ++fc) e += g.P(fr, fc);
    for (int fr = 1; fr <= 8; ++fr) e += g.P(fr, 0);
    const int64_t floor_power = e >> 7;
    auto S = [&](int fr, int fc) { return sharpened(g, eight, floor_power, fr, fc); };
    struct Peak {
        int32_t s;
        int fr, fc;
    } list[5] = {};
    int count = 0;
    for (int fr = -6; fr <= 6; ++fr)
        for (int fc = 0; fc <= 6; ++fc) {
            if (fc == 0 && fr <= 0) continue;
            const int32_t v = S(fr, fc);
            // Empty slots hold 0, so this also rejects values that are not positive. Once the list
            // is full, a newcomer must beat the fifth entry.
            if (v <= list[4].s) continue;
            bool maximum = v >= S(fr - 1, fc) && v >= S(fr + 1, fc) && v >= S(fr, fc - 1) && v >= S(fr, fc + 1);
            if (eight)
                maximum = maximum && v >= S(fr - 1, fc - 1) && v >= S(fr - 1, fc + 1) && v >= S(fr + 1, fc - 1) &&
                          v >= S(fr + 1, fc + 1);
            if (!maximum) continue;
            int at = 4;
            // The strict comparison puts an equal value behind the earlier one, so ties keep the
            // row-major order.
            while (at > 0 && list[at - 1].s < v) {
                list[at] = list[at - 1];
                --at;
            }
            list[at] = {v, fr, fc};
            if (count < 5) ++count;
        }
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
        // The side sums of the 3 x 3 neighbourhood give its centroid, hence a position finer than
        // one bin. The total a is above 0 because the peak itself passed the power floor.
        const int32_t x = refine(shift, fc, col_hi - col_lo, a);
        const int32_t y = refine(shift, fr, row_hi - row_lo, a);
        const uint32_t r = uint32_t(x) * uint32_t(x) + uint32_t(y) * uint32_t(y);
        // A peak too near the centre only passes the turn to the next one, but a peak holding less
        // than an eighth of the energy ends the search without a result.
        if (r <= min_r) continue;
        if (int64_t(a) < (e >> 3)) break;
        out.wavelength = true;
        out.R = r;
        out.direction = doubled_angle(x, y, r);
        const int32_t u = list[k].s >> 8;
        if (want_dominance && u > 0) {
            // Compares the peak with the next weaker one: u = 40 and v = 10 give 191, and no rival
            // gives 255.
            const int32_t v = k + 1 < count ? list[k + 1].s >> 8 : 0;
            out.dominance = (u - v) * 255 / u;
        }
        break;
    }
    return out;
}

}  // namespace

int32_t ref_ridge_wavelengths_fft(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                  uint32_t longest, uint32_t shortest, uint32_t block_rows, uint32_t block_cols,
                                  uint8_t *dominance, uint8_t *wavelength, uint8_t *frequency, uint8_t *direction) {
    std::vector<uint16_t> raw(size_t(block_rows) * block_cols + 1);
    const int32_t off = (32 - int32_t(block_size)) / 2;
    std::vector<int32_t> window(32 * 32), re(32 * 17), im(32 * 17);
    for (uint32_t i = 0; i < block_rows; ++i)
        for (uint32_t j = 0; j < block_cols; ++j) {
            const size_t b = size_t(i) * block_cols + j;
            const int32_t y0 = int32_t(i * block_size) - off, x0 = int32_t(j * block_size) - off;
            const Stats st = window_stats(pixels, int32_t(rows), int32_t(cols), y0, x0, 32);
            // Below this contrast only raw and frequency are written; dominance[b] and
            // direction[b] keep the caller's values.
            if (st.n == 0 || contrast16(st) <= 255) {
                raw[b] = 0;
                if (frequency) frequency[b] = 0;
                continue;
            }
            const int32_t m = int32_t((st.s + st.n / 2) / st.n);
            for (int r = 0; r < 32; ++r)
                for (int c = 0; c < 32; ++c) {
                    const int32_t y = y0 + r, x = x0 + c;
                    const bool inside = y >= 0 && y < int32_t(rows) && x >= 0 && x < int32_t(cols);
                    window[r * 32 + c] =
                        inside ? (int32_t(pixels[size_t(y) * cols + size_t(x)]) - m) * (kTaper[r] * kTaper[c]) / 16 : 0;
                }
            pb_fftn2d32(window.data(), re.data(), im.data());
            Grid g;
            for (int fr = -9; fr <= 8; ++fr)
                for (int fc = -3; fc <= 8; ++fc) {
                    // The transform stores only columns 0..16, so a negative fc is read from the
                    // mirrored bin: (-2, -3) comes from row 2, column 3. The mask wraps negative
                    // rows, so (-2, 3) reads row 30.
                    const int u = (fc >= 0 ? fr : -fr) & 31, v = fc >= 0 ? fc : -fc;
                    const int64_t a = re[u * 17 + v], bb = im[u * 17 + v];
                    g.p[fr + 9][fc + 3] = int32_t((a * a + bb * bb) >> 10);
                }
            if (dominance) dominance[b] = 0;
            const Result res = analyse(g, true, 12, 47586034, dominance != nullptr);
            // The root is in 1/4096 bins and one bin is one cycle per 32 pixels, so 32 * 4096 *
            // 256 divided by it gives 1/256 pixels. A peak 4 bins out has root 16384 and yields
            // 2048, or 8 pixels.
            uint32_t wl = res.wavelength ? 0x2000000u / pb_sqrt_32(res.R) : 0;
            if (dominance && res.dominance >= 0) dominance[b] = uint8_t(res.dominance);
            // With shortest at least 1, a block without a peak (wl = 0) takes this branch and
            // never reaches the division below.
            if (wl > longest * 256 || wl < shortest * 256) {
                wl = 0;
                if (frequency) {
                    frequency[b] = 0;
                    if (dominance) dominance[b] = 0;
                }
            } else if (frequency) {
                // Rounds 1024 / wavelength in pixels: wl = 2048 gives 128. Wavelengths near 4
                // pixels and below saturate at 255.
                const uint32_t code = (wl / 2 + 0x40000) / wl;
                frequency[b] = uint8_t(code < 255 ? code : 255);
            }
            raw[b] = uint16_t(wl);
            // Follows the peak alone, so it stays set when the range check has cleared wl.
            if (direction) direction[b] = res.wavelength ? res.direction : 0;
        }
    return postprocess_frequency_field(raw.data(), block_rows, block_cols, wavelength);
}

int32_t ref_ridge_wavelengths_fft16(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                    uint32_t longest, uint32_t shortest, uint32_t block_rows, uint32_t block_cols,
                                    uint8_t *wavelength, uint8_t *frequency, uint8_t *direction) {
    // Refuses before any output is written.
    if (rows > 32767 || cols > 32767 || block_size > 255) return BAL_OUT_OF_RANGE;
    std::vector<uint16_t> raw(size_t(block_rows) * block_cols + 1);
    const std::vector<uint8_t> image(pixels, pixels + size_t(rows) * cols);
    const int32_t off = (16 - int32_t(block_size)) / 2;
    for (uint32_t i = 0; i < block_rows; ++i)
        for (uint32_t j = 0; j < block_cols; ++j) {
            const size_t b = size_t(i) * block_cols + j;
            const int32_t y = int32_t(i * block_size), x = int32_t(j * block_size);
            const Stats st = window_stats(pixels, int32_t(rows), int32_t(cols), y - off, x - off, 16);
            // The same cut as in the 32-point version: contrast16 must reach 256.
            if (st.n == 0 || uint16_t(contrast16(st) >> 4) <= 15) {
                raw[b] = 0;
                if (frequency) frequency[b] = 0;
                continue;
            }
            const uint8_t m = uint8_t((st.s + st.n / 2) / st.n);
            const std::vector<int32_t> power =
                ref_power_spectrum16(image, int(rows), int(cols), int(block_size), y, x, m);
            Grid g;
            for (int fr = -9; fr <= 8; ++fr)
                for (int fc = -3; fc <= 8; ++fc) {
                    const int u = fc >= 0 ? fr : -fr, v = fc >= 0 ? fc : -fc;
                    // This spectrum has its zero frequency in row 8, hence the offset before
                    // wrapping: fr = -3 reads row 5.
                    g.p[fr + 9][fc + 3] = power[size_t(((u + 8) & 15) * kSpectrumPitch + v)];
                }
            const Result res = analyse(g, false, 11, 11896508, false);
            uint32_t code = 0;
            if (res.wavelength) {
                // The root is in 1/2048 bins here. A peak 2 bins out has root 4096, which is
                // halved to 2048 and rounded to code 64.
                code = (pb_sqrt_32(res.R) * 250 / 500 + 16) >> 5;
                if (code > 255) code = 255;
            }
            // Here wl comes from the rounded code, not from the root, so it takes only the steps
            // the code allows: 64 gives 4096.
            uint32_t wl = code ? (code / 2 + 0x40000) / code : 0;
            if (wl > longest * 256 || wl < shortest * 256) wl = 0;
            raw[b] = uint16_t(wl);
            // The code is stored even when the range check has set wl to 0.
            if (frequency) frequency[b] = uint8_t(code);
            if (direction) direction[b] = res.wavelength ? res.direction : 0;
        }
    // Runs after the loop because it takes the whole raw field, and its status becomes the result.
    return postprocess_frequency_field(raw.data(), block_rows, block_cols, wavelength);
}

}  // namespace halvo::test
