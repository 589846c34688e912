// Minutiae detection against a direct form of its definition: every pixel visited one at a
// time in raster order, spur and stray-leg paths recorded as they are walked, legs measured
// step by step. The detector counts whole rows at once and walks spurs twice; on thinned
// prints and on random pixel planes (every kind of junction, the candidate cap) both must
// leave the same skeleton, the same neighbour counts and the same minutiae.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bal_image.h"
#include "bal_minutiae_detect.h"
#include "bal_thinning.h"
#include "halvo_planted_skeletons.h"
#include "pb_angles.h"
#include "pb_roots.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Direction codes 1..8: N, S, W, E, NW, NE, SW, SE.
constexpr int kDr[9] = {0, -1, 1, 0, 0, -1, -1, 1, 1};
// Entry 0 of both tables is no move, so a direction code indexes them directly.
constexpr int kDc[9] = {0, 0, 0, -1, 1, -1, 1, -1, 1};
constexpr int N = 1, S = 2, W = 3, E = 4, NW = 5, NE = 6, SW = 7, SE = 8;

// The passes run in the order count, spurs, stray_legs, measure and share three things: the
// skeleton and its neighbour counts, edited in place through the references, and the list of
// candidate junctions in the order count found them. A later pass drops a candidate by looking at
// its current count, so an entry may stay on the list after its junction is gone.
struct Direct {
    Bytes &skel, &nc;
    const Bytes &orient, &quality;
    int rows, cols, s;
    std::vector<int> list;

    // Positions are linear indices and are not checked. Walks start at interior pixels and move
    // only onto skeleton pixels, so they stay inside as long as the outermost frame is background.
    int step(int p, int dir) const { return p + kDr[dir] * cols + kDc[dir]; }
    bool on(int p) const { return skel[size_t(p)] == 0; }

    // Takes one step along the ridge and updates both arguments. A straight direction tries itself
    // and then its two diagonals; a diagonal one tries its two straight parts before any diagonal.
    // The way straight back is never tried. When nothing lies ahead, pos and dir stay as they
    // were, and callers rely on their step limits to end the walk.
    void follow(int &dir, int &pos) const {
        static const std::vector<int> ahead[9] = {{},
                                                  {N, NW, NE},
                                                  {S, SW, SE},
                                                  {W, NW, SW},
                                                  {E, NE, SE},
                                                  {N, W, NW, NE, SW},
                                                  {N, E, NW, NE, SE},
                                                  {W, S, NW, SW, SE},
                                                  {E, S, NE, SW, SE}};
        if (dir < 1 || dir > 8) return;
        for (int d : ahead[dir])
            if (on(step(pos, d))) {
                pos = step(pos, d);
                dir = d;
                return;
            }
    }

    // The skeleton neighbours in the order NW, N, NE, W, E, SW, S, SE.
    std::vector<std::pair<int, int>> legs(int p) const {
        // The order matters beyond tidiness: the later passes look at the first three legs only,
        // even when a pixel has more.
        std::vector<std::pair<int, int>> l;
        for (int d : {NW, N, NE, W, E, SW, S, SE})
            if (on(step(p, d))) l.push_back({step(p, d), d});
        return l;
    }

    void remove(int p) { bal_remove_skeleton_pixel(skel.data(), nc.data(), cols, p / cols, p % cols); }
    void append(int p) {
        // Candidates past the 255th are dropped silently, so on crowded planes the raster order
        // decides which ones are examined.
        if (list.size() < 255) list.push_back(p);
    }

    // Counts neighbours in raster order and picks the candidates as it goes. When a pixel is
    // reached, only its W, NW, N and NE neighbours have been counted, so a cluster of adjacent
    // junction pixels is resolved by looking back at these four.
    void count() {
        for (int y = 1; y + 1 < rows; ++y)
            for (int x = 1; x + 1 < cols; ++x) {
                const int p = y * cols + x;
                if (!on(p)) continue;
                int n = 0;
                for (int d = 1; d <= 8; ++d) n += on(step(p, d));
                // Added to what nc already holds, not stored over it, so a value written there
                // before the pixel's turn carries into its count. The plane must therefore start
                // at zero.
                nc[size_t(p)] = uint8_t(nc[size_t(p)] + n);
                const auto c = [&](int q) { return nc[size_t(q)]; };
                if (c(p) == 3) {
                    const int w = step(p, W), nw = step(p, NW), no = step(p, N), ne = step(p, NE);
                    if (c(w) == 3 && c(nw) == 3) {
                        // Of three touching junction pixels one keeps its count of 3, here the W
                        // one. The others drop to 2, which makes the later passes skip them even
                        // if they are on the list.
                        nc[size_t(p)] = nc[size_t(nw)] = 2;
                    } else if (c(no) == 3) {
                        if (c(ne) == 3) {
                            nc[size_t(p)] = nc[size_t(ne)] = 2;
                        } else if (c(nw) == 3) {
                            nc[size_t(p)] = nc[size_t(nw)] = 2;
                        } else if (c(w) == 3) {
                            nc[size_t(w)] = nc[size_t(no)] = 2;
                            // Here the current pixel stands for the cluster. If W was the last
                            // candidate it is taken off, which also frees its place under the cap.
                            if (!list.empty() && list.back() == w) list.pop_back();
                            append(p);
                        } else {
                            append(p);
                        }
                    } else {
                        append(p);
                    }
                } else if (c(p) == 4) {
                    // A pixel with four neighbours becomes a candidate only if three of them fill
                    // one side. Removing the middle one leaves a fork: with NW, N, NE and S set, N
                    // goes and NW, NE and S remain. A plain cross of N, S, W and E has no full
                    // side and is passed over.
                    const auto all = [&](int a, int b, int d) {
                        return on(step(p, a)) && on(step(p, b)) && on(step(p, d));
                    };
                    int victim = -1;
                    if (all(NW, N, NE))
                        victim = step(p, N);
                    else if (all(SW, S, SE))
                        victim = step(p, S);
                    else if (all(NW, W, SW))
                        victim = step(p, W);
                    else if (all(NE, E, SE))
                        victim = step(p, E);
                    if (victim >= 0) {
                        remove(victim);
                        append(p);
                    }
                }
            }
    }

    // Erases a short dead-end leg, at most one for each junction. At scale 1 a spur may be up to 3
    // pixels long; at scale 2 h is 1, so only a single pixel with a count of 1 qualifies.
    void spurs() {
        const int h = 3 / s;
        for (int c : list) {
            // The count may have fallen since the pixel was listed, through a cluster or a spur
            // erased earlier in this loop.
            if (nc[size_t(c)] <= 2) continue;
            const auto l = legs(c);
            if (l.size() < 3) continue;
            for (int k = 0; k < 3; ++k) {
                std::vector<int> path = {l[k].first};
                bool spur = nc[size_t(l[k].first)] == 1;
                if (nc[size_t(l[k].first)] == 2) {
                    int pos = l[k].first, dir = l[k].second;
                    for (int j = 1; j <= h; ++j) {
                        follow(dir, pos);
                        if (j == h) break;  // the last step is not tested
                        if (nc[size_t(pos)] != 2) {
                            if (nc[size_t(pos)] == 1) {
                                path.push_back(pos);
                                spur = true;
                            }
                            break;
                        }
                        path.push_back(pos);
                    }
                }
                if (!spur) continue;
                // The junction becomes an ordinary ridge pixel and the path is cleared directly,
                // without remove, so no count outside the path changes except this one.
                nc[size_t(c)] = 2;
                for (int q : path) {
                    skel[size_t(q)] = 1;
                    nc[size_t(q)] = 0;
                }
                break;
            }
        }
    }

    // Removes legs that run too far from the perpendicular to the local orientation. A leg is
    // followed to the first pixel whose count is not 2, at most 18 steps; legs that run longer or
    // meet a count of 0 are left alone. The legs are listed once for each junction, so one that an
    // earlier removal cleared shows up as a count of 0.
    void stray_legs() {
        for (int c : list) {
            if (nc[size_t(c)] != 3) continue;
            const auto l = legs(c);
            if (l.size() < 3) continue;
            for (int k = 0; k < 3; ++k) {
                const int first = nc[size_t(l[k].first)];
                if (first == 0) continue;
                std::vector<int> path;
                int end = l[k].first;
                if (first == 2) {
                    path.push_back(end);
                    int pos = end, dir = l[k].second;
                    bool found = false, dead = false;
                    for (int j = 0; j < 18 && !found && !dead; ++j) {
                        follow(dir, pos);
                        if (nc[size_t(pos)] == 0)
                            dead = true;
                        else if (nc[size_t(pos)] != 2)
                            found = true;
                        else
                            path.push_back(pos);
                    }
                    if (!found) continue;
                    end = pos;
                }
                // A leg that loops back to its own junction has no direction to compare.
                if (end == c) continue;
                // Columns are taken as junction minus end, the reverse of measure, so the two
                // angles are mirror images and cannot be shared.
                const uint8_t a = pb_atan2_(c / cols - end / cols, c % cols - end % cols);
                const uint8_t o = orient[size_t(c)];
                uint8_t r = uint8_t(o + 64);
                // Of the two opposite perpendiculars the one nearer the leg is used. With o = 128,
                // r starts at 192; a leg at 64 is 128 units off, so r flips to 64 and the leg
                // stays. A leg at 128 is 64 units off, more than 40, and goes.
                if (pb_angle_difference(r, a) > 64) r = uint8_t(o - 64);
                if (pb_angle_difference(r, a) <= 40) continue;
                // Read before the path is removed, since remove is also handed the counts. Only a
                // free end goes with the path; a junction at the far end stays.
                const uint8_t end_count = nc[size_t(end)];
                for (int q : path) remove(q);
                if (end_count == 1) remove(end);
            }
        }
    }

    // Turns each remaining candidate into a minutia: follows three legs, rejects the candidate if
    // one is too short, takes the angle midway between the two closest legs and lowers the quality
    // when the shortest leg is barely long enough.
    void measure(int endings, std::vector<bal_minutia> &m, uint8_t &count) {
        for (int c : list) {
            if (nc[size_t(c)] <= 2) continue;
            const auto l = legs(c);
            if (l.size() < 3) continue;
            const int q = quality[size_t(c)];
            // The least leg length in full-resolution pixels; the poorer the quality, the longer
            // the legs must be.
            const int L = q <= 15 ? 10 : q <= 40 ? 9 : q <= 60 ? 3 : 2;
            const int cr = c / cols, cc = c % cols;
            uint8_t angle[3];
            int shortest = 1 << 30;
            bool rejected = false;
            for (int k = 0; k < 3 && !rejected; ++k) {
                int pos = l[k].first;
                if (nc[size_t(pos)] == 2) {
                    int dir = l[k].second;
                    // J counts full-resolution pixels, so the walk takes at most 40 steps at scale
                    // 1 and 20 at scale 2. Past 20 it also stops once the leg's end is more than
                    // 30 pixels from the junction.
                    for (int J = s;; J += s) {
                        follow(dir, pos);
                        if (J > 39 || nc[size_t(pos)] != 2) break;
                        const int dy = cr - pos / cols, dx = cc - pos % cols;
                        if (J > 20 && s * s * (dy * dy + dx * dx) > 900) break;
                    }
                }
                const int dy = cr - pos / cols, dx = pos % cols - cc, d2 = dy * dy + dx * dx;
                if (s * s * d2 < L * L) {
                    rejected = true;
                    continue;
                }
                angle[k] = pb_atan2_(dy, dx);
                if (d2 < shortest) shortest = d2;
            }
            // The array holds 255 entries, so a full one takes no more.
            if (rejected || count == 255) continue;
            const int d01 = pb_angle_difference(angle[0], angle[1]), d02 = pb_angle_difference(angle[0], angle[2]),
                      d12 = pb_angle_difference(angle[1], angle[2]);
            const uint8_t a = d01 <= d02 && d01 <= d12   ? pb_angle_average(angle[0], angle[1])
                              : d02 <= d01 && d02 <= d12 ? pb_angle_average(angle[0], angle[2])
                                                         : pb_angle_average(angle[1], angle[2]);
            unsigned quality_out = unsigned(q);
            // For L = 2 and a shortest leg of 5 pixels, 25 is below 64, the factor is 100 / (9 -
            // 5) = 25 and a quality of 80 becomes 20. The condition keeps the root at L + 6 or
            // less, so the divisor is at least 1.
            if (unsigned(s * s * shortest) < unsigned((L + 6) * (L + 6))) {
                const unsigned R = pb_sqrt_(unsigned(s * s * shortest));
                quality_out = (100 / (unsigned(L) + 7 - R)) * quality_out / 100;
            }
            bal_minutia &out = m[count];
            out.y = int16_t(cr);
            out.x = int16_t(cc);
            out.angle = a;
            out.type = endings ? 1 : 2;
            out.quality = uint8_t(quality_out);
            // The entry is written first and counted only if its quality is at least 10. Otherwise
            // the next candidate overwrites it, and the slot just past the count may hold
            // leftovers.
            if (quality_out > 9) ++count;
        }
    }
};

struct Result {
    Bytes skel, nc;
    std::vector<bal_minutia> m;
    uint8_t count;
};

// Works on copies of the skeleton and appends from count_in on, as the library does. Without
// candidates it returns right after counting, with the count unchanged.
Result direct_detect(const Bytes &skeleton, const Bytes &orient, const Bytes &quality, int rows, int cols, int endings,
                     int scale, uint8_t count_in) {
    Result r{skeleton, Bytes(skeleton.size(), 0), std::vector<bal_minutia>(255), count_in};
    std::memset(r.m.data(), 0, r.m.size() * sizeof(bal_minutia));
    Direct d{r.skel, r.nc, orient, quality, rows, cols, scale, {}};
    d.count();
    if (d.list.empty()) return r;
    d.spurs();
    // Stray legs are removed at full resolution only.
    if (scale == 1) d.stray_legs();
    d.measure(endings, r.m, r.count);
    return r;
}

Result library_detect(const Bytes &skeleton, const Bytes &orient, const Bytes &quality, int rows, int cols, int endings,
                      int scale, uint8_t count_in) {
    // The counts start as 0xCC instead of zero, so an entry the library fails to set shows up as a
    // difference.
    Result r{skeleton, Bytes(skeleton.size(), 0xCC), std::vector<bal_minutia>(255), count_in};
    std::memset(r.m.data(), 0, r.m.size() * sizeof(bal_minutia));
    const Bytes wavelength(skeleton.size(), 9);
    bal_extract_bifurcations(r.skel.data(), wavelength.data(), orient.data(), rows, cols, endings, quality.data(),
                             r.m.data(), &r.count, r.nc.data(), scale);
    return r;
}

// Same skeleton, counts and counted minutiae (fields compared one by one: the record has
// padding). Returns the number of minutiae found.
int expect_same(const Result &got, const Result &want, uint8_t count_in) {
    // The checks are non-fatal because fatal ones need a function returning void; the loop is
    // therefore bounded by both counts.
    EXPECT_EQ(got.skel, want.skel);
    EXPECT_EQ(got.nc, want.nc);
    EXPECT_EQ(got.count, want.count);
    for (int i = count_in; i < want.count && i < got.count; ++i) {
        SCOPED_TRACE(testing::Message() << "minutia " << i);
        EXPECT_EQ(got.m[i].y, want.m[i].y);
        EXPECT_EQ(got.m[i].x, want.m[i].x);
        EXPECT_EQ(got.m[i].angle, want.m[i].angle);
        EXPECT_EQ(got.m[i].type, want.m[i].type);
        EXPECT_EQ(got.m[i].quality, want.m[i].quality);
    }
    return want.count - count_in;
}

// Random pixel values with a one-pixel background frame.
Bytes random_plane(int rows, int cols, uint32_t density, std::mt19937 &rng) {
    Bytes p(size_t(rows) * cols, 1);
    for (int y = 1; y + 1 < rows; ++y)
        for (int x = 1; x + 1 < cols; ++x) p[size_t(y) * cols + x] = rng() % 100 < density ? 0 : 1;
    return p;
}

// Both lo and hi are included in the range.
Bytes random_field(size_t n, int lo, int hi, std::mt19937 &rng) {
    Bytes f(n);
    for (auto &v : f) v = uint8_t(lo + int(rng() % uint32_t(hi - lo + 1)));
    return f;
}

}  // namespace

TEST(MinutiaeDetectDirect, ThinnedPrint) {
    const halvo::test::PlantedSkeletons p = halvo::test::planted_skeletons();
    ASSERT_TRUE(p.thinned);
    for (int scale : {1, 2}) {
        for (int endings : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << (endings ? ", valley" : ", ridge"));
            const Bytes &skel = endings ? p.valley : p.ridge;
            const Result want = direct_detect(skel, p.orientation, p.quality, p.rows, p.cols, endings, scale, 0);
            const Result got = library_detect(skel, p.orientation, p.quality, p.rows, p.cols, endings, scale, 0);
            // The minimum makes sure that real minutiae were compared, not two empty results.
            EXPECT_GT(expect_same(got, want, 0), 5);
        }
    }
}

// Thinned random blobs: skeletons with loops, short spurs and junctions of every shape, under
// a random orientation and quality (all four leg-length classes).
TEST(MinutiaeDetectDirect, ThinnedRandomBlobs) {
    std::mt19937 rng(5);
    int found = 0;
    for (int trial = 0; trial < 24; ++trial) {
        const int rows = 40 + int(rng() % 40), cols = 40 + int(rng() % 40);
        // Blobs: random seeds grown by a 3 x 3 majority, then thinned.
        Bytes plane = random_plane(rows, cols, 45 + trial % 10, rng);
        Bytes grown = plane;
        for (int y = 1; y + 1 < rows; ++y)
            for (int x = 1; x + 1 < cols; ++x) {
                int n = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) n += plane[size_t(y + dy) * cols + x + dx] == 0;
                // Counted in plane and written to grown, so pixels already changed do not
                // influence their neighbours. Five of the nine make a majority.
                grown[size_t(y) * cols + x] = n >= 5 ? 0 : 1;
            }
        std::vector<uint8_t *> rowp(static_cast<size_t>(rows));
        // The row pointers refer to grown itself, so thinning edits it in place and the detectors
        // below receive the skeleton.
        bal_images_1D_to_2D(grown.data(), rows, cols, rowp.data());
        ASSERT_EQ(bal_contour_thin_scale(rowp.data(), rows, cols, 1), BAL_OK);
        const Bytes orient = random_field(grown.size(), 64, 191, rng);
        const Bytes quality = random_field(grown.size(), 0, 99, rng);
        for (int scale : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " scale " << scale);
            const uint8_t in = uint8_t(trial * 10);  // minutiae already in the array
            // Odd trials run as endings, even ones as bifurcations, which decides the type
            // written.
            const Result want = direct_detect(grown, orient, quality, rows, cols, trial % 2, scale, in);
            const Result got = library_detect(grown, orient, quality, rows, cols, trial % 2, scale, in);
            found += expect_same(got, want, in);
        }
    }
    EXPECT_GT(found, 50);
}

// Raw random planes are no skeletons: pixels of 4 and more neighbours, neighbouring junction
// pixels of every arrangement, more than 255 candidates, a full minutiae array.
TEST(MinutiaeDetectDirect, RandomPlanes) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 40; ++trial) {
        const int rows = 12 + int(rng() % 60), cols = 12 + int(rng() % 60);
        const Bytes plane = random_plane(rows, cols, 15 + uint32_t(trial) % 30, rng);
        const Bytes orient = random_field(plane.size(), 64, 191, rng);
        const Bytes quality = random_field(plane.size(), 40, 99, rng);
        // Every fifth trial leaves only five free places, so the array can fill up partway through
        // the candidates.
        const uint8_t in = trial % 5 == 0 ? 250 : 0;
        for (int scale : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " scale " << scale);
            const Result want = direct_detect(plane, orient, quality, rows, cols, 1, scale, in);
            const Result got = library_detect(plane, orient, quality, rows, cols, 1, scale, in);
            expect_same(got, want, in);
        }
    }
}
