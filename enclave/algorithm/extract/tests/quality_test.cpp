#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bal_crop_pad.h"
#include "bal_image.h"
#include "bal_normalize.h"
#include "bal_quality.h"
#include "bal_scale.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "lib_memory.h"
#include "pb_angles.h"
#include "pb_iso19794.h"
#include "pb_iso19794_ext.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;
using halvo::test::plane_wave;
using halvo::test::uniform_noise;
using halvo::test::WaveParams;

namespace {

using Bytes = std::vector<uint8_t>;

// Real-print loops take every impression in plain builds and every second one under the
// address sanitiser, which slows the kernels tenfold.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kImpressionStep = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kImpressionStep = 2;
#else
constexpr int kImpressionStep = 1;
#endif
#else
constexpr int kImpressionStep = 1;
#endif

struct Quality {
    uint8_t quality = 77, condition = 77;
    uint32_t area = 77;
    int32_t rc = -1;
};

Quality image_quality(const Bytes &img, uint32_t rows, uint32_t cols, int32_t scale = 1) {
    Quality q;
    q.rc = bal_image_quality_scale(img.data(), rows, cols, &q.quality, &q.area, &q.condition, scale);
    return q;
}

Bytes grating(uint32_t rows, uint32_t cols, double noise = 0, double wavelength = 9) {
    WaveParams p;
    p.theta = 0.6;
    p.wavelength = wavelength;
    p.noise_sigma = noise;
    return plane_wave(int(rows), int(cols), p);
}

}  // namespace

// Reliability r scores (r x 99 >> 8) + 1: 75 scores 30 (quality 0, clamped to 1), 153 scores
// 60 (50), 231 scores 90 (100), 255 scores 99 (115, clamped to 100). Mixed: 75 and 231
// average 60, quality 50. Area: 10 finger blocks of 144 pixels on a 4 x 5 grid scaled to a
// 49 x 61 input: (144 x 61 x 10) / 60 = 1464, x 49 / 48 = 1494 (truncated twice).
TEST(Quality, ScoreFromReliability) {
    struct Case {
        uint8_t a, b;
        uint8_t want;
    };
    const Case cases[] = {{75, 75, 1}, {153, 153, 50}, {231, 231, 100}, {255, 255, 100}, {75, 231, 50}, {0, 0, 1}};
    Bytes mask(20, 0);
    for (int k = 0; k < 10; ++k) mask[size_t(2 * k)] = 1;
    for (const Case &c : cases) {
        Bytes rel(20);
        for (size_t k = 0; k < rel.size(); ++k) rel[k] = (k / 2) % 2 ? c.b : c.a;
        uint8_t q = 0;
        uint32_t area = 0;
        ASSERT_EQ(bal_image_quality_qual(nullptr, 48, 60, 4, 5, 12, mask.data(), rel.data(), 49, 61, &q, &area, 1),
                  BAL_OK);
        EXPECT_EQ(q, c.want) << int(c.a) << "/" << int(c.b);
        EXPECT_EQ(area, 1494u);
    }
    // No finger block: both 0.
    const Bytes none(20, 0), rel(20, 200);
    uint8_t q = 9;
    uint32_t area = 9;
    ASSERT_EQ(bal_image_quality_qual(nullptr, 48, 60, 4, 5, 12, none.data(), rel.data(), 49, 61, &q, &area, 1), BAL_OK);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(area, 0u);
    // Given the reliability it needs no memory (a failing heap does not change the result).
    halvo::test::AllocHook hook;
    hook.fail_at(1, true);
    ASSERT_EQ(bal_image_quality_qual(nullptr, 48, 60, 4, 5, 12, mask.data(), rel.data(), 49, 61, &q, &area, 1), BAL_OK);
    EXPECT_EQ(hook.allocations(), 0);
    EXPECT_EQ(area, 1494u);
}

// Without reliability blocks the coherence is computed here: a clean grating scores high.
TEST(Quality, ScoreComputesItsOwnReliability) {
    const Bytes img = grating(96, 120);
    const Bytes mask(80, 1);
    uint8_t q = 0;
    uint32_t area = 0;
    ASSERT_EQ(bal_image_quality_qual(img.data(), 96, 120, 8, 10, 12, mask.data(), nullptr, 96, 120, &q, &area, 1),
              BAL_OK);
    EXPECT_GE(q, 90);
    EXPECT_EQ(area, 96u * 120u);
}

// Clean grating > noisy grating > blank (no finger: everything 0), at both scales.
TEST(Quality, OrdersCleanNoisyAndBlank) {
    for (int32_t scale : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        const uint32_t n = 300 / uint32_t(scale);
        const double w = 9.0 / scale;
        const Quality clean = image_quality(grating(n, n, 0, w), n, n, scale);
        const Quality noisy = image_quality(grating(n, n, 90, w), n, n, scale);
        const Quality blank = image_quality(Bytes(n * n, 180), n, n, scale);
        ASSERT_EQ(clean.rc, BAL_OK);
        ASSERT_EQ(noisy.rc, BAL_OK);
        ASSERT_EQ(blank.rc, BAL_OK);
        EXPECT_GT(clean.quality, noisy.quality);
        EXPECT_GT(noisy.quality, blank.quality);
        EXPECT_GT(clean.area, 0u);
        EXPECT_EQ(blank.quality, 0);
        EXPECT_EQ(blank.area, 0u);
        EXPECT_EQ(blank.condition, 0);
    }
    // Images smaller than a block, and scales other than 1 and 2.
    const Bytes tiny(11 * 40, 0);
    const Quality small = image_quality(tiny, 11, 40);
    EXPECT_EQ(small.rc, BAL_OK);
    EXPECT_EQ(small.quality, 0);
    EXPECT_EQ(image_quality(tiny, 11, 40, 3).rc, BAL_OUT_OF_RANGE);
}

// Presence: a uniform grey frame has no block variance; sensor-like noise (uniform +-12 grey
// levels, sigma about 7) is smoothed away. Stronger noise passes the fixed variance test (the
// threshold is 20 after the median and blurs; uniform +-32 at full resolution exceeds it), and
// such a frame then scores quality 1.
TEST(Quality, FingerPresence) {
    for (uint8_t grey : {0, 128, 255}) {
        const Bytes blank(300 * 300, grey);
        EXPECT_EQ(bal_finger_is_present(blank.data(), 300, 300), 0);
        EXPECT_EQ(bal_finger_is_present_scale(blank.data(), 150, 150, 2), 0);
    }
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        const Bytes faint = uniform_noise(300, 300, seed, 128 - 12, 127 + 12);
        EXPECT_EQ(bal_finger_is_present(faint.data(), 300, 300), 0);
        EXPECT_EQ(bal_finger_is_present_scale(faint.data(), 150, 150, 2), 0);
        const Bytes loud = uniform_noise(300, 300, seed);
        EXPECT_EQ(image_quality(loud, 300, 300).quality, 1);
    }
    EXPECT_EQ(bal_finger_is_present(grating(300, 300).data(), 300, 300), 1);
    EXPECT_EQ(bal_finger_is_present_scale(grating(150, 150, 0, 4.5).data(), 150, 150, 2), 1);
    // No whole 16-pixel block in the centre crop: no finger.
    EXPECT_EQ(bal_finger_is_present(grating(15, 300).data(), 15, 300), 0);
    EXPECT_EQ(bal_finger_is_present_scale(grating(300, 300).data(), 300, 300, 0), 0);
}

// Inner blocks of a 5 x 5 grid are rows and columns 1..3 (pixels 12..47); dark left of column
// 30, bright from there: 18 of their 36 columns bright, condition 50. Fewer than 3 block
// rows: 0.
TEST(Quality, Condition) {
    Bytes img(60 * 60);
    for (uint32_t y = 0; y < 60; ++y)
        for (uint32_t x = 0; x < 60; ++x) img[y * 60 + x] = x < 30 ? 50 : 200;
    const Bytes mask(25, 1);
    uint8_t cond = 0;
    ASSERT_EQ(bal_image_quality_cond(img.data(), 60, 60, 5, 5, 12, mask.data(), &cond), BAL_OK);
    EXPECT_EQ(cond, 50);
    // Only blocks whose four neighbours are in the finger count: without block (2, 3) the
    // inner blocks left are (1, 1), (1, 2), (2, 1), (3, 1), (3, 2), with 0 + 6 + 0 + 0 + 6 of
    // their 60 pixel columns bright (block column 2 spans 24..35): 20.
    Bytes holed = mask;
    holed[2 * 5 + 3] = 0;
    ASSERT_EQ(bal_image_quality_cond(img.data(), 60, 60, 5, 5, 12, holed.data(), &cond), BAL_OK);
    EXPECT_EQ(cond, 20);
    ASSERT_EQ(bal_image_quality_cond(img.data(), 24, 60, 2, 5, 12, mask.data(), &cond), BAL_OK);
    EXPECT_EQ(cond, 0);
}

// Reliability 0 gives 1, 255 gives 99 at a block centre (the enlargement fades toward the
// zero frame only between centres); a background block is 0 throughout.
TEST(Quality, PixelQualityImage) {
    Bytes mask(25, 1);
    mask[7] = 0;
    for (uint8_t r : {0, 255}) {
        const Bytes rel(25, r);
        Bytes out(60 * 60, 200);
        ASSERT_EQ(bal_quality_from_reliability(rel.data(), mask.data(), 5, 5, 12, out.data(), 60, 60), BAL_OK);
        for (uint32_t y = 0; y < 60; ++y)
            for (uint32_t x = 0; x < 60; ++x) {
                const uint8_t v = out[y * 60 + x];
                if ((y / 12) * 5 + x / 12 == 7) {
                    EXPECT_EQ(v, 0);
                } else {
                    EXPECT_GE(v, 1);
                    EXPECT_LE(v, 99);
                }
            }
        EXPECT_EQ(out[30 * 60 + 30], r ? 99 : 1);
    }
}

namespace {

// A pixel quality image whose value names its position, (y + 3 x) modulo 97 + 1.
Bytes position_image(uint32_t rows, uint32_t cols) {
    Bytes q(size_t(rows) * cols);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) q[size_t(y) * cols + x] = uint8_t((y + 3 * x) % 97 + 1);
    return q;
}

uint8_t at(const Bytes &q, uint32_t cols, uint32_t y, uint32_t x) { return q[size_t(y) * cols + x]; }

struct Zonal {
    bal_zonal_quality field{};
    ~Zonal() { lib_free(field.data); }
};

}  // namespace

// The grid has ceil(input / cell) cells each way: 360 x 300 with cells of 12 gives 30 x 25
// (the 31st row and 26th column that input / cell + 1 would add lie wholly outside the image).
// Cell (0, 0) takes the pixel quality at (6, 6), cell (29, 24) at (354, 294).
TEST(Quality, ZonalFieldGrid) {
    const Bytes q = position_image(360, 300);
    Zonal z;
    ASSERT_EQ(bal_quality_image_to_field(q.data(), 360, 300, 360, 300, 0, 0, 12, 12, &z.field), BAL_OK);
    EXPECT_EQ(z.field.rows, 30);
    EXPECT_EQ(z.field.cols, 25);
    EXPECT_EQ(z.field.cell_height, 12);
    EXPECT_EQ(z.field.cell_width, 12);
    EXPECT_EQ(z.field.data[0], at(q, 300, 6, 6));
    EXPECT_EQ(z.field.data[29 * 25 + 24], at(q, 300, 354, 294));

    // Not a multiple: 365 x 301 gives 31 x 26, the last cells sampled when their centres lie
    // inside the processed image (here it is the whole input).
    const Bytes q2 = position_image(365, 301);
    Zonal z2;
    ASSERT_EQ(bal_quality_image_to_field(q2.data(), 365, 301, 365, 301, 0, 0, 12, 12, &z2.field), BAL_OK);
    EXPECT_EQ(z2.field.rows, 31);
    EXPECT_EQ(z2.field.cols, 26);
    EXPECT_EQ(z2.field.data[30 * 26 + 25], 0);  // centre (366, 306) is outside
    EXPECT_EQ(z2.field.data[29 * 26 + 24], at(q2, 301, 354, 294));
}

// The processed image at (20, 7) of a 400 x 320 input: the first cells whose centres lie in it
// are row (20 + 5) / 12 = 2 (centre 30, processed row 10) and column (7 + 5) / 12 = 1 (centre
// 18, processed column 11). Cells above and to the left stay 0, and so do cells past the
// processed image's end.
TEST(Quality, ZonalFieldWithOffsets) {
    const Bytes q = position_image(360, 300);
    Zonal z;
    ASSERT_EQ(bal_quality_image_to_field(q.data(), 400, 320, 360, 300, 20, 7, 12, 12, &z.field), BAL_OK);
    ASSERT_EQ(z.field.rows, 34);
    ASSERT_EQ(z.field.cols, 27);
    const uint32_t nc = 27;
    for (uint32_t r = 0; r < 34; ++r)
        for (uint32_t c = 0; c < nc; ++c) {
            const uint8_t v = z.field.data[r * nc + c];
            const int64_t y = int64_t(r) * 12 + 6 - 20, x = int64_t(c) * 12 + 6 - 7;
            if (y < 0 || x < 0 || y >= 360 || x >= 300)
                EXPECT_EQ(v, 0) << r << "," << c;
            else
                EXPECT_EQ(v, at(q, 300, uint32_t(y), uint32_t(x))) << r << "," << c;
        }
    EXPECT_EQ(z.field.data[2 * nc + 1], at(q, 300, 10, 11));

    // A centre exactly on the processed image's first row (offset 6) and one exactly past its
    // last (24 rows: centres at 0 and 12 only); an odd cell of 5 with offset 3 (first centre
    // at input row 7, processed row 4). None of these reads outside the pixel quality image.
    const Bytes small = position_image(24, 20);
    Zonal a, b;
    ASSERT_EQ(bal_quality_image_to_field(small.data(), 40, 40, 24, 20, 6, 6, 12, 12, &a.field), BAL_OK);
    EXPECT_EQ(a.field.data[0], at(small, 20, 0, 0));
    EXPECT_EQ(a.field.data[1 * a.field.cols + 1], at(small, 20, 12, 12));
    EXPECT_EQ(a.field.data[2 * a.field.cols + 0], 0);
    ASSERT_EQ(bal_quality_image_to_field(small.data(), 40, 40, 24, 20, 3, 3, 5, 5, &b.field), BAL_OK);
    EXPECT_EQ(b.field.data[0], 0);
    EXPECT_EQ(b.field.data[1 * b.field.cols + 1], at(small, 20, 4, 4));
}

// More than 255 cells either way do not fit the record's 8-bit counts: refused, the
// descriptor untouched. 3060 rows of 12 are exactly 255 cells.
TEST(Quality, ZonalFieldRefusesMoreThan255Cells) {
    const Bytes q(12 * 12, 50);
    for (auto [rows, cols, ok] : {std::tuple{3061, 100, false}, {100, 3061, false}, {3060, 12, true}}) {
        Zonal z;
        z.field.rows = 3;
        const int32_t rc =
            bal_quality_image_to_field(q.data(), uint16_t(rows), uint16_t(cols), 12, 12, 0, 0, 12, 12, &z.field);
        EXPECT_EQ(rc, ok ? BAL_OK : BAL_OUT_OF_RANGE) << rows << "x" << cols;
        if (!ok) {
            EXPECT_EQ(z.field.data, nullptr);
            EXPECT_EQ(z.field.rows, 3);
        } else {
            EXPECT_EQ(z.field.rows, 255);
        }
    }
    Zonal z;
    EXPECT_EQ(bal_quality_image_to_field(q.data(), 12, 12, 12, 12, 0, 0, 0, 12, &z.field), BAL_OUT_OF_RANGE);
}

// A buffer of the right shape is reused; one of another shape is replaced, without a leak.
TEST(Quality, ZonalFieldBuffer) {
    AllocHook hook;
    const Bytes q = position_image(48, 48);
    Zonal z;
    ASSERT_EQ(bal_quality_image_to_field(q.data(), 48, 48, 48, 48, 0, 0, 12, 12, &z.field), BAL_OK);
    const uint8_t *first = z.field.data;
    ASSERT_EQ(bal_quality_image_to_field(q.data(), 48, 48, 48, 48, 0, 0, 12, 12, &z.field), BAL_OK);
    EXPECT_EQ(z.field.data, first);
    const long live = hook.live();
    ASSERT_EQ(bal_quality_image_to_field(q.data(), 48, 48, 48, 48, 0, 0, 6, 6, &z.field), BAL_OK);
    EXPECT_EQ(z.field.rows, 8);
    EXPECT_EQ(hook.live(), live);
}

// What extraction writes is what the ISO/IEC 19794-2 readers expect: the reader derives the
// grid from the image size (ceil(size / cell)); image sizes that are and are not multiples
// of the cell read back with the same shape and every cell in its place.
TEST(Quality, ZonalFieldReadsBackFromAnIsoRecord) {
    for (auto [rows, cols] : {std::pair{360, 300}, {365, 301}, {300, 300}}) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const Bytes q = position_image(uint32_t(rows), uint32_t(cols));
        Zonal z;
        ASSERT_EQ(bal_quality_image_to_field(q.data(), uint16_t(rows), uint16_t(cols), uint16_t(rows), uint16_t(cols),
                                             0, 0, 12, 12, &z.field),
                  BAL_OK);
        minutiae_set set{};
        set.rows = uint16_t(rows);
        set.cols = uint16_t(cols);
        set.resolution = BAL_RESOLUTION_PPCM;
        uint8_t *record = nullptr;
        ASSERT_EQ(pb_minutiastruct_to_iso19794_2_v2(&set, &record), PB_FMR_OK);
        ASSERT_EQ(pb_iso19794_2_extend_zonal_quality(&record, &z.field, 8), PB_FMR_OK);
        Zonal back;
        EXPECT_EQ(pb_iso19794_2_to_quality_field(record, pb_iso19794_2_get_length(record), &back.field), PB_FMR_OK);
        lib_free(record);
        ASSERT_EQ(back.field.rows, z.field.rows);
        ASSERT_EQ(back.field.cols, z.field.cols);
        // With 8 bits per cell a cell's code is its value: the grid reads back unchanged.
        const size_t cells = size_t(z.field.rows) * z.field.cols;
        EXPECT_EQ(Bytes(back.field.data, back.field.data + cells), Bytes(z.field.data, z.field.data + cells));
    }
}

// At scale 2 the frames are compared as they are and the count is the plain one; at scale 1
// they are halved first and each differing pixel counts four times. Identical frames: 0.
TEST(Quality, FrameDifference) {
    const Bytes a = grating(64, 80);
    Bytes b = a;
    for (uint32_t y = 10; y < 30; ++y)
        for (uint32_t x = 20; x < 50; ++x) b[y * 80 + x] = 128;
    EXPECT_EQ(bal_image_difference(a.data(), a.data(), 64, 80), 0u);
    const auto count = [](Bytes x, Bytes y, uint32_t rows, uint32_t cols) {
        bal_normalize_image_simple(x.data(), int32_t(rows), int32_t(cols), 150, 100, x.data());
        bal_normalize_image_simple(y.data(), int32_t(rows), int32_t(cols), 150, 100, y.data());
        uint32_t n = 0;
        for (size_t i = 0; i < x.size(); ++i) n += std::abs(int(x[i]) - int(y[i])) > 32;
        return n;
    };
    const uint32_t plain = count(a, b, 64, 80);
    EXPECT_GT(plain, 0u);
    EXPECT_EQ(bal_image_difference_scale(a.data(), b.data(), 64, 80, 2), plain);
    Bytes ha(32 * 40), hb(32 * 40);
    ASSERT_EQ(bal_scale_down_bilinear_2_uint8(a.data(), 64, 80, ha.data()), BAL_OK);
    ASSERT_EQ(bal_scale_down_bilinear_2_uint8(b.data(), 64, 80, hb.data()), BAL_OK);
    const uint32_t halved = 4 * count(ha, hb, 32, 40);
    EXPECT_EQ(bal_image_difference_scale(a.data(), b.data(), 64, 80, 1), halved);
    EXPECT_EQ(bal_image_difference(a.data(), b.data(), 64, 80), halved);
}

TEST(Quality, Preview) {
    Bytes out(100 * 80, 3);
    const Bytes blank(240 * 200, 128);
    ASSERT_EQ(bal_enhance_quality(blank.data(), 240, 200, 100, 80, out.data()), BAL_OK);
    EXPECT_EQ(out, Bytes(out.size(), 255));
    const Bytes finger = grating(240, 200);
    ASSERT_EQ(bal_enhance_quality(finger.data(), 240, 200, 100, 80, out.data()), BAL_OK);
    size_t white = 0;
    for (uint8_t v : out) white += v == 255;
    EXPECT_LT(white, out.size() / 2);
    EXPECT_EQ(bal_enhance_quality(finger.data(), 11, 200, 100, 80, out.data()), BAL_OUT_OF_RANGE);
}

// A uniform orientation is perfectly regular: 0 everywhere (for the direction 0, whose table
// vector is exactly 16384 long). A checkerboard of orientations 0
// and 64 (doubled: opposite vectors) leaves one vector of nine inside, 16384 >> 2 = 4096,
// length 4096 / 128 = 32: -((256 x 32 + 144) / 288) = -28 = 228; an edge window holds three of
// each (length 0, byte 0), and the corners average their edge neighbours (0).
TEST(Quality, Irregularity) {
    const uint32_t rows = 6, cols = 7;
    Bytes out(rows * cols, 9);
    const Bytes uniform(rows * cols, 0);
    bal_irregularity(uniform.data(), rows, cols, out.data());
    EXPECT_EQ(out, Bytes(out.size(), 0));
    // Other directions' table vectors fall short of 16384 by a little: 255 of 256, byte 1.
    const Bytes other(rows * cols, 37);
    bal_irregularity(other.data(), rows, cols, out.data());
    for (uint8_t v : out) EXPECT_LE(v, 1);
    Bytes checker(rows * cols);
    std::vector<int16_t> cx(rows * cols), sy(rows * cols);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) {
            const size_t i = y * cols + x;
            checker[i] = (x + y) % 2 ? 64 : 0;
            cx[i] = int16_t(pb_cos_(uint8_t(2 * checker[i])));
            sy[i] = int16_t(pb_sin_(uint8_t(2 * checker[i])));
        }
    bal_irregularity(checker.data(), rows, cols, out.data());
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) {
            const bool inner = y > 0 && x > 0 && y + 1 < rows && x + 1 < cols;
            EXPECT_EQ(out[y * cols + x], inner ? 228 : 0) << y << "," << x;
        }
    Bytes from_vectors(rows * cols);
    bal_irregularity_dx_dy(cx.data(), sy.data(), rows, cols, from_vectors.data());
    EXPECT_EQ(from_vectors, out);
}

TEST(Quality, NoMemory) {
    const Bytes img = grating(120, 96);
    const Quality good = image_quality(img, 120, 96);
    ASSERT_EQ(good.rc, BAL_OK);
    // The check's allocations: the crop to whole blocks, then the presence test's, then the rest.
    long crop_allocations = 0, presence_allocations = 0;
    {
        AllocHook count;
        uint8_t *crop = nullptr;
        uint32_t cr = 0, cc = 0;
        int32_t r0 = 0, c0 = 0;
        ASSERT_EQ(bal_crop_block_size(img.data(), 120, 96, 12, &crop, &cr, &cc, &r0, &c0), BAL_OK);
        crop_allocations = count.allocations();
        count.reset_counts();
        EXPECT_EQ(bal_finger_is_present(crop, cr, cc), 1);
        presence_allocations = count.allocations();
        lib_free(crop);
    }
    ASSERT_GT(presence_allocations, 0);
    long n = 0;
    for_each_allocation_failure([&](AllocHook &hook) {
        ++n;
        const Quality q = image_quality(img, 120, 96);
        if (hook.failures()) {
            // A failed presence test reads as no finger; every other failure is reported.
            const bool in_presence = n > crop_allocations && n <= crop_allocations + presence_allocations;
            EXPECT_EQ(q.rc, in_presence ? BAL_OK : BAL_NO_MEMORY) << "allocation " << n;
            EXPECT_EQ(q.quality, 0);
            EXPECT_EQ(q.area, 0u);
            EXPECT_EQ(q.condition, 0);
        } else {
            EXPECT_EQ(q.quality, good.quality);
            EXPECT_EQ(q.area, good.area);
            EXPECT_EQ(q.condition, good.condition);
        }
    });
    const Bytes mask(80, 1), rel(80, 200);
    struct Stages {
        int32_t rc[3];
        uint8_t cond = 9, q = 9;
        uint32_t area = 9;
        long allocations[3];  // made by each call
    };
    const auto stages = [&](AllocHook &hook) {
        Stages st;
        Bytes pix(120 * 96, 5);
        long before = hook.allocations();
        st.rc[0] = bal_image_quality_cond(img.data(), 120, 96, 10, 8, 12, mask.data(), &st.cond);
        st.allocations[0] = hook.allocations() - before;
        before = hook.allocations();
        st.rc[1] =
            bal_image_quality_qual(img.data(), 120, 96, 10, 8, 12, mask.data(), nullptr, 120, 96, &st.q, &st.area, 1);
        st.allocations[1] = hook.allocations() - before;
        before = hook.allocations();
        st.rc[2] = bal_quality_from_reliability(rel.data(), mask.data(), 10, 8, 12, pix.data(), 120, 96);
        st.allocations[2] = hook.allocations() - before;
        return st;
    };
    long per_call[3];
    {
        AllocHook count;
        const Stages clean = stages(count);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(clean.rc[i], BAL_OK);
            per_call[i] = clean.allocations[i];
        }
    }
    long run = 0;
    for_each_allocation_failure([&](AllocHook &hook) {
        const Stages st = stages(hook);
        if (!hook.failures()) return;
        // The n-th allocation falls in exactly one call: that one reports it, the others succeed.
        ++run;
        const int failing = run <= per_call[0] ? 0 : run <= per_call[0] + per_call[1] ? 1 : 2;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(st.rc[i], i == failing ? BAL_NO_MEMORY : BAL_OK) << "allocation " << run;
        if (failing == 0) {
            EXPECT_EQ(st.cond, 0);
        }
        if (failing == 1) {
            EXPECT_EQ(st.q, 0);
            EXPECT_EQ(st.area, 0u);
        }
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        Zonal z;
        const int32_t rc = bal_quality_image_to_field(img.data(), 120, 96, 120, 96, 0, 0, 12, 12, &z.field);
        if (hook.failures()) {
            EXPECT_EQ(rc, BAL_NO_MEMORY);
            EXPECT_EQ(z.field.data, nullptr);
            EXPECT_EQ(z.field.rows, 0);
        }
    });
    // Without memory the presence test sees no finger, and the frames count as entirely
    // different (so no stability test passes on a comparison that was not made).
    for_each_allocation_failure([&](AllocHook &hook) {
        const int32_t present = bal_finger_is_present(img.data(), 120, 96);
        const uint32_t d = bal_image_difference(img.data(), img.data(), 120, 96);
        if (hook.failures()) {
            EXPECT_TRUE(present == 0 || d == 120u * 96u);
        } else {
            EXPECT_EQ(present, 1);
            EXPECT_EQ(d, 0u);
        }
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes out(50 * 40, 3);
        const int32_t rc = bal_enhance_quality(img.data(), 120, 96, 50, 40, out.data());
        if (hook.failures()) {
            // A failed presence test gives the blank preview, and the final resampling falls
            // back to a coarser path without a result; anything else is reported.
            EXPECT_TRUE(rc == BAL_NO_MEMORY || (rc == BAL_OK && out != Bytes(out.size(), 3)));
        } else {
            EXPECT_EQ(rc, BAL_OK);
        }
    });
}

// Every dev print holds a finger and scores a quality of 1..100 with a non-zero area.
TEST(Quality, DevPrints) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    const char *databases[] = {"FVC2000_DB2_B", "FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2002_DB4_B", "FVC2004_DB3_B"};
    for (const char *db : databases) {
        for (int finger = 101; finger <= 110; ++finger) {
            for (int impression = 1; impression <= 8; impression += kImpressionStep) {
                const std::string path = halvo::test::fvc_image_path(db, finger, impression);
                halvo::test::GreyImage g;
                if (path.empty() || !halvo::test::read_pgm(path, g)) continue;
                const uint32_t rows = uint32_t(g.rows), cols = uint32_t(g.cols);
                EXPECT_EQ(bal_finger_is_present(g.pixels.data(), rows, cols), 1) << path;
                const Quality q = image_quality(g.pixels, rows, cols);
                ASSERT_EQ(q.rc, BAL_OK) << path;
                EXPECT_GE(q.quality, 1) << path;
                EXPECT_LE(q.quality, 100) << path;
                EXPECT_GT(q.area, 0u) << path;
            }
        }
    }
}
