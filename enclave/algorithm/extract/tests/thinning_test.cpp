#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "../detail/contour_thin.h"
#include "bal_binarize.h"
#include "bal_image.h"
#include "bal_normalize.h"
#include "bal_thinning.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "plane_text.h"

using halvo::test::plane;
using halvo::test::TextPlane;

TEST(RemoveSkeletonPixel, LowersCountsAndRecountsTwos) {
    struct Case {
        const char *what;
        TextPlane skeleton, counts;
        int row, col;
        TextPlane skeleton_after, counts_after;
    } cases[] = {
        // Middle of a three-pixel line: the ends had one neighbour each and are left with none.
        {"three-pixel line", plane({".....", ".###.", "....."}), plane({"00000", "01210", "00000"}), 1, 2,
         plane({".....", ".#.#.", "....."}), plane({"00000", "00000", "00000"})},
        // A 2 is recounted (a marker of the detector: its pixel is left with one neighbour), a 3
        // lowered; a skeleton pixel with count 0 and background pixels are left alone.
        {"recount and lower", plane({"......", ".###..", ".#.#..", "......"}),
         plane({"000000", "012200", "000300", "000000"}), 1, 2, plane({"......", ".#.#..", ".#.#..", "......"}),
         plane({"000000", "000100", "000200", "000000"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextPlane s = c.skeleton, n = c.counts;
        bal_remove_skeleton_pixel(s.px.data(), n.px.data(), uint32_t(s.cols), uint32_t(c.row), uint32_t(c.col));
        EXPECT_EQ(s, c.skeleton_after);
        EXPECT_EQ(n, c.counts_after);
    }
}

TEST(RemoveSkeletonPixel, RefusesPixelsOnTheFrame) {
    const TextPlane skeleton = plane({"###", "###", "###"}), counts = plane({"333", "333", "333"});
    for (auto [row, col] : {std::pair{0u, 1u}, {1u, 0u}, {1u, 2u}, {1u, 7u}}) {
        TextPlane s = skeleton, n = counts;
        bal_remove_skeleton_pixel(s.px.data(), n.px.data(), 3, row, col);
        EXPECT_EQ(s, skeleton);
        EXPECT_EQ(n, counts);
    }
}

namespace {

// Row pointers of a text plane, thinned in place.
int32_t thin(TextPlane &p) {
    std::vector<uint8_t *> rows(size_t(p.rows));
    bal_images_1D_to_2D(p.px.data(), uint32_t(p.rows), uint32_t(p.cols), rows.data());
    return bal_contour_thin(rows.data(), uint32_t(p.rows), uint32_t(p.cols));
}

TextPlane thinned(TextPlane p) {
    EXPECT_EQ(thin(p), BAL_OK);
    return p;
}

bool is_object(const TextPlane &p, int y, int x) {
    return y >= 0 && x >= 0 && y < p.rows && x < p.cols && p.at(y, x) == 0;
}

// Connected regions, labelled 1, 2, ... (0 elsewhere): object pixels with 8-connectivity, or
// background with 4-connectivity (the holes and the outside). Thinning must keep both.
std::vector<int> labels(const TextPlane &p, bool object, int *count) {
    std::vector<int> label(p.px.size());
    *count = 0;
    std::vector<std::pair<int, int>> stack;
    for (int y0 = 0; y0 < p.rows; ++y0)
        for (int x0 = 0; x0 < p.cols; ++x0) {
            if (label[size_t(y0) * p.cols + x0] || is_object(p, y0, x0) != object) continue;
            ++*count;
            stack.assign(1, {y0, x0});
            label[size_t(y0) * p.cols + x0] = *count;
            while (!stack.empty()) {
                auto [y, x] = stack.back();
                stack.pop_back();
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (!object && dy && dx) continue;
                        const int yy = y + dy, xx = x + dx;
                        if (yy < 0 || xx < 0 || yy >= p.rows || xx >= p.cols) continue;
                        if (label[size_t(yy) * p.cols + xx] || is_object(p, yy, xx) != object) continue;
                        label[size_t(yy) * p.cols + xx] = *count;
                        stack.push_back({yy, xx});
                    }
            }
        }
    return label;
}

int regions(const TextPlane &p, bool object) {
    int count = 0;
    labels(p, object, &count);
    return count;
}

// Properties every skeleton keeps: only 0 and 1, inside the object, no 2 x 2 block of object
// pixels, the same object and background regions, and a second thinning changes nothing.
void expect_skeleton_of(const TextPlane &object, const TextPlane &skeleton) {
    for (size_t i = 0; i < skeleton.px.size(); ++i) {
        ASSERT_LE(skeleton.px[i], 1) << "pixel " << i;
        if (skeleton.px[i] == 0) {
            ASSERT_EQ(object.px[i], 0) << "pixel " << i << " outside the object";
        }
    }
    int blocks = 0;
    for (int y = 0; y + 1 < skeleton.rows; ++y)
        for (int x = 0; x + 1 < skeleton.cols; ++x)
            blocks += is_object(skeleton, y, x) && is_object(skeleton, y, x + 1) && is_object(skeleton, y + 1, x) &&
                      is_object(skeleton, y + 1, x + 1);
    EXPECT_EQ(blocks, 0) << "2 x 2 blocks left";
    EXPECT_EQ(regions(skeleton, true), regions(object, true)) << "object regions";
    EXPECT_EQ(regions(skeleton, false), regions(object, false)) << "background regions";
    EXPECT_EQ(thinned(skeleton), skeleton) << "not idempotent";
}

// Ridge plane of a grey image: 0 below the threshold, with a one-pixel background frame.
TextPlane threshold(const std::vector<uint8_t> &grey, int rows, int cols, int t) {
    TextPlane p;
    p.rows = rows;
    p.cols = cols;
    p.px.resize(grey.size());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const bool frame = y == 0 || x == 0 || y == rows - 1 || x == cols - 1;
            p.at(y, x) = !frame && grey[size_t(y) * cols + x] < t ? 0 : 1;
        }
    return p;
}

}  // namespace

TEST(ContourThin, ThinShapesAreKept) {
    const TextPlane cases[] = {
        // A line on an odd row is never seeded.
        plane({"..........", "..........", "..........", ".#######..", ".........."}),
        // A lone pixel on an even row: seeded, its chain is one code, its pattern 0 is kept.
        plane({".....", ".....", "..#..", ".....", "....."}),
        // One-pixel lines: ends with a single neighbour, middles with two that do not touch.
        plane({"..........", "..........", ".#######..", "..........", ".........."}),
        plane({"......", "..#...", "..#...", "..#...", "..#...", "..#...", "......"}),
        plane({"........", ".#......", "..#.....", "...#....", "....#...", ".....#..", "........"}),
        plane({"........", "......#.", ".....#..", "....#...", "...#....", "..#.....", "........"}),
        // A closed one-pixel loop and a knight's staircase.
        plane({"........", "..###...", ".#...#..", ".#...#..", "..###...", "........"}),
        plane({"..........", ".##.......", "...##.....", ".....##...", ".......##.", ".........."}),
    };
    for (const TextPlane &c : cases) {
        SCOPED_TRACE(halvo::test::text(c));
        EXPECT_EQ(thinned(c), c);
    }
}

TEST(ContourThin, PlanesOfThreeRowsOrFewerAreLeftAlone) {
    for (const TextPlane &c : {plane({"######", "######", "######"}), plane({"#####"}), plane({".###.", ".###."})})
        for (bool fail_memory : {false, true}) {
            halvo::test::AllocHook hook;
            if (fail_memory) hook.fail_at(1, true);
            EXPECT_EQ(thinned(c), c);
            EXPECT_EQ(hook.live(), 0);
        }
}

TEST(ContourThin, SolidShapesThinToCentralLines) {
    struct Case {
        TextPlane in, out;
    } cases[] = {
        // A filled rectangle becomes one straight line along its longer side, on its middle row,
        // shortened at each end by about half the rectangle's height.
        {plane({"............", ".##########.", ".##########.", ".##########.", ".##########.", ".##########.",
                "............"}),
         plane({"............", "............", "............", "...######...", "............", "............",
                "............"})},
        // A T of three-pixel strokes: the bar becomes a staircase (the peeling order shows), the
        // stem one line that meets it.
        {plane({"...........", ".#########.", ".#########.", ".#########.", "....###....", "....###....", "....###....",
                "....###....", "....###....", "..........."}),
         plane({"...........", "...........", "...##..##..", ".##..##....", ".....#.....", ".....#.....", ".....#.....",
                ".....#.....", "...........", "..........."})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(halvo::test::text(c.in));
        const TextPlane out = thinned(c.in);
        EXPECT_EQ(out, c.out);
        expect_skeleton_of(c.in, out);
    }
}

TEST(ContourThin, RingThinsToClosedLoop) {
    // Annulus between radii 4 and 9 around the centre of a 23 x 23 plane.
    TextPlane ring;
    ring.rows = ring.cols = 23;
    ring.px.assign(23 * 23, 1);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 23; ++x) {
            const int d2 = (y - 11) * (y - 11) + (x - 11) * (x - 11);
            if (d2 >= 16 && d2 <= 81) ring.at(y, x) = 0;
        }
    const TextPlane out = thinned(ring);
    expect_skeleton_of(ring, out);
    // A closed loop: every skeleton pixel has exactly two skeleton neighbours.
    for (int y = 1; y + 1 < out.rows; ++y)
        for (int x = 1; x + 1 < out.cols; ++x) {
            if (out.at(y, x) != 0) continue;
            int n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) n += (dy || dx) && out.at(y + dy, x + dx) == 0;
            EXPECT_EQ(n, 2) << "at " << y << "," << x << halvo::test::text(out);
        }
}

TEST(ContourThin, SyntheticRidgesGiveThinConnectedSkeletons) {
    struct Case {
        double theta, wavelength, noise;
        int threshold;
    } cases[] = {{0.0, 9, 0, 128},   {0.5, 7, 10, 140},  {1.2, 11, 15, 110}, {1.57, 12, 5, 128},
                 {2.4, 12, 15, 128}, {0.78, 8, 10, 150}, {2.9, 10, 0, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "theta " << c.theta << " wavelength " << c.wavelength);
        halvo::test::WaveParams w;
        w.theta = c.theta;
        w.wavelength = c.wavelength;
        w.noise_sigma = c.noise;
        w.seed = uint32_t(c.wavelength * 10);
        const TextPlane ridges = threshold(halvo::test::plane_wave(96, 120, w), 96, 120, c.threshold);
        expect_skeleton_of(ridges, thinned(ridges));
    }
    // Curved ridges: concentric rings of period 9 around an off-centre point.
    std::vector<uint8_t> grey(100 * 100);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            grey[size_t(y) * 100 + x] =
                uint8_t(128 - 100 * std::cos(std::hypot(y - 40.3, x - 57.1) * 2 * std::numbers::pi / 9));
    const TextPlane rings = threshold(grey, 100, 100, 128);
    expect_skeleton_of(rings, thinned(rings));
}

// Planes far from ridges (heavy noise) can keep a few 2 x 2 blocks and split off single
// pixels, but thinning still never empties an object, never joins or opens holes, and never
// grows anything.
TEST(ContourThin, NoisyPlanesKeepEveryObjectAndHole) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        halvo::test::WaveParams w;
        w.theta = 0.4 * seed;
        w.noise_sigma = 50;
        w.seed = seed;
        const TextPlane in = threshold(halvo::test::plane_wave(80, 90, w), 80, 90, 128);
        const TextPlane out = thinned(in);
        for (size_t i = 0; i < out.px.size(); ++i) {
            ASSERT_LE(out.px[i], 1);
            if (out.px[i] == 0) {
                ASSERT_EQ(in.px[i], 0);
            }
        }
        EXPECT_GE(regions(out, true), regions(in, true));
        EXPECT_EQ(regions(out, false), regions(in, false));
        int objects = 0;
        const std::vector<int> object = labels(in, true, &objects);
        std::vector<bool> kept(size_t(objects) + 1);
        for (size_t i = 0; i < out.px.size(); ++i)
            if (out.px[i] == 0) kept[size_t(object[i])] = true;
        for (int k = 1; k <= objects; ++k) EXPECT_TRUE(kept[size_t(k)]) << "object " << k << " emptied";
    }
}

namespace {

struct Traced {
    std::vector<uint8_t> chain;
    TextPlane marked;
};

Traced trace(TextPlane p, uint32_t row, uint32_t col, uint32_t state, uint32_t capacity, uint32_t start = 0) {
    std::vector<uint8_t *> rows(size_t(p.rows));
    bal_images_1D_to_2D(p.px.data(), uint32_t(p.rows), uint32_t(p.cols), rows.data());
    std::vector<uint8_t> chain(capacity, 0xEE);
    uint32_t position = start;
    extract_contour(rows.data(), row, col, state, capacity, chain.data(), &position);
    chain.resize(position);
    chain.erase(chain.begin(), chain.begin() + start);
    return {chain, p};
}

}  // namespace

TEST(ExtractContour, ChainCodesOfSmallObjects) {
    const TextPlane square = plane({"......", "......", "..##..", "..##..", "......"});
    const TextPlane line = plane({".......", ".......", "..###..", "......."});
    struct Case {
        const char *what;
        TextPlane in;
        uint32_t row, col, state, capacity;
        std::vector<uint8_t> chain;
    } cases[] = {
        // East 9, south 6, west 1; the move north back into the start is taken off again.
        {"2 x 2 square", square, 2, 2, BAL_TRACE_NE, 64, {5, 9, 6, 1}},
        // A one-pixel line is walked out and back; its middle is listed twice.
        {"three-pixel line", line, 2, 2, BAL_TRACE_NE, 64, {5, 9, 9, 1}},
        {"lone pixel", plane({"...", ".#.", "..."}), 1, 1, BAL_TRACE_NE, 64, {5}},
        {"state that makes no move", square, 2, 2, 3, 64, {5}},
        {"full buffer cuts the chain", square, 2, 2, BAL_TRACE_NE, 3, {5, 9, 6}},
        // The start code takes the last free byte: no move is written beyond the buffer.
        {"one free byte", square, 2, 2, BAL_TRACE_NE, 1, {5}},
        {"buffer already full", square, 2, 2, BAL_TRACE_NE, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Traced t = trace(c.in, c.row, c.col, c.state, c.capacity);
        EXPECT_EQ(t.chain, c.chain);
        // Exactly the pixels walked are marked 2.
        TextPlane expected = c.in;
        int y = int(c.row), x = int(c.col);
        for (uint8_t code : c.chain) {
            y += code % 4 - 1;
            x += code / 4 - 1;
            expected.at(y, x) = 2;
        }
        EXPECT_EQ(t.marked, expected);
    }
    // The chain goes on from the position given.
    EXPECT_EQ(trace(square, 2, 2, BAL_TRACE_NE, 64, 10).chain, (std::vector<uint8_t>{5, 9, 6, 1}));
}

TEST(NeighbourPattern, BitsAndLonePixels) {
    struct Case {
        int dy, dx;
        uint8_t bit;
    } cases[] = {{-1, -1, BAL_NB_NW}, {-1, 0, BAL_NB_N},  {-1, 1, BAL_NB_NE}, {0, -1, BAL_NB_W},
                 {0, 1, BAL_NB_E},    {1, -1, BAL_NB_SW}, {1, 0, BAL_NB_S},   {1, 1, BAL_NB_SE}};
    static_assert(BAL_NB_NW == 128 && BAL_NB_SE == 1);
    for (const Case &c : cases) {
        for (uint8_t value : {0, 2}) {  // a contour mark counts as object
            TextPlane p = plane({"...", "...", "..."});
            std::vector<uint8_t *> rows(3);
            bal_images_1D_to_2D(p.px.data(), 3, 3, rows.data());
            EXPECT_EQ(is_single_island(rows.data(), 1, 1), 0) << "background pixel";
            p.at(1, 1) = value;
            EXPECT_EQ(get_pattern(rows.data(), 1, 1), 0);
            EXPECT_EQ(is_single_island(rows.data(), 1, 1), 1);
            p.at(1 + c.dy, 1 + c.dx) = value;
            EXPECT_EQ(get_pattern(rows.data(), 1, 1), c.bit);
            EXPECT_EQ(is_single_island(rows.data(), 1, 1), 0);
        }
    }
}

namespace {

// A plane whose rows are separate allocations, so that a read beside a row or above the
// first is caught by the address sanitizer.
struct SplitPlane {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t *> pointers;

    explicit SplitPlane(const TextPlane &p) {
        for (int y = 0; y < p.rows; ++y) rows.emplace_back(p.px.begin() + y * p.cols, p.px.begin() + (y + 1) * p.cols);
        for (auto &r : rows) pointers.push_back(r.data());
    }
    TextPlane joined() const {
        TextPlane p;
        p.rows = int(rows.size());
        p.cols = int(rows[0].size());
        for (const auto &r : rows) p.px.insert(p.px.end(), r.begin(), r.end());
        return p;
    }
};

TextPlane thinned_split(const TextPlane &p) {
    SplitPlane s(p);
    EXPECT_EQ(bal_contour_thin_scale(s.pointers.data(), uint32_t(p.rows), uint32_t(p.cols), 2), BAL_OK);
    return s.joined();
}

// The plane inside a one-pixel background frame.
TextPlane with_frame(const TextPlane &p) {
    TextPlane f;
    f.rows = p.rows + 2;
    f.cols = p.cols + 2;
    f.px.assign(size_t(f.rows) * f.cols, 1);
    for (int y = 0; y < p.rows; ++y)
        for (int x = 0; x < p.cols; ++x) f.at(y + 1, x + 1) = p.at(y, x);
    return f;
}

TextPlane wave_plane(int rows, int cols, double theta, double noise, uint32_t seed) {
    halvo::test::WaveParams w;
    w.theta = theta;
    w.noise_sigma = noise;
    w.seed = seed;
    const std::vector<uint8_t> grey = halvo::test::plane_wave(rows, cols, w);
    TextPlane p;
    p.rows = rows;
    p.cols = cols;
    for (uint8_t g : grey) p.px.push_back(g < 128 ? 0 : 1);
    return p;
}

}  // namespace

TEST(ContourThin, ObjectsOnTheOutermostPixelsAreThinnedInsideThePlane) {
    // Ridges run off every side: contours follow the plane's edge as if it were framed.
    for (double theta : {0.0, 0.7, 1.57, 2.2}) {
        SCOPED_TRACE(theta);
        const TextPlane in = wave_plane(40, 52, theta, 20, 5);
        const TextPlane out = thinned_split(in);
        for (size_t i = 0; i < out.px.size(); ++i) {
            ASSERT_LE(out.px[i], 1);
            if (out.px[i] == 0) {
                ASSERT_EQ(in.px[i], 0);
            }
        }
        EXPECT_EQ(regions(with_frame(out), false), regions(with_frame(in), false));
    }
    // An object on the frame that no contour reaches changes nothing else: the plane takes
    // the guarded path and gives what the framed plane gives.
    TextPlane framed = wave_plane(40, 52, 0.9, 10, 3);
    for (int y = 0; y < framed.rows; ++y)
        for (int x = 0; x < framed.cols; ++x)
            if (y < 2 || x < 2 || y >= framed.rows - 2 || x >= framed.cols - 2) framed.at(y, x) = 1;
    TextPlane marked = framed;
    marked.at(0, 20) = 0;
    TextPlane expected = thinned_split(framed);
    expected.at(0, 20) = 0;
    EXPECT_EQ(thinned_split(marked), expected);
}

TEST(ContourThin, OutlinesLongerThan16BitsAreThinnedWhole) {
    // A comb: 3-row teeth 2 rows apart off a 3-column spine; its one outline runs to about
    // 100 000 codes.
    TextPlane comb;
    comb.rows = comb.cols = 512;
    comb.px.assign(size_t(512) * 512, 1);
    for (int y = 2; y < 510; ++y)
        for (int x = 2; x < 510; ++x)
            if (x < 5 || (y - 2) % 5 < 3) comb.at(y, x) = 0;
    const TextPlane out = thinned(comb);
    for (size_t i = 0; i < out.px.size(); ++i) ASSERT_LE(out.px[i], 1) << "pixel " << i << " left marked";
    // Every tooth keeps a line of nearly its full length.
    for (int tooth = 0; tooth < 100; ++tooth) {
        int length = 0;
        for (int x = 5; x < 510; ++x) length += out.at(3 + 5 * tooth, x) == 0;
        ASSERT_GE(length, 500) << "tooth " << tooth;
    }
    EXPECT_EQ(regions(out, true), 1);
    EXPECT_EQ(regions(out, false), regions(comb, false));
}

TEST(ContourThin, NoMemoryReleasesEverythingAndKeepsThePlane) {
    // Noisy ridges above, a field of 2 x 2 blobs below: several hundred contours, so the record
    // store grows more than once.
    TextPlane in = wave_plane(120, 120, 0.3, 40, 9);
    for (int y = 0; y < in.rows; ++y)
        for (int x = 0; x < in.cols; ++x) {
            const bool frame = y == 0 || x == 0 || y == in.rows - 1 || x == in.cols - 1;
            if (frame || y >= 60) in.at(y, x) = frame || (y % 4 > 1 || x % 4 > 1) ? 1 : 0;
        }
    const TextPlane reference = thinned(in);
    long runs = 0;
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        ++runs;
        TextPlane p = in;
        const int32_t rc = thin(p);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        EXPECT_EQ(p, rc ? in : reference);
    });
    EXPECT_GE(runs, 4) << "the chain buffer and at least two record allocations";
}

TEST(ContourThin, ChainBufferCutsAreTheSameInBothForms) {
    // The flat form (pattern image, resumable walks) must cut contours where the row-pointer
    // form does: every chain buffer size from 1 code to the plane's size, on ridges with spurs.
    const TextPlane in = threshold(halvo::test::plane_wave(30, 36,
                                                           [] {
                                                               halvo::test::WaveParams w;
                                                               w.theta = 0.8;
                                                               w.wavelength = 7;
                                                               w.noise_sigma = 30;
                                                               return w;
                                                           }()),
                                   30, 36, 128);
    auto run = [&](uint32_t capacity, bool flat) {
        TextPlane p = in;
        std::vector<uint8_t *> rows(size_t(p.rows));
        bal_images_1D_to_2D(p.px.data(), uint32_t(p.rows), uint32_t(p.cols), rows.data());
        EXPECT_EQ(halvo::detail::contour_thin(rows.data(), uint32_t(p.rows), uint32_t(p.cols), capacity, flat), BAL_OK);
        return p;
    };
    for (uint32_t capacity = 1; capacity <= uint32_t(in.px.size()); ++capacity) {
        const TextPlane flat = run(capacity, true);
        ASSERT_EQ(flat, run(capacity, false)) << "capacity " << capacity;
        for (uint8_t v : flat.px) ASSERT_LE(v, 1) << "capacity " << capacity;
    }
}

TEST(ContourThin, DevPrintsBinariseAndThinWithinTheirPlanes) {
    // One print of each database, locally normalised and binarised as the pipeline binarises
    // (every block with some contrast counts as finger); then both planes thinned.
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    constexpr uint32_t kBlock = 12;
    for (const char *db : {"FVC2000_DB2_B", "FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2002_DB4_B", "FVC2004_DB3_B"}) {
        SCOPED_TRACE(db);
        halvo::test::GreyImage grey;
        const std::string path = halvo::test::fvc_image_path(db, 101, 1);
        if (path.empty() || !halvo::test::read_pgm(path, grey)) continue;
        const uint32_t rows = uint32_t(grey.rows) / kBlock * kBlock, cols = uint32_t(grey.cols) / kBlock * kBlock;
        const uint32_t br = rows / kBlock, bc = cols / kBlock;
        std::vector<uint8_t> px(size_t(rows) * cols), norm(px.size()), mask(size_t(br) * bc, 0);
        for (uint32_t y = 0; y < rows; ++y)
            std::copy_n(&grey.pixels[size_t(y) * grey.cols], cols, &px[size_t(y) * cols]);
        for (uint32_t b = 0; b < br * bc; ++b) {
            uint8_t low = 255, high = 0;
            for (uint32_t y = 0; y < kBlock; ++y)
                for (uint32_t x = 0; x < kBlock; ++x) {
                    const uint8_t v = px[size_t(b / bc * kBlock + y) * cols + b % bc * kBlock + x];
                    low = std::min(low, v);
                    high = std::max(high, v);
                }
            mask[b] = high - low > 60;
        }
        ASSERT_EQ(bal_normalize_locally(px.data(), int32_t(rows), int32_t(cols), mask.data(), kBlock, int32_t(br),
                                        int32_t(bc), 150, 120, norm.data()),
                  BAL_OK);
        std::vector<int8_t> image(px.size());
        std::vector<uint8_t> weights(px.size(), 0);
        for (size_t i = 0; i < px.size(); ++i) {
            image[i] = int8_t(std::clamp(int(norm[i]) - 150, -128, 127));
            const size_t y = i / cols, x = i % cols;
            if (y < br * kBlock && x < bc * kBlock && mask[y / kBlock * bc + x / kBlock]) weights[i] = 60;
        }
        TextPlane ridge{int(rows), int(cols), std::vector<uint8_t>(px.size())}, valley = ridge;
        ASSERT_EQ(bal_binarize_local_histogram_threshold(image.data(), weights.data(), rows, cols, mask.data(), kBlock,
                                                         47, ridge.px.data(), valley.px.data()),
                  BAL_OK);
        bal_binarize_remove_edges(ridge.px.data(), valley.px.data(), rows, cols, 1, cols + 1 - bc * kBlock, 1,
                                  rows + 1 - br * kBlock);
        bal_binarize_remove_dots(ridge.px.data(), valley.px.data(), weights.data(), rows, cols);
        for (const TextPlane *in : {&ridge, &valley}) {
            const TextPlane out = thinned(*in);
            int objects = 0;
            const std::vector<int> object = labels(*in, true, &objects);
            std::vector<bool> kept(size_t(objects) + 1);
            for (size_t i = 0; i < out.px.size(); ++i) {
                ASSERT_LE(out.px[i], 1);
                if (out.px[i] == 0) {
                    ASSERT_EQ(in->px[i], 0);
                    kept[size_t(object[i])] = true;
                }
            }
            for (int k = 1; k <= objects; ++k) EXPECT_TRUE(kept[size_t(k)]) << "object " << k << " emptied";
        }
    }
}
