// The wavelength and Gabor stages on the dev prints, fed by the stages before them as the
// extraction pipeline runs them in each of its three modes. Debug builds sample one impression
// of every finger; Release builds take every print.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bal_image.h"
#include "halvo_front_end.h"
#include "halvo_reference_gabor.h"
#include "halvo_test_data.h"

using halvo::test::ExtractMode;
using halvo::test::FrontEnd;

namespace {

const char *const kDatabases[] = {"FVC2000_DB2_B", "FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2002_DB4_B", "FVC2004_DB3_B"};

#ifdef NDEBUG
constexpr int kImpressions = 8;
#else
constexpr int kImpressions = 1;
#endif

double mean_finger_wavelength(const FrontEnd &f) {
    double sum = 0;
    long n = 0;
    for (size_t b = 0; b < f.mask.size(); ++b) {
        if (!f.mask[b]) continue;
        sum += f.block_wavelength[b];
        ++n;
    }
    return n ? sum / double(n) : 0;
}

// The library's Gabor output equals the straightforward form on every print, and no filtered
// sample leaves the 8 bits it is stored in. Every mode's wavelength field is in full-resolution
// pixels: its mean over the finger is a plausible ridge period at 500 dpi and agrees with the
// full mode's within a pixel.
TEST(EnhancementOnPrints, GaborNeverWrapsAndWavelengthsAgreeAcrossModes) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    long prints = 0, filtered = 0, wrapped = 0;
    int32_t peak = 0;
    for (const char *db : kDatabases) {
        for (int finger = 101; finger <= 110; ++finger) {
            for (int impression = 1; impression <= kImpressions; ++impression) {
                double full_mean = 0;
                for (ExtractMode mode : {ExtractMode::full, ExtractMode::speed, ExtractMode::half}) {
                    halvo::test::GreyImage g;
                    if (!halvo::test::load_print(db, finger, impression, mode, g)) continue;
                    const std::string name = std::string(db) + " " + std::to_string(finger) + "_" +
                                             std::to_string(impression) + " mode " + std::to_string(int(mode));
                    FrontEnd f;
                    ASSERT_EQ(halvo::test::run_front_end(g.pixels.data(), uint32_t(g.rows), uint32_t(g.cols), mode, f),
                              BAL_OK)
                        << name;
                    const halvo::test::GaborFields fields = halvo::test::gabor_fields(f);
                    const halvo::test::GaborReference ref = mode == ExtractMode::full
                                                                ? halvo::test::ref_gabor_32(fields)
                                                                : halvo::test::ref_gabor_16(fields, f.g);
                    EXPECT_EQ(f.enhanced, ref.out) << name;
                    EXPECT_EQ(ref.wrapped, 0) << name;
                    filtered += ref.filtered;
                    wrapped += ref.wrapped;
                    peak = std::max(peak, ref.peak);
                    ++prints;

                    const double mean = mean_finger_wavelength(f);
                    EXPECT_GE(mean, 6) << name;
                    EXPECT_LE(mean, 13) << name;
                    if (mode == ExtractMode::full)
                        full_mean = mean;
                    else
                        EXPECT_LE(std::abs(mean - full_mean), 1.0) << name;
                }
            }
        }
    }
    EXPECT_GT(prints, 0);
    EXPECT_EQ(wrapped, 0);
    RecordProperty("prints_times_modes", std::to_string(prints));
    RecordProperty("filtered_samples", std::to_string(filtered));
    RecordProperty("wrapped_samples", std::to_string(wrapped));
    RecordProperty("largest_filtered_magnitude", peak);
}

}  // namespace
