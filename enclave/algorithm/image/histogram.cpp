/*
 * Gathers grey-level statistics from 8-bit images and remaps pixels with the result. The longest
 * path, bal_ghost_remove_bs, histograms the blocks that are not close to the brightest level,
 * smooths the counts, finds peaks and valleys, and, if the first two peaks pass a separation test,
 * turns the valley between them into a level for bal_filter_ghost, which pushes brighter pixels
 * toward white. The mean, variance and deviation helpers share one 256-entry histogram. No state
 * survives a call, and results go to buffers the caller owns.
 */
#include "bal_histogram.h"

#include <string.h>

#include "bal_normalize.h"
#include "detail/scratch.h"
#include "lib_memory.h"
#include "pb_roots.h"

namespace {

using halvo::detail::pixel_count;
using halvo::detail::Scratch;

constexpr int kBins = 64;  // dark-block histogram: 4 grey levels per bin

enum Mark : uint8_t { kNone, kPeak, kValley };

uint32_t absdiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Steps 8-9 of ghost removal: alternating extrema of the smoothed histogram, then the
// wiggles whose heights differ by 7 or less on both sides flattened away.
void mark_extrema(const uint32_t *h, Mark *mark) {
    // Heights come from a histogram normalised to 1024, so each difference fits in 16 bits.
    int16_t d[kBins];
    for (int k = 0; k < kBins - 1; ++k) d[k] = int16_t(int32_t(h[k + 1]) - int32_t(h[k]));
    d[kBins - 1] = 0;

    // Flat steps leave the state alone, so a plateau is marked at its last bin: heights 5, 9, 9, 4
    // give a valley at the first bin and a peak at the third.
    enum { kFlat, kRising, kFalling } state = kFlat;
    for (int k = 0; k < kBins; ++k) mark[k] = kNone;
    for (int k = 0; k < kBins - 1; ++k) {
        if (d[k] > 0 && state != kRising) {
            mark[k] = kValley;
            state = kRising;
        } else if (d[k] < 0 && state != kFalling) {
            mark[k] = kPeak;
            state = kFalling;
        }
    }
    // The last run has no turn to end it, so its end is marked here. A wholly flat histogram gets
    // no marks.
    if (state == kRising) mark[kBins - 1] = kPeak;
    if (state == kFalling) mark[kBins - 1] = kValley;

    // a and b are the two surviving marks before c. Removing the middle one together with one
    // neighbour keeps peaks and valleys alternating: a peak of 20 between valleys of 15 and 17
    // goes, along with the 17.
    int a = -1, b = -1;
    for (int c = 0; c < kBins; ++c) {
        if (mark[c] == kNone) continue;
        if (a >= 0 && b >= 0 && absdiff(h[a], h[b]) <= 7 && absdiff(h[b], h[c]) <= 7) {
            const Mark middle = mark[b];
            mark[b] = kNone;
            // Around a peak keep the lower neighbour, around a valley the higher one.
            const bool keep_a = middle == kPeak ? h[a] < h[c] : h[a] > h[c];
            int kept;
            if (keep_a) {
                mark[c] = kNone;
                kept = a;
            } else {
                mark[a] = kNone;
                kept = c;
            }
            b = kept;
            a = -1;
        } else {
            a = b;
            b = c;
        }
    }
}

// Step 11: the area of peak i above the higher of its two bounds.
uint32_t prominence(const uint32_t *h, const int *p, const int *v, int i) {
    const int left = i == 0 ? 0 : v[i - 1];
    const int right = v[i];
    const uint32_t base = p[i] == 0 ? h[right] : (h[left] > h[right] ? h[left] : h[right]);
    uint32_t area = 0;
    for (int k = left; k <= right; ++k) area += h[k] > base ? h[k] - base : 0;
    return area;
}

}  // namespace

int32_t bal_ghost_remove_bs(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst, uint32_t block_size) {
    const size_t n_pixels = size_t(rows) * cols;
    // Copying first means that each early return of 0 leaves dst holding the full input image.
    if (dst != src && n_pixels) memmove(dst, src, n_pixels);
    if (block_size == 0) return 0;
    const uint32_t brows = rows / block_size, bcols = cols / block_size;
    if (brows == 0 || bcols == 0) return 0;

    // Level T: just below the brightest pixel, or 247 once a saturated pixel is seen.
    uint32_t brightest = 0;
    for (size_t i = 0; i < n_pixels && brightest < 255;) {  // maxima of 256-pixel runs (vectorised)
        const size_t end = n_pixels - i > 256 ? i + 256 : n_pixels;
        uint8_t run = 0;
        for (; i < end; ++i) run = src[i] > run ? src[i] : run;
        if (run > brightest) brightest = run;
    }
    // The subtraction stops at 0. At level 0 no block mean is below it, so nothing is counted and
    // the peak check further down returns 0.
    const uint32_t level_t = brightest == 255 ? 247 : brightest - (brightest < 8 ? brightest : 8);

    uint32_t h[kBins] = {};
    uint64_t counted = 0;
    {
        Scratch<uint8_t> means(size_t(brows) * bcols);
        if (!means) return 0;
        bal_mean_blockwise_uint8(src, int32_t(rows), int32_t(cols), int32_t(block_size), int32_t(brows), int32_t(bcols),
                                 means.get());
        for (uint32_t br = 0; br < brows; ++br) {
            for (uint32_t bc = 0; bc < bcols; ++bc) {
                if (means.get()[size_t(br) * bcols + bc] >= level_t) continue;
                for (uint32_t y = 0; y < block_size; ++y) {
                    const uint8_t *row = src + (size_t(br) * block_size + y) * cols + size_t(bc) * block_size;
                    for (uint32_t x = 0; x < block_size; ++x) h[row[x] >> 2]++;
                }
                counted += uint64_t(block_size) * block_size;
            }
        }
    }
    // Normalised to a total of 1024, truncated.
    if (counted > 0)
        for (uint32_t &bin : h) bin = uint32_t((uint64_t(bin) * 1024) / counted);

    uint32_t g[kBins];
    g[0] = (h[0] + h[1]) >> 1;
    for (int k = 1; k < kBins - 1; ++k) g[k] = (h[k - 1] + h[k] + h[k + 1]) / 3;
    g[kBins - 1] = (h[kBins - 2] + h[kBins - 1]) >> 1;

    Mark mark[kBins];
    mark_extrema(g, mark);

    // Up to 8 peaks, each after the first with the last marked bin before it.
    int p[8], v[8];
    // Marks alternate, so the last mark before a later peak is the valley between it and the
    // previous peak; v therefore holds peaks - 1 entries.
    int peaks = 0, last_marked = -1;
    for (int k = 0; k < kBins; ++k) {
        if (mark[k] == kNone) continue;
        if (mark[k] == kPeak) {
            if (peaks == 8) break;
            if (peaks > 0) v[peaks - 1] = last_marked;
            p[peaks++] = k;
        }
        last_marked = k;
    }
    if (peaks < 3) return 0;

    // Drop the least prominent of the first three peaks until three remain.
    while (peaks > 3) {
        const uint32_t area0 = prominence(g, p, v, 0), area1 = prominence(g, p, v, 1), area2 = prominence(g, p, v, 2);
        int r;
        if (area0 <= area1)
            r = area0 < area2 ? 0 : 2;
        else
            r = area1 < area2 ? 1 : 2;
        // Dropping peak r joins the valleys on both sides of it. The lower one is kept in slot r -
        // 1, the right one on a tie, before the shift below discards slot r.
        if (r > 0 && g[v[r - 1]] >= g[v[r]]) v[r - 1] = v[r];
        for (int i = r; i < peaks - 1; ++i) p[i] = p[i + 1];
        for (int i = r; i < peaks - 2; ++i) v[i] = v[i + 1];
        peaks--;
    }

    const int v0 = v[0], v1 = v[1];
    uint32_t sum_a = 0, sum_m = 0;
    for (int k = 0; k <= v0; ++k) sum_a += g[k];
    for (int k = v0 + 1; k <= (v1 < kBins - 1 ? v1 : kBins - 1); ++k) sum_m += g[k];
    if (sum_a + sum_m == 0) return 0;
    const uint32_t upper = 100 * sum_a / (sum_a + sum_m);
    uint32_t s = g[v0];
    // Zero when the first peak sits in bin 0 or the valley is empty; 1 then stands in to avoid
    // dividing by zero.
    uint32_t denom = uint32_t(p[0]) * s;
    if (denom == 0) denom = 1;
    // With peaks at bins 4 and 40, upper 30 and valley height 10, 36 * 30 / 40 = 27 passes; a
    // valley height of 60 gives 1080 / 240 = 4 and fails.
    if (!(uint32_t(p[1] - p[0]) * upper / denom > 5 && p[1] > 22 && upper > 20)) return 0;

    // Walk the level down while the mass at and below it is under 5 % of A.
    int level_bin = v0;
    if (level_bin > 0) {
        // s holds the bins from level_bin up to v0. With sum_a 300 the limit is 15, so heights 6,
        // 5, 8 going down sum to 19 and stop the walk two bins below v0.
        while (s <= sum_a / 20 && level_bin > 1) {
            level_bin--;
            s += g[level_bin];
        }
    }
    // For bins 1 to 63 this gives 4 * bin - 1, the grey level just under the bin: bin 20 becomes
    // 79, and pixels from 80 up are lifted.
    bal_filter_ghost(dst, rows, cols, uint8_t((uint32_t(level_bin) * 255) >> 6));
    return 1;
}

int32_t bal_ghost_remove(const uint8_t *src, uint32_t rows, uint32_t cols, uint8_t *dst) {
    return bal_ghost_remove_bs(src, rows, cols, dst, 12);
}

// Works in place. Inner pixels above the level move toward 255 by one eighth of the remaining
// distance per neighbour above it; border pixels above it go straight to 255.
void bal_filter_ghost(uint8_t *img, uint32_t rows, uint32_t cols, uint8_t level) {
    if (rows == 0 || cols == 0) return;
    if (rows >= 3 && cols >= 3) {
        // Copies of the row above and the current row as they were before the pass; the
        // row below is still unchanged in the image.
        Scratch<uint8_t> buf_a(cols), buf_b(cols);
        if (!buf_a || !buf_b) return;
        uint8_t *above = buf_a.get(), *current = buf_b.get();
        memcpy(above, img, cols);
        for (uint32_t y = 1; y + 1 < rows; ++y) {
            uint8_t *row = img + size_t(y) * cols;
            // Saved before any write, because the left neighbour in the image has already changed
            // when x is reached.
            memcpy(current, row, cols);
            // Every pixel computed and the unchanged ones kept, without a branch, in 16-bit
            // lanes (n (255 - value) <= 8 x 255).
            uint8_t *__restrict out = row;
            const uint8_t *__restrict a = above, *__restrict c = current, *__restrict b = row + cols;
            for (uint32_t x = 1; x + 1 < cols; ++x) {
                const uint16_t value = c[x];
                const uint16_t n =
                    uint16_t((a[x - 1] > level) + (a[x] > level) + (a[x + 1] > level) + (c[x - 1] > level) +
                             (c[x + 1] > level) + (b[x - 1] > level) + (b[x] > level) + (b[x + 1] > level));
                // A value of 155 with 4 bright neighbours gains 4 * 100 / 8 = 50 and becomes 205;
                // with 8 it reaches exactly 255, so the sum cannot wrap.
                const uint8_t pushed = uint8_t(value + (uint16_t(n * (255 - value)) >> 3));
                out[x] = value > level ? pushed : uint8_t(value);
            }
            // The saved original of this row serves as the row above for the next one.
            uint8_t *t = above;
            above = current;
            current = t;
        }
    }
    // Runs after the inner pass, which must compare against the original border values. Images
    // under 3 rows or columns are handled entirely here.
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t *row = img + size_t(y) * cols;
        if (y == 0 || y + 1 == rows) {
            for (uint32_t x = 0; x < cols; ++x)
                if (row[x] > level) row[x] = 255;
        } else {
            if (row[0] > level) row[0] = 255;
            if (row[cols - 1] > level) row[cols - 1] = 255;
        }
    }
}

void bal_image_histogram(const uint8_t *pixels, int32_t rows, int32_t cols, uint32_t *hist) {
    memset(hist, 0, 256 * sizeof(uint32_t));
    const size_t n = pixel_count(rows, cols);
    for (size_t i = 0; i < n; ++i) hist[pixels[i]]++;
}

// hist needs 2^bits entries and is left untouched when bits is out of range. With 4 bits, pixel
// 200 counts in entry 12.
void bal_image_histogram_n(const uint8_t *pixels, int32_t rows, int32_t cols, int32_t bits, uint32_t *hist) {
    if (bits < 1 || bits > 8) return;
    memset(hist, 0, (size_t(1) << bits) * sizeof(uint32_t));
    const int shift = 8 - bits;
    const size_t n = pixel_count(rows, cols);
    for (size_t i = 0; i < n; ++i) hist[pixels[i] >> shift]++;
}

uint32_t bal_hist_mean(const uint32_t *hist, uint32_t n) {
    if (n == 0) return 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < 256; ++i) sum += uint64_t(i) * hist[i];
    return uint32_t(sum / n);
}

// n must be the total count in hist. Deviations are taken from the mean passed in, and the
// quotient is truncated: pixels 10 and 11 with mean 10 give 1 / 2 = 0.
uint32_t bal_hist_var(const uint32_t *hist, uint8_t mean, uint32_t n) {
    if (n == 0) return 0;
    uint64_t sum = 0;
    for (int32_t i = 0; i < 256; ++i) {
        const int64_t d = i - int32_t(mean);
        sum += uint64_t(d * d) * hist[i];
    }
    return uint32_t(sum / n);
}

// The shift by 18 fits 32 bits only for a variance below 16384. The histogram's own mean
// guarantees that, the extreme being about 16256 for half 0 and half 255; an unrelated mean does
// not.
uint32_t bal_hist_std(const uint32_t *hist, uint8_t mean, uint32_t n) {
    return pb_sqrt_24_5(bal_hist_var(hist, mean, n) << 18) >> 2;
}

// One histogram serves both results. The mean is truncated, and mean_out may be null.
uint32_t bal_image_var(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t *mean_out) {
    uint32_t hist[256];
    bal_image_histogram(pixels, rows, cols, hist);
    const uint32_t n = uint32_t(pixel_count(rows, cols));
    const uint8_t mean = uint8_t(bal_hist_mean(hist, n));
    if (mean_out) *mean_out = mean;
    return bal_hist_var(hist, mean, n);
}

uint32_t bal_image_std(const uint8_t *pixels, int32_t rows, int32_t cols, uint8_t *mean_out) {
    return pb_sqrt_24_5(bal_image_var(pixels, rows, cols, mean_out) << 18) >> 2;
}

// Each value maps to its cumulative share of 255, so the largest one present becomes 255: pixels
// 10, 10, 20, 30 turn into 127, 127, 191, 255.
void hist_eq(uint8_t *pixels, int32_t n) {
    if (n <= 0) return;
    uint32_t count[256] = {};
    for (int32_t i = 0; i < n; ++i) count[pixels[i]]++;
    uint8_t table[256];
    int64_t cumulative = 0;
    for (int v = 0; v < 256; ++v) {
        cumulative += count[v];
        table[v] = uint8_t((cumulative * 255) / n);
    }
    for (int32_t i = 0; i < n; ++i) pixels[i] = table[pixels[i]];
}

// Counts each value at its nearest centre. The strict comparison gives ties to the lower index:
// with centres 0 and 10, value 5 counts for the first.
void hist_int(const int32_t *values, int32_t m, int32_t *counters, const int32_t *centres, int32_t k) {
    if (k <= 0) return;
    for (int32_t j = 0; j < k; ++j) counters[j] = 0;
    for (int32_t i = 0; i < m; ++i) {
        int32_t best = 0;
        int64_t best_distance = -1;
        for (int32_t j = 0; j < k; ++j) {
            // Widened to 64 bits because the difference of two int32 values can overflow.
            int64_t d = int64_t(values[i]) - centres[j];
            if (d < 0) d = -d;
            if (best_distance < 0 || d < best_distance) {
                best_distance = d;
                best = j;
            }
        }
        counters[best]++;
    }
}

namespace {

// Brightness curve through a 256-entry table; in place is safe since each output byte
// depends on its own input byte only.
template <typename Curve>
void apply_curve(const uint8_t *src, int32_t rows, int32_t cols, uint8_t *dst, Curve curve) {
    uint8_t table[256];
    for (uint32_t v = 0; v < 256; ++v) table[v] = uint8_t(curve(v));
    const size_t n = pixel_count(rows, cols);
    for (size_t i = 0; i < n; ++i) dst[i] = table[src[i]];
}

}  // namespace

void bal_image_brighten(const uint8_t *src, int32_t rows, int32_t cols, uint32_t percentage, uint8_t *dst) {
    // Above 100 the curve would pass 255 and wrap. At 50, value 100 becomes 100 + 77 = 177.
    const uint32_t p = percentage > 100 ? 100 : percentage;
    apply_curve(src, rows, cols, dst, [p](uint32_t v) { return v + ((255 - v) * p) / 100; });
}

void bal_image_darken(const uint8_t *src, int32_t rows, int32_t cols, uint32_t percentage, uint8_t *dst) {
    // The cap keeps the unsigned subtraction from going below zero. The amount removed is
    // truncated, so at 50 a value of 1 stays 1.
    const uint32_t p = percentage > 100 ? 100 : percentage;
    apply_curve(src, rows, cols, dst, [p](uint32_t v) { return v - (v * p) / 100; });
}
