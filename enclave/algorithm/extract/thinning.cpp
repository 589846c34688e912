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

struct Step {
    int8_t dy, dx;
    uint8_t state;  // tracer state after this move
    uint8_t code;   // chain code: (dy + 1) + 4 * (dx + 1)
};

constexpr Step kN{-1, 0, BAL_TRACE_N, 4}, kS{1, 0, BAL_TRACE_S, 6}, kW{0, -1, BAL_TRACE_W, 1}, kE{0, 1, BAL_TRACE_E, 9},
    kNW{-1, -1, BAL_TRACE_NW, 0}, kSW{1, -1, BAL_TRACE_SW, 2}, kNE{-1, 1, BAL_TRACE_NE, 8}, kSE{1, 1, BAL_TRACE_SE, 10};

// Neighbours examined after a move, in order: the search sweeps clockwise from the left of
// the move, so the tracer hugs the background on its left. The pixel it came from closes
// every list, so a move always exists once the walk has begun.
struct Search {
    uint8_t count;
    Step steps[7];
};

constexpr std::array<Search, 11> search_table() {
    std::array<Search, 11> t{};
    t[BAL_TRACE_N] = {6, {kNW, kN, kNE, kE, kSE, kS}};
    t[BAL_TRACE_S] = {6, {kSE, kS, kSW, kW, kNW, kN}};
    t[BAL_TRACE_W] = {6, {kSW, kW, kNW, kN, kNE, kE}};
    t[BAL_TRACE_E] = {6, {kNE, kE, kSE, kS, kSW, kW}};
    t[BAL_TRACE_NW] = {7, {kSW, kW, kNW, kN, kNE, kE, kSE}};
    t[BAL_TRACE_SW] = {7, {kSE, kS, kSW, kW, kNW, kN, kNE}};
    t[BAL_TRACE_NE] = {7, {kNW, kN, kNE, kE, kSE, kS, kSW}};
    t[BAL_TRACE_SE] = {7, {kNE, kE, kSE, kS, kSW, kW, kNW}};
    return t;
}
constexpr std::array<Search, 11> kSearch = search_table();

// Row and column step of a chain code.
constexpr int code_dy(uint8_t code) { return code % 4 - 1; }
constexpr int code_dx(uint8_t code) { return code / 4 - 1; }

// Row-pointer plane. Bounded: every read outside the plane returns background, so contours
// of objects that touch the outermost rows or columns are traced as if framed; writes only
// ever go to object pixels, which lie inside.
template <bool Bounded>
struct Plane {
    uint8_t *const *row;
    int32_t rows = 0, cols = 0;

    uint8_t at(int32_t y, int32_t x) const {
        if constexpr (Bounded)
            if (y < 0 || x < 0 || y >= rows || x >= cols) return kBackground;
        return row[y][x];
    }
    bool object(int32_t y, int32_t x) const { return at(y, x) != kBackground; }
    uint8_t &ref(int32_t y, int32_t x) const { return row[y][x]; }

    uint8_t pattern(int32_t y, int32_t x) const {
        if constexpr (!Bounded) {
            const uint8_t *a = row[y - 1] + x, *m = row[y] + x, *b = row[y + 1] + x;
            return uint8_t((a[-1] != kBackground) << 7 | (a[0] != kBackground) << 6 | (a[1] != kBackground) << 5 |
                           (m[-1] != kBackground) << 4 | (m[1] != kBackground) << 3 | (b[-1] != kBackground) << 2 |
                           (b[0] != kBackground) << 1 | (b[1] != kBackground));
        }
        return uint8_t(object(y - 1, x - 1) << 7 | object(y - 1, x) << 6 | object(y - 1, x + 1) << 5 |
                       object(y, x - 1) << 4 | object(y, x + 1) << 3 | object(y + 1, x - 1) << 2 |
                       object(y + 1, x) << 1 | object(y + 1, x + 1));
    }
    bool single_island(int32_t y, int32_t x) const { return object(y, x) && pattern(y, x) == 0; }

    // First object neighbour in the search order of state; null when none (or no such state).
    const Step *next_move(int32_t y, int32_t x, uint32_t state) const {
        if (state >= kSearch.size()) return nullptr;
        const Search &s = kSearch[state];
        for (uint8_t i = 0; i < s.count; ++i)
            if (object(y + s.steps[i].dy, x + s.steps[i].dx)) return &s.steps[i];
        return nullptr;
    }
};

template <bool Bounded>
void trace(const Plane<Bounded> &p, int32_t y, int32_t x, uint32_t state, uint32_t capacity, uint8_t *chain,
           uint32_t *position) {
    uint32_t pos = *position;
    if (pos >= capacity) return;
    chain[pos++] = BAL_CHAIN_NO_STEP;
    p.ref(y, x) = kOnContour;
    const Step *first = p.next_move(y, x, state);
    if (!first) {  // a lone pixel, or a state that makes no move
        *position = pos;
        return;
    }
    const int32_t y0 = y, x0 = x;
    const Step *move = first;
    for (;;) {
        y += move->dy;
        x += move->dx;
        chain[pos++] = move->code;
        p.ref(y, x) = kOnContour;
        if (pos >= capacity) break;
        const Step *next = p.next_move(y, x, move->state);
        if (!next) break;  // cannot happen: the pixel just left closes every search
        // Back at the start about to repeat the first move: drop the move into the start.
        if (y == y0 && x == x0 && next->state == first->state) {
            --pos;
            break;
        }
        move = next;
    }
    *position = pos;
}

struct Contour {
    uint32_t chain_start;
    uint32_t chain_length;  // 32 bits: long outlines of large planes exceed 16
    int32_t changes;
    uint32_t row, col, state;
    bool done;
};

// Growable record array (most recent seed last), released on every path.
class Contours {
public:
    Contours() = default;
    ~Contours() { lib_free(items_); }
    Contours(const Contours &) = delete;
    Contours &operator=(const Contours &) = delete;

    Contour *add() {
        if (count_ == capacity_) {
            const size_t grown = capacity_ ? 2 * capacity_ : 256;
            auto *p = static_cast<Contour *>(lib_realloc(items_, grown * sizeof(Contour)));
            if (!p) return nullptr;
            items_ = p;
            capacity_ = grown;
        }
        return &items_[count_++];
    }
    size_t size() const { return count_; }
    Contour &operator[](size_t i) { return items_[i]; }

private:
    Contour *items_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
};

// Calls visit(y, x) for every position of a contour's chain, start pixel first.
template <class Visit>
void walk_chain(const Contour &c, const uint8_t *chain, Visit &&visit) {
    int32_t y = int32_t(c.row), x = int32_t(c.col);
    const uint8_t *code = chain + c.chain_start;
    for (uint32_t k = 0; k < c.chain_length; ++k) {
        y += code_dy(code[k]);
        x += code_dx(code[k]);
        visit(y, x);
    }
}

template <bool Bounded>
void retrace(const Plane<Bounded> &p, Contour &c, uint32_t capacity, uint8_t *chain, uint32_t *position) {
    c.chain_start = *position;
    trace(p, int32_t(c.row), int32_t(c.col), c.state, capacity, chain, position);
    c.chain_length = *position - c.chain_start;
}

// One contour of a pass: delete, restore, and find where the next inner outline starts.
template <bool Bounded>
void peel(const Plane<Bounded> &p, Contour &c, const uint8_t *chain) {
    c.changes = 0;
    // Each decision waits two steps, so a pattern sees its two predecessors still on the
    // contour (2) and every earlier pixel already decided.
    struct Pending {
        int32_t y, x;
        bool deletable;
    } pending[2] = {};
    auto decide = [&](const Pending &d) {
        uint8_t &v = p.ref(d.y, d.x);
        if (d.deletable) {
            v = kBackground;
            ++c.changes;
        } else if (v == kOnContour) {
            v = kObject;
        }
    };
    uint32_t k = 0;
    walk_chain(c, chain, [&](int32_t y, int32_t x) {
        const bool deletable = kDeletable[p.pattern(y, x)];
        Pending &slot = pending[k % 2];
        if (k >= 2) decide(slot);
        slot = {y, x, deletable};
        ++k;
    });
    if (k >= 2) decide(pending[k % 2]);
    if (k >= 1) decide(pending[(k + 1) % 2]);

    walk_chain(c, chain, [&](int32_t y, int32_t x) {
        uint8_t &v = p.ref(y, x);
        if (v == kBackground && kRestore[p.pattern(y, x)]) {
            v = kObject;
            --c.changes;
        }
    });
    if (c.changes == 0) {
        c.done = true;
        return;
    }

    // Restart next to the first removed pixel, at a neighbour that still has company.
    struct Restart {
        int8_t dy, dx;
        uint8_t state;
    };
    static constexpr Restart kRestarts[] = {
        {0, 1, BAL_TRACE_NE}, {0, -1, BAL_TRACE_SW}, {1, 0, BAL_TRACE_SE}, {-1, 0, BAL_TRACE_NW}};
    bool found = false;
    walk_chain(c, chain, [&](int32_t y, int32_t x) {
        if (found || p.at(y, x) != kBackground) return;
        for (const Restart &r : kRestarts) {
            const int32_t ny = y + r.dy, nx = x + r.dx;
            if (p.object(ny, nx) && !p.single_island(ny, nx)) {
                c.row = uint32_t(ny);
                c.col = uint32_t(nx);
                c.state = r.state;
                found = true;
                return;
            }
        }
    });
    if (!found) c.done = true;
}

template <bool Bounded>
int32_t thin(const Plane<Bounded> &p, uint32_t rows, uint32_t cols) {
    const uint32_t capacity = rows * cols;
    Scratch<uint8_t> chain_buffer(capacity);
    if (!chain_buffer) return BAL_NO_MEMORY;
    uint8_t *chain = chain_buffer.get();
    Contours contours;
    uint32_t position = 0;

    // Seeds: object pixels with background on their left, on every second row.
    for (uint32_t y = 2; y + 1 < rows; y += 2)
        for (uint32_t x = 1; x + 1 < cols; ++x) {
            if (p.at(int32_t(y), int32_t(x)) != kObject || p.at(int32_t(y), int32_t(x) - 1) != kBackground) continue;
            Contour *c = contours.add();
            if (!c) {
                // Only tracing has marked the plane so far: give it back as it was.
                for (uint32_t r = 0; r < rows; ++r)
                    for (uint32_t i = 0; i < cols; ++i)
                        if (p.row[r][i] == kOnContour) p.row[r][i] = kObject;
                return BAL_NO_MEMORY;
            }
            *c = Contour{0, 0, 0, y, x, BAL_TRACE_NE, false};
            retrace(p, *c, capacity, chain, &position);
        }

    for (;;) {
        int64_t total = 0;
        for (size_t i = contours.size(); i-- > 0;) {
            Contour &c = contours[i];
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
        position = 0;
        for (size_t i = contours.size(); i-- > 0;)
            if (!contours[i].done) retrace(p, contours[i], capacity, chain, &position);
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

}  // namespace

int32_t bal_contour_thin_scale(uint8_t **plane, uint32_t rows, uint32_t cols, uint32_t /*scale*/) {
    // Nothing can be seeded in planes of three rows or fewer, or of fewer than three columns.
    if (rows <= 3 || cols < 3) return BAL_OK;
    if (uint64_t(rows) * cols > UINT32_MAX || rows > INT32_MAX || cols > INT32_MAX) return BAL_NO_MEMORY;
    if (framed(plane, rows, cols)) return thin(Plane<false>{plane}, rows, cols);
    return thin(Plane<true>{plane, int32_t(rows), int32_t(cols)}, rows, cols);
}

int32_t bal_contour_thin(uint8_t **plane, uint32_t rows, uint32_t cols) {
    return bal_contour_thin_scale(plane, rows, cols, 1);
}

void extract_contour(uint8_t **plane, uint32_t row, uint32_t col, uint32_t state, uint32_t capacity, uint8_t *chain,
                     uint32_t *position) {
    trace(Plane<false>{plane}, int32_t(row), int32_t(col), state, capacity, chain, position);
}

uint8_t get_pattern(uint8_t *const *plane, uint32_t row, uint32_t col) {
    return Plane<false>{plane}.pattern(int32_t(row), int32_t(col));
}

int32_t is_single_island(uint8_t *const *plane, uint32_t row, uint32_t col) {
    return Plane<false>{plane}.single_island(int32_t(row), int32_t(col)) ? 1 : 0;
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
