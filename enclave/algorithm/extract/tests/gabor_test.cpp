#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "bal_gabor.h"
#include "bal_image.h"
#include "halvo_reference_gabor.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "halvo_test_images.h"

using halvo::test::AllocHook;
using halvo::test::GaborFields;
using halvo::test::GaborReference;
using halvo::test::plane_wave;
using halvo::test::WaveParams;

namespace {

constexpr double kDeg = std::numbers::pi / 180;

// Pipeline orientation (ridge normal, 256 per turn, in 64..191) of a plane wave whose ridges
// run at theta radians.
uint8_t normal_of(double theta) {
    const double normal = theta + std::numbers::pi / 2;
    int o = int(std::lround(normal * 128 / std::numbers::pi)) % 128;
    if (o < 0) o += 128;
    return uint8_t(o < 64 ? o + 128 : o);
}

// An image with its per-pixel fields and block mask.
struct Scene {
    uint32_t rows, cols, block;
    std::vector<uint8_t> image, wavelength, orientation, quality, mask;
    uint32_t block_rows() const { return rows / block; }
    uint32_t block_cols() const { return cols / block; }

    Scene(uint32_t r, uint32_t c, uint32_t b, std::vector<uint8_t> img)
        : rows(r),
          cols(c),
          block(b),
          image(std::move(img)),
          wavelength(size_t(r) * c, 9),
          orientation(size_t(r) * c, 128),
          quality(size_t(r) * c, 100),
          mask(size_t(r / b) * (c / b), 1) {}

    GaborFields fields() const {
        return {image.data(), rows,           cols,         wavelength.data(), orientation.data(),
                mask.data(),  quality.data(), block_rows(), block_cols(),      block};
    }
    std::vector<int8_t> run32() const {
        std::vector<int8_t> out(image.size(), 77);
        EXPECT_EQ(bal_gabor_filter_32(image.data(), rows, cols, wavelength.data(), orientation.data(), mask.data(),
                                      quality.data(), block_rows(), block_cols(), block, out.data()),
                  BAL_OK);
        return out;
    }
    std::vector<int8_t> run16(uint32_t step) const {
        std::vector<int8_t> out(image.size(), 77);
        EXPECT_EQ(bal_gabor_filter_16(image.data(), rows, cols, wavelength.data(), orientation.data(), mask.data(),
                                      nullptr, block_rows(), block_cols(), block, out.data(), step),
                  BAL_OK);
        return out;
    }
};

Scene grating(uint32_t rows, uint32_t cols, uint32_t block, const WaveParams &p) {
    Scene s(rows, cols, block, plane_wave(int(rows), int(cols), p));
    std::fill(s.orientation.begin(), s.orientation.end(), normal_of(p.theta));
    std::fill(s.wavelength.begin(), s.wavelength.end(), uint8_t(std::lround(p.wavelength)));
    return s;
}

// Pearson correlation of a and b over the window [lo, hi) x [lo, hi) of a cols-wide image.
template <class A, class B>
double correlation(const std::vector<A> &a, const std::vector<B> &b, uint32_t cols, uint32_t lo, uint32_t hi) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    for (uint32_t y = lo; y < hi; ++y) {
        for (uint32_t x = lo; x < hi; ++x) {
            const double u = a[y * cols + x], v = b[y * cols + x];
            sa += u;
            sb += v;
            saa += u * u;
            sbb += v * v;
            sab += u * v;
            ++n;
        }
    }
    return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

double energy(const std::vector<int8_t> &v) {
    double e = 0;
    for (int8_t x : v) e += double(x) * x;
    return e;
}

// Fields that vary over every class, orientation bin and quality level, a partial mask, and a
// size that is not a multiple of the tiles.
Scene varied_scene() {
    WaveParams p;
    p.theta = 0.6;
    p.wavelength = 8.5;
    p.noise_sigma = 30;
    Scene s(75, 90, 6, plane_wave(75, 90, p));
    std::mt19937 rng(7);
    for (uint32_t y = 0; y < s.rows; ++y) {
        for (uint32_t x = 0; x < s.cols; ++x) {
            const size_t i = size_t(y) * s.cols + x;
            s.orientation[i] = uint8_t(64 + (x + 2 * y) % 128 + (x % 3 == 0 ? 128 : 0));
            s.wavelength[i] = uint8_t(3 + (x / 7 + y / 9) % 16);
            s.quality[i] = uint8_t((3 * x + y) % 101);
        }
    }
    for (uint8_t &m : s.mask) m = rng() % 10 < 7;
    return s;
}

TEST(Gabor, MatchesTheReferenceOnVariedFields) {
    const Scene s = varied_scene();
    EXPECT_EQ(s.run32(), halvo::test::ref_gabor_32(s.fields()).out);
    EXPECT_EQ(s.run16(1), halvo::test::ref_gabor_16(s.fields(), 1).out);
    EXPECT_EQ(s.run16(2), halvo::test::ref_gabor_16(s.fields(), 2).out);
}

// A tile whose four corner blocks and centre block are outside the mask stays 0, even when
// another block under it is finger; the centre block alone opens it.
TEST(Gabor, GatedTileStaysZero) {
    WaveParams p;
    p.noise_sigma = 20;
    Scene s = grating(32, 32, 4, p);  // 8 x 8 blocks, 2 x 2 tiles of 16 pixels
    std::fill(s.mask.begin(), s.mask.end(), 0);
    s.mask[1 * 8 + 1] = 1;
    const std::vector<int8_t> zero(s.image.size(), 0);
    EXPECT_EQ(s.run32(), zero);
    EXPECT_EQ(s.run16(2), zero);

    s.mask[2 * 8 + 2] = 1;  // centre block (8, 8) of tile (0, 0)
    for (const std::vector<int8_t> &out : {s.run32(), s.run16(2)}) {
        bool any = false;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) any = any || out[y * 32 + x] != 0;
        EXPECT_TRUE(any);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 16; x < 32; ++x) EXPECT_EQ(out[y * 32 + x], 0);  // still closed
    }
}

// Field values that fall into one class give the same output; across a class boundary the
// output changes.
TEST(Gabor, OrientationWavelengthAndQualityClasses) {
    WaveParams p;
    p.theta = 0.3;
    p.noise_sigma = 40;
    const Scene base = grating(48, 48, 12, p);
    enum Field { orientation, wavelength, quality };
    struct Case {
        Field field;
        uint8_t a, b;
        bool same;
    };
    const Case cases[] = {
        {orientation, 0, 128, true},  {orientation, 124, 0, true},   {orientation, 127, 128, true},
        {orientation, 123, 0, false}, {orientation, 64, 67, true},   {orientation, 64, 68, false},
        {orientation, 196, 72, true}, {orientation, 196, 56, false}, {wavelength, 3, 5, true},
        {wavelength, 20, 15, true},   {wavelength, 14, 15, false},   {wavelength, 5, 6, false},
        {quality, 75, 31, true},      {quality, 76, 100, true},      {quality, 30, 0, true},
        {quality, 75, 76, false},     {quality, 30, 31, false},
    };
    for (const Case &c : cases) {
        auto with = [&](uint8_t v) {
            Scene s = base;
            std::vector<uint8_t> &f = c.field == orientation  ? s.orientation
                                      : c.field == wavelength ? s.wavelength
                                                              : s.quality;
            std::fill(f.begin(), f.end(), v);
            return s.run32();
        };
        EXPECT_EQ(with(c.a) == with(c.b), c.same) << "field " << c.field << ": " << int(c.a) << " vs " << int(c.b);
    }
}

// Bins 9..15 are the mirrored filters of bins 7..1: a grating whose normal lies in bin 9
// passes the bin-9 filter and is damped by the bin-7 one, and the other way round.
TEST(Gabor, MirroredBinsSelectTheMirroredOrientation) {
    for (double normal_deg : {101.25, 78.75}) {
        WaveParams p;
        p.theta = (normal_deg - 90) * kDeg;
        Scene s = grating(64, 64, 16, p);
        auto response = [&](uint8_t orientation, uint32_t step) {
            std::fill(s.orientation.begin(), s.orientation.end(), orientation);
            return energy(step ? s.run16(step) : s.run32());
        };
        const bool bin9 = normal_deg > 90;
        for (uint32_t step : {0u, 2u}) {
            const double matched = response(bin9 ? 196 : 56, step), mirrored = response(bin9 ? 56 : 196, step);
            EXPECT_GT(matched, 2 * mirrored) << normal_deg << " step " << step;
        }
    }
}

// On a noisy grating with the true fields the output is much closer to the clean grating than
// the input is, for both filters and every sampling.
TEST(Gabor, EnhancesANoisyGrating) {
    for (double theta : {0.2, 1.1, 2.4}) {
        WaveParams clean;
        clean.theta = theta;
        clean.wavelength = 9;
        WaveParams noisy = clean;
        noisy.noise_sigma = 60;
        const Scene s = grating(96, 96, 12, noisy);
        const std::vector<uint8_t> ideal = plane_wave(96, 96, clean);
        const double before = correlation(s.image, ideal, 96, 16, 80);
        const double after32 = correlation(s.run32(), ideal, 96, 16, 80);
        const double after16 = correlation(s.run16(2), ideal, 96, 16, 80);
        // The part of the signal that does not follow the clean grating shrinks at least four-fold.
        EXPECT_LT(1 - after32, (1 - before) / 4) << theta << " " << before << " " << after32;
        EXPECT_LT(1 - after16, (1 - before) / 4) << theta << " " << before << " " << after16;

        // Half resolution: a 4.5-sample period stands for 9 full-resolution pixels.
        WaveParams half = noisy;
        half.wavelength = 4.5;
        WaveParams half_clean = clean;
        half_clean.wavelength = 4.5;
        Scene h = grating(64, 64, 6, half);
        std::fill(h.wavelength.begin(), h.wavelength.end(), 9);
        const std::vector<uint8_t> half_ideal = plane_wave(64, 64, half_clean);
        const double half_before = correlation(h.image, half_ideal, 64, 8, 56);
        const double half_after = correlation(h.run16(1), half_ideal, 64, 8, 56);
        EXPECT_LT(1 - half_after, (1 - half_before) / 4) << theta << " " << half_before << " " << half_after;
    }
}

// A full-contrast square-wave print (0 and 255) is the input that comes closest to the bound
// the banks were scaled to: no class, bin or quality level wraps on it.
TEST(Gabor, FullContrastGratingsNeverWrap) {
    long filtered = 0, wrapped = 0;
    int32_t peak = 0;
    for (int w = 5; w <= 15; w += 2) {
        for (int bin = 0; bin < 16; bin += 3) {
            WaveParams p;
            p.wavelength = w;
            p.theta = bin * 11.25 * kDeg - std::numbers::pi / 2;
            p.amplitude = 1000;  // clamped to 0 and 255
            p.mean = 150;
            Scene s = grating(48, 48, 12, p);
            for (uint8_t q : {100, 50, 10}) {
                std::fill(s.quality.begin(), s.quality.end(), q);
                const GaborReference r32 = halvo::test::ref_gabor_32(s.fields());
                const GaborReference r16 = halvo::test::ref_gabor_16(s.fields(), 2);
                filtered += r32.filtered + r16.filtered;
                wrapped += r32.wrapped + r16.wrapped;
                peak = std::max({peak, r32.peak, r16.peak});
            }
        }
    }
    EXPECT_GT(filtered, 0);
    EXPECT_EQ(wrapped, 0) << "peak " << peak;
    EXPECT_GT(peak, 100);  // and the banks use the range they have
}

TEST(Gabor, RefusesOtherSampleSteps) {
    const Scene s = varied_scene();
    std::vector<int8_t> out(s.image.size(), 5);
    EXPECT_EQ(bal_gabor_filter_16(s.image.data(), s.rows, s.cols, s.wavelength.data(), s.orientation.data(),
                                  s.mask.data(), nullptr, s.block_rows(), s.block_cols(), s.block, out.data(), 3),
              BAL_OUT_OF_RANGE);
    EXPECT_EQ(out, std::vector<int8_t>(s.image.size(), 5));
}

// Every allocation failure gives 9; failures before the output is cleared leave it untouched.
// The last two allocations of the sampled filter belong to the completing blur, after the
// samples were written.
TEST(Gabor, NoMemory) {
    const Scene s = varied_scene();
    for (uint32_t step : {0u, 1u, 2u}) {
        std::vector<int8_t> expected = step ? s.run16(step) : s.run32();
        long total = 0;
        {
            AllocHook hook;
            (void)(step ? s.run16(step) : s.run32());
            total = hook.allocations();
        }
        long n = 0;
        halvo::test::for_each_allocation_failure([&](AllocHook &hook) {
            ++n;
            std::vector<int8_t> out(s.image.size(), 5);
            const int32_t rc = step ? bal_gabor_filter_16(s.image.data(), s.rows, s.cols, s.wavelength.data(),
                                                          s.orientation.data(), s.mask.data(), nullptr, s.block_rows(),
                                                          s.block_cols(), s.block, out.data(), step)
                                    : bal_gabor_filter_32(s.image.data(), s.rows, s.cols, s.wavelength.data(),
                                                          s.orientation.data(), s.mask.data(), s.quality.data(),
                                                          s.block_rows(), s.block_cols(), s.block, out.data());
            if (hook.failures() == 0) {
                EXPECT_EQ(rc, BAL_OK);
                EXPECT_EQ(out, expected);
                return;
            }
            EXPECT_EQ(rc, BAL_NO_MEMORY) << "step " << step << " allocation " << n;
            const bool before_clear = step != 2 || n <= total - 2;  // the last two: the completing blur
            if (before_clear) {
                EXPECT_EQ(out, std::vector<int8_t>(s.image.size(), 5)) << "allocation " << n;
            }
        });
    }
}

// ---- Oriented median and mean ----

struct Offset {
    int dy, dx;
};
// The direction-bin lines and footprints, as the filters define them.
const Offset kLine[8][5] = {
    {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}},   {{-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}},
    {{-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}}, {{-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}},
    {{0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}},   {{-1, -2}, {0, -1}, {0, 0}, {0, 1}, {1, 2}},
    {{-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}}, {{-2, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 1}},
};
const Offset kFoot[8][9] = {
    {{-3, 0}, {-2, 0}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}},
    {{-3, 1}, {-2, 1}, {-1, 1}, {-1, 0}, {0, 0}, {1, 0}, {1, -1}, {2, -1}, {3, -1}},
    {{-2, 2}, {-1, 1}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {1, -1}, {2, -2}},
    {{-1, 1}, {-1, 2}, {-1, 3}, {0, -1}, {0, 0}, {0, 1}, {1, -3}, {1, -2}, {1, -1}},
    {{-1, 0}, {0, -3}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}},
    {{-1, -3}, {-1, -2}, {-1, -1}, {0, -1}, {0, 0}, {0, 1}, {1, 1}, {1, 2}, {1, 3}},
    {{-2, -2}, {-1, -1}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}},
    {{-3, -1}, {-2, -1}, {-1, -1}, {-1, 0}, {0, 0}, {1, 0}, {1, 1}, {2, 1}, {3, 1}},
};

int direction_bin(uint8_t o) {
    const int u = o <= 128 ? o : o - 128;
    const int bin = (u + 8) / 16;
    return bin == 8 ? 0 : bin;
}

std::vector<uint8_t> ref_oriented(bool median, const std::vector<uint8_t> &in, const std::vector<uint8_t> &orient,
                                  int rows, int cols) {
    std::vector<uint8_t> out = in;
    const int r = median ? 2 : 3;
    if (rows < 2 * r + 1 || cols < 2 * r + 1) return out;
    for (int y = r; y < rows - r; ++y) {
        for (int x = r; x < cols - r; ++x) {
            const int bin = direction_bin(orient[y * cols + x]);
            std::vector<int> v;
            const int taps = median ? 5 : 9;
            for (int k = 0; k < taps; ++k) {
                const Offset o = median ? kLine[bin][k] : kFoot[bin][k];
                v.push_back(in[(y + o.dy) * cols + x + o.dx]);
            }
            int value = 0;
            if (median) {
                std::sort(v.begin(), v.end());
                value = v[2];
            } else {
                for (int t : v) value += t;
                value = int((int64_t(value) * 954437177) >> 33);
            }
            out[y * cols + x] = uint8_t(value);
        }
    }
    return out;
}

using OrientedFilter = int32_t (*)(const uint8_t *, uint32_t, uint32_t, const uint8_t *, uint8_t *);

TEST(OrientedFilters, MatchTheDirectFormInAndOutOfPlace) {
    struct Size {
        int rows, cols;
    };
    for (Size sz : {Size{5, 5}, Size{7, 7}, Size{6, 9}, Size{23, 31}, Size{40, 17}, Size{30, 90}}) {
        const std::vector<uint8_t> in = halvo::test::random_bytes(size_t(sz.rows) * sz.cols, 11);
        std::vector<uint8_t> orient = halvo::test::random_bytes(size_t(sz.rows) * sz.cols, 12);
        if (sz.cols == 90)  // a smooth field: long runs of one direction bin along the rows
            for (int i = 0; i < sz.rows * sz.cols; ++i) orient[i] = uint8_t(64 + (i % 90) + (i / 90) * 5);
        for (bool median : {true, false}) {
            const OrientedFilter f = median ? bal_oriented_median : bal_oriented_mean;
            const std::vector<uint8_t> expected = ref_oriented(median, in, orient, sz.rows, sz.cols);
            std::vector<uint8_t> out = in;
            EXPECT_EQ(f(in.data(), uint32_t(sz.rows), uint32_t(sz.cols), orient.data(), out.data()), BAL_OK);
            EXPECT_EQ(out, expected) << sz.rows << "x" << sz.cols << " median " << median;
            std::vector<uint8_t> inplace = in;
            EXPECT_EQ(f(inplace.data(), uint32_t(sz.rows), uint32_t(sz.cols), orient.data(), inplace.data()), BAL_OK);
            EXPECT_EQ(inplace, expected) << sz.rows << "x" << sz.cols << " median " << median << " in place";
        }
    }
}

TEST(OrientedFilters, KnownAnswers) {
    // A uniform image is a fixed point of the mean.
    std::vector<uint8_t> uniform(12 * 12, 93), orient(12 * 12, 0);
    std::vector<uint8_t> out = uniform;
    for (size_t i = 0; i < orient.size(); ++i) orient[i] = uint8_t(i * 37);
    EXPECT_EQ(bal_oriented_mean(uniform.data(), 12, 12, orient.data(), out.data()), BAL_OK);
    EXPECT_EQ(out, uniform);

    // Six rows are too few for the mean and leave the image alone; five columns are enough for
    // the median but not for the mean.
    const std::vector<uint8_t> noise = halvo::test::random_bytes(6 * 20, 3);
    std::vector<uint8_t> six = noise;
    EXPECT_EQ(bal_oriented_mean(noise.data(), 6, 20, orient.data(), six.data()), BAL_OK);
    EXPECT_EQ(six, noise);

    // Orientation 64 (horizontal ridges) averages along the row: rows of 0 with one row of
    // 90 at y = 3 give 70 there ((7 x 90) / 9) and 10 next to it.
    std::vector<uint8_t> rows7(7 * 9, 0), horizontal(7 * 9, 64);
    for (int x = 0; x < 9; ++x) rows7[3 * 9 + x] = 90;
    std::vector<uint8_t> mean = rows7;
    EXPECT_EQ(bal_oriented_mean(rows7.data(), 7, 9, horizontal.data(), mean.data()), BAL_OK);
    for (int x = 3; x < 6; ++x) EXPECT_EQ(mean[3 * 9 + x], 70);
    // The median along the row keeps the line; across it (orientation 0) it removes it.
    std::vector<uint8_t> med = rows7, vertical(7 * 9, 0);
    EXPECT_EQ(bal_oriented_median(rows7.data(), 7, 9, horizontal.data(), med.data()), BAL_OK);
    EXPECT_EQ(med, rows7);
    EXPECT_EQ(bal_oriented_median(rows7.data(), 7, 9, vertical.data(), med.data()), BAL_OK);
    for (int x = 2; x < 7; ++x) EXPECT_EQ(med[3 * 9 + x], 0);
}

TEST(OrientedFilters, NoMemory) {
    const std::vector<uint8_t> in = halvo::test::random_bytes(20 * 20, 5);
    const std::vector<uint8_t> orient = halvo::test::random_bytes(20 * 20, 6);
    for (OrientedFilter f : {bal_oriented_median, bal_oriented_mean}) {
        halvo::test::for_each_allocation_failure([&](AllocHook &hook) {
            std::vector<uint8_t> out(in.size(), 1);
            const int32_t rc = f(in.data(), 20, 20, orient.data(), out.data());
            if (hook.failures() == 0) {
                EXPECT_EQ(rc, BAL_OK);
                return;
            }
            EXPECT_EQ(rc, BAL_NO_MEMORY);
            EXPECT_EQ(out, std::vector<uint8_t>(in.size(), 1));
        });
    }
}

}  // namespace
