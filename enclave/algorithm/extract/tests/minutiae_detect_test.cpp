#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bal_minutiae_detect.h"
#include "halvo_test_alloc.h"
#include "skeleton_fixture.h"

using halvo::test::AllocHook;
using halvo::test::Skeleton;

namespace {

// One detection call on a skeleton with uniform pixel quality and orientation.
struct Detection {
    Skeleton skel;
    std::vector<uint8_t> nc;
    std::vector<bal_minutia> m;
    uint8_t count = 0;

    Detection(const Skeleton &s, int scale, uint8_t quality = 70, uint8_t orientation = 64, int endings = 0,
              uint8_t count_in = 0)
        : skel(s), nc(s.px.size(), 0xCC), m(BAL_MAX_MINUTIAE), count(count_in) {
        std::memset(m.data(), 0xEE, m.size() * sizeof(bal_minutia));
        const std::vector<uint8_t> q(s.px.size(), quality), o(s.px.size(), orientation), wl(s.px.size(), 9);
        bal_extract_bifurcations(skel.px.data(), wl.data(), o.data(), uint32_t(s.rows), uint32_t(s.cols), endings,
                                 q.data(), m.data(), &count, nc.data(), scale);
    }
    uint8_t count_at(int r, int c) const { return nc[size_t(r) * skel.cols + c]; }
};

// Junction at (60, 60) with three legs of 45 pixels, each a straight run from the junction.
struct Dir {
    int dr, dc;
};
Skeleton y_junction(Dir a, Dir b, Dir c, int length = 45) {
    Skeleton s(121, 121);
    s.at(60, 60) = 0;
    for (Dir d : {a, b, c}) s.run(60 + d.dr, 60 + d.dc, d.dr, d.dc, length);
    return s;
}

constexpr Dir N{-1, 0}, S{1, 0}, W{0, -1}, E{0, 1}, NW{-1, -1}, NE{-1, 1}, SW{1, -1}, SE{1, 1};

struct YCase {
    const char *name;
    Dir a, b, c;
    uint8_t angle;  // mean of the two legs closest together, rows upwards
};

// The legs' ends lie on the lattice directions, so the leg angles are exact: E 0, NE 32, N 64,
// NW 96, W 128, SW 160, S 192, SE 224.
const YCase kYCases[] = {
    {"stem west, branches north-east and south-east", W, NE, SE, 0},
    {"stem south, branches north-west and north-east", S, NW, NE, 64},
    {"stem east, branches north-west and south-west", E, NW, SW, 128},
    {"stem north, branches south-west and south-east", N, SW, SE, 192},
    // 32, 160, 224: both pairs with 224 are 64 apart; the pair listed first (north-east with
    // south-east) wins the tie.
    {"three diagonals", NE, SW, SE, 0},
};

TEST(MinutiaeDetect, CleanYGivesOneMinutiaWithTheMeanOfItsClosestLegs) {
    for (const YCase &c : kYCases)
        for (int scale : {1, 2})
            for (int endings : {0, 1}) {
                SCOPED_TRACE(testing::Message() << c.name << ", scale " << scale << ", endings " << endings);
                const Skeleton s = y_junction(c.a, c.b, c.c);
                const Detection d(s, scale, 70, 64, endings);
                ASSERT_EQ(d.count, 1);
                EXPECT_EQ(d.m[0].y, 60);
                EXPECT_EQ(d.m[0].x, 60);
                EXPECT_EQ(d.m[0].angle, c.angle);
                EXPECT_EQ(d.m[0].type, endings ? 1 : 2);
                EXPECT_EQ(d.m[0].quality, 70);
                EXPECT_EQ(d.skel.px, s.px) << "nothing to prune";
                // Counts as the clean-up reads them: the junction 3, line pixels 2, tips 1.
                EXPECT_EQ(d.count_at(60, 60), 3);
                EXPECT_EQ(d.count_at(60 + 20 * c.a.dr, 60 + 20 * c.a.dc), 2);
                EXPECT_EQ(d.count_at(60 + 45 * c.a.dr, 60 + 45 * c.a.dc), 1);
                EXPECT_EQ(d.count_at(0, 0), 0);
            }
}

// Two valleys on rows 55 and 65 run in from the west and join at (60, 66), diagonally, into
// one valley running east: the valley skeleton around the end of a ridge that comes from
// the west and ends at about (60, 62).
Skeleton valley_fork() {
    Skeleton s(121, 121);
    s.run(55, 10, 0, 1, 52).run(56, 62, 1, 1, 4);  // upper valley, then down to the fork
    s.run(65, 10, 0, 1, 52).run(64, 62, -1, 1, 4);
    s.run(60, 66, 0, 1, 45);  // the fork and the joint valley
    return s;
}

Skeleton mirrored(const Skeleton &s) {  // columns reversed
    Skeleton t(s.rows, s.cols);
    for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.cols; ++c) t.at(r, s.cols - 1 - c) = s.at(r, c);
    return t;
}

Skeleton transposed(const Skeleton &s) {
    Skeleton t(s.cols, s.rows);
    for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.cols; ++c) t.at(c, r) = s.at(r, c);
    return t;
}

Skeleton flipped(const Skeleton &s) {  // rows reversed
    Skeleton t(s.rows, s.cols);
    for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.cols; ++c) t.at(s.rows - 1 - r, c) = s.at(r, c);
    return t;
}

TEST(MinutiaeDetect, RidgeEndingPointsIntoTheRidge) {
    // The two valley legs that flank the ridge are the closest pair; their mean points from
    // the fork back along the ridge. By symmetry it is exact: west 128 as drawn; east 0,
    // north 64 and south 192 for the ridge turned to come from those sides.
    struct {
        const char *name;
        Skeleton s;
        int y, x;
        uint8_t angle;
    } cases[] = {
        {"ridge from the west", valley_fork(), 60, 66, 128},
        {"ridge from the east", mirrored(valley_fork()), 60, 54, 0},
        {"ridge from the north", transposed(valley_fork()), 66, 60, 64},
        {"ridge from the south", flipped(transposed(valley_fork())), 54, 60, 192},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Detection d(c.s, 1, 70, 64, 1);
        ASSERT_EQ(d.count, 1);
        EXPECT_EQ(d.m[0].y, c.y);
        EXPECT_EQ(d.m[0].x, c.x);
        EXPECT_EQ(d.m[0].type, 1);
        EXPECT_EQ(d.m[0].angle, c.angle);
        EXPECT_EQ(d.m[0].quality, 70);
    }
}

// A line along row 60 with a one-pixel bump at (59, 60), the junction, and a spur of n pixels
// running north from it: the shape thinning leaves where a short branch leaves a line.
Skeleton spur(int n) {
    Skeleton s(121, 121);
    s.run(60, 10, 0, 1, 50).run(60, 61, 0, 1, 50).run(59, 60, 0, 0, 1).run(58, 60, -1, 0, n);
    return s;
}

TEST(MinutiaeDetect, SpursArePrunedByScale) {
    // Up to 3 pixels at full resolution, 1 at half. A spur that stays is a short leg: at
    // half resolution the 2-pixel spur ends at squared distance 4, scaled 16: R = 4 and the
    // quality falls to (100 / (2 + 7 - 4)) x 70 / 100 = 14.
    struct {
        int scale, n;
        bool pruned;
        uint8_t quality;  // of the one minutia when not pruned
    } cases[] = {{1, 1, true, 0}, {1, 2, true, 0}, {1, 3, true, 0}, {2, 1, true, 0}, {2, 2, false, 14}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", spur " << c.n);
        const Skeleton s = spur(c.n);
        const Detection d(s, c.scale, 70, 128);  // flow along the spur: only spur pruning applies
        Skeleton want = s;
        if (c.pruned) {
            for (int i = 0; i < c.n; ++i) want.at(58 - i, 60) = 1;
            EXPECT_EQ(d.count, 0);
            EXPECT_EQ(d.count_at(59, 60), 2) << "the junction is taken out";
        } else {
            ASSERT_EQ(d.count, 1);
            EXPECT_EQ(d.m[0].y, 59);
            EXPECT_EQ(d.m[0].x, 60);
            EXPECT_EQ(d.m[0].quality, c.quality);
        }
        EXPECT_EQ(d.skel.px, want.px);
    }
}

TEST(MinutiaeDetect, ShortLegsAcrossTheFlowAreDeletedAtFullResolution) {
    // A 4-pixel spur is too long to be pruned as a spur. Its end lies straight north of the
    // junction; the orientation image holds the direction across the ridges (rows downwards),
    // so orientation 128 (ridges vertical, along the spur) keeps it, 64 (ridges horizontal)
    // deletes the whole leg, end point included. A kept leg of squared length 16 gives
    // R = 4 and quality 14.
    const Skeleton s = spur(4);
    const Detection along(s, 1, 70, 128);
    ASSERT_EQ(along.count, 1);
    EXPECT_EQ(along.m[0].quality, 14);
    EXPECT_EQ(along.skel.px, s.px);

    const Detection across(s, 1, 70, 64);
    EXPECT_EQ(across.count, 0);
    Skeleton want = s;
    for (int i = 0; i < 4; ++i) want.at(58 - i, 60) = 1;
    EXPECT_EQ(across.skel.px, want.px);
    EXPECT_EQ(across.count_at(59, 60), 2) << "lowered by the removals";

    // At half resolution the same leg is left alone whatever the flow.
    const Detection half(s, 2, 70, 64);
    EXPECT_EQ(half.count, 1);
    EXPECT_EQ(half.skel.px, s.px);
}

// A Y with a straight stem of n pixels running west and two long branches (north-east and
// south-east); with orientation 64 the ridges run horizontally, along the stem.
Skeleton short_stem(int n) {
    Skeleton s(121, 121);
    s.at(60, 60) = 0;
    s.run(59, 61, -1, 1, 45).run(61, 61, 1, 1, 45).run(60, 59, 0, -1, n);
    return s;
}

TEST(MinutiaeDetect, LegLengthAndQualityFollowThePixelQuality) {
    // Minimum leg length L by quality: up to 15: 10; 16..40: 9; 41..60: 3; 61 and above: 2.
    // Below (L + 6)^2 the quality becomes (100 / (L + 7 - R)) x q / 100, R = round(sqrt(d2)),
    // d2 the squared length of the stem. A rejected junction writes nothing; an accepted one
    // fills the next slot and counts only above quality 9.
    struct {
        uint8_t q;
        int n;
        bool written;
        uint8_t quality;
    } cases[] = {
        {70, 5, true, 17},  // 100 / (2 + 7 - 5) = 25, x 70 / 100
        {70, 7, true, 35},  // 100 / 2 = 50
        {70, 8, true, 70},  // 64 = (2 + 6)^2: unchanged
        {15, 9, false, 0},  // 81 < 10^2
        {16, 9, true, 2},   // 81 = 9^2: 100 / 7 = 14, x 16 / 100; not counted
        {15, 10, true, 2},  // 100 = 10^2
        {40, 5, false, 0},  // 25 < 9^2
        {41, 5, true, 8},   // L 3: 100 / 5 = 20, x 41 / 100
        {60, 5, true, 12},  // 20 x 60 / 100
        {61, 5, true, 15},  // L 2: 25 x 61 / 100
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << int(c.q) << ", stem " << c.n);
        const Detection d(short_stem(c.n), 1, c.q);
        const bal_minutia &m = d.m[0];
        if (!c.written) {
            EXPECT_EQ(d.count, 0);
            EXPECT_EQ(m.quality, 0xEE) << "slot untouched";
            continue;
        }
        EXPECT_EQ(m.y, 60);
        EXPECT_EQ(m.x, 60);
        EXPECT_EQ(m.quality, c.quality);
        EXPECT_EQ(d.count, c.quality > 9 ? 1 : 0);
    }
}

// A junction thickened by a full row of three on its north side: (59, 59) runs west,
// (59, 61) runs east, (59, 60) between them only thickens it; a leg runs south from (61, 60).
Skeleton thick_t() {
    Skeleton s(121, 121);
    s.at(60, 60) = s.at(59, 60) = 0;
    s.run(59, 59, 0, -1, 45).run(59, 61, 0, 1, 45).run(61, 60, 1, 0, 45);
    return s;
}

TEST(MinutiaeDetect, FourNeighbourJunctionLosesTheMiddleOfItsFullSide) {
    struct {
        const char *name;
        Skeleton s;
        int r, c;  // the middle pixel removed
    } cases[] = {
        {"north", thick_t(), 59, 60},
        {"south", flipped(thick_t()), 61, 60},
        {"west", transposed(thick_t()), 60, 59},
        {"east", mirrored(transposed(thick_t())), 60, 61},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Detection d(c.s, 1);
        ASSERT_EQ(d.count, 1);
        EXPECT_EQ(d.m[0].y, 60);
        EXPECT_EQ(d.m[0].x, 60);
        Skeleton want = c.s;
        want.at(c.r, c.c) = 1;
        EXPECT_EQ(d.skel.px, want.px);
        EXPECT_EQ(d.count_at(60, 60), 3);
    }
}

// Junction with legs west, north-east and south-east of 3 pixels each, at (r, c). At half
// resolution nothing prunes it: the shortest leg, squared 9, scaled 36, gives R = 6 and
// quality (100 / 3) x 99 / 100 = 32; the branches' mean is 0.
void micro_y(Skeleton &s, int r, int c) {
    s.at(r, c) = 0;
    s.run(r, c - 1, 0, -1, 3).run(r - 1, c + 1, -1, 1, 3).run(r + 1, c + 1, 1, 1, 3);
}

// Three pixels of count 3 around one junction: north N = (r - 1, c) with a leg north, west
// W = (r, c - 1) with a leg west, and P = (r, c) with a leg south-east; north-west of P is
// background. N and W are visited before P and appended; P takes W's place on the list.
void corner_junction(Skeleton &s, int r, int c) {
    s.at(r, c) = s.at(r - 1, c) = s.at(r, c - 1) = 0;
    s.run(r - 2, c, -1, 0, 5).run(r, c - 2, 0, -1, 5).run(r + 1, c + 1, 1, 1, 5);
}

TEST(MinutiaeDetect, AdjacentJunctionPixelsGiveOneCandidate) {
    Skeleton s(40, 40);
    corner_junction(s, 20, 20);
    const Detection d(s, 2, 99);
    ASSERT_EQ(d.count, 1);
    EXPECT_EQ(d.m[0].y, 20);
    EXPECT_EQ(d.m[0].x, 20);
    EXPECT_EQ(d.count_at(19, 20), 2);
    EXPECT_EQ(d.count_at(20, 19), 2);
}

TEST(MinutiaeDetect, CandidateAndMinutiaLimits) {
    // 255 junctions fill the candidate list. The corner junction after them finds the list
    // full: N and W were never appended, so the last entry is the 255th junction, which must
    // stay. A junction further down is beyond the limit.
    const int step = 9, per_row = 16;
    Skeleton s(200, 4 + step * per_row);
    auto centre = [&](int k) { return std::pair<int, int>{5 + step * (k / per_row), 5 + step * (k % per_row)}; };
    for (int k = 0; k < 255; ++k) micro_y(s, centre(k).first, centre(k).second);
    corner_junction(s, 170, 40);
    micro_y(s, 190, 40);

    const Detection d(s, 2, 99);
    ASSERT_EQ(d.count, 255);
    for (int k = 0; k < 255; ++k) {
        ASSERT_EQ(d.m[k].y, centre(k).first) << k;
        ASSERT_EQ(d.m[k].x, centre(k).second) << k;
        ASSERT_EQ(d.m[k].quality, 32);
        ASSERT_EQ(d.m[k].angle, 0);
    }

    // A full minutiae array takes nothing more (the array has exactly 255 entries).
    Skeleton one(20, 20);
    micro_y(one, 10, 10);
    const Detection full(one, 2, 99, 64, 0, 255);
    EXPECT_EQ(full.count, 255);
    EXPECT_EQ(full.m[254].quality, 0xEE);
}

TEST(MinutiaeDetect, JunctionLeftWithTwoNeighboursIsSkipped) {
    // Junctions C (3, 4), D (3, 5) and G (4, 3) are candidates; H (4, 5) is marked out with
    // E (3, 6). C's leg H -> E -> B (2, 7) is a 3-pixel spur and goes, but D keeps its count 3
    // with C as its only neighbour left: it has no three legs to measure and is skipped. G's
    // west leg F cannot be followed (its other neighbour lies behind it) and is too short: no
    // minutia at all.
    Skeleton s(9, 9);
    s.art(2, 2, {"#....#", "..###", "##.#", ".#"});
    const Detection d(s, 1, 99);
    EXPECT_EQ(d.count, 0);
    Skeleton want = s;
    want.at(4, 5) = want.at(3, 6) = want.at(2, 7) = 1;
    EXPECT_EQ(d.skel.px, want.px);
    EXPECT_EQ(d.count_at(3, 5), 3);
}

TEST(MinutiaeDetect, LegHelpers) {
    // Legs in raster order: north-west, north, north-east, west, east, south-west, south,
    // south-east.
    Skeleton s(5, 5);
    s.art(1, 1, {"#.#", "#.#", ".##"});
    uint32_t pos[BAL_MAX_LEGS] = {};
    uint8_t dir[BAL_MAX_LEGS] = {};
    const uint32_t centre = 2 * 5 + 2;
    ASSERT_EQ(bal_find_bifurcation_legs(s.px.data(), 5, centre, pos, dir), 6);
    const uint8_t want_dir[] = {BAL_LEG_NORTH_WEST, BAL_LEG_NORTH_EAST, BAL_LEG_WEST,
                                BAL_LEG_EAST,       BAL_LEG_SOUTH,      BAL_LEG_SOUTH_EAST};
    const uint32_t want_pos[] = {centre - 6, centre - 4, centre - 1, centre + 1, centre + 5, centre + 6};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(dir[i], want_dir[i]) << i;
        EXPECT_EQ(pos[i], want_pos[i]) << i;
    }

    // The follower tries the straight step first, then the listed turns; it never steps back.
    struct {
        std::initializer_list<const char *> art;
        uint8_t dir_in, dir_out;
        int dr, dc;  // step taken, 0 0 when none
    } steps[] = {
        {{"...", ".#.", "..."}, BAL_LEG_NORTH, BAL_LEG_NORTH, 0, 0},              // nowhere to go
        {{"###", ".#.", "..."}, BAL_LEG_NORTH, BAL_LEG_NORTH, -1, 0},             // straight first
        {{"#.#", ".#.", "..."}, BAL_LEG_NORTH, BAL_LEG_NORTH_WEST, -1, -1},       // then north-west
        {{"...", ".##", "..."}, BAL_LEG_NORTH, BAL_LEG_NORTH, 0, 0},              // east is not ahead
        {{"..#", "##.", "..."}, BAL_LEG_NORTH_WEST, BAL_LEG_WEST, 0, -1},         // west before NE
        {{"#..", ".#.", "..#"}, BAL_LEG_NORTH_EAST, BAL_LEG_NORTH_WEST, -1, -1},  // NE tries NW
        {{"#..", ".#.", "..#"}, BAL_LEG_SOUTH_WEST, BAL_LEG_NORTH_WEST, -1, -1},  // SW tries NW...
        {{"...", ".#.", "..#"}, BAL_LEG_SOUTH_WEST, BAL_LEG_SOUTH_EAST, 1, 1},    // ...and SE
        {{"...", ".#.", "#.."}, BAL_LEG_SOUTH_EAST, BAL_LEG_SOUTH_WEST, 1, -1},   // SE tries SW
        {{"###", "###", "###"}, 0, 0, 0, 0},                                      // not a direction
        {{"###", "###", "###"}, 9, 9, 0, 0},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(testing::Message() << "direction " << int(st.dir_in));
        Skeleton t(5, 5);
        t.art(1, 1, st.art);
        uint8_t d = st.dir_in;
        uint32_t p = centre;
        bal_find_next_leg_direction(t.px.data(), 5, &d, &p);
        EXPECT_EQ(d, st.dir_out);
        EXPECT_EQ(p, uint32_t(int(centre) + st.dr * 5 + st.dc));
    }
}

TEST(MinutiaeDetect, SmallSkeletonsAndNoAllocation) {
    AllocHook hook;
    hook.fail_at(1, true);
    for (auto [rows, cols] : {std::pair{0, 0}, {2, 50}, {50, 2}, {3, 3}}) {
        Skeleton s(rows, cols);
        if (rows == 3 && cols == 3) s.at(1, 1) = 0;
        const Detection d(s, 1);
        EXPECT_EQ(d.count, 0);
        for (uint8_t v : d.nc) EXPECT_EQ(v, 0) << rows << "x" << cols;
    }
    const Detection d(y_junction(W, NE, SE), 1);
    EXPECT_EQ(d.count, 1);
    EXPECT_EQ(hook.allocations(), 0);
}

}  // namespace
