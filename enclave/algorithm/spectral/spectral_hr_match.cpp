/*
 * Compares two encoded spectral templates and refines the alignment between them.
 * pb_spectral_hr_match decodes both, turns the caller's pixel alignment into a start state in 1/32
 * block about the second grid's centre, and lets spectral_hr_search climb from there. At the state
 * found, score_pairs gathers block pairs into an Agreement, write_scores reduces its sums and
 * histograms to 16-bit scores, and the state is converted back to pixels.
 * pb_spectral_hr_extract_feature_scores wraps this for session templates, hands out a heap copy of
 * the scores and replaces the caller's alignment object.
 */
#include "pb_spectral_hr_match.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "bal_image.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_angles.h"
#include "pb_roots.h"
#include "pb_session.h"
#include "pb_spectral_hr_search.h"
#include "pb_spectral_hr_template.h"
#include "pb_spectral_statistics.h"
#include "pb_template.h"
#include "pb_template_convert.h"

constinit const pb_spectral_hr_match_params pb_spectral_hr_default_match_params = {4, 16, 32, 7,  96, 256,
                                                                                   1, 21, 21, 21, 64};

namespace {

// Means are divided by at least this many pairs, so a tiny overlap cannot score like a large one:
// 5 pairs with a product of 441 give 2205 / 20 = 110, not 441. It also keeps the divisor nonzero
// when there are no pairs.
constexpr uint32_t kMinDivisor = 20;
constexpr uint32_t kOrientationBins = 32;
constexpr uint32_t kAgreementBins = 22;
constexpr int32_t kMaxRotationRange = 31;  // the visited ring's keys stay distinct within these
constexpr int32_t kMaxShiftRange = 511;
// The search refuses a side above this same bound, and pb_spectral_hr_match reports a failed
// search as BAL_NO_MEMORY, so usable turns away an oversized scale earlier as a bad argument.
constexpr int32_t kMaxCanvasSide = 4096;
// Start shifts beyond this (1/32 block) put the templates millions of blocks apart; clamping
// them keeps every later sum within 32 bits and changes no score.
constexpr int64_t kShiftLimit = int64_t{1} << 28;

// Owns a decoded template and destroys it on whichever return path leaves pb_spectral_hr_match. If
// the first decode fails, both destructors still run, the second one with a null pointer.
struct Decoded {
    pb_spectral_hr_template *t = nullptr;
    ~Decoded() { pb_spectral_hr_destroy_template(t); }
};

// canvas_scale is in 1/256, so a scale of 384 turns a longer side of 40 blocks into a canvas of
// 60. The quotient is truncated.
int32_t canvas_side(const pb_spectral_hr_template *first, const pb_spectral_hr_match_params &p) {
    return int32_t(std::max(first->block_rows, first->block_cols)) * p.canvas_scale / 256;
}

// The two tolerances tested here form a divisor in write_scores; the others may be zero, since
// agreement then yields zero. The largest grid stands in for the real one, so whether parameters
// are accepted does not depend on the templates.
bool usable(const pb_spectral_hr_match_params &p) {
    return p.frequency_tolerance > 0 && p.orientation_tolerance > 0 && p.rotation_range >= 0 &&
           p.rotation_range <= kMaxRotationRange && p.shift_range >= 0 && p.shift_range <= kMaxShiftRange &&
           p.canvas_scale >= 1 && int32_t(PB_SPECTRAL_HR_MAX_GRID) * p.canvas_scale / 256 <= kMaxCanvasSide;
}

// The centre term of the shift conversions, (R c - c) for the second template's pixel centre
// c = (Wp / 2, Hp / 2), in 1/128 pixel.
struct CentreTerm {
    int64_t x, y;
    // The terms come out in 1/256 pixel, the scale at which the start state adds 256 * dx1: the
    // centre is half of (wp, hp), so dividing by 128 instead of 2 * 16384 leaves a factor of 256.
    // 64-bit operands keep the products from overflowing.
    CentreTerm(int32_t cq, int32_t sq, int64_t wp, int64_t hp)
        : x((cq * wp - sq * hp - wp * 16384) / 128), y((sq * wp + cq * hp - hp * 16384) / 128) {}
};

inline int64_t clamp_shift(int64_t v) { return std::clamp(v, -kShiftLimit, kShiftLimit); }

// Sums and histograms of the compared pairs; 64-bit sums, as overlaps of up to 255 x 255
// blocks take products of bytes past 32 bits.
struct Agreement {
    uint64_t n = 0, of = 0, o_plus_f = 0, gaps = 0, so = 0, sf = 0;
    uint64_t dominance = 0, coherence = 0, strength_root = 0, contrast = 0;
    uint64_t weighted[4] = {};  // contrast, dominance, strength, coherence products
    uint32_t second_orientation[kOrientationBins] = {}, first_orientation[kOrientationBins] = {};
    uint32_t df_hist[kAgreementBins] = {}, do_hist[kAgreementBins] = {}, of_hist[kAgreementBins] = {};
};

// Equal values give the full tolerance and each step of difference takes one off: with tolerance
// 21, a difference of 5 gives 16 and a difference of 30 gives 0.
inline int32_t agreement(int32_t tolerance, int32_t difference) { return std::max(0, tolerance - abs(difference)); }

void accumulate(Agreement &a, const pb_spectral_hr_block &b1, const pb_spectral_hr_block &b2, int32_t rot,
                const pb_spectral_hr_match_params &p) {
    const uint8_t *f1 = b1.features, *f2 = b2.features;
    // 2560 is ten times 256, so it vanishes in the byte and merely lifts a negative rotation above
    // zero: rot -10 with orientation 4 gives 2554, which is 250 mod 256.
    const uint8_t q1 = uint8_t(rot + f1[PB_SPECTRAL_HR_ORIENTATION] + 2560);  // mod 256
    // Orientation is cyclic, and the signed byte picks the shorter way round: 3 against 250 is a
    // difference of 9, not 247.
    const int32_t d_o = int8_t(uint8_t(f2[PB_SPECTRAL_HR_ORIENTATION] - q1));
    const int32_t d_f = int32_t(f2[PB_SPECTRAL_HR_FREQUENCY]) - f1[PB_SPECTRAL_HR_FREQUENCY];
    const int64_t so = agreement(p.orientation_tolerance, d_o), sf = agreement(p.frequency_tolerance, d_f);
    const int64_t of = so * sf;
    const int32_t ado = abs(d_o), adf = abs(d_f);
    ++a.n;
    a.of += uint64_t(of);
    a.o_plus_f += uint64_t(so + sf);
    a.gaps += uint64_t(ado * adf);
    a.so += uint64_t(so);
    a.sf += uint64_t(sf);
    const auto diff = [&](int plane) { return int32_t(f2[plane]) - f1[plane]; };
    a.dominance += uint64_t(agreement(p.dominance_tolerance, diff(PB_SPECTRAL_HR_DOMINANCE)));
    a.coherence += uint64_t(agreement(p.coherence_tolerance, diff(PB_SPECTRAL_HR_COHERENCE)));
    // The factor 4096 under the root is a factor 64 outside it, which keeps fractional bits that
    // an integer root of the small agreement would lose.
    a.strength_root += pb_sqrt_32(uint32_t(agreement(p.strength_tolerance, diff(PB_SPECTRAL_HR_STRENGTH)) * 4096));
    a.contrast += uint64_t(agreement(p.contrast_tolerance, diff(PB_SPECTRAL_HR_CONTRAST)));
    const int planes[4] = {PB_SPECTRAL_HR_CONTRAST, PB_SPECTRAL_HR_DOMINANCE, PB_SPECTRAL_HR_STRENGTH,
                           PB_SPECTRAL_HR_COHERENCE};
    // With both tolerances at 21 a pair adds at most 255 * 255 * 441 >> 8 = 112015. The further
    // division by 8 in write_scores brings the mean to at most 14001, which fits 16 bits.
    for (int k = 0; k < 4; ++k) a.weighted[k] += uint64_t((int64_t{f2[planes[k]]} * f1[planes[k]] * of) >> 8);
    ++a.second_orientation[f2[PB_SPECTRAL_HR_ORIENTATION] / 8];
    ++a.first_orientation[q1 / 8];
    // Scales a difference of 0 to 255 onto the 22 bins: 12 falls in bin 1 and 255 in bin 21. The
    // orientation difference below is at most 128, so it reaches no further than bin 11.
    ++a.df_hist[(adf * 22) >> 8];
    ++a.do_hist[(ado * 22) >> 8];
    // Tolerances above 21 would pass the last bin; they fold into it.
    ++a.of_hist[std::min<int64_t>(of / 21, kAgreementBins - 1)];
}

// The root of the relative difference of two entropies, the same whichever is larger. The added 1
// avoids dividing by zero and keeps the ratio below 1, so the root's argument stays under 65536.
// For 300 and 99 it is the root of (201 << 16) / 400 = 32931, about 181.
uint16_t entropy_contrast(uint32_t e2, uint32_t e1) {
    const uint64_t d = e2 > e1 ? e2 - e1 : e1 - e2;
    return uint16_t(pb_sqrt_32(uint32_t((d << 16) / (uint64_t{e2} + e1 + 1))));
}

// Fills slots 0 to 26, so the array must hold at least 27 values. Most sums become means over N;
// the factor 256 on several of them keeps eight fractional bits.
void write_scores(const Agreement &a, const pb_spectral_hr_match_params &p, uint16_t *s) {
    const uint64_t n = a.n, N = std::max<uint64_t>(n, kMinDivisor);
    // Mean product relative to the largest possible one, where 32768 is full agreement.
    const uint64_t J = a.of * 32768 / (uint64_t(p.frequency_tolerance) * uint64_t(p.orientation_tolerance) * N);
    // Grows with the fourth root of the pair count, so a larger overlap wins at equal mean
    // agreement, but slowly. For 256 fully agreeing pairs X is 245, and score 0 becomes 16384 *
    // 245 >> 8 = 15680.
    const uint64_t X = pb_sqrt_32(pb_sqrt_32(uint32_t(n * 4096)) * 59);
    const uint64_t JX = (J >> 1) * X;
    // The cap joins smoothly: 0x7FFFFF >> 8 is 32767 as well. It is needed because X nears 981 for
    // a full 255 x 255 grid, which would give a score above 62000.
    s[0] = uint16_t(JX > 0x7FFFFF ? 32767 : JX >> 8);
    s[1] = uint16_t(n);
    s[2] = uint16_t(a.of / N);
    s[3] = uint16_t(a.o_plus_f * 256 / N);
    s[4] = uint16_t(pb_sqrt_32(uint32_t(a.gaps * 64 / N)));
    const uint32_t e2 = calculate_entropy_score(a.second_orientation, kOrientationBins, 1);
    const uint32_t e1 = calculate_entropy_score(a.first_orientation, kOrientationBins, 1);
    const uint32_t e2g = calculate_entropy_score(a.second_orientation, kOrientationBins, 4);
    const uint32_t e1g = calculate_entropy_score(a.first_orientation, kOrientationBins, 4);
    s[5] = entropy_contrast(e2, e1);
    s[6] = uint16_t(std::min(e2, e1));
    s[7] = entropy_contrast(e2g, e1g);
    s[8] = uint16_t(std::min(e2g, e1g));
    s[9] = uint16_t(calculate_entropy_score(a.df_hist, kAgreementBins, 1));
    s[10] = uint16_t(calculate_entropy_score(a.do_hist, kAgreementBins, 1));
    s[11] = uint16_t(calculate_entropy_score(a.of_hist, kAgreementBins, 1));
    s[12] = uint16_t(calculate_median_score(a.df_hist));
    s[13] = uint16_t(calculate_median_score(a.do_hist));
    s[14] = uint16_t(calculate_median_score(a.of_hist));
    s[15] = s[2];
    s[16] = uint16_t(a.gaps / N);
    s[17] = uint16_t(a.so * 256 / N);
    s[18] = uint16_t(a.sf * 256 / N);
    s[19] = uint16_t(a.dominance * 256 / N);
    s[20] = uint16_t(a.coherence * 256 / N);
    s[21] = uint16_t(a.strength_root / N);
    s[22] = uint16_t(a.contrast * 256 / N);
    // Slots 23 to 26 follow the order of the planes array in accumulate, contrast first, so
    // reordering that array would silently reorder the scores.
    for (int k = 0; k < 4; ++k) s[23 + k] = uint16_t(a.weighted[k] / 8 / N);
}

// Pairs every block of the second template with the first template's block under it at the
// final state and scores the pairs.
void score_pairs(const pb_spectral_hr_template *t1, const pb_spectral_hr_template *t2, const spectral_hr_state &st,
                 const pb_spectral_hr_match_params &p, uint16_t *scores) {
    const int32_t R1 = t1->block_rows, W1 = t1->block_cols, R2 = t2->block_rows, W2 = t2->block_cols;
    // The square canvas here is the first template's longer side, without canvas_scale. Its size
    // enters both the offsets below and the matrix, and cancels out except for half-block
    // rounding.
    const int32_t D = std::max(R1, W1);
    // Whole blocks of the shift go here, while the remainder mod 32 goes into the matrix. With D =
    // 40, W2 = 30 and h = 70, ca is 2 - 5 = -3, so column 10 becomes canvas column 13, and the
    // matrix carries the remaining 6/32.
    const int64_t ca = (st.h >> 5) - (D - W2) / 2, ra = (st.g >> 5) - (D - R2) / 2;
    // The matrix takes the second template's rows and columns where the resampling in the
    // search takes the first's.
    int32_t mat[6];
    init_align_matrix(mat, R2, W2, D, D, st.rot, st.h, st.g);
    // Widened because a start shift at kShiftLimit makes ca 2^23 blocks, and multiplying by a
    // coefficient of up to 4096 needs more than 32 bits.
    const int64_t m = mat[0], o = mat[1], X0 = mat[4], Y0 = mat[5];
    Agreement a;
    for (int32_t y = 0; y < R2; ++y)
        for (int32_t x = 0; x < W2; ++x) {
            const int64_t i = y - ra, j = x - ca;
            // Positions are in 1/4096 block; adding 2048 before the shift rounds to the nearest
            // block, also for negative values.
            const int64_t col = (X0 + i * o + j * m + 2048) >> 12, row = (Y0 + i * m - j * o + 2048) >> 12;
            if (col < 0 || col >= W1 || row < 0 || row >= R1) continue;
            const pb_spectral_hr_block &b1 = t1->blocks[row * W1 + col], &b2 = t2->blocks[y * W2 + x];
            // The search pairs blocks by nonzero frequency alone. The validity and dominance tests
            // are added here, so fewer pairs may remain than the state's count says.
            if (!(b1.valid & 1) || !(b2.valid & 1)) continue;
            if (!b1.features[PB_SPECTRAL_HR_FREQUENCY] || !b2.features[PB_SPECTRAL_HR_FREQUENCY]) continue;
            if (b1.features[PB_SPECTRAL_HR_DOMINANCE] < p.min_dominance ||
                b2.features[PB_SPECTRAL_HR_DOMINANCE] < p.min_dominance)
                continue;
            accumulate(a, b1, b2, st.rot, p);
        }
    // With too few pairs the scores keep the zeros pb_spectral_hr_match wrote, and the match still
    // succeeds with a full count. A negative minimum counts as 0, in which case even an empty
    // Agreement is scored.
    if (a.n >= uint64_t(std::max<int32_t>(p.min_pairs, 0))) write_scores(a, p, scores);
}

}  // namespace

// Median of the histogram in 1/16 bin, interpolated within the bin that holds it. Counts {2, 4}
// total 6: bin 1 is the first to reach 3, and the result is 16 + (3 - 2) * 16 / 4 = 20. An empty
// histogram gives 0.
int32_t calculate_median_score(const uint32_t hist[22]) {
    int64_t total = 0;
    for (uint32_t k = 0; k < kAgreementBins; ++k) total += hist[k];
    if (total <= 0) return 0;
    int64_t before = 0;
    for (uint32_t k = 0; k < kAgreementBins; ++k) {
        const int64_t bin = hist[k];
        if (before + bin >= (total + 1) >> 1)
            return int32_t(bin == 0 ? k * 16 : k * 16 + ((total >> 1) - before) * 16 / bin);
        before += bin;
    }
    return 0;  // not reached: the last bin brings the total
}

// On entry *count must hold PB_SPECTRAL_HR_SCORE_COUNT. Once the arguments pass, the scores and
// count are cleared, so later failures leave a count of 0. The alignment is written after
// everything has succeeded, so a failure leaves it as the caller set it.
int32_t pb_spectral_hr_match(const uint8_t *first, uint16_t first_length, const uint8_t *second, uint16_t second_length,
                             uint16_t *scores, uint8_t *count, pb_spectral_hr_alignment *alignment,
                             const pb_spectral_hr_match_params *params) {
    if (!scores || !count || !alignment || *count != PB_SPECTRAL_HR_SCORE_COUNT) return PB_SPECTRAL_HR_BAD_ARGUMENT;
    const pb_spectral_hr_match_params &p = params ? *params : pb_spectral_hr_default_match_params;
    if (!usable(p)) return PB_SPECTRAL_HR_BAD_ARGUMENT;
    memset(scores, 0, PB_SPECTRAL_HR_SCORE_COUNT * sizeof scores[0]);
    *count = 0;

    Decoded d1, d2;
    if (const int32_t rc = spectral_hr_template_decode(first, first_length, &d1.t); rc != BAL_OK) return rc;
    if (const int32_t rc = spectral_hr_template_decode(second, second_length, &d2.t); rc != BAL_OK) return rc;
    const pb_spectral_hr_template *t1 = d1.t, *t2 = d2.t;
    // A block size of 0 would pass the equality test and then divide.
    if (t1->block_size != t2->block_size || t1->block_size == 0) return PB_SPECTRAL_HR_BAD_ARGUMENT;
    const int64_t B = t1->block_size;
    const int64_t r1 = t1->row_offset, c1 = t1->col_offset, r2 = t2->row_offset, c2 = t2->col_offset;
    // Index of the last pixel in each direction, so half of it is the centre: 30 blocks of 16
    // pixels give 479 and a centre at 239.5.
    const int64_t wp = int64_t{t2->block_cols} * B - 1, hp = int64_t{t2->block_rows} * B - 1;

    // Start state: the alignment between the two block grids, as the shift of the second
    // template's centre in 1/32 block.
    const uint8_t a = alignment->rotation;
    const int64_t c = pb_cos_(a), s = pb_sin_(a);
    // If q = R p + d links the original images, then between the grids d' = R o1 + d - o2, where
    // o1 and o2 are the grids' offsets. The end of the function undoes exactly this with the
    // refined angle.
    const int64_t dx1 = ((c * r1 - s * c1) >> 14) + alignment->dx - r2;
    const int64_t dy1 = ((s * r1 + c * c1) >> 14) + alignment->dy - c2;
    const CentreTerm start_centre(pb_cos14_(uint32_t(a) * 256), pb_sin14_(uint32_t(a) * 256), wp, hp);
    spectral_hr_state start{};
    // One step of the state's rotation is half a step of the alignment's and equals one step of
    // block orientation, which lets accumulate add it directly to the orientation byte.
    start.rot = 2 * a;
    // From 1/256 pixel to 1/32 block: with no rotation and blocks of 16, a shift of 128 pixels
    // gives 256 * 128 / 8 / 16 = 256, that is 8 blocks.
    start.h = int32_t(clamp_shift(((start_centre.x + 256 * dx1) / 8) / B));
    start.g = int32_t(clamp_shift(((start_centre.y + 256 * dy1) / 8) / B));

    const spectral_hr_search_params sp = {p.rotation_range, p.shift_range, p.min_pairs};
    spectral_hr_state st{};
    if (spectral_hr_search(t1, t2, canvas_side(t1, p), &start, &sp, {true, true}, &st, nullptr) != BAL_OK)
        return BAL_NO_MEMORY;
    score_pairs(t1, t2, st, p, scores);
    *count = PB_SPECTRAL_HR_SCORE_COUNT;

    // Back to pixels of the original images.
    const CentreTerm end_centre(pb_cos14_(uint32_t(st.rot) * 128), pb_sin14_(uint32_t(st.rot) * 128), wp, hp);
    // Inverse of the start conversion: both terms are in 1/8192 block, the centre term comes off,
    // and multiplying by B yields whole pixels. With B = 16, no rotation and h = 256, the result
    // is 256 * 256 * 16 / 8192 = 128.
    const int64_t dx2 = ((int64_t{st.h} * 256 - (end_centre.x * 32) / B) * B) / 8192;
    const int64_t dy2 = ((int64_t{st.g} * 256 - (end_centre.y * 32) / B) * B) / 8192;
    // An odd rotation loses its half step here, although end_centre used it in full. Negative
    // values wrap into the byte: -6 becomes 253.
    const uint8_t a2 = uint8_t(st.rot / 2);
    const int64_t c2r = pb_cos_(a2), s2r = pb_sin_(a2);
    alignment->rotation = a2;
    alignment->dx = int32_t(dx2 - ((c2r * r1 - s2r * c1) >> 14) + r2);
    alignment->dy = int32_t(dy2 - ((s2r * r1 + c2r * c1) >> 14) + c2);
    return BAL_OK;
}

// On success the caller owns the new score array, allocated with lib_malloc, and *alignment points
// to a new object in place of the deleted one. Failures up to the allocation of that array leave
// the alignment alone.
pb_rc pb_spectral_hr_extract_feature_scores(pb_session *session, pb_template *first, pb_template *second,
                                            uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment) {
    if (feature_scores) *feature_scores = nullptr;
    if (count) *count = 0;
    if (!alignment || !*alignment) return PB_RC_FAILED;
    if (!feature_scores || !count) return PB_RC_BAD_ARGUMENT;
    const uint8_t *bytes1 = nullptr, *bytes2 = nullptr;
    uint32_t size1 = 0, size2 = 0;
    if (const int rc = pb_template_convert(first, PB_TEMPLATE_TYPE_SPECTRAL_HR, &bytes1, &size1); rc != PB_RC_OK)
        return rc;
    if (const int rc = pb_template_convert(second, PB_TEMPLATE_TYPE_SPECTRAL_HR, &bytes2, &size2); rc != PB_RC_OK)
        return rc;
    // The same resolution is used to read the old alignment and to create the new one, so the
    // pixel values keep their scale.
    const int32_t dpi = pb_session_get_int(session, "pb.extractor.dpi", 500);
    int16_t dx = 0, dy = 0;
    uint8_t rotation = 0;
    pb_alignment_get(*alignment, &dx, &dy, &rotation, dpi);

    // A part longer than 16 bits can count is read up to 65535 bytes, all a template holds.
    const auto available = [](uint32_t size) { return uint16_t(std::min<uint32_t>(size, 0xFFFF)); };
    uint16_t scores[PB_SPECTRAL_HR_SCORE_COUNT];
    uint8_t n = PB_SPECTRAL_HR_SCORE_COUNT;
    pb_spectral_hr_alignment refined = {rotation, dx, dy};
    const int32_t rc =
        pb_spectral_hr_match(bytes1, available(size1), bytes2, available(size2), scores, &n, &refined, nullptr);
    if (rc != BAL_OK) return pb_rc_convert_from_pbi(rc);
    if (n != PB_SPECTRAL_HR_SCORE_COUNT) return PB_RC_FAILED;

    // Allocated before the old alignment is deleted, so that running out of memory here costs the
    // caller nothing.
    auto *out = static_cast<uint16_t *>(lib_malloc(sizeof scores));
    if (!out) return PB_RC_NO_MEMORY;
    memcpy(out, scores, sizeof scores);
    pb_alignment_delete(*alignment);
    *alignment = pb_alignment_create_ex(int16_t(refined.dx), int16_t(refined.dy), refined.rotation, int16_t(dpi));
    // The old alignment is already gone at this point, so the caller is left with a null
    // *alignment and no scores.
    if (!*alignment) {
        lib_free(out);
        return PB_RC_NO_MEMORY;
    }
    *feature_scores = out;
    *count = PB_SPECTRAL_HR_SCORE_COUNT;
    return PB_RC_OK;
}

pb_rc pb_spectral_hr_verify_feature_scores(pb_session *, pb_template *, pb_template *, const uint16_t *, uint8_t,
                                           const pb_vermodel *, uint16_t *score) {
    if (score) *score = 0;
    return PB_RC_FAILED;
}

// constinit makes the table a compile-time constant, usable before any dynamic initialisation has
// run.
constinit const pb_verifierI spectral_hr_verifier = {pb_spectral_hr_extract_feature_scores,
                                                     pb_spectral_hr_verify_feature_scores};
