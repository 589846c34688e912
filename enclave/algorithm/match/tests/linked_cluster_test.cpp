#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "moc_cards.h"
#include "pb_linked_cluster.h"
#include "pb_match_on_card.h"

namespace {

using moc_test::enroll;
using moc_test::make_card;
using moc_test::Minutia;

// A centre minutia and k minutiae around it at radius 30, directions all different.
std::vector<Minutia> star(int k) {
    std::vector<Minutia> m = {{128, 128, 0}};
    for (int i = 0; i < k; ++i) {
        const double t = 2 * M_PI * i / k;
        m.push_back(
            {int(std::lround(128 + 30 * std::cos(t))), int(std::lround(128 - 30 * std::sin(t))), (16 + 36 * i) & 252});
    }
    return m;
}

// Matcher state over an enrolled reference and a read query, set up as a match starts.
struct Work {
    std::vector<uint8_t> reference;
    std::unique_ptr<lc_work> w = std::make_unique<lc_work>();
    std::vector<lc_reference_neighbours> table = std::vector<lc_reference_neighbours>(LC_MAX_MINUTIAE);

    Work(const std::vector<Minutia> &reference_minutiae, const std::vector<Minutia> &query_minutiae,
         uint8_t range = 128) {
        reference = enroll(make_card(reference_minutiae));
        const std::vector<uint8_t> query = make_card(query_minutiae);
        w->reference = reference.data();
        EXPECT_EQ(lc_prune(query.data(), uint32_t(query.size()), LC_MAX_MINUTIAE, w->prune_scratch, w->query,
                           &w->query_count, &w->query_extension),
                  0);
        memset(w->matches.records, 0, sizeof w->matches.records);
        memset(w->hints, LC_NO_HINT, sizeof w->hints);
        w->tolerance = w->initial_tolerance = range;
        w->pair_count = 0;
        lc_prepare_reference(w.get(), table.data());
    }
    int match_clusters(uint32_t j, uint32_t l) {
        lc_build_neighbour_list(w.get(), j);
        return lc_match_clusters(w.get(), j, l);
    }
    uint16_t match(uint8_t range, pb_moc_score_record *record = nullptr) {
        uint16_t score = 0;
        w->pair_count = 0;
        lc_match(w.get(), range, &score, record);
        return score;
    }
};

struct Verified {
    uint16_t score;
    pb_moc_alignment alignment;
};

Verified verify(const std::vector<Minutia> &reference, const std::vector<Minutia> &query, uint32_t flags = 0) {
    const std::vector<uint8_t> ref = enroll(make_card(reference)), card = make_card(query);
    std::vector<uint8_t> work(PB_MOC_WORK_SIZE);
    pb_moc_score_record record{};
    Verified v{0, {77, 77, 77}};
    EXPECT_EQ(pb_moc_verify(work.data(), PB_MOC_WORK_SIZE, ref.data(), card.data(), uint32_t(card.size()), &record, 0,
                            nullptr, &v.alignment, flags, uint32_t(ref.size())),
              PB_MOC_OK);
    v.score = record.score;
    return v;
}

TEST(LinkedCluster, NeighbourSelection) {
    struct Case {
        const char *name;
        std::vector<Minutia> minutiae;  // neighbours of minutia 0 are collected
        std::vector<uint8_t> indices, distances;
    };
    // Band: squared distances 12209 (40, 103) and 32 are kept, 12218 and 29 are not.
    Case band{"band", {{128, 128, 0}, {168, 231, 0}, {75, 31, 0}, {133, 130, 0}, {132, 132, 0}}, {1, 4}, {110, 6}};
    // Full: 22 neighbours 10..31 away, then two 33 away (24 held). A third at 33 replaces
    // the first of the two farthest; one 40 away, one inside 29 and one far in the band at
    // 12209 are dropped.
    Case full{"full", {{128, 128, 0}}, {}, {}};
    for (int k = 0; k < 22; ++k) {
        full.minutiae.push_back({138 + k, 128, 0});
        full.indices.push_back(uint8_t(k + 1));
        full.distances.push_back(uint8_t(10 + k));
    }
    for (const Minutia &m : {Minutia{95, 128, 0}, Minutia{161, 128, 0}, Minutia{128, 161, 0}, Minutia{128, 88, 0},
                             Minutia{133, 130, 0}, Minutia{168, 231, 0}})
        full.minutiae.push_back(m);
    full.indices.insert(full.indices.end(), {25, 24});
    full.distances.insert(full.distances.end(), {33, 33});
    for (const Case &c : {band, full}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> m;
        for (const Minutia &x : c.minutiae) m.insert(m.end(), {uint8_t(x.b0), uint8_t(x.b1), uint8_t(x.angle), 240});
        uint8_t indices[LC_MAX_NEIGHBOURS], distances[LC_MAX_NEIGHBOURS];
        const uint32_t count = lc_collect_neighbours(m.data(), uint32_t(c.minutiae.size()), 0, indices, distances);
        EXPECT_EQ(std::vector<uint8_t>(indices, indices + count), c.indices);
        EXPECT_EQ(std::vector<uint8_t>(distances, distances + count), c.distances);
    }
}

TEST(LinkedCluster, SixPairsSetHintsFivePairsDoNot) {
    for (int k : {5, 6}) {
        SCOPED_TRACE(k);
        Work work(star(k), star(k));
        EXPECT_EQ(work.match_clusters(0, 0), k == 6 ? LC_STRONG_MATCH : LC_WEAK_MATCH);
        const lc_match_record &record = work.w->matches.records[0];
        EXPECT_EQ(record.count, k);
        EXPECT_EQ(record.reference, 0);
        EXPECT_EQ(work.w->pair_count, k);
        for (int i = 1; i <= k; ++i) EXPECT_EQ(work.w->hints[i], k == 6 ? i : LC_NO_HINT) << i;
        // A second, smaller or equal match of the same query minutia is not recorded.
        EXPECT_EQ(work.match_clusters(0, 0), LC_NO_MATCH);
    }
}

TEST(LinkedCluster, NoMatchOutsideTheRotationTolerance) {
    // Reference directions within 0..16 and the query turned by 96: every direction
    // difference is 80..112, beyond a search range of 32, so no query minutia gets a match
    // record, however well the neighbourhoods agree. Any rotation finds them.
    std::vector<Minutia> reference = moc_test::scattered(30, 11, 50);
    for (Minutia &m : reference) m.angle = (m.angle % 5) * 4;
    Work work(reference, moc_test::moved(reference, 96, 0, 0));
    EXPECT_EQ(work.match(32), 0);
    for (int j = 0; j < 30; ++j) EXPECT_EQ(work.w->matches.records[j].count, 0) << j;
    EXPECT_EQ(work.w->cluster_size, 0);
    EXPECT_GT(work.match(128), 0);
    EXPECT_GT(work.w->cluster_size, 20);
}

TEST(LinkedCluster, OneReferenceMinutiaKeepsTheEarlierOfTwoEqualMatches) {
    // Two query minutiae at the centre of a 7-star (the second a copy at the end) both match
    // the reference centre with 7 pairs; the later one is cleared.
    std::vector<Minutia> query = star(7);
    query.push_back(query[0]);
    {
        Work work(star(7), query);
        ASSERT_EQ(work.match_clusters(8, 0), LC_STRONG_MATCH);
        EXPECT_EQ(work.w->matches.records[8].count, 7);
    }
    Work work(star(7), query);
    EXPECT_GT(work.match(128), 0);
    EXPECT_EQ(work.w->matches.records[0].count, 7);
    EXPECT_EQ(work.w->matches.records[0].reference, 0);
    EXPECT_EQ(work.w->matches.records[8].count, 0);
    EXPECT_EQ(work.w->matches.records[8].reference, 0);
}

TEST(LinkedCluster, AClusterOfOneScoresZero) {
    // The outer minutiae are 200 apart, so each has the centre as its only neighbour and no
    // match of its own; the centre's match cannot grow.
    const std::vector<Minutia> m = {{128, 128, 0}, {28, 128, 64}, {228, 128, 128}};
    const std::vector<uint8_t> reference = enroll(make_card(m)), card = make_card(m);
    std::vector<uint8_t> work(PB_MOC_WORK_SIZE);
    pb_moc_score_record record{};
    record.size = PB_MOC_SCORE_RECORD_SIZE;
    pb_moc_alignment alignment{};
    ASSERT_EQ(pb_moc_verify(work.data(), PB_MOC_WORK_SIZE, reference.data(), card.data(), uint32_t(card.size()),
                            &record, 0, nullptr, &alignment, PB_MOC_STATISTICS, uint32_t(reference.size())),
              PB_MOC_OK);
    EXPECT_EQ(record.score, 0);
    EXPECT_EQ(record.status, PB_MOC_STATUS_ACCEPTED);
    Work state(m, m);
    state.match(32);
    EXPECT_EQ(state.w->cluster_size, 1);
}

TEST(LinkedCluster, InsideAndOutsideCounts) {
    // Cluster members 0 and 1 span the box [100, 120] x [100, 130].
    const uint8_t m[] = {
        100, 100, 0, 240,  // member
        120, 130, 0, 240,  // member
        101, 112, 0, 240,  // inside, no partner, good quality: stays inside
        105, 125, 0, 80,   // inside, extension byte 95 or less: outside
        200, 200, 0, 240,  // outside the box, good quality: not counted
        10,  10,  0, 50,   // outside the box, extension byte below 96: outside
        115, 105, 0, 240,  // inside, 3 apart in one direction: a close pair,
        118, 105, 4, 240,  // both outside
    };
    const uint8_t members[] = {0, 1};
    lc_geometry g{};
    lc_compute_geometrics(m, 8, members, 2, &g);
    EXPECT_EQ(g.range0, 190);
    EXPECT_EQ(g.range1, 190);
    EXPECT_EQ(g.inside, 3);
    EXPECT_EQ(g.outside, 4);
    // Without an extension block (every byte 240) nothing counts as outside but close pairs.
    uint8_t plain[sizeof m];
    memcpy(plain, m, sizeof m);
    for (size_t k = 3; k < sizeof plain; k += 4) plain[k] = LC_NO_EXTENSION;
    lc_compute_geometrics(plain, 8, members, 2, &g);
    EXPECT_EQ(g.inside, 4);
    EXPECT_EQ(g.outside, 2);
}

TEST(LinkedCluster, ScoreFormulaAndItsCap) {
    // The hand-built 3-minutia self-match: 6 x 3 x 64 x 78 / (6 x 6 x 28 / 4) = 356.
    EXPECT_EQ(lc_score(6, 3, 78, 6, 6, 3), 356);
    // 65535 x 64 x 64 x 255 wraps 32 bits; the quotient is capped instead.
    EXPECT_EQ(lc_score(65535, 64, 255, 2, 2, 3), 65535);
    EXPECT_EQ(lc_score(1536, 64, 255, 128, 128, 3), uint16_t(1536ull * 64 * 64 * 255 / (128 * 128 * 28 / 4)));
    EXPECT_EQ(lc_score(6, 3, 78, 0, 6, 3), 0);
    EXPECT_EQ(lc_score(6, 3, 78, 6, 0, 3), 0);
    // B = sqrt(64 x 256) = 128.
    EXPECT_EQ(lc_score(10, 10, 100, 20, 20, 64), 10 * 10 * 64 * 100 / (20 * 20 * 128 / 4));
}

TEST(LinkedCluster, SelfMatchIsAlignedAndHigh) {
    const std::vector<Minutia> m = moc_test::scattered(40, 3);
    const Verified self = verify(m, m);
    EXPECT_EQ(self.alignment.rotation, 0);
    EXPECT_EQ(self.alignment.dx, 0);
    EXPECT_EQ(self.alignment.dy, 0);
    const Verified other = verify(m, moc_test::scattered(40, 4));
    EXPECT_GT(self.score, 1000);
    EXPECT_GT(self.score, 10 * other.score);
}

TEST(LinkedCluster, RotatedAndShiftedCopyGivesTheTransform) {
    struct Case {
        int rotation, dx, dy;
        uint32_t flags;
    };
    const Case cases[] = {
        {20, 7, -5, 0}, {-16, -6, 4, 0}, {0, 12, 9, 0}, {100, 3, -8, PB_MOC_FULL_TURN}, {-128, 0, 0, PB_MOC_FULL_TURN},
    };
    const std::vector<Minutia> m = moc_test::scattered(40, 5, 60);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rotation << " " << c.dx << " " << c.dy);
        const Verified v = verify(m, moc_test::moved(m, c.rotation, c.dx, c.dy), c.flags);
        EXPECT_GT(v.score, 500);
        EXPECT_LE(std::abs(int8_t(uint8_t(v.alignment.rotation - c.rotation))), 2);
        // query = R reference + t: the turn about (128, 128) and the shift, about the origin.
        const double t = c.rotation * M_PI / 128, cs = std::cos(t), sn = std::sin(t);
        const double tx = 128 - (cs * 128 - sn * 128) + c.dx, ty = 128 - (sn * 128 + cs * 128) + c.dy;
        // Turned, the translation carries the floors of the Q14 products (the byte-1 sum
        // subtracts two of them: about +1) and the mean's truncation.
        const double slack = c.rotation == 0 ? 1.0 : 2.0;
        EXPECT_NEAR(v.alignment.dx, tx, slack);
        EXPECT_NEAR(v.alignment.dy, ty, slack);
    }
}

TEST(LinkedCluster, RotationEstimateOfAConsistentTurn) {
    // Every strong match of a turned copy samples the same rotation. A quarter turn adds
    // (0, 512) a sample: q = min(65535, 512^2 / 4), sqrt 255 (truncated), tolerance
    // sqrt((256 - 255) x 52) = 7. A turn of -20 adds (round(14449 / 32), -round(7723 / 32)) =
    // (452, -241): q saturates as well; scaled (255, -135), whose angle is -T[68] = -20.
    struct Case {
        int rotation;
        uint8_t range, mean;
    };
    const std::vector<Minutia> m = moc_test::scattered(40, 5, 60);
    for (const Case &c : {Case{64, 128, 64}, Case{-20, 32, 236}}) {
        SCOPED_TRACE(c.rotation);
        Work work(m, moc_test::moved(m, c.rotation, 0, 0));
        EXPECT_GT(work.match(c.range), 0);
        EXPECT_GE(work.w->samples, 3);
        EXPECT_EQ(work.w->mean_rotation, c.mean);
        EXPECT_EQ(work.w->tolerance, 7);
    }
    // The quarter turn maps positions exactly (query b0 = 256 - reference b1, b1 = b0): with
    // c = 0 and s = 16384 every member adds (256, 0) to the translation sums.
    const Verified v = verify(m, moc_test::moved(m, 64, 0, 0), PB_MOC_FULL_TURN);
    EXPECT_EQ(v.alignment.rotation, 64);
    EXPECT_EQ(v.alignment.dx, 256);
    EXPECT_EQ(v.alignment.dy, 0);
}

TEST(LinkedCluster, SpuriousFarMinutiaeBarelyRaiseTheScore) {
    const std::vector<Minutia> m = moc_test::scattered(30, 9, 45);
    std::vector<Minutia> noisy = m;
    // Four clumps in the corners, more than 110 units from every true minutia.
    const int corners[4][2] = {{4, 4}, {4, 236}, {236, 4}, {236, 236}};
    for (const auto &c : corners)
        for (int k = 0; k < 4; ++k) noisy.push_back({c[0] + 10 * (k % 2), c[1] + 10 * (k / 2), 40 * k & 252});
    const uint16_t clean = verify(m, m).score;
    for (const auto &[reference, query] : {std::pair{m, noisy}, std::pair{noisy, m}, std::pair{noisy, noisy}}) {
        // The score's extent term grows with the spread of all minutiae (here about 1.4
        // times) while the count term grows less (60 to 76 or 92 minutiae): a rise of about
        // a tenth, never more than a quarter.
        const uint16_t score = verify(reference, query).score;
        EXPECT_LE(score, clean + clean / 4);
        EXPECT_GT(score, clean / 3);
    }
}

}  // namespace

namespace {

TEST(LinkedCluster, SecondPassRepairsNoisyDirections) {
    // Parallel flow: every reference direction 0. The query has the same positions with
    // directions off by 8 to 12 units, too far for many neighbour pairings. With extension
    // blocks on both sides the first pass stands; without one on the query the flags differ
    // and the directions re-estimated from the flow ahead of each minutia match again.
    std::vector<Minutia> reference = moc_test::scattered(30, 21, 50);
    for (Minutia &m : reference) m.angle = 0;
    std::vector<Minutia> query = reference;
    const int noise[4] = {-12, 8, -8, 12};
    for (size_t k = 0; k < query.size(); ++k) query[k].angle = noise[k % 4] & 255;
    const std::vector<uint8_t> extension(30, 0xF5);
    const std::vector<uint8_t> ref = enroll(make_card(reference, &extension));
    auto score_of = [&](const std::vector<uint8_t> &card) {
        std::vector<uint8_t> work(PB_MOC_WORK_SIZE);
        pb_moc_score_record record{};
        EXPECT_EQ(pb_moc_verify(work.data(), PB_MOC_WORK_SIZE, ref.data(), card.data(), uint32_t(card.size()), &record,
                                0, nullptr, nullptr, 0, uint32_t(ref.size())),
                  PB_MOC_OK);
        return record.score;
    };
    const uint16_t first = score_of(make_card(query, &extension));
    const uint16_t second = score_of(make_card(query));
    EXPECT_LT(first, 403);
    EXPECT_GT(second, first);
}

}  // namespace
