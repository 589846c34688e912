#include "bal_crop_pad.h"

#include <string.h>

#include "bal_blur.h"
#include "bal_image.h"
#include "detail/scratch.h"
#include "lib_memory.h"

namespace {

using halvo::detail::Scratch;

bool fits_at(uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols, uint32_t top, uint32_t left) {
    return uint64_t(top) + rows <= out_rows && uint64_t(left) + cols <= out_cols;
}

void place(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t out_cols, uint32_t top, uint32_t left,
           uint8_t *dst) {
    for (uint32_t y = 0; y < rows; ++y) memcpy(dst + size_t(top + y) * out_cols + left, src + size_t(y) * cols, cols);
}

// Smoothed continuation of a run of n pixels read at in[0], in[step], ... into out at the same
// positions: the two ends average two pixels, the inside three (rounded down). A run of one
// pixel is copied.
inline void continue_run(const uint8_t *in, uint8_t *out, uint32_t n, size_t step) {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    out[0] = uint8_t((in[0] + in[step]) >> 1);
    for (uint32_t k = 1; k + 1 < n; ++k) {
        const size_t o = k * step;
        out[o] = uint8_t((in[o - step] + in[o] + in[o + step]) / 3);
    }
    const size_t last = (n - 1) * step;
    out[last] = uint8_t((in[last - step] + in[last]) >> 1);
}

// Coarsens a profile: every aligned group of 8 entries becomes its maximum.
void coarsen(uint8_t *p, uint32_t n) {
    for (uint32_t g = 0; g < n; g += 8) {
        const uint32_t end = n - g < 8 ? n : g + 8;
        uint8_t m = 0;
        for (uint32_t k = g; k < end; ++k) m = p[k] > m ? p[k] : m;
        for (uint32_t k = g; k < end; ++k) p[k] = m;
    }
}

// Remainder handling of one side of bal_resize_block_size.
struct Side {
    uint32_t length;
    int32_t offset;
    bool cropped;
    bool padded;
};

Side resize_side(uint32_t len, uint32_t block) {
    const uint32_t r = len % block;
    if (r == 0) return {len, 0, false, false};
    if (r <= block >> 2) return {len - r, int32_t(r >> 1), true, false};
    return {len + block - r, -int32_t((block - r) / 2), false, true};
}

Side expand_side(uint32_t len, uint32_t block) {
    const uint32_t r = len % block;
    if (r == 0) return {len, 0, false, false};
    return {len + block - r, -int32_t((block - r) / 2), false, true};
}

// The block padders need three blocks each way. Negative sides are refused first: they would
// pass the unsigned comparison as huge lengths.
bool block_padder_fits(int32_t rows, int32_t cols, uint32_t block_size) {
    if (block_size == 0 || rows < 0 || cols < 0) return false;
    return uint64_t(rows) >= 3 * uint64_t(block_size) && uint64_t(cols) >= 3 * uint64_t(block_size);
}

bool valid_mode(int32_t mode) { return mode == BAL_EXPAND_EDGE || mode == BAL_EXPAND_BACKGROUND; }

// The background estimate with its scratch failures reported: BAL_OK, or BAL_NO_MEMORY when
// the profiles or the blur's rows cannot be allocated (the output is then incomplete).
// The source must fit at (top, left).
int32_t expand_background(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols,
                          uint32_t top, uint32_t left, uint8_t *dst);

// The block padders' fill; only the background estimate can run out of memory.
int32_t expand(int32_t mode, const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols,
               uint32_t top, uint32_t left, uint8_t *dst) {
    if (mode == BAL_EXPAND_EDGE) {
        bal_expand_image(src, rows, cols, out_rows, out_cols, top, left, dst);
        return BAL_OK;
    }
    return expand_background(src, rows, cols, out_rows, out_cols, top, left, dst);
}

}  // namespace

void bal_crop_image(const uint8_t *src, int32_t rows, int32_t cols, int32_t out_rows, int32_t out_cols, int32_t top,
                    int32_t left, uint8_t *dst) {
    // 64-bit so that a window far outside the source cannot wrap into an overlap.
    const int64_t src_r = top > 0 ? top : 0;
    const int64_t src_c = left > 0 ? left : 0;
    const int64_t dst_r = top < 0 ? -int64_t(top) : 0;
    const int64_t dst_c = left < 0 ? -int64_t(left) : 0;
    const int64_t end_r = int64_t(top) + out_rows < rows ? int64_t(top) + out_rows : rows;
    const int64_t end_c = int64_t(left) + out_cols < cols ? int64_t(left) + out_cols : cols;
    const int64_t n_rows = end_r - src_r;
    const int64_t n_cols = end_c - src_c;
    if (n_rows <= 0 || n_cols <= 0) return;
    for (int64_t y = 0; y < n_rows; ++y) {
        memcpy(dst + size_t(dst_r + y) * size_t(out_cols) + size_t(dst_c),
               src + size_t(src_r + y) * size_t(cols) + size_t(src_c), size_t(n_cols));
    }
}

void bal_crop_image_center(const uint8_t *src, int32_t rows, int32_t cols, int32_t out_rows, int32_t out_cols,
                           uint8_t *dst) {
    const int64_t top = (int64_t(rows) - out_rows) / 2;
    const int64_t left = (int64_t(cols) - out_cols) / 2;
    if (top < INT32_MIN || top > INT32_MAX || left < INT32_MIN || left > INT32_MAX) return;
    bal_crop_image(src, rows, cols, out_rows, out_cols, int32_t(top), int32_t(left), dst);
}

int32_t bal_crop_block_size(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t block_size, uint8_t **out,
                            uint32_t *out_rows, uint32_t *out_cols, int32_t *row_offset, int32_t *col_offset) {
    *out = nullptr;
    if (block_size == 0 || rows < block_size || cols < block_size) return BAL_OUT_OF_RANGE;
    const uint32_t r_rows = rows % block_size;
    const uint32_t r_cols = cols % block_size;
    const uint32_t n_rows = rows - r_rows;
    const uint32_t n_cols = cols - r_cols;
    const uint32_t top = r_rows >> 1;
    const uint32_t left = r_cols >> 1;
    auto *dst = static_cast<uint8_t *>(lib_malloc(size_t(n_rows) * n_cols));
    if (!dst) return BAL_NO_MEMORY;
    for (uint32_t y = 0; y < n_rows; ++y) memcpy(dst + size_t(y) * n_cols, src + size_t(y + top) * cols + left, n_cols);
    *out = dst;
    *out_rows = n_rows;
    *out_cols = n_cols;
    *row_offset = int32_t(top);
    *col_offset = int32_t(left);
    return BAL_OK;
}

int32_t bal_expand_block_size(const uint8_t *src, int32_t rows, int32_t cols, uint32_t block_size, int32_t mode,
                              uint8_t **out, uint32_t *out_rows, uint32_t *out_cols, int32_t *row_offset,
                              int32_t *col_offset) {
    *out = nullptr;
    if (!block_padder_fits(rows, cols, block_size)) return BAL_OUT_OF_RANGE;
    const Side v = expand_side(uint32_t(rows), block_size);
    const Side h = expand_side(uint32_t(cols), block_size);
    const bool pads = v.padded || h.padded;
    // Without a known mode nothing would fill the border.
    if (pads && !valid_mode(mode)) return BAL_OUT_OF_RANGE;
    auto *dst = static_cast<uint8_t *>(lib_malloc(size_t(v.length) * h.length));
    if (!dst) return BAL_NO_MEMORY;
    if (!pads) {
        memcpy(dst, src, size_t(rows) * size_t(cols));
    } else if (expand(mode, src, uint32_t(rows), uint32_t(cols), v.length, h.length, uint32_t(-v.offset),
                      uint32_t(-h.offset), dst) != BAL_OK) {
        lib_free(dst);
        return BAL_NO_MEMORY;
    }
    *out = dst;
    *out_rows = v.length;
    *out_cols = h.length;
    *row_offset = v.offset;
    *col_offset = h.offset;
    return BAL_OK;
}

int32_t bal_resize_block_size(const uint8_t *src, int32_t rows, int32_t cols, uint32_t block_size, int32_t mode,
                              uint8_t **out, uint32_t *out_rows, uint32_t *out_cols, int32_t *row_offset,
                              int32_t *col_offset) {
    *out = nullptr;
    if (!block_padder_fits(rows, cols, block_size)) return BAL_OUT_OF_RANGE;
    const uint32_t H = uint32_t(rows);
    const uint32_t W = uint32_t(cols);
    const Side v = resize_side(H, block_size);
    const Side h = resize_side(W, block_size);
    const bool pads = v.padded || h.padded;
    if (pads && !valid_mode(mode)) return BAL_OUT_OF_RANGE;
    auto *dst = static_cast<uint8_t *>(lib_malloc(size_t(v.length) * h.length));
    if (!dst) return BAL_NO_MEMORY;

    int32_t rc = BAL_OK;
    if (!pads) {
        // Kept or cropped on both sides: the window at the two (non-negative) offsets.
        for (uint32_t y = 0; y < v.length; ++y) {
            memcpy(dst + size_t(y) * h.length, src + size_t(y + uint32_t(v.offset)) * W + uint32_t(h.offset), h.length);
        }
    } else if (v.cropped || h.cropped) {
        // One side cropped, the other padded: crop first, then pad the cropped image.
        const uint32_t s_rows = v.cropped ? v.length : H;
        const uint32_t s_cols = h.cropped ? h.length : W;
        Scratch<uint8_t> work(size_t(s_rows) * s_cols);
        if (!work) {
            rc = BAL_NO_MEMORY;
        } else {
            const uint32_t top = v.cropped ? uint32_t(v.offset) : 0;
            const uint32_t left = h.cropped ? uint32_t(h.offset) : 0;
            for (uint32_t y = 0; y < s_rows; ++y) {
                memcpy(work.get() + size_t(y) * s_cols, src + size_t(y + top) * W + left, s_cols);
            }
            rc = expand(mode, work.get(), s_rows, s_cols, v.length, h.length, v.padded ? uint32_t(-v.offset) : 0,
                        h.padded ? uint32_t(-h.offset) : 0, dst);
        }
    } else {
        rc = expand(mode, src, H, W, v.length, h.length, uint32_t(-v.offset), uint32_t(-h.offset), dst);
    }
    if (rc != BAL_OK) {
        lib_free(dst);
        return rc;
    }
    *out = dst;
    *out_rows = v.length;
    *out_cols = h.length;
    *row_offset = v.offset;
    *col_offset = h.offset;
    return BAL_OK;
}

void bal_expand_image(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols,
                      uint32_t top, uint32_t left, uint8_t *dst) {
    if (!fits_at(rows, cols, out_rows, out_cols, top, left)) return;
    memset(dst, 0, size_t(out_rows) * out_cols);
    place(src, rows, cols, out_cols, top, left, dst);
    if (rows == 0 || cols == 0) return;  // nothing to continue

    // R, the filled rectangle, grows by one pixel on every side with room; each new row or
    // column reads only pixels of R as it was before this step.
    uint32_t r0 = top, c0 = left, h = rows, w = cols;
    const size_t stride = out_cols;
    while (h < out_rows || w < out_cols) {
        const bool up = r0 > 0;
        const bool lf = c0 > 0;
        const bool rt = c0 + w < out_cols;
        const bool dn = r0 + h < out_rows;
        auto grow_row = [&](uint32_t from, uint32_t to) {
            const uint8_t *in = dst + from * stride;
            uint8_t *o = dst + to * stride;
            continue_run(in + c0, o + c0, w, 1);
            if (lf) o[c0 - 1] = in[c0];  // corner: copy of the row's end
            if (rt) o[c0 + w] = in[c0 + w - 1];
        };
        if (up) grow_row(r0, r0 - 1);
        if (lf) continue_run(dst + r0 * stride + c0, dst + r0 * stride + c0 - 1, h, stride);
        if (rt) continue_run(dst + r0 * stride + c0 + w - 1, dst + r0 * stride + c0 + w, h, stride);
        if (dn) grow_row(r0 + h - 1, r0 + h);
        r0 -= up;
        c0 -= lf;
        h += uint32_t(up) + uint32_t(dn);
        w += uint32_t(lf) + uint32_t(rt);
    }
}

namespace {

int32_t expand_background(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols,
                          uint32_t top, uint32_t left, uint8_t *dst) {
    if (rows == 0 || cols == 0) {
        bal_expand_image(src, rows, cols, out_rows, out_cols, top, left, dst);
        return BAL_OK;
    }
    Scratch<uint8_t> gt(cols), gb(cols), gl(rows), gr(rows);
    if (!gt || !gb || !gl || !gr) return BAL_NO_MEMORY;
    uint8_t *tp = gt.get(), *bp = gb.get(), *lp = gl.get(), *rp = gr.get();

    memset(dst, 0, size_t(out_rows) * out_cols);
    place(src, rows, cols, out_cols, top, left, dst);

    // Edge profiles: brightest of the first 8 and of the last 8 rows (columns), the latter
    // never reaching into the first 8.
    memset(tp, 0, cols);
    memset(bp, 0, cols);
    memset(lp, 0, rows);
    memset(rp, 0, rows);
    const uint32_t bottom_from = rows > 16 ? rows - 8 : 8;
    const uint32_t right_from = cols > 16 ? cols - 8 : 8;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t *row = src + size_t(y) * cols;
        if (y < 8)
            for (uint32_t x = 0; x < cols; ++x) tp[x] = row[x] > tp[x] ? row[x] : tp[x];
        if (y >= bottom_from)
            for (uint32_t x = 0; x < cols; ++x) bp[x] = row[x] > bp[x] ? row[x] : bp[x];
        uint8_t lm = 0, rm = 0;
        for (uint32_t x = 0; x < cols && x < 8; ++x) lm = row[x] > lm ? row[x] : lm;
        for (uint32_t x = right_from; x < cols; ++x) rm = row[x] > rm ? row[x] : rm;
        lp[y] = lm;
        rp[y] = rm;
    }
    coarsen(tp, cols);
    coarsen(bp, cols);
    coarsen(lp, rows);
    coarsen(rp, rows);

    const uint32_t below = top + rows;
    const uint32_t right = left + cols;
    const uint8_t tl = uint8_t((tp[0] + lp[0]) >> 1);
    const uint8_t tr = uint8_t((tp[cols - 1] + rp[0]) >> 1);
    const uint8_t bl = uint8_t((lp[rows - 1] + bp[0]) >> 1);
    const uint8_t br = uint8_t((bp[cols - 1] + rp[rows - 1]) >> 1);
    for (uint32_t y = 0; y < out_rows; ++y) {
        uint8_t *o = dst + size_t(y) * out_cols;
        if (y < top || y >= below) {
            const uint8_t *profile = y < top ? tp : bp;
            memset(o, y < top ? tl : bl, left);
            memcpy(o + left, profile, cols);
            memset(o + right, y < top ? tr : br, out_cols - right);
        } else {
            memset(o, lp[y - top], left);
            memset(o + right, rp[y - top], out_cols - right);
        }
    }

    // Two binomial passes soften the border and the image's rim (the blur needs 2 x 2).
    if (out_rows >= 2 && out_cols >= 2 &&
        (bal_blur_weighted_uint8(dst, out_rows, out_cols, dst) != BAL_OK ||
         bal_blur_weighted_uint8(dst, out_rows, out_cols, dst) != BAL_OK)) {
        return BAL_NO_MEMORY;
    }
    // The source comes back except its outer 2 pixels, which stay blurred with the border.
    for (uint32_t y = 2; y + 2 < rows && cols > 4; ++y) {
        memcpy(dst + size_t(top + y) * out_cols + left + 2, src + size_t(y) * cols + 2, cols - 4);
    }
    return BAL_OK;
}

}  // namespace

void bal_expand_image_w_background(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t out_rows,
                                   uint32_t out_cols, uint32_t top, uint32_t left, uint8_t *dst) {
    if (!fits_at(rows, cols, out_rows, out_cols, top, left)) return;
    // Callers expect the border filled: without scratch, continue the edges instead.
    if (expand_background(src, rows, cols, out_rows, out_cols, top, left, dst) != BAL_OK) {
        bal_expand_image(src, rows, cols, out_rows, out_cols, top, left, dst);
    }
}

uint32_t bal_image_pad_bytes(uint32_t rows, uint32_t cols, uint32_t block_size, int32_t scale) {
    if (block_size == 0 || scale == 0) return 0;
    const int64_t t = 8 / scale;
    const int64_t num_c = int64_t(cols) + t;
    const int64_t num_r = int64_t(rows) + t;
    if (num_c <= 0 || num_r <= 0) return 0;
    // Whole-block sides are at most cols + 8 and rows + 8: the product needs more than 64 bits
    // only for sides near 2^32, where 128-bit keeps it exact before saturating.
    const unsigned __int128 grown =
        (unsigned __int128)(uint64_t(num_c) / block_size * block_size) * (uint64_t(num_r) / block_size * block_size);
    const unsigned __int128 area = (unsigned __int128)rows * cols;
    if (grown <= area) return 0;
    const unsigned __int128 extra = grown - area;
    return extra > UINT32_MAX ? UINT32_MAX : uint32_t(extra);
}
