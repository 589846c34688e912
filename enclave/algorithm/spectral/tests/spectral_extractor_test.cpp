#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "../detail/spectral_cells.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_image.h"
#include "pb_session.h"
#include "pb_spectral_template.h"
#include "pb_template.h"
#include "spectral_extractor.h"
#include "spectral_test_handles.h"

using halvo::test::AllocHook;
using halvo::test::bytes_of;
using halvo::test::for_each_allocation_failure;
using halvo::test::Image;
using halvo::test::plane_wave;
using halvo::test::Session;
using halvo::test::Template;
using halvo::test::WaveParams;

namespace {

std::vector<uint8_t> wave(int rows, int cols, double theta, double wavelength) {
    WaveParams p;
    p.theta = theta;
    p.wavelength = wavelength;
    p.amplitude = 60;
    return plane_wave(rows, cols, p);
}

Image image_of(const std::vector<uint8_t> &pixels, int rows, int cols, uint16_t vres, uint16_t hres) {
    return Image(pb_image_create(uint16_t(rows), uint16_t(cols), vres, hres, pixels.data(), 0));
}

struct Extracted {
    pb_rc rc;
    Template t;
    pb_spectral_record record{};
};

Extracted extract(const pb_extractorI &extractor, pb_image *image, pb_session *session = nullptr) {
    Extracted e;
    pb_template *t = nullptr;
    e.rc = extractor.extract_template(session, image, nullptr, PB_TEMPLATE_TYPE_SPECTRAL, &t);
    e.t.reset(t);
    if (t) {
        EXPECT_EQ(pb_template_get_type(t), PB_TEMPLATE_TYPE_SPECTRAL);
        EXPECT_EQ(pb_spectral_record_unpack(pb_template_get_data(t), uint16_t(pb_template_get_data_size(t)), &e.record),
                  0);
    }
    return e;
}

// A work object whose grid the test writes by hand, every block row marked as measured.
struct HandGrid {
    std::vector<uint64_t> storage;  // 8-byte aligned
    spectral_stream_state *work = nullptr;

    HandGrid(int columns, int rows) {
        const uint16_t pixel_cols = uint16_t(columns * 6), pixel_rows = uint16_t(rows * 6);
        uint32_t size = 0;
        pb_spectral_extract_init_work(nullptr, 0, 0, pixel_cols, pixel_rows, 6, &size);
        storage.resize(size / 8 + 1);
        work = pb_spectral_extract_init_work(storage.data(), size, 0, pixel_cols, pixel_rows, 6, nullptr);
        EXPECT_NE(work, nullptr);
        work->block_row = work->block_rows;
    }
    uint8_t *cell(int r, int c) const { return work->cells + 3 * (r * work->block_columns + c); }
    void set(int r, int c, uint8_t orientation, uint8_t frequency, uint8_t contrast) const {
        uint8_t *p = cell(r, c);
        p[0] = orientation;
        p[1] = frequency;
        p[2] = contrast;
    }
    std::vector<uint8_t> finalize(uint8_t max_columns = 255, uint8_t max_rows = 255, uint8_t *quality = nullptr,
                                  uint32_t *area = nullptr) const {
        const uint8_t *record = nullptr;
        uint16_t length = 0;
        EXPECT_EQ(pb_spectral_extract_template_finalize(work, max_columns, max_rows, &record, &length, quality, area),
                  0);
        return std::vector<uint8_t>(record, record + length);
    }
};

// Record bytes built independently: header, the check byte, the cells, the quality byte.
std::vector<uint8_t> expected_record(uint8_t w, uint8_t h, const std::vector<uint8_t> &cells, uint8_t quality) {
    std::vector<uint8_t> r(10 + cells.size() + 1);
    const uint8_t header[10] = {0x5B, 0xDA, 0x02, 6, 0x00, 0xFA, w, h, 0, 0};
    std::copy(header, header + 10, r.begin());
    std::copy(cells.begin(), cells.end(), r.begin() + 10);
    r.back() = quality;
    uint8_t x = 0;
    for (uint8_t b : r) x ^= b;
    r[9] = x;
    return r;
}

}  // namespace

TEST(SpectralExtractWork, SizeAndRefusals) {
    struct Case {
        uint16_t cols, rows;
        int slice;
        uint8_t step;
        uint32_t size;  // 4 ceil(3 blocks / 4) + 1544 (+ 16 x cols in slice mode)
    };
    const Case cases[] = {
        {100, 100, 0, 6, 4 * 217 + 1544},  // 17 x 17 blocks: 867 cell bytes
        {100, 100, 1, 6, 4 * 217 + 1544 + 1600},
        {480, 480, 0, 6, 4 * 4800 + 1544},  // 80 x 80 blocks, the most
        {483, 10, 0, 6, 0},                 // (483 + 3) / 6 = 81 block columns
        {500, 500, 0, 6, 0},                // 83 x 83
        {100, 100, 0, 0, 0},                // no step
        {2, 2, 0, 6, 1544},                 // no block at all
    };
    for (const Case &c : cases) {
        uint32_t size = 7;
        EXPECT_EQ(pb_spectral_extract_init_work(nullptr, 0, c.slice, c.cols, c.rows, c.step, &size), nullptr);
        EXPECT_EQ(size, c.size) << c.cols << "x" << c.rows;
    }
    // A buffer one byte short is refused after the size is reported.
    std::vector<uint64_t> buffer(4000);
    uint32_t size = 0;
    EXPECT_EQ(pb_spectral_extract_init_work(buffer.data(), 4 * 217 + 1543, 0, 100, 100, 6, &size), nullptr);
    EXPECT_EQ(size, 4u * 217 + 1544);
    spectral_stream_state *w = pb_spectral_extract_init_work(buffer.data(), 4 * 217 + 1544, 0, 100, 100, 6, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->block_columns, 17);
    EXPECT_EQ(w->x0, -1);  // (100 - 102) / 2: the grid is centred
    // 99 x 93 pixels: 17 x 16 blocks, (99 - 102) / 2 and (93 - 96) / 2 truncate toward zero.
    spectral_stream_state *odd = pb_spectral_extract_init_work(buffer.data(), 4 * 204 + 1544, 0, 99, 93, 6, nullptr);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->x0, -1);
    EXPECT_EQ(odd->y0, -1);
    // Finalising before every block row is measured fails.
    EXPECT_EQ(pb_spectral_extract_template_finalize(w, 255, 255, nullptr, nullptr, nullptr, nullptr), 1);
}

// Plane waves: every cell holds the ridge normal (256 units per half turn) and 1024 / period
// (pixels at 500 dpi). Border cells see a clipped window, so only interior cells are checked.
TEST(SpectralExtractor, PlaneWavesGiveTheirDirectionAndFrequency) {
    struct Case {
        double theta;  // ridge direction, radians
        double wavelength;
        int orientation;
    };
    const Case cases[] = {
        {0, 9, 128},             // horizontal ridges: the normal points down the rows
        {M_PI / 2, 9, 0},        // vertical ridges
        {M_PI / 4, 9, 192},      // normal at 135 degrees
        {M_PI / 6, 7, 171},      // normal at 120 degrees: 170.7
        {2 * M_PI / 3, 12, 43},  // normal at 30 degrees: 42.7
        {0.3, 14, 152},          // normal at 107.2 degrees: 152.4
    };
    for (const Case &c : cases) {
        const int n = 160;
        Image image = image_of(wave(n, n, c.theta, c.wavelength), n, n, 500, 500);
        Extracted e = extract(spectral_extractor, image.get());
        ASSERT_EQ(e.rc, PB_RC_OK);
        ASSERT_EQ(e.record.columns, 13);  // 80 pixels at 250 dpi: (80 + 3) / 6 blocks
        ASSERT_EQ(e.record.rows, 13);
        EXPECT_EQ(e.record.cell_size, 6);
        EXPECT_EQ(e.record.resolution, 250);
        EXPECT_EQ(e.record.quality, 100);
        const double frequency = 1024 / c.wavelength;
        for (int r = 1; r < 12; ++r)
            for (int col = 1; col < 12; ++col) {
                const uint8_t *cell = e.record.cells + 2 * (r * 13 + col);
                EXPECT_LE(std::abs(int8_t(uint8_t(cell[0] - c.orientation))), 2) << c.theta << " " << r << "," << col;
                EXPECT_LE(std::abs(cell[1] - frequency), 3) << c.wavelength << " " << r << "," << col;
            }
    }
}

// Fed in slices of any height at 250 dpi, the slice extractor measures exactly what the
// whole-image extractor measures.
TEST(SpectralExtractor, SlicesAt250DpiGiveTheWholeImageRecord) {
    const int rows = 150, cols = 110;
    std::vector<uint8_t> pixels = wave(rows, cols, 0.7, 5);
    for (int i = 0; i < rows * cols; i += 7) pixels[i] = uint8_t(pixels[i] / 2);  // something irregular
    Image image = image_of(pixels, rows, cols, 250, 250);
    Session session(pb_session_create());
    const Extracted whole = extract(spectral_extractor, image.get());
    ASSERT_EQ(whole.rc, PB_RC_OK);
    for (int slice : {1, 5, 16, 17, 96, 200}) {
        pb_session_set_int(session.get(), "slice_rows", slice);
        const Extracted sliced = extract(spectral_slice_extractor, image.get(), session.get());
        ASSERT_EQ(sliced.rc, PB_RC_OK) << slice;
        EXPECT_EQ(bytes_of(sliced.t.get()), bytes_of(whole.t.get())) << "slice rows " << slice;
    }
}

// At 500 dpi the slices are halved one by one; the grid is the same and the cells agree.
TEST(SpectralExtractor, SlicesAt500DpiAreRescaledPerSlice) {
    const int n = 200;
    Image image = image_of(wave(n, n, 1.1, 10), n, n, 503, 503);  // 491..509 counts as 500
    const Extracted whole = extract(spectral_extractor, image.get());
    const Extracted sliced = extract(spectral_slice_extractor, image.get());
    ASSERT_EQ(whole.rc, PB_RC_OK);
    ASSERT_EQ(sliced.rc, PB_RC_OK);
    ASSERT_EQ(sliced.record.columns, 17);  // 100 pixels at 250 dpi
    ASSERT_EQ(sliced.record.rows, 17);
    for (int i = 18; i < 17 * 16; ++i) {
        if (i % 17 == 0 || i % 17 == 16) continue;
        EXPECT_LE(std::abs(int8_t(uint8_t(sliced.record.cells[2 * i] - whole.record.cells[2 * i]))), 2) << i;
        EXPECT_LE(std::abs(sliced.record.cells[2 * i + 1] - whole.record.cells[2 * i + 1]), 3) << i;
    }
}

TEST(SpectralExtractor, ResolutionHandling) {
    // 100 x 100 at 500 dpi is measured as 50 x 50 at 250 dpi (8 x 8 cells); at 255 dpi as it is
    // (17 x 17).
    const std::vector<uint8_t> pixels = wave(100, 100, 0.4, 9);
    Image at500 = image_of(pixels, 100, 100, 500, 500);
    Image at255 = image_of(pixels, 100, 100, 255, 255);
    EXPECT_EQ(extract(spectral_extractor, at500.get()).record.columns, 8);
    EXPECT_EQ(extract(spectral_extractor, at255.get()).record.columns, 17);

    // 500 x 500 pixels at 250 dpi need 83 block rows and columns.
    const std::vector<uint8_t> large(500 * 500, 128);
    Image big = image_of(large, 500, 500, 250, 250);
    EXPECT_EQ(extract(spectral_extractor, big.get()).rc, 4);
    EXPECT_EQ(extract(spectral_slice_extractor, big.get()).rc, 4);

    // Refusals: another template type, a zero resolution, unequal resolutions for slices.
    pb_template *t = reinterpret_cast<pb_template *>(1);
    EXPECT_EQ(spectral_extract_template(nullptr, at500.get(), nullptr, 67, &t), PB_RC_FAILED);
    EXPECT_EQ(t, nullptr);
    Image zero = image_of(pixels, 100, 100, 0, 500);
    EXPECT_EQ(extract(spectral_extractor, zero.get()).rc, PB_RC_FAILED);
    EXPECT_EQ(extract(spectral_slice_extractor, zero.get()).rc, PB_RC_FAILED);
    Image unequal = image_of(pixels, 100, 100, 500, 508);
    EXPECT_EQ(extract(spectral_slice_extractor, unequal.get()).rc, PB_RC_FAILED);
    EXPECT_EQ(extract(spectral_extractor, unequal.get()).rc, PB_RC_OK);
    EXPECT_EQ(spectral_extract_template(nullptr, nullptr, nullptr, 66, &t), PB_RC_BAD_ARGUMENT);
}

// A flat image has no cell with contrast: no valid cell, an empty grid, quality and area 0.
TEST(SpectralExtractor, FlatImageGivesAnEmptyRecord) {
    const std::vector<uint8_t> flat(120 * 90, 140);
    Image image = image_of(flat, 120, 90, 250, 250);
    Session session(pb_session_create());
    pb_session_set_int(session.get(), PB_SPECTRAL_KEY_AREA, 99);
    pb_session_set_int(session.get(), PB_SPECTRAL_KEY_QUALITY, 99);
    const Extracted e = extract(spectral_extractor, image.get(), session.get());
    ASSERT_EQ(e.rc, PB_RC_OK);
    EXPECT_EQ(bytes_of(e.t.get()), expected_record(0, 0, {}, 0));
    EXPECT_EQ(pb_extractor_spectral_area(session.get()), 0);
    EXPECT_EQ(pb_slice_extractor_spectral_quality(session.get()), 0);
}

// The session values: the record's quality, and the smaller of the record's area and the
// image's own (rows x (250000 / dpi) x cols / 388 / dpi).
TEST(SpectralExtractor, SessionValuesUnderBothNames) {
    const int n = 160;
    Image image = image_of(wave(n, n, 2.0, 8), n, n, 500, 500);
    Session session(pb_session_create());
    const Extracted e = extract(spectral_extractor, image.get(), session.get());
    ASSERT_EQ(e.rc, PB_RC_OK);
    // 169 valid cells: floor(9 x 169 / 97) x 4 = 60; the image: 160 x 500 x 160 / 388 / 500 = 65.
    EXPECT_EQ(pb_extractor_spectral_area(session.get()), 60);
    EXPECT_EQ(pb_slice_extractor_spectral_area(session.get()), 60);
    EXPECT_EQ(pb_extractor_spectral_quality(session.get()), e.record.quality);
    EXPECT_EQ(pb_slice_extractor_spectral_quality(session.get()), e.record.quality);
    EXPECT_EQ(pb_extractor_spectral_area(nullptr), pb_session_get_int(nullptr, "spectral.area", 0));

    // A small image at 500 dpi: its own area is the smaller one (30 x 500 x 200 / 388 / 500 = 15).
    Image strip = image_of(wave(30, 200, 0.0, 8), 30, 200, 500, 500);
    ASSERT_EQ(extract(spectral_extractor, strip.get(), session.get()).rc, PB_RC_OK);
    EXPECT_LE(pb_extractor_spectral_area(session.get()), 15);
}

// The image area's product overflows 32 bits long before its quotient does: 200 x 1000 x
// 21475 = 4 295 000 000 wraps to 32 704, which would give 0 square millimetres.
TEST(SpectralCells, ImageAreaIsComputedIn64Bits) {
    EXPECT_EQ(halvo::spectral::image_area_mm2(200, 21475, 250), 4295000000ull / 388 / 250);
    EXPECT_EQ(halvo::spectral::image_area_mm2(374, 388, 500), 374u);
    EXPECT_EQ(halvo::spectral::image_area_mm2(65535, 65535, 1), 65535ull * 250000 * 65535 / 388);
    EXPECT_EQ(halvo::spectral::image_area_mm2(100, 100, 0), 0u);
}

TEST(SpectralCells, ContrastOfAWindow) {
    // 4 pixels 10, 10, 20, 20: variance 25 = (16 x 1000 - 60 x (16 x 60 / 4)) / 4 / 16.
    EXPECT_EQ(halvo::spectral::block_contrast(4, 60, 1000), 25u);
    EXPECT_EQ(halvo::spectral::block_contrast(256, 256 * 7, 256 * 49), 0u);
    EXPECT_EQ(halvo::spectral::block_contrast(0, 0, 0), 0u);  // no pixel: no division
}

namespace {

// A power array as fftn2d8rw_spectrum lays it out, with bins set by (vertical u, horizontal v).
struct Power {
    int32_t p[16 * 22] = {};
    void set(int u, int v, int32_t value) { p[((u + 8) & 15) * 22 + v] = value; }
};

}  // namespace

TEST(SpectralCells, PeakOfASpectrum) {
    using halvo::spectral::analyse_spectrum;
    {
        // One bin at horizontal frequency 4: orientation 0, radius 4 bins, frequency 128.
        Power s;
        s.set(0, 4, 1000);
        const auto cell = analyse_spectrum(s.p);
        EXPECT_EQ(cell.orientation, 0);
        EXPECT_EQ(cell.frequency, 128);
        EXPECT_EQ(cell.ratio_log2, 0);  // all the band's energy in the peak
    }
    {
        // Vertical frequency 3, with the conjugate bin's neighbour across v = 0 (stored as
        // (-3, 1)) equal to the one at (3, 1): the centroid stays on the axis at 3 bins.
        Power s;
        s.set(3, 0, 800);
        s.set(-3, 0, 800);  // a real block's spectrum is symmetric along v = 0
        s.set(3, 1, 100);
        s.set(-3, 1, 100);
        const auto cell = analyse_spectrum(s.p);
        EXPECT_EQ(cell.orientation, 128);  // a quarter turn of the doubled angle
        EXPECT_EQ(cell.frequency, 96);
    }
    {
        // Two peaks: the stronger wins.
        Power s;
        s.set(0, 5, 300);
        s.set(-4, 2, 900);
        const auto cell = analyse_spectrum(s.p);
        // (-4, 2): radius sqrt(20) bins = frequency 143; direction atan2(-4, 2) doubled.
        EXPECT_EQ(cell.frequency, 143);
        const int expected = int(std::lround(std::atan2(-16.0, -12.0) / (2 * M_PI) * 256));
        EXPECT_LE(std::abs(int8_t(uint8_t(cell.orientation - expected))), 1);  // pb_atan2_ is within one unit
    }
    {
        // The bins next to the origin are never a peak, but they count in the total energy and
        // in the centroid: (1, 1) at 3000 leaves (0, 3) at 600 above an eighth of the total,
        // at 5000 it does not.
        Power s;
        s.set(1, 1, 3000);
        s.set(0, 3, 600);
        EXPECT_EQ(analyse_spectrum(s.p).frequency, 96);
        s.set(1, 1, 5000);
        EXPECT_EQ(analyse_spectrum(s.p).frequency, 0);
        // A coarse peak at (0, 2) with (0, 1) beside it: centroid 1.75 bins, frequency
        // (3584 x 250 / 500 + 16) / 32 = 56.
        Power coarse;
        coarse.set(0, 2, 900);
        coarse.set(0, 1, 300);
        EXPECT_EQ(analyse_spectrum(coarse.p).frequency, 56);
    }
    {
        // Centroid 161 / 64 bins from (0, 2) at 310 and (0, 3) at 330 (the sharpened peak):
        // 2048 x 1610 / 640 = 5152, frequency (5152 x 250 / 500 + 16) / 32 = 2592 / 32 = 81, the
        // half rounding upward. Eight bins of 50 along v = 6 bring the total to 1040:
        // floor(log2((1040 + 320) / 640)) = 1.
        Power s;
        s.set(0, 2, 310);
        s.set(0, 3, 330);
        for (int u : {-6, -5, -4, -3, 3, 4, 5, 6}) s.set(u, 6, 50);
        const auto cell = analyse_spectrum(s.p);
        EXPECT_EQ(cell.frequency, 81);
        EXPECT_EQ(cell.orientation, 0);
        EXPECT_EQ(cell.ratio_log2, 1);
    }
    {
        // A peak holding exactly an eighth of the total is kept: (0, 3) at 100 against 700 more
        // spread along v = 6 and at (6, 5); floor(log2((800 + 50) / 100)) = 3.
        Power s;
        s.set(0, 3, 100);
        for (int u = -6; u <= 6; ++u) s.set(u, 6, 50);
        s.set(6, 5, 50);
        const auto cell = analyse_spectrum(s.p);
        EXPECT_EQ(cell.frequency, 96);
        EXPECT_EQ(cell.ratio_log2, 3);
    }
    {
        // Energy spread evenly over the band: no bin holds an eighth of it.
        Power s;
        for (int u = -6; u <= 6; ++u)
            for (int v = 0; v <= 6; ++v) s.set(u, v, 50);
        EXPECT_EQ(analyse_spectrum(s.p).frequency, 0);
    }
    {
        // No energy at all, or only next to the origin: no peak, no division by zero.
        Power zero;
        EXPECT_EQ(analyse_spectrum(zero.p).frequency, 0);
        Power low;
        low.set(0, 0, 5000);
        low.set(1, 1, 4000);
        low.set(-1, 1, 4000);
        low.set(1, 0, 3000);
        EXPECT_EQ(analyse_spectrum(low.p).frequency, 0);
    }
}

// Contrast threshold in eighths, worked by hand for contrasts 45 (x4), 66 (x2), 180 (x8):
// mean 1752 / 14 -> 8 x mean = 1001, T = 500; classes {45} / {66, 180}: T' = (4 x 360 +
// 1257) / 5 = 539; classes {45, 66} / {180}: T' = (4 x 416 + 1440) / 5 = 620; unchanged
// after that, so T = 620.
// The low class counts 32 x its mean, taken from its sum: contrasts 1 (x2), 2 (x1), 101 (x3):
// 8 x mean = 8 x 307 / 6 = 409, T = 204; classes {1, 1, 2} / {101 x 3} (8 k < 204): T' =
// (32 x 4 / 3 + 8 x 303 / 3) / 5 = (42 + 808) / 5 = 170; the classes stand, T' = 170 again.
// (Four times the low class's mean in eighths, 4 x 10, would give 848 / 5 = 169.)
TEST(SpectralCells, ContrastThresholdLowClassMean) {
    uint32_t histogram[256] = {};
    histogram[1] = 2;
    histogram[2] = 1;
    histogram[101] = 3;
    EXPECT_EQ(halvo::spectral::contrast_threshold(histogram, 32), 170u);
}

TEST(SpectralCells, ContrastThresholdIterationAndItsCap) {
    uint32_t histogram[256] = {};
    histogram[45] = 4;
    histogram[66] = 2;
    histogram[180] = 8;
    EXPECT_EQ(halvo::spectral::contrast_threshold(histogram, 32), 620u);
    EXPECT_EQ(halvo::spectral::contrast_threshold(histogram, 1), 539u);  // the last value kept
    EXPECT_EQ(halvo::spectral::contrast_threshold(histogram, 0), 500u);
    uint32_t empty[256] = {};
    EXPECT_EQ(halvo::spectral::contrast_threshold(empty, 32), 0u);
}

// The finaliser on a hand-made 4 x 4 grid with the contrasts above: the cells of contrast 45
// and 66 (8 k < 620) lose their peaks, the rows left without valid cells are cropped.
TEST(SpectralFinalize, ContrastThresholdQualityAreaAndCrop) {
    HandGrid g(4, 4);
    const uint8_t contrast[4][4] = {{180, 180, 180, 180}, {180, 180, 180, 180}, {66, 66, 45, 45}, {45, 45, 0, 0}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) g.set(r, c, uint8_t(10 * r + c), contrast[r][c] ? 100 : 0, contrast[r][c]);
    g.work->ratio_sum = 14;  // one per valid cell: quality 100 - min(300, 100) / 3 = 67
    uint8_t quality = 0;
    uint32_t area = 7;
    const std::vector<uint8_t> record = g.finalize(255, 255, &quality, &area);
    EXPECT_EQ(quality, 67);
    EXPECT_EQ(area, 0u);  // 8 cells: floor(72 / 97) x 4
    EXPECT_EQ(record, expected_record(4, 2, {0, 100, 1, 100, 2, 100, 3, 100, 10, 100, 11, 100, 12, 100, 13, 100}, 67));
    // A second call hands out the same record.
    EXPECT_EQ(g.finalize(), record);
}

// Consistency: m = floor(100 (f + valid neighbours) / (1 + their number)); a cell goes when
// |100 f - m| > 2400 or it has no valid neighbour. 130 among four 100s: |13000 - 10600| =
// 2400 stays; 131: |13100 - 10620| = 2480 goes. The neighbours are judged on the values from
// before the filter.
TEST(SpectralFinalize, ConsistencyFilter) {
    for (const auto &[centre, kept] : {std::pair{130, true}, std::pair{131, false}}) {
        HandGrid g(5, 5);
        for (int r = 1; r <= 3; ++r)
            for (int c = 1; c <= 3; ++c) g.set(r, c, 9, (r == 2 && c == 2) ? uint8_t(centre) : 100, 200);
        g.set(0, 4, 9, 100, 200);  // isolated: goes
        const std::vector<uint8_t> record = g.finalize();
        ASSERT_EQ(record[6], 3);  // cropped to the 3 x 3 block either way
        ASSERT_EQ(record[7], 3);
        EXPECT_EQ(record[10 + 2 * 4 + 1], kept ? centre : 0) << centre;
        // The centre's neighbours stay: their neighbourhood means lie within 24 of 100.
        EXPECT_EQ(record[10 + 2 * 1 + 1], 100);
    }
}

// The crop rules are tried in order, rows before columns, so that rows are cut by their counts
// over all columns. A 2 x 2 grid with cells (0, 0), (1, 0), (1, 1) valid, at most 1 x 1: row 0
// (1 valid) has fewer than row 1 (2) and goes; of the columns of row 1 (1 valid each) the last
// goes on the tie: cell (1, 0) is left. Cutting columns first would leave cell (0, 0).
// With 4 as the mean log peak ratio, the quality is 100 - min(300, 400) / 3 = 0.
TEST(SpectralFinalize, CropRowsFirstAndQualityFloor) {
    HandGrid g(2, 2);
    g.set(0, 0, 10, 100, 200);
    g.set(1, 0, 20, 100, 200);
    g.set(1, 1, 30, 100, 200);
    g.work->ratio_sum = 12;
    uint8_t quality = 99;
    EXPECT_EQ(g.finalize(1, 1, &quality), expected_record(1, 1, {20, 100}, 0));
    EXPECT_EQ(quality, 0);
}

// Cropping to a maximum size drops the end with fewer valid cells (the last one on a tie);
// a grid without valid cells ends with no rows and no columns.
TEST(SpectralFinalize, CropToMaximumAndEmptyGrid) {
    HandGrid g(4, 3);
    // Row 0: 4 valid, row 1: 4 valid, row 2: 2 valid (columns 0 and 1).
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            if (r < 2 || c < 2) g.set(r, c, uint8_t(r * 4 + c), 100, 200);
    const std::vector<uint8_t> two_rows = g.finalize(255, 2);
    EXPECT_EQ(two_rows, expected_record(4, 2, {0, 100, 1, 100, 2, 100, 3, 100, 4, 100, 5, 100, 6, 100, 7, 100},
                                        100));  // no peak ratio counted: quality 100

    HandGrid h(4, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            if (r < 2 || c < 2) h.set(r, c, uint8_t(r * 4 + c), 100, 200);
    // Three columns at most: column 3 (2 valid) has fewer than column 0 (3 valid).
    const std::vector<uint8_t> three_cols = h.finalize(3, 255);
    EXPECT_EQ(three_cols,
              expected_record(3, 3, {0, 100, 1, 100, 2, 100, 4, 100, 5, 100, 6, 100, 8, 100, 9, 100, 0, 0}, 100));

    HandGrid empty(6, 5);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c) empty.set(r, c, 77, 0, 200);  // orientation without frequency
    EXPECT_EQ(empty.finalize(), expected_record(0, 0, {}, 0));
}

TEST(SpectralExtractor, PreferredSize) {
    struct Case {
        uint16_t vres, hres, rows, cols;
        uint16_t ovres, ohres, orows, ocols;
    };
    const Case cases[] = {
        {508, 508, 400, 300, 250, 250, 196, 147},  // truncated
        {255, 255, 400, 300, 255, 255, 400, 300},  // within 9 of 250: as it is
        {241, 259, 400, 300, 241, 259, 400, 300},
        {250, 500, 400, 300, 250, 250, 400, 150},  // either resolution off: both become 250
        {0, 500, 400, 300, 0, 500, 400, 300},      // no resolution: nothing to scale by
    };
    for (const Case &c : cases)
        for (const pb_extractorI *x : {&spectral_extractor, &spectral_slice_extractor}) {
            uint16_t v, h, r, col;
            x->pref_idim(nullptr, c.vres, c.hres, c.rows, c.cols, &v, &h, &r, &col);
            EXPECT_EQ(v, c.ovres);
            EXPECT_EQ(h, c.ohres);
            EXPECT_EQ(r, c.orows);
            EXPECT_EQ(col, c.ocols);
        }
    EXPECT_EQ(pb_spectral_get_dpi(), 250);
}

TEST(SpectralExtractor, ImageSizeOfARecord) {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> record = expected_record(20, 30, std::vector<uint8_t>(2 * 600, 1), 50);
    EXPECT_EQ(pb_spectral_to_idim(record.data(), uint16_t(record.size()), &w, &h), 0);
    EXPECT_EQ(w, 240u);
    EXPECT_EQ(h, 360u);
    record[4] = record[5] = 0;  // resolution 0: the defaults stand
    EXPECT_EQ(pb_spectral_to_idim(record.data(), uint16_t(record.size()), &w, &h), 0);
    EXPECT_EQ(w, 192u);
    EXPECT_EQ(h, 192u);
    EXPECT_EQ(pb_spectral_to_idim(record.data(), 9, &w, &h), 4);
    record[2] = 3;
    w = h = 0;
    EXPECT_EQ(pb_spectral_to_idim(record.data(), uint16_t(record.size()), &w, &h), 13);
    EXPECT_EQ(w, 192u);
    EXPECT_EQ(h, 192u);
}

TEST(SpectralExtractorMemory, EveryAllocationFailureGivesNoTemplate) {
    Session session(pb_session_create());
    // The keys exist beforehand, so that publishing them allocates nothing.
    pb_session_set_int(session.get(), PB_SPECTRAL_KEY_AREA, 0);
    pb_session_set_int(session.get(), PB_SPECTRAL_KEY_QUALITY, 0);
    pb_session_set_int(session.get(), "slice_rows", 20);
    const std::vector<uint8_t> pixels = wave(90, 70, 0.5, 9);
    for (const pb_extractorI *x : {&spectral_extractor, &spectral_slice_extractor}) {
        Image image = image_of(pixels, 90, 70, 400, 400);  // rescaled
        const Extracted reference = extract(*x, image.get(), session.get());
        ASSERT_EQ(reference.rc, PB_RC_OK);
        // The resampler's own scratch is optional (it falls back to a direct form with the same
        // pixels); every other allocation failing gives 9 and no template.
        int refused = 0;
        for_each_allocation_failure([&](AllocHook &hook) {
            pb_template *t = nullptr;
            const pb_rc rc = x->extract_template(session.get(), image.get(), nullptr, 66, &t);
            if (rc == PB_RC_OK) {
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(bytes_of(t), bytes_of(reference.t.get()));
            } else {
                EXPECT_GT(hook.failures(), 0);
                EXPECT_EQ(rc, PB_RC_NO_MEMORY);
                EXPECT_EQ(t, nullptr);
                refused++;
            }
            pb_template_delete(t);
        });
        // Scaled copy or slice buffers, the work buffer and the template at least.
        EXPECT_GE(refused, 3);
    }
}
