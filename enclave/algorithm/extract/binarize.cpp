// Binarisers (block percentile, global and block mean, cross-section, band-pass), the clean-up
// of byte planes (frame, dots, holes, majority blur) and the byte <-> packed plane converters.
//
// Every binariser decides a pixel by one signed comparison and writes both planes from it, so
// the two planes are complementary by construction wherever a pixel is decided.

#include "bal_binarize.h"

#include <string.h>

#include <algorithm>
#include <iterator>

#include "../image/detail/row_walker.h"
#include "../image/detail/scratch.h"
#include "bal_blur.h"
#include "bal_image.h"
#include "bal_scale.h"
#include "pb_angles.h"

namespace {

using halvo::detail::Scratch;
using halvo::detail::walk_rows;

constexpr uint8_t kMember = 0;
constexpr uint8_t kBackground = 1;

// A foreground weight (the pixel quality image in the pipeline) above this is foreground.
constexpr uint8_t kForegroundWeight = 15;

// Writes pixel i of both planes: ridge where below, valley elsewhere.
inline void decide(uint8_t *ridge, uint8_t *valley, size_t i, bool below) {
    ridge[i] = below ? kMember : kBackground;
    valley[i] = below ? kBackground : kMember;
}

void fill_background(uint8_t *ridge, uint8_t *valley, size_t n) {
    memset(ridge, kBackground, n);
    memset(valley, kBackground, n);
}

// Threshold of one block: the first value at which the running count c of the block's
// 16-bit histogram gives c * 100 / area above the percentile, 127 when none does.
//
// While area fits 16 bits no count can wrap, and the test is c >= need with need the least
// such count, so a coarse histogram of 16-value groups finds the group and at most 16 fine bins
// the value. Larger blocks take the bin-by-bin walk with its 16-bit wraps.
int8_t percentile_threshold(const int8_t *image, uint32_t cols, uint32_t bs, uint64_t area, uint8_t percentile,
                            uint64_t need) {
    uint16_t fine[256] = {}, coarse[16] = {};
    for (uint32_t y = 0; y < bs; ++y) {
        const int8_t *row = image + size_t(y) * cols;
        for (uint32_t x = 0; x < bs; ++x) {
            const uint32_t bin = uint32_t(row[x] + 128);
            ++fine[bin];
            ++coarse[bin >> 4];
        }
    }
    if (area <= UINT16_MAX) {
        if (need > area) return 127;
        uint32_t count = 0, group = 0;
        while (count + coarse[group] < need) count += coarse[group++];
        uint32_t bin = group * 16;
        while ((count += fine[bin]) < need) ++bin;
        return int8_t(int32_t(bin) - 128);
    }
    uint16_t count = 0;
    for (uint32_t bin = 0; bin < 256; ++bin) {
        count = uint16_t(count + fine[bin]);
        if (uint64_t(count) * 100 / area > percentile) return int8_t(int32_t(bin) - 128);
    }
    return 127;
}

// Majority threshold of a clipped 3 x 3 window of n pixels: 5 of 9 or of 6, all of 4; the
// windows of one-row or one-column planes (3 or fewer pixels) need all of theirs too.
constexpr uint32_t majority_need(uint32_t n) { return n >= 6 ? 5 : n; }

}  // namespace

int32_t bal_binarize_local_histogram_threshold(const int8_t *image, const uint8_t * /*weights*/, uint32_t rows,
                                               uint32_t cols, const uint8_t *block_mask, uint32_t block_size,
                                               uint8_t percentile, uint8_t *ridge, uint8_t *valley) {
    const uint32_t br = block_size ? rows / block_size : 0;
    const uint32_t bc = block_size ? cols / block_size : 0;
    Scratch<int8_t> field(size_t(br) * bc);
    if (!field) return BAL_NO_MEMORY;
    int8_t *thr = field.get();
    // Thresholds and their smoothing come first, so that a failing blur leaves the planes as
    // they were; the planes depend on nothing else.
    const uint64_t area = uint64_t(block_size) * block_size;
    const uint64_t need = ((uint64_t(percentile) + 1) * area + 99) / 100;  // least c with c * 100 / area > p
    for (uint32_t by = 0; by < br; ++by)
        for (uint32_t bx = 0; bx < bc; ++bx) {
            const size_t b = size_t(by) * bc + bx;
            const int8_t *origin = image + (size_t(by) * cols + bx) * block_size;
            thr[b] = block_mask[b] ? percentile_threshold(origin, cols, block_size, area, percentile, need) : 0;
        }
    if (const int32_t rc = bal_blur_weighted_int8(thr, br, bc, thr); rc != BAL_OK) return rc;

    fill_background(ridge, valley, size_t(rows) * cols);
    for (uint32_t by = 0; by < br; ++by)
        for (uint32_t bx = 0; bx < bc; ++bx) {
            const size_t b = size_t(by) * bc + bx;
            if (!block_mask[b]) continue;
            const int8_t t = thr[b];
            for (uint32_t y = by * block_size; y < (by + 1) * block_size; ++y) {
                const size_t row = size_t(y) * cols + size_t(bx) * block_size;
                for (uint32_t x = 0; x < block_size; ++x) decide(ridge, valley, row + x, image[row + x] < t);
            }
        }
    return BAL_OK;
}

void bal_binarize_remove_edges(uint8_t *ridge, uint8_t *valley, uint32_t rows, uint32_t cols, uint32_t left,
                               uint32_t right, uint32_t top, uint32_t bottom) {
    top = std::min(top, rows);
    bottom = std::min(bottom, rows - top);
    left = std::min(left, cols);
    const size_t n = cols;
    auto clear = [&](size_t at, size_t count) {
        memset(ridge + at, kBackground, count);
        memset(valley + at, kBackground, count);
    };
    if (top) clear(0, top * n);
    if (bottom) clear((rows - bottom) * n, bottom * n);
    for (uint32_t y = top; y < rows - bottom; ++y) {
        clear(y * n, left);
        if (right >= 1 && right <= cols) clear(y * n + cols - right, right);
    }
}

void bal_binarize_remove_dots(uint8_t *ridge, uint8_t *valley, const uint8_t *weights, uint32_t rows, uint32_t cols) {
    if (rows < 3 || cols < 3) return;
    const size_t n = cols;
    // When a sweep reaches a pixel, only the neighbour it visited last can have changed since
    // the sweep reached the pixel's row (the row behind is done, the row ahead untouched). So
    // the dots of each stretch of a row are found at once, branch-free, on the row as it then
    // is, and a pixel is looked at again only right after its predecessor flipped.
    constexpr uint32_t kStretch = 256;
    uint8_t dot[kStretch];
    auto find_dots = [&](size_t i0, uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) {
            const size_t i = i0 + k;
            const uint8_t v = ridge[i];
            const int differ = (ridge[i - 1] != v) + (ridge[i + 1] != v) + (ridge[i - n] != v) + (ridge[i + n] != v);
            dot[k] = uint8_t((differ >= 3) & (weights[i] > kForegroundWeight));
        }
    };
    auto flip_if_dot = [&](size_t i) {
        const uint8_t v = ridge[i];
        const int differ = (ridge[i - 1] != v) + (ridge[i + 1] != v) + (ridge[i - n] != v) + (ridge[i + n] != v);
        if (differ < 3 || weights[i] <= kForegroundWeight) return false;
        ridge[i] = uint8_t(1 - v);
        valley[i] = uint8_t(1 - valley[i]);
        return true;
    };
    // Dots are rare: runs of eight non-dots are passed over in one test.
    auto eight_clear = [&](uint32_t k) {
        uint64_t w;
        memcpy(&w, dot + k, 8);
        return w == 0;
    };
    for (uint32_t y = 1; y + 1 < rows; ++y) {
        bool flipped = false;
        for (uint32_t x0 = 1; x0 + 1 < cols; x0 += kStretch) {
            const uint32_t count = std::min(kStretch, cols - 1 - x0);
            find_dots(y * n + x0, count);
            for (uint32_t k = 0; k < count; ++k) {
                if (!flipped)
                    while (k + 8 <= count && eight_clear(k)) k += 8;
                if (k < count) flipped = (dot[k] || flipped) && flip_if_dot(y * n + x0 + k);
            }
        }
    }
    for (uint32_t y = rows - 2; y >= 1; --y) {
        bool flipped = false;
        for (uint32_t x1 = cols - 1; x1 > 1;) {  // stretches [x0, x1), right to left
            const uint32_t count = std::min(kStretch, x1 - 1), x0 = x1 - count;
            find_dots(y * n + x0, count);
            for (uint32_t k = count; k-- > 0;) {
                if (!flipped)
                    while (k >= 8 && eight_clear(k - 7)) k -= 8;
                flipped = (dot[k] || flipped) && flip_if_dot(y * n + x0 + k);
            }
            x1 = x0;
        }
    }
}

void bal_binarize_remove_holes(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst) {
    const size_t n = cols;
    if (src != dst) memcpy(dst, src, size_t(rows) * n);
    if (rows < 3 || cols < 3) return;
    for (uint32_t y = 1; y + 1 < rows; ++y)
        for (uint32_t x = 1; x + 1 < cols; ++x) {
            const uint8_t *p = src + y * n + x;
            const uint8_t *up = p - n, *down = p + n;
            const uint8_t ring[8] = {up[-1], up[0], up[1], p[-1], p[1], down[-1], down[0], down[1]};
            bool all0 = true, all1 = true;
            for (uint8_t v : ring) {
                all0 &= v == 0;
                all1 &= v == 1;
            }
            if (*p == 1 && all0)
                dst[y * n + x] = 0;
            else if (*p != 1 && all1)
                dst[y * n + x] = 1;
        }
}

int32_t bal_binarize_blur(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst) {
    if (rows == 0 || cols == 0) return BAL_OK;
    return walk_rows(src, rows, cols, dst,
                     [cols](uint32_t, const uint8_t *above, const uint8_t *mid, const uint8_t *below, uint8_t *out) {
                         const uint32_t lines = 1 + (above != nullptr) + (below != nullptr);
                         auto ones = [&](uint32_t x) -> uint32_t {
                             return (mid[x] == 1) + (above && above[x] == 1) + (below && below[x] == 1);
                         };
                         // Rolling sums of the three columns around x.
                         uint32_t left = 0, centre = ones(0);
                         for (uint32_t x = 0; x < cols; ++x) {
                             const bool has_right = x + 1 < cols;
                             const uint32_t right = has_right ? ones(x + 1) : 0;
                             const uint32_t width = 1 + (x > 0) + has_right;
                             out[x] = left + centre + right >= majority_need(lines * width) ? 1 : 0;
                             left = centre;
                             centre = right;
                         }
                     });
}

void bal_binarize_global_threshold(const int8_t *image, const uint8_t *weights, uint32_t rows, uint32_t cols,
                                   uint8_t *ridge, uint8_t *valley) {
    const size_t n = size_t(rows) * cols;
    int64_t sum = 0, count = 0;
    for (size_t i = 0; i < n; ++i)
        if (weights[i] > kForegroundWeight) {
            sum += image[i];
            ++count;
        }
    const int32_t t = count ? int32_t(sum / count) : 0;
    fill_background(ridge, valley, n);
    for (size_t i = 0; i < n; ++i)
        if (weights[i] > kForegroundWeight) decide(ridge, valley, i, image[i] < t);
}

int32_t bal_binarize_local_threshold(const int8_t *image, const uint8_t *weights, uint32_t rows, uint32_t cols,
                                     uint32_t block_size, uint8_t *ridge, uint8_t *valley) {
    const uint32_t br = block_size ? rows / block_size : 0;
    const uint32_t bc = block_size ? cols / block_size : 0;
    const size_t n = size_t(rows) * cols;
    Scratch<int8_t> pixel_thr(n), block_thr(size_t(br) * bc);
    if (!pixel_thr || !block_thr) return BAL_NO_MEMORY;
    int8_t *field = block_thr.get();

    // Block means of the foreground pixels; 127 marks a block without any.
    constexpr int8_t kHole = 127;
    for (uint32_t by = 0; by < br; ++by)
        for (uint32_t bx = 0; bx < bc; ++bx) {
            int16_t sum = 0;  // 16 bits as specified: exact up to 16 x 16 blocks
            int32_t count = 0;
            for (uint32_t y = by * block_size; y < (by + 1) * block_size; ++y)
                for (uint32_t x = bx * block_size; x < (bx + 1) * block_size; ++x) {
                    const size_t i = size_t(y) * cols + x;
                    if (weights[i] > kForegroundWeight) {
                        sum = int16_t(sum + image[i]);
                        ++count;
                    }
                }
            field[size_t(by) * bc + bx] = count ? int8_t(sum / count) : kHole;
        }
    // Holes take the mean of their filled neighbours, in raster order (earlier fills count).
    for (uint32_t by = 0; by < br; ++by)
        for (uint32_t bx = 0; bx < bc; ++bx) {
            int8_t &cell = field[size_t(by) * bc + bx];
            if (cell != kHole) continue;
            int16_t sum = 0, count = 0;
            for (uint32_t y = by ? by - 1 : 0; y <= std::min(by + 1, br - 1); ++y)
                for (uint32_t x = bx ? bx - 1 : 0; x <= std::min(bx + 1, bc - 1); ++x) {
                    const int8_t v = field[size_t(y) * bc + x];
                    if (v == kHole) continue;
                    sum = int16_t(sum + v);
                    ++count;
                }
            cell = count ? int8_t(sum / count) : 0;
        }
    if (const int32_t rc = bal_blur_int8(field, br, bc, field); rc != BAL_OK) return rc;
    int8_t *thr = pixel_thr.get();
    if (br < 2 || bc < 2)
        memset(thr, 0, n);  // the up-scaler needs 2 x 2 blocks
    else
        bal_scale_up_bilinear_int8(field, int32_t(br), int32_t(bc), int32_t(block_size), thr, int32_t(rows),
                                   int32_t(cols));

    fill_background(ridge, valley, n);
    for (size_t i = 0; i < n; ++i)
        if (weights[i] > kForegroundWeight) decide(ridge, valley, i, image[i] < thr[i]);
    return BAL_OK;
}

int32_t bal_binarize_cross_section(const int8_t *image, int32_t rows, int32_t cols, const uint8_t *direction,
                                   const uint8_t *length, const uint8_t *block_mask, uint32_t block_rows,
                                   uint32_t block_cols, uint32_t block_size, uint8_t *ridge, uint8_t *valley) {
    if (rows <= 0 || cols <= 0) return BAL_OK;
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            const size_t i = size_t(y) * size_t(cols) + size_t(x);
            const int32_t s = pb_sin_(direction[i]), c = pb_cos_(direction[i]);  // scaled by 2^14
            const int32_t half = length[i] / 2;
            int32_t sum = 0, count = 0;
            for (int32_t k = -half; k <= half; ++k) {
                const int32_t yy = y + ((k * s) >> 14), xx = x + ((k * c) >> 14);
                if (yy < 0 || yy >= rows || xx < 0 || xx >= cols) continue;
                sum += image[size_t(yy) * size_t(cols) + size_t(xx)];
                ++count;
            }
            decide(ridge, valley, i, image[i] < sum / count);  // k = 0 is always a sample
        }
    // Blocks off the finger, clipped to the image.
    for (uint32_t by = 0; by < block_rows; ++by)
        for (uint32_t bx = 0; bx < block_cols; ++bx) {
            if (block_mask[size_t(by) * block_cols + bx]) continue;
            const uint64_t y0 = uint64_t(by) * block_size, x0 = uint64_t(bx) * block_size;
            const uint64_t y1 = std::min<uint64_t>(y0 + block_size, uint64_t(rows));
            const uint64_t x1 = std::min<uint64_t>(x0 + block_size, uint64_t(cols));
            for (uint64_t y = y0; y < y1; ++y)
                for (uint64_t x = x0; x < x1; ++x) {
                    ridge[y * uint64_t(cols) + x] = kBackground;
                    valley[y * uint64_t(cols) + x] = kBackground;
                }
        }
    return BAL_OK;
}

namespace {

struct Offset {
    int8_t dy, dx;
};

// Large band-pass kernel: centre with its knight-move ring (weight 16), and the surround of
// sixteen pixels at distance 5 along the axes, (2, 5), (5, 2) and (4, 4) (weight 9).
constexpr Offset kKnightCentre[] = {{0, 0}, {-1, -2}, {-1, 2}, {1, -2}, {1, 2}, {-2, -1}, {-2, 1}, {2, -1}, {2, 1}};
constexpr Offset kFarSurround[] = {{0, -5},  {0, 5},  {-5, 0}, {5, 0}, {-2, -5}, {-2, 5}, {2, -5}, {2, 5},
                                   {-5, -2}, {-5, 2}, {5, -2}, {5, 2}, {-4, -4}, {-4, 4}, {4, -4}, {4, 4}};
static_assert(std::size(kFarSurround) == 16);

// Selector at or above which a pixel uses the large kernel.
constexpr uint16_t kLargeKernelSelector = 2304;

inline size_t packed_stride(uint32_t cols) { return (size_t(cols) + 7) / 8; }

inline void set_bit(uint8_t *packed, size_t stride, uint32_t y, uint32_t x) {
    packed[y * stride + x / 8] |= uint8_t(0x80u >> (x % 8));
}

}  // namespace

void bal_binarize_bandpass(const int16_t *image, int32_t rows, int32_t cols, const uint16_t *selector,
                           uint8_t *ridge_packed, uint8_t *valley_packed) {
    if (rows <= 0 || cols <= 0) return;
    const size_t stride = packed_stride(uint32_t(cols));
    memset(ridge_packed, 0, size_t(rows) * stride);
    memset(valley_packed, 0, size_t(rows) * stride);
    const ptrdiff_t n = cols;
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            const int16_t *p = image + y * n + x;
            const bool large = selector[y * n + x] >= kLargeKernelSelector;
            const int32_t margin = large ? 5 : 2;
            bool member = y < margin || y >= rows - margin || x < margin || x >= cols - margin;
            if (!member) {
                int32_t centre = 0, surround = 0;
                if (large) {
                    for (const Offset &o : kKnightCentre) centre += p[o.dy * n + o.dx];
                    for (const Offset &o : kFarSurround) surround += p[o.dy * n + o.dx];
                } else {
                    for (int dy = -2; dy <= 2; ++dy)
                        for (int dx = -2; dx <= 2; ++dx) {
                            const int32_t v = p[dy * n + dx];
                            if (dy >= -1 && dy <= 1 && dx >= -1 && dx <= 1)
                                centre += v;
                            else
                                surround += v;
                        }
                }
                member = 16 * centre - 9 * surround <= 0;
            }
            set_bit(member ? ridge_packed : valley_packed, stride, uint32_t(y), uint32_t(x));
        }
}

void bal_binarize_scale_down_2(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst) {
    const uint32_t dr = rows / 2, dc = cols / 2;
    for (uint32_t y = 0; y < dr; ++y) {
        const uint8_t *s = src + size_t(2 * y) * cols;
        uint8_t *d = dst + size_t(y) * dc;
        for (uint32_t x = 0; x < dc; ++x) d[x] = s[2 * x];
    }
}

void bal_binary_1bit_to_8bit(const uint8_t *packed, int32_t rows, int32_t cols, uint8_t *plane) {
    if (rows <= 0 || cols <= 0) return;
    const size_t stride = packed_stride(uint32_t(cols));
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t *in = packed + size_t(y) * stride;
        uint8_t *out = plane + size_t(y) * size_t(cols);
        for (int32_t x = 0; x < cols; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1 ? kMember : kBackground;
    }
}

void bal_binary_8bit_to_1bit(const uint8_t *plane, uint32_t rows, uint32_t cols, uint8_t *packed) {
    const size_t stride = packed_stride(cols);
    memset(packed, 0, size_t(rows) * stride);
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t *in = plane + size_t(y) * cols;
        uint8_t *out = packed + size_t(y) * stride;
        for (uint32_t x = 0; x < cols; ++x)
            if (in[x] == kMember) out[x / 8] |= uint8_t(0x80u >> (x % 8));
    }
}
