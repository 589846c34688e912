#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "bal_image.h"
#include "bal_scale.h"
#include "bal_wavelength.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"

using halvo::test::AllocHook;
using halvo::test::plane_wave;
using halvo::test::WaveParams;

namespace {

constexpr double kPi = std::numbers::pi;

using Estimator = decltype(&bal_ridge_wavelengths_fft);

// Every output of one run, pre-filled so that untouched entries show.
struct Field {
    uint32_t block_rows, block_cols;
    std::vector<uint8_t> dominance, wavelength, frequency, direction;
    int32_t rc = -1;

    Field(uint32_t br, uint32_t bc, uint8_t fill = 0xAB)
        : block_rows(br),
          block_cols(bc),
          dominance(br * bc, fill),
          wavelength(br * bc, fill),
          frequency(br * bc, fill),
          direction(br * bc, fill) {}
    size_t at(uint32_t i, uint32_t j) const { return size_t(i) * block_cols + j; }
};

Field estimate(Estimator f, const std::vector<uint8_t> &img, uint32_t rows, uint32_t cols, uint32_t block,
               uint32_t longest = 18, uint32_t shortest = 5) {
    Field out(rows / block, cols / block);
    out.rc = f(img.data(), rows, cols, block, longest, shortest, nullptr, out.block_rows, out.block_cols,
               out.dominance.data(), out.wavelength.data(), out.frequency.data(), out.direction.data());
    return out;
}

// Doubled byte angle of the ridge normal of a plane wave with ridges at theta.
int doubled_normal(double theta) { return int(std::lround((theta + kPi / 2) * 256 / kPi)) & 255; }

int angle_error(int a, int b) {
    const int d = (a - b) & 255;
    return d > 128 ? 256 - d : d;
}

// 128 minus two plane waves (amplitude, ridge direction theta in radians, wavelength), rounded.
std::vector<uint8_t> two_gratings(double a1, double theta1, double wl1, double a2, double theta2, double wl2) {
    std::vector<uint8_t> img(96 * 96);
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 96; ++x) {
            const double v = 128 - a1 * std::cos(2 * kPi * (-x * std::sin(theta1) + y * std::cos(theta1)) / wl1) -
                             a2 * std::cos(2 * kPi * (-x * std::sin(theta2) + y * std::cos(theta2)) / wl2);
            img[y * 96 + x] = uint8_t(std::lround(v));
        }
    }
    return img;
}

enum class Mode { full, speed, half };

// Block fields of a plane wave of the given full-resolution wavelength, as each extraction
// mode computes them: full resolution with the 32-point estimator and 12-pixel blocks; a copy
// scaled to half size, or a print taken at half resolution, with the 16-point one and 6-sample
// blocks. Both describe a 96 x 96 full-resolution area in 8 x 8 blocks.
Field grating_field(Mode mode, double theta, double wavelength) {
    WaveParams p;
    p.theta = theta;
    p.wavelength = wavelength;
    p.amplitude = 80;
    if (mode == Mode::full) return estimate(bal_ridge_wavelengths_fft, plane_wave(96, 96, p), 96, 96, 12);
    std::vector<uint8_t> half(48 * 48);
    if (mode == Mode::speed) {
        const std::vector<uint8_t> full = plane_wave(96, 96, p);
        bal_scale_bilinear(full.data(), 96, 96, half.data(), 48, 48);
    } else {
        p.wavelength = wavelength / 2;
        half = plane_wave(48, 48, p);
    }
    return estimate(bal_ridge_wavelengths_fft16, half, 48, 48, 6);
}

// Gratings at angles covering the half turn and wavelengths 6 to 16: in every inner block
// (window inside the image) the block wavelength and the wavelength of the frequency code are
// within half a pixel of the true one, and the spectral direction is the doubled ridge normal;
// border blocks are within a pixel. The 16-point modes report full-resolution pixels as well.
TEST(RidgeWavelengths, PlaneWavesInEveryMode) {
    for (Mode mode : {Mode::full, Mode::speed, Mode::half}) {
        double worst = 0;
        int worst_direction = 0;
        for (int deg = 0; deg < 180; deg += 15) {
            for (double wl : {6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 7.5, 12.5}) {
                const double theta = (deg + 4) * kPi / 180;
                const Field f = grating_field(mode, theta, wl);
                ASSERT_EQ(f.rc, BAL_OK);
                for (uint32_t i = 0; i < 8; ++i) {
                    for (uint32_t j = 0; j < 8; ++j) {
                        const size_t b = f.at(i, j);
                        // Border blocks see part of their window outside the image.
                        const bool inner = i > 0 && j > 0 && i < 7 && j < 7;
                        EXPECT_LE(std::fabs(f.wavelength[b] - wl), inner ? 0.5 : 1.0)
                            << int(mode) << " " << deg << " deg " << wl << " px block " << i << "," << j;
                        if (!inner) continue;
                        ASSERT_GT(f.frequency[b], 0) << int(mode) << " " << deg << " deg " << wl << " px";
                        const double measured = 1024.0 / f.frequency[b];
                        worst = std::max(worst, std::fabs(measured - wl));
                        EXPECT_LE(std::fabs(measured - wl), 0.5) << int(mode) << " " << deg << " deg " << wl << " px";
                        const int e = angle_error(f.direction[b], doubled_normal(theta));
                        worst_direction = std::max(worst_direction, e);
                        EXPECT_LE(e, 4) << int(mode) << " " << deg << " deg " << wl << " px";
                    }
                }
            }
        }
        RecordProperty("worst_px_mode_" + std::to_string(int(mode)), std::to_string(worst));
        RecordProperty("worst_direction_mode_" + std::to_string(int(mode)), worst_direction);
    }
}

// Flat blocks fail the contrast test: frequency 0, direction and dominance untouched. With no
// wavelength anywhere the field is 10 pixels.
TEST(RidgeWavelengths, FlatImage) {
    const std::vector<uint8_t> flat(96 * 96, 140);
    for (Estimator e : {bal_ridge_wavelengths_fft, bal_ridge_wavelengths_fft16}) {
        const Field f = estimate(e, flat, 96, 96, 12);
        EXPECT_EQ(f.rc, BAL_OK);
        EXPECT_EQ(f.frequency, std::vector<uint8_t>(64, 0));
        EXPECT_EQ(f.direction, std::vector<uint8_t>(64, 0xAB));
        EXPECT_EQ(f.dominance, std::vector<uint8_t>(64, 0xAB));
        EXPECT_EQ(f.wavelength, std::vector<uint8_t>(64, 10));
    }
}

// A checkerboard has contrast but no power near the centre of the spectrum: no bin qualifies as
// a peak (the fifth-best value starts at 0, so a peak needs power above the floor), the block
// gets no wavelength, and nothing divides by a zero energy.
TEST(RidgeWavelengths, ContrastWithoutAPeak) {
    std::vector<uint8_t> board(96 * 96);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x) board[y * 96 + x] = (x + y) % 2 ? 30 : 220;
    for (Estimator e : {bal_ridge_wavelengths_fft, bal_ridge_wavelengths_fft16}) {
        const Field f = estimate(e, board, 96, 96, 12);
        EXPECT_EQ(f.rc, BAL_OK);
        EXPECT_EQ(f.frequency, std::vector<uint8_t>(64, 0));
        EXPECT_EQ(f.direction, std::vector<uint8_t>(64, 0));
        EXPECT_EQ(f.wavelength, std::vector<uint8_t>(64, 10));
    }
}

// The strongest peak of a 24-pixel grating lies within 1.68 bins of the centre (1.33 bins):
// alone it gives no wavelength; added to a weaker 8-pixel grating, the estimator falls back to
// the second peak.
TEST(RidgeWavelengths, PeakNearTheCentreFallsBackToTheNext) {
    WaveParams coarse;
    coarse.wavelength = 24;
    coarse.amplitude = 60;
    coarse.theta = 0.4;
    const std::vector<uint8_t> alone = plane_wave(96, 96, coarse);
    const std::vector<uint8_t> both = two_gratings(60, 0.4, 24, 45, 1.5, 8);
    const Field a = estimate(bal_ridge_wavelengths_fft, alone, 96, 96, 12);
    const Field b = estimate(bal_ridge_wavelengths_fft, both, 96, 96, 12);
    for (uint32_t i = 1; i < 7; ++i) {
        for (uint32_t j = 1; j < 7; ++j) {
            EXPECT_EQ(a.frequency[a.at(i, j)], 0);
            EXPECT_NEAR(b.frequency[b.at(i, j)], 128, 6) << i << "," << j;
        }
    }
}

// Dominance: one grating stands out; two crossing gratings of equal strength do not.
TEST(RidgeWavelengths, Dominance) {
    WaveParams p;
    p.wavelength = 9;
    p.amplitude = 50;
    p.theta = 0.7;
    const std::vector<uint8_t> single = plane_wave(96, 96, p);
    const std::vector<uint8_t> crossed = two_gratings(50, 0.7, 9, 50, 2.2, 9);
    const Field s = estimate(bal_ridge_wavelengths_fft, single, 96, 96, 12);
    const Field c = estimate(bal_ridge_wavelengths_fft, crossed, 96, 96, 12);
    for (uint32_t i = 1; i < 7; ++i) {
        for (uint32_t j = 1; j < 7; ++j) {
            EXPECT_GT(s.dominance[s.at(i, j)], 200) << i << "," << j;
            EXPECT_LT(c.dominance[c.at(i, j)], 100) << i << "," << j;
        }
    }
}

// Out of the limits: the raw wavelength is dropped (the field falls back to 10 pixels), the
// frequency code too in the 32-point estimator (with the dominance), while the 16-point one
// keeps its code; the direction is written either way.
TEST(RidgeWavelengths, OutOfRangeWavelengths) {
    WaveParams p;
    p.wavelength = 13;
    p.theta = 0.9;
    const std::vector<uint8_t> img = plane_wave(96, 96, p);
    const Field f = estimate(bal_ridge_wavelengths_fft, img, 96, 96, 12, 12, 5);
    const Field g = estimate(bal_ridge_wavelengths_fft, img, 96, 96, 12, 18, 14);
    WaveParams h = p;
    h.wavelength = 6.5;
    const std::vector<uint8_t> half = plane_wave(48, 48, h);
    const Field k = estimate(bal_ridge_wavelengths_fft16, half, 48, 48, 6, 12, 5);
    for (uint32_t i = 1; i < 7; ++i) {
        for (uint32_t j = 1; j < 7; ++j) {
            for (const Field *x : {&f, &g}) {
                EXPECT_EQ(x->frequency[x->at(i, j)], 0);
                EXPECT_EQ(x->dominance[x->at(i, j)], 0);
                EXPECT_LE(angle_error(x->direction[x->at(i, j)], doubled_normal(0.9)), 4);
            }
            EXPECT_NEAR(k.frequency[k.at(i, j)], 1024 / 13, 3);
            EXPECT_LE(angle_error(k.direction[k.at(i, j)], doubled_normal(0.9)), 4);
        }
    }
    for (const Field *x : {&f, &g, &k}) EXPECT_EQ(x->wavelength, std::vector<uint8_t>(64, 10));
}

// Blocks without outputs: only the wavelength field (the pipeline's block field), or only the
// record's fields (the fine grids) give the same values as a run with all of them.
TEST(RidgeWavelengths, OptionalOutputs) {
    WaveParams p;
    p.wavelength = 8;
    p.theta = 2.0;
    p.noise_sigma = 25;
    const std::vector<uint8_t> img = plane_wave(96, 96, p);
    for (Estimator e : {bal_ridge_wavelengths_fft, bal_ridge_wavelengths_fft16}) {
        const Field all = estimate(e, img, 96, 96, 12);
        std::vector<uint8_t> wavelength(64), frequency(64), direction(64);
        EXPECT_EQ(e(img.data(), 96, 96, 12, 18, 5, nullptr, 8, 8, nullptr, wavelength.data(), nullptr, nullptr),
                  BAL_OK);
        EXPECT_EQ(wavelength, all.wavelength);
        std::fill(direction.begin(), direction.end(), 0xAB);
        EXPECT_EQ(e(img.data(), 96, 96, 12, 18, 5, nullptr, 8, 8, nullptr, nullptr, frequency.data(), direction.data()),
                  BAL_OK);
        EXPECT_EQ(frequency, all.frequency);
        EXPECT_EQ(direction, all.direction);
    }
}

// The 16-point spectrum addresses blocks with signed 16-bit positions: larger images are
// refused before anything is written.
TEST(RidgeWavelengths, SixteenPointRefusesOversizedImages) {
    const std::vector<uint8_t> row(40000, 128);
    Field f(1, 5000);
    EXPECT_EQ(bal_ridge_wavelengths_fft16(row.data(), 1, 40000, 8, 18, 5, nullptr, 1, 5000, nullptr,
                                          f.wavelength.data(), f.frequency.data(), f.direction.data()),
              BAL_OUT_OF_RANGE);
    EXPECT_EQ(f.frequency, std::vector<uint8_t>(5000, 0xAB));
    EXPECT_EQ(f.wavelength, std::vector<uint8_t>(5000, 0xAB));
}

// 9 for every failing allocation; when the estimator's own scratch fails nothing is written.
TEST(RidgeWavelengths, NoMemory) {
    WaveParams p;
    p.wavelength = 10;
    p.noise_sigma = 30;
    const std::vector<uint8_t> img = plane_wave(60, 72, p);
    for (Estimator e : {bal_ridge_wavelengths_fft, bal_ridge_wavelengths_fft16}) {
        const Field ok = estimate(e, img, 60, 72, 12);
        long n = 0;
        halvo::test::for_each_allocation_failure([&](AllocHook &hook) {
            ++n;
            const Field f = estimate(e, img, 60, 72, 12);
            if (hook.failures() == 0) {
                EXPECT_EQ(f.rc, BAL_OK);
                EXPECT_EQ(f.frequency, ok.frequency);
                return;
            }
            EXPECT_EQ(f.rc, BAL_NO_MEMORY) << n;
            if (n <= 2) {
                const Field untouched(5, 6);
                EXPECT_EQ(f.frequency, untouched.frequency);
                EXPECT_EQ(f.direction, untouched.direction);
                EXPECT_EQ(f.dominance, untouched.dominance);
            }
            EXPECT_EQ(f.wavelength, Field(5, 6).wavelength) << n;
        });
        EXPECT_EQ(n, 8);  // two scratch blocks, five of the post-processing, the clean run
    }
}

// A period of 64 / 8.7 samples: the nearest index (9) wins over the whole range, the nearest
// inside a range that stops short of it (8) otherwise.
TEST(SFT8, KnownAnswers) {
    std::vector<uint8_t> samples(64), period8(64);
    for (int i = 0; i < 64; ++i) {
        samples[i] = uint8_t(std::lround(128 + 100 * std::cos(2 * kPi * 8.7 * i / 64)));
        period8[i] = uint8_t(std::lround(128 + 100 * std::cos(2 * kPi * i / 8)));
    }
    EXPECT_EQ(bal_SFT_8(samples.data(), 1, 16, 64), 64 * 256 / 9);
    EXPECT_EQ(bal_SFT_8(samples.data(), 1, 8, 64), 64 * 256 / 8);
    EXPECT_EQ(bal_SFT_8(period8.data(), 1, 16, 64), 64 * 256 / 8);
    EXPECT_EQ(bal_SFT_8(period8.data(), 0, 16, 64), 0);  // the mean wins: k = 0
    EXPECT_EQ(bal_SFT_8(period8.data(), 5, 4, 64), 0);
    const std::vector<uint8_t> zeros(64, 0);
    EXPECT_EQ(bal_SFT_8(zeros.data(), 1, 16, 64), 0);
}

}  // namespace
