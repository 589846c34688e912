#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "bal_blur.h"
#include "bal_image.h"
#include "bal_orientation.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "pb_angles.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;
using halvo::test::plane_wave;
using halvo::test::uniform_noise;
using halvo::test::WaveParams;

namespace {

using Bytes = std::vector<uint8_t>;

// Block orientation of ridges running at theta (radians from +x toward +y): the direction in
// 128ths of a half turn, plus 64.
int expected_orientation(double theta) {
    const double units = theta * 128 / std::numbers::pi;
    return int(std::lround(units - 128 * std::floor(units / 128))) % 128 + 64;
}

int direction_distance(int a, int b) {
    const int d = ((a - b) % 128 + 128) % 128;
    return d > 64 ? 128 - d : d;
}

struct Field {
    std::vector<uint8_t> orientation, reliability, record;
    int32_t rc = -1;
};

Field orientations(const Bytes &img, uint32_t rows, uint32_t cols, uint32_t b, int32_t scale,
                   const Bytes *mask = nullptr) {
    const uint32_t br = rows / b, bc = cols / b;
    Bytes full(size_t(br) * bc, 1);
    Field f;
    f.orientation.assign(full.size(), 0);
    f.reliability.assign(full.size(), 0);
    f.record.assign(full.size(), 0xAA);
    f.rc = bal_ridge_orientations_scale(img.data(), rows, cols, mask ? mask->data() : full.data(), f.orientation.data(),
                                        f.reliability.data(), br, bc, b, f.record.data(), scale);
    return f;
}

}  // namespace

// Small fixtures worked out by hand: one bright pixel gives each neighbour a derivative of
// +-2 x 9 / 8 or +-9 / 8, truncated toward zero (so -18 / 8 is -2, not -3).
TEST(Sobel, KnownAnswersTruncateTowardZero) {
    Bytes img(5 * 5, 0);
    img[2 * 5 + 2] = 9;
    std::vector<int8_t> gx(25, 77), gy(25, 77);
    bal_sobel_2(img.data(), 5, 5, gx.data(), gy.data());
    const std::vector<int8_t> want_gx = {0, 0, 0, 0,  0,  //
                                         0, 1, 0, -1, 0,  //
                                         0, 2, 0, -2, 0,  //
                                         0, 1, 0, -1, 0,  //
                                         0, 0, 0, 0,  0};
    std::vector<int8_t> want_gy(25);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) want_gy[y * 5 + x] = want_gx[x * 5 + y];  // the transpose
    EXPECT_EQ(gx, want_gx);
    EXPECT_EQ(gy, want_gy);

    std::vector<int8_t> only_x(25, 77), only_y(25, 77);
    bal_sobel_horizontal(img.data(), 5, 5, only_x.data());
    bal_sobel_vertical(img.data(), 5, 5, only_y.data());
    EXPECT_EQ(only_x, want_gx);
    EXPECT_EQ(only_y, want_gy);

    // A full-range step: the largest derivative, 4 x 255 / 8 = 127.
    Bytes step(3 * 3, 0);
    for (int y = 0; y < 3; ++y) step[y * 3 + 2] = 255;
    bal_sobel_2(step.data(), 3, 3, gx.data(), gy.data());
    EXPECT_EQ(gx[4], 127);
    EXPECT_EQ(gy[4], 0);

    // Below three rows or columns: all zero.
    std::vector<int8_t> small(10, 5);
    bal_sobel_2(step.data(), 2, 5, small.data(), small.data());
    EXPECT_EQ(small, std::vector<int8_t>(10, 0));
}

// A ramp of 20 grey levels per column gives gx = 20 (400 > 255: strong) at every inner pixel.
// Blocks of 4 over 12 x 12; the border pixels have no derivative, and a background block
// takes one pixel off each facing side of its neighbours' windows.
TEST(ComputeGradients, WindowsShrinkTowardBackground) {
    Bytes ramp(12 * 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) ramp[y * 12 + x] = uint8_t(20 * x);
    std::vector<int32_t> sxy(9), sxx(9), syy(9);
    std::vector<int16_t> n(9);
    ASSERT_EQ(
        bal_compute_gradients(ramp.data(), 12, 12, nullptr, 3, 3, 4, sxy.data(), sxx.data(), syy.data(), n.data(), 2),
        BAL_OK);
    EXPECT_EQ(n, (std::vector<int16_t>{9, 12, 9, 12, 16, 12, 9, 12, 9}));
    EXPECT_EQ(sxx, std::vector<int32_t>(9, 400));
    EXPECT_EQ(syy, std::vector<int32_t>(9, 0));
    EXPECT_EQ(sxy, std::vector<int32_t>(9, 0));

    // Block (1, 0) is background: (0, 0) loses its bottom row, (2, 0) its top row, (1, 1) its
    // left column; the background block itself keeps its whole window.
    const Bytes mask = {1, 1, 1, 0, 1, 1, 1, 1, 1};
    ASSERT_EQ(bal_compute_gradients(ramp.data(), 12, 12, mask.data(), 3, 3, 4, sxy.data(), sxx.data(), syy.data(),
                                    n.data(), 2),
              BAL_OK);
    EXPECT_EQ(n, (std::vector<int16_t>{6, 12, 9, 12, 12, 12, 6, 12, 9}));

    // A flat image: no strong pixel anywhere, every tensor 0.
    const Bytes flat(144, 90);
    ASSERT_EQ(
        bal_compute_gradients(flat.data(), 12, 12, nullptr, 3, 3, 4, sxy.data(), sxx.data(), syy.data(), n.data(), 1),
        BAL_OK);
    EXPECT_EQ(n, std::vector<int16_t>(9, 0));
    EXPECT_EQ(sxx, std::vector<int32_t>(9, 0));

    // A grid larger than the image, or a block edge whose count would not fit 16 bits.
    EXPECT_EQ(
        bal_compute_gradients(ramp.data(), 12, 12, nullptr, 4, 3, 4, sxy.data(), sxx.data(), syy.data(), n.data(), 1),
        BAL_OUT_OF_RANGE);
    EXPECT_EQ(
        bal_compute_gradients(ramp.data(), 12, 12, nullptr, 0, 0, 182, sxy.data(), sxx.data(), syy.data(), n.data(), 1),
        BAL_OUT_OF_RANGE);
}

// Scale 1 differs from the other scales only by the box smoothing taken first.
TEST(ComputeGradients, ScaleOneSmoothsFirst) {
    const Bytes noise = uniform_noise(36, 48, 7);
    Bytes smooth(noise.size());
    ASSERT_EQ(bal_blur_uint8(noise.data(), 36, 48, smooth.data()), BAL_OK);
    std::vector<int32_t> a[3], b[3];
    std::vector<int16_t> na(12), nb(12);
    for (auto &v : a) v.resize(12);
    for (auto &v : b) v.resize(12);
    ASSERT_EQ(bal_compute_gradients(noise.data(), 36, 48, nullptr, 3, 4, 12, a[0].data(), a[1].data(), a[2].data(),
                                    na.data(), 1),
              BAL_OK);
    ASSERT_EQ(bal_compute_gradients(smooth.data(), 36, 48, nullptr, 3, 4, 12, b[0].data(), b[1].data(), b[2].data(),
                                    nb.data(), 2),
              BAL_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], b[i]);
    EXPECT_EQ(na, nb);
}

// Plane waves over the whole half turn (every 4 units) and wavelengths 6 to 16 pixels, at
// full resolution (blocks of 12) and half resolution (blocks of 6): every block within 2 units
// of the true orientation, the record data the doubled gradient angle, the reliability high.
TEST(RidgeOrientations, PlaneWavesAtEveryAngleAndWavelength) {
    struct Mode {
        uint32_t b;
        int32_t scale;
    };
    for (const Mode mode : {Mode{12, 1}, Mode{6, 2}}) {
        const uint32_t size = 10 * mode.b;
        for (int units = 0; units < 128; units += 4) {
            for (int wavelength = 6; wavelength <= 16; wavelength += 2) {
                SCOPED_TRACE(testing::Message()
                             << "b " << mode.b << " angle " << units << " wavelength " << wavelength);
                WaveParams p;
                p.theta = units * std::numbers::pi / 128;
                p.wavelength = wavelength;
                p.phase = 0.3 * units;
                const Field f = orientations(plane_wave(int(size), int(size), p), size, size, mode.b, mode.scale);
                ASSERT_EQ(f.rc, BAL_OK);
                const int want = expected_orientation(p.theta);
                // Doubled direction across the ridges: (ridge direction + a quarter turn) x 2.
                const int want_record = (2 * units + 128) % 256;
                int worst = 0, worst_record = 0, least_reliable = 255;
                for (size_t k = 0; k < f.orientation.size(); ++k) {
                    ASSERT_GE(f.orientation[k], 64);
                    ASSERT_LE(f.orientation[k], 191);
                    worst = std::max(worst, direction_distance(f.orientation[k], want));
                    worst_record = std::max(worst_record, int(pb_angle_difference(f.record[k], uint8_t(want_record))));
                    least_reliable = std::min(least_reliable, int(f.reliability[k]));
                }
                EXPECT_LE(worst, 2);
                EXPECT_LE(worst_record, 3);
                EXPECT_GE(least_reliable, 200);
            }
        }
    }
}

// Noise has no direction: low reliability everywhere.
TEST(RidgeOrientations, NoiseIsUnreliable) {
    for (int32_t scale : {1, 2}) {
        const Field f = orientations(uniform_noise(120, 120, 11), 120, 120, 12, scale);
        ASSERT_EQ(f.rc, BAL_OK);
        int sum = 0, most = 0;
        for (uint8_t r : f.reliability) {
            sum += r;
            most = std::max(most, int(r));
        }
        // Below the level at which a block counts as weak (128) everywhere, and far below a
        // grating's 200 and more on average.
        EXPECT_LT(sum / int(f.reliability.size()), 64) << "scale " << scale;
        EXPECT_LT(most, 128) << "scale " << scale;
        for (uint8_t o : f.orientation) {
            EXPECT_GE(o, 64);
            EXPECT_LE(o, 191);
        }
    }
}

// Background blocks start with no vector and no reliability, and their record data is 0; the
// smoothing spreads the finger's direction into them.
TEST(RidgeOrientations, BackgroundBlocks) {
    WaveParams p;
    p.theta = 0.5;
    const Bytes img = plane_wave(72, 72, p);
    Bytes mask(36, 1);
    for (int c = 0; c < 6; ++c) mask[c] = 0;  // top block row
    const Field f = orientations(img, 72, 72, 12, 1, &mask);
    ASSERT_EQ(f.rc, BAL_OK);
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(f.record[c], 0);
        EXPECT_LE(direction_distance(f.orientation[c], expected_orientation(p.theta)), 2);
        // Only the blur of the finger blocks below reaches them: (0 + 0 + r) x 3 / 6 at most.
        EXPECT_LT(f.reliability[c], f.reliability[6 * 3 + c]);
    }
}

// A weak block (reliability below 128) takes the mean tensor of its neighbourhood, which the
// record data (the unsmoothed doubled angle) shows; a clear block keeps its own direction.
TEST(RidgeOrientations, WeakBlocksBorrowTheirNeighbourhood) {
    WaveParams outer, inner;
    outer.theta = 0;  // horizontal ridges: doubled gradient angle 128
    inner.theta = std::numbers::pi / 4;
    const Bytes around = plane_wave(36, 36, outer), clear = plane_wave(36, 36, inner);
    WaveParams cross = inner;
    cross.theta += std::numbers::pi / 2;
    const Bytes other = plane_wave(36, 36, cross);
    for (bool weak : {false, true}) {
        Bytes img = around;
        for (int y = 12; y < 24; ++y)
            for (int x = 12; x < 24; ++x) {
                const size_t i = size_t(y) * 36 + x;
                // Two crossing gratings cancel each other's direction.
                img[i] = weak ? uint8_t((clear[i] + other[i]) / 2) : clear[i];
            }
        const Field f = orientations(img, 36, 36, 12, 2);
        ASSERT_EQ(f.rc, BAL_OK);
        // The centre grating's doubled angle is 192, the ring's 128; the pixels along the
        // junction pull the centre's own tensor a little.
        if (weak)
            EXPECT_LE(pb_angle_difference(f.record[4], 128), 8);
        else
            EXPECT_LE(pb_angle_difference(f.record[4], 192), 12);
    }
}

// At most 5 % strong-gradient pixels (7 of 144 at b = 12): reliability 0, but the direction
// still comes from the block's own tensor. One more pixel makes the block reliable.
TEST(RidgeOrientations, FivePercentStrongPixels) {
    // A horizontal dash of depth 40 and length L in every block, at scale 2 (no smoothing):
    // the pixels above and below its inner L - 2 pixels get gy = -+4 x 40 / 8 = -+20 (strong);
    // those at its ends 15 and everything else less (weak). So 2 (L - 2) strong pixels, all
    // with gy only: sxx 0, syy 400, doubled angle atan2(0, -400) = 128, ridges along x (64).
    for (int length : {5, 6}) {
        Bytes img(36 * 36, 200);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                for (int x = 3; x < 3 + length; ++x) img[size_t(r * 12 + 5) * 36 + c * 12 + x] = 160;
        std::vector<int32_t> sxy(9), sxx(9), syy(9);
        std::vector<int16_t> n(9);
        ASSERT_EQ(bal_compute_gradients(img.data(), 36, 36, nullptr, 3, 3, 12, sxy.data(), sxx.data(), syy.data(),
                                        n.data(), 2),
                  BAL_OK);
        EXPECT_EQ(n, std::vector<int16_t>(9, int16_t(2 * (length - 2))));
        const Field f = orientations(img, 36, 36, 12, 2);
        ASSERT_EQ(f.rc, BAL_OK);
        for (int k = 0; k < 9; ++k) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", block " << k);
            if (length == 5)
                EXPECT_EQ(f.reliability[k], 0);
            else
                EXPECT_EQ(f.reliability[k], 255);
            EXPECT_EQ(f.record[k], 128);
            EXPECT_EQ(f.orientation[k], 64);
        }
    }
}

TEST(RidgeOrientations, CoherenceAlone) {
    WaveParams p;
    p.theta = 1.0;
    const Bytes grating = plane_wave(96, 96, p), noise = uniform_noise(96, 96, 3);
    std::vector<uint8_t> rel(64);
    ASSERT_EQ(bal_ridge_orientation_coherence(grating.data(), 96, 96, rel.data(), nullptr, 8, 8, 12), BAL_OK);
    for (uint8_t r : rel) EXPECT_GE(r, 200);
    ASSERT_EQ(bal_ridge_orientation_coherence_scale(noise.data(), 96, 96, rel.data(), nullptr, 8, 8, 12, 0), BAL_OK);
    int sum = 0;
    for (uint8_t r : rel) sum += r;
    EXPECT_LT(sum / 64, 60);
    // The plain form is scale 1.
    std::vector<uint8_t> a(64), b(64);
    ASSERT_EQ(bal_ridge_orientation_coherence(noise.data(), 96, 96, a.data(), nullptr, 8, 8, 12), BAL_OK);
    ASSERT_EQ(bal_ridge_orientation_coherence_scale(noise.data(), 96, 96, b.data(), nullptr, 8, 8, 12, 1), BAL_OK);
    EXPECT_EQ(a, b);
}

// One call per sweep, so that every injected failure is that call's: BAL_NO_MEMORY.
TEST(RidgeOrientations, NoMemory) {
    WaveParams p;
    const Bytes img = plane_wave(48, 60, p);
    const Bytes mask(20, 1);
    const Field good = orientations(img, 48, 60, 12, 1);
    for_each_allocation_failure([&](AllocHook &hook) {
        std::vector<uint8_t> o(20), r(20), d(20);
        const int32_t rc =
            bal_ridge_orientations_scale(img.data(), 48, 60, mask.data(), o.data(), r.data(), 4, 5, 12, d.data(), 1);
        if (hook.failures()) {
            EXPECT_EQ(rc, BAL_NO_MEMORY);
        } else {
            EXPECT_EQ(rc, BAL_OK);
            EXPECT_EQ(o, good.orientation);
        }
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        std::vector<uint8_t> rel(20);
        const int32_t rc =
            bal_ridge_orientation_coherence_scale(img.data(), 48, 60, rel.data(), mask.data(), 4, 5, 12, 1);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
    });
}

namespace {

bal_minutia minutia(int16_t y, int16_t x, uint8_t angle) { return bal_minutia{y, x, angle, 1, 50, 5}; }

}  // namespace

// Field value 64 allows the minutia directions 0 and 128. The field turns to 96 from column 40
// on: a minutia at column 30 probes column 45 at scale 1 (15 pixels ahead), inside the turn,
// and column 37 at scale 2 (7 pixels), before it.
TEST(OrientationDifference, KeepsMinutiaeAlongTheField) {
    const uint32_t rows = 40, cols = 80;
    Bytes field(rows * cols, 64);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 40; x < cols; ++x) field[y * cols + x] = 96;
    struct Case {
        uint8_t angle;
        int32_t scale;
        bool kept;
    };
    // Probe in the 96 region: dp = 64 - 96 = 224, v = 32, limit 3 x 32 / 8 + 12 = 24.
    // Probe in the 64 region: dp = 0, v = 0, limit 12. u = distance of the angle to 0 (or 224).
    const Case cases[] = {
        {0, 1, true},  {20, 1, true},  {24, 1, true},  {25, 1, false}, {240, 1, true}, {0, 2, true},
        {12, 2, true}, {13, 2, false}, {20, 2, false}, {128, 2, true}, {116, 2, true}, {115, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << int(c.angle) << " scale " << c.scale);
        bal_minutia m[1] = {minutia(20, 30, c.angle)};
        EXPECT_EQ(bal_orientation_difference(m, 1, field.data(), rows, cols, c.scale), c.kept ? 1 : 0);
    }
    // Removal closes the gap, keeping the order of the rest.
    bal_minutia list[4] = {minutia(5, 10, 0), minutia(6, 11, 60), minutia(7, 12, 128), minutia(8, 13, 70)};
    ASSERT_EQ(bal_orientation_difference(list, 4, field.data(), rows, cols, 2), 2);
    EXPECT_EQ(list[0].y, 5);
    EXPECT_EQ(list[1].y, 7);
    // A probe beyond the image is clamped to its edge: at (0, 79) the field is 96, dm = 224,
    // and the probe 10 pixels right and 10 down is clamped to column 79 (field 96 again).
    bal_minutia edge[1] = {minutia(0, 79, 224)};
    EXPECT_EQ(bal_orientation_difference(edge, 1, field.data(), rows, cols, 1), 1);
}

// 3 x 3 fields worked out by hand. Outer cells: O 10, A 100, B 50; the centre has O 50, A 7
// and B 0, so it carries no weight: its new direction and A come from the ring, its new B is
// 12 x 50 / 16 = 37. An edge cell sums 10 of its 12 weights (the centre's 2 carry B = 0):
// B = 500 / 12 = 41; a corner 8 of 9: 400 / 9 = 44. All of it from the old fields: the cells
// after the centre do not see its new B.
TEST(OrientationFieldTools, BlurWeighted) {
    Bytes o(9, 10), a(9, 100), b(9, 50);
    o[4] = 50;
    a[4] = 7;
    b[4] = 0;
    Bytes mask(9, 1);
    ASSERT_EQ(bal_orientation_blur_weighted(o.data(), a.data(), b.data(), mask.data(), 3, 3), BAL_OK);
    const uint8_t ten = uint8_t(pb_atan2_(pb_sin_(20), pb_cos_(20)) / 2);  // the ring's mean direction
    EXPECT_EQ(o, Bytes(9, ten));
    EXPECT_EQ(a, Bytes(9, 100));
    EXPECT_EQ(b, (Bytes{44, 41, 44, 41, 37, 41, 44, 41, 44}));

    // Cells outside the mask or with A = 0 keep their values.
    Bytes o2(9, 10), a2(9, 100), b2(9, 50);
    o2[4] = 50;
    a2[0] = 0;
    o2[0] = 90;
    mask[4] = 0;
    ASSERT_EQ(bal_orientation_blur_weighted(o2.data(), a2.data(), b2.data(), mask.data(), 3, 3), BAL_OK);
    EXPECT_EQ(o2[4], 50);
    EXPECT_EQ(o2[0], 90);
}

// Row of three: [A 100, B 50 | empty | empty]. Pass 1 fills the middle (U = 2 x 50; B after the
// pass U / (neighbour weights 2 + 2, plus 4) = 12) but not the last cell, which still sees the
// middle's old B of 0. Pass 2 fills it from the middle: U = 2 x 12 = 24, B = 24 / (2 + 4) = 4.
TEST(OrientationFieldTools, ReplaceNullValues) {
    Bytes o = {30, 0, 0}, a = {100, 0, 0}, b = {50, 0, 0};
    ASSERT_EQ(bal_orientation_replace_null_values(o.data(), a.data(), b.data(), 1, 3), BAL_OK);
    const auto mean_of = [](uint8_t d) {
        return uint8_t(pb_atan2_(pb_sin_(uint8_t(2 * d)), pb_cos_(uint8_t(2 * d))) / 2);
    };
    EXPECT_EQ(o, (Bytes{30, mean_of(30), mean_of(mean_of(30))}));
    EXPECT_EQ(a, (Bytes{100, 100, 100}));
    EXPECT_EQ(b, (Bytes{50, 12, 4}));

    // Weight without any A to carry: every cell is filled (with A 0) in the first pass, so no
    // cell stayed empty and the passes stop.
    Bytes o2(9, 3), a2(9, 0), b2(9, 40);
    ASSERT_EQ(bal_orientation_replace_null_values(o2.data(), a2.data(), b2.data(), 3, 3), BAL_OK);
    EXPECT_EQ(a2, Bytes(9, 0));
    // New B = U / (neighbour weights + 4): corners 5 x 40 / 9, edges 8 x 40 / 12, the centre
    // 12 x 40 / 16, all from the old B of 40.
    EXPECT_EQ(b2, (Bytes{22, 26, 22, 26, 30, 26, 22, 26, 22}));

    // A cell filled with A 0 still counts as filled. Row [B 50 | B 0], A 0 in both: pass 1
    // leaves the first cell empty (its neighbour has no weight) and fills the second (U = 100,
    // B = 100 / 6 = 16); pass 2 fills the first from it (U = 32, B = 32 / 6 = 5), and then no
    // cell is empty.
    Bytes o3 = {10, 40}, a3 = {0, 0}, b3 = {50, 0};
    ASSERT_EQ(bal_orientation_replace_null_values(o3.data(), a3.data(), b3.data(), 1, 2), BAL_OK);
    EXPECT_EQ(b3, (Bytes{5, 16}));
    EXPECT_EQ(o3, (Bytes{mean_of(mean_of(10)), mean_of(mean_of(mean_of(10)))}));

    // Row [B 3 | B 0 | B 0]: the middle cell is filled in every pass (U = 6) but its new B,
    // 6 / 8, is 0, so the outer cells never see weight; the second pass changes nothing and
    // the passes end there.
    Bytes o4 = {20, 50, 60}, a4 = {0, 0, 0}, b4 = {3, 0, 0};
    ASSERT_EQ(bal_orientation_replace_null_values(o4.data(), a4.data(), b4.data(), 1, 3), BAL_OK);
    EXPECT_EQ(o4, (Bytes{20, mean_of(20), 60}));
    EXPECT_EQ(b4, (Bytes{3, 0, 0}));
}

// Directions 0..127. The top row's middle cell against its left and right neighbours (10 and
// 12 agree, average 11; 100 is 39 away): it becomes 11. The interior cell's up-down pair wins
// over its left-right pair. Corners are never tested.
TEST(OrientationFieldTools, ReplacePerpendicular) {
    Bytes d = {10, 100, 12,  //
               60, 90,  64,  //
               0,  30,  127};
    ASSERT_EQ(bal_orientation_replace_perpendicular_orientations(d.data(), nullptr, 3, 3), BAL_OK);
    // Middle row: left cell 60 against 10 and 0 (10 apart, average 5; 55 away): 5. Right cell
    // 64 against 12 and 127 (13 apart through 0, average 5; 59 away): 5. Centre: left-right
    // 60, 64 -> 62, up-down 100, 30 disagree (70 apart -> 58 > 16): 62 stays. Bottom middle:
    // 0 and 127 (1 apart, average 127): 30 is 31 away: 127.
    EXPECT_EQ(d, (Bytes{10, 11, 12,  //
                        5, 62, 5,    //
                        0, 127, 127}));
    Bytes up_down = {0, 40, 0, 30, 90, 34, 0, 44, 0};  // centre: left-right 32, up-down 42
    ASSERT_EQ(bal_orientation_replace_perpendicular_orientations(up_down.data(), nullptr, 3, 3), BAL_OK);
    EXPECT_EQ(up_down[4], 42);
}

TEST(OrientationFieldTools, NoMemory) {
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes o(9, 10), a(9, 100), b(9, 50), mask(9, 1);
        a[4] = 0;
        const int32_t rc = bal_orientation_blur_weighted(o.data(), a.data(), b.data(), mask.data(), 3, 3);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes o(9, 10), a(9, 100), b(9, 50);
        a[4] = 0;
        const int32_t rc = bal_orientation_replace_null_values(o.data(), a.data(), b.data(), 3, 3);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes d(9, 20);
        const int32_t rc = bal_orientation_replace_perpendicular_orientations(d.data(), nullptr, 3, 3);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
    });
}
