// The extraction pipeline on the dev prints: what every record must satisfy in every mode, the
// minutiae counts, and the stability a matcher needs (under rotation and shift, and across the
// modes). Sanitised builds sample one impression of every finger; others take every print.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "bal_image.h"
#include "extract_fixture.h"

namespace {

using halvo::test::extract;
using halvo::test::ExtractMode;
using halvo::test::GreyImage;
using halvo::test::kAllFeatures;
using halvo::test::mode_flags;
using halvo::test::Point;

const char *const kDatabases[] = {"FVC2000_DB2_B", "FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2002_DB4_B", "FVC2004_DB3_B"};

struct DevPrint {
    std::string name;
    int finger, impression;
};

// Every print, or under the sanitiser the second impression of every finger.
std::vector<DevPrint> dev_prints(const char *db) {
    std::vector<DevPrint> out;
    for (int finger = 101; finger <= 110; ++finger)
        for (int impression = 1; impression <= 8; ++impression)
            if (!halvo::test::kSanitized || impression == 2)
                out.push_back({std::string(db) + " " + std::to_string(finger) + "_" + std::to_string(impression),
                               finger, impression});
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whether the block (i, j) of a field lies outside the finger, read from the zonal quality:
// its cells have the block's size and sample the pixel quality image, which is 0 exactly in
// the background blocks.
bool background_block(const minutiastruct &r, int i, int j) {
    const bal_zonal_quality &z = r.zonal_quality;
    const int top = std::max<int>(r.orientation_field.y_offset, 0),
              left = std::max<int>(r.orientation_field.x_offset, 0);
    const int r0 = (top + z.cell_height / 2 - 1) / z.cell_height, c0 = (left + z.cell_width / 2 - 1) / z.cell_width;
    if (r0 + i >= z.rows || c0 + j >= z.cols) return false;
    return z.data[(r0 + i) * z.cols + c0 + j] == 0;
}

class EveryDevPrint : public ::testing::TestWithParam<ExtractMode> {};

// No error, and on every record: at most min(max_minutiae, 255) minutiae of type 1 or 2,
// quality 10..99, local quality 0..13, positions inside the image (even in the half-resolution
// mode), at most 4 cores and 4 deltas inside it too, and both fields 0 outside the finger.
TEST_P(EveryDevPrint, GivesAWellFormedRecord) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    const ExtractMode mode = GetParam();
    const bool half = mode == ExtractMode::half;
    long prints = 0;
    for (const char *db : kDatabases) {
        for (const DevPrint &p : dev_prints(db)) {
            GreyImage g;
            if (!halvo::test::load_print(db, p.finger, p.impression, mode, g)) continue;
            SCOPED_TRACE(p.name);
            // The fine fields treble the time: under the sanitiser every other finger has them.
            const uint16_t features = halvo::test::kSanitized && p.finger % 2
                                          ? uint16_t(kAllFeatures & ~BAL_EXTRACT_FINE_FIELDS)
                                          : kAllFeatures;
            halvo::test::Extracted e = extract(g, mode_flags(mode) | features);
            ASSERT_EQ(e.rc, BAL_OK);
            const minutiastruct &r = *e.record;
            const int rows = g.rows * (half ? 2 : 1), cols = g.cols * (half ? 2 : 1);
            ASSERT_EQ(r.set.rows, rows);
            ASSERT_EQ(r.set.cols, cols);
            EXPECT_GE(r.set.image_quality, 1);
            EXPECT_LE(r.set.image_quality, 100);
            for (int i = 0; i < r.set.count; ++i) {
                const bal_minutia &m = r.set.minutiae[i];
                EXPECT_TRUE(m.type == 1 || m.type == 2);
                EXPECT_GE(m.quality, 10);
                EXPECT_LE(m.quality, 99);
                EXPECT_LE(m.local_quality, 13);
                EXPECT_TRUE(m.y >= 0 && m.y < rows && m.x >= 0 && m.x < cols) << m.y << " " << m.x;
                if (half) {
                    EXPECT_EQ(m.y % 2 + m.x % 2, 0) << m.y << " " << m.x;
                }
            }
            for (const bal_ref_points *b : {&r.cores, &r.deltas}) {
                EXPECT_LE(b->count, 4);
                for (int i = 0; i < b->count; ++i) {
                    const bal_ref_point &q = b->points[i];
                    EXPECT_TRUE(q.y >= 0 && q.y < rows && q.x >= 0 && q.x < cols) << q.y << " " << q.x;
                    if (half) {
                        EXPECT_EQ(q.y % 2 + q.x % 2, 0);
                    }
                }
            }
            const bal_feature_field &o = r.orientation_field, &f = r.frequency_field;
            ASSERT_NE(r.zonal_quality.data, nullptr);
            ASSERT_EQ(o.rows, f.rows);
            ASSERT_EQ(o.cols, f.cols);
            long finger = 0;
            for (int i = 0; i < o.rows; ++i) {
                for (int j = 0; j < o.cols; ++j) {
                    if (!background_block(r, i, j)) {
                        ++finger;
                        continue;
                    }
                    EXPECT_EQ(o.data[i * o.cols + j] | f.data[i * o.cols + j], 0) << i << " " << j;
                    for (int k = 0; o.fine_data && k < 9; ++k) {
                        const size_t cell = size_t(3 * i + k / 3) * (3 * o.cols) + size_t(3 * j + k % 3);
                        EXPECT_EQ(o.fine_data[cell] | f.fine_data[cell], 0) << i << " " << j;
                    }
                }
            }
            EXPECT_GT(finger, o.rows * o.cols / 4);
            // A limit below what was found keeps that many.
            halvo::test::Extracted limited = extract(g, mode_flags(mode), 20);
            ASSERT_EQ(limited.rc, BAL_OK);
            EXPECT_EQ(limited.record->set.count, std::min<int>(r.set.count, 20));
            ++prints;
        }
    }
    if (prints == 0) GTEST_SKIP() << "no dev print found";
    RecordProperty("prints", std::to_string(prints));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EveryDevPrint, ::testing::Values(ExtractMode::full, ExtractMode::speed, ExtractMode::half),
    [](const ::testing::TestParamInfo<ExtractMode> &i) {
        return std::string(i.param == ExtractMode::full ? "full" : i.param == ExtractMode::speed ? "speed" : "half");
    });

// Median minutiae count per database (max_minutiae 255, full mode) next to what a widely used
// open extractor finds on the same prints. The target is to lie within 30 % of it; the figures
// are recorded as measured. The test itself only catches a gross fault (beyond half or twice).
TEST(DevPrints, MedianMinutiaeCounts) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    const double reference[] = {52, 49, 36, 41, 90};
    for (int d = 0; d < 5; ++d) {
        std::vector<double> counts;
        for (const DevPrint &p : dev_prints(kDatabases[d])) {
            GreyImage g;
            if (!halvo::test::load_print(kDatabases[d], p.finger, p.impression, ExtractMode::full, g)) continue;
            halvo::test::Extracted e = extract(g, 0, 255);
            ASSERT_EQ(e.rc, BAL_OK) << p.name;
            counts.push_back(e.record->set.count);
        }
        if (counts.empty()) continue;
        const double m = median(counts);
        RecordProperty(std::string(kDatabases[d]) + "_median", std::to_string(m));
        RecordProperty(std::string(kDatabases[d]) + "_reference", std::to_string(reference[d]));
        EXPECT_GE(m, reference[d] / 2) << kDatabases[d];
        EXPECT_LE(m, reference[d] * 2) << kDatabases[d];
    }
}

// The print rotated by 10 degrees about its centre and shifted by 20 pixels down and right
// (bilinear, the border grey outside); positions mapped between the two.
struct Motion {
    double c = std::cos(10 * std::numbers::pi / 180), s = std::sin(10 * std::numbers::pi / 180);
    double cy, cx, dy = 20, dx = 20;
    Motion(const GreyImage &g) : cy((g.rows - 1) / 2.0), cx((g.cols - 1) / 2.0) {}
    Point forward(Point p) const {
        const double u = p.x - cx, v = p.y - cy;
        return {s * u + c * v + cy + dy, c * u - s * v + cx + dx};
    }
    Point backward(Point p) const {
        const double u = p.x - cx - dx, v = p.y - cy - dy;
        return {-s * u + c * v + cy, c * u + s * v + cx};
    }
};

GreyImage moved(const GreyImage &g, const Motion &m) {
    long border = 0;
    for (int x = 0; x < g.cols; ++x) border += g.pixels[size_t(x)] + g.pixels[size_t(g.rows - 1) * g.cols + x];
    const uint8_t background = uint8_t(border / (2 * g.cols));
    GreyImage out{g.rows, g.cols, std::vector<uint8_t>(g.pixels.size(), background)};
    for (int y = 0; y < g.rows; ++y) {
        for (int x = 0; x < g.cols; ++x) {
            const Point p = m.backward({double(y), double(x)});
            const int y0 = int(std::floor(p.y)), x0 = int(std::floor(p.x));
            if (y0 < 0 || x0 < 0 || y0 + 1 >= g.rows || x0 + 1 >= g.cols) continue;
            const double fy = p.y - y0, fx = p.x - x0;
            auto at = [&](int yy, int xx) { return double(g.pixels[size_t(yy) * g.cols + xx]); };
            const double v = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
                             fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1));
            out.pixels[size_t(y) * g.cols + x] = uint8_t(std::lround(v));
        }
    }
    return out;
}

bool inside(const Point &p, const GreyImage &g) { return p.y >= 0 && p.x >= 0 && p.y < g.rows && p.x < g.cols; }

// Of the minutiae inside both images, at least 70 % found again within 8 pixels after the print
// is rotated and shifted (median over the prints, full mode); and the speed and
// half-resolution modes agree with the full mode as well.
TEST(DevPrints, MinutiaeAreStable) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    std::vector<double> motion, speed, half;
    for (const char *db : kDatabases) {
        for (const DevPrint &p : dev_prints(db)) {
            GreyImage g, h;
            if (!halvo::test::load_print(db, p.finger, p.impression, ExtractMode::full, g)) continue;
            ASSERT_TRUE(halvo::test::load_print(db, p.finger, p.impression, ExtractMode::half, h));
            const Motion m(g);
            halvo::test::Extracted a = extract(g, 0), b = extract(moved(g, m), 0);
            halvo::test::Extracted s = extract(g, BAL_EXTRACT_SPEED), r = extract(h, BAL_EXTRACT_HALF_RESOLUTION);
            ASSERT_EQ(a.rc | b.rc | s.rc | r.rc, BAL_OK) << p.name;
            std::vector<Point> in_a, in_b;  // in the moved image's coordinates
            for (const Point &q : halvo::test::positions(*a.record))
                if (inside(m.forward(q), g)) in_a.push_back(m.forward(q));
            for (const Point &q : halvo::test::positions(*b.record))
                if (inside(m.backward(q), g)) in_b.push_back(q);
            motion.push_back(halvo::test::agreement(in_a, in_b, 8));
            const std::vector<Point> full = halvo::test::positions(*a.record);
            speed.push_back(halvo::test::agreement(full, halvo::test::positions(*s.record), 8));
            half.push_back(halvo::test::agreement(full, halvo::test::positions(*r.record), 8));
        }
    }
    if (motion.empty()) GTEST_SKIP() << "no dev print found";
    RecordProperty("rotated_and_shifted", std::to_string(median(motion)));
    RecordProperty("speed_vs_full", std::to_string(median(speed)));
    RecordProperty("half_vs_full", std::to_string(median(half)));
    EXPECT_GE(median(motion), 0.7);
    EXPECT_GE(median(speed), 0.7);
    EXPECT_GE(median(half), 0.7);
}

}  // namespace
