#include "bal_singular_points.h"

#include <stddef.h>
#include <string.h>

#include <array>

#include "../image/detail/scratch.h"
#include "bal_image.h"
#include "lib_memory.h"
#include "pb_angles.h"
#include "pb_roots.h"

using halvo::detail::Scratch;

namespace {

// ---------------------------------------------------------------------------------------------
// Poincare index

// Orientation step between two neighbours, folded into -64..64 (orientations repeat every 128;
// a step of exactly +-64 stays). Two folding rounds cover every byte difference (-255..255).
constexpr int32_t fold(int32_t d) {
    d += d < -64 ? 128 : 0;
    d -= d > 64 ? 128 : 0;
    d += d < -64 ? 128 : 0;
    d -= d > 64 ? 128 : 0;
    return d;
}
int32_t orientation_step(uint8_t from, uint8_t to) { return fold(int32_t(to) - int32_t(from)); }

// Folding adds 128 k to a step d (-255..255), k = [d < -64] + [d < -192] - [d > 64] - [d > 192].
constexpr int32_t fold_turns(int32_t d) { return (d < -64) + (d < -192) - (d > 64) - (d > 192); }
constexpr bool fold_turns_match() {
    for (int32_t d = -255; d <= 255; ++d)
        if (fold(d) != d + 128 * fold_turns(d)) return false;
    return true;
}
static_assert(fold_turns_match());

// Poincare sums of the interior pixels of row y (columns 1..cols-2) into sums[x]. The raw steps
// around a closed ring add up to 0, so the sum of the folded steps is 128 times the sum of their
// turns: four comparisons per step, in 16-bit lanes the compiler vectorises.
void row_sums(const uint8_t *o, uint32_t cols, uint32_t y, int16_t *sums) {
    const uint8_t *up = o + size_t(y - 1) * cols, *mid = o + size_t(y) * cols, *down = o + size_t(y + 1) * cols;
    auto turns = [](int16_t d) { return int16_t(fold_turns(d)); };
    for (uint32_t x = 1; x + 1 < cols; ++x) {
        const int16_t nw = up[x - 1], n = up[x], ne = up[x + 1], e = mid[x + 1];
        const int16_t se = down[x + 1], so = down[x], sw = down[x - 1], w = mid[x - 1];
        const int16_t k = int16_t(turns(int16_t(n - nw)) + turns(int16_t(ne - n)) + turns(int16_t(e - ne)) +
                                  turns(int16_t(se - e)) + turns(int16_t(so - se)) + turns(int16_t(sw - so)) +
                                  turns(int16_t(w - sw)) + turns(int16_t(nw - w)));
        sums[x] = int16_t(k * 128);
    }
}

// Poincare sum in byte-angle units: +128 around a core, +256 around a whorl, -128 around a delta.
int32_t poincare_sum(const uint8_t *o, uint32_t cols, uint32_t index) {
    const ptrdiff_t w = ptrdiff_t(cols);
    // Clockwise on the image from the north-west, back to it.
    const ptrdiff_t ring[9] = {-w - 1, -w, -w + 1, 1, w + 1, w, w - 1, -1, -w - 1};
    int32_t sum = 0;
    for (int i = 0; i < 8; ++i)
        sum += orientation_step(o[ptrdiff_t(index) + ring[i]], o[ptrdiff_t(index) + ring[i + 1]]);
    return sum;
}

uint8_t classify(int32_t sum) {
    if (sum >= 255 && sum <= 257) return BAL_SINGULAR_WHORL;
    if (sum >= 127 && sum <= 129) return BAL_SINGULAR_CORE;
    if (sum >= -129 && sum <= -127) return BAL_SINGULAR_DELTA;
    if (sum >= -1 && sum <= 1) return BAL_SINGULAR_PLAIN;
    return BAL_SINGULAR_NONE;
}

bool is_singular(uint8_t kind) { return kind >= BAL_SINGULAR_CORE; }

// ---------------------------------------------------------------------------------------------
// Direction of a singular point: correlation of the doubled orientations of its 9 x 9
// neighbourhood with the ideal core or delta field around it.

constexpr double const_sqrt(double v) {
    double r = v > 1 ? v : 1;
    for (int i = 0; i < 64; ++i) r = (r + v / r) / 2;
    return r;
}

constexpr int16_t round_half_up(double v) {
    const double f = v + 0.5;
    int i = int(f);
    if (double(i) > f) --i;  // floor
    return int16_t(i);
}

// Ideal-field templates over the window offsets -4..4, each value taken to the nearest
// integer with halves up, 0 at the centre: t2 = -256 dx / r, and t1 = -256 dy / r for a delta
// or 256 dy / r for a core.
struct Templates {
    int16_t t2[9][9];
    int16_t t1_delta[9][9];
    int16_t t1_core[9][9];
};

constexpr Templates make_templates() {
    Templates t{};
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const double r = const_sqrt(double(dx * dx + dy * dy));
            t.t2[dy + 4][dx + 4] = round_half_up(-256.0 * dx / r);
            t.t1_delta[dy + 4][dx + 4] = round_half_up(-256.0 * dy / r);
            t.t1_core[dy + 4][dx + 4] = round_half_up(256.0 * dy / r);
        }
    }
    return t;
}

constexpr Templates kTemplates = make_templates();
static_assert(kTemplates.t2[4][5] == -256 && kTemplates.t1_core[8][4] == 256);
// (4, 3): -256 * 4 / 5 = -204.8 and 256 * 3 / 5 = 153.6.
static_assert(kTemplates.t2[7][8] == -205 && kTemplates.t1_core[7][8] == 154 && kTemplates.t1_delta[7][8] == -154);

uint8_t singular_angle(const uint8_t *o, uint32_t rows, uint32_t cols, uint32_t y, uint32_t x, bool delta) {
    int64_t sx = 0, sy = 0;
    int32_t m = 0;
    for (int dy = -4; dy <= 4; ++dy) {
        const int64_t yy = int64_t(y) + dy;
        if (yy < 0 || yy >= int64_t(rows)) continue;
        for (int dx = -4; dx <= 4; ++dx) {
            const int64_t xx = int64_t(x) + dx;
            if ((dx == 0 && dy == 0) || xx < 0 || xx >= int64_t(cols)) continue;
            const uint8_t g = uint8_t(2 * o[size_t(yy) * cols + size_t(xx)] - 128);
            const int32_t c = pb_cos_(g) >> 6, s = pb_sin_(g) >> 6;
            const int32_t t2 = kTemplates.t2[dy + 4][dx + 4];
            const int32_t t1 = (delta ? kTemplates.t1_delta : kTemplates.t1_core)[dy + 4][dx + 4];
            sx += int64_t(s) * t2 + int64_t(c) * t1;
            sy += int64_t(c) * t2 - int64_t(s) * t1;
            ++m;
        }
    }
    const uint8_t d = m ? pb_atan2_(int32_t(sy / m), int32_t(sx / m)) : 0;
    return delta ? uint8_t(d / 3 + 106) : uint8_t(d + 64);
}

// ---------------------------------------------------------------------------------------------
// Growable arrays behind the point and vector lists: one allocation per doubling, never one
// per point.

template <typename T>
bool append(T *&items, uint32_t &count, uint32_t &capacity, const T &item) {
    if (count == capacity) {
        const uint32_t grown = capacity ? capacity * 2 : 64;
        T *p = static_cast<T *>(lib_realloc(items, size_t(grown) * sizeof(T)));
        if (!p) return false;
        items = p;
        capacity = grown;
    }
    items[count++] = item;
    return true;
}

template <typename T>
void release(T *&items, uint32_t &count, uint32_t &capacity) {
    lib_free(items);
    items = nullptr;
    count = capacity = 0;
}

// ---------------------------------------------------------------------------------------------
// Skeleton walking

struct SkeletonView {
    uint8_t *p;
    uint32_t rows, cols;
    bool ridge(int64_t y, int64_t x) const {
        return y >= 0 && x >= 0 && y < int64_t(rows) && x < int64_t(cols) && p[size_t(y) * cols + size_t(x)] == 0;
    }
    // Skeleton pixels in the 3 x 3 block around (y, x), the centre included.
    int block(int64_t y, int64_t x) const {
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) n += ridge(y + dy, x + dx);
        return n;
    }
};

// Tracing order of the next step: north, north-east, east, south-east, south, south-west,
// west, north-west.
constexpr int kStepY[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kStepX[8] = {0, 1, 1, 1, 0, -1, -1, -1};

}  // namespace

uint8_t bal_classify_singularity(const uint8_t *orientation, uint32_t cols, uint32_t index) {
    return classify(poincare_sum(orientation, cols, index));
}

int32_t bal_find_singularities_poincare(const uint8_t *orientation, const uint8_t *quality, uint32_t rows,
                                        uint32_t cols, bal_singularity *list, uint32_t *count, uint32_t capacity) {
    // The count is cleared before the marks are allocated, so that a failed call reports no
    // candidate.
    *count = 0;
    // The two row-mark buffers and a row of Poincare sums, in one block.
    Scratch<uint8_t> scratch(size_t(cols) * 4);
    if (!scratch) return BAL_NO_MEMORY;
    if (rows < 3 || cols < 3) return BAL_OK;
    uint8_t *previous = scratch.get(), *current = previous + cols;
    int16_t *sums = reinterpret_cast<int16_t *>(current + cols);
    memset(previous, 0, cols);
    uint32_t n = 0;
    for (uint32_t y = 1; y + 1 < rows && n < capacity; ++y) {
        memset(current, 0, cols);
        row_sums(orientation, cols, y, sums);
        for (uint32_t x = 1; x + 1 < cols;) {
            // Sums below 127 in magnitude are no singular class: the common case, tested first,
            // eight at a time while they are all 0 (every sum is a multiple of 128).
            if (uint64_t w[2]; x + 9 <= cols && (memcpy(w, sums + x, 16), (w[0] | w[1]) == 0)) {
                x += 8;
                continue;
            }
            if (sums[x] > -127 && sums[x] < 127) {
                ++x;
                continue;
            }
            const uint32_t index = y * cols + x;
            if (quality[index] > 40 && !previous[x] && n < capacity) {
                const uint8_t kind = classify(sums[x]);
                if (is_singular(kind)) {
                    list[n].index = index;
                    list[n].kind = kind;
                    list[n].angle = singular_angle(orientation, rows, cols, y, x, kind == BAL_SINGULAR_DELTA);
                    ++n;
                    current[x - 1] = current[x] = current[x + 1] = 1;
                    x += 2;
                    continue;
                }
            }
            ++x;
        }
        uint8_t *t = previous;
        previous = current;
        current = t;
    }
    // Stable insertion sort by quality at the candidate, highest first.
    for (uint32_t i = 1; i < n; ++i) {
        const bal_singularity item = list[i];
        uint32_t j = i;
        for (; j > 0 && quality[list[j - 1].index] < quality[item.index]; --j) list[j] = list[j - 1];
        list[j] = item;
    }
    *count = n;
    return BAL_OK;
}

void bal_find_singularities(const uint8_t *strength, const uint8_t *orientation, uint32_t rows, uint32_t cols,
                            bal_singularity *list, uint32_t *count, uint32_t capacity) {
    uint32_t n = 0;
    for (uint32_t y = 1; y + 1 < rows && n < capacity; ++y) {
        for (uint32_t x = 1; x + 1 < cols && n < capacity; ++x) {
            const size_t i = size_t(y) * cols + x;
            const uint8_t v = strength[i];
            if (v <= 128) continue;
            bool peak = true;
            for (int dy = -1; dy <= 1 && peak; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (strength[i + ptrdiff_t(dy) * ptrdiff_t(cols) + dx] > v) peak = false;
            if (!peak) continue;
            const uint8_t kind = bal_classify_singularity(orientation, cols, uint32_t(i));
            if (is_singular(kind)) list[n++] = {uint32_t(i), kind, 0};
        }
    }
    *count = n;
}

void bal_convert_singularities(const bal_singularity *list, uint32_t count, uint32_t cols, bal_ref_points *cores,
                               bal_ref_points *deltas) {
    if (cores) cores->count = 0;
    if (deltas) deltas->count = 0;
    if (cols == 0) return;
    for (uint32_t i = 0; i < count; ++i) {
        const bal_singularity &c = list[i];
        bal_ref_points *block = nullptr;
        if (c.kind == BAL_SINGULAR_DELTA)
            block = deltas;
        else if (c.kind == BAL_SINGULAR_CORE || c.kind == BAL_SINGULAR_WHORL)
            block = cores;
        if (!block || block->count >= BAL_MAX_REF_POINTS) continue;
        bal_ref_point &p = block->points[block->count++];
        p.y = int16_t(c.index / cols);
        p.x = int16_t(c.index % cols);
        p.angle = c.angle;
        const bool delta = c.kind == BAL_SINGULAR_DELTA;
        p.angle2 = delta ? uint8_t(c.angle + 85) : 0;
        p.angle3 = delta ? uint8_t(c.angle - 86) : 0;
        p.angle_valid = 1;
    }
}

void bal_ridge_points_free(bal_ridge_points *list) {
    if (list) release(list->points, list->count, list->capacity);
}

void bal_curvature_vectors_free(bal_curvature_vectors *list) {
    if (list) release(list->vectors, list->count, list->capacity);
}

int32_t bal_trace_ridge(uint8_t *skeleton, uint32_t cols, int32_t start_row, int32_t start_col, bal_ridge_points *list,
                        uint32_t rows) {
    const SkeletonView s{skeleton, rows, cols};
    if (!append(list->points, list->count, list->capacity, {start_row, start_col})) return BAL_NO_MEMORY;
    int64_t y = start_row, x = start_col;
    for (;;) {
        if (y >= 0 && x >= 0 && y < int64_t(rows) && x < int64_t(cols)) skeleton[size_t(y) * cols + size_t(x)] = 255;
        int neighbours = 0, next = -1;
        for (int d = 0; d < 8; ++d) {
            if (s.ridge(y + kStepY[d], x + kStepX[d])) {
                if (next < 0) next = d;
                ++neighbours;
            }
        }
        if (neighbours > 1) {
            // A junction: the point before it ends the ridge, and the junction's pixels are
            // taken out so that no other trace starts or passes there.
            --list->count;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int64_t yy = y + dy, xx = x + dx;
                    if (yy < 0 || xx < 0 || yy >= int64_t(rows) || xx >= int64_t(cols)) continue;
                    if (s.block(yy, xx) > 2) skeleton[size_t(yy) * cols + size_t(xx)] = 255;
                }
            }
            return BAL_OK;
        }
        if (next < 0) return BAL_OK;
        y += kStepY[next];
        x += kStepX[next];
        if (!append(list->points, list->count, list->capacity, {int32_t(y), int32_t(x)})) return BAL_NO_MEMORY;
    }
}

int32_t bal_calculate_curvature_vectors(const bal_ridge_point *points, uint32_t count, uint32_t window, uint32_t step,
                                        bal_curvature_vectors *vectors) {
    if (window == 0 || count < window) return BAL_OK;
    const uint32_t k = 1800 / window;
    if (step == 0) step = 1;
    // Sums over the window, carried from one window to the next.
    uint32_t row_sum = 0, col_sum = 0;
    for (uint32_t i = 0; i < window; ++i) {
        row_sum += uint32_t(points[i].row);
        col_sum += uint32_t(points[i].col);
    }
    for (uint32_t e = window; e <= count; e += step) {
        const uint32_t s = e - window;
        if (s > 0) {
            for (uint32_t i = e - step; i < e; ++i) {
                row_sum += uint32_t(points[i].row) - uint32_t(points[i - window].row);
                col_sum += uint32_t(points[i].col) - uint32_t(points[i - window].col);
            }
        }
        const bal_ridge_point &a = points[s], &mid = points[s + window / 2];
        bal_ridge_point b = points[e - 1];
        if (b.col == a.col) ++b.col;
        // Sag: mean of the window minus its middle point, scaled by k (unsigned divisions).
        const int32_t sag_row = int32_t(k * row_sum / window) - int32_t(k * uint32_t(mid.row));
        const int32_t sag_col = int32_t(k * col_sum / window) - int32_t(k * uint32_t(mid.col));
        const uint32_t length = pb_sqrt_(uint32_t(sag_row * sag_row + sag_col * sag_col));
        const int32_t cr = a.row - b.row, cc = a.col - b.col;
        const uint32_t chord = pb_sqrt_(uint32_t(cr * cr + cc * cc));
        if (length > 255 || chord <= 18 * step) continue;
        // The chord's two normals; the vector takes the one nearer the sag.
        const int32_t w = (b.row - a.row) * 100 / (a.col - b.col);
        const uint8_t a0 = pb_atan2_(sag_row, sag_col);
        const uint8_t a1 = pb_atan2_(100, w), a2 = pb_atan2_(-100, -w);
        const int32_t d1 = int8_t(uint8_t(a1 - a0)), d2 = int8_t(uint8_t(a2 - a0));
        const uint8_t direction = (d1 < 0 ? -d1 : d1) < (d2 < 0 ? -d2 : d2) ? a1 : a2;
        const bal_curvature_vector v{(pb_sin_(direction) * int32_t(length)) >> 14,
                                     (pb_cos_(direction) * int32_t(length)) >> 14, uint8_t(length)};
        if (!append(vectors->vectors, vectors->count, vectors->capacity, v)) return BAL_NO_MEMORY;
    }
    return BAL_OK;
}

int32_t bal_extract_ridge_curvature(const bal_processed_image *image, uint8_t *skeleton, minutiastruct *record) {
    static constexpr uint8_t kNone[4] = {0, 128, 0, 255};
    const uint32_t rows = image->rows, cols = image->cols;
    const uint32_t step = (record->flags & 0x1000) ? 1 : 2;
    const uint32_t window = rows / 2 < cols / 2 ? rows / 2 : cols / 2;
    if (window <= 1) {
        memcpy(record->ridge_curvature, kNone, 4);
        return BAL_OK;
    }
    const SkeletonView s{skeleton, rows, cols};
    bal_ridge_points points{};
    bal_curvature_vectors vectors{};
    int32_t rc = BAL_OK;
    // An end point still on the skeleton starts a ridge.
    auto visit = [&](uint32_t y, uint32_t x) {
        if (rc != BAL_OK || !s.ridge(y, x) || s.block(y, x) != 2) return;
        points.count = 0;
        rc = bal_trace_ridge(skeleton, cols, int32_t(y), int32_t(x), &points, rows);
        if (rc == BAL_OK) rc = bal_calculate_curvature_vectors(points.points, points.count, window, step, &vectors);
    };
    for (uint32_t c = 2; c <= window && rc == BAL_OK; ++c) {
        const uint32_t top = c - 1, bottom = rows - c, left = c - 1, right = cols - c;
        for (uint32_t y = top; y <= bottom; ++y) visit(y, left);
        for (uint32_t y = top; y <= bottom; ++y) visit(y, right);
        for (uint32_t x = c; x + c + 1 <= cols; ++x) visit(top, x);
        for (uint32_t x = c; x + c + 1 <= cols; ++x) visit(bottom, x);
    }
    bal_ridge_points_free(&points);
    if (rc != BAL_OK) {
        bal_curvature_vectors_free(&vectors);
        return rc;
    }
    if (vectors.count == 0) {
        memcpy(record->ridge_curvature, kNone, 4);
        return BAL_OK;
    }
    const uint32_t v = vectors.count;
    int64_t row_sum = 0, col_sum = 0, length_sum = 0;
    for (uint32_t i = 0; i < v; ++i) {
        row_sum += vectors.vectors[i].row;
        col_sum += vectors.vectors[i].col;
        length_sum += vectors.vectors[i].length;
    }
    const int32_t mean_length = int32_t(length_sum / v);
    const uint8_t mean_direction = (row_sum || col_sum) ? pb_atan2_(int32_t(row_sum), int32_t(col_sum)) : 0;
    uint64_t direction_sq = 0, length_sq = 0;
    for (uint32_t i = 0; i < v; ++i) {
        const bal_curvature_vector &vec = vectors.vectors[i];
        const uint8_t own = (vec.row || vec.col) ? pb_atan2_(vec.row, vec.col) : 0;
        const int32_t e = int8_t(uint8_t(mean_direction - own));
        direction_sq += uint64_t(e * e);
        const int32_t dl = mean_length - vec.length;
        length_sq += uint64_t(dl * dl);
    }
    record->ridge_curvature[0] = mean_direction;
    record->ridge_curvature[1] = uint8_t(pb_sqrt_(uint32_t(direction_sq / v)));
    record->ridge_curvature[2] = uint8_t(mean_length);
    record->ridge_curvature[3] = uint8_t(pb_sqrt_(uint32_t(length_sq / v)));
    bal_curvature_vectors_free(&vectors);
    return BAL_OK;
}
