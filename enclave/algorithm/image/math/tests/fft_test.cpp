#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "halvo_reference_fft.h"
#include "halvo_test_data.h"
#include "pb_fft.h"
#include "stream_state.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

using Transform = void (*)(const int32_t *, const int32_t *, int32_t *, int32_t *);

struct Bins {
    std::vector<int32_t> re, im;
};

Bins run(Transform f, const std::vector<int32_t> &re, const std::vector<int32_t> &im) {
    Bins out{std::vector<int32_t>(re.size()), std::vector<int32_t>(re.size())};
    f(re.data(), im.data(), out.re.data(), out.im.data());
    return out;
}

TEST(Fft1d, ImpulseKnownAnswers) {
    for (const auto &[f, n] : {std::pair<Transform, int>{pb_fftn16, 16}, {pb_fftn32, 32}}) {
        std::vector<int32_t> re(n, 0), im(n, 0);
        re[0] = n;  // height N: every bin gets exactly 1
        Bins x = run(f, re, im);
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(x.re[k], 1) << n << ":" << k;
            EXPECT_EQ(x.im[k], 0) << n << ":" << k;
        }
        re[0] = 1;  // the first stage shifts it away
        x = run(f, re, im);
        for (int k = 0; k < n; ++k) EXPECT_EQ(x.re[k] | x.im[k], 0) << n << ":" << k;
    }
}

// x[3] = 4 reaches only the r = 3 twiddles, at 67.5, 135 and 202.5 degrees; their imaginary
// parts take the ceiling form (floors would give X[1] = -i and X[7] = 0).
TEST(Fft1d, SixteenPointTwiddleRounding) {
    std::vector<int32_t> re(16, 0), im(16, 0);
    re[3] = 4;
    const Bins x = run(pb_fftn16, re, im);
    for (int k = 0; k < 16; ++k) {
        const int32_t want_re = (k == 2 || k == 3 || k == 7) ? -1 : 0;
        const int32_t want_im = k == 12 ? -1 : 0;
        EXPECT_EQ(x.re[k], want_re) << k;
        EXPECT_EQ(x.im[k], want_im) << k;
    }
}

// x[1] = 16 makes the odd half O[k] = 1 for every k, so the last stage shows the rounding of
// each 32-point twiddle: ceilings for the imaginary part at k = 5, 6, 7, 12 and for the real
// part at k = 13, 14, 15.
TEST(Fft1d, ThirtyTwoPointTwiddleRounding) {
    std::vector<int32_t> re(32, 0), im(32, 0);
    re[1] = 16;
    const Bins x = run(pb_fftn32, re, im);
    const int32_t want_re[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0};
    const int32_t want_im[16] = {0, -1, -1, -1, -1, 0, 0, 0, -1, -1, -1, -1, 0, -1, -1, -1};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(x.re[k], want_re[k]) << k;
        EXPECT_EQ(x.im[k], want_im[k]) << k;
    }
    EXPECT_EQ(x.re[16], -1);
    EXPECT_EQ(x.im[16], 0);
    for (int k = 17; k < 32; ++k) EXPECT_EQ(x.re[k] | x.im[k], 0) << k;
}

// An impulse of height 4 at x[p] reaches only the step-2 twiddles of its own r (or s), so
// each ceiling-form part shows as a -1 where floors would give 0, or the reverse. Every bin
// not listed is 0.
TEST(Fft1d, StepTwoTwiddleRounding) {
    const struct {
        Transform f;
        int n, position;
        std::vector<int> re_minus_one, im_minus_one;
    } cases[] = {
        {pb_fftn16, 16, 1, {5, 6}, {1, 2}},
        {pb_fftn16, 16, 2, {3, 4, 11, 12}, {1, 2, 9, 10}},
        {pb_fftn32, 32, 2, {5, 6, 8, 21, 22, 24}, {1, 2, 4, 17, 18, 20}},
        {pb_fftn32, 32, 4, {3, 4, 11, 12, 19, 20, 27, 28}, {1, 2, 9, 10, 17, 18, 25, 26}},
        {pb_fftn32, 32, 6, {7, 8, 14, 23, 24, 30}, {2, 11, 12, 18, 27, 28}},
    };
    for (const auto &c : cases) {
        std::vector<int32_t> re(c.n, 0), im(c.n, 0), want_re(c.n, 0), want_im(c.n, 0);
        re[c.position] = 4;
        for (const int k : c.re_minus_one) want_re[k] = -1;
        for (const int k : c.im_minus_one) want_im[k] = -1;
        const Bins x = run(c.f, re, im);
        EXPECT_EQ(x.re, want_re) << c.n << ": x[" << c.position << "]";
        EXPECT_EQ(x.im, want_im) << c.n << ": x[" << c.position << "]";
    }
}

// Against the textbook DFT scaled by 1/N: the error stays within the 10-bit twiddles and the
// floor shifts.
TEST(Fft1d, AgreesWithDirectDft) {
    std::mt19937 rng(1);
    for (const auto &[f, n] : {std::pair<Transform, int>{pb_fftn16, 16}, {pb_fftn32, 32}}) {
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<int32_t> re(n), im(n);
            for (int i = 0; i < n; ++i) {
                re[i] = static_cast<int32_t>(rng() % (1 << 20)) - (1 << 19);
                im[i] = static_cast<int32_t>(rng() % (1 << 20)) - (1 << 19);
            }
            const Bins x = run(f, re, im);
            for (int k = 0; k < n; ++k) {
                std::complex<double> sum = 0;
                for (int t = 0; t < n; ++t)
                    sum += std::complex<double>(re[t], im[t]) * std::polar(1.0, -2 * kPi * t * k / n);
                sum /= n;
                ASSERT_NEAR(x.re[k], sum.real(), 128) << n << ":" << k;
                ASSERT_NEAR(x.im[k], sum.imag(), 128) << n << ":" << k;
            }
        }
    }
}

using Forward2d = void (*)(const int32_t *, int32_t *, int32_t *);
using Inverse2d = void (*)(const int32_t *, const int32_t *, int32_t *, int32_t *);

struct Size2d {
    int n;
    Forward2d forward;
    Inverse2d inverse;
};

const Size2d kSizes[] = {{16, pb_fftn2d16, pb_fftni2d16}, {32, pb_fftn2d32, pb_fftni2d32}};

TEST(Fft2d, ConstantBlockIsExact) {
    for (const auto &s : kSizes)
        for (const int32_t c : {1, -1, 77, (1 << 20) - 1, -(1 << 20) + 1}) {
            const int h = s.n / 2 + 1;
            std::vector<int32_t> block(s.n * s.n, c), re(s.n * h, 123), im(s.n * h, 123);
            s.forward(block.data(), re.data(), im.data());
            for (int i = 0; i < s.n * h; ++i) {
                ASSERT_EQ(re[i], i == 0 ? c : 0) << s.n << ":" << c << ":" << i;
                ASSERT_EQ(im[i], 0) << s.n << ":" << c << ":" << i;
            }
        }
}

// A horizontal cosine of frequency 5 lands in (0, 5) with half its amplitude, a vertical
// one of frequency 3 in (3, 0) and its mirror (N - 3, 0); the rest stays near zero.
TEST(Fft2d, PureCosineLandsInItsBin) {
    constexpr double amplitude = 1 << 18;
    for (const auto &s : kSizes) {
        const int n = s.n;
        const int h = n / 2 + 1;
        for (const bool vertical : {false, true}) {
            const int freq = vertical ? 3 : 5;
            std::vector<int32_t> block(n * n), re(n * h), im(n * h);
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    block[y * n + x] = static_cast<int32_t>(
                        std::lround(amplitude * std::cos(2 * kPi * freq * (vertical ? y : x) / n)));
            s.forward(block.data(), re.data(), im.data());
            for (int u = 0; u < n; ++u)
                for (int v = 0; v < h; ++v) {
                    const bool peak = vertical ? (v == 0 && (u == freq || u == n - freq)) : (u == 0 && v == freq);
                    EXPECT_NEAR(re[u * h + v], peak ? amplitude / 2 : 0.0, amplitude / 500)
                        << n << ":" << u << "," << v;
                    EXPECT_NEAR(im[u * h + v], 0.0, amplitude / 500) << n << ":" << u << "," << v;
                }
        }
    }
}

// Forward then inverse returns the block divided by N^2 within the accumulated floor shifts.
TEST(Fft2d, InverseUndoesForward) {
    std::mt19937 rng(9);
    for (const auto &s : kSizes) {
        const int n = s.n;
        const int h = n / 2 + 1;
        const int32_t scale = n * n;
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<int32_t> block(n * n), re(n * h), im(n * h), back(n * n), scratch(n * h);
            for (auto &v : block) v = static_cast<int32_t>(rng() % (255 * 1024)) - 128 * 1024;
            const std::vector<int32_t> original = block;
            s.forward(block.data(), re.data(), im.data());
            const std::vector<int32_t> spectrum_re = re, spectrum_im = im;
            s.inverse(re.data(), im.data(), back.data(), scratch.data());
            EXPECT_EQ(block, original);  // inputs are never modified
            EXPECT_EQ(re, spectrum_re);
            EXPECT_EQ(im, spectrum_im);
            for (int i = 0; i < n * n; ++i)
                ASSERT_NEAR(back[i], static_cast<double>(original[i]) / scale, 4.0) << n << ":" << i;
        }
    }
}

// A constant block c N^2 has the single bin c N^2; the inverse spreads it as c N to every row
// of column 0 and then c to every pixel, with every shift exact: the round trip returns c.
TEST(Fft2d, ConstantBlockRoundTripIsExact) {
    for (const auto &s : kSizes)
        for (const int32_t c : {1, -1, 3, -700}) {
            const int n = s.n, h = n / 2 + 1;
            std::vector<int32_t> block(n * n, c * n * n), re(n * h), im(n * h), back(n * n, 99), scratch(n * h);
            s.forward(block.data(), re.data(), im.data());
            s.inverse(re.data(), im.data(), back.data(), scratch.data());
            EXPECT_EQ(back, std::vector<int32_t>(n * n, c)) << n << ":" << c;
        }
}

// The 2-D transforms are rows in pairs, unpacked, then columns, all with the 1-D transform of
// their size; rebuilt here from pb_fftn16 / pb_fftn32 the results must agree bit for bit.
struct Reference2d {
    int n;
    Transform f;
    Forward2d forward;
    Inverse2d inverse;
};

TEST(Fft2d, SameComputationAsTheOneDimensionalSteps) {
    const Reference2d sizes[] = {{16, pb_fftn16, pb_fftn2d16, pb_fftni2d16},
                                 {32, pb_fftn32, pb_fftn2d32, pb_fftni2d32}};
    std::mt19937 rng(4);
    for (const auto &s : sizes) {
        const int n = s.n, h = n / 2 + 1;
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<int32_t> block(n * n), re(n * h), im(n * h), back(n * n), scratch(n * h), want_re, want_im;
            for (auto &v : block) v = static_cast<int32_t>(rng() % (1 << 20)) - (1 << 19);
            s.forward(block.data(), re.data(), im.data());
            halvo::test::ref_fft2d_forward(n, s.f, block, want_re, want_im);
            ASSERT_EQ(re, want_re) << n;
            ASSERT_EQ(im, want_im) << n;
            s.inverse(re.data(), im.data(), back.data(), scratch.data());
            ASSERT_EQ(back, halvo::test::ref_fft2d_inverse(n, s.f, re, im)) << n;
        }
    }
}

// The partial transforms give the full transforms' values where they write: every leading
// column count, every even row band (the inverse on spectra that are zero from the count on);
// an odd or empty band writes nothing.
TEST(Fft2d, PartialTransformsMatchTheFullOnes) {
    struct Partial {
        int n;
        Forward2d forward;
        Inverse2d inverse;
        void (*forward_columns)(const int32_t *, int32_t *, int32_t *, uint32_t);
        void (*inverse_rows)(const int32_t *, const int32_t *, uint32_t, uint32_t, uint32_t, int32_t *, int32_t *);
    };
    const Partial sizes[] = {{16, pb_fftn2d16, pb_fftni2d16, pb_fftn2d16_columns, pb_fftni2d16_rows},
                             {32, pb_fftn2d32, pb_fftni2d32, pb_fftn2d32_columns, pb_fftni2d32_rows}};
    std::mt19937 rng(9);
    for (const auto &s : sizes) {
        const int n = s.n, h = n / 2 + 1;
        for (int columns = 0; columns <= h; ++columns) {
            std::vector<int32_t> block(n * n), re(n * h), im(n * h), pre(n * h, 7), pim(n * h, 7);
            for (auto &v : block) v = static_cast<int32_t>(rng() % (1 << 20)) - (1 << 19);
            s.forward(block.data(), re.data(), im.data());
            s.forward_columns(block.data(), pre.data(), pim.data(), uint32_t(columns));
            for (int u = 0; u < n; ++u)
                for (int v = 0; v < columns; ++v) {
                    ASSERT_EQ(pre[u * h + v], re[u * h + v]) << n << " columns " << columns;
                    ASSERT_EQ(pim[u * h + v], im[u * h + v]) << n << " columns " << columns;
                }

            for (int u = 0; u < n; ++u)
                for (int v = columns; v < h; ++v) re[u * h + v] = im[u * h + v] = 0;
            std::vector<int32_t> full(n * n), scratch(n * h);
            s.inverse(re.data(), im.data(), full.data(), scratch.data());
            for (int first = 0; first < n; first += 2) {
                for (int count = 2; first + count <= n; count += 2) {
                    std::vector<int32_t> band(n * n, 7);
                    s.inverse_rows(re.data(), im.data(), uint32_t(columns), uint32_t(first), uint32_t(count),
                                   band.data(), scratch.data());
                    for (int r = first; r < first + count; ++r)
                        for (int c = 0; c < n; ++c)
                            ASSERT_EQ(band[r * n + c], full[r * n + c])
                                << n << " columns " << columns << " rows " << first << "+" << count;
                }
            }
        }
        std::vector<int32_t> re(n * h, 1), im(n * h, 1), scratch(n * h), out(n * n, 7);
        s.inverse_rows(re.data(), im.data(), uint32_t(h), 1, 2, out.data(), scratch.data());
        s.inverse_rows(re.data(), im.data(), uint32_t(h), 2, 3, out.data(), scratch.data());
        s.inverse_rows(re.data(), im.data(), uint32_t(h), 2, 0, out.data(), scratch.data());
        s.inverse_rows(re.data(), im.data(), uint32_t(h), uint32_t(n), 2, out.data(), scratch.data());
        EXPECT_EQ(out, std::vector<int32_t>(n * n, 7)) << n;
    }
}

// ---- windowed power spectra ----

constexpr int kPitch = halvo::test::kSpectrumPitch;

std::vector<uint8_t> ridges(int rows, int cols) {
    std::vector<uint8_t> pixels(rows * cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            pixels[y * cols + x] =
                static_cast<uint8_t>(128 + 100 * std::sin(2 * kPi * (x + 0.5 * y) / 9.0) + (x * y) % 7);
    return pixels;
}

TEST(PowerSpectrum, IsTheWindowedForwardTransform) {
    const int rows = 40, cols = 36;
    const std::vector<uint8_t> pixels = ridges(rows, cols);
    const struct {
        int block, y, x;
    } cases[] = {
        {12, 12, 12}, {12, 0, 0} /* top-left border: zeros, not edge pixels */, {12, 36, 24}, {6, 18, 30}, {16, 8, 8}};
    for (const auto &c : cases) {
        std::vector<int32_t> power(16 * kPitch, -7), scratch(16 * kPitch);
        fftn2d8rw_spectrum16(pixels.data(), rows, cols, static_cast<uint8_t>(c.block), static_cast<int16_t>(c.y),
                             static_cast<int16_t>(c.x), 117, power.data(), scratch.data());
        EXPECT_EQ(power, halvo::test::ref_power_spectrum16(pixels, rows, cols, c.block, c.y, c.x, 117))
            << c.block << ":" << c.y << "," << c.x;  // includes columns 9..21 left at -7
    }
}

TEST(PowerSpectrum, FlatOrAbsentWindowsGiveZero) {
    const std::vector<uint8_t> flat(20 * 20, 90);
    const struct {
        int y, x;
        uint8_t mean;
    } cases[] = {{4, 4, 90}, {-40, 4, 0}, {4, 200, 0}, {100, 100, 3}};
    for (const auto &c : cases) {
        std::vector<int32_t> power(16 * kPitch, -7), scratch(16 * kPitch);
        fftn2d8rw_spectrum16(flat.data(), 20, 20, 12, static_cast<int16_t>(c.y), static_cast<int16_t>(c.x), c.mean,
                             power.data(), scratch.data());
        for (int r = 0; r < 16; ++r)
            for (int v = 0; v < kPitch; ++v) ASSERT_EQ(power[r * kPitch + v], v < 9 ? 0 : -7) << c.y << "," << c.x;
    }
}

// The row-buffer form: a buffer holding image rows first..first + count - 1 at a wider pitch
// gives the spectrum of exactly those rows, and the padding bytes are never read.
TEST(PowerSpectrum, StreamBufferMatchesTheImageForm) {
    const int rows = 40, cols = 36;
    const std::vector<uint8_t> pixels = ridges(rows, cols);
    const struct {
        int first, count, pitch, y, x;
    } cases[] = {
        {0, 40, 36, 12, 12}, {0, 40, 48, 24, 0}, {10, 20, 40, 12, 12}, {10, 20, 40, 30, 12}, {30, 10, 37, 0, 0}};
    for (const auto &c : cases) {
        std::vector<uint8_t> buffer(c.count * c.pitch, 255);  // padding: not image data
        for (int r = 0; r < c.count; ++r)
            for (int x = 0; x < cols; ++x) buffer[r * c.pitch + x] = pixels[(c.first + r) * cols + x];
        spectral_stream_state state{};  // the fields the spectrum reads
        state.columns = static_cast<uint16_t>(cols);
        state.pitch = static_cast<uint16_t>(c.pitch);
        state.block_size = 12;
        state.first_row = static_cast<uint16_t>(c.first);
        state.row_count = static_cast<uint16_t>(c.count);
        std::vector<int32_t> power(16 * kPitch, -7), scratch(16 * kPitch), expected(16 * kPitch, -7);
        fftn2d8rw_spectrum(&state, static_cast<int16_t>(c.y), static_cast<int16_t>(c.x), buffer.data(), 100,
                           power.data(), scratch.data());
        // The same rows seen as an image of their own, shifted by the first buffered row.
        fftn2d8rw_spectrum16(pixels.data() + c.first * cols, static_cast<uint16_t>(c.count), cols, 12,
                             static_cast<int16_t>(c.y - c.first), static_cast<int16_t>(c.x), 100, expected.data(),
                             scratch.data());
        EXPECT_EQ(power, expected) << c.first << "+" << c.count << " pitch " << c.pitch;
    }
}

TEST(PowerSpectrum, RowsNeverReachPastThePitch) {
    // A state whose pitch is below its column count reads no further than the pitch.
    const std::vector<uint8_t> buffer(16 * 8, 200);
    spectral_stream_state state{};
    state.columns = 32;
    state.pitch = 8;
    state.block_size = 12;
    state.row_count = 16;
    std::vector<int32_t> power(16 * kPitch), scratch(16 * kPitch), expected(16 * kPitch);
    fftn2d8rw_spectrum(&state, 2, 2, buffer.data(), 50, power.data(), scratch.data());
    fftn2d8rw_spectrum16(buffer.data(), 16, 8, 12, 2, 2, 50, expected.data(), scratch.data());
    EXPECT_EQ(power, expected);
}

// On real prints the strongest non-DC bin of a ridge block sits at the ridge period, about
// 6 to 12 pixels at 500 dpi, i.e. 1.3 to 2.7 bins of 1/16 cycle per pixel from row 8, column 0.
TEST(PowerSpectrum, RidgePeriodOfRealPrints) {
    const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, 1);
    if (path.empty()) GTEST_SKIP() << "FVC image not available";
    halvo::test::GreyImage image;
    ASSERT_TRUE(halvo::test::read_pgm(path, image));
    int blocks = 0, in_band = 0;
    std::vector<int32_t> power(16 * kPitch), scratch(16 * kPitch);
    for (int y = image.rows / 4; y + 12 <= 3 * image.rows / 4; y += 12)
        for (int x = image.cols / 4; x + 12 <= 3 * image.cols / 4; x += 12) {
            int sum = 0, lo = 255, hi = 0;
            for (int r = 0; r < 12; ++r)
                for (int c = 0; c < 12; ++c) {
                    const int p = image.pixels[(y + r) * image.cols + x + c];
                    sum += p;
                    lo = std::min(lo, p);
                    hi = std::max(hi, p);
                }
            if (hi - lo < 60) continue;  // background or smudge: no ridges to measure
            fftn2d8rw_spectrum16(image.pixels.data(), static_cast<uint16_t>(image.rows),
                                 static_cast<uint16_t>(image.cols), 12, static_cast<int16_t>(y),
                                 static_cast<int16_t>(x), static_cast<uint8_t>(sum / 144), power.data(),
                                 scratch.data());
            int32_t best = -1;
            double radius = 0;
            for (int row = 0; row < 16; ++row)
                for (int v = 0; v < 9; ++v) {
                    const int fr = row - 8;
                    if (fr * fr + v * v <= 1) continue;  // DC and its neighbours
                    if (power[row * kPitch + v] > best) {
                        best = power[row * kPitch + v];
                        radius = std::sqrt(static_cast<double>(fr * fr + v * v));
                    }
                }
            ++blocks;
            in_band += radius >= 1.3 && radius <= 2.7;
        }
    ASSERT_GT(blocks, 20);
    EXPECT_GT(in_band * 10, blocks * 7) << in_band << " of " << blocks;
}

}  // namespace
