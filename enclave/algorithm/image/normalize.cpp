/*
 * Measures and adjusts the brightness and contrast of 8-bit grey images. The normalisers take
 * block or histogram means and variances, derive a fixed-point gain in which 32 leaves contrast
 * unchanged, and move pixels around a reference value by that gain. The local forms smooth the
 * block statistics, enlarge the block means to one reference per pixel and end in bnl_normalize;
 * the whole-image forms use one reference and one gain through a 256-entry table. Means must be
 * ready before variances, because variances are taken around them. Histogram stretches, block
 * extremes, mask edge marks and frame replacement work independently of that chain.
 */
#include "bal_normalize.h"

#include <string.h>
#include <limits>

#include "bal_blur.h"
#include "bal_histogram.h"
#include "bal_image.h"
#include "bal_median.h"
#include "bal_scale.h"
#include "detail/scratch.h"
#include "lib_memory.h"
#include "pb_roots.h"

namespace {

using halvo::detail::pixel_count;
using halvo::detail::Scratch;

// A block grid the block kernels may walk: every block lies inside the image.
bool grid_fits(int32_t rows, int32_t cols, int32_t block_size, int32_t block_rows, int32_t block_cols) {
    // The products are taken in 64 bits because 70000 blocks of size 70000 would wrap to 605032704
    // in 32 bits and could pass the test. The grid may be smaller than the image: 100 rows hold 12
    // blocks of 8 and leave 4 rows over.
    return block_size > 0 && block_rows >= 0 && block_cols >= 0 && int64_t(block_rows) * block_size <= rows &&
           int64_t(block_cols) * block_size <= cols;
}

// The local normalisers interpolate between block centres, which needs 2 x 2 blocks.
bool local_grid_ok(int32_t rows, int32_t cols, int32_t block_size, int32_t block_rows, int32_t block_cols) {
    return grid_fits(rows, cols, block_size, block_rows, block_cols) && block_rows >= 2 && block_cols >= 2;
}

// Gain G(T, V), about 32 * sqrt(T / V); all products in 32 bits.
uint32_t gain(uint32_t target_var, uint32_t var) {
    // Avoids a division by zero. A gain of 0 sends each pixel it is applied to onto the output
    // mean.
    if (var == 0) return 0;
    // The variance ratio in units of 1/256. T = 6400 and V = 1600 give r = 1024 and a gain of
    // about 64, which doubles the contrast. As long as target_var stays below 65536, neither this
    // product nor those below can wrap.
    const uint32_t r = target_var * 256u / var;
    // The root's argument is r scaled by 65536 while that fits in 32 bits. Larger ratios are
    // scaled by 16 or 256 times less, and the root is multiplied by 4 or 16 to make up for it, at
    // the price of a coarser result.
    if (r < 65536u) return pb_sqrt_24_5(r * 65536u);
    if (r < 1048576u) return 4 * pb_sqrt_24_5(r * 4096u);
    return 16 * pb_sqrt_24_5(r * 256u);
}

// The normalisation map of one pixel; (p - c) * G stays below 2^21 since G <= 16 * 511.
inline uint8_t map_pixel(uint32_t p, uint32_t ref, uint32_t out_mean, uint32_t g) {
    // With ref = 100, out_mean = 120 and g = 64, pixel 110 becomes 120 + (10 * 64 >> 5) = 140 and
    // pixel 90 becomes 100. The two sides are handled apart so that the unsigned differences never
    // go negative.
    if (p > ref) {
        const uint32_t v = out_mean + (((p - ref) * g) >> 5);
        return uint8_t(v > 255 ? 255 : v);
    }
    const uint32_t d = ((ref - p) * g) >> 5;
    // Comparing before subtracting clamps at black; out_mean - d would wrap for d above out_mean.
    return uint8_t(d >= out_mean ? 0 : out_mean - d);
}

// One map over the whole image through a 256-entry table (output may be the input).
void map_image(const uint8_t *pixels, size_t n, uint32_t ref, uint32_t out_mean, uint32_t g, uint8_t *out) {
    // The result depends on the pixel value alone, so 256 evaluations serve an image of whatever
    // size, and no pixel is needed again once it has been overwritten.
    uint8_t table[256];
    for (uint32_t p = 0; p < 256; ++p) table[p] = map_pixel(p, ref, out_mean, g);
    for (size_t i = 0; i < n; ++i) out[i] = table[pixels[i]];
}

// Straightforward form: each block summed on its own in 64 bits.
template <typename T>
void mean_blockwise_direct(const T *pixels, int32_t cols, int32_t block_size, int32_t block_rows, int32_t block_cols,
                           T *means) {
    const int64_t area = int64_t(block_size) * block_size;
    for (int32_t br = 0; br < block_rows; ++br) {
        for (int32_t bc = 0; bc < block_cols; ++bc) {
            // The cast on the first factor makes the whole offset a size_t product; in 32 bits it
            // could overflow on large images.
            const T *block = pixels + size_t(br) * block_size * cols + size_t(bc) * block_size;
            int64_t sum = 0;
            for (int32_t y = 0; y < block_size; ++y, block += cols)
                for (int32_t x = 0; x < block_size; ++x) sum += block[x];
            // Signed sums truncate toward zero, as C++ division does.
            means[size_t(br) * block_cols + bc] = T(sum / area);
        }
    }
}

template <typename T>
void mean_blockwise(const T *pixels, int32_t cols, int32_t block_size, int32_t block_rows, int32_t block_cols,
                    T *means) {
    // A block size of 0 would make the area 0 and the division below undefined; means is then left
    // untouched.
    if (block_size <= 0) return;
    mean_blockwise_direct(pixels, cols, block_size, block_rows, block_cols, means);
}

// The unsigned 8-bit member is on the extraction path: it adds whole row segments into
// 16-bit column sums (one pass over the pixels, vectorisable), then each block's B column
// sums. 16 bits hold B rows of 255 for B up to 257; larger blocks take the direct form.
template <>
void mean_blockwise<uint8_t>(const uint8_t *pixels, int32_t cols, int32_t block_size, int32_t block_rows,
                             int32_t block_cols, uint8_t *means) {
    if (block_size <= 0) return;
    // 257 rows of 255 add up to exactly 65535, the largest value a 16-bit column sum can hold.
    if (block_size > 257) {
        mean_blockwise_direct(pixels, cols, block_size, block_rows, block_cols, means);
        return;
    }
    constexpr int32_t kChunk = 1024;  // columns per pass, 2 KiB of column sums on the stack
    uint16_t column_sums[kChunk];
    const uint32_t area = uint32_t(block_size) * uint32_t(block_size);
    // Only whole blocks go into a chunk: size 12 gives 85 blocks, or 1020 columns. Since the size
    // is at most 257 here, the result is at least 3 and the loop over bc0 always advances.
    const int32_t blocks_per_chunk = kChunk / block_size;
    for (int32_t br = 0; br < block_rows; ++br) {
        const uint8_t *band = pixels + size_t(br) * block_size * cols;
        for (int32_t bc0 = 0; bc0 < block_cols; bc0 += blocks_per_chunk) {
            const int32_t nblocks = block_cols - bc0 < blocks_per_chunk ? block_cols - bc0 : blocks_per_chunk;
            const int32_t width = nblocks * block_size;
            const uint8_t *first = band + size_t(bc0) * block_size;
            // The first row assigns instead of adding, which also clears what the previous chunk
            // left in the sums; the remaining rows start at 1.
            for (int32_t x = 0; x < width; ++x) column_sums[x] = first[x];
            for (int32_t y = 1; y < block_size; ++y) {
                const uint8_t *row = first + size_t(y) * cols;
                for (int32_t x = 0; x < width; ++x) column_sums[x] = uint16_t(column_sums[x] + row[x]);
            }
            for (int32_t j = 0; j < nblocks; ++j) {
                // 32 bits are ample: 257 * 257 pixels of 255 come to less than 2^24 + 2^17.
                uint32_t sum = 0;
                for (int32_t x = 0; x < block_size; ++x) sum += column_sums[j * block_size + x];
                means[size_t(br) * block_cols + bc0 + j] = uint8_t(sum / area);
            }
        }
    }
}

template <typename T>
void min_max_of_block(const T *block, int32_t cols, int32_t block_size, T &lo, T &hi) {
    // Starting from the opposite ends of the type lets the first pixel replace both where needed.
    // A block without pixels keeps lo at the maximum and hi at the minimum.
    lo = std::numeric_limits<T>::max();
    hi = std::numeric_limits<T>::min();
    for (int32_t y = 0; y < block_size; ++y, block += cols) {
        for (int32_t x = 0; x < block_size; ++x) {
            if (block[x] < lo) lo = block[x];
            // Not an else branch: the first pixel usually has to set both extremes.
            if (block[x] > hi) hi = block[x];
        }
    }
}

template <typename T>
void min_max_blockwise(const T *pixels, int32_t cols, int32_t block_size, int32_t block_rows, int32_t block_cols,
                       T *minima, T *maxima) {
    // Either output may be null when the caller wants only the other one; with both null there is
    // nothing to do.
    if (!minima && !maxima) return;
    const size_t step = block_size > 0 ? size_t(block_size) : 0;  // empty blocks read nothing
    for (int32_t br = 0; br < block_rows; ++br) {
        for (int32_t bc = 0; bc < block_cols; ++bc) {
            T lo, hi;
            min_max_of_block(pixels + size_t(br) * step * cols + size_t(bc) * step, cols, block_size, lo, hi);
            const size_t b = size_t(br) * block_cols + bc;
            if (minima) minima[b] = lo;
            if (maxima) maxima[b] = hi;
        }
    }
}

// Variances below 100 are raised to 100 so that flat blocks keep a bounded gain (at most
// G(T, 100)).
void floor_variances(uint16_t *vars, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (vars[i] <= 99) vars[i] = 100;
}

// Scratch shared by the local normalisers: block reference means, the pixel means
// interpolated from them, block variances.
struct LocalScratch {
    LocalScratch(size_t blocks, size_t pixels) : block_means(blocks), pixel_means(pixels), variances(blocks) {}
    // To be checked before the buffers are used; one failed allocation among the three makes the
    // whole set unusable.
    bool ok() const { return block_means && pixel_means && variances; }
    Scratch<uint8_t> block_means;
    Scratch<uint8_t> pixel_means;
    Scratch<uint16_t> variances;
};

// Shared tail of bal_normalize_locally and the min/max form: block variances of `source`
// around the smoothed references, smoothed, floored; then the map of `pixels`.
int32_t finish_local(const uint8_t *pixels, const uint8_t *source, int32_t rows, int32_t cols, const uint8_t *mask,
                     int32_t block_size, int32_t block_rows, int32_t block_cols, uint8_t target_mean,
                     uint32_t target_std, LocalScratch &s, uint8_t *out) {
    const uint32_t br = uint32_t(block_rows), bc = uint32_t(block_cols);
    // The block means are smoothed in place, so the raw means are gone from here on, and both the
    // pixel references and the variances below rest on the smoothed ones.
    int32_t rc = bal_blur_fingerprint_edge_uint8(s.block_means.get(), mask, br, bc, s.block_means.get());
    if (rc != BAL_OK) return rc;
    bal_scale_up_bilinear_uint8(s.block_means.get(), block_rows, block_cols, block_size, s.pixel_means.get(), rows,
                                cols);
    // Measured around the smoothed reference rather than the block's own mean, so a block whose
    // brightness differs from its surroundings gets a larger variance and hence a lower gain.
    bal_var_blockwise_uint8(source, rows, cols, s.block_means.get(), block_size, block_rows, block_cols,
                            s.variances.get());
    rc = bal_blur_fingerprint_edge_uint16(s.variances.get(), mask, br, bc, s.variances.get());
    if (rc != BAL_OK) return rc;
    rc = bal_blur_uint16(s.variances.get(), br, bc, s.variances.get());
    if (rc != BAL_OK) return rc;
    // The floor comes after both blurs so that it holds for the values bnl_normalize reads.
    floor_variances(s.variances.get(), size_t(br) * bc);
    // The map is applied to `pixels`, even where the variances came from a filtered `source`.
    // Statistics are complete before the first output pixel is written.
    return bnl_normalize(pixels, rows, cols, mask, block_size, block_rows, block_cols, target_mean, target_std,
                         s.pixel_means.get(), s.variances.get(), out);
}

// Stretch of steps 2-4 from a histogram of n pixels, applied to every pixel of the image.
void stretch_with_histogram(const uint32_t *hist, uint64_t n, uint32_t percentage, const uint8_t *pixels, size_t count,
                            uint8_t *out) {
    // The number of pixels that may be cut off at each end. With n = 1000 and 5 percent, t is 50,
    // so lo is the value of the 51st darkest pixel and hi that of the 51st brightest.
    const uint64_t t = n * percentage / 100;
    uint32_t lo = 0, hi = 0;
    uint64_t run = 0;
    for (uint32_t v = 0; v < 256; ++v) {
        run += hist[v];
        if (run > t) {
            lo = v;
            break;
        }
    }
    run = 0;
    // The counter is signed because the loop ends by going below 0. An empty histogram never
    // passes t and leaves both bounds at 0.
    for (int32_t v = 255; v >= 0; --v) {
        run += hist[v];
        if (run > t) {
            hi = uint32_t(v);
            break;
        }
    }
    // Equal bounds would divide by zero, so they are moved one apart. If 40 is the only value, lo
    // becomes 39 and 40 maps to 255; if the only value is 0, hi becomes 1 and 0 stays 0. An empty
    // histogram also ends with bounds 0 and 1, which turns each non-zero pixel into 255.
    if (lo == hi) {
        if (lo != 0) {
            lo = lo - 1;
        } else {
            hi = 1;
        }
    }
    // Crossed bounds make the range a huge unsigned value: every pixel then maps to 0.
    const uint32_t range = hi - lo;
    uint8_t table[256];
    for (uint32_t p = 0; p < 256; ++p) {
        // Values up to lo become 0 and those from hi upward saturate at 255. With bounds 50 and
        // 150, pixel 100 becomes 50 * 255 / 100 = 127.
        if (p > lo) {
            const uint32_t v = (((p - lo) & 0xFFu) * 255u) / range;
            table[p] = uint8_t(v > 255 ? 255 : v);
        } else {
            table[p] = 0;
        }
    }
    for (size_t i = 0; i < count; ++i) out[i] = table[pixels[i]];
}

// Mean of the up to three source values next to a frame pixel on the inner side: those of
// positions k - 1, k, k + 1 that lie in [first, last], truncated.
inline uint8_t inner_mean3(const uint8_t *line, ptrdiff_t step, int32_t k, int32_t first, int32_t last) {
    // Callers pass k from first - 1 to last + 1 with first <= last, so at least one position
    // counts and the division is defined. For k = first - 1 only the value at first is used; for k
    // = first it is first and, if in range, first + 1.
    uint32_t sum = 0, count = 0;
    for (int32_t j = k - 1; j <= k + 1; ++j) {
        if (j < first || j > last) continue;
        sum += line[ptrdiff_t(j) * step];
        count++;
    }
    return uint8_t(sum / count);
}

}  // namespace

// The row count is unused here and in the sibling functions below: nothing checks the grid against
// the image, so the caller must pass one that fits.
void bal_mean_blockwise_uint8(const uint8_t *pixels, int32_t, int32_t cols, int32_t block_size, int32_t block_rows,
                              int32_t block_cols, uint8_t *means) {
    mean_blockwise(pixels, cols, block_size, block_rows, block_cols, means);
}

void bal_mean_blockwise_int8(const int8_t *pixels, int32_t, int32_t cols, int32_t block_size, int32_t block_rows,
                             int32_t block_cols, int8_t *means) {
    mean_blockwise(pixels, cols, block_size, block_rows, block_cols, means);
}

void bal_mean_blockwise_uint16(const uint16_t *pixels, int32_t, int32_t cols, int32_t block_size, int32_t block_rows,
                               int32_t block_cols, uint16_t *means) {
    mean_blockwise(pixels, cols, block_size, block_rows, block_cols, means);
}

void bal_mean_blockwise_int16(const int16_t *pixels, int32_t, int32_t cols, int32_t block_size, int32_t block_rows,
                              int32_t block_cols, int16_t *means) {
    mean_blockwise(pixels, cols, block_size, block_rows, block_cols, means);
}

// Computes the mean squared difference from the supplied means, which need not be the blocks' true
// averages; finish_local passes smoothed ones. Only every second row and column is sampled, in
// both code paths.
void bal_var_blockwise_uint8(const uint8_t *pixels, int32_t, int32_t cols, const uint8_t *means, int32_t block_size,
                             int32_t block_rows, int32_t block_cols, uint16_t *variances) {
    if (block_size <= 0) return;
    // Rounded up because the samples start at offset 0: size 8 samples 0, 2, 4, 6 and size 7 does
    // too, so both give d = 4 and 16 samples.
    const uint32_t d = uint32_t(block_size + 1) / 2;  // samples per direction
    const uint32_t samples = d * d;
    // The run form needs an even size, since only then does the step of 2 meet offset 0 of each
    // block in the run. The bound of 512 keeps the sums in 32 bits and lets at least two blocks
    // fit in a run.
    if (block_size % 2 == 0 && block_size <= 512) {
        // Even blocks sample every even image column: per run of blocks, the squared
        // differences are added column by column over the sampled rows (a vectorisable pass),
        // then each block's d column sums. 32 bits hold d * d * 255^2 for d <= 256.
        constexpr int32_t kRun = 512;  // sampled columns per run
        uint32_t column_sums[kRun];
        uint8_t column_means[kRun];
        const int32_t half = block_size / 2;
        const int32_t blocks_per_run = kRun / half;
        for (int32_t br = 0; br < block_rows; ++br) {
            for (int32_t bc0 = 0; bc0 < block_cols; bc0 += blocks_per_run) {
                const int32_t nblocks = block_cols - bc0 < blocks_per_run ? block_cols - bc0 : blocks_per_run;
                const int32_t width = nblocks * half;
                for (int32_t j = 0; j < nblocks; ++j) {
                    const uint8_t mean = means[size_t(br) * block_cols + bc0 + j];
                    // Spreading the block's mean over its sampled columns lets the pixel loop run
                    // straight across block borders.
                    for (int32_t k = 0; k < half; ++k) column_means[j * half + k] = mean;
                }
                for (int32_t s = 0; s < width; ++s) column_sums[s] = 0;
                for (int32_t y = 0; y < block_size; y += 2) {
                    const uint8_t *row = pixels + (size_t(br) * block_size + y) * cols + size_t(bc0) * block_size;
                    for (int32_t s = 0; s < width; ++s) {
                        // Sample s = j * half + k lies at column 2 * s = j * block_size + 2 * k,
                        // which is the k-th sampled column of block j.
                        const int32_t diff = int32_t(row[2 * s]) - int32_t(column_means[s]);
                        column_sums[s] += uint32_t(diff * diff);
                    }
                }
                for (int32_t j = 0; j < nblocks; ++j) {
                    uint32_t sum = 0;
                    for (int32_t k = 0; k < half; ++k) sum += column_sums[j * half + k];
                    // Differences are at most 255, so the quotient is at most 65025 and fits in 16
                    // bits.
                    variances[size_t(br) * block_cols + bc0 + j] = uint16_t(sum / samples);
                }
            }
        }
        return;
    }
    // Odd sizes and sizes above 512 go block by block, with a 64-bit sum.
    for (int32_t br = 0; br < block_rows; ++br) {
        for (int32_t bc = 0; bc < block_cols; ++bc) {
            const size_t b = size_t(br) * block_cols + bc;
            const int32_t mean = means[b];
            const uint8_t *block = pixels + size_t(br) * block_size * cols + size_t(bc) * block_size;
            uint64_t sum = 0;
            for (int32_t y = 0; y < block_size; y += 2) {
                const uint8_t *row = block + size_t(y) * cols;
                for (int32_t x = 0; x < block_size; x += 2) {
                    const int32_t diff = int32_t(row[x]) - mean;
                    sum += uint32_t(diff * diff);
                }
            }
            variances[b] = uint16_t(sum / samples);
        }
    }
}

void bal_min_max_blockwise_uint8(const uint8_t *pixels, int32_t, int32_t cols, int32_t block_size, int32_t block_rows,
                                 int32_t block_cols, uint8_t *minima, uint8_t *maxima) {
    min_max_blockwise(pixels, cols, block_size, block_rows, block_cols, minima, maxima);
}

void bal_min_max_blockwise_int8(const int8_t *pixels, int32_t, int32_t cols, int32_t block_size, int32_t block_rows,
                                int32_t block_cols, int8_t *minima, int8_t *maxima) {
    min_max_blockwise(pixels, cols, block_size, block_rows, block_cols, minima, maxima);
}

// Adds 2 to the non-zero blocks that lie on the grid border or touch a zero block above, below,
// left or right; zero blocks stay 0. With a 0/1 mask the result is 0, 1 or 3, and bit 1 marks the
// edge. It should run once per mask: a second run would turn 3 into 5, which has that bit clear.
void bal_segmentation_flag_edge(uint8_t *mask, int32_t block_rows, int32_t block_cols) {
    if (block_rows <= 0 || block_cols <= 0) return;
    const auto at = [&](int32_t r, int32_t c) -> uint8_t & { return mask[size_t(r) * block_cols + c]; };
    for (int32_t r = 0; r < block_rows; ++r) {
        for (int32_t c = 0; c < block_cols; ++c) {
            const bool border = r == 0 || c == 0 || r == block_rows - 1 || c == block_cols - 1;
            if (border && at(r, c)) at(r, c) = uint8_t(at(r, c) + 2);
        }
    }
    // Covers the inner blocks only, so no block is raised twice. Marks already set do not disturb
    // the neighbour tests, because a marked 1 is still non-zero.
    for (int32_t r = 1; r + 1 < block_rows; ++r) {
        for (int32_t c = 1; c + 1 < block_cols; ++c) {
            if (!at(r, c)) continue;
            if (!at(r - 1, c) || !at(r + 1, c) || !at(r, c - 1) || !at(r, c + 1)) at(r, c) = uint8_t(at(r, c) + 2);
        }
    }
}

// Per run of block columns, each pixel column's gain (and whether its block is white) is
// spread once per block row into stack arrays, so that the pixel step runs branch-free over
// long row segments, which the compiler vectorises. The step (|p - c| * G) >> 5 is taken in
// 16-bit lanes as |p - c| * (G >> 5) + ((|p - c| * (G & 31)) >> 5), which is exact and below
// 2^16 for G <= 16 * 511; anything above 255 saturates the map anyway.
int32_t bnl_normalize(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask, int32_t block_size,
                      int32_t block_rows, int32_t block_cols, uint8_t target_mean, uint32_t target_std,
                      const uint8_t *pixel_means, const uint16_t *block_variances, uint8_t *out) {
    // Also guarantees a positive block size for the divisions below and a span no wider than the
    // image.
    if (!grid_fits(rows, cols, block_size, block_rows, block_cols)) return BAL_OUT_OF_RANGE;
    // The 16-bit square is exact for target_std up to 255, and it keeps the products in gain()
    // from wrapping.
    const uint32_t target_var = uint16_t(target_std * target_std);
    const int16_t o = target_mean;
    constexpr int32_t kRun = 1024;  // pixel columns per run
    uint8_t gain_high[kRun];        // G >> 5
    uint8_t gain_low[kRun];         // G & 31
    uint8_t white[kRun];            // 255 for a non-finger block, else 0
    const int32_t span = block_cols * block_size;
    // A run holds whole blocks where possible, for example 85 blocks of 12 for 1020 columns.
    // Blocks wider than 1024 are split over several runs.
    const int32_t run_width = block_size <= kRun ? (kRun / block_size) * block_size : kRun;
    for (int32_t br = 0; br < block_rows; ++br) {
        for (int32_t x0 = 0; x0 < span; x0 += run_width) {
            const int32_t width = span - x0 < run_width ? span - x0 : run_width;
            // Each turn fills the columns of one block, so the gain is computed once per block and
            // run. The end is limited to the run because a wide block may continue in the next
            // one.
            for (int32_t x = 0; x < width;) {
                const int32_t bc = (x0 + x) / block_size;
                const size_t b = size_t(br) * block_cols + size_t(bc);
                const uint32_t g = mask[b] ? gain(target_var, block_variances[b]) : 0;
                const int32_t block_end = (bc + 1) * block_size - x0;
                const int32_t end = block_end < width ? block_end : width;
                for (; x < end; ++x) {
                    // G is at most 16 * 511 = 8176, and 8176 >> 5 = 255 just fits in a byte.
                    gain_high[x] = uint8_t(g >> 5);
                    gain_low[x] = uint8_t(g & 31);
                    white[x] = mask[b] ? 0 : 255;
                }
            }
            for (int32_t y = 0; y < block_size; ++y) {
                const size_t at = (size_t(br) * block_size + y) * cols + size_t(x0);
                const uint8_t *p = pixels + at;
                const uint8_t *m = pixel_means + at;
                uint8_t *dst = out + at;
                for (int32_t x = 0; x < width; ++x) {
                    const int16_t d = int16_t(int16_t(p[x]) - int16_t(m[x]));
                    const uint16_t a = uint16_t(d < 0 ? -d : d);
                    // A distance of 10 with G = 50 gives 10 * 1 + (10 * 18 >> 5) = 15, the same as
                    // 500 >> 5. At worst the sum is 65025 + 247 = 65272, still within 16 bits.
                    uint16_t step = uint16_t(a * gain_high[x] + ((a * gain_low[x]) >> 5));
                    // Clamping here keeps o + step and o - step between -255 and 510, well inside
                    // int16_t.
                    step = step > 255 ? 255 : step;
                    int16_t v = int16_t(d > 0 ? o + step : o - step);
                    v = v < 0 ? 0 : v > 255 ? 255 : v;
                    // OR with 255 forces white for blocks outside the mask and OR with 0 changes
                    // nothing, so no branch is needed. Pixels to the right of or below the block
                    // grid are not written at all.
                    dst[x] = uint8_t(v) | white[x];
                }
            }
        }
    }
    return BAL_OK;
}

int32_t bal_normalize_locally(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask,
                              int32_t block_size, int32_t block_rows, int32_t block_cols, uint8_t target_mean,
                              uint32_t target_std, uint8_t *out) {
    if (!local_grid_ok(rows, cols, block_size, block_rows, block_cols)) return BAL_OUT_OF_RANGE;
    LocalScratch s(size_t(block_rows) * size_t(block_cols), pixel_count(rows, cols));
    if (!s.ok()) return BAL_NO_MEMORY;
    bal_mean_blockwise_uint8(pixels, rows, cols, block_size, block_rows, block_cols, s.block_means.get());
    // The same image serves for the variances and for the final map.
    return finish_local(pixels, pixels, rows, cols, mask, block_size, block_rows, block_cols, target_mean, target_std,
                        s, out);
}

int32_t bal_normalize_locally_minmax(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask,
                                     int32_t block_size, int32_t block_rows, int32_t block_cols, uint8_t target_mean,
                                     uint32_t target_std, uint8_t *out) {
    if (!local_grid_ok(rows, cols, block_size, block_rows, block_cols)) return BAL_OUT_OF_RANGE;
    LocalScratch s(size_t(block_rows) * size_t(block_cols), pixel_count(rows, cols));
    Scratch<uint8_t> work(pixel_count(rows, cols));
    if (!s.ok() || !work) return BAL_NO_MEMORY;
    // Impulse noise removed twice before the extremes are taken.
    int32_t rc = bal_median_uint8(pixels, uint32_t(rows), uint32_t(cols), work.get());
    // The second pass runs in place on the work image, so the caller's pixels stay unchanged for
    // the final map.
    if (rc == BAL_OK) rc = bal_median_uint8(work.get(), uint32_t(rows), uint32_t(cols), work.get());
    if (rc != BAL_OK) return rc;
    for (int32_t br = 0; br < block_rows; ++br) {
        for (int32_t bc = 0; bc < block_cols; ++bc) {
            uint8_t lo, hi;
            min_max_of_block(work.get() + size_t(br) * block_size * cols + size_t(bc) * block_size, cols, block_size,
                             lo, hi);
            // The reference is the middle of the block's range, not its average: extremes of 40
            // and 200 give 120 however many pixels are dark.
            s.block_means.get()[size_t(br) * block_cols + bc] = uint8_t((uint32_t(lo) + hi) / 2);
        }
    }
    // Variances come from the filtered image, while the output is mapped from the original pixels.
    return finish_local(pixels, work.get(), rows, cols, mask, block_size, block_rows, block_cols, target_mean,
                        target_std, s, out);
}

// Instead of mask-aware blurs, this form fills the blocks outside the mask with averages, rebuilds
// the edge blocks from their neighbours, and then applies plain weighted blurs.
int32_t bal_normalize_locally_edgefix(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask,
                                      int32_t block_size, int32_t block_rows, int32_t block_cols, uint8_t target_mean,
                                      uint32_t target_std, uint8_t *out) {
    if (!local_grid_ok(rows, cols, block_size, block_rows, block_cols)) return BAL_OUT_OF_RANGE;
    const size_t blocks = size_t(block_rows) * size_t(block_cols);
    LocalScratch s(blocks, pixel_count(rows, cols));
    Scratch<uint8_t> edges(blocks);
    if (!s.ok() || !edges) return BAL_NO_MEMORY;
    uint8_t *means = s.block_means.get();
    uint16_t *vars = s.variances.get();
    bal_mean_blockwise_uint8(pixels, rows, cols, block_size, block_rows, block_cols, means);
    bal_var_blockwise_uint8(pixels, rows, cols, means, block_size, block_rows, block_cols, vars);

    uint64_t mean_sum = 0, var_sum = 0, fingers = 0;
    for (size_t b = 0; b < blocks; ++b) {
        if (!mask[b]) continue;
        mean_sum += means[b];
        var_sum += vars[b];
        fingers++;
    }
    // With no block in the mask there is no average to fill in. The statistics stay as measured,
    // and bnl_normalize writes white over the grid.
    if (fingers > 0) {
        const uint8_t mean_avg = uint8_t(mean_sum / fingers);
        const uint16_t var_avg = uint16_t(var_sum / fingers);
        for (size_t b = 0; b < blocks; ++b) {
            // The mask is reduced to 0 and 1 because the edge test below reads bit 1, which
            // another non-zero mask value might already have set.
            edges.get()[b] = mask[b] ? 1 : 0;
            if (!mask[b]) {
                means[b] = mean_avg;
                vars[b] = var_avg;
            }
        }
        bal_segmentation_flag_edge(edges.get(), block_rows, block_cols);
        // Edge blocks read only unmarked neighbours, which are never replaced: the raster
        // order needs no second buffer.
        for (int32_t r = 0; r < block_rows; ++r) {
            for (int32_t c = 0; c < block_cols; ++c) {
                const size_t b = size_t(r) * block_cols + c;
                if (!(edges.get()[b] & 2)) continue;
                uint32_t m = 0, v = 0, n = 0;
                for (int32_t nr = r - 1; nr <= r + 1; ++nr) {
                    for (int32_t nc = c - 1; nc <= c + 1; ++nc) {
                        if (nr == r && nc == c) continue;
                        // Skips neighbours on the grid border as well as those outside it. Inner
                        // blocks outside the mask do count: they are unmarked and hold the
                        // averages filled in above.
                        if (nr < 1 || nc < 1 || nr > block_rows - 2 || nc > block_cols - 2) continue;
                        const size_t nb = size_t(nr) * block_cols + nc;
                        if (edges.get()[nb] & 2) continue;
                        m += means[nb];
                        v += vars[nb];
                        n++;
                    }
                }
                // Without a usable neighbour both values become 255. In a 2 x 2 grid, for
                // instance, all blocks lie on the border, so each one in the mask ends up here.
                means[b] = n ? uint8_t(m / n) : 255;
                vars[b] = n ? uint16_t(v / n) : 255;
            }
        }
    }
    const uint32_t br = uint32_t(block_rows), bc = uint32_t(block_cols);
    int32_t rc = bal_blur_weighted_uint16(vars, br, bc, vars);
    if (rc == BAL_OK) rc = bal_blur_weighted_uint8(means, br, bc, means);
    if (rc != BAL_OK) return rc;
    bal_scale_up_bilinear_uint8(means, block_rows, block_cols, block_size, s.pixel_means.get(), rows, cols);
    return bnl_normalize(pixels, rows, cols, mask, block_size, block_rows, block_cols, target_mean, target_std,
                         s.pixel_means.get(), vars, out);
}

int32_t bal_normalize_globally(const uint8_t *pixels, int32_t rows, int32_t cols, const uint8_t *mask,
                               int32_t block_size, int32_t block_rows, int32_t block_cols, uint8_t target_mean,
                               uint32_t target_std, uint8_t *out) {
    if (!grid_fits(rows, cols, block_size, block_rows, block_cols)) return BAL_OUT_OF_RANGE;
    const size_t blocks = size_t(block_rows) * size_t(block_cols);
    Scratch<uint8_t> means(blocks);
    Scratch<uint16_t> vars(blocks);
    if (!means || !vars) return BAL_NO_MEMORY;
    bal_mean_blockwise_uint8(pixels, rows, cols, block_size, block_rows, block_cols, means.get());
    bal_var_blockwise_uint8(pixels, rows, cols, means.get(), block_size, block_rows, block_cols, vars.get());
    uint64_t mean_sum = 0, var_sum = 0, fingers = 0;
    for (size_t b = 0; b < blocks; ++b) {
        if (!mask[b]) continue;
        mean_sum += means.get()[b];
        var_sum += vars.get()[b];
        fingers++;
    }
    // With no block in the mask, mean and variance are 0, the gain is 0, and the whole image takes
    // the single value target_mean / 2.
    const uint32_t mean = fingers ? uint32_t(mean_sum / fingers) : 0;
    const uint32_t var = fingers ? uint32_t(var_sum / fingers) : 0;
    // Brightness moves only halfway to the target: a mean of 91 and a target of 127 give 109. The
    // mask selects what is measured, but the map covers the whole image.
    map_image(pixels, pixel_count(rows, cols), mean, (target_mean + mean) / 2, gain(target_std * target_std, var), out);
    return BAL_OK;
}

// Returns the gain it applied. The result is 0 for an empty image, where out is not touched, and
// for an image without variance, which becomes uniform.
uint32_t bal_normalize_image_simple(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t target_mean,
                                    uint32_t target_std, uint8_t *out) {
    const size_t n = pixel_count(rows, cols);
    if (n == 0) return 0;
    uint32_t hist[256];
    bal_image_histogram(pixels, rows, cols, hist);
    const uint8_t mean = uint8_t(bal_hist_mean(hist, uint32_t(n)));
    // Taken around the mean already cut to a whole number, the same value the map uses as its
    // reference.
    const uint16_t var = uint16_t(bal_hist_var(hist, mean, uint32_t(n)));
    const uint32_t g = gain(target_std * target_std, var);
    map_image(pixels, n, mean, (uint32_t(mean) + target_mean) / 2, g, out);
    return g;
}

namespace {

// Mean and sampled variance of one 8 x 8 block of the contrast-weighted normaliser.
struct Block8 {
    // Left undivided so that the caller's overall mean is truncated once, not once per block.
    uint32_t sum;
    uint32_t var;
};

// The mean uses all 64 pixels, the variance only the 16 in even rows and columns.
Block8 block8_stats(const uint8_t *block, int32_t cols) {
    uint32_t sum = 0;
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) sum += block[size_t(y) * cols + x];
    const int32_t mean = int32_t(sum / 64);
    uint32_t sq = 0;
    for (int32_t y = 0; y < 8; y += 2) {
        for (int32_t x = 0; x < 8; x += 2) {
            const int32_t d = int32_t(block[size_t(y) * cols + x]) - mean;
            sq += uint32_t(d * d);
        }
    }
    return {sum, sq / 16};
}

}  // namespace

// The block statistics are recomputed in the second pass rather than stored, so this
// normaliser needs no scratch memory and has no failure path.
uint32_t bal_normalize_image(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t target_mean, uint32_t low_std,
                             uint32_t high_std, uint8_t *out) {
    const size_t n = pixel_count(rows, cols);
    if (n == 0) return 0;
    // Rows and columns beyond the last whole block of 8 do not enter the statistics, but the final
    // map still changes them.
    const int32_t block_rows = rows / 8, block_cols = cols / 8;
    uint64_t total = 0, count = 0;
    for (int32_t br = 0; br < block_rows; ++br) {
        for (int32_t bc = 0; bc < block_cols; ++bc) {
            const Block8 s = block8_stats(pixels + size_t(br) * 8 * cols + size_t(bc) * 8, cols);
            // Blocks with a standard deviation of 16 or less are left out, so flat areas affect
            // neither the mean nor the measured variance. The second pass must apply the same
            // limit, since it divides by the count gathered here.
            if (s.var <= 256) continue;
            total += s.sum;
            count += 64;
        }
    }
    // These values stand when no block has enough contrast. For low_std from 1 to 22 the measured
    // variance then equals the target and the gain is about 32, so the image hardly changes.
    uint32_t ref = target_mean, out_mean = target_mean, measured = low_std * low_std;
    if (count > 0) {
        ref = uint8_t(total / count);
        out_mean = (uint32_t(target_mean) + ref) / 2;
        uint64_t sq = 0;
        for (int32_t br = 0; br < block_rows; ++br) {
            for (int32_t bc = 0; bc < block_cols; ++bc) {
                const uint8_t *block = pixels + size_t(br) * 8 * cols + size_t(bc) * 8;
                if (block8_stats(block, cols).var <= 256) continue;
                for (int32_t y = 0; y < 8; ++y) {
                    for (int32_t x = 0; x < 8; ++x) {
                        // Uses all 64 pixels and the common mean, so brightness differences
                        // between blocks count too, unlike in the per-block variance.
                        const int32_t d = int32_t(block[size_t(y) * cols + x]) - int32_t(ref);
                        sq += uint32_t(d * d);
                    }
                }
            }
        }
        measured = uint32_t(sq / count);
    }
    uint32_t target_var;
    // The target deviation is low_std below 500, rises linearly up to 2500 and stays at high_std
    // beyond.
    if (measured < 500) {
        target_var = low_std * low_std;
    } else if (measured <= 2500) {
        // With low_std = 40 and high_std = 60, a measured 1500 gives 40 + 1000 * 20 / 2000 = 50.
        // The subtraction is unsigned, so high_std must not be below low_std.
        const uint32_t std = low_std + (measured - 500) * (high_std - low_std) / 2000;
        target_var = std * std;
    } else {
        target_var = high_std * high_std;
    }
    const uint32_t g = gain(target_var, measured);
    map_image(pixels, n, ref, out_mean, g, out);
    return g;
}

// Measures nothing: the caller supplies the mean and variance. The target is a variance here, not
// a standard deviation, and image_mean lands exactly on target_mean instead of halfway.
uint32_t bal_normalize_image_HWJ(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t image_mean,
                                 uint8_t target_mean, uint32_t image_variance, uint32_t target_variance, uint8_t *out) {
    const uint32_t g = gain(target_variance, image_variance);
    map_image(pixels, pixel_count(rows, cols), image_mean, target_mean, g, out);
    return g;
}

// Evens out brightness without a gain: each pixel is shifted by the target minus its smoothed
// local mean, so local contrast is kept except where values clip. On an early return out is left
// as it was.
void bal_normalize_image_mean(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t target_mean, uint8_t *out) {
    const int32_t block_rows = rows / 8, block_cols = cols / 8;
    // The enlargement interpolates between block centres and needs at least 2 x 2 blocks, that is
    // 16 rows and 16 columns.
    if (rows <= 0 || cols <= 0 || block_rows < 2 || block_cols < 2) return;
    const size_t n = pixel_count(rows, cols);
    Scratch<uint8_t> means(size_t(block_rows) * size_t(block_cols));
    Scratch<uint8_t> local(n);
    if (!means || !local) return;
    bal_mean_blockwise_uint8(pixels, rows, cols, 8, block_rows, block_cols, means.get());
    for (int pass = 0; pass < 2; ++pass)
        if (bal_blur_uint8(means.get(), uint32_t(block_rows), uint32_t(block_cols), means.get()) != BAL_OK) return;
    bal_scale_up_bilinear_uint8(means.get(), block_rows, block_cols, 8, local.get(), rows, cols);
    for (size_t i = 0; i < n; ++i) {
        // Signed arithmetic, because the shift can go either way: pixel 100 with a local mean of
        // 80 and a target of 127 becomes 147.
        const int32_t v = int32_t(pixels[i]) + target_mean - local.get()[i];
        out[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

void bal_normalize_non_burn(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t, int32_t, uint8_t *out) {
    bal_normalize_image_simple(pixels, rows, cols, 127, 80, out);
    const size_t n = pixel_count(rows, cols);
    // Lowers saturated pixels by one so that 255 does not occur in the result.
    for (size_t i = 0; i < n; ++i)
        if (out[i] == 255) out[i] = 254;
}

void bal_stretch(const uint8_t *pixels, int32_t rows, int32_t cols, uint32_t percentage, uint8_t *out) {
    // At 100 percent the running count could never exceed the cut, so no bounds would be found;
    // out is then left untouched.
    if (percentage > 99) return;
    uint32_t hist[256];
    bal_image_histogram(pixels, rows, cols, hist);
    const size_t n = pixel_count(rows, cols);
    stretch_with_histogram(hist, n, percentage, pixels, n, out);
}

void bal_stretch_ignore_white(const uint8_t *pixels, int32_t rows, int32_t cols, uint32_t percentage,
                              uint8_t white_level, uint8_t *out) {
    if (percentage > 99) return;
    uint32_t hist[256];
    bal_image_histogram(pixels, rows, cols, hist);
    // Values from white_level upward no longer influence the bounds, but those pixels are still
    // mapped and usually saturate at 255.
    for (uint32_t v = white_level; v < 256; ++v) hist[v] = 0;
    const size_t n = pixel_count(rows, cols);
    stretch_with_histogram(hist, n, percentage, pixels, n, out);
}

void bal_stretch_segmented(const uint8_t *pixels, int32_t rows, int32_t cols, uint32_t percentage, const uint8_t *mask,
                           int32_t block_rows, int32_t block_cols, int32_t block_size, uint8_t *out) {
    if (!grid_fits(rows, cols, block_size, block_rows, block_cols)) return;
    // Cleared here because the blocks are counted by hand. Only blocks in the mask set the bounds,
    // and n counts exactly those pixels, yet the stretch is applied to the whole image.
    uint32_t hist[256] = {};
    uint64_t n = 0;
    for (int32_t br = 0; br < block_rows; ++br) {
        for (int32_t bc = 0; bc < block_cols; ++bc) {
            if (!mask[size_t(br) * block_cols + bc]) continue;
            const uint8_t *block = pixels + size_t(br) * block_size * cols + size_t(bc) * block_size;
            for (int32_t y = 0; y < block_size; ++y, block += cols)
                for (int32_t x = 0; x < block_size; ++x) hist[block[x]]++;
            n += uint64_t(block_size) * block_size;
        }
    }
    stretch_with_histogram(hist, n, percentage, pixels, pixel_count(rows, cols), out);
}

// Ring k (1..width) surrounds the rectangle of rows/columns width - k + 1 .. size - width + k - 2.
// Its top and bottom rows span the rectangle's columns widened by one on each side, so that
// the corners are written there first and then overwritten by the left and right columns,
// which likewise span the rectangle's rows widened by one. All sums read the source.
void bal_replace_edge_uint8(const uint8_t *src, int32_t rows, int32_t cols, int32_t width, uint8_t *dst) {
    // At least one row and one column must remain inside the frame to supply values; otherwise dst
    // is not written.
    if (width < 0 || int64_t(width) * 2 >= rows || int64_t(width) * 2 >= cols) return;
    if (dst != src) memmove(dst, src, pixel_count(rows, cols));
    const ptrdiff_t stride = cols;
    for (int32_t k = 1; k <= width; ++k) {
        // With 10 rows and width 2, ring 1 has r0 = 2 and r1 = 7 and fills rows 1 and 8; ring 2
        // has r0 = 1 and r1 = 8 and fills rows 0 and 9.
        const int32_t r0 = width - k + 1, r1 = rows - width + k - 2;
        const int32_t c0 = width - k + 1, c1 = cols - width + k - 2;
        const uint8_t *first_row = src + ptrdiff_t(r0) * stride, *last_row = src + ptrdiff_t(r1) * stride;
        for (int32_t x = c0 - 1; x <= c1 + 1; ++x) {
            dst[ptrdiff_t(r0 - 1) * stride + x] = inner_mean3(first_row, 1, x, c0, c1);
            dst[ptrdiff_t(r1 + 1) * stride + x] = inner_mean3(last_row, 1, x, c0, c1);
        }
        // The corners are written a second time with the same value, since both passes find only
        // the rectangle's corner pixel in range there.
        for (int32_t y = r0 - 1; y <= r1 + 1; ++y) {
            dst[ptrdiff_t(y) * stride + c0 - 1] = inner_mean3(src + c0, stride, y, r0, r1);
            dst[ptrdiff_t(y) * stride + c1 + 1] = inner_mean3(src + c1, stride, y, r0, r1);
        }
    }
}
