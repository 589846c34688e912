#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bal_image.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "pb_image.h"
#include "pb_session.h"
#include "pb_template.h"
#include "spectral_hr_fixtures.h"

using namespace halvo::test;

namespace {

constexpr double kPi = 3.14159265358979323846;

Bytes extract(const std::vector<uint8_t> &pixels, int rows, int cols,
              const pb_spectral_hr_extract_params &p = default_hr_params()) {
    uint8_t *bytes = nullptr;
    uint16_t length = 0;
    int32_t reserved = 5;
    EXPECT_EQ(pb_spectral_hr_extract_template(pixels.data(), uint32_t(rows), uint32_t(cols), &bytes, &length, nullptr,
                                              &reserved, &p),
              BAL_OK);
    EXPECT_EQ(reserved, 0);
    Owned owned(bytes);
    return bytes ? Bytes(bytes, bytes + length) : Bytes();
}

int byte_distance(int a, int b) {
    const int d = (a - b) & 255;
    return d < 128 ? d : 256 - d;
}

struct Session {
    pb_session *s = pb_session_create();
    ~Session() { pb_session_delete(s); }
};

}  // namespace

// Every block whose 32 x 32 window lies inside a 48 x 48 plane wave (blocks 4..7 each way) is
// valid, its frequency byte within 2 of 1024 / period and its orientation within 2 of twice
// the direction of the wave vector (ridge direction plus a quarter turn), 256 per half turn.
TEST(SpectralHrExtract, PlaneWavesGiveTheirFrequencyAndDoubledDirection) {
    constexpr int kSide = 48;
    for (int period = 6; period <= 16; ++period)
        for (int k = 0; k < 16; ++k) {
            WaveParams w;
            w.theta = k * kPi / 16;
            w.wavelength = period;
            w.phase = 0.3 * k;
            HrTemplate t = decode_hr(extract(plane_wave(kSide, kSide, w), kSide, kSide));
            ASSERT_TRUE(t);
            ASSERT_EQ(t->block_rows, kSide / 4);
            const int frequency = int(std::lround(1024.0 / period));
            const int orientation = int(std::lround((w.theta + kPi / 2) * 256 / kPi)) & 255;
            for (int i = 4; i <= 7; ++i)
                for (int j = 4; j <= 7; ++j) {
                    const pb_spectral_hr_block &b = t->blocks[i * t->block_cols + j];
                    ASSERT_EQ(b.valid, 1) << "period " << period << " direction " << k << " block " << i << "," << j;
                    EXPECT_LE(std::abs(b.features[PB_SPECTRAL_HR_FREQUENCY] - frequency), 2)
                        << "period " << period << " direction " << k;
                    EXPECT_LE(byte_distance(b.features[PB_SPECTRAL_HR_ORIENTATION], orientation), 2)
                        << "period " << period << " direction " << k;
                }
        }
}

TEST(SpectralHrExtract, UniformImageHasNoValidBlock) {
    const std::vector<uint8_t> flat(40 * 36, 140);
    HrTemplate t = decode_hr(extract(flat, 40, 36));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->block_rows, 10);
    EXPECT_EQ(t->block_cols, 9);
    for (int k = 0; k < 90; ++k) {
        EXPECT_EQ(t->blocks[k].valid, 0);
        EXPECT_EQ(t->blocks[k].features[PB_SPECTRAL_HR_FREQUENCY], 0);
    }
}

// Grid and offsets follow the whole-block sizing: 50 rows (remainder 2) are padded to 52,
// one row above (offset -1); 45 columns (remainder 1) are cropped to 44, none on the left.
TEST(SpectralHrExtract, GridAndOffsetsFollowTheBlockSizing) {
    WaveParams w;
    w.wavelength = 9;
    HrTemplate t = decode_hr(extract(plane_wave(50, 45, w), 50, 45));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->block_rows, 13);
    EXPECT_EQ(t->block_cols, 11);
    EXPECT_EQ(t->row_offset, -1);
    EXPECT_EQ(t->col_offset, 0);
    EXPECT_EQ(t->block_size, 4);
    EXPECT_EQ(t->plane_count, 6);
}

TEST(SpectralHrExtract, RefusesImagesAndParametersItCannotUse) {
    const std::vector<uint8_t> pixels(1100 * 16, 128);
    const pb_spectral_hr_extract_params defaults = default_hr_params();
    uint8_t *bytes = nullptr;
    uint16_t length = 7;
    // Below three blocks; a grid of 275 block columns.
    EXPECT_EQ(pb_spectral_hr_extract_template(pixels.data(), 11, 40, &bytes, &length, nullptr, nullptr, &defaults),
              BAL_OUT_OF_RANGE);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(pb_spectral_hr_extract_template(pixels.data(), 16, 1100, &bytes, &length, nullptr, nullptr, &defaults),
              BAL_OUT_OF_RANGE);
    EXPECT_EQ(bytes, nullptr);
    const auto with = [&](auto change) {
        pb_spectral_hr_extract_params p = defaults;
        change(p);
        return pb_spectral_hr_extract_template(pixels.data(), 16, 16, &bytes, &length, nullptr, nullptr, &p);
    };
    EXPECT_EQ(with([](auto &p) { p.block_size = 0; }), BAL_OUT_OF_RANGE);
    EXPECT_EQ(with([](auto &p) { p.contrast_max = p.contrast_min; }), BAL_OUT_OF_RANGE);
    EXPECT_EQ(with([](auto &p) { p.min_wavelength = 1000; }), BAL_OUT_OF_RANGE);
    EXPECT_EQ(with([](auto &p) { p.group_size[4] = 0; }), BAL_OUT_OF_RANGE);
    EXPECT_EQ(with([](auto &p) {
                  p.speed = 1;
                  p.block_size = 1;
              }),
              BAL_OUT_OF_RANGE);
    EXPECT_EQ(with([](auto &) {}), BAL_OK);
    lib_free(bytes);
}

// Known answers of the preferred size worked out by hand from the rule: the size at g, the
// smaller side up to a multiple of 12 and the other scaled with it, resolutions from the new
// size; kept within 8 dpi of g or of the new resolutions. The geometries are the sensors'
// 56 x 192, 160 x 160 and 112 x 88 (rows x columns).
TEST(SpectralHrExtract, PreferredSizesOfTheSensorGeometries) {
    struct Case {
        int g;
        uint16_t vres, hres, rows, cols;
        uint16_t out_vres, out_hres, out_rows, out_cols;
    };
    const Case cases[] = {
        // 500 dpi images at 500, and within 8 dpi of it: kept.
        {500, 500, 500, 56, 192, 500, 500, 56, 192},
        {500, 500, 500, 160, 160, 500, 500, 160, 160},
        {500, 500, 500, 112, 88, 500, 500, 112, 88},
        {500, 508, 508, 160, 160, 508, 508, 160, 160},
        // 650 dpi images at g = 500. 56 x 192: r = 28325 / 650 = 43, c = 96325 / 650 = 148;
        // r -> 48, c = (9216 + 28) / 56 = 165; u = 31228 / 56 = 557, v = 107346 / 192 = 559.
        {500, 650, 650, 56, 192, 557, 559, 48, 165},
        // r = c = 80325 / 650 = 123 -> 132; u = v = 85880 / 160 = 536.
        {500, 650, 650, 160, 160, 536, 536, 132, 132},
        // r = 56325 / 650 = 86, c = 44325 / 650 = 68 -> 72, r = 8108 / 88 = 92;
        // u = 59856 / 112 = 534, v = 46844 / 88 = 532.
        {500, 650, 650, 112, 88, 534, 532, 92, 72},
        // 500 dpi images at g = 650. r = 36650 / 500 = 73 -> 84, c = 16156 / 56 = 288;
        // u = 42028 / 56 = 750, v = 144096 / 192 = 750.
        {650, 500, 500, 56, 192, 750, 750, 84, 288},
        // r = c = 104250 / 500 = 208 -> 216; u = 108080 / 160 = 675.
        {650, 500, 500, 160, 160, 675, 675, 216, 216},
        // r = 73050 / 500 = 146, c = 57450 / 500 = 114 -> 120, r = 13484 / 88 = 153;
        // u = 76556 / 112 = 683, v = 60044 / 88 = 682.
        {650, 500, 500, 112, 88, 683, 682, 153, 120},
        // 650 dpi at g = 650: kept.
        {650, 650, 650, 160, 160, 650, 650, 160, 160},
        // 1000 dpi, 200 x 150: r = 100, c = 75 -> 84, r = 16875 / 150 = 112; 560 and 560.
        {500, 1000, 1000, 200, 150, 560, 560, 112, 84},
    };
    Session session;
    for (const Case &c : cases) {
        pb_session_set_int(session.s, "pb.extractor.dpi", c.g);
        uint16_t v = 0, h = 0, r = 0, w = 0;
        spectral_hr_extractor.pref_idim(session.s, c.vres, c.hres, c.rows, c.cols, &v, &h, &r, &w);
        EXPECT_EQ(v, c.out_vres) << c.g << " " << c.vres << " " << c.rows << "x" << c.cols;
        EXPECT_EQ(h, c.out_hres) << c.g << " " << c.vres << " " << c.rows << "x" << c.cols;
        EXPECT_EQ(r, c.out_rows) << c.g << " " << c.vres << " " << c.rows << "x" << c.cols;
        EXPECT_EQ(w, c.out_cols) << c.g << " " << c.vres << " " << c.rows << "x" << c.cols;
    }
}

// Slot 0 rescales off the working resolution: a 200 x 150 image at 1000 dpi becomes 112 x 84
// pixels, a 28 x 21 block grid.
TEST(SpectralHrExtract, ExtractorTableRescalesAndRefusesWhatItCannotMake) {
    WaveParams w;
    w.wavelength = 18;
    const std::vector<uint8_t> pixels = plane_wave(200, 150, w);
    pb_image *image = pb_image_create(200, 150, 1000, 1000, pixels.data(), 0);
    ASSERT_NE(image, nullptr);
    pb_template *t = nullptr;
    ASSERT_EQ(spectral_hr_extractor.extract_template(nullptr, image, nullptr, PB_TEMPLATE_TYPE_SPECTRAL_HR, &t),
              PB_RC_OK);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(pb_template_get_type(t), PB_TEMPLATE_TYPE_SPECTRAL_HR);
    const uint8_t *data = pb_template_get_data(t);
    HrTemplate d = decode_hr(Bytes(data, data + pb_template_get_data_size(t)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->block_rows, 28);
    EXPECT_EQ(d->block_cols, 21);
    pb_template_delete(t);

    t = reinterpret_cast<pb_template *>(1);
    EXPECT_EQ(spectral_hr_extractor.extract_template(nullptr, image, nullptr, PB_TEMPLATE_TYPE_SPECTRAL, &t),
              PB_RC_FAILED);
    EXPECT_EQ(t, nullptr);
    pb_image *no_resolution = pb_image_create(200, 150, 500, 0, pixels.data(), 0);
    EXPECT_EQ(spectral_hr_extractor.extract_template(nullptr, no_resolution, nullptr, PB_TEMPLATE_TYPE_SPECTRAL_HR, &t),
              PB_RC_FAILED);
    EXPECT_EQ(spectral_hr_extractor.extract_template(nullptr, nullptr, nullptr, PB_TEMPLATE_TYPE_SPECTRAL_HR, &t),
              PB_RC_BAD_ARGUMENT);
    // Below three blocks after scaling: 14 from the sizing, a bad argument in public codes.
    pb_image *tiny = pb_image_create(10, 40, 500, 500, pixels.data(), 0);
    EXPECT_EQ(spectral_hr_extractor.extract_template(nullptr, tiny, nullptr, PB_TEMPLATE_TYPE_SPECTRAL_HR, &t),
              pb_rc_convert_from_pbi(BAL_OUT_OF_RANGE));
    EXPECT_EQ(t, nullptr);
    pb_image_delete(tiny);
    pb_image_delete(no_resolution);
    pb_image_delete(image);
}

// The reduced-cost coherence reads every second pixel of every second row with half-size
// blocks; on a clean plane wave both variants see coherent ridges in the interior.
TEST(SpectralHrExtract, SpeedVariantMeasuresCoherenceOnTheHalvedImage) {
    WaveParams w;
    w.theta = 0.4;
    w.wavelength = 10;
    const std::vector<uint8_t> pixels = plane_wave(64, 64, w);
    pb_spectral_hr_extract_params fast = default_hr_params();
    fast.speed = 1;
    HrTemplate normal = decode_hr(extract(pixels, 64, 64));
    HrTemplate quick = decode_hr(extract(pixels, 64, 64, fast));
    ASSERT_TRUE(normal && quick);
    int differ = 0;
    for (int k = 0; k < 256; ++k) {
        for (int plane : {0, 1, 2, 4, 5})
            EXPECT_EQ(normal->blocks[k].features[plane], quick->blocks[k].features[plane]) << k;
        differ += normal->blocks[k].features[PB_SPECTRAL_HR_COHERENCE] != quick->blocks[k].features[3];
    }
    EXPECT_GT(differ, 0);
    const pb_spectral_hr_block &centre = quick->blocks[8 * 16 + 8];
    EXPECT_GT(centre.features[PB_SPECTRAL_HR_COHERENCE], 128);
    EXPECT_GT(normal->blocks[8 * 16 + 8].features[PB_SPECTRAL_HR_COHERENCE], 128);
}

TEST(SpectralHrExtract, OutOfMemoryReleasesEverything) {
    WaveParams w;
    w.wavelength = 8;
    const std::vector<uint8_t> pixels = plane_wave(26, 30, w);  // padded both ways
    for (int16_t speed : {0, 1}) {
        pb_spectral_hr_extract_params p = default_hr_params();
        p.speed = speed;
        for_each_allocation_failure([&](AllocHook &hook) {
            uint8_t *bytes = nullptr;
            uint16_t length = 0;
            const int32_t rc =
                pb_spectral_hr_extract_template(pixels.data(), 26, 30, &bytes, &length, nullptr, nullptr, &p);
            Owned owned(bytes);
            EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
            EXPECT_EQ(bytes == nullptr, hook.failures() > 0);
        });
    }
    pb_image *image = pb_image_create(26, 30, 500, 500, pixels.data(), 0);
    ASSERT_NE(image, nullptr);
    for_each_allocation_failure([&](AllocHook &hook) {
        pb_template *t = nullptr;
        const pb_rc rc = extract_spectral_hr(nullptr, image, nullptr, PB_TEMPLATE_TYPE_SPECTRAL_HR, &t);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(t == nullptr, hook.failures() > 0);
        pb_template_delete(t);
    });
    pb_image_delete(image);
}
