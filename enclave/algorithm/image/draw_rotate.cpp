/*
 * Draws clipped lines, boxes, octagonal circles and digits into 8-bit images, pastes or averages
 * one image onto another, and rotates or flips images. Shapes go through Canvas, which drops or
 * trims what falls outside, so they may lie partly or wholly off the image. A rotation first sizes
 * its output from the turned corners, then maps every output row back to the source and samples
 * just the column interval that lands inside. Functions that return an image through out set it to
 * null first and allocate it with lib_malloc, so a null out means no image was made.
 */
#include "bal_draw_rotate.h"

#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "bal_histogram.h"
#include "lib_memory.h"
#include "pb_angles.h"

static_assert(sizeof(bal_singular_point_record) == 8, "singular-point records are 8 bytes");
static_assert(offsetof(bal_singular_point_record, type) == 4 && offsetof(bal_singular_point_record, direction) == 5,
              "singular-point record layout");

namespace {

// Clipping canvas. Coordinates are 64-bit so that shapes far outside the image cannot wrap
// back into it.
struct Canvas {
    // Row-major with no gap between rows: pixel (x, y) sits at y * cols + x. The canvas borrows
    // this memory and never frees it.
    uint8_t *pixels;
    int64_t rows;
    int64_t cols;

    // The sign tests must come before the casts to size_t, which would turn a negative coordinate
    // into a huge index.
    void plot(int64_t x, int64_t y, uint8_t v) const {
        if (x >= 0 && y >= 0 && x < cols && y < rows) pixels[size_t(y) * size_t(cols) + size_t(x)] = v;
    }
    // Columns x0..x1 of row y.
    void hrun(int64_t x0, int64_t x1, int64_t y, uint8_t v) const {
        if (y < 0 || y >= rows) return;
        if (x0 < 0) x0 = 0;
        if (x1 > cols - 1) x1 = cols - 1;
        // A run wholly outside ends up inverted and must be skipped, or the unsigned length would
        // be huge: with cols = 10, the run 12..15 becomes 12..9 and -5..-2 becomes 0..-2.
        if (x0 <= x1) memset(pixels + size_t(y) * size_t(cols) + size_t(x0), v, size_t(x1 - x0 + 1));
    }
    // Rows y0..y1 of column x.
    void vrun(int64_t x, int64_t y0, int64_t y1, uint8_t v) const {
        if (x < 0 || x >= cols) return;
        if (y0 < 0) y0 = 0;
        if (y1 > rows - 1) y1 = rows - 1;
        for (int64_t y = y0; y <= y1; ++y) pixels[size_t(y) * size_t(cols) + size_t(x)] = v;
    }
};

// Narrows [lo, hi] to the k for which p + s * k (s = +1 or -1) lies in 0..limit-1.
void clip_steps(int64_t p, int64_t s, int64_t limit, int64_t &lo, int64_t &hi) {
    // Solves 0 <= p + s * k <= limit - 1 for k. With p = -3, s = 1 and limit = 10, k runs from 3
    // to 12. The result is intersected with the interval passed in, so one call per axis leaves
    // the steps inside both; lo > hi means there are none.
    const int64_t a = s > 0 ? -p : p - (limit - 1);
    const int64_t b = s > 0 ? limit - 1 - p : p;
    if (a > lo) lo = a;
    if (b < hi) hi = b;
}

// The n - 1 pixels strictly between (x, y) and (x + sx * n, y + sy * n).
void diagonal(const Canvas &c, int64_t x, int64_t y, int64_t sx, int64_t sy, int64_t n, uint8_t v) {
    // Both ends are left out because the circle's straight runs already cover them. Clipping first
    // bounds the loop by the image size instead of by n, which can be far larger.
    int64_t lo = 1, hi = n - 1;
    clip_steps(x, sx, c.cols, lo, hi);
    clip_steps(y, sy, c.rows, lo, hi);
    for (int64_t k = lo; k <= hi; ++k) c.plot(x + sx * k, y + sy * k, v);
}

// Plots both ends, then walks the pixels between them along the longer axis. The ends are ordered
// by y beforehand, so a line covers the same pixels whichever end is given first.
void line(const Canvas &c, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t v) {
    c.plot(x0, y0, v);
    c.plot(x1, y1, v);
    if (y0 > y1) {
        int64_t t = x0;
        x0 = x1;
        x1 = t;
        t = y0;
        y0 = y1;
        y1 = t;
    }
    const int64_t dx = x1 - x0;
    const int64_t dy = y1 - y0;
    const int64_t adx = dx < 0 ? -dx : dx;
    if (adx == 0 && dy == 0) return;
    // From (0, 0) to (5, 2) the steps k = 1..4 give row offsets 0, 0, 1, 1.
    if (adx >= dy) {
        // One pixel per column; the row offset k * dy / |dx| truncates.
        const int64_t sx = dx < 0 ? -1 : 1;
        int64_t lo = 1, hi = adx - 1;
        // Only the stepping axis is clipped here; the other coordinate is still checked by plot.
        clip_steps(x0, sx, c.cols, lo, hi);
        for (int64_t k = lo; k <= hi; ++k) c.plot(x0 + sx * k, y0 + (k * dy) / adx, v);
    } else {
        // One pixel per row; k * dx / dy truncates toward zero, so the line leans toward x0.
        int64_t lo = 1, hi = dy - 1;
        clip_steps(y0, 1, c.rows, lo, hi);
        // From (3, 0) to (1, 4) the offsets for k = 1..3 are 0, -1, -1, so x runs 3, 2, 2.
        for (int64_t k = lo; k <= hi; ++k) c.plot(x0 + (k * dx) / dy, y0 + k, v);
    }
}

// Pixel codes m of the 4 x 7 digit cells: column m % 4, row m / 4.
struct Glyph {
    // Number of codes in use. The rest of the array is zero-filled, and since code 0 is a real
    // cell (top left), a loop over codes must stop at count.
    uint8_t count;
    uint8_t codes[14];
};
// Indexed by digit value. Code 27, the highest, is column 3 of row 6.
constexpr Glyph kDigits[10] = {
    {14, {1, 2, 4, 7, 8, 11, 12, 15, 16, 19, 20, 23, 25, 26}},
    {11, {2, 5, 6, 10, 14, 18, 22, 24, 25, 26, 27}},
    {12, {1, 2, 4, 7, 11, 14, 17, 20, 24, 25, 26, 27}},
    {12, {1, 2, 4, 7, 11, 14, 16, 19, 20, 23, 25, 26}},
    {13, {3, 6, 7, 9, 11, 12, 15, 16, 17, 18, 19, 23, 27}},
    {13, {0, 1, 2, 3, 4, 8, 13, 14, 19, 23, 24, 25, 26}},
    {14, {1, 2, 4, 7, 8, 12, 13, 14, 16, 19, 20, 23, 25, 26}},
    {10, {0, 1, 2, 3, 7, 10, 13, 17, 21, 25}},
    {14, {1, 2, 4, 7, 8, 11, 13, 14, 16, 19, 20, 23, 25, 26}},
    {14, {1, 2, 4, 7, 8, 11, 13, 14, 15, 19, 20, 23, 25, 26}},
};

// ---------------------------------------------------------------------------------------------
// Rotation

struct RotatedGeometry {
    // The offsets give the output position of the source's upper-left corner; they are never
    // negative, because the bounding box includes the origin.
    int32_t rows, cols, row_offset, col_offset;
};

// Bounding box of the rotated corners (positions truncated toward zero), origin included.
bool rotated_geometry(int32_t rows, int32_t cols, uint8_t angle, RotatedGeometry &g) {
    if (rows < 0 || cols < 0) return false;
    const int64_t c = pb_cos_(angle);
    const int64_t s = pb_sin_(angle);
    const int64_t H = rows, W = cols;
    // The corners (0, 0), (W, 0), (0, H) and (W, H), turned by sine and cosine scaled to 16384.
    // For H = 2, W = 4, c = 0 and s = 16384, x is 0, 0, -2, -2 and y is 0, 4, 0, 4: an output of 5
    // rows by 3 columns with column offset 2. Full side lengths are used, so an unturned image
    // also gains one row and one column.
    const int64_t xs[4] = {0, (W * c) / 16384, (-H * s) / 16384, (W * c - H * s) / 16384};
    const int64_t ys[4] = {0, (W * s) / 16384, (H * c) / 16384, (W * s + H * c) / 16384};
    int64_t x_min = 0, x_max = 0, y_min = 0, y_max = 0;
    for (int k = 1; k < 4; ++k) {
        x_min = xs[k] < x_min ? xs[k] : x_min;
        x_max = xs[k] > x_max ? xs[k] : x_max;
        y_min = ys[k] < y_min ? ys[k] : y_min;
        y_max = ys[k] > y_max ? ys[k] : y_max;
    }
    const int64_t out_cols = x_max - x_min + 1;
    const int64_t out_rows = y_max - y_min + 1;
    // A turned side can approach rows + cols, which may exceed the 32-bit output sizes.
    if (out_cols > INT32_MAX || out_rows > INT32_MAX) return false;
    g = {int32_t(out_rows), int32_t(out_cols), int32_t(-y_min), int32_t(-x_min)};
    return true;
}

// Bilinear weighs a 2 x 2 group of source pixels; nearest takes the one pixel the position falls
// in, dropping the fraction.
enum class Sampling { bilinear, nearest };

int64_t floor_div(int64_t a, int64_t b) {
    // C++ division truncates toward zero, so an inexact negative quotient is one too high: -7 / 2
    // gives -3 and is lowered to -4.
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t ceil_div(int64_t a, int64_t b) {
    // The mirror case: an inexact positive quotient is one too low, so 7 / 2 gives 3 and is raised
    // to 4, while -7 / 2 stays -3.
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
}

// Narrows [j_lo, j_hi] to the j with 0 <= p0 + d * j <= hi.
void clip_linear(int64_t p0, int64_t d, int64_t hi, int64_t &j_lo, int64_t &j_hi) {
    int64_t lo_j, hi_j;
    // With no slope the position is the same in every column, so the whole interval stays or none
    // of it does.
    if (d == 0) {
        if (p0 >= 0 && p0 <= hi) return;
        // An empty interval: after the merge below j_lo is at least 1 and j_hi at most 0, whatever
        // the caller passed.
        lo_j = 1;
        hi_j = 0;
    } else if (d > 0) {
        // Rounding inward keeps both ends inside the range: p0 = -5, d = 3 and hi = 9 give j =
        // 2..4, at positions 1, 4 and 7.
        lo_j = ceil_div(-p0, d);
        hi_j = floor_div(hi - p0, d);
    } else {
        // Dividing by a negative d swaps the bounds: p0 = 10, d = -3 and hi = 7 give j = 1..3, at
        // positions 7, 4 and 1.
        lo_j = ceil_div(hi - p0, d);
        hi_j = floor_div(-p0, d);
    }
    if (lo_j > j_lo) j_lo = lo_j;
    if (hi_j < j_hi) j_hi = hi_j;
}

// Every output pixel maps back by the inverse rotation to a source position in 1/16384 pixel;
// the position advances by (cos, sin) of -angle per output column.
template <typename T, Sampling mode>
void rotate(const T *src, int32_t rows, int32_t cols, uint8_t angle, T fill, T **out, int32_t *out_rows,
            int32_t *out_cols, int32_t *row_offset, int32_t *col_offset) {
    *out = nullptr;
    RotatedGeometry g;
    // Refused geometry reports all sizes as 0, whereas a failed allocation further down leaves the
    // computed sizes in place. Callers must test out, not the sizes.
    if (!rotated_geometry(rows, cols, angle, g)) {
        *out_rows = *out_cols = *row_offset = *col_offset = 0;
        return;
    }
    *out_rows = g.rows;
    *out_cols = g.cols;
    *row_offset = g.row_offset;
    *col_offset = g.col_offset;
    const size_t count = size_t(g.rows) * size_t(g.cols);
    T *dst = static_cast<T *>(lib_malloc(count * sizeof(T)));
    if (!dst) return;
    // Everything starts as fill, because the row loop writes only the columns that map inside the
    // source.
    for (size_t k = 0; k < count; ++k) dst[k] = fill;

    // The byte angle is negated modulo 256, so 64 becomes 192.
    const int64_t c = pb_cos_(uint8_t(-angle));
    const int64_t s = pb_sin_(uint8_t(-angle));
    // Source positions that have the neighbours the sampling needs, in 1/16384 pixel.
    constexpr int64_t reach = mode == Sampling::nearest ? 0 : 1;
    // For bilinear the last usable position lies just before the last column: cols = 4 gives
    // 49151, whose whole part is 2, so p[1] is still column 3. A source one pixel wide gives -1,
    // which no position satisfies, and the output stays all fill.
    const int64_t x_max = (int64_t(cols) - reach) * 16384 - 1;
    const int64_t y_max = (int64_t(rows) - reach) * 16384 - 1;
    for (int32_t i = 0; i < g.rows; ++i) {
        // Measured from the offsets, so the output pixel at (row_offset, col_offset) maps exactly
        // to source position (0, 0).
        const int64_t di = int64_t(i) - g.row_offset;
        const int64_t dj = -int64_t(g.col_offset);
        const int64_t X0 = c * dj - s * di;  // position of output column 0
        const int64_t Y0 = s * dj + c * di;
        // The columns whose position lies inside: X and Y are linear in j, so the test per
        // pixel becomes one interval per row.
        int64_t j_lo = 0, j_hi = int64_t(g.cols) - 1;
        clip_linear(X0, c, x_max, j_lo, j_hi);
        clip_linear(Y0, s, y_max, j_lo, j_hi);
        T *o = dst + size_t(i) * size_t(g.cols);
        // All terms are integers, so adding c and s per column accumulates no rounding error.
        int64_t X = X0 + c * j_lo;
        int64_t Y = Y0 + s * j_lo;
        for (int64_t j = j_lo; j <= j_hi; ++j, X += c, Y += s) {
            // Inside the interval X and Y are not negative, so the shift yields the whole pixel
            // and the cast cannot wrap.
            const T *p = src + size_t(Y >> 14) * size_t(cols) + size_t(X >> 14);
            if constexpr (mode == Sampling::nearest) {
                // The int8 nearest rotation uses -128 as its fill, so a source pixel of -128 is
                // raised to -127 to keep it distinct from the outside.
                o[j] = p[0] == -128 ? T(-127) : p[0];
            } else {
                // (16384-fy)*top + fy*bottom is the four-weight sum. The row sums fit 23 bits,
                // the total needs 64; the 2^28 division truncates toward zero (a shift for
                // unsigned pixels).
                using S32 = std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>;
                using S64 = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
                const S32 fx = S32(X & 16383);
                const S32 fy = S32(Y & 16383);
                // Pixels 10 and 30 with fx = 4096, a quarter of the way, give 12288 * 10 + 4096 *
                // 30 = 245760, which is 15 * 16384.
                const S32 top = (16384 - fx) * S32(p[0]) + fx * S32(p[1]);
                const S32 bottom = (16384 - fx) * S32(p[cols]) + fx * S32(p[cols + 1]);
                o[j] = T((S64(16384 - fy) * top + S64(fy) * bottom) / (S64(1) << 28));
            }
        }
    }
    *out = dst;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Composition

namespace {

template <bool blend>
void compose(uint8_t *dst, uint16_t rows, uint16_t cols, const uint8_t *src, uint16_t src_rows, uint16_t src_cols,
             int32_t x, int32_t y, uint16_t key) {
    // Source rows and columns that land in dst. With rows = 10 and src_rows = 4, y = -1 uses
    // source rows 1..3 and y = 8 uses 0..1. A source wholly outside has its begin at or past its
    // end, so nothing is written.
    const int64_t r_begin = y < 0 ? -int64_t(y) : 0;
    const int64_t c_begin = x < 0 ? -int64_t(x) : 0;
    const int64_t r_end = int64_t(rows) - y < src_rows ? int64_t(rows) - y : src_rows;
    const int64_t c_end = int64_t(cols) - x < src_cols ? int64_t(cols) - x : src_cols;
    // The key is matched against source pixels, which are then skipped and leave dst as it was. A
    // key of 256 or more turns this off, since no 8-bit pixel can equal it.
    const bool keyed = key < 256;
    for (int64_t r = r_begin; r < r_end; ++r) {
        const uint8_t *s = src + size_t(r) * src_cols;
        uint8_t *t = dst + size_t(r + y) * cols;
        for (int64_t c = c_begin; c < c_end; ++c) {
            if (keyed && s[c] == key) continue;
            uint8_t &p = t[size_t(c + x)];
            // The sum is formed as int and cannot wrap: 200 and 101 average to 150, rounded down.
            p = blend ? uint8_t((p + s[c]) >> 1) : s[c];
        }
    }
}

}  // namespace

void bal_image_draw_image(uint8_t *dst, uint16_t rows, uint16_t cols, const uint8_t *src, uint16_t src_rows,
                          uint16_t src_cols, int32_t x, int32_t y, uint16_t key) {
    compose<false>(dst, rows, cols, src, src_rows, src_cols, x, y, key);
}

void bal_image_blend_image(uint8_t *dst, uint16_t rows, uint16_t cols, const uint8_t *src, uint16_t src_rows,
                           uint16_t src_cols, int32_t x, int32_t y, uint16_t key) {
    compose<true>(dst, rows, cols, src, src_rows, src_cols, x, y, key);
}

// ---------------------------------------------------------------------------------------------
// Drawing

void bal_set_pixel(uint8_t *image, uint16_t rows, uint16_t cols, uint16_t row, uint16_t col, uint8_t value) {
    // The cast widens the product: two 16-bit values would multiply as int, which 65535 * 40000
    // overflows.
    if (row < rows && col < cols) image[size_t(row) * cols + col] = value;
}

void bal_image_draw_line(uint8_t *image, int32_t rows, int32_t cols, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         uint8_t value) {
    line(Canvas{image, rows, cols}, x0, y0, x1, y1, value);
}

void bal_image_draw_triangle(uint8_t *image, int32_t rows, int32_t cols, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2, uint8_t value) {
    const Canvas c{image, rows, cols};
    // Only the outline is drawn. Two sides share each corner, which is harmless as both write the
    // same value.
    line(c, x0, y0, x1, y1, value);
    line(c, x1, y1, x2, y2, value);
    line(c, x2, y2, x0, y0, value);
}

void bal_image_draw_rectangle(uint8_t *image, int32_t rows, int32_t cols, int32_t x, int32_t y, int32_t width,
                              int32_t height, uint8_t value) {
    if (width < 1 || height < 1) return;
    const Canvas c{image, rows, cols};
    // Widened before adding, so a box reaching past the 32-bit range is clipped instead of
    // wrapping.
    const int64_t right = int64_t(x) + width - 1;
    const int64_t bottom = int64_t(y) + height - 1;
    c.hrun(x, right, y, value);
    c.hrun(x, right, bottom, value);
    // The horizontal runs already hold the corners, so the sides cover only the rows between: y =
    // 5 and height = 4 leave rows 6..7. Heights 1 and 2 have none.
    if (height >= 3) {
        c.vrun(x, int64_t(y) + 1, bottom - 1, value);
        c.vrun(right, int64_t(y) + 1, bottom - 1, value);
    }
}

void bal_image_draw_circle(uint8_t *image, int32_t rows, int32_t cols, uint32_t diameter, int32_t x, int32_t y,
                           uint8_t value) {
    const Canvas c{image, rows, cols};
    if (diameter == 0) return;
    if (diameter == 1) {
        c.plot(x, y, value);
        return;
    }
    // The octagon's run length would come out as 0 here, so the 2 x 2 block is filled directly,
    // with (x, y) as its upper-left pixel.
    if (diameter == 2) {
        c.hrun(x, int64_t(x) + 1, y, value);
        c.hrun(x, int64_t(x) + 1, int64_t(y) + 1, value);
        return;
    }
    // An octagon in the d x d box: centred straight runs of s pixels on the four sides, joined
    // by 45-degree diagonals.
    const int64_t d = diameter;
    const int64_t f = d / 2;
    // An even box has no centre pixel; the shift puts the extra column on the right and the extra
    // row below, so d = 8 spans x - 3..x + 4.
    const int64_t e0 = d % 2 == 0 ? 1 : 0;
    // The adjustment gives s the same parity as d, which is what lets a run sit exactly centred: d
    // = 8, 9, 10, 11 give s = 4, 5, 4, 5.
    static constexpr int64_t kRunAdjust[4] = {0, 1, -1, 0};  // by d mod 4
    const int64_t t = kRunAdjust[d % 4];
    const int64_t s = f + t;
    // Set when s is odd. The tests use != 0 because -1 % 2 is -1, not 1.
    const int64_t u = ((t % 2 != 0) != (f % 2 != 0)) ? 1 : 0;
    const int64_t left = int64_t(x) - f + e0;
    const int64_t top = int64_t(y) - f + e0;
    const int64_t right = left + d - 1;
    const int64_t bottom = top + d - 1;
    // For d = 8 the run is x - 1..x + 2, and for d = 5 it is x - 1..x + 1, leaving equal gaps to
    // both box sides.
    const int64_t h0 = int64_t(x) + (1 - u) - s / 2, h1 = h0 + s - 1;
    const int64_t v0 = int64_t(y) - u - s / 2 + 1, v1 = v0 + s - 1;
    c.hrun(h0, h1, top, value);
    c.hrun(h0, h1, bottom, value);
    c.vrun(left, v0, v1, value);
    c.vrun(right, v0, v1, value);
    const int64_t n = v0 - top;  // the runs are centred, so every diagonal has this many steps
    // Each diagonal joins an end of the top or bottom run to the nearest end of a side run. For d
    // = 8, n is 2 and each adds a single pixel; for d = 5, n is 1 and they add none.
    diagonal(c, h1, top, 1, 1, n, value);
    diagonal(c, h0, top, -1, 1, n, value);
    diagonal(c, h1, bottom, 1, -1, n, value);
    diagonal(c, h0, bottom, -1, -1, n, value);
}

void bal_image_draw_number(uint8_t *image, int32_t rows, int32_t cols, int32_t number, uint8_t min_digits, int32_t x,
                           int32_t y, uint8_t value) {
    const Canvas c{image, rows, cols};
    int64_t n = number;
    if (n <= -1000000000 || n >= 1000000000) return;  // nine positions cannot hold it
    int64_t px = x;
    const int64_t py = y;
    // The minus sign is two pixels in the middle row of a digit cell and takes the same 5-column
    // advance, but gets no background.
    if (n < 0) {
        c.plot(px + 1, py + 3, value);
        c.plot(px + 2, py + 3, value);
        px += 5;
        n = -n;
    }
    bool drawn = false;
    int64_t scale = 100000000;
    for (int p = 9; p >= 1; --p, scale /= 10) {
        const int digit = int((n / scale) % 10);
        // Leading zeros are skipped until a nonzero digit or position min_digits is reached: 7
        // with min_digits = 3 draws 007. With min_digits = 0 the number 0 draws nothing, and
        // values above 9 act like 9.
        if (digit == 0 && !drawn && p > min_digits) continue;
        drawn = true;
        const uint8_t background = uint8_t(~value);
        // The background adds a one-pixel margin around the 4 x 7 cell and must precede the glyph.
        // The next cell starts 5 columns on, so its background overlaps only this margin, not the
        // digit.
        for (int64_t r = py - 1; r <= py + 7; ++r) c.hrun(px - 1, px + 4, r, background);
        const Glyph &g = kDigits[digit];
        for (int k = 0; k < g.count; ++k) c.plot(px + g.codes[k] % 4, py + g.codes[k] / 4, value);
        px += 5;
    }
}

void bal_visualize_singularities(const uint8_t *image, int32_t rows, int32_t cols,
                                 const bal_singular_point_record *points, int32_t count, uint8_t **out) {
    *out = nullptr;
    if (rows <= 0 || cols <= 0) return;
    auto *buf = static_cast<uint8_t *>(lib_malloc(size_t(rows) * size_t(cols)));
    if (!buf) return;
    bal_image_brighten(image, rows, cols, 50, buf);
    const Canvas c{buf, rows, cols};
    // A null points array is allowed and yields the image without marks.
    for (int32_t k = 0; points && k < count; ++k) {
        const bal_singular_point_record &p = points[k];
        // The index counts pixels row by row: with cols = 100, index 250 is x = 50, y = 2.
        const int64_t px = p.index % cols;
        const int64_t py = p.index / cols;
        bal_image_draw_circle(buf, rows, cols, 5, int32_t(px), int32_t(py), 0);
        const int directions = p.type == 255 ? 3 : 1;
        for (int m = 0; m < directions; ++m) {
            // 85 is about a third of the 256-step turn, and the cast wraps the sum: direction 200
            // gives 200, 29 and 114.
            const uint8_t a = uint8_t(p.direction + 85 * m);
            // The product is at most about 52.5 million, so it fits 32 bits. A quarter turn, 64,
            // gives 102943, or pi/2 in 16.16. The sine is subtracted below because rows count
            // downward.
            const int32_t r = (int32_t(a) * 205887) >> 7;  // byte angle to 16.16 radians
            // A 16-pixel line: the 14-bit sine and cosine divided by 1024, truncated toward zero.
            line(c, px, py, px + pb_cos_14(r) / 1024, py - pb_sin_14(r) / 1024, 0);
        }
    }
    *out = buf;
}

// ---------------------------------------------------------------------------------------------
// Rotation and flips

void bal_image_rotate(const uint8_t *src, int32_t rows, int32_t cols, uint8_t angle, uint8_t **out, int32_t *out_rows,
                      int32_t *out_cols, int32_t *row_offset, int32_t *col_offset) {
    // The fill of 255 also goes to positions inside the source that lack a right or lower
    // neighbour.
    rotate<uint8_t, Sampling::bilinear>(src, rows, cols, angle, uint8_t(255), out, out_rows, out_cols, row_offset,
                                        col_offset);
}

void bal_image_rotate_int8(const int8_t *src, int32_t rows, int32_t cols, uint8_t angle, int8_t **out,
                           int32_t *out_rows, int32_t *out_cols, int32_t *row_offset, int32_t *col_offset) {
    rotate<int8_t, Sampling::bilinear>(src, rows, cols, angle, int8_t(0), out, out_rows, out_cols, row_offset,
                                       col_offset);
}

void bal_image_rotate_int8_nn(const int8_t *src, int32_t rows, int32_t cols, uint8_t angle, int8_t **out,
                              int32_t *out_rows, int32_t *out_cols, int32_t *row_offset, int32_t *col_offset) {
    rotate<int8_t, Sampling::nearest>(src, rows, cols, angle, int8_t(-128), out, out_rows, out_cols, row_offset,
                                      col_offset);
}

void flip_pixels(const uint8_t *src, uint8_t *dst, int32_t rows, int32_t cols, int32_t mode) {
    // Source and destination must not overlap: the flips would read pixels already overwritten,
    // and memcpy forbids it.
    if (rows <= 0 || cols <= 0) return;
    const size_t H = size_t(rows), W = size_t(cols);
    switch (mode) {
        case BAL_FLIP_LEFT_RIGHT:
            for (size_t i = 0; i < H; ++i) {
                const uint8_t *s = src + i * W;
                uint8_t *d = dst + i * W;
                for (size_t j = 0; j < W; ++j) d[j] = s[W - 1 - j];
            }
            break;
        case BAL_FLIP_TOP_BOTTOM:
            for (size_t i = 0; i < H; ++i) memcpy(dst + i * W, src + (H - 1 - i) * W, W);
            break;
        case BAL_FLIP_HALF_TURN: {
            const size_t n = H * W;
            // Reversing the whole pixel sequence reverses the rows and the columns at once.
            for (size_t k = 0; k < n; ++k) dst[k] = src[n - 1 - k];
            break;
        }
        case BAL_FLIP_QUARTER_CW:
        case BAL_FLIP_QUARTER_CCW: {
            // The destination is W rows x H columns; tiles keep both sides in cache.
            constexpr size_t kTile = 32;
            // Clockwise, source (i, j) goes to row j, column H - 1 - i; counter-clockwise, to row
            // W - 1 - j, column i. In a 2 x 3 source, pixel (0, 0) lands at index 1 (top right) or
            // index 4 (bottom left).
            const bool cw = mode == BAL_FLIP_QUARTER_CW;
            for (size_t i0 = 0; i0 < H; i0 += kTile) {
                for (size_t j0 = 0; j0 < W; j0 += kTile) {
                    // Tiles at the lower and right edges are cut short when a side is not a
                    // multiple of 32.
                    const size_t i1 = i0 + kTile < H ? i0 + kTile : H;
                    const size_t j1 = j0 + kTile < W ? j0 + kTile : W;
                    for (size_t i = i0; i < i1; ++i) {
                        for (size_t j = j0; j < j1; ++j) {
                            if (cw)
                                dst[j * H + (H - 1 - i)] = src[i * W + j];
                            else
                                dst[(W - 1 - j) * H + i] = src[i * W + j];
                        }
                    }
                }
            }
            break;
        }
        // An unknown mode copies the image unchanged, so dst is still filled.
        default:
            memcpy(dst, src, H * W);
            break;
    }
}

void flipud(uint8_t *image, int32_t rows, int32_t cols) {
    if (rows <= 0 || cols <= 0) return;
    const size_t W = size_t(cols);
    // Works in place, swapping rows from both ends inward: 5 rows swap 0 with 4 and 1 with 3, and
    // the middle one stays. The early return guarantees a row, so the unsigned subtraction cannot
    // wrap.
    for (size_t i = 0, k = size_t(rows) - 1; i < k; ++i, --k) {
        uint8_t *a = image + i * W;
        uint8_t *b = image + k * W;
        for (size_t j = 0; j < W; ++j) {
            const uint8_t t = a[j];
            a[j] = b[j];
            b[j] = t;
        }
    }
}
