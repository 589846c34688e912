/*
 * Builds a ridge and a valley skeleton whose minutiae are known in advance. The sign of the phase
 * field's cosine sorts pixels into the two planes, its gradient gives the orientation, and the
 * depth inside an ellipse gives the quality. Both planes are filled first and then thinned in
 * place; the thinned flag is set after both succeed.
 */
#include "halvo_planted_skeletons.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "bal_image.h"
#include "bal_thinning.h"

namespace halvo::test {

namespace {

constexpr int kRows = 300, kCols = 300;
constexpr double kPeriod = 9;

// Spaced 50 px or more apart.
const PlantedSpiral kPlanted[] = {
    {70, 120, 1},   {75, 185, -1},  {120, 80, -1},  {125, 150, 1}, {118, 215, 1}, {170, 105, 1},
    {175, 175, -1}, {180, 235, -1}, {225, 130, -1}, {230, 195, 1}, {150, 60, 1},  {260, 160, 1},
};

// Ridges roughly horizontal, bent by a slow wave, plus one turn of phase per planted minutia.
double phase(double y, double x) {
    double p = 2 * std::numbers::pi / kPeriod * (y + 0.25 * x + 12 * std::sin(x / 60));
    for (const PlantedSpiral &m : kPlanted) p += m.polarity * std::atan2(y - m.y, x - m.x);
    return p;
}

}  // namespace

double planted_depth(double y, double x) {
    // Ellipse over rows 15..285 and columns 35..265.
    const double ry = 135, rx = 115, dy = (y - 150) / ry, dx = (x - 150) / rx;
    // Gives 115 at the middle, 0 on the edge and negative values outside.
    return (1 - std::sqrt(dy * dy + dx * dx)) * std::min(ry, rx);
}

PlantedSkeletons planted_skeletons() {
    PlantedSkeletons s;
    s.rows = kRows;
    s.cols = kCols;
    s.planted.assign(std::begin(kPlanted), std::end(kPlanted));
    const size_t n = size_t(kRows) * kCols;
    s.ridge.assign(n, 1);
    s.valley.assign(n, 1);
    s.orientation.assign(n, 128);
    s.quality.assign(n, 0);
    s.wavelength.assign(n, uint8_t(kPeriod));
    for (int y = 1; y < kRows - 1; ++y)
        for (int x = 1; x < kCols - 1; ++x) {
            const size_t i = size_t(y) * kCols + x;
            const double g = std::atan2(phase(y + 0.5, x) - phase(y - 0.5, x), phase(y, x + 0.5) - phase(y, x - 0.5));
            // 256 units make a full turn. The fold below maps opposite directions to one value in
            // 64..191: b = 0 gives 128, while b = 64 and b = 192 both give 64.
            const int b = int(std::lround(g * 128 / std::numbers::pi)) & 255;
            s.orientation[i] = uint8_t(((b - 64) & 127) + 64);
            const double depth = planted_depth(y, x);
            // Farther out both planes stay 1 and the quality 0. The band just outside the ellipse
            // becomes valley (0) with quality 20.
            if (depth <= -5) continue;
            s.quality[i] = uint8_t(20 + 60 * std::clamp(depth / 20, 0.0, 1.0));
            if (depth <= 0)
                s.valley[i] = 0;
            else
                (std::cos(phase(y, x)) >= 0 ? s.ridge : s.valley)[i] = 0;
        }
    std::vector<uint8_t *> rows(kRows);
    for (std::vector<uint8_t> *plane : {&s.ridge, &s.valley}) {
        for (int y = 0; y < kRows; ++y) rows[y] = plane->data() + size_t(y) * kCols;
        if (bal_contour_thin_scale(rows.data(), kRows, kCols, 1) != BAL_OK) return s;
    }
    s.thinned = true;
    return s;
}

}  // namespace halvo::test
