#include "bal_minutiae_detect.h"

#include <string.h>

#include "bal_thinning.h"
#include "pb_angles.h"
#include "pb_roots.h"

namespace {

constexpr uint32_t kMaxCandidates = 255;

// Row and column step of each direction code (index 0 unused).
constexpr int32_t kStepRow[9] = {0, -1, 1, 0, 0, -1, -1, 1, 1};
constexpr int32_t kStepCol[9] = {0, 0, 0, -1, 1, -1, 1, -1, 1};

// Neighbours that the leg follower tries for each current direction, in order; 0 ends a list.
// The diagonal lists are not symmetric (north-east tries north-west, south-west tries
// north-west and south-east): stored skeleton walks depend on exactly these.
constexpr uint8_t kAhead[9][5] = {
    {0},
    {BAL_LEG_NORTH, BAL_LEG_NORTH_WEST, BAL_LEG_NORTH_EAST},
    {BAL_LEG_SOUTH, BAL_LEG_SOUTH_WEST, BAL_LEG_SOUTH_EAST},
    {BAL_LEG_WEST, BAL_LEG_NORTH_WEST, BAL_LEG_SOUTH_WEST},
    {BAL_LEG_EAST, BAL_LEG_NORTH_EAST, BAL_LEG_SOUTH_EAST},
    {BAL_LEG_NORTH, BAL_LEG_WEST, BAL_LEG_NORTH_WEST, BAL_LEG_NORTH_EAST, BAL_LEG_SOUTH_WEST},
    {BAL_LEG_NORTH, BAL_LEG_EAST, BAL_LEG_NORTH_WEST, BAL_LEG_NORTH_EAST, BAL_LEG_SOUTH_EAST},
    {BAL_LEG_WEST, BAL_LEG_SOUTH, BAL_LEG_NORTH_WEST, BAL_LEG_SOUTH_WEST, BAL_LEG_SOUTH_EAST},
    {BAL_LEG_EAST, BAL_LEG_SOUTH, BAL_LEG_NORTH_EAST, BAL_LEG_SOUTH_WEST, BAL_LEG_SOUTH_EAST},
};

// Raster order of the neighbours, as the legs are listed.
constexpr uint8_t kRaster[8] = {BAL_LEG_NORTH_WEST, BAL_LEG_NORTH,      BAL_LEG_NORTH_EAST, BAL_LEG_WEST,
                                BAL_LEG_EAST,       BAL_LEG_SOUTH_WEST, BAL_LEG_SOUTH,      BAL_LEG_SOUTH_EAST};

inline int64_t offset(uint8_t dir, uint32_t cols) { return int64_t(kStepRow[dir]) * cols + kStepCol[dir]; }

// Index offsets of the direction codes for one image width (index 0 unused).
struct Offsets {
    int64_t d[9];
    explicit Offsets(uint32_t cols) {
        for (uint8_t k = 0; k < 9; ++k) d[k] = offset(k, cols);
    }
};

// One step of the leg follower (see bal_find_next_leg_direction).
inline void follow(const uint8_t *skeleton, const Offsets &off, uint8_t &dir, uint32_t &pos) {
    if (dir == 0 || dir > 8) return;
    for (uint8_t next : kAhead[dir]) {
        if (!next) break;
        const uint32_t p = uint32_t(int64_t(pos) + off.d[next]);
        if (skeleton[p] == 0) {
            pos = p;
            dir = next;
            return;
        }
    }
}

struct Pixel {
    int32_t row, col;
};

inline Pixel at(uint32_t index, uint32_t cols) { return {int32_t(index / cols), int32_t(index % cols)}; }

inline int32_t distance2(Pixel a, Pixel b) {
    const int32_t dy = a.row - b.row, dx = a.col - b.col;
    return dy * dy + dx * dx;
}

// The first three legs of a junction; false (and no leg) when it has fewer than three skeleton
// neighbours, which a junction next to a deleted spur can have although its count still says 3.
struct Legs {
    uint32_t pos[BAL_MAX_LEGS];
    uint8_t dir[BAL_MAX_LEGS];
};

bool three_legs(const uint8_t *skeleton, uint32_t cols, uint32_t index, Legs &legs) {
    for (int i = 0; i < BAL_MAX_LEGS; ++i) {
        legs.pos[i] = index;
        legs.dir[i] = 0;
    }
    return bal_find_bifurcation_legs(skeleton, cols, index, legs.pos, legs.dir) >= 3;
}

// Minimum leg length (pixels at full resolution) by the pixel quality at the junction: poor
// regions need longer legs before a junction is believed.
inline int32_t min_leg_length(uint8_t q) { return q <= 15 ? 10 : q <= 40 ? 9 : q <= 60 ? 3 : 2; }

class Detector {
public:
    Detector(uint8_t *skeleton, const uint8_t *orientation, uint32_t rows, uint32_t cols, const uint8_t *quality,
             uint8_t *neighbours, int32_t scale)
        : skel_(skeleton),
          orient_(orientation),
          rows_(rows),
          cols_(cols),
          qual_(quality),
          nc_(neighbours),
          s_(scale),
          off_(cols) {}

    // Counts the skeleton neighbours of every inner pixel and collects junction candidates.
    void count_and_collect();
    void remove_spurs();
    void remove_stray_legs();
    void measure(int32_t endings, bal_minutia *minutiae, uint8_t *count);
    uint32_t candidates() const { return n_; }

private:
    void remove(uint32_t index) {
        const Pixel p = at(index, cols_);
        bal_remove_skeleton_pixel(skel_, nc_, cols_, uint32_t(p.row), uint32_t(p.col));
    }
    void append(uint32_t index) {
        if (n_ < kMaxCandidates) list_[n_++] = index;
    }
    bool count_row(uint32_t y, uint32_t x0, uint32_t x1);

    uint8_t *skel_;
    const uint8_t *orient_;
    uint32_t rows_, cols_;
    const uint8_t *qual_;
    uint8_t *nc_;
    int32_t s_;
    Offsets off_;
    uint32_t list_[kMaxCandidates];
    uint32_t n_ = 0;
};

// Counts of row y, columns x0..x1 (inclusive), from the skeleton as it stands; 0 off the
// skeleton. True when one of them is 3 or more. Two branch-free loops (the maximum kept out of
// the first) so that GCC and clang both vectorise them.
bool Detector::count_row(uint32_t y, uint32_t x0, uint32_t x1) {
    const uint8_t *__restrict a = skel_ + size_t(y - 1) * cols_;
    const uint8_t *__restrict b = a + cols_;
    const uint8_t *__restrict d = b + cols_;
    uint8_t *__restrict out = nc_ + size_t(y) * cols_;
    for (size_t x = x0; x <= x1; ++x) {
        const uint8_t c = uint8_t((a[x - 1] == 0) + (a[x] == 0) + (a[x + 1] == 0) + (b[x - 1] == 0) + (b[x + 1] == 0) +
                                  (d[x - 1] == 0) + (d[x] == 0) + (d[x + 1] == 0));
        out[x] = uint8_t(c & -uint8_t(b[x] == 0));
    }
    uint8_t most = 0;
    for (size_t x = x0; x <= x1; ++x) most = out[x] > most ? out[x] : most;
    return most >= 3;
}

// Visits the inner pixels in raster order. A pixel's count is the number of its skeleton
// neighbours when it is visited; only removals change the skeleton, and a removal made while
// visiting (y, x) changes the neighbourhood of no later pixel of row y but (y, x + 1) and
// (y, x + 2). So each row is counted in one pass, those two are counted again after a removal,
// and only junction pixels (3 or more) take the sequential path.
void Detector::count_and_collect() {
    const uint32_t w = cols_;
    for (uint32_t y = 1; y + 1 < rows_; ++y) {
        const uint32_t row = y * w;
        if (!count_row(y, 1, w - 2)) continue;  // most rows hold no junction
        for (uint32_t x = 1; x + 1 < w; ++x) {
            const uint32_t p = row + x;
            const uint8_t c = nc_[p];
            if (c < 3) continue;
            if (c == 3) {
                // Neighbouring count-3 pixels form one junction: keep one of them (the one
                // visited first where it can) and mark the others 2.
                const uint32_t wst = p - 1, nw = p - w - 1, n = p - w, ne = p - w + 1;
                if (nc_[wst] == 3 && nc_[nw] == 3) {
                    nc_[p] = 2;
                    nc_[nw] = 2;
                } else if (nc_[n] == 3) {
                    if (nc_[ne] == 3) {
                        nc_[p] = 2;
                        nc_[ne] = 2;
                    } else if (nc_[nw] == 3) {
                        nc_[p] = 2;
                        nc_[nw] = 2;
                    } else if (nc_[wst] == 3) {
                        // This pixel replaces the west one, which was appended just before
                        // unless the list was already full: then the last entry is another
                        // junction and stays.
                        nc_[wst] = 2;
                        nc_[n] = 2;
                        if (n_ > 0 && list_[n_ - 1] == wst) --n_;
                        append(p);
                    } else {
                        append(p);
                    }
                } else {
                    append(p);
                }
            } else if (c == 4) {
                // A full row or column of three on one side: its middle pixel only thickens the
                // junction; removing it leaves a clean three-way junction here.
                const uint8_t *q = skel_ + p;
                const bool nw = q[-int64_t(w) - 1] == 0, n = q[-int64_t(w)] == 0, ne = q[-int64_t(w) + 1] == 0;
                const bool wst = q[-1] == 0, e = q[1] == 0;
                const bool sw = q[w - 1] == 0, s = q[w] == 0, se = q[w + 1] == 0;
                uint32_t victim = 0;
                if (nw && n && ne)
                    victim = p - w;
                else if (sw && s && se)
                    victim = p + w;
                else if (nw && wst && sw)
                    victim = p - 1;
                else if (ne && e && se)
                    victim = p + 1;
                if (victim) {
                    remove(victim);
                    append(p);
                    count_row(y, x + 1, x + 2 < w - 1 ? x + 2 : w - 2);
                }
            }
        }
    }
}

void Detector::remove_spurs() {
    const int32_t h = 3 / s_;
    Legs legs;
    for (uint32_t i = 0; i < n_; ++i) {
        const uint32_t c = list_[i];
        if (nc_[c] <= 2 || !three_legs(skel_, cols_, c, legs)) continue;
        for (int k = 0; k < 3; ++k) {
            int32_t length = 0;
            if (nc_[legs.pos[k]] == 1) {
                length = 1;
            } else if (nc_[legs.pos[k]] == 2) {
                // Only the first h - 1 steps are tested, so a spur is at most h pixels long.
                uint32_t pos = legs.pos[k];
                uint8_t dir = legs.dir[k];
                for (int32_t step = 1; step < h; ++step) {
                    follow(skel_, off_, dir, pos);
                    if (nc_[pos] != 2) {
                        if (nc_[pos] == 1) length = step + 1;
                        break;
                    }
                }
            }
            if (!length) continue;
            // Delete along the same walk; the follower never looks back, so deleting behind it
            // does not change the path. Neighbours keep their counts.
            nc_[c] = 2;
            uint32_t pos = legs.pos[k];
            uint8_t dir = legs.dir[k];
            for (int32_t j = 0; j < length; ++j) {
                if (j) follow(skel_, off_, dir, pos);
                skel_[pos] = 1;
                nc_[pos] = 0;
            }
            break;
        }
    }
}

void Detector::remove_stray_legs() {
    constexpr int kPathSteps = 18;  // path pixels examined after the leg pixel
    Legs legs;
    uint32_t path[kPathSteps + 1];
    for (uint32_t i = 0; i < n_; ++i) {
        const uint32_t c = list_[i];
        if (nc_[c] != 3 || !three_legs(skel_, cols_, c, legs)) continue;
        for (int k = 0; k < 3; ++k) {
            const uint8_t first = nc_[legs.pos[k]];
            if (first == 0) continue;
            int32_t len = 0;  // path pixels before the end
            uint32_t end = legs.pos[k];
            if (first == 2) {
                uint32_t pos = legs.pos[k];
                uint8_t dir = legs.dir[k];
                path[len++] = pos;
                bool ended = false, dead = false;
                for (int step = 0; step < kPathSteps; ++step) {
                    follow(skel_, off_, dir, pos);
                    const uint8_t cnt = nc_[pos];
                    if (cnt == 0) {
                        dead = true;
                        break;
                    }
                    if (cnt != 2) {
                        ended = true;
                        break;
                    }
                    path[len++] = pos;
                }
                if (dead || !ended) continue;
                end = pos;
            }
            if (end == c) continue;  // a loop back into the junction
            const Pixel pc = at(c, cols_), pe = at(end, cols_);
            // Rows downwards here, as in the orientation image; r is along the ridges.
            const uint8_t a = pb_atan2_(pc.row - pe.row, pc.col - pe.col);
            const uint8_t o = orient_[c];
            uint8_t r = uint8_t(o + 64);
            if (pb_angle_difference(r, a) > 64) r = uint8_t(o - 64);
            if (pb_angle_difference(r, a) <= 40) continue;
            const uint8_t end_count = nc_[end];
            for (int32_t j = 0; j < len; ++j)
                if (skel_[path[j]] == 0) remove(path[j]);
            if (end_count == 1) remove(end);
        }
    }
}

void Detector::measure(int32_t endings, bal_minutia *minutiae, uint8_t *count) {
    const int32_t ss = s_ * s_;
    Legs legs;
    for (uint32_t i = 0; i < n_; ++i) {
        const uint32_t c = list_[i];
        if (nc_[c] <= 2 || !three_legs(skel_, cols_, c, legs)) continue;
        const Pixel pc = at(c, cols_);
        const uint8_t q = qual_[c];
        const int32_t L = min_leg_length(q);
        uint8_t angle[3];
        int32_t shortest = INT32_MAX;
        bool rejected = false;
        for (int k = 0; k < 3 && !rejected; ++k) {
            uint32_t pos = legs.pos[k];
            if (nc_[pos] == 2) {
                // Follow up to 40 pixels (20 at half resolution), past 20 only while the end
                // stays within 30 pixels of the junction.
                uint8_t dir = legs.dir[k];
                for (int32_t J = s_;; J += s_) {
                    follow(skel_, off_, dir, pos);
                    if (J > 39 || nc_[pos] != 2) break;
                    if (J > 20 && ss * distance2(pc, at(pos, cols_)) > 900) break;
                }
            }
            const Pixel pe = at(pos, cols_);
            const int32_t d2 = distance2(pc, pe);
            if (ss * d2 < L * L) {
                rejected = true;
                break;
            }
            // Leg angle with rows upwards, the minutia convention.
            angle[k] = pb_atan2_(pc.row - pe.row, pe.col - pc.col);
            if (d2 < shortest) shortest = d2;
        }
        if (rejected || *count == BAL_MAX_MINUTIAE) continue;
        const uint8_t d01 = pb_angle_difference(angle[0], angle[1]);
        const uint8_t d02 = pb_angle_difference(angle[0], angle[2]);
        const uint8_t d12 = pb_angle_difference(angle[1], angle[2]);
        uint8_t a;
        if (d01 <= d02 && d01 <= d12)
            a = pb_angle_average(angle[0], angle[1]);
        else if (d02 <= d01 && d02 <= d12)
            a = pb_angle_average(angle[0], angle[2]);
        else
            a = pb_angle_average(angle[1], angle[2]);
        uint32_t quality = q;
        const uint32_t scaled = uint32_t(ss * shortest);
        if (scaled < uint32_t((L + 6) * (L + 6))) {
            // Short legs make the junction less certain; L <= R <= L + 6: the divisor is 1..7.
            const uint32_t R = pb_sqrt_(scaled);
            quality = (100 / (uint32_t(L) + 7 - R)) * quality / 100;
        }
        bal_minutia &m = minutiae[*count];
        m.y = int16_t(pc.row);
        m.x = int16_t(pc.col);
        m.angle = a;
        m.type = endings ? 1 : 2;
        m.quality = uint8_t(quality);
        if (quality > 9) ++*count;
    }
}

}  // namespace

int32_t bal_find_bifurcation_legs(const uint8_t *skeleton, uint32_t cols, uint32_t index, uint32_t *positions,
                                  uint8_t *directions) {
    int32_t n = 0;
    for (uint8_t dir : kRaster) {
        const uint32_t p = uint32_t(int64_t(index) + offset(dir, cols));
        if (skeleton[p] != 0) continue;
        positions[n] = p;
        directions[n] = dir;
        ++n;
    }
    return n;
}

void bal_find_next_leg_direction(const uint8_t *skeleton, uint32_t cols, uint8_t *direction, uint32_t *position) {
    follow(skeleton, Offsets(cols), *direction, *position);
}

void bal_extract_bifurcations(uint8_t *skeleton, const uint8_t *wavelength, const uint8_t *orientation, uint32_t rows,
                              uint32_t cols, int32_t endings, const uint8_t *quality, bal_minutia *minutiae,
                              uint8_t *count, uint8_t *neighbours, int32_t scale) {
    (void)wavelength;
    if (rows < 3 || cols < 3) {
        if (rows && cols) memset(neighbours, 0, size_t(rows) * cols);
        return;
    }
    memset(neighbours, 0, size_t(rows) * cols);
    Detector d(skeleton, orientation, rows, cols, quality, neighbours, scale);
    d.count_and_collect();
    if (d.candidates() == 0) return;
    d.remove_spurs();
    if (scale == 1) d.remove_stray_legs();
    d.measure(endings, minutiae, count);
}
