// Contour-peeling thinning and the skeleton edit of the minutiae detector.
//
// Each pass walks only contour pixels: every object's outline is traced once into a shared
// chain buffer, outline pixels with a deletable neighbourhood are removed, removals that cut
// a line are undone, and the next inner outline is traced from where the last one was eaten
// away. Passes repeat until one removes nothing.
//
// Termination: a chain pixel is an object pixel when its pass begins and a restoration only
// undoes a deletion of the same pass, so no pass adds object pixels. A pass that removes none
// cannot keep its oldest live contour alive (nothing later can undo that contour's deletions,
// so a deleted pixel on its chain would stay deleted), and contours never come back to life:
// passes are bounded by object pixels plus contours.

#include "bal_thinning.h"

#include <string.h>

#include <array>
#include <initializer_list>

#include "../image/detail/scratch.h"
#include "bal_image.h"
#include "detail/contour_thin.h"
#include "lib_memory.h"

namespace {

using halvo::detail::Scratch;

constexpr uint8_t kObject = 0;
constexpr uint8_t kBackground = 1;
constexpr uint8_t kOnContour = 2;

constexpr std::array<bool, 256> pattern_table(std::initializer_list<int> codes) {
    std::array<bool, 256> t{};
    for (int c : codes) t[size_t(c)] = true;
    return t;
}

// Neighbourhoods whose centre can go without cutting or shortening the object.
constexpr std::array<bool, 256> kDeletable = pattern_table(
    {7,   10,  11,  14,  15,  18,  19,  22,  23,  26,  30,  31,  41,  42,  43,  46,  47,  58,  63,  72,  73,  74,
     78,  80,  82,  83,  84,  88,  89,  90,  92,  93,  104, 105, 107, 111, 112, 114, 115, 116, 146, 147, 148, 150,
     151, 154, 159, 186, 200, 201, 202, 206, 208, 212, 214, 215, 224, 232, 233, 235, 240, 244, 246, 248, 249, 252});

// Two object neighbours that do not touch, at least one of them an edge neighbour: deleting
// the centre would split the line, so it comes back.
constexpr std::array<bool, 256> kRestore = pattern_table({12, 17, 24, 34, 48, 65, 66, 68, 130, 136});

// Directions 0..7 with their steps, tracer states (the direction of the last move), chain
// codes and neighbour-pattern bits.
enum Dir : uint8_t { kN, kS, kW, kE, kNW, kSW, kNE, kSE, kNoMove };
constexpr int8_t kDy[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
constexpr int8_t kDx[8] = {0, 0, -1, 1, -1, -1, 1, 1};
constexpr uint8_t kStateOf[8] = {BAL_TRACE_N,  BAL_TRACE_S,  BAL_TRACE_W,  BAL_TRACE_E,
                                 BAL_TRACE_NW, BAL_TRACE_SW, BAL_TRACE_NE, BAL_TRACE_SE};
constexpr uint8_t kBit[8] = {BAL_NB_N, BAL_NB_S, BAL_NB_W, BAL_NB_E, BAL_NB_NW, BAL_NB_SW, BAL_NB_NE, BAL_NB_SE};
// The bit that a pixel sets in the pattern of its neighbour in direction d.
constexpr uint8_t kBitSeenFrom[8] = {BAL_NB_S,  BAL_NB_N,  BAL_NB_E,  BAL_NB_W,
                                     BAL_NB_SE, BAL_NB_NE, BAL_NB_SW, BAL_NB_NW};
constexpr uint8_t code_of(int d) { return uint8_t((kDy[d] + 1) + 4 * (kDx[d] + 1)); }
static_assert(code_of(kN) == 4 && code_of(kE) == 9 && code_of(kSW) == 2);

// Neighbours examined after a move, in order: the search sweeps clockwise from the left of
// the move, so the tracer hugs the background on its left. The pixel it came from closes
// every list, so a move always exists once the walk has begun.
struct Search {
    uint8_t state, count;
    Dir order[7];
};
constexpr Search kSearches[] = {
    {BAL_TRACE_N, 6, {kNW, kN, kNE, kE, kSE, kS}},       {BAL_TRACE_S, 6, {kSE, kS, kSW, kW, kNW, kN}},
    {BAL_TRACE_W, 6, {kSW, kW, kNW, kN, kNE, kE}},       {BAL_TRACE_E, 6, {kNE, kE, kSE, kS, kSW, kW}},
    {BAL_TRACE_NW, 7, {kSW, kW, kNW, kN, kNE, kE, kSE}}, {BAL_TRACE_SW, 7, {kSE, kS, kSW, kW, kNW, kN, kNE}},
    {BAL_TRACE_NE, 7, {kNW, kN, kNE, kE, kSE, kS, kSW}}, {BAL_TRACE_SE, 7, {kNE, kE, kSE, kS, kSW, kW, kNW}},
};

// The search as one lookup: next move by state (0..15) and neighbour pattern; kNoMove when no
// listed neighbour is an object pixel or the state is none of the eight.
using NextTable = std::array<std::array<uint8_t, 256>, 16>;
constexpr NextTable next_table() {
    NextTable t{};
    for (auto &row : t) row.fill(kNoMove);
    for (const Search &s : kSearches)
        for (int pattern = 0; pattern < 256; ++pattern)
            for (int i = s.count - 1; i >= 0; --i)
                if (pattern & kBit[s.order[i]]) t[s.state][size_t(pattern)] = s.order[i];
    return t;
}
constexpr NextTable kNext = next_table();

inline Dir next_dir(uint32_t state, uint8_t pattern) {
    return state < kNext.size() ? Dir(kNext[state][pattern]) : kNoMove;
}

// The same by the direction of the last move, for the walk itself.
using NextByDir = std::array<std::array<uint8_t, 256>, 8>;
constexpr NextByDir next_by_dir() {
    NextByDir t{};
    for (int d = 0; d < 8; ++d) t[size_t(d)] = kNext[kStateOf[d]];
    return t;
}
constexpr NextByDir kNextByDir = next_by_dir();

constexpr uint8_t pattern_bits(bool nw, bool n, bool ne, bool w, bool e, bool sw, bool s, bool se) {
    return uint8_t(nw << 7 | n << 6 | ne << 5 | w << 4 | e << 3 | sw << 2 | s << 1 | se);
}

// A plane with evenly spaced rows whose outermost rows and columns are background. Positions
// are byte offsets from row 0, so a step is one addition. The neighbour pattern of every inner
// pixel is kept in a pattern image and updated whenever a pixel turns into background or back
// (marking a contour does not change it): the contour walks are bound by the latency of
// reading a neighbourhood, and one byte reads faster than eight.
struct FlatPlane {
    using Pos = ptrdiff_t;
    // The tracer's next move by last move and pattern, with its step: step * 16 + direction
    // (kNoMove with step 0 when there is none), so a move costs two reads.
    using MoveTable = std::array<std::array<int32_t, 256>, 8>;

    uint8_t *base;
    uint8_t *pat;  // same offsets as base
    ptrdiff_t stride;
    const MoveTable *moves;
    ptrdiff_t dir_step[8];
    ptrdiff_t code_step[11];

    FlatPlane(uint8_t *row0, ptrdiff_t row_stride, uint8_t *patterns, MoveTable *table)
        : base(row0), pat(patterns), stride(row_stride), moves(table) {
        for (int d = 0; d < 8; ++d) {
            dir_step[d] = kDy[d] * stride + kDx[d];
            code_step[code_of(d)] = dir_step[d];
        }
        code_step[BAL_CHAIN_NO_STEP] = 0;
        for (int d = 0; d < 8; ++d)
            for (int pattern = 0; pattern < 256; ++pattern) {
                const Dir next = Dir(kNextByDir[size_t(d)][size_t(pattern)]);
                (*table)[size_t(d)][size_t(pattern)] = next == kNoMove ? kNoMove : int32_t(dir_step[next] * 16 + next);
            }
    }
    // Patterns of the inner pixels; the frame's are never read, only kept defined (0). False
    // when the plane holds a value other than 0 and 1 (the flat form is for binary planes).
    bool build_patterns(uint32_t rows, uint32_t cols) const {
        memset(pat, 0, size_t(rows) * size_t(stride));
        uint8_t other = 0;
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t *row = base + at(y, 0);
            for (uint32_t x = 0; x < cols; ++x) other |= row[x] & 0xFE;
        }
        for (uint32_t y = 1; y + 1 < rows; ++y) {
            const uint8_t *m = base + at(y, 0);
            pattern_row(m - stride, m, m + stride, pat + at(y, 0), cols);
        }
        return other == 0;
    }
    // One row of patterns, in a form the compiler vectorises.
    static void pattern_row(const uint8_t *__restrict a, const uint8_t *__restrict m, const uint8_t *__restrict b,
                            uint8_t *__restrict out, uint32_t cols) {
        auto o = [](uint8_t v) { return uint8_t(v != kBackground); };
        for (uint32_t x = 1; x + 1 < cols; ++x)
            out[x] = uint8_t(o(a[x - 1]) << 7 | o(a[x]) << 6 | o(a[x + 1]) << 5 | o(m[x - 1]) << 4 | o(m[x + 1]) << 3 |
                             o(b[x - 1]) << 2 | o(b[x]) << 1 | o(b[x + 1]));
    }

    Pos at(uint32_t y, uint32_t x) const { return ptrdiff_t(y) * stride + ptrdiff_t(x); }
    uint8_t &px(Pos p) const { return base[p]; }
    bool object(Pos p) const { return base[p] != kBackground; }
    Pos move(Pos p, int d) const { return p + dir_step[d]; }
    Pos advance(Pos p, uint8_t code) const { return p + code_step[code]; }
    uint8_t pattern(Pos p) const { return pat[p]; }
    // Pixel q (an inner pixel) has become background, or an object pixel again.
    void became_background(Pos q) const {
        for (int d = 0; d < 8; ++d) pat[q + dir_step[d]] &= uint8_t(~kBitSeenFrom[d]);
    }
    void became_object(Pos q) const {
        for (int d = 0; d < 8; ++d) pat[q + dir_step[d]] |= kBitSeenFrom[d];
    }
};

// Any row-pointer plane. Bounded: every read outside the plane returns background, so
// contours of objects that touch the outermost rows or columns are traced as if framed;
// writes only ever go to object pixels, which lie inside.
template <bool Bounded>
struct RowPlane {
    struct Pos {
        int32_t y, x;
        bool operator==(const Pos &) const = default;
    };
    uint8_t *const *row;
    int32_t rows = 0, cols = 0;

    Pos at(uint32_t y, uint32_t x) const { return {int32_t(y), int32_t(x)}; }
    uint8_t &px(Pos p) const { return row[p.y][p.x]; }
    bool object(int32_t y, int32_t x) const {
        if constexpr (Bounded)
            if (y < 0 || x < 0 || y >= rows || x >= cols) return false;
        return row[y][x] != kBackground;
    }
    bool object(Pos p) const { return object(p.y, p.x); }
    void became_background(Pos) const {}
    void became_object(Pos) const {}
    Pos move(Pos p, int d) const { return {p.y + kDy[d], p.x + kDx[d]}; }
    Pos advance(Pos p, uint8_t code) const { return {p.y + code % 4 - 1, p.x + code / 4 - 1}; }
    uint8_t pattern(Pos p) const {
        const int32_t y = p.y, x = p.x;
        return pattern_bits(object(y - 1, x - 1), object(y - 1, x), object(y - 1, x + 1), object(y, x - 1),
                            object(y, x + 1), object(y + 1, x - 1), object(y + 1, x), object(y + 1, x + 1));
    }
};

template <class Plane>
bool single_island(const Plane &p, typename Plane::Pos at) {
    return p.object(at) && p.pattern(at) == 0;
}

template <class Plane>
void trace(const Plane &plane, typename Plane::Pos start, uint32_t state, uint32_t capacity, uint8_t *__restrict chain,
           uint32_t *position) {
    const Plane p = plane;  // a local copy: the chain stores cannot alias it
    uint32_t n = *position;
    if (n >= capacity) return;
    chain[n++] = BAL_CHAIN_NO_STEP;
    p.px(start) = kOnContour;
    // A start code in the last free byte leaves no room for a move.
    const Dir first = n < capacity ? next_dir(state, p.pattern(start)) : kNoMove;
    typename Plane::Pos at = start;
    // A lone pixel, or a state that makes no move, leaves the chain at its first code.
    for (Dir move = first; move != kNoMove;) {
        at = p.move(at, move);
        chain[n++] = code_of(move);
        p.px(at) = kOnContour;
        if (n >= capacity) break;
        const Dir next = Dir(kNextByDir[move][p.pattern(at)]);
        // Back at the start about to repeat the first move: drop the move into the start.
        if (next == first && at == start) {
            --n;
            break;
        }
        move = next;  // never kNoMove: the pixel just left closes every search
    }
    *position = n;
}

// The same walk on the flat plane, with the move table.
void trace(const FlatPlane &p, ptrdiff_t start, uint32_t state, uint32_t capacity, uint8_t *__restrict chain,
           uint32_t *position) {
    uint8_t *const base = p.base;
    const uint8_t *const pat = p.pat;
    const FlatPlane::MoveTable &moves = *p.moves;
    uint32_t n = *position;
    if (n >= capacity) return;
    chain[n++] = BAL_CHAIN_NO_STEP;
    base[start] = kOnContour;
    // A start code in the last free byte leaves no room for a move.
    const Dir first = n < capacity ? next_dir(state, pat[start]) : kNoMove;
    ptrdiff_t at = start;
    for (int32_t move = first == kNoMove ? kNoMove : int32_t(p.dir_step[first] * 16 + first); move != kNoMove;) {
        const int dir = move & 15;
        at += move >> 4;
        chain[n++] = code_of(dir);
        base[at] = kOnContour;
        if (n >= capacity) break;
        move = moves[size_t(dir)][pat[at]];
        // Back at the start about to repeat the first move: drop the move into the start.
        if ((move & 15) == first && at == start) {
            --n;
            break;
        }
    }
    *position = n;
}

template <class Pos>
struct Contour {
    uint32_t chain_start;
    uint32_t chain_length;  // 32 bits: long outlines of large planes exceed 16
    int32_t changes;
    Pos start;
    uint32_t state;
    bool done;
};

// Growable record array (most recent seed last), released on every path.
template <class Record>
class Contours {
public:
    Contours() = default;
    ~Contours() { lib_free(items_); }
    Contours(const Contours &) = delete;
    Contours &operator=(const Contours &) = delete;

    Record *add() {
        if (count_ == capacity_) {
            const size_t grown = capacity_ ? 2 * capacity_ : 256;
            auto *p = static_cast<Record *>(lib_realloc(items_, grown * sizeof(Record)));
            if (!p) return nullptr;
            items_ = p;
            capacity_ = grown;
        }
        return &items_[count_++];
    }
    size_t size() const { return count_; }
    Record &operator[](size_t i) { return items_[i]; }

private:
    Record *items_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
};

// Calls visit(position) for the positions of a contour's chain, start pixel first, while it
// returns true.
template <class Plane, class Record, class Visit>
void walk_chain(const Plane &p, const Record &c, const uint8_t *chain, Visit &&visit) {
    typename Plane::Pos at = c.start;
    const uint8_t *code = chain + c.chain_start;
    for (uint32_t k = 0; k < c.chain_length; ++k) {
        at = p.advance(at, code[k]);
        if (!visit(at)) return;
    }
}

template <class Plane, class Record>
void retrace(const Plane &p, Record &c, uint32_t capacity, uint8_t *chain, uint32_t *position) {
    c.chain_start = *position;
    trace(p, c.start, c.state, capacity, chain, position);
    c.chain_length = *position - c.chain_start;
}

// One contour of a pass: delete, restore, and find where the next inner outline starts.
template <class Plane, class Record>
void peel(const Plane &plane, Record &c, const uint8_t *chain) {
    using Pos = typename Plane::Pos;
    const Plane p = plane;
    // Each decision waits two steps, so a pattern sees its two predecessors still on the
    // contour (2) and every earlier pixel already decided. The new value is picked without a
    // branch: whether a contour pixel goes is close to a coin toss.
    int32_t changes = 0;
    auto decide = [&](Pos at, bool deletable) {
        uint8_t &v = p.px(at);
        const uint8_t kept = v == kOnContour ? kObject : v;
        v = deletable ? kBackground : kept;
        if (deletable) p.became_background(at);
        changes += deletable;
    };
    Pos back1{}, back2{};  // the last two positions, and their deletable flags
    bool del1 = false, del2 = false;
    uint32_t k = 0;
    walk_chain(p, c, chain, [&](Pos at) {
        const bool deletable = kDeletable[p.pattern(at)];
        if (k >= 2) decide(back2, del2);
        back2 = back1;
        del2 = del1;
        back1 = at;
        del1 = deletable;
        ++k;
        return true;
    });
    if (k >= 2) decide(back2, del2);
    if (k >= 1) decide(back1, del1);

    walk_chain(p, c, chain, [&](Pos at) {
        uint8_t &v = p.px(at);
        const bool restore = v == kBackground && kRestore[p.pattern(at)];
        if (restore) {
            v = kObject;
            p.became_object(at);
        }
        changes -= restore;
        return true;
    });
    c.changes = changes;
    if (c.changes == 0) {
        c.done = true;
        return;
    }

    // Restart next to the first removed pixel, at a neighbour that still has company.
    static constexpr struct {
        Dir dir;
        uint8_t state;
    } kRestarts[] = {{kE, BAL_TRACE_NE}, {kW, BAL_TRACE_SW}, {kS, BAL_TRACE_SE}, {kN, BAL_TRACE_NW}};
    bool found = false;
    walk_chain(p, c, chain, [&](Pos at) {
        if (p.px(at) != kBackground) return true;
        for (const auto &r : kRestarts) {
            const Pos next = p.move(at, r.dir);
            if (p.object(next) && !single_island(p, next)) {
                c.start = next;
                c.state = r.state;
                found = true;
                return false;
            }
        }
        return true;
    });
    if (!found) c.done = true;
}

// Re-traces every live contour from its new start, most recent first, into the chain buffer
// from position 0.
template <class Plane, class Record>
void retrace_all(const Plane &p, Contours<Record> &contours, uint32_t capacity, uint8_t *chain) {
    uint32_t position = 0;
    for (size_t i = contours.size(); i-- > 0;)
        if (!contours[i].done) retrace(p, contours[i], capacity, chain, &position);
}

template <class Plane>
int32_t thin(const Plane &p, uint32_t rows, uint32_t cols, uint32_t capacity) {
    using Record = Contour<typename Plane::Pos>;
    Scratch<uint8_t> chain_buffer(capacity);
    if (!chain_buffer) return BAL_NO_MEMORY;
    uint8_t *chain = chain_buffer.get();
    Contours<Record> contours;
    uint32_t position = 0;

    // Seeds: object pixels with background on their left, on every second row.
    for (uint32_t y = 2; y + 1 < rows; y += 2)
        for (uint32_t x = 1; x + 1 < cols; ++x) {
            const auto at = p.at(y, x);
            if (p.px(at) != kObject || p.px(p.move(at, kW)) != kBackground) continue;
            Record *c = contours.add();
            if (!c) {
                // Only tracing has marked the plane so far: give it back as it was.
                for (uint32_t r = 0; r < rows; ++r)
                    for (uint32_t i = 0; i < cols; ++i)
                        if (p.px(p.at(r, i)) == kOnContour) p.px(p.at(r, i)) = kObject;
                return BAL_NO_MEMORY;
            }
            *c = Record{0, 0, 0, at, BAL_TRACE_NE, false};
            retrace(p, *c, capacity, chain, &position);
        }

    for (;;) {
        int64_t total = 0;
        for (size_t i = contours.size(); i-- > 0;) {
            Record &c = contours[i];
            if (c.done) continue;
            if (c.chain_length == 0) {
                c.done = true;
                continue;
            }
            peel(p, c, chain);
            total += c.changes;
        }
        // Without another pass a re-trace would only leave contour marks behind.
        if (total == 0) return BAL_OK;
        retrace_all(p, contours, capacity, chain);
    }
}

// True when every pixel of the outermost rows and columns is background.
bool framed(uint8_t *const *plane, uint32_t rows, uint32_t cols) {
    for (uint32_t x = 0; x < cols; ++x)
        if (plane[0][x] != kBackground || plane[rows - 1][x] != kBackground) return false;
    for (uint32_t y = 0; y < rows; ++y)
        if (plane[y][0] != kBackground || plane[y][cols - 1] != kBackground) return false;
    return true;
}

// The common row spacing of the row pointers, or false when they are not evenly spaced.
bool even_stride(uint8_t *const *plane, uint32_t rows, ptrdiff_t *stride) {
    const uintptr_t row0 = reinterpret_cast<uintptr_t>(plane[0]);
    const uintptr_t step = reinterpret_cast<uintptr_t>(plane[1]) - row0;
    for (uint32_t y = 2; y < rows; ++y)
        if (reinterpret_cast<uintptr_t>(plane[y]) != row0 + y * step) return false;
    *stride = ptrdiff_t(step);
    return true;
}

}  // namespace

int32_t halvo::detail::contour_thin(uint8_t **plane, uint32_t rows, uint32_t cols, uint32_t capacity, bool flat_form) {
    // Nothing can be seeded in planes of three rows or fewer, or of fewer than three columns.
    if (rows <= 3 || cols < 3) return BAL_OK;
    if (!framed(plane, rows, cols))
        return thin(RowPlane<true>{plane, int32_t(rows), int32_t(cols)}, rows, cols, capacity);
    // The flat form for binary planes whose rows lie one after the other (a little padding
    // allowed).
    if (ptrdiff_t stride;
        flat_form && even_stride(plane, rows, &stride) && stride >= ptrdiff_t(cols) && stride <= ptrdiff_t(cols) + 64) {
        Scratch<uint8_t> patterns(size_t(rows) * size_t(stride));
        if (!patterns) return BAL_NO_MEMORY;
        FlatPlane::MoveTable moves;
        const FlatPlane p(plane[0], stride, patterns.get(), &moves);
        if (p.build_patterns(rows, cols)) return thin(p, rows, cols, capacity);
    }
    return thin(RowPlane<false>{plane}, rows, cols, capacity);
}

int32_t bal_contour_thin_scale(uint8_t **plane, uint32_t rows, uint32_t cols, uint32_t /*scale*/) {
    if (rows <= 3 || cols < 3) return BAL_OK;
    if (uint64_t(rows) * cols > UINT32_MAX || rows > INT32_MAX || cols > INT32_MAX) return BAL_NO_MEMORY;
    return halvo::detail::contour_thin(plane, rows, cols, rows * cols, true);
}

int32_t bal_contour_thin(uint8_t **plane, uint32_t rows, uint32_t cols) {
    return bal_contour_thin_scale(plane, rows, cols, 1);
}

void extract_contour(uint8_t **plane, uint32_t row, uint32_t col, uint32_t state, uint32_t capacity, uint8_t *chain,
                     uint32_t *position) {
    const RowPlane<false> p{plane};
    trace(p, p.at(row, col), state, capacity, chain, position);
}

uint8_t get_pattern(uint8_t *const *plane, uint32_t row, uint32_t col) {
    const RowPlane<false> p{plane};
    return p.pattern(p.at(row, col));
}

int32_t is_single_island(uint8_t *const *plane, uint32_t row, uint32_t col) {
    const RowPlane<false> p{plane};
    return single_island(p, p.at(row, col)) ? 1 : 0;
}

void bal_remove_skeleton_pixel(uint8_t *skeleton, uint8_t *counts, uint32_t cols, uint32_t row, uint32_t col) {
    if (row == 0 || col == 0 || col + 1 >= cols) return;
    const size_t n = cols;
    skeleton[row * n + col] = kBackground;
    counts[row * n + col] = 0;
    // Skeleton neighbours of (y, x); pixels above the first row or beside the plane count as
    // background.
    auto skeleton_neighbours = [&](uint32_t y, uint32_t x) {
        uint8_t count = 0;
        for (uint32_t yy = y ? y - 1 : 0; yy <= y + 1; ++yy)
            for (uint32_t xx = x ? x - 1 : 0; xx <= x + 1 && xx < cols; ++xx)
                if ((yy != y || xx != x) && skeleton[yy * n + xx] == kObject) ++count;
        return count;
    };
    for (uint32_t y = row - 1; y <= row + 1; ++y)
        for (uint32_t x = col - 1; x <= col + 1; ++x) {
            const size_t i = y * n + x;
            if (skeleton[i] != kObject || counts[i] == 0) continue;
            counts[i] = counts[i] == 2 ? skeleton_neighbours(y, x) : uint8_t(counts[i] - 1);
        }
}
