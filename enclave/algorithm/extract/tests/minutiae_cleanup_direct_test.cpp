// Minutiae clean-up against a direct form of its definition, on random minutiae lists over a
// thinned print: every ring of the end-point search visited point by point, every station and
// probe computed from the formulas, merges taken one at a time.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bal_minutiae_cleanup.h"
#include "bal_minutiae_detect.h"
#include "halvo_planted_skeletons.h"
#include "pb_angles.h"

namespace {

using Bytes = std::vector<uint8_t>;
using List = std::vector<bal_minutia>;

// The leading run of the first entry's type, g entries long, holds the partners. Each later entry
// k is tried against them in list order and folded into the first one within both limits. The
// partner keeps its slot and its quality, and as g is never recomputed it can absorb again after
// its type has turned to 2.
List direct_duplicates(List m, int scale) {
    if (m.size() < 2) return m;
    size_t g = 0;
    while (g < m.size() && m[g].type == m[0].type) ++g;
    if (g == m.size()) return m;
    // The limit of 63 is in full-resolution pixels: at scale 2 squared distances count fourfold,
    // so 13 merges (52) and 16 does not (64).
    const int ss = uint8_t(scale * scale);
    for (size_t k = g; k < m.size();) {
        bool merged = false;
        for (size_t l = 0; l < g && !merged; ++l) {
            const int dy = int16_t(m[k].y - m[l].y), dx = int16_t(m[k].x - m[l].x);
            if (pb_angle_difference(m[k].angle, m[l].angle) > 13 || ss * (dy * dy + dx * dx) > 63) continue;
            m[l].y = int16_t((m[l].y + m[k].y) / 2);
            m[l].x = int16_t((m[l].x + m[k].x) / 2);
            m[l].angle = pb_angle_average(m[l].angle, m[k].angle);
            m[l].type = 2;
            // Erasing moves the next entry into slot k, so k must not advance after a merge.
            m.erase(m.begin() + long(k));
            merged = true;
        }
        if (!merged) ++k;
    }
    return m;
}

// Holds references, so the three planes must outlive it. The accessor does no bounds check:
// callers clamp or ask inside first.
struct Planes {
    const Bytes &skel, &nc, &wavelength;
    int rows, cols;
    bool inside(int r, int c) const { return r >= 0 && c >= 0 && r < rows && c < cols; }
    int at(const Bytes &b, int r, int c) const { return b[size_t(r) * cols + c]; }
};

// True when the ending stays. A probe point leads to an end point in nc, and from there up to
// three stations are tested for ridge on both sides. With no end point in reach the ending stays
// too.
bool direct_keep(const bal_minutia &m, const Planes &p, int s) {
    const auto clamp = [](int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; };
    const int a = m.angle;
    // Rows grow downward, so the sine is subtracted below. Angle 128 at column 33 moves the probe
    // by -5 to column 28 at scale 1.
    const int pc = clamp(m.x + ((5 * pb_cos_(uint8_t(a)) / s) >> 14), p.cols - 1);
    const int pr = clamp(m.y - ((5 * pb_sin_(uint8_t(a)) / s) >> 14), p.rows - 1);
    int er = -1, ec = -1;
    if (p.at(p.nc, pr, pc) == 1) {
        er = pr;
        ec = pc;
    }
    for (int n = 1; n <= 51 && er < 0; ++n) {
        for (int k = 0; k <= n && er < 0; ++k) {
            // Each square ring is visited from the middles of its sides toward the corners. The
            // first hit wins, so this order decides between several end points on one ring.
            const int ring[8][2] = {{pr - n, pc + k}, {pr + n, pc + k}, {pr + k, pc + n}, {pr + k, pc - n},
                                    {pr - n, pc - k}, {pr + n, pc - k}, {pr - k, pc + n}, {pr - k, pc - n}};
            // At k = 0 the last four points repeat the first four.
            for (int i = 0; i < (k ? 8 : 4); ++i)
                if (p.inside(ring[i][0], ring[i][1]) && p.at(p.nc, ring[i][0], ring[i][1]) == 1) {
                    er = ring[i][0];
                    ec = ring[i][1];
                    break;
                }
        }
    }
    if (er < 0) return true;
    // The reach follows the wavelength at the end point found, not at the minutia.
    const int w3 = 3 * p.at(p.wavelength, er, ec);
    int cs[2], sn[2];
    for (int side = 0; side < 2; ++side) {
        // The two sides lie 64 units, a quarter turn, either way; the mask wraps negative results,
        // so angle 0 gives 192 and 64.
        const int angle = (a + (side ? 64 : -64)) & 255;
        const int rad = (angle * 205887) >> 7;
        cs[side] = pb_cos_14(rad);
        sn[side] = pb_sin_14(rad);
    }
    int r = er, c = ec;
    for (int station = 0; station < 3; ++station) {
        if (station) {
            const int d = station == 1 ? 10 : 20;
            // The moves add up: the stations lie 0, 10 and 30 pixels from the end point, against
            // the minutia's angle, and half as far at scale 2.
            c -= (d * pb_cos_(uint8_t(a)) / s) >> 14;
            r += (d * pb_sin_(uint8_t(a)) / s) >> 14;
        }
        // A later station is reached only when the earlier ones failed, so leaving the image
        // settles the matter.
        if (!p.inside(r, c)) return false;
        // Both sides must be found at the same station, so the flags start afresh.
        bool found[2] = {false, false};
        // With a wavelength of 0 the upper limit lies below the lower one, nothing is probed and
        // the station fails.
        for (int j = 3 / s; j <= w3 / s; ++j)
            for (int side = 0; side < 2; ++side) {
                const int dc = j * cs[side] / 16384, dr = -(j * sn[side] / 16384);
                // Points within one pixel of the station are passed over, or the ridge that ends
                // there could count as its own neighbour.
                if (dc >= -1 && dc <= 1 && dr >= -1 && dr <= 1) continue;
                const int yr = r + dr, xc = c + dc;
                if (!p.inside(yr, xc)) continue;
                // Column 0 has no left neighbour and takes column 1 instead, which a plane one
                // column wide does not have.
                const int left = xc == 0 ? 1 : xc - 1;
                if (p.at(p.skel, yr, xc) == 0 || (p.cols > 1 && p.at(p.skel, yr, left) == 0)) found[side] = true;
            }
        if (found[0] && found[1]) return true;
    }
    return false;
}

List direct_edges(List m, const Planes &p, int s) {
    // After an erase, i already names the next entry, so it advances only past entries that stay.
    for (size_t i = 0; i < m.size();) {
        if (m[i].type == 1 && !direct_keep(m[i], p, s))
            m.erase(m.begin() + long(i));
        else
            ++i;
    }
    return m;
}

void expect_same(const List &got, const List &want) {
    // Fatal, because the loop indexes want by the length of got; it leaves only this helper and
    // the caller goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "minutia " << i);
        EXPECT_EQ(got[i].y, want[i].y);
        EXPECT_EQ(got[i].x, want[i].x);
        EXPECT_EQ(got[i].angle, want[i].angle);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].quality, want[i].quality);
    }
}

// count random minutiae inside rows x cols, of type 1 or (one in four, when mixed) type 2.
List random_minutiae(std::mt19937 &rng, int count, int rows, int cols, bool mixed) {
    List m;
    for (int i = 0; i < count; ++i) {
        bal_minutia x{};
        x.y = int16_t(rng() % uint32_t(rows));
        x.x = int16_t(rng() % uint32_t(cols));
        x.angle = uint8_t(rng());
        x.type = uint8_t(mixed && rng() % 4 == 0 ? 2 : 1);
        // The index serves as a tag that tells which entry survived, even where two share place
        // and angle.
        x.quality = uint8_t(i);
        m.push_back(x);
    }
    return m;
}

// The library's edge end-point removal against the direct form at both scales; counts what
// the direct form removed and kept.
void compare_edges(const List &m, const Planes &p, int &removed, int &kept) {
    for (int scale : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        const List want = direct_edges(m, p, scale);
        List got = m;
        const uint8_t n = bal_remove_edge_endpoints(got.data(), uint8_t(got.size()), p.skel.data(), p.nc.data(),
                                                    p.wavelength.data(), uint32_t(p.rows), uint32_t(p.cols), scale);
        // The library works in place and returns the new count; the entries past it are cut off
        // before comparing.
        got.resize(n);
        expect_same(got, want);
        removed += int(m.size() - want.size());
        kept += int(want.size());
    }
}

}  // namespace

// Endings clustered near bifurcations so that many pairs lie within the merge limits.
TEST(MinutiaeCleanupDirect, DuplicatesOfRandomLists) {
    std::mt19937 rng(3);
    int merged = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int endings = int(rng() % 20), forks = int(rng() % 20);
        List m;
        for (int i = 0; i < endings + forks; ++i) {
            bal_minutia x{};
            // The remainder is unsigned and wraps when 2 is subtracted; the cast to 16 bits brings
            // it back to -2..21.
            x.y = int16_t(rng() % 24 - 2);  // a few negative positions too
            x.x = int16_t(rng() % 24 - 2);
            x.angle = uint8_t(rng() % 40 + (trial % 2 ? 236 : 0));  // wraps through 0
            x.type = i < endings ? 1 : 2;
            x.quality = uint8_t(10 + i);
            m.push_back(x);
        }
        if (trial % 7 == 0)
            for (auto &x : m) x.type = uint8_t(3 - x.type);  // bifurcations first
        for (int scale : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " scale " << scale);
            const List want = direct_duplicates(m, scale);
            List got = m;
            const uint8_t n = bal_remove_duplicate_minutiae(got.data(), uint8_t(got.size()), scale);
            got.resize(n);
            expect_same(got, want);
            merged += int(m.size() - want.size());
        }
    }
    EXPECT_GT(merged, 300);
}

// Ridge endings at random places and angles over the thinned print's ridge skeleton and the
// counts its detection leaves, with ridge periods of 3 to 12 pixels.
TEST(MinutiaeCleanupDirect, EdgeEndpointsOfRandomEndings) {
    halvo::test::PlantedSkeletons p = halvo::test::planted_skeletons();
    ASSERT_TRUE(p.thinned);
    Bytes nc(p.ridge.size());
    std::vector<bal_minutia> found(255);
    uint8_t count = 0;
    // Run for the neighbour counts it writes to nc; the minutiae in found are not used.
    bal_extract_bifurcations(p.ridge.data(), p.wavelength.data(), p.orientation.data(), p.rows, p.cols, 0,
                             p.quality.data(), found.data(), &count, nc.data(), 1);
    std::mt19937 rng(21);
    Bytes wavelength(p.ridge.size());
    for (auto &w : wavelength) w = uint8_t(3 + rng() % 10);
    const Planes planes{p.ridge, nc, wavelength, p.rows, p.cols};
    int removed = 0, kept = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        compare_edges(random_minutiae(rng, 60, p.rows, p.cols, true), planes, removed, kept);
    }
    // Both outcomes must be common, or agreement between the two forms would show little.
    EXPECT_GT(removed, 100);
    EXPECT_GT(kept, 100);
}

// Random planes: scattered end points (so that rings often hold several, and the visiting
// order decides) and a dense random skeleton (so that sides are found at every distance).
TEST(MinutiaeCleanupDirect, EdgeEndpointsOnRandomPlanes) {
    std::mt19937 rng(77);
    int removed = 0, kept = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const int rows = 20 + int(rng() % 120), cols = 20 + int(rng() % 120);
        Bytes skel(size_t(rows) * cols), nc(skel.size()), wavelength(skel.size());
        const uint32_t density = 1 + uint32_t(trial) % 6;  // per 200
        for (size_t i = 0; i < skel.size(); ++i) {
            skel[i] = rng() % 200 < density ? 0 : 1;
            // One pixel in forty is an end point; the others get 0, 2 or 4.
            nc[i] = rng() % 40 == 0 ? 1 : uint8_t(rng() % 3 * 2);
            wavelength[i] = uint8_t(rng() % 14);
        }
        const Planes planes{skel, nc, wavelength, rows, cols};
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        compare_edges(random_minutiae(rng, 40, rows, cols, false), planes, removed, kept);
    }
    EXPECT_GT(removed, 500);
    EXPECT_GT(kept, 500);
}
