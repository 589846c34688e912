// The extraction pipeline on synthetic prints: refusals, the three modes, planted minutiae,
// the fields, the geometry of padded, large and half-resolution inputs, the minutiae limit,
// the optional outputs, and every failure path.

#include "bal_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bal_histogram.h"
#include "bal_image.h"
#include "extract_fixture.h"
#include "halvo_test_alloc.h"

namespace {

using halvo::test::AllocHook;
using halvo::test::extract;
using halvo::test::ExtractMode;
using halvo::test::Flow;
using halvo::test::GreyImage;
using halvo::test::kAllFeatures;
using halvo::test::mode_flags;
using halvo::test::mode_input;
using halvo::test::PrintParams;
using halvo::test::request;
using halvo::test::SyntheticPrint;

constexpr ExtractMode kModes[] = {ExtractMode::full, ExtractMode::speed, ExtractMode::half};

const char *mode_name(ExtractMode m) {
    return m == ExtractMode::full ? "full" : m == ExtractMode::speed ? "speed" : "half";
}

PrintParams print_params(int rows, int cols, double wavelength, Flow flow, int count, uint32_t seed) {
    PrintParams p;
    p.rows = rows;
    p.cols = cols;
    p.wavelength = wavelength;
    p.flow = flow;
    p.orientation = 0.35 + 0.9 * seed;
    p.noise_sigma = 8;
    p.seed = seed;
    p.minutiae = halvo::test::scatter_minutiae(p, count, 3.5 * wavelength, 24, seed * 7 + uint32_t(wavelength));
    return p;
}

SyntheticPrint print_with_minutiae(int rows, int cols, double wavelength, Flow flow, int count, uint32_t seed) {
    return halvo::test::synthetic_print(print_params(rows, cols, wavelength, flow, count, seed));
}

TEST(Extract, RefusesContradictoryModesAndImagesBelowThreeBlocks) {
    struct Case {
        uint16_t flags;
        int rows, cols;
        int rc;
    };
    const Case cases[] = {
        {BAL_EXTRACT_SPEED | BAL_EXTRACT_HALF_RESOLUTION, 120, 120, BAL_BAD_FLAGS},
        {0, 35, 500, BAL_OUT_OF_RANGE},
        {0, 500, 35, BAL_OUT_OF_RANGE},
        {0, 36, 500, BAL_OK},
        {BAL_EXTRACT_SPEED, 35, 200, BAL_OUT_OF_RANGE},
        {BAL_EXTRACT_HALF_RESOLUTION, 17, 200, BAL_OUT_OF_RANGE},
        {BAL_EXTRACT_HALF_RESOLUTION, 18, 200, BAL_OK},
        // Positions beyond signed 16 bits (doubled at half resolution) are refused.
        {0, 36, 32768, BAL_OUT_OF_RANGE},
        {BAL_EXTRACT_HALF_RESOLUTION, 16384, 18, BAL_OUT_OF_RANGE},
    };
    for (const Case &c : cases) {
        for (uint16_t owns : {uint16_t(0), uint16_t(BAL_EXTRACT_OWNS_PIXELS)}) {
            SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << " flags " << (c.flags | owns));
            halvo::test::WaveParams w;
            w.theta = 0.7;
            const std::vector<uint8_t> img = halvo::test::plane_wave(c.rows, c.cols, w);
            AllocHook hook;
            const long before = hook.live();
            {
                halvo::test::Record r = request(c.flags | owns | kAllFeatures);
                // A reserve block parked in the output image, as bal_extract_template leaves it.
                r->output_image = static_cast<uint8_t *>(lib_malloc(100));
                auto *pixels = static_cast<uint8_t *>(lib_malloc(img.size()));
                std::copy(img.begin(), img.end(), pixels);
                EXPECT_EQ(bal_extract(pixels, uint16_t(c.rows), uint16_t(c.cols), r.get()), c.rc);
                if (!owns) lib_free(pixels);
                if (c.rc == BAL_OK) {
                    ASSERT_NE(r->output_image, nullptr);
                    EXPECT_EQ(r->output_rows, c.rows);
                    EXPECT_EQ(r->set.rows, c.rows * ((c.flags & BAL_EXTRACT_HALF_RESOLUTION) ? 2 : 1));
                } else {
                    // The reserve is gone and nothing was handed out.
                    EXPECT_EQ(r->output_image, nullptr);
                    EXPECT_EQ(r->orientation_field.data, nullptr);
                    EXPECT_EQ(r->set.count, 0);
                }
            }
            EXPECT_EQ(hook.live(), before);  // owned pixels released on every path
        }
    }
    EXPECT_EQ(bal_extract(nullptr, 100, 100, request(0).get()), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_extract(nullptr, 100, 100, nullptr), BAL_OUT_OF_RANGE);
}

// At least 90 % of the planted minutiae found within 8 pixels and at most 10 % of those found
// not planted, at ridge periods 7 to 12 and four flow shapes, in every mode. Only the loop's
// period varies over the print (its ridges crowd toward the core), so only there is the region
// limited by the flow's own period.
TEST(Extract, FindsPlantedMinutiae) {
    const Flow flows[] = {Flow::Parallel, Flow::Arch, Flow::Loop, Flow::Whorl};
    halvo::test::PlantedScore total[3];
    for (int wavelength = 7; wavelength <= 12; ++wavelength) {
        for (Flow flow : flows) {
            PrintParams p = print_params(336, 304, wavelength, flow, 22, uint32_t(wavelength));
            const SyntheticPrint s = halvo::test::synthetic_print(p);
            std::vector<float> flow_period;
            if (flow == Flow::Loop) {
                p.minutiae.clear();
                flow_period = halvo::test::synthetic_print(p).truth.wavelength;
            }
            for (ExtractMode mode : kModes) {
                halvo::test::Extracted e = extract(mode_input(s, mode), mode_flags(mode));
                ASSERT_EQ(e.rc, BAL_OK);
                total[int(mode)] +=
                    halvo::test::score_planted(s, *e.record, flow_period.empty() ? nullptr : &flow_period);
            }
        }
    }
    for (ExtractMode mode : kModes) {
        SCOPED_TRACE(mode_name(mode));
        const halvo::test::PlantedScore &t = total[int(mode)];
        ASSERT_GT(t.planted, 300);
        EXPECT_GE(t.matched * 10, t.planted * 9);
        EXPECT_LE(t.unplanted * 10, t.found);
        RecordProperty(std::string(mode_name(mode)) + "_recall", std::to_string(double(t.matched) / t.planted));
        RecordProperty(std::string(mode_name(mode)) + "_unplanted", std::to_string(double(t.unplanted) / t.found));
    }
}

// The record's fields on straight ridges: blocks of 12 full-resolution pixels in every mode,
// the doubled direction across the ridges (rows downwards, 256 a turn) and 1024 / period, fine
// fields three times finer with the same values, and nothing outside the finger.
TEST(Extract, FieldsFollowTheRidges) {
    for (double theta : {0.4, 1.2, 2.5}) {
        PrintParams p;
        p.rows = 240;
        p.cols = 240;
        p.wavelength = 9;
        p.orientation = theta;
        p.noise_sigma = 4;
        const SyntheticPrint s = halvo::test::synthetic_print(p);
        const int direction = int(std::lround(2 * (theta + std::acos(0.0)) * 128 / std::acos(-1.0))) & 255;
        const int frequency = int(std::lround(1024 / p.wavelength));
        for (ExtractMode mode : kModes) {
            SCOPED_TRACE(::testing::Message() << theta << " " << mode_name(mode));
            halvo::test::Extracted e = extract(mode_input(s, mode), mode_flags(mode) | kAllFeatures);
            ASSERT_EQ(e.rc, BAL_OK);
            const minutiastruct &r = *e.record;
            for (const bal_feature_field *f : {&r.orientation_field, &r.frequency_field}) {
                EXPECT_EQ(f->rows, 20);
                EXPECT_EQ(f->cols, 20);
                EXPECT_EQ(f->block_size, 12);
                EXPECT_EQ(f->y_offset, 0);
                EXPECT_EQ(f->x_offset, 0);
                ASSERT_NE(f->data, nullptr);
                ASSERT_NE(f->fine_data, nullptr);
            }
            const bal_zonal_quality &z = r.zonal_quality;
            ASSERT_NE(z.data, nullptr);
            EXPECT_EQ(z.rows, 20);
            EXPECT_EQ(z.cell_height, 12);
            int inner = 0, direction_ok = 0, frequency_ok = 0, fine_ok = 0;
            for (int i = 0; i < 20; ++i) {
                for (int j = 0; j < 20; ++j) {
                    const uint8_t o = r.orientation_field.data[i * 20 + j], f = r.frequency_field.data[i * 20 + j];
                    const uint8_t fo = r.orientation_field.fine_data[(3 * i + 1) * 60 + 3 * j + 1];
                    const uint8_t ff = r.frequency_field.fine_data[(3 * i + 1) * 60 + 3 * j + 1];
                    if (z.data[i * z.cols + j] == 0) {
                        EXPECT_EQ(o | f | fo | ff, 0) << i << " " << j;
                        continue;
                    }
                    const size_t centre = size_t(i * 12 + 6) * 240 + size_t(j * 12 + 6);
                    if (s.truth.mask_depth[centre] < 30) continue;
                    ++inner;
                    direction_ok += std::abs(int8_t(uint8_t(o - direction))) <= 3;
                    frequency_ok += std::abs(f - frequency) <= 3;
                    fine_ok += std::abs(int8_t(uint8_t(fo - direction))) <= 3 && std::abs(ff - frequency) <= 3;
                }
            }
            ASSERT_GT(inner, 100);
            EXPECT_GE(direction_ok, inner * 95 / 100);
            EXPECT_GE(frequency_ok, inner * 95 / 100);
            EXPECT_GE(fine_ok, inner * 95 / 100);
        }
    }
}

// Whole blocks by padding: a side with a remainder above a quarter block is padded on both
// sides, so the fields start left of and above the input, while every minutia lies inside it.
TEST(Extract, PaddedInputReportsNegativeOffsetsAndPositionsInside) {
    const SyntheticPrint s = print_with_minutiae(12 * 25 + 8, 12 * 22 + 6, 9, Flow::Arch, 20, 3);
    for (ExtractMode mode : {ExtractMode::full, ExtractMode::speed}) {
        SCOPED_TRACE(mode_name(mode));
        halvo::test::Extracted e = extract(mode_input(s, mode), mode_flags(mode) | kAllFeatures);
        ASSERT_EQ(e.rc, BAL_OK);
        const minutiastruct &r = *e.record;
        EXPECT_EQ(r.orientation_field.y_offset, -2);  // 4 rows added: 2 above, 2 below
        EXPECT_EQ(r.orientation_field.x_offset, -3);  // 6 columns added: 3 left, 3 right
        EXPECT_EQ(r.frequency_field.x_offset, -3);
        EXPECT_EQ(r.orientation_field.rows, 26);
        EXPECT_EQ(r.orientation_field.cols, 23);
        EXPECT_EQ(r.set.rows, s.rows);
        EXPECT_EQ(r.set.cols, s.cols);
        EXPECT_EQ(r.output_rows, s.rows);
        ASSERT_GT(r.set.count, 10);
        for (int i = 0; i < r.set.count; ++i) {
            EXPECT_GE(r.set.minutiae[i].y, 0);
            EXPECT_GE(r.set.minutiae[i].x, 0);
            EXPECT_LT(r.set.minutiae[i].y, s.rows);
            EXPECT_LT(r.set.minutiae[i].x, s.cols);
        }
        const halvo::test::PlantedScore score = halvo::test::score_planted(s, r);
        EXPECT_GE(score.matched * 10, score.planted * 9);
    }
}

// Half resolution: a 250 dpi input, every position, size, block size and cell doubled, so
// the record describes the 500 dpi print; positions are even and match the planted ones.
TEST(Extract, HalfResolutionReportsFullResolutionCoordinates) {
    // 212 x 189 at half size: 4 rows padded (2 above, origin -2), 3 columns padded (1 left).
    const SyntheticPrint s = print_with_minutiae(424, 378, 10, Flow::Loop, 25, 5);
    const GreyImage half = mode_input(s, ExtractMode::half);
    ASSERT_EQ(half.rows, 212);
    ASSERT_EQ(half.cols, 189);
    halvo::test::Extracted e = extract(half, BAL_EXTRACT_HALF_RESOLUTION | kAllFeatures);
    ASSERT_EQ(e.rc, BAL_OK);
    const minutiastruct &r = *e.record;
    EXPECT_EQ(r.set.rows, 424);
    EXPECT_EQ(r.set.cols, 378);
    EXPECT_EQ(r.output_rows, 212);  // the processed input's size
    EXPECT_EQ(r.output_cols, 189);
    EXPECT_EQ(r.orientation_field.block_size, 12);
    EXPECT_EQ(r.orientation_field.rows, 36);
    EXPECT_EQ(r.orientation_field.cols, 32);
    EXPECT_EQ(r.orientation_field.y_offset, -4);
    EXPECT_EQ(r.orientation_field.x_offset, -2);
    EXPECT_EQ(r.zonal_quality.cell_height, 12);
    EXPECT_EQ(r.zonal_quality.cell_width, 12);
    ASSERT_GT(r.set.count, 10);
    for (int i = 0; i < r.set.count; ++i) {
        EXPECT_EQ(r.set.minutiae[i].y % 2, 0);
        EXPECT_EQ(r.set.minutiae[i].x % 2, 0);
    }
    for (const bal_ref_points *b : {&r.cores, &r.deltas})
        for (int i = 0; i < b->count; ++i) {
            EXPECT_EQ(b->points[i].y % 2, 0);
            EXPECT_EQ(b->points[i].x % 2, 0);
        }
    EXPECT_EQ(r.centre_y % 2, 0);
    EXPECT_EQ(r.centre_x % 2, 0);
    EXPECT_EQ(r.foreground_area % 4, 0u);
    const halvo::test::PlantedScore score = halvo::test::score_planted(s, r);
    ASSERT_GT(score.planted, 15);
    EXPECT_GE(score.matched * 10, score.planted * 9);
}

// A 1200 x 900 input is processed as a window of 1116 x 804 (whole blocks) centred on the
// finger and inside the image, the finger lying low: positions still refer to the input.
TEST(Extract, LargeInputIsProcessedInAWindowOnTheFinger) {
    PrintParams p;
    p.rows = 1200;
    p.cols = 900;
    p.wavelength = 9;
    p.flow = Flow::Arch;
    p.centre_y = 900;
    p.centre_x = 450;
    p.mask_cy = 900;
    p.mask_cx = 450;
    p.mask_ry = 260;
    p.mask_rx = 220;
    p.noise_sigma = 6;
    p.minutiae = halvo::test::scatter_minutiae(p, 30, 30, 24, 17);
    const SyntheticPrint s = halvo::test::synthetic_print(p);
    halvo::test::Extracted e = extract(mode_input(s, ExtractMode::full), BAL_EXTRACT_ORIENTATION_FIELD);
    ASSERT_EQ(e.rc, BAL_OK);
    const minutiastruct &r = *e.record;
    EXPECT_EQ(r.orientation_field.rows, 93);
    EXPECT_EQ(r.orientation_field.cols, 67);
    // Centred on the finger (402 columns either side), rows as low as the image allows.
    EXPECT_EQ(r.orientation_field.y_offset, 1200 - 1116);
    EXPECT_EQ(r.orientation_field.x_offset % 12, 0);
    EXPECT_LE(std::abs(r.orientation_field.x_offset - (450 - 402)), 12);
    EXPECT_EQ(r.set.rows, 1200);
    EXPECT_EQ(r.set.cols, 900);
    EXPECT_LE(std::abs(r.centre_y - 900), 24);
    EXPECT_LE(std::abs(r.centre_x - 450), 24);
    const halvo::test::PlantedScore score = halvo::test::score_planted(s, r);
    ASSERT_GT(score.planted, 20);
    EXPECT_GE(score.matched * 10, score.planted * 9);
    EXPECT_LE(score.unplanted * 10, score.found);
}

// With max_minutiae 10 of more found, the ten of highest quality survive and the record's
// order code then orders them (here x ascending). The cut is a stable sort of the detection
// order, as the quality order of the whole set is: among equal qualities the earlier found
// survive, so the ten kept are exactly the first ten of the whole set ordered by quality.
TEST(Extract, KeepsTheMinutiaeOfHighestQuality) {
    const SyntheticPrint s = print_with_minutiae(360, 320, 9, Flow::Whorl, 30, 2);
    const GreyImage g = mode_input(s, ExtractMode::full);
    halvo::test::Extracted all = extract(g, 0, 255, BAL_ORDER_QUALITY | BAL_ORDER_DESCENDING);
    halvo::test::Extracted best = extract(g, 0, 10, BAL_ORDER_X);
    ASSERT_EQ(all.rc, BAL_OK);
    ASSERT_EQ(best.rc, BAL_OK);
    ASSERT_GE(all.record->set.count, 25);
    ASSERT_EQ(best.record->set.count, 10);
    const bal_minutia *a = all.record->set.minutiae, *b = best.record->set.minutiae;
    std::vector<int> top, kept;
    for (int i = 0; i < 10; ++i) {
        top.push_back(a[i].quality);
        kept.push_back(b[i].quality);
        if (i) {
            EXPECT_TRUE(b[i - 1].x < b[i].x || (b[i - 1].x == b[i].x && b[i - 1].y <= b[i].y));
        }
        bool present = false;
        for (int j = 0; j < 10; ++j) present |= std::memcmp(&a[i], &b[j], sizeof(bal_minutia)) == 0;
        EXPECT_TRUE(present) << a[i].y << " " << a[i].x;
    }
    std::sort(kept.rbegin(), kept.rend());
    EXPECT_EQ(kept, top);
}

// A minutia's local quality is the pixel ridge period at its position less 5. The block periods
// are whole pixels, truncated, so on prints of one period the typical minutia reads that period
// or one below it.
TEST(Extract, LocalQualityIsThePeriodLessFive) {
    for (int wavelength : {7, 9, 12}) {
        SCOPED_TRACE(wavelength);
        const SyntheticPrint s = print_with_minutiae(300, 280, wavelength, Flow::Arch, 20, 2);
        halvo::test::Extracted e = extract(mode_input(s, ExtractMode::full), 0);
        ASSERT_EQ(e.rc, BAL_OK);
        ASSERT_GT(e.record->set.count, 10);
        std::vector<int> periods;
        for (int i = 0; i < e.record->set.count; ++i) periods.push_back(e.record->set.minutiae[i].local_quality + 5);
        std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
        const int median = periods[periods.size() / 2];
        EXPECT_TRUE(median == wavelength || median == wavelength - 1) << median;
    }
}

// Cores and deltas: asking for cores alone still fills the delta block (its flag stays 0); the
// points are those of the flow, in input coordinates, in every mode.
TEST(Extract, SingularPointsOfALoop) {
    PrintParams p;
    p.rows = 360;
    p.cols = 320;
    p.wavelength = 9;
    p.flow = Flow::Loop;
    p.orientation = 0.2;
    p.noise_sigma = 4;
    const SyntheticPrint s = halvo::test::synthetic_print(p);
    ASSERT_EQ(s.truth.cores.size(), 1u);
    ASSERT_EQ(s.truth.deltas.size(), 1u);
    for (ExtractMode mode : kModes) {
        SCOPED_TRACE(mode_name(mode));
        halvo::test::Extracted e = extract(mode_input(s, mode), mode_flags(mode) | BAL_EXTRACT_CORES);
        ASSERT_EQ(e.rc, BAL_OK);
        const minutiastruct &r = *e.record;
        EXPECT_EQ(r.cores.flags, 1u);
        EXPECT_EQ(r.deltas.flags, 0u);
        ASSERT_GE(r.cores.count, 1);
        ASSERT_GE(r.deltas.count, 1);
        EXPECT_LE(std::hypot(r.cores.points[0].y - s.truth.cores[0].y, r.cores.points[0].x - s.truth.cores[0].x), 16);
        EXPECT_LE(std::hypot(r.deltas.points[0].y - s.truth.deltas[0].y, r.deltas.points[0].x - s.truth.deltas[0].x),
                  16);
        EXPECT_EQ(r.deltas.points[0].angle2, uint8_t(r.deltas.points[0].angle + 85));
        EXPECT_EQ(r.deltas.points[0].angle_valid, 1u);
    }
}

// Optional outputs appear exactly when asked for: the binarised ridge image on a white canvas of
// the input's size, the zonal quality over the input, the ridge curvature summary.
TEST(Extract, OptionalOutputsOnlyWhenAsked) {
    // Sides a few pixels beyond whole blocks: cropped, so part of the input is not processed.
    const SyntheticPrint s = print_with_minutiae(12 * 20 + 2, 12 * 20 + 3, 9, Flow::Arch, 15, 4);
    for (ExtractMode mode : kModes) {
        SCOPED_TRACE(mode_name(mode));
        const GreyImage g = mode_input(s, mode);
        halvo::test::Extracted none = extract(g, mode_flags(mode));
        halvo::test::Extracted all = extract(g, mode_flags(mode) | kAllFeatures);
        ASSERT_EQ(none.rc, BAL_OK);
        ASSERT_EQ(all.rc, BAL_OK);
        const minutiastruct &n = *none.record, &a = *all.record;
        EXPECT_EQ(n.output_image, nullptr);
        EXPECT_EQ(n.zonal_quality.data, nullptr);
        EXPECT_EQ(n.orientation_field.data, nullptr);
        EXPECT_EQ(n.frequency_field.fine_data, nullptr);
        EXPECT_EQ(n.orientation_field.block_size, 0);
        EXPECT_EQ(n.cores.count + n.deltas.count, 0);
        for (uint8_t v : n.ridge_curvature) EXPECT_EQ(v, 0);
        // The same minutiae either way.
        ASSERT_EQ(n.set.count, a.set.count);
        for (int i = 0; i < n.set.count; ++i) {
            EXPECT_EQ(n.set.minutiae[i].x, a.set.minutiae[i].x);
            EXPECT_EQ(n.set.minutiae[i].y, a.set.minutiae[i].y);
        }
        ASSERT_NE(a.output_image, nullptr);
        ASSERT_EQ(a.output_rows, g.rows);
        ASSERT_EQ(a.output_cols, g.cols);
        // The ridge plane's 0 and 1 where the input was processed, white elsewhere.
        const int block = mode == ExtractMode::half ? 6 : 12;  // processed pixels
        const long processed = long(a.orientation_field.rows) * block * a.orientation_field.cols * block;
        long ridge = 0, white = 0;
        for (size_t i = 0; i < size_t(g.rows) * g.cols; ++i) {
            ridge += a.output_image[i] == 0;
            white += a.output_image[i] == 255;
            EXPECT_TRUE(a.output_image[i] <= 1 || a.output_image[i] == 255);
        }
        EXPECT_EQ(white, long(g.rows) * g.cols - processed);
        EXPECT_GT(white, 0);
        EXPECT_GT(ridge, long(g.rows) * g.cols / 8);
        const int cell = mode == ExtractMode::half ? 6 : 12;  // processed pixels
        EXPECT_EQ(a.zonal_quality.rows, (g.rows + cell - 1) / cell);
        EXPECT_GT(a.ridge_curvature[3], 0);  // a spread of lengths, on curved ridges
        EXPECT_NE(a.ridge_curvature[2], 0);
        EXPECT_EQ(a.quality, a.set.image_quality);
        EXPECT_GT(a.foreground_area, 0u);
    }
}

// Every allocation failing in turn, with every output asked for and the pixels handed over:
// 9, and nothing left allocated once the record (with whatever it holds) is released, except
// where the failing allocation is ghost removal's scratch, which that stage does without (a
// print without ghosts comes out the same). A small print keeps the sweep short.
TEST(ExtractMemory, EveryAllocationFailureEndsCleanly) {
    const SyntheticPrint s = print_with_minutiae(96, 84, 8, Flow::Arch, 6, 6);
    for (ExtractMode mode : kModes) {
        SCOPED_TRACE(mode_name(mode));
        const GreyImage g = mode_input(s, mode);
        const uint16_t flags = mode_flags(mode) | kAllFeatures | BAL_EXTRACT_OWNS_PIXELS;
        halvo::test::Extracted good = extract(g, flags);
        ASSERT_EQ(good.rc, BAL_OK);
        long ghost_allocations = 0;
        {
            AllocHook hook;
            std::vector<uint8_t> out(g.pixels.size());
            bal_ghost_remove_bs(g.pixels.data(), uint32_t(g.rows), uint32_t(g.cols), out.data(),
                                mode == ExtractMode::half ? 6 : 12);
            ghost_allocations = hook.allocations();
        }
        long n = 0;
        halvo::test::for_each_allocation_failure([&](AllocHook &hook) {
            ++n;
            halvo::test::Record r = request(flags);
            if (!r) return;  // the test's own record
            auto *pixels = static_cast<uint8_t *>(lib_malloc(g.pixels.size()));
            if (!pixels) return;
            std::copy(g.pixels.begin(), g.pixels.end(), pixels);
            const long first = hook.allocations() + 1;  // bal_extract's first allocation
            const int rc = bal_extract(pixels, uint16_t(g.rows), uint16_t(g.cols), r.get());
            if (!hook.failures()) return;
            const long at = n - first;  // 0: the work buffer
            if (at >= 1 && at <= ghost_allocations) {
                EXPECT_EQ(rc, BAL_OK) << at;
                EXPECT_EQ(r->set.count, good.record->set.count) << at;
                return;
            }
            EXPECT_EQ(rc, BAL_NO_MEMORY) << at;
        });
        EXPECT_GT(n, 30);
    }
}

// A stage failing after others have filled the record: the zonal grid of an input 3072 rows
// high has 256 cell rows, beyond the record's 8 bits, so the zonal stage refuses it (14). The
// fields made before stay in the record, in working coordinates (not moved by the window's
// origin), the image quality is stored, the later outputs are not made; the owned pixels are
// released, and releasing the record leaves nothing allocated.
TEST(ExtractMemory, ALateStageFailureLeavesWhatWasStoredToTheCaller) {
    halvo::test::WaveParams w;
    w.theta = 0.5;
    w.noise_sigma = 5;
    const std::vector<uint8_t> img = halvo::test::plane_wave(3072, 60, w);
    AllocHook hook;
    const long before = hook.live();
    {
        halvo::test::Extracted e = extract(img.data(), 3072, 60, kAllFeatures | BAL_EXTRACT_OWNS_PIXELS);
        EXPECT_EQ(e.rc, BAL_OUT_OF_RANGE);
        const minutiastruct &r = *e.record;
        ASSERT_NE(r.orientation_field.data, nullptr);
        EXPECT_NE(r.frequency_field.fine_data, nullptr);
        EXPECT_EQ(r.orientation_field.rows, 93);
        EXPECT_EQ(r.orientation_field.y_offset, 0);
        EXPECT_EQ(r.zonal_quality.data, nullptr);
        EXPECT_EQ(r.output_image, nullptr);
        EXPECT_EQ(r.set.count, 0);
        EXPECT_GT(r.set.image_quality, 0);
        EXPECT_EQ(r.quality, 0);
        // Without the zonal quality the same input is extracted, the fields moved to the window.
        halvo::test::Extracted ok = extract(img.data(), 3072, 60, kAllFeatures & ~BAL_EXTRACT_ZONAL_QUALITY);
        EXPECT_EQ(ok.rc, BAL_OK);
        EXPECT_EQ(ok.record->set.rows, 3072);
        EXPECT_EQ(ok.record->orientation_field.rows, 93);
        EXPECT_GT(ok.record->orientation_field.y_offset, 0);
        EXPECT_EQ(ok.record->set.image_quality, r.set.image_quality);
    }
    EXPECT_EQ(hook.live(), before);
}

}  // namespace
