#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bal_minutiae_cleanup.h"
#include "bal_minutiae_detect.h"
#include "halvo_planted_skeletons.h"
#include "halvo_test_alloc.h"
#include "skeleton_fixture.h"

using halvo::test::AllocHook;
using halvo::test::Skeleton;

namespace {

using List = std::vector<bal_minutia>;

bal_minutia M(int y, int x, int angle, int type, int quality = 50) {
    return {int16_t(y), int16_t(x), uint8_t(angle), uint8_t(type), uint8_t(quality), 0};
}

bool same(const bal_minutia &a, const bal_minutia &b) {
    return a.y == b.y && a.x == b.x && a.angle == b.angle && a.type == b.type && a.quality == b.quality;
}

void expect_list(const List &got, uint8_t count, const List &want) {
    ASSERT_EQ(count, want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(same(got[i], want[i]))
            << "minutia " << i << ": got (" << got[i].y << ", " << got[i].x << ") a " << int(got[i].angle) << " t "
            << int(got[i].type) << " q " << int(got[i].quality);
}

struct DupCase {
    const char *name;
    int scale;
    List in, want;
};

// Endings (type 1) first, bifurcations after, as the detector appends them.
const DupCase kDupCases[] = {
    {"5 px and 10 units apart merge at the midpoint",
     1,
     {M(50, 50, 100, 1, 40), M(53, 54, 110, 2, 80)},
     {M(51, 52, 105, 2, 40)}},
    {"8 px apart stay", 1, {M(50, 50, 100, 1), M(50, 58, 100, 2)}, {M(50, 50, 100, 1), M(50, 58, 100, 2)}},
    {"squared distance 61 merges", 1, {M(50, 50, 100, 1), M(56, 55, 100, 2)}, {M(53, 52, 100, 2)}},
    {"13 units across zero merge, mean 0", 1, {M(50, 50, 250, 1), M(50, 52, 7, 2)}, {M(50, 51, 0, 2)}},
    {"14 units apart stay", 1, {M(50, 50, 100, 1), M(50, 52, 114, 2)}, {M(50, 50, 100, 1), M(50, 52, 114, 2)}},
    {"half resolution: squared distance 13 merges", 2, {M(50, 50, 100, 1), M(53, 52, 100, 2)}, {M(51, 51, 100, 2)}},
    {"half resolution: squared distance 16 stays",
     2,
     {M(50, 50, 100, 1), M(54, 50, 100, 2)},
     {M(50, 50, 100, 1), M(54, 50, 100, 2)}},
    {"half resolution: 5 px stay", 2, {M(50, 50, 100, 1), M(53, 54, 100, 2)}, {M(50, 50, 100, 1), M(53, 54, 100, 2)}},
    {"midpoint truncates toward zero", 1, {M(-3, -5, 100, 1), M(0, 0, 100, 2)}, {M(-1, -2, 100, 2)}},
    {"the ending nearer the start absorbs",
     1,
     {M(50, 50, 100, 1, 40), M(50, 54, 100, 1, 41), M(50, 52, 100, 2, 80)},
     {M(50, 51, 100, 2, 40), M(50, 54, 100, 1, 41)}},
    // The merged minutia stays a partner at its new place; a removed entry's place is taken
    // by the next one, which is examined next.
    {"a merged minutia absorbs again from where it moved",
     1,
     {M(50, 50, 100, 1, 40), M(50, 52, 100, 2), M(50, 55, 100, 2), M(90, 90, 100, 2, 77)},
     {M(50, 53, 100, 2, 40), M(90, 90, 100, 2, 77)}},
    {"a leading bifurcation absorbs a later ending and keeps its quality",
     1,
     {M(50, 50, 100, 2, 80), M(50, 52, 100, 1, 40)},
     {M(50, 51, 100, 2, 80)}},
    {"only endings are left alone", 1, {M(50, 50, 100, 1), M(50, 51, 100, 1)}, {M(50, 50, 100, 1), M(50, 51, 100, 1)}},
    {"only bifurcations are left alone",
     1,
     {M(50, 50, 100, 2), M(50, 51, 100, 2)},
     {M(50, 50, 100, 2), M(50, 51, 100, 2)}},
    {"a single minutia", 1, {M(50, 50, 100, 1)}, {M(50, 50, 100, 1)}},
};

TEST(MinutiaeCleanup, DuplicateRemovalMergesEndingsWithBifurcations) {
    for (const DupCase &c : kDupCases) {
        SCOPED_TRACE(c.name);
        List m = c.in;
        m.resize(BAL_MAX_MINUTIAE);
        const uint8_t n = bal_remove_duplicate_minutiae(m.data(), uint8_t(c.in.size()), c.scale);
        expect_list(m, n, c.want);
    }
}

// Ridge skeleton: horizontal ridges on rows 20 and (optionally) 40 across the image, and the
// ridge on row 30 that ends at column 30. The valley junction in front of its end gives the
// ending at (30, 33) with angle 128: pointing west, back into the ridge. Its probe lands on
// (30, 28), two rings from the end point (30, 30).
Skeleton flanked_ending(bool lower_neighbour) {
    Skeleton s(50, 40);
    s.run(20, 2, 0, 1, 36).run(30, 2, 0, 1, 29);
    if (lower_neighbour) s.run(40, 2, 0, 1, 36);
    return s;
}

struct EdgeCase {
    const char *name;
    bool lower_neighbour;
    uint8_t wavelength;
    int scale;
    bal_minutia m;
    bool kept;
};

// Neighbours lie 10 px above and below the end; the second station is 10 px (5 at half
// resolution) east of it, the third 20 (10) further.
const EdgeCase kEdgeCases[] = {
    {"ridge on both sides at the end point", true, 10, 1, M(30, 33, 128, 1), true},
    {"no ridge below, second station outside", false, 10, 1, M(30, 33, 128, 1), false},
    {"3 periods of 3 px do not reach the neighbours", true, 3, 1, M(30, 33, 128, 1), false},
    {"3 periods of 4 px reach them", true, 4, 1, M(30, 33, 128, 1), true},
    {"half resolution halves the reach", true, 4, 2, M(30, 33, 128, 1), false},
    {"a bifurcation is not examined", false, 10, 1, M(30, 33, 128, 2), true},
};

TEST(MinutiaeCleanup, EdgeEndpointsNeedRidgeOnBothSides) {
    for (const EdgeCase &c : kEdgeCases) {
        SCOPED_TRACE(c.name);
        const Skeleton s = flanked_ending(c.lower_neighbour);
        const std::vector<uint8_t> nc = s.neighbour_counts(), wl(s.px.size(), c.wavelength);
        List m = {c.m};
        const uint8_t n = bal_remove_edge_endpoints(m.data(), 1, s.px.data(), nc.data(), wl.data(), uint32_t(s.rows),
                                                    uint32_t(s.cols), c.scale);
        EXPECT_EQ(n, c.kept ? 1 : 0);
    }
}

TEST(MinutiaeCleanup, EdgeEndpointsKeepOrderAndEndingsWithoutNearbyEnd) {
    // Two endings to remove around a bifurcation: the second takes the first's place and is
    // examined next.
    const Skeleton s = flanked_ending(false);
    const std::vector<uint8_t> nc = s.neighbour_counts(), wl(s.px.size(), 10);
    List m = {M(30, 33, 128, 1), M(30, 33, 128, 1), M(10, 10, 0, 2, 77), M(30, 33, 128, 1)};
    uint8_t n = bal_remove_edge_endpoints(m.data(), 4, s.px.data(), nc.data(), wl.data(), 50, 40, 1);
    expect_list(m, n, {M(10, 10, 0, 2, 77)});

    // No ridge end point within 51 px of the probe: nothing to judge by, kept. The probe of a
    // minutia at the border is clamped into the image.
    const Skeleton empty(50, 40);
    const std::vector<uint8_t> none(empty.px.size(), 0);
    m = {M(30, 33, 128, 1), M(0, 0, 160, 1)};
    n = bal_remove_edge_endpoints(m.data(), 2, empty.px.data(), none.data(), wl.data(), 50, 40, 1);
    EXPECT_EQ(n, 2);
}

TEST(MinutiaeCleanup, MaskFilterDropsMinutiaeOutsideTheMask) {
    const int rows = 20, cols = 30;
    std::vector<uint8_t> mask(size_t(rows) * cols, 1);
    const List in = {M(5, 5, 0, 1), M(10, 20, 0, 2), M(15, 25, 0, 1)};
    List m = in;
    EXPECT_EQ(bal_remove_low_variance_minutiae(m.data(), 3, mask.data(), rows, cols), 3);
    expect_list(m, 3, in);

    mask[10 * cols + 20] = 0;  // only the middle one's pixel
    m = in;
    m.push_back(M(19, 30, 0, 2));  // one column beyond the mask
    m.push_back(M(-1, 4, 0, 2));
    const uint8_t n = bal_remove_low_variance_minutiae(m.data(), 5, mask.data(), rows, cols);
    expect_list(m, n, {in[0], in[2]});
}

TEST(MinutiaeCleanup, ThinnedSyntheticPrintKeepsPlantedMinutiaeOnly) {
    // Detection and clean-up as the pipeline runs them. Where the ridges fade out at the
    // finger's edge the valley skeleton forks around every ridge end: those endings have ridge
    // on one side only and go; every planted minutia stays, and nothing else does.
    const halvo::test::PlantedSkeletons s = halvo::test::planted_skeletons();
    ASSERT_TRUE(s.thinned);
    std::vector<uint8_t> ridge = s.ridge, valley = s.valley, nc(s.ridge.size());
    List m(BAL_MAX_MINUTIAE);
    uint8_t n = 0;
    const uint32_t rows = uint32_t(s.rows), cols = uint32_t(s.cols);
    bal_extract_bifurcations(valley.data(), s.wavelength.data(), s.orientation.data(), rows, cols, 1, s.quality.data(),
                             m.data(), &n, nc.data(), 1);
    bal_extract_bifurcations(ridge.data(), s.wavelength.data(), s.orientation.data(), rows, cols, 0, s.quality.data(),
                             m.data(), &n, nc.data(), 1);
    int outside = 0;
    for (int i = 0; i < n; ++i)
        if (halvo::test::planted_depth(m[i].y, m[i].x) < 0) {
            EXPECT_EQ(m[i].type, 1) << "only endings arise at the edge";
            ++outside;
        }
    EXPECT_GE(outside, 5) << "the scene no longer has edge endings to remove";

    n = bal_remove_duplicate_minutiae(m.data(), n, 1);
    n = bal_remove_edge_endpoints(m.data(), n, ridge.data(), nc.data(), s.wavelength.data(), rows, cols, 1);
    auto near = [](const bal_minutia &a, const halvo::test::PlantedSpiral &p) {
        return (a.y - p.y) * (a.y - p.y) + (a.x - p.x) * (a.x - p.x) <= 64;
    };
    for (const auto &p : s.planted) {
        bool found = false;
        for (int i = 0; i < n; ++i) found = found || near(m[i], p);
        EXPECT_TRUE(found) << "planted minutia at (" << p.y << ", " << p.x << ")";
    }
    for (int i = 0; i < n; ++i) {
        bool planted = false;
        for (const auto &p : s.planted) planted = planted || near(m[i], p);
        EXPECT_TRUE(planted) << "minutia at (" << m[i].y << ", " << m[i].x << ") type " << int(m[i].type);
    }
}

TEST(MinutiaeCleanup, NothingAllocates) {
    AllocHook hook;
    hook.fail_at(1, true);
    const Skeleton s = flanked_ending(true);
    const std::vector<uint8_t> nc = s.neighbour_counts(), wl(s.px.size(), 10), mask(s.px.size(), 1);
    List m = {M(30, 33, 128, 1), M(30, 34, 130, 2)};
    uint8_t n = bal_remove_duplicate_minutiae(m.data(), 2, 1);
    n = bal_remove_edge_endpoints(m.data(), n, s.px.data(), nc.data(), wl.data(), 50, 40, 1);
    n = bal_remove_low_variance_minutiae(m.data(), n, mask.data(), 50, 40);
    expect_list(m, n, {M(30, 33, 129, 2)});
    EXPECT_EQ(hook.allocations(), 0);
}

}  // namespace
