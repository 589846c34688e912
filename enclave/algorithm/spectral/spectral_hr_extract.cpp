#include "pb_spectral_hr_extract.h"

#include <string.h>

#include <algorithm>

#include "../image/detail/scratch.h"
#include "bal_crop_pad.h"
#include "bal_image.h"
#include "bal_orientation.h"
#include "bal_scale.h"
#include "lib_memory.h"
#include "pb_angles.h"
#include "pb_fft.h"
#include "pb_image.h"
#include "pb_roots.h"
#include "pb_session.h"
#include "pb_spectral_hr_template.h"
#include "pb_template.h"

using halvo::detail::Scratch;

namespace {

constexpr int kN = PB_SPECTRAL_HR_WINDOW;
constexpr int kHalf = kN / 2 + 1;  // half-spectrum columns
constexpr int kCentre = 16;        // power map cell of the zero frequency, both ways
constexpr int kMapCols = 20;
constexpr int kTop = 5;  // candidate peaks kept per block
// The power map needs the transform's columns 0..8 only.
constexpr uint32_t kSpectrumColumns = 9;
// A peak at a radius of sqrt(47586034) / 4096, about 1.68 frequency bins, or less is the
// low-frequency background, not ridges.
constexpr uint64_t kMinPeakRadiusSquared = 47586034;
// The frequency byte is ((lambda >> 1) + 2^18) / lambda (lambda in 1/256 pixel): 255 at
// 1027, 256 (which a byte cannot hold) at 1026.
constexpr int16_t kShortestStorableWavelength = 1027;

// Tapered window, symmetric: w[31 - k] = w[k].
constexpr uint8_t kWindowHalf[16] = {0, 17, 33, 50, 66, 83, 99, 116, 132, 149, 165, 182, 198, 215, 231, 248};
constexpr uint8_t window_weight(int k) { return kWindowHalf[k < 16 ? k : kN - 1 - k]; }

// Working buffers of one extraction, reused for every block.
struct Work {
    // w[y] w[x] as floats: with |pixel - mean| <= 255 every product stays below 2^24 and so is
    // exact, and so is the scaling by 1/16; converting truncates toward zero. The windowed
    // values are therefore exactly w[y] w[x] (pixel - mean) / 16 in integers, at the cost of
    // float multiplies (which vectorise) instead of 32-bit integer ones.
    float weights[kN * kN];
    int32_t window[kN * kN];
    int32_t re[kN * kHalf];
    int32_t im[kN * kHalf];
    // Power map P: P[r][c] is the power at vertical frequency 16 - r and horizontal frequency
    // 16 - c. Cells that are never written stay 0 from the one clearing per extraction.
    uint32_t power[kN][kMapCols];
    // Peak map Q over rows 10..22 and columns 10..17, rewritten for every block; the ring
    // around it that the candidate scan reads stays 0.
    int32_t peak[kN][kMapCols];
};

struct Candidate {
    int32_t value, row, col;
};

struct Features {
    bool valid;
    uint8_t orientation, frequency, dominance, strength, contrast;
};

// Q(r, c): a sharpness measure, 16 P minus the 4-neighbours twice, the diagonal and the
// distance-2 neighbours once each. 32-bit wrapping arithmetic as the map's values are 32-bit.
inline int32_t peak_value(const uint32_t (*P)[kMapCols], int r, int c) {
    const uint32_t cross = P[r - 1][c] + P[r + 1][c] + P[r][c - 1] + P[r][c + 1];
    const uint32_t diagonal = P[r - 1][c - 1] + P[r - 1][c + 1] + P[r + 1][c - 1] + P[r + 1][c + 1];
    const uint32_t far = P[r - 2][c] + P[r + 2][c] + P[r][c - 2] + P[r][c + 2];
    return int32_t(2 * (8 * P[r][c] - cross) - diagonal - far);
}

// Sums of the pixels and of their squares down every column over the image rows of the
// current row of windows, moved down from one row of blocks to the next: a window's
// statistics then cost a pass over its 32 columns instead of its 1024 pixels. The sums are
// exact (a window holds at most 1024 x 255^2).
class ColumnSums {
public:
    ColumnSums(uint32_t *sums, const uint8_t *pixels, int32_t rows, int32_t cols)
        : sum_(sums), squares_(sums + cols), pixels_(pixels), rows_(rows), cols_(cols) {
        memset(sums, 0, size_t(cols) * 2 * sizeof(uint32_t));
    }

    // Covers the image rows of the window rows y0 .. y0 + 31; y0 only grows.
    void cover(int32_t y0) {
        const int32_t top = std::clamp(y0, 0, rows_), bottom = std::clamp(y0 + kN, 0, rows_);
        if (top >= bottom_) {
            memset(sum_, 0, size_t(cols_) * sizeof(uint32_t));
            memset(squares_, 0, size_t(cols_) * sizeof(uint32_t));
            top_ = bottom_ = top;
        }
        for (; top_ < top; ++top_) add_row(top_, -1);
        for (; bottom_ < bottom; ++bottom_) add_row(bottom_, 1);
    }

    // Pixel count, sum and sum of squares of the window columns x0 .. x0 + 31.
    void window(int32_t x0, uint32_t &n, uint32_t &s, uint32_t &s2) const {
        const int32_t xa = std::max(x0, 0), xb = std::min(x0 + kN, cols_);
        n = s = s2 = 0;
        if (xa >= xb || top_ >= bottom_) return;
        n = uint32_t((bottom_ - top_) * (xb - xa));
        for (int32_t x = xa; x < xb; ++x) {
            s += sum_[x];
            s2 += squares_[x];
        }
    }

private:
    void add_row(int32_t y, int32_t sign) {
        const uint8_t *row = pixels_ + size_t(y) * size_t(cols_);
        for (int32_t x = 0; x < cols_; ++x) {
            sum_[x] += uint32_t(sign * row[x]);
            squares_[x] += uint32_t(sign * int32_t(row[x]) * row[x]);
        }
    }

    uint32_t *sum_, *squares_;
    const uint8_t *pixels_;
    int32_t rows_, cols_;
    int32_t top_ = 0, bottom_ = 0;
};

// Fills the window and returns false when the block is too flat; else transforms it and
// writes the power map.
bool transform_window(Work &w, const uint8_t *pixels, int32_t rows, int32_t cols, int32_t y0, int32_t x0,
                      const ColumnSums &sums, const pb_spectral_hr_extract_params &p, uint32_t &variance) {
    const int32_t ya = std::max(y0, 0), yb = std::min(y0 + kN, rows);
    const int32_t xa = std::max(x0, 0), xb = std::min(x0 + kN, cols);
    uint32_t n = 0, s = 0, s2 = 0;
    sums.window(x0, n, s, s2);
    variance = n ? ((16 * s2 - s * (16 * s / n)) / n) >> 4 : 0;
    if (n == 0 || int32_t(variance) < p.min_variance) return false;  // n > 0 whenever the block is inside

    // Pixels outside the image count as 0 after the mean is taken off.
    const int32_t mean = int32_t((s + n / 2) / n);
    if (ya - y0 > 0 || yb - y0 < kN || xa - x0 > 0 || xb - x0 < kN) memset(w.window, 0, sizeof w.window);
    const int32_t first = xa - x0, count = xb - xa;
    for (int32_t y = ya; y < yb; ++y) {
        const uint8_t *row = pixels + size_t(y) * size_t(cols) + xa;
        const float *weights = w.weights + (y - y0) * kN + first;
        int32_t *out = w.window + (y - y0) * kN + first;
        for (int32_t x = 0; x < count; ++x) out[x] = int32_t(weights[x] * float(int32_t(row[x]) - mean) * (1.0f / 16));
    }
    pb_fftn2d32_columns(w.window, w.re, w.im, kSpectrumColumns);

    const auto power = [&](int u, int v) {
        const int64_t re = w.re[u * kHalf + v], im = w.im[u * kHalf + v];
        return uint32_t(uint64_t(re * re + im * im) >> 10);
    };
    for (int k = 0; k <= 8; ++k)
        for (int c = 0; c <= 8; ++c) {
            w.power[kCentre - k][kCentre - c] = power(k, c);
            w.power[kCentre + 1 + k][kCentre - c] = power(kN - 1 - k, c);
        }
    // Columns 17 and 18 (horizontal frequencies -1 and -2) by point symmetry about (16, 16).
    for (int k = 0; k <= 8; ++k) {
        w.power[kCentre + k][17] = w.power[kCentre - k][15];
        w.power[kCentre - 1 - k][17] = w.power[kCentre + 1 + k][15];
        w.power[kCentre + k][18] = w.power[kCentre - k][14];
        w.power[kCentre - 1 - k][18] = w.power[kCentre + 1 + k][14];
    }
    return true;
}

// The block's features from its power map: the first of the five sharpest local maxima that
// is strong enough, far enough from the origin and of an accepted wavelength.
void find_peak(Work &w, const pb_spectral_hr_extract_params &p, Features &f) {
    const uint32_t(*P)[kMapCols] = w.power;
    uint32_t total = 0;
    for (int r = 8; r <= 24; ++r)
        for (int c = 8; c <= 15; ++c) total += P[r][c];
    for (int r = 8; r <= 15; ++r) total += P[r][16];
    const uint32_t strong = total >> 3, faint = total >> 7;

    for (int r = 10; r <= 22; ++r)
        for (int c = 10; c <= 17; ++c) w.peak[r][c] = P[r][c] > faint ? peak_value(P, r, c) : 0;

    Candidate top[kTop] = {};
    const int32_t(*Q)[kMapCols] = w.peak;
    for (int r = 10; r <= 22; ++r) {
        const int last = r <= 15 ? 16 : 15;  // the half plane of non-negative horizontal frequency
        for (int c = 10; c <= last; ++c) {
            const int32_t q = Q[r][c];
            if (q <= top[kTop - 1].value) continue;
            bool maximum = true;
            for (int dr = -1; dr <= 1 && maximum; ++dr)
                for (int dc = -1; dc <= 1; ++dc)
                    if ((dr || dc) && Q[r + dr][c + dc] > q) {
                        maximum = false;
                        break;
                    }
            if (!maximum) continue;
            int at = 0;
            while (top[at].value >= q) ++at;  // equal values keep scan order
            for (int k = kTop - 1; k > at; --k) top[k] = top[k - 1];
            top[at] = {q, r, c};
        }
    }

    for (int m = 0; m < kTop; ++m) {
        const Candidate &e = top[m];
        if (e.value <= 0) continue;
        const int r = e.row, c = e.col;
        uint32_t S = 0;
        int64_t left = 0, right = 0, up = 0, down = 0;
        for (int d = -1; d <= 1; ++d) {
            S += P[r - 1][c + d] + P[r][c + d] + P[r + 1][c + d];
            left += P[r + d][c - 1];
            right += P[r + d][c + 1];
            up += P[r - 1][c + d];
            down += P[r + 1][c + d];
        }
        if (S < strong) break;
        // Centroid in 1/4096 bin, divisions normalised to the top bits of S.
        int64_t mx = right - left, my = down - up;
        const int32_t shift = 30 - pb_log2_32(S);
        if (shift >= 0) {
            mx *= int64_t{1} << shift;
            my *= int64_t{1} << shift;
        }
        const int64_t s_norm = shift > 11 ? int64_t{S} << (shift - 12) : int64_t{S} >> (12 - shift);
        if (s_norm == 0) continue;                                    // S >= 1 for every candidate, so never
        const int64_t K = int64_t(c - kCentre) * 4096 + mx / s_norm;  // the negated frequency vector
        const int64_t L = int64_t(r - kCentre) * 4096 + my / s_norm;
        const uint64_t M = uint64_t(K * K + L * L);
        if (M <= kMinPeakRadiusSquared) continue;

        // Doubled angle: the angle of (K^2 - L^2, 2 K L), normalised likewise.
        int64_t A = K * K - L * L, D = 2 * K * L;
        const int32_t mshift = 30 - pb_log2_32(uint32_t(M));
        if (mshift >= 0) {
            A *= int64_t{1} << mshift;
            D *= int64_t{1} << mshift;
        }
        const int64_t m_norm = mshift > 14 ? int64_t(M) << (mshift - 15) : int64_t(M) >> (15 - mshift);
        const uint16_t lambda = uint16_t(0x2000000u / pb_sqrt_32(uint32_t(M)));  // 256 x 32 / radius
        if (lambda < p.min_wavelength || lambda > p.max_wavelength) continue;

        f.valid = true;
        f.orientation = pb_atan2_(int32_t(D / m_norm), int32_t(A / m_norm));
        f.frequency = uint8_t(((lambda >> 1) + 0x40000u) / lambda);
        const int64_t v8 = e.value >> 8, next = m + 1 < kTop ? top[m + 1].value >> 8 : 0;
        f.dominance = v8 ? uint8_t((v8 - next) * 255 / v8) : 0;
        f.strength = e.value <= 0x1FFFFFF ? uint8_t(e.value >> 17) : 255;
        return;
    }
}

bool usable(const pb_spectral_hr_extract_params &p) {
    if (p.block_size < 1 || p.block_size > 255 || (p.speed == 1 && p.block_size < 2)) return false;
    return p.contrast_max > p.contrast_min && p.min_wavelength >= kShortestStorableWavelength;
}

}  // namespace

pb_spectral_hr_extract_params *pb_spectral_hr_get_default_extract_params(pb_spectral_hr_extract_params *params) {
    if (!params) return params;
    *params = {4, 0, 16, 4608, 1208, 7000, 500, {8, 8, 6, 6, 4, 4}, {1, 1, 1, 2, 3, 3}};
    return params;
}

int32_t pb_spectral_hr_extract_template(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t **bytes,
                                        uint16_t *length, void *, int32_t *reserved_value,
                                        const pb_spectral_hr_extract_params *params) {
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    if (reserved_value) *reserved_value = 0;
    if (!pixels || !bytes || !length || !params || !usable(*params)) return BAL_OUT_OF_RANGE;
    if (rows > uint32_t(INT32_MAX) || cols > uint32_t(INT32_MAX)) return BAL_OUT_OF_RANGE;
    const pb_spectral_hr_extract_params &p = *params;
    const uint32_t B = uint32_t(p.block_size);

    uint8_t *image = nullptr;
    uint32_t R2 = 0, C2 = 0;
    int32_t row_offset = 0, col_offset = 0;
    const int32_t resized = bal_resize_block_size(pixels, int32_t(rows), int32_t(cols), B, BAL_EXPAND_EDGE, &image, &R2,
                                                  &C2, &row_offset, &col_offset);
    if (resized != BAL_OK) return resized;
    struct Owned {
        uint8_t *image;
        pb_spectral_hr_template *templ = nullptr;
        ~Owned() {
            lib_free(image);
            pb_spectral_hr_destroy_template(templ);
        }
    } owned{image};

    const uint32_t R = R2 / B, W = C2 / B;
    if (R > PB_SPECTRAL_HR_MAX_GRID || W > PB_SPECTRAL_HR_MAX_GRID) return BAL_OUT_OF_RANGE;
    owned.templ = pb_spectral_hr_create_template(int32_t(R), int32_t(W), col_offset, row_offset);
    Scratch<Work> work(1);
    Scratch<uint32_t> column_sums(size_t(C2) * 2);
    Scratch<uint8_t> coherence(size_t(R) * W);
    const bool half = p.speed == 1;
    Scratch<uint8_t> halved(half ? size_t(R2 / 2) * (C2 / 2) : 0);
    if (!owned.templ || !work || !column_sums || !coherence || !halved) return BAL_NO_MEMORY;
    pb_spectral_hr_template *t = owned.templ;
    t->block_size = uint8_t(B);

    Work &w = *work.get();
    for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) w.weights[y * kN + x] = float(window_weight(y) * window_weight(x));
    memset(w.power, 0, sizeof w.power);
    memset(w.peak, 0, sizeof w.peak);
    const int32_t f = (kN - int32_t(B)) / 2;  // window start above and left of the block
    const int32_t span = p.contrast_max - p.contrast_min;
    ColumnSums sums(column_sums.get(), image, int32_t(R2), int32_t(C2));
    for (uint32_t i = 0; i < R; ++i) {
        sums.cover(int32_t(i * B) - f);
        for (uint32_t j = 0; j < W; ++j) {
            pb_spectral_hr_block &blk = t->blocks[i * W + j];
            memset(&blk, 0, sizeof blk);
            uint32_t variance = 0;
            if (!transform_window(w, image, int32_t(R2), int32_t(C2), int32_t(i * B) - f, int32_t(j * B) - f, sums, p,
                                  variance))
                continue;
            Features features{};
            find_peak(w, p, features);
            if (!features.valid) continue;
            const int32_t clamped = std::max<int32_t>(std::min<int64_t>(variance, p.contrast_max), p.contrast_min);
            blk.features[PB_SPECTRAL_HR_ORIENTATION] = features.orientation;
            blk.features[PB_SPECTRAL_HR_FREQUENCY] = features.frequency;
            blk.features[PB_SPECTRAL_HR_DOMINANCE] = features.dominance;
            blk.features[PB_SPECTRAL_HR_STRENGTH] = features.strength;
            blk.features[PB_SPECTRAL_HR_CONTRAST] = uint8_t((clamped - p.contrast_min) * 255 / span);
            blk.valid = 1;
        }
    }

    int32_t rc;
    if (!half) {
        rc = bal_ridge_orientation_coherence_scale(image, R2, C2, coherence.get(), nullptr, R, W, B, 1);
    } else {
        const uint32_t hr = R2 / 2, hc = C2 / 2;
        for (uint32_t y = 0; y < hr; ++y)
            for (uint32_t x = 0; x < hc; ++x) halved.get()[size_t(y) * hc + x] = image[size_t(2 * y) * C2 + 2 * x];
        rc = bal_ridge_orientation_coherence_scale(halved.get(), hr, hc, coherence.get(), nullptr, R, W, B / 2, 0);
    }
    if (rc != BAL_OK) return rc;
    for (uint32_t k = 0; k < R * W; ++k) t->blocks[k].features[PB_SPECTRAL_HR_COHERENCE] = coherence.get()[k];
    return spectral_hr_template_encode(t, bytes, length, params);
}

namespace {

void pref_idim(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution, uint16_t rows,
               uint16_t cols, uint16_t *out_vertical_resolution, uint16_t *out_horizontal_resolution,
               uint16_t *out_rows, uint16_t *out_cols) {
    uint16_t v = vertical_resolution, h = horizontal_resolution, r = rows, c = cols;
    if (v && h && r && c) {
        const int64_t g = pb_session_get_int(session, "pb.extractor.dpi", 500);
        const auto u16 = [](int64_t x) { return uint16_t(x); };
        const auto up12 = [&](uint16_t x) { return u16((int64_t{x} + 11) / 12 * 12); };
        uint16_t nr = u16((int64_t{rows} * g + v / 2) / v);
        uint16_t nc = u16((int64_t{cols} * g + h / 2) / h);
        if (nr < nc) {
            nr = up12(nr);
            nc = u16((int64_t{cols} * nr + rows / 2) / rows);
        } else if (nr == nc) {
            nr = nc = up12(nr);
        } else {
            nc = up12(nc);
            nr = u16((int64_t{rows} * nc + cols / 2) / cols);
        }
        const uint16_t nv = u16((int64_t{nr} * v + rows / 2) / rows);
        const uint16_t nh = u16((int64_t{nc} * h + cols / 2) / cols);
        const auto near = [](int64_t a, int64_t b) { return a - b <= 8 && b - a <= 8; };
        if (!(near(v, g) && near(h, g)) && !(near(v, nv) && near(h, nh))) {
            v = nv;
            h = nh;
            r = nr;
            c = nc;
        }
    }
    if (out_vertical_resolution) *out_vertical_resolution = v;
    if (out_horizontal_resolution) *out_horizontal_resolution = h;
    if (out_rows) *out_rows = r;
    if (out_cols) *out_cols = c;
}

pb_rc extract_with_speed(pb_session *session, pb_image *image, int32_t template_type, pb_template **template_out,
                         int16_t speed) {
    if (template_out) *template_out = nullptr;
    if (!image || !template_out) return PB_RC_BAD_ARGUMENT;
    const uint16_t rows = pb_image_get_rows(image), cols = pb_image_get_cols(image);
    const uint16_t vres = pb_image_get_vertical_resolution(image);
    if (template_type != PB_TEMPLATE_TYPE_SPECTRAL_HR || vres == 0 || pb_image_get_horizontal_resolution(image) == 0)
        return PB_RC_FAILED;
    // The vertical resolution stands for both directions; the resolution reported last (the
    // horizontal one) decides whether to rescale.
    uint16_t target = 0, new_rows = rows, new_cols = cols;
    pref_idim(session, vres, vres, rows, cols, &target, &target, &new_rows, &new_cols);
    const uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return PB_RC_NOT_SUPPORTED;
    const bool rescale = target != vres;
    Scratch<uint8_t> scaled(rescale ? size_t(new_rows) * new_cols : 0);
    if (!scaled) return PB_RC_NO_MEMORY;
    uint32_t r = rows, c = cols;
    if (rescale) {
        bal_scale_bilinear(pixels, rows, cols, scaled.get(), new_rows, new_cols);
        pixels = scaled.get();
        r = new_rows;
        c = new_cols;
    }

    pb_spectral_hr_extract_params params;
    pb_spectral_hr_get_default_extract_params(&params);
    params.speed = speed;
    uint8_t *bytes = nullptr;
    uint16_t length = 0;
    const int32_t rc = pb_spectral_hr_extract_template(pixels, r, c, &bytes, &length, nullptr, nullptr, &params);
    if (rc != BAL_OK) return pb_rc_convert_from_pbi(rc);
    *template_out = pb_template_create(PB_TEMPLATE_TYPE_SPECTRAL_HR, bytes, length);
    lib_free(bytes);
    return *template_out ? PB_RC_OK : PB_RC_NO_MEMORY;
}

}  // namespace

pb_rc extract_spectral_hr(pb_session *session, pb_image *image, pb_finger *, int32_t template_type,
                          pb_template **template_out) {
    return extract_with_speed(session, image, template_type, template_out, 0);
}

pb_rc extract_spectral_hr_speed(pb_session *session, pb_image *image, pb_finger *, int32_t template_type,
                                pb_template **template_out) {
    return extract_with_speed(session, image, template_type, template_out, 1);
}

constinit const pb_extractorI spectral_hr_extractor = {extract_spectral_hr, pref_idim};
constinit const pb_extractorI spectral_hr_speed_extractor = {extract_spectral_hr_speed, pref_idim};
