// The orientation stage against a direct form of its computation: per-pixel Sobel and
// per-block windows shrunk toward background (halvo_reference_tensors.h), the tensor's
// reliability and doubled angle, the neighbourhood help for weak blocks and the two smoothing
// rounds, written out plainly from the definitions on small images with irregular masks. The library sums row by row in
// 16-bit lanes; any slip in a window, a rounding or an order of operations shows here.

#include <gtest/gtest.h>

#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "bal_blur.h"
#include "bal_image.h"
#include "bal_orientation.h"
#include "halvo_reference_tensors.h"
#include "halvo_synthetic.h"
#include "pb_angles.h"
#include "pb_roots.h"

using halvo::test::plane_wave;
using halvo::test::uniform_noise;
using halvo::test::WaveParams;

namespace {

using Bytes = std::vector<uint8_t>;

using Tensor = halvo::test::RefTensors;

// Takes the tensors from the raw pixels except at scale 1, where the image goes through the
// library's own byte blur first, so a fault in that blur would not show as a difference here. A
// null mask is passed on as null.
Tensor direct_gradients(const Bytes &image, int rows, int cols, const Bytes *mask, int br, int bc, int b, int scale) {
    Bytes p = image;
    if (scale == 1) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(bal_blur_uint8(image.data(), rows, cols, p.data()), BAL_OK);
    }
    return halvo::test::ref_gradient_tensors(p.data(), rows, cols, mask ? mask->data() : nullptr, br, bc, b);
}

// The length of the doubled-angle vector over the trace, scaled to 255. The caller must make sure
// that xx + yy is above 0, since it is the divisor. The multiplication comes before the truncating
// division: with xx 300, yy 100, xy 0 the root is 200 and 200 * 255 / 400 gives 127, just weak,
// while xx 0, yy 400 gives the full 255.
int32_t direct_coherence(int32_t xx, int32_t yy, int32_t xy) {
    return int32_t(pb_sqrt_(uint32_t((xx - yy) * (xx - yy) + (2 * xy) * (2 * xy))) * 255 / uint32_t(xx + yy));
}

struct Field {
    Bytes orientation, reliability, record;
    int helped = 0;  // weak blocks that took their neighbourhood's tensor
};

Field direct_orientations(const Bytes &image, int rows, int cols, const Bytes &mask, int br, int bc, int b, int scale) {
    const Tensor t = direct_gradients(image, rows, cols, &mask, br, bc, b, scale);
    const size_t blocks = size_t(br) * bc;
    Field f{Bytes(blocks), Bytes(blocks), Bytes(blocks)};
    std::vector<int16_t> vc(blocks), vs(blocks);
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            const size_t k = size_t(r) * bc + c;
            if (!mask[k]) {
                f.reliability[k] = 0;
                // A zero vector adds no direction of its own to the blurs below, so a background
                // block ends up with whatever its neighbours spread into it.
                vc[k] = vs[k] = 0;
                f.record[k] = 0;
                continue;
            }
            int32_t xx = t.sxx[k], yy = t.syy[k], xy = t.sxy[k], rel = 0;
            // The limit is an integer: 7 pixels at b 12, so 8 are needed, 1 at b 6, and 0 at b 4
            // and below, where one strong pixel is enough. A block that fails keeps rel 0 and is
            // not helped, but its own tensor still gives the direction.
            if (xx + yy > 0 && t.n[k] > b * b * 5 / 100) {
                rel = direct_coherence(xx, yy, xy);
                if (rel < 128) {
                    ++f.helped;
                    int32_t sx = 0, sy = 0, sxy = 0, m = 0;
                    // The mean takes in the block itself and background neighbours too, as only
                    // the grid's edge is checked: 9 blocks inside, 6 at an edge, 4 in a corner. It
                    // reads the untouched tensors in t, so the order in which blocks are visited
                    // does not matter.
                    for (int rr = r - 1; rr <= r + 1; ++rr)
                        for (int cc = c - 1; cc <= c + 1; ++cc) {
                            if (rr < 0 || cc < 0 || rr >= br || cc >= bc) continue;
                            const size_t j = size_t(rr) * bc + cc;
                            sx += t.sxx[j];
                            sy += t.syy[j];
                            sxy += t.sxy[j];
                            ++m;
                        }
                    // Sum first, then one division that truncates toward zero, which matters for a
                    // negative sxy: -13 / 9 is -1, not -2.
                    xx = sx / m;
                    yy = sy / m;
                    xy = sxy / m;
                    // The borrowed tensor may still be weak; its coherence is taken as it is, with
                    // no second round of help.
                    rel = xx + yy > 0 ? direct_coherence(xx, yy, xy) : 0;
                }
            }
            f.reliability[k] = uint8_t(rel);
            // The doubled gradient angle, 256 units to the turn. Ridges run across the gradient, a
            // quarter turn that doubles to the 128 taken off below. For horizontal ridges xx is 0
            // and yy 400, so d is 128, the vector points at 0 and the final orientation is 64. The
            // record keeps d itself, before the half turn and any smoothing.
            const uint8_t d = pb_atan2_(2 * xy, xx - yy);
            vc[k] = int16_t(pb_cos_(uint8_t(d - 128)));
            vs[k] = int16_t(pb_sin_(uint8_t(d - 128)));
            f.record[k] = d;
        }
    std::vector<int16_t> c1(blocks), s1(blocks), c2(blocks), s2(blocks);
    Bytes rel_blurred(blocks);
    // Cosine and sine are blurred apart, because averaging the angles themselves would go wrong
    // where they wrap from 255 to 0.
    EXPECT_EQ(bal_blur_int16(vc.data(), br, bc, c1.data()), BAL_OK);
    EXPECT_EQ(bal_blur_int16(vs.data(), br, bc, s1.data()), BAL_OK);
    EXPECT_EQ(bal_blur_uint8(f.reliability.data(), br, bc, rel_blurred.data()), BAL_OK);
    EXPECT_EQ(bal_blur_int16(c1.data(), br, bc, c2.data()), BAL_OK);
    EXPECT_EQ(bal_blur_int16(s1.data(), br, bc, s2.data()), BAL_OK);
    for (size_t k = 0; k < blocks; ++k) {
        // The second round is chosen block by block from the once-blurred reliability: 95 takes
        // it, 96 does not.
        const bool again = rel_blurred[k] <= 95;
        const uint8_t angle = pb_atan2_(again ? s2[k] : s1[k], again ? c2[k] : c1[k]);
        // Halving undoes the doubling and gives 0 to 127, so orientations lie in 64 to 191.
        f.orientation[k] = uint8_t(angle / 2 + 64);
    }
    EXPECT_EQ(bal_blur_uint8(f.reliability.data(), br, bc, f.reliability.data()), BAL_OK);
    return f;
}

// A finger-like mask with holes, bays and single background blocks.
Bytes irregular_mask(int br, int bc, uint32_t seed) {
    Bytes m(size_t(br) * bc);
    // The raw output of mt19937 is fixed by the standard, so a seed gives the same mask on every
    // platform.
    std::mt19937 rng(seed);
    for (auto &v : m) v = rng() % 5 != 0;   // about one block in five background
    for (int c = 0; c < bc; ++c) m[c] = 0;  // a background top row
    return m;
}

struct Case {
    const char *name;
    int rows, cols, b, scale;
    Bytes image;
};

std::vector<Case> cases() {
    WaveParams wave;
    wave.theta = 0.7;
    wave.wavelength = 8;
    wave.noise_sigma = 25;
    WaveParams faint = wave;
    faint.amplitude = 18;  // weak gradients: few strong pixels, many borrowed tensors
    faint.noise_sigma = 12;
    std::vector<Case> all = {
        {"noisy grating, b 12, scale 1", 84, 96, 12, 1, plane_wave(84, 96, wave)},
        {"faint grating, b 12, scale 1", 84, 96, 12, 1, plane_wave(84, 96, faint)},
        {"noise, b 12, scale 2", 72, 72, 12, 2, uniform_noise(72, 72, 5)},
        {"noisy grating, b 6, scale 2", 48, 60, 6, 2, plane_wave(48, 60, wave)},
        {"faint grating, b 5, scale 2, image larger than the grid", 43, 38, 5, 2, plane_wave(43, 38, faint)},
        {"noise, b 4, scale 1", 40, 44, 4, 1, uniform_noise(40, 44, 9, 60, 200)},
        {"noisy grating, b 2, scale 2", 20, 24, 2, 2, plane_wave(20, 24, wave)},
        {"noisy grating, b 1, scale 2", 12, 14, 1, 2, plane_wave(12, 14, wave)},
    };
    // Many small fields of every contrast, so that reliabilities fall exactly on the limits
    // (128 for the help, 95 for the second round) somewhere.
    for (uint32_t seed = 1; seed <= 48; ++seed) {
        WaveParams p;
        p.theta = 0.13 * seed;
        p.wavelength = 6 + seed % 7;
        // The cycles of 7, 17 and 23 share no factor, so the 48 seeds never repeat a combination.
        // Amplitude runs from 10 to 58, noise from 4 to 26.
        p.amplitude = 10 + 3 * (seed % 17);
        p.noise_sigma = 4 + seed % 23;
        p.seed = seed;
        all.push_back({"mixed contrast, b 6, scale 2", 48, 54, 6, 2, plane_wave(48, 54, p)});
    }
    return all;
}

}  // namespace

TEST(OrientationDirect, GradientTensorsMatchTheDefinition) {
    for (const Case &k : cases()) {
        SCOPED_TRACE(k.name);
        const int br = k.rows / k.b, bc = k.cols / k.b;
        for (int with_mask = 0; with_mask < 2; ++with_mask) {
            const Bytes mask = irregular_mask(br, bc, 17 + with_mask);
            const Tensor want =
                direct_gradients(k.image, k.rows, k.cols, with_mask ? &mask : nullptr, br, bc, k.b, k.scale);
            Tensor got = want;
            // The outputs go in the order sxy, sxx, syy, n; the first three have the same type, so
            // a swap would still compile.
            ASSERT_EQ(bal_compute_gradients(k.image.data(), k.rows, k.cols, with_mask ? mask.data() : nullptr, br, bc,
                                            k.b, got.sxy.data(), got.sxx.data(), got.syy.data(), got.n.data(), k.scale),
                      BAL_OK);
            EXPECT_EQ(got.sxy, want.sxy);
            EXPECT_EQ(got.sxx, want.sxx);
            EXPECT_EQ(got.syy, want.syy);
            EXPECT_EQ(got.n, want.n);
        }
    }
}

TEST(OrientationDirect, OrientationsAndReliabilityMatchTheDefinition) {
    int helped = 0;
    for (const Case &k : cases()) {
        SCOPED_TRACE(k.name);
        const int br = k.rows / k.b, bc = k.cols / k.b;
        const Bytes mask = irregular_mask(br, bc, 3);
        const Field want = direct_orientations(k.image, k.rows, k.cols, mask, br, bc, k.b, k.scale);
        // The 0xAA fill makes a background record that the library leaves unwritten differ from
        // the expected 0.
        Field got{Bytes(mask.size()), Bytes(mask.size()), Bytes(mask.size(), 0xAA)};
        ASSERT_EQ(bal_ridge_orientations_scale(k.image.data(), k.rows, k.cols, mask.data(), got.orientation.data(),
                                               got.reliability.data(), br, bc, k.b, got.record.data(), k.scale),
                  BAL_OK);
        EXPECT_EQ(got.orientation, want.orientation);
        EXPECT_EQ(got.reliability, want.reliability);
        EXPECT_EQ(got.record, want.record);
        helped += want.helped;

        // The coherence alone: the own tensor's reliability (no help), blurred once.
        const Tensor t = direct_gradients(k.image, k.rows, k.cols, &mask, br, bc, k.b, k.scale);
        Bytes coherence(mask.size());
        // Unlike direct_orientations, this loop does not look at the mask: background blocks keep
        // their own coherence, and the mask acts only through the shrunken windows.
        for (size_t i = 0; i < mask.size(); ++i)
            coherence[i] = t.sxx[i] + t.syy[i] > 0 && t.n[i] > k.b * k.b * 5 / 100
                               ? uint8_t(direct_coherence(t.sxx[i], t.syy[i], t.sxy[i]))
                               : 0;
        ASSERT_EQ(bal_blur_uint8(coherence.data(), br, bc, coherence.data()), BAL_OK);
        Bytes rel(mask.size());
        ASSERT_EQ(bal_ridge_orientation_coherence_scale(k.image.data(), k.rows, k.cols, rel.data(), mask.data(), br, bc,
                                                        k.b, k.scale),
                  BAL_OK);
        EXPECT_EQ(rel, coherence);
    }
    // The faint and noisy cases exercise the neighbourhood help.
    EXPECT_GT(helped, 20);
}
