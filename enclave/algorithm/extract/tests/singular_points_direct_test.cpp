// Cores, deltas and ridge curvature against a direct form of their definitions: the Poincare
// search pixel by pixel with its row marks, the 9 x 9 direction templates computed in double
// here, the curvature windows summed afresh for every window, the ridges traced and the
// curvature summarised over the rings of the image. The library sums Poincare rows at once,
// keeps running window sums and builds its templates at compile time.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bal_image.h"
#include "bal_singular_points.h"
#include "bal_thinning.h"
#include "halvo_synthetic.h"
#include "pb_angles.h"
#include "pb_roots.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Orientation images hold 64..191, so one fold brings every step into -64..64.
int direct_class(const Bytes &o, int cols, int y, int x) {
    // Clockwise from the upper left; the first neighbour is repeated at the end so that the eight
    // differences close the loop.
    const int ring[9][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}};
    int sum = 0;
    for (int i = 0; i < 8; ++i) {
        int d = int(o[size_t(y + ring[i + 1][0]) * cols + x + ring[i + 1][1]]) -
                int(o[size_t(y + ring[i][0]) * cols + x + ring[i][1]]);
        // A step across the end of the range is short, not long: from 190 to 66 the raw difference
        // is -124, which folds to 4.
        if (d < -64) d += 128;
        if (d > 64) d -= 128;
        sum += d;
    }
    // Without folds the differences round a closed ring cancel, so the sum is 128 times the net
    // number of folds, for example 256, 128, 0 or -128. Sums outside these four bands give 0,
    // which the search drops like 1.
    if (sum >= 255 && sum <= 257) return 254;
    if (sum >= 127 && sum <= 129) return 253;
    if (sum >= -129 && sum <= -127) return 255;
    return sum >= -1 && sum <= 1 ? 1 : 0;
}

// Halves go up for negative values too: -2.5 becomes -2, where std::lround would give -3.
int nearest_half_up(double v) { return int(std::floor(v + 0.5)); }

// Orientations repeat after half a turn, so they are doubled to a full circle before they are
// averaged. Each neighbour is then multiplied, as the complex number c + is, by its template entry
// t2 + i t1; Y gathers the real parts and X the imaginary ones. For a delta t1 changes sign.
uint8_t direct_angle(const Bytes &o, int rows, int cols, int y, int x, bool delta) {
    int64_t X = 0, Y = 0, m = 0;
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
            // The centre has no direction and would divide by r = 0. Near the border only the
            // neighbours inside the image count, and m keeps their number for the mean.
            if ((dx == 0 && dy == 0) || y + dy < 0 || y + dy >= rows || x + dx < 0 || x + dx >= cols) continue;
            // 64 maps to 0 and 191 to 254, so the byte range is one full turn.
            const uint8_t g = uint8_t(2 * o[size_t(y + dy) * cols + x + dx] - 128);
            const int64_t c = pb_cos_(g) >> 6, s = pb_sin_(g) >> 6;
            const double r = std::sqrt(double(dx * dx + dy * dy));
            // At dx = 3, dy = 4 the distance is 5, so t2 = -153.6 rounds to -154 and t1 = 204.8 to
            // 205, or -205 for a delta.
            const int64_t t2 = nearest_half_up(-256 * dx / r), t1 = nearest_half_up((delta ? -256 : 256) * dy / r);
            X += s * t2 + c * t1;
            Y += c * t2 - s * t1;
            ++m;
        }
    const uint8_t d = m ? pb_atan2_(int32_t(Y / m), int32_t(X / m)) : 0;
    // A delta looks the same after a third of a turn, so its angle is divided by 3 and lands in
    // 106..191. The core angle may wrap past 255.
    return delta ? uint8_t(d / 3 + 106) : uint8_t(d + 64);
}

std::vector<bal_singularity> direct_search(const Bytes &o, const Bytes &q, int rows, int cols, uint32_t capacity) {
    std::vector<bal_singularity> list;
    if (rows < 3) return list;
    Bytes previous(static_cast<size_t>(cols), 0), current(static_cast<size_t>(cols));
    for (int y = 1; y + 1 < rows; ++y) {
        std::fill(current.begin(), current.end(), 0);
        for (int x = 1; x + 1 < cols; ++x) {
            const size_t i = size_t(y) * cols + x;
            // The marks come from the row above only; within a row the jump in x keeps hits apart.
            if (q[i] <= 40 || previous[size_t(x)]) continue;
            const int kind = direct_class(o, cols, y, x);
            // When the list is full, later hits are lost whatever their quality, because sorting
            // comes after the scan. The list thus holds the first hits in row-major order, not the
            // best ones.
            if (kind < 253 || list.size() >= capacity) continue;
            list.push_back({uint32_t(i), uint8_t(kind), direct_angle(o, rows, cols, y, x, kind == 255)});
            // x runs from 1 to cols - 2, so all three marks lie inside the row. They block these
            // columns in the next row.
            current[size_t(x - 1)] = current[size_t(x)] = current[size_t(x + 1)] = 1;
            x += 1;  // and the loop's own step: on at x + 2
        }
        previous = current;
    }
    // Hits of equal quality must stay in scan order, or the comparison entry by entry would fail
    // on ties.
    std::stable_sort(list.begin(), list.end(),
                     [&](const bal_singularity &a, const bal_singularity &b) { return q[a.index] > q[b.index]; });
    return list;
}

// Starts zeroed and frees in the destructor, so the vectors are released even when a failed ASSERT
// leaves the test early.
struct Vectors : bal_curvature_vectors {
    Vectors() : bal_curvature_vectors{} {}
    ~Vectors() { bal_curvature_vectors_free(this); }
};

// For each window of W points, the offset of the mean point from the middle point gives the
// length, and the normal of the chord gives the direction. Windows start t points apart, and a
// ridge shorter than W gives none.
std::vector<bal_curvature_vector> direct_vectors(const std::vector<bal_ridge_point> &p, uint32_t W, uint32_t t) {
    std::vector<bal_curvature_vector> out;
    const uint32_t n = uint32_t(p.size());
    if (n < W) return out;
    // Whole-number division, so the scale is rounded down: W = 7 gives 257.
    const uint32_t k = 1800 / W;
    for (uint32_t e = W; e <= n; e += t) {
        const uint32_t s = e - W;
        const bal_ridge_point A = p[s], M = p[s + W / 2];
        bal_ridge_point B = p[e - 1];
        // Keeps the slope division below from dividing by zero. The shifted end also enters the
        // chord length H.
        if (B.col == A.col) B.col += 1;
        uint32_t rs = 0, cs = 0;
        for (uint32_t i = s; i < e; ++i) {
            rs += uint32_t(p[i].row);
            cs += uint32_t(p[i].col);
        }
        // The product is divided only after the sum is scaled, which keeps fractions of a pixel.
        // With W = 10, k = 180 and row offsets from M that add up to 12, sr is 216.
        const int32_t sr = int32_t(k * rs / W) - int32_t(k * uint32_t(M.row));
        const int32_t sc = int32_t(k * cs / W) - int32_t(k * uint32_t(M.col));
        const uint32_t L = pb_sqrt_(uint32_t(sr * sr + sc * sc));
        const uint32_t H = pb_sqrt_(uint32_t((A.row - B.row) * (A.row - B.row) + (A.col - B.col) * (A.col - B.col)));
        // The length must fit in one byte, and the chord must be longer than 18 at step 1 or 36 at
        // step 2. A rejected window is skipped and the next one is still tried.
        if (L > 255 || H <= 18 * t) continue;
        // The vector (100, w) is at right angles to the chord up to rounding, so a1 and a2 are its
        // two opposite normals. The one nearer to the measured offset a0 is taken, and a2 on a
        // tie.
        const int32_t w = (B.row - A.row) * 100 / (A.col - B.col);
        const uint8_t a0 = pb_atan2_(sr, sc), a1 = pb_atan2_(100, w), a2 = pb_atan2_(-100, -w);
        // The cast to a signed byte gives the short way round: a1 = 250 and a0 = 10 differ by 240,
        // which becomes -16, so 16.
        const int d1 = std::abs(int(int8_t(uint8_t(a1 - a0)))), d2 = std::abs(int(int8_t(uint8_t(a2 - a0))));
        const uint8_t dir = d1 < d2 ? a1 : a2;
        out.push_back({(pb_sin_(dir) * int32_t(L)) >> 14, (pb_cos_(dir) * int32_t(L)) >> 14, uint8_t(L)});
    }
    return out;
}

// Follows a ridge (value 0) from an end and erases it on the way, so the caller's skeleton changes
// and later traces cannot use the same points again.
std::vector<bal_ridge_point> direct_trace(Bytes &skel, int rows, int cols, int y, int x) {
    const auto ridge = [&](int r, int c) {
        return r >= 0 && c >= 0 && r < rows && c < cols && skel[size_t(r) * cols + c] == 0;
    };
    const int dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1}, dx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    std::vector<bal_ridge_point> points = {{y, x}};
    for (;;) {
        // Cleared before the neighbours are counted; otherwise the next point would see this one
        // as a second neighbour and take it for a fork.
        skel[size_t(y) * cols + x] = 255;
        int n = 0, next = -1;
        for (int d = 0; d < 8; ++d)
            if (ridge(y + dy[d], x + dx[d])) {
                ++n;
                if (next < 0) next = d;
            }
        // At a fork the point is dropped and the crowded pixels around it are cleared, which cuts
        // the branches apart so that later visits can start on them. Clearing happens in place, so
        // an earlier removal lowers the counts of the pixels after it.
        if (n > 1) {
            points.pop_back();
            for (int r = y - 1; r <= y + 1; ++r)
                for (int c = x - 1; c <= x + 1; ++c) {
                    if (r < 0 || c < 0 || r >= rows || c >= cols) continue;
                    int block = 0;
                    for (int rr = r - 1; rr <= r + 1; ++rr)
                        for (int cc = c - 1; cc <= c + 1; ++cc) block += ridge(rr, cc);
                    if (block > 2) skel[size_t(r) * cols + c] = 255;
                }
            return points;
        }
        if (next < 0) return points;
        y += dy[next];
        x += dx[next];
        points.push_back({y, x});
    }
}

// The ring scan, the tracing and the summary.
std::vector<uint8_t> direct_curvature(Bytes skel, int rows, int cols, bool half) {
    // W is both the window length and the number of the last ring. Images too small for a window
    // of 2 get the same default as those without vectors.
    const uint32_t t = half ? 1 : 2, W = uint32_t(std::min(rows / 2, cols / 2));
    if (W <= 1) return {0, 128, 0, 255};
    std::vector<bal_curvature_vector> all;
    const auto ridge = [&](int y, int x) {
        return y >= 0 && x >= 0 && y < rows && x < cols && skel[size_t(y) * cols + x] == 0;
    };
    const auto visit = [&](int y, int x) {
        if (!ridge(y, x)) return;
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) n += ridge(y + dy, x + dx);
        // The count includes the pixel itself, so 2 means exactly one neighbour, a ridge end.
        // Isolated pixels and closed loops start no trace.
        if (n != 2) return;
        const auto v = direct_vectors(direct_trace(skel, rows, cols, y, x), W, t);
        all.insert(all.end(), v.begin(), v.end());
    };
    // Rings go inwards from one pixel inside the border: side columns first, then the rows between
    // them. The order matters, because a trace erases its ridge and the end met first decides
    // where the windows fall. At 180 x 160, W is 80 and the last ring has columns 79 and 80, rows
    // 79 to 100.
    for (int c = 2; c <= int(W); ++c) {
        for (int y = c - 1; y <= rows - c; ++y) visit(y, c - 1);
        for (int y = c - 1; y <= rows - c; ++y) visit(y, cols - c);
        for (int x = c; x <= cols - c - 1; ++x) visit(c - 1, x);
        for (int x = c; x <= cols - c - 1; ++x) visit(rows - c, x);
    }
    if (all.empty()) return {0, 128, 0, 255};
    const int64_t v = int64_t(all.size());
    int64_t rs = 0, cs = 0, ls = 0;
    for (const auto &x : all) {
        rs += x.row;
        cs += x.col;
        ls += x.length;
    }
    // The mean of the lengths, not the length of the summed vector: opposite vectors cancel in the
    // direction but still count here.
    const int64_t mean_length = ls / v;
    const uint8_t mean_dir = rs || cs ? pb_atan2_(int32_t(rs), int32_t(cs)) : 0;
    int64_t e2 = 0, l2 = 0;
    for (const auto &x : all) {
        const uint8_t own = x.row || x.col ? pb_atan2_(x.row, x.col) : 0;
        // The difference is taken the short way round: a mean of 250 and an own direction of 4
        // give 246, which is -10.
        const int64_t e = int8_t(uint8_t(mean_dir - own));
        e2 += e * e;
        l2 += (mean_length - x.length) * (mean_length - x.length);
    }
    // Mean direction, its root mean square deviation, mean length and its deviation, in the order
    // of the record's bytes.
    return {mean_dir, uint8_t(pb_sqrt_(uint32_t(e2 / v))), uint8_t(mean_length), uint8_t(pb_sqrt_(uint32_t(l2 / v)))};
}

}  // namespace

TEST(SingularPointsDirect, TemplatesAreTheNearestIntegers) {
    // The direction of a pure core or delta field depends on every template entry; compare on
    // fields whose centre lies off the pixel grid in many ways.
    std::mt19937 rng(1);
    for (int trial = 0; trial < 60; ++trial) {
        const int rows = 15, cols = 15;
        const double cy = 7 + (rng() % 100) / 100.0, cx = 7 + (rng() % 100) / 100.0;
        const double turn = (rng() % 628) / 100.0, sign = trial % 2 ? 1 : -1;  // core or delta
        Bytes o(size_t(rows) * cols);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                o[size_t(y) * cols + x] =
                    halvo::test::orientation_to_byte(turn + sign * std::atan2(y - cy, x - cx) / 2);
        // One quality above 40 everywhere lets every inner pixel take part and leaves the hits in
        // scan order.
        const Bytes q(o.size(), 90);
        const auto want = direct_search(o, q, rows, cols, 16);
        std::vector<bal_singularity> got(16);
        uint32_t count = 0;
        ASSERT_EQ(bal_find_singularities_poincare(o.data(), q.data(), rows, cols, got.data(), &count, 16), BAL_OK);
        ASSERT_EQ(count, want.size()) << "trial " << trial;
        // Two empty lists would agree without testing an angle.
        ASSERT_GT(count, 0u);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(got[i].index, want[i].index);
            EXPECT_EQ(got[i].kind, want[i].kind);
            EXPECT_EQ(got[i].angle, want[i].angle) << "trial " << trial;
        }
    }
}

// Random orientation fields are full of singular pixels: the marks, the capacity and the
// stable order by quality all come into play.
TEST(SingularPointsDirect, SearchOnRandomAndSyntheticFields) {
    std::mt19937 rng(4);
    std::vector<std::pair<Bytes, Bytes>> fields;
    std::vector<std::pair<int, int>> sizes;
    for (int trial = 0; trial < 20; ++trial) {
        // Sizes run from 3 to 42; at 3 x 3 a single pixel has a full ring.
        const int rows = 3 + int(rng() % 40), cols = 3 + int(rng() % 40);
        Bytes o(size_t(rows) * cols), q(o.size());
        for (auto &v : o) v = uint8_t(64 + rng() % 128);
        for (auto &v : q) v = uint8_t(30 + rng() % 8 * 10);  // ties, and some at 40 or less
        fields.push_back({o, q});
        sizes.push_back({rows, cols});
    }
    for (halvo::test::Flow flow : {halvo::test::Flow::Loop, halvo::test::Flow::Whorl}) {
        halvo::test::PrintParams p;
        p.rows = 160;
        p.cols = 150;
        p.flow = flow;
        const auto print = halvo::test::synthetic_print(p);
        Bytes q(size_t(p.rows) * p.cols);
        // Inside the mask the qualities run from 41 to 90, just above the limit; outside, 0 rules
        // the pixel out.
        for (size_t i = 0; i < q.size(); ++i) q[i] = print.truth.mask[i] ? uint8_t(41 + i % 50) : 0;
        fields.push_back({halvo::test::orientation_image(print.truth, p.rows, p.cols, 2), q});
        sizes.push_back({p.rows, p.cols});
    }
    for (size_t f = 0; f < fields.size(); ++f) {
        const auto &[o, q] = fields[f];
        const auto [rows, cols] = sizes[f];
        // 3 fills up early on busy fields and so tests which hits are kept.
        for (uint32_t capacity : {16u, 3u, 200u}) {
            SCOPED_TRACE(testing::Message() << "field " << f << ", capacity " << capacity);
            const auto want = direct_search(o, q, rows, cols, capacity);
            std::vector<bal_singularity> got(capacity);
            uint32_t count = 0;
            ASSERT_EQ(bal_find_singularities_poincare(o.data(), q.data(), rows, cols, got.data(), &count, capacity),
                      BAL_OK);
            ASSERT_EQ(count, want.size());
            for (uint32_t i = 0; i < count; ++i) {
                EXPECT_EQ(got[i].index, want[i].index) << i;
                EXPECT_EQ(got[i].kind, want[i].kind) << i;
                EXPECT_EQ(got[i].angle, want[i].angle) << i;
            }
        }
    }
}

TEST(SingularPointsDirect, CurvatureVectorsOfRandomWalks) {
    std::mt19937 rng(8);
    for (int trial = 0; trial < 200; ++trial) {
        // A wandering ridge: steps to one of the three neighbours ahead of a slowly turning
        // heading, rows and columns kept positive.
        std::vector<bal_ridge_point> p;
        int r = 200, c = 200, heading = int(rng() % 8);
        const int n = 1 + int(rng() % 300);
        const int dr[8] = {-1, -1, 0, 1, 1, 1, 0, -1}, dc[8] = {0, 1, 1, 1, 0, -1, -1, -1};
        for (int i = 0; i < n; ++i) {
            p.push_back({r, c});
            // Adding 7 modulo 8 turns back by one direction.
            if (rng() % 6 == 0) heading = (heading + (rng() % 2 ? 1 : 7)) % 8;
            // Gives the heading or one of the two directions beside it, since 7, 8 and 9 are -1, 0
            // and 1 modulo 8.
            const int d = (heading + int(rng() % 3) + 7) % 8;
            r += dr[d];
            c += dc[d];
        }
        // Windows of 2 to 61 points against walks of 1 to 300 include walks shorter than the
        // window and windows whose chord is too short, where both sides must give nothing.
        const uint32_t W = 2 + rng() % 60, t = 1 + rng() % 2;
        const auto want = direct_vectors(p, W, t);
        Vectors got;
        ASSERT_EQ(bal_calculate_curvature_vectors(p.data(), uint32_t(p.size()), W, t, &got), BAL_OK);
        ASSERT_EQ(got.count, want.size()) << "trial " << trial;
        for (uint32_t i = 0; i < got.count; ++i) {
            EXPECT_EQ(got.vectors[i].row, want[i].row);
            EXPECT_EQ(got.vectors[i].col, want[i].col);
            EXPECT_EQ(got.vectors[i].length, want[i].length);
        }
    }
}

TEST(SingularPointsDirect, RidgeCurvatureSummary) {
    struct Case {
        Bytes skel;
        int rows, cols;
    };
    std::vector<Case> cases;
    // Synthetic prints binarised at their mid grey (ridges, then valleys) and thinned.
    for (halvo::test::Flow flow : {halvo::test::Flow::Loop, halvo::test::Flow::Whorl, halvo::test::Flow::Arch}) {
        halvo::test::PrintParams p;
        p.rows = 180;
        p.cols = 160;
        p.flow = flow;
        const auto print = halvo::test::synthetic_print(p);
        for (bool ridges : {true, false}) {
            // Starts as background, and the loops below leave the outermost pixels so.
            Bytes plane(print.pixels.size(), 1);
            for (int y = 1; y + 1 < p.rows; ++y)
                for (int x = 1; x + 1 < p.cols; ++x) {
                    const size_t i = size_t(y) * p.cols + x;
                    plane[i] = (print.pixels[i] < 128) == ridges && print.truth.mask[i] ? 0 : 1;
                }
            // Row pointers into plane: the thinning works through them, and plane is then stored
            // as the skeleton.
            std::vector<uint8_t *> rows_of(static_cast<size_t>(p.rows));
            bal_images_1D_to_2D(plane.data(), p.rows, p.cols, rows_of.data());
            EXPECT_EQ(bal_contour_thin(rows_of.data(), p.rows, p.cols), BAL_OK);
            cases.push_back({plane, p.rows, p.cols});
        }
    }
    for (const Case &k : cases) {
        for (bool half : {false, true}) {
            SCOPED_TRACE(testing::Message() << k.rows << " x " << k.cols << (half ? ", half resolution" : ""));
            const std::vector<uint8_t> want = direct_curvature(k.skel, k.rows, k.cols, half);
            minutiastruct record{};
            // This flag must go with the half argument of the reference, which then steps its
            // windows by 1 instead of 2.
            record.flags = half ? 0x1000 : 0;
            bal_processed_image image{};
            image.rows = uint16_t(k.rows);
            image.cols = uint16_t(k.cols);
            // The library gets its own copy, so that both resolutions start from the same
            // skeleton; the reference takes its argument by value for the same reason.
            Bytes skel = k.skel;
            ASSERT_EQ(bal_extract_ridge_curvature(&image, skel.data(), &record), BAL_OK);
            EXPECT_EQ(std::vector<uint8_t>(record.ridge_curvature, record.ridge_curvature + 4), want);
            EXPECT_NE(want, (std::vector<uint8_t>{0, 128, 0, 255}));  // something was measured
        }
    }
}
