#include "bal_local_filters.h"

#include <string.h>

#include "bal_image.h"
#include "detail/scratch.h"
#include "lib_memory.h"
#include "pb_roots.h"

namespace {

using halvo::detail::Scratch;

// P * 65536 can pass 2^63 for large, high-contrast images.
__extension__ typedef __int128 wide;

uint8_t clamp_byte(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Row or column offsets removed from a profile of line sums. `lines` is the number of
// profile entries, `length` the number of pixels summed into each, and element (line i,
// position j) lies at img[i * line_step + j * pixel_step].
int32_t denoise_lines(uint8_t *img, uint32_t lines, uint32_t length, ptrdiff_t line_step, ptrdiff_t pixel_step) {
    if (lines == 0 || length == 0) return BAL_OK;
    Scratch<int64_t> profile(size_t(lines) * 2);
    if (!profile) return BAL_NO_MEMORY;
    int64_t *sums = profile.get(), *highpass = profile.get() + lines;
    for (uint32_t i = 0; i < lines; ++i) {
        const uint8_t *p = img + ptrdiff_t(i) * line_step;
        int64_t s = 0;
        for (uint32_t j = 0; j < length; ++j) s += p[ptrdiff_t(j) * pixel_step];
        sums[i] = s;
    }
    // High pass with the ends replicated; products and sums in 64 bits, so that no image
    // size or content can wrap them.
    int64_t q = 0, p = 0;
    for (uint32_t i = 0; i < lines; ++i) {
        const int64_t before = sums[i == 0 ? 0 : i - 1], after = sums[i + 1 == lines ? i : i + 1];
        highpass[i] = 2 * sums[i] - before - after;
        q += highpass[i] * highpass[i];
        p += highpass[i] * sums[i];
    }
    if (q == 0) return BAL_OK;
    // Least-squares factor of the high pass per pixel, 16.16, truncated to 32 bits.
    const int32_t f = int32_t(int64_t((wide(p) * 65536 / q) / length));
    for (uint32_t i = 0; i < lines; ++i) {
        const int64_t t = (highpass[i] * f + 32768) >> 16;  // rounded to nearest
        if (t == 0) continue;
        uint8_t *px = img + ptrdiff_t(i) * line_step;
        for (uint32_t j = 0; j < length; ++j) {
            uint8_t &v = px[ptrdiff_t(j) * pixel_step];
            v = clamp_byte(int64_t(v) - t);
        }
    }
    return BAL_OK;
}

}  // namespace

void bal_filter_3x3(const uint8_t *src, int32_t rows, uint32_t cols, const int8_t *kernel, uint8_t *dst) {
    if (rows <= 0 || cols == 0) return;
    memset(dst, 0, size_t(rows) * cols);
    const int64_t w = cols;
    for (int64_t y = 0; y < rows; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            int32_t sum = 0;
            uint16_t norm = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                const int64_t yy = y + dy;
                if (yy < 0 || yy >= rows) continue;
                for (int dx = -1; dx <= 1; ++dx) {
                    const int64_t xx = x + dx;
                    if (xx < 0 || xx >= w) continue;
                    const int32_t k = kernel[(dy + 1) * 3 + dx + 1];
                    sum += k * src[yy * w + xx];
                    norm = uint16_t(norm + (k < 0 ? -k : k));
                }
            }
            if (norm) dst[y * w + x] = uint8_t(sum / int32_t(norm));
        }
    }
}

void bal_filter_max(uint8_t *values, int32_t count, int32_t group_length) {
    if (group_length <= 0) return;
    for (int32_t start = 0; start < count; start += group_length) {
        const int32_t end = count - start < group_length ? count : start + group_length;
        uint8_t m = 0;
        for (int32_t i = start; i < end; ++i)
            if (values[i] > m) m = values[i];
        for (int32_t i = start; i < end; ++i) values[i] = m;
    }
}

int32_t bal_image_noise(const uint8_t *src, uint32_t rows, uint32_t cols, int8_t *noise) {
    if (rows < 2 || cols < 2) return BAL_OUT_OF_RANGE;
    Scratch<uint8_t> buf_a(cols), buf_b(cols);
    if (!buf_a || !buf_b) return BAL_NO_MEMORY;
    // Copies of the row above and the current row as they were before any output was
    // written, so the output may share the source's memory; the row below is still intact.
    uint8_t *above = buf_a.get(), *current = buf_b.get();
    const size_t w = cols;
    for (uint32_t y = 0; y < rows; ++y) {
        memcpy(current, src + y * w, w);
        int8_t *out = noise + y * w;
        const bool first = y == 0, last = y + 1 == rows;
        if (first || last) {
            // One neighbour row: the row below for the first row, the row above for the last.
            const uint8_t *other = first ? src + w : above;
            const int32_t c0 = current[0], cn = current[w - 1];
            out[0] = int8_t((2 * c0 - current[1] - other[0]) / 4);
            for (size_t x = 1; x + 1 < w; ++x) {
                const int32_t v = 4 * current[x] - 2 * current[x - 1] - 2 * current[x + 1] - 2 * other[x] +
                                  other[x - 1] + other[x + 1];
                out[x] = int8_t(v / 12);
            }
            out[w - 1] = int8_t((2 * cn - current[w - 2] - other[w - 1]) / 4);
        } else {
            const uint8_t *below = src + (y + 1) * w;
            const auto vertical = [&](size_t x) { return int32_t(above[x]) + below[x] - 2 * int32_t(current[x]); };
            int32_t left = vertical(0), centre = vertical(1);
            out[0] = int8_t((centre - 2 * left) / 12);
            for (size_t x = 1; x + 1 < w; ++x) {
                const int32_t right = vertical(x + 1);
                out[x] = int8_t((left + right - 2 * centre) / 16);
                left = centre;
                centre = right;
            }
            // Here left = V[w - 2] and centre = V[w - 1].
            out[w - 1] = int8_t((left - 2 * centre) / 12);
        }
        uint8_t *t = above;
        above = current;
        current = t;
    }
    return BAL_OK;
}

// The set blocks' pixel count can be zero and the squared sum large: both the division and
// the product are guarded (64-bit sum, empty mask gives 0).
uint8_t bal_image_noise_value_5(const uint8_t *src, uint32_t rows, uint32_t cols, const uint8_t *mask,
                                uint32_t block_rows, uint32_t block_cols, uint32_t block_size) {
    if (uint64_t(block_rows) * block_size > rows || uint64_t(block_cols) * block_size > cols) return 0;
    if (rows < 2 || cols < 2 || block_size == 0) return 0;
    Scratch<int8_t> noise(size_t(rows) * cols);
    if (!noise) return 0;
    if (bal_image_noise(src, rows, cols, noise.get()) != BAL_OK) return 0;
    uint64_t sum = 0, count = 0;
    for (uint32_t br = 0; br < block_rows; ++br) {
        for (uint32_t bc = 0; bc < block_cols; ++bc) {
            if (!mask[size_t(br) * block_cols + bc]) continue;
            const int8_t *block = noise.get() + (size_t(br) * block_size) * cols + size_t(bc) * block_size;
            for (uint32_t y = 0; y < block_size; ++y, block += cols)
                for (uint32_t x = 0; x < block_size; ++x) sum += uint32_t(int32_t(block[x]) * block[x]);
            count += uint64_t(block_size) * block_size;
        }
    }
    if (count == 0) return 0;
    // (sum * 1024) / count is at most 127^2 * 1024 < 2^30, inside pb_sqrt_'s range.
    const uint32_t root = pb_sqrt_(uint32_t((sum * 1024) / count));
    return uint8_t(root > 255 ? 255 : root);
}

int32_t bal_image_denoise(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst) {
    if (rows < 2 || cols < 2) return BAL_OUT_OF_RANGE;
    const size_t n = size_t(rows) * cols;
    Scratch<int8_t> noise(n);
    if (!noise) return BAL_NO_MEMORY;
    const int32_t rc = bal_image_noise(src, rows, cols, noise.get());
    if (rc != BAL_OK) return rc;
    for (size_t i = 0; i < n; ++i) dst[i] = clamp_byte(int32_t(src[i]) - noise.get()[i]);
    return BAL_OK;
}

int32_t bal_image_denoise_columns(uint8_t *img, uint32_t rows, uint32_t cols) {
    if (rows == 0) return BAL_OK;
    return denoise_lines(img, cols, rows, 1, ptrdiff_t(cols));
}

int32_t bal_image_denoise_rows(uint8_t *img, uint32_t rows, uint32_t cols) {
    if (cols == 0) return BAL_OK;
    return denoise_lines(img, rows, cols, ptrdiff_t(cols), 1);
}
