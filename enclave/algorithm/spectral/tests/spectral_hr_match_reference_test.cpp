// pb_spectral_hr_match against a plain form of the same match written apart from it: the
// start state, a hill climb that resamples the first template afresh for every state (no
// cache, no visited ring), the cell-by-cell correlation, the pairing and every one of the 27
// scores, each step as a straight loop with its own floor division. It shares only the
// decoder (pinned by the codec's tests), the fixed-point trigonometry and roots, and the
// entropy of the spectral statistics. A slip in a division, a floor, an offset, the climb's
// order or a score shows up as a difference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "halvo_test_data.h"
#include "pb_angles.h"
#include "pb_roots.h"
#include "pb_spectral_hr_match.h"
#include "pb_spectral_statistics.h"
#include "spectral_hr_fixtures.h"

using namespace halvo::test;

namespace {

// Rounds toward minus infinity where plain / truncates toward zero: -33 by 32 gives -((33 + 31) /
// 32) = -2, not -1. b must be positive.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// Lands in 0..b-1 for negative a too: -1 mod 32 is 31, which pairs with a floor quotient of -1.
int64_t floor_mod(int64_t a, int64_t b) { return a - b * floor_div(a, b); }

// A pose of the climb: rot in 1/512 turn (twice the byte angle), h along the columns and g along
// the rows in 1/32 block. score and count are filled in by evaluate.
struct State {
    int64_t rot, h, g;
    int32_t score = 0, count = 0;
};

struct Plain {
    const pb_spectral_hr_template *t1, *t2;
    const pb_spectral_hr_match_params &p;
    // Side in blocks of the square canvas on which the climb resamples the first template. The
    // pairing in plain_match uses its own, unscaled side.
    int64_t Z;

    // Column and row of template (Rt x Wt) under cell (i, j) of an Rc x Wc canvas.
    static void locate(int64_t Rt, int64_t Wt, int64_t Rc, int64_t Wc, const State &s, int64_t i, int64_t j,
                       int64_t &col, int64_t &row) {
        // The trigonometry has 14 fraction bits and a turn of 65536, hence rot x 128. Dividing by
        // 4 below leaves m and o at 4096 per block.
        const int64_t cq = pb_cos14_(uint32_t(s.rot * 128)), sq = pb_sin14_(uint32_t(s.rot * 128));
        const int64_t m = cq * 8 / 32, o = sq * 8 / 32;
        // The canvas centre in 1/32 block plus just the fraction of the shift; callers carry the
        // whole blocks in ca and ra, so adding the full shift here would count them twice.
        const int64_t fx = 16 * (Wc - 1) + floor_mod(s.h, 32), fy = 16 * (Rc - 1) + floor_mod(s.g, 32);
        // These divisions truncate and the two below floor; exchanging them can move a cell. With
        // rot 0, six columns on both sides and h = 16, fx = 96 and X0 = -12288 + 10240 = -2048, so
        // column 0 still reads column 0. At h = 17 X0 is -2176 and column 0 reads -1, outside the
        // template.
        const int64_t X0 = (-m * fx - fy * o) / 32 + (Wt - 1) * 2048, Y0 = (fx * o - fy * m) / 32 + (Rt - 1) * 2048;
        col = floor_div(X0 + i * o + j * m + 2048, 4096);
        row = floor_div(Y0 + i * m - j * o + 2048, 4096);
    }

    // Scores the pose held in s by laying the turned first template under the second and summing
    // the cell agreements. The valid flag is not consulted here; a block takes part when its
    // frequency is non-zero.
    void evaluate(State &s) const {
        const int64_t R1 = t1->block_rows, W1 = t1->block_cols, R2 = t2->block_rows, W2 = t2->block_cols;
        // The first template resampled on a Z x Z canvas: {orientation, frequency}, 0 = empty.
        std::vector<uint8_t> canvas(size_t(2 * Z * Z));
        for (int64_t i = 0; i < Z; ++i)
            for (int64_t j = 0; j < Z; ++j) {
                int64_t x, y;
                locate(R1, W1, Z, Z, s, i, j, x, y);
                if (x < 0 || x >= W1 || y < 0 || y >= R1) continue;
                const pb_spectral_hr_block &b = t1->blocks[y * W1 + x];
                // 256 orientation steps span half a turn, so one step is 1/512 turn, the unit of
                // rot. The rotation can therefore be added unscaled, and the byte wraps as the
                // orientation does.
                canvas[size_t(2 * (i * Z + j))] = uint8_t(b.features[0] + s.rot);
                canvas[size_t(2 * (i * Z + j) + 1)] = b.features[1];
            }
        // Row and column of the second template that lie under canvas cell (0, 0). With Z = 12, W2
        // = 10 and h = -16 the floor gives -1, so ca = -1 - 1 = -2, and the remaining 16/32 is
        // added by locate.
        const int64_t ca = floor_div(s.h, 32) - (Z - W2) / 2, ra = floor_div(s.g, 32) - (Z - R2) / 2;
        const int64_t r0 = std::max<int64_t>(ra, 0), r1 = std::min(ra + Z - 1, R2 - 1);
        const int64_t c0 = std::max<int64_t>(ca, 0), c1 = std::min(ca + Z - 1, W2 - 1);
        s.score = s.count = 0;
        // An overlap of a single row or column is refused as well as an empty one; score and count
        // are already 0 by then.
        if (r1 <= r0 || c1 <= c0) return;
        int64_t k = 0, sum = 0;
        for (int64_t i = r0; i <= r1; ++i)
            for (int64_t j = c0; j <= c1; ++j) {
                const uint8_t *a = t2->blocks[i * W2 + j].features, *e = &canvas[size_t(2 * ((i - ra) * Z + j - ca))];
                if (!a[1] || !e[1]) continue;
                ++k;
                // Two triangles of fixed half-width 21, whatever tolerances p holds, so a cell
                // adds at most 441. The signed byte takes the short way round: orientations 250
                // and 4 are 10 apart and leave 11.
                sum += std::max(0, 21 - std::abs(int(int8_t(uint8_t(a[0] - e[0]))))) *
                       std::max(0, 21 - std::abs(int(a[1]) - int(e[1])));
            }
        if (!k) return;
        // Below 20 cells the sum is still divided by 20, so a tiny overlap cannot reach full
        // marks.
        const int64_t K = std::max<int64_t>(k, 20);
        // Half the mean agreement (32768 = full) times a factor growing with the fourth root of K.
        // 130 cells in full agreement give 16384 x 207 = 3391488, so of two equally good poses the
        // one with the larger overlap tends to win.
        s.score = int32_t(uint32_t(((sum * 32768 / (K * 441)) >> 1) * pb_sqrt_32(pb_sqrt_32(uint32_t(K * 4096)) * 59)));
        s.count = int32_t(k);
    }

    // Climbs from the start in three stages: a sweep of the rotation alone, then rounds of
    // whole-block steps, then rounds of half-block steps. The result is the start itself if no
    // candidate beats it, even where the start has fewer than min_pairs cells.
    State climb(const State &start) const {
        const auto offer = [&](int64_t rot, int64_t h, int64_t g, State &best) {
            if (rot == start.rot && h == start.h && g == start.g) return;
            // The ranges are measured from the start, not from the current state, so a long climb
            // cannot drift out of them.
            if (std::llabs(h - start.h) > p.shift_range || std::llabs(g - start.g) > p.shift_range ||
                std::llabs(rot - start.rot) > p.rotation_range)
                return;
            State c{rot, h, g};
            evaluate(c);
            // The strict comparison keeps the first of equal scores. The order in which candidates
            // are offered is therefore part of the expected result, and reordering a loop below
            // can change the answer.
            if (c.count >= p.min_pairs && c.score > best.score) best = c;
        };
        State current = start;
        evaluate(current);
        State best = current;
        for (int k = -p.rotation_range; k <= p.rotation_range; ++k) offer(start.rot + k, start.h, start.g, best);
        current = best;
        // The two lists differ in order as well as in size: the whole-block list tries the
        // unshifted column and row first, the half-block one starts at -16. Ties depend on it.
        for (const std::vector<int> &shifts : {std::vector<int>{0, -32, 32}, std::vector<int>{-16, 0, 16}})
            for (int round = 0; round < 5; ++round) {
                // Offers write to best while current stays put, so the neighbours of a round share
                // one centre. The centre is offered again but cannot win against its own score.
                best = current;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dg : shifts)
                        for (int dh : shifts) offer(current.rot + dr, current.h + dh, current.g + dg, best);
                // best changes on a higher score alone, so equal scores mean that no neighbour won
                // and further rounds would repeat this one.
                if (best.score == current.score) break;
                current = best;
            }
        return current;
    }
};

// Median of a histogram in sixteenths of a bin, interpolated inside the bin where the running
// count reaches half the total; 0 for an empty histogram.
int64_t plain_median(const std::vector<int64_t> &hist) {
    int64_t T = 0;
    for (int64_t v : hist) T += v;
    if (T <= 0) return 0;
    int64_t before = 0;
    for (size_t i = 0; i < hist.size(); ++i) {
        // The bin is chosen with the half rounded up and interpolated with it rounded down. Counts
        // {1, 1, 1} have T = 3 and target 2, reached in bin 1 with before = 1: 16 + (1 - 1) x 16 /
        // 1 = 16.
        if (before + hist[i] >= (T + 1) >> 1)
            return hist[i] == 0 ? int64_t(i) * 16 : int64_t(i) * 16 + ((T >> 1) - before) * 16 / hist[i];
        before += hist[i];
    }
    return 0;
}

uint32_t entropy(const std::vector<int64_t> &hist, uint32_t group) {
    // Works on an unsigned copy, so the caller's histogram stays as it was for a second call with
    // another group size.
    std::vector<uint32_t> h(hist.begin(), hist.end());
    return calculate_entropy_score(h.data(), uint32_t(h.size()), group);
}

struct Outcome {
    // Starts at -1 so that an outcome not filled in does not pass for success, which is 0.
    int32_t rc = -1;
    uint8_t count = 0;
    uint16_t scores[27] = {};
    pb_spectral_hr_alignment alignment{};
};

// The whole match in plain form: start state from the alignment, climb, pairing, scores, and the
// alignment back in pixels. It models no refusals, so both inputs must decode and share one
// non-zero block size.
Outcome plain_match(const Bytes &first, const Bytes &second, pb_spectral_hr_alignment alignment,
                    const pb_spectral_hr_match_params &p) {
    Outcome out;
    HrTemplate d1 = decode_hr(first), d2 = decode_hr(second);
    const pb_spectral_hr_template *t1 = d1.get(), *t2 = d2.get();
    const int64_t R1 = t1->block_rows, W1 = t1->block_cols, R2 = t2->block_rows, W2 = t2->block_cols;
    const int64_t r1 = t1->row_offset, c1 = t1->col_offset, r2 = t2->row_offset, c2 = t2->col_offset;
    const int64_t B = t1->block_size, Wp = W2 * B - 1, Hp = R2 * B - 1;

    const int64_t a = alignment.rotation, c = pb_cos_(uint8_t(a)), s = pb_sin_(uint8_t(a));
    // Takes the alignment from image to crop coordinates. dx goes with the row offsets and dy with
    // the column offsets; the last step of this function undoes it with the same pairing, so the
    // two places must change together.
    const int64_t dx1 = floor_div(c * r1 - s * c1, 16384) + alignment.dx - r2;
    const int64_t dy1 = floor_div(s * r1 + c * c1, 16384) + alignment.dy - c2;
    int64_t cq = pb_cos14_(uint32_t(a * 256)), sq = pb_sin14_(uint32_t(a * 256));
    // The centre term converts a rotation about the corner to one about the centre, in 1/256
    // pixel. Dividing by 8 gives 1/32 pixel and by B 1/32 block: unturned, dx1 = 10 with B = 4
    // gives 2560 / 8 / 4 = 80, or 2.5 blocks. The rotation is not reduced to a signed angle: byte
    // 254 starts at rot 508.
    State start{2 * a, (((cq * Wp - sq * Hp - Wp * 16384) / 128 + 256 * dx1) / 8) / B,
                (((sq * Wp + cq * Hp - Hp * 16384) / 128 + 256 * dy1) / 8) / B};
    // A canvas_scale of 256 keeps the longer side of the first template; 18 blocks at 320 give 22,
    // the fraction dropped.
    const Plain plain{t1, t2, p, std::max(R1, W1) * p.canvas_scale / 256};
    const State st = plain.climb(start);

    // Pairing.
    const int64_t D = std::max(R1, W1);
    const int64_t ca = floor_div(st.h, 32) - (D - W2) / 2, ra = floor_div(st.g, 32) - (D - R2) / 2;
    int64_t n = 0, of = 0, o_plus_f = 0, gaps = 0, so_sum = 0, sf_sum = 0, dom = 0, coh = 0, str = 0, con = 0;
    int64_t weighted[4] = {};  // contrast, dominance, strength, coherence
    std::vector<int64_t> h2(32), h1(32), hf(22), ho(22), hof(22);
    for (int64_t y = 0; y < R2; ++y)
        for (int64_t x = 0; x < W2; ++x) {
            int64_t col, row;
            Plain::locate(R2, W2, D, D, st, y - ra, x - ca, col, row);
            if (col < 0 || col >= W1 || row < 0 || row >= R1) continue;
            const pb_spectral_hr_block &b1 = t1->blocks[row * W1 + col], &b2 = t2->blocks[y * W2 + x];
            // Stricter than the climb, which ignores the valid flag and dominance, so n can differ
            // from the count of the winning state.
            if (!b1.valid || !b2.valid || !b1.features[1] || !b2.features[1]) continue;
            if (b1.features[2] < p.min_dominance || b2.features[2] < p.min_dominance) continue;
            const uint8_t *f1 = b1.features, *f2 = b2.features;
            ++n;
            // The first block's orientation turned into the second's frame. The added 2560 is ten
            // full byte ranges and leaves the value unchanged; the result stays in 0..255, as the
            // 32 bins of h1 need.
            const int64_t q1 = floor_mod(st.rot + f1[0] + 2560, 256);
            const int64_t d_o = int8_t(uint8_t(f2[0] - q1)), d_f = int64_t(f2[1]) - f1[1];
            const int64_t so = std::max<int64_t>(0, p.orientation_tolerance - std::llabs(d_o));
            const int64_t sf = std::max<int64_t>(0, p.frequency_tolerance - std::llabs(d_f));
            const auto agree = [&](int plane, int64_t tol) {
                return std::max<int64_t>(0, tol - std::llabs(int64_t(f2[plane]) - f1[plane]));
            };
            of += so * sf;
            o_plus_f += so + sf;
            // Uses the raw differences, so pairs beyond the tolerances, which add nothing to of,
            // still count here.
            gaps += std::llabs(d_f) * std::llabs(d_o);
            so_sum += so;
            sf_sum += sf;
            dom += agree(2, p.dominance_tolerance);
            coh += agree(3, p.coherence_tolerance);
            con += agree(5, p.contrast_tolerance);
            // Strength alone enters through a root, taken per pair: an agreement of 16 adds
            // isqrt(65536) = 256.
            str += pb_sqrt_32(uint32_t(agree(4, p.strength_tolerance) * 4096));
            const int planes[4] = {5, 2, 4, 3};
            // The shift drops a fraction for each pair before summing, so it cannot move behind
            // the sum. Features 100 and 100 with so x sf = 100 add 1000000 >> 8 = 3906.
            for (int k = 0; k < 4; ++k) weighted[k] += (int64_t(f2[planes[k]]) * f1[planes[k]] * so * sf) >> 8;
            ++h2[f2[0] / 8];
            ++h1[size_t(q1 / 8)];
            // Scales a difference of up to 255 to bins 0..21: 255 x 22 >> 8 = 21. Orientation
            // differences end at 128 and so reach bin 11 at most.
            ++hf[size_t((std::llabs(d_f) * 22) >> 8)];
            ++ho[size_t((std::llabs(d_o) * 22) >> 8)];
            ++hof[size_t(std::min<int64_t>(so * sf / 21, 21))];  // tolerances above 21 fold into the last bin
        }
    // With too few pairs the scores stay 0, yet the count is still 27 and the alignment is still
    // written.
    if (n >= p.min_pairs) {
        // Also keeps the divisions defined when min_pairs is 0 and nothing pairs.
        const int64_t N = std::max<int64_t>(n, 20);
        const uint64_t J =
            uint64_t(of) * 32768 / (uint64_t(p.frequency_tolerance) * uint64_t(p.orientation_tolerance) * uint64_t(N));
        // Grows with the true n, whereas the climb's score uses its count raised to at least 20.
        const uint64_t X = pb_sqrt_32(pb_sqrt_32(uint32_t(n * 4096)) * 59);
        const uint64_t JX = (J >> 1) * X;
        const auto contrast = [](int64_t e2, int64_t e1) {
            // Relative difference of two entropies, at most 255; the + 1 avoids a division by
            // zero. Entropies 3 and 0 give isqrt(196608 / 4) = 221.
            return int64_t(pb_sqrt_32(uint32_t((std::llabs(e2 - e1) << 16) / (e2 + e1 + 1))));
        };
        const int64_t E2 = entropy(h2, 1), E1 = entropy(h1, 1), E2g = entropy(h2, 4), E1g = entropy(h1, 4);
        // Position in this list is the score index. The cap of index 0 meets the uncapped branch
        // without a jump, since 0x7FFFFF >> 8 is 32767.
        const int64_t v[27] = {JX > 0x7FFFFF ? 32767 : int64_t(JX >> 8),
                               n,
                               of / N,
                               o_plus_f * 256 / N,
                               int64_t(pb_sqrt_32(uint32_t(gaps * 64 / N))),
                               contrast(E2, E1),
                               std::min(E2, E1),
                               contrast(E2g, E1g),
                               std::min(E2g, E1g),
                               entropy(hf, 1),
                               entropy(ho, 1),
                               entropy(hof, 1),
                               plain_median(hf),
                               plain_median(ho),
                               plain_median(hof),
                               of / N,
                               gaps / N,
                               so_sum * 256 / N,
                               sf_sum * 256 / N,
                               dom * 256 / N,
                               coh * 256 / N,
                               str / N,
                               con * 256 / N,
                               weighted[0] / 8 / N,
                               weighted[1] / 8 / N,
                               weighted[2] / 8 / N,
                               weighted[3] / 8 / N};
        for (int k = 0; k < 27; ++k) out.scores[k] = uint16_t(v[k]);
    }
    out.count = 27;

    // Back to pixels.
    cq = pb_cos14_(uint32_t(st.rot * 128));
    sq = pb_sin14_(uint32_t(st.rot * 128));
    // Reverses the start formula in 1/8192 block, then returns to pixels: unturned, h = 32 with B
    // = 4 gives 8192 x 4 / 8192 = 4.
    const int64_t dx2 = ((st.h * 256 - (((cq * Wp - sq * Hp - Wp * 16384) / 128) * 32) / B) * B) / 8192;
    const int64_t dy2 = ((st.g * 256 - (((sq * Wp + cq * Hp - Hp * 16384) / 128) * 32) / B) * B) / 8192;
    // Truncation drops the half step of an odd rot: -3 becomes -1, byte 255. The crop offsets
    // below are turned by this rounded angle, while dx2 and dy2 used the full one.
    const uint8_t a2 = uint8_t(st.rot / 2);
    const int64_t c2r = pb_cos_(a2), s2r = pb_sin_(a2);
    out.alignment = {a2, int32_t(dx2 - floor_div(c2r * r1 - s2r * c1, 16384) + r2),
                     int32_t(dy2 - floor_div(s2r * r1 + c2r * c1, 16384) + c2)};
    out.rc = 0;
    return out;
}

Outcome library_match(const Bytes &first, const Bytes &second, pb_spectral_hr_alignment alignment,
                      const pb_spectral_hr_match_params &p) {
    Outcome out;
    // The count goes in as the room in scores and comes back as the number written; the alignment
    // is likewise both start and result.
    out.count = 27;
    out.alignment = alignment;
    out.rc = pb_spectral_hr_match(first.data(), uint16_t(first.size()), second.data(), uint16_t(second.size()),
                                  out.scores, &out.count, &out.alignment, &p);
    return out;
}

void expect_same(const Outcome &got, const Outcome &want, const std::string &where) {
    EXPECT_EQ(got.rc, want.rc) << where;
    EXPECT_EQ(got.count, want.count) << where;
    for (int k = 0; k < 27; ++k) EXPECT_EQ(got.scores[k], want.scores[k]) << where << " score " << k;
    EXPECT_EQ(got.alignment.rotation, want.alignment.rotation) << where;
    EXPECT_EQ(got.alignment.dx, want.alignment.dx) << where;
    EXPECT_EQ(got.alignment.dy, want.alignment.dy) << where;
}

// A second template that shows the first moved by (di, dj) blocks with jittered orientation,
// frequency and the other planes, some blocks dropped, and random blocks where it leaves the
// first.
HrTemplate shifted_copy(const pb_spectral_hr_template *t, int rows, int cols, int di, int dj, std::mt19937 &rng,
                        int row_offset, int col_offset) {
    HrTemplate out = hr_template(rows, cols, row_offset, col_offset);
    std::uniform_int_distribution<int> jitter(-4, 4), byte(0, 255);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            pb_spectral_hr_block &b = out->blocks[i * cols + j];
            const int y = i + di, x = j + dj;
            if (y >= 0 && y < t->block_rows && x >= 0 && x < t->block_cols) {
                b = t->blocks[y * t->block_cols + x];
                for (uint8_t &f : b.features) f = uint8_t(std::clamp(f + jitter(rng), 0, 255));
                // Orientation is circular, so it is taken again from the source and wraps: 254 + 4
                // becomes 2, where the clamp above would have stopped at 255.
                b.features[0] = uint8_t(t->blocks[y * t->block_cols + x].features[0] + jitter(rng));
            } else {
                for (uint8_t &f : b.features) f = uint8_t(byte(rng));
                b.valid = 1;
            }
            // Drops blocks in two ways, since the matcher tells them apart: a cleared valid flag
            // affects the pairing alone, a zero frequency the climb as well.
            if (rng() % 8 == 0) b.valid = 0;
            if (rng() % 16 == 0) b.features[1] = 0;
        }
    return out;
}

}  // namespace

// Random template pairs of many sizes and offsets, starts off the truth in rotation and
// shift (negative ones included), under the default and four other parameter sets (small and
// large tolerances, a canvas scale off 256, narrow and wide ranges, a pair minimum).
TEST(SpectralHrMatchReference, RandomPairsAgreeWithThePlainForm) {
    std::vector<pb_spectral_hr_match_params> params(5, pb_spectral_hr_default_match_params);
    params[1] = {0, 5, 100, 3, 48, 200, 30, 15, 30, 40, 10};
    params[2] = {10, 40, 8, 12, 160, 320, 1, 30, 12, 5, 200};
    // Sets up three feature values for this pair minimum: grids have at most 23 x 23 = 529 blocks,
    // so many trials fall short of 400 and take the path that leaves the scores at 0.
    params[3].min_pairs = 400;
    params[4] = {4, 16, 32, 31, 511, 256, 0, 60, 60, 21, 64};
    std::mt19937 rng(5);
    for (int trial = 0; trial < 60; ++trial) {
        RandomBlocks shape;
        shape.valid_share = 0.85;
        const int R1 = 6 + int(rng() % 18), W1 = 6 + int(rng() % 18);
        HrTemplate t1 = random_hr_template(R1, W1, uint32_t(trial), shape, int(rng() % 9) - 4, int(rng() % 9) - 4);
        const int R2 = 6 + int(rng() % 18), W2 = 6 + int(rng() % 18);
        HrTemplate t2 = shifted_copy(t1.get(), R2, W2, int(rng() % 7) - 3, int(rng() % 7) - 3, rng, int(rng() % 9) - 4,
                                     int(rng() % 9) - 4);
        // Both sizes change together because the match needs them equal.
        if (trial % 5 == 0) t1->block_size = t2->block_size = uint8_t(3 + trial % 4);
        const uint8_t rotations[] = {0, 1, 3, 254, 64, 128, 200};
        pb_spectral_hr_alignment start = {rotations[trial % 7], int32_t(rng() % 61) - 30, int32_t(rng() % 61) - 30};
        pb_spectral_hr_match_params p = params[size_t(trial) % params.size()];
        if (trial % 4 == 1) {
            // Both templates square and symmetric about the diagonal, two orientations and one
            // frequency, no offsets, no rotation, a start with h = g: a state and its transpose
            // (h and g swapped) score alike, so the order of the climb's candidates decides.
            const int side = 6 + int(rng() % 12);
            t1 = hr_template(side, side);
            t2 = hr_template(side, side);
            for (HrTemplate *t : {&t1, &t2})
                for (int i = 0; i < side; ++i)
                    for (int j = 0; j <= i; ++j) {
                        // Orientations 0 and 128 are as far apart as a byte allows, so a pair
                        // agrees fully or not at all, which makes equal scores frequent.
                        pb_spectral_hr_block b = {{uint8_t(rng() % 2 * 128), 100, 50, 50, 50, 50},
                                                  uint8_t(rng() % 6 != 0)};
                        (*t)->blocks[i * side + j] = (*t)->blocks[j * side + i] = b;
                    }
            start = {0, int32_t(rng() % 41) - 20, 0};
            start.dy = start.dx;
            // A turn would break the symmetry between a state and its transpose.
            p.rotation_range = 0;
        }
        const Bytes first = encode_hr(t1.get()), second = encode_hr(t2.get());
        expect_same(library_match(first, second, start, p), plain_match(first, second, start, p),
                    "trial " + std::to_string(trial));
    }
}

// Dev-print crops: a crop against an overlapping crop of the same print and against another
// finger, from a start near the truth and from one well off it.
TEST(SpectralHrMatchReference, PrintCropsAgreeWithThePlainForm) {
    const auto crop = [](const std::string &db, int finger, int impression, int top, int left, int rows, int cols) {
        const std::string path = fvc_image_path(db, finger, impression);
        GreyImage g;
        // Empty bytes tell the caller that the image is absent, and the test is then skipped.
        if (path.empty() || !read_pgm(path, g)) return Bytes();
        std::vector<uint8_t> pixels(size_t(rows * cols));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                pixels[size_t(y * cols + x)] = g.pixels[size_t((top + y) * g.cols + left + x)];
        uint8_t *bytes = nullptr;
        uint16_t length = 0;
        const pb_spectral_hr_extract_params p = default_hr_params();
        EXPECT_EQ(pb_spectral_hr_extract_template(pixels.data(), uint32_t(rows), uint32_t(cols), &bytes, &length,
                                                  nullptr, nullptr, &p),
                  0);
        Owned owned(bytes);
        return Bytes(bytes, bytes + length);
    };
    const Bytes a = crop("FVC2002_DB1_B", 104, 1, 100, 110, 130, 122);
    // Starts 13 rows lower and 12 columns further left than the first crop, so the start {0, 12,
    // -13} below is the exact shift between them.
    const Bytes b = crop("FVC2002_DB1_B", 104, 1, 113, 98, 118, 134);
    const Bytes c = crop("FVC2002_DB4_B", 106, 3, 120, 90, 126, 126);
    if (a.empty() || b.empty() || c.empty()) GTEST_SKIP() << "FVC data not present";
    const pb_spectral_hr_match_params &p = pb_spectral_hr_default_match_params;
    for (const pb_spectral_hr_alignment start : {pb_spectral_hr_alignment{0, 12, -13}, {2, 20, -4}, {253, -3, 0}}) {
        const std::string where = std::to_string(start.rotation) + " " + std::to_string(start.dx);
        expect_same(library_match(a, b, start, p), plain_match(a, b, start, p), "same finger " + where);
        expect_same(library_match(a, c, start, p), plain_match(a, c, start, p), "other finger " + where);
    }
}
