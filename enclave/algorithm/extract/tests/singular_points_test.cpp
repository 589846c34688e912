#include "bal_singular_points.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bal_image.h"
#include "bal_orientation.h"
#include "bal_scale.h"
#include "halvo_front_end.h"
#include "halvo_reference_singular.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"

namespace {

using halvo::test::Flow;
using halvo::test::PrintParams;
using halvo::test::SyntheticPrint;

// 3 x 3 orientation image whose ring (north-west, north, north-east, east, south-east, south,
// south-west, west) holds the given values.
std::vector<uint8_t> ring_image(const std::array<uint8_t, 8> &ring) {
    std::vector<uint8_t> o(9, 100);
    const int at[8] = {0, 1, 2, 5, 8, 7, 6, 3};
    for (int i = 0; i < 8; ++i) o[at[i]] = ring[i];
    return o;
}

TEST(ClassifySingularity, PoincareClasses) {
    struct Case {
        const char *name;
        std::array<uint8_t, 8> ring;
        uint8_t kind;
    };
    const Case cases[] = {
        {"uniform", {100, 100, 100, 100, 100, 100, 100, 100}, BAL_SINGULAR_PLAIN},
        {"small wobble", {100, 110, 95, 120, 100, 90, 105, 100}, BAL_SINGULAR_PLAIN},
        // Steps of 16 and a last step of -112 + 128: half a turn.
        {"core", {64, 80, 96, 112, 128, 144, 160, 176}, BAL_SINGULAR_CORE},
        {"delta", {176, 160, 144, 128, 112, 96, 80, 64}, BAL_SINGULAR_DELTA},
        // Steps of 32, two of them -96 + 128: a full turn.
        {"whorl", {64, 96, 128, 160, 64, 96, 128, 160}, BAL_SINGULAR_WHORL},
        // Steps of -32 all round: minus a full turn, no class.
        {"double delta", {64, 160, 128, 96, 64, 160, 128, 96}, BAL_SINGULAR_NONE},
        // A step of exactly 64 is not folded: 64 + 64 = 128.
        {"quarter steps", {64, 128, 128, 128, 128, 128, 128, 128}, BAL_SINGULAR_PLAIN},
        // Orientations of the whole byte range fold too (o and o + 128 are one orientation).
        {"folded", {0, 144, 32, 176, 64, 208, 96, 240}, BAL_SINGULAR_CORE},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> o = ring_image(c.ring);
        EXPECT_EQ(bal_classify_singularity(o.data(), 3, 4), c.kind) << c.name;
    }
}

// Orientation image (the extractor's pixel units) of the zero-pole field of the given cores
// and deltas: normal angle = half the sum of the arguments to the cores minus the deltas.
std::vector<uint8_t> zero_pole(int rows, int cols, const std::vector<std::pair<double, double>> &cores,
                               const std::vector<std::pair<double, double>> &deltas) {
    std::vector<uint8_t> o(size_t(rows) * cols);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            double a = 0;
            for (auto [cy, cx] : cores) a += std::atan2(y - cy, x - cx) / 2;
            for (auto [dy, dx] : deltas) a -= std::atan2(y - dy, x - dx) / 2;
            o[size_t(y) * cols + x] = halvo::test::orientation_to_byte(a);
        }
    }
    return o;
}

std::vector<bal_singularity> find(const std::vector<uint8_t> &o, const std::vector<uint8_t> &q, int rows, int cols,
                                  uint32_t capacity = 16) {
    std::vector<bal_singularity> list(capacity);
    uint32_t count = 99;
    EXPECT_EQ(bal_find_singularities_poincare(o.data(), q.data(), rows, cols, list.data(), &count, capacity), BAL_OK);
    list.resize(count);
    return list;
}

// A core between four pixels is enclosed by the rings of all four: the pixel found first marks
// its row neighbours and the pixels below it, so one candidate remains. Quality must exceed 40.
TEST(FindSingularitiesPoincare, OneCandidatePerPointAndQualityGate) {
    const int rows = 21, cols = 21;
    const std::vector<uint8_t> o = zero_pole(rows, cols, {{10.5, 10.5}}, {});
    std::vector<uint8_t> q(size_t(rows) * cols, 41);
    const auto found = find(o, q, rows, cols);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].index, 10u * cols + 10);
    EXPECT_EQ(found[0].kind, BAL_SINGULAR_CORE);
    // Its neighbour to the right and the two below are cores as well.
    for (uint32_t i : {10u * cols + 11, 11u * cols + 10, 11u * cols + 11})
        EXPECT_EQ(bal_classify_singularity(o.data(), cols, i), BAL_SINGULAR_CORE);
    std::fill(q.begin(), q.end(), 40);
    EXPECT_TRUE(find(o, q, rows, cols).empty());
    // Too small to hold an interior pixel.
    EXPECT_TRUE(find(o, q, 2, cols).empty());
}

// Six cores of distinct quality: the list comes out by quality, the conversion keeps the four
// best; a capacity of 3 keeps the first three of the scan.
TEST(FindSingularitiesPoincare, SortsByQualityAndConvertKeepsFour) {
    const int rows = 60, cols = 200;
    std::vector<std::pair<double, double>> cores;
    for (int i = 0; i < 6; ++i) cores.push_back({30.5, 15.5 + 33 * i});
    // Deltas far outside balance the field so that only the cores turn it.
    std::vector<std::pair<double, double>> deltas;
    for (int i = 0; i < 6; ++i) deltas.push_back({-500.0, 15.5 + 33 * i});
    const std::vector<uint8_t> o = zero_pole(rows, cols, cores, deltas);
    const uint8_t quality_of[6] = {50, 90, 60, 99, 70, 80};
    std::vector<uint8_t> q(size_t(rows) * cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) q[size_t(y) * cols + x] = quality_of[std::min(x / 33, 5)];
    const auto found = find(o, q, rows, cols);
    ASSERT_EQ(found.size(), 6u);
    const int order[6] = {3, 1, 5, 4, 2, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(found[i].index % cols, uint32_t(15 + 33 * order[i])) << i;
    bal_ref_points core_block{}, delta_block{};
    bal_convert_singularities(found.data(), uint32_t(found.size()), cols, &core_block, &delta_block);
    ASSERT_EQ(core_block.count, 4);
    EXPECT_EQ(delta_block.count, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(core_block.points[i].x, 15 + 33 * order[i]);
        EXPECT_EQ(core_block.points[i].y, 30);
        EXPECT_EQ(core_block.points[i].angle_valid, 1u);
    }
    const auto first = find(o, q, rows, cols, 3);
    ASSERT_EQ(first.size(), 3u);
    // The scan found cores 0, 1, 2; sorted by quality: 1 (90), 2 (60), 0 (50).
    EXPECT_EQ(first[0].index % cols, 48u);
    EXPECT_EQ(first[1].index % cols, 81u);
    EXPECT_EQ(first[2].index % cols, 15u);
}

TEST(ConvertSingularities, LimitsAndAngles) {
    const uint32_t cols = 100;
    const bal_singularity list[] = {
        {5 * cols + 7, BAL_SINGULAR_DELTA, 200}, {6 * cols + 1, BAL_SINGULAR_CORE, 10},
        {7 * cols + 2, BAL_SINGULAR_WHORL, 20},  {8 * cols + 3, BAL_SINGULAR_PLAIN, 30},
        {9 * cols + 4, BAL_SINGULAR_DELTA, 0},   {1 * cols + 5, BAL_SINGULAR_DELTA, 100},
        {2 * cols + 6, BAL_SINGULAR_DELTA, 171}, {3 * cols + 8, BAL_SINGULAR_DELTA, 50},
        {4 * cols + 9, BAL_SINGULAR_NONE, 60},
    };
    bal_ref_points cores{}, deltas{};
    cores.count = deltas.count = 3;  // stale counts restart at 0
    bal_convert_singularities(list, 9, cols, &cores, &deltas);
    ASSERT_EQ(cores.count, 2);
    EXPECT_EQ(cores.points[0].y, 6);
    EXPECT_EQ(cores.points[0].x, 1);
    EXPECT_EQ(cores.points[0].angle, 10);
    EXPECT_EQ(cores.points[0].angle2, 0);
    EXPECT_EQ(cores.points[0].angle3, 0);
    EXPECT_EQ(cores.points[1].angle, 20);
    ASSERT_EQ(deltas.count, 4);  // the fifth delta is dropped
    const uint8_t angle2[4] = {29, 85, 185, 0};
    const uint8_t angle3[4] = {114, 170, 14, 85};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(deltas.points[i].angle2, angle2[i]) << i;
        EXPECT_EQ(deltas.points[i].angle3, angle3[i]) << i;
        EXPECT_EQ(deltas.points[i].angle_valid, 1u);
    }
    EXPECT_EQ(deltas.points[0].y, 5);
    EXPECT_EQ(deltas.points[0].x, 7);
    // Either block may be absent.
    bal_ref_points only{};
    bal_convert_singularities(list, 9, cols, nullptr, &only);
    EXPECT_EQ(only.count, 4);
    bal_convert_singularities(list, 9, cols, &only, nullptr);
    EXPECT_EQ(only.count, 2);
}

// Synthetic prints: the candidates on the generator's orientation truth (smoothed a little,
// as block orientations are) are the planted cores and deltas inside the finger; plain flow and
// arches give none. The loop's phase is solved on a 4-pixel grid, so its singular points are
// known to about a grid step; a whorl's centre may come out as one or two cores beside it.
TEST(FindSingularitiesPoincare, FindsThePlantedCoresAndDeltas) {
    struct Case {
        Flow flow;
        double orientation, wavelength;
    };
    const Case cases[] = {{Flow::Loop, 0, 9},  {Flow::Loop, 0.7, 11},    {Flow::Loop, 1.3, 8}, {Flow::Loop, 2.0, 7},
                          {Flow::Whorl, 0, 9}, {Flow::Parallel, 0.4, 9}, {Flow::Arch, 0.2, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.flow) << " " << c.orientation);
        PrintParams p;
        p.rows = 300;
        p.cols = 260;
        p.flow = c.flow;
        p.orientation = c.orientation;
        p.wavelength = c.wavelength;
        const SyntheticPrint s = halvo::test::synthetic_print(p);
        const std::vector<uint8_t> o = halvo::test::orientation_image(s.truth, s.rows, s.cols, 2);
        std::vector<uint8_t> q(s.pixels.size());
        for (size_t i = 0; i < q.size(); ++i) q[i] = s.truth.mask_depth[i] >= 0 ? 80 : 0;
        const auto found = find(o, q, s.rows, s.cols);
        const double tolerance = c.flow == Flow::Loop ? 6 : 3;
        auto inside = [&](const halvo::test::SingularPoint &pt) {
            return s.truth.mask_depth[size_t(pt.y) * s.cols + size_t(pt.x)] >= 10;
        };
        std::vector<int> hits(s.truth.cores.size() + s.truth.deltas.size());
        for (const bal_singularity &f : found) {
            const double y = f.index / s.cols, x = f.index % s.cols;
            const bool delta = f.kind == BAL_SINGULAR_DELTA;
            if (!delta && c.flow != Flow::Whorl) {
                EXPECT_EQ(f.kind, BAL_SINGULAR_CORE);
            }
            const auto &want = delta ? s.truth.deltas : s.truth.cores;
            bool matched = false;
            for (size_t i = 0; i < want.size(); ++i) {
                if (std::hypot(want[i].y - y, want[i].x - x) <= tolerance) {
                    matched = true;
                    ++hits[i + (delta ? s.truth.cores.size() : 0)];
                }
            }
            EXPECT_TRUE(matched) << y << "," << x << " kind " << int(f.kind);
        }
        for (size_t i = 0; i < s.truth.cores.size(); ++i) {
            if (!inside(s.truth.cores[i])) continue;
            EXPECT_GE(hits[i], 1);
            EXPECT_LE(hits[i], c.flow == Flow::Whorl ? 2 : 1);
        }
        for (size_t i = 0; i < s.truth.deltas.size(); ++i)
            if (inside(s.truth.deltas[i])) {
                EXPECT_EQ(hits[s.truth.cores.size() + i], 1);
            }
    }
}

// Core and delta angles are byte angles with the y axis up, like minutiae: a loop turned by a
// quarter turn clockwise on the image (+64 in y-down units) turns its core's angle by -64, and
// its delta's by -64 modulo a third of a turn (a delta looks the same every third of a turn).
// The core points along the loop's axis toward where the loop opens.
TEST(FindSingularitiesPoincare, AnglesTurnWithTheFlow) {
    auto angles = [](double orientation) {
        PrintParams p;
        p.rows = p.cols = 320;
        p.flow = Flow::Loop;
        p.orientation = orientation;
        const SyntheticPrint s = halvo::test::synthetic_print(p);
        const std::vector<uint8_t> o = halvo::test::orientation_image(s.truth, s.rows, s.cols, 2);
        std::vector<uint8_t> q(s.pixels.size(), 80);
        const auto found = find(o, q, s.rows, s.cols);
        std::pair<int, int> out{-1, -1};
        for (const auto &f : found) (f.kind == BAL_SINGULAR_DELTA ? out.second : out.first) = f.angle;
        // Where the loop opens: the zero-pole tangent is radial there, along
        // 2 orientation - arg(core - delta) in y-down radians.
        const auto &c = s.truth.cores[0], &d = s.truth.deltas[0];
        const double open = 2 * orientation - std::atan2(c.y - d.y, c.x - d.x);
        const int open_up = int(std::lround(-open * 128 / std::acos(-1.0)));
        EXPECT_LE(std::abs(int8_t(uint8_t(out.first - open_up))), 32) << out.first << " vs " << open_up;
        return out;
    };
    const auto a = angles(0.3), b = angles(0.3 + std::acos(-1.0) / 2);
    ASSERT_GE(a.first, 0);
    ASSERT_GE(a.second, 0);
    ASSERT_GE(b.first, 0);
    ASSERT_GE(b.second, 0);
    EXPECT_LE(std::abs(int8_t(uint8_t(b.first - a.first + 64))), 6);
    // The delta sits on a node of the generator's 4-pixel phase grid, so the turned print is a
    // turn only to within that snapping.
    double best = 256;
    for (int m = -3; m <= 3; ++m)
        best = std::min(best, std::abs(std::remainder(b.second - a.second + 64 - m * 256.0 / 3, 256)));
    EXPECT_LE(best, 10);
}

}  // namespace

namespace {

// The pipeline's road: block orientations of the synthetic image itself (12-pixel blocks),
// enlarged to pixels, then the Poincare search. The loop's core and delta and the whorl's
// centre are found within a block of where they were planted.
TEST(FindSingularitiesPoincare, OnTheOrientationStageOfSyntheticPrints) {
    struct Case {
        Flow flow;
        double orientation, wavelength;
    };
    const Case cases[] = {{Flow::Loop, 0, 9}, {Flow::Loop, 0.7, 10}, {Flow::Whorl, 0, 8}, {Flow::Arch, 0.2, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.flow) << " " << c.orientation);
        PrintParams p;
        p.rows = p.cols = 300;
        p.flow = c.flow;
        p.orientation = c.orientation;
        p.wavelength = c.wavelength;
        p.noise_sigma = 8;
        // The delta well inside the finger, so that its blocks see no background.
        p.delta_u = 40;
        p.delta_v = 70;
        const SyntheticPrint s = halvo::test::synthetic_print(p);
        const uint32_t b = 12, br = 25, bc = 25;
        std::vector<uint8_t> mask(br * bc), block(br * bc), reliability(br * bc);
        for (uint32_t i = 0; i < br; ++i)
            for (uint32_t j = 0; j < bc; ++j) mask[i * bc + j] = s.truth.mask[(i * b + b / 2) * 300 + j * b + b / 2];
        ASSERT_EQ(bal_ridge_orientations_scale(s.pixels.data(), 300, 300, mask.data(), block.data(), reliability.data(),
                                               br, bc, b, nullptr, 1),
                  BAL_OK);
        std::vector<uint8_t> o(300 * 300), q(300 * 300);
        ASSERT_EQ(bal_scale_up_orientation(block.data(), br, bc, b, o.data(), 300, 300), BAL_OK);
        for (size_t i = 0; i < q.size(); ++i) q[i] = s.truth.mask_depth[i] >= 12 ? 80 : 0;
        const auto found = find(o, q, 300, 300);
        size_t cores = 0, deltas = 0;
        for (const bal_singularity &f : found) {
            const double y = f.index / 300, x = f.index % 300;
            const bool delta = f.kind == BAL_SINGULAR_DELTA;
            bool matched = false;
            for (const auto &t : delta ? s.truth.deltas : s.truth.cores) matched |= std::hypot(t.y - y, t.x - x) <= b;
            EXPECT_TRUE(matched) << y << "," << x << " kind " << int(f.kind);
            (delta ? deltas : cores) += matched;
        }
        EXPECT_GE(cores, s.truth.cores.size());
        EXPECT_GE(deltas, s.truth.deltas.size());
    }
}

// The scan against its straightforward form (every ring classified on its own): random bytes
// (singular rings everywhere, so the marks and the capacity decide), zero-pole fields with
// noise at random sizes, and the pixel orientation of dev prints.
TEST(FindSingularitiesPoincare, MatchesTheStraightforwardScan) {
    struct Field {
        std::vector<uint8_t> o, q;
        int rows, cols;
        std::string name;
    };
    std::vector<Field> fields;
    std::mt19937 rng(17);
    for (int trial = 0; trial < 12; ++trial) {
        const int rows = 3 + int(rng() % 80), cols = 3 + int(rng() % 80);
        std::vector<uint8_t> o(size_t(rows) * cols), q(o.size());
        if (trial % 3 == 0) {
            for (auto &v : o) v = uint8_t(rng());
        } else {
            std::vector<std::pair<double, double>> cores, deltas;
            for (int k = 0; k < 3; ++k) {
                cores.push_back({double(rng() % rows) + 0.5, double(rng() % cols) + 0.5});
                deltas.push_back({double(rng() % rows) + 0.5, double(rng() % cols) + 0.5});
            }
            o = zero_pole(rows, cols, cores, deltas);
            for (auto &v : o) v = uint8_t(v + int(rng() % 9) - 4);
        }
        for (auto &v : q) v = uint8_t(rng() % 100);
        fields.push_back({o, q, rows, cols, "random " + std::to_string(trial)});
    }
    for (const char *db : {"FVC2002_DB1_B", "FVC2004_DB3_B"}) {
        halvo::test::GreyImage g;
        halvo::test::FrontEnd f;
        if (!halvo::test::load_print(db, 107, 4, halvo::test::ExtractMode::full, g) ||
            halvo::test::run_front_end(g.pixels.data(), uint32_t(g.rows), uint32_t(g.cols),
                                       halvo::test::ExtractMode::full, f) != BAL_OK)
            continue;
        fields.push_back({f.pixel_orientation, f.pixel_quality, int(f.rows), int(f.cols), db});
    }
    for (const Field &f : fields)
        for (uint32_t capacity : {3u, 255u}) {
            const auto found = find(f.o, f.q, f.rows, f.cols, capacity);
            const auto expected = halvo::test::ref_find_singularities_poincare(f.o.data(), f.q.data(), uint32_t(f.rows),
                                                                               uint32_t(f.cols), capacity);
            ASSERT_EQ(found.size(), expected.size()) << f.name << " capacity " << capacity;
            for (size_t i = 0; i < found.size(); ++i) {
                EXPECT_EQ(found[i].index, expected[i].first) << f.name << " " << i;
                EXPECT_EQ(found[i].kind, expected[i].second) << f.name << " " << i;
            }
        }
}

}  // namespace
