#include "spectral_extractor.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "../image/detail/scratch.h"
#include "bal_scale.h"
#include "detail/spectral_cells.h"
#include "lib_memory.h"
#include "pb_angles.h"
#include "pb_fft.h"
#include "pb_image.h"
#include "pb_roots.h"
#include "pb_session.h"
#include "pb_spectral_template.h"
#include "pb_template.h"

namespace halvo::spectral {

namespace {

// Spectrum layout of fftn2d8rw_spectrum: 16 rows at a pitch of 22, row (u + 8) mod 16.
constexpr int kPitch = 22;

// Peak search band: horizontal frequencies 0..6, vertical -6..6 (bins of the 16-point
// transform). At 250 dpi a bin is one cycle per 16 pixels, so the band reaches ridge periods
// of 16 / 6 = 2.7 pixels (5.3 at 500 dpi); the radius test below bounds it from the other
// side at 1.68 bins (19 pixels at 500 dpi). Fingerprint ridge periods (about 0.3 to 0.8 mm,
// 6 to 16 pixels at 500 dpi) lie well inside.
constexpr int kBand = 6;

// Low-frequency suppression: the 3 x 3 bins around the origin never count as a peak. The mean
// is taken off before the window, but the tent window still turns whatever is left of it,
// and any brightness ramp across the window, into energy at |u|, |v| <= 1: the tent's
// transform falls to 0.41 of its peak amplitude one bin out, to 0 at two bins and to 0.05 at
// three. Those bins are kept in the total energy and in the centroids, though: clearing them
// would push the centroid of a coarse ridge peak (two bins out) away from the origin, and a
// block dominated by shading should count as one with a weak ridge peak. On the FVC dev
// prints this keeps 85% of the cells within 10 degrees of the minutiae extractor's gradient
// orientation field and 91% within 10% of its ridge frequency, against 83% and 87% when the
// bins are cleared.
constexpr int kSuppressed = 1;

// Squared peak radius, in (1/2048 bin)^2, below which a peak counts as background.
constexpr uint32_t kMinSquaredRadius = 11896508;

// The contrast threshold converges (its update is monotone in the threshold, so successive
// estimates move one way) within about 15 refinements on any histogram; the bound only
// guarantees termination.
constexpr uint32_t kMaxThresholdUpdates = 32;

// Bins (u, v) with |u| <= 7 and -1 <= v <= 7: everything the band, its neighbours and the
// 3 x 3 centroids read.
constexpr int kReach = kBand + 1;
constexpr int kRows = 2 * kReach + 1;  // u = -7..7
constexpr int kCols = kReach + 2;      // v = -1..7

// The power spectrum as read by the peak search. P(u, v) for v < 0 is P(-u, -v), by the
// symmetry of a real block's spectrum; a negative value (a wrapped square) reads as 0.
// sharp(u, v) is the sharpened spectrum on the fold that keeps one bin of each conjugate pair
// (v > 0, or v = 0 and u >= 0).
class Spectrum {
public:
    explicit Spectrum(const int32_t *power) {
        for (int u = -kReach; u <= kReach; ++u)
            for (int v = 0; v <= kReach; ++v) {
                const int32_t p = power[((u + 8) & 15) * kPitch + v];
                a_[u + kReach][v + 1] = p < 0 ? 0 : p;
            }
        for (int u = -kReach; u <= kReach; ++u) a_[u + kReach][0] = a_[kReach - u][2];
    }
    int64_t at(int u, int v) const { return a_[u + kReach][v + 1]; }

    // Every bin of the band above 1/128 of the total becomes four times itself less its four
    // neighbours (from the unsharpened values); the rest is read as it is. The result is kept
    // on the whole grid, each bin holding the value of the member of its conjugate pair that
    // is kept (v > 0, or v = 0 and u >= 0), with that member's position for tie-breaking.
    void sharpen(uint64_t total) {
        const int64_t floor = static_cast<int64_t>(total / 128);
        for (int u = -kReach; u <= kReach; ++u)
            for (int v = 0; v <= kReach; ++v) {
                const int64_t x = at(u, v);
                const bool band = v <= kBand && u >= -kBand && u <= kBand;
                s_[u + kReach][v + 1] =
                    band && x > floor ? 4 * x - at(u - 1, v) - at(u + 1, v) - at(u, v - 1) - at(u, v + 1) : x;
            }
        for (int u = -kReach; u <= kReach; ++u)
            for (int v = -1; v <= kReach; ++v) {
                int cu = u, cv = v;
                if (v < 0 || (v == 0 && u < 0)) {
                    cu = -u;
                    cv = -v;
                }
                s_[u + kReach][v + 1] = s_[cu + kReach][cv + 1];
                order_[u + kReach][v + 1] = cv * 17 + (cu + 8);
            }
    }
    int64_t sharp(int u, int v) const { return s_[u + kReach][v + 1]; }
    int order(int u, int v) const { return order_[u + kReach][v + 1]; }

private:
    int64_t a_[kRows][kCols];
    int64_t s_[kRows][kCols];
    int order_[kRows][kCols];
};

// One frequency of each conjugate pair: v > 0, or v = 0 and u > 0.
bool in_half_band(int u, int v) { return v >= 0 && v <= kBand && u >= -kBand && u <= kBand && (v > 0 || u > 0); }

bool suppressed(int u, int v) { return u >= -kSuppressed && u <= kSuppressed && v <= kSuppressed; }

struct Peak {
    int u = 0, v = 0;
    int64_t strength = -1;
    int order = 0;
    bool found() const { return strength > 0; }
    // Stronger first; equal strengths by position, so that a plateau has one maximum.
    bool beats(int64_t s, int o) const { return strength > s || (strength == s && order < o); }
};

}  // namespace

uint32_t block_contrast(uint32_t n, uint32_t sum, uint32_t sum_squares) {
    if (n == 0) return 0;
    return (16 * sum_squares - sum * (16 * sum / n)) / n / 16;
}

PeakCell analyse_spectrum(const int32_t *power) {
    Spectrum a(power);
    uint64_t total = 0;
    for (int v = 0; v <= kBand; ++v)
        for (int u = -kBand; u <= kBand; ++u)
            if (in_half_band(u, v)) total += static_cast<uint64_t>(a.at(u, v));
    if (total == 0) return PeakCell{};
    // Sharpening separates peaks that lie close together.
    a.sharpen(total);

    // Local maxima of the sharpened band over their eight neighbours.
    Peak first, second;
    for (int v = 0; v <= kBand; ++v)
        for (int u = -kBand; u <= kBand; ++u) {
            if (!in_half_band(u, v) || suppressed(u, v)) continue;
            const int64_t s = a.sharp(u, v);
            if (s <= 0) continue;
            const int order = a.order(u, v);
            const Peak here{u, v, s, order};
            bool maximum = true;
            for (int du = -1; du <= 1 && maximum; ++du)
                for (int dv = -1; dv <= 1 && maximum; ++dv) {
                    const int n = a.order(u + du, v + dv);
                    if (n != order) maximum = here.beats(a.sharp(u + du, v + dv), n);
                }
            if (!maximum) continue;
            if (here.beats(first.strength, first.order)) {
                second = first;
                first = here;
            } else if (here.beats(second.strength, second.order)) {
                second = here;
            }
        }

    for (const Peak *peak : {&first, &second}) {
        if (!peak->found()) break;
        // Centroid of the 3 x 3 neighbourhood in 1/2048 bin, from the unsharpened spectrum;
        // a neighbour across v = 0 is the conjugate bin at its own (negative) position.
        int64_t p = 0, mu = 0, mv = 0;
        for (int du = -1; du <= 1; ++du)
            for (int dv = -1; dv <= 1; ++dv) {
                const int64_t x = a.at(peak->u + du, peak->v + dv);
                p += x;
                mu += x * (peak->u + du);
                mv += x * (peak->v + dv);
            }
        if (p == 0) continue;  // cannot happen for a positive peak; no division by zero either way
        const int64_t fy = mu * 2048 / p;
        const int64_t fx = mv * 2048 / p;
        const uint32_t r2 = static_cast<uint32_t>(fx * fx + fy * fy);
        if (r2 <= kMinSquaredRadius) continue;

        PeakCell cell{};
        if (static_cast<uint64_t>(p) < total / 8) return cell;  // no dominant direction
        // The doubled direction removes the half-turn ambiguity of a spectral peak.
        const int32_t x2 = static_cast<int32_t>(fx * fx - fy * fy);
        const int32_t y2 = static_cast<int32_t>(2 * fx * fy);
        cell.orientation = pb_atan2_(y2, x2);
        const uint32_t frequency = (pb_sqrt_32(r2) * 250 / 500 + 16) / 32;
        cell.frequency = static_cast<uint8_t>(std::min<uint32_t>(255, frequency));
        const uint64_t up = static_cast<uint64_t>(p);
        cell.ratio_log2 = static_cast<uint8_t>(pb_log2_32(static_cast<uint32_t>((total + up / 2) / up)));
        return cell;
    }
    return PeakCell{};
}

uint32_t contrast_threshold(const uint32_t *histogram, uint32_t max_updates) {
    // scale x the mean of the contrasts from..to - 1, from their sum (scale x sum / count,
    // truncated); 0 for an empty class.
    auto mean = [&](uint32_t scale, uint32_t from, uint32_t to) -> uint64_t {
        uint64_t n = 0, s = 0;
        for (uint32_t k = from; k < to; ++k) {
            n += histogram[k];
            s += uint64_t{histogram[k]} * k;
        }
        return n ? scale * s / n : 0;
    };
    auto split = [](uint64_t t) -> uint32_t {  // first contrast k with 8 k >= t
        return static_cast<uint32_t>(std::min<uint64_t>(256, std::max<uint64_t>(1, (t + 7) / 8)));
    };
    // In eighths of a contrast unit: half the mean, then the low class weighted four to one.
    uint64_t t = mean(8, 1, 256) / 2;
    for (uint32_t i = 0;; ++i) {
        const uint32_t k = split(t);
        const uint64_t next = (mean(32, 1, k) + mean(8, k, 256)) / 5;
        const uint64_t change = next > t ? next - t : t - next;
        if (change <= 15 || i == max_updates) break;
        t = next;
    }
    return static_cast<uint32_t>(t);
}

uint64_t image_area_mm2(uint32_t rows, uint32_t columns, uint32_t resolution) {
    if (resolution == 0) return 0;
    return uint64_t{rows} * (250000 / resolution) * columns / 388 / resolution;
}

}  // namespace halvo::spectral

using namespace halvo::spectral;

namespace {

constexpr uint32_t kFixedBytes = 1544;  // work record, scratch area and record header
constexpr uint32_t kCellBytes = 3;      // orientation, frequency, contrast
constexpr int kWindow = 16;

// Blocks the grid needs along one side, 0 for none (a side needing more than 80 included).
uint32_t blocks_along(uint32_t pixels, uint32_t step) { return (pixels + step / 2) / step; }

uint32_t cells_bytes(uint32_t blocks) { return 4 * ((kCellBytes * blocks + 3) / 4); }

int window_offset(const spectral_stream_state *w) { return (kWindow - w->block_size) / 2; }

// First image row of block row b's window.
int32_t window_top(const spectral_stream_state *w, int32_t b) { return w->y0 + w->block_size * b - window_offset(w); }

const uint8_t *buffered_rows(const spectral_stream_state *w) { return w->slice ? w->slice : w->rows_in; }

// Measures one block: contrast, and when there is enough, the spectral peak.
void measure_block(spectral_stream_state *w, int32_t br, int32_t bc, uint8_t *cell) {
    const int32_t y = w->y0 + w->block_size * br;
    const int32_t x = w->x0 + w->block_size * bc;
    const int off = window_offset(w);
    const uint8_t *buffer = buffered_rows(w);
    // The window's pixels inside the image, all of them buffered by now.
    const int32_t r0 = std::max<int32_t>(y - off, 0), r1 = std::min<int32_t>(y - off + kWindow, w->rows);
    const int32_t c0 = std::max<int32_t>(x - off, 0), c1 = std::min<int32_t>(x - off + kWindow, w->columns);
    uint32_t n = 0, sum = 0, sum2 = 0;
    for (int32_t r = r0; r < r1; ++r) {
        const uint8_t *row = buffer + static_cast<ptrdiff_t>(r - w->first_row) * w->pitch;
        for (int32_t c = c0; c < c1; ++c) {
            sum += row[c];
            sum2 += uint32_t{row[c]} * row[c];
        }
        n += c1 > c0 ? static_cast<uint32_t>(c1 - c0) : 0;
    }
    const uint32_t contrast = block_contrast(n, sum, sum2);
    cell[0] = cell[1] = cell[2] = 0;
    if (contrast <= 15) return;

    int32_t power[16 * kPitch], scratch[16 * kPitch];
    fftn2d8rw_spectrum(w, static_cast<int16_t>(y), static_cast<int16_t>(x), buffer, static_cast<uint8_t>(sum / n),
                       power, scratch);
    const PeakCell peak = analyse_spectrum(power);
    cell[2] = static_cast<uint8_t>(pb_sqrt_32(4 * contrast));
    if (peak.frequency == 0) return;
    cell[0] = peak.orientation;
    cell[1] = peak.frequency;
    w->ratio_sum += peak.ratio_log2;
}

// Drops buffered rows above the given image row (slice mode).
void drop_rows_below(spectral_stream_state *w, int32_t row) {
    const int32_t drop = std::min<int32_t>(std::max<int32_t>(row - w->first_row, 0), w->row_count);
    if (drop == 0) return;
    if (w->slice && drop < w->row_count)
        memmove(w->slice, w->slice + static_cast<size_t>(drop) * w->pitch,
                static_cast<size_t>(w->row_count - drop) * w->pitch);
    w->first_row = static_cast<uint16_t>(w->first_row + drop);
    w->row_count = static_cast<uint16_t>(w->row_count - drop);
}

// Measures every block row whose window the buffered rows complete.
void measure_ready_rows(spectral_stream_state *w) {
    const int32_t held_end = w->first_row + w->row_count;
    while (w->block_row < w->block_rows) {
        const int32_t top = window_top(w, w->block_row);
        if (held_end < std::min<int32_t>(top + kWindow, w->rows)) break;
        for (int32_t bc = 0; bc < w->block_columns; ++bc)
            measure_block(w, w->block_row, bc, w->cells + kCellBytes * (size_t(w->block_row) * w->block_columns + bc));
        w->block_row++;
    }
    if (!w->slice) return;
    // Keep only rows that a later window needs.
    const int32_t keep = w->block_row < w->block_rows ? std::max<int32_t>(window_top(w, w->block_row), 0) : held_end;
    drop_rows_below(w, keep);
}

}  // namespace

spectral_stream_state *pb_spectral_extract_init_work(void *buffer, uint32_t buffer_size, int slice_mode,
                                                     uint16_t columns, uint16_t rows, uint8_t block_step,
                                                     uint32_t *out_size) {
    if (out_size) *out_size = 0;
    if (block_step == 0) return nullptr;
    const uint32_t bc = blocks_along(columns, block_step), br = blocks_along(rows, block_step);
    if (bc > PB_SPECTRAL_MAX_BLOCKS || br > PB_SPECTRAL_MAX_BLOCKS) return nullptr;
    const uint32_t cell_area = cells_bytes(bc * br);
    const uint32_t size = cell_area + kFixedBytes + (slice_mode ? PB_SPECTRAL_SLICE_ROWS * columns : 0);
    if (out_size) *out_size = size;
    if (!buffer || buffer_size < size) return nullptr;
    if (reinterpret_cast<uintptr_t>(buffer) % alignof(spectral_stream_state) != 0) return nullptr;
    static_assert(sizeof(spectral_stream_state) + 16 <= kFixedBytes, "the record header must fit before the cells");

    auto *bytes = static_cast<uint8_t *>(buffer);
    memset(bytes, 0, kFixedBytes + cell_area);
    auto *w = new (bytes) spectral_stream_state{};
    w->columns = columns;
    w->pitch = columns;
    w->block_size = block_step;
    w->rows = rows;
    w->block_columns = static_cast<uint8_t>(bc);
    w->block_rows = static_cast<uint8_t>(br);
    w->x0 = static_cast<int16_t>((int32_t{columns} - int32_t{block_step} * int32_t(bc)) / 2);
    w->y0 = static_cast<int16_t>((int32_t{rows} - int32_t{block_step} * int32_t(br)) / 2);
    // The record is written from the start of the scratch area over the cells it copies:
    // record byte 10 + 2k + 1 always lies before cell k's first byte.
    w->scratch = bytes + sizeof(spectral_stream_state);
    w->cells = bytes + kFixedBytes;
    w->slice = slice_mode ? bytes + kFixedBytes + cell_area : nullptr;
    return w;
}

uint16_t pb_spectral_extract_template_idata(spectral_stream_state *work, uint16_t count, const uint8_t *pixels) {
    if (!work) return 0;
    if (!pixels) return static_cast<uint16_t>(work->first_row + work->row_count);
    if (!work->slice) {
        work->rows_in = pixels;
        work->first_row = 0;
        work->row_count = std::min(count, work->rows);
        measure_ready_rows(work);
        return work->row_count;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t next = work->first_row + work->row_count;  // image row of this input row
        if (next >= work->rows) break;
        if (work->block_row >= work->block_rows) {
            // Every block row is measured: the remaining rows are consumed and dropped.
            work->first_row = static_cast<uint16_t>(std::min<uint32_t>(work->rows, next + (count - i)));
            work->row_count = 0;
            break;
        }
        memcpy(work->slice + size_t(work->row_count) * work->pitch, pixels + size_t(i) * work->columns, work->columns);
        work->row_count++;
        measure_ready_rows(work);
    }
    return static_cast<uint16_t>(work->first_row + work->row_count);
}

namespace {

uint32_t valid_in_row(const spectral_stream_state *w, int32_t r, int32_t c0, int32_t c1) {
    uint32_t n = 0;
    for (int32_t c = c0; c < c1; ++c) n += w->cells[kCellBytes * (size_t(r) * w->block_columns + c) + 1] != 0;
    return n;
}

uint32_t valid_in_column(const spectral_stream_state *w, int32_t c, int32_t r0, int32_t r1) {
    uint32_t n = 0;
    for (int32_t r = r0; r < r1; ++r) n += w->cells[kCellBytes * (size_t(r) * w->block_columns + c) + 1] != 0;
    return n;
}

// Drops a valid cell whose frequency disagrees with its valid 4-neighbours, or that has none.
// Reads the frequencies as they were before the filter, parked in the contrast bytes.
void consistency_filter(spectral_stream_state *w) {
    const int32_t cols = w->block_columns, rows = w->block_rows;
    const size_t n = size_t(cols) * rows;
    for (size_t i = 0; i < n; ++i) w->cells[kCellBytes * i + 2] = w->cells[kCellBytes * i + 1];
    auto before = [&](int32_t r, int32_t c) -> uint32_t {
        if (r < 0 || r >= rows || c < 0 || c >= cols) return 0;
        return w->cells[kCellBytes * (size_t(r) * cols + c) + 2];
    };
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) {
            const uint32_t f = before(r, c);
            if (f == 0) continue;
            uint32_t sum = f, valid = 0;
            for (const auto &[dr, dc] : {std::pair{0, -1}, std::pair{0, 1}, std::pair{-1, 0}, std::pair{1, 0}}) {
                const uint32_t g = before(r + dr, c + dc);
                sum += g;
                valid += g != 0;
            }
            const uint32_t m = 100 * sum / (1 + valid);
            const uint32_t own = 100 * f;
            if (valid == 0 || (own > m ? own - m : m - own) > 2400) {
                uint8_t *cell = w->cells + kCellBytes * (size_t(r) * cols + c);
                cell[0] = cell[1] = 0;
            }
        }
}

struct Window {
    int32_t r0, r1, c0, c1;
};

// One cropping step along one axis of the window, lines lo..hi - 1 whose valid cells count()
// gives: drop the first line if it has none, else the last if it has none, else, while there
// are more than max lines, the end with fewer (the last one on a tie). False when no rule fits.
template <typename Count>
bool shrink(int32_t &lo, int32_t &hi, uint32_t max, Count count) {
    if (hi > lo && count(lo) == 0) {
        lo++;
    } else if (hi > lo && count(hi - 1) == 0) {
        hi--;
    } else if (uint32_t(hi - lo) > max) {
        if (count(lo) < count(hi - 1))
            lo++;
        else
            hi--;
    } else {
        return false;
    }
    return true;
}

// Shrinks the window to the valid cells, then to the maximum size, one row or column at a
// time, rows first. A grid without valid cells ends empty (no rows and no columns).
Window crop(const spectral_stream_state *w, uint32_t max_columns, uint32_t max_rows) {
    Window win{0, w->block_rows, 0, w->block_columns};
    auto in_row = [&](int32_t r) { return valid_in_row(w, r, win.c0, win.c1); };
    auto in_column = [&](int32_t c) { return valid_in_column(w, c, win.r0, win.r1); };
    while (shrink(win.r0, win.r1, max_rows, in_row) || shrink(win.c0, win.c1, max_columns, in_column)) {}
    return win;
}

}  // namespace

int pb_spectral_extract_template_finalize(spectral_stream_state *work, uint8_t max_columns, uint8_t max_rows,
                                          const uint8_t **out_record, uint16_t *out_length, uint8_t *out_quality,
                                          uint32_t *out_area) {
    if (!work || work->block_row < work->block_rows) return 1;
    if (work->record_length == 0) {
        const size_t n = size_t(work->block_columns) * work->block_rows;
        uint8_t *cells = work->cells;

        // Quality from the peak dominance of the valid cells.
        uint32_t valid = 0;
        for (size_t i = 0; i < n; ++i) valid += cells[kCellBytes * i + 1] != 0;
        work->quality =
            valid ? static_cast<uint8_t>(100 - std::min<uint32_t>(300, 100 * work->ratio_sum / valid) / 3) : 0;

        // Low-contrast cells (below the threshold of the contrast histogram) lose their peak.
        uint32_t histogram[256] = {};
        for (size_t i = 0; i < n; ++i) histogram[cells[kCellBytes * i + 2]]++;
        const uint32_t threshold = contrast_threshold(histogram, kMaxThresholdUpdates);
        uint32_t left = 0;
        for (size_t i = 0; i < n; ++i) {
            uint8_t *cell = cells + kCellBytes * i;
            if (8u * cell[2] < threshold) cell[0] = cell[1] = 0;
            left += cell[1] != 0;
        }
        // About 36 G / 97 mm^2 (a cell is 36 square pixels at 250 dpi, where 97 square pixels make
        // a square millimetre), rounded down to a multiple of 4.
        work->area = (left * 36 / 4) / 97 * 250000 / 62500;

        consistency_filter(work);
        const Window win = crop(work, max_columns, max_rows);
        const uint8_t columns = static_cast<uint8_t>(win.c1 - win.c0);
        const uint8_t rows = static_cast<uint8_t>(win.r1 - win.r0);

        uint8_t *record = work->scratch;
        pb_spectral_record_write_header(record, work->block_size, PB_SPECTRAL_DPI, columns, rows);
        uint8_t *out = record + PB_SPECTRAL_HEADER_SIZE;
        for (int32_t r = win.r0; r < win.r1; ++r)
            for (int32_t c = win.c0; c < win.c1; ++c) {
                const uint8_t *cell = cells + kCellBytes * (size_t(r) * work->block_columns + c);
                const uint8_t orientation = cell[0], frequency = cell[1];  // read before the copy lands
                *out++ = orientation;
                *out++ = frequency;
            }
        *out++ = work->quality;
        work->record_length = static_cast<uint16_t>(out - record);
        pb_spectral_record_seal(record, work->record_length);
    }
    if (out_record) *out_record = work->scratch;
    if (out_length) *out_length = work->record_length;
    if (out_quality) *out_quality = work->quality;
    if (out_area) *out_area = work->area;
    return 0;
}

int32_t pb_spectral_get_dpi(void) { return PB_SPECTRAL_DPI; }

int32_t pb_extractor_spectral_area(const pb_session *session) {
    return pb_session_get_int(session, PB_SPECTRAL_KEY_AREA, 0);
}

int32_t pb_extractor_spectral_quality(const pb_session *session) {
    return pb_session_get_int(session, PB_SPECTRAL_KEY_QUALITY, 0);
}

int32_t pb_slice_extractor_spectral_area(const pb_session *session) { return pb_extractor_spectral_area(session); }

int32_t pb_slice_extractor_spectral_quality(const pb_session *session) {
    return pb_extractor_spectral_quality(session);
}

int pb_spectral_to_idim(const uint8_t *record, uint16_t length, uint32_t *out_width, uint32_t *out_height) {
    if (out_width) *out_width = 192;
    if (out_height) *out_height = 192;
    if (!record || length <= 9) return 4;
    if (record[0] != PB_SPECTRAL_MAGIC_0 || record[1] != PB_SPECTRAL_MAGIC_1 || record[2] != PB_SPECTRAL_VERSION)
        return 13;
    const uint32_t cell = record[PB_SPECTRAL_OFFSET_CELL_SIZE];
    const uint32_t resolution =
        uint32_t{record[PB_SPECTRAL_OFFSET_RESOLUTION]} << 8 | record[PB_SPECTRAL_OFFSET_RESOLUTION + 1];
    if (resolution != 0) {
        if (out_width) *out_width = (record[PB_SPECTRAL_OFFSET_COLUMNS] * cell * 500 + resolution / 2) / resolution;
        if (out_height) *out_height = (record[PB_SPECTRAL_OFFSET_ROWS] * cell * 500 + resolution / 2) / resolution;
    }
    return 0;
}

// Extractors.

namespace {

// Whether a resolution is close enough to the working one to be used as it is.
bool near_working_dpi(uint32_t resolution) {
    return resolution + 9 >= uint32_t(PB_SPECTRAL_DPI) && resolution <= uint32_t(PB_SPECTRAL_DPI) + 9;
}

// Buffers one extraction needs, freed on every path.
struct Extraction {
    halvo::detail::Scratch<uint8_t> work_buffer;
    spectral_stream_state *work = nullptr;

    // 0, 4 (no work object for this geometry) or 9.
    Extraction(uint16_t columns, uint16_t rows, bool slice) : work_buffer(size_for(columns, rows, slice)) {
        const uint32_t size = size_for(columns, rows, slice);
        if (size != 0 && work_buffer)
            work = pb_spectral_extract_init_work(work_buffer.get(), size, slice, columns, rows, PB_SPECTRAL_BLOCK_STEP,
                                                 nullptr);
        rc = size == 0 ? 4 : (work ? PB_RC_OK : PB_RC_NO_MEMORY);
    }
    pb_rc rc;

    static uint32_t size_for(uint16_t columns, uint16_t rows, bool slice) {
        uint32_t size = 0;
        pb_spectral_extract_init_work(nullptr, 0, slice, columns, rows, PB_SPECTRAL_BLOCK_STEP, &size);
        return size;
    }
};

// Finalises, publishes the session values and makes the template.
pb_rc finish(pb_session *session, const pb_image *image, spectral_stream_state *work, pb_template **template_out) {
    const uint8_t *record = nullptr;
    uint16_t length = 0;
    uint8_t quality = 0;
    uint32_t area = 0;
    if (pb_spectral_extract_template_finalize(work, 255, 255, &record, &length, &quality, &area) != 0)
        return PB_RC_NOT_SUPPORTED;
    if (session) {
        const uint64_t own =
            image_area_mm2(pb_image_get_rows(image), pb_image_get_cols(image), pb_image_get_vertical_resolution(image));
        area = static_cast<uint32_t>(std::min<uint64_t>(area, own));
        pb_session_set_int(session, PB_SPECTRAL_KEY_QUALITY, quality);
        pb_session_set_int(session, PB_SPECTRAL_KEY_AREA, static_cast<int32_t>(area));
    }
    *template_out = pb_template_create(PB_TEMPLATE_TYPE_SPECTRAL, record, length);
    return *template_out ? PB_RC_OK : PB_RC_NO_MEMORY;
}

pb_rc check_request(pb_image *image, int32_t template_type, pb_template **template_out) {
    if (template_out) *template_out = nullptr;
    if (!image || !template_out) return PB_RC_BAD_ARGUMENT;
    if (template_type != PB_TEMPLATE_TYPE_SPECTRAL || pb_image_get_vertical_resolution(image) == 0 ||
        pb_image_get_horizontal_resolution(image) == 0)
        return PB_RC_FAILED;
    return PB_RC_OK;
}

}  // namespace

pb_rc spectral_extract_template(pb_session *session, pb_image *image, pb_finger *, int32_t template_type,
                                pb_template **template_out) {
    const pb_rc checked = check_request(image, template_type, template_out);
    if (checked != PB_RC_OK) return checked;
    const uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return PB_RC_NOT_SUPPORTED;
    uint16_t rows = pb_image_get_rows(image), cols = pb_image_get_cols(image);
    const uint32_t vres = pb_image_get_vertical_resolution(image);
    const uint32_t hres = pb_image_get_horizontal_resolution(image);

    // Off the working resolution: a copy rescaled to 250 dpi (the size pb_image_scale_res gives).
    const bool rescale = !near_working_dpi(vres) || !near_working_dpi(hres);
    const uint16_t new_rows = rescale ? static_cast<uint16_t>(PB_SPECTRAL_DPI * uint32_t{rows} / vres) : rows;
    const uint16_t new_cols = rescale ? static_cast<uint16_t>(PB_SPECTRAL_DPI * uint32_t{cols} / hres) : cols;
    halvo::detail::Scratch<uint8_t> scaled(rescale ? size_t(new_rows) * new_cols : 0);
    if (!scaled) return PB_RC_NO_MEMORY;
    if (rescale) {
        bal_scale_bilinear(pixels, rows, cols, scaled.get(), new_rows, new_cols);
        if (!pb_image_get_mr_const(image)) pb_image_mr_release(image, nullptr);
        pixels = scaled.get();
        rows = new_rows;
        cols = new_cols;
    }

    Extraction x(cols, rows, false);
    if (x.rc != PB_RC_OK) return x.rc;
    if (pb_spectral_extract_template_idata(x.work, rows, pixels) != rows) return PB_RC_NOT_SUPPORTED;
    return finish(session, image, x.work, template_out);
}

pb_rc spectral_slice_extract_template(pb_session *session, pb_image *image, pb_finger *, int32_t template_type,
                                      pb_template **template_out) {
    const pb_rc checked = check_request(image, template_type, template_out);
    if (checked != PB_RC_OK) return checked;
    uint32_t resolution = pb_image_get_vertical_resolution(image);
    if (resolution != pb_image_get_horizontal_resolution(image)) return PB_RC_FAILED;
    if (resolution >= 491 && resolution <= 509) resolution = 500;
    if (near_working_dpi(resolution)) resolution = PB_SPECTRAL_DPI;
    const uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) return PB_RC_NOT_SUPPORTED;
    const uint32_t rows = pb_image_get_rows(image), cols = pb_image_get_cols(image);
    const bool scale = resolution != uint32_t(PB_SPECTRAL_DPI);
    const uint16_t scaled_rows = static_cast<uint16_t>(PB_SPECTRAL_DPI * rows / resolution);
    const uint16_t scaled_cols = static_cast<uint16_t>(PB_SPECTRAL_DPI * cols / resolution);

    // Slices of "slice_rows" source rows (1..96). A slice is cut at the source row matching the
    // rows consumed so far; off 250 dpi it is rescaled to its height at 250 dpi, at least one
    // row so that every slice makes progress.
    const int32_t asked = pb_session_get_slice_rows(session);
    const uint32_t source_rows = static_cast<uint32_t>(std::clamp<int32_t>(asked, 1, 96));
    const uint32_t slice_rows = scale ? std::max<uint32_t>(1, source_rows * PB_SPECTRAL_DPI / resolution) : source_rows;

    Extraction x(scaled_cols, scaled_rows, true);
    if (x.rc != PB_RC_OK) return x.rc;
    halvo::detail::Scratch<uint8_t> cut(scale ? size_t(source_rows) * cols : 0);
    halvo::detail::Scratch<uint8_t> slice(scale ? size_t(slice_rows) * scaled_cols : 0);
    if (!cut || !slice) return PB_RC_NO_MEMORY;

    uint32_t consumed = 0;
    while (consumed < scaled_rows) {
        const uint32_t feed = std::min<uint32_t>(slice_rows, scaled_rows - consumed);
        const uint8_t *rows_in;
        if (scale) {
            // The cut: source rows from the matching row, white below the image's last row.
            const uint32_t top = consumed * resolution / PB_SPECTRAL_DPI;
            const uint32_t have = top < rows ? std::min(source_rows, rows - top) : 0;
            if (have) memcpy(cut.get(), pixels + size_t(top) * cols, size_t(have) * cols);
            memset(cut.get() + size_t(have) * cols, 255, size_t(source_rows - have) * cols);
            bal_scale_bilinear(cut.get(), source_rows, cols, slice.get(), slice_rows, scaled_cols);
            rows_in = slice.get();
        } else {
            rows_in = pixels + size_t(consumed) * cols;
        }
        const uint32_t now = pb_spectral_extract_template_idata(x.work, static_cast<uint16_t>(feed), rows_in);
        if (now != consumed + feed) return PB_RC_NOT_SUPPORTED;
        consumed = now;
    }
    if (scale && !pb_image_get_mr_const(image)) pb_image_mr_release(image, nullptr);
    return finish(session, image, x.work, template_out);
}

void spectral_pref_idim(pb_session *, uint16_t vertical_resolution, uint16_t horizontal_resolution, uint16_t rows,
                        uint16_t cols, uint16_t *out_vertical_resolution, uint16_t *out_horizontal_resolution,
                        uint16_t *out_rows, uint16_t *out_cols) {
    uint16_t v = vertical_resolution, h = horizontal_resolution, r = rows, c = cols;
    // A zero resolution has no scaled size (the extractors refuse it): the input stands.
    if (v != 0 && h != 0 && (!near_working_dpi(v) || !near_working_dpi(h))) {
        r = static_cast<uint16_t>(uint32_t{rows} * PB_SPECTRAL_DPI / v);
        c = static_cast<uint16_t>(uint32_t{cols} * PB_SPECTRAL_DPI / h);
        v = h = PB_SPECTRAL_DPI;
    }
    if (out_vertical_resolution) *out_vertical_resolution = v;
    if (out_horizontal_resolution) *out_horizontal_resolution = h;
    if (out_rows) *out_rows = r;
    if (out_cols) *out_cols = c;
}

void spectral_slice_pref_idim(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                              uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                              uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols) {
    spectral_pref_idim(session, vertical_resolution, horizontal_resolution, rows, cols, out_vertical_resolution,
                       out_horizontal_resolution, out_rows, out_cols);
}

constinit const pb_extractorI spectral_extractor = {spectral_extract_template, spectral_pref_idim};
constinit const pb_extractorI spectral_slice_extractor = {spectral_slice_extract_template, spectral_slice_pref_idim};
