#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "halvo_spectral_records.h"
#include "pb_spectral_statistics.h"
#include "pb_spectral_template.h"

using halvo::test::SpectralBytes;
using halvo::test::uniform_cells;

namespace {

SpectralBytes canvas_of(const SpectralBytes &cells, int w, int h) {
    SpectralBytes c(size_t(2 * (w + 8) * h));
    align8_feature_canvas(cells.data(), uint8_t(w), uint8_t(h), c.data());
    return c;
}

struct Stats {
    uint32_t n;
    int32_t score;
    std::vector<uint16_t> record;
};

Stats stats(const SpectralBytes &fixed, const SpectralBytes &moved, int w, int h, uint32_t weight = 59) {
    const SpectralBytes a = canvas_of(fixed, w, h), b = canvas_of(moved, w, h);
    Stats s{0, -1, std::vector<uint16_t>(PB_SPECTRAL_SCORE_RECORD_SIZE, 0xAAAA)};
    s.n = calc_extra_scores(a.data(), w, h, nullptr, b.data(), w, h, nullptr, 0, 0, &s.score, weight, s.record.data());
    return s;
}

// Positions 2..18 of the record.
std::vector<uint16_t> tail(const Stats &s) { return {s.record.begin() + 2, s.record.end()}; }

TEST(EntropyTable, PointsAreLogarithmsRoundedDown) {
    for (int i = 0; i < SPECTRAL_ENTROPY_POINTS; ++i)
        EXPECT_EQ(spectral_entropy_log[i], std::floor(1000 * std::log2(spectral_entropy_share[i] / 1000.0))) << i;
    EXPECT_EQ(spectral_entropy_share[0], 1);
    EXPECT_EQ(spectral_entropy_share[14], 1000);
}

TEST(EntropyScore, KnownAnswers) {
    const uint32_t four[4] = {7, 7, 7, 7};
    EXPECT_EQ(calculate_entropy_score(four, 4, 1), 200u);  // shares 250: 4 x floor(2029 x 250 / 10000)
    EXPECT_EQ(calculate_entropy_score(four, 4, 4), 0u);    // one full group
    EXPECT_EQ(calculate_entropy_score(four, 4, 3), 81u);   // shares 750 and 250: 30 + 50 (see below)
    const uint32_t two[3] = {3, 0, 3};
    EXPECT_EQ(calculate_entropy_score(two, 3, 1), 100u);
    const uint32_t none[5] = {};
    EXPECT_EQ(calculate_entropy_score(none, 5, 1), 0u);
    // Shares 5 and 995 per mille: 5 lies between the points 1 and 10, f = 5000 / 9 = 555,
    // value = 445 x -6644 / 1000 + 555 x -9966 / 1000 = -2956 - 5531, 8487 x 5 / 10000 = 4;
    // 995: f = 50, value = 50 x -153 / 1000 = -7, 7 x 995 / 10000 = 0.
    const uint32_t skewed[2] = {5, 995};
    EXPECT_EQ(calculate_entropy_score(skewed, 2, 1), 4u);
    // Shares 875 and 125, where dividing the two products separately matters: 875: i = 13,
    // f = 250, value = 750 x -153 / 1000 + 250 x -322 / 1000 = -114 - 80 = -194 (one sum divided
    // once would give -195), 194 x 875 / 10000 = 16; 125: i = 6, f = 75000 / 80 = 937, value =
    // 63 x -2322 / 1000 + 937 x -3059 / 1000 = -146 - 2866, 3012 x 125 / 10000 = 37.
    const uint32_t uneven[2] = {7, 1};
    EXPECT_EQ(calculate_entropy_score(uneven, 2, 1), 53u);
}

// 750: i = 12 (800), f = 50000 / 100 = 500, value = 500 x -322 / 1000 + 500 x -515 / 1000
// = -161 - 257 = -418, 418 x 750 / 10000 = 31.35 -> 31; 250: -2029, 50. Total 81.
static_assert(418 * 750 / 10000 + 2029 * 250 / 10000 == 81);

TEST(ExtraScores, PerfectPairs) {
    // 12 x 12 cells in four orientations 0, 8, 16, 24 (32-bin histogram bins 0..3, one group of
    // four), 36 each: U = V = 200, U4 = V4 = 0; every pair agrees fully (bin 21 everywhere).
    SpectralBytes cells;
    for (int i = 0; i < 144; ++i) cells.push_back(uint8_t(8 * (i % 4))), cells.push_back(60);
    const Stats s = stats(cells, cells, 12, 12);
    EXPECT_EQ(s.n, 144u);
    // 128 isqrt(59 isqrt(4096 x 144) = 59 x 768)
    EXPECT_EQ(s.score, 128 * 212);
    EXPECT_EQ(tail(s), (std::vector<uint16_t>{17, 144, 441, 42, 0, 0, 0, 0, 200, 0, 0, 0, 0, 0, 21, 21, 21}));
}

TEST(ExtraScores, NoPairs) {
    const Stats s = stats(uniform_cells(4, 4, 10, 50), uniform_cells(4, 4, 10, 0), 4, 4);
    EXPECT_EQ(s.n, 0u);
    EXPECT_EQ(s.score, 0);
    EXPECT_EQ(tail(s), (std::vector<uint16_t>{17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.record[0], 0xAAAA);  // positions 0 and 1 belong to the match
    EXPECT_EQ(s.record[1], 0xAAAA);
}

TEST(ExtraScores, TwoPairsByHand) {
    // Pair 1: orientations 40 / 35, frequencies 60 / 57: do = 5, df = 3, s_o = 16, s_f = 18.
    // Pair 2: orientations 63 / 33, frequencies 90 / 90: do = 30, df = 0, s_o = 0, s_f = 21.
    // N = 20: [4] 288 / 20, [5] 55 / 20, [6] isqrt(15 x 64 / 20), [7] isqrt(35 x 256 / 20),
    // [8] isqrt(3 x 256 / 20). Fixed orientation bins 5 and 7 (U = 100, U4 = 0), moved 4 and 4
    // (V = 0): [9] isqrt(100 x 65536 / 101) = 254. s_f bins 18, 21; s_o bins 16, 0; joint bins
    // 288 / 21 = 13 and 0: each two equal bins, 100, fullest the first.
    const Stats s = stats({40, 60, 63, 90}, {35, 57, 33, 90}, 2, 1, 39);
    EXPECT_EQ(s.n, 2u);
    EXPECT_EQ(tail(s), (std::vector<uint16_t>{17, 2, 14, 2, 6, 21, 6, 254, 0, 0, 0, 100, 100, 100, 18, 0, 0}));
    // J = floor(288 x 32768 / 8820) = 1069; isqrt(39 x isqrt(8192) = 39 x 90) = 59.
    EXPECT_EQ(s.score, 1069 * 59 / 256);
}

// Three pairs whose three agreement histograms all differ, so that every position shows its own
// histogram. Fixed / moved cells (10, 50) / (10, 50), (20, 60) / (25, 60), (30, 70) / (40, 75):
// do = 0, 5, 10; df = 0, 0, 5; s_o = 21, 16, 11; s_f = 21, 21, 16; s_o s_f / 21 = 21, 16, 8.
// N = 20: [4] 953 / 20, [5] 106 / 20, [6] isqrt(50 x 64 / 20), [7] isqrt(15 x 256 / 20),
// [8] isqrt(5 x 256 / 20). Orientation bins fixed 1, 2, 3 (U = 159; one group of four, U4 = 0),
// moved 1, 3, 5 (V = 159; groups of two and one, V4 = 92): [11] isqrt(92 x 65536 / 93) = 254.
// s_f {21, 21, 16}: 92, fullest 21; s_o {21, 16, 11}: 159, fullest 11 (the first of the tie);
// joint {21, 16, 8}: 159, fullest 8. Entropies: three equal shares of 333 give 3 x 53; shares
// 666 and 333 give 39 + 53.
TEST(ExtraScores, ThreePairsByHand) {
    const Stats s = stats({10, 50, 20, 60, 30, 70}, {10, 50, 25, 60, 40, 75}, 3, 1);
    EXPECT_EQ(s.n, 3u);
    EXPECT_EQ(tail(s), (std::vector<uint16_t>{17, 3, 47, 5, 12, 13, 8, 0, 159, 254, 0, 92, 159, 159, 21, 11, 8}));
    // J = floor(953 x 32768 / 8820) = 3540; isqrt(59 x isqrt(12288) = 59 x 110) = 80.
    EXPECT_EQ(s.score, 3540 * 80 / 256);
}

// Extension-sized canvases: 117 x 255 pairs, each |do| = 128 and |df| = 254. The sum of
// |do| x |df| x 64 is 6.2e10, far beyond 32 bits.
TEST(ExtraScores, SumsOfLargeGridsDoNotWrap) {
    const int w = 117, h = 255;
    const Stats s = stats(uniform_cells(w, h, 0, 255), uniform_cells(w, h, 128, 1), w, h);
    EXPECT_EQ(s.n, uint32_t(w * h));
    EXPECT_EQ(s.record[6], 1442);  // isqrt(128 x 254 x 64 = 2080768)
    EXPECT_EQ(s.record[7], 181);   // isqrt(128 x 256)
    EXPECT_EQ(s.record[8], 254);   // isqrt(254 x 256 = 65024)
    EXPECT_EQ(s.score, 0);
}

TEST(ExtraScores, UnusableBoxesWriteNothing) {
    const SpectralBytes a = canvas_of(uniform_cells(3, 3, 0, 9), 3, 3);
    spectral_bounding_box box{0, 0, 2, 2, 0}, other{0, 0, 2, 2, 1};
    std::vector<uint16_t> record(PB_SPECTRAL_SCORE_RECORD_SIZE, 0xAAAA);
    int32_t score = -1;
    EXPECT_EQ(calc_extra_scores(a.data(), 3, 3, &box, a.data(), 3, 3, &other, 0, 0, &score, 39, record.data()), 0u);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(record, std::vector<uint16_t>(PB_SPECTRAL_SCORE_RECORD_SIZE, 0xAAAA));
    // The moved box 5 rows above the fixed one: the shared rows end above row 0.
    EXPECT_EQ(calc_extra_scores(a.data(), 3, 3, &box, a.data(), 3, 3, &box, 0, -5, &score, 39, record.data()), 0u);
    EXPECT_EQ(record, std::vector<uint16_t>(PB_SPECTRAL_SCORE_RECORD_SIZE, 0xAAAA));
}

}  // namespace
