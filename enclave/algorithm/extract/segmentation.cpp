// Finger segmentation over a block grid.
//
// A block belongs to the finger when it is darker than a two-class threshold of the block
// means (ridges pull a block's mean down) or, failing that, carries more gradient energy than
// a threshold of the block energies (a light finger still has ridges). The raw mask is then
// cleaned: weak border blocks go, only the largest region stays, enclosed background is filled
// and the outline smoothed.

#include "bal_segmentation.h"

#include <string.h>

#include "../image/detail/scratch.h"
#include "bal_binarize.h"
#include "bal_blur.h"
#include "bal_histogram.h"
#include "bal_image.h"
#include "bal_morphology.h"
#include "bal_normalize.h"
#include "bal_orientation.h"
#include "bal_scale.h"
#include "detail/gradient_magnitude.h"

namespace {

using halvo::detail::kGradientMagnitude;
using halvo::detail::Scratch;

// Window edges of n blocks of h cells over `size` cells: block i spans edge[i] .. edge[i+1] - 1.
// The u = size - n h cells left over (an odd block edge halved) are spread over the blocks.
void window_edges(uint32_t size, uint32_t n, uint32_t h, uint32_t *edge) {
    const uint64_t u = size - uint64_t(n) * h;
    for (uint32_t i = 0; i <= n; ++i) edge[i] = uint32_t(uint64_t(i) * h + (uint64_t(i) + 1) * u / n);
    edge[0] = 0;
    edge[n] = size;
}

// Block means and gradient energies of the normalised working image.
void block_features(const uint8_t *work, const int8_t *gx, const int8_t *gy, uint32_t wc, uint32_t br, uint32_t bc,
                    const uint32_t *row_edge, const uint32_t *col_edge, uint8_t *means, uint8_t *energies) {
    for (uint32_t r = 0; r < br; ++r) {
        for (uint32_t c = 0; c < bc; ++c) {
            uint32_t grey = 0, energy = 0;
            for (uint32_t y = row_edge[r]; y < row_edge[r + 1]; ++y) {
                const size_t row = size_t(y) * wc;
                for (uint32_t x = col_edge[c]; x < col_edge[c + 1]; ++x) {
                    const int32_t u = gx[row + x], v = gy[row + x];
                    grey += work[row + x];
                    energy += kGradientMagnitude[uint32_t(u * u + v * v)];
                }
            }
            const uint32_t area = (row_edge[r + 1] - row_edge[r]) * (col_edge[c + 1] - col_edge[c]);
            const uint32_t e = 8 * energy / area;
            means[size_t(r) * bc + c] = uint8_t(grey / area);
            energies[size_t(r) * bc + c] = uint8_t(e > 255 ? 255 : e);
        }
    }
}

int32_t segment(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t br, uint32_t bc, uint32_t b,
                uint8_t *mask, bool halve) {
    if (b == 0 || br == 0 || bc == 0 || uint64_t(br) * b != rows || uint64_t(bc) * b != cols) return BAL_OUT_OF_RANGE;
    const uint32_t f = halve ? 2 : 1, h = b / f;
    if (h == 0) return BAL_OUT_OF_RANGE;
    const uint32_t wr = rows / f, wc = cols / f;
    const size_t blocks = size_t(br) * bc, npix = size_t(wr) * wc;
    Scratch<uint8_t> work(npix), means(blocks), energies(blocks);
    Scratch<int8_t> grad(npix * 2);
    Scratch<uint32_t> edges(size_t(br) + bc + 2);
    if (!work || !means || !energies || !grad || !edges) return BAL_NO_MEMORY;
    if (halve) {
        if (const int32_t rc = bal_scale_down_bilinear_2_uint8(pixels, rows, cols, work.get()); rc != BAL_OK) return rc;
    } else {
        memcpy(work.get(), pixels, npix);
    }
    bal_normalize_image_simple(work.get(), int32_t(wr), int32_t(wc), 127, 80, work.get());
    int8_t *gx = grad.get(), *gy = gx + npix;
    bal_sobel_2(work.get(), wr, wc, gx, gy);
    uint32_t *row_edge = edges.get(), *col_edge = row_edge + br + 1;
    window_edges(wr, br, h, row_edge);
    window_edges(wc, bc, h, col_edge);
    block_features(work.get(), gx, gy, wc, br, bc, row_edge, col_edge, means.get(), energies.get());

    const uint8_t tm = uint8_t(bal_find_opt_threshold(means.get(), br, bc, 128));
    int32_t te = bal_find_opt_threshold(energies.get(), br, bc, 64);
    if (uint8_t(te) >= 128) te = 128;
    for (size_t k = 0; k < blocks; ++k) mask[k] = means.get()[k] < tm || energies.get()[k] > te ? 1 : 0;
    return bal_filter_segmented(mask, br, bc);
}

}  // namespace

int32_t bal_segment_image_scale(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_rows,
                                uint32_t block_cols, uint32_t b, uint8_t *mask, int32_t scale) {
    return segment(pixels, rows, cols, block_rows, block_cols, b, mask, scale == 1);
}

int32_t bal_segment_image(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_rows, uint32_t block_cols,
                          uint32_t b, uint8_t *mask) {
    return segment(pixels, rows, cols, block_rows, block_cols, b, mask, true);
}

// The move t -> (upper mean + 4 x lower mean) / 5 leans toward the dark class, where ridges
// are. It settles in a handful of steps; the cap only guards against a cycle.
int32_t bal_find_opt_threshold(const uint8_t *bytes, uint32_t rows, uint32_t cols, uint8_t t0) {
    uint32_t hist[256];
    bal_image_histogram(bytes, int32_t(rows), int32_t(cols), hist);
    uint64_t count[257] = {0}, sum[257] = {0};  // prefix counts and sums below each value
    for (uint32_t v = 0; v < 256; ++v) {
        count[v + 1] = count[v] + hist[v];
        sum[v + 1] = sum[v] + uint64_t(hist[v]) * v;
    }
    uint32_t t = t0;
    int32_t next = t0;
    for (int32_t step = 0; step < 256; ++step) {
        const uint64_t nl = count[t], nu = count[256] - nl;
        const uint32_t ml = nl ? uint32_t(sum[t] / nl) : t;
        const uint32_t mu = nu ? uint32_t((sum[256] - sum[t]) / nu) : t;
        next = int32_t((mu + 4 * ml) / 5);
        const int32_t moved = int32_t(uint8_t(next)) - int32_t(t);
        if (moved <= 2 && moved >= -2) break;
        t = uint8_t(next);
    }
    return next;
}

namespace {

// Breadth-first flood fills over a block grid with one label image and one queue, both the
// size of the grid and reused by every region.
class Regions {
public:
    Regions(uint8_t *mask, uint32_t rows, uint32_t cols)
        : mask_(mask), rows_(rows), cols_(cols), label_(size_t(rows) * cols), queue_(size_t(rows) * cols) {}
    bool ok() const { return label_ && queue_; }

    // Keeps only the largest 4-connected finger region, the first in row-major order of its
    // first block on a tie.
    void keep_largest() {
        clear_labels();
        uint32_t best = 0, best_size = 0, next = 0;
        for (size_t k = 0; k < cells(); ++k) {
            if (!mask_[k] || label_.get()[k]) continue;
            const uint32_t size = fill(k, ++next, false, nullptr);
            if (size > best_size) {
                best_size = size;
                best = next;
            }
        }
        for (size_t k = 0; k < cells(); ++k)
            if (mask_[k] && label_.get()[k] != best) mask_[k] = 0;
    }

    // Fills every 8-connected background region that touches at most one side of the grid.
    void fill_holes() {
        clear_labels();
        uint32_t next = 0;
        for (size_t k = 0; k < cells(); ++k) {
            if (mask_[k] || label_.get()[k]) continue;
            uint32_t sides = 0;
            const uint32_t size = fill(k, ++next, true, &sides);
            if (__builtin_popcount(sides) > 1) continue;
            // The queue holds the region's blocks.
            for (uint32_t i = 0; i < size; ++i) mask_[queue_.get()[i]] = 1;
        }
    }

private:
    size_t cells() const { return size_t(rows_) * cols_; }
    void clear_labels() { memset(label_.get(), 0, cells() * sizeof(uint32_t)); }

    // Labels the region of `start` (finger blocks, or background blocks when `background`)
    // and returns its size; the queue then holds its blocks. Background regions report the
    // grid sides they touch as bits (top 1, bottom 2, left 4, right 8).
    uint32_t fill(size_t start, uint32_t id, bool background, uint32_t *sides) {
        uint32_t *q = queue_.get(), *label = label_.get();
        uint32_t head = 0, tail = 0;
        q[tail++] = uint32_t(start);
        label[start] = id;
        while (head < tail) {
            const uint32_t k = q[head++];
            const uint32_t r = k / cols_, c = k % cols_;
            if (sides) {
                if (r == 0) *sides |= 1;
                if (r + 1 == rows_) *sides |= 2;
                if (c == 0) *sides |= 4;
                if (c + 1 == cols_) *sides |= 8;
            }
            for (int32_t dr = -1; dr <= 1; ++dr) {
                for (int32_t dc = -1; dc <= 1; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    if (!background && dr != 0 && dc != 0) continue;  // 4-connected
                    const int64_t rr = int64_t(r) + dr, cc = int64_t(c) + dc;
                    if (rr < 0 || cc < 0 || rr >= rows_ || cc >= cols_) continue;
                    const uint32_t j = uint32_t(rr) * cols_ + uint32_t(cc);
                    if (label[j] || (mask_[j] != 0) == background) continue;
                    label[j] = id;
                    q[tail++] = j;
                }
            }
        }
        return tail;
    }

    uint8_t *mask_;
    uint32_t rows_, cols_;
    Scratch<uint32_t> label_;
    Scratch<uint32_t> queue_;
};

// Number of finger blocks among the listed neighbours that lie inside the grid.
struct Grid {
    const uint8_t *m;
    uint32_t rows, cols;
    uint32_t at(int64_t r, int64_t c) const {
        return r >= 0 && c >= 0 && r < rows && c < cols && m[size_t(r) * cols + size_t(c)] ? 1 : 0;
    }
};

// Weak corners (not all three neighbours set), then weak border blocks (at most 2 of their 5
// neighbours set), each test seeing the clearings before it.
void clear_weak_borders(uint8_t *mask, uint32_t rows, uint32_t cols) {
    const Grid g{mask, rows, cols};
    const int64_t last_r = int64_t(rows) - 1, last_c = int64_t(cols) - 1;
    const auto corner = [&](int64_t r, int64_t c, int64_t dr, int64_t dc) {
        uint8_t &v = mask[size_t(r) * cols + size_t(c)];
        if (v && g.at(r + dr, c) + g.at(r, c + dc) + g.at(r + dr, c + dc) <= 2) v = 0;
    };
    corner(0, 0, 1, 1);
    corner(0, last_c, 1, -1);
    corner(last_r, 0, -1, 1);
    corner(last_r, last_c, -1, -1);
    // Block (r, c) with its neighbours along the border and the three in the adjacent line
    // (dr, dc points inward).
    const auto edge = [&](int64_t r, int64_t c, bool along_row, int64_t in) {
        uint8_t &v = mask[size_t(r) * cols + size_t(c)];
        if (!v) return;
        uint32_t n;
        if (along_row)
            n = g.at(r, c - 1) + g.at(r, c + 1) + g.at(r + in, c - 1) + g.at(r + in, c) + g.at(r + in, c + 1);
        else
            n = g.at(r - 1, c) + g.at(r + 1, c) + g.at(r - 1, c + in) + g.at(r, c + in) + g.at(r + 1, c + in);
        if (n <= 2) v = 0;
    };
    for (int64_t c = 1; c < last_c; ++c) {
        edge(0, c, true, 1);
        edge(last_r, c, true, -1);
    }
    for (int64_t r = 1; r < last_r; ++r) {
        edge(r, 0, false, 1);
        edge(r, last_c, false, -1);
    }
}

}  // namespace

int32_t bal_filter_segmented(uint8_t *mask, uint32_t block_rows, uint32_t block_cols) {
    if (block_rows == 0 || block_cols == 0) return BAL_OK;
    bal_binarize_remove_holes(mask, block_rows, block_cols, mask);
    clear_weak_borders(mask, block_rows, block_cols);
    Regions regions(mask, block_rows, block_cols);
    if (!regions.ok()) return BAL_NO_MEMORY;
    regions.keep_largest();
    regions.fill_holes();
    if (const int32_t rc = bal_open(mask, block_rows, block_cols, mask); rc != BAL_OK) return rc;
    // A smoothing that could not run is reported: the mask would otherwise depend on the heap.
    return bal_binarize_blur(mask, block_rows, block_cols, mask);
}

void bal_segmentation_center(const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t b, uint32_t rows,
                             uint32_t cols, uint32_t *centre_row, uint32_t *centre_col) {
    uint64_t n = 0, sr = 0, sc = 0;
    for (uint32_t r = 0; r < block_rows; ++r) {
        for (uint32_t c = 0; c < block_cols; ++c) {
            if (!mask[size_t(r) * block_cols + c]) continue;
            n++;
            sr += r;
            sc += c;
        }
    }
    if (n == 0) {
        *centre_row = rows / 2;
        *centre_col = cols / 2;
        return;
    }
    *centre_row = uint32_t(b / 2 + b * sr / n);
    *centre_col = uint32_t(b / 2 + b * sc / n);
}

int32_t bal_segmentation_at_edge(const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t row,
                                 uint32_t col, uint32_t flags) {
    if (row >= block_rows || col >= block_cols) return 0;
    const Grid g{mask, block_rows, block_cols};
    const int64_t r = row, c = col;
    const bool fg = g.at(r, c);
    if (fg && (flags & BAL_SEG_EDGE_FOREGROUND)) {
        const bool border = r == 0 || c == 0 || row + 1 == block_rows || col + 1 == block_cols;
        return border || !g.at(r - 1, c) || !g.at(r + 1, c) || !g.at(r, c - 1) || !g.at(r, c + 1);
    }
    if (!fg && (flags & BAL_SEG_EDGE_BACKGROUND))
        return g.at(r - 1, c) || g.at(r + 1, c) || g.at(r, c - 1) || g.at(r, c + 1);
    return 0;
}

void bal_segment_apply(const uint8_t *mask, uint32_t block_rows, uint32_t block_cols, uint32_t b, const uint8_t *src,
                       const void *, uint32_t stride, uint8_t *dst) {
    for (uint32_t r = 0; r < block_rows; ++r) {
        for (uint32_t c = 0; c < block_cols; ++c) {
            const bool keep = mask[size_t(r) * block_cols + c] != 0;
            for (uint32_t y = r * b; y < (r + 1) * b; ++y) {
                const size_t at = size_t(y) * stride + size_t(c) * b;
                if (keep) {
                    if (dst != src) memcpy(dst + at, src + at, b);
                } else {
                    memset(dst + at, 255, b);
                }
            }
        }
    }
}

uint8_t *bal_get_mask(const uint8_t *src, uint16_t rows, uint16_t cols, uint8_t value, uint8_t *dst) {
    const size_t n = size_t(rows) * cols;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i] != value ? 1 : 0;
    return dst;
}

namespace {

// Edges of the finger along one axis from the line sums: the bright line nearest the centre
// in each half (line mean above 211), or the image's ends when a half has none.
void bright_bounds(const uint64_t *sums, int32_t lines, uint64_t length, int32_t *low, int32_t *high) {
    const uint64_t bright = 211 * length;
    *low = 0;
    *high = lines - 1;
    for (int32_t i = lines / 2 - 1; i >= 0; --i) {
        if (sums[i] > bright) {
            *low = i;
            break;
        }
    }
    for (int32_t i = lines / 2 + 1; i < lines; ++i) {
        if (sums[i] > bright) {
            *high = i;
            break;
        }
    }
}

}  // namespace

void bal_get_crop_area(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t *out_rows, int32_t *out_cols,
                       int32_t *row_offset, int32_t *col_offset) {
    if (rows <= 0 || cols <= 0) return;
    Scratch<uint64_t> sums(size_t(rows) + size_t(cols));
    if (!sums) return;
    uint64_t *row_sum = sums.get(), *col_sum = row_sum + rows;
    memset(sums.get(), 0, (size_t(rows) + cols) * sizeof(uint64_t));
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t *p = pixels + size_t(y) * cols;
        uint64_t s = 0;
        for (int32_t x = 0; x < cols; ++x) {
            s += p[x];
            col_sum[x] += p[x];
        }
        row_sum[y] = s;
    }
    int32_t left, right, top, bottom;
    bright_bounds(col_sum, cols, uint64_t(rows), &left, &right);
    bright_bounds(row_sum, rows, uint64_t(cols), &top, &bottom);
    constexpr int32_t kMargin = 16;
    *row_offset = top - kMargin > 0 ? top - kMargin : 0;
    *out_rows = (bottom + kMargin < rows - 1 ? bottom + kMargin : rows - 1) - *row_offset + 1;
    *col_offset = left - kMargin > 0 ? left - kMargin : 0;
    *out_cols = (right + kMargin < cols - 1 ? right + kMargin : cols - 1) - *col_offset + 1;
}

namespace {

constexpr uint32_t kCell = 8;  // cells of the background estimate, pixels

// True for a pixel of the given class that has a pixel of the other class among its 8
// neighbours (the caller keeps (y, x) off the image border).
inline bool touches_other(const uint8_t *m, uint32_t cols, uint32_t y, uint32_t x, bool fg) {
    const size_t k = size_t(y) * cols + x;
    if ((m[k] != 0) != fg) return false;
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx)
            if ((m[size_t(int64_t(k) + dy * int64_t(cols) + dx)] != 0) != fg) return true;
    return false;
}

}  // namespace

// The edge grey levels are gathered into 8 x 8 cells, spread outward over the empty cells,
// smoothed and interpolated back to pixels. Everything is built in scratch first so that the
// destination is written only once all memory is had.
void bal_mask_image(const uint8_t *src, uint32_t rows, uint32_t cols, const uint8_t *pixel_mask, uint8_t *dst) {
    if (rows == 0 || cols == 0) return;
    const uint32_t gr = (rows + kCell - 1) / kCell, gc = (cols + kCell - 1) / kCell;
    const size_t ncells = size_t(gr) * gc, npix = size_t(rows) * cols;
    const uint32_t sr = gr * kCell, sc = gc * kCell;
    Scratch<uint8_t> cells(ncells), scaled(size_t(sr) * sc), image(npix);
    if (!cells || !scaled || !image) return;
    uint8_t *cell = cells.get();
    memset(cell, 0, ncells);
    for (uint32_t y = 1; y + 1 < rows; ++y) {
        for (uint32_t x = 1; x + 1 < cols; ++x) {
            if (!touches_other(pixel_mask, cols, y, x, true)) continue;
            uint8_t &v = cell[size_t(y / kCell) * gc + x / kCell];
            const uint8_t p = src[size_t(y) * cols + x];
            if (p > v) v = p;
        }
    }
    // Empty cells take the largest of their non-empty neighbours, in place, until a pass
    // changes nothing.
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t r = 0; r < gr; ++r) {
            for (uint32_t c = 0; c < gc; ++c) {
                uint8_t &v = cell[size_t(r) * gc + c];
                if (v) continue;
                uint8_t best = 0;
                for (int64_t rr = int64_t(r) - 1; rr <= int64_t(r) + 1; ++rr)
                    for (int64_t cc = int64_t(c) - 1; cc <= int64_t(c) + 1; ++cc)
                        if (rr >= 0 && cc >= 0 && rr < gr && cc < gc) {
                            const uint8_t w = cell[size_t(rr) * gc + size_t(cc)];
                            if (w > best) best = w;
                        }
                if (best) {
                    v = best;
                    changed = true;
                }
            }
        }
    }
    if (bal_blur_uint8(cell, gr, gc, cell) != BAL_OK) return;
    if (gr >= 2 && gc >= 2) {
        bal_scale_up_bilinear_uint8(cell, int32_t(gr), int32_t(gc), int32_t(kCell), scaled.get(), int32_t(sr),
                                    int32_t(sc));
    } else {  // a single line of cells: each pixel takes its own cell
        for (uint32_t y = 0; y < sr; ++y)
            for (uint32_t x = 0; x < sc; ++x)
                scaled.get()[size_t(y) * sc + x] = cell[size_t(y / kCell) * gc + x / kCell];
    }
    uint8_t *img = image.get();
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < cols; ++x) {
            const size_t k = size_t(y) * cols + x;
            img[k] = pixel_mask[k] ? src[k] : scaled.get()[size_t(y) * sc + x];
        }
    }
    // The blurred image goes straight into the destination (left untouched if the blur fails);
    // only the background pixels along the finger's edge keep it.
    if (bal_blur_uint8(img, rows, cols, dst) != BAL_OK) return;
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < cols; ++x) {
            const bool inner = y > 0 && x > 0 && y + 1 < rows && x + 1 < cols;
            if (!inner || !touches_other(pixel_mask, cols, y, x, false))
                dst[size_t(y) * cols + x] = img[size_t(y) * cols + x];
        }
    }
}
