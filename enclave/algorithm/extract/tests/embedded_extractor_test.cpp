// The embedded extractors' settings, type table, working geometry and preferred sizes, worked
// out by hand from the rules they follow.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bal_extract_template.h"
#include "embedded_extractor.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "halvo_test_handles.h"
#include "pb_image.h"
#include "pb_iso19794.h"
#include "pb_session.h"
#include "pb_slice_extractor.h"
#include "pb_template.h"

namespace {

using Session = halvo::test::SessionHandle;
using Image = halvo::test::ImageHandle;

constexpr uint16_t kFull = 0, kSpeed = BAL_EXTRACT_SPEED, kHalf = BAL_EXTRACT_HALF_RESOLUTION;

}  // namespace

// "pb.minutiae_order": bits 2 to 4 the key, bits 0 to 1 equal to 2 descending; 0 and keys 0,
// 5, 6, 7 give 21. "pb.max_minutiae": its low byte.
TEST(EmbeddedSettings, OrderCodeAndMaximumFromTheSession) {
    Session session(pb_session_create());
    EXPECT_EQ(embedded_minutiae_order(session.get()), 21);
    EXPECT_EQ(embedded_max_minutiae(session.get()), 64);
    EXPECT_EQ(embedded_minutiae_order(nullptr), 21);
    const std::pair<int32_t, int> orders[] = {
        {0, 21}, {4, 1},   {6, 17}, {5, 1},  {7, 1},   {8, 2},   {10, 18}, {12, 3}, {14, 19},
        {16, 4}, {18, 20}, {1, 21}, {2, 21}, {20, 21}, {22, 21}, {28, 21}, {36, 1}, {-2, 21},
    };
    for (const auto &[setting, want] : orders) {
        ASSERT_EQ(pb_session_set_int(session.get(), "pb.minutiae_order", setting), PB_RC_OK);
        EXPECT_EQ(embedded_minutiae_order(session.get()), want) << setting;
    }
    const std::pair<int32_t, int> maxima[] = {{64, 64}, {255, 255}, {256, 0}, {300, 44}, {-1, 255}, {0, 0}};
    for (const auto &[setting, want] : maxima) {
        ASSERT_EQ(pb_session_set_int(session.get(), "pb.max_minutiae", setting), PB_RC_OK);
        EXPECT_EQ(embedded_max_minutiae(session.get()), want) << setting;
    }
}

TEST(EmbeddedTypes, TableOfAcceptedTypes) {
    struct Row {
        uint32_t type;
        int32_t result;
        uint8_t format;
        uint16_t flags;
    };
    const Row rows[] = {
        {1, 1, 1, 0x0400}, {2, 2, 2, 0x0400},   {3, 3, 3, 0x0400},   {4, 1, 1, 0},
        {5, 2, 2, 0},      {6, 3, 3, 0},        {67, 67, 2, 0x0430}, {72, 72, 2, 0x0630},
        {73, 67, 4, 0},    {74, 67, 2, 0x04B0}, {75, 72, 2, 0x06B0},
    };
    for (const Row &r : rows) {
        const embedded_template_type *e = embedded_find_template_type(r.type);
        ASSERT_NE(e, nullptr) << r.type;
        EXPECT_EQ(e->result_type, r.result) << r.type;
        EXPECT_EQ(e->format, r.format) << r.type;
        EXPECT_EQ(e->flags, r.flags) << r.type;
    }
    for (uint32_t type : {0u, 7u, 66u, 71u, 76u, 77u, 78u, 80u, 84u, 0x10001u})
        EXPECT_EQ(embedded_find_template_type(type), nullptr) << type;
}

// An unknown type is refused before anything is read or allocated, by every table.
TEST(EmbeddedTypes, UnknownTypeAllocatesNothing) {
    Session session(pb_session_create());
    std::vector<uint8_t> pixels(160 * 160, 128);
    Image image(pb_image_create(160, 160, 500, 500, pixels.data(), 0));
    for (const pb_extractorI *table : {&embedded_extractor, &embedded_speed_extractor, &embedded_speedmem_extractor}) {
        halvo::test::AllocHook hook;
        pb_template *t = reinterpret_cast<pb_template *>(&hook);
        EXPECT_EQ(table->extract_template(session.get(), image.get(), nullptr, 66, &t), PB_RC_FAILED);
        EXPECT_EQ(t, reinterpret_cast<pb_template *>(&hook));
        EXPECT_EQ(hook.allocations(), 0);
    }
    EXPECT_NE(pb_image_get_pixels(image.get()), nullptr);
}

// The rescale rule on the sensor geometries (rows x columns) at 500 dpi, worked out by hand.
// Full and speed mode: target v = dpi, blocks of 12, tolerance 8; half resolution: v = dpi / 2,
// blocks of 6, tolerance 4. E.g. 88 x 112 at 650: (650 x 88 + 250) / 500 = 114 rows and 146
// columns; the rows (the smaller side) go up to 120, the columns follow as (112 x 120 + 44) /
// 88 = 153; resolutions (500 x 120 + 44) / 88 = 682 and (500 x 153 + 56) / 112 = 683, both
// more than 8 from 500, so the image becomes 120 x 153 at 683 dpi.
TEST(EmbeddedGeometry, RescaleRuleOnTheSensorGeometries) {
    struct Case {
        uint16_t rows, cols;
        int32_t dpi;
        uint16_t mode;
        int32_t rescale;
        uint16_t new_rows, new_cols, resolution;
    };
    const Case cases[] = {
        // dpi 500 at full scale: the image is already there.
        {160, 160, 500, kFull, 0, 160, 160, 500},  {88, 112, 500, kFull, 0, 88, 112, 500},
        {192, 56, 500, kSpeed, 0, 192, 56, 500},   {160, 160, 650, kFull, 1, 216, 216, 675},
        {88, 112, 650, kFull, 1, 120, 153, 683},   {192, 56, 650, kFull, 1, 288, 84, 750},
        {160, 160, 650, kSpeed, 1, 216, 216, 675}, {88, 112, 650, kSpeed, 1, 120, 153, 683},
        {192, 56, 650, kSpeed, 1, 288, 84, 750},   {160, 160, 500, kHalf, 1, 84, 84, 263},
        {88, 112, 500, kHalf, 1, 48, 61, 272},     {192, 56, 500, kHalf, 1, 103, 30, 268},
        {160, 160, 650, kHalf, 1, 108, 108, 338},  {88, 112, 650, kHalf, 1, 60, 76, 339},
        {192, 56, 650, kHalf, 1, 123, 36, 321},
    };
    for (const Case &c : cases) {
        embedded_geometry g{};
        ASSERT_EQ(embedded_working_geometry(c.rows, c.cols, 500, c.dpi, c.mode, &g), PB_RC_OK);
        EXPECT_EQ(g.rescale, c.rescale) << c.rows << "x" << c.cols << " dpi " << c.dpi << " mode " << c.mode;
        EXPECT_EQ(g.rows, c.new_rows) << c.rows << "x" << c.cols << " dpi " << c.dpi << " mode " << c.mode;
        EXPECT_EQ(g.cols, c.new_cols) << c.rows << "x" << c.cols << " dpi " << c.dpi << " mode " << c.mode;
        EXPECT_EQ(g.resolution, c.resolution) << c.rows << "x" << c.cols << " dpi " << c.dpi << " mode " << c.mode;
    }
}

// Within the tolerance, or when whole blocks bring the resolution back within it, the image
// keeps its own size, whole blocks or not.
TEST(EmbeddedGeometry, ImagesNearTheTargetKeepTheirSize) {
    struct Case {
        uint16_t rows, cols, resolution;
        int32_t dpi;
        uint16_t mode;
        int32_t rescale;
    };
    const Case cases[] = {
        {101, 77, 508, 500, kFull, 0},
        {101, 77, 492, 500, kFull, 0},
        {160, 160, 509, 500, kFull, 1},
        {101, 77, 254, 500, kHalf, 0},
        {160, 160, 260, 500, kHalf, 1},
        {300, 300, 250, 500, kHalf, 0},
        // 160 x 160 at 255 dpi to 250: 157 rows, up to 162, which is 258 dpi, within 4 of 255.
        {160, 160, 255, 500, kHalf, 0},
        // 24 x 24 at 520 dpi: 23 rows at 500, up to 24, which is 520 dpi again.
        {24, 24, 520, 500, kFull, 0},
    };
    for (const Case &c : cases) {
        embedded_geometry g{};
        ASSERT_EQ(embedded_working_geometry(c.rows, c.cols, c.resolution, c.dpi, c.mode, &g), PB_RC_OK);
        EXPECT_EQ(g.rescale, c.rescale) << c.rows << "x" << c.cols << " at " << c.resolution;
        if (!c.rescale) {
            EXPECT_EQ(g.rows, c.rows);
            EXPECT_EQ(g.cols, c.cols);
            EXPECT_EQ(g.resolution, c.resolution);
        }
    }
    embedded_geometry g{};
    EXPECT_EQ(embedded_working_geometry(160, 160, 0, 500, kFull, &g), PB_RC_FAILED);
    EXPECT_EQ(embedded_working_geometry(0, 160, 500, 650, kFull, &g), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(embedded_working_geometry(160, 160, 500, 0, kFull, &g), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(embedded_working_geometry(60000, 60000, 500, 650, kFull, &g), PB_RC_BAD_ARGUMENT);
}

// Preferred sizes: the same rounding with each direction's own resolution; speed as full;
// speedmem at half the target with blocks of 6 and tolerance 4.
TEST(EmbeddedGeometry, PreferredImageDimensions) {
    using Pref =
        void (*)(pb_session *, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t *, uint16_t *, uint16_t *, uint16_t *);
    struct Case {
        Pref pref;
        int32_t dpi;
        uint16_t in[4];  // vertical and horizontal resolution, rows, cols
        uint16_t out[4];
    };
    const Case cases[] = {
        {embedded_pref_idim, 500, {500, 500, 160, 160}, {500, 500, 160, 160}},
        {embedded_pref_idim, 500, {505, 495, 88, 112}, {505, 495, 88, 112}},
        {embedded_pref_idim, 650, {500, 500, 160, 160}, {675, 675, 216, 216}},
        {embedded_pref_idim_speed, 650, {500, 500, 88, 112}, {682, 683, 120, 153}},
        {embedded_pref_idim_speedmem, 500, {500, 500, 160, 160}, {263, 263, 84, 84}},
        {embedded_pref_idim_speedmem, 500, {250, 250, 80, 80}, {250, 250, 80, 80}},
        // 100 x 50 at 500 x 250 dpi: 100 x 100 at 500, both up to 108; (500 x 108 + 50) / 100 =
        // 540 and (250 x 108 + 25) / 50 = 540.
        {embedded_pref_idim, 500, {500, 250, 100, 50}, {540, 540, 108, 108}},
        {embedded_pref_idim, 500, {0, 500, 100, 50}, {0, 500, 100, 50}},
    };
    Session session(pb_session_create());
    for (const Case &c : cases) {
        ASSERT_EQ(pb_session_set_int(session.get(), "pb.extractor.dpi", c.dpi), PB_RC_OK);
        uint16_t out[4] = {};
        c.pref(session.get(), c.in[0], c.in[1], c.in[2], c.in[3], &out[0], &out[1], &out[2], &out[3]);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.out[i]) << c.in[0] << " " << c.in[2] << "x" << c.in[3];
    }
    EXPECT_EQ(embedded_extractor.pref_idim, embedded_pref_idim);
    EXPECT_EQ(embedded_speed_extractor.pref_idim, embedded_pref_idim_speed);
    EXPECT_EQ(embedded_speedmem_extractor.pref_idim, embedded_pref_idim_speedmem);
}

// The extractors work at that geometry: the record's image size is the rescaled size (twice
// the processed size in the half-resolution mode, so positions refer to a 500 dpi image).
TEST(EmbeddedGeometry, RecordsCarryTheWorkingSize) {
    struct Case {
        uint16_t rows, cols;
        int32_t dpi;
        const pb_extractorI *table;
        uint16_t record_rows, record_cols;
    };
    const Case cases[] = {
        {160, 160, 500, &embedded_extractor, 160, 160},          {160, 160, 650, &embedded_speed_extractor, 216, 216},
        {88, 112, 650, &embedded_extractor, 120, 153},           {192, 56, 650, &embedded_speed_extractor, 288, 84},
        {160, 160, 500, &embedded_speedmem_extractor, 168, 168}, {192, 56, 650, &embedded_speedmem_extractor, 246, 72},
    };
    halvo::test::WaveParams wave;
    wave.theta = 0.7;
    wave.noise_sigma = 6;
    Session session(pb_session_create());
    for (const Case &c : cases) {
        ASSERT_EQ(pb_session_set_int(session.get(), "pb.extractor.dpi", c.dpi), PB_RC_OK);
        const std::vector<uint8_t> pixels = halvo::test::plane_wave(c.rows, c.cols, wave);
        Image image(pb_image_create(c.rows, c.cols, 500, 500, pixels.data(), 0));
        pb_template *t = nullptr;
        ASSERT_EQ(c.table->extract_template(session.get(), image.get(), nullptr, PB_TEMPLATE_TYPE_ISO, &t), PB_RC_OK)
            << c.rows << "x" << c.cols << " at " << c.dpi;
        minutiae_set set{};
        EXPECT_EQ(pb_iso19794_2_to_minutiastruct(pb_template_get_data(t), pb_template_get_data_size(t), &set), 0);
        pb_template_delete(t);
        EXPECT_EQ(set.rows, c.record_rows) << c.rows << "x" << c.cols << " at " << c.dpi;
        EXPECT_EQ(set.cols, c.record_cols) << c.rows << "x" << c.cols << " at " << c.dpi;
    }
}

// A caller's ownership bit in the mode does not hand over pixels the image keeps.
TEST(EmbeddedTypes, TheModeCannotHandPixelsOver) {
    halvo::test::WaveParams wave;
    wave.theta = 0.4;
    const std::vector<uint8_t> pixels = halvo::test::plane_wave(160, 160, wave);
    Image image(pb_image_create(160, 160, 500, 500, pixels.data(), 0));
    for (bool slices : {false, true}) {
        pb_template *t = nullptr;
        const uint16_t mode = BAL_EXTRACT_OWNS_PIXELS;
        ASSERT_EQ(slices ? slice_extract_template_ext(nullptr, image.get(), nullptr, PB_TEMPLATE_TYPE_ISO, &t, mode)
                         : embedded_extract_template_ext(nullptr, image.get(), nullptr, PB_TEMPLATE_TYPE_ISO, &t, mode),
                  PB_RC_OK);
        pb_template_delete(t);
        ASSERT_NE(pb_image_get_pixels(image.get()), nullptr);
        EXPECT_EQ(0, std::memcmp(pb_image_get_pixels(image.get()), pixels.data(), pixels.size()));
    }
}
