#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "halvo_spectral_records.h"
#include "pb_spectral_correlation.h"
#include "pb_spectral_match.h"

using halvo::test::field_record;
using halvo::test::length_of;
using halvo::test::random_cells;
using halvo::test::spectral_record;
using halvo::test::SpectralBytes;
using halvo::test::SpectralField;
using halvo::test::SpectralGrid;
using halvo::test::uniform_cells;

namespace {

struct Outcome {
    int rc = -1;
    uint16_t record[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};
    int32_t decision = -1;
    pb_spectral_alignment alignment{0x5A, 0x7777, 0x7777};  // untouched unless written
    uint16_t score() const { return record[0]; }
};

uint32_t required(const SpectralBytes &a, const SpectralBytes &b, uint32_t flags = 0) {
    return pb_spectral_match_required_mem(a.data(), length_of(a), b.data(), length_of(b), flags);
}

// One match with a work buffer of exactly the size asked for and a score record of capacity 18.
Outcome match(const SpectralBytes &a, const SpectralBytes &b, uint32_t flags, uint32_t far_index = 0,
              const pb_spectral_alignment *given = nullptr) {
    Outcome o;
    o.record[PB_SPECTRAL_CAPACITY_INDEX] = PB_SPECTRAL_EXTRA_CAPACITY;
    if (given) o.alignment = *given;
    std::vector<uint8_t> work(std::max<uint32_t>(required(a, b, flags), 1));
    o.rc = pb_spectral_match(work.data(), uint16_t(required(a, b, flags)), a.data(), length_of(a), b.data(),
                             length_of(b), far_index, o.record, &o.decision, &o.alignment, flags);
    return o;
}

constexpr uint32_t kRaw = PB_SPECTRAL_RAW_SCORE | PB_SPECTRAL_EXTRA_SCORES;

// 13 x 13 valid cells of a smooth field, optionally with a quality byte.
SpectralBytes grid_13(uint8_t cell = 6, uint16_t dpi = 250, int quality = -1) {
    SpectralGrid grid;
    grid.cell_size = cell;
    grid.resolution = dpi;
    grid.quality = quality;
    return field_record(SpectralField{}, grid);
}

}  // namespace

// ---- tables --------------------------------------------------------------------------------

TEST(SpectralMatchTables, CoarseRotationsAreTwentyFourthsOfATurn) {
    // 0, then +-round(512 k / 24) for k = 1..11, then the half turn -256.
    EXPECT_EQ(spectral_coarse_rotation[0], 0);
    for (int k = 1; k < 12; ++k) {
        const int16_t step = int16_t(std::lround(512.0 * k / 24));
        EXPECT_EQ(spectral_coarse_rotation[2 * k - 1], step) << k;
        EXPECT_EQ(spectral_coarse_rotation[2 * k], -step) << k;
    }
    EXPECT_EQ(spectral_coarse_rotation[23], -256);
}

TEST(SpectralMatchTables, FarThresholds) {
    const uint32_t normal[] = {32768, 6078, 7050, 8630, 9147, 10137, 10507, 11253, 11523, 12119, 12316, 12669, 12776};
    const uint32_t turn[] = {32768, 6699, 7536, 8972, 9453, 10385, 10728, 11420, 11698, 12277, 12475, 12843, 12962};
    for (int i = 0; i <= 12; ++i) {
        EXPECT_EQ(pb_spectral_far_threshold[i], normal[i]) << i;
        EXPECT_EQ(pb_spectral_far_threshold_full_turn[i], turn[i]) << i;
        if (i > 1) {
            EXPECT_GT(pb_spectral_far_threshold[i], pb_spectral_far_threshold[i - 1]);
        }
    }
}

// ---- work size and the geometry limits -----------------------------------------------------

struct MemCase {
    const char *name;
    uint8_t wa, ha, ca;
    uint16_t ra;
    uint8_t wb, hb, cb;
    uint16_t rb;
    bool extension;
    uint32_t flags;
    uint32_t bytes;
};

// (2K + 16) R + (2 W_B + 16) H_B, at least 48; s = ((res_B x 32 c_A) / c_B) / res_A.
const MemCase kMem[] = {
    {"1x1", 1, 1, 6, 250, 1, 1, 6, 250, false, 0, 48},  // 18 + 18
    {"13x13 sensor", 13, 13, 6, 250, 13, 13, 6, 250, false, 0, 1092},
    {"13x13 fusion 500 dpi", 13, 13, 12, 500, 13, 13, 12, 500, false, 0, 1092},
    {"13x13 with extensions", 13, 13, 12, 500, 13, 13, 12, 500, true, 0, 7332},  // 39 x 39: 94 x 39 x 2
    {"square 10x13", 10, 13, 6, 250, 13, 13, 6, 250, false, PB_SPECTRAL_SQUARE_CANVAS, 1092},
    {"not square 10x13", 10, 13, 6, 250, 13, 13, 6, 250, false, 0, 36 * 13 + 546},
    {"cell 8 at 500 on 6 at 250", 13, 13, 8, 500, 13, 13, 6, 250, false, 0, 32 * 8 + 546},  // s 21, K 8
    {"fusion on extractor", 13, 13, 12, 500, 13, 13, 6, 250, false, 0, 1092},               // s 32
    {"canvas of no cell", 13, 13, 1, 250, 13, 13, 255, 250, false, 0, 1},                   // s 0
    {"widest canvas", 119, 1, 6, 250, 1, 1, 6, 250, false, 0, 254 + 18},
    {"source 127 wide halved", 127, 2, 3, 250, 1, 1, 6, 250, false, 0, (2 * 63 + 16) + 18},  // s 16
    {"tallest", 1, 255, 6, 250, 1, 255, 6, 250, false, 0, 2 * 18 * 255},
    {"B 119 wide", 1, 1, 6, 250, 119, 1, 6, 250, false, 0, 18 + 254},
    {"extensions 39 wide", 39, 1, 6, 250, 1, 1, 6, 250, true, 0, (2 * 117 + 16) * 3 + 22 * 3},
    {"extensions 42 wide halved", 42, 1, 3, 250, 1, 1, 6, 250, true, 0, (2 * 63 + 16) * 1 + 22 * 3},  // s 16
};

class SpectralMatchMem : public testing::TestWithParam<MemCase> {};

TEST_P(SpectralMatchMem, Bytes) {
    const MemCase &c = GetParam();
    const int fa = c.extension ? 10 : 1, fb = c.extension ? 10 : 1;  // cells + extension: 10 x 2 bytes a cell
    const SpectralBytes a = spectral_record(c.wa, c.ha, uniform_cells(c.wa * fa, c.ha, 3, 50), {}, c.ca, c.ra);
    const SpectralBytes b = spectral_record(c.wb, c.hb, uniform_cells(c.wb * fb, c.hb, 3, 50), {}, c.cb, c.rb);
    EXPECT_EQ(required(a, b, c.flags), c.bytes);
    if (c.bytes > 1) {
        // The match accepts exactly that buffer and refuses one byte less.
        std::vector<uint8_t> work(c.bytes);
        EXPECT_EQ(pb_spectral_match(work.data(), uint16_t(c.bytes), a.data(), length_of(a), b.data(), length_of(b), 0,
                                    nullptr, nullptr, nullptr, c.flags),
                  0);
        EXPECT_EQ(pb_spectral_match(work.data(), uint16_t(c.bytes - 1), a.data(), length_of(a), b.data(), length_of(b),
                                    0, nullptr, nullptr, nullptr, c.flags),
                  1);
    }
}

INSTANTIATE_TEST_SUITE_P(Spectral, SpectralMatchMem, testing::ValuesIn(kMem),
                         [](const testing::TestParamInfo<MemCase> &i) {
                             std::string s = i.param.name;
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

// Pairs whose canvas, source rows, scale or work size would leave the 8-bit and 16-bit ranges
// are refused alike by the size function (0) and the match (1), so that the two can never
// disagree about the buffer.
TEST(SpectralMatchMem, OutOfRangeGeometryIsRefused) {
    struct {
        const char *name;
        uint8_t wa, ha, ca;
        uint16_t ra;
        uint8_t wb, hb;
        bool extension;
    } const cases[] = {
        {"canvas 120 wide", 60, 1, 12, 250, 1, 1, false},  // s = 64, K = 120
        {"source 128 wide", 128, 2, 3, 250, 1, 1, false},  // K = 64 but a source row of 256 bytes
        {"B 120 wide", 1, 1, 6, 250, 120, 1, false},
        {"canvas 256 rows", 1, 128, 12, 250, 1, 1, false},          // R = 256 wraps to 0 in 8 bits
        {"extensions 40 wide", 40, 1, 6, 250, 1, 1, true},          // a canvas of 120 sub-cells
        {"extensions 43 wide halved", 43, 1, 3, 250, 1, 1, true},   // source rows of 129 sub-cells
        {"extensions 86 rows", 1, 86, 6, 250, 1, 1, true},          // 258 sub-cell rows
        {"scale beyond 16 bits", 1, 1, 255, 1, 1, 1, false},        // s = 250 x 8160 / 6 = 340000
        {"work beyond 64 KiB", 100, 255, 6, 250, 100, 255, false},  // 55080 + 55080 bytes
    };
    for (const auto &c : cases) {
        const int f = c.extension ? 10 : 1;
        const SpectralBytes a = spectral_record(c.wa, c.ha, uniform_cells(c.wa * f, c.ha, 3, 50), {}, c.ca, c.ra);
        const SpectralBytes b = spectral_record(c.wb, c.hb, uniform_cells(c.wb * f, c.hb, 3, 50), {}, 6, 250);
        EXPECT_EQ(required(a, b), 0u) << c.name;
        std::vector<uint8_t> work(0xFFFF);
        int32_t decision = -1;
        uint16_t record[PB_SPECTRAL_SCORE_RECORD_SIZE] = {7};
        EXPECT_EQ(pb_spectral_match(work.data(), 0xFFFF, a.data(), length_of(a), b.data(), length_of(b), 1, record,
                                    &decision, nullptr, 0),
                  1)
            << c.name;
        EXPECT_EQ(decision, 0) << c.name;
        EXPECT_EQ(record[0], 0) << c.name;
    }
}

TEST(SpectralMatchMem, MalformedRecords) {
    const SpectralBytes good = grid_13();
    SpectralBytes bad = good;
    bad[1] = 0;
    EXPECT_EQ(required(good, bad), 0u);
    EXPECT_EQ(required(bad, good), 0u);
    EXPECT_EQ(match(bad, good, kRaw).rc, 1);
    EXPECT_EQ(match(good, bad, kRaw).rc, 1);
}

// ---- results at known alignments ---------------------------------------------------------

TEST(SpectralMatch, IdenticalRecordsScoreAtAlignmentZero) {
    // 169 perfect pairs, w = ((6 x 32000 + 1625) / 13) / 250 = 59: 128 isqrt(59 x 832) = 28288.
    const SpectralBytes a = grid_13();
    for (uint32_t flags : {kRaw, kRaw | PB_SPECTRAL_FULL_TURN, kRaw | PB_SPECTRAL_NO_SPARSE}) {
        const Outcome o = match(a, a, flags);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.score(), 28288) << flags;
        EXPECT_EQ(o.record[PB_SPECTRAL_STATUS_INDEX], PB_SPECTRAL_STATUS_COMPUTED);
        EXPECT_EQ(o.record[3], 169);
        EXPECT_EQ(o.record[4], 441);
        EXPECT_EQ(o.alignment.rotation, 0);
        EXPECT_EQ(o.alignment.dx, 0);
        EXPECT_EQ(o.alignment.dy, 0);
        EXPECT_EQ(o.decision, PB_SPECTRAL_NO_DECISION);
    }
    // The same at 500 dpi with 12-pixel cells, and with the decision thresholds.
    const SpectralBytes f = grid_13(12, 500);
    EXPECT_EQ(match(f, f, kRaw).score(), 28288);
    EXPECT_EQ(match(f, f, kRaw, 12).decision, PB_SPECTRAL_ACCEPT);
}

TEST(SpectralMatch, QualityNormalisation) {
    // isqrt(56320) = 237 over isqrt(1024 max(40, q - 35)): q = 80 gives 214, q <= 75 gives 202.
    const SpectralBytes a80 = grid_13(6, 250, 80), a60 = grid_13(6, 250, 60), a75 = grid_13(6, 250, 75);
    const uint32_t flags = PB_SPECTRAL_EXTRA_SCORES;
    EXPECT_EQ(match(a80, a60, flags).score(), 28288 * 237 / 214);
    EXPECT_EQ(match(a60, a80, flags).score(), 28288 * 237 / 214);
    EXPECT_EQ(match(a75, a60, flags).score(), 28288 * 237 / 202);
    EXPECT_EQ(match(grid_13(), grid_13(), flags).score(), 28288 * 237 / 202);
}

TEST(SpectralMatch, FarIndexAndDecisions) {
    const SpectralBytes a = grid_13();
    Outcome o = match(a, a, kRaw, 13);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.decision, 0);
    EXPECT_EQ(o.score(), 0);
    EXPECT_EQ(o.alignment.rotation, 0x5A);
    EXPECT_EQ(match(a, a, kRaw, 0).decision, PB_SPECTRAL_NO_DECISION);
    EXPECT_EQ(match(a, a, kRaw, 1).decision, PB_SPECTRAL_ACCEPT);
    EXPECT_EQ(match(a, a, kRaw | PB_SPECTRAL_FULL_TURN, 12).decision, PB_SPECTRAL_ACCEPT);
    // Orientations a quarter turn apart agree nowhere.
    const SpectralBytes b = spectral_record(13, 13, uniform_cells(13, 13, 128, 80), {}, 6, 250);
    EXPECT_EQ(match(spectral_record(13, 13, uniform_cells(13, 13, 0, 80), {}, 6, 250), b, kRaw, 1).decision,
              PB_SPECTRAL_REJECT);
}

// Orientations 0 against 128: the histograms rule out every coarse rotation, so the coarse
// search evaluates nothing and the refinement starts from rotation 0 at offset (0, 0). The
// result is score 0 and the alignment of that position: on a square canvas of 13 x 13 cells
// for a 10 x 13 grid, the canvas's left edge lies 1.5 cells (9 pixels at 250 dpi, 18 at 500)
// left of the grid's.
TEST(SpectralMatch, NothingEvaluatedGivesTheInitialAlignment) {
    const SpectralBytes a = spectral_record(10, 13, uniform_cells(10, 13, 0, 80), {}, 6, 250);
    const SpectralBytes b = spectral_record(13, 13, uniform_cells(13, 13, 128, 80), {}, 6, 250);
    const Outcome o = match(a, b, kRaw | PB_SPECTRAL_SQUARE_CANVAS, 3);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.score(), 0);
    EXPECT_EQ(o.decision, PB_SPECTRAL_REJECT);
    EXPECT_EQ(o.alignment.rotation, 0);
    EXPECT_EQ(o.alignment.dx, 18);
    EXPECT_EQ(o.alignment.dy, 0);
}

TEST(SpectralMatch, EarlyEnds) {
    const SpectralBytes full = grid_13();
    struct {
        const char *name;
        SpectralBytes a, b;
        int32_t decision;
        bool alignment_written;
    } const cases[] = {
        {"A without columns", spectral_record(0, 13, {}, {}, 6, 250), full, 0, false},
        {"B without rows", full, spectral_record(13, 0, {}, {}, 6, 250), 0, false},
        {"A without valid cells", spectral_record(13, 13, uniform_cells(13, 13, 9, 0), {}, 6, 250), full, 0, false},
        {"B without valid cells", full, spectral_record(13, 13, uniform_cells(13, 13, 9, 0), {}, 6, 250), 0, false},
        // One valid cell cannot overlap the 29 cells required: outputs with score 0.
        {"too little overlap", spectral_record(1, 1, {3, 50}, {}, 6, 250), full, PB_SPECTRAL_REJECT, true},
    };
    for (const auto &c : cases) {
        const Outcome o = match(c.a, c.b, kRaw, 1);
        EXPECT_EQ(o.rc, 0) << c.name;
        EXPECT_EQ(o.score(), 0) << c.name;
        EXPECT_EQ(o.decision, c.decision) << c.name;
        EXPECT_EQ(o.alignment.rotation, c.alignment_written ? 0 : 0x5A) << c.name;
        EXPECT_EQ(o.alignment.dx, c.alignment_written ? 0 : 0x7777) << c.name;
    }
}

TEST(SpectralMatch, ExtraStatisticsOnlyWhenAskedFor) {
    const SpectralBytes a = grid_13();
    std::vector<uint8_t> work(required(a, a));
    auto run = [&](uint32_t flags, uint16_t capacity, uint16_t status) {
        std::vector<uint16_t> record(PB_SPECTRAL_SCORE_RECORD_SIZE, 0);
        record[1] = capacity, record[2] = status;
        EXPECT_EQ(pb_spectral_match(work.data(), uint16_t(work.size()), a.data(), length_of(a), a.data(), length_of(a),
                                    0, record.data(), nullptr, nullptr, flags | PB_SPECTRAL_RAW_SCORE),
                  0);
        return record;
    };
    std::vector<uint16_t> r = run(PB_SPECTRAL_EXTRA_SCORES, 18, 0);
    EXPECT_EQ(r[0], 28288);
    EXPECT_EQ(r[2], 17);
    EXPECT_EQ(r[3], 169);
    struct {
        uint32_t flags;
        uint16_t capacity, status;
    } const declined[] = {{0, 18, 0}, {PB_SPECTRAL_EXTRA_SCORES, 17, 0}, {PB_SPECTRAL_EXTRA_SCORES, 18, 1}};
    for (const auto &d : declined) {
        r = run(d.flags, d.capacity, d.status);
        EXPECT_EQ(r[0], 28288);
        EXPECT_EQ(r[2], d.status);
        EXPECT_EQ(r[3], 0);
    }
}

// ---- geometry ------------------------------------------------------------------------------

namespace {

// Record B made from record A's cells by the library's own resampling: A turned by rotation
// (1/512 turn) about its middle and moved by (c, d) 1/32 cells, on a grid of A's size.
SpectralBytes turned_record(const SpectralBytes &a, int16_t rotation, int32_t c, int32_t d) {
    const int w = a[6], h = a[7];
    std::vector<uint8_t> canvas(size_t(2 * (w + 8) * h));
    transform_features(a.data() + 10, uint8_t(w), uint8_t(h), canvas.data(), uint8_t(w), uint8_t(h), rotation, c, d, 32,
                       32);
    SpectralBytes cells;
    for (int i = 0; i < h; ++i)
        cells.insert(cells.end(), canvas.begin() + 2 * (w + 8) * i, canvas.begin() + 2 * (w + 8) * i + 2 * w);
    return spectral_record(uint8_t(w), uint8_t(h), cells, {}, a[3], uint16_t(a[4] << 8 | a[5]));
}

// The alignment (at 500 dpi) of that construction: B = R (p - m) + m + shift, m the grid's
// middle pixel ((W c - 1) / 2), the shift in B's pixels.
void turned_alignment(const SpectralBytes &a, int16_t rotation, int32_t c, int32_t d, double *dx, double *dy) {
    const double theta = rotation * std::numbers::pi / 256, cell = a[3], dpi = a[4] << 8 | a[5];
    const double mx = (a[6] * cell - 1) / 2, my = (a[7] * cell - 1) / 2;
    *dx = (mx - (std::cos(theta) * mx - std::sin(theta) * my) + c * cell / 32) * 500 / dpi;
    *dy = (my - (std::sin(theta) * mx + std::cos(theta) * my) + d * cell / 32) * 500 / dpi;
}

}  // namespace

// Poses whose records agree exactly at the truth: whole-cell shifts, and turns that the search's
// rotation steps can reach exactly (21 + 7 + 3 = 31, 21 - 7 = 14, -21 - 14 + 3 = -32, 64 and 128
// on the full-turn table). Each is found within 2 byte units and half a cell; found at the very
// turn, every compared pair agrees.
TEST(SpectralMatchGeometry, DerivedRecordsAreFound) {
    const SpectralBytes a = grid_13();
    struct {
        int16_t rotation;
        int32_t c, d;
        uint32_t flags;
    } const poses[] = {
        {0, 0, 0, kRaw},
        {0, 64, -32, kRaw},
        {0, -96, 64, kRaw},
        {14, 0, 0, kRaw},
        {31, 32, 0, kRaw},
        {-32, 0, -32, kRaw},
        {64, 32, 32, kRaw | PB_SPECTRAL_FULL_TURN},
        {128, 0, 0, kRaw | PB_SPECTRAL_FULL_TURN},
        {256, 0, 0, kRaw | PB_SPECTRAL_FULL_TURN},
        {-256, -64, 32, kRaw | PB_SPECTRAL_FULL_TURN},
        {192, 0, 32, kRaw | PB_SPECTRAL_FULL_TURN | PB_SPECTRAL_SQUARE_CANVAS},
    };
    for (const auto &p : poses) {
        const SpectralBytes b = turned_record(a, p.rotation, p.c, p.d);
        const Outcome o = match(a, b, p.flags);
        double dx, dy;
        turned_alignment(a, p.rotation, p.c, p.d, &dx, &dy);
        SCOPED_TRACE(testing::Message() << "rotation " << p.rotation << " shift " << p.c << "," << p.d);
        ASSERT_EQ(o.rc, 0);
        EXPECT_LE(std::abs(int8_t(uint8_t(o.alignment.rotation - p.rotation / 2))), 2);
        EXPECT_LE(std::abs(o.alignment.dx - dx), 6.0);  // half a cell: 3 pixels at 250 dpi
        EXPECT_LE(std::abs(o.alignment.dy - dy), 6.0);
        if (o.alignment.rotation == uint8_t(p.rotation / 2)) {
            EXPECT_EQ(o.record[4], 441) << "every pair agrees";
        }
    }
}

// A half turn: the full-turn search finds it, the 3-rotation search cannot.
TEST(SpectralMatchGeometry, HalfTurnNeedsTheFullTurnSearch) {
    const SpectralBytes a = grid_13();
    const SpectralBytes b = turned_record(a, 256, 32, 0);
    const Outcome full = match(a, b, kRaw | PB_SPECTRAL_FULL_TURN), narrow = match(a, b, kRaw);
    EXPECT_EQ(full.alignment.rotation, 128);
    EXPECT_EQ(full.record[4], 441);
    EXPECT_LE(std::abs(int8_t(narrow.alignment.rotation)), 19) << "beyond reach of 21 + 14 + 3";
    EXPECT_LT(narrow.score(), full.score() * 3 / 4);
}

// Whole-cell shifts of the field itself, with and without the 3x finer grid: the alignment is
// the same, in the same pixels, although the search runs on sub-cells of a third the size.
TEST(SpectralMatchGeometry, ExtensionsAlignInTheSamePixels) {
    SpectralGrid g{13, 13, 12, 500};
    for (bool extension : {false, true}) {
        g.extension = extension;
        const SpectralBytes a = field_record(SpectralField{}, g);
        const SpectralBytes b = field_record(SpectralField{}, g, {0, 24, 12});  // 2 cells, 1 cell
        const Outcome o = match(a, b, kRaw);
        SCOPED_TRACE(extension ? "extension" : "cells");
        EXPECT_EQ(o.alignment.rotation, 0);
        EXPECT_EQ(o.alignment.dx, -24);
        EXPECT_EQ(o.alignment.dy, -12);
        EXPECT_EQ(o.record[3], extension ? 11 * 12 * 9 : 11 * 12);
        EXPECT_EQ(o.record[4], 441);
    }
    // Identical records on the sub-cells: 39 x 39 pairs, w = ((4 x 32000 + 3250) / 13) / 500 + 1
    // = 21: 128 isqrt(21 isqrt(4096 x 1521) = 21 x 2496) = 128 x 228.
    g.extension = true;
    const SpectralBytes a = field_record(SpectralField{}, g);
    const Outcome o = match(a, a, kRaw);
    EXPECT_EQ(o.score(), 128 * 228);
    EXPECT_EQ(o.record[3], 1521);
    EXPECT_EQ(o.alignment.dx, 0);
    // A shift of one sub-cell (4 pixels): on the cells it lies within half a cell; the sub-cell
    // search with the wider fine range finds it exactly.
    const SpectralBytes b = field_record(SpectralField{}, g, {0, 4, 4});
    const Outcome wide = match(a, b, kRaw | PB_SPECTRAL_WIDE_FINE_SEARCH);
    EXPECT_EQ(wide.alignment.dx, -4);
    EXPECT_EQ(wide.alignment.dy, -4);
}

// The given-alignment mode scores at the alignment it is handed and hands it back: fed the
// search's own result (whole cells, rotation 0) it returns the same score, statistics and
// alignment, and no other rotation is tried.
TEST(SpectralMatchGeometry, GivenAlignmentReproducesTheSearch) {
    SpectralGrid g{13, 13, 12, 500};
    const SpectralBytes a = field_record(SpectralField{}, g);
    const SpectralBytes b = field_record(SpectralField{}, g, {0, 24, 12});
    const Outcome search = match(a, b, kRaw);
    const Outcome given = match(a, b, kRaw | PB_SPECTRAL_GIVEN_ALIGNMENT, 0, &search.alignment);
    EXPECT_EQ(given.score(), search.score());
    EXPECT_EQ(std::vector<uint16_t>(given.record + 2, given.record + 19),
              std::vector<uint16_t>(search.record + 2, search.record + 19));
    EXPECT_EQ(given.alignment.rotation, search.alignment.rotation);
    EXPECT_EQ(given.alignment.dx, search.alignment.dx);
    EXPECT_EQ(given.alignment.dy, search.alignment.dy);

    // At a given half turn the score is that of the half turn, though a turn of 0 would score
    // better; without a record the score alone is kept.
    const SpectralBytes turned = turned_record(a, 256, 0, 0);
    pb_spectral_alignment half{128, 0, 0};
    double dx, dy;
    turned_alignment(a, 256, 0, 0, &dx, &dy);
    half.dx = int32_t(std::lround(dx)), half.dy = int32_t(std::lround(dy));
    const Outcome at_half = match(a, turned, kRaw | PB_SPECTRAL_GIVEN_ALIGNMENT, 0, &half);
    EXPECT_EQ(at_half.alignment.rotation, 128);
    EXPECT_EQ(at_half.record[4], 441);
    std::vector<uint8_t> work(required(a, turned));
    pb_spectral_alignment al = half;
    uint16_t score[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};  // capacity 0: no statistics
    EXPECT_EQ(pb_spectral_match(work.data(), uint16_t(work.size()), a.data(), length_of(a), turned.data(),
                                length_of(turned), 0, score, nullptr, &al, PB_SPECTRAL_GIVEN_ALIGNMENT | kRaw),
              0);
    EXPECT_EQ(score[0], at_half.score());
    EXPECT_EQ(score[2], 0);

    // An alignment far outside both records compares nothing, without overflowing anywhere.
    const pb_spectral_alignment far_away{3, INT32_MAX, INT32_MIN};
    const Outcome outside = match(a, b, kRaw | PB_SPECTRAL_GIVEN_ALIGNMENT, 0, &far_away);
    EXPECT_EQ(outside.rc, 0);
    EXPECT_EQ(outside.score(), 0);
    EXPECT_EQ(outside.record[3], 0);
}
