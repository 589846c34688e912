// Ridge orientation field from block gradient tensors.
//
// The gradients of a block are summarised by the tensor (sxx, syy, sxy): the means of gx^2,
// gy^2 and gx gy over its strong-gradient pixels. Its doubled angle atan2(2 sxy, sxx - syy)
// is the direction across the ridges, doubled so that opposite gradients agree; turned by a
// half turn it is the doubled ridge direction. Its coherence |(sxx - syy, 2 sxy)| / (sxx + syy)
// says how much of the gradient energy lies along that one direction.

#include "bal_orientation.h"

#include <string.h>

#include "../image/detail/scratch.h"
#include "bal_blur.h"
#include "bal_image.h"
#include "pb_angles.h"
#include "pb_roots.h"

namespace {

using halvo::detail::pixel_count;
using halvo::detail::Scratch;

// Pixels with gx^2 + gy^2 up to this take no part in the tensor (|g| of 16 or less is noise
// at the image's grey scale).
constexpr int32_t kStrongGradient = 255;
// Largest block edge whose pixel count fits the tensor's 16-bit count.
constexpr uint32_t kMaxBlock = 181;

// Sobel derivatives of the inner pixels of row y (1 <= y <= rows - 2); the border columns are
// set to 0. Division by 8 truncates toward zero. Either output may be skipped (null).
template <class G>
void sobel_row(const uint8_t *p, uint32_t cols, uint32_t y, G *gx, G *gy) {
    const uint8_t *up = p + size_t(y - 1) * cols;
    const uint8_t *mid = up + cols;
    const uint8_t *down = mid + cols;
    if (gx) {
        gx[0] = gx[cols - 1] = 0;
        for (uint32_t x = 1; x + 1 < cols; ++x) {
            const int32_t right = up[x + 1] + 2 * mid[x + 1] + down[x + 1];
            const int32_t left = up[x - 1] + 2 * mid[x - 1] + down[x - 1];
            gx[x] = G((right - left) / 8);
        }
    }
    if (gy) {
        gy[0] = gy[cols - 1] = 0;
        for (uint32_t x = 1; x + 1 < cols; ++x) {
            const int32_t v = (down[x - 1] - up[x - 1]) + 2 * (down[x] - up[x]) + (down[x + 1] - up[x + 1]);
            gy[x] = G(v / 8);
        }
    }
}

// Either output may be null.
void sobel(const uint8_t *pixels, uint32_t rows, uint32_t cols, int8_t *gx, int8_t *gy) {
    const size_t n = pixel_count(int32_t(rows), int32_t(cols));
    if (gx) memset(gx, 0, n);
    if (gy) memset(gy, 0, n);
    if (rows < 3 || cols < 3) return;
    for (uint32_t y = 1; y + 1 < rows; ++y)
        sobel_row(pixels, cols, y, gx ? gx + size_t(y) * cols : nullptr, gy ? gy + size_t(y) * cols : nullptr);
}

// The block's own tensor is usable when it has energy and more than 5 % strong pixels.
inline bool tensor_usable(int32_t sxx, int32_t syy, int32_t count, uint32_t b) {
    return sxx + syy > 0 && count > int32_t(b * b * 5 / 100);
}

// pb_sqrt_((sxx - syy)^2 + (2 sxy)^2) * 255 / (sxx + syy). The radicand is at most
// (sxx + syy)^2 <= (2 * 127^2)^2 < 2^30, so the root sees all its bits, and the result is at
// most 255.
inline uint8_t coherence(int32_t sxx, int32_t syy, int32_t sxy) {
    const int32_t d = sxx - syy, t = 2 * sxy;
    const uint32_t root = pb_sqrt_(uint32_t(d * d) + uint32_t(t * t));
    return uint8_t(root * 255u / uint32_t(sxx + syy));
}

inline uint8_t doubled_angle(int32_t sxx, int32_t syy, int32_t sxy) { return pb_atan2_(2 * sxy, sxx - syy); }

// Adds the products of the strong-gradient pixels of one row to the column sums. The
// pointers never overlap, which lets the loop run in vector lanes.
// Derivatives are at most 127 in magnitude, so every product and gx^2 + gy^2 (at most
// 32258) fits 16 bits, which doubles the lanes; the sums are 32-bit.
void add_strong_products(const int16_t *__restrict gx, const int16_t *__restrict gy, uint32_t cols,
                         int32_t *__restrict pxy, int32_t *__restrict pxx, int32_t *__restrict pyy,
                         int32_t *__restrict pn) {
    for (uint32_t x = 0; x < cols; ++x) {
        const int16_t u = gx[x], v = gy[x];
        const int16_t uu = int16_t(u * u), vv = int16_t(v * v), uv = int16_t(u * v);
        const int16_t keep = int16_t(-(int16_t(uu + vv) > kStrongGradient));  // all ones when strong
        pxy[x] += int16_t(uv & keep);
        pxx[x] += int16_t(uu & keep);
        pyy[x] += int16_t(vv & keep);
        pn[x] += keep & 1;
    }
}

struct Tensors {
    Scratch<int32_t> sxy, sxx, syy;
    Scratch<int16_t> n;
    explicit Tensors(size_t blocks) : sxy(blocks), sxx(blocks), syy(blocks), n(blocks) {}
    bool ok() const { return sxy && sxx && syy && n; }
    int32_t compute(const uint8_t *pixels, uint32_t rows, uint32_t cols, const uint8_t *mask, uint32_t br, uint32_t bc,
                    uint32_t b, int32_t scale) {
        return bal_compute_gradients(pixels, rows, cols, mask, br, bc, b, sxy.get(), sxx.get(), syy.get(), n.get(),
                                     scale);
    }
};

}  // namespace

void bal_sobel_2(const uint8_t *pixels, uint32_t rows, uint32_t cols, int8_t *gx, int8_t *gy) {
    sobel(pixels, rows, cols, gx, gy);
}

void bal_sobel_horizontal(const uint8_t *pixels, uint32_t rows, uint32_t cols, int8_t *gx) {
    sobel(pixels, rows, cols, gx, nullptr);
}

void bal_sobel_vertical(const uint8_t *pixels, uint32_t rows, uint32_t cols, int8_t *gy) {
    sobel(pixels, rows, cols, nullptr, gy);
}

// The derivatives are made one image row at a time and their strong-pixel products summed
// down the columns of the block row at once, so no derivative image is stored. A block that
// faces background above (below) leaves out its first (last) row, so those rows are summed
// apart from the rows between; each block then adds up its columns of the parts it keeps.
// At scale 1 the image is box-smoothed first (into the one pixel-sized scratch); other scales
// read it as it is.
int32_t bal_compute_gradients(const uint8_t *pixels, uint32_t rows, uint32_t cols, const uint8_t *mask,
                              uint32_t block_rows, uint32_t block_cols, uint32_t b, int32_t *sxy, int32_t *sxx,
                              int32_t *syy, int16_t *n, int32_t scale) {
    if (b == 0 || b > kMaxBlock || uint64_t(block_rows) * b > rows || uint64_t(block_cols) * b > cols)
        return BAL_OUT_OF_RANGE;
    const size_t blocks = size_t(block_rows) * block_cols;
    const uint8_t *src = pixels;
    constexpr size_t kParts = 3, kSums = 4;  // first, middle, last rows; xy, xx, yy, count
    Scratch<uint8_t> smooth(scale == 1 ? size_t(rows) * cols : 0);
    Scratch<int32_t> work(size_t(cols) * kParts * kSums);
    Scratch<int16_t> grad(size_t(cols) * 2);
    if (!smooth || !work || !grad) return BAL_NO_MEMORY;
    if (scale == 1) {
        if (bal_blur_uint8(pixels, rows, cols, smooth.get()) != BAL_OK) return BAL_NO_MEMORY;
        src = smooth.get();
    }
    memset(sxy, 0, blocks * sizeof(int32_t));
    memset(sxx, 0, blocks * sizeof(int32_t));
    memset(syy, 0, blocks * sizeof(int32_t));
    memset(n, 0, blocks * sizeof(int16_t));
    if (blocks == 0) return BAL_OK;

    int16_t *gx = grad.get(), *gy = gx + cols;
    int32_t *acc = work.get();
    const auto sums = [&](size_t part, size_t q) { return acc + (part * kSums + q) * cols; };
    const auto bg = [&](uint32_t r, uint32_t c) { return mask && mask[size_t(r) * block_cols + c] == 0; };
    for (uint32_t r = 0; r < block_rows; ++r) {
        memset(acc, 0, kParts * kSums * cols * sizeof(int32_t));
        for (uint32_t dy = 0; dy < b; ++dy) {
            const uint32_t y = r * b + dy;
            if (y == 0 || y + 1 >= rows) continue;  // border rows have no derivatives
            sobel_row(src, cols, y, gx, gy);
            const size_t part = dy == 0 ? 0 : (dy + 1 == b ? 2 : 1);
            add_strong_products(gx, gy, cols, sums(part, 0), sums(part, 1), sums(part, 2), sums(part, 3));
        }
        for (uint32_t c = 0; c < block_cols; ++c) {
            // Each side of the window facing a background block gives up one pixel. A block of
            // one row keeps it only when neither side above nor below faces background.
            const bool top = r > 0 && bg(r - 1, c), bottom = r + 1 < block_rows && bg(r + 1, c);
            const bool parts[kParts] = {b == 1 ? !(top || bottom) : !top, true, !bottom};
            const uint32_t x0 = c * b + (c > 0 && bg(r, c - 1)),
                           x1 = (c + 1) * b - (c + 1 < block_cols && bg(r, c + 1));
            int32_t total[kSums] = {0, 0, 0, 0};
            for (size_t part = 0; part < kParts; ++part) {
                if (!parts[part]) continue;
                const int32_t *a = sums(part, 0), *xx = sums(part, 1), *yy = sums(part, 2), *cnt = sums(part, 3);
                for (uint32_t x = x0; x < x1; ++x) {
                    total[0] += a[x];
                    total[1] += xx[x];
                    total[2] += yy[x];
                    total[3] += cnt[x];
                }
            }
            const size_t k = size_t(r) * block_cols + c;
            sxy[k] = total[0];
            sxx[k] = total[1];
            syy[k] = total[2];
            n[k] = int16_t(total[3]);
        }
    }
    for (size_t k = 0; k < blocks; ++k) {
        if (n[k] == 0) continue;
        sxy[k] /= n[k];
        sxx[k] /= n[k];
        syy[k] /= n[k];
    }
    return BAL_OK;
}

int32_t bal_ridge_orientations_scale(const uint8_t *pixels, uint32_t rows, uint32_t cols, const uint8_t *mask,
                                     uint8_t *orientation, uint8_t *reliability, uint32_t block_rows,
                                     uint32_t block_cols, uint32_t b, uint8_t *record_data, int32_t scale) {
    const size_t blocks = size_t(block_rows) * block_cols;
    Tensors t(blocks);
    Scratch<int16_t> vc(blocks), vs(blocks), vc2(blocks), vs2(blocks);
    Scratch<uint8_t> rel_smooth(blocks);
    if (!t.ok() || !vc || !vs || !vc2 || !vs2 || !rel_smooth) return BAL_NO_MEMORY;
    if (const int32_t rc = t.compute(pixels, rows, cols, mask, block_rows, block_cols, b, scale); rc != BAL_OK)
        return rc;
    if (blocks == 0) return BAL_OK;

    const int32_t *sxy = t.sxy.get(), *sxx = t.sxx.get(), *syy = t.syy.get();
    const int16_t *cnt = t.n.get();
    for (uint32_t r = 0; r < block_rows; ++r) {
        for (uint32_t c = 0; c < block_cols; ++c) {
            const size_t k = size_t(r) * block_cols + c;
            if (mask && !mask[k]) {
                reliability[k] = 0;
                vc.get()[k] = vs.get()[k] = 0;
                if (record_data) record_data[k] = 0;
                continue;
            }
            int32_t xx = sxx[k], yy = syy[k], xy = sxy[k];
            uint8_t rel = 0;
            if (tensor_usable(xx, yy, cnt[k], b)) {
                rel = coherence(xx, yy, xy);
                if (rel < 128) {
                    // A weak block takes the mean tensor of its 3 x 3 neighbourhood (inside the
                    // grid, finger or not), from the blocks' own tensors.
                    int32_t m_xx = 0, m_yy = 0, m_xy = 0, m = 0;
                    for (uint32_t rr = r ? r - 1 : 0; rr <= r + 1 && rr < block_rows; ++rr) {
                        for (uint32_t cc = c ? c - 1 : 0; cc <= c + 1 && cc < block_cols; ++cc) {
                            const size_t j = size_t(rr) * block_cols + cc;
                            m_xx += sxx[j];
                            m_yy += syy[j];
                            m_xy += sxy[j];
                            m++;
                        }
                    }
                    xx = m_xx / m;
                    yy = m_yy / m;
                    xy = m_xy / m;
                    rel = xx + yy > 0 ? coherence(xx, yy, xy) : 0;
                }
            }
            reliability[k] = rel;
            const uint8_t d = doubled_angle(xx, yy, xy);
            // Turned by a half turn: the doubled ridge direction.
            vc.get()[k] = int16_t(pb_cos_(uint8_t(d - 128)));
            vs.get()[k] = int16_t(pb_sin_(uint8_t(d - 128)));
            if (record_data) record_data[k] = d;
        }
    }

    // Round 1 smooths every block; round 2 only the blocks whose smoothed reliability is at
    // most 95, so that reliable blocks keep their once-smoothed direction.
    if (bal_blur_int16(vc.get(), block_rows, block_cols, vc.get()) != BAL_OK ||
        bal_blur_int16(vs.get(), block_rows, block_cols, vs.get()) != BAL_OK ||
        bal_blur_uint8(reliability, block_rows, block_cols, rel_smooth.get()) != BAL_OK ||
        bal_blur_int16(vc.get(), block_rows, block_cols, vc2.get()) != BAL_OK ||
        bal_blur_int16(vs.get(), block_rows, block_cols, vs2.get()) != BAL_OK)
        return BAL_NO_MEMORY;
    for (size_t k = 0; k < blocks; ++k) {
        int32_t x = vc.get()[k], y = vs.get()[k];
        if (rel_smooth.get()[k] <= 95) {
            x = vc2.get()[k];
            y = vs2.get()[k];
        }
        orientation[k] = uint8_t(pb_atan2_(y, x) / 2 + 64);
    }
    return bal_blur_uint8(reliability, block_rows, block_cols, reliability);
}

int32_t bal_ridge_orientations(const uint8_t *pixels, uint32_t rows, uint32_t cols, const uint8_t *mask,
                               uint8_t *orientation, uint8_t *reliability, uint32_t block_rows, uint32_t block_cols,
                               uint32_t b, uint8_t *record_data) {
    return bal_ridge_orientations_scale(pixels, rows, cols, mask, orientation, reliability, block_rows, block_cols, b,
                                        record_data, 1);
}

int32_t bal_ridge_orientation_coherence_scale(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t *reliability,
                                              const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t b,
                                              int32_t scale) {
    const size_t blocks = size_t(block_rows) * block_cols;
    Tensors t(blocks);
    if (!t.ok()) return BAL_NO_MEMORY;
    if (const int32_t rc = t.compute(pixels, rows, cols, mask, block_rows, block_cols, b, scale); rc != BAL_OK)
        return rc;
    for (size_t k = 0; k < blocks; ++k) {
        const int32_t xx = t.sxx.get()[k], yy = t.syy.get()[k];
        reliability[k] = tensor_usable(xx, yy, t.n.get()[k], b) ? coherence(xx, yy, t.sxy.get()[k]) : 0;
    }
    return bal_blur_uint8(reliability, block_rows, block_cols, reliability);
}

int32_t bal_ridge_orientation_coherence(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t *reliability,
                                        const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t b) {
    return bal_ridge_orientation_coherence_scale(pixels, rows, cols, reliability, mask, block_rows, block_cols, b, 1);
}

namespace {

// Orientation image value at (y, x), both clamped into the image.
inline uint8_t orientation_at(const uint8_t *o, uint32_t rows, uint32_t cols, int32_t y, int32_t x) {
    y = y < 0 ? 0 : (y >= int32_t(rows) ? int32_t(rows) - 1 : y);
    x = x < 0 ? 0 : (x >= int32_t(cols) ? int32_t(cols) - 1 : x);
    return o[size_t(y) * cols + x];
}

// Of the two minutia directions a field value c allows (64 - c and its opposite, byte angles
// with the row axis pointing up), the one within a quarter turn of angle; `first` is tried
// first.
inline uint8_t along_field(uint8_t first, uint8_t angle) {
    return pb_angle_difference(first, angle) > 64 ? uint8_t(first + 128) : first;
}

}  // namespace

int32_t bal_orientation_difference(bal_minutia *minutiae, int32_t count, const uint8_t *orientation, uint32_t rows,
                                   uint32_t cols, int32_t scale) {
    if (!minutiae || count <= 0 || rows == 0 || cols == 0 || scale <= 0) return count < 0 ? 0 : count;
    const int32_t ahead = 15 / scale;
    int32_t i = 0;
    while (i < count) {
        const bal_minutia &m = minutiae[i];
        const uint8_t c = orientation_at(orientation, rows, cols, m.y, m.x);
        const uint8_t dm = along_field(uint8_t(64 - c), m.angle);
        const int32_t px = m.x + ahead * pb_cos_(dm) / 16384;
        const int32_t py = m.y - ahead * pb_sin_(dm) / 16384;
        const uint8_t cp = orientation_at(orientation, rows, cols, py, px);
        const uint8_t dp = along_field(uint8_t(-64 - cp), m.angle);
        const uint8_t da = pb_angle_difference(dm, m.angle), db = pb_angle_difference(dp, m.angle);
        const int32_t u = da < db ? da : db;
        int32_t v = pb_angle_difference(dm, dp);
        if (v > 64) v = 128 - v;
        if (u > (3 * v) / 8 + 12) {
            memmove(&minutiae[i], &minutiae[i + 1], size_t(count - i - 1) * sizeof(bal_minutia));
            count--;
        } else {
            i++;
        }
    }
    return count;
}

namespace {

constexpr int32_t kBinomial[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};

// Neighbourhood sums of the direction-vector smoothing over the 3 x 3 window of (r, c) inside
// the grid, the centre left out when asked.
struct WeightedSums {
    int32_t u = 0;       // sum of k B
    int32_t sin2 = 0;    // sum of k B sin(2 O)
    int32_t cos2 = 0;    // sum of k B cos(2 O)
    int32_t a = 0;       // sum of k A B
    int32_t weight = 0;  // sum of k over the cells present

    WeightedSums(const uint8_t *o, const uint8_t *fa, const uint8_t *fb, uint32_t rows, uint32_t cols, uint32_t r,
                 uint32_t c, bool with_centre) {
        for (int32_t dr = -1; dr <= 1; ++dr) {
            for (int32_t dc = -1; dc <= 1; ++dc) {
                if (!with_centre && dr == 0 && dc == 0) continue;
                const int64_t rr = int64_t(r) + dr, cc = int64_t(c) + dc;
                if (rr < 0 || cc < 0 || rr >= rows || cc >= cols) continue;
                const size_t j = size_t(rr) * cols + size_t(cc);
                const int32_t k = kBinomial[dr + 1][dc + 1], kb = k * fb[j];
                const uint8_t twice = uint8_t(2 * o[j]);
                u += kb;
                sin2 += kb * pb_sin_(twice);
                cos2 += kb * pb_cos_(twice);
                a += kb * fa[j];
                weight += k;
            }
        }
    }
    // (atan2 of the mean doubled vector) / 2, 0..127; needs u > 0.
    uint8_t direction() const { return uint8_t((pb_atan2_(sin2 / u, cos2 / u) / 2) % 128); }
};

}  // namespace

int32_t bal_orientation_blur_weighted(uint8_t *orientations, uint8_t *field_a, uint8_t *field_b, const uint8_t *mask,
                                      uint32_t rows, uint32_t cols) {
    const size_t cells = size_t(rows) * cols;
    Scratch<uint8_t> old(cells * 3);
    if (!old) return BAL_NO_MEMORY;
    uint8_t *o = old.get(), *a = o + cells, *bw = a + cells;
    memcpy(o, orientations, cells);
    memcpy(a, field_a, cells);
    memcpy(bw, field_b, cells);
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            const size_t k = size_t(r) * cols + c;
            if (!mask[k] || !a[k]) continue;
            const WeightedSums s(o, a, bw, rows, cols, r, c, true);
            if (s.u <= 0) continue;
            orientations[k] = s.direction();
            field_a[k] = uint8_t(s.a / s.u);
            field_b[k] = uint8_t(s.u / s.weight);
        }
    }
    return BAL_OK;
}

// A cell is filled when its neighbours carry weight (U > 0), even if the A it takes is 0; it is
// then still empty for the next pass. Passes repeat while some cell had no weight around it
// and some cell was filled. When such a cell can never be reached (the weight that reaches its
// neighbours rounds to 0) the same cells would be filled again identically in every pass: a
// pass that changes no byte of the three fields ends the passes.
int32_t bal_orientation_replace_null_values(uint8_t *orientations, uint8_t *field_a, uint8_t *field_b, uint32_t rows,
                                            uint32_t cols) {
    const size_t cells = size_t(rows) * cols;
    Scratch<uint8_t> pending(cells);  // new B, applied after each pass
    Scratch<uint8_t> has_pending(cells);
    if (!pending || !has_pending) return BAL_NO_MEMORY;
    for (;;) {
        size_t empty = 0, filled = 0;
        bool changed = false;
        memset(has_pending.get(), 0, cells);
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t c = 0; c < cols; ++c) {
                const size_t k = size_t(r) * cols + c;
                if (field_a[k]) continue;
                const WeightedSums s(orientations, field_a, field_b, rows, cols, r, c, false);
                if (s.u <= 0) {
                    empty++;
                    continue;
                }
                filled++;
                const uint8_t o = s.direction(), a = uint8_t(s.a / s.u);
                changed |= o != orientations[k] || a != 0;
                orientations[k] = o;
                field_a[k] = a;
                pending.get()[k] = uint8_t(s.u / (s.weight + 4));
                has_pending.get()[k] = 1;
            }
        }
        for (size_t k = 0; k < cells; ++k) {
            if (!has_pending.get()[k]) continue;
            changed |= field_b[k] != pending.get()[k];
            field_b[k] = pending.get()[k];
        }
        if (empty == 0 || filled == 0 || !changed) return BAL_OK;
    }
}

int32_t bal_orientation_replace_perpendicular_orientations(uint8_t *directions, const void *, uint32_t rows,
                                                           uint32_t cols) {
    const size_t cells = size_t(rows) * cols;
    Scratch<uint8_t> copy(cells);
    if (!copy) return BAL_NO_MEMORY;
    const uint8_t *in = copy.get();
    memcpy(copy.get(), directions, cells);
    // The cell takes the pair's average when the pair agrees and the cell does not.
    const auto test = [&](size_t k, size_t p, size_t q) {
        if (pb_direction_difference(in[p], in[q]) > 16) return;
        const uint8_t avg = pb_direction_average(in[p], in[q]);
        if (pb_direction_difference(in[k], avg) > 20) directions[k] = avg;
    };
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            const bool top_bottom = r == 0 || r + 1 == rows, left_right = c == 0 || c + 1 == cols;
            if (top_bottom && left_right) continue;  // corner
            const size_t k = size_t(r) * cols + c;
            if (!left_right) test(k, k - 1, k + 1);        // rows and interior: left and right
            if (!top_bottom) test(k, k - cols, k + cols);  // columns and interior: up and down, wins
        }
    }
    return BAL_OK;
}
