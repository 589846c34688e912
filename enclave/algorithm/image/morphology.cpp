// 3 x 3 binary and grey morphology, and the dark-speck filter.
//
// Every square and cross operator reduces to the maximum or minimum of a clipped window:
// a zero pixel is covered by a dilation exactly when its window maximum is non-zero, and a
// set pixel is cleared by an erosion exactly when its window minimum is zero.

#include "bal_morphology.h"

#include <string.h>

#include <algorithm>

#include "bal_image.h"
#include "detail/row_walker.h"
#include "lib_memory.h"

namespace {

using halvo::detail::walk_rows;

enum class Shape { square, cross };

// One output row: the window maximum (Max) or minimum of every pixel, handed to
// finish(centre, extreme), which gives the output value. n1 and n2 are the NN (0..2) rows
// above and below that lie inside the image. In chunks: the extreme of each column first,
// then the horizontal pass; both are plain indexed loops without branches, so they vectorise.
template <bool Max, Shape S, int NN, class Finish>
void morph_row(const uint8_t *__restrict cur, const uint8_t *__restrict n1, const uint8_t *__restrict n2,
               uint8_t *__restrict dst, uint32_t cols, Finish finish) {
    auto pick = [](uint8_t a, uint8_t b) { return Max ? std::max(a, b) : std::min(a, b); };
    constexpr uint32_t kChunk = 512;
    // Entry i stands for column x0 - 1 + i: its vertical extreme, and (cross) its own value.
    // A column outside the image repeats its neighbour, which leaves every extreme unchanged.
    uint8_t vert[kChunk + 2], own[kChunk + 2];
    for (uint32_t x0 = 0; x0 < cols; x0 += kChunk) {
        const uint32_t n = cols - x0 < kChunk ? cols - x0 : kChunk;
        const uint32_t first = x0 ? x0 - 1 : 0;
        const uint32_t span = (x0 + n < cols ? x0 + n : cols - 1) - first + 1;
        const uint32_t skip = x0 ? 0 : 1;
        const uint8_t *m = cur + first;
        const uint8_t *a = n1 + (NN >= 1 ? first : 0);
        const uint8_t *b = n2 + (NN >= 2 ? first : 0);
        uint8_t *v = vert + skip;
        uint8_t *h = own + skip;
        for (uint32_t i = 0; i < span; ++i) {
            uint8_t e = m[i];
            if constexpr (NN >= 1) e = pick(e, a[i]);
            if constexpr (NN >= 2) e = pick(e, b[i]);
            v[i] = e;
            if constexpr (S == Shape::cross) h[i] = m[i];
        }
        if (skip) vert[0] = vert[1];
        if (x0 + n == cols) vert[n + 1] = vert[n];
        if constexpr (S == Shape::cross) {
            if (skip) own[0] = own[1];
            if (x0 + n == cols) own[n + 1] = own[n];
        }
        const uint8_t *centre = cur + x0;
        uint8_t *o = dst + x0;
        if constexpr (S == Shape::square) {
            for (uint32_t i = 0; i < n; ++i) o[i] = finish(centre[i], pick(pick(vert[i], vert[i + 1]), vert[i + 2]));
        } else {
            for (uint32_t i = 0; i < n; ++i) o[i] = finish(centre[i], pick(pick(vert[i + 1], own[i]), own[i + 2]));
        }
    }
}

// The previous and current input rows are read from copies and the row below from the input,
// so results already written never feed later pixels.
template <bool Max, Shape S, class Finish>
int32_t morph(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out, Finish finish) {
    if (rows == 0 || cols == 0) return BAL_OK;
    return walk_rows(in, rows, cols, out,
                     [&](uint32_t, const uint8_t *above, const uint8_t *cur, const uint8_t *below, uint8_t *dst) {
                         if (above && below)
                             morph_row<Max, S, 2>(cur, above, below, dst, cols, finish);
                         else if (above || below)
                             morph_row<Max, S, 1>(cur, above ? above : below, nullptr, dst, cols, finish);
                         else
                             morph_row<Max, S, 0>(cur, nullptr, nullptr, dst, cols, finish);
                     });
}

constexpr auto grey = [](uint8_t, uint8_t extreme) { return extreme; };

}  // namespace

int32_t bal_dilate(const uint8_t *mask, uint32_t rows, uint32_t cols, uint8_t *out) {
    // Set pixels keep their own value; newly covered ones become 1.
    return morph<true, Shape::square>(mask, rows, cols, out,
                                      [](uint8_t c, uint8_t hi) { return c ? c : uint8_t(hi != 0); });
}

int32_t bal_erode(const uint8_t *mask, uint32_t rows, uint32_t cols, uint8_t *out) {
    return morph<false, Shape::square>(mask, rows, cols, out,
                                       [](uint8_t c, uint8_t lo) { return lo ? c : uint8_t(0); });
}

int32_t bal_dilate_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    return morph<true, Shape::square>(in, rows, cols, out, grey);
}
int32_t bal_erode_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    return morph<false, Shape::square>(in, rows, cols, out, grey);
}
int32_t bal_dilate_small_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    return morph<true, Shape::cross>(in, rows, cols, out, grey);
}
int32_t bal_erode_small_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    return morph<false, Shape::cross>(in, rows, cols, out, grey);
}

int32_t bal_open(const uint8_t *mask, uint32_t rows, uint32_t cols, uint8_t *out) {
    const int32_t rc = bal_erode(mask, rows, cols, out);
    return rc ? rc : bal_dilate(out, rows, cols, out);
}
int32_t bal_close(const uint8_t *mask, uint32_t rows, uint32_t cols, uint8_t *out) {
    const int32_t rc = bal_dilate(mask, rows, cols, out);
    return rc ? rc : bal_erode(out, rows, cols, out);
}
int32_t bal_open_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    const int32_t rc = bal_erode_uint8(in, rows, cols, out);
    return rc ? rc : bal_dilate_uint8(out, rows, cols, out);
}
int32_t bal_close_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out) {
    const int32_t rc = bal_dilate_uint8(in, rows, cols, out);
    return rc ? rc : bal_erode_uint8(out, rows, cols, out);
}

int32_t bal_despeckle_dark_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t threshold, uint8_t *out) {
    if (rows == 0 || cols == 0) return BAL_OK;
    const size_t n = cols;
    const size_t total = size_t(rows) * n;
    auto *depth = static_cast<uint8_t *>(lib_calloc(total, 1));
    if (!depth) return BAL_NO_MEMORY;

    // Brightness step to a neighbour: v - c when brighter, 0 when not; a missing neighbour
    // is brighter by 255.
    struct Step {
        bool brighter;
        uint8_t by;
    };
    auto step = [](bool exists, uint8_t v, uint8_t c) -> Step {
        if (!exists) return {true, 255};
        return {v > c, uint8_t(v > c ? v - c : 0)};
    };
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < cols; ++x) {
            const size_t i = y * n + x;
            const uint8_t c = in[i];
            const Step up = step(y > 0, y > 0 ? in[i - n] : 0, c);
            const Step down = step(y + 1 < rows, y + 1 < rows ? in[i + n] : 0, c);
            const Step left = step(x > 0, x > 0 ? in[i - 1] : 0, c);
            const Step right = step(x + 1 < cols, x + 1 < cols ? in[i + 1] : 0, c);
            uint8_t d = 0;
            if (up.brighter && down.brighter) d = std::min(up.by, down.by);
            if (left.brighter && right.brighter) d = std::min({left.by, right.by, d});
            depth[i] = d;
        }
    }

    // Only specks are written, and only non-specks are read, so reading the input after the
    // copy sees its original values even when the output is the input.
    if (out != in) memcpy(out, in, total);
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < cols; ++x) {
            const size_t i = y * n + x;
            if (depth[i] <= threshold) continue;
            uint32_t sum = 0, count = 0;
            auto take = [&](size_t j) {
                if (depth[j] <= threshold) {
                    sum += in[j];
                    ++count;
                }
            };
            if (y > 0) take(i - n);
            if (y + 1 < rows) take(i + n);
            if (x > 0) take(i - 1);
            if (x + 1 < cols) take(i + 1);
            if (count) out[i] = uint8_t(sum / count);  // rounded down
        }
    }
    lib_free(depth);
    return BAL_OK;
}
