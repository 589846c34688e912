#include "bal_minutiae_cleanup.h"

#include <string.h>

#include "pb_angles.h"

namespace {

// Removes minutiae[i], moving the later ones up one place.
inline void erase(bal_minutia *minutiae, uint32_t &count, uint32_t i) {
    memmove(minutiae + i, minutiae + i + 1, (count - i - 1) * sizeof(bal_minutia));
    --count;
}

inline int32_t clamp(int32_t v, int32_t hi) { return v < 0 ? 0 : v > hi ? hi : v; }

// Square rings of Chebyshev radius 1..51 searched for a ridge end point around the probe.
constexpr int32_t kMaxRing = 51;

struct Plane {
    const uint8_t *skeleton, *neighbours;
    int32_t rows, cols;
    bool inside(int32_t r, int32_t c) const { return r >= 0 && r < rows && c >= 0 && c < cols; }
    bool end_point(int32_t r, int32_t c) const { return inside(r, c) && neighbours[r * cols + c] == 1; }
    // Ridge skeleton at the pixel or the one to its left (right in column 0): a one-pixel
    // line crossed diagonally can slip between two probes.
    bool ridge(int32_t r, int32_t c) const {
        const uint8_t *row = skeleton + r * cols;
        return row[c] == 0 || (cols > 1 && row[c == 0 ? 1 : c - 1] == 0);
    }
};

// The first ridge end point in ring order around (r, c); false when none within 51 pixels.
bool nearest_end(const Plane &pl, int32_t r, int32_t c, int32_t &er, int32_t &ec) {
    if (pl.end_point(r, c)) {
        er = r;
        ec = c;
        return true;
    }
    for (int32_t n = 1; n <= kMaxRing; ++n) {
        const int32_t top = r - n, bottom = r + n, left = c - n, right = c + n;
        for (int32_t k = 0; k <= n; ++k) {
            const int32_t pts[8][2] = {{top, c + k}, {bottom, c + k}, {r + k, right}, {r + k, left},
                                       {top, c - k}, {bottom, c - k}, {r - k, right}, {r - k, left}};
            const int count = k ? 8 : 4;
            for (int i = 0; i < count; ++i)
                if (pl.end_point(pts[i][0], pts[i][1])) {
                    er = pts[i][0];
                    ec = pts[i][1];
                    return true;
                }
        }
    }
    return false;
}

// Ridge on both sides of the direction within j = 3 / s .. w3 / s pixels of the station.
bool flanked(const Plane &pl, int32_t r, int32_t c, const int32_t cs[2], const int32_t sn[2], int32_t s, int32_t w3) {
    bool found[2] = {false, false};
    for (int32_t j = 3 / s; j <= w3 / s; ++j) {
        for (int side = 0; side < 2; ++side) {
            if (found[side]) continue;
            const int32_t dc = j * cs[side] / 16384, dr = -(j * sn[side] / 16384);
            if (dc >= -1 && dc <= 1 && dr >= -1 && dr <= 1) continue;  // too close to tell
            const int32_t pr = r + dr, pc = c + dc;
            if (pl.inside(pr, pc) && pl.ridge(pr, pc)) found[side] = true;
        }
        if (found[0] && found[1]) return true;
    }
    return false;
}

bool keep_ending(const bal_minutia &m, const Plane &pl, const uint8_t *wavelength, int32_t s) {
    const uint8_t a = m.angle;
    // Probe 5 pixels ahead, into the ridge that ends here (rows upwards in the angle).
    const int32_t pc = clamp(m.x + ((5 * pb_cos_(a) / s) >> 14), pl.cols - 1);
    const int32_t pr = clamp(m.y - ((5 * pb_sin_(a) / s) >> 14), pl.rows - 1);
    int32_t r, c;
    if (!nearest_end(pl, pr, pc, r, c)) return true;
    const int32_t w3 = 3 * wavelength[r * pl.cols + c];
    int32_t cs[2], sn[2];
    const uint8_t sides[2] = {uint8_t(a - 64), uint8_t(a + 64)};
    for (int i = 0; i < 2; ++i) {
        const int32_t rad = int32_t((uint32_t(sides[i]) * 205887u) >> 7);  // byte angle to 16.16 radians
        cs[i] = pb_cos_14(rad);
        sn[i] = pb_sin_14(rad);
    }
    // Stations at the end point and 10 and 30 pixels (full resolution) behind it, away from
    // the ridge: a ridge running out at the print's border has no neighbours beyond its end.
    constexpr int32_t kStep[3] = {0, 10, 20};
    for (int st = 0; st < 3; ++st) {
        if (st) {
            c -= (kStep[st] * pb_cos_(a) / s) >> 14;
            r += (kStep[st] * pb_sin_(a) / s) >> 14;
        }
        if (!pl.inside(r, c)) return false;
        if (flanked(pl, r, c, cs, sn, s, w3)) return true;
    }
    return false;
}

}  // namespace

uint8_t bal_remove_duplicate_minutiae(bal_minutia *minutiae, uint8_t count, int32_t scale) {
    if (count < 2) return count;
    const uint8_t t0 = minutiae[0].type;
    uint32_t g = 1;
    while (g < count && minutiae[g].type == t0) ++g;
    if (g == count) return count;
    const int64_t ss = uint8_t(scale * scale);
    uint32_t n = count;
    for (uint32_t k = g; k < n;) {
        bal_minutia &mk = minutiae[k];
        bool merged = false;
        for (uint32_t l = 0; l < g; ++l) {
            bal_minutia &ml = minutiae[l];
            if (pb_angle_difference(mk.angle, ml.angle) > 13) continue;
            const int64_t dy = int16_t(mk.y - ml.y), dx = int16_t(mk.x - ml.x);
            if (ss * (dy * dy + dx * dx) > 63) continue;
            ml.y = int16_t((int32_t(ml.y) + mk.y) / 2);
            ml.x = int16_t((int32_t(ml.x) + mk.x) / 2);
            ml.angle = pb_angle_average(ml.angle, mk.angle);
            ml.type = 2;
            merged = true;
            break;
        }
        if (merged)
            erase(minutiae, n, k);
        else
            ++k;
    }
    return uint8_t(n);
}

uint8_t bal_remove_edge_endpoints(bal_minutia *minutiae, uint8_t count, const uint8_t *skeleton,
                                  const uint8_t *neighbours, const uint8_t *wavelength, uint32_t rows, uint32_t cols,
                                  int32_t scale) {
    const Plane pl{skeleton, neighbours, int32_t(rows), int32_t(cols)};
    uint32_t n = count;
    for (uint32_t i = 0; i < n;) {
        if (minutiae[i].type == 1 && !keep_ending(minutiae[i], pl, wavelength, scale))
            erase(minutiae, n, i);
        else
            ++i;
    }
    return uint8_t(n);
}

uint8_t bal_remove_low_variance_minutiae(bal_minutia *minutiae, uint8_t count, const uint8_t *mask, uint32_t rows,
                                         uint32_t cols) {
    uint32_t n = count;
    for (uint32_t i = 0; i < n;) {
        const bal_minutia &m = minutiae[i];
        // A position outside the mask (a record from elsewhere) counts as outside the finger.
        const bool inside = m.y >= 0 && m.x >= 0 && uint32_t(m.y) < rows && uint32_t(m.x) < cols;
        if (!inside || mask[uint32_t(m.y) * cols + uint32_t(m.x)] == 0)
            erase(minutiae, n, i);
        else
            ++i;
    }
    return uint8_t(n);
}
