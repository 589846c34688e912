// 3 x 3 means in which a second image decides which cells count: the foreground mask
// (edge smoothing of block fields) and the per-pixel weight image.

#include <string.h>

#include "bal_blur.h"
#include "bal_image.h"
#include "detail/row_walker.h"
#include "lib_memory.h"

namespace {

using halvo::detail::walk_rows;

// Sums of up to nine values, or of nine weight x value products, that never wrap. The 8-bit
// weighted sums are held in 32 bits: a 16-bit column sum could wrap with large weights.
template <class P>
using Sum = typename halvo::detail::Wide<P>::type;

// Working copy: every read comes from the input and every write goes to the copy, so pixels
// never see each other's results and the output may be the input.
template <class P>
int32_t fingerprint_edge(const P *in, const uint8_t *mask, uint32_t rows, uint32_t cols, P *out) {
    using S = Sum<P>;
    if (rows == 0 || cols == 0) return BAL_OK;
    const size_t total = size_t(rows) * cols;
    auto *work = static_cast<P *>(lib_malloc(total * sizeof(P)));
    if (!work) return BAL_NO_MEMORY;
    memcpy(work, in, total * sizeof(P));
    for (uint32_t y = 0; y < rows; ++y) {
        const uint32_t y0 = y ? y - 1 : y;
        const uint32_t y1 = y + 1 < rows ? y + 1 : y;
        for (uint32_t x = 0; x < cols; ++x) {
            const uint32_t x0 = x ? x - 1 : x;
            const uint32_t x1 = x + 1 < cols ? x + 1 : x;
            S sum = 0;
            int count = 0;
            for (uint32_t wy = y0; wy <= y1; ++wy) {
                const size_t row = size_t(wy) * cols;
                for (uint32_t wx = x0; wx <= x1; ++wx) {
                    if (mask[row + wx]) {
                        sum += S(in[row + wx]);
                        ++count;
                    }
                }
            }
            // An inner pixel has the full window, so count 9 means it and all eight
            // neighbours are foreground: it keeps its value.
            const bool inner = y != y0 && y != y1 && x != x0 && x != x1;
            if ((inner && count == 9) || count == 0) continue;
            work[size_t(y) * cols + x] = P(sum / S(count));  // truncated toward zero
        }
    }
    memcpy(out, work, total * sizeof(P));
    lib_free(work);
    return BAL_OK;
}

// The weighted mean of the inner rows; the first and last row are the plain clipped box
// mean. Rows are walked with two row copies so that the output may be the input.
template <class P>
int32_t with_weight(const P *in, uint32_t rows, uint32_t cols, const uint8_t *weights, P *out) {
    using S = Sum<P>;
    if (rows == 0 || cols == 0) return BAL_OK;
    const size_t n = cols;
    return walk_rows(in, rows, cols, out, [&](uint32_t y, const P *above, const P *cur, const P *below, P *dst) {
        if (!above || !below) {
            // Box mean: divisor = cells inside the clipped window (4 at corners, 6 along).
            const P *other = above ? above : below;
            const S lines = other ? 2 : 1;
            auto column = [&](uint32_t x) { return S(cur[x]) + (other ? S(other[x]) : S(0)); };
            S left = 0, centre = column(0);
            for (uint32_t x = 0; x < cols; ++x) {
                const S right = x + 1 < cols ? column(x + 1) : S(0);
                const S width = S(1) + (x > 0) + (x + 1 < cols);
                dst[x] = P((left + centre + right) / (lines * width));
                left = centre;
                centre = right;
            }
        } else {
            const uint8_t *wa = weights + (y - 1) * n;
            const uint8_t *wm = weights + y * n;
            const uint8_t *wb = weights + (y + 1) * n;
            // Running weighted and weight column sums; the weight sum of a window is at
            // most 9 x 255 and fits 16 bits.
            auto wcol = [&](uint32_t x) {
                return S(wa[x]) * S(above[x]) + S(wm[x]) * S(cur[x]) + S(wb[x]) * S(below[x]);
            };
            auto wsum = [&](uint32_t x) { return uint16_t(wa[x] + wm[x] + wb[x]); };
            S vl = 0, vc = wcol(0);
            uint16_t ql = 0, qc = wsum(0);
            for (uint32_t x = 0; x < cols; ++x) {
                S vr = 0;
                uint16_t qr = 0;
                if (x + 1 < cols) {
                    vr = wcol(x + 1);
                    qr = wsum(x + 1);
                }
                const uint16_t q = uint16_t(ql + qc + qr);
                dst[x] = q ? P((vl + vc + vr) / S(q)) : P(0);  // truncated toward zero
                vl = vc;
                vc = vr;
                ql = qc;
                qc = qr;
            }
        }
    });
}

}  // namespace

int32_t bal_blur_fingerprint_edge_uint8(const uint8_t *in, const uint8_t *mask, uint32_t rows, uint32_t cols,
                                        uint8_t *out) {
    return fingerprint_edge(in, mask, rows, cols, out);
}
int32_t bal_blur_fingerprint_edge_int8(const int8_t *in, const uint8_t *mask, uint32_t rows, uint32_t cols,
                                       int8_t *out) {
    return fingerprint_edge(in, mask, rows, cols, out);
}
int32_t bal_blur_fingerprint_edge_uint16(const uint16_t *in, const uint8_t *mask, uint32_t rows, uint32_t cols,
                                         uint16_t *out) {
    return fingerprint_edge(in, mask, rows, cols, out);
}
int32_t bal_blur_fingerprint_edge_int16(const int16_t *in, const uint8_t *mask, uint32_t rows, uint32_t cols,
                                        int16_t *out) {
    return fingerprint_edge(in, mask, rows, cols, out);
}

int32_t bal_blur_with_weight_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                   uint8_t *out) {
    return with_weight(in, rows, cols, weights, out);
}
int32_t bal_blur_with_weight_int8(const int8_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights, int8_t *out) {
    return with_weight(in, rows, cols, weights, out);
}
int32_t bal_blur_with_weight_uint16(const uint16_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                    uint16_t *out) {
    return with_weight(in, rows, cols, weights, out);
}
int32_t bal_blur_with_weight_int16(const int16_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                   int16_t *out) {
    return with_weight(in, rows, cols, weights, out);
}
int32_t bal_blur_with_weight_uint32(const uint32_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                    uint32_t *out) {
    return with_weight(in, rows, cols, weights, out);
}
int32_t bal_blur_with_weight_int32(const int32_t *in, uint32_t rows, uint32_t cols, const uint8_t *weights,
                                   int32_t *out) {
    return with_weight(in, rows, cols, weights, out);
}
