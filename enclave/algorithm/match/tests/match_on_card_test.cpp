#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "halvo_test_alloc.h"
#include "moc_cards.h"
#include "pb_match_on_card.h"

namespace {

using moc_test::enroll;
using moc_test::make_card;
using moc_test::Minutia;

// Three minutiae, each the neighbour of the other two (squared distances 400, 900, 1300).
const std::vector<Minutia> kThree = {{100, 100, 0}, {100, 120, 64}, {130, 100, 128}};
const std::vector<uint8_t> kThreeExtension = {0x5A, 0x6B, 0x7C};

struct Pruned {
    int rc;
    std::vector<uint8_t> minutiae;  // 4 bytes each
    uint8_t flag;
};

Pruned prune(const std::vector<uint8_t> &card, uint32_t size) {
    std::vector<uint8_t> scratch(LC_PRUNE_SCRATCH, 0xEE), out(4 * LC_MAX_MINUTIAE);
    uint8_t count = 0, flag = 0;
    const int rc = lc_prune(card.data(), size, LC_MAX_MINUTIAE, scratch.data(), out.data(), &count, &flag);
    out.resize(4u * count);
    return {rc, out, flag};
}
Pruned prune(const std::vector<uint8_t> &card) { return prune(card, uint32_t(card.size())); }

TEST(MatchOnCard, ReferenceRecordOfAHandBuiltCard) {
    const std::vector<uint8_t> record = enroll(make_card(kThree, &kThreeExtension));
    std::vector<uint8_t> expected(258 + 3 * 33, 0);
    expected[0] = 3;
    const uint8_t minutiae[12] = {100, 100, 0, 0x5A, 100, 120, 64, 0x6B, 130, 100, 128, 0x7C};
    std::copy(minutiae, minutiae + 12, expected.begin() + 1);
    expected[257] = 1;
    // Relative angle of neighbour j of i: angle_i - atan(b0_i - b0_j, b1_i - b1_j).
    // 0: of 1, atan(0, -20) = 128 -> 128; of 2, atan(-30, 0) = -64 -> 64.
    // 1: of 0, atan(0, 20) = 0 -> 64; of 2, atan(-30, 20) = -(32 + T[26] = 8) -> 64 + 40 = 104.
    // 2: of 0, atan(30, 0) = 64 -> 64; of 1, atan(30, -20) = 128 - 40 = 88 -> 40.
    const uint8_t neighbours[3][4] = {{128, 64, 0b110}, {64, 104, 0b101}, {64, 40, 0b011}};
    for (int i = 0; i < 3; ++i) {
        uint8_t *r = expected.data() + 258 + 33 * i;
        r[0] = 2;
        r[1] = neighbours[i][0];
        r[2] = neighbours[i][1];
        r[25] = neighbours[i][2];
    }
    EXPECT_EQ(record, expected);
}

struct Write {
    uint16_t offset, length;
    bool operator==(const Write &) const = default;
};
std::vector<Write> g_writes;
int g_fail_at = 0;  // 1-based write that fails; 0: none

int recording_write(uint8_t *target, uint16_t offset, const uint8_t *bytes, uint16_t length) {
    g_writes.push_back({offset, length});
    if (int(g_writes.size()) == g_fail_at) return 1;
    return write_persistent_mem(target, offset, bytes, length);
}

TEST(MatchOnCard, EnrollmentCapacitiesAndStagedWrites) {
    const std::vector<uint8_t> card = make_card(moc_test::scattered(64, 7, 100, 6));
    struct Case {
        uint16_t buffer, target;
        int fail_at;
        int rc;
        uint16_t written;
        std::vector<Write> writes;
    };
    const Case cases[] = {
        {2064, 2369, 0, PB_MOC_TARGET_TOO_SMALL, 2370, {}},
        {1025, 2370, 0, PB_MOC_BUFFER_TOO_SMALL, 0, {}},
        // (2064 - 258) / 33 = 54 records (1782 bytes) a write.
        {2064, 2370, 0, PB_MOC_OK, 2370, {{0, 258}, {258, 1782}, {2040, 330}}},
        // 768 / 33 = 23.
        {1026, 2370, 0, PB_MOC_OK, 2370, {{0, 258}, {258, 759}, {1017, 759}, {1776, 594}}},
        // At most 64 records a write, however large the buffer.
        {4000, 2370, 0, PB_MOC_OK, 2370, {{0, 258}, {258, 2112}}},
        {2064, 2370, 1, PB_MOC_WRITE_FAILED, 0, {{0, 258}}},
        {2064, 2370, 2, PB_MOC_WRITE_FAILED, 0, {{0, 258}, {258, 1782}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.buffer << " " << c.target << " " << c.fail_at);
        std::vector<uint8_t> buffer(c.buffer), target(c.target);
        g_writes.clear();
        g_fail_at = c.fail_at;
        uint16_t written = 1;
        EXPECT_EQ(pb_moc_enroll(buffer.data(), c.buffer, card.data(), uint32_t(card.size()), target.data(), c.target,
                                &written, recording_write),
                  c.rc);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(g_writes, c.writes);
    }
    // The staging size changes nothing in what is written.
    std::vector<uint8_t> a(2370), b(2370), buffer(4000);
    uint16_t written = 0;
    ASSERT_EQ(pb_moc_enroll(buffer.data(), 1026, card.data(), uint32_t(card.size()), a.data(), 2370, &written,
                            write_persistent_mem),
              PB_MOC_OK);
    ASSERT_EQ(pb_moc_enroll(buffer.data(), 4000, card.data(), uint32_t(card.size()), b.data(), 2370, &written,
                            write_persistent_mem),
              PB_MOC_OK);
    EXPECT_EQ(a, b);

    std::vector<uint8_t> buffer2(2064), target(2370);
    const uint8_t junk[4] = {0x7F, 0x2E, 0x05, 0x81};
    EXPECT_EQ(pb_moc_enroll(buffer2.data(), 2064, junk, 4, target.data(), 2370, &written, write_persistent_mem),
              PB_MOC_BAD_CARD);
    EXPECT_EQ(
        pb_moc_enroll(buffer2.data(), 2064, card.data(), uint32_t(card.size()), target.data(), 2370, &written, nullptr),
        PB_MOC_WRITE_FAILED);
}

TEST(MatchOnCard, ReadingCards) {
    // As it is: angles times 4, extension bytes 240 without the block.
    Pruned p = prune(make_card(kThree));
    EXPECT_EQ(p.rc, PB_MOC_OK);
    EXPECT_EQ(p.flag, 0);
    EXPECT_EQ(p.minutiae, (std::vector<uint8_t>{100, 100, 0, 240, 100, 120, 64, 240, 130, 100, 128, 240}));

    p = prune(make_card(kThree, &kThreeExtension));
    EXPECT_EQ(p.flag, 1);
    EXPECT_EQ(p.minutiae[3], 0x5A);
    EXPECT_EQ(p.minutiae[11], 0x7C);

    // A marked block must hold one byte per minutia.
    const std::vector<uint8_t> short_extension = {1, 2};
    EXPECT_EQ(prune(make_card(kThree, &short_extension)).rc, PB_MOC_BAD_CARD);

    // A 2005-layout card: 0x7F2E { 0xA1 { 0x90 } }; an unmarked 0x82 is ignored.
    std::vector<uint8_t> standard, inner, card;
    moc_test::put_tlv(standard, PB_CC_TAG_MINUTIAE_V2, moc_test::minutiae_bytes(kThree));
    moc_test::put_tlv(inner, PB_CC_TAG_STANDARD, standard);
    moc_test::put_tlv(inner, PB_CC_TAG_PROPRIETARY_MINUTIAE, {1, 2, 3, 4, 5, 6, 7});
    moc_test::put_tlv(card, PB_CC_TAG_CARD, inner);
    p = prune(card);
    EXPECT_EQ(p.rc, PB_MOC_OK);
    EXPECT_EQ(p.minutiae.size(), 12u);
    EXPECT_EQ(p.flag, 0);

    // Lengths are never trusted past the size given: the card cut by one byte is refused.
    const std::vector<uint8_t> whole = make_card(kThree, &kThreeExtension);
    EXPECT_EQ(prune(whole, uint32_t(whole.size() - 1)).rc, PB_MOC_BAD_CARD);
    std::vector<uint8_t> lying = make_card(kThree);
    lying[4] = 0x7F;  // the minutiae object claims 127 bytes inside a 9-byte card
    EXPECT_EQ(prune(lying).rc, PB_MOC_BAD_CARD);
    std::vector<uint8_t> no_minutiae;
    moc_test::put_tlv(no_minutiae, PB_CC_TAG_CARD, {0x92, 0x01, 0x00});
    EXPECT_EQ(prune(no_minutiae).rc, PB_MOC_BAD_CARD);
}

TEST(MatchOnCard, CloseMinutiaePairs) {
    struct Case {
        Minutia a, b;
        uint8_t value;
    };
    const Case cases[] = {
        {{100, 100, 0}, {109, 100, 128}, 9},    // facing each other along the line joining them
        {{100, 100, 64}, {100, 91, 192}, 9},    // the same along byte 1 (direction 64 is -byte 1)
        {{100, 100, 0}, {109, 106, 128}, 255},  // opposite, but off each other's line
        {{100, 100, 0}, {103, 104, 12}, 25},    // 5 apart within 13 units: 5 + 20
        {{100, 100, 0}, {103, 104, 16}, 255},   // 16 units apart in direction
        {{100, 100, 0}, {108, 100, 0}, 255},    // squared distance 64
        {{100, 100, 0}, {119, 100, 128}, 19},   // squared distance 361, still below 400
        {{100, 100, 0}, {121, 100, 128}, 255},  // 21 apart along byte 0: outside the box
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.b.b0 << ", " << c.b.b1 << ", " << c.b.angle);
        const uint8_t m[8] = {uint8_t(c.a.b0), uint8_t(c.a.b1), uint8_t(c.a.angle), 240,
                              uint8_t(c.b.b0), uint8_t(c.b.b1), uint8_t(c.b.angle), 240};
        uint8_t values[2] = {};
        lc_find_minutiae_pairs(m, 2, values);
        EXPECT_EQ(values[0], c.value);
        EXPECT_EQ(values[1], c.value);
    }
}

}  // namespace

namespace {

// 60 minutiae on a 21-unit grid with no close partner and 20 pairs of minutiae d apart in
// the same direction (partner value d + 20), two of them 7 apart; the card lists the grid
// points in row order, a pair's two minutiae together.
struct HundredCard {
    std::vector<Minutia> minutiae;
    std::vector<Minutia> singles;                  // in card order
    std::set<std::pair<int, int>> farthest_pairs;  // positions of the members of the 7-apart pairs
};

HundredCard hundred_card() {
    HundredCard h;
    int pairs = 0, singles_low = 0;
    for (int k = 0; k < 11; ++k)
        for (int i = 0; i < 8; ++i) {
            const int b0 = 50 + 21 * i, b1 = 20 + 21 * k;
            // Columns 6 and 7 hold singles only, so that every pair member stays in the band.
            const bool single = i >= 6 || (singles_low < 38 && (i + k) % 2 == 0) || pairs == 20;
            if (single) {
                if (int(h.singles.size()) == 60) continue;
                if (i < 6) ++singles_low;
                h.singles.push_back({b0, b1, 0});
                h.minutiae.push_back({b0, b1, 0});
                continue;
            }
            const int d = pairs < 2 ? 7 : 4 + pairs % 3;
            h.minutiae.push_back({b0, b1, 0});
            h.minutiae.push_back({b0 + d, b1, 0});
            if (d == 7) h.farthest_pairs.insert({{b0, b1}, {b0 + d, b1}});
            ++pairs;
        }
    return h;
}

TEST(MatchOnCard, LargeCardsKeepUnpairedMinutiaeFirst) {
    const HundredCard h = hundred_card();
    ASSERT_EQ(h.minutiae.size(), 100u);
    ASSERT_EQ(h.singles.size(), 60u);
    const Pruned p = prune(make_card(h.minutiae));
    ASSERT_EQ(p.rc, PB_MOC_OK);
    ASSERT_EQ(p.minutiae.size(), 4u * 64);
    for (int k = 0; k < 60; ++k) {
        EXPECT_EQ(p.minutiae[4 * k], h.singles[k].b0) << k;
        EXPECT_EQ(p.minutiae[4 * k + 1], h.singles[k].b1) << k;
    }
    std::set<std::pair<int, int>> rest;
    for (int k = 60; k < 64; ++k) rest.insert({p.minutiae[4 * k], p.minutiae[4 * k + 1]});
    EXPECT_EQ(rest, h.farthest_pairs);
}

// 70 minutiae along byte 0 from 20 to 87 (the band is then 0..130), byte 1 from 150 up,
// plus the given low byte-1 values: the band's byte-1 list holds only those.
std::vector<Minutia> band_card(const std::vector<int> &low) {
    std::vector<Minutia> m;
    for (size_t k = 0; k < low.size(); ++k) m.push_back({30 + 30 * int(k), low[k], 0});
    for (int k = 0; int(m.size()) < 70; ++k) m.push_back({20 + k, 150 + (k % 10) * 10, 0});
    return m;
}

TEST(MatchOnCard, ByteOneBoundClampsToAShortList) {
    // Two listed values (10, 15) but the quantile asks for position 70 / 32 = 2: the last
    // one, 15, bounds byte 1 at 195.
    std::vector<Minutia> m = band_card({10, 15});
    Pruned p = prune(make_card(m));
    ASSERT_EQ(p.rc, PB_MOC_OK);
    std::vector<uint8_t> expected;
    for (const Minutia &x : m)
        if (x.b1 <= 195) expected.insert(expected.end(), {uint8_t(x.b0), uint8_t(x.b1), 0, 240});
    EXPECT_EQ(expected.size(), 4u * 37);
    EXPECT_EQ(p.minutiae, expected);

    // No listed value: byte 1 is not bounded, and the first 64 (all unpaired) remain.
    m = band_card({});
    p = prune(make_card(m));
    ASSERT_EQ(p.rc, PB_MOC_OK);
    ASSERT_EQ(p.minutiae.size(), 4u * 64);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(p.minutiae[4 * k + 1], m[k].b1) << k;
}

struct Verified {
    int rc;
    pb_moc_score_record record;
    pb_moc_alignment alignment;
};

Verified verify(const std::vector<uint8_t> &reference, const std::vector<uint8_t> &query, uint32_t flags,
                uint16_t size_field = PB_MOC_SCORE_RECORD_SIZE) {
    std::vector<uint8_t> work(PB_MOC_WORK_SIZE);
    Verified v{};
    v.record.size = size_field;
    v.alignment = {77, 77, 77};
    v.rc = pb_moc_verify(work.data(), uint16_t(work.size()), reference.data(), query.data(), uint32_t(query.size()),
                         &v.record, 0, nullptr, &v.alignment, flags, uint32_t(reference.size()));
    return v;
}

TEST(MatchOnCard, SelfMatchOfTheHandBuiltCard) {
    // Every minutia matches its twin with 2 pairs; the cluster takes all three with 6
    // confirmations. Ranges 30 x 20 on both sides: A = sqrt(sqrt(600) = 24 -> 24 x 256) = 78;
    // inside 3 + 3, counted 3 + 3, spread 3: B = sqrt(768) = 28;
    // score = 6 x 3 x 64 x 78 / (6 x 6 x 28 / 4) = 89856 / 252 = 356.
    const std::vector<uint8_t> card = make_card(kThree, &kThreeExtension);
    const std::vector<uint8_t> reference = enroll(card);
    Verified v = verify(reference, card, PB_MOC_STATISTICS);
    ASSERT_EQ(v.rc, PB_MOC_OK);
    EXPECT_EQ(v.record.score, 356);
    EXPECT_EQ(v.record.status, PB_MOC_STATUS_STATISTICS);
    const uint16_t statistics[8] = {39, 3, 0, 0, 0, 0, 0, 0};  // sqrt(6 x 256) = 39; L = 3; equal sides
    EXPECT_TRUE(std::equal(statistics, statistics + 8, v.record.statistics));
    EXPECT_EQ(v.alignment.rotation, 0);
    EXPECT_EQ(v.alignment.dx, 0);
    EXPECT_EQ(v.alignment.dy, 0);

    // Statistics only when both the flag and the record ask.
    v = verify(reference, card, 0);
    EXPECT_EQ(v.record.score, 356);
    EXPECT_EQ(v.record.status, 0);
    v = verify(reference, card, PB_MOC_STATISTICS, 9);
    EXPECT_EQ(v.record.status, 0);
    EXPECT_EQ(v.record.statistics[1], 0);
}

TEST(MatchOnCard, StatisticsOfUnequalSides) {
    // The hand-built card against itself plus two minutiae the cluster cannot take: one at
    // the midpoint of minutiae 1 and 2 (inside the cluster's box, turned away from every
    // reference direction) and one far off with an extension byte below 96 (outside).
    // Query ranges 130 x 130, reference 30 x 20: A = sqrt(94 x 256) = 155 (94 = round of
    // sqrt(8750), the root of 24064 truncated). Inside 4 + 3, counted 3 + (5 - 1), B = 28:
    // score = 6 x 3 x 64 x 155 / (7 x 7 x 28 / 4) = 178560 / 343 = 520.
    std::vector<Minutia> query = kThree;
    query.push_back({115, 110, 192});
    query.push_back({230, 230, 0});
    const std::vector<uint8_t> extension = {0x5A, 0x6B, 0x7C, 0xF0, 0x50};
    const Verified v =
        verify(enroll(make_card(kThree, &kThreeExtension)), make_card(query, &extension), PB_MOC_STATISTICS);
    ASSERT_EQ(v.rc, PB_MOC_OK);
    EXPECT_EQ(v.record.score, 520);
    EXPECT_EQ(v.record.status, PB_MOC_STATUS_STATISTICS);
    // K = 2, V = 1, W = 1, N = 9: sqrt(1536), L, sqrt(2), sqrt(131072 / 2), sqrt(131072 / 8),
    // sqrt(131072 / 9), sqrt(65536 / 9) twice.
    const uint16_t statistics[8] = {39, 3, 1, 256, 128, 120, 85, 85};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(v.record.statistics[k], statistics[k]) << k;
}

TEST(MatchOnCard, VerificationRefusesBadArguments) {
    const std::vector<uint8_t> card = make_card(kThree);
    const std::vector<uint8_t> good = enroll(card);
    std::vector<uint8_t> too_many = good, extra_bit = good, too_many_neighbours = good;
    too_many[0] = 65;
    extra_bit[258 + 33 + 25] |= 0x80;  // minutia 1: 3 bits, count 2
    too_many_neighbours.resize(2370);
    too_many_neighbours[258] = 25;
    for (int b = 0; b < 25; ++b) too_many_neighbours[258 + 25 + b / 8] |= uint8_t(1 << (b % 8));

    struct Case {
        const char *name;
        const std::vector<uint8_t> *reference;
        uint32_t reference_size;
        uint16_t work_size;
        int32_t far_index;
        bool decision;
        std::vector<uint8_t> query;
        int rc;
    };
    const Case cases[] = {
        {"far 13 with a decision", &good, uint32_t(good.size()), 2056, 13, true, card, PB_MOC_BAD_FAR_INDEX},
        {"far 0 with a decision", &good, uint32_t(good.size()), 2056, 0, true, card, PB_MOC_BAD_FAR_INDEX},
        {"far 13 without a decision", &good, uint32_t(good.size()), 2056, 13, false, card, PB_MOC_OK},
        {"far index checked first", &good, uint32_t(good.size()), 100, 13, true, card, PB_MOC_BAD_FAR_INDEX},
        {"work area of 2055", &good, uint32_t(good.size()), 2055, 1, true, card, PB_MOC_BUFFER_TOO_SMALL},
        {"65 minutiae", &too_many, uint32_t(too_many.size()), 2056, 1, true, card, PB_MOC_BAD_REFERENCE},
        {"set bits differ from the count", &extra_bit, uint32_t(extra_bit.size()), 2056, 1, true, card,
         PB_MOC_BAD_REFERENCE},
        {"25 neighbours", &too_many_neighbours, 2370, 2056, 1, true, card, PB_MOC_BAD_REFERENCE},
        {"record shorter than its count", &good, 258 + 2 * 33, 2056, 1, true, card, PB_MOC_BAD_REFERENCE},
        {"query without minutiae", &good, uint32_t(good.size()), 2056, 1, true, {0x7F, 0x2E, 0x00}, PB_MOC_BAD_CARD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> work(c.work_size);
        uint8_t decision = 7;
        EXPECT_EQ(pb_moc_verify(work.data(), c.work_size, c.reference->data(), c.query.data(), uint32_t(c.query.size()),
                                nullptr, c.far_index, c.decision ? &decision : nullptr, nullptr, 0, c.reference_size),
                  c.rc);
    }
    // A work area that does not start aligned still holds the matcher's state.
    std::vector<uint8_t> work(2064);
    pb_moc_score_record record{};
    EXPECT_EQ(pb_moc_verify(work.data() + 1, 2056, good.data(), card.data(), uint32_t(card.size()), &record, 0, nullptr,
                            nullptr, 0, uint32_t(good.size())),
              PB_MOC_OK);
    EXPECT_EQ(record.score, 356);
}

TEST(MatchOnCard, DecisionsAtTheThresholds) {
    struct Case {
        uint16_t score;
        int32_t far_index;
        int rc;
        uint8_t decision;
    };
    const Case cases[] = {
        {403, 10, PB_MOC_OK, 1},
        {402, 10, PB_MOC_OK, 0},
        {3, 1, PB_MOC_OK, 1},
        {2, 1, PB_MOC_OK, 0},
        {496, 12, PB_MOC_OK, 1},
        {495, 12, PB_MOC_OK, 0},
        {65535, 13, PB_MOC_BAD_FAR_INDEX, 9},
        {0, 0, PB_MOC_BAD_FAR_INDEX, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.score << " at " << c.far_index);
        uint8_t decision = 9;
        EXPECT_EQ(pb_moc_decision_from_score(c.score, c.far_index, &decision), c.rc);
        EXPECT_EQ(decision, c.decision);
        EXPECT_EQ(linked_cluster_decision_from_score(c.score, c.far_index, &decision), uint8_t(c.rc));
    }
    EXPECT_EQ(pb_moc_decision_from_score(500, 1, nullptr), PB_MOC_BAD_FAR_INDEX);

    // Through verification: the hand-built self-match scores 356, between the thresholds of
    // indices 8 (310) and 9 (375).
    const std::vector<uint8_t> card = make_card(kThree);
    const std::vector<uint8_t> reference = enroll(card);
    std::vector<uint8_t> work(PB_MOC_WORK_SIZE);
    for (int32_t index : {8, 9}) {
        uint8_t decision = 7;
        ASSERT_EQ(pb_moc_verify(work.data(), PB_MOC_WORK_SIZE, reference.data(), card.data(), uint32_t(card.size()),
                                nullptr, index, &decision, nullptr, 0, uint32_t(reference.size())),
                  PB_MOC_OK);
        EXPECT_EQ(decision, index == 8 ? 1 : 0);
    }
}

TEST(MatchOnCard, CardMatchFreesItsBuffersWhenMemoryRunsOut) {
    const std::vector<uint8_t> card = make_card(kThree);
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        pb_moc_score_record record{};
        const int rc = linked_cluster_match_iso_compact_card(card.data(), uint32_t(card.size()), card.data(),
                                                             uint32_t(card.size()), &record, 0, nullptr, nullptr, 0);
        if (hook.failures()) {
            EXPECT_EQ(rc, PB_MOC_NO_MEMORY);
            EXPECT_EQ(record.score, 0);
        } else {
            EXPECT_EQ(rc, PB_MOC_OK);
            EXPECT_EQ(record.score, 356);
        }
    });
    pb_moc_score_record record{};
    EXPECT_EQ(linked_cluster_match_iso_compact_card_score(card.data(), uint32_t(card.size()), card.data(), 2, &record),
              PB_MOC_BAD_CARD);
}

}  // namespace
