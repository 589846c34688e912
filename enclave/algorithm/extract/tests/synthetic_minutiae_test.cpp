// The synthetic prints' planted minutiae, seen by the library's own skeleton detector: the
// generator's conventions (which spiral is an ending or a bifurcation on dark ridges, and which
// way its direction points) are the detector's.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bal_binarize.h"
#include "bal_minutiae_detect.h"
#include "bal_thinning.h"
#include "halvo_synthetic.h"
#include "pb_angles.h"

namespace {

using halvo::test::Flow;
using halvo::test::PrintParams;
using halvo::test::SyntheticPrint;

// Binarised at the 47th percentile per block, thinned, junctions of the valley skeleton
// (endings) and of the ridge skeleton (bifurcations); no enhancement, the image is clean.
std::vector<bal_minutia> detect(const SyntheticPrint &s) {
    const uint32_t rows = s.rows, cols = s.cols, b = 12, br = rows / b, bc = cols / b;
    std::vector<int8_t> image(s.pixels.size());
    for (size_t i = 0; i < image.size(); ++i) image[i] = int8_t(int(s.pixels[i]) - 128);
    std::vector<uint8_t> blocks(br * bc);
    for (uint32_t i = 0; i < br; ++i)
        for (uint32_t j = 0; j < bc; ++j) blocks[i * bc + j] = s.truth.mask[(i * b + b / 2) * cols + j * b + b / 2];
    std::vector<uint8_t> weights(image.size(), 80), ridge(image.size()), valley(image.size());
    EXPECT_EQ(bal_binarize_local_histogram_threshold(image.data(), weights.data(), rows, cols, blocks.data(), b, 47,
                                                     ridge.data(), valley.data()),
              0);
    bal_binarize_remove_edges(ridge.data(), valley.data(), rows, cols, 1, cols + 1 - bc * b, 1, rows + 1 - br * b);
    std::vector<uint8_t *> rp(rows), vp(rows);
    for (uint32_t y = 0; y < rows; ++y) {
        rp[y] = ridge.data() + size_t(y) * cols;
        vp[y] = valley.data() + size_t(y) * cols;
    }
    EXPECT_EQ(bal_contour_thin_scale(rp.data(), rows, cols, 1), 0);
    EXPECT_EQ(bal_contour_thin_scale(vp.data(), rows, cols, 1), 0);
    const std::vector<uint8_t> orientation = halvo::test::orientation_image(s.truth, s.rows, s.cols, 2);
    std::vector<uint8_t> quality(image.size()), neighbours(image.size());
    for (size_t i = 0; i < quality.size(); ++i) quality[i] = s.truth.mask_depth[i] > 0 ? 80 : 0;
    std::vector<bal_minutia> found(255);
    uint8_t count = 0;
    bal_extract_bifurcations(valley.data(), nullptr, orientation.data(), rows, cols, 1, quality.data(), found.data(),
                             &count, neighbours.data(), 1);
    bal_extract_bifurcations(ridge.data(), nullptr, orientation.data(), rows, cols, 0, quality.data(), found.data(),
                             &count, neighbours.data(), 1);
    found.resize(count);
    return found;
}

TEST(SyntheticMinutiae, TheDetectorSeesThePlantedTypeAndDirection) {
    // At a wavelength of 7 the fork's bridge is a pixel or two wide and the plain threshold
    // (no enhancement here) turns some bifurcations into endings: there only positions count.
    struct Case {
        Flow flow;
        double wavelength;
        bool types;
    };
    const Case cases[] = {{Flow::Parallel, 7, false},
                          {Flow::Parallel, 10, true},
                          {Flow::Arch, 12, true},
                          {Flow::Whorl, 9, true},
                          {Flow::Loop, 9, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.flow) << " " << c.wavelength);
        PrintParams p;
        p.rows = 360;
        p.cols = 300;
        p.flow = c.flow;
        p.wavelength = c.wavelength;
        p.orientation = 0.4;
        p.noise_sigma = 6;
        p.minutiae = halvo::test::scatter_minutiae(p, 25, 3.5 * c.wavelength, 24, 11);
        const SyntheticPrint s = halvo::test::synthetic_print(p);
        const std::vector<bal_minutia> found = detect(s);
        int planted = 0, matched = 0, same_type = 0, same_direction = 0;
        for (const auto &t : s.truth.minutiae) {
            if (s.truth.mask_depth[size_t(t.y) * s.cols + size_t(t.x)] < 24) continue;
            ++planted;
            const bal_minutia *best = nullptr;
            double best_d = 8;
            for (const bal_minutia &m : found) {
                const double d = std::hypot(m.y - t.y, m.x - t.x);
                if (d <= best_d) {
                    best_d = d;
                    best = &m;
                }
            }
            if (!best) continue;
            ++matched;
            same_type += best->type == t.type;
            same_direction += pb_angle_difference(best->angle, t.angle) <= 16;  // 22.5 degrees
        }
        ASSERT_GT(planted, 10);
        EXPECT_GE(matched, planted * 9 / 10);
        EXPECT_GE(same_direction, matched * 95 / 100);
        if (c.types) {
            EXPECT_GE(same_type, matched * 95 / 100);
        }
    }
}

}  // namespace
