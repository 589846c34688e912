#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bal_image.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_spectral_hr_match.h"
#include "pb_template.h"
#include "spectral_hr_fixtures.h"

using namespace halvo::test;

namespace {

struct Result {
    int32_t rc;
    uint8_t count;
    uint16_t scores[PB_SPECTRAL_HR_SCORE_COUNT];
    pb_spectral_hr_alignment alignment;
};

Result match(const Bytes &first, const Bytes &second, pb_spectral_hr_alignment start = {0, 0, 0},
             const pb_spectral_hr_match_params *params = nullptr) {
    Result r{};
    std::fill(std::begin(r.scores), std::end(r.scores), 0xBEEF);
    r.count = PB_SPECTRAL_HR_SCORE_COUNT;
    r.alignment = start;
    r.rc = pb_spectral_hr_match(first.data(), uint16_t(first.size()), second.data(), uint16_t(second.size()), r.scores,
                                &r.count, &r.alignment, params);
    return r;
}

// 12 x 12 blocks, 14 of them invalid, orientation and frequency random, the other planes
// constant: dominance 50, coherence 100, strength 10, contrast 200.
HrTemplate constant_planes_template(int row_offset = 0, int col_offset = 0) {
    RandomBlocks shape;
    shape.valid_share = 1.0;
    shape.dominance = 50;
    shape.coherence = 100;
    shape.strength = 10;
    shape.contrast = 200;
    HrTemplate t = random_hr_template(12, 12, 31, shape, row_offset, col_offset);
    for (int k = 0; k < 14; ++k) t->blocks[k * 10 + 3].valid = 0;
    return t;
}

struct Template {
    pb_template *t;
    explicit Template(const Bytes &b, int32_t type = PB_TEMPLATE_TYPE_SPECTRAL_HR)
        : t(pb_template_create(type, b.data(), uint32_t(b.size()))) {}
    ~Template() { pb_template_delete(t); }
};

}  // namespace

TEST(SpectralHrMatch, RefusesArgumentsAndParametersItCannotUse) {
    const Bytes t = encode_hr(random_hr_template(5, 5, 1).get());
    uint16_t scores[27];
    uint8_t count = 27;
    pb_spectral_hr_alignment a{};
    const auto call = [&](uint16_t *s, uint8_t *c, pb_spectral_hr_alignment *al,
                          const pb_spectral_hr_match_params *p = nullptr) {
        return pb_spectral_hr_match(t.data(), uint16_t(t.size()), t.data(), uint16_t(t.size()), s, c, al, p);
    };
    EXPECT_EQ(call(nullptr, &count, &a), PB_SPECTRAL_HR_BAD_ARGUMENT);
    EXPECT_EQ(call(scores, nullptr, &a), PB_SPECTRAL_HR_BAD_ARGUMENT);
    EXPECT_EQ(call(scores, &count, nullptr), PB_SPECTRAL_HR_BAD_ARGUMENT);
    count = 26;
    EXPECT_EQ(call(scores, &count, &a), PB_SPECTRAL_HR_BAD_ARGUMENT);
    EXPECT_EQ(count, 26);
    count = 27;
    const auto with = [&](auto change) {
        pb_spectral_hr_match_params p = pb_spectral_hr_default_match_params;
        change(p);
        return call(scores, &count, &a, &p);
    };
    EXPECT_EQ(with([](auto &p) { p.frequency_tolerance = 0; }), PB_SPECTRAL_HR_BAD_ARGUMENT);
    EXPECT_EQ(with([](auto &p) { p.orientation_tolerance = -1; }), PB_SPECTRAL_HR_BAD_ARGUMENT);
    EXPECT_EQ(with([](auto &p) { p.rotation_range = 32; }), PB_SPECTRAL_HR_BAD_ARGUMENT);
    EXPECT_EQ(with([](auto &p) { p.shift_range = 512; }), PB_SPECTRAL_HR_BAD_ARGUMENT);
    EXPECT_EQ(with([](auto &p) { p.canvas_scale = 0; }), PB_SPECTRAL_HR_BAD_ARGUMENT);
    EXPECT_EQ(with([](auto &p) { p.canvas_scale = 4200; }), PB_SPECTRAL_HR_BAD_ARGUMENT);
    EXPECT_EQ(with([](auto &) {}), 0);
}

// Block sizes must agree and be non-zero (0 would pass the comparison and then divide); a
// template that does not decode gives the decoder's code. Scores are cleared, the count 0.
TEST(SpectralHrMatch, RefusesPairsItCannotCompare) {
    HrTemplate a = random_hr_template(6, 6, 2);
    const Bytes four = encode_hr(a.get());
    a->block_size = 5;
    const Bytes five = encode_hr(a.get());
    a->block_size = 0;
    const Bytes zero = encode_hr(a.get());
    for (const auto &[first, second] : {std::pair{four, five}, {five, four}, {zero, zero}}) {
        const Result r = match(first, second);
        EXPECT_EQ(r.rc, PB_SPECTRAL_HR_BAD_ARGUMENT);
        EXPECT_EQ(r.count, 0);
        for (uint16_t s : r.scores) EXPECT_EQ(s, 0);
    }
    Bytes foreign = four;
    foreign[1] = 0xDA;
    EXPECT_EQ(match(foreign, four).rc, PB_SPECTRAL_HR_FOREIGN);
    EXPECT_EQ(match(four, foreign).rc, PB_SPECTRAL_HR_FOREIGN);
    const Bytes cut(four.begin(), four.end() - 5);
    EXPECT_EQ(match(four, cut).rc, PB_SPECTRAL_HR_MALFORMED);
}

// Identical templates, zero offsets and alignment: the start state stays, every compared pair
// agrees fully. n = 130 valid blocks; N = 130.
//  [0]  J = 32768, X = isqrt(isqrt(130 x 4096) x 59) = isqrt(729 x 59) = 207: 16384 x 207 >> 8
//  [12] [13] all 130 in bin 0: 0 + (65 x 16) / 130 = 8;  [14] all in bin 21: 336 + 8
//  [21] isqrt(32 x 4096) = 362
//  [23] ((200 x 200 x 441) >> 8 = 68906) / 8 = 8613; [24] 4306 / 8 = 538; [25] 172 / 8 = 21;
//  [26] 17226 / 8 = 2153
TEST(SpectralHrMatch, IdenticalTemplatesKeepTheIdentityAndAgreeFully) {
    const Bytes t = encode_hr(constant_planes_template().get());
    const Result r = match(t, t);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 27);
    EXPECT_EQ(r.alignment.rotation, 0);
    EXPECT_EQ(r.alignment.dx, 0);
    EXPECT_EQ(r.alignment.dy, 0);
    const struct {
        int index, value;
    } expected[] = {{0, 13248}, {1, 130},   {2, 441},   {3, 10752}, {4, 0},     {5, 0},    {7, 0},
                    {9, 0},     {10, 0},    {11, 0},    {12, 8},    {13, 8},    {14, 344}, {15, 441},
                    {16, 0},    {17, 5376}, {18, 5376}, {19, 5376}, {20, 4096}, {21, 362}, {22, 16384},
                    {23, 8613}, {24, 538},  {25, 21},   {26, 2153}};
    for (const auto &e : expected) EXPECT_EQ(r.scores[e.index], e.value) << "index " << e.index;
    EXPECT_GT(r.scores[6], 0);
}

// Worked by hand. Offsets (r1, c1) = (1, 2), (r2, c2) = (5, -2), the same blocks, start
// rotation 0, dx 8, dy 0: dx' = 1 + 8 - 5 = 4 and dy' = 2 + 0 + 2 = 4 (dx with the row
// offsets, dy with the column ones), so the start is (0, 32, 32). The blocks line up at
// (0, 0, 0), one coarse step away; back in pixels dx = 0 - 1 + 5 = 4, dy = 0 - 2 - 2 = -4.
TEST(SpectralHrMatch, CropOffsetsEnterTheStartAndTheResult) {
    const Bytes first = encode_hr(constant_planes_template(1, 2).get());
    const Bytes second = encode_hr(constant_planes_template(5, -2).get());
    const Result r = match(first, second, {0, 8, 0});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.alignment.rotation, 0);
    EXPECT_EQ(r.alignment.dx, 4);
    EXPECT_EQ(r.alignment.dy, -4);
    EXPECT_EQ(r.scores[1], 130);
    EXPECT_EQ(r.scores[2], 441);
}

// Worked by hand, with a quarter turn and nothing to compare (the second template has no
// valid block), so the search keeps its start. Offsets (r1, c1) = (-1, 0), (r2, c2) =
// (0, -1); the second template is 10 x 8 blocks: Wp = 31, Hp = 39. Alignment (64, 10, -6):
//   dx' = ((0 x -1 - 16384 x 0) >> 14) + 10 - 0 = 10, dy' = ((16384 x -1 + 0) >> 14) - 6 + 1 = -6;
//   centre terms (0 x 31 - 16384 x 39 - 31 x 16384) / 128 = -8960 and
//   (16384 x 31 + 0 - 39 x 16384) / 128 = -1024;
//   h0 = ((-8960 + 2560) / 8) / 4 = -200, g0 = ((-1024 - 1536) / 8) / 4 = -80, rot0 = 128.
// Back: dx'' = ((-200 x 256 + 8960 x 32 / 4) x 4) / 8192 = 10, dy'' = ((-20480 + 8192) x 4) /
// 8192 = -6; a' = 64; dx = 10 - 0 + 0 = 10, dy = -6 - (-1) - 1 = -6. All 27 scores are 0.
TEST(SpectralHrMatch, NoPairsLeavesTheStartAndZeroScores) {
    const Bytes first = encode_hr(random_hr_template(10, 10, 3, {}, -1, 0).get());
    HrTemplate empty = hr_template(10, 8, 0, -1);
    const Bytes second = encode_hr(empty.get());
    const Result r = match(first, second, {64, 10, -6});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 27);
    EXPECT_EQ(r.alignment.rotation, 64);
    EXPECT_EQ(r.alignment.dx, 10);
    EXPECT_EQ(r.alignment.dy, -6);
    for (uint16_t s : r.scores) EXPECT_EQ(s, 0);
}

// The rotation sweep keeps the first of two equal bests. 6 x 6 blocks of orientation 0 against
// a checkerboard of 20 and 236 (-20): rotation k scores 18 x (max(0, 21 - |20 - k|) +
// max(0, 21 - |20 + k|)) x 21, 3024 at k = -7 and at k = +7 (756 at 0), and turning by 7/512 turn
// moves no block of so small a grid to another cell. k = -7 comes first; the later rounds may
// shift off the blocks that do not agree, but a rotation of -6 or -7 steps is the byte -3
// (rot / 2 truncated), 253, where the other tie gives 3.
TEST(SpectralHrMatch, RotationSweepKeepsTheFirstOfEqualBests) {
    HrTemplate first = hr_template(6, 6), second = hr_template(6, 6);
    for (int k = 0; k < 36; ++k) {
        first->blocks[k] = {{0, 100, 50, 50, 50, 50}, 1};
        second->blocks[k] = {{uint8_t((k / 6 + k % 6) % 2 ? 20 : 236), 100, 50, 50, 50, 50}, 1};
    }
    const Result r = match(encode_hr(first.get()), encode_hr(second.get()));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.alignment.rotation, 253);
}

// 255 x 255 identical blocks: the weighted sums reach 65025 x 112015 (past 32 bits) and
// index 0 its cap. (255 x 255 x 441) >> 8 = 112015, / 8 = 14001.
TEST(SpectralHrMatch, LargeOverlapsSumIn64Bits) {
    HrTemplate t = hr_template(255, 255);
    for (int k = 0; k < 255 * 255; ++k) t->blocks[k] = {{30, 90, 255, 255, 255, 255}, 1};
    const Bytes b = encode_hr(t.get());
    const Result r = match(b, b);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.scores[0], 32767);
    EXPECT_EQ(r.scores[1], 65025);
    EXPECT_EQ(r.scores[2], 441);
    for (int k = 23; k <= 26; ++k) EXPECT_EQ(r.scores[k], 14001) << k;
}

// A template against its copy extracted from the same print shifted by whole blocks: from
// starts up to 10 px off at the centre and up to 3 byte angles (4.2 degrees) turned, the
// search returns no rotation and the shift within 2 px. Not 1: unturned, the fractions 0 to
// 16/32 block resample to the same cells (positions round half up), so a state half a block
// (2 px) from the truth scores exactly as the truth does, and the climb keeps whichever of the
// two it reaches first.
TEST(SpectralHrMatch, RecoversWholeBlockShiftsOfARealPrint) {
    const std::string path = fvc_image_path("FVC2002_DB1_B", 101, 1);
    if (path.empty()) GTEST_SKIP() << "FVC data not present";
    GreyImage image;
    ASSERT_TRUE(read_pgm(path, image));
    constexpr int kSide = 160, kTop = 110, kLeft = 110;
    const auto crop = [&](int top, int left) {
        std::vector<uint8_t> out(kSide * kSide);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) out[y * kSide + x] = image.pixels[(top + y) * image.cols + left + x];
        uint8_t *bytes = nullptr;
        uint16_t length = 0;
        const pb_spectral_hr_extract_params p = default_hr_params();
        EXPECT_EQ(pb_spectral_hr_extract_template(out.data(), kSide, kSide, &bytes, &length, nullptr, nullptr, &p), 0);
        Owned owned(bytes);
        return Bytes(bytes, bytes + length);
    };
    const Bytes first = crop(kTop, kLeft);
    constexpr double kPi = 3.14159265358979323846, kCentre = (kSide - 1) / 2.0;
    for (const auto &[bi, bj] : {std::pair{2, -3}, {-4, 1}}) {
        // Second pixel (x, y) shows first pixel (x + 4 bj, y + 4 bi): dx = -4 bj, dy = -4 bi.
        const Bytes second = crop(kTop + 4 * bi, kLeft + 4 * bj);
        const int tx = -4 * bj, ty = -4 * bi;
        for (const auto &[ex, ey, turn] : {std::tuple{10, 0, 0}, {0, -10, 0}, {-7, 7, 3}, {7, 7, -3}, {0, 0, 3}}) {
            // The start turned about the image centre and shifted there by (ex, ey).
            const double angle = turn * 2 * kPi / 256, c = std::cos(angle), s = std::sin(angle);
            const pb_spectral_hr_alignment start = {
                uint8_t(turn), int32_t(std::lround(tx + ex + kCentre - (c * kCentre - s * kCentre))),
                int32_t(std::lround(ty + ey + kCentre - (s * kCentre + c * kCentre)))};
            const Result r = match(first, second, start);
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(r.alignment.rotation, 0) << bi << "," << bj << " from " << ex << "," << ey << "," << turn;
            EXPECT_LE(std::abs(r.alignment.dx - tx), 2)
                << bi << "," << bj << " from " << ex << "," << ey << "," << turn;
            EXPECT_LE(std::abs(r.alignment.dy - ty), 2)
                << bi << "," << bj << " from " << ex << "," << ey << "," << turn;
            EXPECT_GT(r.scores[1], 600);
        }
    }
}

TEST(SpectralHrMatch, OutOfMemoryReleasesBothTemplates) {
    const Bytes t = encode_hr(constant_planes_template().get());
    for_each_allocation_failure([&](AllocHook &hook) {
        const Result r = match(t, t);
        EXPECT_EQ(r.rc, hook.failures() ? BAL_NO_MEMORY : 0);
        EXPECT_EQ(r.count, hook.failures() ? 0 : 27);
    });
}

// The verifier table: templates through pb_template_convert, the alignment read and written
// at "pb.extractor.dpi", codes through pb_rc_convert_from_pbi.
TEST(SpectralHrMatch, VerifierTableRefinesTheAlignment) {
    const Bytes bytes = encode_hr(constant_planes_template().get());
    Template a(bytes), b(bytes);
    uint16_t *scores = reinterpret_cast<uint16_t *>(1);
    uint8_t count = 9;
    pb_alignment *alignment = nullptr;
    EXPECT_EQ(spectral_hr_verifier.extract_feature_scores(nullptr, a.t, b.t, &scores, &count, &alignment),
              PB_RC_FAILED);
    EXPECT_EQ(scores, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(spectral_hr_verifier.extract_feature_scores(nullptr, a.t, b.t, &scores, &count, nullptr), PB_RC_FAILED);

    alignment = pb_alignment_create(3, -2, 1);  // a little off the identity
    ASSERT_EQ(spectral_hr_verifier.extract_feature_scores(nullptr, a.t, b.t, &scores, &count, &alignment), PB_RC_OK);
    ASSERT_NE(scores, nullptr);
    EXPECT_EQ(count, 27);
    EXPECT_EQ(scores[1], 130);
    EXPECT_EQ(scores[2], 441);
    ASSERT_NE(alignment, nullptr);
    EXPECT_EQ(pb_alignment_get_dx(alignment), 0);
    EXPECT_EQ(pb_alignment_get_dy(alignment), 0);
    EXPECT_EQ(pb_alignment_get_rotation(alignment), 0);
    lib_free(scores);

    // A spectral (type 66) template has no type-77 part: pb_template_convert's refusal.
    Template other(bytes, PB_TEMPLATE_TYPE_SPECTRAL);
    EXPECT_EQ(spectral_hr_verifier.extract_feature_scores(nullptr, other.t, b.t, &scores, &count, &alignment),
              PB_RC_REFUSED);
    // A foreign header inside a type-77 template: the decoder's 3, converted.
    Bytes foreign = bytes;
    foreign[0] = 0;
    Template bad(foreign);
    EXPECT_EQ(spectral_hr_verifier.extract_feature_scores(nullptr, bad.t, b.t, &scores, &count, &alignment),
              pb_rc_convert_from_pbi(PB_SPECTRAL_HR_FOREIGN));
    EXPECT_EQ(scores, nullptr);

    uint16_t score = 7;
    EXPECT_EQ(spectral_hr_verifier.verify_feature_scores(nullptr, a.t, b.t, nullptr, 27, nullptr, &score),
              PB_RC_FAILED);
    EXPECT_EQ(score, 0);

    for_each_allocation_failure([&](AllocHook &hook) {
        pb_alignment *al = pb_alignment_create(0, 0, 0);
        if (!al) {  // the fixture's own allocation was the one refused
            EXPECT_GT(hook.failures(), 0);
            return;
        }
        uint16_t *s = nullptr;
        uint8_t n = 0;
        const pb_rc rc = spectral_hr_verifier.extract_feature_scores(nullptr, a.t, b.t, &s, &n, &al);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(s == nullptr, hook.failures() > 0);
        lib_free(s);
        pb_alignment_delete(al);
    });
    pb_alignment_delete(alignment);
}
