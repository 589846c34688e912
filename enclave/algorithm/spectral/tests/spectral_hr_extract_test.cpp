/*
 * Checks the extraction of spectral high-resolution templates from grey images, from the
 * byte-level call up to the extractor table that works on image and template objects. Most tests
 * make a synthetic plane wave, extract a template, decode it and compare blocks with values
 * derived from the wave. Others cover refusals, the choice of working size and failing
 * allocations. The last part computes the whole extraction a second time in plain steps and
 * demands identical encoded bytes, so a change to the arithmetic or tie-breaking on one side must
 * be made on the other too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "bal_crop_pad.h"
#include "bal_image.h"
#include "bal_orientation.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "pb_angles.h"
#include "pb_fft.h"
#include "pb_image.h"
#include "pb_roots.h"
#include "pb_session.h"
#include "pb_template.h"
#include "spectral_hr_fixtures.h"

using namespace halvo::test;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Runs the byte-level extraction and returns its result as a copy, while Owned takes over the
// library's buffer. The checks are EXPECTs, so after a failure the test goes on, and a null buffer
// comes back as an empty Bytes.
Bytes extract(const std::vector<uint8_t> &pixels, int rows, int cols,
              const pb_spectral_hr_extract_params &p = default_hr_params()) {
    uint8_t *bytes = nullptr;
    uint16_t length = 0;
    // Starts non-zero so that the check for 0 below proves the call wrote to it.
    int32_t reserved = 5;
    EXPECT_EQ(pb_spectral_hr_extract_template(pixels.data(), uint32_t(rows), uint32_t(cols), &bytes, &length, nullptr,
                                              &reserved, &p),
              BAL_OK);
    EXPECT_EQ(reserved, 0);
    Owned owned(bytes);
    return bytes ? Bytes(bytes, bytes + length) : Bytes();
}

// Distance on a circle of 256 steps, since orientation bytes wrap round. For 254 and 1, d is 253
// and the result is 3; a plain difference would report 253.
int byte_distance(int a, int b) {
    const int d = (a - b) & 255;
    return d < 128 ? d : 256 - d;
}

// Ties a session's life to a scope. The destructor deletes s, so an instance must not be copied.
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
            // The phase moves with the direction, so the expected bytes have to come out whatever
            // the position of the ridges.
            w.phase = 0.3 * k;
            HrTemplate t = decode_hr(extract(plane_wave(kSide, kSide, w), kSide, kSide));
            ASSERT_TRUE(t);
            ASSERT_EQ(t->block_rows, kSide / 4);
            // Frequency is stored as 1024 over the period in pixels: a period of 9 gives 113.8, so
            // 114.
            const int frequency = int(std::lround(1024.0 / period));
            // The mask folds angles past a half turn: at k = 12 the sum is 5/4 pi, which gives 320
            // and then 64.
            const int orientation = int(std::lround((w.theta + kPi / 2) * 256 / kPi)) & 255;
            // A window starts 14 pixels before its 4-pixel block. Block 4 covers pixels 2 to 33
            // and block 7 covers 14 to 45, both inside 48; block 3 would start at -2 and block 8
            // would end at 49.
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
    // With equal pixels the variance is 0, and taking off the mean leaves a window of zeros, so
    // there is no spectral peak to accept. The 40 x 36 pixels make 10 x 9 blocks, the 90 visited
    // below.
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
    // One buffer serves every call here; its 17600 pixels cover the largest geometry, 16 x 1100.
    const std::vector<uint8_t> pixels(1100 * 16, 128);
    const pb_spectral_hr_extract_params defaults = default_hr_params();
    uint8_t *bytes = nullptr;
    // Non-zero at first, so the later check for 0 shows that a refusal clears the length.
    uint16_t length = 7;
    // Below three blocks; a grid of 275 block columns.
    EXPECT_EQ(pb_spectral_hr_extract_template(pixels.data(), 11, 40, &bytes, &length, nullptr, nullptr, &defaults),
              BAL_OUT_OF_RANGE);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(pb_spectral_hr_extract_template(pixels.data(), 16, 1100, &bytes, &length, nullptr, nullptr, &defaults),
              BAL_OUT_OF_RANGE);
    EXPECT_EQ(bytes, nullptr);
    // Applies one change to a fresh copy of the defaults, so a refusal can only come from that
    // change. All calls share bytes and length, so the buffer of a successful call has to be freed
    // before the next one overwrites the pointer.
    const auto with = [&](auto change) {
        pb_spectral_hr_extract_params p = defaults;
        change(p);
        return pb_spectral_hr_extract_template(pixels.data(), 16, 16, &bytes, &length, nullptr, nullptr, &p);
    };
    EXPECT_EQ(with([](auto &p) { p.block_size = 0; }), BAL_OUT_OF_RANGE);
    // Equal limits would make the divisor of the contrast scaling zero.
    EXPECT_EQ(with([](auto &p) { p.contrast_max = p.contrast_min; }), BAL_OUT_OF_RANGE);
    // The frequency byte of 1026 (1/256 pixel) would be (513 + 2^18) / 1026 = 256; 1027 gives 255.
    EXPECT_EQ(with([](auto &p) { p.min_wavelength = 1026; }), BAL_OUT_OF_RANGE);
    // (513 + 262144) / 1027 is 255 after truncation, the largest value the frequency byte can
    // hold.
    EXPECT_EQ(with([](auto &p) { p.min_wavelength = 1027; }), BAL_OK);
    lib_free(bytes);
    EXPECT_EQ(with([](auto &p) { p.group_size[4] = 0; }), BAL_OUT_OF_RANGE);
    // The speed variant halves the block size for the coherence, and 1 / 2 would leave blocks of 0
    // pixels.
    EXPECT_EQ(with([](auto &p) {
                  p.speed = 1;
                  p.block_size = 1;
              }),
              BAL_OUT_OF_RANGE);
    // The untouched defaults pass on the same 16 x 16 image, so the refusals above are not due to
    // its size.
    EXPECT_EQ(with([](auto &) {}), BAL_OK);
    lib_free(bytes);
}

// Known answers of the preferred size worked out by hand from the rule: the size at g, the
// smaller side up to a multiple of 12 and the other scaled with it, resolutions from the new
// size; kept within 8 dpi of g or of the new resolutions. The geometries are the sensors'
// 56 x 192, 160 x 160 and 112 x 88 (rows x columns).
TEST(SpectralHrExtract, PreferredSizesOfTheSensorGeometries) {
    // g is the working resolution set in the session. The next four fields are the image as given,
    // and the out_ fields are the resolutions and size expected back.
    struct Case {
        int g;
        uint16_t vres, hres, rows, cols;
        uint16_t out_vres, out_hres, out_rows, out_cols;
    };
    // The odd-looking dividends carry half the divisor, for rounding to nearest: 28325 is 56 * 500
    // + 325, and 31228 is 48 * 650 + 28. Each division then truncates, and each later step starts
    // from the already rounded size.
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
    // Scaling 200 x 150 to 112 x 84 multiplies lengths by 0.56, so the period becomes about 10
    // pixels, within the 6 to 16 tried in the plane wave test.
    w.wavelength = 18;
    const std::vector<uint8_t> pixels = plane_wave(200, 150, w);
    pb_image *image = pb_image_create(200, 150, 1000, 1000, pixels.data(), 0);
    ASSERT_NE(image, nullptr);
    pb_template *t = nullptr;
    // No session is passed, yet the grid checked below matches the last case of the size table,
    // which was worked out for g = 500.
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

    // A non-null marker that points to nothing. The refused call must replace it with null, and it
    // must never be deleted or read.
    t = reinterpret_cast<pb_template *>(1);
    EXPECT_EQ(spectral_hr_extractor.extract_template(nullptr, image, nullptr, PB_TEMPLATE_TYPE_SPECTRAL, &t),
              PB_RC_FAILED);
    EXPECT_EQ(t, nullptr);
    // One of the two resolutions is 0, which leaves no scale to work from in that direction.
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
    // Counts blocks whose coherence differs between the variants. If the speed flag were ignored,
    // all planes would agree and this would stay 0.
    int differ = 0;
    for (int k = 0; k < 256; ++k) {
        // These planes come from the full-size image in both variants, so they must agree exactly;
        // only plane 3, the coherence, may change.
        for (int plane : {0, 1, 2, 4, 5})
            EXPECT_EQ(normal->blocks[k].features[plane], quick->blocks[k].features[plane]) << k;
        differ += normal->blocks[k].features[PB_SPECTRAL_HR_COHERENCE] != quick->blocks[k].features[3];
    }
    EXPECT_GT(differ, 0);
    // Block (8, 8) of the 16 x 16 grid has its window at pixels 18 to 49 each way, so no padding
    // or border affects it.
    const pb_spectral_hr_block &centre = quick->blocks[8 * 16 + 8];
    EXPECT_GT(centre.features[PB_SPECTRAL_HR_COHERENCE], 128);
    EXPECT_GT(normal->blocks[8 * 16 + 8].features[PB_SPECTRAL_HR_COHERENCE], 128);
}

TEST(SpectralHrExtract, OutOfMemoryReleasesEverything) {
    WaveParams w;
    w.wavelength = 8;
    const std::vector<uint8_t> pixels = plane_wave(26, 30, w);  // padded both ways
    // Both values are needed because the speed variant takes another path to the coherence,
    // working on a halved copy of the image.
    for (int16_t speed : {0, 1}) {
        pb_spectral_hr_extract_params p = default_hr_params();
        p.speed = speed;
        for_each_allocation_failure([&](AllocHook &hook) {
            uint8_t *bytes = nullptr;
            uint16_t length = 0;
            const int32_t rc =
                pb_spectral_hr_extract_template(pixels.data(), 26, 30, &bytes, &length, nullptr, nullptr, &p);
            Owned owned(bytes);
            // One rule covers every run: if an allocation was refused, the result is BAL_NO_MEMORY
            // with a null pointer, otherwise success with a buffer. A refused allocation that
            // still ended in success would fail here.
            EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
            EXPECT_EQ(bytes == nullptr, hook.failures() > 0);
        });
    }
    // Made before the loop, so that its own allocations are not among those made to fail.
    pb_image *image = pb_image_create(26, 30, 500, 500, pixels.data(), 0);
    ASSERT_NE(image, nullptr);
    for_each_allocation_failure([&](AllocHook &hook) {
        pb_template *t = nullptr;
        const pb_rc rc = extract_spectral_hr(nullptr, image, nullptr, PB_TEMPLATE_TYPE_SPECTRAL_HR, &t);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(t == nullptr, hook.failures() > 0);
        // On the failing runs t is null here, so this line also calls the delete function with
        // null.
        pb_template_delete(t);
    });
    pb_image_delete(image);
}

namespace {

// The extraction written out plainly from its steps, one block at a time: the window's
// statistics over every pixel, the windowed block in integers, the full transform, the power
// and peak maps as arrays cleared for every block, the five best peaks and the first one that
// passes. Its template goes through the library's encoder (pinned by the codec's own tests),
// so the two extractions must give the same bytes.
Bytes plain_extract(const std::vector<uint8_t> &pixels, int rows, int cols, const pb_spectral_hr_extract_params &p) {
    // The rising half of a symmetric 32-point taper; w mirrors it, so w(0) and w(31) are 0, and
    // w(15) and w(16) are both 248.
    static const int half[16] = {0, 17, 33, 50, 66, 83, 99, 116, 132, 149, 165, 182, 198, 215, 231, 248};
    const auto w = [](int k) { return half[k < 16 ? k : 31 - k]; };
    const int B = p.block_size;
    uint8_t *image = nullptr;
    uint32_t R2 = 0, C2 = 0;
    int32_t row_offset = 0, col_offset = 0;
    // A non-zero result means the image could not be sized. The empty return is caught by the
    // caller's ASSERT_FALSE.
    if (bal_resize_block_size(pixels.data(), rows, cols, uint32_t(B), 0, &image, &R2, &C2, &row_offset, &col_offset))
        return {};
    Owned owned_image(image);
    const int R = int(R2) / B, W = int(C2) / B;
    // The column offset goes first here, while the sizing call above gives the row offset first.
    // Both are plain integers, so the compiler would not notice a swap.
    HrTemplate t(pb_spectral_hr_create_template(R, W, col_offset, row_offset));
    t->block_size = uint8_t(B);
    // Pixels of the window before the block. For B = 4 there are 14 on each side; for B = 5 the
    // division truncates to 13, leaving 14 after the block.
    const int f = (32 - B) / 2;
    // The window is real, so its spectrum is symmetric through the origin and 17 of the 32 columns
    // hold all of it. These buffers are reused, which works because every window element is
    // rewritten for each block.
    std::vector<int32_t> window(32 * 32), re(32 * 17), im(32 * 17);
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < W; ++j) {
            pb_spectral_hr_block &blk = t->blocks[i * W + j];
            const int y0 = i * B - f, x0 = j * B - f;
            const auto inside = [&](int y, int x) { return y >= 0 && y < int(R2) && x >= 0 && x < int(C2); };
            // Only pixels inside the image count, so at a border the statistics describe what is
            // really there and n drops below 1024.
            uint32_t n = 0, s = 0, s2 = 0;
            for (int y = y0; y < y0 + 32; ++y)
                for (int x = x0; x < x0 + 32; ++x)
                    if (inside(y, x)) {
                        const uint32_t v = image[y * int(C2) + x];
                        ++n;
                        s += v;
                        s2 += v * v;
                    }
            // The mean is kept in sixteenths to lose less in truncation. With 512 pixels of 0 and
            // 512 of 100: s = 51200, s2 = 5120000, 16 * s / n = 800, and (81920000 - 40960000) /
            // 1024 = 40000, which shifts down to 2500. Truncating the mean can only make the
            // subtracted term smaller, so the unsigned difference does not wrap.
            const uint32_t variance = n ? ((16 * s2 - s * (16 * s / n)) / n) >> 4 : 0;
            // A block skipped here keeps the state it was created with, apart from its coherence,
            // which is filled in for the whole grid at the end.
            if (int64_t(variance) < p.min_variance) continue;
            const int32_t mean = int32_t((s + n / 2) / n);
            // Pixels outside the image become 0, the same as a pixel at the mean. The division by
            // 16 truncates towards zero: -289 / 16 is -18, where a right shift would give -19 and
            // change the bytes.
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x)
                    window[y * 32 + x] =
                        inside(y0 + y, x0 + x) ? w(y) * w(x) * (image[(y0 + y) * int(C2) + x0 + x] - mean) / 16 : 0;
            pb_fftn2d32(window.data(), re.data(), im.data());

            // The power map has zero frequency at row 16, column 16. Only rows 8 to 25 and columns
            // 8 to 18 are filled; the rest stays 0.
            uint32_t P[32][20] = {};
            const auto power = [&](int u, int v) {
                const int64_t a = re[u * 17 + v], b = im[u * 17 + v];
                return uint32_t((a * a + b * b) >> 10);
            };
            // Transform row k lands in map row 16 - k, and row 31 - k, the negative frequency -(k
            // + 1), in map row 17 + k. Columns are mirrored in the same way.
            for (int k = 0; k <= 8; ++k)
                for (int c = 0; c <= 8; ++c) {
                    P[16 - k][16 - c] = power(k, c);
                    P[17 + k][16 - c] = power(31 - k, c);
                }
            // Fills the two columns right of the centre from the symmetry of a real signal's
            // spectrum: the point opposite (r, c) is (32 - r, 32 - c) and has equal power. The
            // neighbourhoods of peaks in column 16 need them.
            for (int k = 0; k <= 8; ++k) {
                P[16 + k][17] = P[16 - k][15];
                P[15 - k][17] = P[17 + k][15];
                P[16 + k][18] = P[16 - k][14];
                P[15 - k][18] = P[17 + k][14];
            }
            // Sums one half of the 17 x 17 square round the centre, so each symmetric pair counts
            // once and zero frequency is left out. T1 is an eighth of the sum and T2 a 128th: a
            // sum of 12800 gives 1600 and 100.
            uint32_t O = 0;
            for (int r = 8; r <= 24; ++r)
                for (int c = 8; c <= 15; ++c) O += P[r][c];
            for (int r = 8; r <= 15; ++r) O += P[r][16];
            const uint32_t T1 = O >> 3, T2 = O >> 7;
            int32_t Q[32][20] = {};
            // Peak sharpness, with weights 16 for the centre, -2 for the four neighbours, and -1
            // for the diagonals and for the points two steps away. They add up to 0, so even power
            // scores 0, while a lone value of 1000 scores 16000. Column 17 reads column 19, which
            // stays 0 but must exist, hence a width of 20.
            for (int r = 10; r <= 22; ++r)
                for (int c = 10; c <= 17; ++c) {
                    // Weak points keep Q at 0 and so can never become candidates, which must
                    // exceed the smallest of the five kept values.
                    if (P[r][c] <= T2) continue;
                    const int64_t q =
                        2 * (8 * int64_t{P[r][c]} - P[r - 1][c] - P[r + 1][c] - P[r][c - 1] - P[r][c + 1]) -
                        (int64_t{P[r - 1][c - 1]} + P[r - 1][c + 1] + P[r + 1][c - 1] + P[r + 1][c + 1]) -
                        (int64_t{P[r - 2][c]} + P[r + 2][c] + P[r][c - 2] + P[r][c + 2]);
                    // Keeps the low 32 bits and reads them as signed, so a result of 2^31 or more
                    // turns negative instead of being clamped.
                    Q[r][c] = int32_t(uint32_t(uint64_t(q)));  // 32-bit values
                }
            struct Entry {
                int32_t value;
                int r, c;
            } top[5] = {};
            // Visits half the plane only: column 16 stops at row 15, which leaves out the centre
            // and the mirror image of each peak.
            for (int r = 10; r <= 22; ++r)
                for (int c = 10; c <= (r <= 15 ? 16 : 15); ++c) {
                    // A candidate must beat the fifth value and be no smaller than any neighbour.
                    // Because equality is allowed, two equal adjacent points both qualify.
                    bool candidate = Q[r][c] > top[4].value;
                    for (int dr = -1; dr <= 1; ++dr)
                        for (int dc = -1; dc <= 1; ++dc) candidate = candidate && Q[r][c] >= Q[r + dr][c + dc];
                    if (!candidate) continue;
                    // Inserts in falling order, behind equal values, so the point scanned first
                    // wins a tie: adding 7 to 9, 7, 7, 2, 0 puts it fourth and drops the 0. The
                    // search for the place ends because the candidate is known to exceed top[4].
                    int at = 0;
                    while (!(Q[r][c] > top[at].value)) ++at;
                    for (int k = 4; k > at; --k) top[k] = top[k - 1];
                    top[at] = {Q[r][c], r, c};
                }
            struct Peak {
                uint8_t frequency, orientation, dominance, strength;
            };
            std::vector<Peak> accepted;
            for (int m = 0; m < 5; ++m) {
                const Entry &e = top[m];
                // Unused slots hold 0 and are passed over.
                if (e.value <= 0) continue;
                uint32_t S = 0;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) S += P[e.r + dr][e.c + dc];
                // Leaves the loop rather than trying the next peak: once one peak holds less than
                // an eighth of the power, the lower-ranked ones are not considered, even if their
                // own sum is larger.
                if (S < T1) break;
                // First moments of the 3 x 3 neighbourhood, right minus left and lower minus
                // upper. Divided by S they give the peak's offset from its grid point in fractions
                // of a step.
                int64_t mx = 0, my = 0;
                for (int d = -1; d <= 1; ++d) {
                    mx += int64_t{P[e.r + d][e.c + 1]} - P[e.r + d][e.c - 1];
                    my += int64_t{P[e.r + 1][e.c + d]} - P[e.r - 1][e.c + d];
                }
                // Scales the moments up before dividing, to keep precision. S is at least 1,
                // because a positive Q needs a power above T2.
                int sh = 30 - pb_log2_32(S);
                if (sh >= 0) {
                    mx *= int64_t{1} << sh;
                    my *= int64_t{1} << sh;
                }
                // S carries 12 bits less scaling than the moments, so the quotient is in 1/4096
                // step. With S = 1000, mx = 250 and sh = 21, S1 is 512000 and the offset 524288000
                // / 512000 = 1024, a quarter step.
                const int64_t S1 = sh > 11 ? int64_t{S} << (sh - 12) : int64_t{S} >> (12 - sh);
                const int64_t K = (e.c - 16) * 4096 + mx / S1, L = (e.r - 16) * 4096 + my / S1;
                const int64_t M = K * K + L * L;
                // Drops peaks within about 1.68 steps of zero frequency. It also keeps the square
                // root below away from 0 and the wavelength near 4864 at most, well inside 16
                // bits.
                if (M <= 47586034) continue;
                // A and D are M times the cosine and sine of twice the angle. Doubling makes
                // opposite points agree: (3, 1) and (-3, -1) both give A = 8, D = 6, M = 10.
                int64_t A = K * K - L * L, D = 2 * K * L;
                sh = 30 - pb_log2_32(uint32_t(M));
                if (sh >= 0) {
                    A *= int64_t{1} << sh;
                    D *= int64_t{1} << sh;
                }
                // Here the difference in scaling is 15 bits, so the quotients are sine and cosine
                // times 32768; the example above gives 19660 and 26214.
                const int64_t M1 = sh > 14 ? M << (sh - 15) : M >> (15 - sh);
                const uint8_t orientation = pb_atan2_(int32_t(D / M1), int32_t(A / M1));
                // Wavelength in 1/256 pixel: 2^25 is 32 pixels * 4096 * 256. A peak 4 steps out
                // has a root of 16384 and gives 2048, that is 8 pixels, and its frequency byte
                // becomes 263168 / 2048 = 128.
                const uint16_t lambda = uint16_t(0x2000000 / pb_sqrt_32(uint32_t(M)));
                // Unlike a weak peak, one outside the wavelength limits only loses its own turn,
                // and the next is tried.
                if (lambda < p.min_wavelength || lambda > p.max_wavelength) continue;
                // Dominance is the lead over the next-ranked peak, accepted or not: 1000 against
                // 250 gives 750 * 255 / 1000 = 191. Dropping 8 bits first keeps the product within
                // 32 bits. Strength saturates at 255 once the value reaches 2^25.
                const int32_t v8 = e.value >> 8, next = m < 4 ? top[m + 1].value >> 8 : 0;
                accepted.push_back({uint8_t(((lambda >> 1) + 0x40000) / lambda), orientation,
                                    uint8_t(v8 ? (v8 - next) * 255 / v8 : 0),
                                    uint8_t(e.value <= 0x1FFFFFF ? e.value >> 17 : 255)});
            }
            // Clamping first keeps the scaled contrast within 0 to 255: with limits 1000 and 3000,
            // a variance of 1500 gives 500 * 255 / 2000 = 63.
            const int32_t clamped =
                std::max<int32_t>(std::min<int32_t>(int32_t(variance), p.contrast_max), p.contrast_min);
            if (accepted.empty()) continue;
            blk.valid = 1;
            // Only the best-ranked accepted peak is stored. Feature 3 is missing here because the
            // coherence is measured over the whole image after this loop.
            blk.features[0] = accepted[0].orientation;
            blk.features[1] = accepted[0].frequency;
            blk.features[2] = accepted[0].dominance;
            blk.features[4] = accepted[0].strength;
            blk.features[5] = uint8_t((clamped - p.contrast_min) * 255 / (p.contrast_max - p.contrast_min));
        }
    std::vector<uint8_t> coherence(size_t(R * W));
    if (p.speed == 1) {
        const uint32_t hr = R2 / 2, hc = C2 / 2;
        std::vector<uint8_t> halved(hr * hc);
        // Takes every second pixel without averaging. The grid stays R x W because the block size
        // is halved along with the image.
        for (uint32_t y = 0; y < hr; ++y)
            for (uint32_t x = 0; x < hc; ++x) halved[y * hc + x] = image[2 * y * C2 + 2 * x];
        EXPECT_EQ(bal_ridge_orientation_coherence_scale(halved.data(), hr, hc, coherence.data(), nullptr, uint32_t(R),
                                                        uint32_t(W), uint32_t(B / 2), 0),
                  0);
    } else {
        EXPECT_EQ(bal_ridge_orientation_coherence_scale(image, R2, C2, coherence.data(), nullptr, uint32_t(R),
                                                        uint32_t(W), uint32_t(B), 1),
                  0);
    }
    // Written for invalid blocks too, so their coherence also takes part in the byte comparison.
    for (int k = 0; k < R * W; ++k) t->blocks[k].features[3] = coherence[size_t(k)];
    return encode_hr(t.get(), p);
}

}  // namespace

// The library's extraction against the plain form, byte for byte: dev-print crops of odd
// sizes (padded and cropped), noisy plane waves, noise, and parameters off the defaults
// (other block sizes and so other window starts, tighter wavelength and variance limits that
// skip peaks and blocks, contrast limits, the speed variant). Every plane is stored with 8 bits
// per block so that the stored bytes show each feature.
TEST(SpectralHrExtract, MatchesThePlainFormOfEveryStep) {
    struct Image {
        std::vector<uint8_t> pixels;
        int rows, cols;
    };
    std::vector<Image> images;
    for (const auto &[db, finger, top, left, rows, cols] : {std::tuple{"FVC2002_DB1_B", 102, 120, 90, 97, 86},
                                                            {"FVC2004_DB3_B", 105, 150, 100, 66, 83},
                                                            {"FVC2000_DB2_B", 103, 90, 80, 80, 80}}) {
        const std::string path = fvc_image_path(db, finger, 2);
        GreyImage g;
        // An image that is absent or unreadable is skipped without a failure; the four synthetic
        // images below are always compared.
        if (path.empty() || !read_pgm(path, g)) continue;
        Image im{std::vector<uint8_t>(size_t(rows * cols)), rows, cols};
        // The crop is copied without a bounds check, so top + rows and left + cols must stay
        // within the image that was read.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                im.pixels[size_t(y * cols + x)] = g.pixels[size_t((top + y) * g.cols + left + x)];
        images.push_back(std::move(im));
    }
    // Periods 5, 9 and 13 with sizes 46 x 42, 47 x 41 and 48 x 40, so the remainders differ from
    // image to image.
    for (int k = 0; k < 3; ++k) {
        WaveParams w;
        w.theta = 0.7 * k + 0.2;
        w.wavelength = 5 + 4 * k;
        w.noise_sigma = 25;
        w.seed = uint32_t(k + 1);
        images.push_back({plane_wave(46 + k, 42 - k, w), 46 + k, 42 - k});
    }
    images.push_back({uniform_noise(40, 44, 9), 40, 44});

    pb_spectral_hr_extract_params exact = default_hr_params();
    for (int k = 0; k < 6; ++k) {
        exact.max_bits[k] = 8;
        exact.group_size[k] = 1;
    }
    // Entry 0 keeps the default limits and block size; the other four each change some of them.
    std::vector<pb_spectral_hr_extract_params> params(5, exact);
    params[1].block_size = 5;
    // Limits of 6.25 and about 10.2 pixels: of the three waves, only the one with period 9 lies
    // between them, so the other two exercise the rejection of peaks.
    params[1].min_wavelength = 1600;
    params[1].max_wavelength = 2600;
    params[2].block_size = 3;
    // Equals a standard deviation of 20 grey levels.
    params[2].min_variance = 400;
    params[2].contrast_min = 1000;
    params[2].contrast_max = 3000;
    params[3].speed = 1;
    params[4].block_size = 6;
    // Block size 6 halves to 3, so the speed variant is also tried with an odd halved block.
    params[4].speed = 1;
    params[4].min_wavelength = 1100;
    int validity[2] = {};
    for (size_t n = 0; n < images.size(); ++n)
        for (size_t k = 0; k < params.size(); ++k) {
            const Image &im = images[n];
            const Bytes expected = plain_extract(im.pixels, im.rows, im.cols, params[k]);
            // Stops before decoding, since an empty result means that the plain form could not
            // size the image.
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(extract(im.pixels, im.rows, im.cols, params[k]), expected) << "image " << n << " params " << k;
            HrTemplate t = decode_hr(expected);
            for (int b = 0; b < t->block_rows * t->block_cols; ++b) ++validity[t->blocks[b].valid];
        }
    // Both kinds of block occur, so neither path is left untried.
    EXPECT_GT(validity[0], 100);
    // Indexed by the valid flag, which is 0 or 1. The counts come from the plain form's templates,
    // over all images and parameter sets.
    EXPECT_GT(validity[1], 1000);
}
