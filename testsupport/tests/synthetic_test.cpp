#include "halvo_synthetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace halvo::test {
namespace {

constexpr double kPi = std::numbers::pi;

double wrap(double a) { return std::remainder(a, 2 * kPi); }

// Ridge direction from the image itself: structure tensor of central differences over a
// (2r+1)^2 window, turned by a quarter turn. Radians in [0, pi).
double image_direction(const SyntheticPrint &s, int y, int x, int r) {
    double sxx = 0, syy = 0, sxy = 0;
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            const int yy = y + dy, xx = x + dx;
            auto px = [&](int a, int b) { return double(s.pixels[size_t(a) * s.cols + b]); };
            const double gx = (px(yy, xx + 1) - px(yy, xx - 1)) / 2, gy = (px(yy + 1, xx) - px(yy - 1, xx)) / 2;
            sxx += gx * gx;
            syy += gy * gy;
            sxy += gx * gy;
        }
    }
    double t = 0.5 * std::atan2(2 * sxy, sxx - syy) + kPi / 2;
    return std::fmod(t + kPi, kPi);
}

double direction_difference(double a, double b) {
    double d = std::fmod(std::abs(a - b), kPi);
    return std::min(d, kPi - d);
}

// Turns of a per-pixel angle (radians, wrapped each step) along a circle of radius r.
template <class Angle>
double winding(const SyntheticPrint &s, double cy, double cx, double r, Angle angle) {
    double sum = 0, prev = 0;
    const int steps = 64;
    for (int i = 0; i <= steps; ++i) {
        const double a = 2 * kPi * i / steps;
        const int y = int(std::lround(cy + r * std::sin(a))), x = int(std::lround(cx + r * std::cos(a)));
        const double v = angle(size_t(y) * s.cols + x);
        if (i) sum += wrap(v - prev);
        prev = v;
    }
    return sum / (2 * kPi);
}

// Winding of the truth phase, and rotation of the truth orientation (a line field, so its
// doubled angle turns twice as far).
double phase_winding(const SyntheticPrint &s, double cy, double cx, double r) {
    return winding(s, cy, cx, r, [&](size_t i) { return double(s.truth.phase[i]); });
}
double orientation_winding(const SyntheticPrint &s, double cy, double cx, double r) {
    return winding(s, cy, cx, r, [&](size_t i) { return 2.0 * s.truth.orientation[i]; }) / 2;
}

PrintParams base(Flow flow) {
    PrintParams p;
    p.rows = 320;
    p.cols = 280;
    p.flow = flow;
    p.orientation = 0.3;
    return p;
}

TEST(SyntheticPrint, IsDeterministicAndSeeded) {
    PrintParams p = base(Flow::Loop);
    p.noise_sigma = 10;
    p.minutiae = {{80, 90, 1, 30}};
    const SyntheticPrint a = synthetic_print(p), b = synthetic_print(p);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(a.truth.phase, b.truth.phase);
    p.seed = 2;
    EXPECT_NE(synthetic_print(p).pixels, a.pixels);
}

// The orientation truth is the direction the image's own gradients show, on every flow shape,
// and the wavelength truth is the flow's wherever the flow is even.
TEST(SyntheticPrint, OrientationTruthMatchesTheImage) {
    for (Flow flow : {Flow::Parallel, Flow::Arch, Flow::Loop, Flow::Whorl}) {
        SCOPED_TRACE(int(flow));
        const SyntheticPrint s = synthetic_print(base(flow));
        int checked = 0;
        for (int y = 30; y < s.rows - 30; y += 17) {
            for (int x = 30; x < s.cols - 30; x += 17) {
                const size_t i = size_t(y) * s.cols + x;
                if (s.truth.mask_depth[i] < 12) continue;
                bool near_singular = false;
                for (const auto &c : s.truth.cores) near_singular |= std::hypot(c.y - y, c.x - x) < 15;
                for (const auto &c : s.truth.deltas) near_singular |= std::hypot(c.y - y, c.x - x) < 15;
                if (near_singular) continue;
                EXPECT_LT(direction_difference(image_direction(s, y, x, 4), s.truth.orientation[i]), 0.12)
                    << y << "," << x;
                ++checked;
            }
        }
        EXPECT_GT(checked, 100);
    }
    const SyntheticPrint plain = synthetic_print(base(Flow::Parallel));
    for (size_t i = 0; i < plain.pixels.size(); i += 97) {
        EXPECT_NEAR(plain.truth.wavelength[i], 9.0, 0.05);
        EXPECT_LT(direction_difference(plain.truth.orientation[i], 0.3), 1e-3);
    }
}

// Cores and deltas: the truth orientation turns by +1/2 around a core, +1 around a whorl's
// centre and -1/2 around a delta, and by nothing around a plain point.
TEST(SyntheticPrint, SingularPointsHaveTheirIndex) {
    const SyntheticPrint loop = synthetic_print(base(Flow::Loop));
    ASSERT_EQ(loop.truth.cores.size(), 1u);
    ASSERT_EQ(loop.truth.deltas.size(), 1u);
    for (double r : {6.0, 20.0}) {
        EXPECT_NEAR(orientation_winding(loop, loop.truth.cores[0].y, loop.truth.cores[0].x, r), 0.5, 1e-6);
        EXPECT_NEAR(orientation_winding(loop, loop.truth.deltas[0].y, loop.truth.deltas[0].x, r), -0.5, 1e-6);
    }
    EXPECT_NEAR(orientation_winding(loop, 60, 60, 10), 0, 1e-6);
    const SyntheticPrint whorl = synthetic_print(base(Flow::Whorl));
    ASSERT_EQ(whorl.truth.cores.size(), 1u);
    EXPECT_TRUE(whorl.truth.deltas.empty());
    EXPECT_NEAR(orientation_winding(whorl, whorl.truth.cores[0].y, whorl.truth.cores[0].x, 10), 1, 1e-6);
    EXPECT_TRUE(synthetic_print(base(Flow::Arch)).truth.cores.empty());
}

// A planted minutia adds one ridge on the side it points to (phase winding = polarity around
// it, none elsewhere), and the image shows the planted type: an ending's ridge runs from the
// centre toward its direction with a valley behind it, a bifurcation's valley runs between its
// branches toward its direction with the ridge stem behind it.
TEST(SyntheticPrint, PlantedMinutiaeShowTheirTypeAndDirection) {
    for (Flow flow : {Flow::Parallel, Flow::Arch, Flow::Loop, Flow::Whorl}) {
        for (double wavelength : {7.0, 12.0}) {
            SCOPED_TRACE(::testing::Message() << int(flow) << " " << wavelength);
            PrintParams p = base(flow);
            p.wavelength = wavelength;
            p.minutiae = {{70, 80, 1, 20}, {70, 200, 2, 100}, {250, 80, 2, 180}, {250, 200, 1, 230}, {200, 120, 1, 70}};
            const SyntheticPrint s = synthetic_print(p);
            ASSERT_EQ(s.truth.minutiae.size(), p.minutiae.size());
            for (size_t m = 0; m < p.minutiae.size(); ++m) {
                const MinutiaTruth &t = s.truth.minutiae[m];
                SCOPED_TRACE(m);
                EXPECT_EQ(t.type, p.minutiae[m].type);
                EXPECT_LE(std::hypot(t.y - p.minutiae[m].y, t.x - p.minutiae[m].x), wavelength);
                EXPECT_NEAR(phase_winding(s, t.y, t.x, wavelength), t.polarity, 1e-6);
                // The reported direction lies along the flow and on the wanted side.
                const double a = t.angle * kPi / 128;
                const double ux = std::cos(a), uy = -std::sin(a);
                // Flow direction: the doubled-angle mean of the truth a wavelength and a half ahead and behind.
                double cx = 0, cy = 0;
                for (double d : {-1.5 * wavelength, 1.5 * wavelength}) {
                    const double o = s.truth.orientation[size_t(std::lround(t.y + d * uy)) * s.cols +
                                                         size_t(std::lround(t.x + d * ux))];
                    cx += std::cos(2 * o);
                    cy += std::sin(2 * o);
                }
                EXPECT_LT(direction_difference(std::atan2(uy, ux), std::atan2(cy, cx) / 2), 0.3);
                const double wa = p.minutiae[m].angle * kPi / 128;
                EXPECT_GE(ux * std::cos(wa) - uy * std::sin(wa), -1e-9);
                auto grey = [&](double d) {
                    return double(
                        s.pixels[size_t(std::lround(t.y + d * uy)) * s.cols + size_t(std::lround(t.x + d * ux))]);
                };
                const double ahead = grey(wavelength / 2), behind = grey(-wavelength / 2);
                if (t.type == 1) {
                    EXPECT_LT(ahead, p.mean - p.contrast / 2);
                    EXPECT_GT(behind, p.mean + p.contrast / 2);
                } else {
                    EXPECT_GT(ahead, p.mean + p.contrast / 2);
                    EXPECT_LT(behind, p.mean - p.contrast / 2);
                }
            }
            EXPECT_NEAR(phase_winding(s, 140, 200, 10), 0, 1e-6);
        }
    }
}

// Scattered minutiae stay inside the mask by the depth asked for, apart from each other and
// from the singular points, and each keeps its winding once planted. (The winding is checked on
// an arch: a loop's phase is reflected across its cuts, which a circle may cross.)
TEST(SyntheticPrint, ScatteredMinutiae) {
    PrintParams loop = base(Flow::Loop);
    loop.minutiae = scatter_minutiae(loop, 20, 25, 24, 7);
    const SyntheticPrint ls = synthetic_print(loop);
    for (const PlantedMinutia &m : loop.minutiae) {
        for (const auto &c : ls.truth.cores) EXPECT_GE(std::hypot(c.y - m.y, c.x - m.x), 24);
        for (const auto &d : ls.truth.deltas) EXPECT_GE(std::hypot(d.y - m.y, d.x - m.x), 20);
    }
    PrintParams p = base(Flow::Arch);
    p.minutiae = scatter_minutiae(p, 20, 25, 24, 7);
    EXPECT_GE(p.minutiae.size(), 15u);
    EXPECT_EQ(scatter_minutiae(p, 20, 25, 24, 7).size(), p.minutiae.size());
    const SyntheticPrint s = synthetic_print(p);
    for (size_t i = 0; i < p.minutiae.size(); ++i) {
        const PlantedMinutia &m = p.minutiae[i];
        EXPECT_GE(s.truth.mask_depth[size_t(m.y) * s.cols + size_t(m.x)], 23.0f);
        for (size_t j = 0; j < i; ++j) EXPECT_GE(std::hypot(p.minutiae[j].y - m.y, p.minutiae[j].x - m.x), 25);
        const MinutiaTruth &t = s.truth.minutiae[i];
        EXPECT_NEAR(phase_winding(s, t.y, t.x, 5), t.polarity, 1e-6);
    }
}

TEST(SyntheticPrint, MaskAndBackground) {
    PrintParams p = base(Flow::Parallel);
    p.mask_ry = 120;
    p.mask_rx = 100;
    const SyntheticPrint s = synthetic_print(p);
    const double cy = (p.rows - 1) / 2.0, cx = (p.cols - 1) / 2.0;
    for (int y = 0; y < s.rows; y += 3) {
        for (int x = 0; x < s.cols; x += 3) {
            const size_t i = size_t(y) * s.cols + x;
            const double rho = std::hypot((y - cy) / 120, (x - cx) / 100);
            EXPECT_EQ(s.truth.mask[i], rho <= 1 ? 1 : 0);
            if (rho > 1.1) {
                EXPECT_EQ(s.pixels[i], 235);
            }
            // Depth is a lower bound of the distance to the ellipse.
            if (s.truth.mask_depth[i] >= 24) {
                EXPECT_LE(s.truth.mask_depth[i], std::min(120 * (1 - rho) * 1.0 + 1e-3, 100.0 * 1.2));
                EXPECT_EQ(s.truth.mask[size_t(y) * s.cols + std::min(x + 23, s.cols - 1)], 1);
                EXPECT_EQ(s.truth.mask[size_t(std::max(y - 23, 0)) * s.cols + x], 1);
            }
        }
    }
}

TEST(SyntheticPrint, OrientationBytesAreTheRidgeNormal) {
    // Vertical ridges: the normal points along +x (byte 0, kept in 64..191 as 128).
    EXPECT_EQ(orientation_to_byte(kPi / 2), 128);
    // Horizontal ridges: the normal points along +y (byte 64).
    EXPECT_EQ(orientation_to_byte(0), 64);
    EXPECT_EQ(orientation_to_byte(kPi / 4), 96);
    EXPECT_EQ(orientation_to_byte(3 * kPi / 4), 160);
}

}  // namespace
}  // namespace halvo::test
