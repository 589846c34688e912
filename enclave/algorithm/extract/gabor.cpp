// Contextual (Gabor) enhancement in the frequency domain, and the oriented median and mean
// that smooth along the ridges before it.
//
// The Gabor filters transform each window once and then, for every pixel class present in the
// tile, multiply the spectrum by the class's bank entry and transform back; the class's pixels
// read their values from that inverse. A tile's pixels are grouped by class as linked runs
// along the tile rows, so a tile costs one forward transform and one inverse per class,
// independent of how its pixels are arranged. The forward transform forms only the spectrum
// columns some class reads, each inverse only its class's columns and the rows it needs; all
// values are those of the full transforms.

#include "bal_gabor.h"

#include <stddef.h>
#include <string.h>

#include <array>
#include <utility>

#include "../image/detail/scratch.h"
#include "bal_blur.h"
#include "bal_image.h"
#include "lib_memory.h"
#include "pb_fft.h"

namespace {

using halvo::detail::Scratch;

// ---- Pixel classes ----

// Half-turn orientation u (0..128) of a byte angle, modulo 128.
constexpr int half_turn(uint8_t o) { return o <= 128 ? o : o - 128; }

// 16 Gabor bins of 8 units, rounded to the nearest; 16 is bin 0 again.
constexpr int gabor_bin(uint8_t o) { return ((half_turn(o) + 4) >> 3) & 15; }

constexpr int wavelength_class(uint8_t w) { return w <= 5 ? 0 : (w >= 15 ? 10 : w - 5); }

constexpr int quality_level(uint8_t q) { return q > 75 ? 0 : (q >= 31 ? 1 : 2); }

// Bank entry of a class: bins 9..15 use the entry of the mirrored orientation.
inline int bank_entry(int bin, int wclass) { return 9 * wclass + (bin <= 8 ? bin : 16 - bin); }

constexpr int kBins = 16;
constexpr int kClasses16 = kBins * 11;      // orientation bin + 16 x wavelength class
constexpr int kClasses32 = kClasses16 * 3;  // + 176 x quality level

// Each field's share of the class number, by field value.
struct ClassTables {
    uint16_t orientation[256], wavelength[256], quality[256];
    constexpr ClassTables() : orientation(), wavelength(), quality() {
        for (int v = 0; v < 256; ++v) {
            orientation[v] = uint16_t(gabor_bin(uint8_t(v)));
            wavelength[v] = uint16_t(kBins * wavelength_class(uint8_t(v)));
            quality[v] = uint16_t(kClasses16 * quality_level(uint8_t(v)));
        }
    }
};
constexpr ClassTables kClassOf;

// A tile is filtered when the mask is set at the block under any of its four corners or its
// centre; blocks outside the grid count as unset.
struct Gate {
    const uint8_t *mask;
    uint32_t block_rows, block_cols, block_size;

    bool set(uint32_t y, uint32_t x) const {
        const uint32_t by = y / block_size, bx = x / block_size;
        return by < block_rows && bx < block_cols && mask[size_t(by) * block_cols + bx] != 0;
    }
    bool open(uint32_t ty, uint32_t tx, uint32_t span) const {
        const uint32_t last = span - 1, mid = span / 2;
        return set(ty, tx) || set(ty, tx + last) || set(ty + last, tx) || set(ty + last, tx + last) ||
               set(ty + mid, tx + mid);
    }
};

// The pixels of one tile grouped by class, as runs of equal class along the tile rows (the
// fields are smooth, so a tile row holds few runs). Each class heads a list of its runs linked
// through `next` (-1 ends a list); `used` lists the classes present.
template <int Classes, int Tile>
struct ClassRuns {
    struct Run {
        int16_t next;
        uint8_t row, col, len;
    };
    int16_t head[Classes];
    Run runs[Tile * Tile];
    uint16_t used[Tile * Tile];
    int count, classes;  // runs and classes in use

    void init() {
        for (int16_t &h : head) h = -1;
    }
    void begin() { count = classes = 0; }
    void add(int cls, int row, int col, int len) {
        if (head[cls] < 0) used[classes++] = uint16_t(cls);
        runs[count] = {head[cls], uint8_t(row), uint8_t(col), uint8_t(len)};
        head[cls] = int16_t(count++);
    }
    // One tile row from the classes of its samples.
    void add_row(int row, const uint16_t *cls, int n) {
        for (int c0 = 0, c1; c0 < n; c0 = c1) {
            for (c1 = c0 + 1; c1 < n && cls[c1] == cls[c0];) ++c1;
            add(cls[c0], row, c0, c1 - c0);
        }
    }
    // The classes in use, smallest first (a handful: insertion sort).
    void sort_used() {
        for (int i = 1; i < classes; ++i)
            for (int j = i; j > 0 && used[j - 1] > used[j]; --j) {
                const uint16_t t = used[j];
                used[j] = used[j - 1];
                used[j - 1] = t;
            }
    }
};

// ---- Bank decoding ----

// One stretch of a coefficient run that lies in one spectrum row: its first bin in the spectrum
// (entry rows land on spectrum rows 0, N - 1, ..., 1 when mirrored), its length and its gains.
struct Stretch {
    uint32_t gain;  // offset of the first gain in the bank
    uint16_t at;
    uint16_t span;
};

// An entry's stretches in order, zero runs skipped as a whole; returns their number (at most the
// entry's bin count).
template <int N>
int decode_entry(const uint8_t *bank, const uint8_t *entry, bool mirrored, Stretch *out) {
    constexpr int H = N / 2 + 1, kBinCount = N * H;
    int n = 0, bin = 0;
    for (uint8_t header = *entry++; header != 0 && bin < kBinCount; header = *entry++) {
        int len = header & 0x7F;
        if (!(header & 0x80)) {
            bin += len;
            continue;
        }
        while (len > 0 && bin < kBinCount) {
            const int row = bin / H, col = bin % H;
            const int span = len < H - col ? len : H - col;
            out[n++] = {uint32_t(entry - bank), uint16_t((mirrored ? (N - row) & (N - 1) : row) * H + col),
                        uint16_t(span)};
            entry += span;
            len -= span;
            bin += span;
        }
    }
    return n;
}

// The stretches of every bank entry and mirroring a call has used, decoded on first use. An
// entry of more than kSlot stretches (none of ours: at most 27) is decoded into the spare slot
// each time it is used.
template <int N>
struct EntryCache {
    static constexpr int kSlot = 32;
    int16_t count[BAL_GABOR_BANK_ENTRIES][2];  // -1: not decoded yet
    Stretch slot[BAL_GABOR_BANK_ENTRIES][2][kSlot];
    Stretch spare[N * (N / 2 + 1)];

    void init() {
        for (auto &c : count) c[0] = c[1] = -1;
    }
    // The stretches of entry e of the bank, mirrored or not; their number in *n.
    const Stretch *get(const uint8_t *bank, const uint16_t *offsets, int e, bool mirrored, int *n) {
        int16_t &c = count[e][mirrored];
        if (c >= 0) {
            *n = c;
            return slot[e][mirrored];
        }
        *n = decode_entry<N>(bank, bank + offsets[e], mirrored, spare);
        if (*n > kSlot) return spare;
        memcpy(slot[e][mirrored], spare, size_t(*n) * sizeof(Stretch));
        c = int16_t(*n);
        return slot[e][mirrored];
    }
};

// Filtered half spectrum (fre, fim) of a class: each coefficient c of its entry multiplies the
// real and imaginary parts of its bin and shifts right by 8 (arithmetic), Passes times. The
// bins of zero runs must already hold 0: the filtered arrays start cleared and clear_stretches
// takes every class's coefficients out again after its inverse, so each class costs only its
// coefficient bins.
template <int Passes>
void apply_stretches(const uint8_t *bank, const Stretch *st, int count, const int32_t *re, const int32_t *im,
                     int32_t *fre, int32_t *fim) {
    for (int k = 0; k < count; ++k) {
        const int at = st[k].at;
        const uint8_t *c = bank + st[k].gain;
        for (int t = 0; t < st[k].span; ++t) {
            int32_t a = re[at + t], b = im[at + t];
            for (int p = 0; p < Passes; ++p) {
                a = (a * c[t]) >> 8;
                b = (b * c[t]) >> 8;
            }
            fre[at + t] = a;
            fim[at + t] = b;
        }
    }
}

// Clears the spectrum rows that hold the stretches, whole (a fixed-size clear; the rest of each
// row is 0 already).
template <int N>
void clear_stretches(const Stretch *st, int count, int32_t *fre, int32_t *fim) {
    constexpr int H = N / 2 + 1;
    for (int k = 0; k < count; ++k) {
        const int row = st[k].at - st[k].at % H;
        memset(fre + row, 0, H * sizeof(int32_t));
        memset(fim + row, 0, H * sizeof(int32_t));
    }
}

inline void apply_stretches_level(const uint8_t *bank, const Stretch *st, int count, int level, const int32_t *re,
                                  const int32_t *im, int32_t *fre, int32_t *fim) {
    switch (level) {
        case 0:
            return apply_stretches<1>(bank, st, count, re, im, fre, fim);
        case 1:
            return apply_stretches<2>(bank, st, count, re, im, fre, fim);
        default:
            return apply_stretches<3>(bank, st, count, re, im, fre, fim);
    }
}

// ---- Transform workspace ----

template <int N>
struct Spectra {
    static constexpr int H = N / 2 + 1;
    int32_t window[N * N];
    int32_t re[N * H], im[N * H];    // spectrum of the window
    int32_t fre[N * H], fim[N * H];  // filtered by one class
    int32_t scratch[N * H];
};

// The forward transform needs only the columns that some class of the tile reads; each inverse
// reads only its class's columns and forms only the rows under the tile.
inline void forward(Spectra<32> &s, int columns) { pb_fftn2d32_columns(s.window, s.re, s.im, uint32_t(columns)); }
inline void forward(Spectra<16> &s, int columns) { pb_fftn2d16_columns(s.window, s.re, s.im, uint32_t(columns)); }
inline void inverse(Spectra<32> &s, int columns, int first_row, int row_count) {
    pb_fftni2d32_rows(s.fre, s.fim, uint32_t(columns), uint32_t(first_row), uint32_t(row_count), s.window, s.scratch);
}
inline void inverse(Spectra<16> &s, int columns, int first_row, int row_count) {
    pb_fftni2d16_rows(s.fre, s.fim, uint32_t(columns), uint32_t(first_row), uint32_t(row_count), s.window, s.scratch);
}

// Number of leading half-spectrum columns that hold a coefficient of each bank entry.
template <int N>
void entry_columns(const uint8_t *bank, const uint16_t *offsets, uint8_t *columns) {
    constexpr int H = N / 2 + 1;
    for (int e = 0; e < BAL_GABOR_BANK_ENTRIES; ++e) {
        const uint8_t *p = bank + offsets[e];
        int bin = 0, extent = 0;
        for (uint8_t header = *p++; header != 0; header = *p++) {
            const int len = header & 0x7F;
            if (header & 0x80) {
                const int col = bin % H;
                const int last = col + len > H ? H - 1 : col + len - 1;
                if (last + 1 > extent) extent = last + 1;
                p += len;
            }
            bin += len;
        }
        columns[e] = uint8_t(extent);
    }
}

// Window of N x N samples, one every Step pixels from (y0, x0): (pixel - 128) x 8192, and 0
// for samples outside the image.
template <int N, int Step>
void load_window(const uint8_t *image, uint32_t rows, uint32_t cols, int32_t y0, int32_t x0, int32_t *window) {
    const bool inside =
        y0 >= 0 && x0 >= 0 && y0 + Step * (N - 1) < int32_t(rows) && x0 + Step * (N - 1) < int32_t(cols);
    for (int r = 0; r < N; ++r) {
        const int32_t y = y0 + Step * r;
        int32_t *w = window + r * N;
        if (inside) {
            const uint8_t *row = image + size_t(y) * cols + x0;
            for (int c = 0; c < N; ++c) w[c] = (int32_t(row[Step * c]) - 128) * 8192;
            continue;
        }
        if (y < 0 || y >= int32_t(rows)) {
            memset(w, 0, N * sizeof(int32_t));
            continue;
        }
        // The samples of the row inside the image, then zeros on either side.
        const int32_t ca = x0 < 0 ? (-x0 + Step - 1) / Step : 0;
        const int32_t beyond = (int32_t(cols) - x0 + Step - 1) / Step;  // first sample past the image
        const int32_t cb = beyond < N ? beyond : N;
        const uint8_t *row = image + size_t(y) * cols;
        for (int c = 0; c < N; ++c) w[c] = 0;
        for (int c = ca; c < cb; ++c) w[c] = (int32_t(row[x0 + Step * c]) - 128) * 8192;
    }
}

// Low 8 bits of the filtered value.
inline int8_t wrap8(int32_t v) { return int8_t(uint8_t(uint32_t(v))); }

// ---- The tile engine ----

// The two filters: transform size, tile edge in samples, divisor of the inverse's values, class
// count (with or without quality levels) and bank.
struct Filter32 {
    static constexpr int N = 32, Tile = 16, Divisor = 8, Classes = kClasses32;
    static const uint8_t *bank() { return bal_gabor_bank_32; }
    static const uint16_t *offsets() { return bal_gabor_bank_32_offsets; }
};
struct Filter16 {
    static constexpr int N = 16, Tile = 8, Divisor = 32, Classes = kClasses16;
    static const uint8_t *bank() { return bal_gabor_bank_16; }
    static const uint16_t *offsets() { return bal_gabor_bank_16_offsets; }
};

struct TileImage {
    const uint8_t *image, *wavelength, *orientation, *quality;  // quality null: no levels
    uint32_t rows, cols;
};

// Tiles of Tile x Tile samples, one sample every `step` pixels, each on a window of N x N
// samples centred on it. The output is cleared first (after the scratch is secured); tiles the
// gate keeps closed stay 0.
template <class F>
int32_t filter_tiles(const TileImage &in, const Gate &gate, uint32_t step, int8_t *out) {
    constexpr int N = F::N, T = F::Tile, margin = (N - T) / 2;
    struct Work {
        Spectra<N> s;
        ClassRuns<F::Classes, T> runs;
        uint16_t cls[T];
        uint8_t extent[BAL_GABOR_BANK_ENTRIES];
        EntryCache<N> entries;
    };
    Scratch<Work> work(1);
    if (!work) return BAL_NO_MEMORY;
    memset(out, 0, size_t(in.rows) * in.cols);
    if (gate.block_size == 0) return BAL_OK;
    Spectra<N> &s = work.get()->s;
    memset(s.fre, 0, sizeof s.fre);
    memset(s.fim, 0, sizeof s.fim);
    auto &runs = work.get()->runs;
    uint16_t *cls = work.get()->cls;
    const uint8_t *extent = work.get()->extent;
    entry_columns<N>(F::bank(), F::offsets(), work.get()->extent);
    runs.init();
    work.get()->entries.init();
    const uint32_t g = step, span = T * g;

    for (uint32_t ty = 0; ty < in.rows; ty += span) {
        for (uint32_t tx = 0; tx < in.cols; tx += span) {
            if (!gate.open(ty, tx, span)) continue;
            const int32_t y0 = int32_t(ty) - int32_t(margin * g), x0 = int32_t(tx) - int32_t(margin * g);
            if (g == 2)
                load_window<N, 2>(in.image, in.rows, in.cols, y0, x0, s.window);
            else
                load_window<N, 1>(in.image, in.rows, in.cols, y0, x0, s.window);

            // Classes of the tile's samples inside the image, row by row.
            runs.begin();
            const int n = int(in.cols - tx + g - 1) / int(g) < T ? int(in.cols - tx + g - 1) / int(g) : T;
            for (int r = 0; r < T && ty + g * uint32_t(r) < in.rows; ++r) {
                const size_t at = size_t(ty + g * uint32_t(r)) * in.cols + tx;
                for (int c = 0; c < n; ++c) {
                    const size_t i = at + g * uint32_t(c);
                    cls[c] = uint16_t(kClassOf.orientation[in.orientation[i]] + kClassOf.wavelength[in.wavelength[i]] +
                                      (in.quality ? kClassOf.quality[in.quality[i]] : 0));
                }
                runs.add_row(r, cls, n);
            }

            // One forward transform over the columns any class reads, then one inverse per class.
            runs.sort_used();
            int columns = 0;
            for (int u = 0; u < runs.classes; ++u) {
                const int k = runs.used[u];
                const int e = bank_entry(k % kBins, (k / kBins) % 11);
                if (extent[e] > columns) columns = extent[e];
            }
            forward(s, columns);
            for (int u = 0; u < runs.classes; ++u) {
                const int k = runs.used[u];
                const int bin = k % kBins, level = k / kClasses16;
                const int e = bank_entry(bin, (k / kBins) % 11);
                int count;
                const Stretch *stretches = work.get()->entries.get(F::bank(), F::offsets(), e, bin > 8, &count);
                apply_stretches_level(F::bank(), stretches, count, level, s.re, s.im, s.fre, s.fim);
                // In the 16-row tiles, only the half of the rows that holds the class's samples
                // when that is one (each half is one group of row pairs in the inverse).
                int first = 0, last = T;
                if constexpr (T >= 16) {
                    int top = T, bottom = -1;
                    for (int r = runs.head[k]; r >= 0; r = runs.runs[r].next) {
                        top = runs.runs[r].row < top ? runs.runs[r].row : top;
                        bottom = runs.runs[r].row > bottom ? runs.runs[r].row : bottom;
                    }
                    first = top >= T / 2 ? T / 2 : 0;
                    last = bottom < T / 2 ? T / 2 : T;
                }
                inverse(s, extent[e], margin + first, last - first);
                for (int r = runs.head[k]; r >= 0; r = runs.runs[r].next) {
                    const auto &run = runs.runs[r];
                    const int32_t *src = s.window + (run.row + margin) * N + run.col + margin;
                    int8_t *dst = out + size_t(ty + g * run.row) * in.cols + tx + g * run.col;
                    for (int t = 0; t < run.len; ++t) dst[g * uint32_t(t)] = wrap8(src[t] / F::Divisor);
                }
                clear_stretches<N>(stretches, count, s.fre, s.fim);
                runs.head[k] = -1;
            }
        }
    }
    return BAL_OK;
}

// ---- Oriented smoothing ----

// Direction bin of the oriented filters: 8 bins of 16 units, rounded; 8 is bin 0 again.
constexpr int direction_bin(uint8_t o) { return ((half_turn(o) + 8) >> 4) & 7; }

// The same bin in byte arithmetic, which vectorises: a half turn is a multiple of 16 units, so
// the bin of o and of o - 128 agree, and o + 8 wraps only where the bin is 0 either way.
constexpr uint8_t direction_bin_bytes(uint8_t o) { return uint8_t(uint8_t(o + 8) >> 4) & 7; }
constexpr bool same_direction_bins() {
    for (int v = 0; v < 256; ++v)
        if (direction_bin_bytes(uint8_t(v)) != direction_bin(uint8_t(v))) return false;
    return true;
}
static_assert(same_direction_bins());

struct Tap {
    int8_t dy, dx;
};

constexpr Tap kMedianLines[8][5] = {
    {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}},   {{-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}},
    {{-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}}, {{-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}},
    {{0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}},   {{-1, -2}, {0, -1}, {0, 0}, {0, 1}, {1, 2}},
    {{-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}}, {{-2, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 1}},
};

constexpr Tap kMeanFootprints[8][9] = {
    {{-3, 0}, {-2, 0}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}},
    {{-3, 1}, {-2, 1}, {-1, 1}, {-1, 0}, {0, 0}, {1, 0}, {1, -1}, {2, -1}, {3, -1}},
    {{-2, 2}, {-1, 1}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {1, -1}, {2, -2}},
    {{-1, 1}, {-1, 2}, {-1, 3}, {0, -1}, {0, 0}, {0, 1}, {1, -3}, {1, -2}, {1, -1}},
    {{-1, 0}, {0, -3}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}},
    {{-1, -3}, {-1, -2}, {-1, -1}, {0, -1}, {0, 0}, {0, 1}, {1, 1}, {1, 2}, {1, 3}},
    {{-2, -2}, {-1, -1}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}},
    {{-3, -1}, {-2, -1}, {-1, -1}, {-1, 0}, {0, 0}, {1, 0}, {1, 1}, {2, 1}, {3, 1}},
};

inline void sort2(uint8_t &a, uint8_t &b) {
    const uint8_t lo = a < b ? a : b;
    b = a < b ? b : a;
    a = lo;
}

// Exact middle of five values (a seven-comparison network).
inline uint8_t median5(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e) {
    sort2(a, b);
    sort2(d, e);
    sort2(a, d);  // a is the smallest of a, b, d, e
    sort2(b, e);  // e is the largest of them
    sort2(b, c);
    sort2(c, d);
    sort2(b, c);
    return c;
}

// The filters of one direction bin over a run of pixels x0 .. x1 - 1 of one row; around[R + dy]
// is the original row y + dy. The taps are constants here, so each run is a plain loop over
// neighbouring bytes.
struct MedianOf5 {
    static constexpr int R = 2;
    template <int Bin>
    static void run(const uint8_t *const *around, uint32_t x0, uint32_t x1, uint8_t *dst) {
        constexpr const Tap *t = kMedianLines[Bin];
        const uint8_t *p0 = around[R + t[0].dy] + t[0].dx, *p1 = around[R + t[1].dy] + t[1].dx;
        const uint8_t *p2 = around[R + t[2].dy] + t[2].dx, *p3 = around[R + t[3].dy] + t[3].dx;
        const uint8_t *p4 = around[R + t[4].dy] + t[4].dx;
        for (uint32_t x = x0; x < x1; ++x) dst[x] = median5(p0[x], p1[x], p2[x], p3[x], p4[x]);
    }
};

struct MeanOf9 {
    static constexpr int R = 3;
    template <int Bin>
    static void run(const uint8_t *const *around, uint32_t x0, uint32_t x1, uint8_t *dst) {
        constexpr const Tap *t = kMeanFootprints[Bin];
        const uint8_t *p[9];
        for (int k = 0; k < 9; ++k) p[k] = around[R + t[k].dy] + t[k].dx;
        for (uint32_t x = x0; x < x1; ++x) {
            uint16_t sum = 0;
            for (int k = 0; k < 9; ++k) sum = uint16_t(sum + p[k][x]);
            dst[x] = uint8_t(sum / 9);  // equals (sum x 954437177) >> 33 for every sum of nine bytes
        }
    }
};

// End of the run of equal bytes that starts at x0 (at most limit), eight bytes at a time.
inline uint32_t run_end(const uint8_t *bins, uint32_t x0, uint32_t limit) {
    uint32_t x = x0 + 1;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t pattern = 0x0101010101010101ull * bins[x0];
    for (; x + 8 <= limit; x += 8) {
        uint64_t w;
        memcpy(&w, bins + x, 8);
        if (const uint64_t d = w ^ pattern) return x + uint32_t(__builtin_ctzll(d) / 8);
    }
#endif
    while (x < limit && bins[x] == bins[x0]) ++x;
    return x;
}

using RunFilter = void (*)(const uint8_t *const *, uint32_t, uint32_t, uint8_t *);

template <class Filter, size_t... Bin>
constexpr std::array<RunFilter, sizeof...(Bin)> run_filters(std::index_sequence<Bin...>) {
    return {&Filter::template run<int(Bin)>...};
}

// Runs the filter over every pixel at least R from each border, in runs of equal direction bin
// along each row. Originals come from a ring of 2R + 1 row copies taken before a row can be
// overwritten, so the output may be the input.
template <class Filter>
int32_t oriented_pass(const uint8_t *image, uint32_t rows, uint32_t cols, const uint8_t *orientation, uint8_t *out) {
    constexpr int R = Filter::R;
    constexpr uint32_t kSpan = 2 * R + 1;
    constexpr auto kRuns = run_filters<Filter>(std::make_index_sequence<8>{});
    if (rows < kSpan || cols < kSpan) return BAL_OK;
    Scratch<uint8_t> ring(size_t(kSpan + 1) * cols);  // the row copies and the bins of one row
    if (!ring) return BAL_NO_MEMORY;
    auto slot = [&](uint32_t y) { return ring.get() + size_t(y % kSpan) * cols; };
    uint8_t *bins = ring.get() + size_t(kSpan) * cols;
    for (uint32_t y = 0; y + 1 < kSpan; ++y) memcpy(slot(y), image + size_t(y) * cols, cols);
    const uint8_t *around[kSpan];
    for (uint32_t y = R; y + R < rows; ++y) {
        memcpy(slot(y + R), image + size_t(y + R) * cols, cols);  // not written yet
        for (int d = -R; d <= R; ++d) around[R + d] = slot(uint32_t(int32_t(y) + d));
        const uint8_t *o = orientation + size_t(y) * cols;
        for (uint32_t x = R; x + R < cols; ++x) bins[x] = direction_bin_bytes(o[x]);
        uint8_t *dst = out + size_t(y) * cols;
        for (uint32_t x0 = R, x1; x0 + R < cols; x0 = x1) {
            x1 = run_end(bins, x0, cols - R);
            kRuns[bins[x0]](around, x0, x1, dst);
        }
    }
    return BAL_OK;
}

}  // namespace

int32_t bal_gabor_filter_32(const uint8_t *image, uint32_t rows, uint32_t cols, const uint8_t *wavelength,
                            const uint8_t *orientation, const uint8_t *mask, const uint8_t *quality,
                            uint32_t block_rows, uint32_t block_cols, uint32_t block_size, int8_t *out) {
    const TileImage in{image, wavelength, orientation, quality, rows, cols};
    return filter_tiles<Filter32>(in, Gate{mask, block_rows, block_cols, block_size}, 1, out);
}

int32_t bal_gabor_filter_16(const uint8_t *image, uint32_t rows, uint32_t cols, const uint8_t *wavelength,
                            const uint8_t *orientation, const uint8_t *mask, const uint8_t * /*quality*/,
                            uint32_t block_rows, uint32_t block_cols, uint32_t block_size, int8_t *out, uint32_t step) {
    if (step != 1 && step != 2) return BAL_OUT_OF_RANGE;
    const Gate gate{mask, block_rows, block_cols, block_size};
    if (step == 1)
        return filter_tiles<Filter16>(TileImage{image, wavelength, orientation, nullptr, rows, cols}, gate, 1, out);
    // With g = 2 the samples are taken from a smoothed copy, which keeps the half-rate sampling
    // from aliasing the finest ridges; the samples then fill every second pixel of every
    // second row, and the upsampling blur completes the output.
    Scratch<uint8_t> smoothed(size_t(rows) * cols);
    if (!smoothed || bal_blur_weighted_uint8(image, rows, cols, smoothed.get()) != BAL_OK) return BAL_NO_MEMORY;
    const int32_t rc =
        filter_tiles<Filter16>(TileImage{smoothed.get(), wavelength, orientation, nullptr, rows, cols}, gate, 2, out);
    if (rc != BAL_OK) return rc;
    return bal_blur_weighted_int8_upsample(out, rows, cols, out);
}

int32_t bal_oriented_median(const uint8_t *image, uint32_t rows, uint32_t cols, const uint8_t *orientation,
                            uint8_t *out) {
    return oriented_pass<MedianOf5>(image, rows, cols, orientation, out);
}

int32_t bal_oriented_mean(const uint8_t *image, uint32_t rows, uint32_t cols, const uint8_t *orientation,
                          uint8_t *out) {
    return oriented_pass<MeanOf9>(image, rows, cols, orientation, out);
}
